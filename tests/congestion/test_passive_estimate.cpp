// The passive bandwidth estimate: decay of the probe result, the confidence base, and the probe
// need rules.
#include <gtest/gtest.h>

#include "congestion/passive_estimate.h"

namespace quorvin {
namespace {

constexpr int64_t kNow = 1000000;

TEST(PassiveEstimateTest, WithoutSentRateTheDecayedProbeAloneCounts) {
    struct Case {
        int64_t probeAgeMs;
        double estimate;
    };
    const Case cases[] = {{0, 10e6}, {60000, 5e6}, {119999, 10e6 * (1.0 - 119999.0 / 120000.0)}, {120000, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probeAgeMs);
        PassiveEstimateState st;
        PassiveEstimateInputs in;
        in.nowMs = kNow;
        in.lastProbeResultBps = 10e6;
        in.lastProbeResultMs = kNow - c.probeAgeMs;
        updatePassiveEstimate(st, in);
        EXPECT_EQ(st.passiveBps, 0.0);
        EXPECT_DOUBLE_EQ(st.estimateBps, c.estimate);
    }
}

TEST(PassiveEstimateTest, ConfidenceBaseFollowsTheRttAverage) {
    // With nothing else to go on: -0.1 for no utilisation and no probe, +0.05 for a fast sender,
    // +0.05 for no loss. So the confidence equals the base.
    struct Case {
        double rttAverage;
        double confidence;
    };
    const Case cases[] = {{1.0, 0.6}, {1.2, 0.5}, {1.4, 0.4}, {1.7, 0.25}, {2.5, 0.15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rttAverage);
        PassiveEstimateState st;
        st.rttAverage = c.rttAverage;
        PassiveEstimateInputs in;
        in.nowMs = kNow;
        in.effRttRatio = c.rttAverage;  // keeps the average where it is
        updatePassiveEstimate(st, in);
        EXPECT_NEAR(st.rttAverage, c.rttAverage, 1e-12);
        EXPECT_NEAR(st.confidence, c.confidence, 1e-12);
    }
}

TEST(PassiveEstimateTest, ProbeNeedRules) {
    struct Case {
        const char* label;
        int32_t results;
        double errorAverage;
        uint32_t probeCap;
        uint32_t senderCap;
        ProbeNeed need;
        const char* reason;
    };
    const Case cases[] = {
        {"no results yet", 0, 0.0, kNoCap, kNoCap, ProbeNeed::Med, "accuracy-unknown"},
        {"one result", 1, 0.0, kNoCap, kNoCap, ProbeNeed::Med, "accuracy-unknown"},
        {"poor accuracy", 2, 0.45, kNoCap, kNoCap, ProbeNeed::Med, "accuracy-poor"},
        {"caps diverge", 3, 0.1, 10000000, 4000000, ProbeNeed::Low, "clamp-divergence"},
        {"caps close", 3, 0.1, 10000000, 9000000, ProbeNeed::None, ""},
        {"no sender cap never diverges", 3, 0.1, 10000000, kNoCap, ProbeNeed::None, ""},
        {"a zero cap is no cap", 3, 0.1, 0, 4000000, ProbeNeed::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PassiveEstimateState st;
        PassiveEstimateInputs in;
        in.nowMs = kNow;
        in.probeResultCount = c.results;
        in.probeErrorAverage = c.errorAverage;
        in.grantProbeCap = c.probeCap;
        in.grantSenderCap = c.senderCap;
        updatePassiveEstimate(st, in);
        EXPECT_EQ(st.need, c.need);
        EXPECT_STREQ(st.needReason, c.reason);
    }
}

TEST(PassiveEstimateTest, SustainedLowConfidenceAndUpgradeHints) {
    // A stressed sender on a slow RTT: confidence stays low; the tenth such step wants a probe.
    PassiveEstimateState st;
    PassiveEstimateInputs in;
    in.nowMs = kNow;
    in.effRttRatio = 2.5;
    in.senderUnhealthy = true;
    for (int i = 1; i <= 10; ++i) {
        in.nowMs += 500;
        const bool logLine = updatePassiveEstimate(st, in);
        EXPECT_EQ(logLine, i == 1) << "the stress line at most every 5 s";
        EXPECT_EQ(st.need, i >= 10 ? ProbeNeed::High : ProbeNeed::Med) << i;
    }
    EXPECT_STREQ(st.needReason, "sustained-low-confidence");

    // A busy, clean link with a fresh probe far above the tier: an upgrade hint after six
    // confident steps, "unconfirmed" without a recent probe start.
    PassiveEstimateState up;
    PassiveEstimateInputs u;
    u.nowMs = kNow;
    u.hasTier = true;
    u.tierIndex = 3;
    u.tierMinBps = 4e6;
    u.tierMaxBps = 6e6;
    u.sentRateBps = 5e6;
    u.lastProbeResultBps = 20e6;
    u.lastProbeResultMs = kNow;
    u.probeResultCount = 3;
    for (int i = 1; i <= 6; ++i) {
        u.nowMs += 500;
        updatePassiveEstimate(up, u);
        EXPECT_EQ(up.upgradeHint, i >= 6) << i;
    }
    EXPECT_EQ(up.need, ProbeNeed::High);
    EXPECT_STREQ(up.needReason, "upgrade-unconfirmed");
    u.lastProbeStartMs = u.nowMs - 10000;
    updatePassiveEstimate(up, u);
    EXPECT_EQ(up.need, ProbeNeed::Med);
    EXPECT_STREQ(up.needReason, "upgrade-recent-probe");
}

}  // namespace
}  // namespace quorvin
