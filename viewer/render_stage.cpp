// The primary display's render stage (viewer/render_stage.h): the render thread presents the
// newest decoded picture through the platform presenter, behind the occlusion gate, the cooldown
// after a slow drawable and the window's stability hold; it counts every step for the periodic
// summary line and the window's presentation feedback, draws the overlay cursor and the
// host-paused picture, and reports the freeze exit once a repaired picture is on screen.
#include "viewer/render_stage.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <string>
#include <utility>

#include "base/logger.h"
#include "base/thread_join.h"
#include "transport/frame_sender.h"
#include "viewer/video_pipeline.h"

namespace vv = quorvin::viewer_video;
namespace vp = quorvin::viewer_presentation;

namespace {

// Decoded pictures enter through push into a short queue under worker_.mutex; renderLoop takes the
// newest, and renderPixelBuffer puts it through the gates, adds the cursor and hands it to the
// surface. Nothing is drawn until initRenderer has opened one. Other threads steer this through
// atomics and through the cursor state under cursorMutex, and a cursor change over a still picture
// makes renderLoop draw its last picture again. A refused picture is dropped, not queued again.
// The cooldown and the hold are end times on the steady clock, so they run out by themselves; a
// pending freeze exit passes them.
constexpr const char* kTag = "Viewer";
// The longest the render thread sleeps before it looks for a due cursor redraw, so it bounds how
// late a cursor change shows over a still picture while the gates are open.
constexpr int64_t kRenderWaitMs = 10;
constexpr int64_t kSummaryEveryMs = 5000;
constexpr int64_t kStabilityArmSpacingMs = 500;
constexpr int64_t kStabilityHoldMs = 400;
constexpr int64_t kVisibleAgainHoldMs = 250;
constexpr int kWindowFrames = 300;
constexpr float kCursorSmoothing = 0.6f;
constexpr const char* kPausedText = "Video paused by host";

const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }

// The decode rate line's window, process-wide as the decode lines have always been counted.
std::atomic<int> gOutputCount{0};
struct DecodeStats {
    std::mutex mutex;
    int64_t windowStartMs = 0;
    int frames = 0;
    double bytes = 0;
    double decodeMs = 0;
};
DecodeStats& decodeStats() {
    static DecodeStats s;
    return s;
}

