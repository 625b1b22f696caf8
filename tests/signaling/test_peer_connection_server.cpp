// A host and a viewer DataChannelManager that meet through a real quorvin-server: offer,
// answer and candidates travel over signaling, the six channels open and carry messages,
// and the server's STUN responder serves ICE.
#include <gtest/gtest.h>

#include <memory>

#include "signaling/datachannel_manager.h"
#include "signaling/signaling_client.h"
#include "signaling/test_signaling_net.h"
#include "support/server_process.h"
#include "test_datachannel_support.h"

using nlohmann::json;
using quorvin::test::signaling_net::arrived;

namespace {

// The client is declared last and so destroyed first, which leaves the recorder built on it in
// place until the client is gone. Holding both by pointer keeps their addresses stable when a Peer
// is moved.
struct Peer {
    std::unique_ptr<quorvin::test::signaling_net::Recorder> rec;
    std::unique_ptr<SignalingClient> client;
};

// The recorder is attached before the caller gets the client, and so before connect(), so that
// early events such as "open" are not missed.
Peer makePeer(const std::string& url, std::initializer_list<const char*> events) {
    Peer p;
    p.client = std::make_unique<SignalingClient>(url);
    p.rec = std::make_unique<quorvin::test::signaling_net::Recorder>(*p.client, events);
    return p;
}

}  // namespace

TEST(PeerConnectionThroughServer, SixChannelsOpenOverRealSignalingWithTheServersStun) {
    quorvin::test::ServerProcess server;
    quorvin::test::ServerProcess::Options options;
    options.stun = true;
    ASSERT_TRUE(server.start(options));
    ASSERT_NE(server.stunPort(), 0);
    quorvin::rtc::Configuration config = quorvin::test::loopbackConfiguration();
    config.iceServers = {"stun:127.0.0.1:" + std::to_string(server.stunPort())};
    // Set before either manager is built, so that both gather candidates with this server's STUN
    // port.
    DataChannelManager::overrideIceConfiguration(config);

    quorvin::test::Recorder rec;
    auto hostDc = std::make_unique<DataChannelManager>(true);
    auto viewerDc = std::make_unique<DataChannelManager>(false);
    quorvin::test::recordAll(*hostDc, "host", rec);
    quorvin::test::recordAll(*viewerDc, "viewer", rec);

    // Empty until the host receives the connection request. The host's callbacks below capture it
    // by reference and read it when they run, so it must be filled in before hostDc->init() starts
    // the offer.
    std::string rid;
    Peer host = makePeer(server.url(), {"open", "device-registered", "room-created", "connection-request", "peer-joined"});
    Peer viewer = makePeer(server.url(), {"open", "room-joined", "waiting-approval", "connection-approved"});

    // Signaling handlers run on each client's own thread.
    host.client->on("answer", [&](const json& m) { hostDc->handleAnswer(m.value("sdp", "")); });
    // The message's "candidate" is itself an object, whose own "candidate" field holds the
    // candidate line and "sdpMid" its media section.
    host.client->on("ice-candidate", [&](const json& m) {
        const json& c = m["candidate"];
        hostDc->addIceCandidate(c.value("candidate", ""), c.value("sdpMid", ""));
    });
    viewer.client->on("offer", [&](const json& m) { viewerDc->handleOffer(m.value("sdp", "")); });
    viewer.client->on("ice-candidate", [&](const json& m) {
        const json& c = m["candidate"];
        viewerDc->addIceCandidate(c.value("candidate", ""), c.value("sdpMid", ""));
    });
    hostDc->onLocalSdp = [&](const std::string& sdp) { host.client->sendOffer(sdp, rid); };
    // The manager hands over the candidate as JSON text; it is parsed so that it travels as an
    // object, the form the receiving handler reads.
    hostDc->onLocalIceCandidate = [&](const std::string& text) { host.client->sendIceCandidate(json::parse(text), rid); };
    viewerDc->onLocalSdp = [&](const std::string& sdp) { viewer.client->sendAnswer(sdp); };
    viewerDc->onLocalIceCandidate = [&](const std::string& text) {
        viewer.client->sendIceCandidate(json::parse(text), "");
    };

    host.client->connect();
    ASSERT_TRUE(arrived(host.rec->waitFor("open")));
    host.client->registerDevice("device-pc-host", "PC Host");
    json reg = host.rec->waitFor("device-registered");
    ASSERT_TRUE(arrived(reg));
    const std::string code = reg["code"];
    host.client->createRoom(code, "", "en", "PC Host", "");
    ASSERT_TRUE(arrived(host.rec->waitFor("room-created")));

    viewer.client->connect();
    ASSERT_TRUE(arrived(viewer.rec->waitFor("open")));
    // Joining takes two calls: this one, without a request id, raises the connection request at
    // the host, and the one after approval passes the approved id and brings "peer-joined".
    viewer.client->joinRoom(code, "Vera", false, "", "", "111222333");
    json request = host.rec->waitFor("connection-request");
    ASSERT_TRUE(arrived(request));
    rid = request["requestId"];
    host.client->approveConnection(rid);
    ASSERT_TRUE(arrived(viewer.rec->waitFor("connection-approved")));
    // The viewer's manager must be ready before the second join, because "peer-joined" is what
    // lets the host start and send its offer.
    viewerDc->init();
    viewer.client->joinRoom(code, "Vera", true, rid, "", "111222333");
    ASSERT_TRUE(arrived(host.rec->waitFor("peer-joined")));
    hostDc->init();

    // Waits for six opens on each side, since one end of a channel can open before the other.
    ASSERT_TRUE(rec.waitFor([](const auto& ev) {
        return quorvin::test::opensOf(ev, "host").size() >= 6 && quorvin::test::opensOf(ev, "viewer").size() >= 6;
    }));
    hostDc->sendMessage({{"type", "host-capabilities"}});
    viewerDc->sendControlMessage({{"type", "viewer-capabilities"}});
    EXPECT_TRUE(rec.waitForEvent(R"(viewer:input-msg:{"type":"host-capabilities"})"));
    EXPECT_TRUE(rec.waitForEvent(R"(host:control-msg:{"type":"viewer-capabilities"})"));
    EXPECT_EQ(hostDc->remoteAddress().rfind("127.0.0.1:", 0), 0u);

    // The managers close before the clients disconnect, as their callbacks send through those
    // clients.
    hostDc->close();
    viewerDc->close();
    host.client->disconnect();
    viewer.client->disconnect();
    // The override is static and outlasts this test, so the configuration naming this test's own
    // server is replaced.
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
}
