// A client WebSocket (ws:// and wss://, optionally through an HTTP CONNECT proxy) with the
// open, closed, error and message callbacks the signaling client is written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvin::net {

struct WebSocketConfiguration {
    // HTTP proxy reached with CONNECT; used only when the host is non-empty and the port not 0.
    std::string proxyHost;
    uint16_t proxyPort = 0;
    // PEM file of certificate authorities to trust for wss://. Empty: the system trust store
    // (OpenSSL's default paths). The server certificate and its host name are always checked.
    std::string caFile;
    // Resolve, TCP, proxy, TLS and WebSocket handshakes together; a server that accepts and
    // never answers fails the open after this long instead of hanging the socket forever.
    int connectTimeoutMs = 10000;
    // With no traffic for half this time a ping goes out; with nothing received for the whole
    // of it the connection counts as dead. Catches peers that vanish without a FIN.
    int idleTimeoutMs = 20000;
    // A requested close waits this long for the server's close frame, then drops the TCP link,
    // so closing (also at exit) never hangs on an unresponsive server.
    int closeTimeoutMs = 2000;
    // Incoming messages above this size fail the connection (avatars travel as ~700 KB text).
    size_t maxMessageSize = 4u << 20;
    // Outgoing bytes waiting to be written; send() refuses beyond it rather than grow forever.
    size_t maxPendingSendBytes = 16u << 20;
};

// One connection. Callbacks run on the socket's own I/O thread, one at a time; each is copied
// under the socket's mutex and called outside it, so a callback may call any method here
// (including close and the setters). Exceptions thrown by a callback are caught and logged.
// After the destructor starts no callback begins; one already running on the I/O thread is not
// waited for. All methods are thread-safe.
class WebSocket {
public:
    explicit WebSocket(WebSocketConfiguration config = {});
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting to "ws://host:port/path" or "wss://…" (host may be [IPv6]). Completes
    // asynchronously with the open callback, or with error then closed. Only the first call
    // does anything.
    void open(const std::string& url);
    // Queues one text message. False when the socket is not open or the send queue is full.
    bool send(const std::string& text);
    // Requested close: flushes what is queued, sends a close frame, waits for the server's
    // (bounded by closeTimeoutMs), then reports closed. Safe in any state and repeatedly.
    void close();

    bool isOpen() const;
    bool isClosed() const;

    void onOpen(std::function<void()> cb);
    void onClosed(std::function<void()> cb);
    void onError(std::function<void(const std::string&)> cb);
    void onMessage(std::function<void(const std::string&)> cb);
    void onBinaryMessage(std::function<void(const std::string&)> cb);
    // Drops every callback (used when a socket changes owner or is abandoned).
    void resetCallbacks();

    // Sockets whose I/O threads are still running (closing ones included).
    static int liveCount();
    // At exit: waits up to `timeoutMs` for every socket's I/O thread to finish; true when all
    // did. Threads still running afterwards are detached and hold their own state.
    static bool waitForAllClosed(int timeoutMs);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Parts of a ws:// or wss:// URL. Pure; exposed for tests.
struct WebSocketUrl {
    bool secure = false;
    std::string host;  // without brackets
    uint16_t port = 0;
    std::string target;  // path and query, "/" when absent
};
bool parseWebSocketUrl(const std::string& url, WebSocketUrl& out);

}  // namespace quorvin::net
