#pragma once
// A minimal STUN Binding responder (RFC 5389) over UDP. It answers every
// well-formed Binding request with a success response carrying the sender's
// transport address as XOR-MAPPED-ADDRESS, so local runs and tests have a STUN
// server without reaching the internet.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::server {

// The response to one datagram from `from` (IPv4 or IPv6), or empty when it is not a Binding
// Request the responder answers.
std::vector<uint8_t> stunAnswer(const uint8_t* data, size_t size, const sockaddr_storage& from);

class StunResponder {
public:
    StunResponder();
    ~StunResponder();  // stops

    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    // Binds a UDP socket on host:port (port 0 picks a free port) and starts
    // answering on a background thread. Returns false if the address cannot
    // be bound or the responder is already running.
    bool start(const std::string& host, uint16_t port);

    // The bound port, 0 when not running.
    uint16_t port() const;

    // Stops answering and closes the socket; safe to call more than once.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin::server
