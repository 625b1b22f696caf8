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

// ---- Averages ----
// Weight of a new RTT ratio: reports come twice a second, so about three seconds of memory;
// heavier and one spike swings the estimate, lighter and it misses a queue building up.
constexpr double kRttAverageWeight = 0.15;
// Weight of a new loss figure: loss is burstier than RTT, so a shorter memory than the RTT's
// lets a clean stretch clear it sooner; any lighter and one burst stains ten seconds.
constexpr double kLossAverageWeight = 0.2;
// Weight of a new sent rate: the steadiness check compares against a ~5 s mean; heavier and the
// mean follows the rate so closely that every rate looks steady.
constexpr double kSentRateAverageWeight = 0.1;

// ---- Link condition bands (averaged RTT ratio and loss) ----
// An RTT within 10% of the base is a queue-free path; tighter and ordinary jitter disqualifies it.
constexpr double kCleanRttRatio = 1.1;
// Up to 30% above the base is still a good path, just not an empty one.
constexpr double kGoodRttRatio = 1.3;
// Half again the base RTT is a standing queue: the path is loaded, trust the rate less.
constexpr double kLoadedRttRatio = 1.5;
// Double the base RTT is a full buffer: what we send is clearly above what the path carries.
constexpr double kSaturatedRttRatio = 2.0;
// Loss below 0.3% is what a clean link shows from stray drops; higher is the link refusing.
constexpr double kCleanLoss = 0.003;
// Loss above 1% is congestion loss; below it FEC and NACKs absorb it unnoticed.
constexpr double kLossyLoss = 0.01;
// Loss below 0.1% is practically none: a small bonus, not reachable by a link that drops at all.
constexpr double kNoLoss = 0.001;

// ---- The passive rate: what we send, scaled by what the link says about headroom ----
// Under half the tier's cap on a clean link: probably twice as much fits; more would promise
// rates a probe then refutes.
constexpr double kLowUseUtilisation = 0.5;
constexpr double kLowUseHeadroom = 2.0;
// Under 80% of the cap: some headroom, a third more.
constexpr double kMidUseUtilisation = 0.8;
constexpr double kMidUseHeadroom = 1.3;
// Near the cap: only a little more; 1.0 would never let the estimate lead the rate up.
constexpr double kHighUseHeadroom = 1.1;
// A loaded or lossy link: what we send is already too much by about this; a saturated one more.
constexpr double kLoadedBackoff = 0.85;
constexpr double kSaturatedBackoff = 0.7;

// ---- Confidence in the estimate (0..1) ----
// The starting confidence from the averaged RTT: a clean path's rate means most.
constexpr double kCleanRttConfidence = 0.6;
constexpr double kGoodRttConfidence = 0.5;
constexpr double kMiddleRttConfidence = 0.4;
constexpr double kLoadedRttConfidence = 0.25;
constexpr double kSaturatedRttConfidence = 0.15;
// Using most of the cap tests the link for real: the rate is a measurement, not a guess.
constexpr double kBusyUtilisation = 0.7;
constexpr double kBusyBonus = 0.15;
constexpr double kModerateUtilisation = 0.4;
constexpr double kModerateBonus = 0.05;
// An idle link says little; a fresh probe covering the cap makes up for it in part.
constexpr double kIdlePenalty = 0.1;
// A stressed sender measures itself, not the link; a quick one is a small plus.
constexpr double kSenderStressPenalty = 0.15;
constexpr double kQuickSenderBonus = 0.05;
// Loss bands: congestion loss costs most, stray loss some, none at all earns a little.
constexpr double kLossyPenalty = 0.2;
constexpr double kStrayLossPenalty = 0.1;
constexpr double kNoLossBonus = 0.05;
// A sent rate within 10% of its mean is steady enough to judge the link by; over 30% off it is
// the encoder's content swings, not the link.
constexpr double kSteadyDeviation = 0.1;
constexpr double kUnsteadyDeviation = 0.3;
constexpr double kSteadinessStep = 0.1;
// A fresh probe result adds up to this, fading with the probe's age.
constexpr double kFreshProbeBonus = 0.15;
// Past probes that matched the estimate within 20% earn trust, off by over 50% cost it; two
// results are the fewest that make an average.
constexpr int32_t kMinProbeResults = 2;
constexpr double kAccurateProbeError = 0.2;
constexpr double kInaccurateProbeError = 0.5;
constexpr double kProbeAccuracyStep = 0.1;

