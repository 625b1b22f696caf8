// The controller record: reset defaults, the path-family rebind with its startup notices, the
// decision step's probe / deferral / take-back rules, and callbacks delivered outside the lock.
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "base/clock.h"

namespace quorvin {
namespace {

// Runs a real controller on a manual clock and checks what its public calls return, store and
// deliver to callbacks. The peer replaces the feedback step with a lambda and reads private state,
// so a test can raise a keyframe or a grant inside a step and see how the decision treats it. Time
// moves only when a test advances the clock, which lets due times and cooldowns be compared
// exactly. The clock is declared before the controller so that it is in place first and outlives
// it, and the peer comes last because it refers to the controller.
class ControllerTest : public testing::Test {
protected:
    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    CongestionControllerTestPeer peer_{ctrl_};

    int64_t now() { return clock_->steadyMs(); }
};

TEST_F(ControllerTest, ResetDefaultsAndGetters) {
    EXPECT_EQ(ctrl_.getLastVbvBufKbits(), 600);
    EXPECT_EQ(ctrl_.getLastScrollVbvKbits(), 0);
    EXPECT_EQ(ctrl_.effectiveFps(), 30);
    EXPECT_EQ(ctrl_.currentTierIndex(), -1);
    EXPECT_EQ(ctrl_.currentBitrate(), 15000000.0);
    EXPECT_EQ(ctrl_.rttEstimateMs(), 80);
    EXPECT_EQ(ctrl_.currentFecPercent(), 15);
    EXPECT_EQ(ctrl_.probeState(), kProbeStatePending);
    // The effective rate is the lower of the two caps, so 30 and 15 give 15. The probe test
    // further down uses 45 and 60 to get 45.
    peer_.setFpsCaps(30, 15);
    EXPECT_EQ(ctrl_.effectiveFps(), 15);

    // The state is changed first, so that the checks after reset() cannot pass merely because the
    // constructor's values were never touched.
    ctrl_.applyProfile(2, 8e6);
    ctrl_.setPathFamily(PathFamily::Wan);
    peer_.setStartupState(kStartupSettled);
    ctrl_.reset();
    EXPECT_EQ(ctrl_.currentTierIndex(), -1);
    EXPECT_FALSE(ctrl_.wanTierActive());
    EXPECT_EQ(ctrl_.getLastVbvBufKbits(), 600);
    EXPECT_EQ(ctrl_.lastAppliedGrant(), EncoderOutput{});
    EXPECT_EQ(ctrl_.startupState(), kStartupSettled) << "reset keeps the startup state";
    EXPECT_EQ(ctrl_.pathFamily(), PathFamily::Wan) << "reset keeps the path family";
}

TEST_F(ControllerTest, LogLinesAreCutAt511Characters) {
    const std::string longText(2000, 'x');
    const std::string line = formatControllerLogLine("reason=%s tail", longText.c_str());
    // The full text would be 7 + 2000 + 5 = 2012 characters. Cutting at 511 keeps the 7-character
    // prefix and 504 of the x's, and drops the tail.
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.substr(0, 7), "reason=");
    EXPECT_EQ(formatControllerLogLine("tier=%s", "WAN-9"), "tier=WAN-9");
    CongestionController::CLog("reason=%s", longText.c_str());  // must not overrun either
}

TEST_F(ControllerTest, DirtyHistoryKeepsTheTenNewest) {
    // The eleven readings run from 0.01 to 0.11, so the oldest, 0.01, has to fall out.
    for (int i = 1; i <= 11; ++i) ctrl_.updateDdaStats(DdaStats{i / 100.0, 3.0});
    const std::deque<double> history = peer_.dirtyHistory();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_DOUBLE_EQ(history.front(), 0.02);
    EXPECT_DOUBLE_EQ(history.back(), 0.11);
    ctrl_.reset();
    ctrl_.updateDdaStats(DdaStats{1.0, 0});
    // After a reset the average starts from 0.5 and a new reading weighs 0.3, so a reading of 1.0
    // gives 0.3 + 0.35 = 0.65.
    EXPECT_DOUBLE_EQ(peer_.dirtyAverage(), 0.3 * 1.0 + 0.7 * 0.5);
}

TEST_F(ControllerTest, PathFamilyOnlyLogsUnlessItFlipsAfterSettling) {
    std::vector<std::pair<int32_t, std::string>> notices;
    int applies = 0;
    ctrl_.setStartupNoticeCallback([&](int32_t s, const std::string& r) { notices.emplace_back(s, r); });
    ctrl_.setApplyCallback([&](const EncoderOutput&, const std::string&) { ++applies; });

    ctrl_.setPathFamily(PathFamily::Wan);              // first family
    ctrl_.setPathFamily(PathFamily::Wan);              // same family
    // The family really changes here, but startup is still in kStartupProbeRunning. That leaves
    // the settled state as the condition that holds the rebind back.
    ctrl_.setPathFamily(static_cast<PathFamily>(7));   // a flip, but not settled
    EXPECT_EQ(ctrl_.startupState(), kStartupProbeRunning);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(applies, 0);
    EXPECT_EQ(ctrl_.currentTierIndex(), -1);
}

TEST_F(ControllerTest, PostSettleFlipRebootstrapsAndDeliversNoticesOutsideTheLock) {
    std::vector<std::pair<int32_t, std::string>> notices;
    std::vector<std::string> applyReasons;
    std::vector<std::string> profiles;
    bool allOutsideLock = true;
    ctrl_.setStartupNoticeCallback([&](int32_t s, const std::string& r) {
        // The lock can be nested on one thread, so trying it from this thread would succeed even
        // while it is held; the question has to be put for other threads. The &= keeps a single
        // failure from being hidden by later callbacks.
        allOutsideLock &= peer_.lockFreeForOtherThreads();
        notices.emplace_back(s, r);
    });
    ctrl_.setApplyCallback([&](const EncoderOutput&, const std::string& reason) {
        allOutsideLock &= peer_.lockFreeForOtherThreads();
        applyReasons.push_back(reason);
    });
    ctrl_.setProfileCallback([&](const std::string& name) {
        allOutsideLock &= peer_.lockFreeForOtherThreads();
        profiles.push_back(name);
    });

    ctrl_.setPathFamily(PathFamily::Wan);
    // The rebind needs an earlier family, a settled startup and then a different family, so the
    // order of these calls matters.
    peer_.setStartupState(kStartupSettled);
    peer_.setProbedBandwidth(9.5e6);
    ctrl_.setRttEstimateMs(20);
    ctrl_.setPathFamily(static_cast<PathFamily>(2));

    EXPECT_EQ(ctrl_.startupState(), kStartupWaitingInitialIdr);
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-9");
    EXPECT_EQ(profiles, std::vector<std::string>{"WAN-9"});
    EXPECT_EQ(applyReasons, std::vector<std::string>{"PATH_FAMILY_REBIND"});
    // Comparing whole vectors checks order and count as well as content: the chosen profile is
    // announced once, and the rebind once after it.
    const std::vector<std::pair<int32_t, std::string>> expected = {{4, "profile-selected"},
                                                                    {5, "path-family-rebind"}};
    EXPECT_EQ(notices, expected);
    // The suppression runs for 5000 ms from the rebind. The comparison can be exact because the
    // clock stands still during the call.
    EXPECT_EQ(peer_.selfHealSuppressUntilMs(), now() + 5000);
    EXPECT_TRUE(allOutsideLock);
}

TEST_F(ControllerTest, CallbacksRaisedUnderTheLockRunAfterItIsReleased) {
    bool outside = false;
    bool sawTierFromCallback = false;
    ctrl_.setProfileCallback([&](const std::string&) {
        outside = peer_.lockFreeForOtherThreads();
        // The host's profile callback reads the controller again; it must see the new tier.
        sawTierFromCallback = ctrl_.currentTierIndex() == 3;
    });
    {
        // A host thread that holds the controller lock around several calls: nothing is
        // delivered until the outermost lock goes.
        CongestionController::Lock lk(ctrl_);
        // The call runs inside the outer lock, so it changes the tier at once but only queues the
        // callback.
        ctrl_.applyProfile(3, 0);
        EXPECT_FALSE(outside);
        EXPECT_FALSE(sawTierFromCallback);
    }
    // The closing brace above releases the outermost lock, and the queued callback runs there on
    // this thread, before this line is reached.
    EXPECT_TRUE(outside);
    EXPECT_TRUE(sawTierFromCallback);
}

TEST_F(ControllerTest, ThrowingCallbackDoesNotStopLaterOnes) {
    std::vector<std::string> seen;
    ctrl_.setProfileCallback([&](const std::string& name) {
        seen.push_back(name);
        throw std::runtime_error("host failed");
    });
    {
        CongestionController::Lock lk(ctrl_);
        // Both callbacks are queued under one lock and delivered together. Without a catch around
        // each one, the first throw would lose the second callback and escape into the code that
        // released the lock.
        ctrl_.applyProfile(3, 0);
        ctrl_.applyProfile(4, 0);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"WAN-7", "WAN-6"}));
}

