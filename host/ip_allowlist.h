// Screening a viewer's address against the host's comma-separated allow-list.
#pragma once

#include <string>

namespace quorvin {

// True when `address` passes `list`: some entry (trimmed of space, tab, CR and LF; empty pieces
// skipped) is byte-for-byte the address, or is an IPv4 range "network/prefix" that contains it.
// A range whose prefix has no digits or lies outside 0..32, or whose network or address is not
// dotted-decimal IPv4, matches nothing; the other entries are still examined.
bool ipWhitelistAllows(const std::string& list, const std::string& address);

}  // namespace quorvin
