// The controller's side of keyframe recovery on a manual clock: authorising viewer requests with
// the recovery hold and distress overrides, fired keyframes, the storm guard, the freeze mask
// (with its lapse) and the pipeline reset.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "congestion/recovery_fixture.h"
#include "congestion/recovery_test_peer.h"
#include "base/clock.h"
#include "support/process_log.h"

namespace quorvin {
namespace {

class RecoveryControllerTest : public RecoveryFixture {
protected:
    CongestionControllerTestPeer core_{ctrl_};
};

// ---- Authorisation ----

TEST_F(RecoveryControllerTest, NormalModeGatesInOrder) {
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "never a keyframe before: min interval passed";

    ctrl_.confirmIdrFired("fec");
    advance(400);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "in flight";
    EXPECT_NE(log().find("gate=idr-in-flight elapsed=400ms distress=0"), std::string::npos);

    peer_.clearIdrInFlight();
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "recovery-apply cooldown (1500 ms)";
    EXPECT_NE(log().find("gate=recent-idr-cooldown remaining=1100ms"), std::string::npos);

    advance(1100);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "min interval (2000 ms)";
    EXPECT_NE(log().find("gate=min-interval remaining=500ms"), std::string::npos);
    advance(500);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec"));

    peer_.setPendingIdr(true, now() + 300, "quality-refresh");
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("gate=idr-pending pending=quality-refresh eta=300ms distress=0"), std::string::npos);
    peer_.setPendingIdr(false, 0, "quality-refresh");

    peer_.setStartupState(kStartupRebootstrap);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr(nullptr));
    EXPECT_NE(log().find("EXTERNAL-IDR suppress: reason=viewer-soft-resync gate=startup-pending-route"),
              std::string::npos)
        << "a null reason is judged as viewer-soft-resync";
}

TEST_F(RecoveryControllerTest, FixedQualityModeOnlyDeduplicates) {
    peer_.setWanTierActive(true);
    peer_.setStartupState(kStartupSettled);
    ctrl_.confirmIdrFired("self-heal");
    advance(30);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("gate=lock-simplify-cooldown remaining=20ms"), std::string::npos);
    advance(20);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "in flight and cooldown do not matter here";
    peer_.setPendingIdr(true, now() - 10, "reprobe-structural");
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("pending=reprobe-structural eta=0ms (lock-simplify)"), std::string::npos);
}

TEST_F(RecoveryControllerTest, DistressHoldOverridesAKeyframeInFlightAtMostOncePerSecond) {
    ctrl_.confirmIdrFired("fec");  // a keyframe in flight from here on
    advance(600);

    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync")) << "one request is no distress";
    EXPECT_EQ(peer_.recoveryHoldUntilMs(), 0);

    advance(1000);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync")) << "the hold starts at the second";
    EXPECT_EQ(peer_.recoveryHoldUntilMs(), now() + 5000);
    EXPECT_NE(log().find("RECOVERY-HOLD enter: reason=viewer-distress count=2 span=1000ms ttl=5000ms"),
              std::string::npos);
    EXPECT_NE(log().find("prev=idr-in-flight elapsed=1600ms override#1"), std::string::npos);

    advance(500);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync")) << "not twice within 1000 ms";
    EXPECT_NE(log().find("RECOVERY-HOLD extend: count=3 new-ttl=5000ms"), std::string::npos);

    advance(500);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync"));
    EXPECT_EQ(peer_.recoveryHoldOverrides(), 2);

    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec")) << "only soft-resync requests are distress";

    // The hold ends with its time-to-live, noticed by the next request.
    advance(5000);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("RECOVERY-HOLD exit: reason=ttl duration=6000ms overrides=2"), std::string::npos);
    EXPECT_EQ(peer_.recoveryHoldUntilMs(), 0);
    EXPECT_EQ(peer_.recoveryHoldOverrides(), 0);
}

