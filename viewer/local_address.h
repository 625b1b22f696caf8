// The viewer's LAN address for the UDP media path: the IPv4 address of the interface that
// carries the default route, else the last usable one, so a host on the same network can reach
// the viewer directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::viewer {

// One address of one interface, as the interface list reports it.
struct InterfaceAddress {
    std::string name;
    bool ipv4 = false;
    uint32_t address = 0;  // host byte order; meaningful when ipv4
    bool up = false;
    bool loopback = false;
};

// Names of interfaces that never carry the LAN: loopback, container and VM bridges, virtual
// Ethernet pairs, tunnels and WireGuard.
bool isVirtualInterfaceName(std::string_view name);

// Dotted text of a host-order IPv4 address.
std::string formatIpv4(uint32_t address);

// The choice itself: entries in list order; an entry counts when it is IPv4, up, not loopback,
// not a virtual interface, and its address is neither loopback (127.0.0.0/8) nor link-local
// (169.254.0.0/16). The default-route interface's address wins at once; otherwise the last
// entry that counts; empty when none does.
std::string chooseViewerLocalAddress(const std::vector<InterfaceAddress>& interfaces,
                                     std::string_view defaultRouteInterface);

// The interface of the IPv4 default route in the text of /proc/net/route (the lowest metric
// among routes that are up with destination and mask 0); empty when there is none.
std::string defaultRouteInterface(std::string_view procNetRoute);

}  // namespace quorvin::viewer

// The viewer's LAN IPv4 address as dotted text, or empty (no usable interface, or the interface
// list cannot be read).
std::string GetViewerLocalAddress();
