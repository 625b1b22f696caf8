// The passive bandwidth estimate kept between probes: what the session could use judging from
// what it sends and how the link reacts, how far to trust that, and how much a probe is needed.
// It never changes a grant; the probe cadence and the tier governor read it.
#pragma once

#include <cstdint>

#include "congestion/congestion_types.h"

namespace quorvin {

struct PassiveEstimateInputs {
    int64_t nowMs = 0;
    double sentRateBps = 0.0;
    double effRttRatio = 1.0;
    double loss1s = 0.0;
    double congestionCeilingBps = 0.0;
    bool hasTier = false;
    int32_t tierIndex = -1;
    double tierMinBps = 0.0;
    double tierMaxBps = 0.0;
    bool senderUnhealthy = false;
    double slowSendAvgUs = 0.0;
    uint32_t writeBlockedStreak = 0;
    bool senderPressureV2 = true;
    double lastProbeResultBps = 0.0;
    int64_t lastProbeResultMs = 0;  // 0: no probe result
    int64_t lastProbeStartMs = 0;   // 0: no probe started
    double probeErrorAverage = 0.0;
    int32_t probeResultCount = 0;
    uint32_t grantProbeCap = kNoCap;   // 0 and kNoCap mean "no cap"
    uint32_t grantSenderCap = kNoCap;
};

struct PassiveEstimateState {
    double rttAverage = 1.0;
    double lossAverage = 0.0;
    double sentRateAverage = 0.0;
    double utilisation = 0.0;
    double slowSendAvgUs = 0.0;
    uint32_t writeBlockedStreak = 0;
    bool senderStressed = false;
    double passiveBps = 0.0;
    double decayedProbeBps = 0.0;
    double estimateBps = 0.0;
    double confidence = 0.0;
    int32_t highConfidenceStreak = 0;
    int32_t lowConfidenceStreak = 0;
    bool upgradeHint = false;
    bool downgradeHint = false;
    ProbeNeed need = ProbeNeed::None;
    const char* needReason = "";
    int64_t evaluatedMs = 0;
    int64_t stressLogMs = 0;
};

// One evaluation. Returns true when the sender-stress line is due (the caller logs it; the
// state already records the time).
bool updatePassiveEstimate(PassiveEstimateState& st, const PassiveEstimateInputs& in);

}  // namespace quorvin
