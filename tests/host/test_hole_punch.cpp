// The route guess from the viewer's endpoints, the hole-punch decision over its rounds, and
// the rounds on real loopback sockets driven by the manual clock: LAN and WAN answers, a NAT
// that moves the public port, and strangers whose "QVHP" must not become the media target.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "host/hole_punch.h"
#include "base/clock.h"
#include "transport/media_datagram.h"

using quorvin::host::HolePunchDecision;
using quorvin::host::HolePunchRunner;
using quorvin::host::UdpEndpoint;
namespace qh = quorvin::host;

namespace {

uint32_t ip(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

qh::InterfaceInfo iface(const char* address, const char* mask) { return {address, ip(address), ip(mask)}; }

}  // namespace

// ---- the first guess ---------------------------------------------------------------------------

TEST(RouteGuess, PrivateAddressesOnAHostSubnetOrTheIceRemoteAreLanEverythingElseWan) {
    const std::vector<qh::InterfaceInfo> interfaces = {iface("192.168.1.5", "255.255.255.0"),
                                                       iface("172.31.0.9", "255.255.0.0")};
    const UdpEndpoint pub{"203.0.113.7", 40000};
    // Plain texts in the table, the endpoint made per case: GCC 12 takes the strings of a
    // nested aggregate in a table for uninitialised (-Wmaybe-uninitialized) in an optimised build.
    struct Case {
        const char* localIp;
        uint16_t localPort;
        const char* iceRemote;
        int expected;
    };
    const Case cases[] = {
        {"192.168.1.20", 50000, "", qh::kRouteCandidateLan},
        {"192.168.1.20", 0, "", qh::kRouteCandidateWan},      // no local port: nothing to reach
        {"192.168.2.20", 50000, "", qh::kRouteCandidateWan},  // private, other subnet
        {"172.31.255.1", 50000, "", qh::kRouteCandidateLan},  // 172.16/12 is private
        {"172.32.0.5", 50000, "172.32.0.5", qh::kRouteCandidateWan},  // ... 172.32 is not
        {"10.0.0.7", 50000, "10.0.0.7", qh::kRouteCandidateLan},      // ICE runs over it
        {"10.0.0.7", 50000, "10.0.0.8", qh::kRouteCandidateWan},
        {"10.1.2", 50000, "10.1.2", qh::kRouteCandidateWan},          // not an address
    };
    for (const auto& c : cases) {
        const UdpEndpoint local{c.localIp, c.localPort};
        const auto guess = qh::classifyRoute(pub, local, c.iceRemote, interfaces);
        EXPECT_EQ(guess.routeClass, c.expected) << local.ip << ":" << local.port << " ice=" << c.iceRemote;
        EXPECT_EQ(guess.target, guess.routeClass == qh::kRouteCandidateLan ? local : pub) << local.ip;
    }
    EXPECT_EQ(qh::prefixLength(ip("255.255.240.0")), 20);
}

TEST(RouteGuess, OnlyTheExactFourBytesArePunches) {
    const uint8_t punch[] = {'Q', 'V', 'H', 'P', 0};
    const uint8_t other[] = {'Q', 'V', 'H', 'X'};
    EXPECT_TRUE(qh::isHolePunchDatagram(punch, 4));
    EXPECT_FALSE(qh::isHolePunchDatagram(punch, 5));
    EXPECT_FALSE(qh::isHolePunchDatagram(other, 4));
    EXPECT_FALSE(qh::isHolePunchDatagram(nullptr, 4));
}

// ---- the decision over its rounds ----------------------------------------------------------------

namespace {

const UdpEndpoint kLocal{"192.168.1.20", 50000};
const UdpEndpoint kPublic{"203.0.113.7", 40000};

HolePunchDecision decision(int initial) {
    return HolePunchDecision(initial, kLocal, kPublic, [](uint32_t a) { return (a >> 16) == ((192u << 8) | 168u); });
}

// Runs every round, feeding `answers(round)`; returns the outcome and the round it ended in.
template <class Answers>
std::pair<HolePunchDecision::Outcome, int> run(HolePunchDecision d, Answers answers) {
    while (!d.exhausted()) {
        for (const auto& from : answers(d.round())) d.noteResponse(from);
        if (d.endRound() == HolePunchDecision::RoundResult::Confirmed) break;
    }
    return {d.outcome(), d.round()};
}

}  // namespace

TEST(HolePunchDecisionTest, AnswersSettleTheRouteAndTheFallbacksFollowTheGuess) {
    using V = std::vector<UdpEndpoint>;
    const UdpEndpoint natMoved{"203.0.113.7", 41234};
    struct Case {
        const char* name;
        int initial;
        std::function<V(int)> answers;
        int expectedClass;
        UdpEndpoint expectedTarget;
        bool answered;
        int endRound;
    };
    const Case cases[] = {
        {"LAN and WAN in one round: LAN", qh::kRouteCandidateWan, [&](int) { return V{natMoved, kLocal}; },
         qh::kRouteConfirmedLan, kLocal, true, 1},
        {"WAN guess, public answer on a NAT port", qh::kRouteCandidateWan,
         [&](int r) { return r == 3 ? V{natMoved} : V{}; }, qh::kRouteConfirmedWan, natMoved, true, 4},
        {"LAN guess waits for the private answer", qh::kRouteCandidateLan,
         [&](int r) { return r < 5 ? V{kPublic} : V{kLocal}; }, qh::kRouteConfirmedLan, kLocal, true, 6},
        {"LAN guess, only public answers", qh::kRouteCandidateLan, [&](int r) { return r % 2 ? V{natMoved} : V{kPublic}; },
         qh::kRouteConfirmedWan, kPublic, true, HolePunchDecision::kRounds},
        // Silence confirms nothing: the guess stays a candidate.
        {"LAN guess, silence: unconfirmed local", qh::kRouteCandidateLan, [](int) { return V{}; },
         qh::kRouteCandidateLan, kLocal, false, HolePunchDecision::kRounds},
        {"WAN guess, silence: unconfirmed public", qh::kRouteCandidateWan, [](int) { return V{}; },
         qh::kRouteCandidateWan, kPublic, false, HolePunchDecision::kRounds},
        // Strangers: another address altogether, and the local address on another port.
        {"strangers are no answer", qh::kRouteCandidateLan,
         [](int) { return V{{"198.51.100.1", 40000}, {"192.168.1.20", 50001}, {"192.168.1.21", 50000}}; },
         qh::kRouteCandidateLan, kLocal, false, HolePunchDecision::kRounds},
    };
    for (const auto& c : cases) {
        const auto [outcome, round] = run(decision(c.initial), c.answers);
        EXPECT_EQ(outcome.routeClass, c.expectedClass) << c.name;
        EXPECT_EQ(outcome.target, c.expectedTarget) << c.name;
        EXPECT_EQ(outcome.answered, c.answered) << c.name;
        EXPECT_EQ(round, c.endRound) << c.name;
    }
}

TEST(HolePunchDecisionTest, OnlyUsableEndpointsArePunchedLocalFirst) {
    EXPECT_EQ(decision(qh::kRouteCandidateWan).targets(), (std::vector<UdpEndpoint>{kLocal, kPublic}));
    HolePunchDecision noLocal(qh::kRouteCandidateWan, {"", 0}, kPublic, nullptr);
    EXPECT_EQ(noLocal.targets(), std::vector<UdpEndpoint>{kPublic});
    EXPECT_FALSE(noLocal.acceptsResponder({"", 0}));
    EXPECT_FALSE(noLocal.acceptsResponder({"0.0.0.0", 40000}));
}

// ---- the rounds on loopback sockets ------------------------------------------------------------

namespace {

// A UDP socket on a loopback address of its own (the whole of 127/8 is local on Linux), so the
// route classes can tell "LAN", "WAN" and strangers apart by address.
struct Peer {
    explicit Peer(const char* address) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        endpoint = qh::endpointOf(a);
    }
    ~Peer() { ::close(fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void sendTo(const UdpEndpoint& to, const void* data, size_t n) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port);
        ::inet_pton(AF_INET, to.ip.c_str(), &a.sin_addr);
        ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    }
    void punch(const UdpEndpoint& to) const { sendTo(to, quorvin::kHolePunchDatagram.data(), 4); }
    // Waits (bounded) for one datagram; its size, or -1.
    ssize_t receive() const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return -1;
        uint8_t buf[64];
        return ::recv(fd, buf, sizeof(buf), 0);
    }

