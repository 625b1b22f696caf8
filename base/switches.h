// The one reader of the program's QUORVIN_* environment switches.
//
// Every switch is read through a lookup shaped like getenv (nullptr when unset), so the rules
// can be tested without touching the process environment, and through one of the few rule
// families below. A test sets a switch for the program's own reads with ScopedSwitchOverride. The families differ in small ways that stored scripts and habits rely on
// (whether an empty value counts as set, whether "01" is off), so each switch keeps the family
// it always had; switch_table.cpp lists every switch with its family, default and purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvin::switches {

// getenv-shaped lookup: the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The process environment as the program sees it: a test's ScopedSwitchOverride first, then
// the real environment.
const EnvLookup& processEnv();

// `name` through `env`, or through processEnv() when `env` is empty.
const char* read(const EnvLookup& env, const char* name);

// Sets switches for the program's own reads (read() with an empty lookup, processEnv()) for
// the length of a test, without touching the process environment. The newest override that
// names a switch decides it; a switch no override names reads the real environment. The values
// handed out stay valid for the life of the process, so a reader on another thread never holds
// a dangling pointer.
// Thread-safe: any thread may read while the test thread installs or removes overrides; a
// process-wide shared mutex guards the list of installed overrides.
class ScopedSwitchOverride {
public:
    // Each name with its value; a nullptr value reads as unset.
    ScopedSwitchOverride(std::initializer_list<std::pair<const char*, const char*>> values);
    ScopedSwitchOverride(const char* name, const char* value) : ScopedSwitchOverride({{name, value}}) {}
    ~ScopedSwitchOverride();
    ScopedSwitchOverride(const ScopedSwitchOverride&) = delete;
    ScopedSwitchOverride& operator=(const ScopedSwitchOverride&) = delete;

    // This override's reading of `name`: false when it does not name it, else true with `value`
    // set (nullptr for unset).
    bool lookup(const char* name, const char*& value) const;

private:
    std::vector<std::pair<std::string, const char*>> values_;
};

// Changes whenever an override is installed or removed, so a cached reading knows to read again.
uint64_t overrideGeneration();

// A switch reading kept for a hot path: `read` runs once, and again after any override changed,
// so in the program (where nothing overrides) it is read once, as a function-level static was.
// For readings of at most four bytes (flags, small integers), kept lock-free in one atomic word.
// Thread-safe: any thread may call get(); concurrent first reads both read and agree.
template <class T>
class CachedReading {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(uint32_t));

public:
    constexpr explicit CachedReading(T (*read)()) : read_(read) {}

    T get() const {
        // The high word tags the value with the generation it was read in; 0 means "never read".
        const uint64_t tag = (overrideGeneration() & 0x7fff'ffffu) | 0x8000'0000u;
        const uint64_t slot = slot_.load(std::memory_order_acquire);
        if ((slot >> 32) == tag) return unpack(static_cast<uint32_t>(slot));
        const T value = read_();
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T));
        slot_.store((tag << 32) | bits, std::memory_order_release);
        return value;
    }

private:
    static T unpack(uint32_t bits) {
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }

    T (*read_)();
    mutable std::atomic<uint64_t> slot_{0};
};

// A record of switch readings kept for a hot path and handed out by reference: `read` runs
// once, and again after any override changed. A record handed out stays valid for the life of
// the process (a reader may still hold one when a test changes an override), so records are
// never freed, each reachable from the newest one; in the program, where nothing overrides, there is
// exactly one, as with a function-level static.
// Thread-safe: any thread may call get(); a mutex guards building a new record, the newest one
// is published through an atomic pointer.
template <class T>
class CachedSnapshot {
public:
    constexpr explicit CachedSnapshot(T (*read)()) : read_(read) {}
    CachedSnapshot(const CachedSnapshot&) = delete;
    CachedSnapshot& operator=(const CachedSnapshot&) = delete;

    const T& get() const {
        const uint64_t generation = overrideGeneration();
        const Record* r = newest_.load(std::memory_order_acquire);
        if (r && r->generation == generation) return r->value;
        std::lock_guard<std::mutex> lock(mutex_);
        r = newest_.load(std::memory_order_relaxed);
        if (r && r->generation == generation) return r->value;
        const Record* fresh = new Record{generation, read_(), r};
        newest_.store(fresh, std::memory_order_release);
        return fresh->value;
    }

private:
    struct Record {
        uint64_t generation;
        T value;
        const Record* older;
    };

    T (*read_)();
    mutable std::mutex mutex_;
    mutable std::atomic<const Record*> newest_{nullptr};
};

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
