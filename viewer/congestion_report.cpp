// The congestion report's thread and cycle.
#include "viewer/congestion_report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/thread_join.h"
#include "congestion/presentation_pressure.h"

namespace quorvin::viewer {

namespace {

// Runs a background thread that turns shared media counters into a periodic JSON message for the
// host. start() joins any earlier thread, zeroes counters and stamps the early phase before
// launching loop(), which sleeps one period and then calls cycle(). A cycle drains the counters
// with atomic exchanges, so events counted meanwhile fall into the next report, then retries an
// overdue keyframe request and sends. stop() clears the run flag, wakes the sleeper and joins; the
// destructor relies on it because the thread uses this object.
constexpr const char* kTag = "Viewer";
constexpr int64_t kFeedbackPeriodMs = 500;
constexpr int64_t kEarlyPhaseMs = 5000;

}  // namespace

CongestionReport::CongestionReport(MediaCounters& counters, AwaitKeyframe& await, Hooks hooks, ClockSource clock)
    : counters_(counters), await_(await), hooks_(std::move(hooks)), clock_(clock) {}

CongestionReport::~CongestionReport() { stop(); }

void CongestionReport::start() {
    // Assigning a new std::thread over a joinable one terminates the process, so the old thread
    // has to be joined first.
    stop();
    counters_.framesOK = 0;
    counters_.fecRecovers = 0;
    counters_.fecFails = 0;
    counters_.latePackets = 0;
    counters_.totalPackets = 0;
    counters_.framesDropped = 0;
    counters_.decodeQueueDepth = 0;
    counters_.jitterMs = 0.0;
    counters_.lastWallClockArrivalMs = 0.0;
    counters_.lastWallClockGapMs = 0.0;
    startMs_ = nowMs();
    // Set before the thread exists; loop() would otherwise find it false and end at once. If the
    // launch fails, thread_ stays empty and a later stop() returns false.
    running_ = true;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
        running_ = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the congestion feedback: %s", e.what());
        return;
    }
    Logger::log(LogLevel::Verbose, kTag, "Congestion feedback started");
}

bool CongestionReport::stop() {
    {
        // The flag changes under the mutex so it cannot slip between the sleeper's test of it and
        // its wait; a missed wake would hold the join for up to a full period.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    cv_.notify_all();
    if (!thread_.joinable()) return false;
    JoinThreadSafely(thread_, "feedbackThread");
    return true;
}

void CongestionReport::adoptForTests(std::function<void()> loop) {
    running_ = true;
    thread_ = std::thread(std::move(loop));
}

void CongestionReport::loop() {
    try {
        while (running_.load()) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::milliseconds(kFeedbackPeriodMs), [this] { return !running_.load(); });
            }
            if (!running_.load()) break;
            cycle();
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Congestion feedback failed: %s", e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Congestion feedback failed");
    }
}

