// The relay route of the viewer's media socket (viewer/relay_binding.h): the signaling server's
// "udp-relay-offer", the bind thread that sends hellos until the relay acknowledges and then keeps
// the binding alive, the relay's control packets on the receive thread, and the "udp-relay-bound"
// report.
#include "viewer/relay_binding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/thread_join.h"
#include "signaling/signaling_messages.h"
#include "transport/media_datagram.h"

namespace checked = quorvin::checked;
using json = nlohmann::json;

namespace {

// Holds the media socket's relay route as one shared state_, guarded by mutex_. onOffer validates
// an offer and stores it, and startIfReady hands a copy of its fields to a single bind thread.
// handleControlPacket records what the relay answers in state_, and cv_ cuts the thread's waits
// short so that it acts on the change. An allocation id and epoch name the offer, which lets the
// thread notice that it has been superseded. startMutex_ serialises starting and joining thread_
// and is taken before mutex_.
constexpr const char* kTag = "Viewer";
// With 200 ms between hellos, 30 attempts give the relay about 6 seconds to acknowledge. An echo
// request ends a wait early and so shortens that time.
constexpr int kBindAttempts = 30;
constexpr int64_t kHelloSpacingMs = 200;
constexpr int32_t kMinKeepaliveMs = 1000;
constexpr int32_t kDefaultKeepaliveMs = 12000;

// Gives the IPv4 address without its port; callers that log the port add it themselves.
std::string endpointText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// Returns -1 for a character that is no hex digit, which tokenFromHex relies on to refuse the
// text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly two digits per token byte, in either case, with no prefix or separators. The
// first digit is the high half: "a3" becomes 10 << 4 | 3 = 163.
std::optional<std::array<uint8_t, quorvin::kRelayTokenBytes>> tokenFromHex(const std::string& hex) {
    if (hex.size() != 2 * quorvin::kRelayTokenBytes) return std::nullopt;
    std::array<uint8_t, quorvin::kRelayTokenBytes> token{};
    for (size_t i = 0; i < token.size(); ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        token[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return token;
}

// Tries the host as a dotted IPv4 address first, so a literal needs no name lookup. The lookup can
// block, which is why onOffer calls this before it takes mutex_.
std::optional<sockaddr_in> resolveRelay(const std::string& host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // The first address found is taken. It is copied out before the list is freed, and the port
    // set above stays in place.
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

namespace quorvin::viewer {

RelayBinding::RelayBinding(Hooks hooks) : hooks_(std::move(hooks)) {}

// The bind thread uses this object, so it has to be stopped and joined before the members go away.
RelayBinding::~RelayBinding() {
    wake();
    join();
}

// Checks and resolves the whole offer before touching state_, so a refused offer leaves an earlier
// binding running. An accepted one replaces the earlier binding, even when it carries the same id
// and epoch.
void RelayBinding::onOffer(const json& message) {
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
    // Epoch 0 doubles as "missing", since that is the fallback used above. The port is checked as
    // an int, before the cast to 16 bits could wrap it: 65537 would otherwise turn into 1.
    if (epoch == 0 || address.empty() || port < 1 || port > 65535 || !token) {
        Logger::log(LogLevel::Verbose, kTag,
                    "UDP-RELAY viewer offer ignored: invalid fields alloc=%llu epoch=%u relay=%s:%d tokenLen=%zu",
                    static_cast<unsigned long long>(*id), epoch, address.c_str(), port, tokenHex.size());
        return;
    }
    // Values past an int32 are "long": the floor is what matters.
    int32_t keepalive = checked::numberOr<int32_t>(message, "keepaliveIntervalMs", kDefaultKeepaliveMs);
    if (keepalive <= kMinKeepaliveMs) keepalive = kMinKeepaliveMs;
    const auto endpoint = resolveRelay(address, static_cast<uint16_t>(port));
    if (!endpoint) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer offer ignored: relayAddress unresolved (%s)",
                    address.c_str());
        return;
    }
    {
        // All fields change under one lock, so neither the bind thread nor the receive thread can
        // see the id of one offer with the token of another. Clearing threadStarted is what makes
        // startIfReady replace a loop that still runs for the earlier offer.
        std::lock_guard<std::mutex> lock(mutex_);
        state_.armed = true;
        state_.threadStarted = false;
        state_.bound = false;
        state_.boundReported = false;
        state_.epoch = epoch;
        state_.allocationId = *id;
        state_.address = address;
        state_.port = static_cast<uint16_t>(port);
        state_.token = *token;
        state_.keepaliveMs = keepalive;
        state_.endpoint = *endpoint;
        // A nonce left from the earlier offer must not be echoed under the new id.
        state_.echoNonce.reset();
    }
    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer offer accepted alloc=%llu epoch=%u relay=%s:%d keepaliveMs=%d",
                static_cast<unsigned long long>(*id), epoch, address.c_str(), port, keepalive);
    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer relay-resolved alloc=%llu relayHost=%s relayIp=%s:%d",
                static_cast<unsigned long long>(*id), address.c_str(), endpointText(*endpoint).c_str(), port);
    // An older bind thread that is waiting wakes here, finds its offer replaced or no longer
    // bound, and ends without sitting out its interval.
    cv_.notify_all();
    startIfReady();
}

// May be called repeatedly: it does nothing while the armed offer's loop runs, and otherwise joins
// what is left and starts afresh. When the hook is not ready the offer stays armed, so a later
// call can start it.
void RelayBinding::startIfReady() {
    std::lock_guard<std::mutex> starting(startMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bind of the armed offer runs already: it goes on, and there is nothing to start.
        // (Joining it here would wait for as long as the binding lives.)
        if (state_.armed && state_.threadStarted && loopRunning_) return;
    }
    // A bind thread of an earlier offer, or one that has ended: it is told to stop, so the join
    // waits for no hello spacing or keepalive.
    stopAndJoinLocked();
    uint64_t id = 0;
    uint32_t epoch = 0;
    std::array<uint8_t, 16> token{};
    sockaddr_in relay{};
    int32_t keepalive = kDefaultKeepaliveMs;
    {
        // hooks_.ready() runs with mutex_ held, so the hook must not call back into methods here
        // that take that mutex, such as state() or fromRelay().
        std::lock_guard<std::mutex> lock(mutex_);
        // No bind thread is left, whatever threadStarted says: one is started when armed.
        if (!state_.armed || !hooks_.ready()) return;
        // Both flags are set before the thread exists. Set afterwards, they could overwrite the
        // values left by a loop that had already ended.
        state_.threadStarted = true;
        loopRunning_ = true;
        id = state_.allocationId;
        epoch = state_.epoch;
        token = state_.token;
        relay = state_.endpoint;
        keepalive = state_.keepaliveMs;
    }
    try {
        // The offer's fields are captured by value, so the loop keeps its own id and epoch to
        // compare with state_ when a newer offer arrives.
        thread_ = std::thread([this, id, epoch, token, relay, keepalive] { bindLoop(id, epoch, token, relay, keepalive); });
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without this rollback the flags would claim a running loop, and later calls to
        // startIfReady would return early.
        state_.threadStarted = false;
        loopRunning_ = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the relay bind: %s", e.what());
    }
}

// The caller holds startMutex_ but not mutex_: this method locks mutex_ itself, and the ending
// loop needs it too. Returns false when there was no thread to join.
bool RelayBinding::stopAndJoinLocked() {
    if (!thread_.joinable()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_, so the loop cannot test its wait condition, miss the change and then
        // sleep through the notification.
        stopRequested_ = true;
    }
    cv_.notify_all();
    JoinThreadSafely(thread_, "relayBindThread");
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is cleared once the join is done; left set, it would stop the next bind thread
    // at its first check.
    stopRequested_ = false;
    loopRunning_ = false;
    return true;
}

// Runs in two phases: hellos until state_.bound is set or the attempts run out, then keepalives
// until a stop, a newer offer or a cleared bound flag. Sends and echoes happen without mutex_, so
// the receive thread is not held up by the socket.
void RelayBinding::bindLoop(uint64_t id, uint32_t epoch, std::array<uint8_t, 16> token, sockaddr_in relay,
                            int32_t keepaliveMs) {
    const unsigned long long alloc = id;
    // However the loop ends, a start that follows knows no bind thread runs any more.
    struct Ended {
        // Declared outside the try block, so it also runs after an exception. The inner lock
        // guards are released before its destructor takes mutex_, which matters because the mutex
        // is not recursive.
        RelayBinding& self;
        ~Ended() {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.loopRunning_ = false;
        }
    } ended{*this};
    try {
        const auto hello = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
            quorvin::RelayPacketType::Hello, quorvin::RelayRole::Viewer, epoch, id, token, 0));
        // With mutex_ held: the owner's stop, or a start or join of this object that asked.
        const auto stopping = [this] { return stopRequested_ || hooks_.stopping(); };
        // Takes the lock for callers that do not hold it. Code already under mutex_, including the
        // wait predicates, must use stopping() instead, or it would lock twice.
        const auto stoppingNow = [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return stopping();
        };
        // Needs mutex_ held. The token and address are not compared, so an offer repeated with the
        // same id and epoch does not count as changed; its cleared bound flag and the stop request
        // end the old loop.
        const auto changed = [&] { return state_.allocationId != id || state_.epoch != epoch || !state_.armed; };
        const auto send = [&] {
            return hooks_.send(hello.data(), hello.size(), relay);
        };
        // Sends the echo of a nonce the relay asked for, if one waits; the caller holds no lock.
        const auto echoIfAsked = [&] {
            std::optional<std::array<uint8_t, 16>> nonce;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (changed()) return;
                // Taking the nonce out and clearing it in one step means one request yields one
                // echo, while a request arriving later is kept for the next pass.
                nonce = std::exchange(state_.echoNonce, std::nullopt);
            }
            if (!nonce) return;
            // The nonce travels in the token field, and the echo status tells this packet from an
            // ordinary hello.
            const auto echo = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
                quorvin::RelayPacketType::Hello, quorvin::RelayRole::Viewer, epoch, id, *nonce, quorvin::kRelayStatusEcho));
            const ssize_t sent = hooks_.send(echo.data(), echo.size(), relay);
            Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer echo sent alloc=%llu epoch=%u ok=%d err=%d", alloc,
                        epoch, sent == static_cast<ssize_t>(echo.size()) ? 1 : 0,
                        sent == static_cast<ssize_t>(echo.size()) ? 0 : errno);
        };
        bool bound = false;
        // An attempt is one pass, not a fixed time: a pass cut short by an echo request still uses
        // up one of the 30.
        for (int attempt = 1; attempt <= kBindAttempts && !stoppingNow(); ++attempt) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (changed()) {
                    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer bind cancelled by newer offer alloc=%llu epoch=%u",
                                alloc, epoch);
                    return;
                }
                // The acknowledgement may have come during the last wait; checking first avoids
                // sending a needless hello.
                if (state_.bound) {
                    bound = true;
                    break;
                }
            }
            const ssize_t sent = send();
            if (sent == static_cast<ssize_t>(hello.size())) {
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer hello sent alloc=%llu epoch=%u attempt=%d", alloc,
                            epoch, attempt);
            } else {
                // A failed send is logged and retried at the next spacing; it does not end the
                // bind.
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer hello send failed alloc=%llu epoch=%u attempt=%d err=%d",
                            alloc, epoch, attempt, errno);
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Sleeps up to 200 ms but ends early on an acknowledgement, a stop, a newer offer
                // or a nonce to echo. The predicate also absorbs spurious wakeups.
                cv_.wait_for(lock, std::chrono::milliseconds(kHelloSpacingMs), [&] {
                    return stopping() || changed() || state_.bound || state_.echoNonce.has_value();
                });
            }
            echoIfAsked();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Reads the flag once more, because an acknowledgement during the last attempt's wait
            // is not seen inside the loop.
            bound = bound || state_.bound;
            if (changed() || !bound) {
                // Lets startIfReady try the same offer again. If a newer offer is in place the
                // flag belongs to that one and is left alone.
                if (!changed()) state_.threadStarted = false;
                Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer bind timeout alloc=%llu epoch=%u", alloc, epoch);
                return;
            }
        }
        // A keepalive from a moved address is answered with a nonce: the echo goes out at
        // once, and the next keepalive is due a whole interval later.
        auto nextKeepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepaliveMs);
        while (!stoppingNow()) {
            bool due = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The wait returns false when the deadline passes with nothing to handle, so due
                // means that a keepalive should go out. A nonce wakes it with due false.
                due = !cv_.wait_until(lock, nextKeepalive, [&] {
                    return stopping() || changed() || !state_.bound || state_.echoNonce.has_value();
                });
                // Checked under the same lock as the wait. A cleared bound flag ends the loop too,
                // which is how resetBinding takes effect on a thread in this phase.
                if (stopping() || changed() || !state_.bound) return;
            }
            echoIfAsked();
            // After an echo the deadline stays as it was, so echo requests neither delay the
            // keepalive nor add extra ones.
            if (!due) continue;
            (void)send();
            nextKeepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepaliveMs);
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer bind thread exception alloc=%llu epoch=%u err=%s", alloc,
                    epoch, e.what());
    } catch (...) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer bind thread unknown exception alloc=%llu epoch=%u", alloc,
                    epoch);
    }
}