// ---- Streaks, hints and the probe need ----
// At or above this the estimate is trusted; below the low mark it is not. The gap between keeps
// a value hovering at one mark from flipping the streaks every report.
constexpr double kHighConfidence = 0.6;
constexpr double kLowConfidence = 0.4;
// An upgrade needs three seconds of trust and a clear 30% margin over the tier's top rate, so a
// single good stretch does not move the tier.
constexpr int32_t kUpgradeStreak = 6;
constexpr double kUpgradeMargin = 1.3;
// The tiers an upgrade hint applies to: every one but the best (index 0), which has none above.
constexpr int32_t kFirstUpgradableTier = 1;
constexpr int32_t kLastUpgradableTier = 9;
// A downgrade needs less trust and less time: staying too high costs frames, not just sharpness.
constexpr double kDowngradeConfidence = 0.5;
constexpr int32_t kDowngradeStreak = 4;
constexpr double kDowngradeMargin = 0.7;
// Five seconds without trust in the estimate: only a probe can tell.
constexpr int32_t kLowConfidenceProbeStreak = 10;
// Probes that missed by 40% on average make the estimate's figure doubtful.
constexpr double kPoorProbeError = 0.4;
// The sender's and the probe's caps on the grant differ by over a factor two: one is stale.
constexpr double kCapDivergenceRatio = 2.0;
// Over five seconds of trust: the estimate is stable and confident (logged only).
constexpr int32_t kStableStreak = 9;

bool realCap(uint32_t cap) { return cap != 0 && cap != kNoCap; }

double baseConfidence(double rttAverage) {
    if (rttAverage < kCleanRttRatio) return kCleanRttConfidence;
    if (rttAverage < kGoodRttRatio) return kGoodRttConfidence;
    if (rttAverage > kSaturatedRttRatio) return kSaturatedRttConfidence;
    if (rttAverage > kLoadedRttRatio) return kLoadedRttConfidence;
    return kMiddleRttConfidence;
}

void updateAverages(PassiveEstimateState& st, const PassiveEstimateInputs& in, double cap) {
    st.rttAverage = (1.0 - kRttAverageWeight) * st.rttAverage + kRttAverageWeight * in.effRttRatio;
    st.lossAverage = (1.0 - kLossAverageWeight) * st.lossAverage + kLossAverageWeight * in.loss1s;
    if (in.sentRateBps > 0.0) {
        st.sentRateAverage = st.sentRateAverage == 0.0
            ? in.sentRateBps
            : (1.0 - kSentRateAverageWeight) * st.sentRateAverage + kSentRateAverageWeight * in.sentRateBps;
    }
    st.utilisation = cap > 0.0 ? in.sentRateBps / cap : 0.0;
}

// Whether the sender itself is the bottleneck; true when the stress line is due.
bool updateSenderStress(PassiveEstimateState& st, const PassiveEstimateInputs& in) {
    st.slowSendAvgUs = in.slowSendAvgUs;
    st.writeBlockedStreak = in.writeBlockedStreak;
    const bool blocked = in.writeBlockedStreak > kWriteBlockedStressStreak;
    st.senderStressed = in.senderPressureV2 ? (in.senderUnhealthy || blocked)
                                            : (in.senderUnhealthy || in.slowSendAvgUs > kSlowSendStressUs || blocked);
    if ((st.senderStressed || in.slowSendAvgUs > kSlowSendStressUs) &&
        (st.stressLogMs == 0 || in.nowMs - st.stressLogMs >= kStressLogIntervalMs)) {
        st.stressLogMs = in.nowMs;
        return true;
    }
    return false;
}

// What we send, scaled by the headroom the link's condition suggests.
double passiveRate(const PassiveEstimateState& st, double sentRateBps) {
    double f = 1.0;
    if (!st.senderStressed && st.rttAverage < kCleanRttRatio && st.lossAverage < kCleanLoss) {
        // A clean link: the less of it we use, the more headroom there probably is.
        f = st.utilisation < kLowUseUtilisation ? kLowUseHeadroom
                                                : (st.utilisation < kMidUseUtilisation ? kMidUseHeadroom : kHighUseHeadroom);
    } else if (st.senderStressed || st.rttAverage > kLoadedRttRatio || st.lossAverage > kLossyLoss) {
        f = st.rttAverage > kSaturatedRttRatio ? kSaturatedBackoff : kLoadedBackoff;
    }
    return f * sentRateBps;
}

