// The viewer's media path behind the signaling server's UDP relay, on 127.0.0.1: quorvin-server
// runs with its relay, the host end is a signaling client plus the host's real frame sender on a
// raw media socket, and the viewer is a ViewerController joined to the host's room. The host
// allocates the relay, both ends bind with their own tokens, and frames reach the viewer through
// the relay (also after the route moved there from a direct path, and after the viewer's socket
// moved while a forged hello could not take the stream), while datagrams from any other address
// are dropped and counted.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "signaling/signaling_client.h"
#include "signaling/test_signaling_net.h"
#include "support/server_process.h"
#include "viewer_media_test_support.h"

using nlohmann::json;
using quorvin::test::ServerProcess;
using quorvin::test::ViewerHarness;
using quorvin::test::signaling_net::arrived;
using namespace viewer_media_test;

namespace {

constexpr int kSignalingWaitMs = 30'000;
constexpr uint32_t kEpoch = 1;

const std::initializer_list<const char*> kHostEvents = {
    "open",        "device-registered", "room-created", "connection-request", "peer-joined", "relay-allocation",
    "udp-relay-bound", "udp-relay-activate-result", "error"};

std::optional<std::array<uint8_t, 16>> tokenFromHex(const std::string& hex) {
    if (hex.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> token{};
    for (size_t i = 0; i < token.size(); ++i) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return std::nullopt;
        token[i] = static_cast<uint8_t>(value);
    }
    return token;
}

// The next datagram of `fd` that satisfies `wanted` (others are skipped), within the wait bound.
std::optional<std::vector<uint8_t>> receiveWhere(int fd, const std::function<bool(const std::vector<uint8_t>&)>& wanted) {
    std::optional<std::vector<uint8_t>> found;
    // What the viewer seals (its time echoes) is judged opened, as the host would read it; the
    // relay's control packets come plain.
    quorvin::test::Opener hostSide(quorvin::test::testMediaKey(), quorvin::SealDirection::ViewerToHost);
    waitFor([&] {
        uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n < 0) return false;
            auto opened = hostSide.open({buffer, static_cast<size_t>(n)});
            std::vector<uint8_t> bytes = opened ? std::move(*opened) : std::vector<uint8_t>(buffer, buffer + n);
            if (wanted(bytes)) {
                found = std::move(bytes);
                return true;
            }
        }
    });
    return found;
}