TEST_F(RecoveryControllerTest, DistressOverridesTheCooldownAndMinInterval) {
    ctrl_.confirmIdrFired("fec");
    peer_.clearIdrInFlight();
    ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync");
    advance(200);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync"));
    EXPECT_NE(log().find("prev=recent-idr-cooldown remaining=1300ms override#1"), std::string::npos);
    advance(1500);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync"));
    EXPECT_NE(log().find("prev=min-interval remaining=300ms override#2"), std::string::npos);
    advance(300);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("viewer-soft-resync"));
    EXPECT_NE(log().find("EXTERNAL-IDR allow: reason=viewer-soft-resync distress=1"), std::string::npos);
}

TEST_F(RecoveryControllerTest, ViewerReasonsAreLoggedCleanedAndCut) {
    const std::string forged = "fec\n2026-12-15 00:00:00 [1] Host: " + std::string(200, 'A');
    ctrl_.authorizeExternalRecoveryIdr(forged.c_str());
    const std::string text = log();
    EXPECT_EQ(text.find("\n2026-12-15 00:00:00 [1] Host"), std::string::npos) << "no forged record";
    EXPECT_NE(text.find("reason=fec?2026-12-15"), std::string::npos);
    EXPECT_EQ(text.find(std::string(60, 'A')), std::string::npos) << "cut to a bounded length";

    ctrl_.notifyViewerFreezeEnter("viewer\r\n", std::string(80, 'c').c_str(), 1);
    EXPECT_EQ(peer_.freezeSource(), "viewer??");
    EXPECT_EQ(peer_.freezeCause(), std::string(31, 'c'));
}

// ---- Fired keyframes ----

TEST_F(RecoveryControllerTest, ConfirmIdrFiredStampsAndSuppresses) {
    struct Case {
        const char* reason;
        int64_t suppressMs;  // 0: no suppression
        bool recoverySignal;
    };
    const std::vector<Case> cases = {
        {"viewer-soft-resync", 3000, true},
        {"zero-frames", 3000, false},
        {"display-switch", 5000, false},
        {"decoder-error", 5000, true},
        {"self-heal", 0, false},
    };
    for (const Case& c : cases) {
        CongestionController ctrl{CongestionSwitches{}};
        RecoveryControllerTestPeer peer{ctrl};
        peer.setCadenceBackoff(2, 12345);
        ctrl.confirmIdrFired(c.reason);
        const int64_t t = now();
        EXPECT_EQ(peer.lastConfirmedIdrMs(), t) << c.reason;
        EXPECT_EQ(peer.idrSentMs(), t) << c.reason;
        EXPECT_EQ(peer.recoveryApplyCooldownUntilMs(), t + 1500) << c.reason;
        EXPECT_EQ(peer.selfHealSuppressUntilMs(), c.suppressMs ? t + c.suppressMs : 0) << c.reason;
        EXPECT_EQ(ctrl.lastViewerRecoverySignalMs(), c.recoverySignal ? t : 0) << c.reason;
        EXPECT_EQ(peer.selfHealEpisodeEndMs(), c.recoverySignal ? t + 4000 : 0) << c.reason;
        EXPECT_EQ(ctrl.stormGuardUntilMs(), c.recoverySignal ? t + 2000 : 0) << c.reason;
        const bool selfHeal = std::string(c.reason) == "self-heal";
        EXPECT_EQ(peer.lastSelfHealMs(), selfHeal ? t : 0) << c.reason;
        EXPECT_EQ(peer.cadenceBackoffLevel(), selfHeal ? 2 : 0) << c.reason;
        EXPECT_EQ(peer.cadenceBackoffMs(), selfHeal ? 12345 : 0) << c.reason;
        advance(10);
    }
}

TEST_F(RecoveryControllerTest, AViewerChosenReasonIsKeptAtRecordLength) {
    // With reason passthrough the fired keyframe's reason is the viewer's own text.
    const std::string chosen = "viewer\n" + std::string(60, 'v');
    ctrl_.confirmIdrFired(chosen.c_str());
    const std::string kept = "viewer?" + std::string(24, 'v');
    EXPECT_EQ(peer_.selfHealSuppressReason(), kept);
    EXPECT_EQ(peer_.selfHealEvidenceReason(), kept);
}