    int fd = -1;
    UdpEndpoint endpoint;
};

// Waits (bounded) until `fd` has something to read, without reading it.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
}

struct RunnerFixture : ::testing::Test {
    quorvin::platform::ScopedManualClock clock;
    Peer host{"127.0.0.1"};
    Peer lan{"127.0.0.2"};
    Peer wan{"127.0.0.3"};
    Peer natMoved{"127.0.0.3"};  // the viewer's public address answering from another port
    Peer stranger{"127.0.0.4"};
    std::optional<HolePunchDecision::Outcome> outcome;
    std::atomic<int> relayDatagrams{0};

    std::shared_ptr<HolePunchRunner> start(int initial) {
        HolePunchDecision d(initial, lan.endpoint, wan.endpoint, [](uint32_t a) { return a == ip("127.0.0.2"); });
        HolePunchRunner::Hooks hooks;
        hooks.relayControl = [this](const uint8_t*, size_t n) {
            if (n != quorvin::kRelayControlBytes) return false;
            ++relayDatagrams;
            return true;
        };
        hooks.done = [this](const HolePunchDecision::Outcome& o) { outcome = o; };
        return HolePunchRunner::start("s", host.fd, std::move(d), std::move(hooks), quorvin::platform::inlineQueue());
    }
    // Ends the current round once `expected` datagrams wait at the host socket.
    void endRound() {
        ASSERT_TRUE(readable(host.fd));
        clock->advanceMs(200);
    }
};

}  // namespace

