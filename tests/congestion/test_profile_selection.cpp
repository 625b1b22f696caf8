// Startup tier choice, making a tier current, the live budget and the deduplicated grant.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "congestion/governor_test_peer.h"
#include "base/clock.h"

namespace quorvin {
namespace {

CongestionSwitches switchesWithForceTier(const char* text) {
    return readCongestionSwitches([text](const char* name) -> const char* {
        return std::string(name) == "QUORVIN_FORCE_TIER" ? text : nullptr;
    });
}

TEST(SelectProfileTest, ForceTierPinsOnlyValidValues) {
    platform::ScopedManualClock clock;
    struct Case {
        const char* text;
        int expected;  // for a 9.5 Mbit/s probe at 20 ms
    };
    for (const Case& c : {Case{"3", 7}, Case{"10", 0}, Case{"1", 9}, Case{"0", 1}, Case{"11", 1}, Case{"x", 1}}) {
        SCOPED_TRACE(c.text);
        CongestionController ctrl(switchesWithForceTier(c.text));
        EXPECT_EQ(ctrl.selectProfile(20, 9.5e6, 0), c.expected);
    }
    CongestionController pinned(switchesWithForceTier("3"));
    EXPECT_EQ(pinned.selectProfile(400, 0, 0), 7) << "a pin ignores what the probe measured";
}

TEST(SelectProfileTest, StartupTable) {
    platform::ScopedManualClock clock;
    struct Case {
        double rttMs, sustainedBps, burstBps, owdTrend;
        int expected;
    };
    const Case cases[] = {
        {20, 0, 0, 0, 0},          // nothing measured: optimistic "WAN-10"
        {20, 9.5e6, 0, 0, 1},      // effective 9.025 Mbit/s: "WAN-9", low RTT keeps it
        {150, 9.5e6, 0, 0, 2},     // moderate RTT: one row down
        {350, 9.5e6, 0, 10, 2},    // severe RTT but a steady one-way delay: bounded to one row
        {350, 9.5e6, 0, 40, 3},    // severe with a rising one-way delay: two rows
        {350, 6.0e6, 0, 10, 6},    // candidate "WAN-6" is not bounded: two rows
        {20, 0.5e6, 0, 0, 8},      // candidate "WAN-1" ends on "WAN-2"
        {20, 30e6, 0, 0, 0},
        {20, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
        {20, std::numeric_limits<double>::infinity(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rttMs << " ms, " << c.sustainedBps << " bit/s, owd " << c.owdTrend);
        CongestionController ctrl(CongestionSwitches{});
        CongestionControllerTestPeer(ctrl).setRttState(0, 1.0, c.owdTrend);
        EXPECT_EQ(ctrl.selectProfile(c.rttMs, c.sustainedBps, c.burstBps), c.expected);
    }
}

TEST(SelectProfileTest, RttClampUsesTheRatioWhenABaseIsKnown) {
    platform::ScopedManualClock clock;
    struct Case {
        int candidate;
        double rtt, base, ratio;
        bool senderUnhealthy;
        int expected;
    };
    const Case cases[] = {
        {4, 60, 30, 2.0, false, 5},   // moderate ratio
        {4, 90, 30, 3.0, false, 6},   // severe ratio
        {4, 30, 20, 1.6, false, 4},   // low absolute RTT: ratio ignored
        {4, 30, 20, 1.6, true, 5},    // ... unless the sender is unhealthy
        {4, 45, 40, 1.1, false, 4},   // mild
        {9, 20, 0, 1.0, false, 8},    // "WAN-1" never survives the clamp
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "candidate " << c.candidate << " rtt " << c.rtt << " ratio " << c.ratio);
        CongestionController ctrl(CongestionSwitches{});
        CongestionControllerTestPeer peer(ctrl);
        peer.setRttState(c.base, c.ratio, 50);
        peer.setSenderUnhealthy(c.senderUnhealthy);
        EXPECT_EQ(ctrl.applyWanStartupRttClamp(c.candidate, c.rtt), c.expected);
    }
    CongestionSwitches legacy;
    legacy.legacyRawRttRatioTierGate = true;
    CongestionController ctrl(legacy);
    CongestionControllerTestPeer(ctrl).setRttState(20, 1.6, 50);
    EXPECT_EQ(ctrl.applyWanStartupRttClamp(4, 30), 5) << "the legacy gate always applies the ratio";
}

TEST(ApplyProfileTest, FloorRequestsApplyWan2AndOpenAFloorEpisode) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    CongestionControllerTestPeer peer(ctrl);
    std::vector<std::string> profiles;
    ctrl.setProfileCallback([&](const std::string& name) { profiles.push_back(name); });

    ctrl.applyProfile(9, 0);
    EXPECT_EQ(ctrl.currentTierIndex(), 8);
    EXPECT_EQ(ctrl.currentTierName(), "WAN-2");
    EXPECT_TRUE(ctrl.wanTierActive());
    EXPECT_EQ(ctrl.effectiveFps(), 24);
    EXPECT_EQ(ctrl.getLastVbvBufKbits(), 800);
    EXPECT_EQ(ctrl.getLastScrollVbvKbits(), 100);
    const int64_t entered = peer.floorEntryMs();
    EXPECT_NE(entered, 0);

    clock->advanceMs(1000);
    ctrl.applyProfile(8, 0);
    EXPECT_EQ(peer.floorEntryMs(), entered) << "staying on the floor keeps the episode";
    ctrl.applyProfile(7, 2.5e6);
    EXPECT_EQ(peer.floorEntryMs(), 0);
    EXPECT_EQ(peer.probedBandwidth(), 2.5e6);
    ctrl.applyProfile(5, std::numeric_limits<double>::infinity());
    EXPECT_EQ(peer.probedBandwidth(), 2.5e6) << "a non-finite probe result is not kept";
    EXPECT_EQ((std::vector<std::string>{"WAN-2", "WAN-2", "WAN-3", "WAN-5"}), profiles);
}

struct BudgetCase {
    const char* label;
    int tier;
    bool senderUnhealthy;
    double congestionCeiling;
    uint32_t bitrate, linkBitrate, containBudget;
    const char* clamp;
};

TEST(LiveBudgetTest, CapsAndFloors) {
    platform::ScopedManualClock clock;
    const BudgetCase cases[] = {
        // contain 7.98 M + 5 % headroom (399 k)
        {"healthy WAN-9", 1, false, 0, 6000000, 8379000, 7980000, "profile"},
        // 0.75 x 15 M; the containment budget keeps the tier's value with its 500 k headroom cap
        {"unhealthy WAN-10", 0, true, 0, 11250000, 20450000, 19950000, "sender"},
        // 0.75 x 1 M raised to the 1 M floor; not below the tier minimum, so contain + 250 k
        {"unhealthy WAN-2", 8, true, 0, 1000000, 1580000, 1330000, "sender"},
        // 1.125 M is below the tier minimum: link from the bitrate, containment follows the link
        {"unhealthy WAN-3", 7, true, 0, 1125000, 1543750, 1543750, "sender"},
        // the congestion cap wins the clamp but the fixed tier's minimum is the floor
        {"congested WAN-8", 2, false, 3e6, 5000000, 6982500, 6650000, "congestion"},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.label);
        CongestionController ctrl(CongestionSwitches{});
        CongestionControllerTestPeer peer(ctrl);
        ctrl.applyProfile(c.tier, 0);
        peer.setSenderUnhealthy(c.senderUnhealthy);
        peer.setCongestionCeiling(c.congestionCeiling);
        const LiveBudget b = ctrl.computeLiveBudget();
        EXPECT_EQ(b.bitrate, c.bitrate);
        EXPECT_EQ(b.linkBitrate, c.linkBitrate);
        EXPECT_EQ(b.containBudget, c.containBudget);
        EXPECT_STREQ(b.clampSource, c.clamp);
        EXPECT_EQ(b.fecPercent, c.tier == 0 ? 0u : 15u) << "WAN-10 carries no FEC share";
    }
}

TEST(LiveBudgetTest, TheLanCeilingCapsTheGrantUntilATierIsChosen) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    GovernorTestPeer gov(ctrl);
    // 0.6 % loss per report: three stress signals move HEALTHY to STRESSED at the pre-probe rate.
    CongestionFeedback lossy;
    lossy.fecFails = 3;
    lossy.framesOK = 497;
    lossy.totalPackets = 600;
    lossy.jitter = 1.0;
    for (int i = 0; i < 3; ++i) {
        clock->advanceMs(500);
        ctrl.handleFeedbackAndBuildDecision(lossy);
    }
    ASSERT_EQ(ctrl.lanStatus().netState, STRESSED);
    ASSERT_DOUBLE_EQ(gov.ceiling(), 1350000.0);
    const LiveBudget lan = ctrl.lastLiveBudget();
    EXPECT_EQ(lan.congestionCap, 1350000u);
    EXPECT_STREQ(lan.clampSource, "congestion");
    EXPECT_LE(lan.bitrate, 1350000u);

