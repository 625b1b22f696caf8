// The relay route of the viewer's media socket: the signaling server's "udp-relay-offer", the
// bind thread that sends hellos until the relay acknowledges and then keeps the binding alive,
// the relay's control packets on the receive thread, and the "udp-relay-bound" report.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <system_error>

#include "base/checked_json.h"
#include "base/logger.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_messages.h"
#include "transport/media_datagram.h"
#include "viewer/viewer_controller.h"

namespace checked = quorvin::checked;
using quorvin::viewer::Lifeline;

namespace {

constexpr const char* kTag = "Viewer";
// Thirty hellos spaced 200 ms apart give the relay about six seconds to acknowledge before the
// bind gives up.
constexpr int kBindAttempts = 30;
constexpr int64_t kHelloSpacingMs = 200;
constexpr int32_t kMinKeepaliveMs = 1000;
constexpr int32_t kDefaultKeepaliveMs = 12000;

// Gives the address without its port, so callers log the port themselves. INET_ADDRSTRLEN already
// has room for the terminating zero.
std::string endpointText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// Accepts both letter cases. The -1 for a character that is not a hex digit has to be checked
// before two digits are combined, as tokenFromHex does.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length must match exactly, so a short, long or empty text is refused before a digit is read,
// and one bad digit rejects the whole token.
std::optional<std::array<uint8_t, quorvin::kRelayTokenBytes>> tokenFromHex(const std::string& hex) {
    if (hex.size() != 2 * quorvin::kRelayTokenBytes) return std::nullopt;
    std::array<uint8_t, quorvin::kRelayTokenBytes> token{};
    for (size_t i = 0; i < token.size(); ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half of the byte: "3c" gives hi 3 and lo 12, so 3 << 4 | 12
        // = 60.
        token[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return token;
}

// Builds an IPv4 socket address from a literal or a host name. The name lookup can block on the
// network, so call this with no lock held.
std::optional<sockaddr_in> resolveRelay(const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton returns 1 just for a valid dotted address, which then needs no lookup. A host name
    // gives 0 and falls through to getaddrinfo.
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // The first result is used. The AF_INET hint makes the cast valid, and the address has to be
    // copied before the list is freed on the next line.
    a.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return a;
}

}  // namespace

namespace quorvin::viewer_relay {

// An allocation id as the server writes it: an unsigned number, or decimal text whose leading
// digits count (leading blanks skipped, trailing text ignored). Missing, zero, negative,
// fractional, digit-less or beyond 64 bits: nullopt. Never throws.
std::optional<uint64_t> parseAllocationId(const nlohmann::json& offer) { return quorvin::signaling::readAllocationId(offer); }

}  // namespace quorvin::viewer_relay

// Checks every field and resolves the address before touching shared state, so a bad offer leaves
// an earlier binding as it was. An accepted offer replaces the earlier one under relayMutex, then
// the older bind thread is woken and a new one is started if the receiver is ready.
void ViewerController::onRelayOffer(const json& message) {
    const auto id = quorvin::viewer_relay::parseAllocationId(message);
    if (!id) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer offer ignored: bad allocationId");
        return;
    }
    const uint32_t epoch = checked::numberOr<uint32_t>(message, "transportEpoch", 0);
    const std::string address = checked::textOr(message, "relayAddress", "");
    const int port = checked::numberOr<int>(message, "relayPort", 0);
    const std::string tokenHex = checked::textOr(message, "viewerTokenHex", "");
    const auto token = tokenFromHex(tokenHex);
    // Zero doubles as the fallback for a missing epoch or port, so absent fields are refused here
    // too. The port range also makes the later cast to uint16_t lossless.
    if (epoch == 0 || address.empty() || port < 1 || port > 65535 || !token) {
        Logger::log(LogLevel::Verbose, kTag,
                    "UDP-RELAY viewer offer ignored: invalid fields alloc=%llu epoch=%u relay=%s:%d tokenLen=%zu",
                    static_cast<unsigned long long>(*id), epoch, address.c_str(), port, tokenHex.size());
        return;
    }
    // Values past an int32 are "long": the floor is what matters.
    int32_t keepalive = checked::numberOr<int32_t>(message, "keepaliveIntervalMs", kDefaultKeepaliveMs);
    // An interval of 500 or a negative one becomes 1000, while an offer without the field keeps
    // the 12000 default.
    if (keepalive <= kMinKeepaliveMs) keepalive = kMinKeepaliveMs;
    // Resolved before relayMutex is taken: a slow lookup under that lock would stall the receive
    // thread in handleRelayControlPacket.
    const auto endpoint = resolveRelay(address, static_cast<uint16_t>(port));
    if (!endpoint) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer offer ignored: relayAddress unresolved (%s)",
                    address.c_str());
        return;
    }
    {
        // The offer is stored as one unit, so a thread that compares id, epoch and token under
        // this lock cannot see half of the old offer and half of the new.
        std::lock_guard<std::mutex> lock(udp.relayMutex);
        udp.relayArmed = true;
        // Clearing these three flags lets a new bind thread start, makes it wait for its own
        // acknowledgement, and allows one fresh "udp-relay-bound" report.
        udp.relayBindThreadStarted = false;
        udp.relayBound = false;
        udp.relayBoundReported = false;
        udp.relayEpoch = epoch;
        udp.relayAllocationId = *id;
        udp.relayAddress = address;
        udp.relayPort = static_cast<uint16_t>(port);
        udp.relayToken = *token;
        udp.relayKeepaliveMs = keepalive;
        udp.relayEndpoint = *endpoint;
    }
    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer offer accepted alloc=%llu epoch=%u relay=%s:%d keepaliveMs=%d",
                static_cast<unsigned long long>(*id), epoch, address.c_str(), port, keepalive);
    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer relay-resolved alloc=%llu relayHost=%s relayIp=%s:%d",
                static_cast<unsigned long long>(*id), address.c_str(), endpointText(*endpoint).c_str(), port);
    // An older bind thread may be asleep for a whole keepalive interval. Waking it lets it notice
    // the replaced offer and end, which the join in startRelayBindIfReady waits for.
    udp.relayCv.notify_all();
    startRelayBindIfReady();
}

