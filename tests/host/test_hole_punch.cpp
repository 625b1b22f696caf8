// The route guess from the viewer's endpoints, the hole-punch decision over its rounds, and
// the rounds on real loopback sockets driven by the manual clock: LAN and WAN answers, and
// everything that is no sealed answer of the viewer itself (strangers' punches, echoes of the
// challenge, replays, another session's key, copies of the viewer's answers from other ports)
// never becoming the media target, and a port a NAT moved confirming the route to that port once
// it answers a challenge of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <span>

#include "host/hole_punch.h"
#include "base/clock.h"
#include "support/loopback_udp.h"
#include "support/punch_answer.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"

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

// Runs every round: each target gets its challenge, and `answers(round, target)` says where the
// answers to it come from (the viewer's, through its NAT, and any copies of them); returns the
// outcome and the round it ended in.
template <class Answers>
std::pair<HolePunchDecision::Outcome, int> run(HolePunchDecision d, Answers answers) {
    while (!d.exhausted()) {
        const std::vector<UdpEndpoint> challenged = d.targets();
        for (const auto& target : challenged) {
            for (const auto& from : answers(d.round(), target)) d.noteResponse(from, target);
        }
        if (d.endRound() == HolePunchDecision::RoundResult::Confirmed) break;
    }
    return {d.outcome(), d.round()};
}

}  // namespace

