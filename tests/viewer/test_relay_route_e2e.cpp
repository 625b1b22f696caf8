// A session forced onto the server's UDP relay, end to end on 127.0.0.1: quorvin-server with
// its relay, a real host controller streaming a synthetic screen and a real viewer controller.
// Both ends bind at the relay, the host asks for activation, the route becomes "Relay" and
// the viewer's decoder receives whole frames that came through the relay.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/peer_connection.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "viewer_test_support.h"

using quorvin::test::HostSide;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;

namespace {

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set({quorvin::platform::headless::makeDisplay(101, 320, 240, true)});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        synthetic->setScript(script);
        quorvin::platform::installScreenSource(synthetic);
        quorvin::test::ServerProcess::Options options;
        options.relay = true;
        ASSERT_TRUE(server.start(options));
        ASSERT_GT(server.relayPort(), 0);
    }
    void TearDown() override {
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    quorvin::test::ScopedEnv relayMode{"QUORVIN_UDP_RELAY_MODE", "force"};
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> synthetic =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    ViewerFolders folders;
    quorvin::test::ServerProcess server;
};

}  // namespace

TEST_F(RelayEndToEnd, AForcedRelaySessionEndsOnTheRelayRouteAndFramesReachTheViewer) {
    HostSide host(server.url(), "relay-host");
    HostControllerTestPeer::capture(*host.host).stun = {"", 0, 0};  // no STUN: the test reaches none
    host.host->onConnectionRoute = [&host](const std::string& sid, const std::string& route) {
        host.ui.add("route:" + sid + "|" + route);
    };
    const std::string code = host.waitCode();
    ASSERT_FALSE(code.empty());

    ViewerHarness v;
    std::atomic<int> keyframes{0}, frames{0};
    v.viewer->updateStageHooks([&](ViewerController::StageHooks& hooks) {
        hooks.primaryFrameObserver = [&](const quorvin::FinalizedFrame& f) {
            ++frames;
            if (f.isKeyframe) ++keyframes;
        };
    });
    v.connect(server.url(), code);
    const std::string rid = host.waitRequestId();
    ASSERT_FALSE(rid.empty());
    host.host->approveConnection(rid, quorvin::SessionPermissions{});
    ASSERT_TRUE(v.waitEvent("connected"));

    // The route is announced only once both ends are bound and the relay is active.
    const std::string route = host.waitValue("route:");
    ASSERT_FALSE(route.empty()) << "no route was announced";
    EXPECT_EQ(route.substr(route.find('|') + 1), "Relay");
    const std::string sid = route.substr(0, route.find('|'));
    const auto session = host.host->getSession(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->routeClass, 4) << "the relay counts as a confirmed WAN route";

    // Frames on demand until whole ones, a keyframe first, arrive through the relay.
    ASSERT_TRUE(pumpUntil(
        [&] {
            synthetic->deliver();
            return keyframes.load() >= 1 && frames.load() >= 3;
        },
        std::chrono::seconds(60)))
        << "frames=" << frames.load();
    v.viewer->disconnect();
}
