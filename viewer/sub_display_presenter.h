// Presentation of one extra-display window's pictures on its own surface, on the window's
// render thread: whether presenting is allowed now (occlusion, the cooldown after a long
// drawable wait, the stability gate), the drawable wait as the window's measure of presentation
// pressure (histogram, peaks, local pressure, the severe arm), the aspect-fit placement with its
// geometry cache, the command timings and the five-second summary line.
//
// Also the state the window's decode and render threads share with the connection's feedback
// thread and the main thread (all atomics), and the hooks through which the window reaches the
// stability gate, the no-progress watchdog, the connection and its view.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/video_presenter.h"
#include "viewer/presentation_pressure.h"

namespace quorvin::viewer {

// The render queue never holds more pictures than this; older ones are never shown.
inline constexpr size_t kSubRenderQueueMax = 4;
inline constexpr int64_t kSubStaleAgeMs = 120;
// The render thread wakes at least this often; the last good picture is re-presented at most
// this often.
inline constexpr int64_t kSubRenderWaitMs = 100;
inline constexpr int64_t kSubLastGoodSpacingMs = 100;
inline constexpr int64_t kSubSummaryPeriodMs = 5000;
// Keyframe progress notes to the host are at least this far apart.
inline constexpr int64_t kSubKeyframeProgressSpacingMs = 250;

// The stability gate's counters as the summary takes them.
using SubGateCounters = PresentationStabilityGate::Counters;

// What the window calls outside itself. Set before start, never changed while running; every
// slot may be empty (nothing happens, or as said). Called on the window's decode or render
// thread with no lock of the window held.
struct SubDisplayHooks {
    // ---- the presentation stability gate (each only while its switch is on) ----
    // The gate's suspendUntilMs (empty: never suspended).
    std::function<int64_t()> suspendUntilMs;
    // Presentations refused and pictures dropped because of the gate.
    std::function<void(uint64_t n)> gateSkips;
    std::function<void(uint64_t n)> gateDrops;
    // The transition epoch, read before and after a presentation (empty: never changes).
    std::function<uint64_t()> transitionEpoch;
    // A drawable wait of 500 ms or more: arm the gate for a severe wait.
    std::function<void(int64_t nowMs, int64_t waitMs)> armSevereWait;
    // The gate's counters, taken and reset by the summary.
    std::function<SubGateCounters()> takeGateCounters;
    // ---- the no-progress watchdog: every render pass ----
    std::function<void(int64_t nowMs)> evaluateSubNoProgress;
    // ---- presentation pressure ----
    // Local pressure is reported until that steady ms (also kept in SubDisplayStats).
    std::function<void(int64_t untilMs)> localPressure;
    // Every measured drawable wait, for the peak the feedback reports.
    std::function<void(int64_t waitMs)> presentWait;
    // A presentation refused or without a drawable (also kept in SubDisplayStats).
    std::function<void()> presentBlocked;
    // ---- the connection (empty: no connection controller) ----
    std::function<void(int displayIndex, const char* target)> noteCleanKeyframePresented;
    std::function<void(int displayIndex, const char* target, int64_t holdMs, const char* reason)>
        notifyViewerFreezeExit;
    // ---- measurement: a fresh picture of that wire sequence reached the screen at that steady ns ----
    std::function<void(uint16_t wireSeq, int64_t presentedNs)> framePresented;
    // ---- the view: the size of the picture it shows, for the mapping of local pointer positions ----
    std::function<void(int width, int height)> setRemoteSize;
};

// Counters and times of one window; reset by the pipeline's start.
struct SubDisplayStats {
    // decode and render workers
    std::atomic<int32_t> droppedFrames{0};     // P-frames the decode thread discarded while awaiting
    std::atomic<int32_t> skippedPFrames{0};
    std::atomic<int32_t> renderFrameDrops{0};  // pictures never shown, and refused presentations
    std::atomic<int32_t> decodedFrames{0};
    std::atomic<int32_t> presentedFrames{0};
    std::atomic<int32_t> lastGoodPresents{0};
    std::atomic<uint32_t> renderQueueDropDelta{0};
    std::atomic<uint32_t> renderQueueOverflowDelta{0};
    std::atomic<uint32_t> renderQueuePeakDepth{0};
    std::atomic<uint32_t> staleDropDelta{0};
    std::atomic<int64_t> lastDecodeOutputMs{0};
    std::atomic<int64_t> lastPresentOkMs{0};
    std::atomic<int64_t> freezeEnteredMs{0};
    std::atomic<bool> freezeFirstFinalizeLogged{false};
    std::atomic<bool> freezeFirstPresentLogged{false};
    std::atomic<int64_t> lastKeyframeProgressSentMs{0};
    std::atomic<bool> presenterStalled{false};
    // the window
    std::atomic<bool> windowOccluded{false};
    std::atomic<bool> geometryInReset{false};
    // presentation pressure
    std::atomic<int64_t> localPressureUntilMs{0};
    std::atomic<int64_t> presentWaitPeakMs{0};  // taken by every feedback report
    std::atomic<uint32_t> presentBlockedCount{0};
    std::atomic<int64_t> nextDrawableCooldownUntilMs{0};
    std::atomic<bool> presentSevereLogged{false};
    // drawable statistics (of the summary period)
    std::atomic<uint32_t> nextDrawableCallCount{0};
    std::atomic<uint32_t> nextDrawableNilCount{0};
    std::atomic<uint32_t> consecutiveNilStreak{0};
    std::atomic<uint32_t> consecutiveNilStreakPeak{0};
    std::array<std::atomic<uint32_t>, 6> waitBuckets{};
    std::atomic<int64_t> singleCallWaitPeakMs{0};
    std::atomic<uint64_t> cmdBufCommitUsTotal{0}, cmdBufCommitUsPeak{0};
    std::atomic<uint32_t> cmdBufCommitSampleCount{0};
    std::atomic<uint64_t> cmdBufCompleteUsTotal{0}, cmdBufCompleteUsPeak{0};
    std::atomic<uint32_t> cmdBufCompleteSampleCount{0};
    std::atomic<uint32_t> occludedRejectCount{0};
    std::atomic<uint32_t> occludedOnCallCount{0};
    std::atomic<int64_t> lastSummaryEmitMs{0};
    // Geometry-change lines logged (never reset, as the cache it follows).
    std::atomic<uint32_t> geometryChanges{0};

