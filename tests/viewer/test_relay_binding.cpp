// The relay binding at its own seam: an offer arms it and its bind thread sends hellos only once
// the socket is ready, the relay's acknowledgement ends the hellos and is reported once, stale or
// foreign packets change nothing, and a stop joins the thread.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_udp.h"
#include "transport/media_datagram.h"
#include "viewer/relay_binding.h"

using nlohmann::json;
using quorvin::viewer::RelayBinding;

namespace {

constexpr auto kWait = std::chrono::seconds(30);
const std::array<uint8_t, 16> kToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

json offer(int32_t keepaliveMs) {
    return {{"type", "udp-relay-offer"},   {"allocationId", "77"},      {"transportEpoch", 3},
            {"relayAddress", "127.0.0.1"}, {"relayPort", 9},            {"viewerTokenHex", "00112233445566778899aabbccddeeff"},
            {"keepaliveIntervalMs", keepaliveMs}};
}

using quorvin::test::loopback;

std::vector<uint8_t> packet(quorvin::RelayPacketType type, std::array<uint8_t, 16> token, uint32_t status = 0) {
    const auto bytes = quorvin::serializeRelayControl(
        quorvin::makeRelayControlPacket(type, quorvin::RelayRole::Viewer, 3, 77, token, status));
    return {bytes.begin(), bytes.end()};
}

// A binding whose socket is a record of what it sends and whose reports are kept; the socket's
// readiness and the stop are switches the test turns.
struct Fixture {
    std::atomic<bool> ready{false};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<quorvin::RelayControlPacket, uint16_t>> sent;  // packet, destination port
    std::vector<json> reports;
    // Runs on the bind thread after each hello is recorded.
    std::function<void()> afterSend;
    std::unique_ptr<RelayBinding> binding;

    Fixture() {
        RelayBinding::Hooks hooks;
        hooks.ready = [this] { return ready.load(); };
        hooks.stopping = [this] { return stopping.load(); };
        hooks.send = [this](const uint8_t* data, size_t length, const sockaddr_in& to) -> ssize_t {
            const auto parsed = quorvin::parseRelayControl({data, length});
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (parsed) sent.emplace_back(*parsed, ntohs(to.sin_port));
            }
            changed.notify_all();
            if (afterSend) afterSend();
            return static_cast<ssize_t>(length);
        };
        hooks.bound = [this](const json& message) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(message);
            }
            changed.notify_all();
        };
        binding = std::make_unique<RelayBinding>(std::move(hooks));
    }
    ~Fixture() { stop(); }

    bool stop() {
        stopping = true;
        binding->wake();
        const bool joined = binding->join();
        binding->resetBinding();
        return joined;
    }
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, pred);
    }
    size_t sends() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
};

}  // namespace

TEST(RelayBinding, AnOfferArmsItAndTheHellosStartOnlyOnceTheSocketIsReady) {
    Fixture f;
    f.binding->onOffer(offer(1000));
    auto state = f.binding->state();
    EXPECT_TRUE(state.armed);
    EXPECT_FALSE(state.threadStarted) << "no socket yet, no bind";
    EXPECT_EQ(f.sends(), 0u);
    EXPECT_TRUE(f.binding->fromRelay(loopback(9)));
    EXPECT_FALSE(f.binding->fromRelay(loopback(10))) << "another port of the relay's address";

    f.ready = true;
    f.binding->startIfReady();
    ASSERT_TRUE(f.waitFor([&] { return !f.sent.empty(); }));
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        const auto& [hello, port] = f.sent.front();
        EXPECT_EQ(port, 9);
        EXPECT_EQ(hello.type, static_cast<uint8_t>(quorvin::RelayPacketType::Hello));
        EXPECT_EQ(hello.role, static_cast<uint8_t>(quorvin::RelayRole::Viewer));
        EXPECT_EQ(hello.allocationId, 77u);
        EXPECT_EQ(hello.transportEpoch, 3u);
        EXPECT_EQ(hello.token, kToken);
    }
    EXPECT_TRUE(f.binding->state().threadStarted);

    EXPECT_TRUE(f.stop()) << "the stop joins the running bind thread";
    EXPECT_FALSE(f.binding->join()) << "nothing left to join";
    state = f.binding->state();
    EXPECT_FALSE(state.threadStarted);
    EXPECT_TRUE(state.armed) << "the offer stays armed for the next socket";
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        EXPECT_TRUE(f.reports.empty());
    }
}

