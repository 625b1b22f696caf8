// The media destination check; see media_destination.h.
#include "host/media_destination.h"

#include <arpa/inet.h>

#include <string>

namespace quorvin::host {

std::optional<uint32_t> parseDottedIpv4(const std::string& text) {
    // inet_pton takes exactly four decimal parts without leading zeros, so "127.1",
    // "0x7f.0.0.1" and "010.0.0.1" (which inet_aton would read as other addresses) are refused.
    in_addr a{};
    if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

bool isUnicastIpv4(uint32_t address) {
    const uint32_t first = address >> 24;
    return first != 0 && first < 224;
}

std::string addressPart(const std::string& endpoint) {
    const size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

DestinationDecision checkMediaDestination(const std::string& address, int port, const KnownViewerAddresses& known) {
    const auto ip = parseDottedIpv4(address);
    if (!ip) return {false, "not-ipv4"};
    if (!isUnicastIpv4(*ip)) return {false, "not-unicast"};
    if (port < 1 || port > 65535) return {false, "no-port"};
    // An IPv6 remote ("::1:5000") or an empty one simply matches nothing.
    const auto matches = [&](const std::string& knownAddress) {
        const auto k = parseDottedIpv4(knownAddress);
        return k && *k == *ip;
    };
    if (matches(addressPart(known.iceRemote))) return {true, "ice-remote"};
    if (matches(known.serverSeen)) return {true, "server-seen"};
    if (matches(known.relay)) return {true, "relay"};
    return {false, "unknown-to-session"};
}

DestinationDecision checkStreamDestination(const std::string& address, int port, const KnownViewerAddresses& known) {
    const DestinationDecision where = checkMediaDestination(address, port, known);
    const auto ip = parseDottedIpv4(address);
    if (!ip || !isUnicastIpv4(*ip) || port < 1 || port > 65535) return where;
    const auto sameEndpoint = [&](const std::string& endpoint) {
        const size_t colon = endpoint.rfind(':');
        if (colon == std::string::npos) return false;
        const auto k = parseDottedIpv4(endpoint.substr(0, colon));
        return k && *k == *ip && endpoint.substr(colon + 1) == std::to_string(port);
    };
    if (sameEndpoint(known.answered)) return {true, "answered"};
    if (sameEndpoint(known.iceRemote)) return {true, "ice-pair"};
    const auto relay = parseDottedIpv4(known.relay);
    if (relay && *relay == *ip) return {true, "relay"};
    if (where.accepted) return {false, "unanswered"};
    // A stranger's address that once answered the punch is still a stranger for any other port.
    return where;
}

}  // namespace quorvin::host
