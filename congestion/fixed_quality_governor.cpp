// The fixed-quality governor of a settled WAN session, its runtime tier moves and the floor
// tier's heartbeat with its forced re-probe.
//
// Once startup has settled, the tier's quality is fixed: a constant rate factor at a fixed
// bitrate. The governor watches the viewer's reports, the sender's evidence and the RTT, and
// acts only in three ways: it forces a re-probe while the session sits on the floor tier (so a
// recovered link is noticed), it re-applies the grant when the deadline-pacing decision
// changes, and it moves the tier softly, one or two rows down on distress or one row up after a
// clean window. A soft move keeps the encoder running: no structural reset, no keyframe.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/switches.h"
#include "congestion/congestion_controller.h"
#include "congestion/feedback_report.h"
#include "congestion/loss_containment.h"

namespace quorvin {

namespace {

// The floor tier reports that it is still there this often.
constexpr int64_t kFloorHeartbeatMs = 5000;
// A distressed report keeps the recovery hold open this long, so the viewer's repair requests
// may still break through its gates while the session recovers.
constexpr int64_t kDistressHoldMs = 15000;
// A freeze exit is followed by a quiet period in which the picture is still settling.
constexpr int64_t kPostFreezeQuietMs = 15000;
// Viewer recovery evidence and frame drops count as recent distress this long ...
constexpr int64_t kRecentDistressMs = 5000;
// ... and recovery evidence this fresh means the viewer's picture is not progressing.
constexpr int64_t kNoProgressMs = 2000;
// Two runtime moves need this much time between them (unless a storm bypasses it).
constexpr int64_t kMoveDwellMs = 4999;
// After a managed tier move the link needs a moment; only hard evidence moves the tier again.
constexpr int64_t kManagedGraceMs = 8000;
// A probe this old still describes the link for the quarantine.
constexpr int64_t kQuarantineProbeAgeMs = 120000;
constexpr double kTrustedProbeConfidence = 0.8;
constexpr double kReprobeUpliftConfidence = 0.9;
// Clean windows before an upgrade: the normal one and the short one of a strictly clean path.
constexpr int64_t kCleanWindowMs = 8000;
constexpr int64_t kFastCleanWindowMs = 5000;
// The RTT ratio from which the RTT counts as spiking, and below which it counts as clean.
constexpr double kRttSpikeRatio = 1.35;
constexpr double kRttCleanRatio = 1.3;
// The same upgrade block is logged once per this period.
constexpr int64_t kBlockRelogMs = 5000;
// A clean path that still runs below its tier's frame rate is reported after this long, and
// again at most this often.
constexpr int64_t kFpsMissReportMs = 9999;
constexpr int64_t kFpsMissRelogMs = 10000;

double mbps(double bps) { return bps / 1e6; }
int b(bool v) { return v ? 1 : 0; }
unsigned u(int64_t v) { return static_cast<unsigned>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max())); }
bool within(int64_t stamp, int64_t now, int64_t windowMs) { return stamp != 0 && now - stamp < windowMs; }

// Joins the names of the distress evidence with "+".
void addPart(std::string& text, const char* part) {
    if (!text.empty()) text += '+';
    text += part;
}

}  // namespace

CongestionController::GovernorSwitches CongestionController::processGovernorSwitches() {
    static const GovernorSwitches s = [] {
        GovernorSwitches g;
        g.fastCleanTierUpgrade = switches::onUnlessZero(switches::read({}, "QUORVIN_FAST_CLEAN_TIER_UPGRADE"));
        g.cleanUpgradeFpsRebase = switches::onUnlessZero(switches::read({}, "QUORVIN_CLEAN_UPGRADE_FPS_REBASE"));
        return g;
    }();
    return s;
}

// ---- Floor heartbeat and forced floor re-probe ----

// The feedback step runs this for a floor session that has not settled; the decision step turns
// the request into an ordinary re-probe.
void CongestionController::runFloorHeartbeat(int64_t now) { runFloorHeartbeatAndReprobe(now, kProbeStatePending); }

