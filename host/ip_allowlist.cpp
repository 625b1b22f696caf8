/*
 * Cuts the allow-list at its commas, trims each piece and stops at the first that matches the
 * viewer's address. A piece without a slash is compared as plain text, and one with a slash goes
 * through the prefix and address parsers. No state is kept, and the views passed between the
 * functions look into the caller's strings. A list without entries lets nobody through.
 */
#include "host/ip_allowlist.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvin {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<uint32_t> parseIpv4(std::string_view text) {
    // inet_pton needs a terminated string, which a view into the middle of the list is not.
    const std::string copy(text);
    in_addr addr{};
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
    return ntohl(addr.s_addr);
}

// The prefix as the entry writes it: leading white space, an optional sign, digits; anything
// after the digits is ignored. No digits, or a value outside 0..32, is no usable prefix.
std::optional<int> parsePrefix(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        digits = true;
        value = value * 10 + (text[i++] - '0');
        if (value > 32) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    if (!digits || (negative && value != 0)) return std::nullopt;
    return static_cast<int>(value);
}

bool entryMatches(std::string_view entry, std::string_view address) {
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return entry == address;
    const auto prefix = parsePrefix(entry.substr(slash + 1));
    if (!prefix) return false;
    const auto network = parseIpv4(entry.substr(0, slash));
    const auto ip = parseIpv4(address);
    if (!network || !ip) return false;
    const uint32_t mask = *prefix == 0 ? 0u : ~uint32_t{0} << (32 - *prefix);
    return ((*ip ^ *network) & mask) == 0;
}

}  // namespace

bool ipWhitelistAllows(const std::string& list, const std::string& address) {
    std::string_view rest(list);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view entry = trim(rest.substr(0, comma));
        if (!entry.empty() && entryMatches(entry, address)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace quorvin
