// The primary render stage at its own seam, with the recording headless presenter and the manual
// clock: the render thread presents the newest picture and drops the older ones, the first
// picture, presented keyframes and the freeze exit are reported once each, the presentation gates
// (occlusion, the cooldown after a slow drawable, the stability hold) hold pictures back, the
// summary takes its counters, the overlay cursor and the pause picture, and a stop ends the thread
// with nothing presented after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/video_presenter.h"
#include "viewer/decode_stage.h"
#include "viewer/glass_to_glass.h"
#include "viewer/media_counters.h"
#include "viewer/render_stage.h"

namespace {

using quorvin::platform::OverlayCursorImage;
using quorvin::platform::ScopedManualClock;
using quorvin::platform::headless::RecordingPresenter;
using quorvin::viewer::DecodeStage;
using quorvin::viewer::GlassToGlassMeter;
using quorvin::viewer::RenderStage;

// Generous for a loaded 2-core machine; the waits end as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(20);

bool waitFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A 64 x 48 picture whose luma tells it apart.
quorvin::platform::PicturePtr pictureWithLuma(uint8_t luma) {
    auto picture = std::make_shared<quorvin::platform::I420Picture>(64, 48);
    picture->fill(luma, 128, 128);
    return picture;
}

// A stage on the manual clock with a recording presenter open; its hook calls are recorded.
class RenderStageSeam : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::platform::installVideoPresenter(presenter);
        RenderStage::Hooks hooks;
        hooks.firstPicture = [this](int w, int h) {
            std::lock_guard<std::mutex> lock(mutex);
            firstPictures.emplace_back(w, h);
        };
        hooks.keyframePresented = [this] { ++keyframesPresented; };
        hooks.freezeExit = [this](long long holdMs) {
            std::lock_guard<std::mutex> lock(mutex);
            freezeExits.push_back(holdMs);
        };
        hooks.showCursor = [this] { return showCursor.load(); };
        hooks.presented = [this](uint16_t wireSeq, int64_t presentedNs) {
            std::lock_guard<std::mutex> lock(mutex);
            presentedReports.emplace_back(wireSeq, presentedNs);
        };
        stage = std::make_unique<RenderStage>(counters, glass, std::move(hooks));
        ASSERT_TRUE(stage->initRenderer(&surface, &device));
        frame.picture = std::make_shared<quorvin::platform::I420Picture>(64, 48);
        frame.width = 64;
        frame.height = 48;
    }
    void TearDown() override {
        stage.reset();
        quorvin::platform::installVideoPresenter(nullptr);
    }
    // One decoded picture from the decode thread.
    void push(uint16_t wireSeq, bool keyframe) {
        DecodeStage::Frame decoded;
        decoded.keyframe = keyframe;
        decoded.width = 64;
        decoded.height = 48;
        decoded.wireSeq = wireSeq;
        stage->push(decoded, pictureWithLuma(static_cast<uint8_t>(10 * (wireSeq + 1))), 1.0);
    }
    std::vector<std::pair<int, int>> firstPictureCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return firstPictures;
    }
    std::vector<long long> freezeExitCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return freezeExits;
    }
    std::vector<std::pair<uint16_t, int64_t>> presentedCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return presentedReports;
    }

    int surface = 0, device = 0;
    ScopedManualClock clock;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    quorvin::viewer::MediaCounters counters;
    GlassToGlassMeter glass;
    std::mutex mutex;
    std::vector<std::pair<int, int>> firstPictures;  // under mutex
    std::vector<long long> freezeExits;              // under mutex
    std::vector<std::pair<uint16_t, int64_t>> presentedReports;  // under mutex
    std::atomic<int> keyframesPresented{0};
    std::atomic<bool> showCursor{true};
    std::unique_ptr<RenderStage> stage;
    RenderStage::Picture frame;
};

