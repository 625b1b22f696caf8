// The primary display's decode stage: the decode queue filled by the receive thread, the decode
// thread's await-keyframe rules, decoder (re)configuration from the keyframe's parameter sets and
// resync after repeated failures. Each decoded picture leaves through the stage's picture hook.
#include "viewer/decode_stage.h"

#include <algorithm>
#include <chrono>

#include "base/logger.h"
#include "base/thread_join.h"
#include "transport/frame_sender.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace vv = quorvin::viewer_video;

namespace {

// Carries encoded H.264 frames from push() through a locked queue to the decode thread, and from
// there to the picture hook. push() runs either the legacy queue or the V2 one, both of which
// answer an overflow by waiting for a keyframe. decodeLoop() takes frames with waitForFrame() and
// hands them to decodeOne(), which opens a session from a keyframe, decodes, and resyncs on
// failure. await_ ties both sides together: its atomics are written by the pushing and the
// decoding thread, whereas queue_ needs worker_.mutex. releaseDecoder() takes no lock for the
// session, so the decode thread must have ended first.
constexpr const char* kTag = "Viewer";
// The decode thread wakes at least this often to see a stop or a pause without a frame.
constexpr int64_t kDecodeWaitMs = 10;
// The pause picture is redrawn this often, so a window uncovered meanwhile shows it again.
constexpr int64_t kPauseRedrawMs = 100;
// The decode thread's own keyframe retry while it skips frames: often enough to end a stall,
// rare enough not to stack requests on top of the FEC decoder's and the feedback thread's.
constexpr int64_t kAkfRetrySpacingMs = 2000;
// After a legacy overflow episode ends, overflows within this long re-arm it instead of
// starting a new one.
constexpr int64_t kSoftResyncCooldownMs = 500;
// The soft-backlog line is written at most about once a second.
constexpr int64_t kSoftBacklogLogSpacingMs = 1001;

const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }

// Process-wide diagnostics, as the decode lines have always been counted.
std::atomic<int> gPushCount{0};
// Counts attempts, failed ones included; logDecode() prints it as the line's number.
std::atomic<int> gDecodeCount{0};
std::atomic<int64_t> gFirstDecodeMs{0};
std::atomic<int> gPixLogged{0};

}  // namespace

// What enqueueV2() found out under the lock, copied out so that push() can log and request
// keyframes after the lock is free. size and age describe the queue before a trim, and stay 0 when
// raceDrop is set. trim and sizeBefore are filled for a hard backlog alone.
struct DecodeStage::Enqueued {
    bool raceDrop = false;
    size_t size = 0;
    int64_t age = 0;
    uint64_t localSeq = 0;
    uint16_t wireSeq = 0;
    bool keyframe = false;
    size_t bytes = 0;
    vv::Backlog backlog = vv::Backlog::None;
    vv::TrimOutcome trim;
    size_t sizeBefore = 0;
};

DecodeStage::DecodeStage(MediaCounters& counters, Hooks hooks, DecoderSource decoder, ClockSource clock)
    : counters_(counters), hooks_(std::move(hooks)), decoder_(decoder), clock_(clock) {}

DecodeStage::~DecodeStage() { stop(); }

// ---- the queue -----------------------------------------------------------------------------

void DecodeStage::push(std::vector<uint8_t>&& data, bool keyframe, int width, int height, uint16_t wireSeq,
                       double hostTimeMs) {
    const int count = gPushCount.load();
    if (count < 5) {
        Logger::log(LogLevel::Basic, kTag, "pushFrame %d: %zu bytes, kf=%d, %dx%d", count, data.size(),
                    keyframe ? 1 : 0, width, height);
    }
    ++gPushCount;
    const int64_t now = nowMs();
    Frame frame{std::move(data), keyframe, width, height, now, 0, wireSeq, hostTimeMs};
    if (!quorvin::viewer_presentation::h264QueueV2Enabled()) {
        pushLegacy(std::move(frame), now);
        return;
    }
    // A cheap test without the lock; enqueueV2() repeats it under the lock, since awaiting can
    // turn on in between.
    if (dropWhileAwaiting(keyframe, now)) return;
    const Enqueued queued = enqueueV2(std::move(frame), now);
    worker_.cv.notify_all();
    if (queued.raceDrop) {
        Logger::log(LogLevel::Basic, kTag, "PRIMARY dropped non-keyframe under awaiting race guard (V2)");
    }
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-QUEUE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qDepth=%d oldestAgeMs=%lld "
                    "soft=%d hard=%d",
                    queued.wireSeq, static_cast<unsigned long long>(queued.localSeq), frameType(queued.keyframe),
                    queued.bytes, static_cast<int>(queued.size), static_cast<long long>(queued.age),
                    queued.backlog != vv::Backlog::None ? 1 : 0, queued.backlog == vv::Backlog::Hard ? 1 : 0);
    }
    if (queued.raceDrop) return;
    reactToBacklog(queued, now);
}

