// The primary display's render stage: the render thread presents the newest decoded picture
// through the platform presenter, behind the occlusion gate, the cooldown after a slow drawable
// and the window's stability hold; it counts every step for the periodic summary line and the
// window's presentation feedback, draws the overlay cursor and the host-paused picture, and
// sends the freeze-exit notice once a repaired picture is on screen.
#include <algorithm>
#include <chrono>
#include <cinttypes>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/frame_sender.h"
#include "viewer/video_pipeline.h"
#include "viewer/viewer_controller.h"

namespace vv = quorvin::viewer_video;
namespace vp = quorvin::viewer_presentation;

namespace {

constexpr const char* kTag = "Viewer";
// Bounds the idle wait, so the render thread looks at the running flag about every 10 ms even if
// no notification reaches it.
constexpr int64_t kRenderWaitMs = 10;
constexpr int64_t kSummaryEveryMs = 5000;
constexpr int64_t kStabilityArmSpacingMs = 500;
constexpr int64_t kStabilityHoldMs = 400;
constexpr int64_t kVisibleAgainHoldMs = 250;
// Windows are counted in samples, not time: at 60 pictures a second, 300 samples take about five
// seconds.
constexpr int kWindowFrames = 300;
constexpr float kCursorSmoothing = 0.6f;
constexpr const char* kPausedText = "Video paused by host";

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }
const char* frameType(bool keyframe) { return keyframe ? "IDR" : "P"; }

// The decode rate line's window, process-wide as the decode lines have always been counted.
std::atomic<int> gOutputCount{0};
// Sums since windowStartMs, guarded by the mutex. queueForRendering adds to them and clears them
// whenever it prints the rate line.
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

// Raises an atomic maximum without a lock. A failed exchange reloads the current value into seen,
// so the loop ends once the value is stored or another thread has stored one at least as large.
// With 40 stored and 50 offered, a concurrent 60 makes the exchange fail, and 60 stays.
template <class T>
void raiseTo(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Process-wide windows of the diagnostic lines.
struct TimingWindow {
    // Guards the sums below, since the windows are shared by the whole process.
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
        // The outputs stay untouched until the 300th sample, so callers may read them only after a
        // true result.
        if (count < kWindowFrames) return false;
        *frames = count;
        *avg = sum / count;
        *peak = max;
        // Restarting under the same lock puts a sample from another thread wholly in the old
        // window or wholly in the new one.
        count = 0;
        sum = 0;
        max = 0;
        return true;
    }
};
// Times the whole renderPixelBuffer call, refused pictures included, while drawableWindow takes
// just the wait reported by the presenter.
TimingWindow& renderWindow() {
    static TimingWindow w;
    return w;
}
TimingWindow& drawableWindow() {
    static TimingWindow w;
    return w;
}

}  // namespace

// ---- the window's view ---------------------------------------------------------------------

void ViewerController::setRenderViewSize(int widthPx, int heightPx, double scale) {
    // Negative sizes become 0, and a scale that is zero, negative or not a number becomes 1.0.
    presentation.viewWidthPx = std::max(0, widthPx);
    presentation.viewHeightPx = std::max(0, heightPx);
    presentation.viewScale = scale > 0 ? scale : 1.0;
}

// The flag is stored whether or not the stability gate is on, because the occlusion gate and the
// pause picture read it as well.
void ViewerController::setRenderOccluded(bool occluded) {
    presentation.occluded = occluded;
    if (!vp::presentationStabilityGateEnabled()) return;
    armPresentationStabilityGate("occlusion-change");
    // Matters when the arming above was coalesced. Armed at 1000 ms the hold ends at 1400;
    // becoming visible at 1300 is too soon to arm again, and this moves the end to 1550. After a
    // fresh arming the 400 ms hold is already longer and stays.
    if (!occluded) raiseTo(presentation.stabilityHoldUntilMs, nowMs() + kVisibleAgainHoldMs);
}

