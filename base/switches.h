// The one reader of the program's QUORVIN_* environment switches.
//
// Every switch is read through a lookup shaped like getenv (nullptr when unset), so the rules
// can be tested without touching the process environment, and through one of the few rule
// families below. The families differ in small ways that stored scripts and habits rely on
// (whether an empty value counts as set, whether "01" is off), so each switch keeps the family
// it always had; switch_table.cpp lists every switch with its family, default and purpose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace quorvin::switches {

// getenv-shaped lookup: the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The real process environment.
const EnvLookup& processEnv();

// `name` through `env`, or through the process environment when `env` is empty.
const char* read(const EnvLookup& env, const char* name);

// What turns an on/off switch off once it has a non-empty value.
enum class OffWhen {
    ExactlyZero,     // the value is exactly "0"
    LeadingZero,     // the value starts with '0' ("01" is off too)
    OffWord,         // exactly "0", "false" or "off"
    OffWordAnyCase,  // "0" or "false" in any letter case
    FalseLike,       // exactly "0", or starting with F, f, N or n ("false", "no")
    NotExactlyOne,   // anything but exactly "1"
};

// An on/off switch: `unset` when the variable is missing, `empty` when it is set to "",
// otherwise on unless `off` says otherwise.
bool flag(const char* value, bool unset, bool empty, OffWhen off);

// The common families, named by how they read.
// Off only for exactly "0"; unset and empty are on.
inline bool onUnlessZero(const char* v) { return flag(v, true, true, OffWhen::ExactlyZero); }
// Unset and empty give `fallback`; otherwise on unless exactly "0".
inline bool onUnlessZeroOr(const char* v, bool fallback) { return flag(v, fallback, fallback, OffWhen::ExactlyZero); }
// Off only when the value starts with '0' ("0", "01", "0yes"); unset and empty are on.
inline bool onUnlessLeadingZero(const char* v) { return flag(v, true, true, OffWhen::LeadingZero); }
// On only when set, non-empty and not exactly "0".
inline bool optIn(const char* v) { return flag(v, false, false, OffWhen::ExactlyZero); }
// On only when set, non-empty and not starting with '0' (the diagnostics' reading).
inline bool optInUnlessLeadingZero(const char* v) { return flag(v, false, false, OffWhen::LeadingZero); }
// On only for exactly "1".
inline bool onlyForOne(const char* v) { return flag(v, false, false, OffWhen::NotExactlyOne); }
// Unset and empty give `fallback`; otherwise on unless "0", "false" or "off".
inline bool onUnlessOffWordOr(const char* v, bool fallback) { return flag(v, fallback, fallback, OffWhen::OffWord); }

// The whole text as a decimal integer; nullopt when unset, empty, not a number, followed by
// other characters, or out of range.
std::optional<int64_t> wholeInteger(const char* value);

// What a value that does not start with a number stands for.
enum class Garbage { Zero, Fallback };

// Unset and empty give `fallback`; otherwise the leading decimal number (saturating, never
// undefined), or per `garbage` when there is none, clamped to lo..hi. A fallback is not clamped.
int64_t leadingInteger(const char* value, int64_t fallback, int64_t lo, int64_t hi, Garbage garbage);

// The same for a decimal number read with strtod. NaN counts as text that is not a number.
double leadingDecimal(const char* value, double fallback, double lo, double hi, Garbage garbage);

// One row of the switch table.
struct SwitchInfo {
    std::string_view name;      // "QUORVIN_..."
    std::string_view rule;      // how the value reads, in words
    std::string_view fallback;  // what applies when it is unset
    std::string_view purpose;   // what it does
};

// Every switch the program reads, in name order.
std::span<const SwitchInfo> switchTable();

}  // namespace quorvin::switches
