// The unit the server's per-address bounds count in.
#pragma once

#include <string>

namespace quorvin::server {

// An IPv4 address as it is; an IPv6 address by its /64 prefix ("2001:db8:1:2::/64"), since one
// subscriber usually holds a whole /64 and could otherwise take a fresh address for every
// request. Text that is no address is returned unchanged.
std::string sourceKey(const std::string& ip);

}  // namespace quorvin::server