// The last probe result, fading linearly with its age; 0 without one.
double decayedProbeRate(const PassiveEstimateInputs& in) {
    if (!(in.lastProbeResultBps > 0.0 && in.lastProbeResultMs != 0)) return 0.0;
    const int64_t age = in.nowMs - in.lastProbeResultMs;
    if (age < 0 || age >= static_cast<int64_t>(kProbeDecayMs)) return 0.0;
    return in.lastProbeResultBps * (1.0 - static_cast<double>(age) / kProbeDecayMs);
}

// How far to trust the estimate, from the link's condition, how much of it we use, the sender,
// the rate's steadiness and the probes. The terms are added in this order.
double confidenceOf(const PassiveEstimateState& st, const PassiveEstimateInputs& in, double probeBps, double cap) {
    double c = baseConfidence(st.rttAverage);
    if (st.utilisation > kBusyUtilisation) {
        c += kBusyBonus;
    } else if (st.utilisation > kModerateUtilisation) {
        c += kModerateBonus;
    } else if (probeBps > 0.0 && cap > 0.0) {
        c -= kIdlePenalty * (1.0 - std::min(probeBps / cap, 1.0));
    } else {
        c -= kIdlePenalty;
    }
    if (st.senderStressed) {
        c -= kSenderStressPenalty;
    } else if (in.slowSendAvgUs < kSlowSendCleanUs) {
        c += kQuickSenderBonus;
    }
    if (st.lossAverage > kLossyLoss) {
        c -= kLossyPenalty;
    } else if (st.lossAverage > kCleanLoss) {
        c -= kStrayLossPenalty;
    } else if (st.lossAverage < kNoLoss) {
        c += kNoLossBonus;
    }
    if (in.sentRateBps > 0.0 && st.sentRateAverage > 0.0) {
        const double deviation = std::fabs(in.sentRateBps - st.sentRateAverage) / st.sentRateAverage;
        if (deviation < kSteadyDeviation) {
            c += kSteadinessStep;
        } else if (deviation > kUnsteadyDeviation) {
            c -= kSteadinessStep;
        }
    }
    if (probeBps > 0.0) c += kFreshProbeBonus * probeBps / std::max(in.lastProbeResultBps, 1.0);
    if (in.probeResultCount >= kMinProbeResults) {
        if (in.probeErrorAverage < kAccurateProbeError) {
            c += kProbeAccuracyStep;
        } else if (in.probeErrorAverage > kInaccurateProbeError) {
            c -= kProbeAccuracyStep;
        }
    }
    return std::isnan(c) ? 0.0 : std::clamp(c, 0.0, 1.0);
}

void updateConfidenceStreaks(PassiveEstimateState& st) {
    if (st.confidence >= kHighConfidence) {
        ++st.highConfidenceStreak;
        st.lowConfidenceStreak = 0;
    } else if (st.confidence < kLowConfidence) {
        ++st.lowConfidenceStreak;
        st.highConfidenceStreak = 0;
    } else {
        if (st.highConfidenceStreak > 0) --st.highConfidenceStreak;
        if (st.lowConfidenceStreak > 0) --st.lowConfidenceStreak;
    }
}

void updateTierHints(PassiveEstimateState& st, const PassiveEstimateInputs& in) {
    st.upgradeHint = false;
    st.downgradeHint = false;
    if (!in.hasTier) return;
    st.upgradeHint = st.confidence >= kHighConfidence && st.highConfidenceStreak >= kUpgradeStreak &&
                     st.estimateBps > kUpgradeMargin * in.tierMaxBps && in.tierIndex >= kFirstUpgradableTier &&
                     in.tierIndex <= kLastUpgradableTier;
    st.downgradeHint = st.confidence >= kDowngradeConfidence && st.highConfidenceStreak >= kDowngradeStreak &&
                       in.tierMinBps != 0.0 && st.estimateBps < kDowngradeMargin * in.tierMinBps;
}

