// The fixed-quality governor's decisions over one report's evidence; see governor_rules.h.
// The controller gathers the record, asks these rules, and carries out what they decide.
#include "congestion/governor_rules.h"

#include <algorithm>

namespace quorvin {

using governor::within;

namespace {

// Joins the names of the distress evidence with "+".
void addPart(std::string& text, const char* part) {
    if (!text.empty()) text += '+';
    text += part;
}

}  // namespace

const char* classifyGovernorDistress(const GovernorDistressInputs& in) {
    const int64_t now = in.nowMs;
    if (in.frozen) return "viewer-frozen";
    if (in.freezeExitMs != 0 && in.freezeExitMs >= in.freezeEnterMs && now - in.freezeExitMs < governor::kPostFreezeQuietMs) {
        return "post-freeze-quiet";
    }
    if (in.episodeEndMs >= now) return "corruption-episode";
    if (within(in.lastViewerRecoverySignalMs, now, governor::kRecentDistressMs)) return "recent-viewer-recovery";
    if (within(in.lastFrameDropMs, now, governor::kRecentDistressMs)) return "recent-viewer-drop";
    return "none";
}

GovernorScore scoreGovernorDistress(const GovernorInputs& in) {
    GovernorScore out;
    const auto add = [&out](int points, const char* part) {
        out.score += points;
        addPart(out.parts, part);
    };
    if (in.frozen) add(3, "freeze");
    if (in.noProgress) add(3, "no-progress");
    if (in.senderUnhealthy) add(2, "sender-transport");
    if (in.senderRecovery || (in.senderTransport && (in.noProgress || in.senderScheduler))) add(2, "scheduler-recovery");
    if (in.nackBurst) add(2, "nack-fec-burst");
    const double ratio = in.rttRatio;
    const double rttDelta = in.rttMs - in.rttBaseMs;
    out.rttAboveSpikeRatio = ratio > governor::kRttSpikeRatio;
    // A high ratio on a short path is a tiny base moving, not a queue building up.
    out.rttSpike = out.rttAboveSpikeRatio && (in.rttMs > 39 || rttDelta > 19.0 || in.noProgress || in.senderUnhealthy);
    if (out.rttSpike) add(2, "rtt-spike");
    out.rttHigh = out.rttAboveSpikeRatio && (in.rttMs > 39 || (in.rttBaseMs > 0.0 && rttDelta >= 20.0));
    out.signals = (in.senderUnhealthy ? 1 : 0) + (in.frozen ? 1 : 0) + (in.noProgress ? 1 : 0);
    return out;
}

GovernorDowngradeDecision decideGovernorDowngrade(const GovernorInputs& in, const GovernorScore& score) {
    GovernorDowngradeDecision out;
    // Deadline pacing keeps a clean path clean: its frames are not late, nothing to cure.
    if (in.deadlinePacing && in.queueAgeMs <= 15 && in.preEncodeSkips == 0 && in.writeBlockedStreak == 0 &&
        !in.nackBurst && !in.frozen && !in.inDistress && !in.senderScheduler && !in.noProgress && in.loss5s < 0.001) {
        out.kind = GovernorDowngradeKind::CleanPathSkip;
        out.verdict = "wdp3-clean-path";
        return out;
    }
    // What the evidence is worth.
    bool actionable = false;
    bool deliveryOrRecovery = false;
    if (in.inManagedGrace) {
        actionable = in.nackBurst || in.frozen;
        deliveryOrRecovery = in.senderScheduler || in.frozen || in.noProgress;
    } else if (in.frozen || in.noProgress) {
        actionable = deliveryOrRecovery = true;
    } else {
        actionable = score.rttHigh || in.nackBurst || in.senderUnhealthy;
        deliveryOrRecovery = in.senderScheduler;
    }
    const bool senderIssue = in.senderUnhealthy || in.queueAgeMs > 49 || in.queueDepth > 1 || in.preEncodeSkips > 2 ||
                             in.writeBlockedStreak > 0;
    // A recent confident probe says the link carries this tier: a viewer-side recovery with a
    // healthy sender is not the link's fault, so the tier stays.
    if (in.hasTier && in.probeAgeMs >= 0 && in.probeAgeMs <= governor::kQuarantineProbeAgeMs &&
        in.probeConfidence >= governor::kTrustedProbeConfidence && in.probedBps >= in.tierMinSustainedBps && actionable &&
        deliveryOrRecovery && !senderIssue) {
        out.kind = GovernorDowngradeKind::QuarantineSkip;
        out.verdict = "recovery-tier-quarantine";
        return out;
    }
    if (!actionable) {
        out.kind = GovernorDowngradeKind::NoActionableSkip;
        out.verdict = in.inManagedGrace ? "managed-transition-grace" : "no-actionable-evidence";
        return out;
    }
    // Move down: two rows on heavy evidence or the first storm, one otherwise.
    out.storm = score.signals >= 2;
    out.bypass = out.storm && !in.stormBypassUsed;
    if ((in.dwellOk || out.bypass) && in.tierIndex != in.floorIndex) {
        const int step = (score.score >= 7 || out.bypass) ? 2 : 1;
        out.kind = GovernorDowngradeKind::Down;
        out.targetIndex = std::min(in.tierIndex + step, in.floorIndex);
        out.verdict = "down";
    } else {
        out.kind = GovernorDowngradeKind::Held;
        out.verdict = in.tierIndex == in.floorIndex ? "floor" : "downgrade-dwell";
    }
    return out;
}

GovernorUpgradeDecision decideGovernorUpgrade(const GovernorInputs& in) {
    GovernorUpgradeDecision out;
    const int32_t rtt = in.rttMs;
    const bool shortPath = rtt >= 1 && rtt <= 20;
    if (in.legacyRawRttRatioGate) {
        out.rttClean = in.rttRatio < governor::kRttCleanRatio;
    } else {
        out.rttClean = rtt > 0 && (rtt < 21 || in.rttRatio < governor::kRttCleanRatio);
    }
    out.clean = !in.frozen && !in.inDistress && out.rttClean && !in.noProgress && !in.senderUnhealthy;
    if (out.clean) {
        out.cleanSinceMs = in.cleanSinceMs;
        if (out.cleanSinceMs == 0) {
            out.lowAbsoluteRttClean = shortPath && in.rttRatio >= governor::kRttCleanRatio;
            out.cleanSinceMs = in.nowMs;
        }
        out.cleanMs = in.nowMs - out.cleanSinceMs;
        if (in.tierIndex >= 1 && in.tierIndex <= 6) {
            if (in.fastCleanUpgrade && in.strictCleanPath) {
                out.windowMs = governor::kFastCleanWindowMs;
                out.fastReason = "strict-clean-mid-high";
            }
        } else if (in.tierIndex >= 7) {
            if (shortPath && in.queueAgeMs <= 5 && in.queueDepth == 0 && !in.nackBurst) {
                out.windowMs = governor::kFastCleanWindowMs;
                out.fastReason = "low-tier";
            }
        }
    }
    out.fastEscape = out.windowMs == governor::kFastCleanWindowMs;
    if (!out.clean) {
        out.block = "not-clean";
    } else if (out.cleanMs < out.windowMs) {
        out.block = "clean-window-pending";
    } else if (!in.dwellOk) {
        out.block = "dwell-pending";
    } else if (in.tierIndex <= 0) {
        out.block = "target-invalid";
    }
    out.targetIndex = in.tierIndex - 1;
    // A passive estimate well below the next tier's rate needs a probe to vouch for it.
    if (out.block == nullptr && in.estimateBps > 0.0 && in.estimateBps < 0.9 * in.nextTierMinBps) {
        if (!in.probeSupportsNextTier) {
            out.estimateBlock = true;
            out.block = "estimate-blocked";
        } else {
            out.estimateBypass = true;
        }
    }
    return out;
}

}  // namespace quorvin
