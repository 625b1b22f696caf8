// An extra-display window's presenter on the recording surface and a manual clock: the placement
// arithmetic and its geometry cache, the drawable-wait pressure (local pressure, cooldown, the
// severe arm), the occlusion and stability gates, and the summary's p95 estimate.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/switches.h"
#include "platform/video_presenter.h"
#include "viewer/sub_display_presenter.h"

using quorvin::platform::I420Picture;
using quorvin::platform::ManualClock;
using quorvin::platform::headless::RecordingPresenter;
using quorvin::viewer::subDestRect;
using quorvin::viewer::SubDisplayHooks;
using quorvin::viewer::SubDisplayPresenter;
using quorvin::viewer::SubDisplayStats;
using quorvin::viewer::SubRect;
using quorvin::viewer::SubViewGeometry;

namespace {

// One clock shared by every test here. It is never set back, so each case starts at whatever time
// the last one left and expected deadlines are written relative to now().
ManualClock gClock(2'000'000);
// The presenter takes a function that returns its clock, not a clock object, so this hands it
// gClock.
quorvin::platform::Clock& testClock() { return gClock; }

// Member order matters: the surface is opened from the recording presenter, and on destruction the
// presenter goes before the hooks, the stats and the surface it was given as a raw pointer.
struct PresenterFixture {
    std::shared_ptr<RecordingPresenter> recording = std::make_shared<RecordingPresenter>();
    std::unique_ptr<quorvin::platform::PresentationSurface> surface = recording->open(nullptr, nullptr, nullptr);
    SubDisplayStats stats;
    SubDisplayHooks hooks;
    std::unique_ptr<SubDisplayPresenter> presenter;
    std::shared_ptr<I420Picture> picture = std::make_shared<I420Picture>(1920, 1080);
    SubViewGeometry view{1000, 1000, 1.0};

    PresenterFixture() {
        stats.resetForStart(gClock.steadyMs());
        make();
    }
    // Builds a new presenter from the current hooks and switches. Tests call it again after
    // changing either. The stats live in the fixture, so their counts and deadlines carry over
    // from one presenter to the next.
    void make() {
        presenter = std::make_unique<SubDisplayPresenter>(4, stats, hooks, &testClock);
        presenter->setSurface(surface.get());
    }
    bool render() { return presenter->render(*picture, picture->width(), picture->height(), view); }
    int64_t now() const { return gClock.steadyMs(); }
};

}  // namespace

// The smaller of the two scales wins and the spare space is halved: 1920x1080 in 1000x1000 scales
// by 1000/1920, giving a height of 562.5 and a top margin of (1000 - 562.5) / 2 = 218.75. A zero
// or negative side, of the picture or of the drawable, gives an empty rectangle.
TEST(SubDisplayPlacement, PicturesAreFittedCentredWithTheirAspectKept) {
    struct Case {
        int w, h;
        double dw, dh;
        SubRect expected;
    };
    const Case cases[] = {
        {1920, 1080, 1000, 1000, {0, 218.75, 1000, 562.5}},
        {1080, 1920, 1000, 1000, {218.75, 0, 562.5, 1000}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1920, 1080, 0, 1000, {}},
        {0, 1080, 1000, 1000, {}},
        {1920, -1, 1000, 1000, {}},
    };
    for (const auto& c : cases) {
        const SubRect r = subDestRect(c.w, c.h, c.dw, c.dh);
        EXPECT_EQ(r, c.expected) << c.w << "x" << c.h << " in " << c.dw << "x" << c.dh;
    }
}

TEST(SubDisplayPresenter, TheViewportIsTheCachedPlacementAndAResizeChangesTheGeometryOnce) {
    PresenterFixture f;
    f.stats.geometryInReset = true;  // the decoder was just created
    ASSERT_TRUE(f.render());
    auto shown = f.recording->presented();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].placed);
    EXPECT_FLOAT_EQ(shown[0].dest.y, 218.75f);
    EXPECT_FLOAT_EQ(shown[0].dest.height, 562.5f);
    EXPECT_EQ(shown[0].view.widthPx, 1000);
    EXPECT_EQ(f.stats.geometryChanges.load(), 0u) << "a reset takes the geometry without a change line";
    EXPECT_TRUE(f.presenter->geometry().stable);

    ASSERT_TRUE(f.render());
    EXPECT_EQ(f.stats.geometryChanges.load(), 0u);
    // The window is resized: the first present at the new size changes the geometry, later
    // ones at that size do not.
    f.view = {1200, 600, 2.0};
    // Three presents at one new size tell a change counted once from one counted per picture.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.render());
    EXPECT_EQ(f.stats.geometryChanges.load(), 1u);
    EXPECT_EQ(f.presenter->geometry().drawableW, 1200);
    // The layer width is the pixel width divided by the view's scale: 1200 / 2.0 = 600.
    EXPECT_DOUBLE_EQ(f.presenter->geometry().layerW, 600);
    shown = f.recording->presented();
    // Now the height is the limit: a 16:9 picture 600 high is about 1066.7 wide, which leaves
    // about 66.7 on the left.
    EXPECT_FLOAT_EQ(shown.back().dest.x, (1200 - 600 * 16.0f / 9.0f) / 2);
    // A picture with no size leaves the cache alone.
    f.view = {0, 0, 1.0};
    f.recording->setSurfaceSize({0, 0});
    // The call still reports success; the width of 1200 checked next comes from the last picture
    // that had a size.
    EXPECT_TRUE(f.presenter->render(*f.picture, 0, 0, f.view));
    EXPECT_EQ(f.presenter->geometry().drawableW, 1200);
}