template <class T>
void raiseTo(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

template <class T>
void lowerTo(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (value < seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Process-wide windows of the diagnostic lines.
struct TimingWindow {
    std::mutex mutex;
    int count = 0;
    double sum = 0;
    double max = 0;
    // Adds one sample; true (with the averages) when the window is full and restarts.
    bool add(double ms, int* frames, double* avg, double* peak) {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        sum += ms;
        max = std::max(max, ms);
        if (count < kWindowFrames) return false;
        *frames = count;
        *avg = sum / count;
        *peak = max;
        count = 0;
        sum = 0;
        max = 0;
        return true;
    }
};
// A function-local static is built once, on first use, even with several threads calling; it is
// shared by all stages in the process, which is why the window carries its own mutex.
TimingWindow& renderWindow() {
    static TimingWindow w;
    return w;
}
TimingWindow& drawableWindow() {
    static TimingWindow w;
    return w;
}

}  // namespace

namespace quorvin::viewer {

RenderStage::RenderStage(MediaCounters& counters, GlassToGlassMeter& glassToGlass, Hooks hooks,
                         PresenterSource presenter, ClockSource clock)
    : counters_(counters),
      glassToGlass_(glassToGlass),
      hooks_(std::move(hooks)),
      presenterSource_(presenter),
      clock_(clock) {}

// The thread has to end here, in the body: the queue, the presenter and the presentation state are
// declared after worker_, so they are destroyed before it, and a running renderLoop would still
// use them.
RenderStage::~RenderStage() { stop(); }

// ---- the thread ----------------------------------------------------------------------------

void RenderStage::start() {
    worker_.start([this] { renderLoop(); });
}

void RenderStage::wake() { worker_.wake(); }

bool RenderStage::join() { return worker_.join(); }

bool RenderStage::stop() { return worker_.stop(); }

// Counts only pictures still waiting: one that renderLoop has already taken out is neither counted
// nor stopped, and the copy it keeps for cursor redraws stays.
size_t RenderStage::clearQueue() {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    const size_t drained = renderQueue_.size();
    renderQueue_.clear();
    return drained;
}

size_t RenderStage::queued() const {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    return renderQueue_.size();
}

std::deque<RenderStage::Picture> RenderStage::queuedPictures() const {
    std::lock_guard<std::mutex> lock(worker_.mutex);
    return renderQueue_;
}

// ---- the window's view ---------------------------------------------------------------------

void RenderStage::setRenderViewSize(int widthPx, int heightPx, double scale) {
    presentation_.viewWidthPx = std::max(0, widthPx);
    presentation_.viewHeightPx = std::max(0, heightPx);
    // A zero, negative or NaN scale fails the comparison and becomes 1.0.
    presentation_.viewScale = scale > 0 ? scale : 1.0;
}

// Arming comes before the hold is shortened. In the other order the arming would push the end back
// out to 400 ms. Becoming visible at 10000 with a severe hold until 14000 ends the hold at 10250;
// a hold that was due at 10100 and is not armed anew stays at 10100.
void RenderStage::setRenderOccluded(bool occluded) {
    presentation_.occluded = occluded;
    armPresentationStabilityGate("occlusion-change");
    if (occluded) return;
    // The user can see the window again: a hold still running (a severe wait's 1.5 to 5 s)
    // ends within a moment, so the picture does not stay frozen in plain view.
    const int64_t now = nowMs();
    presentation_.lastVisibleMs = now;
    lowerTo(presentation_.stabilityHoldUntilMs, now + kVisibleAgainHoldMs);
}

void RenderStage::armPresentationStabilityGate(const char* cause) {
    if (!vp::presentationStabilityGateEnabled()) return;
    const int64_t now = nowMs();
    const int64_t last = presentation_.lastArmMs.load();
    const bool holdOver = presentation_.stabilityHoldUntilMs.load() <= now;
    // An arming counts when it is the first, when 500 ms have passed since the last one, or when
    // no hold is running. After one at 1000 the hold ends at 1400: a call at 1200 is coalesced,
    // while one at 1450 comes within the spacing but finds the hold over, so it arms again until
    // 1850.
    if (last == 0 || now - last >= kStabilityArmSpacingMs || holdOver) {
        presentation_.lastArmMs = now;
        // Raised, not stored, so a longer hold from a severe drawable wait is not cut down to 400
        // ms by a window move.
        raiseTo(presentation_.stabilityHoldUntilMs, now + kStabilityHoldMs);
        const std::string why = cause ? cause : "transition";
        if (why == "space-change") {
            ++presentation_.spaceArms;
        } else if (why == "occlusion-change") {
            ++presentation_.occlusionArms;
        } else {
            ++presentation_.transitionArms;
        }
        // renderPixelBuffer compares this count before and after its cursor step to notice an
        // arming that came in between; a coalesced call leaves it alone.
        ++presentation_.stabilityArmCount;
        Logger::log(LogLevel::Basic, kTag, "VIEWER-PRESENTATION-GATE display=primary reason=%s suspendMs=%lld",
                    why.c_str(), static_cast<long long>(kStabilityHoldMs));
    } else {
        ++presentation_.transitionCoalesced;
    }
}

void RenderStage::setOverlayCursor(platform::OverlayCursorImage image) {
    {
        std::lock_guard<std::mutex> lock(presentation_.cursorMutex);
        presentation_.cursorImage = std::move(image);
        // Two separate marks: the image is handed to the surface once, at the next
        // takeOverlayCursor, while the redraw mark makes the render thread present even when no
        // new picture comes.
        presentation_.cursorImageDirty = true;
        presentation_.cursorRedrawDue = true;
    }
    worker_.wake();
}

void RenderStage::setOverlayCursorPosition(int x, int y, bool visible) {
    {
        std::lock_guard<std::mutex> lock(presentation_.cursorMutex);
        auto& p = presentation_;
        // Only a change the picture shows needs a redraw: a hidden cursor that moves does not.
        if (p.cursorVisible != visible || (visible && (p.cursorX != x || p.cursorY != y))) p.cursorRedrawDue = true;
        p.cursorX = x;
        p.cursorY = y;
        p.cursorVisible = visible;
    }
    worker_.wake();
}

void RenderStage::presentLastAgain() {
    markCursorRedrawDue();
    worker_.wake();
}

void RenderStage::markCursorRedrawDue() {
    std::lock_guard<std::mutex> lock(presentation_.cursorMutex);
    presentation_.cursorRedrawDue = true;
}

// Tests the gates itself rather than leaving it to renderPixelBuffer, because an idle renderLoop
// comes here about every 10 ms and each refusal there would count as a skipped presentation. The
// occlusion flag holds a redraw back even when the occlusion gate is switched off. While the
// paused picture is up nothing is redrawn, or the last video picture would cover it.
void RenderStage::redrawForCursor(const std::optional<Picture>& last) {
    if (!last || pausePictureShown_.load()) return;
    // Held back while the window is out of sight or a gate holds presentation; the redraw stays
    // due and comes once they open.
    const auto& p = presentation_;
    const int64_t now = nowMs();
    if (p.occluded.load() || p.stabilityHoldUntilMs.load() > now || p.presentSuspendUntilMs.load() > now) return;
    // The mark is taken before presenting, so a cursor change that arrives during the presentation
    // sets it anew and gets its own redraw. A failed presentation puts the mark back.
    if (!takeCursorRedrawDue()) return;
    if (!renderPixelBuffer(*last)) markCursorRedrawDue();
}

bool RenderStage::takeCursorRedrawDue() {
    std::lock_guard<std::mutex> lock(presentation_.cursorMutex);
    return std::exchange(presentation_.cursorRedrawDue, false);
}

// ---- the presenter -------------------------------------------------------------------------

bool RenderStage::initRenderer(void* surface, void* device) {
    std::string error;
    std::shared_ptr<platform::PresentationSurface> opened = presenterSource_()->open(surface, device, &error);
    if (!opened) {
        Logger::log(LogLevel::Basic, kTag, "Presenter init failed: %s", error.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(presentation_.cursorMutex);
        // A newly opened surface has not been given the cursor image yet, so the stored one is
        // marked for handing over again, even if the cursor has not changed.
        presentation_.cursorImageDirty = true;
    }
    const char* path = opened->presentPath();
    std::lock_guard<std::mutex> lock(presenterMutex_);
    presenter_ = std::move(opened);
    Logger::log(LogLevel::Basic, kTag, "Presenter init OK (%s%s%s)", presenterSource_()->presenterName(),
                *path ? ", path " : "", path);
    return true;
}

// Returns a shared copy, so a presentation in progress keeps its surface alive when
// releaseRendererSurface or a new initRenderer replaces the member meanwhile.
std::shared_ptr<platform::PresentationSurface> RenderStage::presenterSurface() const {
    std::lock_guard<std::mutex> lock(presenterMutex_);
    return presenter_;
}

void RenderStage::releaseRendererSurface() {
    // Declared outside the locked block so that the stage's reference is dropped after the unlock;
    // tearing a surface down then does not block threads asking for presenterSurface. If the
    // render thread still holds a copy, the surface lives until that copy goes.
    std::shared_ptr<platform::PresentationSurface> old;
    {
        std::lock_guard<std::mutex> lock(presenterMutex_);
        old = std::move(presenter_);
    }
}

// ---- the render thread ---------------------------------------------------------------------

void RenderStage::renderLoop() {
    const bool trace = quorvin::frame_lifecycle::enabled();
    // The picture on screen, drawn again when only the overlay cursor changed.
    std::optional<Picture> lastPresented;
    while (worker_.running.load()) {
        std::optional<Picture> frame;
        {
            std::unique_lock<std::mutex> lock(worker_.mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRenderWaitMs);
            // A cursor change alone does not satisfy this condition, so its redraw comes when the
            // 10 ms run out. A new picture or a cleared run flag ends the wait early.
            worker_.cv.wait_until(lock, deadline, [this] { return !renderQueue_.empty() || !worker_.running.load(); });
            if (!worker_.running.load()) break;
            if (renderQueue_.empty()) {
                // The redraw takes worker_.mutex out of play first: presenting can wait for a
                // drawable, and push would block on the lock for that long.
                lock.unlock();
                redrawForCursor(lastPresented);
                continue;
            }
            // Only the newest picture is worth drawing.
            while (renderQueue_.size() > 1) {
                if (trace) {
                    Logger::log(LogLevel::Basic, kTag,
                                "FLT-VIEW-DROP display=primary stage=present-keep-latest wireSeq=%u type=%s "
                                "reason=stale-render-buffer",
                                renderQueue_.front().wireSeq, frameType(renderQueue_.front().keyframe));
                }
                renderQueue_.pop_front();
            }
            frame = std::move(renderQueue_.front());
            renderQueue_.pop_front();
        }
        const auto started = std::chrono::steady_clock::now();
        const bool cursorDue = takeCursorRedrawDue();  // this picture carries the cursor as it is now
        const bool presented = renderPixelBuffer(*frame);
        // The refused picture did not carry the cursor to the screen, so the mark taken above is
        // restored for a later redraw.
        if (!presented && cursorDue) markCursorRedrawDue();
        if (presented) {
            // Stored only after success, so a cursor redraw repeats what is on screen and not a
            // picture the gates refused. Redraws bypass this loop's reporting below: they reach
            // neither the hooks nor the glass-to-glass meter.
            lastPresented = *frame;
            pausePictureShown_ = false;
        }
        const double renderMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // After the render time is taken, so an observer's work never counts into it.
        if (presented && hooks_.presented) hooks_.presented(frame->wireSeq, clock_().steadyNs());
        if (presented) {
            const int64_t now = nowMs();
            if (trace) {
                Logger::log(LogLevel::Basic, kTag, "FLT-VIEW-PRESENT display=primary wireSeq=%u type=%s ageMs=%lld presented=1",
                            frame->wireSeq, frameType(frame->keyframe),
                            static_cast<long long>(std::max<int64_t>(0, now - frame->decodedMs)));
            }
            // Glass-to-glass of this frame, and the window's figures every 5 s.
            glassToGlass_.notePresented(frame->wireSeq, {now, clock_().wallMs()});
            if (const auto glass = glassToGlass_.reportIfDue(now)) {
                Logger::log(LogLevel::Basic, kTag,
                            "GLASS-TO-GLASS frames=%u presented=%u awaitingClock=%u p50=%.1fms p95=%.1fms fps=%.1f "
                            "bitrate=%.2fMbps",
                            glass->frames, glass->presented, glass->awaitingClock, glass->p50Ms, glass->p95Ms,
                            glass->fps, glass->mbps);
            }
            // The exchange comes first in the condition, so the flag is set even with an empty
            // hook, and the hook fires once until resetPrimaryPresentationCounters clears it.
            if (!presentation_.firstPictureShown.exchange(true) && hooks_.firstPicture) {
                hooks_.firstPicture(frame->width, frame->height);
            }
            if (frame->keyframe && hooks_.keyframePresented) hooks_.keyframePresented();
            // Taking the stamp and zeroing it in one step reports each freeze once. A stamp of
            // 10000 and a presentation at 10850 report 850 ms. When the presentation fails the
            // stamp stays, so the next picture still passes the gates.
            const int64_t pending = freezeExitPendingSinceMs_.exchange(0);
            if (pending > 0 && hooks_.freezeExit) hooks_.freezeExit(now - pending);
        }
        frame.reset();
        int frames = 0;
        double avg = 0, peak = 0;
        if (renderWindow().add(renderMs, &frames, &avg, &peak)) {
            Logger::log(LogLevel::Basic, kTag, "RENDER-THREAD [%d frames]: avgRender=%.1fms", frames, avg);
        }
    }
    std::lock_guard<std::mutex> lock(worker_.mutex);
    // Frees the pictures that were still waiting when the run flag was cleared, so a later start
    // does not begin with old ones.
    renderQueue_.clear();
}

void RenderStage::logPresenterConfigOnce(platform::ViewSize view) {
    if (!presentation_.configLogged.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-METAL-CFG display=primary presenter=%s maxInFlight=2 drawableSize=%dx%d gateEnabled=%d",
                    presenterSource_()->presenterName(), view.widthPx, view.heightPx,
                    vp::occlusionGateEnabled() ? 1 : 0);
    }
}

// The order decides which counter a refusal reaches: a hidden window counts as an occlusion reject
// even if a hold is running too. The cooldown has no counter of its own here, but the caller
// counts each refusal in skippedPresentations. Only the stability hold also extends the local
// pressure.
bool RenderStage::presentationGated(int64_t now, bool v2, bool stabilityGate) {
    auto& p = presentation_;
    if (vp::occlusionGateEnabled() && p.occluded.load()) {
        ++p.occlusionRejects;
        return true;
    }
    const int64_t suspend = p.presentSuspendUntilMs.load();
    if (v2 && suspend > 0 && now < suspend) return true;
    if (stabilityGate && p.stabilityHoldUntilMs.load() > now) {
        pressure_.localPressureUntilMs = now + vv::kLocalPressureMs;
        ++p.gateSkips;
        return true;
    }
    return false;
}

bool RenderStage::takeOverlayCursor(platform::PresentationSurface& surface, bool showCursor,
                                    platform::OverlayCursorPosition& cursor) {
    auto& p = presentation_;
    std::lock_guard<std::mutex> lock(p.cursorMutex);
    // Done before the visibility test, so an image that arrives while the cursor is hidden is
    // already with the surface when the cursor appears.
    if (p.cursorImageDirty) {
        p.cursorImageDirty = false;
        surface.setOverlayCursorImage(p.cursorImage);
    }
    if (!showCursor || !p.cursorVisible) return false;
    // The first position after a reset is taken as it is, so the cursor does not glide in from
    // 0,0. After that each drawn presentation covers 60 percent of the remaining way: from 100
    // towards 200 it goes to 160, then 184, then 193.6.
    if (!p.cursorSmoothed) {
        p.cursorSmoothX = static_cast<float>(p.cursorX);
        p.cursorSmoothY = static_cast<float>(p.cursorY);
        p.cursorSmoothed = true;
    } else {
        p.cursorSmoothX += (static_cast<float>(p.cursorX) - p.cursorSmoothX) * kCursorSmoothing;
        p.cursorSmoothY += (static_cast<float>(p.cursorY) - p.cursorSmoothY) * kCursorSmoothing;
    }
    cursor = {true, p.cursorSmoothX, p.cursorSmoothY};
    return true;
}

void RenderStage::recordDrawableWait(const platform::PresentResult& result, int64_t now, bool v2,
                                     bool stabilityGate) {
    auto& p = presentation_;
    ++p.drawableCalls;
    // The bucket number indexes an array of six, so waitBucket has to stay within 0 to 5.
    ++p.waitBuckets[static_cast<size_t>(vv::waitBucket(result.drawableWaitNs))];
    // Whole milliseconds, rounded down, for the peaks and log lines: a wait of 2,700,000 ns counts
    // as 2 here, while the average below gets 2.7.
    const int64_t waitMs = result.drawableWaitNs / 1'000'000;
    raiseTo(p.waitPeakMs, waitMs);
    {
        int frames = 0;
        double avg = 0, peak = 0;
        if (drawableWindow().add(static_cast<double>(result.drawableWaitNs) / 1e6, &frames, &avg, &peak)) {
            Logger::log(LogLevel::Basic, kTag, "DRAWABLE-WAIT [%d frames]: avg=%.1fms max=%.1fms", frames, avg, peak);
        }
    }
    if (!v2) return;
    // No keyframe is asked for a slow drawable: the host's picture is fine, ours is late.
    raiseTo(pressure_.peakDrawableWaitMs, waitMs);
    const auto wait = vv::classifyDrawableWait(result.drawableWaitNs);
    if (wait.pressure) pressure_.localPressureUntilMs = now + vv::kLocalPressureMs;
    if (wait.suspend) p.presentSuspendUntilMs = now + vv::kPresentSuspendMs;
    if (!wait.severe) return;
    // Logs the first severe wait only, until renderPixelBuffer clears the flag after a successful
    // presentation on the new path.
    if (!p.severeWaitLogged.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag, "PRIMARY-DRAWABLE-WAIT %lldms severe (local pressure, cooldown armed, no IDR)",
                    static_cast<long long>(waitMs));
    }
    if (stabilityGate) {
        ++p.severeArms;
        // Raising keeps a hold that already ends later. Only a window becoming visible again cuts
        // it short.
        raiseTo(p.stabilityHoldUntilMs, now + wait.stabilityHoldMs);
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-PRESENTATION-GATE display=primary reason=%s suspendMs=%lld waitMs=%lld",
                    wait.stabilityHoldMs == 5000 ? "catastrophic-wait" : "severe-wait",
                    static_cast<long long>(wait.stabilityHoldMs), static_cast<long long>(waitMs));
    }
}

void RenderStage::recordCompletions(const platform::PresentResult& result) {
    auto& p = presentation_;
    for (int64_t us : result.completedUs) {
        // A negative duration counts as 0: cast straight to unsigned it would become an enormous
        // number and spoil both the sum and the peak.
        p.completeUsSum += static_cast<uint64_t>(std::max<int64_t>(0, us));
        raiseTo(p.completeUsPeak, static_cast<uint64_t>(std::max<int64_t>(0, us)));
        ++p.completeSamples;
    }
}

// Takes a picture from the gates to the display and leaves its result in the counters. Without a
// surface or a picture it returns before touching any of them. The paths through refuse count a
// skipped presentation and may still emit the summary, so a window that refuses everything keeps
// reporting.
bool RenderStage::renderPixelBuffer(const Picture& frame) {
    auto surface = presenterSurface();
    if (!surface || !frame.picture) return false;
    auto& p = presentation_;
    const platform::ViewSize view{p.viewWidthPx.load(), p.viewHeightPx.load()};
    const bool v2 = vp::presentationV2Enabled();
    const bool stabilityGate = vp::presentationStabilityGateEnabled();
    logPresenterConfigOnce(view);
    // Not const, because refuse captures it by reference: after the drawable wait it is read
    // again, and the cooldown, the hold and the summary all count from that later time.
    int64_t now = nowMs();
    const bool freezeExitPending = freezeExitPendingSinceMs_.load() > 0;
    auto refuse = [&] {
        ++pressure_.skippedPresentations;
        emitPrimaryPresentationSummaryIfDue(now);
        return false;
    };
    // A picture that ends a freeze goes out even when the window is hidden or a hold is running,
    // since the freeze exit is reported only after a successful presentation.
    if (!freezeExitPending && presentationGated(now, v2, stabilityGate)) return refuse();
    const uint64_t arms = p.stabilityArmCount.load();
    // Reached with a hidden window when the occlusion gate is off, when a freeze exit passes it,
    // or when the window was hidden just after the gate was tested.
    if (p.occluded.load()) ++p.occludedOnCall;

    // The overlay cursor: its picture when a new one came, its smoothed position.
    platform::OverlayCursorPosition cursor;
    const bool showCursor = hooks_.showCursor && hooks_.showCursor();
    const bool drawCursor = takeOverlayCursor(*surface, showCursor, cursor);
    // A window transition may have armed the gate since the test above; the picture is then given
    // up before it asks for a drawable in the middle of that transition.
    if (!freezeExitPending && stabilityGate && p.stabilityArmCount.load() != arms) {
        ++p.gateSkips;
        ++p.gateDrops;
        return refuse();
    }

    const auto result = surface->present(*frame.picture, view, drawCursor ? &cursor : nullptr);
    now = nowMs();
    recordDrawableWait(result, now, v2, stabilityGate);
    recordCompletions(result);
    if (result.outcome == platform::PresentOutcome::NoDrawable) {
        ++p.drawableNils;
        // The streak grows over consecutive missing drawables and goes back to 0 with the first
        // other outcome: three in a row and then a picture leave a peak of 3 and a streak of 0.
        const uint32_t streak = ++p.nilStreak;
        raiseTo(p.nilStreakPeak, streak);
        return refuse();
    }
    p.nilStreak = 0;
    if (result.outcome != platform::PresentOutcome::Presented) return false;
    p.commitUsSum += static_cast<uint64_t>(std::max<int64_t>(0, result.commitUs));
    raiseTo(p.commitUsPeak, static_cast<uint64_t>(std::max<int64_t>(0, result.commitUs)));
    ++p.commitSamples;
    emitPrimaryPresentationSummaryIfDue(now);
    if (v2) p.severeWaitLogged = false;
    return true;
}

// Held back by occlusion and the cooldown but not by the stability hold. The shown flag is set
// only on success and stops cursor redraws until renderLoop presents a new picture.
void RenderStage::renderPauseOverlay() {
    auto surface = presenterSurface();
    if (!surface) return;
    const int64_t now = nowMs();
    const int64_t suspend = presentation_.presentSuspendUntilMs.load();
    if (presentation_.occluded.load() || (vp::presentationV2Enabled() && suspend > 0 && now < suspend)) {
        ++pressure_.skippedPresentations;
        return;
    }
    const platform::ViewSize view{presentation_.viewWidthPx.load(), presentation_.viewHeightPx.load()};
    if (surface->presentPausePicture(kPausedText, view)) {
        pausePictureShown_ = true;
    } else {
        ++pressure_.skippedPresentations;
    }
}

void RenderStage::emitPrimaryPresentationSummaryIfDue(int64_t now) {
    auto& p = presentation_;
    int64_t last = p.lastSummaryMs.load();
    // The first call after a reset only starts the interval, so the first line covers a full one.
    // With a start at 1000, a call at 5999 is too early and one at 6000 emits. It is driven by
    // presentation attempts, so without them the interval simply runs longer.
    if (last == 0) {
        p.lastSummaryMs.compare_exchange_strong(last, now);
        return;
    }
    if (now - last < kSummaryEveryMs) return;
    // If two callers find the line due together, only the one whose exchange succeeds goes on, so
    // the counters are not read and zeroed twice.
    if (!p.lastSummaryMs.compare_exchange_strong(last, now)) return;
    std::array<uint32_t, 6> buckets{};
    // Reading and zeroing in one step keeps an increment from another thread: it lands either in
    // this line or in the next. The running nilStreak is not zeroed, so a streak that spans two
    // lines shows its full length in the second.
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i] = p.waitBuckets[i].exchange(0);
    const uint32_t calls = p.drawableCalls.exchange(0);
    const uint32_t nils = p.drawableNils.exchange(0);
    const uint32_t streakPeak = p.nilStreakPeak.exchange(0);
    const int64_t singlePeak = p.waitPeakMs.exchange(0);
    const uint64_t commitSum = p.commitUsSum.exchange(0);
    const uint64_t commitPeak = p.commitUsPeak.exchange(0);
    const uint32_t commitSamples = p.commitSamples.exchange(0);
    const uint64_t completeSum = p.completeUsSum.exchange(0);
    const uint64_t completePeak = p.completeUsPeak.exchange(0);
    const uint32_t completeSamples = p.completeSamples.exchange(0);
    const int64_t suspend = p.presentSuspendUntilMs.load();
    Logger::log(LogLevel::Basic, kTag,
                "VIEWER-PRESENTATION-SUM display=primary calls=%u nils=%u streakPeak=%u singlePeak=%lldms "
                "p95Approx=%lldms buckets=[%u/%u/%u/%u/%u/%u] cmdBufCommitAvg=%.1fus peak=%lluus commitSamples=%u "
                "cmdBufCompleteAvg=%.1fus peak=%lluus completeSamples=%u occluded=%d cooldownActive=%d occlReject=%u "
                "occlOnCall=%u gateSkips=%llu gateDrops=%llu spaceArms=%llu occlusionArms=%llu severeArms=%llu "
                "transitionArms=%llu transitionCoalesced=%llu",
                calls, nils, streakPeak, static_cast<long long>(singlePeak),
                static_cast<long long>(vv::p95ApproxMs(buckets)), buckets[0], buckets[1], buckets[2], buckets[3],
                buckets[4], buckets[5], commitSamples ? static_cast<double>(commitSum) / commitSamples : 0.0,
                static_cast<unsigned long long>(commitPeak), commitSamples,
                completeSamples ? static_cast<double>(completeSum) / completeSamples : 0.0,
                static_cast<unsigned long long>(completePeak), completeSamples, p.occluded.load() ? 1 : 0,
                suspend > 0 && suspend > now ? 1 : 0, p.occlusionRejects.exchange(0), p.occludedOnCall.exchange(0),
                static_cast<unsigned long long>(p.gateSkips.exchange(0)),
                static_cast<unsigned long long>(p.gateDrops.exchange(0)),
                static_cast<unsigned long long>(p.spaceArms.exchange(0)),
                static_cast<unsigned long long>(p.occlusionArms.exchange(0)),
                static_cast<unsigned long long>(p.severeArms.exchange(0)),
                static_cast<unsigned long long>(p.transitionArms.exchange(0)),
                static_cast<unsigned long long>(p.transitionCoalesced.exchange(0)));
}