TEST_F(RecoveryControllerTest, OnlyTheStartupReasonsThemselvesSettleTheStartup) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"startup-initial", true},
        {"startup-initial-idr", true},
        {"viewer-startup-initial", false},
        {"startup-initial-idr-please", false},
        {"xstartup-initialx", false},
        {"startup", false},
    };
    for (const auto& [reason, settles] : cases) {
        CongestionController ctrl{CongestionSwitches{}};
        ASSERT_NE(ctrl.startupState(), kStartupSettled);
        ctrl.confirmIdrFired(reason);
        EXPECT_EQ(ctrl.startupState() == kStartupSettled, settles) << reason;
    }
}

TEST_F(RecoveryControllerTest, SuppressionOnlyMovesLaterAndEvidenceResets) {
    ctrl_.confirmIdrFired("display-switch");
    const int64_t until = now() + 5000;
    advance(1000);
    peer_.setSelfHealEvidence(now() - 4500, "clean-healthy-tick");
    ctrl_.confirmIdrFired("viewer-soft-resync");
    EXPECT_EQ(peer_.selfHealSuppressUntilMs(), until) << "a shorter suppression never shortens a longer one";
    EXPECT_EQ(peer_.selfHealSuppressReason(), "display-switch");
    EXPECT_EQ(peer_.selfHealEvidenceMs(), 0);
    EXPECT_EQ(peer_.selfHealEvidenceReason(), "viewer-soft-resync");
    EXPECT_NE(log().find("SELF-HEAL-EVIDENCE reset reason=viewer-soft-resync state=HEALTHY age=4s"), std::string::npos);
}

TEST_F(RecoveryControllerTest, NullReasonOnlyStampsTheKeyframe) {
    peer_.setCadenceBackoff(1, 5);
    ctrl_.confirmIdrFired(nullptr);
    EXPECT_EQ(peer_.lastConfirmedIdrMs(), now());
    EXPECT_EQ(peer_.recoveryApplyCooldownUntilMs(), now() + 1500);
    EXPECT_EQ(peer_.selfHealSuppressUntilMs(), 0);
    EXPECT_EQ(peer_.cadenceBackoffLevel(), 1);
}

TEST_F(RecoveryControllerTest, StartupKeyframeSettlesAndNotifiesOutsideTheLock) {
    std::vector<std::pair<int32_t, std::string>> notices;
    bool lockFree = false;
    ctrl_.setStartupNoticeCallback([&](int32_t s, const std::string& r) {
        notices.emplace_back(s, r);
        lockFree = core_.lockFreeForOtherThreads();
    });
    peer_.setStartupState(kStartupWaitingInitialIdr);
    peer_.setStartupDeadline(now() + 18000);  // entered 2000 ms ago
    ctrl_.confirmIdrFired("startup-initial-idr");
    EXPECT_EQ(ctrl_.startupState(), kStartupSettled);
    EXPECT_TRUE(peer_.startupIdrFired());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (std::pair<int32_t, std::string>{kStartupSettled, "startup-initial-idr"}));
    EXPECT_TRUE(lockFree);
    EXPECT_NE(log().find("STARTUP-IDR-FIRED state=Settled reason=startup-initial-idr elapsed=2000ms"),
              std::string::npos);
}

// ---- Evidence and the storm guard ----

TEST_F(RecoveryControllerTest, ExternalEvidenceCountsOnlyRecoveryFamilies) {
    ctrl_.recordExternalRecoveryEvidence("display-switch");
    ctrl_.recordExternalRecoveryEvidence("");
    ctrl_.recordExternalRecoveryEvidence(nullptr);
    EXPECT_EQ(ctrl_.lastViewerRecoverySignalMs(), 0);
    EXPECT_EQ(ctrl_.stormGuardUntilMs(), 0);
    EXPECT_FALSE(ctrl_.recentViewerRecoveryEvidence());

    ctrl_.recordExternalRecoveryEvidence("manual-resync");
    EXPECT_EQ(ctrl_.lastViewerRecoverySignalMs(), now());
    EXPECT_EQ(ctrl_.stormGuardUntilMs(), now() + 2000);
    EXPECT_TRUE(ctrl_.recentViewerRecoveryEvidence());
    EXPECT_TRUE(ctrl_.freshNackOrFecBurst());
    advance(1999);
    EXPECT_TRUE(ctrl_.recentViewerRecoveryEvidence());
    advance(1);
    EXPECT_FALSE(ctrl_.recentViewerRecoveryEvidence());
    EXPECT_FALSE(ctrl_.freshNackOrFecBurst());
}

