// Real quorvin-server processes on 127.0.0.1 with real SignalingClients: a host and a viewer
// meet, passwords and their limit, resumption across a server restart, wss with a private CA,
// and malformed input over the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/clock.h"
#include "signaling/signaling_client.h"
#include "signaling/test_signaling_net.h"
#include "signaling/websocket.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::test::signaling_net::arrived;
using quorvin::test::signaling_net::Recorder;
using quorvin::test::ServerProcess;

namespace {

const std::initializer_list<const char*> kHostEvents = {
    "open",        "device-registered", "room-created", "presence-result",   "connection-request",
    "pending-resolved", "pending-cancelled", "peer-joined",  "answer",            "ice-candidate",
    "peer-disconnected", "error",        "reconnecting", "reconnect-failed",  "disconnected",
    "reconnected"};
const std::initializer_list<const char*> kViewerEvents = {
    "open",  "room-joined", "waiting-approval", "password-required", "password-rejected", "connection-approved",
    "connection-rejected", "offer", "ice-candidate", "peer-disconnected", "session-expired", "error",
    "reconnecting", "reconnect-failed", "disconnected"};

struct Peer {
    std::unique_ptr<Recorder> rec;
    std::unique_ptr<SignalingClient> client;
};

Peer makePeer(const std::string& url, std::initializer_list<const char*> events, const std::string& caFile = "") {
    Peer p;
    p.client = std::make_unique<SignalingClient>(url);
    if (!caFile.empty()) p.client->setCaFile(caFile);
    p.rec = std::make_unique<Recorder>(*p.client, events);
    p.client->connect();
    return p;
}

// A host registered with a room; returns its code (empty on failure).
std::string registerHost(Peer& host, const std::string& deviceId, const std::string& passwordHash = "") {
    if (!arrived(host.rec->waitFor("open"))) return {};
    host.client->registerDevice(deviceId, "Test Host");
    json reg = host.rec->waitFor("device-registered");
    if (!arrived(reg)) return {};
    const std::string code = reg["code"];
    host.client->createRoom(code, passwordHash, "en", "Test Host", "");
    if (!arrived(host.rec->waitFor("room-created"))) return {};
    return code;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TEST(ServerEndToEnd, HostAndViewerMeet) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-host-1");
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(host.client->roomCode(), code);
    EXPECT_EQ(host.client->role(), "host");
    EXPECT_FALSE(host.client->sessionId().empty());

    Peer viewer = makePeer(server.url(), kViewerEvents);
    ASSERT_TRUE(arrived(viewer.rec->waitFor("open")));
    viewer.client->joinRoom(code, "Vera", false, "", "QVY=", "111222333");
    ASSERT_TRUE(arrived(viewer.rec->waitFor("room-joined")));
    EXPECT_EQ(viewer.client->role(), "viewer");
    json waiting = viewer.rec->waitFor("waiting-approval");
    ASSERT_TRUE(arrived(waiting));
    EXPECT_EQ(waiting["hostName"], "Test Host");
    json request = host.rec->waitFor("connection-request");
    ASSERT_TRUE(arrived(request));
    const std::string rid = request["requestId"];
    EXPECT_EQ(request["viewerName"], "Vera");
    EXPECT_EQ(request["viewerCode"], "111222333");
    EXPECT_EQ(request["viewerIp"], "127.0.0.1");

    host.client->approveConnection(rid);
    json approved = viewer.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(approved));
    EXPECT_EQ(approved["requestId"], rid);
    viewer.client->joinRoom(code, "Vera", true, rid, "", "111222333");
    json joined = host.rec->waitFor("peer-joined");
    ASSERT_TRUE(arrived(joined));
    EXPECT_EQ(joined["requestId"], rid);

    host.client->sendOffer("v=0 offer", rid);
    json offer = viewer.rec->waitFor("offer");
    ASSERT_TRUE(arrived(offer));
    EXPECT_EQ(offer["sdp"], "v=0 offer");
    viewer.client->sendAnswer("v=0 answer");
    json answer = host.rec->waitFor("answer");
    ASSERT_TRUE(arrived(answer));
    EXPECT_EQ(answer, json({{"type", "answer"}, {"sdp", "v=0 answer"}, {"fromViewerId", rid}}));
    const json cand = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", "application0"}};
    viewer.client->sendIceCandidate(cand, "");
    json hc = host.rec->waitFor("ice-candidate");
    ASSERT_TRUE(arrived(hc));
    EXPECT_EQ(hc["candidate"], cand);
    EXPECT_EQ(hc["fromViewerId"], rid);
    host.client->sendIceCandidate(cand, rid);
    json vc = viewer.rec->waitFor("ice-candidate");
    ASSERT_TRUE(arrived(vc));
    EXPECT_EQ(vc["candidate"], cand);

    host.client->queryPresence({code, "100000000"});
    json presence = host.rec->waitFor("presence-result");
    ASSERT_TRUE(arrived(presence));
    EXPECT_EQ(presence["presence"], json({{code, true}, {"100000000", false}}));