void decideProbeNeed(PassiveEstimateState& st, const PassiveEstimateInputs& in) {
    const bool recentProbe = in.lastProbeStartMs != 0 && in.nowMs - in.lastProbeStartMs <= kRecentProbeMs;
    const bool capsDiverge =
        realCap(in.grantSenderCap) && realCap(in.grantProbeCap) &&
        (static_cast<double>(in.grantSenderCap) / in.grantProbeCap < 1.0 / kCapDivergenceRatio ||
         static_cast<double>(in.grantSenderCap) / in.grantProbeCap > kCapDivergenceRatio);
    if (st.lowConfidenceStreak >= kLowConfidenceProbeStreak) {
        st.need = ProbeNeed::High;
        st.needReason = "sustained-low-confidence";
    } else if (st.upgradeHint && !recentProbe) {
        st.need = ProbeNeed::High;
        st.needReason = "upgrade-unconfirmed";
    } else if (st.upgradeHint) {
        st.need = ProbeNeed::Med;
        st.needReason = "upgrade-recent-probe";
    } else if (in.probeResultCount < kMinProbeResults) {
        st.need = ProbeNeed::Med;
        st.needReason = "accuracy-unknown";
    } else if (in.probeErrorAverage > kPoorProbeError) {
        st.need = ProbeNeed::Med;
        st.needReason = "accuracy-poor";
    } else if (capsDiverge) {
        st.need = ProbeNeed::Low;
        st.needReason = "clamp-divergence";
    } else {
        st.need = ProbeNeed::None;
        st.needReason = (st.confidence >= kHighConfidence && st.highConfidenceStreak > kStableStreak) ? "stable-confident" : "";
    }
}
}  // namespace

bool updatePassiveEstimate(PassiveEstimateState& st, const PassiveEstimateInputs& in) {
    const double tierMax = in.hasTier ? in.tierMaxBps : 0.0;
    double cap = in.congestionCeilingBps > 0.0 ? in.congestionCeilingBps : tierMax;
    cap = std::min(cap, tierMax);

    updateAverages(st, in, cap);
    const bool logStress = updateSenderStress(st, in);
    st.passiveBps = passiveRate(st, in.sentRateBps);
    const double probeBps = decayedProbeRate(in);
    st.decayedProbeBps = probeBps;
    st.estimateBps = std::max(probeBps, st.passiveBps);
    st.confidence = confidenceOf(st, in, probeBps, cap);
    updateConfidenceStreaks(st);
    updateTierHints(st, in);
    decideProbeNeed(st, in);
    st.evaluatedMs = in.nowMs;
    return logStress;
}

void CongestionController::computePassiveEstimateShadow(int64_t now) {
    Lock lk(*this);
    PassiveEstimateInputs in;
    in.nowMs = now;
    in.sentRateBps = std::isfinite(sender_.sentRateBps) && sender_.sentRateBps > 0.0 ? sender_.sentRateBps : 0.0;
    in.effRttRatio = effectiveRttRatio();
    in.loss1s = link_.loss1s;
    in.congestionCeilingBps = rate_.ceiling;
    in.hasTier = profile_.tier != nullptr;
    in.tierIndex = profile_.index;
    in.tierMinBps = profile_.tier ? rate_.minBitrate : 0.0;
    in.tierMaxBps = profile_.tier ? rate_.maxBitrate : 0.0;
    in.senderUnhealthy = sender_.unhealthy;
    in.slowSendAvgUs = sender_.slowSendAvgUs;
    in.writeBlockedStreak = sender_.writeBlockedStreak;
    in.senderPressureV2 = switches_.senderPressureV2;
    in.lastProbeResultBps = probe_.lastResultBps;
    in.lastProbeResultMs = probe_.lastResultMs;
    in.lastProbeStartMs = probe_.lastStartMs;
    in.probeErrorAverage = probe_.accuracy.errorAverage;
    in.probeResultCount = probe_.accuracy.count;
    in.grantProbeCap = grant_.lastBudget.probeCap;
    in.grantSenderCap = grant_.lastBudget.senderCap;

    if (updatePassiveEstimate(passive_, in)) {
        CLog("PASSIVE-BW-SENDER-STRESS senderStressed=%d senderUnhealthy=%d wbStreak=%u slowEma=%uus v2=%d",
             passive_.senderStressed ? 1 : 0, sender_.unhealthy ? 1 : 0, sender_.writeBlockedStreak,
             static_cast<unsigned>(std::clamp(sender_.slowSendAvgUs, 0.0, 4294967295.0)),
             switches_.senderPressureV2 ? 1 : 0);
    }
    cadence_.estimateBps = passive_.estimateBps;
    cadence_.estimateConfidence = passive_.confidence;
    cadence_.probeNeed = passive_.need;
}

}  // namespace quorvin
