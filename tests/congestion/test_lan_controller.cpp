// The pre-tier LAN controller inside a controller: its keyframe request and spacing, the
// pipeline grace, the viewer decode-queue cap and the content switch; and the signal rules and
// state table it runs on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "congestion/lan_state_machine.h"
#include "congestion/lan_test_peer.h"
#include "base/clock.h"

namespace quorvin {
namespace {

// The frame and packet counts are above zero so that the report is not taken for a zero period; a
// default CongestionFeedback plays that part in the grace test.
CongestionFeedback clean(int32_t decodeQueueDepth = 0) {
    CongestionFeedback fb;
    fb.framesOK = 30;
    fb.totalPackets = 600;
    fb.jitter = 1.0;
    fb.decodeQueueDepth = decodeQueueDepth;
    return fb;
}

class LanControllerTest : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The manual clock comes first so
    // that the controller lives wholly under it, and the peers come after the controller they
    // refer to.
    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    LanControllerTestPeer peer_{ctrl_};
    CongestionControllerTestPeer core_{ctrl_};

    int64_t now() { return clock_->steadyMs(); }
    // Time moves before the report is handled, so after a step now() is the time of that report,
    // and deadlines set between steps count from it.
    ControllerDecision step(const CongestionFeedback& fb, int64_t advanceMs = 500) {
        clock_->advanceMs(advanceMs);
        return ctrl_.handleFeedbackAndBuildDecision(fb);
    }
};

// The clock stands still during the loop, yet both the first and the third row send. The spacing
// is therefore measured from the last confirmed keyframe and not from the last request.
TEST_F(LanControllerTest, KeyframeRequestKeepsItsSpacingAfterAConfirmedKeyframe) {
    std::vector<std::string> sent;
    ctrl_.setKeyframeCallback([&](const std::string& reason) { sent.push_back(reason); });
    // This moves now() away from 0, so that a stamp computed as now() minus a small age is not
    // mistaken for 0, which means never confirmed.
    clock_->advanceMs(10000);

    struct Case {
        int64_t confirmedAgoMs;  // -1: never
        bool sent;
    };
    // The spacing is 2000 ms and its end is inclusive: 1999 is refused and 2000 is sent. The last
    // row confirms a keyframe at this very moment, which differs from never having had one.
    const Case cases[] = {{-1, true}, {1999, false}, {2000, true}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confirmedAgoMs);
        sent.clear();
        peer_.setLastConfirmedIdrMs(c.confirmedAgoMs < 0 ? 0 : now() - c.confirmedAgoMs);
        peer_.sendIdr("zero-frames");  // outside a step: straight to the callback
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
    }

    // Inside a step the request is captured into the decision instead.
    peer_.setLastConfirmedIdrMs(0);
    sent.clear();
    // The flag is set by hand to stand in for a running step, and is cleared again so that the WAN
    // check below runs outside a step.
    peer_.setStepRunning(true);
    peer_.sendIdr("self-heal");
    peer_.setStepRunning(false);
    EXPECT_TRUE(peer_.idrCaptured());
    EXPECT_TRUE(sent.empty());

    // A settled WAN session's keyframes are not the LAN step's.
    core_.setWanTierActive(true);
    // The confirmed stamp is still 0, so the spacing would let this request through; it is the
    // settled WAN state that stops it.
    core_.setStartupState(kStartupSettled);
    peer_.sendIdr("zero-frames");
    EXPECT_TRUE(sent.empty());
}

