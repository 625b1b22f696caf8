// The WAN feedback step on the manual clock: which single report is an emergency and which
// window of two is a judged downgrade, the frame rate a delay-only downgrade keeps, the floor
// tier that never moves down, the keyframe check that clears its in-flight stamp, the
// frame-rate bucket of a pinned tier, the re-probe of a long clean stretch with its two-answer
// upgrade, and the deadline-pacing rows a grant carries.
#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/wan_test_peer.h"
#include "base/clock.h"
#include "support/process_log.h"

namespace quorvin {
namespace {

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

CongestionFeedback report(int32_t fails = 0, int32_t ok = 30, int32_t late = 0, int32_t total = 600, int32_t drops = 0) {
    CongestionFeedback fb;
    fb.fecFails = fails;
    fb.framesOK = ok;
    fb.latePackets = late;
    fb.totalPackets = total;
    fb.frameDrops = drops;
    return fb;
}

class WanFeedbackTest : public testing::Test {
protected:
    explicit WanFeedbackTest(CongestionSwitches switches = CongestionSwitches{}) : ctrl_(switches) {
        ctrl_.setWanSwitches(WanSwitches{});
        test::ProcessLog::get().mark();
    }

    // A WAN session on `tier` whose startup has not settled; a 20 ms RTT at its base.
    void startOn(int tier) {
        ctrl_.setPathFamily(PathFamily::Wan);
        ctrl_.applyProfile(tier, 30e6);
        ctrl_.wanApplyCurrentTier("PROFILE_SELECT");
        peer_.setStartupState(kStartupWaitingInitialIdr);
        peer_.setRtt(20, 1.0);
    }
    ControllerDecision step(const CongestionFeedback& fb = report(), int64_t advanceMs = 500) {
        clock_->advanceMs(advanceMs);
        return ctrl_.handleFeedbackAndBuildDecision(fb);
    }
    int64_t now() { return clock_->steadyMs(); }
    std::string log() const {
        Logger::instance().flushNow();
        return test::ProcessLog::get().sinceMark();
    }