TEST(SubDisplayPresenter, LongDrawableWaitsRaisePressureCoolDownAndArmTheGateOnceSevere) {
    PresenterFixture f;
    std::vector<std::pair<int64_t, int64_t>> severe;
    f.hooks.armSevereWait = [&](int64_t now, int64_t waitMs) { severe.emplace_back(now, waitMs); };
    f.make();
    using Script = RecordingPresenter::DrawableScript;

    struct Case {
        const char* what;
        int64_t waitMs;
        bool pressure, cooldown, severe;
    };
    const Case cases[] = {
        {"31 ms: nothing", 31, false, false, false},
        {"32 ms: local pressure", 32, true, false, false},
        {"120 ms: pressure and cooldown", 120, true, true, false},
        {"600 ms: severe too", 600, true, true, true},
    };
    // All cases share one fixture. The 10 s step puts the previous case's pressure and cooldown in
    // the past, and zeroing the deadlines lets a case that raises neither be checked against 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gClock.advanceMs(10'000);
        f.stats.localPressureUntilMs = 0;
        f.stats.nextDrawableCooldownUntilMs = 0;
        f.stats.presentWaitPeakMs = 0;
        severe.clear();
        // One scripted drawable: how long the wait for it is reported to last, and whether it
        // arrives at all.
        f.recording->scriptDrawables({Script{c.waitMs, true}});
        // The scripted wait does not move gClock, so both deadlines count from this moment. For
        // 120 ms that is pressure until t + 1500 and cooldown until t + 250.
        const int64_t t = f.now();
        ASSERT_TRUE(f.render()) << "the picture waited for is still shown";
        EXPECT_EQ(f.stats.localPressureUntilMs.load(), c.pressure ? t + 1500 : 0);
        EXPECT_EQ(f.stats.nextDrawableCooldownUntilMs.load(), c.cooldown ? t + 250 : 0);
        EXPECT_EQ(f.stats.presentWaitPeakMs.load(), c.waitMs);
        EXPECT_EQ(severe.size(), c.severe ? 1u : 0u);
        if (c.cooldown) {
            // The next pictures are refused for 250 ms and counted as blocked.
            const uint32_t blocked = f.stats.presentBlockedCount.load();
            const size_t shown = f.recording->presentedCount();
            gClock.advanceMs(249);
            // At t + 249 the picture is refused before it reaches the surface, so the shown count
            // stays put; at t + 250 the cooldown is over, its end being exclusive.
            EXPECT_FALSE(f.render());
            EXPECT_EQ(f.stats.presentBlockedCount.load(), blocked + 1);
            EXPECT_EQ(f.recording->presentedCount(), shown);
            gClock.advanceMs(1);
            EXPECT_TRUE(f.render());
        }
    }
    // The severe line is logged once until a present succeeds; a missing drawable is no success.
    gClock.advanceMs(10'000);
    f.stats.presentSevereLogged = false;
    f.stats.lastSummaryEmitMs = f.now();  // no summary takes the counters meanwhile
    // A wait long enough to be severe that then yields no drawable, so the flag is set and no
    // present follows to clear it.
    f.recording->scriptDrawables({Script{700, false}});
    EXPECT_FALSE(f.render());
    EXPECT_TRUE(f.stats.presentSevereLogged.load());
    EXPECT_EQ(f.stats.consecutiveNilStreak.load(), 1u);
    EXPECT_EQ(f.stats.nextDrawableNilCount.load(), 1u);
    // Longer than the 250 ms cooldown the 700 ms wait started; otherwise the next picture would be
    // refused and could not end the streak.
    gClock.advanceMs(300);
    EXPECT_TRUE(f.render());
    EXPECT_FALSE(f.stats.presentSevereLogged.load());
    EXPECT_EQ(f.stats.consecutiveNilStreak.load(), 0u);
    // Success clears the current streak but not its peak.
    EXPECT_EQ(f.stats.consecutiveNilStreakPeak.load(), 1u);
}

