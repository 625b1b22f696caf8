// The switch rule families; the table of switches is in switch_table.cpp.
#include "base/switches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quorvin::switches {

const EnvLookup& processEnv() {
    static const EnvLookup lookup = [](const char* name) -> const char* { return std::getenv(name); };
    return lookup;
}

const char* read(const EnvLookup& env, const char* name) { return env ? env(name) : std::getenv(name); }

namespace {

bool exactly(const char* v, const char* word) { return std::strcmp(v, word) == 0; }

bool equalsAnyCase(const char* v, const char* word) {
    for (; *v && *word; ++v, ++word) {
        if (std::tolower(static_cast<unsigned char>(*v)) != *word) return false;
    }
    return *v == '\0' && *word == '\0';
}

}  // namespace

bool flag(const char* value, bool unset, bool empty, OffWhen off) {
    if (value == nullptr) return unset;
    if (value[0] == '\0') return empty;
    switch (off) {
    case OffWhen::ExactlyZero: return !exactly(value, "0");
    case OffWhen::LeadingZero: return value[0] != '0';
    case OffWhen::OffWord: return !(exactly(value, "0") || exactly(value, "false") || exactly(value, "off"));
    case OffWhen::OffWordAnyCase: return !(exactly(value, "0") || equalsAnyCase(value, "false"));
    case OffWhen::FalseLike: {
        const char c = value[0];
        return !(exactly(value, "0") || c == 'F' || c == 'f' || c == 'N' || c == 'n');
    }
    case OffWhen::NotExactlyOne: return exactly(value, "1");
    }
    return unset;
}

std::optional<int64_t> wholeInteger(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno == ERANGE) return std::nullopt;
    return static_cast<int64_t>(v);
}

int64_t leadingInteger(const char* value, int64_t fallback, int64_t lo, int64_t hi, Garbage garbage) {
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    // strtoll saturates an overlong number instead of being undefined as atol is.
    const long long parsed = std::strtoll(value, &end, 10);
    if (end == value && garbage == Garbage::Fallback) return fallback;
    return std::clamp<int64_t>(end == value ? 0 : parsed, lo, hi);
}

double leadingDecimal(const char* value, double fallback, double lo, double hi, Garbage garbage) {
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    double parsed = std::strtod(value, &end);
    // A NaN threshold or weight would poison every comparison and average it touches.
    const bool number = end != value && !std::isnan(parsed);
    if (!number) {
        if (garbage == Garbage::Fallback) return fallback;
        parsed = 0.0;
    }
    return std::clamp(parsed, lo, hi);
}

}  // namespace quorvin::switches
