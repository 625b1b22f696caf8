/*
 * Decides for one extra display whether a picture may go to its surface, presents it, and turns
 * what the surface reports into statistics and back-pressure. A call to render() passes the
 * occlusion check, the drawable cooldown and the stability gate in that order, then settles the
 * placement through updateGeometry() and presents. The measured wait goes to recordWait(), which
 * can arm the very cooldown that the next render() checks, so one slow call holds back those after
 * it. Counters gather in atomics until emitSummaryIfDue() takes and zeroes the period's share;
 * render() drives that itself, also when occlusion, cooldown or the gate refuses a picture.
 */
#include "viewer/sub_display_presenter.h"

#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
namespace vv = quorvin::viewer_video;

// Shared by every extra-display window of the process, never reset.
std::atomic<int> gSkipCount{0};
std::atomic<int> gNoDrawableCount{0};
// Serves only to thin out the log: the first ten presented pictures get a line, then each 300th,
// counted over all windows together.
std::atomic<int> gRenderedCount{0};

// Lock-free maximum. A failed exchange reloads `seen`, so the loop ends as soon as the stored peak
// is at least `value`: with 40 stored and 70 offered, a concurrent 90 makes the retry stop and 90
// stays.
template <class T>
void raise(std::atomic<T>& peak, T value) {
    T seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

// The fields are stored one by one, so a thread reading meanwhile can see a mix of old and new
// values. windowOccluded is left alone because it describes the window, not the run.
void SubDisplayStats::resetForStart(int64_t nowMs) {
    // The counters are grouped by type, since a braced list in a range-for must deduce a single
    // pointer type: int32_t here, uint32_t and uint64_t in the loops below.
    for (auto* c : {&droppedFrames, &skippedPFrames, &renderFrameDrops, &decodedFrames, &presentedFrames,
                    &lastGoodPresents})
        c->store(0);
    for (auto* c : {&renderQueueDropDelta, &renderQueueOverflowDelta, &renderQueuePeakDepth, &staleDropDelta,
                    &presentBlockedCount, &nextDrawableCallCount, &nextDrawableNilCount, &consecutiveNilStreak,
                    &consecutiveNilStreakPeak, &cmdBufCommitSampleCount, &cmdBufCompleteSampleCount,
                    &occludedRejectCount, &occludedOnCallCount})
        c->store(0);
    for (auto& b : waitBuckets) b.store(0);
    for (auto* c : {&cmdBufCommitUsTotal, &cmdBufCommitUsPeak, &cmdBufCompleteUsTotal, &cmdBufCompleteUsPeak})
        c->store(0);
    localPressureUntilMs = 0;
    presentWaitPeakMs = 0;
    nextDrawableCooldownUntilMs = 0;
    presentSevereLogged = false;
    singleCallWaitPeakMs = 0;
    // Zero means that no period is open, so the next emitSummaryIfDue() only starts one and logs
    // nothing.
    lastSummaryEmitMs = 0;
    lastDecodeOutputMs = nowMs;
    lastPresentOkMs = nowMs;
    presenterStalled = false;
    // A new window is frozen until its first picture.
    freezeEnteredMs = nowMs;
    freezeFirstFinalizeLogged = false;
    freezeFirstPresentLogged = false;
    lastKeyframeProgressSentMs = 0;
    geometryInReset = false;
}

// Example: 1920x1080 in a 1000x1000 drawable. The drawable's ratio 1.0 is below 1.78, so the width
// is filled, the height becomes 562.5 and y is 218.75.
SubRect subDestRect(int width, int height, double drawableW, double drawableH) {
    // The negated comparisons also catch NaN, which `<= 0` would let through.
    if (width <= 0 || height <= 0 || !(drawableW > 0) || !(drawableH > 0)) return {};
    const double a = static_cast<double>(width) / static_cast<double>(height);
    SubRect r;
    // A drawable relatively wider than the picture is filled in height and leaves bars at the
    // sides; otherwise the width is filled and the bars are above and below.
    if (drawableW / drawableH > a) {
        r.width = a * drawableH;
        r.height = drawableH;
    } else {
        r.width = drawableW;
        r.height = drawableW / a;
    }
    r.x = (drawableW - r.width) / 2;
    r.y = (drawableH - r.height) / 2;
    return r;
}

SubDisplayPresenter::SubDisplayPresenter(int displayIndex, SubDisplayStats& stats, const SubDisplayHooks& hooks,
                                         ClockSource clock)
    : displayIndex_(displayIndex), stats_(stats), hooks_(hooks), clock_(clock) {}

// Works in steps: histogram and single-call peak in any case, pressure only with presentation V2,
// and the cooldown and the gate's arm only for waits classified as long enough.
void SubDisplayPresenter::recordWait(int64_t waitNs) {
    // Truncates, so 499.9 ms counts as 499 in the peaks and stays below the 500 ms log limit. The
    // bucket and the classification use the nanoseconds instead.
    const int64_t waitMs = waitNs / 1'000'000;
    ++stats_.nextDrawableCallCount;
    ++stats_.waitBuckets[static_cast<size_t>(vv::waitBucket(waitNs))];
    raise(stats_.singleCallWaitPeakMs, waitMs);
    if (!viewer_presentation::presentationV2Enabled()) {
        if (waitMs >= 500) {
            Logger::log(LogLevel::Basic, kTag, "DRAWABLE-WAIT sid=%d %lldms (local pressure, no IDR)", displayIndex_,
                        static_cast<long long>(waitMs));
        }
        return;
    }
    raise(stats_.presentWaitPeakMs, waitMs);
    if (hooks_.presentWait) hooks_.presentWait(waitMs);
    const vv::WaitClass wait = vv::classifyDrawableWait(waitNs);
    if (!wait.pressure) return;
    // Read after the surface has returned, so pressure and cooldown run from the end of the wait
    // and not from the time render() took at its start.
    const int64_t now = clock_().steadyMs();
    stats_.localPressureUntilMs = now + vv::kLocalPressureMs;
    if (hooks_.localPressure) hooks_.localPressure(now + vv::kLocalPressureMs);
    if (wait.suspend) stats_.nextDrawableCooldownUntilMs = now + vv::kPresentSuspendMs;
    if (!wait.severe) return;
    // The exchange lets one thread log once; render() clears the flag after a presented picture. A
    // run of severe waits that yields no picture therefore logs a single line.
    if (!stats_.presentSevereLogged.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag, "DRAWABLE-WAIT sid=%d %lldms severe (local pressure, cooldown armed, no IDR)",
                    displayIndex_, static_cast<long long>(waitMs));
    }
    // Stands outside the log latch on purpose of effect: the gate is armed again by each severe
    // wait, also when its line is suppressed.
    if (viewer_presentation::presentationStabilityGateEnabled() && hooks_.armSevereWait)
        hooks_.armSevereWait(now, waitMs);
}