TEST_F(RenderStageSeam, TheRenderThreadPresentsTheNewestPictureAndDropsTheOlderOnes) {
    // Nothing drains the queue yet: it keeps the newest three.
    for (uint16_t seq = 0; seq < 5; ++seq) push(seq, seq == 4);
    const auto queued = stage->queuedPictures();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued.front().wireSeq, 2);
    EXPECT_EQ(queued.back().wireSeq, 4);
    EXPECT_EQ(queued.back().decodedMs, clock->steadyMs());

    // The glass-to-glass meter learns the host's clock and the newest frame's stamp: presented
    // 20 ms after the host's wall clock said it left.
    const int64_t wall = clock->wallMs();
    ASSERT_TRUE(glass.noteHostClock(static_cast<uint64_t>(wall - 20), 5000.0, {clock->steadyMs(), wall}));
    glass.noteFrame(4, 5000.0, 1000, {clock->steadyMs(), wall});
    std::mutex sampleMutex;
    std::vector<GlassToGlassMeter::Sample> samples;
    glass.setSampleObserver([&](const GlassToGlassMeter::Sample& s) {
        std::lock_guard<std::mutex> lock(sampleMutex);
        samples.push_back(s);
    });

    stage->start();
    ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() >= 1 && stage->queued() == 0; }));
    ASSERT_TRUE(waitFor([&] { return keyframesPresented.load() == 1; }));
    auto shown = presenter->presented();
    ASSERT_EQ(shown.size(), 1u) << "only the newest of the queued pictures is drawn";
    EXPECT_EQ(shown[0].centreLuma, 50);
    EXPECT_EQ(firstPictureCalls(), (std::vector<std::pair<int, int>>{{64, 48}}));
    // The presented picture is reported by its wire sequence, stamped on the stage's clock; the
    // two dropped ones are not.
    ASSERT_TRUE(waitFor([&] { return presentedCalls().size() == 1; }));
    EXPECT_EQ(presentedCalls()[0], (std::pair<uint16_t, int64_t>{4, clock->steadyNs()}));
    {
        std::lock_guard<std::mutex> lock(sampleMutex);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].wireSeq, 4);
        EXPECT_DOUBLE_EQ(samples[0].glassMs, 20.0);
    }

    // A later P picture is presented too; neither the first-picture nor the keyframe report
    // comes again.
    push(5, false);
    ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() >= 2; }));
    EXPECT_EQ(presenter->presented()[1].centreLuma, 60);
    ASSERT_TRUE(waitFor([&] { return presentedCalls().size() == 2; }));
    EXPECT_EQ(presentedCalls()[1].first, 5);
    EXPECT_EQ(keyframesPresented.load(), 1);
    EXPECT_EQ(firstPictureCalls().size(), 1u);

    // A new connection's reset: the next picture is a first picture again.
    stage->resetPrimaryPresentationCounters();
    push(6, false);
    ASSERT_TRUE(waitFor([&] { return firstPictureCalls().size() == 2; }));
    EXPECT_TRUE(stage->stop());
    glass.setSampleObserver(nullptr);
}

TEST_F(RenderStageSeam, TheFreezeExitIsReportedOnceEvenThroughTheOcclusionGate) {
    stage->setRenderOccluded(true);
    clock->advanceMs(1000);  // past the arming's hold
    stage->setFreezeExitPending(clock->steadyMs() - 300);
    stage->start();

    push(0, true);
    ASSERT_TRUE(waitFor([&] { return !freezeExitCalls().empty(); }));
    EXPECT_EQ(freezeExitCalls(), std::vector<long long>{300});
    EXPECT_EQ(stage->freezeExitPendingSinceMs(), 0);
    EXPECT_EQ(presenter->presentedCount(), 1u) << "the repaired picture is shown though the window is occluded";

    // Still occluded, nothing pending: the next picture is held back and nothing is reported.
    const uint64_t skipped = stage->pressure().skippedPresentations.load();
    push(1, false);
    ASSERT_TRUE(waitFor([&] { return stage->pressure().skippedPresentations.load() == skipped + 1; }));
    EXPECT_EQ(presenter->presentedCount(), 1u);
    EXPECT_EQ(freezeExitCalls().size(), 1u);
    EXPECT_EQ(presentedCalls().size(), 1u) << "a picture held back is not reported as presented";
    EXPECT_EQ(stage->presentation().occlusionRejects.load(), 1u);
    EXPECT_TRUE(stage->stop());
}

TEST_F(RenderStageSeam, AStopEndsTheThreadAndNothingIsPresentedAfterIt) {
    stage->start();
    EXPECT_TRUE(stage->threadRunning());
    push(0, true);
    ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() == 1; }));

    // Asked to stop, the thread leaves at its next wake-up: a picture pushed now is never drawn.
    // The thread empties the queue as it ends, but it may already have ended on its own
    // wake-up before the push, which then stays queued like any push to a stopped stage.
    stage->requestStop();
    push(1, false);
    stage->wake();
    EXPECT_TRUE(stage->join());
    EXPECT_FALSE(stage->threadRunning());
    EXPECT_LE(stage->queued(), 1u);
    EXPECT_EQ(presenter->presentedCount(), 1u);
    stage->clearQueue();
    // Stopped: pushes only queue, and a second stop finds no thread.
    push(2, false);
    EXPECT_EQ(stage->queued(), 1u);
    EXPECT_FALSE(stage->stop());
    EXPECT_EQ(presenter->presentedCount(), 1u);
    EXPECT_EQ(stage->clearQueue(), 1u);

    // Released, there is no surface to present into.
    stage->releaseRendererSurface();
    EXPECT_EQ(stage->presenterSurface(), nullptr);
    EXPECT_EQ(presenter->surfacesAlive(), 0);
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
}