TEST_F(LanControllerTest, PipelineGraceIgnoresReports) {
    step(clean());
    step(clean());
    // The history must hold something first, or finding it empty later would prove nothing.
    ASSERT_EQ(peer_.feedbackHistorySize(), 2u);
    // The reports below arrive 500, 1000 and 2500 ms after this point, so the first two fall
    // inside the grace and the third outside it.
    peer_.setPipelineGraceUntil(now() + 2000);

    CongestionFeedback zero;
    ControllerDecision d = step(zero);
    EXPECT_FALSE(d.idr) << "a zero report inside the grace is not a zero period";
    EXPECT_EQ(ctrl_.lanStatus().zeroFrameCount, 0);

    CongestionFeedback lossy = clean();
    // Twenty failures would show up as loss if the report were counted; inside the grace the loss
    // must stay at exactly 0.
    lossy.fecFails = 20;
    d = step(lossy);
    EXPECT_EQ(peer_.feedbackHistorySize(), 0u) << "the old stream's history is dropped";
    EXPECT_EQ(ctrl_.lanStatus().loss1s, 0.0);
    EXPECT_FALSE(d.apply);

    step(zero, 1500);  // past the grace
    // The count is 1 and not 2, so the zero report from inside the grace was not carried over.
    EXPECT_EQ(ctrl_.lanStatus().zeroFrameCount, 1);
}

TEST_F(LanControllerTest, DecodeQueueCapKeepsTheLowerCapAndItsHold) {
    // Each step: decode-queue depth, time since the previous step, expected cap afterwards.
    struct Step {
        int32_t depth;
        int64_t advanceMs;
        int32_t cap;
    };
    // In time since the start: the queue is over its limit from 500, so the cap comes at 700 with
    // a hold to 2200. The depth-5 step at 800 moves the hold to 2300. The queue is clear from 900;
    // at 1900 the hold still runs, and at 2400 both conditions are met.
    const Step steps[] = {
        {8, 500, 0},     // over since now
        {8, 199, 0},     // 199 ms over: not yet
        {8, 1, 45},      // 200 ms: a deep queue caps at 45, held 1500 ms
        {5, 100, 45},    // a shallower queue keeps the lower cap
        {0, 100, 45},    // clear since now
        {0, 1000, 45},   // clear 1000 ms, but the hold (refreshed at the depth-5 step) runs out later
        {0, 500, 0},     // hold over and clear long enough: the cap goes
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "depth " << s.depth << " at +" << s.advanceMs);
        step(clean(s.depth), s.advanceMs);
        // A cap of 0 means that no cap is set.
        EXPECT_EQ(peer_.queueCapFps(), s.cap);
    }
}

TEST_F(LanControllerTest, WithTheContentSwitchOffTheEncodeCapStaysAtLeast30) {
    core_.setFpsCaps(30, 12);
    ctrl_.updateDdaStats(DdaStats{0.0, 0.0});
    // Twelve steps of 500 ms reach 6000 ms, by which time LanContentTest, with the switch on,
    // already sees the cap at 15.
    for (int i = 0; i < 12; ++i) {
        step(clean());
        EXPECT_EQ(ctrl_.lanStatus().contentMode, 0);
        EXPECT_GE(peer_.encodeFpsCap(), 30);
    }
}

// Only the part of the ratio above 1 is weighted: effective = 1 + (raw - 1) * weight. With a raw
// ratio of 3 the lowest weight, 0.1, gives 1.2 and full weight gives 3.
TEST_F(LanControllerTest, EffectiveRttRatioDiscountsRttRiseUnderLightOwnLoad) {
    core_.setRttState(10.0, 3.0, 0.0);
    EXPECT_DOUBLE_EQ(peer_.effectiveRttRatio(), 3.0) << "without a probe the raw ratio stands";
    core_.setProbedBandwidth(10e6);
    struct Case {
        double sentBps;
        double effective;
    };
    // load = sent / probed; weight 0.1 below 0.1, 1 from 0.5, linear between (never below 0.1)
    const Case cases[] = {{0.0, 1.2}, {0.5e6, 1.2}, {1.2e6, 1.2}, {3e6, 2.0}, {5e6, 3.0}, {9e6, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentBps);
        ctrl_.setSentRateBps(c.sentBps);
        EXPECT_NEAR(peer_.effectiveRttRatio(), c.effective, 1e-9);
    }
}

