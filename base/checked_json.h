// Checked readers for JSON that comes from a peer or the server.
//
// nlohmann's get<int>() on a stored double is a plain cast (undefined behaviour when out of
// range), and an integer literal outside int64 is stored as a double, so a member like
// "port": 1e300 must never reach a conversion. Every number read from the wire goes through
// these: a member that is missing, not a number, not finite or outside the target type's range
// counts as absent. Fractions are truncated toward zero, as the library's own conversion does.
//
// parseBounded() refuses nesting deeper than a small bound before any tree is built, so a
// hostile document cannot exhaust the stack of a recursive copy, dump or destructor.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace quorvin::checked {

// Deep enough for every message this system speaks (the deepest is about five levels).
inline constexpr int kMaxJsonDepth = 64;

// A JSON value as a T, or nullopt when it is not a number T can hold.
template <class T>
std::optional<T> asNumber(const nlohmann::json& v) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        if (d > static_cast<double>(std::numeric_limits<T>::max()) ||
            d < static_cast<double>(std::numeric_limits<T>::lowest()))
            return std::nullopt;
        return static_cast<T>(d);
    } else {
        if (v.is_number_unsigned()) {
            const uint64_t u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const int64_t i = v.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return std::nullopt;
            } else {
                if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return std::nullopt;
            }
            return static_cast<T>(i);
        }
        if (v.is_number_float()) {
            const double d = std::trunc(v.get<double>());
            if (!std::isfinite(d)) return std::nullopt;
            // Compare against bounds that are exactly representable as doubles: max()+1 is a
            // power of two, so "d < 2^bits" is exact where "d <= max()" would round.
            constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
            const double lo = static_cast<double>(std::numeric_limits<T>::min());
            if (d >= hiExclusive || d < lo) return std::nullopt;
            return static_cast<T>(d);
        }
        return std::nullopt;
    }
}

// Member `key` of an object as a T; nullopt when the value is not an object, the member is
// missing, or it is not a number T can hold.
template <class T>
std::optional<T> number(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return asNumber<T>(*it);
}

// Member `key` as a T within [lo, hi]; anything else counts as absent.
template <class T>
std::optional<T> numberIn(const nlohmann::json& object, std::string_view key, T lo, T hi) {
    auto v = number<T>(object, key);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// Member `key` as a T, or `fallback` when absent in the sense above.
template <class T>
T numberOr(const nlohmann::json& object, std::string_view key, T fallback) {
    return number<T>(object, key).value_or(fallback);
}

// Member `key` as text, or nullopt when missing or not a string.
inline std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline std::string textOr(const nlohmann::json& object, std::string_view key, std::string fallback) {
    auto v = text(object, key);
    return v ? std::move(*v) : std::move(fallback);
}

// Member `key` as a boolean, or nullopt when missing or not a boolean.
inline std::optional<bool> flag(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

inline bool flagOr(const nlohmann::json& object, std::string_view key, bool fallback) {
    return flag(object, key).value_or(fallback);
}

// Nesting depth of `text` (arrays and objects), counted without building a tree; strings are
// skipped so brackets inside them do not count. Stops counting past `limit`.
inline int nestingDepth(std::string_view text, int limit = kMaxJsonDepth) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

// Parses `text` without exceptions; a document that does not parse, or nests deeper than
// `maxDepth`, gives a discarded value (is_discarded()).
inline nlohmann::json parseBounded(std::string_view text, int maxDepth = kMaxJsonDepth) {
    if (nestingDepth(text, maxDepth) > maxDepth) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace quorvin::checked
