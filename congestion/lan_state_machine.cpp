// Signal rules and the state table of the pre-tier LAN network model.
#include "congestion/lan_state_machine.h"

namespace quorvin {

namespace {

// A sender queue younger than this drains within a frame or two; only older queues say the
// link (not the encoder's burst) is behind.
constexpr int32_t kQueueAgeEvidenceMs = 50;
// RTT rising alone for this many steps, with the link at least this busy, is congestion even
// without loss: a queue is filling somewhere and loss would only come later.
constexpr int32_t kRttOnlyStreakLimit = 7;
constexpr double kRttOnlyMinUtilisation = 0.35;
// One-way delay trends: above the rise bound it is queueing, below the flat bound the RTT rise is
// on the return path and says nothing about our direction.
constexpr double kOwdRiseMs = 10.0;
constexpr double kOwdFlatMs = 2.0;

}  // namespace

LanSignals computeLanSignals(const LanSignalInputs& in, LanSignalMemory& memory, const AdaptiveStreamingConfig& s) {
    LanSignals sig;
    sig.rttIncMs = in.rttBaseMs > 0.0 ? in.rttTrendMs - in.rttBaseMs : 0.0;
    sig.rttAboveMin = sig.rttIncMs >= s.rttRiseMinMs;
    sig.lossSig = in.loss1s > 0.005 || in.loss5s > 0.003;
    sig.lossStrong = in.loss5s > 0.007 || in.loss1s > 0.01;
    sig.rttRise = sig.rttAboveMin && in.effRttRatio > s.stressRttRatio;
    sig.lateSig = in.lateAverage > 0.1 && (in.loss1s > 0.0 || sig.rttRise);

    const bool queueOld = in.senderQueueAgeMs > kQueueAgeEvidenceMs;
    bool qPersistent = false;
    if (!queueOld) {
        memory.queueStreak = 0;
    } else {
        qPersistent = memory.queueStreak >= 2;
        ++memory.queueStreak;
    }
    if (!queueOld) {
        sig.qCorroborated = false;
    } else if (qPersistent || sig.lateSig || sig.lossSig) {
        sig.qCorroborated = true;
    } else {
        sig.qCorroborated = in.senderUnhealthy;
    }

    if (in.rttV2) {
        sig.congestion = in.senderUnhealthy || sig.lossStrong || sig.qCorroborated ||
                         ((sig.lateSig || sig.lossSig) && sig.rttRise);
        sig.stress = in.senderUnhealthy || sig.lossStrong || sig.qCorroborated || sig.lateSig || sig.lossSig ||
                     sig.rttRise;
        const bool rttOnly = sig.rttRise && !queueOld && !in.senderUnhealthy && !sig.lateSig && !sig.lossSig;
        memory.rttOnlyStreak = rttOnly ? memory.rttOnlyStreak + 1 : 0;
        if (memory.rttOnlyStreak > kRttOnlyStreakLimit && in.utilisation >= kRttOnlyMinUtilisation) {
            sig.congestion = true;
        }
    } else {
        memory.rttOnlyStreak = 0;
        sig.congestion = in.loss1s > 0.01 || (sig.rttAboveMin && in.effRttRatio > s.congestionRttRatio);
        sig.stress = sig.rttRise || in.loss1s > 0.005;
    }

    sig.healthy = in.effRttRatio < s.healthyRttRatio && in.loss1s < s.healthyLossThreshold;

    if (in.owdValid) {
        if (in.owdTrendMs > kOwdRiseMs && sig.rttAboveMin) {
            sig.stress = true;
            sig.owdStress = true;
        } else if (in.owdTrendMs < kOwdFlatMs && sig.stress && in.loss1s == 0.0 &&
                   in.effRttRatio < s.congestionRttRatio) {
            sig.healthy = true;
            sig.stress = false;
            sig.owdHealthy = true;
        }
    }

    sig.jitterThreshold = s.jitterBaselineFactor * in.jitterBaselineMs;
    sig.jitterRise = sig.rttAboveMin && in.jitterMs > sig.jitterThreshold && in.effRttRatio > s.jitterRttRatio;
    return sig;
}

LanTransition applyLossBypass(LanStateMachine& sm) {
    LanTransition t;
    t.from = sm.state;
    sm.state = CONGESTED;
    sm.healthyStreak = 0;
    sm.stressStreak = 0;
    sm.congestionStreak = 1;
    t.to = CONGESTED;
    t.changed = t.from != t.to;
    t.reason = "CONGESTION_BYPASS";
    return t;
}

LanTransition stepLanStateMachine(LanStateMachine& sm, const LanSignals& sig, double loss1s,
                                  const AdaptiveStreamingConfig& s) {
    LanTransition t;
    t.from = sm.state;
    switch (sm.state) {
    case HEALTHY:
        if (sig.stress) {
            ++sm.stressStreak;
            sm.healthyStreak = 0;
            if (sm.stressStreak >= s.healthyToStressedCycles) {
                sm.state = STRESSED;
                sm.stressStreak = 0;
                sm.cutCount = 0;
                t.reason = "CONGESTION_RTT";
                t.enteredStressed = true;
            }
        } else {
            sm.stressStreak = 0;
            ++sm.healthyStreak;
        }
        break;
    case STRESSED:
        if (sig.congestion) {
            ++sm.congestionStreak;
            sm.healthyStreak = 0;
            // A jitter rise on top of congestion evidence means the queue is already overflowing.
            if ((sig.jitterRise && sm.congestionStreak >= 1) || sm.congestionStreak >= s.stressedToCongestedCycles) {
                sm.state = CONGESTED;
                sm.congestionStreak = 0;
                t.reason = loss1s > 0.01 ? "CONGESTION_LOSS" : "CONGESTION_RTT";
            }
        } else if (sig.healthy) {
            ++sm.healthyStreak;
            sm.congestionStreak = 0;
            if (sm.healthyStreak >= s.stressedToHealthyCycles) {
                sm.state = HEALTHY;
                sm.healthyStreak = 0;
                t.reason = "RECOVERY_INCREASE";
            }
        } else {
            sm.healthyStreak = 0;
            sm.congestionStreak = 0;
        }
        break;
    case CONGESTED:
    default:
        if (sig.congestion || sig.stress) {
            sm.stressStreak = 0;
        } else {
            ++sm.stressStreak;
            if (sm.stressStreak >= s.congestedToStressedCycles) {
                sm.state = STRESSED;
                sm.stressStreak = 0;
                sm.cutCount = 0;
                t.reason = "RECOVERY_INCREASE";
            }
        }
        break;
    }
    t.to = sm.state;
    t.changed = t.from != t.to;
    return t;
}

}  // namespace quorvin
