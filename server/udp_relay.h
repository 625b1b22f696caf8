// The local server's UDP relay: when two peers cannot reach each other directly, the host binds
// its media socket here and so does the viewer, each with a 40-byte hello carrying its
// allocation id and its own secret token; once the host asks for activation the relay forwards
// every datagram between the two bound addresses. A datagram from an address that is not bound,
// or a hello with a wrong token, is dropped without an answer.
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
    int64_t idleTimeoutMs = 60'000;  // an allocation nobody sent through for this long ends
    size_t maxAllocations = 1024;
    size_t maxPerHost = 32;
};

// The datagram-level rules, without sockets (so they can be tested and fuzzed directly).
class RelayCore {
public:
    explicit RelayCore(RelayOptions options = {}) : options_(options) {}

    // A new allocation between a host session and a viewer session for one transport epoch,
    // replacing an older one of the same pair. Null when the relay is full.
    std::optional<RelayAllocation> allocate(const std::string& hostSessionId, const std::string& viewerSessionId,
                                            uint32_t epoch, int64_t nowMs);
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

    struct Outgoing {
        sockaddr_in to{};
        std::vector<uint8_t> bytes;
    };
    // One received datagram: appends what to send in answer (an acknowledgement, or the
    // datagram forwarded to the other end) to `out`.
    void handleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                        std::vector<Outgoing>& out);

private:
    struct Entry {
        RelayAllocation allocation;
        std::optional<sockaddr_in> hostAddr, viewerAddr;
        bool active = false;
        int64_t lastActivityMs = 0;
    };
    void eraseLocked(std::map<uint64_t, Entry>::iterator it);
    void handleControl(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                       std::vector<Outgoing>& out);

    const RelayOptions options_;
    mutable std::mutex mutex_;
    std::map<uint64_t, Entry> entries_;
    std::map<uint64_t, uint64_t> byAddress_;  // packed bound address -> allocation id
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

private:
    void run();
    void forward(const ReceivedDatagram& datagram, int64_t nowMs, std::vector<RelayCore::Outgoing>& out);
    RelayCore core_;
    UdpSocket socket_;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

std::string toHex(const std::array<uint8_t, 16>& bytes);

}  // namespace quorvin::server