// Starts or extends the hold during which renderPixelBuffer refuses pictures. Bursts are
// coalesced: armed at 1000 ms, a call at 1200 is only counted, while one at 1450 arms again
// because the hold ended at 1400. The 500 ms spacing decides when a longer hold, such as one after
// a severe wait, is still running.
void ViewerController::armPresentationStabilityGate(const char* cause) {
    if (!vp::presentationStabilityGateEnabled()) return;
    const int64_t now = nowMs();
    const int64_t last = presentation.lastArmMs.load();
    const bool holdOver = presentation.stabilityHoldUntilMs.load() <= now;
    if (last == 0 || now - last >= kStabilityArmSpacingMs || holdOver) {
        presentation.lastArmMs = now;
        // Raising rather than assigning keeps a longer hold already set by a severe drawable wait.
        raiseTo(presentation.stabilityHoldUntilMs, now + kStabilityHoldMs);
        // A null cause counts as "transition", and so does a text that matches neither name below.
        const std::string why = cause ? cause : "transition";
        if (why == "space-change") {
            ++presentation.spaceArms;
        } else if (why == "occlusion-change") {
            ++presentation.occlusionArms;
        } else {
            ++presentation.transitionArms;
        }
        // renderPixelBuffer compares this count before and after its cursor work to notice an
        // arming in between. Coalesced calls do not raise it.
        ++presentation.stabilityArmCount;
        Logger::log(LogLevel::Basic, kTag, "VIEWER-PRESENTATION-GATE display=primary reason=%s suspendMs=%lld",
                    why.c_str(), static_cast<long long>(kStabilityHoldMs));
    } else {
        ++presentation.transitionCoalesced;
    }
}

// Stores the image only. The render thread hands it to the presenter with the next picture that
// passes the gates, so the surface is not touched from the caller's thread.
void ViewerController::setOverlayCursor(quorvin::platform::OverlayCursorImage image) {
    std::lock_guard<std::mutex> lock(presentation.cursorMutex);
    presentation.cursorImage = std::move(image);
    presentation.cursorImageDirty = true;
}

// Keeps the raw target position. The smoothing happens per drawn picture in renderPixelBuffer, so
// several moves between two pictures collapse into the last one.
void ViewerController::setOverlayCursorPosition(int x, int y, bool visible) {
    std::lock_guard<std::mutex> lock(presentation.cursorMutex);
    presentation.cursorX = x;
    presentation.cursorY = y;
    presentation.cursorVisible = visible;
}

// ---- the presenter -------------------------------------------------------------------------

