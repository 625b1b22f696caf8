// The primary display's render stage: the render queue the decode thread fills (the newest three
// pictures), the render thread, which presents the newest picture through the platform presenter
// behind the occlusion gate, the cooldown after a slow drawable and the window's stability hold,
// the presenter surface, the overlay cursor and the host-paused picture. It counts every step for
// the periodic summary line and the congestion report, notes each presentation in the
// glass-to-glass meter and reports the first picture, presented keyframes and the end of a freeze
// through hooks given at construction.
#pragma once

#include <array>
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

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/decode_stage.h"
#include "viewer/glass_to_glass.h"
#include "viewer/media_counters.h"

namespace quorvin::viewer {

// Called from several threads: the decode thread pushes pictures and draws the pause picture,
// the render thread presents, the window's threads set the view, occlusion and overlay cursor,
// the owner starts, stops, opens and releases. The worker's mutex guards the queue,
// presenterMutex_ the surface, the presentation's cursorMutex the overlay cursor; every other
// field another thread reads is atomic.
class RenderStage {
public:
    // The clock the stage reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();
    // The platform presenter, looked up at each open and for its name.
    using PresenterSource = std::shared_ptr<platform::VideoPresenter> (*)();

    // One decoded picture waiting to be presented.
    struct Picture {
        platform::PicturePtr picture;
        int32_t width = 0;
        int32_t height = 0;
        bool keyframe = false;
        uint16_t wireSeq = 0;
        int64_t decodedMs = 0;
    };

    // What the stage calls, fixed at construction; each is called on the render thread, and an
    // empty one is skipped.
    struct Hooks {
        // The first picture presented since the last counter reset, with its size.
        std::function<void(int width, int height)> firstPicture;
        // A keyframe's picture was presented.
        std::function<void()> keyframePresented;
        // A picture was presented while a freeze exit was pending: the freeze lasted `holdMs`.
        std::function<void(long long holdMs)> freezeExit;
        // Whether the overlay cursor is drawn (the user's choice).
        std::function<bool()> showCursor;
        // A picture was presented: its wire sequence and the stage clock's steady ns read as the
        // presenter's swap returned (measurements pair it with the host's capture time).
        std::function<void(uint16_t wireSeq, int64_t presentedNs)> presented;
    };

    // Presentation gates and their counters.
    struct Presentation {
        std::atomic<bool> occluded{false};
        std::atomic<int32_t> viewWidthPx{0};
        std::atomic<int32_t> viewHeightPx{0};
        std::atomic<double> viewScale{1.0};
        std::atomic<int64_t> presentSuspendUntilMs{0};
        std::atomic<int64_t> stabilityHoldUntilMs{0};
        // When the window last became visible (steady ms, 0: never).
        std::atomic<int64_t> lastVisibleMs{0};
        std::atomic<uint64_t> stabilityArmCount{0};
        std::atomic<bool> severeWaitLogged{false};
        std::atomic<bool> configLogged{false};
        std::atomic<bool> firstPictureShown{false};
        // Summary counters, exchanged with 0 by the summary line.
        std::atomic<uint32_t> drawableCalls{0};
        std::atomic<uint32_t> drawableNils{0};
        std::atomic<uint32_t> nilStreak{0};
        std::atomic<uint32_t> nilStreakPeak{0};
        std::atomic<int64_t> waitPeakMs{0};
        std::array<std::atomic<uint32_t>, 6> waitBuckets{};
        std::atomic<uint64_t> commitUsSum{0};
        std::atomic<uint64_t> commitUsPeak{0};
        std::atomic<uint32_t> commitSamples{0};
        std::atomic<uint64_t> completeUsSum{0};
        std::atomic<uint64_t> completeUsPeak{0};
        std::atomic<uint32_t> completeSamples{0};
        std::atomic<uint32_t> occlusionRejects{0};
        std::atomic<uint32_t> occludedOnCall{0};
        std::atomic<uint64_t> gateSkips{0};
        std::atomic<uint64_t> gateDrops{0};
        std::atomic<uint64_t> spaceArms{0};
        std::atomic<uint64_t> occlusionArms{0};
        std::atomic<uint64_t> severeArms{0};
        std::atomic<uint64_t> transitionArms{0};
        std::atomic<uint64_t> transitionCoalesced{0};
        std::atomic<int64_t> lastSummaryMs{0};
        std::atomic<int64_t> lastArmMs{0};
        // The overlay cursor (under cursorMutex), smoothed by the render thread.
        std::mutex cursorMutex;
        platform::OverlayCursorImage cursorImage;
        bool cursorImageDirty = false;
        int32_t cursorX = 0;
        int32_t cursorY = 0;
        bool cursorVisible = false;
        // The cursor changed since the last presentation: the picture on screen shows it wrong.
        bool cursorRedrawDue = false;
        float cursorSmoothX = 0;
        float cursorSmoothY = 0;
        bool cursorSmoothed = false;
    };

    // Presentation pressure of the primary display, for the congestion report and the window's
    // presentation feedback.
    struct Pressure {
        std::atomic<int64_t> peakDrawableWaitMs{0};
        std::atomic<int64_t> localPressureUntilMs{0};
        std::atomic<uint64_t> skippedPresentations{0};
    };

    RenderStage(MediaCounters& counters, GlassToGlassMeter& glassToGlass, Hooks hooks,
                PresenterSource presenter = &platform::videoPresenter, ClockSource clock = &platform::clock);
    ~RenderStage();
    RenderStage(const RenderStage&) = delete;
    RenderStage& operator=(const RenderStage&) = delete;

