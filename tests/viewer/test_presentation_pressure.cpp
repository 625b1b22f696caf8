// An extra-display window's presentation pressure on the manual clock: the stability gate (a
// drag burst arms once and coalesces the rest, severe waits suspend for 1.5 s or 5 s, a window
// visible again presents within 250 ms, the render thread's trim), and the no-progress watchdog
// (blocked and stalled presenters report pressure and the 45 / 30 fps peaks, a quiet source arms
// nothing, a stalled decoder asks for one "bounded-no-progress" keyframe per 1.5 s unless the
// session holds one in flight, and five seconds without progress arm the hard reset once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/switches.h"
#include "viewer/presentation_pressure.h"

using quorvin::platform::ScopedManualClock;
using quorvin::switches::ScopedSwitchOverride;
using quorvin::viewer::cadenceSuggestedFps;
using quorvin::viewer::NoProgressOutcome;
using quorvin::viewer::PresentationStabilityGate;
using quorvin::viewer::SubDisplayPresentation;
using Gate = PresentationStabilityGate;

TEST(PresentationStabilityGate, ADragBurstArmsOnceAndCoalescesTheRest) {
    ScopedManualClock clock;
    Gate gate("sub1");
    const int64_t t0 = clock->steadyMs();

    EXPECT_TRUE(gate.armTransition("window-move"));
    EXPECT_EQ(gate.suspendUntilMs(), t0 + 400);
    EXPECT_EQ(gate.transitionEpoch(), 1u);
    // Moves every 25 ms while the suspension runs fold into that one arm.
    for (int i = 1; i < 16; ++i) {
        clock->advanceMs(25);
        EXPECT_FALSE(gate.armTransition(i % 2 ? "window-move" : "window-resize")) << i;
    }
    EXPECT_EQ(gate.suspendUntilMs(), t0 + 400);
    EXPECT_EQ(gate.transitionEpoch(), 1u);
    // Once the suspension has run out the next move arms again, before 500 ms have passed.
    clock->advanceMs(25);  // t0 + 400
    EXPECT_TRUE(gate.armTransition("window-move"));
    EXPECT_EQ(gate.lastTransitionArmMs(), t0 + 400);

    // A suspension that outlasts 500 ms (a severe wait) still lets a transition arm through
    // every 500 ms, so the epoch marks each new burst.
    gate.armSevereWait(700);
    clock->advanceMs(499);
    EXPECT_FALSE(gate.armTransition("screen-change"));
    clock->advanceMs(1);
    EXPECT_TRUE(gate.armTransition("screen-change"));
    EXPECT_EQ(gate.transitionEpoch(), 3u);

    const Gate::Counters c = gate.takeCounters();
    EXPECT_EQ(c.transitionArms, 3u);
    EXPECT_EQ(c.transitionCoalescedArms, 16u);
    EXPECT_EQ(c.severeWaitArms, 1u);
    EXPECT_EQ(gate.counters(), Gate::Counters{});  // taken means reset

    // Each reason counts for its own cause.
    clock->advanceMs(2000);
    EXPECT_TRUE(gate.armTransition("space-change"));
    clock->advanceMs(500);
    EXPECT_TRUE(gate.armTransition("occlusion-change"));
    clock->advanceMs(500);
    EXPECT_TRUE(gate.armTransition("miniaturize"));
    const Gate::Counters d = gate.counters();
    EXPECT_EQ(d.spaceArms, 1u);
    EXPECT_EQ(d.occlusionArms, 1u);
    EXPECT_EQ(d.transitionArms, 1u);
}

TEST(PresentationStabilityGate, SevereWaitsSuspendLongerAndNeverShortenASuspension) {
    struct Case {
        int64_t waitMs;
        bool armed;
        int64_t suspendMs;
    };
    for (const Case& c : {Case{499, false, 0}, Case{500, true, 1500}, Case{2999, true, 1500}, Case{3000, true, 5000},
                          Case{60000, true, 5000}}) {
        ScopedManualClock clock;
        Gate gate("sub2");
        const int64_t now = clock->steadyMs();
        EXPECT_EQ(gate.armSevereWait(c.waitMs), c.armed) << c.waitMs;
        EXPECT_EQ(gate.suspendUntilMs(), c.armed ? now + c.suspendMs : 0) << c.waitMs;
        // A severe arm is no transition: it neither coalesces later moves nor moves the epoch.
        EXPECT_EQ(gate.transitionEpoch(), 0u);
        EXPECT_EQ(gate.lastTransitionArmMs(), 0);
        EXPECT_EQ(gate.lastArmMs(), c.armed ? now : 0);
    }

    ScopedManualClock clock;
    Gate gate("sub2");
    const int64_t now = clock->steadyMs();
    gate.armSevereWait(4000);
    gate.armSevereWait(600);
    gate.armTransition("window-move");
    EXPECT_EQ(gate.suspendUntilMs(), now + 5000);
    EXPECT_TRUE(gate.suspended(now + 4999));
    EXPECT_FALSE(gate.suspended(now + 5000));
}