// Legacy queue: at most four frames wait before the new one; an overflow runs a resync episode.
void DecodeStage::pushLegacy(Frame&& frame, int64_t now) {
    const uint16_t wireSeq = frame.wireSeq;
    const bool keyframe = frame.keyframe;
    const size_t bytes = frame.data.size();
    std::lock_guard<std::mutex> lock(worker_.mutex);
    size_t removed = 0;
    // Drops the oldest frames whatever their type. With a limit of 4 and five waiting, one goes
    // and the new frame makes five again, so a stalled decoder goes on overflowing with further
    // pushes.
    while (queue_.size() > vv::kLegacyQueueKeep) {
        queue_.pop_front();
        ++counters_.framesDropped;
        ++removed;
    }
    if (removed > 0) handleLegacyOverflow(now);
    counters_.decodeQueueDepth = static_cast<uint32_t>(queue_.size());
    queue_.push_back(std::move(frame));
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag,
                    "FLT-VIEW-QUEUE display=primary wireSeq=%u localSeq=0 type=%s bytes=%zu qDepth=%zu oldestAgeMs=0 "
                    "legacy=1",
                    wireSeq, frameType(keyframe), bytes, queue_.size());
    }
    worker_.cv.notify_all();
}

// Called with the queue's lock held.
void DecodeStage::handleLegacyOverflow(int64_t now) {
    auto& akf = await_;
    // Tells a running episode or its cooldown from a new one. If an episode ended at 10000, an
    // overflow at 10300 lands here and re-arms the wait with a fresh request when no keyframe is
    // awaited; one at 10500 starts a new episode below. While a wait is on, overflows are just
    // counted, so they do not stack requests.
    if (akf.softResyncActive.load() || now < akf.softResyncCooldownUntilMs.load()) {
        ++akf.softResyncOverflows;
        ++akf.softResyncDrops;
        if (akf.awaiting.load()) {
            Logger::log(LogLevel::Basic, kTag, "SOFT_RESYNC_SUPPRESS qDepth=%zu overflows=%d drops=%d elapsed=%lldms",
                        queue_.size(), akf.softResyncOverflows.load(), akf.softResyncDrops.load(),
                        static_cast<long long>(now - akf.softResyncStartMs.load()));
        } else {
            akf.awaiting = true;
            akf.startMs = now;
            akf.skippedP = 0;
            hooks_.requestKeyframe("queue-overflow-rearm");
            Logger::log(LogLevel::Basic, kTag,
                        "SOFT_RESYNC_REARM qDepth=%zu overflows=%d drops=%d — awaiting keyframe (cooldown overflow)",
                        queue_.size(), akf.softResyncOverflows.load(), akf.softResyncDrops.load());
        }
        return;
    }
    akf.softResyncActive = true;
    akf.softResyncStartMs = now;
    akf.softResyncOverflows = 1;
    akf.softResyncDrops = 1;
    akf.awaiting = true;
    akf.startMs = now;
    akf.skippedP = 0;
    Logger::log(LogLevel::Basic, kTag,
                "SOFT_RESYNC_REQUEST reason=queue_overflow qDepth=%zu drops=1 decoderCfg=%d — awaiting keyframe",
                queue_.size(), decoderConfigured_ ? 1 : 0);
    // Runs with the queue's lock held, so the hook must not call back into push(), queued() or
    // clearQueue(): that mutex is not recursive.
    hooks_.requestKeyframe("queue-overflow");
}