// One step that captures a keyframe and a grant while a probe is requested.
TEST_F(ControllerTest, ProbeDefersTheKeyframeAndTakesTheGrantBack) {
    int callbackApplies = 0;
    ctrl_.setApplyCallback([&](const EncoderOutput&, const std::string&) { ++callbackApplies; });
    ctrl_.applyProfile(1, 9.5e6);
    ctrl_.wanApplyCurrentTier("PROFILE_SELECT");
    // A real grant has to be in place first, since the test later checks that this exact grant is
    // restored. The count of 1 is the baseline for showing that later grants bypass the callback.
    ASSERT_EQ(callbackApplies, 1);
    const EncoderOutput before = ctrl_.lastAppliedGrant();
    clock_->advanceMs(2000);  // past the structural cooldown
    const int64_t cooldownBefore = peer_.recoveryApplyCooldownUntilMs();

    int fpsCap = 45;
    // This stands in for the feedback step. What it asks for is captured into the decision being
    // built, so applyToEncoder does not reach the apply callback from here. The caps of 45 and 60
    // make the grant differ from the one already applied.
    peer_.setFeedbackStep([&](const CongestionFeedback&) {
        peer_.setFpsCaps(fpsCap, 60);
        ctrl_.applyToEncoder("WAN_DOWNGRADE");
        peer_.captureKeyframe("self-heal");
    });
    peer_.requestProbe();

    const ControllerDecision d = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_TRUE(d.probe);
    EXPECT_EQ(d.probePhase, 1);
    EXPECT_TRUE(d.deferred);
    EXPECT_FALSE(d.idr);
    EXPECT_EQ(d.idrReason, "self-heal");
    EXPECT_TRUE(d.burstSuppress);
    EXPECT_FALSE(d.apply);
    EXPECT_FALSE(d.quiet) << "the taken-back grant's cooldown is taken back too";
    EXPECT_EQ(callbackApplies, 1) << "a captured grant never reaches the callback";
    EXPECT_EQ(ctrl_.probeState(), kProbeStateRequested);
    EXPECT_TRUE(peer_.pendingIdr());
    // The deferred keyframe falls due 500 ms after this step, which is exactly how far the clock
    // is moved before the next one.
    EXPECT_EQ(peer_.pendingIdrDueMs(), now() + 500);
    EXPECT_EQ(peer_.pendingIdrReason(), "self-heal");
    // The recorded grant must go back to the old one. If the withdrawn grant stayed on record, the
    // same request in the next step would look unchanged and would not be applied.
    EXPECT_EQ(ctrl_.lastAppliedGrant(), before);
    EXPECT_EQ(peer_.recoveryApplyCooldownUntilMs(), cooldownBefore);

    // The probe is now running: the same captures go straight into the decision, and the grant
    // is judged against the one applied before the probe step.
    clock_->advanceMs(500);
    const ControllerDecision next = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_FALSE(next.probe);
    EXPECT_TRUE(next.idr);
    EXPECT_EQ(next.idrReason, "self-heal");
    EXPECT_TRUE(next.apply);
    EXPECT_EQ(next.applyReason, "WAN_DOWNGRADE");
    EXPECT_EQ(next.grant.fps, 45u);
    EXPECT_NE(next.grant, before);
    EXPECT_TRUE(next.quiet);
    EXPECT_EQ(next.quietReason, "recent-idr");
    EXPECT_EQ(callbackApplies, 1);
}