// Binding needs two things that can come in either order: an armed offer and a running receiver
// with an open socket. Both events call this, the earlier one returns without effect and the later
// one starts the thread.
void ViewerController::startRelayBindIfReady() {
    udp.relayCv.notify_all();
    // Only the signaling thread and the receiver start (which itself runs on the dispatch
    // thread) come here; the two never overlap a join of this thread by the same caller.
    std::lock_guard<std::mutex> starting(udp.relayStartMutex);
    // Assigning to a std::thread that is still joinable terminates the process, so the previous
    // one is joined first. relayMutex is not held here because the ending thread takes it on its
    // way out.
    if (udp.relayBindThread.joinable()) JoinThreadSafely(udp.relayBindThread, "relayBindThread");
    uint64_t id = 0;
    uint32_t epoch = 0;
    std::array<uint8_t, 16> token{};
    sockaddr_in relay{};
    int32_t keepalive = kDefaultKeepaliveMs;
    {
        std::lock_guard<std::mutex> lock(udp.relayMutex);
        // relayBindThreadStarted keeps a second call from starting another thread for the same
        // offer. It is set under the same lock as this check.
        if (!udp.relayArmed || udp.relayBindThreadStarted || receiver_->descriptor() < 0 || !receiver_->running()) return;
        udp.relayBindThreadStarted = true;
        // The thread gets its own copies, so a later offer cannot change its target halfway. It
        // compares them with the live fields to learn that it has been replaced.
        id = udp.relayAllocationId;
        epoch = udp.relayEpoch;
        token = udp.relayToken;
        relay = udp.relayEndpoint;
        keepalive = udp.relayKeepaliveMs;
    }
    try {
        udp.relayBindThread =
            std::thread([this, id, epoch, token, relay, keepalive] { relayBindLoop(id, epoch, token, relay, keepalive); });
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot create a thread. Taking the flag back lets a
        // later call try again for the same offer.
        std::lock_guard<std::mutex> lock(udp.relayMutex);
        udp.relayBindThreadStarted = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the relay bind: %s", e.what());
    }
}

