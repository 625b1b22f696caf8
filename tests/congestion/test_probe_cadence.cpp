// The probe-cadence shadow: the accuracy record with its backoff level, and the recommendation
// (idle, suppressed or wanting a probe, and why).
#include <functional>

#include <gtest/gtest.h>

#include "congestion/probe_cadence.h"

namespace quorvin {
namespace {

TEST(ProbeCadenceTest, BackoffRisesWithAccurateProbesAndFallsWithFailedOnes) {
    struct Step {
        double actualBps;  // 0: no answer
        int level;
        bool optimistic;
    };
    // The estimate before every probe is 10 Mbit/s.
    const Step steps[] = {
        {0.0, 0, true},        // a time-out at level 0 stays at 0
        {9e6, 1, true},        // 11 % error: accurate
        {11e6, 2, false},
        {12e6, 3, false},      // three accurate probes: level 3
        {10.5e6, 3, false},    // never above 3
        {5e6, 3, true},        // 100 % error: inaccurate, level kept
        {0.0, 2, true},        // failed: one down
        {0.0, 1, true},
    };
    ProbeAccuracyRecord record;
    record.estimateBeforeProbeBps = 10e6;
    int32_t level = 0;
    int count = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(count);
        const ProbeAccuracyOutcome o = recordProbeAccuracy(record, level, s.actualBps, 1000 * count);
        EXPECT_TRUE(o.recorded);
        EXPECT_EQ(level, s.level);
        EXPECT_EQ(record.optimistic, s.optimistic);
        EXPECT_EQ(record.count, ++count);
    }
    EXPECT_EQ(shadowProbePeriodMs(3), 60000);
    EXPECT_EQ(shadowProbePeriodMs(0), 10000);
    EXPECT_EQ(shadowProbePeriodMs(2), 30000);

    // The error average: the first record sets it, later ones blend 0.3 / 0.7.
    ProbeAccuracyRecord fresh;
    fresh.estimateBeforeProbeBps = 10e6;
    int32_t l = 0;
    recordProbeAccuracy(fresh, l, 8e6, 0);
    EXPECT_DOUBLE_EQ(fresh.errorAverage, 0.25);
    EXPECT_DOUBLE_EQ(fresh.floorBps, 8e6);
    recordProbeAccuracy(fresh, l, 0.0, 1);
    EXPECT_DOUBLE_EQ(fresh.errorAverage, 0.7 * 0.25 + 0.3);
    EXPECT_DOUBLE_EQ(fresh.floorBps, 4e6) << "a failed probe halves the floor";

    ProbeAccuracyRecord none;
    const ProbeAccuracyOutcome o = recordProbeAccuracy(none, l, 8e6, 0);
    EXPECT_FALSE(o.recorded) << "nothing to compare without an estimate before the probe";
    EXPECT_EQ(none.count, 0);
}

constexpr int64_t kNow = 500000;

// A due, healthy shadow with a probe need: it would probe.
ProbeRecommendationInputs due() {
    ProbeRecommendationInputs in;
    in.nowMs = kNow;
    in.probeDone = true;
    in.netState = HEALTHY;
    in.lastProbeMs = kNow - 20000;
    in.feedbackHistorySize = 10;
    in.need = ProbeNeed::Med;
    return in;
}

TEST(ProbeCadenceTest, Recommendation) {
    struct Case {
        const char* label;
        std::function<void(ProbeRecommendationInputs&)> set;
        bool evaluated;
        bool wouldProbe;
        const char* suppress;
        int32_t trigger;
    };
    const Case cases[] = {
        {"due with a need", [](ProbeRecommendationInputs&) {}, true, true, "", kCadenceHealthyTick},
        {"settle window", [](ProbeRecommendationInputs& in) { in.settleWindowOpen = true; }, false, false, "", 0},
        {"probe running", [](ProbeRecommendationInputs& in) { in.probeDone = false; }, false, false, "", 0},
        {"not healthy", [](ProbeRecommendationInputs& in) { in.netState = STRESSED; }, false, false, "", 0},
        {"within the period", [](ProbeRecommendationInputs& in) { in.lastProbeMs = kNow - 10000; }, true, false, "",
         kCadenceHealthyTick},
        {"backoff 3 waits 60 s", [](ProbeRecommendationInputs& in) { in.backoffLevel = 3; }, true, false, "",
         kCadenceHealthyTick},
        {"rtt elevated", [](ProbeRecommendationInputs& in) { in.effRttRatio = 1.8; }, true, false, "rtt-elevated",
         kCadenceHealthyTick},
        {"few reports", [](ProbeRecommendationInputs& in) { in.feedbackHistorySize = 4; }, true, false, "no-feedback",
         kCadenceHealthyTick},
        {"high motion",
         [](ProbeRecommendationInputs& in) {
             in.ddaValid = true;
             in.dirtyFraction = 0.31;
         },
         true, false, "high-motion", kCadenceHealthyTick},
        {"recent recovery",
         [](ProbeRecommendationInputs& in) { in.recoveryApplyCooldownUntilMs = kNow - 2000; }, true, false,
         "recent-recovery", kCadencePostRecovery},
        {"post recovery, due", [](ProbeRecommendationInputs& in) { in.recoveryApplyCooldownUntilMs = kNow - 4000; },
         true, true, "", kCadencePostRecovery},
        {"recent probe", [](ProbeRecommendationInputs& in) { in.postProbeQuietUntilMs = kNow - 1000; }, true, false,
         "recent-probe", kCadenceHealthyTick},
        {"no need", [](ProbeRecommendationInputs& in) { in.need = ProbeNeed::None; }, true, false, "no-probe-need",
         kCadenceHealthyTick},
        {"low need, confident",
         [](ProbeRecommendationInputs& in) {
             in.need = ProbeNeed::Low;
             in.confidence = 0.6;
         },
         true, false, "low-need-confident", kCadenceHealthyTick},
        {"clamp mismatch needs no need",
         [](ProbeRecommendationInputs& in) {
             in.need = ProbeNeed::None;
             in.budgetProbeCap = 10000000;
             in.budgetSenderCap = 5000000;
         },
         true, true, "", kCadenceSenderClampMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProbeRecommendationInputs in = due();
        c.set(in);
        const ProbeRecommendation r = recommendIntrusiveProbe(in);
        EXPECT_EQ(r.evaluated, c.evaluated);
        EXPECT_EQ(r.wouldProbe, c.wouldProbe);
        EXPECT_STREQ(r.suppressReason, c.suppress);
        EXPECT_EQ(r.suppressed, c.suppress[0] != '\0');
        if (c.evaluated) {
            EXPECT_EQ(r.trigger, c.trigger);
            EXPECT_EQ(r.nextDueMs, in.lastProbeMs + shadowProbePeriodMs(in.backoffLevel));
        }
    }
}

}  // namespace
}  // namespace quorvin