TEST(PresentationStabilityGate, AWindowVisibleAgainPresentsWithin250Ms) {
    ScopedManualClock clock;
    Gate gate("sub1");
    gate.armSevereWait(3500);  // five seconds of suspension
    clock->advanceMs(100);
    gate.occlusionChanged(true);  // covered: the suspension stands
    const int64_t covered = clock->steadyMs();
    EXPECT_GT(gate.suspendUntilMs(), covered + 4000);
    EXPECT_EQ(gate.lastVisibleMs(), 0);

    clock->advanceMs(600);
    gate.occlusionChanged(false);
    const int64_t visible = clock->steadyMs();
    EXPECT_EQ(gate.lastVisibleMs(), visible);
    EXPECT_EQ(gate.suspendUntilMs(), visible + 250);
    EXPECT_TRUE(gate.suspended(visible + 249));
    EXPECT_FALSE(gate.suspended(visible + 250));
    EXPECT_EQ(gate.counters().occlusionArms, 2u);

    // Visible with no suspension in force: the occlusion arm itself lasts 250 ms, not 400.
    clock->advanceMs(2000);
    gate.occlusionChanged(false);
    EXPECT_EQ(gate.suspendUntilMs(), clock->steadyMs() + 250);
}

TEST(PresentationStabilityGate, TheTrimKeepsTheNewestPictureWhileSuspended) {
    ScopedManualClock clock;
    Gate gate("sub1");
    const int64_t now = clock->steadyMs();
    EXPECT_EQ(gate.trimCount(now, 4), 0u);  // open
    gate.armTransition("window-resize");
    EXPECT_EQ(gate.trimCount(now + 10, 4), 3u);
    EXPECT_EQ(gate.trimCount(now + 10, 1), 0u);
    EXPECT_EQ(gate.trimCount(now + 10, 0), 0u);
    EXPECT_EQ(gate.trimCount(now + 400, 3), 0u);  // over
    gate.countRefusal();
    const Gate::Counters c = gate.counters();
    EXPECT_EQ(c.gateDrops, 4u);
    EXPECT_EQ(c.gateSkips, 1u);
}

TEST(PresentationStabilityGate, SwitchedOffItNeverSuspends) {
    ScopedManualClock clock;
    ScopedSwitchOverride off("QUORVIN_VIEWER_PRESENTATION_STABILITY_GATE", "0");
    Gate gate("sub1");
    const int64_t now = clock->steadyMs();
    EXPECT_FALSE(gate.armTransition("window-move"));
    EXPECT_FALSE(gate.armSevereWait(5000));
    EXPECT_FALSE(gate.suspended(now));
    EXPECT_EQ(gate.trimCount(now, 4), 0u);
    EXPECT_EQ(gate.counters(), Gate::Counters{});
}

TEST(CadenceTiers, PeakWaitsMapToTheSuggestedRates) {
    struct Case {
        int64_t peak;
        int32_t fps;
    };
    for (const Case& c : {Case{0, 0}, Case{99, 0}, Case{100, 50}, Case{299, 50}, Case{300, 45}, Case{499, 45},
                          Case{599, 45}, Case{600, 30}, Case{5000, 30},
                          Case{quorvin::viewer::kUnboundedWaitMs, 0}}) {
        EXPECT_EQ(cadenceSuggestedFps(c.peak), c.fps) << c.peak;
    }
}

namespace {

// A window whose queues and progress times the test sets, and which records what the watchdog
// asked of the session.
class NoProgressWatchdog : public ::testing::Test {
protected:
    SubDisplayPresentation::Sources sources() {
        SubDisplayPresentation::Sources s;
        s.lastDecodeOutputMs = [this] { return lastDecode; };
        s.lastPresentOkMs = [this] { return lastPresent; };
        s.lastH264EnqueuedMs = [this] { return lastH264; };
        s.h264QueueLength = [this] { return h264Q; };
        s.renderQueueLength = [this] { return renderQ; };
        return s;
    }
    SubDisplayPresentation::Actions actions() {
        SubDisplayPresentation::Actions a;
        a.keyframeRequestSuppressed = [this](int display, const char* reason) {
            asked.push_back(std::to_string(display) + ":" + reason);
            return suppress;
        };
        a.requestKeyframe = [this](int display, const char* reason) {
            requests.push_back(std::to_string(display) + ":" + reason);
        };
        a.freezeEntered = [this](int64_t at) { freezes.push_back(at); };
        return a;
    }
    int64_t now() { return clock->steadyMs(); }
    NoProgressOutcome pass() { return window.evaluateSubNoProgress(now()); }

