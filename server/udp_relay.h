// The local server's UDP relay: when two peers cannot reach each other directly, the host binds
// its media socket here and so does the viewer, each with a 40-byte hello carrying its
// allocation id and its own secret token; once the host asks for activation the relay forwards
// every datagram between the two bound addresses. A datagram from an address that is not bound,
// or a hello with a wrong token, is dropped without an answer.
//
// An end binds to the address of its hello, first or moved (a NAT's new port), only once that
// address echoes a nonce the relay sent it (kRelayStatusEcho), so a hello with a forged source
// cannot turn the stream on a third party. No end may bind to the relay's own address, to a
// relay's port, or to the other end's address, so the relay never sends to itself or to
// another relay and never reflects a sender's traffic back.
//
// Thread safety: the signaling hub calls allocate/activate/release from its I/O thread while the
// relay's own thread receives and forwards; one mutex guards the allocations.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server_log.h"
#include "transport/udp_socket.h"

namespace quorvin::server {

struct RelayAllocation {
    uint64_t id = 0;
    uint32_t epoch = 0;
    std::array<uint8_t, 16> hostToken{};
    std::array<uint8_t, 16> viewerToken{};
    std::string hostSessionId;    // the hub's session ids of both ends
    std::string viewerSessionId;
};

struct RelayOptions {
    int64_t idleTimeoutMs = 60'000;  // an allocation none of whose ends said hello for this long ends
    size_t maxAllocations = 1024;
    size_t maxPerHost = 32;
    size_t maxPerSource = 64;  // live allocations asked for from one host address (its source key)
    // Ports at which relays listen (the usual relay port): no peer's media socket is there, and
    // an end bound at another relay would let one forged datagram circle between relays.
    uint16_t relayPortFirst = 3479;
    uint16_t relayPortLast = 3479;
};

// The datagram-level rules, without sockets (so they can be tested and fuzzed directly).
class RelayCore {
public:
    explicit RelayCore(RelayOptions options = {}) : options_(options) {}

    // A new allocation between a host session and a viewer session for one transport epoch,
    // replacing an older one of the same pair. `source` is the requesting host's address key
    // (sourceKey); empty is counted against no source. Null when the relay is full, or the host
    // session or the source holds as many live allocations as it may.
    std::optional<RelayAllocation> allocate(const std::string& hostSessionId, const std::string& viewerSessionId,
                                            uint32_t epoch, int64_t nowMs, const std::string& source = {});
    // Starts forwarding, when the allocation is the host's, has that epoch and both ends bound.
    // `reason` explains a refusal ("unknown-allocation", "not-bound", …).
    bool activate(uint64_t id, uint32_t epoch, const std::string& hostSessionId, std::string* reason);
    // Whether the allocation exists and its viewer end is that session.
    bool isViewerOf(uint64_t id, const std::string& viewerSessionId) const;
    bool isHostOf(uint64_t id, const std::string& hostSessionId) const;
    std::optional<std::string> viewerSessionOf(uint64_t id) const;
    void release(uint64_t id);
    // Ends every allocation either of whose ends is that session.
    void releaseSession(const std::string& sessionId);
    void expireIdle(int64_t nowMs);
    size_t allocationCount() const;

    // The relay's own socket: its port and the IPv4 addresses (network order) it is reached at.
    // No end may bind to one of them at that port, nor to 0.0.0.0 or a loopback address at that
    // port (with a wildcard bind those are the relay too). Port 0: no own address is known.
    void setOwnEndpoint(uint16_t port, std::vector<in_addr_t> addresses);
    bool isOwnAddress(const sockaddr_in& address) const;

    struct Outgoing {
        sockaddr_in to{};
        std::vector<uint8_t> bytes;
    };
    // One received datagram: appends what to send in answer (an acknowledgement, or the
    // datagram forwarded to the other end) to `out`.
    void handleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                        std::vector<Outgoing>& out);

private:
    // An end's bind to a new address (its first, or a move), waiting for that address to echo
    // the nonce.
    struct PendingMove {
        sockaddr_in to;
        std::array<uint8_t, 16> nonce;
    };
    struct Entry {
        RelayAllocation allocation;
        std::string source;  // the requesting host's address key; empty: uncounted
        std::optional<sockaddr_in> hostAddr, viewerAddr;
        std::optional<PendingMove> hostMove, viewerMove;
        bool active = false;
        int64_t lastHelloMs = 0;  // the last accepted hello of either end (or the allocation)
    };
    void eraseLocked(std::map<uint64_t, Entry>::iterator it);
    void handleControl(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                       std::vector<Outgoing>& out);
    bool isOwnAddressLocked(const sockaddr_in& address) const;
    bool isRelayPortLocked(const sockaddr_in& address) const;
    // Why an end of `e` may not bind (or move) to `to`; null when it may.
    const char* refusedBindLocked(const Entry& e, bool host, const sockaddr_in& to) const;
    void bindLocked(Entry& e, bool host, const sockaddr_in& to);
    void refuseLocked(const char* why, const sockaddr_in& from, int64_t nowMs);

    const RelayOptions options_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    std::map<uint64_t, uint64_t> byAddress_;  // packed bound address -> allocation id
    uint16_t ownPort_ = 0;                    // network order, as in sockaddr_in; 0: none known
    std::vector<in_addr_t> ownAddresses_;
    LogThrottle refusalLog_{10'000};
    LogThrottle moveLog_{10'000};
};

// The relay's socket and thread around a RelayCore.
class UdpRelay {
public:
    explicit UdpRelay(RelayOptions options = {});
    ~UdpRelay();  // stop()
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Binds host:port (0: a free port) and starts the thread. False when binding fails.
    bool start(const std::string& host, uint16_t port);
    void stop();
    uint16_t port() const { return port_; }
    RelayCore& core() { return core_; }
    // Datagrams longer than the relay's buffer, dropped whole since start (no peer sends one).
    uint64_t truncatedDatagrams() const { return truncated_.load(); }

private:
    void run();
    void forward(const ReceivedDatagram& datagram, int64_t nowMs, std::vector<RelayCore::Outgoing>& out);
    // Tells the core which addresses are the relay's own (the interface walk, when bound to all).
    void updateOwnEndpoint();
    RelayCore core_;
    UdpSocket socket_;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    in_addr_t boundAddress_ = 0;  // network order; 0: the wildcard
    std::atomic<uint64_t> truncated_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

std::string toHex(const std::array<uint8_t, 16>& bytes);

}  // namespace quorvin::server