// Zero means unset for several of these: the summary starts a new interval, the next stability
// arming is taken at once, and no cooldown or freeze exit is pending. The window's size, scale and
// occlusion flag are kept, as they describe the window and not the connection.
void RenderStage::resetPrimaryPresentationCounters() {
    pressure_.peakDrawableWaitMs = 0;
    pressure_.localPressureUntilMs = 0;
    pressure_.skippedPresentations = 0;
    auto& p = presentation_;
    for (auto& b : p.waitBuckets) b = 0;
    p.drawableCalls = 0;
    p.drawableNils = 0;
    p.nilStreak = 0;
    p.nilStreakPeak = 0;
    p.waitPeakMs = 0;
    p.commitUsSum = 0;
    p.commitUsPeak = 0;
    p.commitSamples = 0;
    p.completeUsSum = 0;
    p.completeUsPeak = 0;
    p.completeSamples = 0;
    p.occlusionRejects = 0;
    p.occludedOnCall = 0;
    p.gateSkips = 0;
    p.gateDrops = 0;
    p.spaceArms = 0;
    p.occlusionArms = 0;
    p.severeArms = 0;
    p.transitionArms = 0;
    p.transitionCoalesced = 0;
    p.lastSummaryMs = 0;
    p.lastArmMs = 0;
    p.presentSuspendUntilMs = 0;
    p.severeWaitLogged = false;
    p.configLogged = false;
    p.firstPictureShown = false;
    freezeExitPendingSinceMs_ = 0;
    glassToGlass_.reset();
    // The smoothing flag is a plain bool shared with the render thread, so unlike the atomics
    // above it needs the cursor lock.
    std::lock_guard<std::mutex> lock(p.cursorMutex);
    p.cursorSmoothed = false;
}

