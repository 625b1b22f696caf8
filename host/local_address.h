// The host's own IPv4 addresses as a viewer on its network would reach it: the address the
// capture pipeline announces as the media source's LAN address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::host {

// Whether an interface's address can be offered to a viewer: up, not loopback, not one of the
// virtual bridges and tunnels containers and VPNs create (their addresses are unreachable from
// another machine), and not link-local (169.254/16).
bool offerableInterface(const std::string& name, bool up, bool loopback, uint32_t ipv4HostOrder);

// The offerable IPv4 addresses of the machine, as dotted text, in the system's interface order.
std::vector<std::string> localInterfaceAddresses();

}  // namespace quorvin::host

// The first offerable address, or the empty text when there is none.
std::string GetLocalAddress();
