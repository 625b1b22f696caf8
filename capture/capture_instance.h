// Inside the capture engine: one captured display (CaptureInstance) with its viewer targets.
// Only capture/*.cpp include this; callers use the Capture* functions of capture_engine.h.
//
// Lifetime: the registry holds each instance by shared_ptr; every worker that can outlive an API
// call (the start work, the stream's frame handler, the frame tick, the watchdog, the targets'
// encode workers) holds a weak_ptr and locks it per use, so CaptureStop never frees an instance
// something still runs on. CaptureStop also drains: it stops the timer and waits for a running
// tick, destroys the stream (which waits for a running frame handler), waits for a tick that
// frame posted, and only then tears the targets down, each stopping and joining its encode
// worker before its sender and encoder go.
//
// Threads: the stream's thread delivers frames (onFrame) and posts a tick for a new one; the
// timer queue runs every tick (the frame timer's and the ones frames post), so the decisions
// stay on one thread; each target's encode worker encodes and sends what its tick handed it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "capture/change_estimate.h"
#include "capture/dynamic_fps_policy.h"
#include "capture/latest_job_worker.h"
#include "capture/rf_cap_policy.h"
#include "media/video_encoder.h"
#include "platform/dispatch.h"
#include "platform/screen_source.h"
#include "transport/frame_sender.h"