// V2 fast drop: while a keyframe is awaited, P frames never reach the queue.
bool DecodeStage::dropWhileAwaiting(bool keyframe, int64_t now) {
    auto& akf = await_;
    if (!akf.awaiting.load() || keyframe) return false;
    ++akf.skippedP;
    const int64_t last = akf.lastRetryMs.load();
    // Zero means no request yet. reactToBacklog() stamps the same time, so the two share one
    // spacing and do not double the requests.
    if (last == 0 || now - last > vv::kAwaitRetrySpacingMs) {
        int32_t reason = akf.reason.load();
        if (reason == 0) reason = kAwaitReasonManual;
        hooks_.requestKeyframe(awaitKeyframeReasonName(reason));
        akf.lastRetryMs = now;
        Logger::log(LogLevel::Basic, kTag, "PRIMARY-AWAIT-RETRY reason=%s skippedP=%d", awaitKeyframeReasonName(reason),
                    akf.skippedP.load());
    }
    return true;
}

DecodeStage::Enqueued DecodeStage::enqueueV2(Frame&& frame, int64_t now) {
    auto& akf = await_;
    Enqueued out;
    out.wireSeq = frame.wireSeq;
    out.keyframe = frame.keyframe;
    out.bytes = frame.data.size();
    std::lock_guard<std::mutex> lock(worker_.mutex);
    // The wait may have begun after push() made its unlocked test. The frame is then dropped
    // without a localSeq, so the sequence has no gap for it.
    if (akf.awaiting.load() && !frame.keyframe) {
        ++akf.skippedP;
        out.raceDrop = true;
    } else {
        out.localSeq = ++akf.localSeq;
        frame.localSeq = out.localSeq;
        queue_.push_back(std::move(frame));
        out.size = queue_.size();
        // Age of the oldest waiting frame: enqueued at 1000 and looked at when now is 1180, it is
        // 180 ms. A negative difference counts as 0.
        out.age = std::max<int64_t>(0, now - queue_.front().enqueuedMs);
        out.backlog = vv::classifyBacklog(out.size, out.age);
        if (out.backlog == vv::Backlog::Hard) {
            out.sizeBefore = out.size;
            out.trim = vv::trimHardBacklog(queue_);
            counters_.framesDropped += static_cast<uint32_t>(out.trim.removed);
            // The trim breaks the chain of references that P frames decode from. Poisoning makes
            // decodeOne() drop them until a keyframe has decoded, and awaiting keeps new ones out
            // of the queue. Both are set before the lock is released, so the decode thread cannot
            // pop from a trimmed queue without seeing them.
            akf.decoderPoisoned = true;
            akf.awaiting = true;
            akf.startMs = now;
            akf.skippedP = 0;
            akf.reason = 7;
        }
    }
    counters_.decodeQueueDepth = static_cast<uint32_t>(queue_.size());
    return out;
}

void DecodeStage::reactToBacklog(const Enqueued& queued, int64_t now) {
    auto& akf = await_;
    if (queued.backlog != vv::Backlog::None) hooks_.localPressure(now + vv::kLocalPressureMs);
    if (queued.backlog == vv::Backlog::Hard) {
        // Without a keyframe left in the queue, one has to be requested; a kept keyframe can end
        // the wait by itself.
        if (!queued.trim.keyframeFound) {
            const int64_t last = akf.lastRetryMs.load();
            if (last == 0 || now - last > vv::kAwaitRetrySpacingMs) {
                hooks_.requestKeyframe("viewer-h264-backlog-hard");
                akf.lastRetryMs = now;
            }
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION hard-backlog-flush qSize=%d ageMs=%lld flushed=%d reason=%s",
                        static_cast<int>(queued.sizeBefore), static_cast<long long>(queued.age),
                        static_cast<int>(queued.trim.removedP), "viewer-h264-backlog-hard");
        } else {
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION hard-backlog-trim-to-keyframe qSize=%d ageMs=%lld flushed=%d "
                        "(decoder poisoned)",
                        static_cast<int>(queued.sizeBefore), static_cast<long long>(queued.age),
                        static_cast<int>(queued.trim.removedP));
        }
    } else if (queued.backlog == vv::Backlog::Soft) {
        thread_local int64_t lastSoftLogMs = 0;
        if (lastSoftLogMs == 0 || now - lastSoftLogMs >= kSoftBacklogLogSpacingMs) {
            lastSoftLogMs = now;
            Logger::log(LogLevel::Basic, kTag,
                        "PRIMARY-VIEWER-PRESENTATION soft-backlog qSize=%d ageMs=%lld localPressure=1 reason=%s",
                        static_cast<int>(queued.size), static_cast<long long>(queued.age), "viewer-h264-backlog-soft");
        }
    }
}