TEST(HolePunchDecisionTest, AnswersSettleTheRouteAndTheFallbacksFollowTheGuess) {
    using V = std::vector<UdpEndpoint>;
    using E = const UdpEndpoint&;
    constexpr int kGrace = HolePunchDecision::kMovedPortGraceRounds;
    constexpr int kRounds = HolePunchDecision::kRounds;
    const UdpEndpoint natMoved{"203.0.113.7", 41234};
    const UdpEndpoint lanMoved{kLocal.ip, 50001};
    // Another device behind the viewer's carrier NAT (its public address, a port of its own), and
    // one on the viewer's machine: each sees the viewer's answers and sends copies of them.
    const UdpEndpoint neighbour{"203.0.113.7", 45000};
    const UdpEndpoint lanNeighbour{kLocal.ip, 50002};
    // A NAT that gives the viewer's datagrams to the host another port from round `from` on:
    // what reaches the viewer (at its public endpoint or at that port) is answered from there.
    const auto movesFrom = [&](int from) {
        return [&, from](int r, E t) { return r >= from && (t == kPublic || t == natMoved) ? V{natMoved} : V{}; };
    };
    struct Case {
        const char* name;
        int initial;
        std::function<V(int, E)> answers;
        int expectedClass;
        UdpEndpoint expectedTarget;
        bool answered;
        int endRound;
    };
    const Case cases[] = {
        {"LAN and WAN in one round: LAN", qh::kRouteCandidateWan,
         [&](int, E t) { return t == kLocal ? V{kLocal} : t == kPublic ? V{natMoved} : V{}; }, qh::kRouteConfirmedLan,
         kLocal, true, 1},
        // A NAT that maps the viewer anew for the host: its answer comes from another port of the
        // public address, that port gets a challenge of its own, and once it answers from there
        // the route goes to exactly that port, when no answer from the exact port came in the
        // grace after it was first seen.
        {"WAN guess, public answer from a moved port", qh::kRouteCandidateWan, movesFrom(3), qh::kRouteConfirmedWan,
         natMoved, true, 4 + kGrace},
        {"WAN guess, a moved port answering every round", qh::kRouteCandidateWan, movesFrom(0),
         qh::kRouteConfirmedWan, natMoved, true, 1 + kGrace},
        {"WAN guess, a moved port proven in the last round is taken when the rounds end", qh::kRouteCandidateWan,
         movesFrom(kRounds - 2), qh::kRouteConfirmedWan, natMoved, true, kRounds},
        // An answer from a port that was not challenged proves nothing about that port.
        {"WAN guess, a moved port that never answers its own challenge", qh::kRouteCandidateWan,
         [&](int, E t) { return t == kPublic ? V{natMoved} : V{}; }, qh::kRouteCandidateWan, kPublic, false, kRounds},
        {"WAN guess, a moved port seen only in the last round", qh::kRouteCandidateWan, movesFrom(kRounds - 1),
         qh::kRouteCandidateWan, kPublic, false, kRounds},
        {"LAN guess, private answer from a moved port", qh::kRouteCandidateLan,
         [&](int r, E t) { return r >= 2 && (t == kLocal || t == lanMoved) ? V{lanMoved} : V{}; },
         qh::kRouteConfirmedLan, lanMoved, true, 3 + kGrace},
        // The exact announced port goes before a moved one: in one round whatever came first (a
        // neighbour behind the viewer's NAT sending a copy of its answer), and within the grace.
        {"WAN guess, the exact port after a moved one in a round", qh::kRouteCandidateWan,
         [&](int r, E t) { return r == 3 && t == kPublic ? V{natMoved, kPublic} : V{}; }, qh::kRouteConfirmedWan,
         kPublic, true, 4},
        {"WAN guess, the exact port before a moved one in a round", qh::kRouteCandidateWan,
         [&](int r, E t) { return r == 3 && t == kPublic ? V{kPublic, natMoved} : V{}; }, qh::kRouteConfirmedWan,
         kPublic, true, 4},
        {"WAN guess, the exact port in the grace after a moved one", qh::kRouteCandidateWan,
         [&](int r, E t) {
             if (t == natMoved) return V{natMoved};
             if (t != kPublic) return V{};
             return r == 3 ? V{natMoved} : r == 3 + kGrace - 1 ? V{kPublic} : V{};
         },
         qh::kRouteConfirmedWan, kPublic, true, 3 + kGrace},
        {"LAN guess, the exact local port in the grace after a moved one", qh::kRouteCandidateLan,
         [&](int r, E t) {
             if (t == lanMoved) return V{lanMoved};
             if (t == kPublic) return r == 2 ? V{kPublic} : V{};
             return t == kLocal && r == 2 ? V{lanMoved} : t == kLocal && r == 3 ? V{kLocal} : V{};
         },
         qh::kRouteConfirmedLan, kLocal, true, 4},
        {"WAN guess, a private answer from a moved port goes before a public one", qh::kRouteCandidateWan,
         [&](int r, E t) {
             if (r < 2) return V{};
             return t == kPublic ? V{kPublic} : t == kLocal || t == lanMoved ? V{lanMoved} : V{};
         },
         qh::kRouteConfirmedLan, lanMoved, true, 3 + kGrace},
        {"WAN guess, public answer", qh::kRouteCandidateWan,
         [&](int r, E t) { return r == 3 && t == kPublic ? V{kPublic} : V{}; }, qh::kRouteConfirmedWan, kPublic, true,
         4},
        {"LAN guess waits for the private answer", qh::kRouteCandidateLan,
         [&](int r, E t) { return r < 5 ? (t == kPublic ? V{kPublic} : V{}) : (t == kLocal ? V{kLocal} : V{}); },
         qh::kRouteConfirmedLan, kLocal, true, 6},
        {"LAN guess, only public answers", qh::kRouteCandidateLan,
         [&](int r, E t) {
             if (t == natMoved) return V{natMoved};
             return t == kPublic ? V{r % 2 ? natMoved : kPublic} : V{};
         },
         qh::kRouteConfirmedWan, kPublic, true, kRounds},
        {"LAN guess, only public answers, the exact port's first", qh::kRouteCandidateLan,
         [&](int r, E t) { return r == 4 && t == kPublic ? V{kPublic} : r > 4 ? movesFrom(5)(r, t) : V{}; },
         qh::kRouteConfirmedWan, kPublic, true, kRounds},
        // Silence confirms nothing: the guess stays a candidate.
        {"LAN guess, silence: unconfirmed local", qh::kRouteCandidateLan, [](int, E) { return V{}; },
         qh::kRouteCandidateLan, kLocal, false, kRounds},
        {"WAN guess, silence: unconfirmed public", qh::kRouteCandidateWan, [](int, E) { return V{}; },
         qh::kRouteCandidateWan, kPublic, false, kRounds},
        // Strangers: other addresses altogether (a neighbour on the viewer's subnet among them).
        {"strangers are no answer", qh::kRouteCandidateLan,
         [](int, E) { return V{{"198.51.100.1", 40000}, {"192.168.1.21", 50000}, {"203.0.113.8", 41234}}; },
         qh::kRouteCandidateLan, kLocal, false, kRounds},
        // Copies of the viewer's answers from a port of the neighbour's own, before and after the
        // viewer's: the neighbour's port gets its challenge and cannot answer it.
        {"WAN guess, a neighbour's copies before the moved port's answers", qh::kRouteCandidateWan,
         [&](int r, E t) { return movesFrom(3)(r, t).empty() ? V{} : V{neighbour, natMoved}; },
         qh::kRouteConfirmedWan, natMoved, true, 4 + kGrace},
        {"WAN guess, a neighbour's copies after the moved port's answers", qh::kRouteCandidateWan,
         [&](int r, E t) { return movesFrom(3)(r, t).empty() ? V{} : V{natMoved, neighbour}; },
         qh::kRouteConfirmedWan, natMoved, true, 4 + kGrace},
        // A private port waiting for its proof holds a public answer back only for its proof rounds.
        {"WAN guess, copies from a private port of the viewer's address", qh::kRouteCandidateWan,
         [&](int r, E t) { return t == kPublic && r >= 3 ? V{lanNeighbour, kPublic} : V{}; }, qh::kRouteConfirmedWan,
         kPublic, true, 4 + HolePunchDecision::kMovedPortProofRounds},
    };
    for (const auto& c : cases) {
        const auto [outcome, round] = run(decision(c.initial), c.answers);
        EXPECT_EQ(outcome.routeClass, c.expectedClass) << c.name;
        EXPECT_EQ(outcome.target, c.expectedTarget) << c.name;
        EXPECT_EQ(outcome.answered, c.answered) << c.name;
        EXPECT_EQ(round, c.endRound) << c.name;
    }
}

