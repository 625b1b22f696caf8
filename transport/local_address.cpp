// The interface walk and the host's and viewer's choices of a local address; see
// local_address.h. Only the walk and the route table reading touch the system.
#include "transport/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/logger.h"
#include "base/switches.h"

namespace quorvin {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // The size test keeps a text shorter than the prefix from matching, so "tu" does not match
    // "tun".
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Container bridges, virtual Ethernet pairs, VM bridges, tunnels and WireGuard: both policies
// skip interfaces whose names start so.
constexpr std::array<std::string_view, 7> kVirtualPrefixes = {"docker", "veth", "br-", "virbr", "tun", "tap", "wg"};

// Matching is on the start of the name only: "br-4f2a" and "wg0" match, while a bridge named "br0"
// does not and stays usable.
bool hasVirtualPrefix(std::string_view name) {
    for (std::string_view prefix : kVirtualPrefixes) {
        if (startsWith(name, prefix)) return true;
    }
    return false;
}

bool isLoopbackAddress(uint32_t ip) { return (ip >> 24) == 127; }                     // 127.0.0.0/8
bool isLinkLocalAddress(uint32_t ip) { return (ip >> 16) == ((169u << 8) | 254u); }  // 169.254.0.0/16 only

// A hexadecimal field of /proc/net/route; false when it is not one.
bool parseHex(const std::string& field, uint32_t& out) {
    // Eight digits fill exactly 32 bits, so the shifts below cannot lose a digit. On failure out
    // keeps its old value.
    if (field.empty() || field.size() > 8) return false;
    uint32_t value = 0;
    for (char c : field) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | digit;
    }
    out = value;
    return true;
}