TEST_F(RecoveryControllerTest, ViewerRecoverySignalOpensThenExtendsTheSelfHealEpisode) {
    ctrl_.recordViewerRecoverySignal("fec", now());
    const int64_t start = now();
    EXPECT_EQ(peer_.selfHealEpisodeStartMs(), start);
    EXPECT_EQ(peer_.selfHealSuppressUntilMs(), start + 3000);
    EXPECT_EQ(peer_.selfHealSuppressReason(), "viewer-soft-resync");
    advance(1000);
    ctrl_.recordViewerRecoverySignal("fec", now());
    EXPECT_EQ(peer_.selfHealEpisodeStartMs(), start) << "extended, not reopened";
    EXPECT_EQ(peer_.selfHealEpisodeEndMs(), now() + 4000);
    EXPECT_NE(log().find("SELF-HEAL-EPISODE extend reason=fec ttl=4000ms"), std::string::npos);
    EXPECT_NE(log().find("RECOVERY-STORM-GUARD arm reason=fec (internal) quietMs=2000"), std::string::npos);

    peer_.setStormGuard(false);
    advance(5000);
    ctrl_.recordViewerRecoverySignal("fec", now());
    EXPECT_LT(ctrl_.stormGuardUntilMs(), now()) << "no storm guard when it is switched off";
    EXPECT_EQ(ctrl_.lastViewerRecoverySignalMs(), now());
}

// ---- Freeze mask ----

TEST_F(RecoveryControllerTest, FreezeMaskBits) {
    ctrl_.notifyViewerFreezeEnter(nullptr, "", 3);
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x8u);
    EXPECT_NE(log().find("FREEZE-ENTER [src=unknown cause=unknown display=3 mask=0x8]"), std::string::npos);
    ctrl_.notifyViewerFreezeEnter("viewer", "decode-stall", 3);
    EXPECT_NE(log().find("mask=0x8 (duplicate)]"), std::string::npos);
    ctrl_.notifyViewerFreezeEnter("viewer", "decode-stall", 40);  // out of range: bit 0
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x9u);
    EXPECT_TRUE(ctrl_.viewerDisplayFrozen(-5));
    EXPECT_TRUE(ctrl_.viewerDisplayFrozen(3));
    EXPECT_FALSE(ctrl_.viewerDisplayFrozen(1));

    ctrl_.notifyViewerFreezeExit(1);
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x9u) << "a spurious exit leaves the other bits alone";
    EXPECT_NE(log().find("display=1 mask=0x9 (spurious) (partial)]"), std::string::npos);

    advance(700);
    ctrl_.notifyViewerFreezeExit(3);
    ctrl_.notifyViewerFreezeExit(0);
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0u);
    EXPECT_NE(log().find("display=0 mask=0x0 (session clean)]"), std::string::npos);
    EXPECT_NE(log().find("FREEZE-EPISODE duration=700ms"), std::string::npos);
    const CongestionController::ViewerFreezeSnapshot snap = ctrl_.viewerFreezeSnapshot();
    EXPECT_EQ(snap.exitMs, now());
    EXPECT_EQ(snap.lastDisplay, 40);
}

