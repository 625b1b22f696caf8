// The machine's own addresses from one interface walk and its two policies: which addresses the
// host offers, and the viewer's LAN address (which interface wins, which are never used, and
// where the default route is read from).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/switches.h"
#include "transport/local_address.h"

using quorvin::chooseViewerLocalAddress;
using quorvin::defaultRouteInterface;
using quorvin::InterfaceAddress;

namespace {

// Packs the octets into one host-order integer with the first octet on top, so ip(192, 168, 1, 5)
// is 0xC0A80105. Each argument must stay within 0 to 255, because a larger one would spill into
// the octet before it.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Gives the same host-order form as ip(), but from text: inet_pton writes network order and ntohl
// swaps it back. The zeroed in_addr means text that does not parse yields 0.
uint32_t ipOf(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// The baseline entry that tests bend one field at a time. Loopback and netmask are left at their
// defaults, and the tests below depend on that: an entry from here has to count as usable and
// report no netmask.
InterfaceAddress up(const std::string& name, uint32_t address) {
    InterfaceAddress entry;
    entry.name = name;
    entry.ipv4 = true;
    entry.address = address;
    entry.up = true;
    return entry;
}

}  // namespace

TEST(ViewerLocalAddress, ChoosesTheDefaultRouteInterfaceElseTheLastUsableOne) {
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> interfaces;
        const char* defaultRoute;
        const char* expected;
    };
    // Each of the next three entries differs from a plain one by a property that must exclude it.
    // The first two keep ordinary 10.0.0.x addresses, so only the flag can be what rules them out.
    InterfaceAddress down = up("eth2", ip(10, 0, 0, 9));
    down.up = false;
    InterfaceAddress loopbackFlag = up("eth3", ip(10, 0, 0, 8));
    loopbackFlag.loopback = true;
    InterfaceAddress ipv6 = up("eth4", 0);
    ipv6.ipv4 = false;
    // Rows put the default route's interface first, last and in the middle so that position cannot
    // explain the win. With an empty route name the order decides: eth0 then wlan0 gives wlan0's
    // 10.1.1.7. A route through wg0 is ignored and the choice falls back to the last usable entry,
    // eth0.
    const std::vector<Case> cases = {
        {"default route first", {up("eth0", ip(192, 168, 1, 5)), up("wlan0", ip(10, 1, 1, 7))}, "eth0", "192.168.1.5"},
        {"default route last", {up("wlan0", ip(10, 1, 1, 7)), up("eth0", ip(192, 168, 1, 5))}, "eth0", "192.168.1.5"},
        {"default route in the middle",
         {up("eth1", ip(10, 9, 9, 9)), up("enp3s0", ip(192, 168, 1, 5)), up("wlan0", ip(10, 1, 1, 7))},
         "enp3s0",
         "192.168.1.5"},
        {"no default route: the last usable", {up("eth0", ip(192, 168, 1, 5)), up("wlan0", ip(10, 1, 1, 7))}, "",
         "10.1.1.7"},
        {"a default route through a skipped interface does not count",
         {up("eth0", ip(192, 168, 1, 5)), up("wg0", ip(10, 66, 0, 2))},
         "wg0",
         "192.168.1.5"},
        {"virtual interfaces never count",
         {up("lo", ip(127, 0, 0, 1)), up("docker0", ip(172, 17, 0, 1)), up("veth12ab", ip(172, 17, 0, 5)),
          up("br-5f2e", ip(172, 18, 0, 1)), up("virbr0", ip(192, 168, 122, 1)), up("tun0", ip(10, 8, 0, 2)),
          up("tap0", ip(10, 9, 0, 2)), up("wg0", ip(10, 66, 0, 2))},
         "",
         ""},
        {"down, loopback-flagged and non-IPv4 entries never count", {down, loopbackFlag, ipv6}, "", ""},
        {"only link-local and loopback addresses", {up("eth0", ip(169, 254, 10, 20)), up("eth1", ip(127, 0, 0, 1))}, "eth0",
         ""},
        // 169.254.0.0/16 alone is link-local; the rest of 169/8 is an ordinary network.
        {"169.x outside link-local is a real network", {up("eth0", ip(169, 1, 2, 3))}, "eth0", "169.1.2.3"},
        {"169.253 and 169.255 count", {up("eth0", ip(169, 253, 0, 1)), up("eth1", ip(169, 255, 0, 1))}, "", "169.255.0.1"},
        {"nothing at all", {}, "eth0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseViewerLocalAddress(c.interfaces, c.defaultRoute), c.expected) << c.what;
    }
}

TEST(ViewerLocalAddress, ReadsTheDefaultRouteWithTheLowestMetric) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* what;
        std::string routes;
        const char* expected;
    };
    // A destination of 00000000 marks a default route, and bit 1 of the flags means the route is
    // up: 0003 is up with a gateway, 0002 has the gateway bit alone. That is why eth0 at metric
    // 100 loses to wlan0 at 600 in the third row. In the garbled row, eth2's metric of -5 would
    // beat eth3's 7 if it were accepted as a number.
    const std::vector<Case> cases = {
        {"one default route",
         header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"two default routes: the lower metric wins",
         header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"a default route that is down does not count",
         header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"only network routes", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
        {"the header alone", header, ""},
        {"empty", "", ""},
        {"garbled lines are skipped",
         header + "eth0\tzz\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
                  "eth1\t00000000\n"
                  "eth2\t00000000\t0101A8C0\t0003\t0\t0\t-5\t00000000\n"
                  "eth3\t00000000\t0101A8C0\t0003\t0\t0\t7\t00000000\t0\t0\t0\n",
         "eth3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultRouteInterface(c.routes), c.expected) << c.what;
    }
}

// Runs against the real interfaces of the machine, so it can check only properties that hold
// everywhere, not a particular address.
TEST(ViewerLocalAddress, TheMachinesOwnAnswerIsEmptyOrAUsableDottedAddress) {
    const std::string address = GetViewerLocalAddress();
    if (address.empty()) return;  // a machine without a LAN interface
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    ASSERT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail), 4) << address;
    EXPECT_NE(a, 127u) << address;
    EXPECT_FALSE(a == 169 && b == 254) << address;
}