// Compares the sources of the placement with the cached ones and takes the new set on a reset or a
// change. render() draws from the cache, so this must run before it reads geometry_.
void SubDisplayPresenter::updateGeometry(int width, int height, int drawableW, int drawableH, double scale) {
    // `scale` is a divisor and must not be zero; render() replaces unusable values by 1.0.
    // Example: 2880 pixels at scale 2 give 1440 points.
    const double layerW = drawableW / scale, layerH = drawableH / scale;
    const SubRect dest = subDestRect(width, height, drawableW, drawableH);
    // The exchange consumes the request, so one reset is handled once. It takes precedence over a
    // change seen in the same call, which then does not count in geometryChanges.
    const bool reset = stats_.geometryInReset.exchange(false);
    SubGeometryCache& g = geometry_;
    const bool changed = width != g.videoW || height != g.videoH || drawableW != g.drawableW ||
                         drawableH != g.drawableH || layerW != g.layerW || layerH != g.layerH ||
                         scale != g.backingScale;
    auto take = [&] {
        // An empty size never enters the cache; the previous placement stays, and the next call is
        // compared with that one again.
        if (width <= 0 || height <= 0 || drawableW <= 0 || drawableH <= 0) return;
        g = {width, height, drawableW, drawableH, layerW, layerH, scale, dest, true};
    };
    if (reset) {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-GEOMETRY-RESET sid=%d clearing transient state video=%dx%d drawable=%.0fx%.0f "
                    "layer=%.0fx%.0f scale=%.2f",
                    displayIndex_, width, height, static_cast<double>(drawableW), static_cast<double>(drawableH),
                    layerW, layerH, scale);
        take();
    } else if (changed) {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-GEOMETRY-CHANGE sid=%d video=%dx%d->%dx%d drawable=%dx%d->%.0fx%.0f "
                    "layer=%.0fx%.0f->%.0fx%.0f scale=%.2f->%.2f destRect=(%.1f,%.1f %.1fx%.1f)",
                    displayIndex_, g.videoW, g.videoH, width, height, g.drawableW, g.drawableH,
                    static_cast<double>(drawableW), static_cast<double>(drawableH), g.layerW, g.layerH, layerW, layerH,
                    g.backingScale, scale, dest.x, dest.y, dest.width, dest.height);
        ++stats_.geometryChanges;
        // The rectangle follows from the sizes alone, so with equal sources it should come out
        // equal. A difference is only logged and the cached rectangle stays in use.
        take();
    } else if (g.stable && !(dest == g.destRect)) {
        Logger::log(LogLevel::Basic, kTag,
                    "SUB-GEOMETRY-UNEXPECTED sid=%d destRect=(%.1f,%.1f %.1fx%.1f) -> (%.1f,%.1f %.1fx%.1f) sources "
                    "UNCHANGED (video=%dx%d drawable=%dx%d layer=%.0fx%.0f scale=%.2f)",
                    displayIndex_, g.destRect.x, g.destRect.y, g.destRect.width, g.destRect.height, dest.x, dest.y,
                    dest.width, dest.height, g.videoW, g.videoH, g.drawableW, g.drawableH, g.layerW, g.layerH,
                    g.backingScale);
    }
}

