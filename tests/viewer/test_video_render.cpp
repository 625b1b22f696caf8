// The primary render stage: the drawable-wait classes and the summary's p95 estimate, the
// presentation gates (occlusion, the cooldown after a slow drawable, the stability hold) on the
// manual clock with the recording presenter, the overlay cursor's placement by its hotspot, and
// the fields the window's threads write being atomics.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "base/clock.h"
#include "platform/video_presenter.h"
#include "viewer/video_pipeline.h"
#include "viewer/viewer_controller.h"

namespace {

using quorvin::platform::OverlayCursorImage;
using quorvin::platform::OverlayCursorPosition;
using quorvin::platform::RectF;
using quorvin::platform::ScopedManualClock;
using quorvin::platform::headless::RecordingPresenter;
namespace vv = quorvin::viewer_video;

// The expected values fit a count taken from the slowest bucket down: t is 5% of all waits,
// rounded up, and the answer is the fixed millisecond figure of the bucket where the running count
// reaches t. With 96 fast and 4 slow waits t is 5, the slow bucket gives only 4, and the count
// ends in the fast one at 2. With 95 and 5 it is reached at once, giving 600.
TEST(VideoPresentationMath, P95EstimateFromTheBuckets) {
    struct Case {
        const char* what;
        std::array<uint32_t, 6> buckets;
        int64_t p95;
    };
    const Case cases[] = {
        {"no waits", {0, 0, 0, 0, 0, 0}, 0},
        {"96 fast, 4 of 250 ms: t = 5 is not reached by the slow ones", {96, 0, 0, 0, 4, 0}, 2},
        {"95 fast, 5 of 250 ms", {95, 0, 0, 0, 5, 0}, 600},
        {"one wait of a second", {0, 0, 0, 0, 0, 1}, 1500},
        {"a single fast wait", {1, 0, 0, 0, 0, 0}, 2},
        {"t rounds up: 21 waits need 2", {19, 1, 1, 0, 0, 0}, 10},
        {"all in the middle", {0, 0, 7, 0, 0, 0}, 33},
        {"120 ms class", {50, 0, 0, 3, 0, 0}, 125},
    };
    // Each result is one of the fixed figures 2, 10, 33, 125, 600 or 1500, or 0 with no waits, so
    // an exact comparison is right although the value is an estimate.
    for (const auto& c : cases) EXPECT_EQ(vv::p95ApproxMs(c.buckets), c.p95) << c.what;
}

// Buckets and classes have separate limits, so neither can be derived from the other. Bucket 2
// holds 31,999,999 ns without pressure and 32,000,000 ns with it; bucket 4 holds both 499,999,999
// ns, which is not severe, and 600 ms, which is.
TEST(VideoPresentationMath, WaitBucketsAndClasses) {
    struct Case {
        int64_t waitNs;
        int bucket;
        bool pressure, suspend, severe;
        int64_t hold;
    };
    // Waits are in nanoseconds so that a case can sit one unit below a limit: 4,999,999 is still
    // bucket 0, while 5,000,000 already belongs to bucket 1. The hold is in milliseconds.
    const Case cases[] = {
        {4'999'999, 0, false, false, false, 0},     {5'000'000, 1, false, false, false, 0},
        {15'999'999, 1, false, false, false, 0},    {31'999'999, 2, false, false, false, 0},
        {32'000'000, 2, true, false, false, 0},     {120'000'000, 3, true, true, false, 0},
        {499'999'999, 4, true, true, false, 0},     {600'000'000, 4, true, true, true, 1500},
        {3'500'000'000, 5, true, true, true, 5000}, {3'000'000'000, 5, true, true, true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitNs);
        EXPECT_EQ(vv::waitBucket(c.waitNs), c.bucket);
        const auto w = vv::classifyDrawableWait(c.waitNs);
        EXPECT_EQ(w.pressure, c.pressure);
        EXPECT_EQ(w.suspend, c.suspend);
        EXPECT_EQ(w.severe, c.severe);
        EXPECT_EQ(w.stabilityHoldMs, c.hold);
    }
}

TEST(VideoOverlayCursor, TheHotspotSitsAtThePointerAtAnyScale) {
    // A 1920 x 1080 frame in a 960 x 540 drawable: scale 0.5, no bars.
    const RectF video = quorvin::platform::videoRect(1920, 1080, 960, 540);
    EXPECT_FLOAT_EQ(video.width, 960);
    EXPECT_FLOAT_EQ(video.y, 0);
    struct Case {
        const char* what;
        OverlayCursorImage image;
        float x, y, w, h;
    };
    // The numbers are width, height, hotspot x and y, then the shape's own pixel scale. The pixels
    // stay empty because only the geometry is computed here.
    OverlayCursorImage arrow{12, 16, 0, 0, 1.0f, {}};
    OverlayCursorImage ibeam{9, 18, 4, 9, 1.0f, {}};
    // The shape's own scale divides before the video's scale applies: 32 / 2 * 0.5 gives a side of
    // 8, and the hotspot (8, 16) becomes (2, 4), so the sprite starts at (500 - 2, 250 - 4).
    OverlayCursorImage hidpi{32, 32, 8, 16, 2.0f, {}};
    // Both fallbacks show in one case: a missing size becomes 16 x 21 and the scale 0.05 is taken
    // as 1, so at video scale 0.5 the result is 8 x 10.5. Dividing by 0.05 would make it twenty
    // times larger.
    OverlayCursorImage empty{0, 0, 0, 0, 0.05f, {}};
    const Case cases[] = {
        {"arrow: hotspot 0, unchanged", arrow, 500, 250, 6, 8},
        {"I-beam: hotspot (4, 9) scaled by 0.5", ibeam, 498, 245.5f, 4.5f, 9},
        {"HiDPI shape: half its pixels, hotspot halved too", hidpi, 498, 246, 8, 8},
        {"no size: 16 x 21, tiny source scale counts as 1", empty, 500, 250, 8, 10.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer is given in frame pixels, not drawable pixels: (1000, 500) at scale 0.5
        // lands on (500, 250), from which the scaled hotspot is subtracted.
        const RectF r = quorvin::platform::overlaySpriteRect(video, 1920, 1080, c.image, {true, 1000, 500});
        EXPECT_FLOAT_EQ(r.x, c.x);
        EXPECT_FLOAT_EQ(r.y, c.y);
        EXPECT_FLOAT_EQ(r.width, c.w);
        EXPECT_FLOAT_EQ(r.height, c.h);
    }
    // Letterboxed: a 4:3 frame in a 16:9 drawable is offset by its bar.
    const RectF boxed = quorvin::platform::videoRect(800, 600, 1600, 600);
    // The height fits at scale 1, so the 800 wide frame leaves 800 pixels, 400 on each side.
    EXPECT_FLOAT_EQ(boxed.x, 400);
    const RectF r = quorvin::platform::overlaySpriteRect(boxed, 800, 600, ibeam, {true, 0, 0});
    EXPECT_FLOAT_EQ(r.x, 400 - 4);
    // The rectangle is not clamped to the drawable: with the pointer on the top edge, the part
    // above the hotspot has a negative y.
    EXPECT_FLOAT_EQ(r.y, -9);
}

// An unconnected controller with a recording presenter open, on the manual clock.
class RenderStage : public ::testing::Test {
protected:
    // The recording presenter goes in before initRenderer, so that the renderer is set up with it.
    // The surface and device are just addresses of two ints, enough to have non-null handles.
    void SetUp() override {
        quorvin::platform::installVideoPresenter(presenter);
        viewer.setRenderSurface(&surface, &device);
        ASSERT_TRUE(viewer.initRenderer());
        frame.picture = std::make_shared<quorvin::platform::I420Picture>(64, 48);
        frame.width = 64;
        frame.height = 48;
    }
    // Members are destroyed after TearDown, so the viewer still exists when the global presenter
    // is removed.
    void TearDown() override { quorvin::platform::installVideoPresenter(nullptr); }

    int surface = 0, device = 0;
    // The declaration order matters: members are destroyed in reverse, so the viewer goes before
    // the clock, the presenter and the two ints whose addresses it was given.
    ScopedManualClock clock;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    ViewerController viewer;
    ViewerController::RenderFrame frame;
};

TEST_F(RenderStage, SlowDrawablesSuspendReportPressureAndArmTheStabilityGate) {
    struct Case {
        const char* what;
        int64_t waitMs;
        int64_t suspendFor;   // 0: no cooldown
        bool pressure;
        int64_t holdFor;      // stability hold from now, 0: none
    };
    const Case cases[] = {
        {"20 ms: nothing", 20, 0, false, 0},
        {"40 ms: pressure only", 40, 0, true, 0},
        {"120 ms: cooldown and pressure", 120, 250, true, 0},
        {"600 ms: severe, hold 1500", 600, 250, true, 1500},
        {"3500 ms: catastrophic, hold 5000", 3500, 250, true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock->advanceMs(10'000);  // past any earlier hold
        // The deadlines are cleared by hand because the checks below expect exactly 0 where a case
        // arms nothing; an expired deadline from the case before would still be non-zero.
        viewer.localPressureUntilMs = 0;
        viewer.presentation.presentSuspendUntilMs = 0;
        viewer.presentation.stabilityHoldUntilMs = 0;
        viewer.presentation.lastSummaryMs = clock->steadyMs();  // the summary would take the counters
        // This counter runs on over the cases, so only its difference is checked.
        const uint64_t severeBefore = viewer.presentation.severeArms.load();
        presenter->scriptDrawables({{c.waitMs, true}});
        // The slow picture itself is still presented; its wait affects only the ones that follow.
        ASSERT_TRUE(viewer.renderPixelBuffer(frame));
        const int64_t now = clock->steadyMs();
        EXPECT_EQ(viewer.presentation.presentSuspendUntilMs.load(), c.suspendFor ? now + c.suspendFor : 0);
        EXPECT_EQ(viewer.localPressureUntilMs.load(), c.pressure ? now + 1500 : 0);
        EXPECT_EQ(viewer.presentation.stabilityHoldUntilMs.load(), c.holdFor ? now + c.holdFor : 0);
        EXPECT_EQ(viewer.presentation.severeArms.load() - severeBefore, c.holdFor ? 1u : 0u);
        // The peak is not reset between cases, so it is only bounded from below.
        EXPECT_GE(viewer.peakDrawableWaitMs.load(), c.waitMs);
        const size_t shown = presenter->presentedCount();
        const uint64_t skippedBefore = viewer.skippedPresentations.load();
        if (c.suspendFor) {
            // Within the cooldown nothing is presented; after it (and any hold) again.
            clock->advanceMs(c.suspendFor - 1);
            EXPECT_FALSE(viewer.renderPixelBuffer(frame));
            EXPECT_EQ(viewer.skippedPresentations.load(), skippedBefore + 1);
            // The refused call was at now + 249. This step reaches now + 250 + holdFor, which is
            // past both deadlines: 1750 ms for the 600 ms case, whose hold ends at 1500. Without a
            // hold it lands exactly on the cooldown's end, so the deadline itself already lets a
            // picture through.
            clock->advanceMs(1 + c.holdFor);
        }
        EXPECT_TRUE(viewer.renderPixelBuffer(frame));
        // The count was taken after the slow picture, so exactly one more also proves that the
        // refused one never reached the presenter.
        EXPECT_EQ(presenter->presentedCount(), shown + 1);
    }
}

TEST_F(RenderStage, OcclusionHoldsPicturesBackExceptTheFirstAfterARecoveryKeyframe) {
    viewer.setRenderOccluded(true);
    clock->advanceMs(1000);  // past the arming's hold
    EXPECT_FALSE(viewer.renderPixelBuffer(frame));
    EXPECT_FALSE(viewer.renderPixelBuffer(frame));
    EXPECT_EQ(viewer.presentation.occlusionRejects.load(), 2u);
    EXPECT_EQ(presenter->presentedCount(), 0u);
    // A non-zero time here marks a freeze whose end still has to be shown, which lets a picture
    // through although the window is still occluded.
    viewer.freezeExitPendingSinceMs = clock->steadyMs() - 50;
    EXPECT_TRUE(viewer.renderPixelBuffer(frame));
    EXPECT_EQ(viewer.presentation.occludedOnCall.load(), 1u);
    EXPECT_EQ(presenter->presentedCount(), 1u);

    // Visible again: the gate holds presentation at least 250 ms more.
    viewer.freezeExitPendingSinceMs = 0;
    viewer.setRenderOccluded(false);
    // The clock has not moved since the window became visible, so only the hold can refuse this
    // picture.
    EXPECT_FALSE(viewer.renderPixelBuffer(frame));
    clock->advanceMs(400);
    EXPECT_TRUE(viewer.renderPixelBuffer(frame));
}

TEST_F(RenderStage, MissingDrawablesAreCountedInStreaksAndTheSummaryTakesEveryCounter) {
    viewer.emitPrimaryPresentationSummaryIfDue(clock->steadyMs());  // the first call only starts
    // The 250 ms wait must come last: it starts a cooldown, and a later call would be refused
    // before asking for a drawable, leaving fewer than 5 calls counted.
    presenter->scriptDrawables({{0, false}, {0, false}, {3, true}, {0, false}, {250, true}});
    for (int i = 0; i < 5; ++i) viewer.renderPixelBuffer(frame);
    auto& p = viewer.presentation;
    EXPECT_EQ(p.drawableCalls.load(), 5u);
    EXPECT_EQ(p.drawableNils.load(), 3u);
    // The first two misses make the peak of 2; the 3 ms drawable ends that streak, and the single
    // miss after it does not raise the peak.
    EXPECT_EQ(p.nilStreakPeak.load(), 2u);
    EXPECT_EQ(p.nilStreak.load(), 0u);
    // Misses are classed by their wait too: three of 0 ms and the one drawable of 3 ms make 4.
    EXPECT_EQ(p.waitBuckets[0].load(), 4u);
    EXPECT_EQ(p.waitBuckets[4].load(), 1u);
    EXPECT_EQ(viewer.skippedPresentations.load(), 3u);
    clock->advanceMs(4999);
    viewer.emitPrimaryPresentationSummaryIfDue(clock->steadyMs());
    EXPECT_EQ(p.drawableCalls.load(), 5u) << "not yet due";
    clock->advanceMs(1);
    viewer.emitPrimaryPresentationSummaryIfDue(clock->steadyMs());
    EXPECT_EQ(p.drawableCalls.load(), 0u);
    EXPECT_EQ(p.drawableNils.load(), 0u);
    EXPECT_EQ(p.waitBuckets[4].load(), 0u);
    EXPECT_EQ(p.lastSummaryMs.load(), clock->steadyMs());
    // The window's feedback keeps its own counters.
    EXPECT_EQ(viewer.skippedPresentations.load(), 3u);
}

TEST_F(RenderStage, TheOverlayCursorIsPlacedByItsHotspotAndHiddenWithTheUsersChoice) {
    viewer.setRenderViewSize(128, 96, 2.0);
    viewer.setOverlayCursor(OverlayCursorImage{10, 20, 5, 10, 1.0f, std::vector<uint8_t>(10 * 20 * 4, 255)});
    viewer.setOverlayCursorPosition(32, 24, true);
    ASSERT_TRUE(viewer.renderPixelBuffer(frame));
    auto shown = presenter->presented();
    ASSERT_TRUE(shown.back().cursorDrawn);
    // Frame 64 x 48 in 128 x 96: scale 2; the pointer at (64, 48), the hotspot 10 x 20 up-left.
    EXPECT_FLOAT_EQ(shown.back().cursorRect.x, 54);
    // The hotspot (5, 10) doubles to (10, 20), so the corner is (64 - 10, 48 - 20).
    EXPECT_FLOAT_EQ(shown.back().cursorRect.y, 28);
    EXPECT_FLOAT_EQ(shown.back().cursorRect.width, 20);
    // Shape and position stay set, so only the user's choice can hide the cursor in the next
    // picture.
    viewer.toggleShowRemoteCursor(false);
    ASSERT_TRUE(viewer.renderPixelBuffer(frame));
    EXPECT_FALSE(presenter->presented().back().cursorDrawn);
}

TEST_F(RenderStage, ThePausePictureIsSkippedWhileOccluded) {
    viewer.renderPauseOverlay();
    ASSERT_EQ(presenter->presentedCount(), 1u);
    EXPECT_TRUE(presenter->presented()[0].pausePicture);
    // Set directly, as setRenderOccluded would also arm the stability hold and the skip could then
    // come from either gate.
    viewer.presentation.occluded = true;
    const uint64_t skipped = viewer.skippedPresentations.load();
    viewer.renderPauseOverlay();
    EXPECT_EQ(presenter->presentedCount(), 1u);
    EXPECT_EQ(viewer.skippedPresentations.load(), skipped + 1);
}

// The window's threads write these while the render thread reads them: plain fields would be
// data races.
TEST(VideoPresentationState, FieldsSharedWithTheWindowAreAtomics) {
    ViewerController v;
    // These checks run at compile time: turning one of the fields into a plain type breaks the
    // build, even where no race would show up in a run.
    static_assert(std::is_same_v<decltype(v.presentation.occluded), std::atomic<bool>>);
    static_assert(std::is_same_v<decltype(v.presentation.stabilityHoldUntilMs), std::atomic<int64_t>>);
    static_assert(std::is_same_v<decltype(v.presentation.presentSuspendUntilMs), std::atomic<int64_t>>);
    static_assert(std::is_same_v<decltype(v.presentation.viewWidthPx), std::atomic<int32_t>>);
    static_assert(std::is_same_v<decltype(v.decodeStage().awaitKeyframe().decoderPoisoned), std::atomic<bool>>);
    static_assert(std::is_same_v<decltype(v.decodeStage().awaitKeyframe().softResyncActive), std::atomic<bool>>);
    // And they are used as such: the window flips occlusion while another thread reads it.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)v.presentation.occluded.load();
    });
    // The last pass has i = 999, which is odd, so the loop ends with the window visible, as
    // checked after the join.
    for (int i = 0; i < 1000; ++i) v.setRenderOccluded(i % 2 == 0);
    stop = true;
    // The reader uses v and stop by reference, so it must end before they go out of scope;
    // destroying a thread that is still joinable would also terminate the program.
    reader.join();
    EXPECT_FALSE(v.presentation.occluded.load());
}

}  // namespace
