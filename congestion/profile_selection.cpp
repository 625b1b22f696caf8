// Startup tier choice from the bandwidth probe and the RTT, making a tier current, and turning
// the current tier plus the active caps into the grant handed to the encoders and senders.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/logger.h"
#include "congestion/feedback_report.h"

namespace quorvin {

namespace {

// Structural applies (tier choices and WAN moves) open a short window in which repair logic
// holds off, because the encoder restarts its rate control and its first frames look bad.
constexpr int64_t kRecoveryApplyCooldownMs = 1500;
// A bitrate step this small with nothing else changed is not worth reconfiguring the encoder.
constexpr int64_t kApplyDedupeBps = 50000;

// Rounds half away from zero; NaN and infinities read as 0 so an odd RTT cannot reach int UB.
int roundRttMs(double ms) {
    if (!std::isfinite(ms)) return 0;
    return static_cast<int>(std::clamp(std::round(ms), -1e9, 1e9));
}

double mbps(double bps) { return bps / 1e6; }

}  // namespace

// ---- Startup tier choice ----

int CongestionController::selectProfile(double rttMs, double sustainedBps, double burstBps) {
    Lock lk(*this);
    sustainedBps = sanitizeProbedRate(sustainedBps);
    burstBps = sanitizeProbedRate(burstBps);
    const auto& tiers = table().tiers;

    const int forced = switches_.forceTier;
    if (forced >= 1 && forced <= 10) {
        const int index = 10 - forced;
        CLog("FORCE-TIER override: pinning Profile-%d (idx=%d, name=%s)", forced, index,
             tiers[static_cast<size_t>(index)].name);
        return index;
    }

    if (sustainedBps > 0.0) {
        const int candidate = computeWanStartupBandwidthCandidate(sustainedBps, burstBps);
        const int result = applyWanStartupRttClamp(candidate, rttMs);
        emitStartupWanDecision(candidate, result, rttMs, sustainedBps, burstBps, "directional");
        CLog("SHARPNESS-FIRST: directional pin %s (rtt=%.0fms sustained=%.1fMbps burst=%.1fMbps eff=%.1fMbps)",
             tiers[static_cast<size_t>(result)].name, rttMs, mbps(sustainedBps), mbps(burstBps),
             mbps(0.95 * sustainedBps));
        return result;
    }

    // Nothing measured: start sharp and let the WAN path step down if the link cannot carry it.
    CLog("SHARPNESS-FIRST: probe timeout → optimistic pin WAN-10 (rtt=%.0fms)", rttMs);
    emitStartupWanDecision(-1, 0, rttMs, sustainedBps, burstBps, "fixed-quality-probe-timeout");
    return 0;
}

int CongestionController::computeWanStartupBandwidthCandidate(double sustainedBps, double burstBps) const {
    // 5 % margin: a probe measures a quiet link, the stream then shares it with everything else.
    const double effective = 0.95 * sanitizeProbedRate(sustainedBps);
    const double burst = sanitizeProbedRate(burstBps);
    const auto& tiers = table().tiers;
    for (int i = 0; i < AdaptiveStreamingConfig::kTierCount; ++i) {
        const QualityTier& row = tiers[static_cast<size_t>(i)];
        if (row.minSustainedBps <= effective && (row.minBurstBps == 0 || row.minBurstBps <= burst)) return i;
    }
    return AdaptiveStreamingConfig::kFloorTierIndex;
}

int CongestionController::applyWanStartupRttClamp(int candidate, double rttMs) {
    Lock lk(*this);
    const auto& tiers = table().tiers;
    candidate = std::clamp(candidate, 0, AdaptiveStreamingConfig::kTierCount - 1);
    const int rtt = roundRttMs(rttMs);
    const double base = rttBase_;
    const double delta = base > 0.0 ? rtt - base : rtt;
    const bool ratioAvailable = base > 0.0 && rttRatio_ > 0.0;
    // A low absolute RTT on a healthy sender says the ratio only reflects a tiny base; then the
    // ratio alone must not cost the session a tier.
    const bool gateActive = !(!switches_.legacyRawRttRatioTierGate && rtt < 40 && delta < 20.0 && !senderUnhealthy_);

    int step = 0;
    const char* category = "mild";
    if (ratioAvailable && gateActive) {
        if (rttRatio_ > 2.5) {
            step = 2;
            category = "severe";
        } else if (rttRatio_ > 1.5) {
            step = 1;
            category = "moderate";
        }
    } else if (ratioAvailable) {
        if (rttRatio_ > 1.5) {
            category = "ratio-suppressed-low-absolute";
            CLog("STARTUP-RTT-CLAMP-SKIP reason=low-absolute-rtt rtt=%dms base=%.0fms ratio=%.2f delta=%dms owd=%.1f candidate=%s",
                 rtt, base, rttRatio_, static_cast<int>(delta), owdTrend_, tiers[static_cast<size_t>(candidate)].name);
        }
    } else if (rtt > 300) {
        step = 2;
        category = "severe";
    } else if (rtt > 100) {
        step = 1;
        category = "moderate";
    }
    // A long but steady path (small one-way-delay trend) is distance, not congestion: the top
    // tiers lose one row, not two.
    if (step == 2 && candidate <= 2 && owdTrend_ < 30.0) {
        step = 1;
        category = "severe-owd-bounded";
    }

    const int result = std::min(candidate + step, AdaptiveStreamingConfig::kFloorTierIndex);
    CLog("SHARPNESS-FIRST: rtt-clamp candidate=%s rttCategory=%s rtt=%.0fms ratio=%.2f deltaMs=%d owdTrend=%.1fms delta=%+d -> %s",
         tiers[static_cast<size_t>(candidate)].name, category, static_cast<double>(rtt), rttRatio_,
         static_cast<int>(delta), owdTrend_, result - candidate, tiers[static_cast<size_t>(result)].name);
    return result;
}

void CongestionController::emitStartupWanDecision(int candidate, int finalTier, double rttMs, double sustainedBps,
                                                  double burstBps, const char* reason) const {
    Lock lk(*this);
    const QualityTier* cand = tierRow(candidate);
    const QualityTier* fin = tierRow(finalTier);
    Logger::log(1, "CongCtrl",
                "STARTUP-WAN-DECISION sid=%s startupRttMs=%.0f rttTrendMs=%.0f rttRatio=%.2f owdDeltaTrendMs=%.1f "
                "burstBps=%.1fMbps sustainedBps=%.1fMbps bandwidthCandidate=%s finalTier=%s rttClampDelta=%+d "
                "pathFamily=%s reason=%s",
                sessionId_.c_str(), rttMs, rttTrend_, rttRatio_, owdTrend_, mbps(burstBps), mbps(sustainedBps),
                cand ? cand->name : "n/a", fin ? fin->name : "n/a", candidate >= 0 ? finalTier - candidate : 0,
                pathFamilyName(pathFamily_), reason ? reason : "");
}

// ---- Making a tier current ----

void CongestionController::applyProfile(int tierIndex, double probedBps) {
    Lock lk(*this);
    if (tierIndex < 0 || tierIndex >= AdaptiveStreamingConfig::kTierCount) {
        CLog("applyProfile ignored: tier index %d out of range", tierIndex);
        return;
    }
    const StreamConfig& c = cfg();
    const int64_t now = nowMs();
    // "WAN-1" is never made current: its bitrate is below what the viewer can still read.
    const int rowIndex = std::min(tierIndex, AdaptiveStreamingConfig::kFloorTierIndex);
    const QualityTier& row = c.stream.tiers[static_cast<size_t>(rowIndex)];

    wanTierActive_ = true;
    tier_ = &row;
    tierIndex_ = rowIndex;
    tierName_ = row.name;
    currentBitrate_ = row.bitrateBps;
    minBitrate_ = row.minBitrateBps;
    maxBitrate_ = row.maxBitrateBps;
    congestionBudget_ = 0.0;

    if (selfHealEvidenceMs_ != 0) {
        CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", "structural-profile-change",
             networkStateName(netState_), static_cast<long long>((now - selfHealEvidenceMs_) / 1000));
        selfHealEvidenceMs_ = 0;
        selfHealEvidenceReason_ = "structural-profile-change";
    }
    wanFpsBucket_ = 0;
    wanFpsBucketCandidate_ = 0;
    wanFpsBucketCandidateMs_ = 0;
    wanRttFpsFloor_ = 0;

