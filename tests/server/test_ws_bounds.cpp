// The listener's bounds on connections, with a WsServer in this process on 127.0.0.1 and raw
// clients: how many connections one address may hold open, and how long a frame (and its
// message) may take once its first byte arrived.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/ws_server.h"
#include "support/raw_ws_client.h"

namespace {

using namespace quorvin::test::raw_ws;
using quorvin::server::HubOptions;
using quorvin::server::WsServer;
using quorvin::server::WsServerOptions;
using quorvin::test::signaling_net::writeAll;

// A WsServer serving on a thread of its own while the object lives.
class ServerThread {
public:
    explicit ServerThread(WsServerOptions options) : server_(std::move(options), HubOptions{}) {
        started_ = server_.start(error_);
        if (started_) thread_ = std::thread([this] { server_.run(); });
    }
    ~ServerThread() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return server_.port(); }

private:
    WsServer server_;
    std::string error_;
    bool started_ = false;
    std::thread thread_;
};

// A client socket, closed with the object.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool sendBytes(const Socket& s, const std::string& bytes) { return writeAll(s.fd(), bytes.data(), bytes.size()); }

// Waits until the server ends the connection (false after a generous bound).
bool serverCloses(const Socket& s) { return eventually([&] { return closedByPeer(s.fd(), 100); }); }

// An upgraded connection from 127.0.0.1, retried while the server still refuses it, as it does
// until it has seen earlier connections end.
Socket servedConnection(uint16_t port) {
    Socket s;
    eventually([&] {
        s = Socket(openUpgradedSocket(port));
        return s.ok() && upgraded(s.fd());
    });
    return s;
}

constexpr size_t kCap = 3;

WsServerOptions cappedOptions() {
    WsServerOptions o;
    o.maxConnectionsPerSource = kCap;
    o.maxFrameBytes = 4096;
    o.frameDeadlineMs = 300;
    return o;
}

}  // namespace

TEST(WsServerBounds, OneAddressHoldsNoMoreConnectionsThanItsCap) {
    ServerThread server(cappedOptions());
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<Socket> held;
    for (size_t i = 0; i < kCap; ++i) {
        held.emplace_back(openUpgradedSocket(server.port()));
        ASSERT_TRUE(held.back().ok());
        ASSERT_TRUE(upgraded(held.back().fd())) << i;
    }
    Socket over(openUpgradedSocket(server.port()));
    ASSERT_TRUE(over.ok());
    EXPECT_FALSE(upgraded(over.fd())) << "one more from 127.0.0.1 is closed";

    Socket other(openUpgradedSocket(server.port(), "127.0.0.2"));
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(upgraded(other.fd())) << "another address has a cap of its own";
    EXPECT_TRUE(answers(other.fd()));
    for (const Socket& s : held) EXPECT_TRUE(answers(s.fd())) << "those within the cap are served";
}

