// The session stats poller and cadence heartbeat; see session_stats_poller.h.
#include "host/session_stats_poller.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "capture/capture_engine.h"
#include "host/display_cadence.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "transport/frame_sender.h"

namespace quorvin::host {

namespace {

// Runs two background threads per session: a poller that samples capture and sender counters, and
// a heartbeat that reapplies the session's display cadence. A start advances the session's
// generation, sets its running flag and creates the thread; the thread then alternates between
// waitWorkerPeriod() and a call made through the owner's `enter` hook, which looks the session up
// again by id. Each poll turns counter differences into a content class and a wire rate, and every
// few polls it also writes the summary lines. A stop clears the flag, pokes the shared wake
// object, takes the thread handle out of the session and joins it outside the table lock, because
// the workers need that lock to finish their round.
constexpr const char* kTag = "Host";
constexpr const char* kSummaryTag = "HOST";

// How often a waiting worker looks at its running flag. The stops that clear it without waking
// the worker (capture stop, display switch, removal) are then seen within this, whatever clock
// the period runs on.
constexpr auto kFlagLookInterval = std::chrono::milliseconds(20);

// Lets sessionRecord() skip the probe's mutex and the copy of the function when no probe is set.
// It is a hint read without the lock; the slot itself is still checked after copying.
std::atomic<bool> g_probeInstalled{false};
std::atomic<int> g_workersRunning{0};
// Workers currently inside the loop of waitWorkerPeriod(), a subset of the running ones.
std::atomic<int> g_workersWaiting{0};

// A worker thread counts from just before it is created (so a start is seen at once) until its
// body returns; the body adopts the count its starter took.
struct WorkerCount {
    // Leaves the counter alone because startCountedWorker() has already raised it. One worker
    // takes it from 0 to 1 at the start and back to 0 here at the end; a second increment would
    // leave it at 1 for good.
    WorkerCount() = default;
    ~WorkerCount() { g_workersRunning.fetch_sub(1); }
    WorkerCount(const WorkerCount&) = delete;
    WorkerCount& operator=(const WorkerCount&) = delete;
};

// Starts a worker thread counted as running; on failure the count is given back and the error
// passed on.
template <class Fn, class... Args>
std::thread startCountedWorker(Fn fn, Args&&... args) {
    // Raised before the thread exists: a body that returned at once would otherwise lower the
    // counter first and show -1 for a moment.
    g_workersRunning.fetch_add(1);
    try {
        // std::thread copies its arguments into the new thread, so the session id and the shared
        // wake pointer stay valid there after the starter's references are gone.
        return std::thread(fn, std::forward<Args>(args)...);
    } catch (...) {
        // No body ran, so no WorkerCount destructor will give this count back.
        g_workersRunning.fetch_sub(1);
        throw;
    }
}

std::mutex& probeMutex() {
    static std::mutex m;
    return m;
}
// Read and written with probeMutex() held. Being a function-local static, it is built on first
// use, whichever thread comes first.
SessionRecordProbe& probeSlot() {
    static SessionRecordProbe slot;
    return slot;
}

}  // namespace

// ---- content classification ----------------------------------------------------------------

const char* contentClassName(uint8_t contentClass) {
    // These names go into log lines, so a value outside 0 to 2 becomes "?" instead of failing.
    switch (contentClass) {
        case 0:
            return "mixed";
        case 1:
            return "text";
        case 2:
            return "motion";
        default:
            return "?";
    }
}

// The reason follows from the new class alone and has to match the mapping in reclassifyContent():
// below the text threshold is 1, above the motion threshold is 2, in between is 0.
const char* contentClassReason(uint8_t contentClass) {
    switch (contentClass) {
        case 0:
            return "mid-dirty-sustained";
        case 1:
            return "low-dirty-sustained";
        case 2:
            return "high-dirty-sustained";
        default:
            return "?";
    }
}

// Smooths the dirty share, maps it to a class and switches only when the same new class has been
// seen for kContentClassHoldMs. `contentClass` is both input and output: it is overwritten on a
// switch, and the caller must still hand the new class to the capture.
ContentClassChange reclassifyContent(TargetContentSampling& s, uint8_t& contentClass, double x, int64_t nowMs) {
    const float sample = static_cast<float>(std::clamp(x, 0.0, 1.0));
    if (s.haveDirtyEma) {
        // Each sample weighs 40 percent. From an average of 0.5, a sample of 1.0 gives 0.7 and a
        // second one 0.82, so a single busy poll moves the average without deciding it.
        s.dirtyEma = 0.6f * s.dirtyEma + 0.4f * sample;
    } else {
        // The first sample is taken whole. Blending it with an initial zero would turn a fully
        // dirty 1.0 into 0.4 and distort the first classifications.
        s.dirtyEma = sample;
        s.haveDirtyEma = true;
    }
    // Both comparisons are strict, so an average exactly on a threshold counts as class 0.
    const uint8_t c = s.dirtyEma < kTextDirtyBelow ? 1 : (s.dirtyEma > kMotionDirtyAbove ? 2 : 0);
    ContentClassChange change;
    change.dirtyEma = s.dirtyEma;
    if (c == contentClass) {
        // Falling back to the current class cancels any pending candidate. A later excursion has
        // to last the full hold time again; short ones do not add up.
        s.classCandidate = c;
        s.classCandidateSinceMs = 0;
        return change;
    }
    int64_t since = 0;
    // A candidate without a start time only exists when the class byte was written from
    // outside (a grant or a new stream): it starts afresh rather than never.
    if (c == s.classCandidate && s.classCandidateSinceMs > 0) {
        since = s.classCandidateSinceMs;
    } else {
        // A different candidate restarts the hold: an average wandering from text to mixed while
        // the class is motion begins a new count at `nowMs`.
        s.classCandidate = c;
        s.classCandidateSinceMs = nowMs;
        since = nowMs;
    }
    // The hold is measured in clock time and not in polls. A candidate first seen at 10000 ms
    // switches at the first call at or after 10000 + kContentClassHoldMs.
    if (since > 0 && nowMs - since >= kContentClassHoldMs) {
        change.changed = true;
        change.oldClass = contentClass;
        change.newClass = c;
        // Written in place so that the next call compares against the new class and does not
        // report the same change again.
        contentClass = c;
        s.classSwitchMs = nowMs;
        s.classCandidate = c;
        s.classCandidateSinceMs = 0;
    }
    return change;
}

// Turns the capture's running frame counter into a share of the most frames a poll is expected to
// see. The first call after a reset only records the counter, since there is nothing to subtract
// from.
PrimaryDirtySample samplePrimaryDirty(TargetContentSampling& s, uint32_t contentFrames) {
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 4 it still yields
    // 10.
    const uint32_t delta = s.haveContentSample ? contentFrames - s.lastContentFrames : 0;
    s.lastContentFrames = contentFrames;
    PrimaryDirtySample out;
    // Must be read before the next line sets the flag, or the first sample would look like one
    // with a predecessor.
    out.hadPrevious = s.haveContentSample;
    s.haveContentSample = true;
    if (delta != 0 && out.hadPrevious) {
        out.ratio = std::min(static_cast<double>(delta) / kFullDirtyFramesPerPoll, 1.0);
        // The two results differ on purpose: any new frame reports at least kDirtyReportFloor to
        // the controller, while the classification uses the unraised ratio, so the floor cannot
        // push a quiet display out of the text class.
        out.reported = std::max(out.ratio, kDirtyReportFloor);
    }
    return out;
}

// The same difference as for the primary, but with no raised value, because pollLocked() does not
// feed secondary displays to the controller.
SecondaryDirtySample sampleSecondaryDirty(TargetContentSampling& s, uint32_t contentFrames) {
    SecondaryDirtySample out;
    out.hadPrevious = s.haveContentSample;
    if (out.hadPrevious && contentFrames != s.lastContentFrames) {
        // Capped at 1.0: twice kFullDirtyFramesPerPoll new frames still count as fully dirty.
        out.ratio = std::min(static_cast<double>(contentFrames - s.lastContentFrames) / kFullDirtyFramesPerPoll, 1.0);
    }
    s.lastContentFrames = contentFrames;
    s.haveContentSample = true;
    return out;
}

// ---- switches --------------------------------------------------------------------------------

bool periodicDebugEnabledFrom(const char* fiveSecondValue, const char* oneSecondValue) {
    // The five-second value wins whenever it is set, whatever it says; the one-second value is
    // looked at only when the first is null. Setting the first to "0" is therefore not overridden
    // by a "1" in the second.
    const char* v = fiveSecondValue ? fiveSecondValue : oneSecondValue;
    return switches::onUnlessLeadingZero(v);
}

// Gates the PIPELINE-5S lines. writeSummaries() asks once and passes the answer on, so the primary
// and secondary lines of one summary agree.
bool pipelineDebugPeriodicEnabled() {
    static const switches::CachedReading<bool> on([] {
        return periodicDebugEnabledFrom(switches::read({}, "QUORVIN_PIPELINE_DEBUG_5S"),
                                        switches::read({}, "QUORVIN_PIPELINE_DEBUG_1S"));
    });
    return on.get();
}

// Gates the SENDER-BUSY-5S lines, asked once per summary in the same way.
bool senderBusyDebugPeriodicEnabled() {
    static const switches::CachedReading<bool> on([] {
        return periodicDebugEnabledFrom(switches::read({}, "QUORVIN_SENDER_BUSY_DEBUG_5S"),
                                        switches::read({}, "QUORVIN_SENDER_BUSY_DEBUG_1S"));
    });
    return on.get();
}

// ---- waits -----------------------------------------------------------------------------------

void SessionWorkerWake::poke() {
    { std::lock_guard<std::mutex> lock(mutex); }
    // The mutex was taken and released just before. A worker that had already checked its flag is
    // then inside its wait, so this notification cannot fall between the check and the wait. All
    // are woken because poller and heartbeat share the condition variable.
    cv.notify_all();
}

// Keeps raw pointers to the session's two flags in the shared wake object. The flags must
// therefore outlive this link, while the wake object itself may live on in a worker that is still
// waiting.
SessionWorkerLink::SessionWorkerLink(const std::atomic<bool>& pollerRunning, const std::atomic<bool>& heartbeatRunning)
    : wake_(std::make_shared<SessionWorkerWake>()) {
    wake_->pollerRunning = &pollerRunning;
    wake_->heartbeatRunning = &heartbeatRunning;
}

// Detaches the workers from a session that is going away, without joining them. Waiters read the
// flag pointers with this mutex held, so once it is released none of them can follow a pointer
// into the destroyed session.
SessionWorkerLink::~SessionWorkerLink() {
    {
        std::lock_guard<std::mutex> lock(wake_->mutex);
        wake_->gone = true;
        wake_->pollerRunning = nullptr;
        wake_->heartbeatRunning = nullptr;
    }
    wake_->cv.notify_all();
}

// Waits out one period and says why it ended: Gone when the session was destroyed, Stopped when
// its flag is clear, Due when the time has passed. They are tested in that order, so a stop that
// coincides with the deadline is reported as a stop.
WorkerWait waitWorkerPeriod(const std::shared_ptr<SessionWorkerWake>& wake, WorkerKind kind, int64_t periodMs) {
    // The period counts from this call, so the worker's own work comes on top: a 1000 ms period
    // after 30 ms of polling gives about 1030 ms between polls.
    const int64_t deadlineNs = platform::clock().steadyNs() + periodMs * 1'000'000;
    // The clock's timer wakes the wait at its deadline; on the manual clock that is the moment a
    // test advances past it.
    platform::TimerHandle timer =
        platform::at(deadlineNs, platform::inlineQueue(), [weak = std::weak_ptr<SessionWorkerWake>(wake)] {
            // The weak pointer keeps a pending timer from prolonging the wake object's life. The
            // poke does not itself mean Due; the loop reads the clock again.
            if (auto w = weak.lock()) w->poke();
        });
    WorkerWait result = WorkerWait::Due;
    {
        std::unique_lock<std::mutex> lock(wake->mutex);
        // Raised after the timer is armed, so whoever sees this worker as waiting can rely on its
        // deadline being set.
        g_workersWaiting.fetch_add(1);
        // Lowers the counter however the block is left, an exception included. Declared after the
        // lock, it is destroyed first, so the counter changes while the mutex is still held.
        struct Waiting {
            ~Waiting() { g_workersWaiting.fetch_sub(1); }
        } const waiting;
        for (;;) {
            // Tested first because the flag pointers are null once the session is gone.
            if (wake->gone) {
                result = WorkerWait::Gone;
                break;
            }
            const std::atomic<bool>* flag = kind == WorkerKind::Poller ? wake->pollerRunning : wake->heartbeatRunning;
            if (!flag || !flag->load()) {
                result = WorkerWait::Stopped;
                break;
            }
            if (platform::clock().steadyNs() >= deadlineNs) break;
            // Bounded, so a flag cleared without a poke is still noticed: cleared 5 ms into a
            // wait, it is seen about 15 ms later. A spurious wake-up merely runs the tests again.
            wake->cv.wait_for(lock, kFlagLookInterval);
        }
    }
    // Done after the mutex is released, since the timer's task takes that same mutex. An early end
    // would otherwise leave the timer pending until its deadline.
    timer.cancel();
    return result;
}

int sessionWorkersRunning() { return g_workersRunning.load(); }
int sessionWorkersWaiting() { return g_workersWaiting.load(); }

// ---- records ---------------------------------------------------------------------------------

void setSessionRecordProbe(SessionRecordProbe probe) {
    std::lock_guard<std::mutex> lock(probeMutex());
    // Evaluated before the move below, which may leave `probe` empty. Passing an empty probe
    // uninstalls the current one.
    g_probeInstalled.store(static_cast<bool>(probe));
    probeSlot() = std::move(probe);
}

void sessionRecord(int level, const char* tag, const char* format, ...) {
    // Longer records are cut to 1023 characters plus the terminator; vsnprintf does not write past
    // the buffer.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign inside a session id or name is not
    // taken for a format directive.
    Logger::log(level >= 2 ? LogLevel::Verbose : LogLevel::Basic, tag, "%s", line);
    if (!g_probeInstalled.load(std::memory_order_relaxed)) return;
    // Copied under the lock and called outside it, so a probe may itself write a record or replace
    // the probe without deadlocking. A probe replaced at this moment can still receive this one
    // line.
    SessionRecordProbe probe;
    {
        std::lock_guard<std::mutex> lock(probeMutex());
        probe = probeSlot();
    }
    if (probe) probe(tag, line);
}

namespace {

// ---- the worker threads ------------------------------------------------------------------------

// The worker threads hold their owner's `enter` hook, which holds the owner weakly, and reach
// `workers` only inside it: while the owner runs, so does the SessionWorkers it owns.
void runStatsPoller(std::function<bool(const std::function<void()>&)> enter, SessionWorkers* workers,
                    std::shared_ptr<SessionWorkerWake> wake, std::string sessionId, uint32_t generation) noexcept {
    // Declared outside the try block, so the worker still counts as running while a failure is
    // being logged.
    const WorkerCount counted;
    // The function is noexcept, so an exception that got past these handlers would end the whole
    // process.
    try {
        for (;;) {
            // Only Gone ends the thread here. After Stopped it still asks pollOnce(), which sees
            // the cleared flag or the newer generation and answers false.
            if (waitWorkerPeriod(wake, WorkerKind::Poller, kStatsPollIntervalMs) == WorkerWait::Gone) return;
            bool keep = false;
            // A false result means the owner is stopping and the call was not run; `workers` must
            // not be touched after that.
            if (!enter([&] { keep = workers->pollOnce(sessionId, generation); })) return;
            if (!keep) return;
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Stats poller [%s] failed: %s", sessionId.c_str(), e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Stats poller [%s] failed", sessionId.c_str());
    }
}

void runCadenceHeartbeat(std::function<bool(const std::function<void()>&)> enter, SessionWorkers* workers,
                         std::shared_ptr<SessionWorkerWake> wake, std::string sessionId,
                         uint32_t generation) noexcept {
    const WorkerCount counted;
    try {
        for (;;) {
            bool current = false;
            // Asked before each wait, so a worker overtaken by a newer generation leaves without
            // waiting another period. The owner is entered separately for this and for the beat,
            // and is not held during the wait.
            if (!enter([&] { current = workers->heartbeatCurrent(sessionId, generation); })) return;
            if (!current) return;
            // Unlike the poller, the heartbeat ends on Stopped as well as on Gone.
            if (waitWorkerPeriod(wake, WorkerKind::Heartbeat, kCadenceHeartbeatIntervalMs) != WorkerWait::Due) return;
            if (!enter([&] { workers->heartbeatOnce(sessionId); })) return;
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "Cadence heartbeat [%s] failed: %s", sessionId.c_str(), e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "Cadence heartbeat [%s] failed", sessionId.c_str());
    }
}

// Joins a thread a worker's stop took out of its session; a worker stopping itself lets go.
void joinTaken(std::thread& t) {
    // An empty handle is normal here: the thread was never started, or another stop took it first.
    if (!t.joinable()) return;
    // A thread cannot join itself. Detaching also empties the handle, whose destructor would
    // otherwise terminate the process.
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
    } else {
        t.join();
    }
}

// ---- the 5-second summaries --------------------------------------------------------------------

double mbit(double bps) { return bps / 1e6; }
// An absent cap prints as 0.0, so a zero in the governor line means no limit; 8000000 prints as
// 8.0.
double ceilingMbit(uint32_t bps) { return bps == kNoCap ? 0.0 : mbit(bps); }

// Anything other than the two named states reads as CONGESTED, unknown values included.
const char* healthStateName(int32_t state) {
    switch (state) {
        case HEALTHY:
            return "HEALTHY";
        case STRESSED:
            return "STRESSED";
        default:
            return "CONGESTED";
    }
}

// The differences of one sender's counters since the previous summary of its target, and the
// new baseline in their place.
struct SenderDeltas {
    uint32_t drops = 0, probeBlocked = 0, preEncodeSkips = 0, slowSends = 0, errors = 0;
    uint32_t rejects[4] = {0, 0, 0, 0};
    uint32_t rejectSum = 0;
    uint32_t framesSent = 0, keyframesSent = 0, pFramesSent = 0;
    uint32_t buckets[4] = {0, 0, 0, 0};
    // Bytes times 8, over 5 seconds, in millions: 6250000 bytes since the last summary give 10.0.
    double wireMbps = 0.0;
    uint32_t avgQueueAgeMs = 0;
};

// Moves the baselines as it reads them, so it may run once per target and summary. A second call
// with the same snapshot would return zeros, which is why the callers pass the result on to every
// line they write.
SenderDeltas takeDeltas(SenderSummaryBaselines& base, const SenderSnapshot& snap, uint32_t preEncodeSkips) {
    SenderDeltas d;
    d.drops = snap.droppedFrames - base.droppedFrames;
    d.probeBlocked = snap.probeBlocked - base.probeBlocked;
    d.preEncodeSkips = preEncodeSkips - base.preEncodeSkips;
    d.slowSends = snap.slowSends - base.slowSends;
    d.errors = snap.sendErrors - base.sendErrors;
    // Indices 0 to 3 appear as r1 to r4 in the busy line, and their sum as admRej.
    for (size_t i = 0; i < 4; ++i) {
        d.rejects[i] = snap.admissionRejects[i] - base.admissionRejects[i];
        d.rejectSum += d.rejects[i];
        d.buckets[i] = snap.sendBuckets[i] - base.sendBuckets[i];
    }
    d.framesSent = snap.framesSent - base.framesSent;
    d.keyframesSent = snap.keyframesSent - base.keyframesSent;
    d.pFramesSent = snap.pFramesSent - base.pFramesSent;
    // The summaries come every 5 s; the interval is taken as exactly that.
    d.wireMbps = static_cast<double>(snap.bytesSent - base.bytesSent) * 8.0 / 5.0 / 1e6;
    // Built from the snapshot's own totals and not from a baseline. Integer division rounds down,
    // 250 ms over 4 samples giving 62, and no samples give 0 instead of a division by zero.
    d.avgQueueAgeMs = snap.queueWaitSamples != 0
                          ? static_cast<uint32_t>(snap.queueWaitMsTotal / snap.queueWaitSamples)
                          : 0;

    // Follows all the subtractions above, which still need the old values. A new counter needs a
    // line in both halves.
    base.bytesSent = snap.bytesSent;
    base.sendErrors = snap.sendErrors;
    base.droppedFrames = snap.droppedFrames;
    base.probeBlocked = snap.probeBlocked;
    base.slowSends = snap.slowSends;
    base.preEncodeSkips = preEncodeSkips;
    for (size_t i = 0; i < 4; ++i) {
        base.admissionRejects[i] = snap.admissionRejects[i];
        base.sendBuckets[i] = snap.sendBuckets[i];
    }
    base.framesSent = snap.framesSent;
    base.keyframesSent = snap.keyframesSent;
    base.pFramesSent = snap.pFramesSent;
    return d;
}

struct ControllerHealth {
    const char* state = "HEALTHY";
    int schedCap = 0;
    int effCap = 0;
};

ControllerHealth readControllerHealth(const CongestionController& congestion) {
    // One lock covers all three reads, so state and caps belong to the same moment. The line is
    // formatted by the caller after the lock is released.
    CongestionController::Lock lock(congestion);
    ControllerHealth h;
    h.state = healthStateName(congestion.lanStatus().netState);
    h.schedCap = static_cast<int>(congestion.lastAppliedGrant().fps);
    h.effCap = congestion.effectiveFps();
    return h;
}

void writeBusyLine(const char* sid, const char* disp, const SenderDeltas& d, const SenderSnapshot& snap) {
    sessionRecord(1, kSummaryTag,
                  "[SENDER-BUSY-5S sid=%s disp=%s admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u idrFrames=%u "
                  "pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u peakDrainUs=%u inFlight=%d]",
                  sid, disp, d.rejectSum, d.rejects[0], d.rejects[1], d.rejects[2], d.rejects[3], d.framesSent,
                  d.keyframesSent, d.pFramesSent, d.buckets[0], d.buckets[1], d.buckets[2], d.buckets[3],
                  snap.sendUsEma, snap.sendUsPeak, snap.wouldBlockStreakPeak, snap.preDrainUsPeak,
                  snap.inFlight ? 1 : 0);
}

// The primary target's sender lines.
void writePrimarySummary(ViewerSession& s, int captureId, const CaptureStats& stats, AsyncFrameSender* sender,
                         bool pipeline, bool busy) {
    const char* sid = s.sessionId.c_str();
    // Without a target there is no sender to describe, so no line is written and the baselines
    // stay as they were.
    if (sender) {
        // One snapshot feeds all the lines below, so their figures can be compared with each
        // other.
        const SenderSnapshot snap = sender->snapshot();
        const uint32_t skips = CaptureGetTargetPreEncodeSkips(captureId, s.sessionId);
        const SenderDeltas d = takeDeltas(s.senderBaselines, snap, skips);
        sessionRecord(1, kSummaryTag,
                      "[SENDER-SUMMARY scope=target sid=%s disp=primary] vPend=%u aPend=%u nPend=%u dDrops=%u "
                      "dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u wire=%.1fMbps "
                      "dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u nackDrainPkts=%u "
                      "nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u avgQueueAgeMs=%u",
                      sid, snap.pendingFrames, snap.pendingAudio,
                      snap.pendingRetransmit + snap.pendingPriorityRetransmit, d.drops, d.probeBlocked,
                      d.preEncodeSkips, d.slowSends, snap.sendUsEma, snap.sendUsPeak, snap.wouldBlockStreakPeak,
                      d.wireMbps, d.errors, snap.strictCancelsIgnored, snap.preDrainEvents, snap.preDrainPackets,
                      static_cast<unsigned long long>(snap.preDrainUsTotal), snap.preDrainUsPeak,
                      snap.queueWaitMsPeak, d.avgQueueAgeMs);
        if (pipeline) {
            const ControllerHealth h = readControllerHealth(s.congestion);
            sessionRecord(1, kSummaryTag,
                          "[PIPELINE-5S sid=%s disp=%d state=%s schedCap=%d effCap=%d encFps=%.1f preEncSkip=%u "
                          "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d dErrors=%u]",
                          sid, s.displayIndex, h.state, h.schedCap, h.effCap, static_cast<double>(stats.fps),
                          d.preEncodeSkips, snap.queueWaitMsPeak, snap.sendUsPeak, snap.sendUsEma,
                          snap.pendingFrames, snap.inFlight ? 1 : 0, d.errors);
        }
        if (busy) writeBusyLine(sid, "primary", d, snap);
    }
}

// The sender lines of each secondary display's target.
void writeSecondarySummaries(ViewerSession& s, bool pipeline, bool busy) {
    const char* sid = s.sessionId.c_str();
    for (ViewerSession::SecondaryCapture& sec : s.secondaryCaptures) {
        // A secondary display not bound to a capture is skipped; the others still get their lines.
        if (sec.captureId < 0) continue;
        const CaptureTargetHandle secLink = CaptureGetUdpTarget(sec.captureId, sec.targetName);
        if (!secLink) continue;
        // Points into what `secLink` holds, so it is valid only as long as that handle lives.
        AsyncFrameSender* secSender = &secLink->sender;
        const SenderSnapshot snap = secSender->snapshot();
        const uint32_t skips = CaptureGetTargetPreEncodeSkips(sec.captureId, sec.targetName);
        const SenderDeltas d = takeDeltas(sec.senderBaselines, snap, skips);
        const unsigned disp = sec.displayIndex;
        sessionRecord(1, kSummaryTag,
                      "[SENDER-SUMMARY scope=target sid=%s disp=%u] vPend=%u dDrops=%u dProbeBlk=%u dEncSkip=%u "
                      "dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u wire=%.1fMbps dErrors=%u "
                      "strictCancelsIgnored=%u nackDrainEvents=%u nackDrainPkts=%u nackDrainUsTotal=%llu "
                      "peakDrainUs=%u peakQueueAgeMs=%u avgQueueAgeMs=%u",
                      sid, disp, snap.pendingFrames, d.drops, d.probeBlocked, d.preEncodeSkips, d.slowSends,
                      snap.sendUsEma, snap.sendUsPeak, snap.wouldBlockStreakPeak, d.wireMbps, d.errors,
                      snap.strictCancelsIgnored, snap.preDrainEvents, snap.preDrainPackets,
                      static_cast<unsigned long long>(snap.preDrainUsTotal), snap.preDrainUsPeak,
                      snap.queueWaitMsPeak, d.avgQueueAgeMs);
        if (pipeline) {
            // The controller belongs to the session and not to the display, so state and caps are
            // those of the primary line.
            const ControllerHealth h = readControllerHealth(s.congestion);
            sessionRecord(1, kSummaryTag,
                          "[PIPELINE-5S sid=%s disp=%u state=%s schedCap=%d effCap=%d preEncSkip=%u "
                          "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
                          "wirePeakSecMbps=%.1f dErrors=%u]",
                          sid, disp, h.state, h.schedCap, h.effCap, d.preEncodeSkips, snap.queueWaitMsPeak,
                          snap.sendUsPeak, snap.sendUsEma, snap.pendingFrames, snap.inFlight ? 1 : 0, d.wireMbps,
                          d.errors);
        }
        if (busy) {
            char dispText[8];
            std::snprintf(dispText, sizeof(dispText), "%u", disp);
            writeBusyLine(sid, dispText, d, snap);
        }
    }
}

// The session's governor and sync lines.
void writeSessionSummaries(ViewerSession& s, int captureId, AsyncFrameSender* sender) {
    const char* sid = s.sessionId.c_str();
    {
        EncoderOutput grant;
        LiveBudget budget;
        bool senderOk = true;
        {
            // The values are copied under the controller's lock and written after it, which keeps
            // the logging and any probe out of the locked stretch.
            CongestionController::Lock lock(s.congestion);
            grant = s.congestion.lastAppliedGrant();
            budget = s.congestion.lastLiveBudget();
            senderOk = !s.congestion.senderUnhealthy();
        }
        sessionRecord(1, kSummaryTag,
                      "[GOVERNOR-SUMMARY scope=session sid=%s] vidBr=%.1fMbps linkBr=%.1fMbps fps=%d fec=%d%% "
                      "ceil[prof=%.1f probe=%.1f sender=%.1f cong=%.1f] clamp=%s senderOK=%d",
                      sid, mbit(grant.bitrate), mbit(grant.linkBitrate), static_cast<int>(grant.fps),
                      static_cast<int>(grant.fecPercent), mbit(budget.tierCeiling), ceilingMbit(budget.probeCap),
                      ceilingMbit(budget.senderCap), ceilingMbit(budget.congestionCap),
                      budget.clampSource ? budget.clampSource : "?", senderOk ? 1 : 0);
    }

    {
        // Has its own baseline because writePrimarySummary() has just advanced the other one. If
        // the counter went from 100 to 120, that line printed 20 and moved its baseline to 120;
        // measured against it, this line would print 0.
        const uint32_t skips = CaptureGetTargetPreEncodeSkips(captureId, s.sessionId);
        const uint32_t audioQ = sender ? sender->snapshotNonDestructive().pendingAudio : 0;
        sessionRecord(1, kSummaryTag, "[SYNC-SUMMARY scope=session sid=%s] dEncSkip=%u audioQ=%u", sid,
                      skips - s.syncPreEncodeSkipBaseline, audioQ);
        s.syncPreEncodeSkipBaseline = skips;
    }
}

// The host-wide recording line, while the capture records.
void writeRecordingSummary(int recordingCaptureId) {
    const CaptureRecordingTelemetry t = CaptureGetRecordingTelemetry(recordingCaptureId);
    // Nothing is written while the capture is not recording, so a written line shows active=1.
    if (!t.active) return;
    sessionRecord(1, kSummaryTag,
                  "[RECORDING-SUMMARY scope=capture] active=%d paused=%d vidFrames=%lld muxVid=%u muxAud=%u "
                  "avDelay=%dms audSkipPreIDR=%u",
                  t.active ? 1 : 0, t.paused ? 1 : 0, static_cast<long long>(t.videoFramesCaptured),
                  t.videoSamplesMuxed, t.audioSamplesMuxed, t.audioToVideoDelayMs, t.audioSkippedBeforeKeyframe);
}

// The 5-second summaries of one session in their order: the primary target, the secondary
// displays' targets, the session, and the recording when `recordingCaptureId` (the recording
// capture whose line this poll writes, -1 for none) is one.
void writeSummaries(int recordingCaptureId, ViewerSession& s, int captureId, const CaptureStats& stats) {
    // Must live until the end of the function, since `sender` points into it and is used by two of
    // the writers.
    const CaptureTargetHandle link = CaptureGetUdpTarget(captureId, s.sessionId);
    AsyncFrameSender* sender = link ? &link->sender : nullptr;
    const bool pipeline = pipelineDebugPeriodicEnabled();
    const bool busy = senderBusyDebugPeriodicEnabled();
    writePrimarySummary(s, captureId, stats, sender, pipeline, busy);
    writeSecondarySummaries(s, pipeline, busy);
    writeSessionSummaries(s, captureId, sender);
    if (recordingCaptureId >= 0) writeRecordingSummary(recordingCaptureId);
}

void logClassChange(const ContentClassChange& change, const char* sid, const char* target, long display) {
    sessionRecord(1, kTag, "CONTENT-CLASS sid=%s display=%ld target=%s old=%s new=%s avgDirty=%.4f reason=%s", sid,
                  display, target, contentClassName(change.oldClass), contentClassName(change.newClass),
                  static_cast<double>(change.dirtyEma), contentClassReason(change.newClass));
}

}  // namespace

}  // namespace quorvin::host

