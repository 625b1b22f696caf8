// Real quorvin-server processes on 127.0.0.1 with real SignalingClients: a host and a viewer
// meet, passwords and their limit, resumption across a server restart, wss with a private CA,
// and malformed input over the wire.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "base/clock.h"
#include "signaling/signaling_client.h"
#include "signaling/test_signaling_net.h"
#include "signaling/websocket.h"
#include "support/raw_ws_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::test::signaling_net::arrived;
using quorvin::test::signaling_net::Recorder;
using quorvin::test::ServerProcess;
using quorvin::test::raw_ws::eventually;
using quorvin::test::raw_ws::openUpgradedSocket;

namespace {

// Runs real server processes and drives them through clients whose events a Recorder collects.
// makePeer connects a client with its Recorder attached, registerHost takes a host as far as an
// open room, and the tests then alternate client calls with waits for the events they cause. Where
// a call has no reply to wait for, a presence query sent after it on the same connection serves as
// a barrier. The resumption tests hold a manual clock, so a client retries only when the test
// advances it. LimitedServer starts the server by hand to give it a small descriptor limit.
const std::initializer_list<const char*> kHostEvents = {
    "open",        "device-registered", "room-created", "presence-result",   "connection-request",
    "pending-resolved", "pending-cancelled", "peer-joined",  "answer",            "ice-candidate",
    "peer-disconnected", "error",        "reconnecting", "reconnect-failed",  "disconnected",
    "reconnected"};
// This list has no "reconnected", so the outage test recognises a viewer's resumption by its
// unchanged session id and the approval that reaches it.
const std::initializer_list<const char*> kViewerEvents = {
    "open",  "room-joined", "waiting-approval", "password-required", "password-rejected", "connection-approved",
    "connection-rejected", "offer", "ice-candidate", "peer-disconnected", "session-expired", "error",
    "reconnecting", "reconnect-failed", "disconnected"};

// Members are destroyed in reverse order, so the client goes before the Recorder built on it; keep
// this order. Both are held by pointer, so moving a Peer leaves the two objects at their
// addresses.
struct Peer {
    std::unique_ptr<Recorder> rec;
    std::unique_ptr<SignalingClient> client;
};

// The CA file and the Recorder are set before connect(), so the handshake uses that CA and an
// early "open" is not missed. An empty caFile leaves the client's default trust in place.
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
    // Each step waits for the server's answer before the next, because createRoom needs the code
    // that arrives with "device-registered". A wait that fails at any step ends in an empty code,
    // which callers can test.
    if (!arrived(host.rec->waitFor("open"))) return {};
    host.client->registerDevice(deviceId, "Test Host");
    json reg = host.rec->waitFor("device-registered");
    if (!arrived(reg)) return {};
    const std::string code = reg["code"];
    host.client->createRoom(code, passwordHash, "en", "Test Host", "");
    if (!arrived(host.rec->waitFor("room-created"))) return {};
    return code;
}

// std::system returns the shell's wait status, which is 0 only for a normal exit with status 0.
// The redirection is appended to the text, so cmd should be a single command; in a list it would
// silence only the last one.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A quorvin-server child that may open at most `maxFds` descriptors, logging to a file.
class LimitedServer {
public:
    LimitedServer() = default;
    LimitedServer(const LimitedServer&) = delete;
    LimitedServer& operator=(const LimitedServer&) = delete;
    ~LimitedServer() {
        // The check matters because kill() with pid -1, the value before a fork and after a failed
        // one, would signal every process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Reaps the child so that no zombie stays behind; the wait ends because SIGKILL cannot be
        // caught.
        waitpid(pid_, &status, 0);
    }