void CongestionReport::cycle() {
    static std::atomic<uint32_t> diagCounter{0};
    // Leaves the counters as they are, so they go on adding up until a cycle finds the host ready.
    if (!hooks_.hostReady()) return;
    if (!active_.load()) {
        counters_.framesOK = 0;
        counters_.fecRecovers = 0;
        counters_.fecFails = 0;
        counters_.latePackets = 0;
        counters_.totalPackets = 0;
        return;
    }
    // Reads and zeroes in one step. A negative count becomes 0 before the cast, as -1 would
    // otherwise turn into 4294967295.
    const auto take = [](std::atomic<int32_t>& c) { return static_cast<uint32_t>(std::max(c.exchange(0), 0)); };
    uint32_t framesOK = take(counters_.framesOK);
    const uint32_t fecRecovers = take(counters_.fecRecovers);
    const uint32_t fecFails = take(counters_.fecFails);
    const uint32_t latePackets = take(counters_.latePackets);
    const uint32_t totalPackets = take(counters_.totalPackets);
    const uint32_t frameDrops = counters_.framesDropped.exchange(0);
    // A level rather than a count, so it is read and left in place.
    const uint32_t queueDepth = counters_.decodeQueueDepth.load();
    const int64_t now = nowMs();
    // In the first seconds the host reads a cycle without frames as a slow start, not a loss.
    if (now - startMs_.load() < kEarlyPhaseMs && framesOK == 0) framesOK = 1;
    // Rounds to one decimal: 3.27 becomes 32.7, then 33, then 3.3.
    const double jitter = std::round(counters_.jitterMs.load() * 10.0) / 10.0;
    const uint32_t nacks = counters_.nackCount.exchange(0);

    // fetch_add gives the old value, so five cycles pass with 0 to 4 and the sixth, with 5, logs
    // and resets. The counts logged cover that last cycle alone, hence framesOK * 2 for frames per
    // second.
    if (diagCounter.fetch_add(1) >= 5) {
        diagCounter = 0;
        const FecDecoderStatistics stats = hooks_.takeFecStatistics();
        const uint32_t frames = fecRecovers + fecFails + framesOK;
        // With 2 fails, 3 recoveries and 15 good frames, loss is 100 * 2 / 20 = 10.0%; zero
        // divisors give 0.
        const double loss = (fecFails != 0 && totalPackets != 0 && frames != 0) ? 100.0 * fecFails / frames : 0.0;
        Logger::log(LogLevel::Verbose, kTag,
                    "[Diag] decoded=%u (%ufps) fecRecover=%u fecFail=%u loss=%.1f%% nack=%u late=%u/%u drops=%u "
                    "qDepth=%u jitter=%.1fms",
                    framesOK, framesOK * 2, fecRecovers, fecFails, loss, nacks, latePackets, totalPackets, frameDrops,
                    queueDepth, jitter);
        if (stats.gaps != 0 || stats.holeEvents != 0 || stats.incomplete != 0) {
            Logger::log(LogLevel::Verbose, kTag,
                        "[FEC] gaps=%u gapFrames=%u holes=%u/%u maxHoles=%u incomplete=%u nackOK=%u", stats.gaps,
                        stats.gapFrames, stats.holes, stats.holeEvents, stats.maxHoles, stats.incomplete, stats.nackOk);
        }
    }

    if (!await_.awaiting.load()) {
        await_.noFrameRetryDueMs = 0;
        await_.noFrameRetryCount = 0;
    } else if (await_.startMs.load() > 0 && await_.noFrameRetryDueMs.load() > 0 && now >= await_.noFrameRetryDueMs) {
        int32_t reason = await_.reason.load();
        if (reason == 0) reason = kAwaitReasonBoundedNoProgress;
        const char* name = awaitKeyframeReasonName(reason);
        const int32_t previous = await_.noFrameRetryCount++;
        const bool suppressed = hooks_.recoveryKeyframePending(name);
        const long long waitMs = static_cast<long long>(now - await_.startMs.load());
        if (suppressed) {
            Logger::log(LogLevel::Verbose, kTag, "PRIMARY-AWAIT-NO-FRAME-SUPPRESS reason=%s retry=%d waitMs=%lld qDepth=%u",
                        name, previous + 1, waitMs, queueDepth);
        } else {
            hooks_.requestKeyframe(name);
            Logger::log(LogLevel::Verbose, kTag, "PRIMARY-AWAIT-NO-FRAME-RETRY reason=%s retry=%d waitMs=%lld qDepth=%u",
                        name, previous + 1, waitMs, queueDepth);
        }
        // A suppressed retry also counts and moves the deadline. A first retry at 10200 sets the
        // next for 11200, and one at 11200 sets 12700.
        await_.noFrameRetryDueMs = now + (previous == 0 ? 1000 : 1500);
    }

    nlohmann::json report = {{"type", "congestion-feedback"}, {"fecFails", fecFails},
                             {"fecRecovers", fecRecovers},    {"framesOK", framesOK},
                             {"jitter", jitter},              {"latePackets", latePackets},
                             {"totalPackets", totalPackets},  {"frameDrops", frameDrops},
                             {"decodeQueueDepth", queueDepth}};
    if (viewer_presentation::localPressureFeedbackEnabled()) {
        if (auto provider = hooks_.presentationProvider()) {
            // A throwing provider costs the report its presentation entries, not the report
            // itself.
            try {
                nlohmann::json presentation = provider();
                if (presentation.is_array() && !presentation.empty()) report["displayPresentation"] = std::move(presentation);
            } catch (...) {
                Logger::log(LogLevel::Verbose, kTag, "Presentation report failed; sent without it");
            }
        }
    }
    hooks_.send(report);
}

}  // namespace quorvin::viewer
