// One owned UDP socket: opening it with the options the media and server sockets use
// (close-on-exec, non-blocking, a receive buffer that falls back when the forcing option is
// refused, the AF41 traffic class), binding it and reading its local port. Its drain reads at
// most a batch of datagrams per call, so one flooded socket cannot keep its thread from timers.
//
// The drain also works on a descriptor owned elsewhere (the hole punch reads the capture
// engine's media socket). A UdpSocket is used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quorvin {

// DSCP 34 (AF41, interactive video) shifted into the TOS byte: routers that honour DSCP queue
// media ahead of bulk traffic, and both ends mark it alike.
inline constexpr int kInteractiveVideoTos = 0x88;

// The most datagrams one drain reads. Small enough that a flood costs a receive loop at most a
// few hundred microseconds before its timers run again; large enough that a keyframe burst of a
// few hundred datagrams takes only a handful of wake-ups.
inline constexpr size_t kDrainBatch = 32;

struct UdpSocketOptions {
    int family = AF_INET;  // AF_INET or AF_INET6 (openBoundResolved takes the resolver's)
    bool nonBlocking = true;
    int receiveBufferBytes = 0;  // 0 keeps the system default
    // Asks with SO_RCVBUFFORCE first, which lifts the size past the system's cap (net.core.rmem_max,
    // often 208 KiB, a few frames at 1080p) where the process may; SO_RCVBUF is the fallback,
    // which the kernel clamps to that cap.
    bool forceReceiveBuffer = false;
    int sendBufferBytes = 0;               // 0 keeps the system default
    bool interactiveTrafficClass = false;  // marks IPv4 traffic AF41 (kInteractiveVideoTos)
};

// What the kernel made of the options. Every option is best effort: a refused one leaves the
// system default and the socket is used all the same.
struct UdpSocketSetup {
    bool receiveBufferForced = false;  // SO_RCVBUFFORCE was accepted
    int receiveBufferBytes = 0;        // SO_RCVBUF as the kernel reports it (twice what it set)
    int sendBufferBytes = 0;           // SO_SNDBUF as the kernel reports it
    bool trafficClassSet = false;
};

// One received datagram; `bytes` points into the drain's buffer and is valid during the call.
struct ReceivedDatagram {
    std::span<const uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t fromLength = 0;
    // The sender as an IPv4 address, or null when it is of another family.
    const sockaddr_in* fromIpv4() const {
        return from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&from) : nullptr;
    }
};

enum class ReceiveStatus {
    Datagram,   // one datagram, whole
    Truncated,  // longer than the buffer: read, counted and dropped (it is no datagram we send)
    Empty,      // nothing waiting
    Error,      // the system refused the read (the errno is reported)
};

// Reads one datagram without waiting, whatever the descriptor's mode; EINTR is retried.
ReceiveStatus receiveDatagram(int fd, std::span<uint8_t> buffer, ReceivedDatagram& out, int* error);

struct DrainResult {
    size_t delivered = 0;  // datagrams handed to the handler
    size_t truncated = 0;  // datagrams longer than the buffer, dropped
    size_t errors = 0;     // a receive error ends the drain, so 0 or 1
    int lastError = 0;     // its errno
    bool full = false;     // stopped at the batch: more may be waiting for the next call
};

// Reads what waits on `fd`, at most `maxDatagrams` (truncated ones included), and hands every
// whole datagram to `handler(const ReceivedDatagram&)`. Ends early when nothing waits or a read
// fails; the caller's next wake-up tries again.
template <class Handler>
DrainResult drainDatagrams(int fd, std::span<uint8_t> buffer, Handler&& handler, size_t maxDatagrams = kDrainBatch) {
    DrainResult result;
    ReceivedDatagram datagram;
    for (size_t taken = 0; taken < maxDatagrams; ++taken) {
        int error = 0;
        switch (receiveDatagram(fd, buffer, datagram, &error)) {
            case ReceiveStatus::Datagram:
                ++result.delivered;
                handler(static_cast<const ReceivedDatagram&>(datagram));
                break;
            case ReceiveStatus::Truncated:
                ++result.truncated;
                break;
            case ReceiveStatus::Empty:
                return result;
            case ReceiveStatus::Error:
                ++result.errors;
                result.lastError = error;
                return result;
        }
    }
    result.full = true;
    return result;
}

class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}  // adopts the descriptor
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A new unbound socket with the options; not valid() (errno set) when the system refuses one.
    static UdpSocket open(const UdpSocketOptions& options = {});
    // A socket bound to the first address `host` resolves to for `port` that binds, in the
    // resolver's order (so "localhost" may give IPv6 or IPv4, and an empty host every local
    // address); the family is the address's, the other options are applied as given.
    static UdpSocket openBoundResolved(const std::string& host, uint16_t port, const UdpSocketOptions& options);

    bool bind(const sockaddr* address, socklen_t length);
    // Binds to a dotted IPv4 address; false for text that is not one.
    bool bindIpv4(const std::string& dottedAddress, uint16_t port);
    bool bindIpv4Any(uint16_t port = 0);
    // The bound port, null when the system cannot tell.
    std::optional<uint16_t> localPort() const;
    // Switches the descriptor's own mode (reads by drain never wait either way).
    bool setNonBlocking(bool on);

    template <class Handler>
    DrainResult drain(std::span<uint8_t> buffer, Handler&& handler, size_t maxDatagrams = kDrainBatch) {
        return drainDatagrams(fd_, buffer, std::forward<Handler>(handler), maxDatagrams);
    }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    const UdpSocketSetup& setup() const { return setup_; }
    // Gives up ownership: the caller closes the descriptor.
    int release() noexcept;
    void close() noexcept;

private:
    static UdpSocket create(int family, int protocol, const UdpSocketOptions& options);
    void applyOptions(int family, const UdpSocketOptions& options);

    int fd_ = -1;
    UdpSocketSetup setup_;
};

}  // namespace quorvin