// ---- the workers -------------------------------------------------------------------------------

namespace quorvin::host {

// Starts no thread. The workers started later hold this object as a raw pointer and reach it
// inside the `enter` hook.
SessionWorkers::SessionWorkers(SessionDirectory& sessions, Hooks hooks)
    : sessions_(sessions), hooks_(std::move(hooks)) {}

// Compares addresses with the first session visited. It is called from within pollLocked(), so the
// directory is entered a second time on the same thread and has to permit that.
bool SessionWorkers::firstInTable(const ViewerSession& s) {
    const ViewerSession* first = nullptr;
    sessions_.forEachSession([&](ViewerSession& each) {
        if (!first) first = &each;
    });
    return first == &s;
}

// A session that is no longer in the directory leaves `keep` false, which ends its poller.
bool SessionWorkers::pollOnce(const std::string& sessionId, uint32_t generation) {
    bool keep = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) { keep = pollLocked(s, sessionId, generation); });
    return keep;
}

bool SessionWorkers::pollLocked(ViewerSession& s, const std::string& sessionId, uint32_t generation) {
    namespace qh = quorvin::host;
    if (!s.statsPollerRunning.load()) return false;
    const auto current = static_cast<uint32_t>(s.statsPollerGeneration);
    // Covers a poller that was let go by a later start: the flag is set again, but for its
    // successor, and the generation tells the two apart.
    if (current != generation) {
        qh::sessionRecord(1, "Host", "Stats poller [%s] gen %u stale (current %u) — exiting", sessionId.c_str(),
                          generation, current);
        return false;
    }
    const int captureId = s.captureId;
    // Keeps the thread alive so that polling resumes once a capture is bound. The summary tick
    // does not advance meanwhile.
    if (captureId < 0) return true;  // not bound: nothing to sample, the summaries wait

    // The primary display: dirty statistics for the controller, then its class.
    const CaptureStats stats = CaptureGetStats(captureId);
    const qh::PrimaryDirtySample dirty = qh::samplePrimaryDirty(s.contentSampling, stats.contentFrames);
    quorvin::DdaStats dda;
    // The controller gets the raised value; the classification below uses `ratio`.
    dda.dirtyFraction = dirty.reported;
    dda.encodeMs = static_cast<double>(stats.avgEncodeMs);
    s.congestion.updateDdaStats(dda);
    // The first poll after a start has no difference to judge. Passing its ratio on would drag the
    // smoothed average toward an idle display.
    if (dirty.hadPrevious) {
        const int64_t now = quorvin::platform::clock().steadyMs();
        const qh::ContentClassChange change = qh::reclassifyContent(s.contentSampling, s.target.contentClass, dirty.ratio, now);
        if (change.changed) {
            qh::logClassChange(change, sessionId.c_str(), "primary", s.displayIndex);
            // reclassifyContent() has already changed the session's own copy; this passes the
            // class to the capture, on a change and not on every poll.
            CaptureSetTargetContentClass(captureId, sessionId, change.newClass);
        }
    }

    // The secondary displays: their classes only; the controller reads the primary's.
    for (ViewerSession::SecondaryCapture& sec : s.secondaryCaptures) {
        if (sec.captureId < 0) continue;
        const CaptureStats secStats = CaptureGetStats(sec.captureId);
        const qh::SecondaryDirtySample sample = qh::sampleSecondaryDirty(sec.contentSampling, secStats.contentFrames);
        // As with the primary, a first sample only sets the counter to measure from.
        if (!sample.hadPrevious) continue;
        const int64_t now = quorvin::platform::clock().steadyMs();
        const qh::ContentClassChange change =
            qh::reclassifyContent(sec.contentSampling, sec.target.contentClass, sample.ratio, now);
        if (change.changed) {
            qh::logClassChange(change, sessionId.c_str(), "secondary", sec.displayIndex);
            CaptureSetTargetContentClass(sec.captureId, sec.targetName, change.newClass);
        }
    }

    // The primary sender's measured wire rate.
    if (const quorvin::CaptureTargetHandle link = CaptureGetUdpTarget(captureId, sessionId)) {
        const quorvin::SenderSnapshot snap = link->sender.snapshotNonDestructive();
        // Taken after the snapshot, so the sender is not queried with the controller's lock held.
        quorvin::CongestionController::Lock controllerLock(s.congestion);
        const int64_t now = quorvin::platform::clock().steadyMs();
        if (s.wireSampleValid) {
            const double dt = static_cast<double>(now - s.wirePrevMs) / 1000.0;
            // A sender whose total went back is a new one: no rate from this pair.
            if (dt > 0.0 && snap.bytesSent >= s.wirePrevBytes) {
                // With 1250000 more bytes after 1000 ms this reports 10000000 bits per second. The
                // real elapsed time is used, so a late poll does not inflate the rate.
                s.congestion.setSentRateBps(static_cast<double>(snap.bytesSent - s.wirePrevBytes) * 8.0 / dt);
            }
        }
        // Updated even when no rate came out, so after a sender is replaced the next poll already
        // has a matching pair.
        s.wirePrevBytes = snap.bytesSent;
        s.wirePrevMs = now;
        s.wireSampleValid = true;
    }

    // The old tick is compared, then increased. Were kSummaryEveryTicks 5, ticks 0 to 3 would pass
    // and the fifth poll, at tick 4, would write the summaries and start again from 0.
    if (s.summaryTick++ >= qh::kSummaryEveryTicks - 1) {
        s.summaryTick = 0;
        // One recording line host-wide: from the poller of the session whose id sorts first.
        const int recordingId = hooks_.recordingCaptureId ? hooks_.recordingCaptureId() : -1;
        // The hook is optional and -1 stands for no recording. The table is searched only when
        // there is a recording to report.
        qh::writeSummaries(recordingId >= 0 && firstInTable(s) ? recordingId : -1, s, captureId, stats);
    }
    return true;
}

