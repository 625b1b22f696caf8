// The picture of one extra-display window, on two threads of its own. The decode thread takes
// the window's queued frames, keeps the keyframe discipline (P-frames are discarded while a
// keyframe is awaited or the chain was cut, "poisoned"), decodes with the window's own decoder
// and queues the pictures for the render thread. The render thread opens the window's surface
// (one GL context per window, current on this thread alone), presents the oldest fresh picture,
// re-presents the last good one when nothing new comes, reports the end of a picture freeze and
// runs the no-progress watchdog.
//
// The threads hold the pipeline's state strongly while they run, so a stop asked from one of
// them (a hook) never joins that thread: it only tells both to end, and the owner's later stop
// or destruction joins them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/video_presenter.h"
#include "viewer/sub_display_decoder.h"
#include "viewer/sub_display_feed.h"
#include "viewer/sub_display_presenter.h"
#include "viewer/sub_display_render.h"

namespace quorvin::viewer {

class SubDisplayPipeline {
public:
    using ClockSource = platform::Clock& (*)();

    // `surface` and `device`: the window's native window and display connection (both null:
    // offscreen, tests).
    SubDisplayPipeline(std::shared_ptr<SubDisplayFeed> feed, void* surface, void* device, SubDisplayHooks hooks = {},
                       ClockSource clock = &platform::clock);
    // Stops; joins the threads unless called on one of them.
    ~SubDisplayPipeline();
    SubDisplayPipeline(const SubDisplayPipeline&) = delete;
    SubDisplayPipeline& operator=(const SubDisplayPipeline&) = delete;

    // Counters reset, frozen until the first picture; the decode thread starts, then the render
    // thread. A running pipeline ignores it.
    void start();
    // Both threads end and are joined (not the calling one), both queues empty.
    void stop();
    bool running() const;

    // The view's size in pixels and its scale (main thread writes, the render thread reads).
    void setViewSize(int widthPx, int heightPx, double scale = 1.0);
    // The window is wholly covered, minimised or on another desktop.
    void setWindowOccluded(bool occluded);
    // The host paused (or resumed) the connection's whole video: like a paused feed, the window
    // then shows the paused picture, with `text` (English until set).
    void setHostPaused(bool paused);
    void setPauseText(std::string text);
    // While on, the surface keeps a copy of each presentation (tests).
    void setKeepLastPicture(bool keep);
    bool lastPicture(std::vector<uint8_t>* rgba, int* width, int* height) const;

    // ---- state, any thread ----
    // Also for the window's watchdog and feedback, which move the freeze, pressure and peak
    // values themselves.
    SubDisplayStats& stats();
    const SubDisplayStats& stats() const;
    int32_t decodedFrames() const { return stats().decodedFrames.load(); }
    int32_t presentedFrames() const { return stats().presentedFrames.load(); }
    size_t renderQueued() const;
    // The peak drawable wait since the last call (a feedback report takes it).
    int64_t takePresentWaitPeakMs();
    // Decoder sessions opened so far (decode thread's count).
    uint64_t decoderSessionsOpened() const;

    // Lets the window's presentation state read this pipeline's figures and mark its freezes
    // (the watchdog's). They hold the pipeline's state weakly: once the pipeline is gone they
    // read 0 and mark nothing, so the feedback may outlive the window.
    void shareFiguresWith(SubDisplayPresentation& presentation) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread decodeThread_;
    std::thread renderThread_;
    std::mutex threadsMutex_;
};

// A window's presentation state (its gate, pressure and watchdog) joined to its pipeline: the
// hooks the pipeline calls go to `presentation`, which the pipeline then holds; once the
// pipeline is made, its `shareFiguresWith` gives the presentation what it reads (weakly, so
// neither keeps the other).
void attachPresentation(SubDisplayHooks& hooks, std::shared_ptr<SubDisplayPresentation> presentation);

}  // namespace quorvin::viewer