bool parseDecimal(const std::string& field, uint32_t& out) {
    // Nine digits reach at most 999999999, which is below 2^32, so the loop needs no overflow
    // check.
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

std::vector<InterfaceAddress> readInterfaceAddresses() {
    ifaddrs* list = nullptr;
    // On failure there is no list to free, and callers see the same empty result as for a system
    // with no interfaces.
    if (::getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> interfaces;
    // The list has one node per address, so an interface with several addresses gives several
    // entries of the same name. Every value is copied out, so nothing points into the list once it
    // is freed.
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        InterfaceAddress entry;
        // Building a std::string from a null pointer is undefined, so a missing name becomes the
        // empty text, which the host's policy then skips.
        entry.name = it->ifa_name ? it->ifa_name : "";
        entry.up = (it->ifa_flags & IFF_UP) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_addr can be null for an interface that has no address, so it is tested before its
        // family is read.
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            entry.ipv4 = true;
            entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
            // Without an IPv4 mask the optional stays unset, which keeps "not known" apart from a
            // mask of 0.
            if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
                entry.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        }
        interfaces.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return interfaces;
}

std::string formatIpv4(uint32_t address) {
    // The highest byte comes first: 0xC0A80105 gives 192, 168, 1, 5. The first shift leaves only
    // eight bits, so it needs no mask.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- the host's policy ---------------------------------------------------------------------

bool offerableInterface(const std::string& name, bool up, bool loopback, uint32_t ip) {
    // The name test also catches "lo" when the caller's loopback flag is not set.
    if (!up || loopback || name == "lo") return false;
    if (hasVirtualPrefix(name)) return false;
    if (isLoopbackAddress(ip)) return false;
    if (isLinkLocalAddress(ip)) return false;
    return true;
}

std::vector<InterfaceAddress> hostOfferableInterfaces(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<InterfaceAddress> out;
    for (const auto& entry : interfaces) {
        // The kernel names every interface; an unnamed entry is not one to offer.
        if (!entry.ipv4 || entry.name.empty()) continue;
        if (offerableInterface(entry.name, entry.up, entry.loopback, entry.address)) out.push_back(entry);
    }
    return out;
}

std::vector<InterfaceAddress> hostLocalInterfaces() {
    // The system's list is read even when addresses are pinned, because pinnedInterfaces takes
    // names and netmasks from it.
    const auto interfaces = readInterfaceAddresses();
    const auto pinned = pinnedLocalAddresses();
    return pinned.empty() ? hostOfferableInterfaces(interfaces) : pinnedInterfaces(pinned, interfaces);
}

// Order matters here: GetLocalAddress takes the first element as the host's address.
std::vector<std::string> hostLocalAddresses() {
    std::vector<std::string> out;
    for (const auto& entry : hostLocalInterfaces()) out.push_back(formatIpv4(entry.address));
    return out;
}

// ---- pinned addresses ----------------------------------------------------------------------

std::optional<std::vector<uint32_t>> parseLocalAddressList(std::string_view text) {
    std::vector<uint32_t> out;
    size_t start = 0;
    while (start <= text.size()) {
        // With no comma left, find returns npos and min turns it into the end of the text. The
        // start set below then lies one past the end, which stops the loop.
        const size_t comma = std::min(text.find(',', start), text.size());
        std::string_view entry = text.substr(start, comma - start);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        in_addr address{};
        // inet_pton takes exactly four dotted decimal parts, nothing shorter or longer.
        if (entry.empty() || ::inet_pton(AF_INET, std::string(entry).c_str(), &address) != 1) return std::nullopt;
        out.push_back(ntohl(address.s_addr));
        start = comma + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

std::vector<uint32_t> readPinnedSwitch() {
    const char* value = switches::read({}, "QUORVIN_LOCAL_ADDRESSES");
    // An unset and an empty switch both give an empty list, which callers take as "not pinned",
    // and neither is logged.
    if (!value || !*value) return {};
    auto pinned = parseLocalAddressList(value);
    if (!pinned) {
        Logger::log(LogLevel::Basic, "Network",
                    "QUORVIN_LOCAL_ADDRESSES \"%s\" refused (wanted dotted IPv4 addresses separated by commas): "
                    "using the interface list",
                    value);
        // The list is taken whole or not at all: one bad entry drops the good ones too, and the
        // interface walk is used.
        return {};
    }
    return *pinned;
}

}  // namespace

std::vector<uint32_t> pinnedLocalAddresses() {
    // All callers share this one object. The function-local static is built on the first call, and
    // C++ makes that construction safe when several threads arrive together.
    static const switches::CachedSnapshot<std::vector<uint32_t>> reading(&readPinnedSwitch);
    return reading.get();
}

std::vector<InterfaceAddress> pinnedInterfaces(const std::vector<uint32_t>& pinned,
                                               const std::vector<InterfaceAddress>& interfaces) {
    std::vector<InterfaceAddress> out;
    for (uint32_t address : pinned) {
        InterfaceAddress entry;
        // This name stays only when no listed interface carries the address; the netmask is then
        // unset.
        entry.name = "pinned";
        entry.ipv4 = true;
        entry.address = address;
        entry.up = true;
        for (const auto& i : interfaces) {
            // The first interface with the address wins. Only its name and netmask are taken: the
            // entry stays marked up, whatever state the interface reports.
            if (i.ipv4 && i.address == address) {
                entry.name = i.name;
                entry.netmask = i.netmask;
                break;
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- the viewer's policy -------------------------------------------------------------------

bool isVirtualInterfaceName(std::string_view name) {
    // The "lo:" test covers labelled loopback addresses such as "lo:1" without matching other
    // names that merely begin with "lo".
    if (name == "lo" || startsWith(name, "lo:")) return true;
    return hasVirtualPrefix(name);
}

std::string chooseViewerLocalAddress(const std::vector<InterfaceAddress>& interfaces,
                                     std::string_view defaultRouteInterface) {
    std::string chosen;
    for (const auto& entry : interfaces) {
        if (!entry.ipv4 || !entry.up || entry.loopback) continue;
        if (isVirtualInterfaceName(entry.name)) continue;
        if (isLoopbackAddress(entry.address) || isLinkLocalAddress(entry.address)) continue;
        chosen = formatIpv4(entry.address);
        // This comes after the filters, so a default route through a skipped interface such as
        // tun0 never matches and the last usable entry is kept.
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
        // The first line is dropped without looking at its text, so the input must begin with the
        // heading line.
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        // Columns after Mask are ignored, and a line with fewer than eight fields is skipped
        // without ending the search.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) continue;
        uint32_t dest = 0, flagBits = 0, metricValue = 0, maskBits = 0;
        if (!parseHex(destination, dest) || !parseHex(flags, flagBits) || !parseHex(mask, maskBits) ||
            !parseDecimal(metric, metricValue))
            continue;
        // The destination and mask are only compared with zero, so the byte order of these
        // hexadecimal fields does not matter. Flags "0003" have the up bit set; "0002" do not.
        if (dest != 0 || maskBits != 0 || (flagBits & kRouteUp) == 0) continue;
        // On equal metrics the earlier line stays. With eth0 at 100 and wlan0 at 600 the result is
        // eth0, in either order.
        if (best.empty() || metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

}  // namespace quorvin

std::string GetLocalAddress() {
    const auto addresses = quorvin::hostLocalAddresses();
    return addresses.empty() ? std::string() : addresses.front();
}

std::string GetViewerLocalAddress() {
    // Pinned addresses are settled first, so neither the interface list nor the route table is
    // read in that case.
    if (const auto pinned = quorvin::pinnedLocalAddresses(); !pinned.empty()) return quorvin::formatIpv4(pinned.front());
    const auto interfaces = quorvin::readInterfaceAddresses();
    std::string routes;
    {
        // If the file cannot be opened, routes stays empty, defaultRouteInterface returns the
        // empty text and the choice falls to the last usable interface.
        std::ifstream in("/proc/net/route");
        std::ostringstream text;
        text << in.rdbuf();
        routes = text.str();
    }
    return quorvin::chooseViewerLocalAddress(interfaces, quorvin::defaultRouteInterface(routes));
}