TEST_F(RunnerFixture, APublicAnswerFromAMovedPortConfirmsWanAndAStrangersPunchIsIgnored) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    // Round 0 reaches both endpoints; only a stranger answers (and the relay's datagram is the
    // relay handler's).
    EXPECT_EQ(lan.receive(), 4);
    EXPECT_EQ(wan.receive(), 4);
    stranger.punch(host.endpoint);
    const std::array<uint8_t, quorvin::kRelayControlBytes> relay{};
    wan.sendTo(host.endpoint, relay.data(), relay.size());
    endRound();
    EXPECT_FALSE(outcome) << "a stranger's punch is no answer";
    EXPECT_EQ(relayDatagrams.load(), 1);

    // Round 1: the viewer's NAT answers from a new port of its public address.
    EXPECT_EQ(lan.receive(), 4);
    EXPECT_EQ(wan.receive(), 4);
    natMoved.punch(host.endpoint);
    endRound();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
    EXPECT_EQ(outcome->target, natMoved.endpoint);
}

TEST_F(RunnerFixture, ALanAnswerWinsOverAWanAnswerOfTheSameRound) {
    ASSERT_TRUE(start(qh::kRouteCandidateLan));
    EXPECT_EQ(lan.receive(), 4);
    EXPECT_EQ(wan.receive(), 4);
    wan.punch(host.endpoint);
    lan.punch(host.endpoint);
    stranger.punch(host.endpoint);
    endRound();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedLan);
    EXPECT_EQ(outcome->target, lan.endpoint);
}

TEST_F(RunnerFixture, AnAnswerBehindABacklogOfSeveralBatchesStillCountsInItsRound) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    EXPECT_EQ(lan.receive(), 4);
    EXPECT_EQ(wan.receive(), 4);
    // More than two drain batches of junk wait ahead of the viewer's answer.
    const uint8_t junk[8] = {'j', 'u', 'n', 'k'};
    for (int i = 0; i < 80; ++i) stranger.sendTo(host.endpoint, junk, sizeof(junk));
    wan.punch(host.endpoint);
    endRound();
    ASSERT_TRUE(outcome) << "the answer was read in the round it arrived";
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
    EXPECT_EQ(outcome->target, wan.endpoint);
}

TEST_F(RunnerFixture, AStrangerAnsweringEveryRoundNeverBecomesTheTarget) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    for (int round = 0; round < HolePunchDecision::kRounds; ++round) {
        ASSERT_FALSE(outcome) << round;
        ASSERT_EQ(wan.receive(), 4) << round;
        stranger.punch(host.endpoint);
        endRound();
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->answered);
    EXPECT_EQ(outcome->target, wan.endpoint) << "the public endpoint, as announced";
}
