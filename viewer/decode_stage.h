// The primary display's decode stage: the queue the receive thread fills, the decode thread, the
// await-keyframe rules and the decoder session opened from each keyframe's parameter sets. It
// hands every decoded picture to one callback and asks for keyframes through another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "viewer/media_counters.h"
#include "viewer/stage_thread.h"

// Names of the await-keyframe reasons, by value ("none" 0, "fec" 1, ..., "manual" 10); a value
// outside 0 to 12 reads as "unknown".
const char* awaitKeyframeReasonName(int value);
inline constexpr int32_t kAwaitReasonFec = 1;
inline constexpr int32_t kAwaitReasonBoundedNoProgress = 9;
inline constexpr int32_t kAwaitReasonManual = 10;

namespace quorvin::viewer {

// The primary decoder's await-keyframe state. The receive thread (FEC keyframe-needed), the
// feedback thread (retries), the control-message thread and the decode thread share it, so
// every field is atomic.
struct AwaitKeyframe {
    std::atomic<bool> awaiting{true};
    std::atomic<int64_t> startMs{0};
    std::atomic<int32_t> skippedP{0};
    // An await-keyframe reason: index into awaitKeyframeReasonName's table.
    std::atomic<int32_t> reason{0};
    std::atomic<int64_t> noFrameRetryDueMs{0};
    std::atomic<int32_t> noFrameRetryCount{0};
    // Set by a hard backlog and by "pipeline-reset" (dispatch thread); read by the decode
    // thread.
    std::atomic<bool> decoderPoisoned{false};
    // The legacy queue's overflow episode (receive thread; the decode thread ends it).
    std::atomic<bool> softResyncActive{false};
    std::atomic<int64_t> softResyncStartMs{0};
    std::atomic<int32_t> softResyncOverflows{0};
    std::atomic<int32_t> softResyncDrops{0};
    std::atomic<int64_t> softResyncCooldownUntilMs{0};
    // Last keyframe request of the V2 queue (0: none yet, so the first is never held back).
    std::atomic<int64_t> lastRetryMs{0};
    std::atomic<uint64_t> localSeq{0};
};

// Called from several threads: the receive thread pushes, the decode thread decodes, the owner
// starts, stops and resets it, and the control-message threads touch the await state. The
// worker's mutex guards the queue; the decoder session belongs to the decode thread (and to the
// owner once that thread has joined).
class DecodeStage {
public:
    // The clock the stage reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();
    // The platform decoder, looked up at each session it opens.
    using DecoderSource = std::shared_ptr<platform::VideoDecoder> (*)();

    // One complete primary frame waiting to be decoded.
    struct Frame {
        std::vector<uint8_t> data;  // Annex B access unit
        bool keyframe = false;
        int32_t width = 0;
        int32_t height = 0;
        int64_t enqueuedMs = 0;
        uint64_t localSeq = 0;  // V2 queue: 1, 2, 3 ... per stage; legacy queue: 0
        uint16_t wireSeq = 0;
        double hostTimeMs = 0;
    };

    // What the stage calls, fixed at construction; each is called on the thread named.
    struct Hooks {
        // A keyframe request for the primary display (receive and decode threads).
        std::function<void(const char* reason)> requestKeyframe;
        // Whether the primary FEC decoder still repairs a recovery keyframe, which holds back
        // the decode thread's own retry (decode thread).
        std::function<bool(const char* reason)> recoveryKeyframePending;
        // Whether the host paused the video, and the pause picture drawn while it is and
        // nothing is queued (decode thread).
        std::function<bool()> paused;
        std::function<void()> drawPaused;
        // A queue backlog puts local pressure on presentation until that steady ms (receive
        // thread).
        std::function<void(int64_t untilMs)> localPressure;
        // A keyframe ended an await episode that began at that steady ms (decode thread).
        std::function<void(int64_t sinceMs)> freezeExitPending;
        // Every decoded picture, with the frame it came from (decode thread).
        std::function<void(const Frame& frame, platform::PicturePtr picture, double decodeMs)> picture;
    };