    // Forks the server with port 0, so the system picks a free one, and learns the number from the
    // line the server prints on standard output. It gives up after 30 seconds.
    bool start(rlim_t maxFds, const std::string& logPath) {
        int out[2];
        // Close-on-exec keeps the pipe and log originals out of the server, where they would use
        // up part of its small descriptor allowance. The copies dup2 makes do not carry the flag
        // and stay open.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) return false;
        std::string bin = QUORVIN_BINARY_DIR "/server/quorvin-server";
        std::string host = "--host", addr = "127.0.0.1", portArg = "--port", zero = "0";
        // The arguments are built before fork(), since a child forked from a threaded process
        // should not allocate memory before exec.
        char* argv[] = {bin.data(), host.data(), addr.data(), portArg.data(), zero.data(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // The limit is set in the child, so the test itself can still open more sockets than
            // the server. Soft and hard limit are equal, which keeps an unprivileged server from
            // raising its own.
            const rlimit lim{maxFds, maxFds};
            setrlimit(RLIMIT_NOFILE, &lim);
            dup2(out[1], STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            execv(argv[0], argv);
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        ::close(out[1]);
        ::close(log);
        if (pid_ < 0) {
            ::close(out[0]);
            return false;
        }
        std::string buffer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // The short timeout brings the loop back to its deadline check even when the server
            // prints nothing.
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[256];
            ssize_t n = read(out[0], chunk, sizeof(chunk));
            // The parent has closed its own write end, so a server that exits early gives end of
            // file here, and start() fails at once instead of waiting out the 30 seconds.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            std::smatch m;
            if (std::regex_search(buffer, m, std::regex("listening 127\\.0\\.0\\.1:(\\d+)\n")))
                port_ = static_cast<uint16_t>(std::stoi(m[1]));
        }
        ::close(out[0]);
        // On false after a successful fork, pid_ is still set and the destructor ends the child.
        return port_ != 0;
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace

// Walks one host and one viewer through the whole exchange: request, approval, join, offer,
// answer, candidates, presence and leaving. Each wait confirms a step before the next one depends
// on it.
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
    // This id stands for the viewer from here on: the host approves it and addresses its offer and
    // candidate to it, and the server reports it back as fromViewerId and viewerId.
    const std::string rid = request["requestId"];
    EXPECT_EQ(request["viewerName"], "Vera");
    EXPECT_EQ(request["viewerCode"], "111222333");
    EXPECT_EQ(request["viewerIp"], "127.0.0.1");

    host.client->approveConnection(rid);
    json approved = viewer.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(approved));
    EXPECT_EQ(approved["requestId"], rid);
    // The second join passes true and the approved id, where the first passed false and none. Only
    // this one brings "peer-joined" to the host.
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
    // The viewer named no sender; the server adds fromViewerId. Comparing the whole object also
    // catches any extra field.
    EXPECT_EQ(answer, json({{"type", "answer"}, {"sdp", "v=0 answer"}, {"fromViewerId", rid}}));
    const json cand = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMid", "application0"}};
    viewer.client->sendIceCandidate(cand, "");
    json hc = host.rec->waitFor("ice-candidate");
    ASSERT_TRUE(arrived(hc));
    EXPECT_EQ(hc["candidate"], cand);
    EXPECT_EQ(hc["fromViewerId"], rid);
    // The host must name the viewer it means, while the viewer above passes an empty target.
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
    // Checked last, so it covers the whole exchange.
    EXPECT_EQ(host.rec->count("error"), 0);
}

// Runs one server with the responder and one without, so that a stunPort() of 0 is shown to mean
// none was started.
TEST(ServerEndToEnd, StartsItsStunResponderWhenAsked) {
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {}, .stun = true}));
    EXPECT_NE(server.stunPort(), 0);
    ServerProcess plain;
    ASSERT_TRUE(plain.start());
    EXPECT_EQ(plain.stunPort(), 0);
}