TEST_F(LanControllerTest, NetworkTypeChangeAppliesATierOnceTheRttSettles) {
    std::vector<std::string> tiers;
    ctrl_.setProfileCallback([&](const std::string& t) { tiers.push_back(t); });

    // The RTT is still moving: no change.
    std::vector<double> moving;
    // These samples average 100 ms, the same level as the settled set below, so it is their swing
    // alone that must hold back the change.
    for (int i = 0; i < 30; ++i) moving.push_back(i % 2 == 0 ? 40.0 : 160.0);
    peer_.setRttEchoes(100.0, 5.0, moving);
    ControllerDecision d = step(clean());
    // An index of -1 means that no tier is current.
    EXPECT_EQ(ctrl_.currentTierIndex(), -1);

    // Settled at a new level around 100 ms.
    std::vector<double> settled;
    // Twenty samples at the old 20 ms level are followed by sixty that cycle through 95, 100 and
    // 105 ms: a jump to a new level with only small movement around it.
    for (int i = 0; i < 80; ++i) settled.push_back(i < 20 ? 20.0 : 95.0 + (i % 3) * 5.0);
    peer_.setRttEchoes(100.0, 5.0, settled);
    d = step(clean());
    // The checks below describe the applied tier and have no meaning without one, so the test
    // stops here if none was chosen.
    ASSERT_GE(ctrl_.currentTierIndex(), 0);
    EXPECT_TRUE(ctrl_.wanTierActive());
    EXPECT_EQ(tiers.size(), 1u);
    EXPECT_TRUE(d.apply);
    EXPECT_EQ(d.applyReason, "NET_TYPE_CHANGE");
    EXPECT_EQ(peer_.rttHistorySize(), 54u) << "3 s of samples kept";
    EXPECT_EQ(peer_.rttSampleCount(), 54u);
    // The base is the lowest sample kept. Had any 20 ms sample survived the trim, the base would
    // be 20 and the ratio 5, and the new network would look heavily queued.
    EXPECT_DOUBLE_EQ(peer_.rttBase(), 95.0);
    EXPECT_DOUBLE_EQ(peer_.rttRatio(), 100.0 / 95.0);
    EXPECT_LE(ctrl_.currentBitrate(), 15000000.0) << "the same or a lower rate than before the change";
    EXPECT_EQ(ctrl_.lanStatus().netState, HEALTHY);
}

// The RTT samples are those of the settled change above, but here the point is that choosing a
// tier leaves no trace in the measured bandwidth.
TEST_F(LanControllerTest, NetworkTypeChangeWithoutAProbeInventsNoMeasuredRate) {
    std::vector<double> settled;
    for (int i = 0; i < 80; ++i) settled.push_back(i < 20 ? 20.0 : 95.0 + (i % 3) * 5.0);
    peer_.setRttEchoes(100.0, 5.0, settled);
    step(clean());
    ASSERT_GE(ctrl_.currentTierIndex(), 0) << "the change applied a tier";
    // The tier choice may assume a wide link, but nothing was measured: the RTT keeps its full
    // weight and no probe cap appears.
    EXPECT_EQ(core_.probedBandwidth(), 0.0);
    core_.setRttState(10.0, 10.5, 0.0);
    // An invented probe of 10e6 or more would put this load at 0.1 or less and shrink the ratio
    // from 10.5 to 1 + 9.5 * 0.1 = 1.95. Getting the full 10.5 back shows that none was stored.
    ctrl_.setSentRateBps(1e6);
    EXPECT_DOUBLE_EQ(peer_.effectiveRttRatio(), 10.5);
    EXPECT_EQ(ctrl_.computeLiveBudget().probeCap, kNoCap);
}

