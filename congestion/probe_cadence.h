// The probe-cadence shadow: would an intrusive bandwidth probe be started now, and why (not)?
// It starts nothing itself; it compares the passive estimate with each measured probe and backs
// its probe period off while the estimate keeps proving accurate.
#pragma once

#include <cstdint>

#include "congestion/congestion_types.h"

namespace quorvin {

// Probe reasons of the shadow (indexes of cadenceTriggerName).
inline constexpr int32_t kCadenceHealthyTick = 0;
inline constexpr int32_t kCadencePostRecovery = 2;
inline constexpr int32_t kCadenceSenderClampMismatch = 3;
inline constexpr int32_t kMaxCadenceBackoffLevel = 3;

// Shadow probe period of a backoff level: 10, 20, 30 s, then 60 s.
int64_t shadowProbePeriodMs(int32_t backoffLevel);

// How well the passive estimate predicted the probes so far.
struct ProbeAccuracyRecord {
    int64_t lastProbeMs = 0;            // the shadow's own last-probe time
    double estimateBeforeProbeBps = 0.0;
    double lastMeasuredBps = 0.0;
    double lastError = 0.0;             // fraction
    bool optimistic = false;            // the estimate was above the measurement
    double errorAverage = 0.0;
    int32_t count = 0;
    double floorBps = 0.0;
    int64_t floorMs = 0;
};

struct ProbeAccuracyOutcome {
    bool recorded = false;
    bool failed = false;
    int32_t oldLevel = 0;
    int32_t newLevel = 0;
};

// Records one probe (`actualBps` 0 or less: no answer) against the estimate before it, and moves
// the backoff level: an error under 30 % raises it (up to 3), a failed probe lowers it.
ProbeAccuracyOutcome recordProbeAccuracy(ProbeAccuracyRecord& record, int32_t& backoffLevel, double actualBps,
                                         int64_t nowMs);

struct ProbeRecommendationInputs {
    int64_t nowMs = 0;
    bool settleWindowOpen = false;
    bool probeDone = false;
    int32_t netState = 0;
    int64_t recoveryApplyCooldownUntilMs = 0;
    int64_t postProbeQuietUntilMs = 0;
    uint32_t budgetProbeCap = kNoCap;
    uint32_t budgetSenderCap = kNoCap;
    int64_t lastProbeMs = 0;  // shadow last probe, else the profile selection; 0: none
    int32_t backoffLevel = 0;
    int64_t nextDueMs = 0;
    double effRttRatio = 1.0;
    size_t feedbackHistorySize = 0;
    bool ddaValid = false;
    int32_t contentMode = 0;
    double dirtyFraction = 0.0;
    bool scrollBurstActive = false;
    ProbeNeed need = ProbeNeed::None;
    double confidence = 0.0;
};

struct ProbeRecommendation {
    bool evaluated = false;     // false: the shadow is idle this step (settle window, probe, state)
    int32_t trigger = kCadenceHealthyTick;
    bool triggerSet = false;
    int64_t nextDueMs = 0;
    bool wouldProbe = false;
    bool suppressed = false;
    const char* suppressReason = "";
};

ProbeRecommendation recommendIntrusiveProbe(const ProbeRecommendationInputs& in);

}  // namespace quorvin