// Runs the checks from cheap to costly, and the refusals before presentInto() return without
// touching the surface's drawable. A refused picture is not kept here for a later try.
bool SubDisplayPresenter::render(const platform::I420Picture& picture, int width, int height, SubViewGeometry view) {
    // Occlusion gate: a covered window presents nothing.
    if (viewer_presentation::occlusionGateEnabled() && stats_.windowOccluded.load()) {
        ++stats_.renderFrameDrops;
        ++stats_.occludedRejectCount;
        // Covered windows go on closing summary periods, so their rejects are still reported.
        emitSummaryIfDue(clock_().steadyMs());
        return false;
    }
    if (!surface_) {
        const int n = ++gSkipCount;
        if (n <= 5) Logger::log(LogLevel::Basic, kTag, "SubDisplay renderSub SKIP #%d: surface=%p", n, nullptr);
        return false;
    }
    // One reading serves the checks and the summary of this call, which keeps them consistent even
    // if presentInto() blocks for long.
    const int64_t now = clock_().steadyMs();
    const bool v2 = viewer_presentation::presentationV2Enabled();
    const bool gateOn = viewer_presentation::presentationStabilityGateEnabled();
    // Cooldown after a long drawable wait.
    const int64_t cooldown = stats_.nextDrawableCooldownUntilMs.load();
    // Zero means no cooldown. The end is exclusive: with 5000 stored, a call at 4999 is refused
    // and one at 5000 goes on.
    if (v2 && cooldown > 0 && now < cooldown) {
        noteBlocked();
        ++stats_.renderFrameDrops;
        emitSummaryIfDue(now);
        return false;
    }
    // Counts a refusal twice on purpose of reporting: in the window's own statistics and, through
    // the hooks, in the gate's counters, which the summary line shows side by side.
    auto gateRefusal = [&] {
        noteBlocked();
        ++stats_.renderFrameDrops;
        if (hooks_.gateSkips) hooks_.gateSkips(1);
        if (hooks_.gateDrops) hooks_.gateDrops(1);
        emitSummaryIfDue(now);
        return false;
    };
    // While the gate is suspended each attempt pushes the local pressure's end forward, so
    // pressure outlasts the suspension by up to kLocalPressureMs.
    if (gateOn && hooks_.suspendUntilMs && now < hooks_.suspendUntilMs()) {
        stats_.localPressureUntilMs = now + viewer_video::kLocalPressureMs;
        if (hooks_.localPressure) hooks_.localPressure(now + viewer_video::kLocalPressureMs);
        return gateRefusal();
    }
    // Must be read before the size and geometry work; the comparison after updateGeometry()
    // detects an arm that came in between.
    const uint64_t epoch = hooks_.transitionEpoch ? hooks_.transitionEpoch() : 0;
    // Reached with the occlusion gate switched off, or when the window became covered after the
    // check at the top.
    if (stats_.windowOccluded.load()) ++stats_.occludedOnCallCount;

    // The drawable: the view's size in pixels as the window told it, else the surface's own,
    // else the picture's (offscreen).
    int dw = view.widthPx, dh = view.heightPx;
    // One missing dimension discards both of the view's, whereas the surface's own are replaced
    // singly: a surface telling 800x0 for a 640x480 picture gives 800x480.
    if (dw <= 0 || dh <= 0) {
        const platform::ViewSize own = surface_->surfaceSize();
        dw = own.widthPx > 0 ? own.widthPx : width;
        dh = own.heightPx > 0 ? own.heightPx : height;
    }
    const double scale = view.scale > 0 && std::isfinite(view.scale) ? view.scale : 1.0;
    updateGeometry(width, height, dw, dh, scale);
    // A transition arm raced in while this presentation was prepared.
    if (gateOn && hooks_.transitionEpoch && hooks_.transitionEpoch() != epoch) return gateRefusal();

    // Stays zero until updateGeometry() has taken a first usable geometry.
    platform::RectF dest{0, 0, 0, 0};
    if (geometry_.stable && geometry_.destRect.width > 0 && geometry_.destRect.height > 0) {
        dest = {static_cast<float>(geometry_.destRect.x), static_cast<float>(geometry_.destRect.y),
                static_cast<float>(geometry_.destRect.width), static_cast<float>(geometry_.destRect.height)};
    }
    const platform::PresentResult result = surface_->presentInto(picture, {dw, dh}, dest);
    // Recorded before the outcome is looked at, because a call that ended without a drawable has
    // waited too.
    recordWait(result.drawableWaitNs);
    for (int64_t us : result.completedUs) {
        // Clamped first, as a negative time cast to unsigned would become a huge value and spoil
        // both total and peak.
        const uint64_t v = static_cast<uint64_t>(std::max<int64_t>(us, 0));
        stats_.cmdBufCompleteUsTotal += v;
        raise(stats_.cmdBufCompleteUsPeak, v);
        ++stats_.cmdBufCompleteSampleCount;
    }
    if (result.outcome == platform::PresentOutcome::NoDrawable) {
        const int n = ++gNoDrawableCount;
        if (n <= 5 || n % 100 == 0) {
            Logger::log(LogLevel::Basic, kTag, "SubDisplay renderSub NO DRAWABLE #%d: drawableWaitMs=%lld", n,
                        static_cast<long long>(result.drawableWaitNs / 1'000'000));
        }
        noteBlocked();
        ++stats_.nextDrawableNilCount;
        // The streak itself outlives the summary, which zeroes only its peak. With 3 misses before
        // a summary, the next one raises the new period's peak to 4, not 1.
        raise(stats_.consecutiveNilStreakPeak, ++stats_.consecutiveNilStreak);
        emitSummaryIfDue(now);
        return false;
    }
    // Any outcome other than NoDrawable ends the streak, even if the picture was not presented.
    stats_.consecutiveNilStreak = 0;
    if (result.outcome != platform::PresentOutcome::Presented) return false;
    const uint64_t commit = static_cast<uint64_t>(std::max<int64_t>(result.commitUs, 0));
    stats_.cmdBufCommitUsTotal += commit;
    raise(stats_.cmdBufCommitUsPeak, commit);
    ++stats_.cmdBufCommitSampleCount;
    if (!configLogged_) {
        configLogged_ = true;
        Logger::log(LogLevel::Basic, kTag,
                    "VIEWER-GL-CFG display=sub%d swapInterval=0 maxInFlight=2 drawableSize=%dx%d gateEnabled=%d",
                    displayIndex_, dw, dh, viewer_presentation::occlusionGateEnabled() ? 1 : 0);
    }
    emitSummaryIfDue(now);
    const int n = ++gRenderedCount;
    if (n <= 10 || n % 300 == 0) {
        Logger::log(LogLevel::Basic, kTag, "SubDisplay RENDERED #%d: %dx%d drawable=%dx%d layer.bounds=%.0fx%.0f", n,
                    width, height, dw, dh, dw / scale, dh / scale);
    }
    // Told only after success, so the pointer mapping keeps matching the picture that is really on
    // the window.
    if (hooks_.setRemoteSize) hooks_.setRemoteSize(width, height);
    stats_.presentSevereLogged = false;
    return true;
}

