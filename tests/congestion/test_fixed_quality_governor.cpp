// The fixed-quality governor of a settled WAN session: recorded sessions replayed on the manual
// clock (the floor re-probe, soft moves down under loss and back up, storms and their holds),
// and the rules of a single runtime tier move.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "congestion/feedback_report.h"
#include "congestion/governor_test_peer.h"
#include "base/clock.h"
#include "base/switches.h"

namespace quorvin {
namespace {

using nlohmann::json;

json loadFixture(const std::string& name) {
    std::ifstream in(std::string(QUORVIN_SOURCE_DIR "/tests/congestion/fixtures/") + name);
    std::stringstream ss;
    ss << in.rdbuf();
    json j = json::parse(ss.str(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << name;
    return j;
}

// One decision step of a replay and what the controller looked like after it.
struct ReplayStep {
    ControllerDecision decision;
    std::string tier;
    std::string verdict;
    int64_t atMs = 0;
};

// Replays a recorded settled WAN session, the way the replay tool does, plus what the host's
// other paths (sender evidence, NACK totals, freezes, RTT echoes, probe answers) tell the
// controller just before each report. Fixture keys:
//   "startup": {"tier", "probedBps", "confidence", "probeRttMs"} — the answered start-up probe
//   "intervalMs": clock step per report
//   "reports": [{<feedback>, "advanceMs", "repeat", "host": {...}}]
// Host keys: "rtt" {"estimateMs", "baseMs", "ratio"}, "sentRateBps", "senderPressure" (bool),
// "nackTotals" [events, packets], "freezeEnter" / "freezeExit" (display), "recoverySignal"
// (reason), "probeAnswered" {"sustainedBps", "confidence"}.
class GovernorReplay {
public:
    explicit GovernorReplay(const json& fixture) : fixture_(fixture) {
        ctrl_.setSessionId("gov-replay");
        const json& s = fixture_["startup"];
        const double probed = s.value("probedBps", 0.0);
        ctrl_.applyProfile(s.value("tier", 0), probed);
        gov_.answerProbe(probed, s.value("confidence", 1.0), s.value("probeRttMs", 0));
        ctrl_.wanApplyCurrentTier("PROFILE_SELECT");
        ctrl_.confirmIdrFired("startup-initial");
        originMs_ = clock_->steadyMs();
    }

    std::vector<ReplayStep> run() {
        std::vector<ReplayStep> steps;
        const int64_t interval = fixture_.value("intervalMs", 500);
        for (const json& report : fixture_["reports"]) {
            const int repeat = report.value("repeat", 1);
            for (int i = 0; i < repeat; ++i) {
                clock_->advanceMs(report.value("advanceMs", interval));
                if (auto it = report.find("host"); it != report.end()) applyHost(*it);
                ReplayStep st;
                st.decision = ctrl_.handleFeedbackAndBuildDecision(parseCongestionFeedback(report));
                st.tier = ctrl_.currentTierName();
                st.verdict = gov_.verdict();
                st.atMs = clock_->steadyMs() - originMs_;
                steps.push_back(std::move(st));
            }
        }
        return steps;
    }

    CongestionController& controller() { return ctrl_; }
    GovernorTestPeer& peer() { return gov_; }

private:
    void applyHost(const json& h) {
        if (auto it = h.find("rtt"); it != h.end()) {
            gov_.setRtt(it->value("estimateMs", 80), it->value("baseMs", 0.0), it->value("ratio", 1.0));
        }
        if (auto it = h.find("sentRateBps"); it != h.end()) ctrl_.setSentRateBps(it->get<double>());
        if (auto it = h.find("senderPressure"); it != h.end()) {
            SenderGovernorInput in;
            in.governorPressure = it->get<bool>() ? 1 : 0;
            ctrl_.updateSenderGovernorV2(in);
        }
        if (auto it = h.find("nackTotals"); it != h.end()) {
            ctrl_.updateNackBurstWindow((*it)[0].get<uint32_t>(), (*it)[1].get<uint32_t>());
        }
        if (auto it = h.find("freezeEnter"); it != h.end()) ctrl_.notifyViewerFreezeEnter("replay", "test", it->get<int>());
        if (auto it = h.find("freezeExit"); it != h.end()) ctrl_.notifyViewerFreezeExit(it->get<int>());
        if (auto it = h.find("recoverySignal"); it != h.end()) ctrl_.noteViewerRecoverySignal(it->get<std::string>());
        if (auto it = h.find("probeAnswered"); it != h.end()) {
            gov_.answerProbe(it->value("sustainedBps", 0.0), it->value("confidence", 1.0), ctrl_.rttEstimateMs());
        }
    }

    json fixture_;
    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    GovernorTestPeer gov_{ctrl_};
    int64_t originMs_ = 0;
};

// An expectation for one step (1-based); empty texts are not checked.
struct StepCheck {
    size_t step;
    const char* tier;
    bool probe;
    const char* applyReason;  // "" no apply expected, nullptr not checked
    const char* verdict;
};

void checkSteps(const std::vector<ReplayStep>& steps, const std::vector<StepCheck>& checks) {
    for (const StepCheck& c : checks) {
        SCOPED_TRACE(testing::Message() << "step " << c.step);
        ASSERT_LE(c.step, steps.size());
        const ReplayStep& s = steps[c.step - 1];
        EXPECT_EQ(s.tier, c.tier);
        EXPECT_EQ(s.decision.probe, c.probe);
        if (c.applyReason != nullptr) {
            EXPECT_EQ(s.decision.apply, *c.applyReason != '\0');
            EXPECT_EQ(s.decision.applyReason, c.applyReason);
        }
        if (*c.verdict != '\0') {
            EXPECT_EQ(s.verdict, c.verdict);
        }
    }
}

TEST(GovernorReplayTest, FloorTierForcesARe_probeAt20sAndRepeatsAfterTheCooldown) {
    GovernorReplay replay(loadFixture("gov_floor_reprobe.json"));
    const std::vector<ReplayStep> steps = replay.run();
    ASSERT_EQ(steps.size(), 75u);

    std::vector<size_t> probes;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].tier, "WAN-2") << "step " << i + 1 << ": the floor is never left downwards";
        if (steps[i].decision.probe) {
            probes.push_back(i + 1);
            EXPECT_EQ(steps[i].decision.probePhase, static_cast<int32_t>(ProbePhase::ForcedFloorReprobe));
            EXPECT_FALSE(steps[i].decision.apply) << "a forced re-probe changes no grant";
        }
    }
    // 20 s on the floor (step 40), answered at step 44; the next one waits out the 15 s cooldown
    // from the first (35 s, step 70), not from the answer.
    EXPECT_EQ(probes, (std::vector<size_t>{40, 70}));
    EXPECT_EQ(steps[39].atMs, 20000);
    EXPECT_EQ(steps[69].atMs, 35000);
    EXPECT_EQ(replay.peer().forcedReprobeCount(), 2);
    EXPECT_TRUE(replay.peer().reprobeActive());
    EXPECT_EQ(replay.controller().probeState(), kProbeStateRequested);
    // A freeze storm with sender trouble (steps 50..53) has nowhere lower to go.
    checkSteps(steps, {{50, "WAN-2", false, "", "floor"}, {53, "WAN-2", false, "", "floor"}});
}

TEST(GovernorReplayTest, LossMovesDownSoftlyAndACleanLinkClimbsBackOneRowPerWindow) {
    GovernorReplay replay(loadFixture("gov_loss_down_up.json"));
    const std::vector<ReplayStep> steps = replay.run();
    ASSERT_EQ(steps.size(), 60u);
    checkSteps(steps, {
        {6, "WAN-7", false, "", "clean-window-pending"},
        // A rising RTT alone (score 2) moves nothing.
        {7, "WAN-7", false, "", "not-clean"},
        {10, "WAN-7", false, "", "not-clean"},
        // The first judged NACK window adds a burst: score 4, one row down.
        {11, "WAN-6", false, "score-downgrade", "down"},
        // The same evidence waits for the dwell ...
        {12, "WAN-6", false, "", "downgrade-dwell"},
        {20, "WAN-6", false, "", "downgrade-dwell"},
        // ... and inside the managed grace only a fresh burst still counts.
        {21, "WAN-5", false, "score-downgrade", "down"},
        {24, "WAN-5", false, "", "downgrade-dwell"},
        // Recovered at step 25: 8 s of clean reports and the dwell before each row up.
        {40, "WAN-5", false, "", "clean-window-pending"},
        {41, "WAN-6", false, "clean-upgrade", "up"},
        {57, "WAN-6", false, "", "clean-window-pending"},
        {58, "WAN-7", false, "clean-upgrade", "up"},
    });
    // Soft moves: the frame rate of WAN-7 is kept all the way (no uplift without a strict path).
    EXPECT_EQ(replay.controller().effectiveFps(), 45);
    EXPECT_EQ(steps[10].decision.grant.bitrate, 3200000u);
    EXPECT_EQ(steps[20].decision.grant.bitrate, 2500000u);
    for (const ReplayStep& s : steps) EXPECT_FALSE(s.decision.idr) << "soft moves never ask for a keyframe";
}

TEST(GovernorReplayTest, FreezeAloneHoldsAndAStormDropsTwoRowsOnceThenWaitsForTheDwell) {
    GovernorReplay replay(loadFixture("gov_storm_holds.json"));
    const std::vector<ReplayStep> steps = replay.run();
    ASSERT_EQ(steps.size(), 20u);
    checkSteps(steps, {
        {4, "WAN-9", false, "", "clean-window-pending"},
        // A frozen viewer alone: score 3, one signal: no move, the clean window starts over.
        {5, "WAN-9", false, "", "not-clean"},
        // Frozen with an unhealthy sender: two signals, the storm bypass takes two rows.
        {6, "WAN-7", false, "recovery-storm", "down"},
        {7, "WAN-7", false, "", "downgrade-dwell"},
        {15, "WAN-7", false, "", "downgrade-dwell"},
        // The next storm step waits for the 5 s dwell and takes one row.
        {16, "WAN-6", false, "recovery-storm", "down"},
        // The freeze is over but its quiet period is not: no way up yet.
        {20, "WAN-6", false, "", "not-clean"},
    });
    EXPECT_EQ(steps[5].atMs, 3000);
    EXPECT_EQ(steps[15].atMs, 8000);
}

// ---- Single rules on a settled session ----

class GovernorTest : public testing::Test {
protected:
    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    GovernorTestPeer gov_{ctrl_};