bool ViewerController::initRenderer() {
    void* surface = nullptr;
    void* device = nullptr;
    {
        // The two pointers are copied together under the lock, and the presenter is opened after
        // it is released.
        std::lock_guard<std::mutex> lock(surfaceMutex_);
        surface = renderSurface_;
        device = renderDevice_;
    }
    std::string error;
    std::shared_ptr<quorvin::platform::PresentationSurface> opened =
        quorvin::platform::videoPresenter()->open(surface, device, &error);
    if (!opened) {
        Logger::log(LogLevel::Basic, kTag, "Presenter init failed: %s", error.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(presentation.cursorMutex);
        // A new surface has not been given the cursor picture yet. Marking the kept image dirty
        // sends it again with the next picture.
        presentation.cursorImageDirty = true;
    }
    std::lock_guard<std::mutex> lock(presenterMutex_);
    presenter_ = std::move(opened);
    Logger::log(LogLevel::Basic, kTag, "Presenter init OK (%s)", quorvin::platform::videoPresenter()->presenterName());
    return true;
}

// Returns a shared copy, so a surface in use by the render thread stays alive through its present
// call even if it is replaced or released meanwhile.
std::shared_ptr<quorvin::platform::PresentationSurface> ViewerController::presenterSurface() const {
    std::lock_guard<std::mutex> lock(presenterMutex_);
    return presenter_;
}

// The pointer is moved out under the lock but let go after it, so tearing down the surface does
// not block presenterSurface(). If a render call still holds a copy, the surface lives until that
// call ends.
void ViewerController::releaseRendererSurface() {
    std::shared_ptr<quorvin::platform::PresentationSurface> old;
    {
        std::lock_guard<std::mutex> lock(presenterMutex_);
        old = std::move(presenter_);
    }
}

// ---- the render thread ---------------------------------------------------------------------

void ViewerController::renderLoop() {
    const bool trace = quorvin::frame_lifecycle::enabled();
    while (running.load()) {
        std::optional<RenderFrame> frame;
        {
            std::unique_lock<std::mutex> lock(render.mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRenderWaitMs);
            render.cv.wait_until(lock, deadline, [this] { return !renderQueue.empty() || !running.load(); });
            // Checked ahead of the queue, so a stop wins over waiting pictures. An empty queue
            // after the timeout just starts another round.
            if (!running.load()) break;
            if (renderQueue.empty()) continue;
            // Only the newest picture is worth drawing.
            while (renderQueue.size() > 1) {
                if (trace) {
                    Logger::log(LogLevel::Basic, kTag,
                                "FLT-VIEW-DROP display=primary stage=present-keep-latest wireSeq=%u type=%s "
                                "reason=stale-render-buffer",
                                renderQueue.front().wireSeq, frameType(renderQueue.front().keyframe));
                }
                renderQueue.pop_front();
            }
            // The picture leaves the queue before the lock is released, so queueForRendering can
            // add more while a slow present is running.
            frame = std::move(renderQueue.front());
            renderQueue.pop_front();
        }
        const auto started = std::chrono::steady_clock::now();
        const bool presented = renderPixelBuffer(*frame);
        const double renderMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        // Refused or failed pictures skip this block, so they do not enter the latency figures,
        // announce the start of video or end a freeze.
        if (presented) {
            const int64_t now = nowMs();
            if (trace) {
                Logger::log(LogLevel::Basic, kTag, "FLT-VIEW-PRESENT display=primary wireSeq=%u type=%s ageMs=%lld presented=1",
                            frame->wireSeq, frameType(frame->keyframe),
                            static_cast<long long>(std::max<int64_t>(0, now - frame->decodedMs)));
            }
            // Glass-to-glass of this frame, and the window's figures every 5 s.
            glassToGlass.notePresented(frame->wireSeq, {now, quorvin::platform::clock().wallMs()});
            if (const auto glass = glassToGlass.reportIfDue(now)) {
                Logger::log(LogLevel::Basic, kTag, "GLASS-TO-GLASS frames=%u p50=%.1fms p95=%.1fms fps=%.1f bitrate=%.2fMbps",
                            glass->frames, glass->p50Ms, glass->p95Ms, glass->fps, glass->mbps);
            }
            // The exchange lets the callback through for the first presented picture only, until
            // resetPrimaryPresentationCounters clears the flag.
            if (!presentation.firstPictureShown.exchange(true)) raise(&Callbacks::onVideoStart, frame->width, frame->height);
            if (frame->keyframe) noteCleanKeyframePresented(-1, "primary");
            // Reading and clearing in one step sends at most one notice per pending freeze. Zero
            // means none is pending.
            const int64_t pending = freezeExitPendingSinceMs.exchange(0);
            if (pending > 0) {
                // A display index below zero is reported as 0. The third value is the time in
                // milliseconds since the freeze exit became pending.
                notifyViewerFreezeExit(std::max(activeDisplayIndex.load(), 0), "primary", now - pending,
                                       "clean-keyframe-presented");
            }
        }
        // Lets go of the picture before the timing work, so its buffer is not held longer than
        // needed.
        frame.reset();
        int frames = 0;
        double avg = 0, peak = 0;
        // Refused pictures are counted too, and their short calls pull the average down.
        if (renderWindow().add(renderMs, &frames, &avg, &peak)) {
            Logger::log(LogLevel::Basic, kTag, "RENDER-THREAD [%d frames]: avgRender=%.1fms", frames, avg);
        }
    }
    // Pictures left over at the stop are released here, under the lock that queueForRendering also
    // takes.
    std::lock_guard<std::mutex> lock(render.mutex);
    renderQueue.clear();
}

// Passes one picture through the gates, updates the cursor, presents, then turns the measured wait
// into cooldowns and counters for later pictures. True means the presenter reported the picture as
// presented, and renderLoop relies on that for its follow-up work.
bool ViewerController::renderPixelBuffer(const RenderFrame& frame) {
    auto surface = presenterSurface();
    if (!surface || !frame.picture) return false;
    auto& p = presentation;
    const quorvin::platform::ViewSize view{p.viewWidthPx.load(), p.viewHeightPx.load()};
    const bool v2 = vp::presentationV2Enabled();
    const bool stabilityGate = vp::presentationStabilityGateEnabled();
    if (!p.configLogged.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-METAL-CFG display=primary presenter=%s maxInFlight=2 drawableSize=%dx%d gateEnabled=%d",
                    quorvin::platform::videoPresenter()->presenterName(), view.widthPx, view.heightPx,
                    vp::occlusionGateEnabled() ? 1 : 0);
    }
    int64_t now = nowMs();
    // A picture that is to end a freeze bypasses the occlusion gate, the cooldown and the
    // stability hold; otherwise the notice could wait as long as those last.
    const bool freezeExitPending = freezeExitPendingSinceMs.load() > 0;
    // Common exit for a picture that is not shown. It also lets the summary out, so the periodic
    // line continues while nothing is presented. It captures now by reference and so uses the
    // refreshed time after the present call.
    auto refuse = [&] {
        ++skippedPresentations;
        emitPrimaryPresentationSummaryIfDue(now);
        return false;
    };
    if (!freezeExitPending) {
        if (vp::occlusionGateEnabled() && p.occluded.load()) {
            ++p.occlusionRejects;
            return refuse();
        }
        const int64_t suspend = p.presentSuspendUntilMs.load();
        // The cooldown is armed further down after a slow drawable and expires by time alone.
        if (v2 && suspend > 0 && now < suspend) return refuse();
        if (stabilityGate && p.stabilityHoldUntilMs.load() > now) {
            // A held picture also counts as local pressure, and each refusal renews that period.
            localPressureUntilMs = now + vv::kLocalPressureMs;
            ++p.gateSkips;
            return refuse();
        }
    }
    // Taken after the hold check and compared after the cursor work, to catch a window change that
    // arms the gate in between.
    const uint64_t arms = p.stabilityArmCount.load();
    // Counts pictures that go on although the window is occluded, for instance with the occlusion
    // gate off or a freeze exit pending.
    if (p.occluded.load()) ++p.occludedOnCall;

    // The overlay cursor: its picture when a new one came, its smoothed position.
    quorvin::platform::OverlayCursorPosition cursor;
    bool drawCursor = false;
    {
        // Held for the cursor work only and released before present, so the cursor setters do not
        // wait out a slow drawable.
        std::lock_guard<std::mutex> lock(p.cursorMutex);
        if (p.cursorImageDirty) {
            p.cursorImageDirty = false;
            surface->setOverlayCursorImage(p.cursorImage);
        }
        if (showRemoteCursor.load() && p.cursorVisible) {
            // The first position is taken as it is, or the cursor would glide in from an old or
            // initial point.
            if (!p.cursorSmoothed) {
                p.cursorSmoothX = static_cast<float>(p.cursorX);
                p.cursorSmoothY = static_cast<float>(p.cursorY);
                p.cursorSmoothed = true;
            } else {
                // Each drawn picture covers 60% of the remaining distance: going from 100 to 200
                // gives 160, then 184, then 193.6.
                p.cursorSmoothX += (static_cast<float>(p.cursorX) - p.cursorSmoothX) * kCursorSmoothing;
                p.cursorSmoothY += (static_cast<float>(p.cursorY) - p.cursorSmoothY) * kCursorSmoothing;
            }
            cursor = {true, p.cursorSmoothX, p.cursorSmoothY};
            drawCursor = true;
        }
    }
    // The gate was armed since the snapshot, so the picture is given up before a drawable is
    // requested. Both counters rise, which makes gateDrops a subset of gateSkips.
    if (!freezeExitPending && stabilityGate && p.stabilityArmCount.load() != arms) {
        ++p.gateSkips;
        ++p.gateDrops;
        return refuse();
    }

    // The call can block while it waits for a drawable, so the time is read again afterwards and
    // the cooldowns below start from its end.
    const auto result = surface->present(*frame.picture, view, drawCursor ? &cursor : nullptr);
    now = nowMs();
    ++p.drawableCalls;
    ++p.waitBuckets[static_cast<size_t>(vv::waitBucket(result.drawableWaitNs))];
    // Whole milliseconds, rounded down: 16,700,000 ns gives 16 here, while the averaging window
    // below keeps 16.7.
    const int64_t waitMs = result.drawableWaitNs / 1'000'000;
    raiseTo(p.waitPeakMs, waitMs);
    {
        int frames = 0;
        double avg = 0, peak = 0;
        if (drawableWindow().add(static_cast<double>(result.drawableWaitNs) / 1e6, &frames, &avg, &peak)) {
            Logger::log(LogLevel::Basic, kTag, "DRAWABLE-WAIT [%d frames]: avg=%.1fms max=%.1fms", frames, avg, peak);
        }
    }
    if (v2) {
        // No keyframe is asked for a slow drawable: the host's picture is fine, ours is late.
        raiseTo(peakDrawableWaitMs, waitMs);
        // Gives separate flags for pressure, suspension and severity, so each reaction below is
        // decided by itself.
        const auto wait = vv::classifyDrawableWait(result.drawableWaitNs);
        if (wait.pressure) localPressureUntilMs = now + vv::kLocalPressureMs;
        if (wait.suspend) p.presentSuspendUntilMs = now + vv::kPresentSuspendMs;
        if (wait.severe) {
            // Logged once until a picture is presented, which clears the flag at the end of this
            // method. Severe waits that bring no picture therefore do not fill the log.
            if (!p.severeWaitLogged.exchange(true)) {
                Logger::log(LogLevel::Basic, kTag, "PRIMARY-DRAWABLE-WAIT %lldms severe (local pressure, cooldown armed, no IDR)",
                            static_cast<long long>(waitMs));
            }
            if (stabilityGate) {
                ++p.severeArms;
                // The hold is raised, not set, so a shorter one cannot cut an earlier one. A
                // length of exactly 5000 ms is what the log calls catastrophic.
                raiseTo(p.stabilityHoldUntilMs, now + wait.stabilityHoldMs);
                Logger::log(LogLevel::Basic, kTag,
                            "VIEWER-PRESENTATION-GATE display=primary reason=%s suspendMs=%lld waitMs=%lld",
                            wait.stabilityHoldMs == 5000 ? "catastrophic-wait" : "severe-wait",
                            static_cast<long long>(wait.stabilityHoldMs), static_cast<long long>(waitMs));
            }
        }
    }
    // The list may be empty or hold several times, so completeSamples can differ from
    // commitSamples. A negative time counts as 0.
    for (int64_t us : result.completedUs) {
        p.completeUsSum += static_cast<uint64_t>(std::max<int64_t>(0, us));
        raiseTo(p.completeUsPeak, static_cast<uint64_t>(std::max<int64_t>(0, us)));
        ++p.completeSamples;
    }
    if (result.outcome == quorvin::platform::PresentOutcome::NoDrawable) {
        ++p.drawableNils;
        // Counts consecutive calls without a drawable. The peak is kept apart, because the streak
        // itself returns to 0 as soon as another outcome arrives.
        const uint32_t streak = ++p.nilStreak;
        raiseTo(p.nilStreakPeak, streak);
        return refuse();
    }
    p.nilStreak = 0;
    // Other failures end the streak but are not counted as skipped, and they do not trigger the
    // summary.
    if (result.outcome != quorvin::platform::PresentOutcome::Presented) return false;
    p.commitUsSum += static_cast<uint64_t>(std::max<int64_t>(0, result.commitUs));
    raiseTo(p.commitUsPeak, static_cast<uint64_t>(std::max<int64_t>(0, result.commitUs)));
    ++p.commitSamples;
    emitPrimaryPresentationSummaryIfDue(now);
    if (v2) p.severeWaitLogged = false;
    return true;
}