// A soft transition changes the current tier, its FEC and its frame rate and tells the profile
// callback, but it does not go through the apply callback.
TEST_F(LanControllerTest, SoftTransitionMakesATierCurrentWithoutAGrant) {
    std::vector<std::string> tiers;
    int applies = 0;
    ctrl_.setProfileCallback([&](const std::string& t) { tiers.push_back(t); });
    ctrl_.setApplyCallback([&](const EncoderOutput&, const std::string&) { ++applies; });
    ctrl_.applySoftTransition(9, 3e6);
    EXPECT_EQ(ctrl_.currentTierIndex(), 8) << "WAN-1 is never current: its row is WAN-2";
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-2");
    EXPECT_TRUE(ctrl_.wanTierActive());
    // The expected values are read from the configured row, so retuning the tier table does not
    // break this test.
    EXPECT_EQ(ctrl_.currentFecPercent(), cfg().stream.tiers[8].fecPercent);
    EXPECT_EQ(ctrl_.effectiveFps(), cfg().stream.tiers[8].fps);
    // Comparing the whole list checks the name and also that the callback ran exactly once.
    EXPECT_EQ(tiers, std::vector<std::string>{"WAN-2"});
    EXPECT_EQ(applies, 0);
    ctrl_.applySoftTransition(10, 0);
    EXPECT_EQ(ctrl_.currentTierIndex(), 8) << "out of range is ignored";
}

// This test builds its own controller because the content switch has to be on when the controller
// is constructed, while the fixture's is made with default switches.
TEST(LanContentTest, StaticAfterGraceAndInstantWakeOnInput) {
    platform::ScopedManualClock clock;
    CongestionSwitches switches;
    switches.contentFpsPolicy = true;
    CongestionController ctrl(switches);
    LanControllerTestPeer peer(ctrl);
    // Several samples are fed so that the average itself is low before the first report.
    for (int i = 0; i < 12; ++i) ctrl.updateDdaStats(DdaStats{0.0, 1.0});  // dirty average under 1 %

    // Time of each check (ms after the first report at 500), expected mode and encode cap.
    struct Check {
        int64_t atMs;
        int32_t mode;
        int32_t encodeCap;
    };
    // The grace runs from 500 to 5500, and idle time counts from its end. The cap goes from 30 to
    // 15, and then 15 - 15 = 0 is raised to the static rate of 5. STATIC follows at 5500 + 5000 =
    // 10500, so the frame rate falls well before the mode changes.
    const Check checks[] = {
        {500, 0, 30},     // content-aware init: the 5 s grace starts
        {5000, 0, 30},    // still in the grace
        {5500, 0, 30},    // idle since now
        {6000, 0, 15},    // decays 15 fps per 500 ms ...
        {6500, 0, 5},     // ... down to the static rate
        {10500, 1, 5},    // 5 s idle: STATIC
    };
    int64_t t = 0;
    for (const Check& c : checks) {
        SCOPED_TRACE(c.atMs);
        // Reports keep coming every 500 ms between checks too, because the decay and the idle
        // timer advance only when a report is handled.
        while (t < c.atMs) {
            clock->advanceMs(500);
            t += 500;
            ctrl.handleFeedbackAndBuildDecision(clean());
        }
        EXPECT_EQ(ctrl.lanStatus().contentMode, c.mode);
        EXPECT_EQ(peer.encodeFpsCap(), c.encodeCap);
    }

    // Input wakes it at once; the far link (RTT estimate 80 ms) ramps from 20 fps.
    clock->advanceMs(500);
    // The input is stamped with the current time before the report, so the very next step has to
    // see it.
    ctrl.setLastUserInputMs(clock->steadyMs());
    ctrl.handleFeedbackAndBuildDecision(clean());
    EXPECT_EQ(ctrl.lanStatus().contentMode, 3);
    EXPECT_EQ(peer.encodeFpsCap(), 20);
    clock->advanceMs(100);
    ctrl.handleFeedbackAndBuildDecision(clean());
    EXPECT_EQ(peer.encodeFpsCap(), 30) << "20 + 15 per 100 ms, up to 30";
}

// ---- The signal rules and the state table ----

const AdaptiveStreamingConfig& table() { return cfg().stream; }

