// Startup tier choice from the bandwidth probe and the RTT, making a tier current, and turning
// the current tier plus the active caps into the grant handed to the encoders and senders.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/logger.h"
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
    const double base = link_.rttBase;
    const double delta = base > 0.0 ? rtt - base : rtt;
    const bool ratioAvailable = base > 0.0 && link_.rttRatio > 0.0;
    // A low absolute RTT on a healthy sender says the ratio only reflects a tiny base; then the
    // ratio alone must not cost the session a tier.
    const bool gateActive = !(!switches_.legacyRawRttRatioTierGate && rtt < 40 && delta < 20.0 && !sender_.unhealthy);

    int step = 0;
    const char* category = "mild";
    if (ratioAvailable && gateActive) {
        if (link_.rttRatio > 2.5) {
            step = 2;
            category = "severe";
        } else if (link_.rttRatio > 1.5) {
            step = 1;
            category = "moderate";
        }
    } else if (ratioAvailable) {
        if (link_.rttRatio > 1.5) {
            category = "ratio-suppressed-low-absolute";
            CLog("STARTUP-RTT-CLAMP-SKIP reason=low-absolute-rtt rtt=%dms base=%.0fms ratio=%.2f delta=%dms owd=%.1f candidate=%s",
                 rtt, base, link_.rttRatio, static_cast<int>(delta), link_.owdTrend, tiers[static_cast<size_t>(candidate)].name);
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
    if (step == 2 && candidate <= 2 && link_.owdTrend < 30.0) {
        step = 1;
        category = "severe-owd-bounded";
    }

    const int result = std::min(candidate + step, AdaptiveStreamingConfig::kFloorTierIndex);
    CLog("SHARPNESS-FIRST: rtt-clamp candidate=%s rttCategory=%s rtt=%.0fms ratio=%.2f deltaMs=%d owdTrend=%.1fms delta=%+d -> %s",
         tiers[static_cast<size_t>(candidate)].name, category, static_cast<double>(rtt), link_.rttRatio,
         static_cast<int>(delta), link_.owdTrend, result - candidate, tiers[static_cast<size_t>(result)].name);
    return result;
}

void CongestionController::emitStartupWanDecision(int candidate, int finalTier, double rttMs, double sustainedBps,
                                                  double burstBps, const char* reason) const {
    Lock lk(*this);
    const QualityTier* cand = tierRow(candidate);
    const QualityTier* fin = tierRow(finalTier);
    Logger::log(LogLevel::Basic, "CongCtrl",
                "STARTUP-WAN-DECISION sid=%s startupRttMs=%.0f rttTrendMs=%.0f rttRatio=%.2f owdDeltaTrendMs=%.1f "
                "burstBps=%.1fMbps sustainedBps=%.1fMbps bandwidthCandidate=%s finalTier=%s rttClampDelta=%+d "
                "pathFamily=%s reason=%s",
                sessionId_.c_str(), rttMs, link_.rttTrend, link_.rttRatio, link_.owdTrend, mbps(burstBps), mbps(sustainedBps),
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

    wan_.tierActive = true;
    profile_.tier = &row;
    profile_.index = rowIndex;
    profile_.name = row.name;
    rate_.bitrate = row.bitrateBps;
    rate_.minBitrate = row.minBitrateBps;
    rate_.maxBitrate = row.maxBitrateBps;
    // A ceiling found by the LAN rules measured the link at the pre-probe rate; the tier just
    // chosen knows better, so neither the grant nor the passive estimate keeps it.
    rate_.ceiling = 0.0;
    // A structural choice starts the governor's watch over once the session settles again.
    governor_ = GovernorState{};

    if (selfHeal_.evidenceMs != 0) {
        CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", "structural-profile-change",
             networkStateName(lan_.netState), static_cast<long long>((now - selfHeal_.evidenceMs) / 1000));
        selfHeal_.evidenceMs = 0;
        selfHeal_.evidenceReason = "structural-profile-change";
    }
    wan_.fpsBucket = 0;
    wan_.fpsBucketCandidate = 0;
    wan_.fpsBucketCandidateMs = 0;
    wan_.rttFpsFloor = 0;

    rate_.congestionFpsCap = row.fps;
    rate_.encodeFpsCap = row.fps;
    profile_.appliedMs = now;
    content_.mode = ContentMode::Unclassified;
    content_.staticSinceMs = 0;

    rate_.fecPercent = row.fecPercent;
    rate_.fecLowerHoldUntilMs = 0;
    wan_.graceUntilMs = now + c.stream.tierGraceMs;
    wan_.stableSinceMs = 0;
    wan_.samples = 0;
    CLog("WAN tier applied: %s videoBr=%.1fMbps fec=%d%% vbv=%dkbit grace=%dms", row.name, mbps(row.bitrateBps),
         row.fecPercent, row.vbvKbit, c.stream.tierGraceMs);
    if (tierIndex >= AdaptiveStreamingConfig::kFloorTierIndex && wan_.floorEntryMs == 0) {
        wan_.floorEntryMs = now;
        wan_.floorReprobeMs = 0;
        CLog("WAN FLOOR ENTRY: tier=%s t=%lld", row.name, static_cast<long long>(now));
    }
    if (tierIndex < AdaptiveStreamingConfig::kFloorTierIndex && wan_.floorEntryMs != 0) {
        CLog("WAN FLOOR EXIT: tier=%s ageMs=%lld", row.name, static_cast<long long>(now - wan_.floorEntryMs));
        wan_.floorEntryMs = 0;
        wan_.floorReprobeMs = 0;
        wan_.floorReprobeCount = 0;
    }
    CLog("Profile STRUCTURAL apply — full reset (FPS=%d, mode=ACTIVE)", row.fps);

    const double probed = sanitizeProbedRate(probedBps);
    if (probed > 0.0) profile_.probedBps = probed;

    if (cadence_.backoffLevel != 0) {
        CLog("SHADOW-CADENCE: backoff reset %d→0 reason=%s", cadence_.backoffLevel, "profile-change-structural");
    }
    cadence_.backoffLevel = 0;
    cadence_.nextDueMs = 0;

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
    const QualityTier* t = profile_.tier != nullptr ? profile_.tier : &kNoTier;
    const AdaptiveStreamingConfig& s = table();

    b.fecPercent = static_cast<uint32_t>(std::max(t->fecPercent, 0));
    b.light = t->light;
    b.crfMode = t->crfMode;
    b.vbvKbit = static_cast<uint32_t>(std::max(t->vbvKbit, 0));
    b.encoderCeiling = static_cast<uint32_t>(std::max(t->encoderCeilingBps, 0));
    b.containBudget = static_cast<uint32_t>(std::max(t->containBudgetBps, 0));
    b.policy = static_cast<uint32_t>(std::max(t->policy, 0));
    b.tierCeiling = profile_.tier != nullptr ? static_cast<uint32_t>(std::max(t->maxBitrateBps, 0)) : rateToU32(rate_.maxBitrate);

    const double probed = sanitizeProbedRate(profile_.probedBps);
    b.probeCap = probed > 0.0 ? rateToU32(s.probeBudgetFactor * probed) : kNoCap;
    // An unhealthy sender cannot drain the tier's rate; on a WAN tier leave more room for repair.
    b.senderCap = sender_.unhealthy ? rateToU32((wan_.tierActive ? 0.75 : 0.9) * rate_.bitrate) : kNoCap;
    b.congestionCap = rate_.ceiling > 0.0 ? rateToU32(rate_.ceiling) : kNoCap;

    uint32_t cap = b.tierCeiling;
    b.clampSource = "profile";
    if (!wan_.tierActive && b.probeCap < b.tierCeiling) {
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
        profile_.tier != nullptr ? static_cast<uint32_t>(std::max(t->minBitrateBps, 0)) : rateToU32(rate_.minBitrate);
    const bool unhealthyWan = wan_.tierActive && sender_.unhealthy;
    b.bitrate = std::min(rateToU32(rate_.bitrate), cap);
    const uint32_t floor = unhealthyWan
        ? static_cast<uint32_t>(s.tiers[AdaptiveStreamingConfig::kFloorTierIndex].bitrateBps)
        : tierMin;
    b.bitrate = std::max(b.bitrate, floor);

    b.fps = static_cast<uint32_t>(std::max(std::min(rate_.congestionFpsCap, rate_.encodeFpsCap), 0));
    if (!(wan_.tierActive && t->fecPercent > 0)) b.fecPercent = static_cast<uint32_t>(std::max(rate_.fecPercent, 0));

    const double m = 1.0 + b.fecPercent / 100.0;
    const bool belowTierMin = b.bitrate < tierMin;
    double link = 0.0;
    if (b.light) {
        link = m * b.bitrate * (sender_.unhealthy ? s.lightPaceFactors[1] : s.lightPaceFactors[0]);
    } else {
        const bool useContain = t->containBudgetBps != 0 && !(sender_.unhealthy && belowTierMin);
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
            quiet_.recoveryCooldownUntilMs = std::max(quiet_.recoveryCooldownUntilMs, nowMs() + kRecoveryApplyCooldownMs);
            return;
        }
    }
}

void CongestionController::applyToEncoder(const std::string& reason) {
    Lock lk(*this);
    updateDeadlinePacingDecision();
    // Once settled on a WAN tier only the fixed-quality governor moves the grant.
    if (wan_.tierActive && startup_.state == kStartupSettled && !governorApplyAllowed_) return;

    const LiveBudget b = computeLiveBudget();
    grant_.lastBudget = b;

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
        g.deadline = grant_.deadlineEnabled ? 1 : 0;
        g.deadlineRatio = grant_.deadlineRatio;
        g.deadlineClass = grant_.deadlineClass;
        g.strictDeadline = (g.deadline != 0 && g.deadlineClass == 1) ? 1 : 0;
    }

    const EncoderOutput& last = grant_.lastApplied;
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

    if (stepRunning_ && !capture_.snapshotTaken) {
        // The state before this step's first apply, for a take-back when a probe starts.
        capture_.lastAppliedSnapshot = grant_.lastApplied;
        capture_.recoveryCooldownSnapshot = quiet_.recoveryCooldownUntilMs;
        capture_.snapshotTaken = true;
    }
    grant_.lastApplied = g;
    capture_.applyCaptured = true;
    capture_.applyCapturedReason = reason;
    setRecoveryApplyCooldown(reason);

    if (stepRunning_) {
        capture_.hasPendingApply = true;
        capture_.grant = g;
        capture_.applyReason = reason;
    } else if (applyCb_) {
        raiseCallback([cb = applyCb_, g, reason] { cb(g, reason); });
    }
}

void CongestionController::wanApplyCurrentTier(const std::string& reason) {
    Lock lk(*this);
    if (profile_.tier == nullptr) return;
    const LiveBudget b = computeLiveBudget();
    CLog("WAN-BUDGET-AUTH reason=%s tier=%s encCeil=%.1fMbps govBr=%.1fMbps paceBudget=%.1fMbps containBudget=%.1fMbps "
         "fec=%d%% fps=%d policy=%s clamp=%s",
         reason.c_str(), profile_.name.c_str(), mbps(b.encoderCeiling), mbps(b.bitrate), mbps(b.linkBitrate),
         mbps(b.containBudget), static_cast<int>(b.fecPercent), static_cast<int>(b.fps), pacingPolicyName(b.policy),
         b.clampSource);
    applyToEncoder(reason);
}

}  // namespace quorvin
