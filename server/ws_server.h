// The network side of the signaling server: a WebSocket listener (ws:// or, with a certificate
// and key, wss://) that feeds every connection's text messages to one SignalingHub on a single
// I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http_endpoints.h"
#include "server/signaling_hub.h"

namespace quorvin::server {

struct WsServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::string certFile, keyFile;  // both set: wss://
    // TLS and WebSocket handshakes (and the closing handshake) must finish within this.
    int handshakeTimeoutMs = 10'000;
    // A client silent this long (no answer to the server's pings either) is dropped.
    int idleTimeoutMs = 60'000;
    // Frames above this close the connection; between the hub's limit and this the hub
    // answers with an "error" and the connection stays.
    size_t maxFrameBytes = 2u << 20;
    // Bytes queued for a client that does not read; beyond this the client is dropped.
    size_t maxQueuedBytes = 8u << 20;
    // Open connections from one address (IPv6: one /64, see sourceKey); one more is closed as
    // soon as it is accepted.
    size_t maxConnectionsPerSource = 64;
    // Once a frame's first byte arrived, the frame, and the message it belongs to, must be
    // complete within this; a client that trickles is dropped. Every received byte restarts
    // the idle time-out, so that one alone would let a byte every few seconds hold the
    // connection (and its partial message) forever. 0: no deadline.
    int frameDeadlineMs = 10'000;
    // Plain HTTP requests on the same port (anything but a WebSocket upgrade); without a
    // handler they get 404. Bodies above the limit get 413.
    HttpHandler http;
    size_t maxHttpBodyBytes = 8u << 20;
};

// start() and port() from the owning thread; run() on the thread that becomes the I/O thread;
// stop() from any thread (signal handlers post it).
class WsServer {
public:
    WsServer(WsServerOptions options, HubOptions hubOptions);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Loads the hub's state and binds; false with `error` set on failure.
    bool start(std::string& error);
    uint16_t port() const;
    bool secure() const;
    // Serves until stop(); SIGINT and SIGTERM stop it as well.
    void run();
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvin::server
