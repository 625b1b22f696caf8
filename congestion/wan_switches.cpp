// Parsing and process-wide caching of the WAN path switches.
#include "congestion/wan_switches.h"

#include "base/switches.h"

namespace quorvin {

// Reads the three switches through one lookup and hands back a plain value, touching no shared
// state.
WanSwitches readWanSwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    WanSwitches s;
    s.runtimeTierGovernor = switches::onUnlessZero(get("QUORVIN_RUNTIME_TIER_GOVERNOR"));
    s.adaptiveDeadlinePacing = switches::onUnlessLeadingZero(get("QUORVIN_ADAPTIVE_WAN_DEADLINE_PACING"));
    const std::optional<int64_t> demote = switches::wholeInteger(get("QUORVIN_LEGACY_REPROBE_DEMOTE"));
    // A missing integer leaves this off, and so does a parsed 0; a parsed 1 turns it on.
    s.legacyReprobeDemote = demote && *demote != 0;
    return s;
}

const WanSwitches& wanSwitches() {
    // The function-local static is built once even when threads race here, so later changes to the
    // environment go unseen.
    static const WanSwitches instance = readWanSwitches();
    return instance;
}

bool runtimeTierGovernorEnabled() { return wanSwitches().runtimeTierGovernor; }
bool adaptiveWanDeadlinePacingEnabled() { return wanSwitches().adaptiveDeadlinePacing; }
bool legacyRawReprobeDemoteEnabled() { return wanSwitches().legacyReprobeDemote; }

}  // namespace quorvin
