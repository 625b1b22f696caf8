// The render side of an extra-display window: the queue of decoded pictures between its decode
// and render threads, and what the render thread does with each pass: present the oldest picture
// that is still fresh, re-present the last good one when nothing new came, report the end of a
// picture freeze once, and run the no-progress watchdog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "viewer/sub_display_presenter.h"

namespace quorvin::viewer {

// One decoded picture on its way to the screen.
struct SubRenderFrame {
    platform::PicturePtr picture;
    int width = 0, height = 0;  // as the frame carried them
    int64_t decodedAtMs = 0;
    int displayIndex = 0;
    bool keyframe = false;
    uint16_t wireSeq = 0;
};

// Producer: the decode thread; consumer: the render thread. At most kSubRenderQueueMax pictures
// after every push: older ones give way.
class SubRenderQueue {
public:
    struct Pushed {
        size_t depthBefore = 0;
        size_t dropped = 0;  // oldest pictures removed to make room
        size_t depth = 0;
    };
    Pushed push(SubRenderFrame frame);

    struct Taken {
        std::optional<SubRenderFrame> frame;
        size_t stale = 0;      // older than kSubStaleAgeMs at `nowMs`
        size_t gateTrim = 0;   // dropped by the stability gate, which keeps only the newest
    };
    // Drops stale pictures, trims to the newest one while `gateSuspended`, and takes the oldest
    // remaining picture.
    Taken take(int64_t nowMs, bool gateSuspended);
    // Waits until a picture is queued, `stopped()` holds or `wait` passed.
    void wait(std::chrono::milliseconds wait, const std::function<bool()>& stopped);
    void wakeAll();
    void clear();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<SubRenderFrame> queue_;
};

// The render thread's pass, without the thread: tests drive it on a manual clock.
class SubRenderWorker {
public:
    // `present` shows one picture (true: on screen).
    using Present = std::function<bool(const platform::I420Picture& picture, int width, int height)>;

    // `presentPause` shows the host-paused picture (true: on screen); empty: nothing is drawn
    // while paused.
    using PresentPause = std::function<bool()>;

    using ClockSource = platform::Clock& (*)();
    SubRenderWorker(int displayIndex, SubDisplayStats& stats, const SubDisplayHooks& hooks, Present present,
                    ClockSource clock = &platform::clock, PresentPause presentPause = {});

    // One pass at `nowMs` with the picture taken from the queue, if any; `feedPaused`: the host
    // paused the display's feed (or the whole video), so no picture of it is shown, only the
    // paused picture, drawn again at most every kSubLastGoodSpacingMs to follow resizes.
    void pass(std::optional<SubRenderFrame> frame, int64_t nowMs, bool feedPaused);
    // The last good picture goes (the pipeline's stop).
    void forgetLastGood();
    bool hasLastGood() const { return lastGood_ != nullptr; }

private:
    void presented(const SubRenderFrame& frame, int64_t now);

    const int displayIndex_;
    SubDisplayStats& stats_;
    const SubDisplayHooks& hooks_;
    const Present present_;
    const ClockSource clock_;
    const PresentPause presentPause_;
    // When the paused picture was last drawn; 0: not since the last pause began.
    int64_t pauseShownAtMs_ = 0;
    platform::PicturePtr lastGood_;
    int lastGoodW_ = 0, lastGoodH_ = 0;
    int64_t lastGoodRenderedAtMs_ = 0;
};

}  // namespace quorvin::viewer
