// The passive estimate's rules, and the controller step that feeds them once per report.
#include "congestion/passive_estimate.h"

#include <algorithm>
#include <cmath>

#include "congestion/congestion_controller.h"
#include "congestion/feedback_report.h"

namespace quorvin {

namespace {
// A probe result loses its weight linearly over two minutes: links change, and an old figure
// should not keep the estimate up on its own.
constexpr double kProbeDecayMs = 120000.0;
// The sender's own slowness that counts as stress: above it the socket, not the link, limits.
constexpr double kSlowSendStressUs = 15000.0;
constexpr double kSlowSendCleanUs = 5000.0;
constexpr uint32_t kWriteBlockedStressStreak = 3;
constexpr int64_t kStressLogIntervalMs = 5000;
// A probe newer than this already confirmed (or refuted) the upgrade the estimate suggests.
constexpr int64_t kRecentProbeMs = 30000;

bool realCap(uint32_t cap) { return cap != 0 && cap != kNoCap; }

double baseConfidence(double rttAverage) {
    if (rttAverage < 1.1) return 0.6;
    if (rttAverage < 1.3) return 0.5;
    if (rttAverage > 2.0) return 0.15;
    if (rttAverage > 1.5) return 0.25;
    return 0.4;
}
}  // namespace

bool updatePassiveEstimate(PassiveEstimateState& st, const PassiveEstimateInputs& in) {
    const int64_t now = in.nowMs;
    const double tierMax = in.hasTier ? in.tierMaxBps : 0.0;
    double cap = in.congestionCeilingBps > 0.0 ? in.congestionCeilingBps : tierMax;
    cap = std::min(cap, tierMax);

    st.rttAverage = 0.85 * st.rttAverage + 0.15 * in.effRttRatio;
    st.lossAverage = 0.8 * st.lossAverage + 0.2 * in.loss1s;
    if (in.sentRateBps > 0.0) {
        st.sentRateAverage = st.sentRateAverage == 0.0 ? in.sentRateBps : 0.9 * st.sentRateAverage + 0.1 * in.sentRateBps;
    }
    st.utilisation = cap > 0.0 ? in.sentRateBps / cap : 0.0;
    st.slowSendAvgUs = in.slowSendAvgUs;
    st.writeBlockedStreak = in.writeBlockedStreak;

    const bool blocked = in.writeBlockedStreak > kWriteBlockedStressStreak;
    st.senderStressed = in.senderPressureV2 ? (in.senderUnhealthy || blocked)
                                            : (in.senderUnhealthy || in.slowSendAvgUs > kSlowSendStressUs || blocked);
    bool logStress = false;
    if ((st.senderStressed || in.slowSendAvgUs > kSlowSendStressUs) &&
        (st.stressLogMs == 0 || now - st.stressLogMs >= kStressLogIntervalMs)) {
        st.stressLogMs = now;
        logStress = true;
    }

    double f = 1.0;
    if (!st.senderStressed && st.rttAverage < 1.1 && st.lossAverage < 0.003) {
        // A clean link: the less of it we use, the more headroom there probably is.
        f = st.utilisation < 0.5 ? 2.0 : (st.utilisation < 0.8 ? 1.3 : 1.1);
    } else if (st.senderStressed || st.rttAverage > 1.5 || st.lossAverage > 0.01) {
        f = st.rttAverage > 2.0 ? 0.7 : 0.85;
    }
    st.passiveBps = f * in.sentRateBps;

    double w = 0.0;
    if (in.lastProbeResultBps > 0.0 && in.lastProbeResultMs != 0) {
        const int64_t age = now - in.lastProbeResultMs;
        if (age >= 0 && age < static_cast<int64_t>(kProbeDecayMs)) {
            w = in.lastProbeResultBps * (1.0 - static_cast<double>(age) / kProbeDecayMs);
        }
    }
    st.decayedProbeBps = w;
    st.estimateBps = std::max(w, st.passiveBps);

    double c = baseConfidence(st.rttAverage);
    if (st.utilisation > 0.7) {
        c += 0.15;
    } else if (st.utilisation > 0.4) {
        c += 0.05;
    } else if (w > 0.0 && cap > 0.0) {
        c -= 0.1 * (1.0 - std::min(w / cap, 1.0));
    } else {
        c -= 0.1;
    }
    if (st.senderStressed) {
        c -= 0.15;
    } else if (in.slowSendAvgUs < kSlowSendCleanUs) {
        c += 0.05;
    }
    if (st.lossAverage > 0.01) {
        c -= 0.2;
    } else if (st.lossAverage > 0.003) {
        c -= 0.1;
    } else if (st.lossAverage < 0.001) {
        c += 0.05;
    }
    if (in.sentRateBps > 0.0 && st.sentRateAverage > 0.0) {
        const double deviation = std::fabs(in.sentRateBps - st.sentRateAverage) / st.sentRateAverage;
        if (deviation < 0.1) {
            c += 0.1;
        } else if (deviation > 0.3) {
            c -= 0.1;
        }
    }
    if (w > 0.0) c += 0.15 * w / std::max(in.lastProbeResultBps, 1.0);
    if (in.probeResultCount >= 2) {
        if (in.probeErrorAverage < 0.2) {
            c += 0.1;
        } else if (in.probeErrorAverage > 0.5) {
            c -= 0.1;
        }
    }
    st.confidence = std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);

