// The viewer-address allow-list: exact entries, IPv4 ranges, blanks and unusable entries.
#include <gtest/gtest.h>

#include <string>

#include "host/ip_allowlist.h"

using quorvin::ipWhitelistAllows;

namespace {

struct Case {
    const char* list;
    const char* address;
    bool allowed;
};

const Case kCases[] = {
    // A range and an exact entry.
    {"10.0.0.0/8, 192.168.1.5", "10.20.30.40", true},
    {"10.0.0.0/8, 192.168.1.5", "192.168.1.5", true},
    {"10.0.0.0/8, 192.168.1.5", "192.168.1.50", false},
    // Blanks trimmed, empty pieces skipped; a list of nothing but commas admits nobody.
    {" 192.168.1.5 , ,\t", "192.168.1.5", true},
    {"\r\n192.168.1.5\n", "192.168.1.5", true},
    {",,,", "192.168.1.5", false},
    // /0 admits every IPv4 address but no IPv6 one; IPv6 passes only by identical text.
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "::1", false},
    {"::1", "::1", true},
    {"::1", "0:0:0:0:0:0:0:1", false},
    {"fe80::/10", "fe80::1", false},
    // /24 and /32 boundaries.
    {"192.168.1.0/24", "192.168.1.255", true},
    {"192.168.1.0/24", "192.168.2.1", false},
    {"192.168.1.7/32", "192.168.1.7", true},
    {"192.168.1.7/32", "192.168.1.8", false},
    {"192.168.1.0/31", "192.168.1.1", true},
    {"128.0.0.0/1", "127.255.255.255", false},
    // A blank before the slash leaves a network that does not parse.
    {"192.168.1.0 /24", "192.168.1.9", false},
    // Exact text only: no address normalisation.
    {"010.0.0.1", "10.0.0.1", false},
    // Text after the prefix digits is ignored; the first slash separates.
    {"10.0.0.0/24x", "10.0.0.77", true},
    {"10.0.0.0/8/16", "10.200.0.1", true},
    {"10.0.0.0/ 8", "10.200.0.1", true},
    {"10.0.0.0/+8", "10.200.0.1", true},
    // Unusable prefixes match nothing (and never shift out of range); later entries still count.
    {"10.0.0.0/", "10.0.0.1", false},
    {"10.0.0.0/abc", "10.0.0.1", false},
    {"10.0.0.0/33", "10.0.0.1", false},
    {"10.0.0.0/-1", "10.0.0.1", false},
    {"10.0.0.0/4294967304", "10.0.0.1", false},
    {"10.0.0.0/99999999999999999999, 10.0.0.1", "10.0.0.1", true},
    {"10.0.0.0/33, 10.0.0.0/8", "10.0.0.1", true},
    // Ranges need an IPv4 viewer address.
    {"10.0.0.0/8", "", false},
    {"10.0.0.0/8", "host.example", false},
    {"", "10.0.0.1", false},
};

}  // namespace

TEST(IpAllowList, Cases) {
    for (const auto& c : kCases) {
        EXPECT_EQ(ipWhitelistAllows(c.list, c.address), c.allowed) << "list=\"" << c.list << "\" address=\"" << c.address << "\"";
    }
}
