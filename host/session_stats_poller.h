// The two worker threads of every streaming viewer session: the stats poller (every 500 ms: the
// primary display's dirty-area statistics to the session's congestion controller, the content
// class of every target with a one-second hysteresis, the measured wire rate, and every 5 s a set
// of one-line summaries) and the cadence heartbeat (every second: the session's per-display
// cadence applied again). Both run on the process clock, so tests drive them on the manual clock.
//
// Each worker has a running flag and a generation in the session record. A start sets the flag
// and takes a new generation; a thread whose generation is no longer the session's, or whose
// session is gone, ends at its next wake-up. That is how a poller the display switch detached
// goes away once the switch has started a new one.
//
// SessionWorkers starts and stops both workers of a session and runs their steps. It reaches the
// session records only through the session directory (under the table lock) and its owner only
// through its hooks: the threads hold the owner's `enter` hook and call back inside it.
//
// The waits. A worker never waits on anything inside the session record, which a removal may
// free while a detached poller still sleeps: it waits on a small shared object the record links
// to (SessionWorkerLink). The record's destruction marks it gone; the clock's timer wakes it at
// its deadline; it looks at its running flag, read only while the record is known to be alive,
// often enough that a stop is seen at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

// ---- content classification ----------------------------------------------------------------

// The smoothed dirty ratio below this is text, above the motion threshold motion, else mixed.
inline constexpr float kTextDirtyBelow = 0.05f;
inline constexpr float kMotionDirtyAbove = 0.3f;
// A new class must be seen this long without interruption before it is taken.
inline constexpr int64_t kContentClassHoldMs = 1000;
// New-content frames per poll that count as a fully dirty screen (a 60 Hz display over 500 ms).
inline constexpr double kFullDirtyFramesPerPoll = 30.0;
// Any change at all reports at least this much to the controller.
inline constexpr double kDirtyReportFloor = 0.1;

// "mixed", "text", "motion"; "?" above 2.
const char* contentClassName(uint8_t contentClass);
// "mid-dirty-sustained", "low-dirty-sustained", "high-dirty-sustained"; "?" above 2.
const char* contentClassReason(uint8_t contentClass);

// One target's content sampling, kept for the primary in the session and for each secondary
// display in its entry. The class byte itself lives with the display's grant state, so a grant
// applied later carries the same class to the capture.
struct TargetContentSampling {
    uint32_t lastContentFrames = 0;
    bool haveContentSample = false;
    float dirtyEma = 0.0f;
    bool haveDirtyEma = false;
    uint8_t classCandidate = 0;
    int64_t classCandidateSinceMs = 0;  // 0: none
    int64_t classSwitchMs = 0;
};

// A class change a reclassification made.
struct ContentClassChange {
    bool changed = false;
    uint8_t oldClass = 0;
    uint8_t newClass = 0;
    float dirtyEma = 0.0f;
};

// Folds one sample `x` (limited to 0..1) into the target's smoothed ratio and moves
// `contentClass` once a different class has held for kContentClassHoldMs.
ContentClassChange reclassifyContent(TargetContentSampling& sampling, uint8_t& contentClass, double x, int64_t nowMs);

// The primary display's dirty sample from the capture's content-frame count: the ratio the
// reclassification sees and the value the controller gets (floored at kDirtyReportFloor when
// anything changed). `hadPrevious` is false for the first sample after a start, which only
// takes the baseline.
struct PrimaryDirtySample {
    bool hadPrevious = false;
    double ratio = 0.0;
    double reported = 0.0;
};
PrimaryDirtySample samplePrimaryDirty(TargetContentSampling& sampling, uint32_t contentFrames);

// A secondary display's sample; `hadPrevious` is false on its first sample, which only takes
// the baseline.
struct SecondaryDirtySample {
    bool hadPrevious = false;
    double ratio = 0.0;
};
SecondaryDirtySample sampleSecondaryDirty(TargetContentSampling& sampling, uint32_t contentFrames);

// ---- the 5-second summaries ------------------------------------------------------------------

// A sender's cumulative counters at the previous summary of the same target.
struct SenderSummaryBaselines {
    uint64_t bytesSent = 0;
    uint32_t sendErrors = 0;
    uint32_t droppedFrames = 0;
    uint32_t probeBlocked = 0;
    uint32_t slowSends = 0;
    uint32_t preEncodeSkips = 0;
    uint32_t admissionRejects[4] = {0, 0, 0, 0};
    uint32_t framesSent = 0;
    uint32_t keyframesSent = 0;
    uint32_t pFramesSent = 0;
    uint32_t sendBuckets[4] = {0, 0, 0, 0};
};

// PIPELINE-5S lines: QUORVIN_PIPELINE_DEBUG_5S, or while that is unset QUORVIN_PIPELINE_DEBUG_1S;
// on when neither is set, otherwise on unless the value starts with "0".
bool periodicDebugEnabledFrom(const char* fiveSecondValue, const char* oneSecondValue);
// Cached for the process.
bool pipelineDebugPeriodicEnabled();
// SENDER-BUSY-5S lines: QUORVIN_SENDER_BUSY_DEBUG_5S, then QUORVIN_SENDER_BUSY_DEBUG_1S, the same
// rule. Cached for the process.
bool senderBusyDebugPeriodicEnabled();

