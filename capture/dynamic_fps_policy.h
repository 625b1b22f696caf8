// Per-target frame-rate thinning of the capture tick: how many frames a viewer's stream needs
// for what the screen shows (the dirty-area demand), and whether this very frame is encoded for
// it (the content policy). Pure decisions over state the target owns; no platform dependency.
#pragma once

#include <cstdint>

#include "base/switches.h"

namespace quorvin {

// The switches of both decisions, parsed once per process (see dynamicFpsSwitches()).
struct DynamicFpsSwitches {
    bool policyEnabled = true;           // QUORVIN_DYNAMIC_FPS_POLICY
    bool dirtyControllerEnabled = true;  // QUORVIN_DYNAMIC_DIRTY_CONTROLLER
    bool safeBaseline = false;           // QUORVIN_SAFE_BASELINE
    bool debug1s = false;                // QUORVIN_DYNAMIC_FPS_DEBUG_1S
    uint32_t idleFps = 3;                // QUORVIN_DYNAMIC_FPS_IDLE_FPS, 0 disables keepalives
    double noiseFloor = 0.003;           // QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR
    double fullMotion = 0.18;            // QUORVIN_DYNAMIC_DIRTY_FULL_MOTION
    double emaAlpha = 0.25;              // QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA
    double demandAlpha = 0.3;            // QUORVIN_DYNAMIC_DIRTY_DEMAND_ALPHA
    int64_t idleHoldNs = 500'000'000;    // QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS
    uint32_t contentChangedPixels = 32;  // QUORVIN_DYNAMIC_DIRTY_CONTENT_CHANGED_PIXELS
    uint32_t minFps = 3;                 // QUORVIN_DYNAMIC_DIRTY_MIN_FPS
    uint32_t maxFps = 60;                // QUORVIN_DYNAMIC_DIRTY_MAX_FPS
    uint32_t interactiveFps = 30;        // QUORVIN_DYNAMIC_DIRTY_INTERACTIVE_FPS
};

// Reads every switch through `env`, applying its parse family and range.
DynamicFpsSwitches parseDynamicFpsSwitches(const switches::EnvLookup& env);
// The process's switches: the environment as it was on first use, cached for the process.
const DynamicFpsSwitches& dynamicFpsSwitches();

// Cached readers of single switches.
bool dynamicFpsEnabled();
bool dynamicDirtyControllerEnabled();
bool safeBaselineEnabled();
bool dynamicFpsDebug1sEnabled();
uint32_t dynamicIdleFps();
double envDirtyNoiseFloor();
double envDirtyFullMotion();
double envDirtyEmaAlpha();
double envDirtyDemandAlpha();
int64_t envDirtyIdleHoldNs();
uint32_t envDirtyContentChangedPixels();
uint32_t envDirtyMinFps();
uint32_t envDirtyMaxFps();
uint32_t envDirtyInteractiveFps();

// Input of the demand decision, built by the tick for one target.
struct DirtyFpsSource {
    double dirty = 0.0;           // the capture's change estimate 0..1; 0.12 = new content of unknown extent
    bool valid = false;           // false: the dirty value counts as 0
    bool forceIdr = false;        // a keyframe is pending (not used by the decision)
    bool inputBurst = false;      // the host is inside an input burst
    bool contentChanged = false;  // the content sequence moved since the target's last encode
    uint32_t nominalFps = 0;      // the instance frame rate
    uint32_t capFps = 0;          // the target's cadence rate, or the instance rate
    int64_t nowNs = 0;            // steady clock
    uint32_t pixels = 0;          // capture width x height
};

// Per-target demand state; starts zeroed with the target. Times are steady ns, 0 = unset.
struct DirtyFpsDemandState {
    double ema = 0.0;        // smoothed dirty level
    double deltaEma = 0.0;   // smoothed absolute tick-to-tick change of the dirty level
    double demandEma = 0.0;  // smoothed share of busy ticks (diagnostic only)
    double prevDirty = 0.0;
    int64_t lastSampleNs = 0;
    uint32_t lastDemandFps = 0;
    uint64_t idleTicks = 0;  // calls with no activity and no idle hold
    double lastDirtyInput = 0.0;
    bool lastValid = false;
    uint32_t lastDemandFpsCopy = 0;
    int64_t lastActiveNs = 0;
    double activityScore = 0.0;
    int64_t activityScoreNs = 0;
};

// Input of the content decision: the first part of the tick's per-target decision.
struct ContentFpsSourceState {
    uint64_t contentSeq = 0;      // the capture's content sequence, 0 when the policy is off
    int64_t nowNs = 0;            // steady time of the decision
    bool contentChanged = false;  // contentSeq differs from the target's last encoded one
    uint32_t nominalFps = 0;      // the instance rate
};

// The content counters, copied at the start of a diagnostic window so that the tick's records
// can print each counter's growth as a rate.
struct ContentFpsCounterSnapshot {
    uint64_t duplicateSkips = 0;
    uint64_t capSkips = 0;
    uint64_t idleKeepalives = 0;
    uint64_t contentEncodes = 0;
    uint64_t keyframeBypasses = 0;
    uint64_t fullRatePasses = 0;
    uint64_t capSkipsSubNominal = 0;
    uint64_t capSkipsFullRate = 0;
};

// Per-target content state; starts zeroed with the target. The tick writes the encode times and
// the encode-side counters after it encoded a frame the decision admitted.
struct ContentFpsTargetState {
    uint64_t lastEncodedSeq = 0;
    int64_t lastEncodeNs = 0;
    int64_t lastKeepaliveNs = 0;
    uint64_t duplicateSkips = 0;
    uint64_t capSkips = 0;
    uint64_t idleKeepalives = 0;      // counted by the tick
    uint64_t contentEncodes = 0;      // counted by the tick
    uint64_t keyframeBypasses = 0;    // counted by the tick
    uint64_t fullRatePasses = 0;
    uint64_t capSkipsSubNominal = 0;
    uint64_t capSkipsFullRate = 0;    // never incremented; printed as a rate of 0
    uint32_t lastEncodedFps = 0;
    ContentFpsCounterSnapshot window5sStart;
    ContentFpsCounterSnapshot window1sStart;
};

ContentFpsCounterSnapshot snapshotCounters(const ContentFpsTargetState& state);

enum class ContentFpsReason : uint32_t {
    Disabled = 0,
    Keyframe = 1,
    Content = 2,
    IdleKeepalive = 3,
    CapSkip = 4,
    DuplicateSkip = 5,
};

// The name the records print: "disabled" ... "duplicate-skip", "?" for any other value.
const char* contentFpsReasonName(ContentFpsReason reason);

struct ContentFpsDecision {
    bool admit = false;
    ContentFpsReason reason = ContentFpsReason::DuplicateSkip;
};

// The demanded frame rate for the target: full (capped) rate while the picture moves or activity
// is held, the interactive rate for small content changes, the floor rate when nothing moves.
// Updates the state's averages and last-call fields.
uint32_t decideDirtyDemandFps(DirtyFpsDemandState& state, const DirtyFpsSource& source);
uint32_t decideDirtyDemandFps(DirtyFpsDemandState& state, const DirtyFpsSource& source,
                              const DynamicFpsSwitches& switches);

// Whether this tick's frame is encoded for the target: keyframes always, new content up to
// `capFps` (0: the nominal rate), an unchanged picture only as an idle keepalive.
ContentFpsDecision decideContentDynamicFps(ContentFpsTargetState& state, const ContentFpsSourceState& source,
                                           unsigned int capFps, bool forceIdr);
ContentFpsDecision decideContentDynamicFps(ContentFpsTargetState& state, const ContentFpsSourceState& source,
                                           unsigned int capFps, bool forceIdr,
                                           const DynamicFpsSwitches& switches);

}  // namespace quorvin