namespace quorvin::capture {

// Encode times of every target's worker, summed over one statistics window. Thread-safe: the
// workers add from their own threads, the tick closes the window; the mutex guards all three.
class EncodeTimeWindow {
public:
    struct Summary {
        double meanMs = 0.0, maxMs = 0.0;
        uint32_t count = 0;
    };
    void add(int64_t ns) {
        std::lock_guard<std::mutex> lock(mutex_);
        sumNs_ += ns;
        if (ns > maxNs_) maxNs_ = ns;
        ++count_;
    }
    // What the window held, and a new empty window.
    Summary close() {
        std::lock_guard<std::mutex> lock(mutex_);
        Summary s;
        s.count = count_;
        if (count_) s.meanMs = static_cast<double>(sumNs_) / count_ / 1e6;
        s.maxMs = static_cast<double>(maxNs_) / 1e6;
        sumNs_ = maxNs_ = 0;
        count_ = 0;
        return s;
    }

private:
    std::mutex mutex_;
    int64_t sumNs_ = 0, maxNs_ = 0;
    uint32_t count_ = 0;
};

// The engine's log line: "[<capture id>] …" under the tag "Capture", formatted only when the
// logger is on, cut at 1024 bytes.
void engineLog(int captureId, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The recovery-protection records, tag "CapEngine".
void protectLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool loggingOn();

int64_t steadyNs();
double mediaMs();

struct CaptureInstance;

// A frame a tick handed to a target's encode worker.
struct EncodeJob {
    platform::FramePtr frame;  // carries its capture time (captureNs) to the sender
    int64_t pts = 0;           // the target's tick count at the hand-over
};

// A keyframe encoded for a target whose request carried a reason, reported by the next tick.
struct IdrFireEvent {
    std::string targetId;
    uint32_t bytes = 0;
    std::string reason;
};

struct UdpTarget {
    UdpTarget() = default;
    ~UdpTarget() { cleanup(); }
    UdpTarget(const UdpTarget&) = delete;
    UdpTarget& operator=(const UdpTarget&) = delete;

    // Stops and joins the encode worker, then stops the sender thread, closes the encoder and
    // the socket, and marks the link removed. Safe to run twice; called with no engine lock held
    // once the worker runs (a worker takes the instance's targetsMutex).
    void cleanup();

    std::string targetId;
    // The send state and sender, shared with the handles CaptureGetUdpTarget gave out: they
    // live as long as the last of those, however early the target goes.
    const std::shared_ptr<CaptureTargetLink> link = std::make_shared<CaptureTargetLink>();
    UdpFecState& sendState = link->sendState;
    AsyncFrameSender& sender = link->sender;
    std::atomic<bool> paused{false};

    // Used by the encode worker only once it runs (opened before it starts, closed after it stops).
    std::unique_ptr<media::VideoEncoder> encoder;  // null until opened
    std::atomic<uint64_t> framesSubmitted{0};      // counted by the worker under targetsMutex
    bool encoderReady = false;

    std::atomic<uint32_t> pendingBitrate{0};
    std::atomic<uint32_t> pendingFps{0};
    std::atomic<int> pendingVbvKbit{0};
    std::atomic<int> pendingCrfMax{-1};
    rf_cap::RfCapState rfCap;
    std::atomic<int64_t> scrollIntentUntilNs{0};

    std::atomic<uint32_t> bitrate{0};
    std::atomic<uint32_t> fps{0};
    std::atomic<int> vbvKbit{0};
    std::atomic<int> effectiveVbvKbit{0};

    std::atomic<bool> forceIdr{false};
    std::string idrReason;  // targetsMutex

    // Recovery windows, steady ns, 0 = unset. Written by API threads and the tick, both under
    // the instance's targetsMutex; atomics so the stats readers may peek without it.
    std::atomic<int64_t> idrPriorityUntilNs{0};
    std::atomic<int64_t> protectUntilNs{0};
    std::atomic<int64_t> protectIdrSentNs{0};
    std::atomic<int64_t> protectEnterNs{0};
    std::atomic<int64_t> protectLastSuppressLogNs{0};
    std::atomic<uint32_t> protectSeq{0};
    std::atomic<uint32_t> protectSuppressed{0};
    uint32_t protectIdrBytes = 0;

    std::atomic<uint8_t> contentClass{0};
    int64_t lastSkipIdrNs = 0;  // encode worker

    std::atomic<uint32_t> preEncodeSkips{0};
    uint32_t cadenceFps = 0;
    int64_t lastCadenceAdmitNs = 0;
    std::atomic<uint64_t> cadenceSkips{0};
    std::atomic<uint64_t> tickCount{0};

    ContentFpsTargetState contentFps;
    uint32_t lastContentReason = 0;
    DirtyFpsDemandState dirtyDemand;
    uint32_t lastDemandFps = 0;
    uint32_t lastEffectiveCapFps = 0;

    // Window starts of the five-second records.
    uint32_t preEncodeSkipsAtWindow = 0;
    bool coalesceLogged = false;
    bool pressureLogged = false;

    // Encodes and sends the frames the ticks hand over, one at a time, keeping only the newest
    // not yet started. Declared last: destroyed (stopped and joined) before everything it uses.
    LatestJobWorker<EncodeJob> encodeWorker;
};

struct CaptureInstance {
    int id = 0;
    std::atomic<bool> running{false};

    // The display stream and how it started.
    std::unique_ptr<platform::ScreenStream> stream;  // startMutex
    std::atomic<bool> fallbackAttempted{false};
    std::atomic<bool> abandoned{false};  // CaptureStart gave up waiting

    int displayIndex = 0;
    uint32_t width = 0, height = 0;              // even display size
    uint32_t encodeWidth = 0, encodeHeight = 0;  // what the encoders open with
    std::atomic<bool> firstFrameSeen{false};
    std::atomic<uint32_t> firstFrameWidth{0}, firstFrameHeight{0};

    std::atomic<uint32_t> bitrate{8'000'000};
    std::atomic<uint32_t> fps{60};
    std::atomic<bool> paused{false};

    std::unique_ptr<platform::SerialQueue> timerQueue;
    platform::RepeatingTimer frameTimer;  // timerMutex
    std::mutex timerMutex;
    // Set once the start work armed the timer: from then on a new frame posts a tick.
    std::atomic<bool> ticking{false};
    // A tick posted by a frame waits on the timer queue (it takes the newest frame when it runs).
    std::atomic<bool> arrivalTickQueued{false};

    platform::FramePtr latestFrame;  // frameMutex
    std::mutex frameMutex;

    std::atomic<uint64_t> framesReceived{0}, contentSeq{0}, sourceContentFrames{0};
    std::atomic<uint32_t> contentFrames{0};
    std::atomic<uint64_t> idleAttempts{0};
    std::atomic<int64_t> inputBurstUntilNs{0};

    // The change estimate: the grid belongs to the frame handler; the ratios are published.
    LumaChangeEstimate estimate;
    std::atomic<float> dirtyRatio{0.0f};
    std::atomic<float> policyDirty{LumaChangeEstimate::kUnmeasuredDirty};

    CaptureCallbacks callbacks;

    // Lock order: registry::g_instancesMutex, then targetsMutex, then a target's own locks
    // (its encode worker's queue, its sender's queue, its send state's destination); startMutex
    // and timerMutex are taken after the registry lock but never together with targetsMutex,
    // and frameMutex is taken alone. An encode worker runs its job with none of its own locks
    // held and takes targetsMutex (then the sender's) only, never the registry lock; a worker
    // is joined with no engine lock held, so it can always finish the job it is in.
    std::vector<std::unique_ptr<UdpTarget>> targets;  // targetsMutex
    std::mutex targetsMutex;
    std::vector<IdrFireEvent> firedEvents;  // targetsMutex: keyframes the workers encoded, for the next tick
    // The recording of this capture (capture_recording.h), and whether a start or an attach is
    // making one with no lock held (a second one is refused meanwhile). targetsMutex.
    RecordingStatePtr recording;
    bool recordingPending = false;

    std::mutex startMutex;
    std::condition_variable startCv;
    int startResult = 0;  // startMutex: 0 pending, 1 started, -1 failed

    // Statistics (written by the tick; read by CaptureGetStats).
    std::atomic<float> statsFps{0.0f}, avgTickMs{0.0f}, maxTickMs{0.0f};
    // The encode workers' own encode times over the same window: the tick only hands frames over,
    // so its time says nothing about the encoder.
    EncodeTimeWindow encodeTimes;
    std::atomic<float> avgEncodeMs{0.0f}, maxEncodeMs{0.0f};
    std::atomic<uint32_t> encodedFrames{0}, keyframes{0};

    // Tick bookkeeping (timer queue only).
    int64_t lastTickNs = 0;
    int64_t statsWindowStartNs = 0;
    int64_t debugWindowStartNs = 0;
    uint32_t ticksWithFrame = 0;
    double tickMsSum = 0.0, tickMsMax = 0.0;
    uint32_t tickCount = 0;
};

// Hands the tick's frame to the recording's encoder worker (replacing one it has not started:
// counted as dropped). Called under the instance's targetsMutex; never blocks on the encoder.
void offerRecordingFrame(RecordingState& recording, const platform::FramePtr& frame, int64_t tickNs);

// The start work: opens the screen stream, arms the frame timer and the watchdog, publishes the
// start result. Runs on a global queue; `weak` may expire while it runs.
void startCaptureWork(std::weak_ptr<CaptureInstance> weak, const DisplayIdentity& display);
// The frame tick of one instance (timer queue).
void frameTick(CaptureInstance& instance);
// Re-arms the frame timer at `fps` (at least 1).
void armFrameTimer(const std::shared_ptr<CaptureInstance>& instance, uint32_t fps);
// Starts the target's encode worker; the worker holds the instance weakly.
void startEncodeWorker(const std::shared_ptr<CaptureInstance>& instance, UdpTarget& target);
// The target's encoder, made and opened with the target's size, rate and limits; false (logged,
// no encoder left) when it refuses.
bool openTargetEncoder(CaptureInstance& instance, UdpTarget& target);

}  // namespace quorvin::capture