    ScopedManualClock clock;
    int64_t lastDecode = clock->steadyMs();
    int64_t lastPresent = clock->steadyMs();
    int64_t lastH264 = 0;
    size_t h264Q = 0, renderQ = 0;
    bool suppress = false;
    std::vector<std::string> asked, requests;
    std::vector<int64_t> freezes;
    SubDisplayPresentation window{2, sources(), actions()};
};

}  // namespace

TEST_F(NoProgressWatchdog, ABlockedPresenterReports45ThenAStalledOne30) {
    // Frames arrive and decode, but nothing has been presented for 800 ms; the presenter's
    // drawable waits peaked at 40 ms.
    clock->advanceMs(800);
    lastDecode = lastH264 = now() - 20;
    window.raisePresentWaitPeak(40);
    NoProgressOutcome o = pass();
    EXPECT_EQ(o.localPressureUntilMs, now() + 1500);
    EXPECT_EQ(window.localPressureUntilMs(), now() + 1500);
    EXPECT_EQ(window.presentWaitPeakMs(), 499);
    EXPECT_EQ(cadenceSuggestedFps(window.presentWaitPeakMs()), 45);
    EXPECT_FALSE(window.presenterStalled());
    EXPECT_TRUE(requests.empty());  // pressure never asks for a keyframe

    // 1700 ms: between the two stages nothing new is armed.
    clock->advanceMs(900);
    lastDecode = lastH264 = now() - 20;
    o = pass();
    EXPECT_EQ(o.localPressureUntilMs, 0);

    // 2500 ms without a present: 3 s of pressure and the 30 fps peak; stalled entered once.
    clock->advanceMs(800);
    lastDecode = lastH264 = now() - 20;
    o = pass();
    EXPECT_EQ(o.localPressureUntilMs, now() + 3000);
    EXPECT_TRUE(o.presenterStalledEntered);
    EXPECT_EQ(window.presentWaitPeakMs(), 2500);
    EXPECT_EQ(cadenceSuggestedFps(window.presentWaitPeakMs()), 30);
    clock->advanceMs(100);
    lastDecode = lastH264 = now() - 20;
    o = pass();
    EXPECT_TRUE(window.presenterStalled());
    EXPECT_FALSE(o.presenterStalledEntered);
    // The peak of a long stall is capped so the report still reads as the 30 fps tier.
    clock->advanceMs(6000);
    lastDecode = lastH264 = now() - 20;
    window.takePresentWaitPeak();
    window.raisePresentWaitPeak(40);
    pass();
    EXPECT_EQ(window.presentWaitPeakMs(), 5000);

    window.notePresented();
    EXPECT_FALSE(window.presenterStalled());
    EXPECT_TRUE(requests.empty());
}

TEST(NoProgressPressure, NeedsAPeakAndIsLeftToTheQueueOrTheKeyframeStage) {
    struct Case {
        const char* what;
        int64_t peak;
        size_t h264Q;
        int64_t sinceDecode;
        int64_t sinceH264;
        bool pressure;
    };
    for (const Case& c : {Case{"blocked with a peak", 40, 0, 20, 20, true},
                          Case{"blocked with a backlog, no frames", 40, 3, 20, 2000, true},
                          Case{"no peak", 31, 0, 20, 20, false},
                          Case{"encoded backlog", 40, 30, 20, 20, false},
                          Case{"stalled decoder, frames flowing", 40, 0, 1501, 20, false}}) {
        ScopedManualClock clock;
        SubDisplayPresentation::Sources s;
        const int64_t start = clock->steadyMs();
        clock->advanceMs(3000);
        const int64_t now = clock->steadyMs();
        s.lastDecodeOutputMs = [&] { return now - c.sinceDecode; };
        s.lastPresentOkMs = [&] { return now - 800; };
        s.lastH264EnqueuedMs = [&] { return now - c.sinceH264; };
        s.h264QueueLength = [&] { return c.h264Q; };
        SubDisplayPresentation w(1, s, {});
        w.raisePresentWaitPeak(c.peak);
        const NoProgressOutcome o = w.evaluateSubNoProgress(now);
        EXPECT_EQ(o.localPressureUntilMs > 0, c.pressure) << c.what;
        EXPECT_EQ(w.localPressureUntilMs() > start, c.pressure) << c.what;
    }
}