size_t DecodeStage::clearQueue() {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    const size_t drained = queue_.size();
    queue_.clear();
    // Written under the lock, so it cannot overwrite the depth of a push that comes right after.
    counters_.decodeQueueDepth = 0;
    return drained;
}

size_t DecodeStage::queued() const {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    return queue_.size();
}

std::optional<DecodeStage::Frame> DecodeStage::front() const {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    if (queue_.empty()) return std::nullopt;
    // A copy, so the caller's frame outlives a pop by the decode thread.
    return queue_.front();
}

// ---- the decode thread ---------------------------------------------------------------------

void DecodeStage::start() {
    // Has to be cleared before the thread runs; left over from an earlier stop, it would make
    // decodeOne() discard its pictures.
    stopRequested_ = false;
    worker_.start([this] { decodeLoop(); });
}

void DecodeStage::wake() { worker_.wake(); }

bool DecodeStage::join() { return worker_.join(); }

bool DecodeStage::stop() {
    requestStop();
    wake();
    return join();
}

void DecodeStage::decodeLoop() {
    // Starts at the loop's start, so the first retry comes no sooner than 2 s later.
    int64_t akfTimerMs = nowMs();
    while (worker_.running.load()) {
        std::optional<Frame> frame = waitForFrame();
        if (!frame) continue;
        // The await retry of the decode thread: at most every 2 s, held back while the FEC
        // decoder repairs a recovery keyframe.
        const bool willSkip = !frame->keyframe && (!decoderConfigured_ || await_.awaiting.load() ||
                                                   frame->width != decoderWidth_ || frame->height != decoderHeight_);
        // willSkip is settled before this call because decodeOne() changes the very state it
        // tests; afterwards it would no longer describe this frame.
        decodeOne(std::move(*frame));
        if (willSkip) retryKeyframeIfDue(akfTimerMs);
    }
}