    viewer.client->disconnect();  // sends leave-room
    json gone = host.rec->waitFor("peer-disconnected");
    ASSERT_TRUE(arrived(gone));
    EXPECT_EQ(gone["requestId"], rid);
    EXPECT_EQ(gone["viewerId"], rid);
    EXPECT_EQ(host.rec->count("error"), 0);
}

TEST(ServerEndToEnd, StartsItsStunResponderWhenAsked) {
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {}, .stun = true}));
    EXPECT_NE(server.stunPort(), 0);
    ServerProcess plain;
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(plain.stunPort(), 0);
}

TEST(ServerEndToEnd, PasswordRightWrongAndLimited) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-host-pw", "correct-hash");
    ASSERT_FALSE(code.empty());

    Peer viewer = makePeer(server.url(), kViewerEvents);
    ASSERT_TRUE(arrived(viewer.rec->waitFor("open")));
    viewer.client->joinRoom(code, "Vera", false, "", "", "");
    ASSERT_TRUE(arrived(viewer.rec->waitFor("password-required")));
    const std::string rid = host.rec->waitFor("connection-request")["requestId"];
    for (int i = 0; i < 5; ++i) {
        viewer.client->sendPasswordAttempt("wrong");
        ASSERT_TRUE(arrived(viewer.rec->waitFor("password-rejected"))) << i;
    }
    viewer.client->sendPasswordAttempt("correct-hash");
    json limited = viewer.rec->waitFor("error");
    ASSERT_TRUE(arrived(limited));
    EXPECT_EQ(limited["reason"], "rate-limited");
    EXPECT_FALSE(viewer.client->sessionId().empty()) << "a refusal does not end the session";
    EXPECT_EQ(viewer.rec->count("connection-approved"), 0);

    // A second viewer from elsewhere would not be limited, but every viewer here is 127.0.0.1:
    // a fresh room (new host password) is the other key of the limit.
    Peer host2 = makePeer(server.url(), kHostEvents);
    const std::string code2 = registerHost(host2, "device-host-pw2", "other-hash");
    Peer viewer2 = makePeer(server.url(), kViewerEvents);
    ASSERT_TRUE(arrived(viewer2.rec->waitFor("open")));
    viewer2.client->joinRoom(code2, "Walt", false, "", "", "");
    ASSERT_TRUE(arrived(viewer2.rec->waitFor("password-required")));
    const std::string rid2 = host2.rec->waitFor("connection-request")["requestId"];
    viewer2.client->sendPasswordAttempt("other-hash");
    json ok = viewer2.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(ok));
    EXPECT_EQ(ok["requestId"], rid2);
    json resolved = host2.rec->waitFor("pending-resolved");
    ASSERT_TRUE(arrived(resolved));
    EXPECT_EQ(resolved["requestId"], rid2);
    (void)rid;
}

TEST(ServerEndToEnd, ResumesAcrossAServerRestart) {
    quorvin::test::TempDir dir;
    const std::string state = dir / "state.json";
    quorvin::platform::ScopedManualClock clock;
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {"--state", state}}));
    const uint16_t port = server.port();
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-resume");
    ASSERT_FALSE(code.empty());
    const std::string sid = host.client->sessionId();

    server.kill();
    json ev = host.rec->waitFor("reconnecting");
    ASSERT_TRUE(arrived(ev));
    EXPECT_EQ(ev, json({{"attempt", 1}, {"max", 10}}));
    ASSERT_TRUE(server.start({.port = port, .extraArgs = {"--state", state}}));
    clock->advanceMs(1000);
    json resumed = host.rec->waitFor("reconnected");
    ASSERT_TRUE(arrived(resumed));
    EXPECT_EQ(resumed, json({{"type", "reconnected"}, {"role", "host"}, {"code", code}}));
    EXPECT_TRUE(host.client->isConnected());
    EXPECT_FALSE(host.client->isReconnecting());
    EXPECT_EQ(host.client->sessionId(), sid);
    EXPECT_EQ(host.client->roomCode(), code);
    EXPECT_EQ(host.rec->count("open"), 1);
    host.client->queryPresence({code});
    json presence = host.rec->waitFor("presence-result");
    ASSERT_TRUE(arrived(presence));
    EXPECT_EQ(presence["presence"][code], true) << "the resumed host is reachable again";
}