TEST_F(ControllerTest, QuietWindowsAndTheGovernorPath) {
    // Two quiet windows are open at once here. The post-probe one is reported first, and the other
    // shows only when the first has run out after 100 ms.
    peer_.setPostProbeQuietUntil(now() + 100);
    ctrl_.setRecoveryApplyCooldown("PROFILE_SELECT");
    ControllerDecision d = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_TRUE(d.quiet);
    EXPECT_EQ(d.quietReason, "post-probe");
    EXPECT_EQ(d.cadenceTrigger, "HealthyTick");
    EXPECT_EQ(d.cadenceBackoffS, 10);

    clock_->advanceMs(200);
    d = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_EQ(d.quietReason, "recent-idr");
    // The clock is now 200 + 1300 = 1500 ms past the start of the cooldown, which is enough for it
    // to have ended.
    clock_->advanceMs(1300);
    d = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_FALSE(d.quiet);

    // A settled WAN session goes to the governor; the feedback step does not run.
    bool feedbackStepRan = false;
    peer_.setFeedbackStep([&](const CongestionFeedback&) { feedbackStepRan = true; });
    ctrl_.applyProfile(4, 0);
    peer_.setStartupState(kStartupSettled);
    // The probe is requested although the session is settled, so that a false d.probe shows the
    // request being ignored and not merely absent.
    peer_.requestProbe();
    d = ctrl_.handleFeedbackAndBuildDecision(CongestionFeedback{});
    EXPECT_FALSE(feedbackStepRan);
    EXPECT_FALSE(d.probe) << "only the governor may ask for a probe once settled";
}