// Returns true when the packet parses as relay control, even if it is then ignored, so the caller
// can tell it from other traffic. False means null data or a packet the parser refuses.
bool RelayBinding::handleControlPacket(const uint8_t* data, size_t length, const sockaddr_in& from) {
    if (data == nullptr) return false;
    const auto packet = quorvin::parseRelayControl({data, length});
    if (!packet) return false;
    if (packet->role == static_cast<uint8_t>(quorvin::RelayRole::Host)) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer control ignored: wrong role=%u", packet->role);
        return true;
    }
    const unsigned long long alloc = packet->allocationId;
    if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack) &&
        packet->status == quorvin::kRelayStatusEcho) {
        // The relay holds this end at another address and asks this one to prove it can
        // receive: the token field carries the nonce to echo. Only the armed relay asks.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The token field holds the nonce here and cannot identify the sender, so the source
            // address and port are compared instead. Both sides are in network byte order and need
            // no conversion.
            const bool fromArmedRelay = state_.armed && from.sin_addr.s_addr == state_.endpoint.sin_addr.s_addr &&
                                        from.sin_port == state_.endpoint.sin_port;
            if (!fromArmedRelay || state_.allocationId != packet->allocationId ||
                state_.epoch != packet->transportEpoch) {
                Logger::log(LogLevel::Verbose, kTag,
                            "UDP-RELAY viewer echo request ignored: stale/mismatch alloc=%llu epoch=%u from=%s:%u", alloc,
                            packet->transportEpoch, endpointText(from).c_str(), ntohs(from.sin_port));
                return true;
            }
            // A newer request overwrites one not yet echoed, so the latest nonce is the one sent.
            // The echo itself is left to the bind thread.
            state_.echoNonce = packet->token;
        }
        cv_.notify_all();
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer echo requested alloc=%llu epoch=%u from=%s:%u", alloc,
                    packet->transportEpoch, endpointText(from).c_str(), ntohs(from.sin_port));
        return true;
    }
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Here the token field carries the offer's own token, so it must match along with the id
        // and epoch. An answer to an earlier offer is dropped and cannot mark the new one bound.
        if (!state_.armed || state_.allocationId != packet->allocationId || state_.epoch != packet->transportEpoch ||
            state_.token != packet->token) {
            Logger::log(LogLevel::Verbose, kTag,
                        "UDP-RELAY viewer control ignored: stale/mismatch type=%u alloc=%llu epoch=%u from=%s:%u",
                        packet->type, alloc, packet->transportEpoch, endpointText(from).c_str(), ntohs(from.sin_port));
            return true;
        }
        if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) {
            state_.bound = true;
            // True for the first acknowledgement after an offer or a reset. Keepalives may be
            // acknowledged as well, and those must not repeat the report.
            report = !std::exchange(state_.boundReported, true);
        }
    }
    cv_.notify_all();
    if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer ack alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
                    packet->transportEpoch, packet->status, endpointText(from).c_str(), ntohs(from.sin_port));
        if (report) {
            // The id is sent as decimal text, since a 64-bit number can lose digits in JSON
            // readers that use doubles.
            const json bound = {{"type", "udp-relay-bound"},
                                {"allocationId", std::to_string(packet->allocationId)},
                                {"transportEpoch", packet->transportEpoch},
                                {"ackStatus", packet->status}};
            // Called after mutex_ is released, so the hook may call state() or fromRelay() without
            // deadlock.
            if (hooks_.bound) hooks_.bound(bound);
        }
    } else if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Error)) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY viewer error alloc=%llu epoch=%u status=%u from=%s:%u", alloc,
                    packet->transportEpoch, packet->status, endpointText(from).c_str(), ntohs(from.sin_port));
    }
    return true;
}