TEST(ServerEndToEnd, AViewerResumesAfterALinkOutageAndGetsWhatItMissed) {
    quorvin::platform::ScopedManualClock clock;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-outage");
    ASSERT_FALSE(code.empty());
    quorvin::test::signaling_net::ConnectProxy proxy;
    Peer viewer;
    viewer.client = std::make_unique<SignalingClient>(server.url());
    viewer.client->setProxy("127.0.0.1", proxy.port());
    viewer.rec = std::make_unique<Recorder>(*viewer.client, kViewerEvents);
    viewer.client->connect();
    ASSERT_TRUE(arrived(viewer.rec->waitFor("open")));
    viewer.client->joinRoom(code, "Vera", false, "", "", "");
    ASSERT_TRUE(arrived(viewer.rec->waitFor("room-joined")));
    const std::string rid = host.rec->waitFor("connection-request")["requestId"];
    const std::string viewerSession = viewer.client->sessionId();

    proxy.cutAll();  // the viewer's link drops; the server keeps its session
    ASSERT_TRUE(arrived(viewer.rec->waitFor("reconnecting")));
    host.client->approveConnection(rid);  // sent while the viewer is away
    host.client->queryPresence({code});
    ASSERT_TRUE(arrived(host.rec->waitFor("presence-result")));  // the approval has been handled
    clock->advanceMs(1000);
    json approved = viewer.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(approved)) << "queued for the session and delivered on resumption";
    EXPECT_EQ(approved["requestId"], rid);
    EXPECT_EQ(viewer.client->sessionId(), viewerSession);
    EXPECT_EQ(viewer.client->role(), "viewer");
    EXPECT_EQ(viewer.rec->count("open"), 1);
    EXPECT_EQ(proxy.targets().size(), 2u) << "the resumption went through the proxy too";
    viewer.client->joinRoom(code, "Vera", true, rid, "", "");
    EXPECT_TRUE(arrived(host.rec->waitFor("peer-joined")));
}

TEST(ServerEndToEnd, ExpiredSessionFailsTheResumptionWithItsReason) {
    quorvin::test::TempDir dir;
    const std::string state = dir / "state.json";
    quorvin::platform::ScopedManualClock clock;
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {"--state", state}}));
    const uint16_t port = server.port();
    Peer host = makePeer(server.url(), kHostEvents);
    ASSERT_FALSE(registerHost(host, "device-expire").empty());
    server.kill();
    ASSERT_TRUE(arrived(host.rec->waitFor("reconnecting")));
    ASSERT_TRUE(server.start({.port = port, .extraArgs = {"--state", state, "--session-ttl-ms", "0"}}));
    clock->advanceMs(1000);
    json failed = host.rec->waitFor("reconnect-failed");
    ASSERT_TRUE(arrived(failed));
    EXPECT_EQ(failed, json({{"reason", "session-expired"}}));
    EXPECT_EQ(host.client->sessionId(), "");
    EXPECT_EQ(host.client->roomCode(), "");
}

TEST(ServerEndToEnd, MalformedAndOversizedInputIsRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> got;
    bool closed = false;
    quorvin::net::WebSocket ws;
    ws.onMessage([&](const std::string& t) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(json::parse(t));
        cv.notify_all();
    });
    ws.onClosed([&] {
        std::lock_guard<std::mutex> l(m);
        closed = true;
        cv.notify_all();
    });
    std::atomic<bool> open{false};
    ws.onOpen([&] {
        open = true;
        cv.notify_all();
    });
    ws.open(server.url());
    auto waitCount = [&](size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
    };
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return open.load(); }));
    }
    ASSERT_TRUE(ws.send("{{{ not json"));
    ASSERT_TRUE(ws.send(std::string(1'500'000, ' ')));
    ASSERT_TRUE(ws.send(R"({"type":"register-device","deviceId":"raw"})"));
    ASSERT_TRUE(waitCount(3));
    EXPECT_EQ(got[0]["reason"], "invalid-message");
    EXPECT_EQ(got[1]["reason"], "message-too-large");
    EXPECT_EQ(got[2]["type"], "device-registered");
    // A frame beyond the hard limit ends this connection, not the server.
    ASSERT_TRUE(ws.send(std::string(3u << 20, 'x')));
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return closed; }));
    }
    Peer again = makePeer(server.url(), kHostEvents);
    EXPECT_FALSE(registerHost(again, "after-abuse").empty());
}

TEST(ServerEndToEnd, WssVerifiesCertificateAndName) {
    quorvin::test::TempDir dir;
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_TRUE(run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=QuorvinTestCA"));
    auto issue = [&](const std::string& name, const std::string& san) {
        std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        return run("openssl req" + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    };
    ASSERT_TRUE(issue("good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(issue("wrong", "DNS:other.example"));

    ServerProcess good, wrong;
    ASSERT_TRUE(good.start({.port = 0, .extraArgs = {"--cert", d + "/good.pem", "--key", d + "/good.key"}}));
    ASSERT_TRUE(wrong.start({.port = 0, .extraArgs = {"--cert", d + "/wrong.pem", "--key", d + "/wrong.key"}}));
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
        bool opens;
    };
    const Case cases[] = {
        {"trusted, address in certificate", good.url(), d + "/ca.pem", true},
        {"trusted, name in certificate", good.url("localhost"), d + "/ca.pem", true},
        {"system store does not know the private CA", good.url(), "", false},
        {"trusted CA but another name", wrong.url(), d + "/ca.pem", false},
    };
    for (const auto& c : cases) {
        Peer p = makePeer(c.url, kHostEvents, c.ca);
        if (c.opens) {
            ASSERT_TRUE(arrived(p.rec->waitFor("open"))) << c.name;
            p.client->registerDevice(std::string("wss-") + c.name, "");
            EXPECT_TRUE(arrived(p.rec->waitFor("device-registered"))) << c.name;
        } else {
            EXPECT_TRUE(arrived(p.rec->waitFor("disconnected"))) << c.name;
            EXPECT_EQ(p.rec->count("open"), 0) << c.name;
        }
    }
}
