// Parse families of the capture engine's environment switches.
#include "capture/capture_switches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorvin::capture_switches {

const EnvLookup& processEnv() {
    static const EnvLookup lookup = [](const char* name) -> const char* { return std::getenv(name); };
    return lookup;
}

bool isUnsetOrEmpty(const char* value) { return value == nullptr || value[0] == '\0'; }

bool parseFeatureSwitch(const char* value) { return parseFeatureSwitchOr(value, true); }

bool parseFeatureSwitchOr(const char* value, bool fallback) {
    if (isUnsetOrEmpty(value)) return fallback;
    return std::strcmp(value, "0") != 0;
}

bool parseOptInSwitch(const char* value) { return !isUnsetOrEmpty(value) && std::strcmp(value, "0") != 0; }

bool parseExactlyOneSwitch(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

int64_t parseIntegerSwitch(const char* value, int64_t fallback, int64_t lo, int64_t hi) {
    if (isUnsetOrEmpty(value)) return fallback;
    // strtoll rather than atol: the same reading of every representable number, but an
    // overlong one saturates instead of being undefined.
    const long long parsed = std::strtoll(value, nullptr, 10);
    return std::clamp<int64_t>(parsed, lo, hi);
}

double parseDecimalSwitch(const char* value, double fallback, double lo, double hi) {
    if (isUnsetOrEmpty(value)) return fallback;
    double parsed = std::strtod(value, nullptr);
    // strtod reads "nan"; a NaN threshold or weight would poison every comparison and average it
    // touches, so it counts as text that does not parse.
    if (std::isnan(parsed)) parsed = 0.0;
    return std::clamp(parsed, lo, hi);
}

}  // namespace quorvin::capture_switches