TEST_F(RenderStageSeam, AWindowTransitionHoldsPresentationAndArmingsCloseTogetherCoalesce) {
    auto& p = stage->presentation();
    stage->armPresentationStabilityGate("space-change");
    const int64_t armedAt = clock->steadyMs();
    EXPECT_EQ(p.stabilityHoldUntilMs.load(), armedAt + 400);
    clock->advanceMs(100);
    stage->armPresentationStabilityGate("resize");  // within 500 ms, while the hold lasts
    EXPECT_EQ(p.transitionCoalesced.load(), 1u);
    EXPECT_EQ(p.stabilityHoldUntilMs.load(), armedAt + 400) << "a coalesced arming does not extend the hold";

    clock->advanceMs(299);
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
    EXPECT_EQ(p.gateSkips.load(), 1u);
    EXPECT_EQ(stage->pressure().localPressureUntilMs.load(), clock->steadyMs() + 1500);
    clock->advanceMs(1);
    EXPECT_TRUE(stage->renderPixelBuffer(frame));
    EXPECT_EQ(presenter->presentedCount(), 1u);

    // Once the hold is over an arming counts again, by its cause.
    stage->armPresentationStabilityGate("move");
    EXPECT_EQ(p.spaceArms.load(), 1u);
    EXPECT_EQ(p.transitionArms.load(), 1u);
    EXPECT_EQ(p.stabilityArmCount.load(), 2u);
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
}

TEST_F(RenderStageSeam, SlowDrawablesSuspendReportPressureAndArmTheStabilityGate) {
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
    auto& p = stage->presentation();
    auto& pressure = stage->pressure();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock->advanceMs(10'000);  // past any earlier hold
        pressure.localPressureUntilMs = 0;
        p.presentSuspendUntilMs = 0;
        p.stabilityHoldUntilMs = 0;
        p.lastSummaryMs = clock->steadyMs();  // the summary would take the counters
        const uint64_t severeBefore = p.severeArms.load();
        presenter->scriptDrawables({{c.waitMs, true}});
        ASSERT_TRUE(stage->renderPixelBuffer(frame));
        const int64_t now = clock->steadyMs();
        EXPECT_EQ(p.presentSuspendUntilMs.load(), c.suspendFor ? now + c.suspendFor : 0);
        EXPECT_EQ(pressure.localPressureUntilMs.load(), c.pressure ? now + 1500 : 0);
        EXPECT_EQ(p.stabilityHoldUntilMs.load(), c.holdFor ? now + c.holdFor : 0);
        EXPECT_EQ(p.severeArms.load() - severeBefore, c.holdFor ? 1u : 0u);
        EXPECT_GE(pressure.peakDrawableWaitMs.load(), c.waitMs);
        const size_t shown = presenter->presentedCount();
        const uint64_t skippedBefore = pressure.skippedPresentations.load();
        if (c.suspendFor) {
            // Within the cooldown nothing is presented; after it (and any hold) again.
            clock->advanceMs(c.suspendFor - 1);
            EXPECT_FALSE(stage->renderPixelBuffer(frame));
            EXPECT_EQ(pressure.skippedPresentations.load(), skippedBefore + 1);
            clock->advanceMs(1 + c.holdFor);
        }
        EXPECT_TRUE(stage->renderPixelBuffer(frame));
        EXPECT_EQ(presenter->presentedCount(), shown + 1);
    }
}

TEST_F(RenderStageSeam, OcclusionHoldsPicturesBackExceptTheFirstAfterARecoveryKeyframe) {
    stage->setRenderOccluded(true);
    clock->advanceMs(1000);  // past the arming's hold
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
    EXPECT_EQ(stage->presentation().occlusionRejects.load(), 2u);
    EXPECT_EQ(presenter->presentedCount(), 0u);
    stage->setFreezeExitPending(clock->steadyMs() - 50);
    EXPECT_TRUE(stage->renderPixelBuffer(frame));
    EXPECT_EQ(stage->presentation().occludedOnCall.load(), 1u);
    EXPECT_EQ(presenter->presentedCount(), 1u);

    // Visible again: the gate holds presentation 250 ms more.
    stage->setFreezeExitPending(0);
    stage->setRenderOccluded(false);
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
    clock->advanceMs(400);
    EXPECT_TRUE(stage->renderPixelBuffer(frame));
}