    // The tier chosen from a probe measured the link itself: the pre-tier ceiling caps neither
    // its grant nor the passive estimate's view of how much of it is in use.
    ctrl.applyProfile(3, 6.5e6);  // WAN-7, 4 Mbit/s
    EXPECT_EQ(gov.ceiling(), 0.0);
    EXPECT_EQ(ctrl.lanStatus().congestionCeiling, 0.0);
    const LiveBudget tier = ctrl.computeLiveBudget();
    EXPECT_EQ(tier.congestionCap, kNoCap);
    EXPECT_EQ(tier.bitrate, 4000000u);
    EXPECT_STREQ(tier.clampSource, "profile");
    ctrl.setSentRateBps(2e6);
    gov.computePassiveEstimate(clock->steadyMs());
    EXPECT_DOUBLE_EQ(gov.passiveUtilisation(), 0.5) << "2 of the tier's 4 Mbit/s";
}

TEST(LiveBudgetTest, ProbeCapAppliesOnlyBeforeAWanTierAndSurvivesHostileRates) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    CongestionControllerTestPeer peer(ctrl);

    // Before any tier the controller's own rates make the grant: 15 Mbit/s held to the 8 Mbit/s
    // maximum, 30 fps, the 15 % FEC share on the link, no probe cap and no tier VBV.
    const LiveBudget none = ctrl.computeLiveBudget();
    EXPECT_EQ(none.bitrate, 8000000u);
    EXPECT_EQ(none.fps, 30u);
    EXPECT_EQ(none.fecPercent, 15u);
    EXPECT_EQ(none.linkBitrate, 9660000u);
    EXPECT_EQ(none.probeCap, kNoCap);
    EXPECT_EQ(none.vbvKbit, 0u);

    ctrl.applyProfile(0, 10e6);
    EXPECT_STREQ(ctrl.computeLiveBudget().clampSource, "profile") << "a WAN tier ignores the probe cap";
    peer.setWanTierActive(false);
    LiveBudget b = ctrl.computeLiveBudget();
    EXPECT_STREQ(b.clampSource, "probe");
    EXPECT_EQ(b.probeCap, 8500000u);
    EXPECT_EQ(b.bitrate, 8500000u);
    EXPECT_EQ(b.fecPercent, 0u) << "WAN-10 carries no FEC of its own; the controller's share applies";

    for (double hostile : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -4e6,
                           1e20, 5e9}) {
        SCOPED_TRACE(hostile);
        peer.setProbedBandwidth(hostile);
        b = ctrl.computeLiveBudget();
        EXPECT_LE(b.bitrate, 15000000u);
        EXPECT_GE(b.bitrate, 2000000u);
        if (!(hostile > 0) || std::isinf(hostile)) {
            EXPECT_EQ(b.probeCap, kNoCap);
        } else {
            EXPECT_LT(b.probeCap, kNoCap) << "a huge probed rate must not read as 'no cap'";
        }
    }
}