// The next queued frame; nullopt after a timeout, a stop or a pause (whose picture it draws).
std::optional<DecodeStage::Frame> DecodeStage::waitForFrame() {
    std::optional<Frame> frame;
    {
        std::unique_lock<std::mutex> lock(worker_.mutex);
        // Real time rather than clock_, so the wait also ends under a test's manual clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDecodeWaitMs);
        // A pause makes the predicate true even with an empty queue, so this wait returns at once
        // while paused; the second wait below keeps the loop from spinning. paused() is called
        // with the lock held and must not take it.
        worker_.cv.wait_until(lock, deadline, [this] { return !queue_.empty() || !worker_.running.load() || hooks_.paused(); });
        // A stop wins over waiting frames, which stay in the queue.
        if (!worker_.running.load()) return std::nullopt;
        if (!queue_.empty()) {
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (!frame && hooks_.paused()) {
        hooks_.drawPaused();
        // Woken at once by a stop.
        std::unique_lock<std::mutex> lock(worker_.mutex);
        // A frame arriving here ends the wait but is not taken; frame is still empty, and the next
        // call pops it.
        worker_.cv.wait_for(lock, std::chrono::milliseconds(kPauseRedrawMs),
                     [this] { return !worker_.running.load() || !queue_.empty(); });
    }
    return frame;
}

void DecodeStage::retryKeyframeIfDue(int64_t& lastRetryMs) {
    const int64_t now = nowMs();
    if (now - lastRetryMs < kAkfRetrySpacingMs) return;
    // Moved on even if the repair below holds the request back: with a last time of 4000, a held
    // retry at 6000 allows the next at 8000.
    lastRetryMs = now;
    if (hooks_.recoveryKeyframePending("akf-retry")) return;
    Logger::log(LogLevel::Basic, kTag, "AKF_RETRY waiting=%lldms skippedP=%d decoderCfg=%d qDepth=%u",
                static_cast<long long>(await_.startMs.load() > 0 ? now - await_.startMs.load() : 0),
                await_.skippedP.load(), decoderConfigured_ ? 1 : 0, counters_.decodeQueueDepth.load());
    hooks_.requestKeyframe("akf-retry");
}

void DecodeStage::decodeOne(Frame&& frame) {
    const int64_t dequeuedAt = nowMs();
    const int64_t qAge = std::max<int64_t>(0, dequeuedAt - frame.enqueuedMs);
    const bool v2 = quorvin::viewer_presentation::h264QueueV2Enabled();
    if (quorvin::frame_lifecycle::enabled()) {
        Logger::log(LogLevel::Basic, kTag, "FLT-VIEW-DEQUEUE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qAgeMs=%lld",
                    frame.wireSeq, static_cast<unsigned long long>(frame.localSeq), frameType(frame.keyframe),
                    frame.data.size(), static_cast<long long>(qAge));
    }
    // Comes before the readiness test, so these frames count as dropped and not as skippedP.
    if (v2 && await_.decoderPoisoned.load() && !frame.keyframe) {
        ++counters_.framesDropped;
        return;
    }
    // awaiting counts as not ready even with a matching session, so the keyframe that ends a wait
    // gets a new session.
    const bool ready = decoderConfigured_ && frame.width == decoderWidth_ && frame.height == decoderHeight_ &&
                       !await_.awaiting.load();
    if (!ready && !takeDecoderFromKeyframe(frame, v2)) return;
    if (!session_) return;

    // The session takes the unit as it came and skips its parameter sets; a unit of nothing else
    // is not decoded.
    if (!vv::hasNalBesidesParameterSets(frame.data.data(), frame.data.size())) return;
    const auto started = std::chrono::steady_clock::now();
    auto result = decodeWithSession(frame);
    const bool ok = result.status == 0 && result.picture;
    logDecode(frame, result, ok, dequeuedAt);
    if (!ok) {
        onDecodeFailure(frame, result);
        return;
    }
    if (!frame.keyframe) {
        // Makes errorCount_ a run of failures in a row, not a total.
        errorCount_ = 0;
    } else {
        onKeyframeDecoded(frame, v2);
    }
    // A stop asked for during the decode keeps the picture from reaching the hook.
    if (stopRequested_.load()) return;
    const double decodeMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    hooks_.picture(frame, std::move(result.picture), decodeMs);
}

bool DecodeStage::takeDecoderFromKeyframe(const Frame& frame, bool v2) {
    auto& akf = await_;
    if (!frame.keyframe) {
        // A P frame cannot start a session. startMs is left alone, so it may be 0 during a wait,
        // which the log lines and onKeyframeDecoded() allow for.
        akf.awaiting = true;
        ++akf.skippedP;
        return false;
    }
    const int64_t now = nowMs();
    Logger::log(LogLevel::Basic, kTag, "AKF_EXIT waited=%lldms skippedP=%d keyBytes=%zu %dx%d",
                static_cast<long long>(akf.startMs.load() > 0 ? now - akf.startMs.load() : 0), akf.skippedP.load(),
                frame.data.size(), frame.width, frame.height);
    akf.skippedP = 0;
    // Both point into frame.data, so they hold as long as the frame does.
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    if (!extractParameterSets(frame.data.data(), frame.data.size(), &sps, &spsSize, &pps, &ppsSize)) {
        Logger::log(LogLevel::Basic, kTag, "Failed to extract SPS/PPS from keyframe");
        return false;
    }
    if (!initDecoder(frame.width, frame.height, sps, spsSize, pps, ppsSize)) {
        Logger::log(LogLevel::Basic, kTag, "Failed to init decoder from keyframe");
        return false;
    }
    // Legacy ends the wait once a session is open; V2 holds it until onKeyframeDecoded(), so
    // pushed P frames stay out of the queue until the keyframe has really decoded.
    if (!v2) akf.awaiting = false;
    if (akf.softResyncActive.load()) endSoftResync(now, frame.data.size());
    return true;
}

void DecodeStage::logDecode(const Frame& frame, const platform::DecodeResult& result, bool ok, int64_t dequeuedAt) {
    const int count = ++gDecodeCount;
    int64_t first = gFirstDecodeMs.load();
    if (first == 0) {
        // Several stages could race here; the exchange lets one of them win and the reload gives
        // the others its value.
        gFirstDecodeMs.compare_exchange_strong(first, dequeuedAt);
        first = gFirstDecodeMs.load();
    }
    const int64_t sinceFirst = dequeuedAt - first;
    // Failures and keyframes are logged each time, P frames for the first 20 attempts within 30 s:
    // number 20 at 29999 ms is written, number 21 is not.
    if (!ok || frame.keyframe || (sinceFirst < 30000 && count <= 20)) {
        Logger::log(LogLevel::Basic, kTag, "DECODE %s seq=%u: %zuB kf=%d st=%d ctx=%d elapsed=%lldms #%d",
                    ok ? "OK" : "FAIL", frame.keyframe ? 0u : static_cast<unsigned>(count), frame.data.size(),
                    frame.keyframe ? 1 : 0, result.status, result.picture ? 0 : 1, static_cast<long long>(sinceFirst),
                    count);
    }
    if (ok && gPixLogged.load() < 3) {
        ++gPixLogged;
        Logger::log(LogLevel::Basic, kTag, "DECODE pixBuf: %dx%d fmt=I420 planes=3 (frame=%dx%d)",
                    result.picture->width(), result.picture->height(), frame.width, frame.height);
    }
}

void DecodeStage::onDecodeFailure(const Frame& frame, const platform::DecodeResult& result) {
    Logger::log(LogLevel::Basic, kTag, "Decode FAILED: st=%d ctx.st=%d hasPB=%d kf=%d errors=%d", result.status,
                result.status, result.picture ? 1 : 0, frame.keyframe ? 1 : 0, errorCount_ + 1);
    // The old count decides: P failures one and two pass with 0 and 1, and the third, with 2,
    // forces a resync. A failed keyframe or a session that needs reopening does so at once, as
    // later P frames have nothing sound to build on.
    const int before = errorCount_++;
    if (before >= 2 || result.status == platform::kDecodeStatusNeedsReopen || frame.keyframe) {
        hardResync(frame.keyframe, result.status);
    }
}

void DecodeStage::onKeyframeDecoded(const Frame& frame, bool v2) {
    auto& akf = await_;
    const int64_t now = nowMs();
    // Read before V2 clears it. In legacy mode takeDecoderFromKeyframe() has cleared it already,
    // and a non-zero startMs tells of the freeze instead.
    const bool wasAwaiting = akf.awaiting.load();
    if (v2) {
        akf.awaiting = false;
        akf.decoderPoisoned = false;
        akf.reason = 0;
        akf.skippedP = 0;
        // Disarms the retry that the congestion report's cycle makes on its own thread.
        akf.noFrameRetryDueMs = 0;
        akf.noFrameRetryCount = 0;
    }
    const int64_t start = akf.startMs.load();
    if (wasAwaiting || start > 0) {
        hooks_.freezeExitPending(start > 0 ? start : now);
        akf.startMs = 0;
        Logger::log(LogLevel::Basic, kTag, "viewer-freeze-exit pending target=primary holdMs=%lld keyBytes=%zu",
                    static_cast<long long>(start > 0 ? now - start : 0), frame.data.size());
    }
    errorCount_ = 0;
    if (akf.softResyncActive.load()) endSoftResync(now, frame.data.size());
}

void DecodeStage::endSoftResync(int64_t now, size_t keyBytes) {
    auto& akf = await_;
    Logger::log(LogLevel::Basic, kTag, "SOFT_RESYNC_RECOVER waited=%lldms keyBytes=%zu overflows=%d drops=%d",
                static_cast<long long>(now - akf.softResyncStartMs.load()), keyBytes, akf.softResyncOverflows.load(),
                akf.softResyncDrops.load());
    akf.softResyncActive = false;
    akf.softResyncOverflows = 0;
    akf.softResyncDrops = 0;
    akf.softResyncCooldownUntilMs = now + kSoftResyncCooldownMs;
}

platform::DecodeResult DecodeStage::decodeWithSession(const Frame& frame) {
    auto first = session_->decode(frame.data.data(), frame.data.size());
    if ((first.status == 0 && first.picture) || !frame.keyframe) return first;
    // A keyframe that fails gets one more try from scratch: a new session from its own
    // parameter sets.
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    if (!extractParameterSets(frame.data.data(), frame.data.size(), &sps, &spsSize, &pps, &ppsSize) ||
        !initDecoder(frame.width, frame.height, sps, spsSize, pps, ppsSize)) {
        // If opening failed, session_ is empty by now; the failed keyframe leads decodeOne() to
        // hardResync(), which asks for another.
        return first;
    }
    auto retry = session_->decode(frame.data.data(), frame.data.size());
    if (retry.status == 0 && retry.picture) return retry;
    // The first status is reported, without a picture, since the session it came from is gone.
    first.picture.reset();
    return first;
}

void DecodeStage::hardResync(bool keyframe, int32_t status) {
    Logger::log(LogLevel::Basic, kTag, "AKF_ENTER reason=vt_hard_resync kf=%d vtErrors=%d st=%d ctxSt=%d", keyframe ? 1 : 0,
                errorCount_.load(), status, status);
    // With the session gone, P frames are refused until a keyframe opens a new one. errorCount_
    // restarts at 0 so that session gets its full run of tolerated failures.
    session_.reset();
    decoderConfigured_ = false;
    await_.awaiting = true;
    await_.startMs = nowMs();
    await_.skippedP = 0;
    await_.reason = 3;
    errorCount_ = 0;
    hooks_.requestKeyframe("vt-hard-resync");
}

// ---- the decoder ---------------------------------------------------------------------------

bool DecodeStage::extractParameterSets(const uint8_t* data, size_t size, const uint8_t** sps, size_t* spsSize,
                                       const uint8_t** pps, size_t* ppsSize) {
    const uint8_t* foundSps = nullptr;
    const uint8_t* foundPps = nullptr;
    size_t spsLen = 0, ppsLen = 0;
    vv::forEachNal(data, size, [&](const uint8_t* nal, size_t length) {
        // The low five bits of an H.264 NAL header are its type: 0x67 gives 7, an SPS, and 0x68
        // gives 8, a PPS. A NAL passed in must hold at least one byte.
        const int type = nal[0] & 0x1F;
        if (type == 7) {
            foundSps = nal;
            spsLen = length;
        } else if (type == 8) {
            foundPps = nal;
            ppsLen = length;
        }
        // False once both are found. Until then a repeated set replaces the earlier one.
        return !(foundSps && foundPps);
    });
    // The outputs stay untouched on failure; on success they point into data, and a null output is
    // skipped.
    if (!foundSps || !foundPps) return false;
    if (sps) *sps = foundSps;
    if (spsSize) *spsSize = spsLen;
    if (pps) *pps = foundPps;
    if (ppsSize) *ppsSize = ppsLen;
    return true;
}

bool DecodeStage::initDecoder(int width, int height, const uint8_t* sps, size_t spsSize, const uint8_t* pps,
                              size_t ppsSize) {
    // The old session closes before the new one opens, so a failed open leaves none. The old width
    // and height then remain, which does no harm as decoderConfigured_ is tested first.
    session_.reset();
    decoderConfigured_ = false;
    std::string error;
    auto session = decoder_()->open(width, height, sps, spsSize, pps, ppsSize, &error);
    if (!session) {
        Logger::log(LogLevel::Basic, kTag, "Decoder session error: %s", error.c_str());
        return false;
    }
    session_ = std::move(session);
    decoderWidth_ = width;
    decoderHeight_ = height;
    decoderConfigured_ = true;
    Logger::log(LogLevel::Basic, kTag, "VT decoder: %dx%d", width, height);
    return true;
}

// await_ keeps its state; with the flag false and the session gone, the next stream has to begin
// with a keyframe.
void DecodeStage::releaseDecoder() {
    session_.reset();
    decoderConfigured_ = false;
    decoderWidth_ = 0;
    decoderHeight_ = 0;
    errorCount_ = 0;
    clearQueue();
}

}  // namespace quorvin::viewer