TEST_F(RenderStageSeam, BecomingVisibleCutsARunningHoldShortButNeverLengthensOne) {
    auto& p = stage->presentation();
    struct Case {
        const char* what;
        int64_t holdFor;      // the hold running when the window is seen again, from now
        int64_t expectedFor;  // the hold after it, from now
    };
    const Case cases[] = {
        {"a severe wait's 1.5 s hold ends within 250 ms", 1500, 250},
        {"a catastrophic wait's 5 s hold too", 5000, 250},
        {"a hold ending sooner is left as it is", 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Covered long enough ago that the uncovering's own arming is coalesced with nothing.
        stage->setRenderOccluded(true);
        clock->advanceMs(10'000);
        const int64_t now = clock->steadyMs();
        p.lastArmMs = now;  // an arming just now: the uncovering's arming is coalesced
        p.stabilityHoldUntilMs = now + c.holdFor;
        stage->setRenderOccluded(false);
        EXPECT_FALSE(p.occluded.load());
        EXPECT_EQ(p.lastVisibleMs.load(), now);
        EXPECT_EQ(p.stabilityHoldUntilMs.load(), now + c.expectedFor);
    }
    // Uncovered with nothing coalescing it, the arming's 400 ms hold is cut to 250 ms as well.
    stage->setRenderOccluded(true);
    clock->advanceMs(10'000);
    p.stabilityHoldUntilMs = 0;
    stage->setRenderOccluded(false);
    const int64_t now = clock->steadyMs();
    EXPECT_EQ(p.stabilityHoldUntilMs.load(), now + 250);
    clock->advanceMs(249);
    EXPECT_FALSE(stage->renderPixelBuffer(frame));
    clock->advanceMs(1);
    EXPECT_TRUE(stage->renderPixelBuffer(frame));
}

// The host's cursor left the display this window shows (or came back, or moved) while the
// display's picture stays still: the picture on screen is drawn again with the cursor as it is
// now, without waiting for a new picture that may never come.
TEST_F(RenderStageSeam, TheCursorIsRedrawnOverTheStillPictureWhenItComesGoesOrMoves) {
    const auto cursorPresentations = [&](bool drawn) {
        size_t n = 0;
        for (const auto& p : presenter->presented()) n += (!p.pausePicture && p.cursorDrawn == drawn) ? 1 : 0;
        return n;
    };
    stage->setOverlayCursorPosition(32, 24, true);
    stage->start();
    push(0, true);
    ASSERT_TRUE(waitFor([&] { return cursorPresentations(true) == 1; }));

    stage->setOverlayCursorPosition(32, 24, false);  // on another display now
    ASSERT_TRUE(waitFor([&] { return cursorPresentations(false) >= 1; })) << "the cursor stays drawn over the picture";
    EXPECT_EQ(presenter->presented().back().centreLuma, 10) << "the same picture, drawn again";
    stage->setOverlayCursorPosition(40, 30, true);  // back on this display
    ASSERT_TRUE(waitFor([&] { return cursorPresentations(true) >= 2; }));
    const auto last = presenter->presented().back();
    EXPECT_TRUE(last.cursorDrawn);

    // Over the host-paused picture the last picture is not brought back by a cursor change.
    stage->renderPauseOverlay();
    stage->setOverlayCursorPosition(10, 10, true);
    push(1, false);
    ASSERT_TRUE(waitFor([&] { return presenter->presented().back().centreLuma == 20; }));
    const auto all = presenter->presented();
    size_t pauseAt = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].pausePicture) pauseAt = i;
    }
    for (size_t i = pauseAt + 1; i < all.size(); ++i) EXPECT_EQ(all[i].centreLuma, 20) << i;
    stage->stop();
}