bool SessionWorkers::heartbeatCurrent(const std::string& sessionId, uint32_t generation) {
    bool current = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Both conditions are needed: after a stop and a new start the flag is set again, and only
        // the generation shows an older worker that it has been replaced.
        current = s.heartbeatRunning.load() && s.heartbeatGeneration == generation;
    });
    return current;
}

void SessionWorkers::heartbeatOnce(const std::string& sessionId) { applySessionCadence(sessions_, sessionId, "heartbeat"); }

void SessionWorkers::startPoller(const std::string& sessionId) {
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Check and start happen in one locked look-up, so two simultaneous starts cannot create
        // two pollers.
        if (s.statsPollerRunning.load()) return;
        if (s.statsPollerThread.joinable()) {
            // Every stop takes the thread out; one left here cannot be joined under the table lock.
            // Let it go: its generation is about to be stale, so it ends at its next wake-up.
            s.statsPollerThread.detach();
        }
        // The capture may have changed since the last run, and a difference between two captures'
        // counters means nothing. The smoothed average and the current class are kept.
        s.contentSampling.lastContentFrames = 0;
        s.contentSampling.haveContentSample = false;
        ++s.statsPollerGeneration;
        const auto generation = static_cast<uint32_t>(s.statsPollerGeneration);
        // Set before the thread exists: its wait reads the flag without the table lock and would
        // otherwise return Stopped at once.
        s.statsPollerRunning.store(true);
        try {
            s.statsPollerThread =
                startCountedWorker(runStatsPoller, hooks_.enter, this, s.workerLink.wake(), sessionId, generation);
        } catch (const std::system_error& e) {
            // Undone so that a later start can try again; the advanced generation does no harm.
            s.statsPollerRunning.store(false);
            Logger::log(LogLevel::Basic, "Host", "Stats poller [%s] could not start: %s", sessionId.c_str(), e.what());
        }
    });
}