TEST(RelayBinding, TheAckEndsTheHellosAndIsReportedOnceWhileStalePacketsChangeNothing) {
    Fixture f;
    // The relay answers the first hello at once; the keepalive is far off, so nothing else may
    // go out before the stop.
    std::atomic<bool> answered{false};
    f.afterSend = [&] {
        if (answered.exchange(true)) return;
        auto other = kToken;
        other[15] ^= 1;
        EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Ack, other).data(), 40, loopback(9)));
        EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Error, kToken, 5).data(), 40,
                                                   loopback(9)));
        EXPECT_FALSE(f.binding->state().bound) << "a foreign token and an error bind nothing";
        EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Ack, kToken, 7).data(), 40,
                                                   loopback(9)));
    };
    f.ready = true;
    f.binding->onOffer(offer(3'600'000));
    ASSERT_TRUE(f.waitFor([&] { return !f.reports.empty(); }));
    EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Ack, kToken, 7).data(), 40,
                                               loopback(9)));
    EXPECT_FALSE(f.binding->handleControlPacket(std::vector<uint8_t>(40, 0).data(), 40, loopback(9)))
        << "not a relay packet";
    EXPECT_TRUE(f.binding->state().bound);

    EXPECT_TRUE(f.stop());
    std::lock_guard<std::mutex> lock(f.mutex);
    EXPECT_EQ(f.sent.size(), 1u) << "a bound reply ends the hellos";
    ASSERT_EQ(f.reports.size(), 1u) << "reported once, however often the relay acknowledges";
    EXPECT_EQ(f.reports[0], (json{{"type", "udp-relay-bound"},
                                  {"allocationId", "77"},
                                  {"transportEpoch", 3},
                                  {"ackStatus", 7}}));
}

// The relay holds this end at another address (an earlier socket, or the NAT's old port) and
// asks the new one to echo a nonce: the bind thread echoes it once, from the same socket, and
// only the acknowledgement that follows binds and is reported. A request from anywhere but
// the armed relay, or for another allocation, is not echoed.
TEST(RelayBinding, TheRelaysNonceRequestIsEchoedAndOnlyTheAckThatFollowsBinds) {
    Fixture f;
    const std::array<uint8_t, 16> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};
    const auto request = [&](uint64_t allocationId) {
        const auto bytes = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
            quorvin::RelayPacketType::Ack, quorvin::RelayRole::Viewer, 3, allocationId, nonce, quorvin::kRelayStatusEcho));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    std::atomic<bool> asked{false};
    f.afterSend = [&] {
        if (asked.exchange(true)) return;
        EXPECT_TRUE(f.binding->handleControlPacket(request(77).data(), 40, loopback(10))) << "not the relay's port";
        EXPECT_TRUE(f.binding->handleControlPacket(request(78).data(), 40, loopback(9))) << "another allocation";
        EXPECT_FALSE(f.binding->state().echoNonce);
        EXPECT_TRUE(f.binding->handleControlPacket(request(77).data(), 40, loopback(9)));
    };
    f.ready = true;
    f.binding->onOffer(offer(3'600'000));
    const auto echoes = [&] {
        size_t n = 0;
        for (const auto& [p, port] : f.sent) n += p.status == quorvin::kRelayStatusEcho;
        return n;
    };
    ASSERT_TRUE(f.waitFor([&] { return echoes() == 1; }));
    {
        std::lock_guard<std::mutex> lock(f.mutex);
        for (const auto& [p, port] : f.sent) {
            if (p.status != quorvin::kRelayStatusEcho) continue;
            EXPECT_EQ(port, 9);
            EXPECT_EQ(p.type, static_cast<uint8_t>(quorvin::RelayPacketType::Hello));
            EXPECT_EQ(p.role, static_cast<uint8_t>(quorvin::RelayRole::Viewer));
            EXPECT_EQ(p.allocationId, 77u);
            EXPECT_EQ(p.transportEpoch, 3u);
            EXPECT_EQ(p.token, nonce) << "the nonce goes back in the token field";
        }
        EXPECT_TRUE(f.reports.empty());
    }
    EXPECT_FALSE(f.binding->state().bound) << "the request binds nothing";

    EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Ack, kToken, 1).data(), 40,
                                               loopback(9)));
    ASSERT_TRUE(f.waitFor([&] { return !f.reports.empty(); }));
    EXPECT_TRUE(f.binding->state().bound);
    EXPECT_TRUE(f.stop());
    std::lock_guard<std::mutex> lock(f.mutex);
    EXPECT_EQ(echoes(), 1u) << "echoed once";
}

