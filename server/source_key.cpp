/*
 * Parses the address and prints it back with its low eight bytes zeroed, so different spellings of
 * one IPv6 prefix give the same key.
 */
#include "server/source_key.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorvin::server {

std::string sourceKey(const std::string& ip) {
    in6_addr v6{};
    if (ip.find(':') == std::string::npos || inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return ip;
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return ip;
    return std::string(text) + "/64";
}

}  // namespace quorvin::server
