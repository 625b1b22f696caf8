// WebSocket clients on raw loopback sockets, for server tests that need bytes no real client
// sends: a socket that upgrades and then stays silent, one from another loopback address, a
// frame that arrives a byte at a time. Every read on these sockets gives up after 60 s.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "signaling/test_signaling_net.h"

namespace quorvin::test::raw_ws {

// Polls `done` until it holds or a generous bound passes.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A TCP connection to 127.0.0.1:`port`, or -1. With `from`, the socket is bound to that local
// address first ("127.0.0.2").
inline int connectTo(uint16_t port, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection (see connectTo) that asks for a WebSocket and reads nothing yet, or -1.
inline int openUpgradedSocket(uint16_t port, const char* from = nullptr) {
    const int fd = connectTo(port, from);
    if (fd < 0) return -1;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!signaling_net::writeAll(fd, request.data(), request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the server's answer to the upgrade request: true for "101", false when the server
// closed the connection (or sent anything else).
inline bool upgraded(int fd) {
    std::string head;
    return signaling_net::readHead(fd, head) && head.rfind("HTTP/1.1 101", 0) == 0;
}

// A client frame (masked, as a client must), `first` being its first byte: FIN bit and opcode.
inline std::string clientFrame(uint8_t first, const std::string& payload) {
    std::string f(1, static_cast<char>(first));
    const size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
    }
    const char key[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}
constexpr uint8_t kText = 0x81;         // a whole text message
constexpr uint8_t kTextPart = 0x01;     // its first frame, more to come
constexpr uint8_t kContinued = 0x00;    // a later frame of it, more to come
constexpr uint8_t kPing = 0x89;
constexpr uint8_t kClose = 0x88;

// The next frame from the server (unmasked): its first byte, or -1 when the connection ended.
inline int readFrame(int fd, std::string& payload) {
    unsigned char h[2];
    if (!signaling_net::readExact(fd, h, 2)) return -1;
    uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
        unsigned char ext[8];
        const size_t size = n == 126 ? 2 : 8;
        if (!signaling_net::readExact(fd, ext, size)) return -1;
        n = 0;
        for (size_t i = 0; i < size; ++i) n = n << 8 | ext[i];
    }
    payload.assign(n, '\0');
    if (n > 0 && !signaling_net::readExact(fd, payload.data(), n)) return -1;
    return h[0];
}

// The server still serves this upgraded connection: a text message is answered by one.
inline bool answers(int fd) {
    const std::string frame = clientFrame(kText, "{ not json");
    if (!signaling_net::writeAll(fd, frame.data(), frame.size())) return false;
    std::string payload;
    return readFrame(fd, payload) == kText;
}

// Whether the server has closed the connection, waiting at most `waitMs` for it; anything
// the server sends meanwhile is read and dropped.
inline bool closedByPeer(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace quorvin::test::raw_ws