std::optional<SubPresentationSummary> SubDisplayPresenter::emitSummaryIfDue(int64_t now) {
    const int64_t last = stats_.lastSummaryEmitMs.load();
    if (last == 0) {
        stats_.lastSummaryEmitMs = now;
        return std::nullopt;
    }
    // With the last summary at 10000, a call at 14999 returns nothing and one at 15000 reports.
    // Nothing runs on a timer, so a period lasts until the next call after it is due.
    if (now - last < kSubSummaryPeriodMs) return std::nullopt;
    stats_.lastSummaryEmitMs = now;
    // Each exchange reads and zeroes in one step, so an increment from another thread lands in
    // this period or the next and is not lost. The values are not one common snapshot, though.
    const uint32_t calls = stats_.nextDrawableCallCount.exchange(0);
    const uint32_t nils = stats_.nextDrawableNilCount.exchange(0);
    const uint32_t streakPeak = stats_.consecutiveNilStreakPeak.exchange(0);
    const int64_t singlePeak = stats_.singleCallWaitPeakMs.exchange(0);
    std::array<uint32_t, 6> buckets{};
    for (size_t i = 0; i < 6; ++i) buckets[i] = stats_.waitBuckets[i].exchange(0);
    const uint64_t commitTotal = stats_.cmdBufCommitUsTotal.exchange(0);
    const uint64_t commitPeak = stats_.cmdBufCommitUsPeak.exchange(0);
    const uint32_t commitSamples = stats_.cmdBufCommitSampleCount.exchange(0);
    const uint64_t completeTotal = stats_.cmdBufCompleteUsTotal.exchange(0);
    const uint64_t completePeak = stats_.cmdBufCompleteUsPeak.exchange(0);
    const uint32_t completeSamples = stats_.cmdBufCompleteSampleCount.exchange(0);
    const uint32_t occlReject = stats_.occludedRejectCount.exchange(0);
    const uint32_t occlOnCall = stats_.occludedOnCallCount.exchange(0);
    const uint32_t qDrop = stats_.renderQueueDropDelta.exchange(0);
    const uint32_t qOverflow = stats_.renderQueueOverflowDelta.exchange(0);
    const uint32_t qPeak = stats_.renderQueuePeakDepth.exchange(0);
    const uint32_t stale = stats_.staleDropDelta.exchange(0);
    const SubGateCounters gate = hooks_.takeGateCounters ? hooks_.takeGateCounters() : SubGateCounters{};
    const bool occluded = stats_.windowOccluded.load();
    const int64_t cooldown = stats_.nextDrawableCooldownUntilMs.load();
    const bool cooldownActive = cooldown > 0 && cooldown > now;
    // Computed from the local copy, since the shared buckets are already zeroed.
    const int64_t p95 = vv::p95ApproxMs(buckets);
    // Periods without samples give 0.0 instead of a division by zero; 1500 us over 4 samples give
    // 375.0.
    const double commitAvg = commitSamples ? static_cast<double>(commitTotal) / commitSamples : 0.0;
    const double completeAvg = completeSamples ? static_cast<double>(completeTotal) / completeSamples : 0.0;
    Logger::log(LogLevel::Basic, kTag,
                "VIEWER-PRESENTATION-SUM display=sub%d calls=%u nils=%u streakPeak=%u singlePeak=%lldms "
                "p95Approx=%lldms buckets=[%u/%u/%u/%u/%u/%u] cmdBufCommitAvg=%.1fus peak=%lluus commitSamples=%u "
                "cmdBufCompleteAvg=%.1fus peak=%lluus completeSamples=%u occluded=%d cooldownActive=%d "
                "occlReject=%u occlOnCall=%u renderQDrop=%u renderQOverflow=%u renderQPeak=%u staleDrop=%u "
                "renderQMaxDepth=%d frameMaxAgeMs=%lld gateSkips=%llu gateDrops=%llu spaceArms=%llu "
                "occlusionArms=%llu severeArms=%llu transitionArms=%llu transitionCoalesced=%llu",
                displayIndex_, calls, nils, streakPeak, static_cast<long long>(singlePeak),
                static_cast<long long>(p95), buckets[0], buckets[1], buckets[2], buckets[3], buckets[4], buckets[5],
                commitAvg, static_cast<unsigned long long>(commitPeak), commitSamples, completeAvg,
                static_cast<unsigned long long>(completePeak), completeSamples, occluded ? 1 : 0,
                cooldownActive ? 1 : 0, occlReject, occlOnCall, qDrop, qOverflow, qPeak, stale,
                static_cast<int>(kSubRenderQueueMax), static_cast<long long>(kSubStaleAgeMs),
                static_cast<unsigned long long>(gate.gateSkips), static_cast<unsigned long long>(gate.gateDrops),
                static_cast<unsigned long long>(gate.spaceArms), static_cast<unsigned long long>(gate.occlusionArms),
                static_cast<unsigned long long>(gate.severeWaitArms),
                static_cast<unsigned long long>(gate.transitionArms),
                static_cast<unsigned long long>(gate.transitionCoalescedArms));
    // Carries only part of the line: render queue, stale and gate counts were taken above and
    // appear in the log alone.
    SubPresentationSummary out;
    out.calls = calls;
    out.nils = nils;
    out.streakPeak = streakPeak;
    out.singlePeakMs = singlePeak;
    out.p95ApproxMs = p95;
    out.buckets = buckets;
    out.commitSamples = commitSamples;
    out.completeSamples = completeSamples;
    out.occludedRejects = occlReject;
    out.occludedOnCall = occlOnCall;
    out.cooldownActive = cooldownActive;
    return out;
}

}  // namespace quorvin::viewer