    // Each decoded picture, from the decode thread, into the render queue (at most 3: the
    // oldest goes first); also counts the decode rate line.
    void push(const DecodeStage::Frame& frame, platform::PicturePtr picture, double decodeMs);

    // Starts the render thread (throws std::system_error as std::thread does). The stop in three
    // steps, so the owner can stop its other threads in between: clear the run flag; wake the
    // thread; join it (true when there was one). The thread empties the queue as it ends.
    void start();
    void requestStop() { worker_.requestStop(); }
    void wake();
    bool join();
    // All three at once.
    bool stop();
    bool running() const { return worker_.running.load(); }
    bool threadRunning() const { return worker_.joinable(); }

    // Empties the queue; how many pictures it held.
    size_t clearQueue();
    size_t queued() const;
    // A copy of the queued pictures, oldest first (tests).
    std::deque<Picture> queuedPictures() const;

    // Opens the platform presenter on the window's surface and display connection; false when
    // it cannot.
    bool initRenderer(void* surface, void* device);
    // Drops the surface initRenderer opened (the last step of a disconnect).
    void releaseRendererSurface();
    // The surface the render thread presents into, null when none is open.
    std::shared_ptr<platform::PresentationSurface> presenterSurface() const;

    // Presents one picture through the gates; true when it was handed to the display (render
    // thread; tests call it directly).
    bool renderPixelBuffer(const Picture& picture);
    // The host-paused picture (decode thread, while paused and nothing is queued).
    void renderPauseOverlay();
    void emitPrimaryPresentationSummaryIfDue(int64_t nowMs);
    // Every gate, counter, the freeze-exit stamp, the glass-to-glass meter and the cursor's
    // smoothing back to a new connection's state.
    void resetPrimaryPresentationCounters();

    // The window's view: its size in device pixels and scale (on every resize), and whether it
    // is visible. Any thread.
    void setRenderViewSize(int widthPx, int heightPx, double scale);
    // Occlusion as the window's observer reports it: stores the flag and, with the stability
    // gate on, arms it ("occlusion-change"); a window visible again notes the time and ends any
    // running hold within 250 ms.
    void setRenderOccluded(bool occluded);
    // Arms the stability gate for a window transition (cause "space-change", "occlusion-change"
    // or any other word for moves, resizes, screen changes and miniaturising): 400 ms without
    // presentation, armings within 500 ms of the last one coalesced.
    void armPresentationStabilityGate(const char* cause);
    // The overlay cursor: its picture (an empty image restores the arrow) and its position in
    // pixels of the remote frame. Any thread; drawn by the render thread, which presents the last
    // picture again when the cursor changes while no new picture comes.
    void setOverlayCursor(platform::OverlayCursorImage image);
    void setOverlayCursorPosition(int x, int y, bool visible);
    // The window's picture was uncovered (a dialog over it went, the window was exposed): the
    // display kept nothing of it, so the render thread presents the last picture again, behind
    // the same gates as a cursor redraw. Nothing without a running render thread or a picture.
    // Any thread.
    void presentLastAgain();

    // A keyframe ended an await episode that began at that steady ms (decode thread): the next
    // presented picture passes the gates and reports the freeze exit. 0 clears it.
    void setFreezeExitPending(int64_t sinceMs) { freezeExitPendingSinceMs_ = sinceMs; }
    int64_t freezeExitPendingSinceMs() const { return freezeExitPendingSinceMs_.load(); }
    // A decode backlog puts local pressure on presentation until that steady ms.
    void noteLocalPressure(int64_t untilMs) { pressure_.localPressureUntilMs = untilMs; }

    Presentation& presentation() { return presentation_; }
    Pressure& pressure() { return pressure_; }

private:
    void renderLoop();
    // The steps of renderPixelBuffer, in its order (render thread).
    void logPresenterConfigOnce(platform::ViewSize view);
    // The gates a picture meets before presenting; true refuses it (counters already bumped).
    bool presentationGated(int64_t now, bool v2, bool stabilityGate);
    // Hands a new cursor picture to the surface and smooths the position under the cursor lock;
    // true when there is a cursor to draw.
    bool takeOverlayCursor(platform::PresentationSurface& surface, bool showCursor,
                           platform::OverlayCursorPosition& cursor);
    // The drawable wait's counters, its summary line and, with the new presentation path, the
    // pressure, suspension and stability hold it calls for.
    void recordDrawableWait(const platform::PresentResult& result, int64_t now, bool v2, bool stabilityGate);
    void recordCompletions(const platform::PresentResult& result);
    // The overlay cursor moved, appeared or went while no new picture came: the last picture is
    // presented again with the cursor as it is now (render thread).
    void redrawForCursor(const std::optional<Picture>& last);
    bool takeCursorRedrawDue();
    void markCursorRedrawDue();
    int64_t nowMs() const { return clock_().steadyMs(); }

    MediaCounters& counters_;
    GlassToGlassMeter& glassToGlass_;
    const Hooks hooks_;
    const PresenterSource presenterSource_;
    const ClockSource clock_;

    StageThread worker_{"renderThread"};
    std::deque<Picture> renderQueue_;  // under worker_.mutex

    mutable std::mutex presenterMutex_;
    std::shared_ptr<platform::PresentationSurface> presenter_;  // under presenterMutex_

    std::atomic<int64_t> freezeExitPendingSinceMs_{0};
    // The host-paused picture is on screen (until the next new picture): no cursor redraw.
    std::atomic<bool> pausePictureShown_{false};
    Presentation presentation_;
    Pressure pressure_;
};

}  // namespace quorvin::viewer