// ---- waits -----------------------------------------------------------------------------------

// Poller period and heartbeat period on the process clock.
inline constexpr int64_t kStatsPollIntervalMs = 500;
inline constexpr int64_t kCadenceHeartbeatIntervalMs = 1000;
// After this many polls the summaries are written (5 s).
inline constexpr int32_t kSummaryEveryTicks = 10;

// What a worker waits on; shared between the record's link and the worker threads.
struct SessionWorkerWake {
    std::mutex mutex;
    std::condition_variable cv;
    bool gone = false;  // the session record is being destroyed
    // The record's running flags: read only under `mutex` while `gone` is false.
    const std::atomic<bool>* pollerRunning = nullptr;
    const std::atomic<bool>* heartbeatRunning = nullptr;

    // Wakes every waiter so that it looks at the flags again.
    void poke();
};

// Held by the session record (declared after its running flags, so it goes first): its
// destruction tells every worker still waiting that the record is gone.
class SessionWorkerLink {
public:
    SessionWorkerLink(const std::atomic<bool>& pollerRunning, const std::atomic<bool>& heartbeatRunning);
    ~SessionWorkerLink();
    SessionWorkerLink(const SessionWorkerLink&) = delete;
    SessionWorkerLink& operator=(const SessionWorkerLink&) = delete;

    const std::shared_ptr<SessionWorkerWake>& wake() const { return wake_; }

private:
    std::shared_ptr<SessionWorkerWake> wake_;
};

enum class WorkerWait {
    Due,      // the period ran out with the flag still set
    Stopped,  // the flag was seen clear
    Gone,     // the record is gone
};
enum class WorkerKind { Poller, Heartbeat };

// Waits `periodMs` of the process clock from now, or less when the worker's flag clears or the
// record goes.
WorkerWait waitWorkerPeriod(const std::shared_ptr<SessionWorkerWake>& wake, WorkerKind kind, int64_t periodMs);

// Poller and heartbeat threads of all sessions that have not ended yet, detached ones included.
int sessionWorkersRunning();
// Those of them waiting out a period, its deadline set: once every running worker waits, a
// manual clock's advance reaches them all.
int sessionWorkersWaiting();

// ---- records ---------------------------------------------------------------------------------

// Every record line of the poller and the cadence policy goes to the log and, in tests, to this
// probe (called on the logging thread, possibly with the table lock held: it must not call into
// the host). An empty function removes it.
using SessionRecordProbe = std::function<void(const std::string& tag, const std::string& line)>;
void setSessionRecordProbe(SessionRecordProbe probe);
// Formats one line (at most 1023 characters), logs it at `level` (1 basic, 2 verbose) under
// `tag` and hands it to the probe.
void sessionRecord(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- the workers of every session ---------------------------------------------------------------

// Called from the capture pipeline's threads and the worker threads. No lock of its own: every
// step takes the table lock through the directory, and a stop joins its thread with it released
// (the worker takes it for every step).
class SessionWorkers {
public:
    // What the workers need of their owner.
    struct Hooks {
        // Runs `work` while the owner is running (and keeps it from stopping meanwhile); false,
        // with `work` not run, once it is stopping. The worker threads keep a copy and may
        // outlive the owner, so it holds the owner weakly.
        std::function<bool(const std::function<void()>& work)> enter;
        // The recording capture's id, -1 while nothing records. Called with the table lock held.
        std::function<int()> recordingCaptureId;
    };

    SessionWorkers(SessionDirectory& sessions, Hooks hooks);
    SessionWorkers(const SessionWorkers&) = delete;
    SessionWorkers& operator=(const SessionWorkers&) = delete;

    // Starts the session's stats poller unless it runs; a thread left from an earlier start is
    // let go and ends on its stale generation.
    void startPoller(const std::string& sessionId);
    // Clears the poller's flag and joins its thread outside the table lock (a poller stopping
    // itself lets its thread go).
    void stopPoller(const std::string& sessionId);
    void startHeartbeat(const std::string& sessionId);
    void stopHeartbeat(const std::string& sessionId);

    // One poll of the session's stats poller as its thread runs it (the thread sleeps the period
    // between polls): false when the poller of `generation` must end (session gone, poller
    // stopped, or a newer poller started). Tests drive polls on the manual clock with it.
    bool pollOnce(const std::string& sessionId, uint32_t generation);
    // The heartbeat of `generation` is still the session's running one.
    bool heartbeatCurrent(const std::string& sessionId, uint32_t generation);
    // One beat: the session's cadence applied again.
    void heartbeatOnce(const std::string& sessionId);

private:
    bool pollLocked(ViewerSession& s, const std::string& sessionId, uint32_t generation);
    // `s` is the record that comes first in the table. Table lock held.
    bool firstInTable(const ViewerSession& s);

    SessionDirectory& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