// The server with its relay, a host registered with a room, and a viewer controller joined to
// that room with its media socket open. The host has allocated the relay for the viewer and
// the viewer has bound to it; binding the host end and activating is up to each test.
class RelayedMedia : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options options;
        options.relay = true;
        ASSERT_TRUE(server.start(options));
        ASSERT_NE(server.relayPort(), 0);
        hostClient = std::make_unique<SignalingClient>(server.url());
        hostEvents = std::make_unique<quorvin::test::signaling_net::Recorder>(*hostClient, kHostEvents);
        hostClient->connect();
        ASSERT_TRUE(arrived(hostEvents->waitFor("open", kSignalingWaitMs)));
        hostClient->registerDevice("relay-media-host", "Relay Host");
        const json registered = hostEvents->waitFor("device-registered", kSignalingWaitMs);
        ASSERT_TRUE(arrived(registered));
        const std::string code = registered.value("code", "");
        hostClient->createRoom(code, "", "en", "Relay Host", "");
        ASSERT_TRUE(arrived(hostEvents->waitFor("room-created", kSignalingWaitMs)));

        viewer().updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) { frames.onFrame(f); };
        });
        viewerSide.connect(server.url(), code);
        const json request = hostEvents->waitFor("connection-request", kSignalingWaitMs);
        ASSERT_TRUE(arrived(request));
        requestId = request.value("requestId", "");
        ASSERT_FALSE(requestId.empty());
        hostClient->approveConnection(requestId);
        ASSERT_TRUE(arrived(hostEvents->waitFor("peer-joined", kSignalingWaitMs)));
    }

    ViewerController& viewer() { return *viewerSide.viewer; }
    uint16_t viewerPort() { return viewer().receiver().localPort(); }

    // The host asks for a relay: the server answers the host with its token and offers the
    // viewer its own; the viewer binds and the host hears that it did.
    void allocateAndBindViewer() {
        hostClient->send({{"type", "relay-allocate"}, {"targetViewerId", requestId}, {"transportEpoch", kEpoch}});
        const json allocation = hostEvents->waitFor("relay-allocation", kSignalingWaitMs);
        ASSERT_TRUE(arrived(allocation));
        ASSERT_TRUE(allocation.value("ok", false)) << allocation.dump();
        allocationId = allocation.value("allocationId", "");
        const auto token = tokenFromHex(allocation.value("hostTokenHex", ""));
        ASSERT_TRUE(token);
        hostToken = *token;
        const json bound = hostEvents->waitFor("udp-relay-bound", kSignalingWaitMs);
        ASSERT_TRUE(arrived(bound)) << "the viewer never bound to the relay";
        EXPECT_EQ(bound.value("allocationId", ""), allocationId);
        EXPECT_TRUE(ViewerControllerTestPeer::relay(viewer()).state().bound);
    }

    // The host's media socket binds its end with a hello (and the echo of the nonce the relay
    // sends back to it), then the host activates forwarding.
    void bindHostAndActivate(MediaHost& host) {
        const sockaddr_in relay = loopback(server.relayPort());
        const auto sendControl = [&](const std::array<uint8_t, 16>& token, uint32_t status) {
            const auto hello = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
                quorvin::RelayPacketType::Hello, quorvin::RelayRole::Host, kEpoch, std::stoull(allocationId), token, status));
            return ::sendto(host.state.socket.load(), hello.data(), hello.size(), 0,
                            reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)) == static_cast<ssize_t>(hello.size());
        };
        const auto receiveAck = [&] {
            return receiveWhere(host.state.socket.load(), [](const std::vector<uint8_t>& d) {
                const auto p = quorvin::parseRelayControl(d);
                return p && p->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack);
            });
        };
        ASSERT_TRUE(sendControl(hostToken, 0));
        const auto request = receiveAck();
        ASSERT_TRUE(request) << "the relay did not answer the host's hello";
        const auto nonce = quorvin::parseRelayControl(*request);
        ASSERT_EQ(nonce->status, quorvin::kRelayStatusEcho) << "the relay asks the new address to echo first";
        ASSERT_TRUE(sendControl(nonce->token, quorvin::kRelayStatusEcho));
        const auto ack = receiveAck();
        ASSERT_TRUE(ack) << "the relay did not acknowledge the host's echo";
        EXPECT_EQ(quorvin::parseRelayControl(*ack)->status, 1u) << "the viewer's end is bound already";
        hostClient->send({{"type", "udp-relay-activate"}, {"allocationId", allocationId}, {"transportEpoch", kEpoch}});
        const json result = hostEvents->waitFor("udp-relay-activate-result", kSignalingWaitMs);
        ASSERT_TRUE(arrived(result));
        ASSERT_TRUE(result.value("ok", false)) << result.dump();
        ASSERT_TRUE(host.state.setDestination("127.0.0.1", server.relayPort()));
    }

    // Frames the viewer completed, in order and intact, up to `last`.
    void expectFramesUpTo(int last) {
        ASSERT_TRUE(waitFor([&] {
            const auto f = frames.frames();
            return !f.empty() && f.back().seq >= last;
        })) << frames.frameCount();
        const auto got = frames.frames();
        ASSERT_EQ(got.size(), static_cast<size_t>(last + 1));
        for (int i = 0; i <= last; ++i) EXPECT_EQ(got[i].seq, i);
        expectFramesIntact(got);
    }

    // Declared so that what a thread calls into outlives that thread's owner: the recorders
    // outlive the client and the controller whose callbacks feed them.
    ViewerFolders folders;
    ServerProcess server;
    std::unique_ptr<quorvin::test::signaling_net::Recorder> hostEvents;
    std::unique_ptr<SignalingClient> hostClient;
    MediaRecorder frames;
    ViewerHarness viewerSide;
    std::string requestId;
    std::string allocationId;
    std::array<uint8_t, 16> hostToken{};
};

}  // namespace