// Runs in two phases: hellos until an acknowledgement is noted by handleRelayControlPacket, then
// the same packet again at each keepalive interval. It ends on shutdown, on a newer offer, when
// the attempts run out or when relayBound is cleared.
void ViewerController::relayBindLoop(uint64_t id, uint32_t epoch, std::array<uint8_t, 16> token, sockaddr_in relay,
                                     int32_t keepaliveMs) {
    const unsigned long long alloc = id;
    try {
        const auto hello = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
            quorvin::RelayPacketType::Hello, quorvin::RelayRole::Viewer, epoch, id, token, 0));
        // The bind thread is joined before the socket closes, so the descriptor stays valid.
        const int fd = receiver_->descriptor();
        const auto stopping = [this] { return !receiver_->running() || !alive->alive(); };
        // Reads fields guarded by relayMutex, so it may be called only with that lock held. The
        // wait predicates below meet this because the condition variable evaluates them under the
        // lock.
        const auto changed = [&] { return udp.relayAllocationId != id || udp.relayEpoch != epoch || !udp.relayArmed; };
        const auto send = [&] {
            return ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay));
        };
        bool bound = false;
        for (int attempt = 1; attempt <= kBindAttempts && !stopping(); ++attempt) {
            {
                // The state is checked before each hello, so nothing more is sent in this phase
                // once the relay has answered. The lock is released again before sendto.
                std::lock_guard<std::mutex> lock(udp.relayMutex);
                if (changed()) {
                    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer bind cancelled by newer offer alloc=%llu epoch=%u",
                                alloc, epoch);
                    return;
                }
                if (udp.relayBound) {
                    bound = true;
                    break;
                }
            }
            const ssize_t sent = send();
            if (sent == static_cast<ssize_t>(hello.size())) {
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer hello sent alloc=%llu epoch=%u attempt=%d", alloc,
                            epoch, attempt);
            } else {
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer hello send failed alloc=%llu epoch=%u attempt=%d err=%d",
                            alloc, epoch, attempt, errno);
            }
            // Sleeps up to 200 ms but ends early on an acknowledgement, a stop or a newer offer.
            // UDP may lose the hello or its answer, and the next round covers both.
            std::unique_lock<std::mutex> lock(udp.relayMutex);
            udp.relayCv.wait_for(lock, std::chrono::milliseconds(kHelloSpacingMs),
                                 [&] { return stopping() || changed() || udp.relayBound; });
        }
        {
            // The answer to the last hello can arrive during the final wait, after which the loop
            // ends without looking again, so relayBound is read once more here.
            std::lock_guard<std::mutex> lock(udp.relayMutex);
            bound = bound || udp.relayBound;
            if (changed() || !bound) {
                // With the offer unchanged, clearing the flag permits another bind for it. After a
                // newer offer the flag belongs to that offer's thread and must be left alone.
                if (!changed()) udp.relayBindThreadStarted = false;
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer bind timeout alloc=%llu epoch=%u", alloc, epoch);
                return;
            }
        }
        while (!stopping()) {
            {
                std::unique_lock<std::mutex> lock(udp.relayMutex);
                // Running the full interval means a keepalive is due. Waking early means one of
                // the three ending conditions holds, and the check below returns.
                udp.relayCv.wait_for(lock, std::chrono::milliseconds(keepaliveMs),
                                     [&] { return stopping() || changed() || !udp.relayBound; });
                if (stopping() || changed() || !udp.relayBound) return;
            }
            (void)send();
        }
    } catch (const std::exception& e) {
        // An exception that leaves a thread's function terminates the process, so both handlers
        // log it and let the thread end.
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer bind thread exception alloc=%llu epoch=%u err=%s", alloc,
                    epoch, e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer bind thread unknown exception alloc=%llu epoch=%u", alloc,
                    epoch);
    }
}

// The result tells whether the datagram was a relay control packet, not whether it was acted on:
// packets ignored for their role or a mismatch also return true.
bool ViewerController::handleRelayControlPacket(const uint8_t* data, size_t length, const sockaddr_in& from) {
    if (data == nullptr) return false;
    const auto packet = quorvin::parseRelayControl({data, length});
    if (!packet) return false;
    if (packet->role == static_cast<uint8_t>(quorvin::RelayRole::Host)) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer control ignored: wrong role=%u", packet->role);
        return true;
    }
    const unsigned long long alloc = packet->allocationId;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(udp.relayMutex);
        // Id, epoch and token must all match the current offer. Otherwise a late acknowledgement
        // for a replaced allocation would mark the new one as bound.
        if (!udp.relayArmed || udp.relayAllocationId != packet->allocationId || udp.relayEpoch != packet->transportEpoch ||
            udp.relayToken != packet->token) {
            Logger::log(LogLevel::Verbose, kTag,
                        "UDP-RELAY viewer control ignored: stale/mismatch type=%u alloc=%llu epoch=%u from=%s:%u",
                        packet->type, alloc, packet->transportEpoch, endpointText(from).c_str(), ntohs(from.sin_port));
            return true;
        }
        if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) {
            udp.relayBound = true;
            // The exchange returns the old value: the first Ack reads false and reports, later
            // Acks for the same offer read true and do not.
            report = !std::exchange(udp.relayBoundReported, true);
        }
    }
    udp.relayCv.notify_all();
    if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer ack alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
                    packet->transportEpoch, packet->status, endpointText(from).c_str(), ntohs(from.sin_port));
        if (report) {
            // Built and sent after relayMutex is released. The id goes as decimal text, which
            // keeps all 64 bits even for readers that hold JSON numbers as doubles.
            const json bound = {{"type", "udp-relay-bound"},
                                {"allocationId", std::to_string(packet->allocationId)},
                                {"transportEpoch", packet->transportEpoch},
                                {"ackStatus", packet->status}};
            // A tap that is set takes the message in place of the signaling client.
            if (auto tap = hook(&StageHooks::outgoingMessageTap)) {
                tap("signaling", bound);
            } else {
                withSignaling([&](SignalingClient& client) { client.sendRelayControlMessage(bound); });
            }
        }
    } else if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Error)) {
        // An Error is logged and leaves relayBound alone, so a bind still in progress goes on
        // until its attempts run out.
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer error alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
                    packet->transportEpoch, packet->status, endpointText(from).c_str(), ntohs(from.sin_port));
    }
    return true;
}