// Which ports are challenged: the announced ones every round, a moved port from the round after
// it was seen until it proves or its proof rounds are over, never one that failed, and no more
// than the bound at once however many ports send copies.
TEST(HolePunchDecisionTest, AMovedPortIsChallengedUntilItProvesOrGivesItsPlaceUp) {
    using Response = HolePunchDecision::Response;
    auto d = decision(qh::kRouteCandidateWan);
    const UdpEndpoint moved{kPublic.ip, 41000};
    EXPECT_EQ(d.noteResponse(moved, kPublic), Response::Challenged);
    EXPECT_EQ(d.noteResponse(moved, kPublic), Response::Unproven) << "taken once";
    EXPECT_EQ(d.noteResponse(kLocal, kPublic), Response::Unproven) << "the local endpoint has a challenge of its own";
    EXPECT_EQ(d.noteResponse({"203.0.113.8", 41000}, kPublic), Response::Refused);
    EXPECT_EQ(d.targets(), (std::vector<UdpEndpoint>{kLocal, kPublic})) << "challenged from the next round on";
    d.endRound();
    EXPECT_EQ(d.targets(), (std::vector<UdpEndpoint>{kLocal, kPublic, moved}));
    d.endRound();
    EXPECT_EQ(d.targets().size(), 3u) << "two rounds to answer";
    d.endRound();
    EXPECT_EQ(d.targets(), (std::vector<UdpEndpoint>{kLocal, kPublic})) << "silent: its place is given up";
    EXPECT_EQ(d.noteResponse(moved, kPublic), Response::Unproven) << "and it is not taken again";

    // Copies from many ports: only the bound is challenged; a proven port needs no challenge.
    for (uint16_t port = 42000; port < 42000 + 3 * HolePunchDecision::kMaxMovedPorts; ++port) {
        d.noteResponse({kPublic.ip, port}, kPublic);
    }
    d.endRound();
    EXPECT_EQ(d.targets().size(), 2 + HolePunchDecision::kMaxMovedPorts);
    const UdpEndpoint first{kPublic.ip, 42000};
    EXPECT_EQ(d.noteResponse(first, first), Response::Credited);
    d.endRound();
    EXPECT_EQ(std::count(d.targets().begin(), d.targets().end(), first), 0);
    EXPECT_EQ(d.targets().size(), 2 + HolePunchDecision::kMaxMovedPorts - 1);
}

