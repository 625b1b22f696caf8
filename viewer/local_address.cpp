/*
 * Picks one IPv4 address of this machine for its local network and returns it as dotted text, or
 * an empty string when none qualifies. GetViewerLocalAddress gathers the system's state: an entry
 * per getifaddrs record, and the text of /proc/net/route. defaultRouteInterface reduces that text
 * to one interface name, and chooseViewerLocalAddress filters the entries and prefers that name.
 * Both work only on their arguments, so made-up input can exercise them.
 */
#include "viewer/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace quorvin::viewer {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A hexadecimal field of /proc/net/route; false when it is not one.
bool parseHex(const std::string& field, uint32_t& out) {
    // Eight digits fill 32 bits exactly, so the shift below loses none. The caller's value is
    // written only on success.
    if (field.empty() || field.size() > 8) return false;
    uint32_t value = 0;
    for (char c : field) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        value = value << 4 | digit;
    }
    out = value;
    return true;
}

bool parseDecimal(const std::string& field, uint32_t& out) {
    // Nine digits reach at most 999999999, which fits 32 bits; a tenth could overflow.
    if (field.empty() || field.size() > 9) return false;
    uint32_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    out = value;
    return true;
}

}  // namespace

bool isVirtualInterfaceName(std::string_view name) {
    // The name must match whole or continue with a colon, so "lowpan0" is not mistaken for
    // loopback.
    if (name == "lo" || startsWith(name, "lo:")) return true;
    for (std::string_view prefix : {"docker", "veth", "br-", "virbr", "tun", "tap", "wg"}) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

std::string formatIpv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string chooseViewerLocalAddress(const std::vector<InterfaceAddress>& interfaces,
                                     std::string_view defaultRouteInterface) {
    std::string chosen;
    for (const auto& entry : interfaces) {
        if (!entry.ipv4 || !entry.up || entry.loopback) continue;
        // This holds even for the default route's interface: if that is tun0, the choice falls to
        // the other entries.
        if (isVirtualInterfaceName(entry.name)) continue;
        if ((entry.address >> 24) == 127) continue;           // 127.0.0.0/8
        if ((entry.address >> 16) == 0xA9FE) continue;        // 169.254.0.0/16, link-local only
        // Each eligible entry replaces the one before, so the last wins unless the default route's
        // interface turns up, which ends the walk.
        chosen = formatIpv4(entry.address);
        if (!defaultRouteInterface.empty() && entry.name == defaultRouteInterface) break;
    }
    return chosen;
}

std::string defaultRouteInterface(std::string_view procNetRoute) {
    constexpr uint32_t kRouteUp = 0x1;  // RTF_UP
    std::istringstream in{std::string(procNetRoute)};
    std::string line;
    std::string best;
    uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
        uint32_t dest = 0, flagBits = 0, metricValue = 0, maskBits = 0;
        if (!parseHex(destination, dest) || !parseHex(flags, flagBits) || !parseHex(mask, maskBits) ||
            !parseDecimal(metric, metricValue))
            continue;
        if (dest != 0 || maskBits != 0 || (flagBits & kRouteUp) == 0) continue;
        // The lowest metric wins, 100 over 600; on a tie the route listed first stays.
        if (best.empty() || metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

}  // namespace quorvin::viewer

std::string GetViewerLocalAddress() {
    using quorvin::viewer::InterfaceAddress;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> interfaces;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = true;
            // Converted to host order because the range checks and formatIpv4 shift the first
            // octet down from the top.
            entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        }
        interfaces.push_back(std::move(entry));
    }
    ::freeifaddrs(list);

    std::string routes;
    {
        std::ifstream in("/proc/net/route");
        std::ostringstream text;
        // If the file cannot be read the text stays empty, no interface is preferred, and the last
        // eligible address is used.
        text << in.rdbuf();
        routes = text.str();
    }
    return quorvin::viewer::chooseViewerLocalAddress(interfaces, quorvin::viewer::defaultRouteInterface(routes));
}
