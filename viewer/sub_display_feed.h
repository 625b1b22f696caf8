// The entry of an extra display's frames into the window that shows it: the window's H.264
// queue (backlog limits with the keyframe-preserving trim), its keyframe wait and poisoned
// state, the host's pause and resume of the display's feed, and the registration map through
// which the connection routes each complete frame of an extra display to its window.
//
// Threads. The receive thread (holding the session's FEC lock) enqueues and routes; the decode
// thread is the only consumer; the control thread applies feed states; the window's owner
// registers, starts and stops on the main thread. Keyframe requests, log lines and the pause
// picture's hooks are called with no lock of this file held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quorvin::viewer {

// Await reasons the window sets (names: awaitKeyframeReasonName).
inline constexpr int32_t kSubAwaitNone = 0;
inline constexpr int32_t kSubAwaitFec = 1;
inline constexpr int32_t kSubAwaitBacklogHard = 7;

// Keyframe requests of one window's queue are at least this far apart (the start counts).
inline constexpr int64_t kSubKeyframeSpacingMs = 1501;
// The soft-backlog line at most this often per receiving thread.
inline constexpr int64_t kSubSoftLogSpacingMs = 1001;

// One encoded access unit in the window's queue.
struct PendingSubFrame {
    std::shared_ptr<const std::vector<uint8_t>> data;  // private copy, Annex B
    bool keyframe = false;  // an IDR frame
    int32_t width = 0, height = 0;
    int64_t enqueuedMs = 0;
    uint64_t localSeq = 0;
    uint16_t wireSeq = 0;
    double sourceTimestamp = 0.0;
};

class SubDisplayFeed {
public:
    using ClockSource = platform::Clock& (*)();

    struct Hooks {
        // Whether the display's FEC decoder still repairs a recovery keyframe; asked on the
        // receive thread, which already holds the FEC lock (empty: never).
        std::function<bool(int displayIndex, const char* reason)> suppressKeyframeLocked;
        // A keyframe request for the display (empty: the window has no engine; the queue still
        // acts).
        std::function<void(int displayIndex, const char* reason)> requestKeyframe;
        // The pause picture goes up and down (the owner posts them to the main thread).
        std::function<void()> showPause;
        std::function<void()> hidePause;
        // Local presentation pressure is reported until that steady ms.
        std::function<void(int64_t untilMs)> localPressure;
    };

    SubDisplayFeed(int displayIndex, Hooks hooks, ClockSource clock = &platform::clock);
    SubDisplayFeed(const SubDisplayFeed&) = delete;
    SubDisplayFeed& operator=(const SubDisplayFeed&) = delete;

    int displayIndex() const { return displayIndex_; }

    // The window's pipeline starts: the queue empties and P-frames wait for a keyframe (reason
    // "fec"); the start counts as a keyframe request. stop() refuses every later frame and wakes
    // the consumer.
    void start();
    void stop();
    bool running() const { return running_.load(); }

    // One complete, verified frame (receive thread); `data` is valid only during the call. The
    // queue bounds its backlog by count and age and trims to the newest keyframe; with
    // QUORVIN_VIEWER_PRESENTATION_V2 or QUORVIN_VIEWER_H264_QUEUE_V2 "0" it is the legacy queue
    // instead, which cuts the chain whenever three frames wait behind a P-frame.
    void enqueue(const uint8_t* data, size_t length, bool keyframe, int width, int height, uint16_t wireSeq,
                 double sourceTimestamp);

    // The decode thread's next frame, waiting at most `wait`; nullopt on a time-out or stop.
    std::optional<PendingSubFrame> pop(std::chrono::milliseconds wait);
    // A keyframe decoded: the wait and the poisoned state end.
    void keyframeDecoded();

    // "display-feed-state" for this display, every one the host sends: "paused" and "resumed"
    // act only when they change what the window shows (a feed that resumed on a frame by itself
    // shows the picture, so the next "paused" counts again); other states change nothing.
    void applyFeedState(const std::string& state, const std::string& reason);

    // ---- state, any thread ----
    size_t queued() const;
    std::vector<PendingSubFrame> snapshot() const;
    bool awaitingKeyframe() const { return awaitingKeyframe_.load(); }
    bool decoderPoisoned() const { return decoderPoisoned_.load(); }
    bool feedPaused() const { return feedPaused_.load(); }
    int32_t awaitReason() const { return awaitReason_.load(); }
    int32_t droppedFrames() const { return droppedFrames_.load(); }
    int32_t skippedPFrames() const { return skippedPFrames_.load(); }
    int64_t localPressureUntilMs() const { return localPressureUntilMs_.load(); }
    int64_t queueAgeMs() const { return h264QueueAgeMs_.load(); }
    int64_t lastEnqueuedMs() const { return lastH264EnqueuedMs_.load(); }
    int64_t lastKeyframeRequestMs() const { return lastKeyframeRequestMs_.load(); }

private:
    int64_t nowMs() const { return clock_().steadyMs(); }
    // Sends (or has the decoder hold back) a keyframe request when the spacing allows; true
    // when a request went out.
    bool requestKeyframeIfDue(int64_t now, const char* reason, bool askSuppression);
    void enqueueLegacy(const uint8_t* data, size_t length, bool keyframe, int width, int height, uint16_t wireSeq);
    // The queue's frame-trace line ("FLT-VIEW-QUEUE"), when frame tracing is on.
    void traceQueued(uint16_t wireSeq, uint64_t localSeq, bool keyframe, unsigned length, size_t qDepth,
                     int64_t oldestAgeMs, bool soft, bool hard) const;

    const int displayIndex_;
    const Hooks hooks_;
    const ClockSource clock_;

    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<PendingSubFrame> queue_;

    std::atomic<bool> running_{false};
    std::atomic<bool> awaitingKeyframe_{true};
    std::atomic<bool> decoderPoisoned_{false};
    std::atomic<bool> feedPaused_{false};
    std::atomic<int32_t> awaitReason_{kSubAwaitNone};
    std::atomic<int32_t> droppedFrames_{0};
    std::atomic<int32_t> skippedPFrames_{0};
    std::atomic<int64_t> localPressureUntilMs_{0};
    std::atomic<uint64_t> localSeqCounter_{0};
    std::atomic<int64_t> h264QueueAgeMs_{0};
    std::atomic<int64_t> lastH264EnqueuedMs_{0};
    std::atomic<int64_t> lastKeyframeRequestMs_{0};
};

// The connection's map from host display index to the feed of the window that shows it. The
// map holds the feeds weakly: the windows own them.
class SubDisplayRoutes {
public:
    void registerFeed(int displayIndex, std::weak_ptr<SubDisplayFeed> feed);
    // The indices that were registered.
    std::vector<int> unregisterAll();
    std::shared_ptr<SubDisplayFeed> find(int displayIndex) const;
    std::vector<int> displays() const;

    // A complete frame of an extra display (receive thread): to its window, or dropped without
    // a log line when none is registered.
    void route(int displayIndex, const uint8_t* data, size_t length, bool keyframe, int width, int height,
               uint16_t wireSeq, double sourceTimestamp);
    // "display-feed-state" of an extra display.
    void routeFeedState(int displayIndex, const std::string& state, const std::string& reason);
    uint64_t routedFrames() const { return routed_.load(); }

private:
    mutable std::mutex mutex_;
    std::map<int, std::weak_ptr<SubDisplayFeed>> feeds_;
    std::atomic<uint64_t> routed_{0};
};

}  // namespace quorvin::viewer
