// The STUN server setting: how QUORVIN_STUN_SERVER reads, what a refused value leaves in
// place, and the ICE configuration the peer connection is given from it and from the pinned
// local addresses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "signaling/datachannel_manager.h"
#include "support/process_log.h"
#include "test_datachannel_support.h"

using quorvin::switches::ScopedSwitchOverride;

namespace {

// The tests of this program run with the loopback ICE override (see the session tests); these
// read what the switches give, so they lift it and put it back as they found it.
class WithoutIceOverride : public ::testing::Test {
protected:
    void SetUp() override { DataChannelManager::overrideIceConfiguration(std::nullopt); }
    void TearDown() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    }
};

}  // namespace

TEST(StunSetting, ReadsHostColonPortAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, uint16_t>> expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:3478", std::pair{std::string("127.0.0.1"), uint16_t{3478}}},
        {"stun.example.net:19302", std::pair{std::string("stun.example.net"), uint16_t{19302}}},
        {"localhost:1", std::pair{std::string("localhost"), uint16_t{1}}},
        {"h:65535", std::pair{std::string("h"), uint16_t{65535}}},
        {"127.0.0.1", std::nullopt},       // no port
        {"127.0.0.1:", std::nullopt},      // an empty port
        {":3478", std::nullopt},           // no host
        {"host:0", std::nullopt},          // port out of range
        {"host:65536", std::nullopt},
        {"host:99999999999", std::nullopt},
        {"host:-1", std::nullopt},
        {"host:+3478", std::nullopt},
        {"host: 3478", std::nullopt},
        {"host:3478x", std::nullopt},
        {"::1:3478", std::nullopt},        // colons in the host
        {"my host:3478", std::nullopt},    // blanks in the host
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DataChannelManager::parseStunServer(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.expected->first);
        EXPECT_EQ(parsed->port, c.expected->second);
    }
}

TEST_F(WithoutIceOverride, TheConfiguredServerIsTheOnlyOneAskedAndARefusedOneLeavesThePublicServers) {
    const std::string publicServer = std::string(DataChannelManager::primaryStunHost()) + ":19302";
    const std::vector<std::string> publicIce = {"stun:" + publicServer,
                                                std::string("stun:") + DataChannelManager::secondaryStunHost() + ":19302"};
    struct Case {
        const char* value;  // nullptr: unset
        std::string server;
        std::vector<std::string> ice;
        bool refusalLogged;
    };
    const std::vector<Case> cases = {
        {nullptr, publicServer, publicIce, false},
        {"", publicServer, publicIce, false},
        {"127.0.0.1:3478", "127.0.0.1:3478", {"stun:127.0.0.1:3478"}, false},
        {"stun.example.net:3478", "stun.example.net:3478", {"stun:stun.example.net:3478"}, false},
        {"127.0.0.1", publicServer, publicIce, true},
        {"127.0.0.1:70000", publicServer, publicIce, true},
    };
    auto& log = quorvin::test::ProcessLog::get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        log.mark();
        ScopedSwitchOverride setting("QUORVIN_STUN_SERVER", c.value);
        const StunServer server = DataChannelManager::stunServer();
        EXPECT_EQ(server.host + ":" + std::to_string(server.port), c.server);
        EXPECT_EQ(DataChannelManager::iceConfiguration().iceServers, c.ice);
        const std::string refusal = std::string("QUORVIN_STUN_SERVER \"") + (c.value ? c.value : "") + "\" refused";
        EXPECT_EQ(log.sinceMark().find(refusal) != std::string::npos, c.refusalLogged) << log.sinceMark();
    }
}

TEST_F(WithoutIceOverride, PinnedLocalAddressesAreTheOnlyOnesIceGathersOn) {
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {nullptr, {}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"127.0.0.1,10.1.2.3", {"127.0.0.1", "10.1.2.3"}},
        {"127.0.0.1,not-an-address", {}},  // refused whole: the interfaces decide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedSwitchOverride pinned("QUORVIN_LOCAL_ADDRESSES", c.value);
        EXPECT_EQ(DataChannelManager::iceConfiguration().localAddresses, c.expected);
    }
}