TEST(WsServerBounds, AConnectionGivesItsPlaceBackHoweverItEnds) {
    const std::string notUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Ending {
        const char* name;
        std::function<Socket(uint16_t port)> begin;
        std::function<bool(Socket&)> end;  // false: the connection did not end that way
    };
    const auto upgradedSocket = [](uint16_t port) {
        Socket s(openUpgradedSocket(port));
        return s.ok() && upgraded(s.fd()) ? std::move(s) : Socket();
    };
    const auto closeOwn = [](Socket& s) {
        s.reset();
        return true;
    };
    const Ending endings[] = {
        {"the client closes its socket", upgradedSocket, closeOwn},
        {"the client closes before asking for a WebSocket", [](uint16_t port) { return Socket(connectTo(port)); },
         closeOwn},
        {"the client sends a close frame", upgradedSocket,
         [](Socket& s) { return sendBytes(s, clientFrame(kClose, std::string("\x03\xe8", 2))) && serverCloses(s); }},
        {"the server declines a request that is no upgrade",
         [&](uint16_t port) {
             Socket s(connectTo(port));
             return s.ok() && sendBytes(s, notUpgrade) ? std::move(s) : Socket();
         },
         serverCloses},
        {"the server drops a frame above its limit", upgradedSocket,
         [](Socket& s) {
             // The header is enough: the frame says it is twice the limit.
             return sendBytes(s, clientFrame(kText, std::string(8192, 'x')).substr(0, 8)) && serverCloses(s);
         }},
        {"the server drops a frame that stalls", upgradedSocket,
         [](Socket& s) {
             // A 100-byte frame of which three bytes come.
             return sendBytes(s, clientFrame(kText, std::string(100, 'x')).substr(0, 9)) && serverCloses(s);
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        ServerThread server(cappedOptions());
        ASSERT_TRUE(server.started()) << server.error();
        std::vector<Socket> first;
        for (size_t i = 0; i < kCap; ++i) {
            first.push_back(e.begin(server.port()));
            ASSERT_TRUE(first.back().ok()) << i;
        }
        for (Socket& s : first) ASSERT_TRUE(e.end(s));
        first.clear();

        // All their places are free again, and no more than those.
        std::vector<Socket> again;
        for (size_t i = 0; i < kCap; ++i) {
            again.push_back(servedConnection(server.port()));
            ASSERT_TRUE(again.back().ok()) << "place " << i << " is not given back";
        }
        Socket over(openUpgradedSocket(server.port()));
        ASSERT_TRUE(over.ok());
        EXPECT_FALSE(upgraded(over.fd())) << "a place was given back twice";
        for (const Socket& s : again) EXPECT_TRUE(answers(s.fd()));
    }
}

TEST(WsServerBounds, AFrameThatTricklesIsDroppedAtItsDeadline) {
    const std::string longFrame = clientFrame(kText, std::string(1000, 'x'));  // 8-byte header
    std::string emptyParts = clientFrame(kTextPart, "");
    for (int i = 0; i < 1000; ++i) emptyParts += clientFrame(kContinued, "");
    struct Trickle {
        const char* name;
        std::string start;                       // sent at once after the upgrade
        std::function<std::string(size_t)> next; // then one of these per tick, until the server closes
    };
    const Trickle trickles[] = {
        {"a byte of payload at a time", longFrame.substr(0, 8),
         [&](size_t tick) { return longFrame.substr(8 + tick % 1000, 1); }},
        // The stream reports nothing for empty frames: only their bytes arriving show a message
        // under way.
        {"a message of empty frames a byte at a time", "",
         [&](size_t tick) { return emptyParts.substr(tick % emptyParts.size(), 1); }},
        {"whole frames of a message that never ends", clientFrame(kTextPart, "x"),
         [](size_t) { return clientFrame(kContinued, "x"); }},
        {"pings between the frames of a message", clientFrame(kTextPart, "x"),
         [](size_t tick) { return tick % 2 ? clientFrame(kContinued, "x") : clientFrame(kPing, ""); }},
    };
    for (const Trickle& t : trickles) {
        SCOPED_TRACE(t.name);
        WsServerOptions options;
        options.frameDeadlineMs = 300;
        options.idleTimeoutMs = 600'000;
        ServerThread server(options);
        ASSERT_TRUE(server.started()) << server.error();

        // A client that talks normally, and has pinged the server before the trickle begins:
        // the ping armed its deadline too, and the pong that followed must have disarmed it.
        Socket normal(openUpgradedSocket(server.port()));
        ASSERT_TRUE(normal.ok());
        ASSERT_TRUE(upgraded(normal.fd()));
        ASSERT_TRUE(answers(normal.fd()));
        ASSERT_TRUE(sendBytes(normal, clientFrame(kPing, "p")));
        std::string pong;
        ASSERT_EQ(readFrame(normal.fd(), pong), 0x8a);

        Socket slow(openUpgradedSocket(server.port()));
        ASSERT_TRUE(slow.ok());
        ASSERT_TRUE(upgraded(slow.fd()));
        ASSERT_TRUE(t.start.empty() || sendBytes(slow, t.start));
        // A tick ends when the server sent something or ~100 ms passed, whichever is first.
        bool closed = false;
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (size_t tick = 0; !closed && std::chrono::steady_clock::now() < bound; ++tick) {
            closed = !sendBytes(slow, t.next(tick)) || closedByPeer(slow.fd(), 100);
        }
        EXPECT_TRUE(closed) << "the server keeps a connection whose message does not complete";
        // Its deadline was armed after the normal client's ping: had that one been armed and
        // left, it would have passed first.
        EXPECT_TRUE(answers(normal.fd())) << "the client that talks normally is served";
    }
}

namespace {

// Sends one JSON message as a text frame.
bool sendJson(const Socket& s, const nlohmann::json& m) { return sendBytes(s, clientFrame(kText, m.dump())); }

// The next text message from the server (its frames put together), or a discarded value when
// the connection ended.
nlohmann::json nextJson(const Socket& s, size_t* bytes = nullptr) {
    std::string message;
    bool inText = false;
    for (;;) {
        std::string payload;
        const int first = readFrame(s.fd(), payload);
        if (first < 0) return nlohmann::json(nlohmann::json::value_t::discarded);
        if (bytes) *bytes += payload.size();
        const int opcode = first & 0x0f;
        if (opcode == 0x1 || (opcode == 0x0 && inText)) {
            message += payload;
            inText = true;
            if (first & 0x80) return nlohmann::json::parse(message, nullptr, false);
        }
    }
}

}  // namespace

TEST(WsServerBounds, AJoinLeaveLoopWithLargePicturesLeavesAHostThatDoesNotReadConnected) {
    WsServerOptions options;
    options.port = 0;
    // The host here reads nothing, so it answers no keep-alive ping either; on a loaded machine
    // the loop outlasts the idle timeout, which would end the host for a reason not under test.
    options.idleTimeoutMs = 600'000;
    ServerThread server(options);
    ASSERT_TRUE(server.started()) << server.error();
    Socket host(openUpgradedSocket(server.port()));
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(upgraded(host.fd()));
    ASSERT_TRUE(sendJson(host, {{"type", "register-device"}, {"deviceId", "quiet-host"}}));
    const nlohmann::json registered = nextJson(host);
    ASSERT_EQ(registered["type"], "device-registered");
    const std::string code = registered["code"];
    ASSERT_TRUE(sendJson(host, {{"type", "create-room"}, {"code", code}, {"hostName", "H"}}));
    ASSERT_EQ(nextJson(host)["type"], "room-created");

    // The host reads nothing now, while viewers from many addresses join with a large picture
    // and leave again, far more of it than the host's queue holds.
    const std::string picture(700'000, 'P');
    for (int i = 0; i < 60; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        Socket viewer(openUpgradedSocket(server.port(), from.c_str()));
        ASSERT_TRUE(viewer.ok());
        ASSERT_TRUE(upgraded(viewer.fd())) << i;
        ASSERT_TRUE(sendJson(viewer, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"},
                                      {"skipApproval", false}, {"viewerAvatar", picture}}));
        const nlohmann::json answer = nextJson(viewer);
        ASSERT_TRUE(answer.is_object()) << i;
        ASSERT_TRUE(sendJson(viewer, {{"type", "leave-room"}}));
    }

    // Still connected: it reads what waited for it and then the answer to a question of its own.
    ASSERT_TRUE(sendJson(host, {{"type", "query-presence"}, {"codes", {code}}}));
    size_t bytes = 0;
    nlohmann::json m;
    do {
        m = nextJson(host, &bytes);
        ASSERT_FALSE(m.is_discarded()) << "the server dropped the host after " << bytes << " bytes";
    } while (m["type"] != "presence-result");
    EXPECT_EQ(m["presence"][code], true);
    EXPECT_LT(bytes, 60 * picture.size() / 2) << "most pictures never went into the host's queue";
}