    DecodeStage(MediaCounters& counters, Hooks hooks, DecoderSource decoder = &platform::videoDecoder,
                ClockSource clock = &platform::clock);
    ~DecodeStage();
    DecodeStage(const DecodeStage&) = delete;
    DecodeStage& operator=(const DecodeStage&) = delete;

    // One complete primary frame, in order, from the receive thread.
    void push(std::vector<uint8_t>&& data, bool keyframe, int width, int height, uint16_t wireSeq,
              double hostTimeMs);

    // Starts the decode thread (throws std::system_error as std::thread does). The stop in
    // three steps, so the owner can stop its other threads in between: clear the run flag;
    // wake the thread; join it (true when there was one).
    void start();
    void requestStop() {
        stopRequested_ = true;
        worker_.requestStop();
    }
    void wake();
    bool join();
    // All three at once.
    bool stop();
    bool running() const { return worker_.running.load(); }
    bool threadRunning() const { return worker_.joinable(); }

    // The decode thread's work on one frame taken from the queue (tests call it directly); a
    // picture decoded after a stop was requested is not handed on.
    void decodeOne(Frame&& frame);

    // Drops the session and everything queued.
    void releaseDecoder();
    // Empties the queue; how many frames it held.
    size_t clearQueue();
    size_t queued() const;
    // A copy of the oldest queued frame, nullopt when none (tests).
    std::optional<Frame> front() const;

    AwaitKeyframe& awaitKeyframe() { return await_; }
    bool decoderConfigured() const { return decoderConfigured_.load(); }
    int32_t decoderWidth() const { return decoderWidth_; }
    int32_t decoderErrors() const { return errorCount_.load(); }
    void resetDecoderErrors() { errorCount_ = 0; }

    // SPS and PPS of an Annex B unit: pointers into `data`, lengths without start codes.
    static bool extractParameterSets(const uint8_t* data, size_t size, const uint8_t** sps, size_t* spsSize,
                                     const uint8_t** pps, size_t* ppsSize);

private:
    // What a V2 push did under the queue's lock.
    struct Enqueued;

    void pushLegacy(Frame&& frame, int64_t now);
    void handleLegacyOverflow(int64_t now);
    bool dropWhileAwaiting(bool keyframe, int64_t now);
    Enqueued enqueueV2(Frame&& frame, int64_t now);
    void reactToBacklog(const Enqueued& queued, int64_t now);

    void decodeLoop();
    std::optional<Frame> waitForFrame();
    void retryKeyframeIfDue(int64_t& lastRetryMs);
    // A keyframe that makes the stage ready: a new session from its parameter sets; false when
    // the frame cannot be decoded now.
    bool takeDecoderFromKeyframe(const Frame& frame, bool v2);
    void logDecode(const Frame& frame, const platform::DecodeResult& result, bool ok, int64_t dequeuedAt);
    void onDecodeFailure(const Frame& frame, const platform::DecodeResult& result);
    void onKeyframeDecoded(const Frame& frame, bool v2);
    void endSoftResync(int64_t now, size_t keyBytes);
    // Decodes with the current session; a failed keyframe is retried once with a new session.
    platform::DecodeResult decodeWithSession(const Frame& frame);
    void hardResync(bool keyframe, int32_t status);
    // A new decoder session for that size and those parameter sets (replacing any).
    bool initDecoder(int width, int height, const uint8_t* sps, size_t spsSize, const uint8_t* pps,
                     size_t ppsSize);
    int64_t nowMs() const { return clock_().steadyMs(); }

    MediaCounters& counters_;
    const Hooks hooks_;
    const DecoderSource decoder_;
    const ClockSource clock_;
    AwaitKeyframe await_;

    StageThread worker_{"decodeThread"};
    std::deque<Frame> queue_;  // under worker_.mutex
    std::atomic<bool> stopRequested_{false};

    std::unique_ptr<platform::VideoDecoderSession> session_;
    // Atomic because the receive and dispatch threads read or reset them too (keyframe-wait
    // records, the host's pipeline reset).
    std::atomic<bool> decoderConfigured_{false};
    int32_t decoderWidth_ = 0;
    int32_t decoderHeight_ = 0;
    std::atomic<int32_t> errorCount_{0};
};

}  // namespace quorvin::viewer