// ---- the render queue ----------------------------------------------------------------------

void RenderStage::push(const DecodeStage::Frame& frame, platform::PicturePtr picture, double decodeMs) {
    const int64_t now = nowMs();
    {
        auto& stats = decodeStats();
        std::lock_guard<std::mutex> lock(stats.mutex);
        if (stats.windowStartMs == 0) stats.windowStartMs = now;
        ++stats.frames;
        stats.bytes += static_cast<double>(frame.data.size());
        stats.decodeMs += decodeMs;
        const int outputs = gOutputCount.load();
        // Logs each of the first five pictures, then every 300th. Each line restarts the window,
        // so the line at 300 averages the 296 pictures since the fifth, and the one at 600
        // averages 300.
        if (outputs < 5 || outputs % 300 == 0) {
            // The floor avoids a division by zero when the window opened in this same millisecond:
            // one picture over 0.001 s prints as 1000 fps.
            const double seconds = std::max(0.001, static_cast<double>(now - stats.windowStartMs) / 1000.0);
            size_t rq = 0;
            {
                // The queue lock is taken inside the stats lock here; code that needs both must
                // keep this order, or two threads could block each other.
                std::lock_guard<std::mutex> rlock(worker_.mutex);
                rq = renderQueue_.size();
            }
            Logger::log(LogLevel::Basic, kTag,
                        "Decode [%d frames, %.0ffps]: avg=%.1fKB/frame decAvg=%.1fms elapsed=%.1fs qDepth=%u rqDepth=%zu",
                        outputs, stats.frames / seconds, stats.bytes / 1024.0 / stats.frames,
                        stats.decodeMs / stats.frames, seconds, counters_.decodeQueueDepth.load(), rq);
            stats.windowStartMs = now;
            stats.frames = 0;
            stats.bytes = 0;
            stats.decodeMs = 0;
        }
        ++gOutputCount;
    }
    const bool trace = quorvin::frame_lifecycle::enabled();
    {
        std::lock_guard<std::mutex> lock(worker_.mutex);
        // Makes room before adding, so the queue never exceeds its limit: with three waiting, the
        // oldest goes and the new one makes three again. The decode thread therefore does not wait
        // for a slow display.
        while (renderQueue_.size() >= vv::kRenderQueueMax) {
            if (trace) {
                Logger::log(LogLevel::Basic, kTag,
                            "FLT-VIEW-DROP display=primary stage=render-queue wireSeq=%u type=%s reason=queue-full",
                            renderQueue_.front().wireSeq, frameType(renderQueue_.front().keyframe));
            }
            renderQueue_.pop_front();
        }
        renderQueue_.push_back(Picture{std::move(picture), frame.width, frame.height, frame.keyframe, frame.wireSeq, now});
        if (trace) {
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-DECODE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qAgeMs=%lld decMs=%.2f "
                        "renderQDepth=%zu",
                        frame.wireSeq, static_cast<unsigned long long>(frame.localSeq), frameType(frame.keyframe),
                        frame.data.size(), static_cast<long long>(std::max<int64_t>(0, now - frame.enqueuedMs)),
                        decodeMs, renderQueue_.size());
        }
    }
    worker_.cv.notify_all();
}

}  // namespace quorvin::viewer