    // The pipeline's start: every counter 0, progress times `nowMs`, frozen until the first
    // picture.
    void resetForStart(int64_t nowMs);
};

// Where a picture of width x height is drawn in a drawable, aspect kept, centred (pixels, y
// down); a zero rectangle when any value is not positive.
struct SubRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const SubRect&) const = default;
};
SubRect subDestRect(int width, int height, double drawableW, double drawableH);

// The placement of the last geometry taken. Persists across pipeline restarts.
struct SubGeometryCache {
    int videoW = 0, videoH = 0;
    int drawableW = 0, drawableH = 0;
    double layerW = 0, layerH = 0;  // the view in points
    double backingScale = 0;
    SubRect destRect;
    bool stable = false;
};

// What the presenter learns of the view (main thread writes, render thread reads).
struct SubViewGeometry {
    int widthPx = 0, heightPx = 0;  // 0 x 0: not told yet
    double scale = 1.0;
};

// What one summary line reported.
struct SubPresentationSummary {
    uint32_t calls = 0, nils = 0, streakPeak = 0;
    int64_t singlePeakMs = 0;
    int64_t p95ApproxMs = 0;
    std::array<uint32_t, 6> buckets{};
    uint32_t commitSamples = 0, completeSamples = 0;
    uint32_t occludedRejects = 0, occludedOnCall = 0;
    bool cooldownActive = false;
};

class SubDisplayPresenter {
public:
    using ClockSource = platform::Clock& (*)();

    // `surface` may be null (presentation then always fails, decoding goes on).
    SubDisplayPresenter(int displayIndex, SubDisplayStats& stats, const SubDisplayHooks& hooks,
                        ClockSource clock = &platform::clock);

    void setSurface(platform::PresentationSurface* surface) { surface_ = surface; }
    // Answers whether the picture was presented; every refusal leaves the last good picture to
    // the caller. `view`: the view's latest size.
    bool render(const platform::I420Picture& picture, int width, int height, SubViewGeometry view);
    // Logs and resets the period's statistics every 5 s (the first call only starts a period);
    // what it logged, when it did.
    std::optional<SubPresentationSummary> emitSummaryIfDue(int64_t nowMs);
    const SubGeometryCache& geometry() const { return geometry_; }

private:
    void noteBlocked() {
        ++stats_.presentBlockedCount;
        if (hooks_.presentBlocked) hooks_.presentBlocked();
    }
    void updateGeometry(int width, int height, int drawableW, int drawableH, double scale);
    void recordWait(int64_t waitNs);

    const int displayIndex_;
    SubDisplayStats& stats_;
    const SubDisplayHooks& hooks_;
    const ClockSource clock_;
    platform::PresentationSurface* surface_ = nullptr;
    SubGeometryCache geometry_;
    bool configLogged_ = false;
};

}  // namespace quorvin::viewer