TEST_F(NoProgressWatchdog, AQuietSourceIsStarvedAndArmsNothing) {
    clock->advanceMs(1000);
    lastDecode = now() - 700;
    lastPresent = now() - 700;
    lastH264 = now() - 900;  // nothing received for 900 ms, nothing queued
    window.raisePresentWaitPeak(80);
    const NoProgressOutcome o = pass();
    EXPECT_TRUE(o.upstreamStarved);
    EXPECT_EQ(o.localPressureUntilMs, 0);
    EXPECT_EQ(window.localPressureUntilMs(), 0);
    EXPECT_FALSE(o.keyframeRequested);

    // Something queued is a backlog, not starvation.
    renderQ = 1;
    EXPECT_FALSE(pass().upstreamStarved);
}

TEST_F(NoProgressWatchdog, AStalledDecoderAsksForOneKeyframeEvery1501Ms) {
    lastH264 = now();
    // 1500 ms without decoder output: not yet.
    clock->advanceMs(1500);
    lastH264 = now() - 100;
    EXPECT_FALSE(pass().keyframeRequested);

    clock->advanceMs(1);
    lastH264 = now() - 100;
    NoProgressOutcome o = pass();
    EXPECT_TRUE(o.keyframeRequested);
    EXPECT_EQ(requests, (std::vector<std::string>{"2:bounded-no-progress"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"2:bounded-no-progress"}));
    EXPECT_EQ(freezes, (std::vector<int64_t>{now()}));

    // Every render pass (100 ms) until 1501 ms later asks nothing.
    for (int i = 0; i < 15; ++i) {
        clock->advanceMs(100);
        lastH264 = now() - 10;
        EXPECT_FALSE(pass().keyframeRequested) << i;
    }
    clock->advanceMs(1);
    lastH264 = now() - 10;
    EXPECT_TRUE(pass().keyframeRequested);
    EXPECT_EQ(requests.size(), 2u);

    // Frames that stopped coming (500 ms ago or more) ask nothing: the host is not sending.
    clock->advanceMs(1501);
    lastH264 = now() - 501;
    EXPECT_FALSE(pass().keyframeRequested);

    // A recovery keyframe in flight holds the request back, and the spacing does not start.
    suppress = true;
    lastH264 = now() - 10;
    o = pass();
    EXPECT_TRUE(o.keyframeSuppressed);
    EXPECT_FALSE(o.keyframeRequested);
    suppress = false;
    clock->advanceMs(100);
    lastH264 = now() - 10;
    EXPECT_TRUE(pass().keyframeRequested);
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(freezes.size(), 3u);
}

TEST_F(NoProgressWatchdog, FiveSecondsWithoutProgressArmTheHardResetOncePerStart) {
    clock->advanceMs(5000);
    EXPECT_FALSE(pass().hardResetArmed);
    clock->advanceMs(1);
    EXPECT_TRUE(pass().hardResetArmed);
    EXPECT_TRUE(window.hardResetArmed());
    clock->advanceMs(1000);
    EXPECT_FALSE(pass().hardResetArmed);

    // A presentation within the last 5 s keeps it disarmed after a new start.
    window.pipelineStarted();
    EXPECT_FALSE(window.hardResetArmed());
    lastPresent = now() - 100;
    EXPECT_FALSE(pass().hardResetArmed);
    lastPresent = now() - 5001;
    EXPECT_TRUE(pass().hardResetArmed);
}

TEST(SubDisplayPresentation, OcclusionIsStoredAndArmsTheGate) {
    ScopedManualClock clock;
    SubDisplayPresentation w(3, {}, {});
    w.windowOcclusionChanged(true);
    EXPECT_TRUE(w.windowOccluded());
    EXPECT_EQ(w.gate().counters().occlusionArms, 1u);
    clock->advanceMs(600);
    w.windowOcclusionChanged(false);
    EXPECT_FALSE(w.windowOccluded());
    EXPECT_EQ(w.gate().suspendUntilMs(), clock->steadyMs() + 250);

    // Pressure never shrinks by a shorter note.
    w.noteLocalPressure(clock->steadyMs() + 3000);
    w.noteLocalPressure(clock->steadyMs() + 1500);
    EXPECT_EQ(w.localPressureUntilMs(), clock->steadyMs() + 3000);
    w.notePresentBlocked();
    w.notePresentBlocked();
    EXPECT_EQ(w.presentBlocked(), 2u);
    w.pipelineStarted();
    EXPECT_EQ(w.presentBlocked(), 0u);
    EXPECT_EQ(w.localPressureUntilMs(), 0);
    // The gate keeps its values across a restart.
    EXPECT_EQ(w.gate().counters().occlusionArms, 2u);
}