// The limit is reached by five wrong passwords; a second room then shows that it does not block
// the same address everywhere.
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
    for (int i = 0; i < 5; ++i) {
        viewer.client->sendPasswordAttempt("wrong");
        // Waiting for each rejection shows that all five guesses were judged, not refused by the
        // limit early.
        ASSERT_TRUE(arrived(viewer.rec->waitFor("password-rejected"))) << i;
    }
    // The sixth attempt carries the right password and must still be refused, otherwise guessing
    // could go on past the limit.
    viewer.client->sendPasswordAttempt("correct-hash");
    json limited = viewer.rec->waitFor("error");
    ASSERT_TRUE(arrived(limited));
    EXPECT_EQ(limited["reason"], "rate-limited");
    EXPECT_FALSE(viewer.client->sessionId().empty()) << "a refusal does not end the session";
    EXPECT_EQ(viewer.rec->count("connection-approved"), 0);
    // The host heard nothing of the guesses.
    host.client->queryPresence({code});
    // The answer follows anything the server sent this host earlier, so the zero below means no
    // request was sent, not that one is still on its way.
    ASSERT_TRUE(arrived(host.rec->waitFor("presence-result")));
    EXPECT_EQ(host.rec->count("connection-request"), 0);

    // A second viewer from elsewhere would not be limited, but every viewer here is 127.0.0.1:
    // a fresh room (new host password) is the other key of the limit.
    Peer host2 = makePeer(server.url(), kHostEvents);
    const std::string code2 = registerHost(host2, "device-host-pw2", "other-hash");
    Peer viewer2 = makePeer(server.url(), kViewerEvents);
    ASSERT_TRUE(arrived(viewer2.rec->waitFor("open")));
    viewer2.client->joinRoom(code2, "Walt", false, "", "", "");
    ASSERT_TRUE(arrived(viewer2.rec->waitFor("password-required")));
    viewer2.client->sendPasswordAttempt("other-hash");
    // The test never calls approveConnection on host2; the password alone settles the request.
    json ok = viewer2.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(ok));
    // The right password brings the request to the host, settled at once.
    json request = host2.rec->waitFor("connection-request");
    ASSERT_TRUE(arrived(request));
    EXPECT_EQ(request["requestId"], ok["requestId"]);
    EXPECT_EQ(request["viewerName"], "Walt");
    json resolved = host2.rec->waitFor("pending-resolved");
    ASSERT_TRUE(arrived(resolved));
    EXPECT_EQ(resolved["requestId"], ok["requestId"]);
}

// The server is killed and started again on the same port with the same state file, and the client
// must carry on with its old session and room.
TEST(ServerEndToEnd, ResumesAcrossAServerRestart) {
    quorvin::test::TempDir dir;
    const std::string state = dir / "state.json";
    // Declared before the server and the host, so the manual clock is in force when the client is
    // made and is destroyed after it.
    quorvin::platform::ScopedManualClock clock;
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {"--state", state}}));
    // Kept for the second start: the client retries the URL it was given, so a newly chosen port
    // would never be found.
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
    // The first retry is due after 1000 ms on the manual clock. Advancing only once the new server
    // listens makes attempt 1 succeed; done earlier, it would find nothing listening.
    clock->advanceMs(1000);
    json resumed = host.rec->waitFor("reconnected");
    ASSERT_TRUE(arrived(resumed));
    EXPECT_EQ(resumed, json({{"type", "reconnected"}, {"role", "host"}, {"code", code}}));
    EXPECT_TRUE(host.client->isConnected());
    EXPECT_FALSE(host.client->isReconnecting());
    EXPECT_EQ(host.client->sessionId(), sid);
    EXPECT_EQ(host.client->roomCode(), code);
    // A resumption is reported as "reconnected", not as a second "open".
    EXPECT_EQ(host.rec->count("open"), 1);
    host.client->queryPresence({code});
    json presence = host.rec->waitFor("presence-result");
    ASSERT_TRUE(arrived(presence));
    EXPECT_EQ(presence["presence"][code], true) << "the resumed host is reachable again";
}

