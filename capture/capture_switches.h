// Parsing of the capture engine's environment switches. Each function turns one raw variable
// value (nullptr when unset) into its setting, so the rules can be tested without the process
// environment; the policies read their switches through these once and cache the result.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvin::capture_switches {

// getenv-shaped lookup: the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The real process environment.
const EnvLookup& processEnv();

bool isUnsetOrEmpty(const char* value);

// Feature switch: on unless the value is exactly "0" (unset and empty are on).
bool parseFeatureSwitch(const char* value);
// Feature switch with a variable default: unset or empty gives `fallback`, otherwise on unless
// exactly "0".
bool parseFeatureSwitchOr(const char* value, bool fallback);
// Opt-in switch: on only when set, non-empty and not exactly "0".
bool parseOptInSwitch(const char* value);
// On only for exactly "1".
bool parseExactlyOneSwitch(const char* value);

// Integer switch: unset or empty gives `fallback`; otherwise the leading decimal number (text that
// does not parse counts as 0) clamped to lo..hi.
int64_t parseIntegerSwitch(const char* value, int64_t fallback, int64_t lo, int64_t hi);
// Decimal switch with strtod: unset or empty gives `fallback`; otherwise the parsed number (text
// that does not parse, and NaN, count as 0) clamped to lo..hi.
double parseDecimalSwitch(const char* value, double fallback, double lo, double hi);

}  // namespace quorvin::capture_switches