bool CongestionController::runFloorHeartbeatAndReprobe(int64_t now, int32_t probeStateAfter) {
    if (wan_.floorEntryMs == 0) return false;
    const AdaptiveStreamingConfig& s = table();
    const int64_t floorAge = now - wan_.floorEntryMs;
    const long long lastForcedAge = wan_.floorReprobeMs != 0 ? static_cast<long long>(now - wan_.floorReprobeMs) : -1;
    if (wan_.floorHeartbeatMs == 0 || now - wan_.floorHeartbeatMs >= kFloorHeartbeatMs) {
        wan_.floorHeartbeatMs = now;
        CLog("WAN-FLOOR-HEARTBEAT tier=%s floorAgeMs=%lld wanStableSince=%lld forcedReprobeCount=%u lastForcedAgeMs=%lld "
             "reprobeActive=%d",
             profile_.name.c_str(), static_cast<long long>(floorAge), static_cast<long long>(wan_.stableSinceMs),
             u(wan_.floorReprobeCount), lastForcedAge, b(wan_.reprobeActive));
    }

    // Only between probes: a running probe already measures the link.
    if (probeState_.load(std::memory_order_acquire) != kProbeStateDone || wan_.reprobeActive) return false;
    if (floorAge < s.floorReprobeMinAgeMs) return false;
    if (wan_.floorReprobeMs != 0 && now - wan_.floorReprobeMs < s.floorReprobeCooldownMs) return false;

    CLog("WAN FLOOR FORCED REPROBE: floorAgeMs=%lld cooldownAgeMs=%lld wanStableSince=%lld count=%u",
         static_cast<long long>(floorAge), lastForcedAge, static_cast<long long>(wan_.stableSinceMs),
         u(wan_.floorReprobeCount + 1));
    probe_.lastStartMs = now;
    wanPath_.lastReprobeMs = now;
    wan_.floorReprobeMs = now;
    // The shadow cadence starts its period over from this probe.
    cadence_.nextDueMs = 0;
    cadence_.backoffMs = 0;
    probe_.accuracy.estimateBeforeProbeBps = cadence_.estimateBps;
    ++wan_.floorReprobeCount;
    wan_.reprobeActive = true;
    probe_.requested = true;
    probeState_.store(probeStateAfter, std::memory_order_release);
    return true;
}

// ---- Shared tests of the governor ----

int64_t CongestionController::lastProbeAgeMs() const {
    Lock lk(*this);
    return probe_.lastResultMs != 0 ? nowMs() - probe_.lastResultMs : -1;
}

bool CongestionController::strictCleanPathForFastUpgrade() const {
    Lock lk(*this);
    const int64_t now = nowMs();
    const int32_t rtt = link_.rttEstimateMs;
    return rtt >= 1 && rtt <= 20 && link_.loss5s < 0.001 && !sender_.unhealthy && !senderGovernor_.scheduler &&
           !within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs) && !nackWindowFresh(nackWindow_, now) &&
           sender_.queueAgeMs <= 5 && sender_.queueDepth == 0 && senderGovernor_.lastHealth.preEncodeSkips == 0 &&
           sender_.writeBlockedStreak == 0;
}

bool CongestionController::cleanUpgradeProbeSupportsTarget(int tierIndex) const {
    Lock lk(*this);
    const QualityTier* row = tierRow(tierIndex);
    const double probed = sanitizeProbedRate(profile_.probedBps);
    if (row == nullptr || !(probed > 0.0) || profile_.probeConfidence < kTrustedProbeConfidence) return false;
    const double need = row->minBitrateBps != 0 ? row->minBitrateBps : row->minSustainedBps;
    return probed >= 0.95 * need;
}

