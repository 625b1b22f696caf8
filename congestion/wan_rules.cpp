// The WAN tier step's judgements over its samples; see wan_rules.h. The controller takes the
// samples, asks these rules and carries out the tier move, hold or re-probe they decide.
#include "congestion/wan_rules.h"

#include <cstring>

namespace quorvin {

namespace {

// Tier rows from this index on are the low ones: they wait less before an upgrade or re-probe.
constexpr int kLowTierIndex = 7;
constexpr int32_t kLowTierUpgradeStableMs = 12000;
constexpr int32_t kLowTierReprobeStableMs = 15000;
// Time since the last probe when none is known: long enough for any re-probe rule.
constexpr int64_t kNoProbeAgeMs = 999999;
// An RTT this low is good on any path, whatever its ratio to the base.
constexpr int32_t kCleanAbsoluteRttMs = 21;

}  // namespace

const char* wanEmergencyReason(const WanSample& sample, bool relaxed, const AdaptiveStreamingConfig& s) {
    const double lossBound = relaxed ? s.wanEmergencyLossRelaxed : s.wanEmergencyLoss;
    const double rttBound = relaxed ? s.wanEmergencyRttRatioRelaxed : s.wanEmergencyRttRatio;
    if (sample.loss > lossBound) return "EMERGENCY_LOSS";
    if (sample.rttRatio > rttBound) return "EMERGENCY_RTT";
    if (sample.drops > static_cast<uint32_t>(s.wanEmergencyDrops) &&
        (sample.late > s.wanEmergencyLate || sample.rttRatio > s.wanEmergencyDropsRttRatio)) {
        return "EMERGENCY_DROPS";
    }
    return nullptr;
}

const char* wanEvaluationHold(const WanHoldInputs& in, const AdaptiveStreamingConfig& s) {
    if (in.grace) return "WAN_GRACE";
    if (in.reprobeActive) return "WAN_REPROBE_HOLD";
    if (in.samples <= 1) return "WAN_COLLECTING";
    if (in.sinceEvalMs < s.wanEvalIntervalMs) return "WAN_WAIT";
    return nullptr;
}

const char* wanBadSampleReason(const WanSample& w, const AdaptiveStreamingConfig& s) {
    if (w.rttRatio > s.wanDowngradeRttRatio) return "RTT";
    if (w.loss > s.wanDowngradeLoss) return "LOSS";
    if (w.late > s.wanDowngradeLate && (w.loss > 0.005 || w.rttRatio > s.wanNetRttRatio)) return "LATE+NET";
    if (w.drops > 0 && (w.late > s.wanDropLate || w.rttRatio > s.wanNetRttRatio)) return "DROP+NET";
    return nullptr;
}

bool wanSampleClean(const WanSample& w, int32_t rttMs, bool legacyRawRttRatioGate, const AdaptiveStreamingConfig& s) {
    const bool ratioOk = w.rttRatio < s.wanCleanRttRatio;
    const bool rttOk = legacyRawRttRatioGate ? ratioOk : rttMs > 0 && (rttMs < kCleanAbsoluteRttMs || ratioOk);
    return rttOk && w.loss < s.wanCleanLoss && w.late < s.wanCleanLate && w.drops == 0;
}

bool WanWindowVerdict::rttOnly() const {
    return downgrade() && std::strcmp(bad0, "RTT") == 0 && std::strcmp(bad1, "RTT") == 0;
}

WanWindowVerdict judgeWanWindow(const WanSample& s0, const WanSample& s1, int32_t rttMs, bool legacyRawRttRatioGate,
                                const AdaptiveStreamingConfig& s) {
    WanWindowVerdict v;
    v.bad0 = wanBadSampleReason(s0, s);
    v.bad1 = wanBadSampleReason(s1, s);
    v.clean0 = wanSampleClean(s0, rttMs, legacyRawRttRatioGate, s);
    v.clean1 = wanSampleClean(s1, rttMs, legacyRawRttRatioGate, s);
    return v;
}

int32_t wanUpgradeStableMs(int tierIndex, const AdaptiveStreamingConfig& s) {
    return tierIndex >= kLowTierIndex ? kLowTierUpgradeStableMs : s.wanUpgradeStableMs;
}

WanReprobeDecision decideWanReprobe(const WanReprobeInputs& in, const AdaptiveStreamingConfig& s) {
    WanReprobeDecision out;
    if (!in.probeDone || in.stableSinceMs == 0) return out;
    const int64_t lastProbe = in.lastReprobeMs != 0 ? in.lastReprobeMs : in.settleStartMs;
    out.sinceProbeMs = lastProbe != 0 ? in.nowMs - lastProbe : kNoProbeAgeMs;
    const int32_t need = in.tierIndex >= kLowTierIndex ? kLowTierReprobeStableMs : s.wanReprobeStableMs;
    out.start = out.sinceProbeMs > need && in.effRttRatio < s.wanReprobeMaxRttRatio;
    return out;
}

}  // namespace quorvin