// ---- the host's policy ----------------------------------------------------------------------

TEST(HostLocalAddress, OffersOnlyAddressesAnotherMachineCouldReach) {
    struct Case {
        const char* name;
        bool up, loopback;
        uint32_t ip;
        bool offered;
    };
    // Rows isolate one reason for refusal each where they can. eth1 repeats eth0's address, so
    // only its down state differs, and eth2 has a loopback address without the flag. The bridge
    // and tunnel rows carry ordinary private addresses and are up, so their names alone must
    // exclude them.
    const Case cases[] = {
        {"eth0", true, false, 0xC0A80105, true},      // 192.168.1.5
        {"wlp2s0", true, false, 0x0A000007, true},    // 10.0.0.7
        {"eth1", false, false, 0xC0A80105, false},    // down
        {"lo", true, true, 0x7F000001, false},
        {"eth2", true, false, 0x7F000001, false},     // a loopback address elsewhere
        {"eth3", true, false, 0xA9FE0101, false},     // 169.254.1.1: link-local
        {"docker0", true, false, 0xAC110001, false},  // container bridge
        {"veth12ab", true, false, 0xAC110002, false},
        {"br-1f2e", true, false, 0xAC120001, false},
        {"virbr0", true, false, 0xC0A87A01, false},
        {"tun0", true, false, 0x0A080001, false},
        {"tap0", true, false, 0x0A090001, false},
        {"wg0", true, false, 0x0A0A0001, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvin::offerableInterface(c.name, c.up, c.loopback, c.ip), c.offered) << c.name;
    }
}

TEST(HostLocalAddress, OnlyLinkLocalIsSkippedAmongThe169Addresses) {
    EXPECT_FALSE(quorvin::offerableInterface("eth0", true, false, ipOf("169.254.3.4")));
    EXPECT_TRUE(quorvin::offerableInterface("eth0", true, false, ipOf("169.1.2.3")));
    EXPECT_TRUE(quorvin::offerableInterface("eth0", true, false, ipOf("169.255.0.1")));
}

TEST(HostLocalAddress, OffersTheOfferableIpv4EntriesInListOrderWithTheirNetmasks) {
    InterfaceAddress ipv6 = up("eth9", 0);
    ipv6.ipv4 = false;
    InterfaceAddress masked = up("wlan0", ip(10, 1, 1, 7));
    masked.netmask = ip(255, 255, 0, 0);
    const std::vector<InterfaceAddress> interfaces = {up("eth0", ip(192, 168, 1, 5)), up("docker0", ip(172, 17, 0, 1)),
                                                      ipv6, masked, up("", ip(10, 2, 2, 2)), up("eth1", ip(169, 254, 1, 1))};
    const auto offered = quorvin::hostOfferableInterfaces(interfaces);
    // Must be an assertion, because the lines below index both elements.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(quorvin::formatIpv4(offered[0].address), "192.168.1.5");
    // An entry whose netmask was never set stays without one rather than receiving a guessed mask.
    EXPECT_FALSE(offered[0].netmask);
    EXPECT_EQ(quorvin::formatIpv4(offered[1].address), "10.1.1.7");
    EXPECT_EQ(offered[1].netmask, ip(255, 255, 0, 0));
    // The viewer's policy differs: the last usable entry without a default route.
    EXPECT_EQ(chooseViewerLocalAddress(interfaces, ""), "10.2.2.2");
}

