// The pure decisions of the capture pipeline: which announced endpoint may receive a session's
// media, which of the host's own addresses it announces, and where an automatic recording's
// file goes.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/capture_pipeline_messages.h"
#include "host/media_destination.h"
#include "support/temp_dir.h"

using quorvin::host::checkMediaDestination;
using quorvin::host::checkStreamDestination;
using quorvin::host::KnownViewerAddresses;

TEST(MediaDestination, OnlyAUnicastAddressTheViewerIsKnownByIsTaken) {
    const KnownViewerAddresses known{"192.168.1.20:53211", "203.0.113.7", "198.51.100.2", ""};
    struct Case {
        const char* address;
        int port;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"192.168.1.20", 40000, true, "ice-remote"},  // any port of a known address
        {"203.0.113.7", 1, true, "server-seen"},
        {"198.51.100.2", 65535, true, "relay"},
        // A third party: the reason the check exists.
        {"8.8.8.8", 40000, false, "unknown-to-session"},
        {"192.168.1.21", 40000, false, "unknown-to-session"},
        {"127.0.0.1", 40000, false, "unknown-to-session"},
        // Not one host.
        {"224.0.0.251", 5353, false, "not-unicast"},
        {"239.255.255.250", 1900, false, "not-unicast"},
        {"255.255.255.255", 40000, false, "not-unicast"},
        {"240.0.0.1", 40000, false, "not-unicast"},
        {"0.0.0.0", 40000, false, "not-unicast"},
        // Other spellings that resolvers would read as some address.
        {"", 40000, false, "not-ipv4"},
        {"example.com", 40000, false, "not-ipv4"},
        {"203.0.113.7 ", 40000, false, "not-ipv4"},
        {"203.0.113", 40000, false, "not-ipv4"},
        {"3405803783", 40000, false, "not-ipv4"},  // 203.0.113.7 as one number
        {"0xcb.0.113.7", 40000, false, "not-ipv4"},
        {"203.000.113.7", 40000, false, "not-ipv4"},
        {"::ffff:203.0.113.7", 40000, false, "not-ipv4"},
        // A known address needs a port.
        {"203.0.113.7", 0, false, "no-port"},
        {"203.0.113.7", -1, false, "no-port"},
        {"203.0.113.7", 65536, false, "no-port"},
    };
    for (const auto& c : cases) {
        const auto d = checkMediaDestination(c.address, c.port, known);
        EXPECT_EQ(d.accepted, c.accepted) << c.address << ":" << c.port;
        EXPECT_STREQ(d.reason, c.reason) << c.address << ":" << c.port;
    }
}

TEST(MediaDestination, WhatTheViewerIsKnownByMustItselfBeAnIpv4Address) {
    // An IPv6 ICE pair, a missing server report and no relay vouch for nothing.
    const KnownViewerAddresses known{"fe80::1:5000", "", "", ""};
    EXPECT_FALSE(checkMediaDestination("0.0.0.1", 5000, known).accepted);
    EXPECT_FALSE(checkMediaDestination("1.0.0.0", 5000, KnownViewerAddresses{}).accepted);
    // An ICE remote without a port is an address all the same.
    EXPECT_TRUE(checkMediaDestination("10.0.0.5", 5000, KnownViewerAddresses{"10.0.0.5", "", "", ""}).accepted);
}

TEST(MediaDestination, TheStreamGoesOnlyToAPortThatAnswered) {
    // The viewer's own address on a port it announced but never answered from is refused;
    // the answered endpoint, the ICE pair's own port and the relay are taken.
    const KnownViewerAddresses known{"192.168.1.20:53211", "203.0.113.7", "198.51.100.2", "203.0.113.7:41000"};
    struct Case {
        const char* address;
        int port;
        bool accepted;
        const char* reason;
    };
    const Case cases[] = {
        {"203.0.113.7", 41000, true, "answered"},
        {"203.0.113.7", 41001, false, "unanswered"},
        {"203.0.113.7", 4100, false, "unanswered"},
        {"192.168.1.20", 53211, true, "ice-pair"},
        {"192.168.1.20", 40000, false, "unanswered"},
        {"198.51.100.2", 3478, true, "relay"},
        {"8.8.8.8", 41000, false, "unknown-to-session"},
        {"203.0.113.7", 0, false, "no-port"},
        {"224.0.0.251", 41000, false, "not-unicast"},
        {"203.0.113.07", 41000, false, "not-ipv4"},
    };
    for (const auto& c : cases) {
        const auto d = checkStreamDestination(c.address, c.port, known);
        EXPECT_EQ(d.accepted, c.accepted) << c.address << ":" << c.port;
        EXPECT_STREQ(d.reason, c.reason) << c.address << ":" << c.port;
    }
    // Nothing answered: no port of a known address is taken.
    const KnownViewerAddresses silent{"", "203.0.113.7", "", ""};
    EXPECT_FALSE(checkStreamDestination("203.0.113.7", 41000, silent).accepted);
    EXPECT_FALSE(checkStreamDestination("203.0.113.7", 41000, KnownViewerAddresses{"", "", "", ":41000"}).accepted);
}

TEST(RecordingFile, NamedFromTheLocalTimeInsideTheFolderHoweverLongItsPath) {
    quorvin::test::TempDir dir;
    // Deeper than the fixed-size buffers a path was once formatted into.
    std::filesystem::path folder = dir.path();
    for (int i = 0; i < 6; ++i) folder /= std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directories(folder);
    ASSERT_GT(folder.string().size(), 600u);

    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    std::string why;
    const auto path = quorvin::host::recordingFilePath(folder.string(), t, &why);
    ASSERT_TRUE(path) << why;
    EXPECT_EQ(*path, folder / "quorvin_20240305_070809.mp4");
    EXPECT_EQ(quorvin::host::recordingFilePath(folder.string() + "/", t, &why)->filename(),
              "quorvin_20240305_070809.mp4");
}

TEST(RecordingFile, RefusedWithoutAFolderToWriteInto) {
    quorvin::test::TempDir dir;
    const std::string file = dir / "not-a-folder";
    std::ofstream(file) << "x";
    struct Case {
        std::string folder;
        const char* why;
    };
    const Case cases[] = {
        {"", "no folder set"},
        {dir / "missing", "folder does not exist"},
        {dir / "missing/deeper", "folder does not exist"},
        {file, "not a folder"},
    };
    const std::tm t{};
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(quorvin::host::recordingFilePath(c.folder, t, &why)) << c.folder;
        EXPECT_EQ(why, c.why) << c.folder;
    }
}