// A start while a bind thread runs for the armed offer (a second "udp-endpoint", a receiver
// started again beside a relay offer) leaves that bind running and returns at once, and a join
// needs no help from the owner's stop hook: neither waits for the bind to end on its own, which
// once bound it never does. Each row starts a bind, perhaps binds it, then does one of these on
// another thread, whose return is awaited with a bound so a fault fails instead of hanging.
TEST(RelayBinding, AStartOrJoinBesideARunningBindReturnsAtOnce) {
    enum class Then { Start, Join };
    struct Case {
        const char* name;
        bool bound;
        Then then;
    };
    const Case cases[] = {
        {"a start while the hellos go out", false, Then::Start},
        {"a start while the binding is kept alive", true, Then::Start},
        {"a join while the hellos go out", false, Then::Join},
        {"a join while the binding is kept alive", true, Then::Join},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.ready = true;
        f.binding->onOffer(offer(1000));
        ASSERT_TRUE(f.waitFor([&] { return !f.sent.empty(); }));
        if (c.bound) {
            EXPECT_TRUE(f.binding->handleControlPacket(packet(quorvin::RelayPacketType::Ack, kToken, 1).data(), 40,
                                                       loopback(9)));
            ASSERT_TRUE(f.waitFor([&] { return !f.reports.empty(); }));
        }

        std::atomic<bool> returned{false};
        bool joined = false;
        std::thread second([&] {
            if (c.then == Then::Start) {
                f.binding->startIfReady();
            } else {
                joined = f.binding->join();
            }
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                returned = true;
            }
            f.changed.notify_all();
        });
        const bool inTime = f.waitFor([&] { return returned.load(); });
        if (!inTime) {
            // Release the stuck call so the failure is reported rather than hanging the run.
            f.stopping = true;
            f.binding->wake();
        }
        second.join();
        ASSERT_TRUE(inTime) << "the call waited on the running bind";

        if (c.then == Then::Join) {
            EXPECT_TRUE(joined);
            EXPECT_FALSE(f.binding->join()) << "nothing left to join";
            continue;
        }
        // The running bind goes on: more hellos, or a keepalive, follow from the same thread.
        EXPECT_TRUE(f.binding->state().threadStarted);
        const size_t before = f.sends();
        EXPECT_TRUE(f.waitFor([&] { return f.sent.size() > before; })) << "the bind stopped";
        if (c.bound) {
            std::lock_guard<std::mutex> lock(f.mutex);
            EXPECT_EQ(f.reports.size(), 1u) << "the binding was not made again";
        }
        EXPECT_TRUE(f.stop());
    }
}
