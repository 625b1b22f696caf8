// The self-heal gate: whether the LAN feedback step may send a repair keyframe now. It fires only
// on fresh evidence (an open self-heal episode) and outside every cooldown, probe and pending
// keyframe, so a repair never races another repair or a bandwidth probe.
#pragma once

#include <cstdint>

namespace quorvin {

struct SelfHealGateInputs {
    int64_t nowMs = 0;
    bool wanTierActive = false;
    int64_t episodeStartMs = 0;
    int64_t episodeEndMs = 0;
    int64_t lastSelfHealMs = 0;  // 0: never
    int64_t recoveryApplyCooldownUntilMs = 0;
    int64_t suppressUntilMs = 0;
    const char* suppressReason = "";
    int64_t localPressureSuppressUntilMs = 0;
    const char* localPressureSuppressReason = "";
    int32_t frameDrops = 0;
    int32_t fecFails = 0;
    bool viewerFrozen = false;
    int64_t zeroFrameEvidenceMs = 0;  // 0: none
    bool probeSending = false;
    int64_t postProbeQuietUntilMs = 0;
    bool pendingIdr = false;
    bool idrCapturedThisStep = false;
    int32_t stepIdrKind = 0;
};

enum class SelfHealGate : int32_t {
    Fire = 0,
    WanDisabled,
    NoEvidence,
    RecurrenceGuard,
    RecentIdrCooldown,
    SuppressWindow,
    LocalPressureSuppress,
    ProbeSending,
    PostProbeQuiet,
    IdrPending,
    DecisionIdrRequested,
    PendingRecovery,
};

struct SelfHealGateResult {
    SelfHealGate gate = SelfHealGate::Fire;
    bool fire = false;
    bool defers = false;          // the step reports self-heal as suppressed
    int64_t remainingMs = 0;      // time left on the gate that ended the check, where it has one
    bool localPressureBypass = false;  // local-presentation suppression runs but the report shows real damage
    int64_t zeroFramesAgeMs = -1;
};

// The gate's name in "SELF-HEAL-SKIP reason=..." lines ("evidence-backed" for Fire).
const char* selfHealGateName(SelfHealGate gate);

// Walks the gates in their fixed order; the first that matches ends the check.
SelfHealGateResult evaluateSelfHealGate(const SelfHealGateInputs& in);

}  // namespace quorvin