TEST(ApplyToEncoderTest, DeduplicatesSmallSteps) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    CongestionControllerTestPeer peer(ctrl);
    std::vector<EncoderOutput> sent;
    ctrl.setApplyCallback([&](const EncoderOutput& g, const std::string&) { sent.push_back(g); });
    ctrl.applyProfile(0, 0);
    peer.setCurrentBitrate(10000000);

    struct Step {
        const char* label;
        double bitrate;
        int fpsCap;
        bool flipCrf;
        size_t sentAfter;
    };
    const Step steps[] = {
        {"first grant", 10000000, 60, false, 1},
        {"unchanged", 10000000, 60, false, 1},
        {"+50 kbit/s", 10050000, 60, false, 1},
        {"CRF flag only", 10050000, 60, true, 1},
        {"+50.001 kbit/s from the last sent", 10050001, 60, false, 2},
        {"frame rate", 10050001, 45, false, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        peer.setCurrentBitrate(s.bitrate);
        peer.setFpsCaps(s.fpsCap, 60);
        if (s.flipCrf) peer.setLastAppliedCrfMode(ctrl.lastAppliedGrant().crfMode ? 0 : 1);
        ctrl.applyToEncoder("TEST");
        EXPECT_EQ(sent.size(), s.sentAfter);
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().preserve, 1);
    EXPECT_EQ(sent.front().cap, 1);
    EXPECT_EQ(sent.front().pacingMode, 0u);
    EXPECT_EQ(sent.back().fps, 45u);
}

TEST(ApplyToEncoderTest, SettledWanSessionsAreLeftToTheGovernor) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    int sent = 0;
    ctrl.setApplyCallback([&](const EncoderOutput&, const std::string&) { ++sent; });
    ctrl.applyProfile(3, 0);
    CongestionControllerTestPeer(ctrl).setStartupState(kStartupSettled);
    ctrl.wanApplyCurrentTier("WAN_STABLE");
    EXPECT_EQ(sent, 0);
}

TEST(ApplyToEncoderTest, StructuralReasonsArmTheRecoveryCooldown) {
    platform::ScopedManualClock clock;
    CongestionController ctrl(CongestionSwitches{});
    CongestionControllerTestPeer peer(ctrl);
    const int64_t now = clock->steadyMs();
    for (const char* reason : {"NET_TYPE_CHANGE", "PATH_FAMILY_REBIND", "quality"}) {
        ctrl.setRecoveryApplyCooldown(reason);
        EXPECT_EQ(peer.recoveryApplyCooldownUntilMs(), 0) << reason;
    }
    for (const char* reason : {"REPROBE_UP", "PROFILE_SELECT", "WAN_DOWNGRADE", "WAN_UPGRADE", "WAN_STABLE"}) {
        ctrl.setRecoveryApplyCooldown(reason);
        EXPECT_EQ(peer.recoveryApplyCooldownUntilMs(), now + 1500) << reason;
    }
}

}  // namespace
}  // namespace quorvin
