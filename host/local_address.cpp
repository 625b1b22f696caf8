// The host's offerable IPv4 addresses; see local_address.h.
#include "host/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <string_view>

namespace quorvin::host {

bool offerableInterface(const std::string& name, bool up, bool loopback, uint32_t ip) {
    if (!up || loopback || name == "lo") return false;
    static constexpr std::array<std::string_view, 7> kVirtual = {"docker", "veth", "br-", "virbr", "tun", "tap", "wg"};
    for (std::string_view prefix : kVirtual) {
        // A short name is safe here because substr clamps to its length. Only the start has to
        // match: "br-4f2a" and "tun0" are refused, while "br0" passes.
        if (std::string_view(name).substr(0, prefix.size()) == prefix) return false;
    }
    if ((ip >> 24) == 127) return false;
    if ((ip >> 16) == ((169u << 8) | 254u)) return false;
    return true;
}

std::vector<std::string> localInterfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, and the family must be checked
        // before the cast to sockaddr_in.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // Host order puts the first octet in the top bits, where offerableInterface's shifts
        // expect it.
        const uint32_t ip = ntohl(in->sin_addr.s_addr);
        if (!offerableInterface(a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, ip))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace quorvin::host

// Lists the interfaces afresh on each call, so the answer can change with the network.
std::string GetLocalAddress() {
    const auto addresses = quorvin::host::localInterfaceAddresses();
    return addresses.empty() ? std::string() : addresses.front();
}