// The three flags are judged separately and are not exclusive. Strong loss in the 5 s window
// raises congestion and stress while healthy stays true, since loss1s is still 0.
TEST(LanSignalsTest, SignalsFromLossRttQueueAndOneWayDelay) {
    struct Case {
        const char* label;
        LanSignalInputs in;
        bool congestion;
        bool stress;
        bool healthy;
    };
    auto with = [](auto f) {
        LanSignalInputs in;
        f(in);
        return in;
    };
    const Case cases[] = {
        {"clean", LanSignalInputs{}, false, false, true},
        {"0.6 % loss", with([](LanSignalInputs& in) { in.loss1s = in.loss5s = 0.006; }), false, true, false},
        {"strong loss", with([](LanSignalInputs& in) { in.loss5s = 0.008; }), true, true, true},
        {"rtt rise alone",
         with([](LanSignalInputs& in) {
             in.rttBaseMs = 10;
             in.rttTrendMs = 20;
             in.effRttRatio = 2.0;
         }),
         false, true, false},
        {"rtt rise with loss",
         with([](LanSignalInputs& in) {
             in.rttBaseMs = 10;
             // A trend of twice the base is stress but not congestion on its own; the next row
             // adds 0.6 % loss, and the two together are.
             in.rttTrendMs = 20;
             in.effRttRatio = 2.0;
             in.loss1s = 0.006;
         }),
         true, true, false},
        {"young queue is no evidence", with([](LanSignalInputs& in) { in.senderQueueAgeMs = 50; }), false, false, true},
        {"old queue with loss",
         with([](LanSignalInputs& in) {
             // The age has to exceed 50 ms: the row above stops at exactly 50 and raises nothing.
             // Even past that, an old queue needs a second sign, which is loss here and an
             // unhealthy sender in the next row.
             in.senderQueueAgeMs = 51;
             in.loss5s = 0.004;
         }),
         true, true, true},
        {"old queue and an unhealthy sender",
         with([](LanSignalInputs& in) {
             in.senderQueueAgeMs = 80;
             in.senderUnhealthy = true;
         }),
         true, true, true},
        {"flat one-way delay clears an RTT-only stress",
         with([](LanSignalInputs& in) {
             in.rttBaseMs = 10;
             in.rttTrendMs = 20;
             in.effRttRatio = 2.0;
             // The RTT values are those of the stress row above. A valid one-way delay trend of
             // only 1 ms says that no queue is building, so the stress is withdrawn.
             in.owdValid = true;
             in.owdTrendMs = 1.0;
         }),
         false, false, true},
        {"legacy rules",
         with([](LanSignalInputs& in) {
             // Under the older rules 0.8 % loss in both windows is only stress, while the default
             // rules call it congestion from the 5 s window alone.
             in.rttV2 = false;
             in.loss1s = 0.008;
             in.loss5s = 0.008;
         }),
         false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh memory for each row keeps streaks from leaking between rows, so every result
        // comes from a single step.
        LanSignalMemory memory;
        const LanSignals sig = computeLanSignals(c.in, memory, table());
        EXPECT_EQ(sig.congestion, c.congestion);
        EXPECT_EQ(sig.stress, c.stress);
        EXPECT_EQ(sig.healthy, c.healthy);
    }
}

// Evidence too weak for one step becomes congestion when it lasts. The memory is kept across the
// loop, and congestion must appear on the last step and not sooner.
TEST(LanSignalsTest, PersistentQueueAndLongRttOnlyStreakBecomeCongestion) {
    LanSignalMemory memory;
    LanSignalInputs queue;
    queue.senderQueueAgeMs = 120;
    for (int i = 1; i <= 3; ++i) {
        const LanSignals sig = computeLanSignals(queue, memory, table());
        EXPECT_EQ(sig.congestion, i == 3) << "the third old-queue step in a row corroborates: " << i;
    }

    // The second streak gets its own memory so that the old-queue steps above do not count towards
    // it.
    LanSignalMemory rtt;
    LanSignalInputs rise;
    rise.rttBaseMs = 10;
    rise.rttTrendMs = 20;
    // No loss or queue supports this rise, so it takes eight steps in a row, against three for the
    // old queue.
    rise.effRttRatio = 1.6;
    rise.utilisation = 0.35;
    for (int i = 1; i <= 8; ++i) {
        const LanSignals sig = computeLanSignals(rise, rtt, table());
        EXPECT_EQ(sig.congestion, i == 8) << i;
    }
}

TEST(LanStateMachineTest, Transitions) {
    LanSignals stress;
    stress.stress = true;
    // Copied from stress, so both flags are set, just as computeLanSignals reports them together
    // in the rows above.
    LanSignals congestion = stress;
    congestion.congestion = true;
    LanSignals healthy;
    healthy.healthy = true;
    LanSignals neither;
    LanSignals jitter = congestion;
    jitter.jitterRise = true;

    struct Step {
        const LanSignals* sig;
        double loss1s;
        int32_t state;
        const char* reason;
    };
    // Three stress steps leave HEALTHY and two congestion steps leave STRESSED. CONGESTED is left
    // after three steps without stress, and STRESSED for HEALTHY after five healthy steps in a
    // row. Each change moves a single level. The reason for entering CONGESTED is loss when loss1s
    // is 0.02 and RTT when it is 0.
    const Step steps[] = {
        {&stress, 0.0, HEALTHY, nullptr},
        {&stress, 0.0, HEALTHY, nullptr},
        {&stress, 0.0, STRESSED, "CONGESTION_RTT"},
        {&congestion, 0.0, STRESSED, nullptr},
        {&congestion, 0.02, CONGESTED, "CONGESTION_LOSS"},
        {&stress, 0.0, CONGESTED, nullptr},
        {&neither, 0.0, CONGESTED, nullptr},
        {&neither, 0.0, CONGESTED, nullptr},
        {&neither, 0.0, STRESSED, "RECOVERY_INCREASE"},
        {&jitter, 0.0, CONGESTED, "CONGESTION_RTT"},  // a jitter rise does not wait for a second step
        {&neither, 0.0, CONGESTED, nullptr},
        {&neither, 0.0, CONGESTED, nullptr},
        {&neither, 0.0, STRESSED, "RECOVERY_INCREASE"},
        {&healthy, 0.0, STRESSED, nullptr},
        {&healthy, 0.0, STRESSED, nullptr},
        {&neither, 0.0, STRESSED, nullptr},  // resets the healthy streak
        {&healthy, 0.0, STRESSED, nullptr},
        {&healthy, 0.0, STRESSED, nullptr},
        {&healthy, 0.0, STRESSED, nullptr},
        {&healthy, 0.0, STRESSED, nullptr},
        {&healthy, 0.0, HEALTHY, "RECOVERY_INCREASE"},
    };
    LanStateMachine sm;
    // A value other than 0 is set beforehand so that the reset on entering STRESSED can be seen.
    sm.cutCount = 4;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++i);
        const LanTransition t = stepLanStateMachine(sm, *s.sig, s.loss1s, table());
        EXPECT_EQ(sm.state, s.state);
        // A row without a reason expects no change, so a transition that comes a step early fails
        // as well as one that comes late.
        EXPECT_EQ(t.changed, s.reason != nullptr);
        if (s.reason != nullptr) {
            EXPECT_STREQ(t.reason, s.reason);
        }
        if (t.changed && sm.state == STRESSED) {
            EXPECT_EQ(sm.cutCount, 0) << "every STRESSED period has its own five cuts";
        }
    }

    // The bypass takes a new machine straight to CONGESTED, with no STRESSED stage and no streak
    // to wait for. It leaves the congestion streak at 1, as if one such step had been seen.
    LanStateMachine bypass;
    const LanTransition t = applyLossBypass(bypass);
    EXPECT_TRUE(t.changed);
    EXPECT_EQ(bypass.state, CONGESTED);
    EXPECT_EQ(bypass.congestionStreak, 1);
    EXPECT_STREQ(t.reason, "CONGESTION_BYPASS");
}

}  // namespace
}  // namespace quorvin
