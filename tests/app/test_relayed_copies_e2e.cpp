// Two copies of the program through the local server and its relay, the relay route forced, on
// an X server of the test's own (a window another test program maps on the shared one could take
// the clicks and keys meant for these):
// a forwarder in front of the relay (the port the server tells the copies) carries and keeps
// every datagram of the route both ways, as a listener on the route would see them. The viewer
// presents the host's picture while nothing the forwarder saw carries the stream readably: no
// H.264 start code of a parameter set or a picture, and no media datagram that is not sealed.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "app/program_copy.h"
#include "app/recording_udp_forwarder.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::app::Copy;
using quorvin::test::app::RecordingUdpForwarder;
using quorvin::test::app::waitFor;
namespace app = quorvin::test::app;

namespace {

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A four-byte start code followed by the header byte of a parameter set or a coded slice as an
// encoder writes them: in sealed bytes this turns up by chance about once in 10^11 positions.
bool hasStartCode(std::span<const uint8_t> d) {
    for (size_t i = 0; i + 5 <= d.size(); ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 0 || d[i + 3] != 1) continue;
        switch (d[i + 4]) {
            case 0x67: case 0x68: case 0x65: case 0x47: case 0x48: case 0x45: case 0x27: case 0x28: case 0x25:
                return true;
            default:
                break;
        }
    }
    return false;
}

// What may cross the route in the clear: the relay's control packets, and the 4-byte punch or
// keepalive. Everything else must be sealed.
bool plainAllowed(std::span<const uint8_t> d) {
    if (quorvin::parseRelayControl(d)) return true;
    return d.size() <= quorvin::kPunchChallengeDatagramBytes && d.size() >= 2 && d[0] == 'Q' && d[1] == 'V';
}

}  // namespace

TEST(RelayedCopies, AViewerThroughTheRelayShowsThePictureWhileTheRouteCarriesNothingReadable) {
    if (app::run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    PrivateXServer x;
    ASSERT_TRUE(x.ok()) << x.startError();

    // The relay on a port of its own; the copies are told the forwarder's.
    RecordingUdpForwarder forwarder;
    ASSERT_NE(forwarder.port(), 0);
    ServerProcess server;
    ServerProcess::Options options = app::withStun();
    options.relay = true;
    options.extraArgs = {"--relay-announce-port", std::to_string(forwarder.port())};
    ASSERT_TRUE(server.start(options));
    ASSERT_NE(server.relayPort(), 0);
    forwarder.relayAt(server.relayPort());

    const std::vector<std::string> forced = {"QUORVIN_UDP_RELAY_MODE=force"};
    Copy host(server, x.name(), "", forced);
    Copy viewer(server, x.name(), "", forced);
    std::string failure;
    ASSERT_FALSE(app::startAndConnectByCode(host, viewer, failure).empty()) << failure;

    // The media goes through the relay under the relay route's own key, and the viewer
    // presents a whole picture.
    EXPECT_TRUE(waitFor([&] { return contains(host.log(), "UDP-RELAY route-active"); })) << host.log();
    EXPECT_TRUE(contains(host.log(), "UDP-RELAY route-key confirmed")) << host.log();
    ASSERT_TRUE(waitFor([&] { return contains(viewer.log(), "clean-keyframe-presented noted target=primary"); }))
        << viewer.log();

    // Everything the route carried: the stream's datagrams went through, sealed.
    const auto seen = forwarder.seen();
    size_t sealedVideo = 0, readable = 0, startCodes = 0;
    for (const auto& d : seen) {
        const std::span<const uint8_t> bytes(d);
        const auto header = quorvin::parseSealHeader(bytes);
        // A sealed datagram's own header is plain by design, and its fields can spell a start
        // code (epoch 1 and sequence 9473 do: 00 00 00 01 25): the stream is what follows it.
        startCodes += hasStartCode(header ? bytes.subspan(quorvin::kSealHeaderBytes) : bytes);
        if (header && header->stream == static_cast<uint8_t>(quorvin::SealStream::Video)) ++sealedVideo;
        if (!header && !plainAllowed(bytes)) ++readable;
    }
    // The switch to the relay route's key cost nothing: no datagram of the host was taken for a
    // forgery, and the viewer never found its media unopenable.
    EXPECT_FALSE(contains(viewer.log(), "failed authentication")) << viewer.log();
    EXPECT_FALSE(contains(viewer.log(), "have not opened for")) << viewer.log();
    EXPECT_GT(sealedVideo, 0u) << "the stream did not cross the forwarder";
    EXPECT_EQ(startCodes, 0u) << "the stream's start codes are readable on the route";
    EXPECT_EQ(readable, 0u) << "a datagram crossed the route unsealed";

    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}
