// Names of the controller's enumerations as they appear in log lines.
#include "congestion/congestion_types.h"

namespace quorvin {

// Translates enumeration values and raw state numbers into fixed log text, and a backoff level
// into seconds. The functions share no state and can be called in any order. The names are string
// literals, so callers must not free them, and unexpected values get a fallback instead of
// failing.
const char* pathFamilyName(PathFamily family) {
    return family == PathFamily::Wan ? "WAN" : "UNKNOWN";
}

const char* probePhaseName(int32_t phase) {
    switch (phase) {
    case 0: return "startup";
    case 1: return "reprobe";
    case 2: return "forced-floor-reprobe";
    case 3: return "validation-reprobe";
    default: return "unknown";
    }
}

const char* networkStateName(int32_t state) {
    switch (state) {
    case HEALTHY: return "HEALTHY";
    case STRESSED: return "STRESSED";
    case CONGESTED: return "CONGESTED";
    default: return "?";
    }
}

const char* startupStateName(int32_t state) {
    // Also catches negative values, so -1 reads as "ProbeRunning" and "?" starts only above 6.
    if (state <= 3) return "ProbeRunning";
    switch (state) {
    case kStartupProfileSelected: return "ProfileSelected";
    case kStartupWaitingInitialIdr: return "WaitingInitialIdr";
    case kStartupSettled: return "Settled";
    default: return "?";
    }
}

const char* cadenceTriggerName(int32_t trigger) {
    switch (trigger) {
    case 0: return "HealthyTick";
    case 1: return "ProfileValidation";
    case 2: return "PostRecovery";
    case 3: return "SenderClampMismatch";
    case 4: return "ViewerJoin";
    case 5: return "PathAmbiguity";
    default: return "?";
    }
}

int32_t cadenceBackoffSeconds(int32_t level) {
    switch (level) {
    case 0: return 10;
    case 1: return 20;
    case 2: return 30;
    // Negative levels land here too: -1 waits 60 seconds, just like level 3.
    default: return 60;
    }
}

}  // namespace quorvin