TEST(SubDisplayPresenter, TheOcclusionAndStabilityGatesRefusePresentation) {
    PresenterFixture f;
    int64_t suspendUntil = 0;
    uint64_t skips = 0, drops = 0, epoch = 0;
    f.hooks.suspendUntilMs = [&] { return suspendUntil; };
    f.hooks.gateSkips = [&](uint64_t n) { skips += n; };
    f.hooks.gateDrops = [&](uint64_t n) { drops += n; };
    // Two reads never agree, so a presenter that compares the epoch across a presentation finds it
    // changed.
    f.hooks.transitionEpoch = [&] { return epoch++; };  // every read sees a new arm
    f.make();

    // Occluded with the gate on: nothing is drawn, every picture counts as dropped.
    f.stats.windowOccluded = true;
    EXPECT_FALSE(f.render());
    EXPECT_FALSE(f.render());
    EXPECT_EQ(f.stats.occludedRejectCount.load(), 2u);
    EXPECT_EQ(f.stats.renderFrameDrops.load(), 2);
    EXPECT_EQ(f.recording->presentedCount(), 0u);
    {
        // With the occlusion gate off it keeps presenting and counts the calls.
        quorvin::switches::ScopedSwitchOverride off("QUORVIN_VIEWER_OCCLUSION_GATE", "0");
        // The ever-changing epoch would refuse this picture too, so the hook is removed, and the
        // presenter is rebuilt while the override is in force.
        f.hooks.transitionEpoch = nullptr;
        f.make();
        EXPECT_TRUE(f.render());
        EXPECT_EQ(f.stats.occludedOnCallCount.load(), 1u);
    }
    f.stats.windowOccluded = false;

    // A suspension in force: refused, blocked, local pressure for 1500 ms.
    suspendUntil = f.now() + 400;
    const size_t shown = f.recording->presentedCount();
    EXPECT_FALSE(f.render());
    // Still 1 after two occluded refusals: those are counted in the stats and do not reach the
    // gate hooks.
    EXPECT_EQ(skips, 1u);
    EXPECT_EQ(drops, 1u);
    EXPECT_EQ(f.stats.localPressureUntilMs.load(), f.now() + 1500);
    gClock.advanceMs(400);
    // The suspension ends exactly at its deadline. Local pressure still has 1100 ms to run here,
    // so pressure alone does not refuse a picture.
    EXPECT_TRUE(f.render());
    EXPECT_EQ(f.recording->presentedCount(), shown + 1);

    // A transition arm racing the presentation: refused without pressure.
    f.hooks.transitionEpoch = [&] { return epoch++; };
    f.make();
    // Clears what the suspension left behind, so the 0 expected below shows that the epoch refusal
    // raised no pressure of its own.
    f.stats.localPressureUntilMs = 0;
    EXPECT_FALSE(f.render());
    EXPECT_EQ(skips, 2u);
    EXPECT_EQ(f.stats.localPressureUntilMs.load(), 0);
}

TEST(SubDisplayPresenter, TheSummaryEveryFiveSecondsEstimatesP95FromTheWaitHistogram) {
    using Script = RecordingPresenter::DrawableScript;
    struct Case {
        const char* what;
        int fast, slow;
        int64_t slowWaitMs;
        int64_t p95;
    };
    // Each case makes 100 calls. With 94 fast ones the 95th smallest wait is a slow one, and the
    // estimate is the figure for its bucket, 125, not the 60 ms measured. With 100 fast ones it is
    // 2. The slow wait stays below the 120 ms that starts a cooldown, which would refuse later
    // renders.
    const Case cases[] = {
        {"94 under 5 ms, 6 of 60 ms", 94, 6, 60, 125},
        {"all under 5 ms", 100, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture gives each case empty counters and a summary period of its own.
        PresenterFixture f;
        EXPECT_FALSE(f.presenter->emitSummaryIfDue(f.now())) << "the first call starts the period";
        std::vector<Script> script(static_cast<size_t>(c.fast), Script{1, true});
        script.insert(script.end(), static_cast<size_t>(c.slow), Script{c.slowWaitMs, true});
        f.recording->scriptDrawables(script);
        // The clock stands still throughout, so all 100 calls fall within one period.
        for (int i = 0; i < c.fast + c.slow; ++i) ASSERT_TRUE(f.render());
        gClock.advanceMs(4999);
        // The period is 5000 ms from the first call: not due at 4999, due 1 ms later.
        EXPECT_FALSE(f.presenter->emitSummaryIfDue(f.now()));
        gClock.advanceMs(1);
        const auto sum = f.presenter->emitSummaryIfDue(f.now());
        ASSERT_TRUE(sum);
        EXPECT_EQ(sum->calls, 100u);
        EXPECT_EQ(sum->p95ApproxMs, c.p95);
        EXPECT_EQ(sum->buckets[0], static_cast<uint32_t>(c.fast));
        EXPECT_EQ(sum->buckets[3], static_cast<uint32_t>(c.slow));
        EXPECT_EQ(sum->commitSamples, 100u);
        EXPECT_EQ(sum->singlePeakMs, c.slow ? c.slowWaitMs : 1);
        // Taken and reset.
        gClock.advanceMs(5000);
        const auto next = f.presenter->emitSummaryIfDue(f.now());
        // A period without calls still yields a summary, with zero calls and a p95 of 0.
        ASSERT_TRUE(next);
        EXPECT_EQ(next->calls, 0u);
        EXPECT_EQ(next->p95ApproxMs, 0);
    }
}