void CongestionController::maybeLogGovernorUpgradeBlock(const UpgradeBlock& k, int64_t now) {
    const QualityTier* target = tierRow(k.targetIndex);
    if (profile_.index <= 0 || target == nullptr) return;
    std::string key = std::string(k.reason) + "|" + target->name + (k.clean ? "|C1" : "|C0") + (k.fastEscape ? "|F1" : "|F0");
    if (key == governor_.blockKey && now - governor_.blockLogMs < kBlockRelogMs) return;
    governor_.blockKey = std::move(key);
    governor_.blockLogMs = now;
    ++governor_.blockLines;
    const int64_t probeAge = probe_.lastResultMs != 0 ? now - probe_.lastResultMs : -1;
    CLog("GOVERNOR-UPGRADE-BLOCK profile=%s target=%s clean=%d cleanMs=%lld windowMs=%lld dwell=%d estimateBlock=%d "
         "est=%.1fMbps nextMin=%.1fMbps rttClean=%d rtt=%dms ratio=%.2f inDistress=%d senderUnhealthy=%d "
         "recentRecovery=%d storm=%d nack=%d loss5s=%.3f qAge=%u qDepth=%u preSkip=%u fastEscape=%d reason=%s "
         "probeDesignCap=%d probeAgeMs=%lld probedBW=%.1fMbps designedSustained=%.1fMbps validationPending=%d "
         "validationAttempts=%d",
         profile_.name.c_str(), target->name, b(k.clean), static_cast<long long>(k.cleanMs),
         static_cast<long long>(k.windowMs), b(k.dwellOk), b(k.estimateBlock), mbps(cadence_.estimateBps),
         mbps(k.nextMinBps), b(k.rttClean), link_.rttEstimateMs, link_.rttRatio, b(k.inDistress), b(sender_.unhealthy),
         b(k.noProgress), b(k.storm), b(k.nackBurst), link_.loss5s, u(sender_.queueAgeMs), u(sender_.queueDepth),
         senderGovernor_.lastHealth.preEncodeSkips, b(k.fastEscape), k.reason, 0, static_cast<long long>(probeAge),
         mbps(profile_.probedBps), 0.0, 0, 0);
}

void CongestionController::applyGovernorGrant(const std::string& reason, ControllerDecision& decision) {
    governorApplyAllowed_ = true;
    applyToEncoder(reason);
    governorApplyAllowed_ = false;
    if (stepRunning_ && capture_.hasPendingApply) {
        decision.apply = true;
        decision.grant = capture_.grant;
        decision.applyReason = capture_.applyReason;
    }
}

// ---- Runtime tier moves ----

