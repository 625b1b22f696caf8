// The deadline-pacing decision put into every WAN grant: whether the sender paces each frame to a
// share of its frame time, at which share and in which class, from the tier, the sender's queue
// and the link. Pure functions of one step's evidence and the decision's own clocks.
#pragma once

#include <cstdint>

namespace quorvin {

namespace deadline_pacing {

// Any loss at or above this is critical pressure; below it the RTT drift may keep pacing on.
inline constexpr double kCriticalLoss = 0.001;
// The share of the frame time a paced frame gets: a clean path's, and the relaxed one.
inline constexpr uint32_t kCleanRatio = 50;
inline constexpr uint32_t kRelaxedRatio = 85;
// The classes the grant carries.
inline constexpr uint32_t kClassOff = 0;
inline constexpr uint32_t kClassClean = 1;
inline constexpr uint32_t kClassRelax = 2;
inline constexpr uint32_t kClassDeferred = 3;

}  // namespace deadline_pacing

// The decision as the grant carries it.
struct DeadlinePacingSetting {
    bool enabled = false;
    uint32_t ratio = 0;
    uint32_t cls = deadline_pacing::kClassOff;
};

// The decision's own clocks (0: not running).
struct DeadlinePacingClocks {
    int64_t sessionStartMs = 0;
    int64_t cleanSinceMs = 0;
    int64_t softSinceMs = 0;
    int64_t lastChangeMs = 0;  // read only: the caller stamps a change
};

struct DeadlinePacingDecision {
    DeadlinePacingSetting setting;
    const char* reason = "";
    // Decided before the pressure rules (not qualified, or critical pressure): logged at once
    // only when it turns pacing off.
    bool earlyExit = false;
};

// Only a WAN session on one of the two best tiers qualifies; the decision for one that does not
// (`earlyExit` set), which also stops the clocks. `earlyExit` clear: it qualifies.
DeadlinePacingDecision qualifyDeadlinePacing(bool adaptiveEnabled, bool wanWithTier, int tierIndex,
                                             DeadlinePacingClocks& clocks);

// One step's pressure evidence, the worst of the sender's health and its pressure evidence.
struct DeadlinePacingEvidence {
    int64_t nowMs = 0;
    bool critical = false;  // loss, a NACK burst, a freeze, a recovery, an unhealthy or stuck sender, a long RTT
    uint32_t queueAgeMs = 0;
    uint32_t slowSendEmaUs = 0;
    uint32_t preEncodeSkips = 0;
    int32_t rttMs = 0;
    double rttRatio = 0.0;
    double loss5s = 0.0;
};

// The decision of a qualified session from its evidence and the setting in force; moves the
// clocks.
DeadlinePacingDecision decideDeadlinePacing(const DeadlinePacingEvidence& in, const DeadlinePacingSetting& current,
                                            DeadlinePacingClocks& clocks);

}  // namespace quorvin
