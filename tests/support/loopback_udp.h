// A UDP socket bound to a free loopback port with kernel arrival stamps (SO_TIMESTAMPNS) and a
// large receive buffer, for tests and benchmarks that time what a sender puts on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace quorvin::test {

// 127.0.0.1 at `port`.
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain UDP socket bound to a free port of `address` (any of 127/8 is local on Linux), or -1;
// the address it is bound to goes to `bound`.
inline int openUdpSocketOn(const char* address, sockaddr_in& bound) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    socklen_t len = sizeof(bound);
    ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

// The same on `address`, its port going to `port`.
inline int openUdpSocketOn(const char* address, uint16_t& port) {
    sockaddr_in bound{};
    const int fd = openUdpSocketOn(address, bound);
    port = ntohs(bound.sin_port);
    return fd;
}

// A plain UDP socket bound to a free loopback port (or -1); its port goes to `port`.
inline int openLoopbackSocket(uint16_t& port) { return openUdpSocketOn("127.0.0.1", port); }

// Returns the socket (or -1) and stores its port in `port`.
inline int openStampedLoopbackSocket(uint16_t& port, int receiveBufferBytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof(receiveBufferBytes)) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    }
    // Arrival times from the kernel, so a starved reader thread does not distort spans.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace quorvin::test