TEST(HolePunchDecisionTest, OnlyUsableEndpointsArePunchedLocalFirst) {
    EXPECT_EQ(decision(qh::kRouteCandidateWan).targets(), (std::vector<UdpEndpoint>{kLocal, kPublic}));
    HolePunchDecision noLocal(qh::kRouteCandidateWan, {"", 0}, kPublic, nullptr);
    EXPECT_EQ(noLocal.targets(), std::vector<UdpEndpoint>{kPublic});
    EXPECT_FALSE(noLocal.acceptsResponder({"", 0}));
    EXPECT_FALSE(noLocal.acceptsResponder({"0.0.0.0", 40000}));
    // The announced addresses, on any port (the runner has proved the answer by then); no other
    // address.
    const auto d = decision(qh::kRouteCandidateWan);
    EXPECT_TRUE(d.acceptsResponder(kPublic));
    EXPECT_TRUE(d.acceptsResponder(kLocal));
    EXPECT_TRUE(d.acceptsResponder({kPublic.ip, static_cast<uint16_t>(kPublic.port + 1)}));
    EXPECT_TRUE(d.acceptsResponder({kLocal.ip, static_cast<uint16_t>(kLocal.port - 1)}));
    EXPECT_FALSE(d.acceptsResponder({"203.0.113.8", kPublic.port}));
    EXPECT_FALSE(d.acceptsResponder({kPublic.ip, 0}));
}

// ---- the rounds on loopback sockets ------------------------------------------------------------

namespace {

// A UDP socket on a loopback address of its own (the whole of 127/8 is local on Linux), so the
// route classes can tell "LAN", "WAN" and strangers apart by address.
struct Peer {
    explicit Peer(const char* address) {
        sockaddr_in a{};
        fd = quorvin::test::openUdpSocketOn(address, a);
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
    // Waits (bounded) for one datagram, kept as `last`; its size, or -1.
    ssize_t receive() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return -1;
        const ssize_t n = ::recv(fd, last.data(), last.size(), 0);
        lastSize = n > 0 ? static_cast<size_t>(n) : 0;
        return n;
    }
    std::span<const uint8_t> lastDatagram() const { return {last.data(), lastSize}; }
    // Forgets what waits already, without waiting.
    void drainNow() const {
        uint8_t scratch[64];
        while (::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
        }
    }
    // The sealed answer to the last challenge received, under `answerer`'s key.
    std::optional<std::array<uint8_t, quorvin::kPunchAnswerBytes>> answerTo(quorvin::test::PunchAnswerer& answerer) {
        return answerer.answer(lastDatagram());
    }
    void send(const UdpEndpoint& to, std::span<const uint8_t> bytes) const { sendTo(to, bytes.data(), bytes.size()); }

    std::array<uint8_t, 64> last{};
    size_t lastSize = 0;
    int fd = -1;
    UdpEndpoint endpoint;
};

// Waits (bounded) until `fd` has something to read, without reading it.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
}

quorvin::RandomFill seeded(uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>((*engine)());
    };
}

struct RunnerFixture : ::testing::Test {
    quorvin::platform::ScopedManualClock clock;
    const quorvin::MediaKey key = quorvin::drawMediaKey(1, seeded(1));
    quorvin::test::PunchAnswerer viewer{key};
    Peer host{"127.0.0.1"};
    Peer lan{"127.0.0.2"};
    Peer wan{"127.0.0.3"};
    Peer natMoved{"127.0.0.3"};  // another port of the viewer's public address
    Peer stranger{"127.0.0.4"};
    std::optional<HolePunchDecision::Outcome> outcome;
    std::atomic<int> relayDatagrams{0};
    std::shared_ptr<HolePunchRunner> runner;
    std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(true);