    congestionFpsCap_ = row.fps;
    encodeFpsCap_ = row.fps;
    tierAppliedMs_ = now;
    contentMode_ = 0;
    staticSinceMs_ = 0;

    currentFecPercent_ = row.fecPercent;
    fecLowerHoldUntilMs_ = 0;
    wanGraceUntilMs_ = now + c.stream.tierGraceMs;
    wanStableSinceMs_ = 0;
    wanSamples_ = 0;
    CLog("WAN tier applied: %s videoBr=%.1fMbps fec=%d%% vbv=%dkbit grace=%dms", row.name, mbps(row.bitrateBps),
         row.fecPercent, row.vbvKbit, c.stream.tierGraceMs);
    if (tierIndex >= AdaptiveStreamingConfig::kFloorTierIndex && floorEntryMs_ == 0) {
        floorEntryMs_ = now;
        floorReprobeMs_ = 0;
        CLog("WAN FLOOR ENTRY: tier=%s t=%lld", row.name, static_cast<long long>(now));
    }
    if (tierIndex < AdaptiveStreamingConfig::kFloorTierIndex && floorEntryMs_ != 0) {
        CLog("WAN FLOOR EXIT: tier=%s ageMs=%lld", row.name, static_cast<long long>(now - floorEntryMs_));
        floorEntryMs_ = 0;
        floorReprobeMs_ = 0;
        floorReprobeCount_ = 0;
    }
    CLog("Profile STRUCTURAL apply — full reset (FPS=%d, mode=ACTIVE)", row.fps);

