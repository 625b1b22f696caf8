// Per-target rate-factor cap of the viewer encoders: a low "stable" cap keeps text and still
// pictures sharp, a higher "motion" cap lets scrolling and video degrade instead of stalling.
// Two companion decisions hold stable-picture frames back: coalescing a burst of large
// user-interface updates, and a gate on large frames while the sender is still busy. Pure
// decisions over the target's RfCapState; the tick applies them.
#pragma once

#include <cstdint>

#include "base/switches.h"
// quorvin::runtimeVisualCrf: every viewer encoder's constant rate factor and the base of the
// stable cap, the same value the congestion controller's tiers carry.
#include "congestion/stream_config.h"

namespace quorvin::rf_cap {

// The policy's switches, parsed once per process (see switches()). Default-constructed it holds
// the defaults with the built-in visual rate factor of 26.
struct RfCapSwitches {
    bool enabled = true;                     // QUORVIN_RF_CAP_POLICY
    bool dualBudget = false;                 // QUORVIN_DUAL_BUDGET_SHARPNESS (only with the policy on)
    bool uiSettleFastExit = true;            // QUORVIN_RF_CAP_UI_SETTLE_FAST_EXIT
    int stableCrfMax = 27;                   // QUORVIN_RF_CAP_STABLE over the visual rate factor
    int motionCrfMax = 30;                   // QUORVIN_RF_CAP_MOTION
    bool stableUiCoalesce = false;           // QUORVIN_RF_CAP_UI_COALESCE (default: dual budget)
    int64_t stableUiCoalesceMaxNs = 350'000'000;      // QUORVIN_RF_CAP_UI_COALESCE_MS
    int64_t stableUiCoalesceHardMaxNs = 350'000'000;  // QUORVIN_RF_CAP_UI_COALESCE_HARD_MS
    bool stableUiSettleIdr = false;          // QUORVIN_RF_CAP_SETTLE_IDR
    bool stableUiSnapshotIdr = false;        // QUORVIN_RF_CAP_SNAPSHOT_IDR
    bool stablePressureGate = false;         // QUORVIN_RF_CAP_STABLE_PRESSURE_GATE (default: dual budget)
    uint32_t pressureLargeFrameBytes = 32000;     // QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES
    double pressureDirtyRaw = 0.18;               // QUORVIN_RF_CAP_STABLE_PRESSURE_DIRTY
    uint32_t pressureQueueAgeMs = 30;             // QUORVIN_RF_CAP_STABLE_PRESSURE_QAGE_MS
    uint32_t pressureSlowEmaUs = 15000;           // QUORVIN_RF_CAP_STABLE_PRESSURE_SLOW_US
    uint32_t pressureInflightAgeMs = 80;          // QUORVIN_RF_CAP_STABLE_PRESSURE_INFLIGHT_MS
    int64_t pressureMaxNs = 180'000'000;          // QUORVIN_RF_CAP_STABLE_PRESSURE_MS
    int64_t explicitScrollIntentNs = 650'000'000; // QUORVIN_RF_CAP_SCROLL_INTENT_MS
    bool encDiag = false;                    // QUORVIN_ENC_DIAG
};

// The stable cap over the visual rate factor c: unset or empty `stableValue` gives 27 when
// c < 27, else c + 1; a set value v gives v when v > c, else c + 1; at most 30 either way.
int computeStableCrfMax(int visualCrf, const char* stableValue);
// The motion cap: `motionValue` (default 30) raised to at least the stable cap, at most 51.
int computeMotionCrfMax(int stableCap, const char* motionValue);

// Reads every switch through `env`; `visualCrf` is the encoders' constant rate factor.
RfCapSwitches parseRfCapSwitches(const quorvin::switches::EnvLookup& env, int visualCrf);
// The process's switches: the environment as it was on first use, cached for the process.
const RfCapSwitches& switches();

// Cached readers of single switches.
bool enabled();
bool dualBudgetEnabled();
bool uiSettleFastExitEnabled();
int stableCrfMax();
int motionCrfMax();
bool stableUiCoalesceEnabled();
int64_t stableUiCoalesceMaxNs();
int64_t stableUiCoalesceHardMaxNs();
bool stableUiSettleIdrEnabled();
bool stableUiSnapshotIdrEnabled();
bool stablePressureGateEnabled();
uint32_t stablePressureGateLargeFrameBytes();
double stablePressureGateDirtyRaw();
uint32_t stablePressureGateQueueAgeMs();
uint32_t stablePressureGateSlowEmaUs();
uint32_t stablePressureGateInflightAgeMs();
int64_t stablePressureGateMaxNs();
int64_t explicitScrollIntentNs();
bool encDiagEnabled();

// One tick's view of the target's picture.
struct RfCapInput {
    double dirty = 0.0;     // the capture's change estimate
    double ema = 0.0;       // dirty EMA of the target's demand state after this tick's update
    double deltaEma = 0.0;  // delta EMA of the same
    int64_t nowNs = 0;      // steady clock
    bool scroll = false;    // the target's explicit scroll window is open
};

// Per-target policy state. Times are steady ns, 0 = unset.
struct RfCapState {
    uint8_t mode = 0;  // 0 stable, 1 motion
    int crfMax = 0;    // the cap the encoder runs with; set at encoder creation and on each applied change
    int64_t motionEnterNs = 0;
    int64_t calmSinceNs = 0;
    int64_t lastCapChangeNs = 0;  // set by the tick when it applies a cap
    int64_t bigDirtyLastNs = 0;
    int64_t uiTransitionUntilNs = 0;
    int64_t stableHoldUntilNs = 0;
    int64_t proofStartNs = 0;
    int64_t coalesceStartNs = 0;
    int64_t pressureStartNs = 0;
    uint32_t proofCount = 0;
    uint32_t coalesceCount = 0;
    uint32_t pressureCount = 0;
    bool bigDirtySeen = false;
    bool coalesceExpired = false;
    bool pressureExpired = false;
    uint64_t motionEntries = 0;
    uint64_t motionExits = 0;
};

inline constexpr uint8_t kModeStable = 0;
inline constexpr uint8_t kModeMotion = 1;

struct RfCapDecision {
    int crfMax = 0;  // the new cap, 0 when unchanged
    uint8_t mode = kModeStable;
    bool changed = false;
    const char* reason = "none";
};

struct StableUiCoalesceDecision {
    bool hold = false;
    bool logFirst = false;  // first held frame of a run
    bool requestIdr = false;
    uint32_t count = 0;
    uint64_t ageMs = 0;
    const char* reason = "none";
};

struct StablePressureGateDecision {
    bool hold = false;
    bool logFirst = false;
    uint32_t count = 0;
    uint64_t ageMs = 0;
    const char* reason = "none";
};

// Moves the target between the stable and the motion cap. Thread: the capture's timer queue,
// under its target lock, like the two decisions below.
RfCapDecision updateRfCap(RfCapState& state, const RfCapInput& input);
RfCapDecision updateRfCap(RfCapState& state, const RfCapInput& input, const RfCapSwitches& switches);

// Holds the frames of a large user-interface change until it settles or its hard limit passes.
// Called only when no keyframe is pending.
StableUiCoalesceDecision decideStableUiCoalesce(RfCapState& state, const RfCapInput& input);
StableUiCoalesceDecision decideStableUiCoalesce(RfCapState& state, const RfCapInput& input,
                                                const RfCapSwitches& switches);

// Skips large stable frames while the sender is still busy, for at most the gate window. The
// sender values come from its non-destructive snapshot.
StablePressureGateDecision decideStablePressureGate(RfCapState& state, const RfCapInput& input,
                                                    unsigned int queueDepth, unsigned int queueAgeMs,
                                                    unsigned int slowEmaUs, bool inFlight,
                                                    unsigned int inFlightAgeMs, unsigned int inFlightBytes,
                                                    unsigned int lastFrameBytes);
StablePressureGateDecision decideStablePressureGate(RfCapState& state, const RfCapInput& input,
                                                    unsigned int queueDepth, unsigned int queueAgeMs,
                                                    unsigned int slowEmaUs, bool inFlight,
                                                    unsigned int inFlightAgeMs, unsigned int inFlightBytes,
                                                    unsigned int lastFrameBytes, const RfCapSwitches& switches);

}  // namespace quorvin::rf_cap