    if (st.confidence >= 0.6) {
        ++st.highConfidenceStreak;
        st.lowConfidenceStreak = 0;
    } else if (st.confidence < 0.4) {
        ++st.lowConfidenceStreak;
        st.highConfidenceStreak = 0;
    } else {
        if (st.highConfidenceStreak > 0) --st.highConfidenceStreak;
        if (st.lowConfidenceStreak > 0) --st.lowConfidenceStreak;
    }

    st.upgradeHint = false;
    st.downgradeHint = false;
    if (in.hasTier) {
        st.upgradeHint = st.confidence >= 0.6 && st.highConfidenceStreak >= 6 && st.estimateBps > 1.3 * in.tierMaxBps &&
                         in.tierIndex >= 1 && in.tierIndex <= 9;
        st.downgradeHint = st.confidence >= 0.5 && st.highConfidenceStreak >= 4 && in.tierMinBps != 0.0 &&
                           st.estimateBps < 0.7 * in.tierMinBps;
    }

    const bool recentProbe = in.lastProbeStartMs != 0 && now - in.lastProbeStartMs <= kRecentProbeMs;
    const bool capsDiverge =
        realCap(in.grantSenderCap) && realCap(in.grantProbeCap) &&
        (static_cast<double>(in.grantSenderCap) / in.grantProbeCap < 0.5 ||
         static_cast<double>(in.grantSenderCap) / in.grantProbeCap > 2.0);
    if (st.lowConfidenceStreak >= 10) {
        st.need = ProbeNeed::High;
        st.needReason = "sustained-low-confidence";
    } else if (st.upgradeHint && !recentProbe) {
        st.need = ProbeNeed::High;
        st.needReason = "upgrade-unconfirmed";
    } else if (st.upgradeHint) {
        st.need = ProbeNeed::Med;
        st.needReason = "upgrade-recent-probe";
    } else if (in.probeResultCount < 2) {
        st.need = ProbeNeed::Med;
        st.needReason = "accuracy-unknown";
    } else if (in.probeErrorAverage > 0.4) {
        st.need = ProbeNeed::Med;
        st.needReason = "accuracy-poor";
    } else if (capsDiverge) {
        st.need = ProbeNeed::Low;
        st.needReason = "clamp-divergence";
    } else {
        st.need = ProbeNeed::None;
        st.needReason = (st.confidence >= 0.6 && st.highConfidenceStreak > 9) ? "stable-confident" : "";
    }
    st.evaluatedMs = now;
    return logStress;
}

void CongestionController::computePassiveEstimateShadow(int64_t now) {
    Lock lk(*this);
    PassiveEstimateInputs in;
    in.nowMs = now;
    in.sentRateBps = std::isfinite(sentRateBps_) && sentRateBps_ > 0.0 ? sentRateBps_ : 0.0;
    in.effRttRatio = effectiveRttRatio();
    in.loss1s = loss1s_;
    in.congestionCeilingBps = congestionCeiling_;
    in.hasTier = tier_ != nullptr;
    in.tierIndex = tierIndex_;
    in.tierMinBps = tier_ ? minBitrate_ : 0.0;
    in.tierMaxBps = tier_ ? maxBitrate_ : 0.0;
    in.senderUnhealthy = senderUnhealthy_;
    in.slowSendAvgUs = senderSlowSendAvgUs_;
    in.writeBlockedStreak = senderWriteBlockedStreak_;
    in.senderPressureV2 = switches_.senderPressureV2;
    in.lastProbeResultBps = lastProbeResultBps_;
    in.lastProbeResultMs = lastProbeResultMs_;
    in.lastProbeStartMs = lastProbeStartMs_;
    in.probeErrorAverage = probeAccuracy_.errorAverage;
    in.probeResultCount = probeAccuracy_.count;
    in.grantProbeCap = lastBudget_.probeCap;
    in.grantSenderCap = lastBudget_.senderCap;

    if (updatePassiveEstimate(passive_, in)) {
        CLog("PASSIVE-BW-SENDER-STRESS senderStressed=%d senderUnhealthy=%d wbStreak=%u slowEma=%uus v2=%d",
             passive_.senderStressed ? 1 : 0, senderUnhealthy_ ? 1 : 0, senderWriteBlockedStreak_,
             static_cast<unsigned>(std::clamp(senderSlowSendAvgUs_, 0.0, 4294967295.0)),
             switches_.senderPressureV2 ? 1 : 0);
    }
    estimateBps_ = passive_.estimateBps;
    estimateConfidence_ = passive_.confidence;
    probeNeed_ = passive_.need;
}

}  // namespace quorvin