    const double probed = sanitizeProbedRate(probedBps);
    if (probed > 0.0) probedBandwidth_ = probed;

    if (cadenceBackoffLevel_ != 0) {
        CLog("SHADOW-CADENCE: backoff reset %d→0 reason=%s", cadenceBackoffLevel_, "profile-change-structural");
    }
    cadenceBackoffLevel_ = 0;
    cadenceNextDueMs_ = 0;

    if (profileCb_) {
        raiseCallback([cb = profileCb_, name = std::string(row.name)] { cb(name); });
    }
}

// ---- The live grant ----

LiveBudget CongestionController::computeLiveBudget() const {
    Lock lk(*this);
    LiveBudget b;
    // Before the first tier the LAN controller's own rates (bitrate, its bounds, the frame-rate
    // caps, the FEC share) still make the grant; only the tier's columns read as zero.
    static const QualityTier kNoTier{};
    const QualityTier* t = tier_ != nullptr ? tier_ : &kNoTier;
    const AdaptiveStreamingConfig& s = table();

    b.fecPercent = static_cast<uint32_t>(std::max(t->fecPercent, 0));
    b.light = t->light;
    b.crfMode = t->crfMode;
    b.vbvKbit = static_cast<uint32_t>(std::max(t->vbvKbit, 0));
    b.encoderCeiling = static_cast<uint32_t>(std::max(t->encoderCeilingBps, 0));
    b.containBudget = static_cast<uint32_t>(std::max(t->containBudgetBps, 0));
    b.policy = static_cast<uint32_t>(std::max(t->policy, 0));
    b.tierCeiling = tier_ != nullptr ? static_cast<uint32_t>(std::max(t->maxBitrateBps, 0)) : rateToU32(maxBitrate_);

    const double probed = sanitizeProbedRate(probedBandwidth_);
    b.probeCap = probed > 0.0 ? rateToU32(s.probeBudgetFactor * probed) : kNoCap;
    // An unhealthy sender cannot drain the tier's rate; on a WAN tier leave more room for repair.
    b.senderCap = senderUnhealthy_ ? rateToU32((wanTierActive_ ? 0.75 : 0.9) * currentBitrate_) : kNoCap;
    b.congestionCap = congestionBudget_ > 0.0 ? rateToU32(congestionBudget_) : kNoCap;

    uint32_t cap = b.tierCeiling;
    b.clampSource = "profile";
    if (!wanTierActive_ && b.probeCap < b.tierCeiling) {
        cap = b.probeCap;
        b.clampSource = "probe";
    }
    if (b.senderCap < cap) {
        cap = b.senderCap;
        b.clampSource = "sender";
    }
    if (b.congestionCap < cap) {
        cap = b.congestionCap;
        b.clampSource = "congestion";
    }

    const uint32_t tierMin =
        tier_ != nullptr ? static_cast<uint32_t>(std::max(t->minBitrateBps, 0)) : rateToU32(minBitrate_);
    const bool unhealthyWan = wanTierActive_ && senderUnhealthy_;
    b.bitrate = std::min(rateToU32(currentBitrate_), cap);
    const uint32_t floor = unhealthyWan
        ? static_cast<uint32_t>(s.tiers[AdaptiveStreamingConfig::kFloorTierIndex].bitrateBps)
        : tierMin;
    b.bitrate = std::max(b.bitrate, floor);

    b.fps = static_cast<uint32_t>(std::max(std::min(congestionFpsCap_, encodeFpsCap_), 0));
    if (!(wanTierActive_ && t->fecPercent > 0)) b.fecPercent = static_cast<uint32_t>(std::max(currentFecPercent_, 0));

    const double m = 1.0 + b.fecPercent / 100.0;
    const bool belowTierMin = b.bitrate < tierMin;
    double link = 0.0;
    if (b.light) {
        link = m * b.bitrate * (senderUnhealthy_ ? s.lightPaceFactors[1] : s.lightPaceFactors[0]);
    } else {
        const bool useContain = t->containBudgetBps != 0 && !(senderUnhealthy_ && belowTierMin);
        const double base = useContain ? static_cast<double>(t->containBudgetBps) : m * b.bitrate;
        // Headroom for retransmissions and audio: 5 %, but never under 250 kbit/s nor over 500.
        link = base + std::min(500000.0, std::max(250000.0, 0.05 * base));
    }
    b.linkBitrate = rateToU32(link);
    if (unhealthyWan && belowTierMin) b.containBudget = b.linkBitrate;
    return b;
}

