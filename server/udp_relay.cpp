#include "server/udp_relay.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <span>
#include <stdexcept>

#include "server/server_log.h"
#include "transport/media_datagram.h"

namespace quorvin::server {

namespace {

uint64_t packAddress(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

template <class T>
void randomFill(T& value) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) throw std::runtime_error("no randomness");
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string toHex(const std::array<uint8_t, 16>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<RelayAllocation> RelayCore::allocate(const std::string& hostSessionId, const std::string& viewerSessionId,
                                                   uint32_t epoch, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t ofHost = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto& a = it->second.allocation;
        if (a.hostSessionId == hostSessionId && a.viewerSessionId == viewerSessionId) {
            eraseLocked(it++);  // the pair moved on to a new epoch: the old allocation is dead
            continue;
        }
        if (a.hostSessionId == hostSessionId) ++ofHost;
        ++it;
    }
    if (entries_.size() >= options_.maxAllocations || ofHost >= options_.maxPerHost) return std::nullopt;
    Entry e;
    do {
        randomFill(e.allocation.id);
    } while (e.allocation.id == 0 || entries_.count(e.allocation.id));
    e.allocation.epoch = epoch;
    randomFill(e.allocation.hostToken);
    randomFill(e.allocation.viewerToken);
    e.allocation.hostSessionId = hostSessionId;
    e.allocation.viewerSessionId = viewerSessionId;
    e.lastActivityMs = nowMs;
    const RelayAllocation copy = e.allocation;
    entries_.emplace(copy.id, std::move(e));
    return copy;
}

bool RelayCore::activate(uint64_t id, uint32_t epoch, const std::string& hostSessionId, std::string* reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    auto fail = [&](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    if (it == entries_.end() || it->second.allocation.hostSessionId != hostSessionId) return fail("unknown-allocation");
    if (it->second.allocation.epoch != epoch) return fail("stale-epoch");
    if (!it->second.hostAddr || !it->second.viewerAddr) return fail("not-bound");
    it->second.active = true;
    if (reason) reason->clear();
    return true;
}

bool RelayCore::isViewerOf(uint64_t id, const std::string& viewerSessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.allocation.viewerSessionId == viewerSessionId;
}

bool RelayCore::isHostOf(uint64_t id, const std::string& hostSessionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.allocation.hostSessionId == hostSessionId;
}

std::optional<std::string> RelayCore::viewerSessionOf(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.allocation.viewerSessionId;
}

void RelayCore::release(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) eraseLocked(it);
}

void RelayCore::releaseSession(const std::string& sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto& a = it->second.allocation;
        if (a.hostSessionId == sessionId || a.viewerSessionId == sessionId) {
            eraseLocked(it++);
        } else {
            ++it;
        }
    }
}

void RelayCore::expireIdle(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (nowMs - it->second.lastActivityMs >= options_.idleTimeoutMs) {
            serverLog("relay: allocation expired after %lld ms idle", static_cast<long long>(options_.idleTimeoutMs));
            eraseLocked(it++);
        } else {
            ++it;
        }
    }
}

size_t RelayCore::allocationCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void RelayCore::eraseLocked(std::map<uint64_t, Entry>::iterator it) {
    for (const auto& addr : {it->second.hostAddr, it->second.viewerAddr}) {
        if (!addr) continue;
        auto b = byAddress_.find(packAddress(*addr));
        if (b != byAddress_.end() && b->second == it->first) byAddress_.erase(b);
    }
    entries_.erase(it);
}

void RelayCore::handleDatagram(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                               std::vector<Outgoing>& out) {
    if (!data || length == 0) return;
    if (length == kRelayControlBytes && data[0] == 'Q' && data[1] == 'V' && data[2] == 'R')
        return handleControl(data, length, from, nowMs, out);
    std::lock_guard<std::mutex> lock(mutex_);
    auto b = byAddress_.find(packAddress(from));
    if (b == byAddress_.end()) return;  // not bound: dropped
    auto it = entries_.find(b->second);
    if (it == entries_.end() || !it->second.active) return;
    Entry& e = it->second;
    const uint64_t key = packAddress(from);
    const bool fromHost = e.hostAddr && packAddress(*e.hostAddr) == key;
    const std::optional<sockaddr_in>& to = fromHost ? e.viewerAddr : e.hostAddr;
    if (!to) return;
    e.lastActivityMs = nowMs;
    out.push_back({*to, std::vector<uint8_t>(data, data + length)});
}