void SessionWorkers::stopPoller(const std::string& sessionId) {
    std::thread taken;
    const bool known = sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Cleared before the poke, so the woken worker finds the flag already down.
        s.statsPollerRunning.store(false);
        s.workerLink.wake()->poke();
        // Moved out under the table lock, so of two concurrent stops one gets the thread and the
        // other an empty handle.
        taken = std::move(s.statsPollerThread);
    });
    if (!known) return;
    // Outside the table lock, which the poller takes for every poll.
    joinTaken(taken);
}

// Works in two locked steps with a join in between, because an earlier heartbeat may need the
// table lock before it can end.
void SessionWorkers::startHeartbeat(const std::string& sessionId) {
    std::thread old;
    bool idle = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.heartbeatRunning.load()) return;
        idle = true;
        old = std::move(s.heartbeatThread);
    });
    // Covers both a heartbeat that already runs and a session that does not exist.
    if (!idle) return;
    joinTaken(old);

    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Asked again because the table lock was free during the join and another start may have
        // come first.
        if (s.heartbeatRunning.load()) return;
        if (s.heartbeatThread.joinable()) {
            // Another start raced in between and already ended again; its thread ends on the
            // generation check below.
            s.heartbeatThread.detach();
        }
        // Advanced before the thread is created and handed to it, so earlier heartbeats fail their
        // next generation check.
        const uint32_t generation = ++s.heartbeatGeneration;
        {
            std::lock_guard<std::mutex> heartbeatLock(s.heartbeatMutex);
            s.heartbeatRunning.store(true);
        }
        try {
            s.heartbeatThread = startCountedWorker(runCadenceHeartbeat, hooks_.enter, this, s.workerLink.wake(),
                                                   sessionId, generation);
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> heartbeatLock(s.heartbeatMutex);
            s.heartbeatRunning.store(false);
            Logger::log(LogLevel::Basic, "Host", "Cadence heartbeat [%s] could not start: %s", sessionId.c_str(),
                        e.what());
        }
    });
}

void SessionWorkers::stopHeartbeat(const std::string& sessionId) {
    std::thread taken;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // A thread that has ended by itself is still joinable, so it is collected here even when
        // the flag is already clear.
        if (!s.heartbeatRunning.load() && !s.heartbeatThread.joinable()) return;
        {
            // Changing the flag under this mutex ensures that a waiter on heartbeatCv cannot miss
            // it between its check and its wait.
            std::lock_guard<std::mutex> heartbeatLock(s.heartbeatMutex);
            s.heartbeatRunning.store(false);
        }
        s.heartbeatCv.notify_all();
        // The heartbeat thread itself sleeps on the shared wake object, so it needs this poke in
        // addition to the notification above.
        s.workerLink.wake()->poke();
        taken = std::move(s.heartbeatThread);
    });
    // Outside the table lock, which heartbeatCurrent() may be waiting for; joining under it would
    // deadlock.
    joinTaken(taken);
}

}  // namespace quorvin::host
