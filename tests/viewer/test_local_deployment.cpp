// A copy run against a local server on this machine: the media sockets of both ends ask the
// STUN server the setting names, not the public one, so a machine without internet learns its
// public address from the local server and asks nobody outside.
#include <gtest/gtest.h>

#include <string>

#include "base/switches.h"
#include "host/capture_state.h"
#include "support/server_process.h"
#include "viewer_media_test_support.h"

using namespace viewer_media_test;
using quorvin::switches::ScopedSwitchOverride;

TEST(LocalDeployment, BothEndsMediaSocketsAskTheConfiguredStunServer) {
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {}, .stun = true}));
    ASSERT_NE(server.stunPort(), 0);
    const std::string stun = "127.0.0.1:" + std::to_string(server.stunPort());
    ScopedSwitchOverride setting("QUORVIN_STUN_SERVER", stun.c_str());

    // The host asks it for each viewer target's socket.
    const quorvin::host::CaptureState host;
    EXPECT_EQ(host.stun.host, "127.0.0.1");
    EXPECT_EQ(host.stun.port, server.stunPort());

    // The viewer asks it for its media socket and tells the host what it answered: this
    // machine's loopback address and the socket's own port.
    MediaViewer v(/*keepStunServer=*/true);
    UdpSocket hostSocket;
    ViewerControllerTestPeer::startUdpReceiver(v.viewer, "127.0.0.1", hostSocket.port(), "", 0);
    const auto acks = v.rec.of("udp-endpoint-ack", "control");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["address"], "127.0.0.1");
    EXPECT_EQ(acks[0]["port"], v.port());
}