TEST_F(RelayedMedia, FramesForwardedByTheServersRelayAreDecodedAndTheTimestampEchoReturnsThroughIt) {
    ViewerControllerTestPeer::startUdpReceiver(viewer(), "", 0, "", 0);
    ASSERT_NE(viewerPort(), 0);
    allocateAndBindViewer();
    MediaHost host;
    bindHostAndActivate(host);

    const int64_t wallBefore = quorvin::platform::clock().wallMs();
    host.sendFrames(0, 40);
    expectFramesUpTo(39);
    EXPECT_TRUE(viewer().receiver().viaRelay());
    EXPECT_EQ(ViewerControllerTestPeer::media(viewer()).strangerDatagrams.load(), 0u);

    // Every hundredth data datagram carries the host's wall clock; the viewer answers each one
    // to where the media came from, the relay, which hands the echo to the host's socket.
    const auto echo = receiveWhere(host.state.socket.load(), [](const std::vector<uint8_t>& d) {
        return d.size() == quorvin::kTimeEchoBytes && d[0] == quorvin::kTimeEchoMarker;
    });
    ASSERT_TRUE(echo) << "no timestamp echo came back through the relay";
    const auto parsed = quorvin::parseTimeEcho(*echo);
    ASSERT_TRUE(parsed);
    const int64_t wallAfter = quorvin::platform::clock().wallMs();
    EXPECT_GE(static_cast<int64_t>(parsed->hostStampMs), wallBefore);
    EXPECT_LE(static_cast<int64_t>(parsed->hostStampMs), wallAfter);
    EXPECT_GE(parsed->viewerWallMs, wallBefore);
    EXPECT_LE(parsed->viewerWallMs, wallAfter);

    // A datagram from any other address, the relay's own host included, is a stranger's.
    UdpSocket stranger;
    stranger.sendTo(viewerPort(), tinyKeyframe(40));
    ASSERT_TRUE(waitFor([&] { return ViewerControllerTestPeer::media(viewer()).strangerDatagrams.load() == 1; }));
    host.sendFrames(40, 45);
    expectFramesUpTo(44);
    EXPECT_EQ(ViewerControllerTestPeer::media(viewer()).strangerDatagrams.load(), 1u);
}

TEST_F(RelayedMedia, AfterADirectStartTheArmedRelayIsHeardToo) {
    MediaHost host;
    // The route starts direct, from the host's announced endpoint, which the viewer learns.
    ViewerControllerTestPeer::startUdpReceiver(viewer(), "127.0.0.1", host.port, "", 0);
    ASSERT_TRUE(host.state.setDestination("127.0.0.1", viewerPort()));
    host.sendFrames(0, 10);
    expectFramesUpTo(9);
    EXPECT_FALSE(viewer().receiver().viaRelay());

    // Once the host's address is learned, another address is a stranger.
    UdpSocket early;
    early.sendTo(viewerPort(), tinyKeyframe(10));
    ASSERT_TRUE(waitFor([&] { return ViewerControllerTestPeer::media(viewer()).strangerDatagrams.load() == 1; }));

    // Then the host moves the route to the relay: the forwarded frames come from the relay's
    // address, neither learned nor announced, and are heard because the relay is armed.
    allocateAndBindViewer();
    bindHostAndActivate(host);
    host.sendFrames(10, 20);
    expectFramesUpTo(19);
    EXPECT_TRUE(viewer().receiver().viaRelay());

    UdpSocket stranger;
    stranger.sendTo(viewerPort(), tinyKeyframe(20));
    ASSERT_TRUE(waitFor([&] { return ViewerControllerTestPeer::media(viewer()).strangerDatagrams.load() == 2; }));
    host.sendFrames(20, 22);
    expectFramesUpTo(21);
}