// Only the viewer goes through the proxy, so its link can be cut while the server and the host
// stay connected.
TEST(ServerEndToEnd, AViewerResumesAfterALinkOutageAndGetsWhatItMissed) {
    quorvin::platform::ScopedManualClock clock;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-outage");
    ASSERT_FALSE(code.empty());
    quorvin::test::signaling_net::ConnectProxy proxy;
    // Built by hand because makePeer connects at once, and the proxy has to be set before that.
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
    // Until now the clock stood still and the viewer could not return, so the approval was handled
    // in its absence. Only a queue on the server can deliver it after this step.
    clock->advanceMs(1000);
    json approved = viewer.rec->waitFor("connection-approved");
    ASSERT_TRUE(arrived(approved)) << "queued for the session and delivered on resumption";
    EXPECT_EQ(approved["requestId"], rid);
    EXPECT_EQ(viewer.client->sessionId(), viewerSession);
    EXPECT_EQ(viewer.client->role(), "viewer");
    EXPECT_EQ(viewer.rec->count("open"), 1);
    // One target is the first connection, the other the resumption.
    EXPECT_EQ(proxy.targets().size(), 2u) << "the resumption went through the proxy too";
    // The id approved during the outage is accepted from the resumed session.
    viewer.client->joinRoom(code, "Vera", true, rid, "", "");
    EXPECT_TRUE(arrived(host.rec->waitFor("peer-joined")));
}

// Follows the restart test, but the second server is told that sessions live 0 ms, so the stored
// one has expired when the client asks for it.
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
    // After a final refusal the client forgets both session and room, so nothing stale is offered
    // again.
    EXPECT_EQ(host.client->sessionId(), "");
    EXPECT_EQ(host.client->roomCode(), "");
}

// Uses a bare WebSocket, since this test has to send text that is not a valid message. Two bad
// messages must each get an error on a connection that stays open; a far larger one closes it.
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
    // The predicate compares with >=, so replies that came before the call count too and the wait
    // cannot miss them.
    auto waitCount = [&](size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= n; });
    };
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return open.load(); }));
    }
    ASSERT_TRUE(ws.send("{{{ not json"));
    // 1,500,000 bytes is over the size the server accepts for a message but below the hard limit,
    // so it is answered with an error. The 3 << 20 = 3,145,728 bytes sent later exceed that limit
    // as well.
    ASSERT_TRUE(ws.send(std::string(1'500'000, ' ')));
    // A valid message after the two bad ones shows that the connection still works.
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

// Makes a private CA and two server certificates with openssl, then checks that a client opens
// only when it trusts the issuer and the certificate covers the host in the URL.
TEST(ServerEndToEnd, WssVerifiesCertificateAndName) {
    quorvin::test::TempDir dir;
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_TRUE(run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=QuorvinTestCA"));
    auto issue = [&](const std::string& name, const std::string& san) {
        // The temporary stream is closed at the end of this statement, so the extension file is
        // complete before openssl reads it.
        std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        return run("openssl req" + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    };
    ASSERT_TRUE(issue("good", "DNS:localhost,IP:127.0.0.1"));
    // Signed by the same CA as "good", so a refusal of this server can only come from the name.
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
    // Each refused case differs from the first in one respect: the third leaves out the CA, the
    // fourth meets the other certificate.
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
            // The refusal has to come during the handshake; an "open" followed by a disconnect
            // would mean the client had accepted the certificate.
            EXPECT_EQ(p.rec->count("open"), 0) << c.name;
        }
    }
}