// Compares address and port with the armed offer, whether or not the binding is acknowledged yet.
// Before an offer has been accepted it returns false.
bool RelayBinding::fromRelay(const sockaddr_in& from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.armed && from.sin_addr.s_addr == state_.endpoint.sin_addr.s_addr &&
           from.sin_port == state_.endpoint.sin_port;
}

// Sets no flag: the bind thread just tests its conditions again, so a stop reported by the hook
// must already be in effect. Holding mutex_ keeps the notification from falling between that test
// and the sleep.
void RelayBinding::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

bool RelayBinding::join() {
    // A relay offer on the signaling thread may be starting a bind thread right now.
    std::lock_guard<std::mutex> starting(startMutex_);
    return stopAndJoinLocked();
}

// Forgets the progress but keeps the offer armed, so the next startIfReady binds it again and the
// first acknowledgement is reported anew. It neither notifies nor joins: a loop in its keepalive
// phase ends at its next wake.
void RelayBinding::resetBinding() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.threadStarted = false;
    state_.bound = false;
    state_.boundReported = false;
    state_.echoNonce.reset();
}

// Returns a copy taken under the lock, so the fields agree with each other but may be out of date
// at once.
RelayBinding::State RelayBinding::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Puts a given body in place of the bind thread, after joining the one before. loopRunning_ stays
// false, so startIfReady treats the body as a leftover to join, and the body must end without
// waiting for that call to return.
void RelayBinding::adoptThreadForTests(std::function<void()> body) {
    std::lock_guard<std::mutex> starting(startMutex_);
    stopAndJoinLocked();
    thread_ = std::thread(std::move(body));
}

}  // namespace quorvin::viewer