    // A session settled on `tier` with an answered probe and a short, clean path.
    void settle(int tier, double probedBps = 30e6, int32_t rttMs = 15) {
        ctrl_.applyProfile(tier, probedBps);
        gov_.answerProbe(probedBps, 1.0, rttMs);
        gov_.setRtt(rttMs, rttMs - 1, 1.05);
        ctrl_.wanApplyCurrentTier("PROFILE_SELECT");
        ctrl_.confirmIdrFired("startup-initial");
        ASSERT_EQ(ctrl_.startupState(), kStartupSettled);
    }
    ControllerDecision step(int64_t advanceMs = 500) {
        clock_->advanceMs(advanceMs);
        CongestionFeedback fb;
        fb.framesOK = 30;
        fb.totalPackets = 400;
        return ctrl_.handleFeedbackAndBuildDecision(fb);
    }
    // Steps until the tier changes or `limitMs` passes; returns the time it took.
    int64_t msUntilTierChange(int64_t limitMs) {
        const int before = ctrl_.currentTierIndex();
        for (int64_t t = 500; t <= limitMs; t += 500) {
            step();
            if (ctrl_.currentTierIndex() != before) return t;
        }
        return -1;
    }
};

TEST_F(GovernorTest, UpgradeWindowIsShortOnlyOnAStrictlyCleanPath) {
    struct Case {
        const char* label;
        int tier;
        int32_t rttMs;
        bool fastSwitch;
        int64_t expectedMs;  // time to the first move up, -1 none within 12 s
    };
    const Case cases[] = {
        {"mid tier, strictly clean", 2, 15, true, 5000},
        {"mid tier, fast upgrades off", 2, 15, false, 8000},
        {"mid tier, 30 ms RTT", 2, 30, true, 8000},
        {"low tier, short RTT", 7, 15, true, 5000},
        {"low tier, 30 ms RTT", 7, 30, true, 8000},
        {"best tier", 0, 15, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CongestionController ctrl(CongestionSwitches{});
        GovernorTestPeer gov(ctrl);
        GovernorTestPeer::Switches sw;
        sw.fastCleanTierUpgrade = c.fastSwitch;
        gov.setSwitches(sw);
        ctrl.applyProfile(c.tier, 30e6);
        gov.answerProbe(30e6, 1.0, c.rttMs);
        gov.setRtt(c.rttMs, c.rttMs - 1, 1.05);
        ctrl.confirmIdrFired("startup-initial");
        int64_t took = -1;
        for (int64_t t = 500; t <= 12000 && took < 0; t += 500) {
            clock_->advanceMs(500);
            CongestionFeedback fb;
            fb.framesOK = 30;
            const ControllerDecision d = ctrl.handleFeedbackAndBuildDecision(fb);
            if (ctrl.currentTierIndex() != c.tier) {
                took = t;
                EXPECT_EQ(ctrl.currentTierIndex(), c.tier - 1) << "one row at a time";
                EXPECT_TRUE(d.apply);
                EXPECT_EQ(d.applyReason, "clean-upgrade");
            }
        }
        // The clean window starts with the first clean report, 500 ms in.
        EXPECT_EQ(took, c.expectedMs < 0 ? -1 : c.expectedMs + 500);
        if (c.expectedMs < 0) {
            EXPECT_EQ(gov.verdict(), "target-invalid");
        }
    }
}

TEST_F(GovernorTest, IdenticalUpgradeBlocksAreLoggedOncePerFiveSeconds) {
    settle(5, 30e6, 80);
    gov_.setRtt(80, 60, 1.32);  // neither short nor a low ratio: never clean
    for (int i = 0; i < 24; ++i) step();  // 0.5 .. 12 s
    EXPECT_EQ(gov_.verdict(), "not-clean");
    EXPECT_EQ(gov_.upgradeBlockLines(), 3u) << "at 0.5, 5.5 and 10.5 s";
    gov_.setRtt(15, 14, 1.05);  // a new reason is a new line at once
    step();
    EXPECT_EQ(gov_.verdict(), "clean-window-pending");
    EXPECT_EQ(gov_.upgradeBlockLines(), 4u);
}

TEST_F(GovernorTest, DistressKeepsTheRecoveryHoldOpen) {
    settle(3);
    step();
    EXPECT_EQ(gov_.recoveryHoldUntilMs(), 0) << "no distress, no hold";
    CongestionFeedback drop;
    drop.framesOK = 28;
    drop.frameDrops = 2;
    clock_->advanceMs(500);
    ctrl_.handleFeedbackAndBuildDecision(drop);
    const int64_t dropAt = clock_->steadyMs();
    EXPECT_EQ(gov_.recoveryHoldUntilMs(), dropAt + 15000);
    step(4000);  // still a recent drop: the hold moves on
    EXPECT_EQ(gov_.recoveryHoldUntilMs(), dropAt + 4000 + 15000);
    step(1000);  // 5 s after the drop it no longer counts
    EXPECT_EQ(gov_.recoveryHoldUntilMs(), dropAt + 4000 + 15000);
}

TEST_F(GovernorTest, ConfidentRecentProbeQuarantinesAViewerSideRecovery) {
    settle(3, 7e6, 30);  // WAN-7 needs 6.25 Mbit/s sustained; the probe saw 7
    for (int i = 0; i < 2; ++i) {
        ctrl_.noteViewerRecoverySignal("fec");
        ctrl_.notifyViewerFreezeEnter("test", "stall", 0);
        step();
    }
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-7") << "a healthy sender and a link the probe vouches for";
    EXPECT_EQ(gov_.verdict(), "recovery-tier-quarantine");

    // The same distress with the sender's queue backing up is the link's problem after all.
    gov_.setSenderQueue(80, 3);
    step();
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-5") << "two signals: the first storm takes two rows";
    EXPECT_EQ(gov_.verdict(), "down");
}

TEST_F(GovernorTest, ADeadlinePacingChangeReachesTheGrantOnce) {
    ctrl_.setPathFamily(PathFamily::Wan);
    settle(0);  // the best tier: nothing to move to, so only pacing can change the grant
    const EncoderOutput before = ctrl_.lastAppliedGrant();
    ControllerDecision d;
    int steps = 0;
    for (; steps < 120 && !d.apply; ++steps) d = step();
    ASSERT_TRUE(d.apply) << "a clean path on the best tier turns deadline pacing on";
    EXPECT_EQ(d.applyReason, "WAN_DEADLINE_PACING");
    const CongestionController::DeadlinePacingStatus pacing = ctrl_.deadlinePacing();
    EXPECT_EQ(d.grant.deadline != 0, pacing.enabled);
    EXPECT_EQ(d.grant.deadlineRatio, pacing.ratio);
    EXPECT_EQ(d.grant.deadlineClass, pacing.deadlineClass);
    EXPECT_NE(d.grant, before);
    EXPECT_EQ(d.grant.bitrate, before.bitrate) << "only the pacing changed";
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-10");
    const ControllerDecision next = step(1);
    if (ctrl_.deadlinePacing().ratio == pacing.ratio && ctrl_.deadlinePacing().enabled == pacing.enabled) {
        EXPECT_FALSE(next.apply) << "unchanged pacing is not applied again";
    }
}

// ---- One runtime tier move ----

TEST_F(GovernorTest, SoftMoveKeepsTheFrameRateUnlessTheLinkHasShownItCanCarryMore) {
    struct Case {
        const char* label;
        const char* reason;
        bool rebaseSwitch;
        double confidence;
        bool recentManagedMove;
        int expectedFps;
    };
    const Case cases[] = {
        {"clean upgrade on a strict path", "clean-upgrade", true, 1.0, false, 60},
        {"clean upgrade, rebase off", "clean-upgrade", false, 1.0, false, 45},
        {"clean upgrade right after another move", "clean-upgrade", true, 1.0, true, 45},
        {"confident re-probe", "reprobe-runtime", true, 0.9, false, 60},
        {"hesitant re-probe", "reprobe-runtime", true, 0.85, false, 45},
        {"other reason", "score-downgrade", true, 1.0, false, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CongestionController ctrl(CongestionSwitches{});
        GovernorTestPeer gov(ctrl);
        GovernorTestPeer::Switches sw;
        sw.cleanUpgradeFpsRebase = c.rebaseSwitch;
        gov.setSwitches(sw);
        ctrl.applyProfile(2, 10e6);  // WAN-8, 45 fps
        gov.answerProbe(10e6, c.confidence, 15);
        gov.setRtt(15, 14, 1.05);
        ctrl.confirmIdrFired("startup-initial");
        ControllerDecision d;
        if (c.recentManagedMove) {
            ASSERT_TRUE(gov.move(3, "score-downgrade", d));
            ASSERT_TRUE(gov.move(2, "clean-upgrade", d));
        }
        ASSERT_TRUE(gov.strictCleanPath());
        d = ControllerDecision{};
        ASSERT_TRUE(gov.move(1, c.reason, d));
        EXPECT_EQ(ctrl.currentTierName(), "WAN-9");
        EXPECT_EQ(ctrl.effectiveFps(), c.expectedFps);
        EXPECT_TRUE(d.apply);
        EXPECT_EQ(d.grant.fps, static_cast<uint32_t>(c.expectedFps));
        EXPECT_EQ(d.grant.bitrate, 6000000u);
        EXPECT_FALSE(d.idr);
    }
}

TEST_F(GovernorTest, RuntimeMovesOpenAndCloseTheFloorEpisode) {
    settle(6);
    ControllerDecision d;
    EXPECT_FALSE(gov_.move(6, "score-downgrade", d)) << "the current tier is no move";
    EXPECT_FALSE(gov_.move(10, "score-downgrade", d));
    EXPECT_EQ(gov_.floorEntryMs(), 0);
    ASSERT_TRUE(gov_.move(9, "recovery-storm", d));
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-2") << "WAN-1 is never current";
    EXPECT_EQ(gov_.floorEntryMs(), clock_->steadyMs());
    EXPECT_EQ(d.applyReason, "recovery-storm");
    EXPECT_EQ(d.grant.bitrate, 1000000u);
    clock_->advanceMs(3000);
    ASSERT_TRUE(gov_.move(7, "clean-upgrade", d));
    EXPECT_EQ(gov_.floorEntryMs(), 0);
    EXPECT_EQ(gov_.forcedReprobeCount(), 0);
}

TEST_F(GovernorTest, ProbeSupportNeedsAConfidentProbeNearTheTargetRate) {
    settle(4, 3.1e6);
    // WAN-6 (index 4) needs 0.95 x 3.2 Mbit/s = 3.04.
    EXPECT_TRUE(gov_.probeSupports(4));
    EXPECT_FALSE(gov_.probeSupports(3)) << "WAN-7 needs 3.8";
    EXPECT_FALSE(gov_.probeSupports(10));
    gov_.answerProbe(3.1e6, 0.7, 15);
    EXPECT_FALSE(gov_.probeSupports(4)) << "a hesitant probe vouches for nothing";
    EXPECT_EQ(gov_.lastProbeAgeMs(), 0);
    clock_->advanceMs(1234);
    EXPECT_EQ(gov_.lastProbeAgeMs(), 1234);
}

TEST_F(GovernorTest, UnsettledFloorSessionAsksForAnOrdinaryRe_probe) {
    ctrl_.applyProfile(8, 2e6);
    gov_.answerProbe(2e6, 1.0, 80);
    // Never a clean WAN sample (the load makes the RTT rise count in full), so the WAN path
    // asks for no re-probe of its own.
    gov_.setRtt(80, 60, 1.33);
    ctrl_.setSentRateBps(1.5e6);
    CongestionControllerTestPeer(ctrl_).setStartupState(kStartupWaitingInitialIdr);
    ControllerDecision d;
    for (int i = 0; i < 40 && !d.probe; ++i) d = step();
    ASSERT_TRUE(d.probe);
    EXPECT_EQ(clock_->steadyMs() - gov_.floorEntryMs(), 20000);
    EXPECT_EQ(gov_.forcedReprobeCount(), 1);
    EXPECT_EQ(d.probePhase, static_cast<int32_t>(ProbePhase::Reprobe)) << "the decision step's own request";
    EXPECT_EQ(ctrl_.probeState(), kProbeStateRequested);
}

TEST_F(GovernorTest, WithTheRuntimeGovernorOffTheTierNeverMoves) {
    settle(2);
    WanSwitches off;
    off.runtimeTierGovernor = false;
    ctrl_.setWanSwitches(off);
    EXPECT_EQ(msUntilTierChange(12000), -1);
    EXPECT_EQ(gov_.verdict(), "governor-disabled");
}

// A controller made while a test overrides a governor switch reads the override, and one made
// after the override is gone reads the default again: the process-wide reading is not frozen
// by whichever test ran first.
TEST(GovernorSwitchesTest, ANewControllerReadsTheSwitchesAsTheyStandNow) {
    auto switchesOf = [] {
        CongestionController ctrl;
        return GovernorTestPeer(ctrl).switches();
    };
    EXPECT_TRUE(switchesOf().fastCleanTierUpgrade);
    {
        switches::ScopedSwitchOverride off({{"QUORVIN_FAST_CLEAN_TIER_UPGRADE", "0"},
                                            {"QUORVIN_CLEAN_UPGRADE_FPS_REBASE", "0"}});
        const auto s = switchesOf();
        EXPECT_FALSE(s.fastCleanTierUpgrade);
        EXPECT_FALSE(s.cleanUpgradeFpsRebase);
    }
    const auto s = switchesOf();
    EXPECT_TRUE(s.fastCleanTierUpgrade);
    EXPECT_TRUE(s.cleanUpgradeFpsRebase);
}

}  // namespace
}  // namespace quorvin