TEST_F(RenderStageSeam, MissingDrawablesAreCountedInStreaksAndTheSummaryTakesEveryCounter) {
    stage->emitPrimaryPresentationSummaryIfDue(clock->steadyMs());  // the first call only starts
    presenter->scriptDrawables({{0, false}, {0, false}, {3, true}, {0, false}, {250, true}});
    for (int i = 0; i < 5; ++i) stage->renderPixelBuffer(frame);
    auto& p = stage->presentation();
    auto& pressure = stage->pressure();
    EXPECT_EQ(p.drawableCalls.load(), 5u);
    EXPECT_EQ(p.drawableNils.load(), 3u);
    EXPECT_EQ(p.nilStreakPeak.load(), 2u);
    EXPECT_EQ(p.nilStreak.load(), 0u);
    EXPECT_EQ(p.waitBuckets[0].load(), 4u);
    EXPECT_EQ(p.waitBuckets[4].load(), 1u);
    EXPECT_EQ(pressure.skippedPresentations.load(), 3u);
    clock->advanceMs(4999);
    stage->emitPrimaryPresentationSummaryIfDue(clock->steadyMs());
    EXPECT_EQ(p.drawableCalls.load(), 5u) << "not yet due";
    clock->advanceMs(1);
    stage->emitPrimaryPresentationSummaryIfDue(clock->steadyMs());
    EXPECT_EQ(p.drawableCalls.load(), 0u);
    EXPECT_EQ(p.drawableNils.load(), 0u);
    EXPECT_EQ(p.waitBuckets[4].load(), 0u);
    EXPECT_EQ(p.lastSummaryMs.load(), clock->steadyMs());
    // The window's feedback keeps its own counters.
    EXPECT_EQ(pressure.skippedPresentations.load(), 3u);
}

TEST_F(RenderStageSeam, TheOverlayCursorIsPlacedByItsHotspotAndHiddenWithTheUsersChoice) {
    stage->setRenderViewSize(128, 96, 2.0);
    stage->setOverlayCursor(OverlayCursorImage{10, 20, 5, 10, 1.0f, std::vector<uint8_t>(10 * 20 * 4, 255)});
    stage->setOverlayCursorPosition(32, 24, true);
    ASSERT_TRUE(stage->renderPixelBuffer(frame));
    auto shown = presenter->presented();
    ASSERT_TRUE(shown.back().cursorDrawn);
    // Frame 64 x 48 in 128 x 96: scale 2; the pointer at (64, 48), the hotspot 10 x 20 up-left.
    EXPECT_FLOAT_EQ(shown.back().cursorRect.x, 54);
    EXPECT_FLOAT_EQ(shown.back().cursorRect.y, 28);
    EXPECT_FLOAT_EQ(shown.back().cursorRect.width, 20);
    showCursor = false;
    ASSERT_TRUE(stage->renderPixelBuffer(frame));
    EXPECT_FALSE(presenter->presented().back().cursorDrawn);
}

TEST_F(RenderStageSeam, ThePausePictureIsSkippedWhileOccluded) {
    stage->renderPauseOverlay();
    ASSERT_EQ(presenter->presentedCount(), 1u);
    EXPECT_TRUE(presenter->presented()[0].pausePicture);
    EXPECT_EQ(presenter->presented()[0].pauseText, "Video paused by host");
    stage->presentation().occluded = true;
    const uint64_t skipped = stage->pressure().skippedPresentations.load();
    stage->renderPauseOverlay();
    EXPECT_EQ(presenter->presentedCount(), 1u);
    EXPECT_EQ(stage->pressure().skippedPresentations.load(), skipped + 1);
}

TEST_F(RenderStageSeam, APresenterThatCannotOpenLeavesNoSurface) {
    stage->releaseRendererSurface();
    presenter->setRefuseOpen(true);
    EXPECT_FALSE(stage->initRenderer(&surface, &device));
    EXPECT_EQ(stage->presenterSurface(), nullptr);
    presenter->setRefuseOpen(false);
    ASSERT_TRUE(stage->initRenderer(&surface, &device));
    EXPECT_EQ(presenter->openedOn().back(), (std::pair<void*, void*>{&surface, &device}));
}

// The window's threads write these while the render thread reads them: plain fields would be
// data races.
TEST(RenderStageState, FieldsSharedWithTheWindowAreAtomics) {
    using Presentation = RenderStage::Presentation;
    static_assert(std::is_same_v<decltype(Presentation::occluded), std::atomic<bool>>);
    static_assert(std::is_same_v<decltype(Presentation::stabilityHoldUntilMs), std::atomic<int64_t>>);
    static_assert(std::is_same_v<decltype(Presentation::presentSuspendUntilMs), std::atomic<int64_t>>);
    static_assert(std::is_same_v<decltype(Presentation::viewWidthPx), std::atomic<int32_t>>);
    // And they are used as such: the window flips occlusion while another thread reads it.
    quorvin::viewer::MediaCounters counters;
    GlassToGlassMeter glass;
    RenderStage stage(counters, glass, {});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)stage.presentation().occluded.load();
    });
    for (int i = 0; i < 1000; ++i) stage.setRenderOccluded(i % 2 == 0);
    stop = true;
    reader.join();
    EXPECT_FALSE(stage.presentation().occluded.load());
}

}  // namespace