// Holds 120 connections against a server limited to 64 descriptors, reads from its log how often
// it retried accept, then frees them and expects normal service.
TEST(ServerEndToEnd, OutOfDescriptorsTheListenerBacksOffAndRecovers) {
    quorvin::test::TempDir dir;
    const std::string logPath = dir / "server.log";
    LimitedServer server;
    ASSERT_TRUE(server.start(64, logPath));
    // One client that drops its socket first: the sanitizers check a type the first time it is
    // used and need a descriptor to do so, which the server will not have once it ran out.
    const int first = openUpgradedSocket(server.port());
    ASSERT_GE(first, 0);
    ::close(first);
    // Waits until the server has logged the close, so this first connection is fully handled
    // before the flood begins.
    ASSERT_TRUE(eventually([&] { return quorvin::test::readText(logPath).find("closed (") != std::string::npos; }));
    // More connections than the server has descriptors: the rest wait in the listen backlog,
    // and every accept fails until some are freed.
    std::vector<int> sockets;
    for (int i = 0; i < 120; ++i) {
        const int fd = openUpgradedSocket(server.port());
        // Connecting succeeds even beyond the server's limit, because the kernel completes the TCP
        // handshake for a listening socket before accept is called.
        ASSERT_GE(fd, 0) << i;
        sockets.push_back(fd);
    }
    auto failures = [&](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) ++n;
        return n;
    };
    // Two reports of the failure: the second one counts the retries left out in between. A
    // server that spins fills its log instead (stop looking once it is that large).
    std::string log;
    ASSERT_TRUE(eventually([&] {
        log = quorvin::test::readText(logPath);
        return failures(log) >= 2 || log.size() > (1u << 20);
    }));
    // A log that ended the wait by passing 1 MiB fails here, as the bound is 65,536 bytes.
    ASSERT_LT(log.size(), 64u * 1024) << "the failures are not logged one by one";
    std::vector<unsigned long> skipped;
    for (size_t at = log.find("accept failed"); at != std::string::npos; at = log.find("accept failed", at + 1)) {
        // If the last line has no newline yet, npos - at is still a huge length and substr takes
        // all that remains.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t open = line.find('(');
        ASSERT_NE(open, std::string::npos) << line;
        // strtoul stops at the first character that is not a digit, so "(9 more not logged" yields
        // 9.
        skipped.push_back(std::strtoul(line.c_str() + open + 1, nullptr, 10));
        EXPECT_NE(line.find("more not logged"), std::string::npos) << line;
    }
    ASSERT_GE(skipped.size(), 2u);
    // Nothing was left out before the first report, so its count is 0.
    EXPECT_EQ(skipped[0], 0u);
    // Retries are at least 100 ms apart: about ten in the second between the two reports.
    EXPECT_LE(skipped[1], 50u) << log;

    for (int fd : sockets) ::close(fd);
    // Descriptors free again: the server serves new clients.
    Peer host = makePeer(server.url(), kHostEvents);
    EXPECT_FALSE(registerHost(host, "after-exhaustion").empty()) << quorvin::test::readText(logPath).substr(0, 5000);
}

TEST(ServerEndToEnd, ChangesWaitingToBeWrittenReachTheStateFileOnShutdown) {
    quorvin::test::TempDir dir;
    const std::string state = dir / "state.json";
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {"--state", state}}));
    Peer host = makePeer(server.url(), kHostEvents);
    const std::string code = registerHost(host, "device-shutdown");
    ASSERT_FALSE(code.empty());
    host.client->updateLanguage("fi");
    // The language change brings no reply this test waits for; the presence answer shows that the
    // server got past it.
    host.client->queryPresence({code});
    ASSERT_TRUE(arrived(host.rec->waitFor("presence-result")));  // the change has been handled
    server.stop();  // SIGTERM
    // With exceptions off, a missing or broken file gives a discarded value, which fails the
    // is_object check instead of throwing.
    const json saved = json::parse(quorvin::test::readText(state), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    ASSERT_EQ(saved["rooms"].size(), 1u);
    EXPECT_EQ(saved["rooms"][0]["code"], code);
    EXPECT_EQ(saved["rooms"][0]["language"], "fi");
}

// Compares the help text for --stun-port with what the server does when given 0.
TEST(ServerEndToEnd, HelpSaysWhatStunPortZeroDoes) {
    FILE* p = popen(QUORVIN_BINARY_DIR "/server/quorvin-server --help 2>&1", "r");
    ASSERT_NE(p, nullptr);
    std::string help;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) help.append(buf, n);
    // pclose returns the wait status, so 0 means that the program exited normally with status 0.
    EXPECT_EQ(pclose(p), 0);
    const size_t at = help.find("  --stun-port");
    ASSERT_NE(at, std::string::npos) << help;
    const std::string line = help.substr(at, help.find('\n', at) - at);
    // For --port, 0 asks for any free port; here it turns the responder off, and the help must not
    // mix up the two.
    EXPECT_EQ(line.find("any free"), std::string::npos) << line;
    EXPECT_NE(line.find("0"), std::string::npos) << line;
    EXPECT_NE(line.find("no STUN"), std::string::npos) << line;
    // And that is what it does.
    ServerProcess server;
    ASSERT_TRUE(server.start({.port = 0, .extraArgs = {"--stun-port", "0"}}));
    EXPECT_EQ(server.stunPort(), 0);
}