// Follows the occlusion flag even when the occlusion gate is turned off, and the cooldown as
// above, but does not look at the stability hold. A refused or failed pause picture counts as
// skipped.
void ViewerController::renderPauseOverlay() {
    auto surface = presenterSurface();
    if (!surface) return;
    const int64_t now = nowMs();
    const int64_t suspend = presentation.presentSuspendUntilMs.load();
    if (presentation.occluded.load() || (vp::presentationV2Enabled() && suspend > 0 && now < suspend)) {
        ++skippedPresentations;
        return;
    }
    const quorvin::platform::ViewSize view{presentation.viewWidthPx.load(), presentation.viewHeightPx.load()};
    if (!surface->presentPausePicture(kPausedText, view)) ++skippedPresentations;
}

// Prints the figures gathered since the last line, at most once per five seconds, and restarts
// them. It is driven by pictures, not by a timer, so with no pictures arriving no line appears.
void ViewerController::emitPrimaryPresentationSummaryIfDue(int64_t now) {
    auto& p = presentation;
    int64_t last = p.lastSummaryMs.load();
    if (last == 0) {
        // The first call after a reset only marks the start of the window, since there is no full
        // interval to report yet.
        p.lastSummaryMs.compare_exchange_strong(last, now);
        return;
    }
    if (now - last < kSummaryEveryMs) return;
    // If two threads find the line due together, the exchange succeeds for one and the other
    // returns, so the counters are not drained twice.
    if (!p.lastSummaryMs.compare_exchange_strong(last, now)) return;
    std::array<uint32_t, 6> buckets{};
    // Reading and zeroing in one step keeps an increment made meanwhile: it lands in this window
    // or in the next.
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
    // Current state rather than a counter, so it is read without being cleared.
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

// Returns the counters, cooldown and one-time flags to their starting values. The view size, the
// occlusion flag and the cursor image are kept.
void ViewerController::resetPrimaryPresentationCounters() {
    peakDrawableWaitMs = 0;
    localPressureUntilMs = 0;
    skippedPresentations = 0;
    auto& p = presentation;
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
    // Zero has a meaning for both times: the next summary call opens a new window, and the next
    // arming takes effect without regard to spacing.
    p.lastSummaryMs = 0;
    p.lastArmMs = 0;
    p.presentSuspendUntilMs = 0;
    // With these flags cleared, the configuration line is logged again and the next presented
    // picture raises onVideoStart again.
    p.severeWaitLogged = false;
    p.configLogged = false;
    p.firstPictureShown = false;
    freezeExitPendingSinceMs = 0;
    glassToGlass.reset();
    std::lock_guard<std::mutex> lock(p.cursorMutex);
    // The next cursor drawn starts at its real position instead of gliding from the last one.
    p.cursorSmoothed = false;
}

// ---- the render queue ----------------------------------------------------------------------

void ViewerController::queueForRendering(const quorvin::viewer::DecodeStage::Frame& frame,
                                         quorvin::platform::PicturePtr picture, double decodeMs) {
    // One reading of the clock serves the decode rate, the queue age in the trace and the time
    // stored with the picture.
    const int64_t now = nowMs();
    {
        auto& stats = decodeStats();
        std::lock_guard<std::mutex> lock(stats.mutex);
        if (stats.windowStartMs == 0) stats.windowStartMs = now;
        ++stats.frames;
        stats.bytes += static_cast<double>(frame.data.size());
        stats.decodeMs += decodeMs;
        const int outputs = gOutputCount.load();
        // Prints for counts 0 to 4 and then for every 300th output. The frame was added above, so
        // the divisions by stats.frames cannot be by zero.
        if (outputs < 5 || outputs % 300 == 0) {
            // The first frame opens the window at its own time and would give 0 seconds. The floor
            // of 0.001 avoids dividing by zero, and that first line shows 1000 fps.
            const double seconds = std::max(0.001, static_cast<double>(now - stats.windowStartMs) / 1000.0);
            size_t rq = 0;
            {
                // Taken while the statistics lock is held. Code that holds render.mutex must
                // therefore not take the statistics lock, or the two could deadlock.
                std::lock_guard<std::mutex> rlock(render.mutex);
                rq = renderQueue.size();
            }
            Logger::log(LogLevel::Basic, kTag,
                        "Decode [%d frames, %.0ffps]: avg=%.1fKB/frame decAvg=%.1fms elapsed=%.1fs qDepth=%u rqDepth=%zu",
                        outputs, stats.frames / seconds, stats.bytes / 1024.0 / stats.frames,
                        stats.decodeMs / stats.frames, seconds, media.decodeQueueDepth.load(), rq);
            stats.windowStartMs = now;
            stats.frames = 0;
            stats.bytes = 0;
            stats.decodeMs = 0;
        }
        ++gOutputCount;
    }
    const bool trace = quorvin::frame_lifecycle::enabled();
    {
        std::lock_guard<std::mutex> lock(render.mutex);
        // Drops the oldest pictures until there is room for one, so the queue does not exceed
        // kRenderQueueMax after the push.
        while (renderQueue.size() >= vv::kRenderQueueMax) {
            if (trace) {
                Logger::log(LogLevel::Basic, kTag,
                            "FLT-VIEW-DROP display=primary stage=render-queue wireSeq=%u type=%s reason=queue-full",
                            renderQueue.front().wireSeq, frameType(renderQueue.front().keyframe));
            }
            renderQueue.pop_front();
        }
        renderQueue.push_back(RenderFrame{std::move(picture), frame.width, frame.height, frame.keyframe, frame.wireSeq, now});
        if (trace) {
            Logger::log(LogLevel::Basic, kTag,
                        "FLT-VIEW-DECODE display=primary wireSeq=%u localSeq=%llu type=%s bytes=%zu qAgeMs=%lld decMs=%.2f "
                        "renderQDepth=%zu",
                        frame.wireSeq, static_cast<unsigned long long>(frame.localSeq), frameType(frame.keyframe),
                        frame.data.size(), static_cast<long long>(std::max<int64_t>(0, now - frame.enqueuedMs)),
                        decodeMs, renderQueue.size());
        }
    }
    // Notified after the lock is released, so the woken render thread does not run straight into a
    // held mutex.
    render.cv.notify_all();
}