// ---- pinned addresses -----------------------------------------------------------------------

TEST(PinnedLocalAddresses, ReadADottedListAndRefuseItWholeForAnyOtherEntry) {
    struct Case {
        const char* text;
        // nullopt means the list was refused, which is distinct from a list with no addresses; no
        // row expects an empty vector.
        std::optional<std::vector<uint32_t>> expected;
    };
    // Order is kept and spaces around an entry are dropped. An empty entry counts as a bad one, so
    // "", "," and a trailing comma are all refused, and one bad entry discards the good ones
    // beside it.
    const std::vector<Case> cases = {
        {"127.0.0.1", std::vector<uint32_t>{ip(127, 0, 0, 1)}},
        {"127.0.0.1,10.1.2.3", std::vector<uint32_t>{ip(127, 0, 0, 1), ip(10, 1, 2, 3)}},
        {" 10.1.2.3 , 127.0.0.1", std::vector<uint32_t>{ip(10, 1, 2, 3), ip(127, 0, 0, 1)}},
        {"", std::nullopt},
        {",", std::nullopt},
        {"127.0.0.1,", std::nullopt},
        {"10.1.2", std::nullopt},
        {"256.1.2.3", std::nullopt},
        {"localhost", std::nullopt},
        {"127.0.0.1,eth0", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(quorvin::parseLocalAddressList(c.text), c.expected);
    }
}

TEST(PinnedLocalAddresses, TakeTheNetmaskOfTheInterfaceThatCarriesThem) {
    InterfaceAddress lo = up("lo", ip(127, 0, 0, 1));
    lo.loopback = true;
    lo.netmask = ip(255, 0, 0, 0);
    const auto pinned = quorvin::pinnedInterfaces({ip(127, 0, 0, 1), ip(10, 9, 9, 9)}, {up("eth0", ip(192, 168, 1, 5)), lo});
    ASSERT_EQ(pinned.size(), 2u);
    EXPECT_EQ(pinned[0].address, ip(127, 0, 0, 1));
    EXPECT_EQ(pinned[0].name, "lo");
    EXPECT_EQ(pinned[0].netmask, ip(255, 0, 0, 0));
    EXPECT_EQ(pinned[1].address, ip(10, 9, 9, 9));
    EXPECT_FALSE(pinned[1].netmask) << "no interface carries it";
}

// Two copies on one machine pin 127.0.0.1, which neither policy offers by itself: the host's
// media address, the host's route guess and the viewer's announced address all follow it.
TEST(PinnedLocalAddresses, ReplaceBothPoliciesAndARefusedListLeavesThemAsTheyWere) {
    // Both baselines must be read before any override exists, as the refused lists below are
    // compared with them. The comparison assumes the machine's interfaces stay the same while the
    // test runs.
    const auto unpinnedHost = quorvin::hostLocalAddresses();
    const std::string unpinnedViewer = GetViewerLocalAddress();
    {
        // The override lasts until the enclosing brace closes, which keeps this pin out of the
        // refused cases that follow.
        quorvin::switches::ScopedSwitchOverride pinned("QUORVIN_LOCAL_ADDRESSES", "127.0.0.1");
        EXPECT_EQ(quorvin::hostLocalAddresses(), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(GetLocalAddress(), "127.0.0.1");
        EXPECT_EQ(GetViewerLocalAddress(), "127.0.0.1");
        const auto interfaces = quorvin::hostLocalInterfaces();
        ASSERT_EQ(interfaces.size(), 1u);
        EXPECT_EQ(interfaces[0].netmask, ip(255, 0, 0, 0)) << "the loopback interface's own mask";
    }
    for (const char* refused : {"127.0.0.1,nowhere", "127.1"}) {
        SCOPED_TRACE(refused);
        quorvin::switches::ScopedSwitchOverride pinned("QUORVIN_LOCAL_ADDRESSES", refused);
        EXPECT_EQ(quorvin::hostLocalAddresses(), unpinnedHost);
        EXPECT_EQ(GetViewerLocalAddress(), unpinnedViewer);
    }
}
