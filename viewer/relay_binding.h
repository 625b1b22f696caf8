// The relay route of the viewer's media socket: the signaling server's "udp-relay-offer" arms
// it, its bind thread ("relayBindThread") sends hellos to the relay until the relay acknowledges
// and then keeps the binding alive, the relay's control packets (from the receive thread) are
// checked against the armed offer, and the first acknowledgement is reported once as
// "udp-relay-bound". When the socket's address changed under a binding (a new socket, a NAT's
// new port) the relay first asks the new address to echo a nonce (kRelayStatusEcho); the bind
// thread sends that echo, and the relay's acknowledgement that follows binds as any other.
//
// Threads and locks. onOffer runs on the signaling thread, handleControlPacket and fromRelay on
// the receive thread, startIfReady on either, the stop (wake, join, reset) on disconnect's
// thread. The standby state lives under one leaf mutex with its wake-up condition; a second
// mutex serialises the bind thread's start against its join. Hooks are called outside both,
// except `ready` and `stopping`, which are read while the state lock is held and so must take
// no lock of their own that is ever held around a call into this class.
#pragma once

#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include <nlohmann/json.hpp>

namespace quorvin::viewer {

class RelayBinding {
public:
    struct Hooks {
        // Whether the media socket is open and its receiver runs: the bind starts only then.
        std::function<bool()> ready;
        // Whether the bind thread must end (the receiver stopped or the owner is going).
        std::function<bool()> stopping;
        // Sends one hello to the relay on the media socket; the bytes sent, or -1 with errno set.
        std::function<ssize_t(const uint8_t* data, size_t length, const sockaddr_in& relay)> send;
        // The first acknowledgement of an armed offer: "udp-relay-bound", for the signaling server.
        std::function<void(const nlohmann::json& message)> bound;
    };

    // The armed offer and the binding's progress, as tests read them.
    struct State {
        bool armed = false;
        bool threadStarted = false;
        bool bound = false;
        bool boundReported = false;
        uint32_t epoch = 0;
        uint64_t allocationId = 0;
        std::string address;
        uint16_t port = 0;
        std::array<uint8_t, 16> token{};
        int32_t keepaliveMs = 12000;
        sockaddr_in endpoint{};
        // The relay's nonce for a move of this end to the socket's address, until the bind
        // thread has echoed it.
        std::optional<std::array<uint8_t, 16>> echoNonce;
    };

    explicit RelayBinding(Hooks hooks);
    // Stops and joins a bind thread still running.
    ~RelayBinding();
    RelayBinding(const RelayBinding&) = delete;
    RelayBinding& operator=(const RelayBinding&) = delete;

    // "udp-relay-offer": checks its fields, arms the binding (an older bind ends) and starts the
    // bind when the socket is ready.
    void onOffer(const nlohmann::json& message);
    // Starts the bind thread for the armed offer when none runs for it and the socket is ready.
    // A bind thread already running for the armed offer goes on untouched; one of an earlier
    // offer is stopped and joined first. Never waits on a running bind.
    void startIfReady();
    // A datagram of the media socket: true when it is a relay control packet (handled or ignored).
    bool handleControlPacket(const uint8_t* data, size_t length, const sockaddr_in& from);
    // Whether `from` is the armed relay's endpoint.
    bool fromRelay(const sockaddr_in& from) const;

    // The stop, in disconnect's order: wake the bind thread, join it (true when there was one;
    // the join itself tells the thread to stop), then forget the binding (the armed offer stays
    // for the next socket).
    void wake();
    bool join();
    void resetBinding();

    State state() const;
    // Tests: runs `body` as the bind thread, as if an offer had started it.
    void adoptThreadForTests(std::function<void()> body);

private:
    // With startMutex_ held: tells the bind thread to stop and joins it; true when there was one.
    bool stopAndJoinLocked();
    void bindLoop(uint64_t allocationId, uint32_t epoch, std::array<uint8_t, 16> token, sockaddr_in relay,
                  int32_t keepaliveMs);

    const Hooks hooks_;
    std::mutex startMutex_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_;
    // Under mutex_: a start or join waits for the bind thread to end (checked in the thread's
    // waits, so it ends without a hello spacing or keepalive); and whether bindLoop still runs.
    bool stopRequested_ = false;
    bool loopRunning_ = false;
};

}  // namespace quorvin::viewer

namespace quorvin::viewer_relay {
// The "allocationId" of a relay offer: an unsigned number, or decimal text whose leading digits
// count (leading blanks skipped, trailing text ignored). Missing, zero, digit-less, negative,
// fractional or beyond 64 bits: nullopt. Never throws.
std::optional<uint64_t> parseAllocationId(const nlohmann::json& offer);
}  // namespace quorvin::viewer_relay
