// The WAN tier step's judgements at their seam: the emergency cut of one report, the holds on
// the window's evaluation, the two judges of a sample and the re-probe of a long clean stretch,
// each as a table on the tier table's evaluation values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/stream_config.h"
#include "congestion/wan_rules.h"

namespace quorvin {
namespace {

// Hand-built samples and inputs go straight into the WAN rule functions, and the returned reason
// or flag is compared with the expected one in a table. Bounds come mostly from cfg().stream and
// are nudged just past or exactly onto the limit, so the rows follow the configuration. A null
// reason means that no rule fired; orNone turns it into text so that rows with and without a
// reason compare alike. No clock or controller takes part: times are plain numbers, and no row
// depends on the one before it.
const char* orNone(const char* s) { return s != nullptr ? s : "none"; }

// The first three arguments are all doubles, so a swapped pair still compiles; the order is RTT
// ratio, loss, lateness, then the drop count.
WanSample sample(double rttRatio, double loss, double late, uint32_t drops) {
    WanSample w;
    w.rttRatio = rttRatio;
    w.loss = loss;
    w.late = late;
    w.drops = drops;
    return w;
}

TEST(WanRulesTest, EmergencyJudgesTheNewestReportWithLooserBoundsDuringGraceOrReprobe) {
    const AdaptiveStreamingConfig& s = cfg().stream;
    struct Case {
        const char* name;
        WanSample w;
        bool relaxed;
        const char* want;
    };
    // Untested values stay calm (ratio 1.0, zeros). In "loss wins over RTT" both relaxed bounds
    // are passed, which fixes the order of the checks. Drops need a count above wanEmergencyDrops
    // plus lateness or delay as a second sign: a count exactly at the bound gives no cut even with
    // lateness 1.0.
    const std::vector<Case> cases = {
        {"clean", sample(1.0, 0.0, 0.0, 0), false, "none"},
        {"loss above the bound", sample(1.0, s.wanEmergencyLoss + 0.01, 0.0, 0), false, "EMERGENCY_LOSS"},
        {"the same loss while relaxed", sample(1.0, s.wanEmergencyLoss + 0.01, 0.0, 0), true, "none"},
        {"loss wins over RTT", sample(s.wanEmergencyRttRatioRelaxed + 1, s.wanEmergencyLossRelaxed + 0.01, 0.0, 0), true,
         "EMERGENCY_LOSS"},
        {"RTT above the bound", sample(s.wanEmergencyRttRatio + 0.1, 0.0, 0.0, 0), false, "EMERGENCY_RTT"},
        {"the same RTT while relaxed", sample(s.wanEmergencyRttRatio + 0.1, 0.0, 0.0, 0), true, "none"},
        {"drops alone", sample(1.0, 0.0, 0.0, static_cast<uint32_t>(s.wanEmergencyDrops) + 1), false, "none"},
        {"drops with lateness", sample(1.0, 0.0, s.wanEmergencyLate + 0.01, static_cast<uint32_t>(s.wanEmergencyDrops) + 1),
         false, "EMERGENCY_DROPS"},
        {"drops with delay", sample(s.wanEmergencyDropsRttRatio + 0.1, 0.0, 0.0, static_cast<uint32_t>(s.wanEmergencyDrops) + 1),
         true, "EMERGENCY_DROPS"},
        {"drops at the bound", sample(1.0, 0.0, 1.0, static_cast<uint32_t>(s.wanEmergencyDrops)), false, "none"},
    };
    for (const Case& c : cases) {
        // EXPECT_STREQ compares the text; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(orNone(wanEmergencyReason(c.w, c.relaxed, s)), c.want) << c.name;
    }
}

TEST(WanRulesTest, EvaluationWaitsForGraceReprobeBothSamplesAndTheInterval) {
    const AdaptiveStreamingConfig& s = cfg().stream;
    struct Case {
        const char* name;
        WanHoldInputs in;
        const char* want;
    };
    const int64_t due = s.wanEvalIntervalMs;
    // An elapsed time equal to the interval is already due, and one millisecond less still waits.
    // The "grace first" row has grace, re-probe, no samples and no elapsed time at once, so its
    // answer shows that grace outranks the other holds.
    const std::vector<Case> cases = {
        {"due", {false, false, 2, due}, "none"},
        {"grace first", {true, true, 0, 0}, "WAN_GRACE"},
        {"re-probe", {false, true, 2, due}, "WAN_REPROBE_HOLD"},
        {"one sample", {false, false, 1, due}, "WAN_COLLECTING"},
        {"interval running", {false, false, 2, due - 1}, "WAN_WAIT"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(orNone(wanEvaluationHold(c.in, s)), c.want) << c.name;
    }
}

TEST(WanRulesTest, TheJudgesNameABadSampleAndCleanNeedsEveryBoundOrAShortPath) {
    const AdaptiveStreamingConfig& s = cfg().stream;
    struct Case {
        const char* name;
        WanSample w;
        int32_t rttMs;
        bool legacy;
        const char* bad;
        bool clean;
    };
    // Bad and clean are not opposites: a single drop on a calm network is neither, so it argues
    // for no downgrade and still spoils a clean window. A ratio of 1.5 is clean at 15 ms because
    // the path is short, but not under the legacy gate. An RTT of 0 means no estimate, and that
    // alone keeps a perfect sample from being clean.
    const std::vector<Case> cases = {
        {"clean", sample(1.0, 0.0, 0.0, 0), 60, false, "none", true},
        {"RTT", sample(s.wanDowngradeRttRatio + 0.1, 0.0, 0.0, 0), 60, false, "RTT", false},
        {"loss", sample(1.0, s.wanDowngradeLoss + 0.01, 0.0, 0), 60, false, "LOSS", false},
        {"late with some loss", sample(1.0, 0.006, s.wanDowngradeLate + 0.01, 0), 60, false, "LATE+NET", false},
        {"late on a calm network", sample(1.0, 0.0, s.wanDowngradeLate + 0.01, 0), 60, false, "none", true},
        {"a drop with lateness", sample(1.0, 0.0, s.wanDropLate + 0.01, 1), 60, false, "DROP+NET", false},
        {"a drop on a calm network", sample(1.0, 0.0, 0.0, 1), 60, false, "none", false},
        {"a high ratio on a short path", sample(1.5, 0.0, 0.0, 0), 15, false, "none", true},
        {"... under the legacy ratio gate", sample(1.5, 0.0, 0.0, 0), 15, true, "none", false},
        {"no RTT estimate", sample(1.0, 0.0, 0.0, 0), 0, false, "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(orNone(wanBadSampleReason(c.w, s)), c.bad);
        EXPECT_EQ(wanSampleClean(c.w, c.rttMs, c.legacy, s), c.clean);
    }

    // A window needs both samples to agree. Two bad ones downgrade even for different reasons, one
    // bad and one calm do not, and rttOnly holds only when RTT is the reason in both.
    const WanSample rtt = sample(s.wanDowngradeRttRatio + 0.1, 0.0, 0.0, 0);
    const WanSample loss = sample(1.0, s.wanDowngradeLoss + 0.01, 0.0, 0);
    const WanSample calm = sample(1.0, 0.0, 0.0, 0);
    EXPECT_TRUE(judgeWanWindow(rtt, rtt, 60, false, s).rttOnly());
    EXPECT_TRUE(judgeWanWindow(rtt, loss, 60, false, s).downgrade());
    EXPECT_FALSE(judgeWanWindow(rtt, loss, 60, false, s).rttOnly());
    EXPECT_FALSE(judgeWanWindow(rtt, calm, 60, false, s).downgrade());
    EXPECT_TRUE(judgeWanWindow(calm, calm, 60, false, s).clean());
    EXPECT_FALSE(judgeWanWindow(calm, loss, 60, false, s).clean());
}

TEST(WanRulesTest, ALongCleanStretchIsMeasuredAgainSoonerOnTheLowTiers) {
    const AdaptiveStreamingConfig& s = cfg().stream;
    const int64_t now = 10'000'000;
    // Builds inputs for which a re-probe is just due, then lets the row spoil or change what it
    // tests. The last probe lies one millisecond beyond wanReprobeStableMs, since an age exactly
    // equal to it is still too recent.
    const auto stretch = [&](auto edit) {
        WanReprobeInputs in;
        in.nowMs = now;
        in.probeDone = true;
        in.stableSinceMs = now - 1;
        in.lastReprobeMs = now - s.wanReprobeStableMs - 1;
        in.tierIndex = 2;
        in.effRttRatio = 1.0;
        edit(in);
        return in;
    };
    struct Case {
        const char* name;
        WanReprobeInputs in;
        bool start;
    };
    // Zero stands for "never" in the time fields. With no re-probe recorded, the settle start
    // takes its place, so 1000 ms after startup is too soon; with both at zero nothing holds the
    // probe back. A ratio equal to wanReprobeMaxRttRatio already refuses.
    const std::vector<Case> cases = {
        {"due", stretch([](auto&) {}), true},
        {"a probe running", stretch([](auto& in) { in.probeDone = false; }), false},
        {"not stable", stretch([](auto& in) { in.stableSinceMs = 0; }), false},
        {"probed too recently", stretch([&](auto& in) { in.lastReprobeMs = now - s.wanReprobeStableMs; }), false},
        {"a low tier waits 15 s", stretch([&](auto& in) {
             in.tierIndex = 7;
             in.lastReprobeMs = now - 15001;
         }), true},
        {"the startup probe counts when none followed", stretch([&](auto& in) {
             in.lastReprobeMs = 0;
             in.settleStartMs = now - 1000;
         }), false},
        {"no probe known at all", stretch([&](auto& in) {
             in.lastReprobeMs = 0;
             in.settleStartMs = 0;
         }), true},
        {"a queue on the path", stretch([&](auto& in) { in.effRttRatio = s.wanReprobeMaxRttRatio; }), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decideWanReprobe(c.in, s).start, c.start) << c.name;
    }
    // The shorter upgrade wait begins at tier 7, while tier 6 still uses the configured one. The
    // 12000 is written out, so changing it in the rules means changing it here.
    EXPECT_EQ(wanUpgradeStableMs(7, s), 12000);
    EXPECT_EQ(wanUpgradeStableMs(6, s), s.wanUpgradeStableMs);
}

}  // namespace
}  // namespace quorvin