// ---- Handing out the grant ----

void CongestionController::setRecoveryApplyCooldown(const std::string& reason) {
    Lock lk(*this);
    static constexpr const char* kStructural[] = {"REPROBE", "PROFILE_SELECT", "WAN_DOWNGRADE", "WAN_UPGRADE",
                                                  "WAN_STABLE"};
    for (const char* word : kStructural) {
        if (reason.find(word) != std::string::npos) {
            recoveryApplyCooldownUntilMs_ = std::max(recoveryApplyCooldownUntilMs_, nowMs() + kRecoveryApplyCooldownMs);
            return;
        }
    }
}

void CongestionController::applyToEncoder(const std::string& reason) {
    Lock lk(*this);
    updateDeadlinePacingDecision();
    // Once settled on a WAN tier only the fixed-quality governor moves the grant.
    if (wanTierActive_ && startupState_ == kStartupSettled && !governorApplyAllowed_) return;

    const LiveBudget b = computeLiveBudget();
    lastBudget_ = b;

    EncoderOutput g;
    g.bitrate = b.bitrate;
    g.fps = b.fps;
    g.linkBitrate = b.linkBitrate;
    g.fecPercent = b.fecPercent;
    g.light = b.light ? 1 : 0;
    g.crfMode = b.crfMode ? 1 : 0;
    g.vbvKbit = b.vbvKbit;
    g.encoderCeiling = b.encoderCeiling;
    g.containBudget = b.containBudget;
    g.policy = b.policy;
    g.preserve = 1;
    g.pacingMode = 0;
    g.cap = 1;
    if (!switches_.wanDeadlinePacingShadow) {
        g.deadline = deadlineEnabled_ ? 1 : 0;
        g.deadlineRatio = deadlineRatio_;
        g.deadlineClass = deadlineClass_;
        g.strictDeadline = (g.deadline != 0 && g.deadlineClass == 1) ? 1 : 0;
    }

    const EncoderOutput& last = lastApplied_;
    EncoderOutput same = g;
    same.bitrate = last.bitrate;
    same.crfMode = last.crfMode;
    const int64_t step = std::llabs(static_cast<int64_t>(g.bitrate) - static_cast<int64_t>(last.bitrate));
    if (step <= kApplyDedupeBps && same == last) return;

    CLog("DIAG apply: reason=%s br=%u→%u fps=%d→%d fec=%d→%d linkBr=%u→%u vbv=%d light=%d pacingMode=%d cap=%d "
         "preserve=%d deadline=%d ratio=%u class=%d clamp=%s",
         reason.c_str(), last.bitrate, g.bitrate, static_cast<int>(last.fps), static_cast<int>(g.fps),
         static_cast<int>(last.fecPercent), static_cast<int>(g.fecPercent), last.linkBitrate, g.linkBitrate,
         static_cast<int>(g.vbvKbit), g.light, static_cast<int>(g.pacingMode), g.cap, g.preserve, g.deadline,
         g.deadlineRatio, static_cast<int>(g.deadlineClass), b.clampSource);

    if (stepRunning_ && !stepSnapshotTaken_) {
        // The state before this step's first apply, for a take-back when a probe starts.
        lastAppliedSnapshot_ = lastApplied_;
        recoveryApplyCooldownSnapshot_ = recoveryApplyCooldownUntilMs_;
        stepSnapshotTaken_ = true;
    }
    lastApplied_ = g;
    applyCaptured_ = true;
    applyCapturedReason_ = reason;
    setRecoveryApplyCooldown(reason);

    if (stepRunning_) {
        stepHasPendingApply_ = true;
        capturedGrant_ = g;
        capturedApplyReason_ = reason;
    } else if (applyCb_) {
        raiseCallback([cb = applyCb_, g, reason] { cb(g, reason); });
    }
}

void CongestionController::wanApplyCurrentTier(const std::string& reason) {
    Lock lk(*this);
    if (tier_ == nullptr) return;
    const LiveBudget b = computeLiveBudget();
    CLog("WAN-BUDGET-AUTH reason=%s tier=%s encCeil=%.1fMbps govBr=%.1fMbps paceBudget=%.1fMbps containBudget=%.1fMbps "
         "fec=%d%% fps=%d policy=%s clamp=%s",
         reason.c_str(), tierName_.c_str(), mbps(b.encoderCeiling), mbps(b.bitrate), mbps(b.linkBitrate),
         mbps(b.containBudget), static_cast<int>(b.fecPercent), static_cast<int>(b.fps), pacingPolicyName(b.policy),
         b.clampSource);
    applyToEncoder(reason);
}

}  // namespace quorvin