    platform::ScopedManualClock clock_;
    CongestionController ctrl_;
    WanPathTestPeer peer_{ctrl_};
};

// One report is enough for an emergency, but only by the bounds of its own moment.
TEST_F(WanFeedbackTest, EmergencyRulesJudgeTheNewestReportAlone) {
    struct Case {
        const char* name;
        CongestionFeedback fb;
        double rttRatio;
        bool inGrace;
        const char* reason;  // null: no move
    };
    const Case cases[] = {
        {"six drops, late 1 %, rtt ratio 1.5", report(0, 30, 10, 300, 6), 1.5, false, nullptr},
        {"six drops, rtt ratio 2.5", report(0, 30, 10, 300, 6), 2.5, false, "EMERGENCY_DROPS"},
        {"six drops, rtt ratio 4.5", report(0, 30, 10, 300, 6), 4.5, false, "EMERGENCY_RTT"},
        {"loss 12 %", report(12, 88), 1.0, false, "EMERGENCY_LOSS"},
        {"loss 12 % in the grace (bound 15 %)", report(12, 88), 1.0, true, nullptr},
        {"loss 20 % in the grace", report(20, 80), 1.0, true, "EMERGENCY_LOSS"},
        {"rtt ratio 4.5 in the grace (bound 5)", report(), 4.5, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionController ctrl{CongestionSwitches{}};
        WanPathTestPeer peer{ctrl};
        ctrl.setPathFamily(PathFamily::Wan);
        ctrl.applyProfile(3, 30e6);  // "WAN-7"
        peer.setRtt(20, 1.0);
        if (!c.inGrace) clock_->advanceMs(6000);
        test::ProcessLog::get().mark();
        peer.wanStep(c.fb, c.rttRatio, now());
        EXPECT_EQ(ctrl.currentTierIndex(), c.reason != nullptr ? 4 : 3);
        if (c.reason != nullptr) {
            EXPECT_NE(log().find(std::string("WAN EMERGENCY ") + c.reason + ":"), std::string::npos);
        }
    }
}

// A downgrade caused by delay alone lowers the bitrate and keeps the frame rate; one caused by
// loss takes the new row's frame rate.
TEST_F(WanFeedbackTest, DelayOnlyDowngradesKeepTheFrameRate) {
    struct Case {
        const char* reason;
        CongestionFeedback fb;
        double rttRatio;
        int reports;
        int fps;
    };
    const Case cases[] = {
        {"EMERGENCY_RTT", report(), 4.5, 1, 45},
        {"WAN_DOWNGRADE_RTT", report(), 2.5, 2, 45},
        {"WAN_DOWNGRADE", report(3, 97), 1.0, 2, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        CongestionController ctrl{CongestionSwitches{}};
        WanPathTestPeer peer{ctrl};
        ctrl.setPathFamily(PathFamily::Wan);
        ctrl.applyProfile(3, 30e6);  // "WAN-7", 45 fps; "WAN-6" below runs 30
        peer.setRtt(20, 1.0);
        clock_->advanceMs(6000);
        test::ProcessLog::get().mark();
        for (int i = 0; i < c.reports; ++i) {
            clock_->advanceMs(500);
            peer.wanStep(c.fb, c.rttRatio, now());
        }
        EXPECT_EQ(ctrl.currentTierName(), "WAN-6");
        EXPECT_EQ(ctrl.effectiveFps(), c.fps);
        EXPECT_EQ(ctrl.lastAppliedGrant().fps, static_cast<uint32_t>(c.fps));
        EXPECT_NE(log().find(std::string("WAN TIER CHANGE: WAN-7 → WAN-6 (") + c.reason + ")"), std::string::npos);
    }
}

TEST_F(WanFeedbackTest, TheFloorTierNeverMovesDownAndOneBadSampleIsNoDowngrade) {
    startOn(8);  // "WAN-2"
    clock_->advanceMs(6000);
    peer_.wanStep(report(50, 50), 6.0, now());
    clock_->advanceMs(500);
    peer_.wanStep(report(50, 50), 6.0, now());
    EXPECT_EQ(ctrl_.currentTierIndex(), 8);
    peer_.changeTier(+1, now(), "WAN_DOWNGRADE");
    EXPECT_EQ(ctrl_.currentTierIndex(), 8);
    EXPECT_NE(log().find("WAN tier at floor limit — no change (WAN_DOWNGRADE) [quality-floor=active]"), std::string::npos);

    // "WAN-7": a bad sample beside a clean one moves nothing.
    CongestionController ctrl{CongestionSwitches{}};
    WanPathTestPeer peer{ctrl};
    ctrl.setPathFamily(PathFamily::Wan);
    ctrl.applyProfile(3, 30e6);
    peer.setRtt(20, 1.0);
    clock_->advanceMs(6000);
    peer.wanStep(report(3, 97), 1.0, now());  // 3 % loss: bad
    clock_->advanceMs(500);
    peer.wanStep(report(0, 200), 1.0, now());  // 1 % over both: not bad
    EXPECT_EQ(ctrl.currentTierIndex(), 3);
}

// A viewer's repair request must not be refused as "a keyframe is in flight" for ever: the WAN
// step judges the controller's keyframe once, 500 ms on, and then forgets it.
TEST_F(WanFeedbackTest, AConfirmedKeyframeIsJudgedOnceSoRepairRequestsAreNotRefusedAsInFlight) {
    startOn(1);
    ctrl_.confirmIdrFired("fec");
    EXPECT_NE(peer_.keyframeInFlightMs(), 0);
    step();
    EXPECT_NE(peer_.keyframeInFlightMs(), 0) << "judged only after 500 ms";
    step(report(), 100);
    EXPECT_EQ(peer_.keyframeInFlightMs(), 0);
    EXPECT_EQ(peer_.idrFailCount(), 0) << "frames arrived: the keyframe worked";

    for (int i = 0; i < 140; ++i) step();  // 70 s of reports
    test::ProcessLog::get().mark();
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_EQ(log().find("gate=idr-in-flight"), std::string::npos);
}

// Once settled, a WAN session's repair keyframes are only de-duplicated: 50 ms apart.
TEST_F(WanFeedbackTest, ASettledSessionAuthorisesAViewerKeyframeEvery50Ms) {
    startOn(1);
    peer_.setStartupState(kStartupSettled);
    ctrl_.confirmIdrFired("fec");
    clock_->advanceMs(49);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    clock_->advanceMs(1);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec"));
}

TEST_F(WanFeedbackTest, AKeyframeThatBringsNoNewFramesCountsOneFailureOnce) {
    startOn(1);
    clock_->advanceMs(6000);
    // Frames arrive only as FEC repairs: nothing new decoded since the keyframe.
    CongestionFeedback stuck = report(0, 0);
    stuck.fecRecovers = 30;
    ctrl_.confirmIdrFired(nullptr);
    step(stuck, 600);
    EXPECT_EQ(peer_.idrFailCount(), 1);
    EXPECT_EQ(peer_.keyframeInFlightMs(), 0);
    step(stuck);
    step(stuck);
    EXPECT_EQ(peer_.idrFailCount(), 1) << "each keyframe is judged once";
    EXPECT_EQ(countOf(log(), "WAN IDR FAIL #1"), 1u);
}

class WanPinnedTierTest : public WanFeedbackTest, public testing::WithParamInterface<int> {
protected:
    static CongestionSwitches pinned(int tier) {
        CongestionSwitches s;
        s.forceTier = tier;
        return s;
    }
    WanPinnedTierTest() : WanFeedbackTest(pinned(GetParam())) {}
};

// A pinned tier does not move, so the frame-rate bucket follows the screen: a still screen drops
// to 30 fps 3 s after the content grace, one input raises it again 1.5 s later.
TEST_P(WanPinnedTierTest, AStillScreenDropsToThirtyFpsAndInputRaisesItAgain) {
    const int tier = 10 - GetParam();
    startOn(tier);
    const uint32_t tierFps = static_cast<uint32_t>(cfg().stream.tiers[static_cast<size_t>(tier)].fps);
    for (int i = 0; i < 20; ++i) ctrl_.updateDdaStats(DdaStats{0.0, 2.0});  // nothing moves on screen

    int64_t lowAt = 0;
    for (int i = 0; i < 40 && lowAt == 0; ++i) {
        step();
        if (ctrl_.wanFpsBucket() == 1) lowAt = now();
    }
    ASSERT_NE(lowAt, 0);
    EXPECT_EQ(ctrl_.effectiveFps(), 30);
    step();
    EXPECT_EQ(ctrl_.lastAppliedGrant().fps, 30u) << "the next grant carries it";
    EXPECT_EQ(ctrl_.currentTierIndex(), tier);

    const int64_t inputAt = now();
    int64_t highAt = 0;
    for (int i = 0; i < 10 && highAt == 0; ++i) {
        ctrl_.setLastUserInputMs(now());  // the user keeps working
        step();
        if (ctrl_.wanFpsBucket() == 0) highAt = now();
    }
    ASSERT_NE(highAt, 0);
    EXPECT_GE(highAt - inputAt, 1500);
    EXPECT_LE(highAt - inputAt, 2000);
    EXPECT_EQ(static_cast<uint32_t>(ctrl_.effectiveFps()), tierFps);
}

// "WAN-9" (60 fps) and "WAN-2" (24 fps): the low bucket is 30 fps on either.
INSTANTIATE_TEST_SUITE_P(Tiers, WanPinnedTierTest, testing::Values(9, 2));

// After a long clean stretch the step asks for a re-probe and holds every tier move until the
// answer; an answer suggesting a better tier counts only the second time in a row, and then the
// jump is limited by where the session stands ("WAN-4" may climb two rows).
TEST_F(WanFeedbackTest, ALongCleanStretchReprobesAndTwoBetterAnswersUpgradeByTheJumpLimit) {
    ctrl_.setPathFamily(PathFamily::Wan);
    ctrl_.setRttEstimateMs(20);
    // A start-up answer with 75 % of the datagrams: "WAN-3" and a settled probe.
    ctrl_.handleProbeResponseAndBuildDecision(12e6, 12e6, 150, 200, 30e6);
    ASSERT_EQ(ctrl_.currentTierName(), "WAN-3");
    ASSERT_EQ(ctrl_.probeState(), kProbeStateDone);

    const auto untilProbe = [&] {
        for (int i = 0; i < 80; ++i) {
            const ControllerDecision d = step();
            if (d.probe) return d;
        }
        return ControllerDecision{};
    };
    ControllerDecision d = untilProbe();
    ASSERT_TRUE(d.probe);
    EXPECT_EQ(d.probePhase, 1);
    EXPECT_TRUE(ctrl_.reprobeActive());
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-3");
    // Frozen until the answer, however clean the link.
    for (int i = 0; i < 30; ++i) step();
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-3");

    // First better answer ("WAN-9"): deferred.
    ctrl_.handleProbeResponseAndBuildDecision(12e6, 12e6, 200, 200, 30e6);
    EXPECT_FALSE(ctrl_.reprobeActive());
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-3");
    EXPECT_NE(log().find("WAN reprobe: upgrade DEFERRED WAN-3 → WAN-9 (consecutive=1, need 2)"), std::string::npos);

    // The clean link upgrades one row by itself ("WAN-4"), then asks again.
    d = untilProbe();
    ASSERT_TRUE(d.probe);
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-4");
    clock_->advanceMs(3000);  // past the last move's recovery cooldown
    ctrl_.handleProbeResponseAndBuildDecision(12e6, 12e6, 200, 200, 30e6);
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-6");
    EXPECT_NE(log().find("WAN reprobe: upgrade WAN-4 → WAN-6 (probe suggested WAN-9, jump=2 max=2 conf=100%)"),
              std::string::npos);
}

TEST_F(WanFeedbackTest, DeadlinePacingQualifiesOnlyTheTwoBestTiersAfterItsGrace) {
    struct Case {
        const char* name;
        int tier;
        int rttMs;
        double ratio;
        double loss5s;
        int64_t afterMs;
        bool enabled;
        uint32_t ratioPct, cls;
        const char* reason;
    };
    const Case cases[] = {
        {"WAN-8 is deferred", 2, 20, 1.0, 0.0, 3000, false, 85, 3, "low-tier-deferred"},
        {"WAN-9 within its grace", 1, 20, 1.0, 0.0, 1000, false, 0, 0, "session-grace"},
        {"critical pressure beats the grace", 1, 20, 1.0, 0.01, 1000, false, 85, 3, "critical-pressure"},
        {"an RTT of 120 ms is critical", 1, 120, 1.0, 0.0, 3000, false, 85, 3, "critical-pressure"},
        {"WAN-9 calm for 2 s", 1, 20, 1.0, 0.0, 2000, true, 50, 1, "p10-clean"},
        {"a drifting RTT never enables", 0, 40, 1.3, 0.0, 3000, false, 0, 0, "p10-not-yet-clean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionController ctrl{CongestionSwitches{}};
        WanPathTestPeer peer{ctrl};
        ctrl.setPathFamily(PathFamily::Wan);
        ctrl.applyProfile(c.tier, 30e6);
        peer.setRtt(c.rttMs, c.ratio);
        peer.setLoss(0.0, c.loss5s);
        ctrl.wanApplyCurrentTier("PROFILE_SELECT");
        clock_->advanceMs(c.afterMs);
        ctrl.wanApplyCurrentTier("WAN_STABLE");
        const auto p = ctrl.deadlinePacing();
        EXPECT_EQ(p.enabled, c.enabled);
        EXPECT_EQ(p.ratio, c.ratioPct);
        EXPECT_EQ(p.deadlineClass, c.cls);
        EXPECT_EQ(p.reason, c.reason);
        const EncoderOutput g = ctrl.lastAppliedGrant();
        EXPECT_EQ(g.deadline, c.enabled ? 1 : 0);
        EXPECT_EQ(g.deadlineRatio, c.ratioPct);
        EXPECT_EQ(g.strictDeadline, c.enabled && c.cls == 1 ? 1 : 0);
    }

    // Once enabled, the same drifting RTT keeps it on.
    startOn(1);
    clock_->advanceMs(2000);
    ctrl_.wanApplyCurrentTier("WAN_STABLE");
    ASSERT_TRUE(ctrl_.deadlinePacing().enabled);
    peer_.setRtt(40, 1.3);
    clock_->advanceMs(500);
    ctrl_.wanApplyCurrentTier("WAN_STABLE");
    EXPECT_TRUE(ctrl_.deadlinePacing().enabled);
    EXPECT_EQ(ctrl_.deadlinePacing().reason, "rtt-drift-hold");
}

}  // namespace
}  // namespace quorvin