// The move from the direct route to the relay brings the relay route's own key on the control
// channel: the viewer takes it up and says so, and from then on what the host sealed under the
// direct route's key (the frame it sends before it hears the acknowledgement) is dropped and
// counted, while the frames under the new key are decoded.
// The move to the relay under a steady stream: the viewer takes up the relay's key and
// acknowledges it; what the direct route still sends meanwhile (the host moves only once it has
// the acknowledgement) keeps coming, then the frames come under the new key: no frame is lost to
// the switch and nothing is counted as forged.
TEST_F(RelayedMedia, AMoveToTheRelayReKeysTheRouteWithoutLosingAFrameOrCountingAForgery) {
    MediaHost host;
    ViewerControllerTestPeer::transportEpoch(viewer()) = kEpoch;
    ViewerControllerTestPeer::startUdpReceiver(viewer(), "127.0.0.1", host.port, "", 0);
    ASSERT_TRUE(host.state.setDestination("127.0.0.1", viewerPort()));
    host.sendFrames(0, 10);
    expectFramesUpTo(9);
    allocateAndBindViewer();
    bindHostAndActivate(host);

    // From here on what the viewer sends the host is recorded (the relay binding is done).
    // Shared with the tap, which the controller may still call after this body ends.
    struct Sent {
        std::mutex mutex;
        std::vector<std::pair<std::string, json>> messages;
    };
    const auto sent = std::make_shared<Sent>();
    viewer().updateStageHooks([sent](ViewerController::StageHooks& hooks) {
        hooks.outgoingMessageTap = [sent](const std::string& route, const json& m) {
            std::lock_guard<std::mutex> lock(sent->mutex);
            sent->messages.emplace_back(route, m);
        };
    });
    const auto acks = [&] {
        std::lock_guard<std::mutex> lock(sent->mutex);
        std::vector<std::pair<std::string, json>> found;
        for (const auto& [route, m] : sent->messages) {
            if (m.value("type", "") == "media-key-ack") found.emplace_back(route, m);
        }
        return found;
    };
    quorvin::MediaKey relayKey = quorvin::test::testMediaKey(kEpoch);
    for (auto& b : relayKey.key) b = static_cast<uint8_t>(b ^ 0x5C);
    const json keyMessage = {{"type", "media-key"},
                             {"transportEpoch", kEpoch},
                             {"allocationId", allocationId},
                             {"mediaKey", quorvin::mediaKeyText(relayKey)}};
    // A key for another epoch belongs to a route already gone: not taken, not acknowledged.
    json stale = keyMessage;
    stale["transportEpoch"] = kEpoch + 1;
    ViewerControllerTestPeer::onDataChannelMessage(viewer(), stale);
    EXPECT_TRUE(acks().empty());

    ViewerControllerTestPeer::onDataChannelMessage(viewer(), keyMessage);
    const auto ack = acks();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].first, "control") << "the acknowledgement goes on the reliable channel";
    EXPECT_EQ(ack[0].second.value("allocationId", ""), allocationId);
    EXPECT_EQ(ack[0].second.value("transportEpoch", 0u), kEpoch);

    // Frame 10 still sealed under the direct route's key, sent before the host moved: it counts.
    auto& media = ViewerControllerTestPeer::media(viewer());
    host.sendFrames(10, 11);
    expectFramesUpTo(10);

    host.state.setSealing(std::make_shared<quorvin::SealingKey>(relayKey, quorvin::SealDirection::HostToViewer));
    host.keyframeRequested = true;
    host.sendFrames(11, 20);
    ASSERT_TRUE(waitFor([&] {
        const auto f = frames.frames();
        return !f.empty() && f.back().seq >= 19;
    })) << frames.frameCount();
    const auto got = frames.frames();
    std::vector<int> seqs;
    for (const auto& f : got) seqs.push_back(f.seq);
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(seqs, expected) << "a frame was lost to the switch";
    EXPECT_EQ(media.forgedDatagrams.load(), 0u);
    expectFramesIntact(got);
    EXPECT_TRUE(viewer().receiver().viaRelay());
}

// A hello with the viewer's token from an address that never answers (a forged source) only
// earns that address the relay's nonce: the stream stays with the viewer. A new media socket
// of the viewer (as after a NAT's new port) echoes the nonce, is bound anew and reported, and
// the frames follow it there.
TEST_F(RelayedMedia, AForgedHelloDoesNotTakeTheViewersStreamWhileTheViewersNewSocketEchoesAndDoes) {
    ViewerControllerTestPeer::startUdpReceiver(viewer(), "", 0, "", 0);
    allocateAndBindViewer();
    MediaHost host;
    bindHostAndActivate(host);
    host.sendFrames(0, 10);
    expectFramesUpTo(9);

    const auto hello = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
        quorvin::RelayPacketType::Hello, quorvin::RelayRole::Viewer, kEpoch, std::stoull(allocationId),
        ViewerControllerTestPeer::relay(viewer()).state().token, 0));
    UdpSocket silent;
    silent.sendTo(server.relayPort(), hello);
    const auto request = receiveWhere(silent.fd(), [](const std::vector<uint8_t>&) { return true; });
    ASSERT_TRUE(request);
    const auto parsed = quorvin::parseRelayControl(*request);
    ASSERT_TRUE(parsed) << "only the relay's nonce goes to the claimed address";
    EXPECT_EQ(parsed->status, quorvin::kRelayStatusEcho);
    host.sendFrames(10, 20);
    expectFramesUpTo(19);

    // The new socket takes a fresh ephemeral port (the system's choice; the old one is closed).
    ViewerControllerTestPeer::startUdpReceiver(viewer(), "", 0, "", 0);
    ASSERT_TRUE(arrived(hostEvents->waitFor("udp-relay-bound", kSignalingWaitMs)))
        << "the viewer's new socket was not bound";
    host.sendFrames(20, 30);
    expectFramesUpTo(29);
    EXPECT_TRUE(viewer().receiver().viaRelay());
}