TEST_F(ControllerTest, StepSeesSanitisedViewerCounts) {
    CongestionFeedback seen;
    peer_.setFeedbackStep([&](const CongestionFeedback& fb) { seen = fb; });
    CongestionFeedback hostile;
    hostile.fecFails = -7;
    hostile.fecRecovers = std::numeric_limits<int32_t>::max();
    hostile.framesOK = 30;
    // NaN compares false with everything, so limiting by ordinary comparisons can let it through.
    // It would then spread into whatever average it is added to.
    hostile.jitter = std::numeric_limits<double>::quiet_NaN();
    hostile.latePackets = std::numeric_limits<int32_t>::min();
    hostile.totalPackets = 900;
    ctrl_.handleFeedbackAndBuildDecision(hostile);
    EXPECT_EQ(seen.fecFails, 0);
    // Counts are limited at both ends: negative ones become 0 and huge ones stop at 1000000.
    // Ordinary values such as 30 and 900 pass unchanged.
    EXPECT_EQ(seen.fecRecovers, 1000000);
    EXPECT_EQ(seen.framesOK, 30);
    EXPECT_EQ(seen.jitter, 0.0);
    EXPECT_EQ(seen.latePackets, 0);
    EXPECT_EQ(seen.totalPackets, 900);
}

TEST_F(ControllerTest, IngestionKeepsLossAndLateRatiosInRange) {
    const int64_t t0 = now();
    CongestionFeedback fb;
    // Three counts of 2147483647 add up to more than an int32_t can hold, so a plain 32-bit sum
    // would overflow. Because they are equal, failures make up one third of the total whatever
    // limit is put on them.
    fb.fecFails = std::numeric_limits<int32_t>::max();
    fb.fecRecovers = std::numeric_limits<int32_t>::max();
    fb.framesOK = std::numeric_limits<int32_t>::max();
    fb.latePackets = 5000;
    fb.totalPackets = 10;  // more late packets than packets: a lying or buggy viewer
    fb.jitter = 4.0;
    for (int i = 0; i < 4; ++i) peer_.ingest(fb, t0 + i * 500);
    EXPECT_GE(peer_.loss1s(), 0.0);
    EXPECT_LE(peer_.loss1s(), 1.0);
    EXPECT_NEAR(peer_.loss1s(), 1.0 / 3.0, 1e-9);
    // The raw ratio would be 5000 / 10 = 500, so this holds only if the ratio is limited to 1.
    EXPECT_LE(peer_.lateAverage(), 1.0);
    EXPECT_DOUBLE_EQ(peer_.jitterBaseline(), 4.0);

    CongestionFeedback negative;
    negative.fecFails = -100;
    negative.framesOK = 10;
    negative.latePackets = -3;
    negative.totalPackets = 10;
    ctrl_.reset();
    // Taken as they stand, these counts would give -100 / (-100 + 10), about 1.11, as loss and -3
    // / 10 as the late ratio. Negative counts must therefore become 0 before anything is divided.
    peer_.ingest(negative, t0 + 20000);
    EXPECT_EQ(peer_.loss1s(), 0.0);
    EXPECT_EQ(peer_.loss5s(), 0.0);
    EXPECT_EQ(peer_.lateAverage(), 0.0);
}

}  // namespace
}  // namespace quorvin