void RelayCore::handleControl(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                              std::vector<Outgoing>& out) {
    const auto packet = parseRelayControl(std::span<const uint8_t>(data, length));
    // Only hellos are ours to answer; acknowledgements and errors come from a relay, never to it.
    if (!packet || packet->type != static_cast<uint8_t>(RelayPacketType::Hello)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(packet->allocationId);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    const bool host = packet->role == static_cast<uint8_t>(RelayRole::Host);
    const auto& token = host ? e.allocation.hostToken : e.allocation.viewerToken;
    // The token is the only proof of who sends: compare it in constant time, and say nothing
    // to a sender that got it wrong.
    if (packet->transportEpoch != e.allocation.epoch ||
        CRYPTO_memcmp(token.data(), packet->token.data(), token.size()) != 0)
        return;
    std::optional<sockaddr_in>& bound = host ? e.hostAddr : e.viewerAddr;
    const uint64_t key = packAddress(from);
    if (bound && packAddress(*bound) != key) {
        auto old = byAddress_.find(packAddress(*bound));
        if (old != byAddress_.end() && old->second == e.allocation.id) byAddress_.erase(old);
    }
    // The newest valid hello decides which allocation an address belongs to (a NAT may have
    // moved the peer to a new port).
    bound = from;
    byAddress_[key] = e.allocation.id;
    e.lastActivityMs = nowMs;
    const bool otherBound = host ? e.viewerAddr.has_value() : e.hostAddr.has_value();
    const auto ack = makeRelayControlPacket(RelayPacketType::Ack, static_cast<RelayRole>(packet->role),
                                            packet->transportEpoch, packet->allocationId, packet->token,
                                            otherBound ? 1u : 0u);
    const auto bytes = serializeRelayControl(ack);
    out.push_back({from, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

UdpRelay::UdpRelay(RelayOptions options) : core_(options) {}

UdpRelay::~UdpRelay() { stop(); }

bool UdpRelay::start(const std::string& host, uint16_t port) {
    if (running_.load()) return false;
    // Room for a burst of keyframes from several sessions while the thread is busy forwarding.
    constexpr int kRelayBufferBytes = 4 * 1024 * 1024;
    UdpSocket socket = UdpSocket::open({.receiveBufferBytes = kRelayBufferBytes, .sendBufferBytes = kRelayBufferBytes});
    if (!socket.valid() || !socket.bindIpv4(host, port)) return false;
    port_ = socket.localPort().value_or(port);
    socket_ = std::move(socket);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void UdpRelay::stop() {
    if (!running_.exchange(false)) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    socket_.close();
    ::close(wakeFd_);
    wakeFd_ = -1;
    port_ = 0;
}

void UdpRelay::forward(const ReceivedDatagram& datagram, int64_t nowMs, std::vector<RelayCore::Outgoing>& out) {
    const sockaddr_in* from = datagram.fromIpv4();
    if (!from) return;
    try {
        core_.handleDatagram(datagram.bytes.data(), datagram.bytes.size(), *from, nowMs, out);
    } catch (const std::exception& e) {
        serverLog("relay: datagram dropped: %s", e.what());
    }
    for (const auto& o : out)
        (void)::sendto(socket_.fd(), o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to),
                       sizeof o.to);
    out.clear();
}

void UdpRelay::run() {
    std::vector<uint8_t> buf(2048);
    std::vector<RelayCore::Outgoing> out;
    int64_t lastSweepMs = steadyMs();
    while (running_.load()) {
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        (void)::poll(fds, 2, 1000);
        const int64_t now = steadyMs();
        (void)socket_.drain(buf, [&](const ReceivedDatagram& datagram) { forward(datagram, now, out); });
        if (now - lastSweepMs >= 1000) {
            core_.expireIdle(now);
            lastSweepMs = now;
        }
    }
}

}  // namespace quorvin::server
