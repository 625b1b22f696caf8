// The switch rule families; the table of switches is in switch_table.cpp.
#include "base/switches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace quorvin::switches {

namespace {

// The installed overrides, oldest first. The count lets the program's reads skip the lock while
// no test has installed any; the generation changes under the exclusive lock, after the list, so
// a reader that sees a new generation also sees the list it stands for.
struct OverrideRegistry {
    std::shared_mutex mutex;
    std::vector<const ScopedSwitchOverride*> installed;
    std::set<std::string> values;  // every value ever set; never shrinks, so pointers stay valid
    std::atomic<size_t> count{0};
    std::atomic<uint64_t> generation{0};
};

OverrideRegistry& registry() {
    static OverrideRegistry* r = new OverrideRegistry;  // never destroyed: readers may outlive main
    return *r;
}

const char* overriddenOrReal(const char* name) {
    OverrideRegistry& r = registry();
    if (r.count.load(std::memory_order_acquire) != 0) {
        std::shared_lock lock(r.mutex);
        for (auto it = r.installed.rbegin(); it != r.installed.rend(); ++it) {
            const char* value = nullptr;
            if ((*it)->lookup(name, value)) return value;
        }
    }
    return std::getenv(name);
}

}  // namespace

ScopedSwitchOverride::ScopedSwitchOverride(std::initializer_list<std::pair<const char*, const char*>> values) {
    OverrideRegistry& r = registry();
    std::unique_lock lock(r.mutex);
    for (const auto& [name, value] : values) {
        const char* stored = value ? r.values.insert(value).first->c_str() : nullptr;
        values_.emplace_back(name, stored);
    }
    r.installed.push_back(this);
    r.count.store(r.installed.size(), std::memory_order_release);
    r.generation.fetch_add(1, std::memory_order_acq_rel);
}

ScopedSwitchOverride::~ScopedSwitchOverride() {
    OverrideRegistry& r = registry();
    std::unique_lock lock(r.mutex);
    std::erase(r.installed, this);
    r.count.store(r.installed.size(), std::memory_order_release);
    r.generation.fetch_add(1, std::memory_order_acq_rel);
}

bool ScopedSwitchOverride::lookup(const char* name, const char*& value) const {
    for (const auto& [n, v] : values_) {
        if (n == name) {
            value = v;
            return true;
        }
    }
    return false;
}

uint64_t overrideGeneration() { return registry().generation.load(std::memory_order_acquire); }

const EnvLookup& processEnv() {
    static const EnvLookup lookup = [](const char* name) -> const char* { return overriddenOrReal(name); };
    return lookup;
}

const char* read(const EnvLookup& env, const char* name) { return env ? env(name) : overriddenOrReal(name); }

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
