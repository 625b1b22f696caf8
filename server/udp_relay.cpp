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
#include "transport/local_address.h"
#include "transport/media_datagram.h"

namespace quorvin::server {

namespace {

uint64_t packAddress(const sockaddr_in& a) {
    return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) { return packAddress(a) == packAddress(b); }

std::string addressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The tail of a throttled log line: how many like it were left out since the last one.
std::string skippedText(uint64_t skipped) {
    return skipped == 0 ? std::string() : " (" + std::to_string(skipped) + " more since the last line)";
}

std::vector<uint8_t> controlBytes(RelayPacketType type, uint8_t role, uint32_t epoch, uint64_t id,
                                  const std::array<uint8_t, 16>& token, uint32_t status) {
    const auto bytes =
        serializeRelayControl(makeRelayControlPacket(type, static_cast<RelayRole>(role), epoch, id, token, status));
    return {bytes.begin(), bytes.end()};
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
                                                   uint32_t epoch, int64_t nowMs, const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t ofHost = 0, ofSource = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto& a = it->second.allocation;
        if (a.hostSessionId == hostSessionId && a.viewerSessionId == viewerSessionId) {
            eraseLocked(it++);  // the pair moved on to a new epoch: the old allocation is dead
            continue;
        }
        if (a.hostSessionId == hostSessionId) ++ofHost;
        if (!source.empty() && it->second.source == source) ++ofSource;
        ++it;
    }
    // Released and expired allocations are gone from the table, so only live ones count; the
    // per-source bound keeps one address from filling the relay through many host sessions.
    if (entries_.size() >= options_.maxAllocations || ofHost >= options_.maxPerHost ||
        (!source.empty() && ofSource >= options_.maxPerSource))
        return std::nullopt;
    Entry e;
    do {
        randomFill(e.allocation.id);
    } while (e.allocation.id == 0 || entries_.count(e.allocation.id));
    e.allocation.epoch = epoch;
    randomFill(e.allocation.hostToken);
    randomFill(e.allocation.viewerToken);
    e.allocation.hostSessionId = hostSessionId;
    e.allocation.viewerSessionId = viewerSessionId;
    e.source = source;
    e.lastHelloMs = nowMs;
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

// Only an accepted hello (a first bind, a keepalive from an end's bound address, a completed
// move) restarts the idle clock; forwarded datagrams never do. Hellos need an end's token, so
// an allocation lives only while someone who holds one speaks: traffic of any amount that
// nobody vouches for (a stream into a dead or unwilling address, a datagram circling between
// two relays) cannot keep it. The viewer says hello every keepalive interval, a fraction of
// the time-out, for as long as its session lasts.
void RelayCore::expireIdle(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (nowMs - it->second.lastHelloMs >= options_.idleTimeoutMs) {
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

void RelayCore::setOwnEndpoint(uint16_t port, std::vector<in_addr_t> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    ownPort_ = htons(port);
    ownAddresses_ = std::move(addresses);
}

bool RelayCore::isOwnAddress(const sockaddr_in& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isOwnAddressLocked(address);
}

// 0.0.0.0 and the loopback net reach this machine whatever the relay is bound to, and a
// wildcard-bound relay answers on every interface address (which the list holds).
bool RelayCore::isOwnAddressLocked(const sockaddr_in& address) const {
    if (ownPort_ == 0 || address.sin_port != ownPort_) return false;
    const in_addr_t ip = address.sin_addr.s_addr;
    if (ip == htonl(INADDR_ANY) || (ntohl(ip) >> 24) == 127) return true;
    for (in_addr_t own : ownAddresses_)
        if (own == ip) return true;
    return false;
}

void RelayCore::bindLocked(Entry& e, bool host, const sockaddr_in& to) {
    std::optional<sockaddr_in>& bound = host ? e.hostAddr : e.viewerAddr;
    if (bound) {
        auto old = byAddress_.find(packAddress(*bound));
        if (old != byAddress_.end() && old->second == e.allocation.id) byAddress_.erase(old);
    }
    // The newest bind decides which allocation an address belongs to.
    bound = to;
    byAddress_[packAddress(to)] = e.allocation.id;
    (host ? e.hostMove : e.viewerMove).reset();
}

void RelayCore::refuseLocked(const char* why, const sockaddr_in& from, int64_t nowMs) {
    uint64_t skipped = 0;
    if (refusalLog_.allow(nowMs, skipped))
        serverLog("relay: hello from %s refused: %s%s", addressText(from).c_str(), why, skippedText(skipped).c_str());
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
    const bool fromHost = e.hostAddr && sameAddress(*e.hostAddr, from);
    const std::optional<sockaddr_in>& to = fromHost ? e.viewerAddr : e.hostAddr;
    if (!to) return;
    // Binding refuses both, but the interface list may have changed since: never send to the
    // relay itself nor back to the sender, either of which would keep one datagram circling.
    if (sameAddress(*to, from) || isOwnAddressLocked(*to)) return;
    out.push_back({*to, std::vector<uint8_t>(data, data + length)});
}

void RelayCore::handleControl(const uint8_t* data, size_t length, const sockaddr_in& from, int64_t nowMs,
                              std::vector<Outgoing>& out) {
    const auto packet = parseRelayControl(std::span<const uint8_t>(data, length));
    // Only hellos are ours to answer; acknowledgements and errors come from a relay, never to it.
    if (!packet || packet->type != static_cast<uint8_t>(RelayPacketType::Hello)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(packet->allocationId);
    if (it == entries_.end() || packet->transportEpoch != it->second.allocation.epoch) return;
    Entry& e = it->second;
    const bool host = packet->role == static_cast<uint8_t>(RelayRole::Host);
    std::optional<sockaddr_in>& bound = host ? e.hostAddr : e.viewerAddr;
    const std::optional<sockaddr_in>& other = host ? e.viewerAddr : e.hostAddr;
    std::optional<PendingMove>& move = host ? e.hostMove : e.viewerMove;
    const auto& token = host ? e.allocation.hostToken : e.allocation.viewerToken;
    const auto ack = [&] {
        out.push_back({from, controlBytes(RelayPacketType::Ack, packet->role, e.allocation.epoch, e.allocation.id, token,
                                          other.has_value() ? 1u : 0u)});
    };

    if (packet->status == kRelayStatusEcho) {
        // The answer to a bind's nonce: only from the address the nonce went to, and only the
        // nonce itself. Whoever answers there can receive there, which is what a bind needs.
        if (!move || !sameAddress(move->to, from) ||
            CRYPTO_memcmp(move->nonce.data(), packet->token.data(), move->nonce.size()) != 0)
            return;
        // Checked again: the other end or another allocation may have bound there meanwhile.
        if (const char* why = refusedBindLocked(e, host, from)) return refuseLocked(why, from, nowMs);
        const bool moved = bound.has_value();
        bindLocked(e, host, from);
        e.lastHelloMs = nowMs;
        uint64_t skipped = 0;
        if (moved && moveLog_.allow(nowMs, skipped))
            serverLog("relay: %s end of an allocation moved to %s%s", host ? "host" : "viewer",
                      addressText(from).c_str(), skippedText(skipped).c_str());
        return ack();
    }

    // The token is the only proof of who sends: compare it in constant time, and say nothing
    // to a sender that got it wrong.
    if (CRYPTO_memcmp(token.data(), packet->token.data(), token.size()) != 0) return;
    if (const char* why = refusedBindLocked(e, host, from)) return refuseLocked(why, from, nowMs);

    if (!bound || !sameAddress(*bound, from)) {
        // The source of a datagram is not proof that it came from there, for a first bind as
        // for a move: the end binds only once the address hands back a nonce sent to it. Until
        // then nothing is forwarded there (a bound end's old address keeps its traffic), and
        // this hello does not count as the end's sign of life.
        if (!move || !sameAddress(move->to, from)) {
            PendingMove fresh{from, {}};
            randomFill(fresh.nonce);
            move = fresh;
        }
        out.push_back({from, controlBytes(RelayPacketType::Ack, packet->role, e.allocation.epoch, e.allocation.id,
                                          move->nonce, kRelayStatusEcho)});
        return;
    }
    // A keepalive from the bound address.
    e.lastHelloMs = nowMs;
    ack();
}

const char* RelayCore::refusedBindLocked(const Entry& e, bool host, const sockaddr_in& to) const {
    const std::optional<sockaddr_in>& other = host ? e.viewerAddr : e.hostAddr;
    // Each of these would make relays send to each other or to where a datagram came from:
    // one forged datagram would then circle for as long as the allocation lives.
    if (isOwnAddressLocked(to)) return "the relay's own address";
    if (isRelayPortLocked(to)) return "a relay's port";
    if (other && sameAddress(*other, to)) return "the other end's address";
    // The token proves nothing about the source: an address another allocation holds is that
    // allocation's, or one party could take a stranger's stream by forging its first hello.
    const std::optional<sockaddr_in>& bound = host ? e.hostAddr : e.viewerAddr;
    if (!bound) {
        auto held = byAddress_.find(packAddress(to));
        if (held != byAddress_.end() && held->second != e.allocation.id) return "another allocation's address";
    }
    return nullptr;
}

bool RelayCore::isRelayPortLocked(const sockaddr_in& address) const {
    const uint16_t port = ntohs(address.sin_port);
    return port >= options_.relayPortFirst && port <= options_.relayPortLast;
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
    sockaddr_in bound{};
    ::inet_pton(AF_INET, host.c_str(), &bound.sin_addr);  // bindIpv4 accepted it as dotted text
    boundAddress_ = bound.sin_addr.s_addr;
    socket_ = std::move(socket);
    updateOwnEndpoint();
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

void UdpRelay::updateOwnEndpoint() {
    try {
        std::vector<in_addr_t> own;
        if (boundAddress_ != htonl(INADDR_ANY)) {
            own.push_back(boundAddress_);
        } else {
            for (const auto& entry : readInterfaceAddresses())
                if (entry.ipv4) own.push_back(htonl(entry.address));
        }
        core_.setOwnEndpoint(port_, std::move(own));
    } catch (const std::exception& e) {
        serverLog("relay: own addresses not updated: %s", e.what());
    }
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
    // Larger than any datagram a peer sends (kMaxMediaDatagramBytes); a longer one is read
    // with MSG_TRUNC and dropped whole, never forwarded cut.
    std::vector<uint8_t> buf(2048);
    std::vector<RelayCore::Outgoing> out;
    LogThrottle truncatedLog{10'000};
    int64_t lastSweepMs = steadyMs();
    while (running_.load()) {
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        (void)::poll(fds, 2, 1000);
        const int64_t now = steadyMs();
        const DrainResult drained =
            socket_.drain(buf, [&](const ReceivedDatagram& datagram) { forward(datagram, now, out); });
        if (drained.truncated > 0) {
            const uint64_t total = truncated_.fetch_add(drained.truncated) + drained.truncated;
            uint64_t skipped = 0;
            if (truncatedLog.allow(now, skipped))
                serverLog("relay: datagram over %zu bytes dropped (%llu in all)", buf.size(),
                          static_cast<unsigned long long>(total));
        }
        if (now - lastSweepMs >= 1000) {
            core_.expireIdle(now);
            // A wildcard-bound relay's addresses follow its interfaces (a new lease, a VPN).
            if (boundAddress_ == htonl(INADDR_ANY)) updateOwnEndpoint();
            lastSweepMs = now;
        }
    }
}

}  // namespace quorvin::server
