// The self-heal gate rules, and the controller check that feeds them and writes the skip lines.
#include "congestion/self_heal_gate.h"

#include "congestion/congestion_controller.h"

namespace quorvin {

namespace {
// One self-heal keyframe per this period at most: a keyframe that did not cure the picture will
// not be cured by another one a moment later, and each costs a burst on the link.
constexpr int64_t kRecurrenceGuardMs = 10000;
// Zero-frame reports younger than this are real damage even under local presentation pressure.
constexpr int64_t kLocalPressureZeroFrameMs = 4000;
}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and can be stored or
// logged freely. The switch has no default, which lets the compiler warn when a new gate lacks a
// name; a value outside the enum falls through to "?".
const char* selfHealGateName(SelfHealGate gate) {
    switch (gate) {
    case SelfHealGate::Fire: return "evidence-backed";
    case SelfHealGate::WanDisabled: return "wan-disabled";
    case SelfHealGate::NoEvidence: return "no-evidence";
    case SelfHealGate::RecurrenceGuard: return "recurrence-guard";
    case SelfHealGate::RecentIdrCooldown: return "recent-idr-cooldown";
    case SelfHealGate::SuppressWindow: return "suppress-window";
    case SelfHealGate::LocalPressureSuppress: return "local-pressure-suppress";
    case SelfHealGate::ProbeSending: return "probe-sending";
    case SelfHealGate::PostProbeQuiet: return "post-probe-quiet";
    case SelfHealGate::IdrPending: return "idr-pending";
    case SelfHealGate::DecisionIdrRequested: return "decision-idr-requested";
    case SelfHealGate::PendingRecovery: return "pending-recovery";
    }
    return "?";
}

// Works only on its inputs and takes the time from them, so equal inputs give equal results. The
// order of the checks matters beyond the verdict: it decides which gate is named, what time
// remains and whether the step counts as deferred when several gates apply at once.
SelfHealGateResult evaluateSelfHealGate(const SelfHealGateInputs& in) {
    SelfHealGateResult r;
    const int64_t now = in.nowMs;
    // Fills the shared result and returns a copy of it. Fields set earlier, such as the bypass
    // flag and the zero-frame age, survive into a later stop.
    auto stop = [&r](SelfHealGate gate, int64_t remaining = 0, bool defers = false) {
        r.gate = gate;
        r.remainingMs = remaining;
        r.defers = defers;
        return r;
    };

    if (in.wanTierActive) return stop(SelfHealGate::WanDisabled);
    // The end time itself still counts as evidence. With no episode the end is 0, which lies
    // before any positive clock value, so the check stops here.
    if (in.episodeEndMs < now) return stop(SelfHealGate::NoEvidence);
    // The zero test keeps "never fired" from being read as a repair at time 0. With the last one
    // at 50000 and now at 53000, 3000 ms have passed and 7000 remain; at 60000 the guard is over.
    if (in.lastSelfHealMs != 0 && now - in.lastSelfHealMs < kRecurrenceGuardMs) {
        return stop(SelfHealGate::RecurrenceGuard, kRecurrenceGuardMs - (now - in.lastSelfHealMs));
    }
    if (now < in.recoveryApplyCooldownUntilMs) {
        return stop(SelfHealGate::RecentIdrCooldown, in.recoveryApplyCooldownUntilMs - now, true);
    }
    if (now < in.suppressUntilMs) return stop(SelfHealGate::SuppressWindow, in.suppressUntilMs - now);
    if (now < in.localPressureSuppressUntilMs) {
        // An age of -1 means no zero-frame report exists, so the age alone must not be compared:
        // -1 would pass as recent.
        r.zeroFramesAgeMs = in.zeroFrameEvidenceMs != 0 ? now - in.zeroFrameEvidenceMs : -1;
        const bool recentZeroFrames = in.zeroFrameEvidenceMs != 0 && r.zeroFramesAgeMs <= kLocalPressureZeroFrameMs;
        // Suppression holds only if all four damage signs are absent. A single dropped frame, or a
        // zero-frame report exactly 4000 ms old, is enough to go on to the remaining gates.
        if (in.frameDrops == 0 && in.fecFails == 0 && !in.viewerFrozen && !recentZeroFrames) {
            return stop(SelfHealGate::LocalPressureSuppress, in.localPressureSuppressUntilMs - now);
        }
        // Bypassing this gate does not mean firing: a probe or a pending keyframe below can still
        // stop the repair, with this flag left set in the result.
        r.localPressureBypass = true;
    }
    if (in.probeSending) return stop(SelfHealGate::ProbeSending, 0, true);
    if (now < in.postProbeQuietUntilMs) return stop(SelfHealGate::PostProbeQuiet, in.postProbeQuietUntilMs - now, true);
    if (in.pendingIdr) return stop(SelfHealGate::IdrPending);
    if (in.idrCapturedThisStep) return stop(SelfHealGate::DecisionIdrRequested);
    if (in.stepIdrKind != 0) return stop(SelfHealGate::PendingRecovery);

    r.gate = SelfHealGate::Fire;
    r.fire = true;
    r.remainingMs = 0;
    return r;
}

// Copies the controller's state and the report into plain inputs, lets evaluateSelfHealGate
// decide, then records and logs the verdict. It does not stamp lastFiredMs itself, so a true
// result alone does not start the recurrence guard.
bool CongestionController::shouldFireSelfHeal(int64_t now, const CongestionFeedback& fb, bool logThisStep) {
    Lock lk(*this);
    SelfHealGateInputs in;
    in.nowMs = now;
    in.wanTierActive = wan_.tierActive;
    in.episodeStartMs = selfHeal_.episodeStartMs;
    in.episodeEndMs = selfHeal_.episodeEndMs;
    in.lastSelfHealMs = selfHeal_.lastFiredMs;
    in.recoveryApplyCooldownUntilMs = quiet_.recoveryCooldownUntilMs;
    in.suppressUntilMs = selfHeal_.suppressUntilMs;
    // Borrows the string's buffer, so the pointer is good only while suppressReason is unchanged.
    // The inputs live no longer than this call.
    in.suppressReason = selfHeal_.suppressReason.c_str();
    in.localPressureSuppressUntilMs = sender_.localPressureBlockUntilMs;
    in.localPressureSuppressReason = sender_.localPressureBlockReason.c_str();
    in.frameDrops = fb.frameDrops;
    in.fecFails = fb.fecFails;
    in.viewerFrozen = fb.viewerFrozen;
    in.zeroFrameEvidenceMs = selfHeal_.zeroFrameEvidenceMs;
    in.probeSending = probe_.sending;
    in.postProbeQuietUntilMs = quiet_.postProbeUntilMs;
    in.pendingIdr = idr_.pending;
    in.idrCapturedThisStep = capture_.idrCaptured;
    in.stepIdrKind = idr_.stepKind;

    const SelfHealGateResult r = evaluateSelfHealGate(in);
    // Recorded before any return, so the last gate and its remaining time are kept even for steps
    // that write no skip line.
    selfHeal_.lastGate = selfHealGateName(r.gate);
    selfHeal_.lastGateRemainingMs = r.remainingMs;
    // Only ever raised here, never cleared, so an earlier mark in the same step is not lost. The
    // recent-keyframe cooldown, a sending probe and the quiet time after a probe are the gates
    // that defer.
    if (r.defers) selfHeal_.suppressedThisStep = true;
    if (r.localPressureBypass) {
        CLog("SELF-HEAL-LOCAL-PRESSURE-BYPASS reason=%s frameDrops=%d fecFails=%d viewerFrozen=%d zeroFramesAgeMs=%lld",
             sender_.localPressureBlockReason.empty() ? "?" : sender_.localPressureBlockReason.c_str(), fb.frameDrops,
             fb.fecFails, fb.viewerFrozen ? 1 : 0, static_cast<long long>(r.zeroFramesAgeMs));
    }
    if (r.fire) {
        // The age runs from the start of the episode, not from its latest evidence. This line and
        // the bypass line ignore logThisStep, which silences skip lines only.
        CLog("SELF-HEAL-FIRE reason=evidence-backed evidenceAge=%lldms",
             static_cast<long long>(now - selfHeal_.episodeStartMs));
        return true;
    }
    if (!logThisStep) return false;
    const long long remaining = static_cast<long long>(r.remainingMs);
    switch (r.gate) {
    case SelfHealGate::RecurrenceGuard:
    case SelfHealGate::RecentIdrCooldown:
    case SelfHealGate::PostProbeQuiet:
        CLog("SELF-HEAL-SKIP reason=%s remaining=%lldms", selfHealGateName(r.gate), remaining);
        break;
    case SelfHealGate::SuppressWindow:
        CLog("SELF-HEAL-SKIP reason=suppress-window suppress=%s remaining=%lldms", selfHeal_.suppressReason.c_str(),
             remaining);
        break;
    case SelfHealGate::LocalPressureSuppress:
        CLog("SELF-HEAL-SKIP reason=local-pressure-suppress suppress=%s remaining=%lldms",
             sender_.localPressureBlockReason.empty() ? "?" : sender_.localPressureBlockReason.c_str(), remaining);
        break;
    case SelfHealGate::PendingRecovery:
        CLog("SELF-HEAL-SKIP reason=pending-recovery class=%d", idr_.stepKind);
        break;
    default:
        CLog("SELF-HEAL-SKIP reason=%s", selfHealGateName(r.gate));
        break;
    }
    return false;
}

}  // namespace quorvin