    // A new run; the one before it (if still going) is no longer wanted and reads nothing more.
    std::shared_ptr<HolePunchRunner> start(int initial, uint32_t challengeSeed = 2) {
        wanted->store(false);
        wanted = std::make_shared<std::atomic<bool>>(true);
        outcome.reset();
        HolePunchDecision d(initial, lan.endpoint, wan.endpoint, [](uint32_t a) { return a == ip("127.0.0.2"); });
        HolePunchRunner::Hooks hooks;
        hooks.relayControl = [this](const uint8_t*, size_t n) {
            if (n != quorvin::kRelayControlBytes) return false;
            ++relayDatagrams;
            return true;
        };
        hooks.stillWanted = [w = wanted] { return w->load(); };
        hooks.done = [this](const HolePunchDecision::Outcome& o) { outcome = o; };
        hooks.random = seeded(challengeSeed);
        runner = HolePunchRunner::start("s", host.fd, std::move(d), key, std::move(hooks),
                                        quorvin::platform::inlineQueue());
        return runner;
    }
    // Both targets get this round's challenge.
    void receiveRound() {
        ASSERT_EQ(lan.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
        ASSERT_EQ(wan.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
        ASSERT_TRUE(quorvin::test::isPunchChallenge(wan.lastDatagram()));
    }
    // Ends the current round once a datagram waits at the host socket.
    void endRound() {
        ASSERT_TRUE(readable(host.fd));
        clock->advanceMs(200);
    }
};

}  // namespace

// One round each: only the viewer's own sealed answer to this run's challenge, from the viewer's
// announced address, confirms the route, to exactly the port it came from (a NAT may have moved
// it); nothing else does, whatever it looks like.
TEST_F(RunnerFixture, OnlyTheViewersSealedAnswerFromItsAddressConfirmsToThePortItCameFrom) {
    // An answer the viewer wrote in an earlier run, to that run's challenge.
    start(qh::kRouteCandidateWan, 99);
    receiveRound();
    const auto earlier = wan.answerTo(viewer);
    ASSERT_TRUE(earlier);
    runner.reset();

    quorvin::test::PunchAnswerer otherSession(quorvin::drawMediaKey(1, seeded(7)));
    struct Case {
        const char* name;
        std::function<void(RunnerFixture&)> answer;
        bool confirms;
        uint64_t ignored = 1;  // counted as no answer (a plain punch is expected and not counted)
        const Peer* streamsTo = nullptr;  // where a confirmed route goes
        int graceRounds = 0;              // rounds it waits before it confirms
        // The moved port answers the challenge of its own it gets in the first of those rounds.
        bool movedAnswersItsOwn = false;
    };
    const Case cases[] = {
        {"a stranger's plain punch", [](RunnerFixture& f) { f.stranger.punch(f.host.endpoint); }, false, 0},
        {"the viewer's plain punch", [](RunnerFixture& f) { f.wan.punch(f.host.endpoint); }, false, 0},
        {"an echo of the challenge", [](RunnerFixture& f) { f.wan.send(f.host.endpoint, f.wan.lastDatagram()); }, false},
        {"a replay of an earlier run's answer",
         [&](RunnerFixture& f) { f.wan.send(f.host.endpoint, *earlier); }, false},
        {"an answer under another session's key",
         [&](RunnerFixture& f) { f.wan.send(f.host.endpoint, *f.wan.answerTo(otherSession)); }, false},
        {"the viewer's answer from a moved port of its address",
         [](RunnerFixture& f) { f.natMoved.send(f.host.endpoint, *f.wan.answerTo(f.viewer)); }, true, 0, &natMoved,
         HolePunchDecision::kMovedPortGraceRounds, true},
        {"the viewer's answer from a moved port that never answers a challenge of its own",
         [](RunnerFixture& f) { f.natMoved.send(f.host.endpoint, *f.wan.answerTo(f.viewer)); }, false, 0},
        // A neighbour behind the viewer's NAT (its address, another port) sends a copy of the
        // viewer's answer ahead of it: the viewer's own, from the exact port, still counts and
        // wins the route, though the opener has seen its bytes.
        {"the viewer's answer after a neighbour's copy of it from a moved port",
         [](RunnerFixture& f) {
             const auto answer = *f.wan.answerTo(f.viewer);
             f.natMoved.send(f.host.endpoint, answer);
             ASSERT_TRUE(readable(f.host.fd));
             f.wan.send(f.host.endpoint, answer);
         },
         true, 0, &wan},
        {"an echo of the challenge from a moved port",
         [](RunnerFixture& f) { f.natMoved.send(f.host.endpoint, f.wan.lastDatagram()); }, false},
        {"an earlier run's answer from a moved port",
         [&](RunnerFixture& f) { f.natMoved.send(f.host.endpoint, *earlier); }, false},
        {"another session's answer from a moved port",
         [&](RunnerFixture& f) { f.natMoved.send(f.host.endpoint, *f.wan.answerTo(otherSession)); }, false},
        {"a plain punch from a moved port", [](RunnerFixture& f) { f.natMoved.punch(f.host.endpoint); }, false, 0},
        {"the viewer's answer relayed by a stranger",
         [](RunnerFixture& f) { f.stranger.send(f.host.endpoint, *f.wan.answerTo(f.viewer)); }, false},
        {"the viewer's answer", [](RunnerFixture& f) { f.wan.send(f.host.endpoint, *f.wan.answerTo(f.viewer)); }, true, 0,
         &wan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start(qh::kRouteCandidateWan));
        receiveRound();
        c.answer(*this);
        endRound();
        // An answer from a moved port waits its grace for one from the exact port: no more comes.
        for (int round = 0; round < c.graceRounds; ++round) {
            EXPECT_FALSE(outcome) << "a moved port confirmed before its grace was over";
            receiveRound();
            if (round == 0 && c.movedAnswersItsOwn) {
                ASSERT_EQ(natMoved.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
                natMoved.send(host.endpoint, *natMoved.answerTo(viewer));
            }
            clock->advanceMs(200);
        }
        EXPECT_EQ(outcome.has_value(), c.confirms);
        natMoved.drainNow();
        if (c.confirms) {
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
            EXPECT_EQ(outcome->target, c.streamsTo->endpoint);
            EXPECT_TRUE(outcome->answered);
        } else {
            EXPECT_EQ(runner->ignored(), c.ignored);
            // Ends the run: it has nothing to confirm, so it punches on until the rounds run out.
            for (int round = 1; round < HolePunchDecision::kRounds && !outcome; ++round) {
                receiveRound();
                clock->advanceMs(200);
            }
            ASSERT_TRUE(outcome);
            EXPECT_FALSE(outcome->answered);
        }
        runner.reset();
    }
}

TEST_F(RunnerFixture, ARelayDatagramGoesToTheRelayAndTheAnswerOfALaterRoundStillCounts) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    receiveRound();
    const std::array<uint8_t, quorvin::kRelayControlBytes> relay{};
    wan.sendTo(host.endpoint, relay.data(), relay.size());
    endRound();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(relayDatagrams.load(), 1);
    EXPECT_EQ(runner->ignored(), 0u);

    receiveRound();
    wan.send(host.endpoint, *wan.answerTo(viewer));
    endRound();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
    EXPECT_EQ(outcome->target, wan.endpoint);
}

// A NAT that moves the port and a viewer that answers every round from there, the challenge its
// moved port gets of its own among them: the route goes to the moved port once the grace is
// over. Had the exact port answered in the grace, it would have won.
TEST_F(RunnerFixture, AMovedPortConfirmsAfterItsGraceAndTheExactPortWithinItWins) {
    struct Case {
        const char* name;
        int exactInRound;  // -1: never
        const Peer* streamsTo;
    };
    const Case cases[] = {{"only the moved port answers", -1, &natMoved},
                          {"the exact port answers in the grace", HolePunchDecision::kMovedPortGraceRounds - 1, &wan}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start(qh::kRouteCandidateWan));
        for (int round = 0; round < HolePunchDecision::kRounds && !outcome; ++round) {
            receiveRound();
            const auto answer = *wan.answerTo(viewer);
            (round == c.exactInRound ? wan : natMoved).send(host.endpoint, answer);
            // The moved port, seen in the first round, is challenged in the next.
            if (round == 1) {
                ASSERT_EQ(natMoved.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
                natMoved.send(host.endpoint, *natMoved.answerTo(viewer));
            }
            endRound();
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
        EXPECT_EQ(outcome->target, c.streamsTo->endpoint);
        EXPECT_TRUE(outcome->settledInRounds);
        runner.reset();
    }
}

// The viewer's NAT gives its datagrams to the host another port, and a neighbour with the same
// public address (behind the same carrier NAT, or anyone on the path) sends a copy of every
// answer it sees from a port of its own, before or after the viewer's. The host challenges both
// ports; only the viewer answers its own, so its moved port gets the route and the neighbour's
// never does.
TEST_F(RunnerFixture, CopiesOfTheViewersAnswersFromAnotherPortNeverWinTheRoute) {
    Peer neighbour{"127.0.0.3"};
    for (const bool copiesFirst : {true, false}) {
        SCOPED_TRACE(copiesFirst ? "the copies come first" : "the copies come after");
        ASSERT_TRUE(start(qh::kRouteCandidateWan));
        const auto answerFromMovedPort = [&](const std::array<uint8_t, quorvin::kPunchAnswerBytes>& answer) {
            if (copiesFirst) neighbour.send(host.endpoint, answer);
            natMoved.send(host.endpoint, answer);
            if (!copiesFirst) neighbour.send(host.endpoint, answer);
        };
        for (int round = 0; round < HolePunchDecision::kRounds && !outcome; ++round) {
            receiveRound();
            // The challenge to the announced port reaches the viewer; its answer leaves from the
            // moved port.
            answerFromMovedPort(*wan.answerTo(viewer));
            if (round == 1) {
                // Both ports the first answers came from get a challenge of their own: the
                // viewer answers the one its NAT hands it, the neighbour cannot.
                ASSERT_EQ(natMoved.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
                answerFromMovedPort(*natMoved.answerTo(viewer));
                ASSERT_EQ(neighbour.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes));
                neighbour.send(host.endpoint, neighbour.lastDatagram());  // an echo proves nothing
            }
            endRound();
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
        EXPECT_EQ(outcome->target, natMoved.endpoint) << "the neighbour's port " << neighbour.endpoint.port;
        EXPECT_TRUE(outcome->settledInRounds);
        runner.reset();
        natMoved.drainNow();
        neighbour.drainNow();
    }
}

TEST_F(RunnerFixture, ALanAnswerWinsOverAWanAnswerOfTheSameRound) {
    ASSERT_TRUE(start(qh::kRouteCandidateLan));
    receiveRound();
    wan.send(host.endpoint, *wan.answerTo(viewer));
    lan.send(host.endpoint, *lan.answerTo(viewer));
    stranger.punch(host.endpoint);
    endRound();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedLan);
    EXPECT_EQ(outcome->target, lan.endpoint);
}

TEST_F(RunnerFixture, AnAnswerBehindABacklogOfSeveralBatchesStillCountsInItsRound) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    receiveRound();
    // More than two drain batches of junk wait ahead of the viewer's answer.
    const uint8_t junk[8] = {'j', 'u', 'n', 'k'};
    for (int i = 0; i < 80; ++i) stranger.sendTo(host.endpoint, junk, sizeof(junk));
    wan.send(host.endpoint, *wan.answerTo(viewer));
    endRound();
    ASSERT_TRUE(outcome) << "the answer was read in the round it arrived";
    EXPECT_EQ(outcome->routeClass, qh::kRouteConfirmedWan);
    EXPECT_EQ(outcome->target, wan.endpoint);
    EXPECT_EQ(runner->ignored(), 80u);
}

TEST_F(RunnerFixture, AStrangerAnsweringEveryRoundNeverBecomesTheTarget) {
    ASSERT_TRUE(start(qh::kRouteCandidateWan));
    for (int round = 0; round < HolePunchDecision::kRounds; ++round) {
        ASSERT_FALSE(outcome) << round;
        ASSERT_EQ(wan.receive(), static_cast<ssize_t>(quorvin::kPunchChallengeDatagramBytes)) << round;
        stranger.punch(host.endpoint);
        // The stranger even has the challenge (it sits on the path) but not the key.
        stranger.send(host.endpoint, wan.lastDatagram());
        endRound();
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->answered);
    EXPECT_EQ(outcome->target, wan.endpoint) << "the public endpoint, as announced";
}

TEST_F(RunnerFixture, WithoutAKeyNothingCanAnswer) {
    HolePunchDecision d(qh::kRouteCandidateWan, lan.endpoint, wan.endpoint, nullptr);
    HolePunchRunner::Hooks hooks;
    hooks.done = [this](const HolePunchDecision::Outcome& o) { outcome = o; };
    runner = HolePunchRunner::start("s", host.fd, std::move(d), std::nullopt, std::move(hooks),
                                    quorvin::platform::inlineQueue());
    ASSERT_TRUE(runner);
    for (int round = 0; round < HolePunchDecision::kRounds && !outcome; ++round) {
        receiveRound();
        wan.send(host.endpoint, *wan.answerTo(viewer));
        endRound();
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->answered);
}
