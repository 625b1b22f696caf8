// The machine's own IPv4 addresses as another machine on its network would reach them: one walk
// over the system's interface list, and the two choices made from it.
//
// The host policy offers every address of a real, up interface in the system's order (the
// first is the media source's LAN address, all of them with netmasks feed the route guess);
// the viewer policy announces one address, the default route's interface's, else the last
// usable one. The policies are pure; only readInterfaceAddresses and the two Get… calls
// touch the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// One address of one interface, as the interface list reports it.
struct InterfaceAddress {
    std::string name;
    bool ipv4 = false;
    uint32_t address = 0;  // host byte order; meaningful when ipv4
    bool up = false;
    bool loopback = false;
    std::optional<uint32_t> netmask;  // host byte order, when the system reports an IPv4 one
};

// Every entry of the system's interface list in its order (IPv6 and link entries included,
// with ipv4 false); empty when the list cannot be read.
std::vector<InterfaceAddress> readInterfaceAddresses();

// Dotted text of a host-order IPv4 address.
std::string formatIpv4(uint32_t address);

// ---- the host's policy ---------------------------------------------------------------------

// Whether an interface's address can be offered to a viewer: up, not loopback, not one of the
// virtual bridges and tunnels containers and VPNs create (their addresses are unreachable from
// another machine), and not link-local (169.254/16).
bool offerableInterface(const std::string& name, bool up, bool loopback, uint32_t ipv4HostOrder);

// The IPv4 entries that are offerable, in list order.
std::vector<InterfaceAddress> hostOfferableInterfaces(const std::vector<InterfaceAddress>& interfaces);

// The interfaces the host offers: the pinned addresses when this copy's addresses are pinned,
// else the offerable entries of the system's list.
std::vector<InterfaceAddress> hostLocalInterfaces();

// The addresses the host offers, as dotted text, in that order.
std::vector<std::string> hostLocalAddresses();

// ---- pinned addresses ----------------------------------------------------------------------

// QUORVIN_LOCAL_ADDRESSES pins the local addresses a copy offers in place of the interface
// walk: the host's media address and route guess, the viewer's announced address and the
// peer connection's candidates. Two copies on one machine pin 127.0.0.1 and so keep every
// packet on loopback, which neither policy would offer by itself.

// A comma-separated list of dotted IPv4 addresses (blanks around entries allowed), in its
// order; nullopt when it names none or any entry is not a dotted IPv4 address.
std::optional<std::vector<uint32_t>> parseLocalAddressList(std::string_view text);

// The addresses the switch pins (host byte order); empty when it is unset or empty, or when
// its value is refused (logged once per reading), in which case the walk is used.
std::vector<uint32_t> pinnedLocalAddresses();

// The pinned addresses as entries of the list: each with the netmask of the interface that
// carries it, and none when no interface does.
std::vector<InterfaceAddress> pinnedInterfaces(const std::vector<uint32_t>& pinned,
                                               const std::vector<InterfaceAddress>& interfaces);

// ---- the viewer's policy -------------------------------------------------------------------

// Names of interfaces that never carry the LAN: loopback, container and VM bridges, virtual
// Ethernet pairs, tunnels and WireGuard.
bool isVirtualInterfaceName(std::string_view name);

// The choice itself: entries in list order; an entry counts when it is IPv4, up, not loopback,
// not a virtual interface, and its address is neither loopback (127.0.0.0/8) nor link-local
// (169.254.0.0/16). The default-route interface's address wins at once; otherwise the last
// entry that counts; empty when none does.
std::string chooseViewerLocalAddress(const std::vector<InterfaceAddress>& interfaces,
                                     std::string_view defaultRouteInterface);

// The interface of the IPv4 default route in the text of /proc/net/route (the lowest metric
// among routes that are up with destination and mask 0); empty when there is none.
std::string defaultRouteInterface(std::string_view procNetRoute);

}  // namespace quorvin

// The host's first offerable address, or the empty text when there is none: the media
// source's LAN address.
std::string GetLocalAddress();

// The viewer's LAN IPv4 address as dotted text, or empty (no usable interface, or the interface
// list cannot be read): the address a host on the same network reaches the viewer at. The
// first pinned address when this copy's addresses are pinned.
std::string GetViewerLocalAddress();
