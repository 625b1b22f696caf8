// One-shot STUN Binding (RFC 5389) on a UDP socket the caller owns: learns the socket's
// public IPv4 address and port as a STUN server sees them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Where a STUN question goes: a host name or dotted IPv4 address and its UDP port. An empty
// host asks nobody.
struct StunServer {
    std::string host;
    uint16_t port = 0;
};

struct StunResult {
    bool ok = false;
    std::string ip;      // dotted decimal; empty unless ok
    uint16_t port = 0;   // host byte order; 0 unless ok
    std::string error;   // the reason when !ok
};

// Stateless; calls on different sockets may run at once. discover() blocks the calling
// thread for the name resolution plus at most timeoutMs.
class StunClient {
public:
    static constexpr uint32_t kMagicCookie = 0x2112A442;
    static constexpr size_t kHeaderSize = 20;
    static constexpr size_t kMaxResponse = 512;
    using TransactionId = std::array<uint8_t, 12>;

    // Sends one Binding Request on `socket` (an IPv4 UDP socket in blocking mode) to
    // host:port and reads one datagram. The receive time-out stays set on the socket.
    static StunResult discover(int socket, const std::string& host, uint16_t port, int timeoutMs);

    // The 20-byte request for `id`.
    static std::array<uint8_t, kHeaderSize> buildBindingRequest(const TransactionId& id);
    // Reads a received datagram as the answer to the request with `id`.
    static StunResult parseBindingResponse(const uint8_t* data, size_t size, const TransactionId& id);
    // A fresh transaction id from the system's secure random source.
    static TransactionId newTransactionId();
};