bool CongestionController::applyRuntimeTierTransitionNonStructural(int tierIndex, const std::string& reason,
                                                                   ControllerDecision& decision) {
    Lock lk(*this);
    if (tierIndex < 0 || tierIndex >= AdaptiveStreamingConfig::kTierCount) return false;
    const int rowIndex = std::min(tierIndex, AdaptiveStreamingConfig::kFloorTierIndex);
    if (rowIndex == profile_.index) return false;
    const int64_t now = nowMs();
    const QualityTier& row = table().tiers[static_cast<size_t>(rowIndex)];

    const std::string oldName = profile_.name.empty() ? "none" : profile_.name;
    const int oldIndex = profile_.index;
    const int32_t oldCongestionFps = rate_.congestionFpsCap;
    const int32_t oldEncodeFps = rate_.encodeFpsCap;
    const bool managedRecently = within(governor_.lastManagedTransitionMs, now, kManagedGraceMs);
    wan_.fpsBucket = 0;
    wan_.fpsBucketCandidate = 0;
    wan_.fpsBucketCandidateMs = 0;
    wan_.rttFpsFloor = 0;
    applySoftTransition(rowIndex, profile_.probedBps);
    governor_.lastManagedTransitionMs = now;

    // A soft move changes the bitrate, not the frame rate, unless the link has shown it can
    // carry the new tier's rate: a strictly clean upgrade, or a confident re-probe.
    const bool up = oldIndex >= 0 && rowIndex < oldIndex;
    const bool belowRowFps = oldEncodeFps < row.fps;
    const bool strictClean = strictCleanPathForFastUpgrade();
    const bool fast = reason == "clean-upgrade" && up && belowRowFps && strictClean &&
                      startup_.state == kStartupSettled && !managedRecently && governorSwitches_.cleanUpgradeFpsRebase;
    const bool reprobeUplift = reason == "reprobe-runtime" && up && profile_.probeConfidence >= kReprobeUpliftConfidence &&
                               belowRowFps && sanitizeProbedRate(profile_.probedBps) >= row.minSustainedBps &&
                               (profile_.probeRttMs <= 0 || profile_.probeRttMs <= row.maxRttMs);
    if (fast || reprobeUplift) {
        CLog("P-TIER-FPS-UPLIFT oldFps=%u newFps=%d oldTier=%d newTier=%d reason=%s clean=%d rtt=%dms qAge=%u qDepth=%u "
             "loss5s=%.3f nack=%d recovery=%d preSkip=%u probeRtt=%dms probedBW=%.1fMbps conf=%.0f%% source=%s",
             u(oldEncodeFps), row.fps, oldIndex, rowIndex, reason.c_str(), b(strictClean), link_.rttEstimateMs,
             u(sender_.queueAgeMs), u(sender_.queueDepth), link_.loss5s, b(nackWindowFresh(nackWindow_, now)),
             b(within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs)),
             senderGovernor_.lastHealth.preEncodeSkips, profile_.probeRttMs, mbps(profile_.probedBps),
             profile_.probeConfidence * 100.0, fast ? "clean-startup-recovery" : "reprobe-runtime");
    } else {
        rate_.congestionFpsCap = oldCongestionFps;
        rate_.encodeFpsCap = oldEncodeFps;
    }

    if (rowIndex == AdaptiveStreamingConfig::kFloorTierIndex) {
        if (wan_.tierActive && wan_.floorEntryMs == 0) {
            wan_.floorEntryMs = now;
            CLog("WAN FLOOR ENTRY: tier=%s t=%lld (runtime)", row.name, static_cast<long long>(now));
        }
    } else if (wan_.floorEntryMs != 0) {
        CLog("WAN FLOOR EXIT: tier=%s ageMs=%lld (runtime)", row.name, static_cast<long long>(now - wan_.floorEntryMs));
        wan_.floorEntryMs = 0;
        wan_.floorHeartbeatMs = 0;
        wan_.floorReprobeMs = 0;
        wan_.floorReprobeCount = 0;
    }

    applyGovernorGrant(reason.empty() ? "P-TIER-MOVE" : reason, decision);
    CLog("P-TIER-MOVE old=%s new=%s reason=%s structural=0 idr=0", oldName.c_str(), row.name,
         reason.empty() ? "P-TIER-MOVE" : reason.c_str());
    return true;
}

// ---- The governor step ----

