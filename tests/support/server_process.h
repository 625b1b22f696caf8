// Starts the local signaling server (quorvin-server) for a test on 127.0.0.1 and stops it.
//
//   quorvin::test::ServerProcess server;
//   ASSERT_TRUE(server.start());             // any free port
//   client = std::make_unique<SignalingClient>(server.url());   // "ws://127.0.0.1:PORT"
//
// The server prints "listening 127.0.0.1:PORT" on stdout once it accepts connections (and,
// with --stun-port, "stun 127.0.0.1:PORT" before it); start() waits for that line, so the
// server is ready when it returns. Its log goes to stderr only when QUORVIN_TEST_SERVER_LOG is
// set. The binary is QUORVIN_BINARY_DIR "/server/quorvin-server".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::test {

class ServerProcess {
public:
    struct Options {
        uint16_t port = 0;                   // 0: a free port chosen by the server
        std::vector<std::string> extraArgs;  // e.g. {"--state", file}, {"--cert", c, "--key", k}
        bool stun = false;                   // also start its STUN responder on a free UDP port
        bool relay = false;                  // also start its UDP relay on a free port
    };

    ServerProcess() = default;
    ~ServerProcess();  // stop()
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and waits (at most 60 s: a sanitised build on a loaded machine starts
    // slowly) until it listens. False when it could not.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    // SIGTERM, up to 5 s for it to exit, then SIGKILL. Safe when not running.
    void stop();
    // SIGKILL at once, as a crash would (for resumption tests); the port may be reused by a
    // later start({.port = port()}).
    void kill();

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    uint16_t stunPort() const { return stunPort_; }  // 0 unless started with stun
    uint16_t relayPort() const { return relayPort_; }  // 0 unless started with relay
    // "ws://127.0.0.1:PORT" ("wss://…" when started with --cert/--key; `host` replaces the
    // address, e.g. "localhost" to match a certificate's name).
    std::string url(const std::string& host = "127.0.0.1") const;

private:
    void reap(int graceMs);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t stunPort_ = 0;
    uint16_t relayPort_ = 0;
    bool secure_ = false;
};

}  // namespace quorvin::test
