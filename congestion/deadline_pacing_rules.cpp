// The deadline-pacing decision of a WAN grant; see deadline_pacing_rules.h. The controller
// gathers the evidence, asks these rules and writes the setting and its log line.
#include "congestion/deadline_pacing_rules.h"

namespace quorvin {

using namespace deadline_pacing;

namespace {

constexpr int kPacingBestTiers = 2;  // "WAN-10" and "WAN-9"
// A new session runs unpaced this long first.
constexpr int64_t kSessionGraceMs = 2000;
// A path is paced once it has been clean this long.
constexpr int64_t kCleanMs = 2000;
// A ratio change waits this long after the previous change.
constexpr int64_t kDwellMs = 2000;
// Soft pressure counts once it lasts this long.
constexpr int64_t kSoftSustainMs = 500;

DeadlinePacingDecision decision(bool enabled, uint32_t ratio, uint32_t cls, const char* reason, bool early = false) {
    DeadlinePacingDecision d;
    d.setting = {enabled, ratio, cls};
    d.reason = reason;
    d.earlyExit = early;
    return d;
}

}  // namespace

DeadlinePacingDecision qualifyDeadlinePacing(bool adaptiveEnabled, bool wanWithTier, int tierIndex,
                                             DeadlinePacingClocks& clocks) {
    const char* notQualified = nullptr;
    bool deferred = false;
    if (!adaptiveEnabled) {
        notQualified = "adaptive-disabled-env";
    } else if (!wanWithTier) {
        notQualified = "non-fixed-quality";
    } else if (tierIndex >= kPacingBestTiers) {
        notQualified = "low-tier-deferred";
        deferred = true;
    }
    if (notQualified == nullptr) return DeadlinePacingDecision{};
    clocks.sessionStartMs = clocks.cleanSinceMs = clocks.softSinceMs = 0;
    return decision(false, deferred ? kRelaxedRatio : 0, deferred ? kClassDeferred : kClassOff, notQualified, true);
}

DeadlinePacingDecision decideDeadlinePacing(const DeadlinePacingEvidence& in, const DeadlinePacingSetting& current,
                                            DeadlinePacingClocks& clocks) {
    const int64_t now = in.nowMs;
    if (clocks.sessionStartMs == 0) clocks.sessionStartMs = now;

    // Critical pressure turns pacing off at once.
    if (in.critical) {
        clocks.cleanSinceMs = 0;
        return decision(false, kRelaxedRatio, kClassDeferred, "critical-pressure", true);
    }

    // Queue pressure.
    const uint32_t qAge = in.queueAgeMs;
    const bool hard = (qAge >= 30 && qAge <= 50) || (qAge >= 10 && in.slowSendEmaUs >= 9000);
    const bool soft = (qAge >= 15 && qAge <= 29) || (qAge >= 5 && in.slowSendEmaUs >= 6000);
    if (soft && !hard) {
        if (clocks.softSinceMs == 0) clocks.softSinceMs = now;
    } else {
        clocks.softSinceMs = 0;
    }
    const bool softSustained = clocks.softSinceMs != 0 && now - clocks.softSinceMs >= kSoftSustainMs;

    // Clean, and the RTT drift that keeps an enabled state on.
    const int32_t rtt = in.rttMs;
    const bool calm = rtt < 36 || in.rttRatio <= 1.2;
    const bool clean = !hard && !soft && calm;
    if (clean) {
        if (clocks.cleanSinceMs == 0) clocks.cleanSinceMs = now;
    } else {
        clocks.cleanSinceMs = 0;
    }
    const bool wasEnabled = current.enabled;
    const bool drift = wasEnabled && !clean && !hard && !soft && rtt >= 36 && rtt <= 49 && in.loss5s < kCriticalLoss &&
                       in.preEncodeSkips == 0 && qAge < 3;

    DeadlinePacingDecision d;
    if (now - clocks.sessionStartMs < kSessionGraceMs) {
        d = decision(false, 0, kClassOff, "session-grace");
    } else if (clean && wasEnabled) {
        d = decision(true, kCleanRatio, kClassClean, "p10-clean-keep");
    } else if (drift) {
        d = decision(true, kCleanRatio, kClassClean, "rtt-drift-hold");
    } else if (clean && now - clocks.cleanSinceMs >= kCleanMs) {
        d = decision(true, kCleanRatio, kClassClean, "p10-clean");
    } else if (hard && wasEnabled) {
        d = decision(true, kRelaxedRatio, kClassRelax, "hard-pressure-relax");
    } else if (hard) {
        d = decision(false, 0, kClassOff, "hard-pressure-not-enabled");
    } else if (softSustained) {
        d = decision(false, 0, kClassOff, "soft-pressure-not-enabled");
    } else {
        d = decision(false, 0, kClassOff, "p10-not-yet-clean");
    }

    // A ratio change waits for the previous change to settle.
    if (wasEnabled && d.setting.enabled && d.setting.ratio != current.ratio && now - clocks.lastChangeMs < kDwellMs) {
        d = decision(true, current.ratio, current.cls, "ratio-dwell-hold");
    }
    return d;
}

}  // namespace quorvin