void CongestionController::handleFeedbackFixedQualityGovernor(const CongestionFeedback& fb, ControllerDecision& decision) {
    Lock lk(*this);
    if (!wan_.tierActive) return;
    const int64_t now = nowMs();
    const int floorIndex = AdaptiveStreamingConfig::kFloorTierIndex;

    // 1. The floor tier keeps probing for a way up.
    if (profile_.index == floorIndex && runFloorHeartbeatAndReprobe(now, kProbeStateRequested)) {
        decision.probe = true;
        decision.probePhase = static_cast<int32_t>(ProbePhase::ForcedFloorReprobe);
    }

    // 2. Intake.
    ingestFeedbackCommon(fb, now);
    computePassiveEstimateShadow(now);
    if (fb.frameDrops > 0) queue_.lastFrameDropMs = now;
    queue_.lastDepth = fb.decodeQueueDepth;
    const ViewerFreezeSnapshot freeze = viewerFreezeSnapshot();
    const bool frozen = freeze.mask != 0;

    // 3. Distress: the first that applies.
    const char* distress = "none";
    if (frozen) {
        distress = "viewer-frozen";
    } else if (freeze.exitMs != 0 && freeze.exitMs >= freeze.enterMs && now - freeze.exitMs < kPostFreezeQuietMs) {
        distress = "post-freeze-quiet";
    } else if (selfHeal_.episodeEndMs >= now) {
        distress = "corruption-episode";
    } else if (within(selfHeal_.lastViewerRecoverySignalMs, now, kRecentDistressMs)) {
        distress = "recent-viewer-recovery";
    } else if (within(queue_.lastFrameDropMs, now, kRecentDistressMs)) {
        distress = "recent-viewer-drop";
    }
    const bool inDistress = std::string_view(distress) != "none";
    if (inDistress) {
        if (recovery_.holdUntilMs <= now) {
            recovery_.holdStartMs = now;
            recovery_.holdOverrides = 0;
        }
        recovery_.holdUntilMs = std::max(recovery_.holdUntilMs, now + kDistressHoldMs);
    }

    // 4. Observation line, on what changed.
    const bool senderUnhealthy = sender_.unhealthy;
    const bool first = !governor_.observed;
    const bool senderFlip = !first && senderUnhealthy != governor_.lastSenderUnhealthy;
    const bool maskChange = !first && freeze.mask != governor_.lastFreezeMask;
    const bool distressFlip = !first && inDistress != governor_.lastDistress;
    if (first || senderFlip || maskChange || distressFlip) {
        CLog("GOVERNOR-OBS: profile=%s est=%.1fMbps conf=%.2f senderOK=%d frozenMask=0x%x distress=%s%s%s%s%s",
             profile_.name.c_str(), mbps(cadence_.estimateBps), cadence_.estimateConfidence, b(!senderUnhealthy),
             freeze.mask, distress, senderFlip ? " [sender-flip]" : "", maskChange ? " [mask-change]" : "",
             distressFlip ? " [distress-flip]" : "", first ? " [first]" : "");
        if (first) governor_.firstObservationMs = now;
        governor_.observed = true;
        governor_.lastSenderUnhealthy = senderUnhealthy;
        governor_.lastFreezeMask = freeze.mask;
        governor_.lastDistress = inDistress;
    }

    // 5. A changed deadline-pacing decision reaches the sender at once.
    updateDeadlinePacingDecision();
    if (!switches_.wanDeadlinePacingShadow) {
        const EncoderOutput& last = grant_.lastApplied;
        const bool strict = grant_.deadlineEnabled && grant_.deadlineClass == 1;
        if ((last.deadline != 0) != grant_.deadlineEnabled || last.deadlineRatio != grant_.deadlineRatio ||
            last.deadlineClass != grant_.deadlineClass || (last.strictDeadline != 0) != strict) {
            applyGovernorGrant("WAN_DEADLINE_PACING", decision);
        }
    }

    // 6. Runtime tier moves.
    if (!wanSwitches_.runtimeTierGovernor) {
        governor_.lastVerdict = "governor-disabled";
        return;
    }
    const AdaptiveStreamingConfig& s = table();
    const int index = profile_.index;
    const QualityTier* tier = profile_.tier;
    const SenderGovernorState& g = senderGovernor_;
    const int32_t rtt = link_.rttEstimateMs;
    const double base = link_.rttBase;
    const double ratio = link_.rttRatio;
    const double rttDelta = rtt - base;
    const bool noProgress = within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs);
    const bool burst = nackWindowFresh(nackWindow_, now);
    const uint32_t preSkips = g.lastHealth.preEncodeSkips;

    // 7. Distress score.
    int score = 0;
    std::string parts;
    if (frozen) {
        score += 3;
        addPart(parts, "freeze");
    }
    if (noProgress) {
        score += 3;
        addPart(parts, "no-progress");
    }
    if (senderUnhealthy) {
        score += 2;
        addPart(parts, "sender-transport");
    }
    if (g.recovery || (g.lastWorst.transport && (noProgress || g.scheduler))) {
        score += 2;
        addPart(parts, "scheduler-recovery");
    }
    if (burst) {
        score += 2;
        addPart(parts, "nack-fec-burst");
    }
    // A high ratio on a short path is a tiny base moving, not a queue building up.
    const bool rttSpike = ratio > kRttSpikeRatio && (rtt > 39 || rttDelta > 19.0 || noProgress || senderUnhealthy);
    if (rttSpike) {
        score += 2;
        addPart(parts, "rtt-spike");
    }
    if (ratio > kRttSpikeRatio) {
        CLog("GOVERNOR-RTT-SCORE ratio=%.2f rtt=%dms base=%.0fms delta=%dms score=%d reason=%s", ratio, rtt, base,
             static_cast<int>(rttDelta), rttSpike ? 2 : 0, rttSpike ? "absolute-spike" : "low-absolute-rtt");
    }
    const char* reasonText = parts.empty() ? "none" : parts.c_str();
    const bool rttHigh = ratio > kRttSpikeRatio && (rtt > 39 || (base > 0.0 && rttDelta >= 20.0));
    const int signals = b(senderUnhealthy) + b(frozen) + b(noProgress);
    const bool dwellOk = governor_.lastMoveMs == 0 || now - governor_.lastMoveMs > kMoveDwellMs;

    if (score > 3 || signals >= 2) {
        // 8. Downgrade path.
        // 8.1 Deadline pacing keeps a clean path clean: its frames are not late, nothing to cure.
        if (grant_.deadlineEnabled && sender_.queueAgeMs <= 15 && preSkips == 0 && sender_.writeBlockedStreak == 0 &&
            !burst && !frozen && !inDistress && !g.scheduler && !noProgress && link_.loss5s < 0.001) {
            governor_.cleanSinceMs = 0;
            governor_.lastVerdict = "wdp3-clean-path";
            CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=wdp3-clean-path "
                 "deadlineRatio=%u qAge=%u slowEma=%u recoveryCtx=%d inDistress=%d distressReason=%s",
                 profile_.name.c_str(), reasonText, score, signals, grant_.deadlineRatio, u(sender_.queueAgeMs),
                 g.lastHealth.slowSendAvgUs, b(g.recovery), b(inDistress), distress);
            return;
        }
        // 8.2 What the evidence is worth.
        const bool inGrace = within(governor_.lastManagedTransitionMs, now, kManagedGraceMs);
        bool actionable = false;
        bool deliveryOrRecovery = false;
        if (inGrace) {
            actionable = burst || frozen;
            deliveryOrRecovery = g.scheduler || frozen || noProgress;
        } else if (frozen || noProgress) {
            actionable = deliveryOrRecovery = true;
        } else {
            actionable = rttHigh || burst || senderUnhealthy;
            deliveryOrRecovery = g.scheduler;
        }
        const bool senderIssue = senderUnhealthy || sender_.queueAgeMs > 49 || sender_.queueDepth > 1 || preSkips > 2 ||
                                 sender_.writeBlockedStreak > 0;
        // 8.3 A recent confident probe says the link carries this tier: a viewer-side recovery
        // with a healthy sender is not the link's fault, so the tier stays.
        const int64_t probeAge = probe_.lastResultMs != 0 ? now - probe_.lastResultMs : -1;
        if (tier != nullptr && probeAge >= 0 && probeAge <= kQuarantineProbeAgeMs &&
            profile_.probeConfidence >= kTrustedProbeConfidence && profile_.probedBps >= tier->minSustainedBps &&
            actionable && deliveryOrRecovery && !senderIssue) {
            governor_.cleanSinceMs = 0;
            governor_.lastVerdict = "recovery-tier-quarantine";
            CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=recovery-tier-quarantine "
                 "probeAgeMs=%lld probedBW=%.1fMbps conf=%.0f%% qAge=%u qDepth=%u preSkip=%u wouldBlock=%u "
                 "senderUnhealthy=%d rtt=%dms ratio=%.2f",
                 profile_.name.c_str(), reasonText, score, signals, static_cast<long long>(probeAge),
                 mbps(profile_.probedBps), profile_.probeConfidence * 100.0, u(sender_.queueAgeMs),
                 u(sender_.queueDepth), preSkips, sender_.writeBlockedStreak, b(senderUnhealthy), rtt, ratio);
            return;
        }
        // 8.4 Nothing the tier could fix.
        if (!actionable) {
            governor_.cleanSinceMs = 0;
            governor_.lastVerdict = inGrace ? "managed-transition-grace" : "no-actionable-evidence";
            CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=%s", profile_.name.c_str(),
                 reasonText, score, signals, governor_.lastVerdict);
            return;
        }
        // 8.5 Move down: two rows on heavy evidence or the first storm, one otherwise.
        const bool storm = signals >= 2;
        const bool bypass = storm && governor_.stormBypassMs == 0;
        governor_.cleanSinceMs = 0;
        if ((dwellOk || bypass) && index != floorIndex) {
            const int step = (score >= 7 || bypass) ? 2 : 1;
            const int target = std::min(index + step, floorIndex);
            CLog("GOVERNOR-ACTIVE profile=%s distress=%s score=%d action=down target=%s storm=%d signals=%d delta=%d "
                 "bypass=%d",
                 profile_.name.c_str(), reasonText, score, s.tiers[static_cast<size_t>(target)].name, b(storm), signals,
                 target - index, b(bypass));
            if (applyRuntimeTierTransitionNonStructural(target, storm ? "recovery-storm" : "score-downgrade", decision)) {
                governor_.lastMoveMs = now;
                governor_.cleanSinceMs = 0;
                if (bypass) governor_.stormBypassMs = now;
            }
            governor_.lastVerdict = "down";
        } else {
            governor_.lastVerdict = index == floorIndex ? "floor" : "downgrade-dwell";
        }
        return;
    }

    // 9. Upgrade path.
    bool rttClean = false;
    if (switches_.legacyRawRttRatioTierGate) {
        rttClean = ratio < kRttCleanRatio;
    } else {
        rttClean = rtt > 0 && (rtt < 21 || ratio < kRttCleanRatio);
    }
    const bool clean = !frozen && !inDistress && rttClean && !noProgress && !senderUnhealthy;
    int64_t windowMs = kCleanWindowMs;
    const char* fastReason = "none";
    int64_t cleanMs = 0;
    if (!clean) {
        governor_.cleanSinceMs = 0;
    } else {
        if (governor_.cleanSinceMs == 0) {
            if (rtt >= 1 && rtt <= 20 && ratio >= kRttCleanRatio) {
                CLog("GOVERNOR-UPGRADE-RTT-CLEAN reason=low-absolute-rtt rtt=%dms base=%.0fms ratio=%.2f clean=1", rtt,
                     base, ratio);
            }
            governor_.cleanSinceMs = now;
        }
        governor_.stormBypassMs = 0;
        cleanMs = now - governor_.cleanSinceMs;
        if (index >= 1 && index <= 6) {
            if (governorSwitches_.fastCleanTierUpgrade && strictCleanPathForFastUpgrade()) {
                windowMs = kFastCleanWindowMs;
                fastReason = "strict-clean-mid-high";
            }
        } else if (index >= 7) {
            if (rtt >= 1 && rtt <= 20 && sender_.queueAgeMs <= 5 && sender_.queueDepth == 0 && !burst) {
                windowMs = kFastCleanWindowMs;
                fastReason = "low-tier";
            }
        }
    }
    const bool fastEscape = windowMs == kFastCleanWindowMs;
    const char* block = nullptr;
    if (!clean) {
        block = "not-clean";
    } else if (cleanMs < windowMs) {
        block = "clean-window-pending";
    } else if (!dwellOk) {
        block = "dwell-pending";
    } else if (index <= 0) {
        block = "target-invalid";
    }
    const int target = index - 1;
    const QualityTier* next = tierRow(target);
    const double nextMin = next != nullptr ? next->minBitrateBps : 0.0;
    bool estimateBlock = false;
    if (block == nullptr) {
        // A passive estimate well below the next tier's rate needs a probe to vouch for it.
        const double est = cadence_.estimateBps;
        if (est > 0.0 && est < 0.9 * nextMin) {
            if (!cleanUpgradeProbeSupportsTarget(target)) {
                estimateBlock = true;
                block = "estimate-blocked";
            } else {
                const int64_t probeAge = probe_.lastResultMs != 0 ? now - probe_.lastResultMs : -1;
                CLog("GOVERNOR-UPGRADE-ESTIMATE-BYPASS profile=%s target=%s reason=probe-backed-demand-limited "
                     "est=%.1fMbps nextMin=%.1fMbps targetSustain=%.1fMbps probedBW=%.1fMbps conf=%.0f%% probeAgeMs=%lld "
                     "designCap=%d cleanMs=%lld",
                     profile_.name.c_str(), next->name, mbps(est), mbps(nextMin), mbps(next->minSustainedBps),
                     mbps(profile_.probedBps), profile_.probeConfidence * 100.0, static_cast<long long>(probeAge), 0,
                     static_cast<long long>(cleanMs));
            }
        }
    }
    if (block == nullptr) {
        CLog("GOVERNOR-ACTIVE profile=%s cleanMs=%lld windowMs=%lld fastEscape=%d fastReason=%s action=up target=%s "
             "structural=0",
             profile_.name.c_str(), static_cast<long long>(cleanMs), static_cast<long long>(windowMs), b(fastEscape),
             fastReason, next->name);
        if (applyRuntimeTierTransitionNonStructural(target, "clean-upgrade", decision)) {
            governor_.lastMoveMs = now;
            governor_.cleanSinceMs = 0;
        }
        governor_.lastVerdict = "up";
    } else {
        governor_.lastVerdict = block;
        UpgradeBlock k;
        k.reason = block;
        k.targetIndex = target;
        k.clean = clean;
        k.cleanMs = cleanMs;
        k.windowMs = windowMs;
        k.dwellOk = dwellOk;
        k.estimateBlock = estimateBlock;
        k.nextMinBps = nextMin;
        k.rttClean = rttClean;
        k.inDistress = inDistress;
        k.noProgress = noProgress;
        k.storm = signals >= 2;
        k.nackBurst = burst;
        k.fastEscape = fastEscape;
        maybeLogGovernorUpgradeBlock(k, now);
    }

    // 10. A clean path on a top tier that still runs below the tier's frame rate is worth a line.
    if (tier != nullptr && strictCleanPathForFastUpgrade() && startup_.state == kStartupSettled &&
        (profile_.index == 0 || profile_.index == 1) && rate_.encodeFpsCap < tier->fps) {
        if (governor_.fpsMissSinceMs == 0) governor_.fpsMissSinceMs = now;
        if (now - governor_.fpsMissSinceMs > kFpsMissReportMs &&
            (governor_.fpsMissLogMs == 0 || now - governor_.fpsMissLogMs >= kFpsMissRelogMs)) {
            governor_.fpsMissLogMs = now;
            CLog("FPS-UPLIFT-MISS sid=%s profile=%s profileFps=%d encCap=%u congCap=%u cleanMs=%lld rtt=%dms qAge=%u "
                 "qDepth=%u probedBW=%.1fMbps reason=clean-path-low-fps-contract disabledByEnv=%d",
                 sessionId_.c_str(), profile_.name.c_str(), tier->fps, u(rate_.encodeFpsCap), u(rate_.congestionFpsCap),
                 static_cast<long long>(governor_.cleanSinceMs != 0 ? now - governor_.cleanSinceMs : 0), rtt,
                 u(sender_.queueAgeMs), u(sender_.queueDepth), mbps(profile_.probedBps),
                 b(!governorSwitches_.cleanUpgradeFpsRebase));
        }
    } else {
        governor_.fpsMissSinceMs = 0;
    }
}

}  // namespace quorvin