TEST_F(RecoveryControllerTest, AFreezeWithoutExitLapsesAfterTheProgressTimeout) {
    RecoverySwitches s;
    s.viewerProgressTimeoutMs = 12000;
    peer_.setRecoverySwitches(s);
    ctrl_.notifyViewerFreezeEnter("viewer", "stall", 0);
    advance(6000);
    ctrl_.notifyViewerFreezeEnter("viewer", "stall", 2);
    advance(5999);
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x5u);
    advance(1);
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x4u) << "display 0 lapsed; display 2 is younger";
    EXPECT_EQ(ctrl_.viewerFreezeMask(), 0x4u);
    EXPECT_EQ(countOf(log(), "FREEZE-LAPSE [display=0"), 1u) << "logged once";

    // A repeated entry refreshes the display's time.
    advance(5000);
    ctrl_.notifyViewerFreezeEnter("viewer", "stall", 2);
    advance(11999);
    EXPECT_TRUE(ctrl_.viewerDisplayFrozen(2));
    advance(1);
    EXPECT_FALSE(ctrl_.viewerDisplayFrozen(2));
    EXPECT_EQ(ctrl_.viewerFreezeSnapshot().exitMs, now()) << "the lapse ends the freeze episode";
    EXPECT_EQ(countOf(log(), "FREEZE-LAPSE"), 2u);
}

TEST_F(RecoveryControllerTest, PipelineResetClearsEvidenceAndFreezeState) {
    core_.ingest(CongestionFeedback{5, 0, 5, 0.0, 0, 100, 0, 0}, now());
    peer_.setZeroFrameCount(3);
    peer_.setSelfHealEvidence(now() - 1000, "clean-healthy-tick");
    ctrl_.recordExternalRecoveryEvidence("fec");
    ctrl_.notifyViewerFreezeEnter("viewer", "stall", 1);
    ASSERT_GT(peer_.feedbackHistorySize(), 0u);

    ctrl_.notifyPipelineReset();
    EXPECT_EQ(peer_.pipelineResetUntilMs(), now() + 5000);
    EXPECT_EQ(peer_.feedbackHistorySize(), 0u);
    EXPECT_EQ(peer_.loss5s(), 0.0);
    EXPECT_EQ(peer_.zeroFrameCount(), 0);
    EXPECT_EQ(peer_.selfHealEvidenceMs(), 0);
    EXPECT_EQ(peer_.selfHealEvidenceReason(), "pipeline-reset");
    EXPECT_EQ(ctrl_.lastViewerRecoverySignalMs(), 0);
    const CongestionController::ViewerFreezeSnapshot snap = ctrl_.viewerFreezeSnapshot();
    EXPECT_EQ(snap.mask, 0u);
    EXPECT_EQ(snap.enterMs, 0);
    EXPECT_EQ(peer_.freezeSource(), "");
    EXPECT_NE(log().find("notifyPipelineReset() — grace until +5s, clearing: feedbackHistory=1 lossRate=0.500"),
              std::string::npos);
    EXPECT_NE(log().find("SELF-HEAL-EVIDENCE reset reason=pipeline-reset state=HEALTHY age=1s"), std::string::npos);
}

}  // namespace
// A keyframe no feedback step ever judged stops counting as in flight after a while: without
// reports the viewer's repairs would otherwise be refused for ever.
TEST_F(RecoveryControllerTest, AKeyframeNoStepJudgedLapsesAsInFlight) {
    peer_.setStartupState(kStartupSettled);
    ctrl_.confirmIdrFired("fec");
    advance(9999);
    EXPECT_FALSE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("gate=idr-in-flight"), std::string::npos);
    advance(1);
    EXPECT_TRUE(ctrl_.authorizeExternalRecoveryIdr("fec"));
    EXPECT_NE(log().find("EXTERNAL-IDR in-flight lapsed: elapsed=10000ms"), std::string::npos);
}

// The storm guard's reason can be the viewer's own text: it reaches the log printable and cut.
TEST_F(RecoveryControllerTest, AViewerReasonReachesTheStormGuardLinePrintableAndCut) {
    ctrl_.noteViewerRecoverySignal(std::string("fec\nFAKE-LINE ") + std::string(60, 'x'));
    const std::string text = log();
    const auto at = text.find("RECOVERY-STORM-GUARD arm reason=");
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(text.find("\nFAKE-LINE"), std::string::npos) << "no line of the viewer's making";
    EXPECT_EQ(line.find(std::string(40, 'x')), std::string::npos) << "cut to the record's length";
}

}  // namespace quorvin

