// Environment switches of the WAN tier path, the probe results and the deadline pacing. Each is
// read once per process and cached; the parser takes a lookup so tests and the replay tool can
// supply their own values.
#pragma once

#include "congestion/stream_config.h"

namespace quorvin {

struct WanSwitches {
    // QUORVIN_RUNTIME_TIER_GOVERNOR: tier moves at run time; off only for exactly "0".
    bool runtimeTierGovernor = true;
    // QUORVIN_ADAPTIVE_WAN_DEADLINE_PACING: deadline pacing on the two best tiers; off when the
    // value starts with '0'.
    bool adaptiveDeadlinePacing = true;
    // QUORVIN_LEGACY_REPROBE_DEMOTE: a settled session's re-probe may move it to a worse tier
    // without distress; on when the value reads as an integer other than 0.
    bool legacyReprobeDemote = false;
};

WanSwitches readWanSwitches(const EnvLookup& env = {});

// The process-wide values, read from the environment on first use (thread-safe).
const WanSwitches& wanSwitches();
bool runtimeTierGovernorEnabled();
bool adaptiveWanDeadlinePacingEnabled();
bool legacyRawReprobeDemoteEnabled();

}  // namespace quorvin
