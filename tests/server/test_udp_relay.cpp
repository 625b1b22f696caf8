// The server's UDP relay: binding both ends by token, a bound end's move only after the new
// address echoes a nonce, no binding to the relay's own address or the other end's, forwarding
// only after activation and only between bound addresses, release and idle expiry that
// forwarded traffic does not put off, the per-source bound; the relay messages of the hub; and
// the relay on a real socket, where an oversize datagram is dropped and counted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "server/signaling_hub.h"
#include "server/udp_relay.h"
#include "transport/local_address.h"
#include "transport/media_datagram.h"

using nlohmann::json;
using quorvin::RelayPacketType;
using quorvin::RelayRole;
using quorvin::server::RelayAllocation;
using quorvin::server::RelayCore;

namespace {

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::vector<uint8_t> hello(RelayRole role, const RelayAllocation& a, const std::array<uint8_t, 16>& token,
                           uint32_t epoch = 0, uint32_t status = 0) {
    const auto p =
        quorvin::makeRelayControlPacket(RelayPacketType::Hello, role, epoch ? epoch : a.epoch, a.id, token, status);
    const auto bytes = quorvin::serializeRelayControl(p);
    return {bytes.begin(), bytes.end()};
}

// The hello that hands a move's nonce back.
std::vector<uint8_t> echo(RelayRole role, const RelayAllocation& a, const std::array<uint8_t, 16>& nonce) {
    return hello(role, a, nonce, 0, quorvin::kRelayStatusEcho);
}

struct Fixture {
    RelayCore core{quorvin::server::RelayOptions{.idleTimeoutMs = 10'000}};
    std::vector<RelayCore::Outgoing> out;
    int64_t now = 1000;

    std::vector<RelayCore::Outgoing> feed(const std::vector<uint8_t>& d, const sockaddr_in& from) {
        out.clear();
        core.handleDatagram(d.data(), d.size(), from, now, out);
        return out;
    }
    // An end's first bind: its hello, the relay's nonce to that address, the echo. Returns
    // what the relay sent in answer to the echo (its acknowledgement).
    std::vector<RelayCore::Outgoing> bind(RelayRole role, const RelayAllocation& a, const sockaddr_in& from);
    // An allocation with both ends bound (at kHost and kViewer below) and forwarding.
    RelayAllocation active();
};

// Waits up to a minute (a loaded two-core machine) for `condition`.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

const sockaddr_in kHost = addr("10.0.0.1", 4000);
const sockaddr_in kViewer = addr("10.0.0.2", 5000);
const sockaddr_in kStranger = addr("10.0.0.3", 6000);

std::vector<RelayCore::Outgoing> Fixture::bind(RelayRole role, const RelayAllocation& a, const sockaddr_in& from) {
    const auto sent = feed(hello(role, a, role == RelayRole::Host ? a.hostToken : a.viewerToken), from);
    if (sent.size() != 1) return sent;
    const auto request = quorvin::parseRelayControl(sent[0].bytes);
    EXPECT_TRUE(request && request->status == quorvin::kRelayStatusEcho) << "a first bind asks for the echo";
    if (!request || request->status != quorvin::kRelayStatusEcho) return {};
    return feed(echo(role, a, request->token), from);
}

RelayAllocation Fixture::active() {
    const auto a = core.allocate("host-s", "viewer-s", 3, now);
    EXPECT_TRUE(a);
    if (!a) return {};
    EXPECT_EQ(bind(RelayRole::Host, *a, kHost).size(), 1u);
    EXPECT_EQ(bind(RelayRole::Viewer, *a, kViewer).size(), 1u);
    EXPECT_TRUE(core.activate(a->id, 3, "host-s", nullptr));
    return *a;
}

// Where the relay's answers go, as "ip:port" each.
std::vector<std::string> destinations(const std::vector<RelayCore::Outgoing>& sent) {
    std::vector<std::string> out;
    for (const auto& o : sent) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &o.to.sin_addr, text, sizeof text);
        out.push_back(std::string(text) + ":" + std::to_string(ntohs(o.to.sin_port)));
    }
    return out;
}

}  // namespace

TEST(UdpRelay, BothEndsBindWithTheirOwnTokenAndAreAcknowledged) {
    Fixture f;
    const auto a = f.core.allocate("host-s", "viewer-s", 7, f.now);
    ASSERT_TRUE(a);
    EXPECT_NE(a->id, 0u);
    EXPECT_NE(a->hostToken, a->viewerToken);

    // Wrong token, wrong epoch, the other end's token, an acknowledgement sent to the relay:
    // no answer and no binding.
    auto wrong = a->hostToken;
    wrong[15] ^= 1;
    EXPECT_TRUE(f.feed(hello(RelayRole::Host, *a, wrong), kHost).empty());
    EXPECT_TRUE(f.feed(hello(RelayRole::Host, *a, a->hostToken, 8), kHost).empty());
    EXPECT_TRUE(f.feed(hello(RelayRole::Host, *a, a->viewerToken), kHost).empty());
    const auto ack = quorvin::serializeRelayControl(
        quorvin::makeRelayControlPacket(RelayPacketType::Ack, RelayRole::Host, 7, a->id, a->hostToken));
    EXPECT_TRUE(f.feed({ack.begin(), ack.end()}, kHost).empty());
    std::string why;
    EXPECT_FALSE(f.core.activate(a->id, 7, "host-s", &why));
    EXPECT_EQ(why, "not-bound");

    auto sent = f.bind(RelayRole::Host, *a, kHost);
    ASSERT_EQ(sent.size(), 1u);
    auto parsed = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, static_cast<uint8_t>(RelayPacketType::Ack));
    EXPECT_EQ(parsed->status, 0u) << "the viewer is not bound yet";
    EXPECT_EQ(parsed->allocationId, a->id);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 4000);

    sent = f.bind(RelayRole::Viewer, *a, kViewer);
    ASSERT_EQ(sent.size(), 1u);
    parsed = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->role, static_cast<uint8_t>(RelayRole::Viewer));
    EXPECT_EQ(parsed->status, 1u) << "the host is bound already";
}

TEST(UdpRelay, ForwardsOnlyWhenActiveAndOnlyBetweenTheBoundEnds) {
    Fixture f;
    const auto a = f.core.allocate("host-s", "viewer-s", 3, f.now);
    ASSERT_TRUE(a);
    f.bind(RelayRole::Host, *a, kHost);
    f.bind(RelayRole::Viewer, *a, kViewer);
    const std::vector<uint8_t> media(1432, 0x42);
    EXPECT_TRUE(f.feed(media, kHost).empty()) << "not active yet";

    std::string why;
    EXPECT_FALSE(f.core.activate(a->id, 3, "someone-else", &why));
    EXPECT_EQ(why, "unknown-allocation");
    EXPECT_FALSE(f.core.activate(a->id, 2, "host-s", &why));
    EXPECT_EQ(why, "stale-epoch");
    ASSERT_TRUE(f.core.activate(a->id, 3, "host-s", &why));

    auto sent = f.feed(media, kHost);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 5000);
    EXPECT_EQ(sent[0].bytes, media);
    sent = f.feed({1, 2, 3, 4}, kViewer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 4000);
    EXPECT_TRUE(f.feed(media, kStranger).empty()) << "an unbound sender is dropped";

    f.core.releaseSession("viewer-s");
    EXPECT_EQ(f.core.allocationCount(), 0u);
    EXPECT_TRUE(f.feed(media, kHost).empty());
}

// Tokens prove who holds an allocation, not where a datagram came from: a party holding both
// ends of a session of its own must not take a stranger's address with a forged first hello.
TEST(UdpRelay, AFirstBindCannotTakeAnAddressAnotherAllocationHolds) {
    Fixture f;
    const auto victim = f.active();
    const auto own = f.core.allocate("attacker-host", "attacker-viewer", 1, f.now);
    ASSERT_TRUE(own);
    EXPECT_TRUE(f.feed(hello(RelayRole::Viewer, *own, own->viewerToken), kHost).empty()) << "the victim host's address";
    EXPECT_EQ(f.feed(hello(RelayRole::Host, *own, own->hostToken), kStranger).size(), 1u);
    EXPECT_FALSE(f.core.activate(own->id, 1, "attacker-host", nullptr)) << "its viewer end never bound";
    // The victim's stream still flows between its own ends.
    const std::vector<uint8_t> media(200, 0x42);
    EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5000"});
    EXPECT_EQ(destinations(f.feed(media, kViewer)), std::vector<std::string>{"10.0.0.1:4000"});
}

// A viewer holding its own token forges its first hello with a third party's address: the
// relay asks that address for the nonce, the third party never echoes, and the host's stream
// goes nowhere. Nor does an echo that did not come back from where the nonce went bind.
TEST(UdpRelay, AFirstBindWaitsForTheEchoSoAForgedSourceGetsNothingForwarded) {
    Fixture f;
    const auto a = f.core.allocate("host-s", "viewer-s", 3, f.now);
    ASSERT_TRUE(a);
    ASSERT_EQ(f.bind(RelayRole::Host, *a, kHost).size(), 1u);
    const auto sent = f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), kStranger);
    ASSERT_EQ(destinations(sent), std::vector<std::string>{"10.0.0.3:6000"});
    const auto request = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->status, quorvin::kRelayStatusEcho);
    const auto nonce = request->token;
    EXPECT_TRUE(f.feed(echo(RelayRole::Viewer, *a, nonce), kViewer).empty()) << "the nonce from elsewhere";
    EXPECT_TRUE(f.feed(echo(RelayRole::Viewer, *a, a->viewerToken), kStranger).empty()) << "the token, not the nonce";
    std::string why;
    EXPECT_FALSE(f.core.activate(a->id, 3, "host-s", &why));
    EXPECT_EQ(why, "not-bound");
    const std::vector<uint8_t> media(1432, 0x42);
    EXPECT_TRUE(f.feed(media, kHost).empty());
    EXPECT_TRUE(f.feed(media, kStranger).empty());
    f.now += 5'000;
    f.core.expireIdle(f.now);
    f.now += 5'000;
    f.core.expireIdle(f.now);
    EXPECT_EQ(f.core.allocationCount(), 0u) << "an unanswered nonce is no sign of life";
}

// Three relays (at a port other than the usual one, so only the echo stands between them) and
// one party holding both ends of an allocation at each, forging every first hello with another
// relay's address so that each relay's stream would feed the next. A relay never echoes a
// nonce, so nothing binds, nothing is forwarded, and the exchange dies out at once; a bind at
// the usual relay port is refused without a word.
TEST(UdpRelay, ForgedFirstBindsCannotLoopRelaysIntoEachOther) {
    const sockaddr_in relays[3] = {addr("10.0.1.1", 4444), addr("10.0.1.2", 4444), addr("10.0.1.3", 4444)};
    std::vector<std::unique_ptr<Fixture>> f;
    std::vector<RelayAllocation> a;
    for (int i = 0; i < 3; ++i) {
        f.push_back(std::make_unique<Fixture>());
        f[i]->core.setOwnEndpoint(4444, {relays[i].sin_addr.s_addr});
        const auto allocation = f[i]->core.allocate("attacker-host", "attacker-viewer", 1, f[i]->now);
        ASSERT_TRUE(allocation);
        a.push_back(*allocation);
    }
    // What each relay sends goes to the relay at that address; anything else leaves the test.
    std::deque<std::pair<int, RelayCore::Outgoing>> wire;
    auto deliver = [&](int i, const std::vector<uint8_t>& d, const sockaddr_in& from) {
        for (auto& o : f[i]->feed(d, from)) wire.push_back({i, std::move(o)});
    };
    for (int i = 0; i < 3; ++i) {
        deliver(i, hello(RelayRole::Host, a[i], a[i].hostToken), relays[(i + 2) % 3]);
        deliver(i, hello(RelayRole::Viewer, a[i], a[i].viewerToken), relays[(i + 1) % 3]);
    }
    size_t datagrams = 0;
    while (!wire.empty() && datagrams < 1000) {
        auto [sender, o] = std::move(wire.front());
        wire.pop_front();
        ++datagrams;
        for (int j = 0; j < 3; ++j) {
            if (o.to.sin_addr.s_addr == relays[j].sin_addr.s_addr && o.to.sin_port == relays[j].sin_port)
                deliver(j, o.bytes, relays[sender]);
        }
    }
    EXPECT_EQ(datagrams, 6u) << "one nonce per forged hello, and no answer to any";
    for (int i = 0; i < 3; ++i) {
        std::string why;
        EXPECT_FALSE(f[i]->core.activate(a[i].id, 1, "attacker-host", &why)) << i;
        EXPECT_EQ(why, "not-bound") << i;
    }
    // At the usual relay port not even the nonce goes out.
    EXPECT_TRUE(f[0]->feed(hello(RelayRole::Viewer, a[0], a[0].viewerToken), addr("10.0.1.9", 3479)).empty());
    EXPECT_TRUE(f[0]->feed(hello(RelayRole::Viewer, a[0], a[0].viewerToken), addr("10.0.1.9", 3478)).size() == 1u)
        << "the next port is an ordinary peer's";
}

// A hello with the viewer's token from a new address is what a NAT's new port looks like, and
// also what a forged source looks like: the end moves only once the new address echoes the
// nonce the relay sent there, and until then the stream stays where it was.
TEST(UdpRelay, ABoundEndMovesOnlyOnceTheNewAddressEchoesTheNonceSentThere) {
    Fixture f;
    const auto a = f.active();
    const std::vector<uint8_t> media(1432, 0x42);
    const sockaddr_in moved = addr("10.0.0.2", 5001);

    auto sent = f.feed(hello(RelayRole::Viewer, a, a.viewerToken), moved);
    ASSERT_EQ(destinations(sent), std::vector<std::string>{"10.0.0.2:5001"}) << "the nonce goes to the new address";
    const auto request = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, static_cast<uint8_t>(RelayPacketType::Ack));
    EXPECT_EQ(request->status, quorvin::kRelayStatusEcho);
    EXPECT_EQ(request->allocationId, a.id);
    const auto nonce = request->token;
    EXPECT_NE(nonce, a.viewerToken) << "the token field carries the nonce, not the end's token";
    EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5000"}) << "not moved yet";
    EXPECT_TRUE(f.feed(media, moved).empty()) << "the new address is not bound yet";
    sent = f.feed(hello(RelayRole::Viewer, a, a.viewerToken), moved);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(quorvin::parseRelayControl(sent[0].bytes)->token, nonce) << "asked again, the same nonce";

    // Echoes that prove nothing: a wrong nonce, the right one from another address, the
    // viewer's token in place of the nonce, the host's role, another epoch.
    auto wrong = nonce;
    wrong[0] ^= 1;
    const struct {
        const char* name;
        std::vector<uint8_t> datagram;
        sockaddr_in from;
    } refused[] = {
        {"wrong nonce", echo(RelayRole::Viewer, a, wrong), moved},
        {"from another address", echo(RelayRole::Viewer, a, nonce), kStranger},
        {"the token, not the nonce", echo(RelayRole::Viewer, a, a.viewerToken), moved},
        {"the host's role", echo(RelayRole::Host, a, nonce), moved},
        {"another epoch", hello(RelayRole::Viewer, a, nonce, 4, quorvin::kRelayStatusEcho), moved},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(f.feed(c.datagram, c.from).empty()) << c.name;
        EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5000"}) << c.name;
    }

    // The genuine echo moves the end, acknowledged like a bind, and the old address is forgotten.
    sent = f.feed(echo(RelayRole::Viewer, a, nonce), moved);
    ASSERT_EQ(destinations(sent), std::vector<std::string>{"10.0.0.2:5001"});
    const auto ack = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, static_cast<uint8_t>(RelayPacketType::Ack));
    EXPECT_EQ(ack->token, a.viewerToken);
    EXPECT_EQ(ack->status, 1u) << "the host is bound";
    EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5001"});
    EXPECT_EQ(destinations(f.feed(media, moved)), std::vector<std::string>{"10.0.0.1:4000"});
    EXPECT_TRUE(f.feed(media, kViewer).empty());
    EXPECT_TRUE(f.feed(echo(RelayRole::Viewer, a, nonce), moved).empty()) << "a nonce moves an end once";

    // A forged hello naming a third party as the viewer only sends that party one nonce.
    sent = f.feed(hello(RelayRole::Viewer, a, a.viewerToken), kStranger);
    EXPECT_EQ(destinations(sent), std::vector<std::string>{"10.0.0.3:6000"});
    EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5001"});
}

// The relay at 10.0.0.9:3478 (and so at 0.0.0.0 and loopback at that port), the host bound at
// kHost. A hello from any of those, or the viewer's from the host's own address, binds nothing
// and is not answered: were either end the relay itself, or both ends one address, one
// datagram would circle between the relay and itself for as long as the allocation lived.
TEST(UdpRelay, NoEndBindsOrMovesToTheRelaysOwnAddressOrTheOtherEndsSoNothingCircles) {
    const struct {
        const char* name;
        sockaddr_in from;
    } cases[] = {
        {"the relay's address", addr("10.0.0.9", 3478)},
        {"loopback at the relay's port", addr("127.0.0.1", 3478)},
        {"another loopback address at the relay's port", addr("127.1.2.3", 3478)},
        {"the unspecified address at the relay's port", addr("0.0.0.0", 3478)},
        {"the host's address", kHost},
    };
    const std::vector<uint8_t> media(100, 0x33);
    for (const auto& c : cases) {
        Fixture f;
        f.core.setOwnEndpoint(3478, {addr("10.0.0.9", 0).sin_addr.s_addr});
        const auto a = f.core.allocate("host-s", "viewer-s", 3, f.now);
        ASSERT_TRUE(a);
        ASSERT_EQ(f.bind(RelayRole::Host, *a, kHost).size(), 1u);
        // As a first bind: not even a nonce goes there.
        EXPECT_TRUE(f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), c.from).empty()) << c.name;
        std::string why;
        EXPECT_FALSE(f.core.activate(a->id, 3, "host-s", &why)) << c.name;
        EXPECT_EQ(why, "not-bound") << c.name;
        // As a move of a bound end: not even a nonce goes there.
        ASSERT_EQ(f.bind(RelayRole::Viewer, *a, kViewer).size(), 1u);
        ASSERT_TRUE(f.core.activate(a->id, 3, "host-s", nullptr));
        EXPECT_TRUE(f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), c.from).empty()) << c.name;
        EXPECT_EQ(destinations(f.feed(media, kHost)), std::vector<std::string>{"10.0.0.2:5000"}) << c.name;
        // What arrives from the relay's own address is never forwarded.
        if (f.core.isOwnAddress(c.from)) {
            EXPECT_TRUE(f.feed(media, c.from).empty()) << c.name;
        }
    }
    // Both ends at the relay's own address, as one forged datagram each would have put them.
    {
        Fixture f;
        f.core.setOwnEndpoint(3478, {addr("10.0.0.9", 0).sin_addr.s_addr});
        const auto a = f.core.allocate("host-s", "viewer-s", 3, f.now);
        ASSERT_TRUE(a);
        const sockaddr_in self = addr("10.0.0.9", 3478);
        EXPECT_TRUE(f.feed(hello(RelayRole::Host, *a, a->hostToken), self).empty());
        EXPECT_TRUE(f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), self).empty());
        EXPECT_FALSE(f.core.activate(a->id, 3, "host-s", nullptr));
        EXPECT_TRUE(f.feed(media, self).empty()) << "the datagram that would circle goes nowhere";
    }
    // The same port on another machine is an ordinary peer.
    Fixture f;
    f.core.setOwnEndpoint(3478, {addr("10.0.0.9", 0).sin_addr.s_addr});
    EXPECT_FALSE(f.core.isOwnAddress(addr("10.0.0.8", 3478)));
    EXPECT_FALSE(f.core.isOwnAddress(addr("10.0.0.9", 3479)));
    const auto a = f.core.allocate("host-s", "viewer-s", 3, f.now);
    ASSERT_TRUE(a);
    EXPECT_EQ(f.bind(RelayRole::Viewer, *a, addr("10.0.0.8", 3478)).size(), 1u);
}

// The idle clock (10 s here) restarts only on an end's hello: forwarding in both directions,
// every second, does not keep an allocation whose ends stopped saying hello; a keepalive does,
// and a hello that only asks for a move does not.
TEST(UdpRelay, ForwardedTrafficAloneDoesNotKeepAnAllocationAlive) {
    const std::vector<uint8_t> media(1432, 0x42);
    {
        Fixture f;
        f.active();
        for (int second = 1; second <= 10; ++second) {
            f.now += 1000;
            ASSERT_EQ(f.feed(media, kHost).size(), 1u) << second;
            ASSERT_EQ(f.feed(media, kViewer).size(), 1u) << second;
            f.core.expireIdle(f.now);
        }
        EXPECT_EQ(f.core.allocationCount(), 0u) << "ten seconds after the last hello";
        EXPECT_TRUE(f.feed(media, kHost).empty());
    }
    Fixture f;
    const auto a = f.active();
    f.now += 9'000;
    EXPECT_EQ(f.feed(hello(RelayRole::Viewer, a, a.viewerToken), kViewer).size(), 1u);
    f.now += 9'999;
    f.core.expireIdle(f.now);
    ASSERT_EQ(f.core.allocationCount(), 1u) << "the keepalive started the clock again";
    EXPECT_EQ(f.feed(hello(RelayRole::Viewer, a, a.viewerToken), kStranger).size(), 1u) << "a nonce for the move";
    f.now += 1;
    f.core.expireIdle(f.now);
    EXPECT_EQ(f.core.allocationCount(), 0u);
}

TEST(UdpRelay, ASourceHoldsAtMostItsBoundOfLiveAllocations) {
    RelayCore core{quorvin::server::RelayOptions{.maxPerSource = 3}};
    const std::string source = "198.51.100.7";
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
        const auto a = core.allocate("h" + std::to_string(i), "v", 1, 0, source);
        ASSERT_TRUE(a) << i;
        ids.push_back(a->id);
    }
    EXPECT_FALSE(core.allocate("h9", "v", 1, 0, source)) << "a fourth from one address";
    EXPECT_TRUE(core.allocate("h9", "v", 1, 0, "198.51.100.8")) << "another address still allocates";
    EXPECT_TRUE(core.allocate("h10", "v", 1, 0)) << "an uncounted request";
    EXPECT_TRUE(core.allocate("h0", "v", 2, 0, source)) << "a new epoch replaces the pair's own allocation";
    core.release(ids[1]);
    EXPECT_TRUE(core.allocate("h11", "v", 1, 0, source)) << "released ones no longer count";
    EXPECT_FALSE(core.allocate("h12", "v", 1, 0, source));
}

TEST(UdpRelay, ANewEpochReplacesThePairsAllocationAndIdleOnesExpire) {
    Fixture f;
    const auto first = f.core.allocate("h", "v", 1, f.now);
    const auto second = f.core.allocate("h", "v", 2, f.now);
    const auto other = f.core.allocate("h", "w", 1, f.now);
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(f.core.allocationCount(), 2u);
    EXPECT_FALSE(f.core.isViewerOf(first->id, "v"));
    EXPECT_TRUE(f.core.isViewerOf(second->id, "v"));
    EXPECT_TRUE(f.core.isHostOf(other->id, "h"));

    f.now += 9'000;
    f.bind(RelayRole::Viewer, *other, kViewer);  // keeps `other` alive
    f.now += 2'000;
    f.core.expireIdle(f.now);
    EXPECT_EQ(f.core.allocationCount(), 1u);
    EXPECT_TRUE(f.core.isViewerOf(other->id, "w"));
}

TEST(UdpRelay, TheHubHandsOutAllocationsAndPassesBindingAndActivationOn) {
    RelayCore relay;
    quorvin::server::HubOptions options;
    options.relay = &relay;
    options.relayAddress = "127.0.0.1";
    options.relayPort = 3478;
    std::map<quorvin::server::ConnId, std::deque<json>> out;
    quorvin::server::SignalingHub hub(
        options, [&](quorvin::server::ConnId c, const std::string& t) { out[c].push_back(json::parse(t)); },
        [](quorvin::server::ConnId) {});
    auto send = [&](quorvin::server::ConnId c, const json& m) { hub.onMessage(c, m.dump(), 1000); };
    auto pop = [&](quorvin::server::ConnId c) {
        if (out[c].empty()) return json();
        json m = out[c].front();
        out[c].pop_front();
        return m;
    };
    hub.onConnect(1, "127.0.0.1");
    send(1, {{"type", "register-device"}, {"deviceId", "H"}});
    const std::string code = pop(1)["code"];
    send(1, {{"type", "create-room"}, {"code", code}});
    pop(1);
    hub.onConnect(2, "127.0.0.1");
    send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}});
    pop(2);
    pop(2);
    const std::string rid = pop(1)["requestId"];
    send(1, {{"type", "approve-connection"}, {"requestId", rid}});
    pop(2);
    send(2, {{"type", "join-room"}, {"code", code}, {"skipApproval", true}, {"requestId", rid}});
    pop(2);
    pop(1);

    // A viewer may not ask for an allocation, and a host needs a valid epoch.
    send(2, {{"type", "relay-allocate"}, {"transportEpoch", 1}});
    EXPECT_EQ(pop(2)["reason"], "invalid-role");
    send(1, {{"type", "relay-allocate"}, {"targetViewerId", rid}, {"transportEpoch", -1}});
    EXPECT_EQ(pop(1)["reason"], "invalid-message");

    send(1, {{"type", "relay-allocate"}, {"targetViewerId", rid}, {"sessionId", rid}, {"transportEpoch", 4},
             {"reason", "force-relay"}});
    const json allocation = pop(1);
    EXPECT_EQ(allocation["type"], "relay-allocation");
    EXPECT_EQ(allocation["ok"], true);
    EXPECT_EQ(allocation["sessionId"], rid);
    EXPECT_EQ(allocation["relayPort"], 3478);
    const std::string hostToken = allocation["hostTokenHex"];
    EXPECT_EQ(hostToken.size(), 32u);
    const json offer = pop(2);
    EXPECT_EQ(offer["type"], "udp-relay-offer");
    EXPECT_EQ(offer["allocationId"], allocation["allocationId"]);
    EXPECT_EQ(offer["transportEpoch"], 4);
    const std::string viewerToken = offer["viewerTokenHex"];
    EXPECT_EQ(viewerToken.size(), 32u);
    EXPECT_NE(viewerToken, hostToken);
    EXPECT_FALSE(offer.contains("hostTokenHex")) << "each end gets only its own token";

    send(2, {{"type", "udp-relay-bound"}, {"allocationId", "999"}, {"transportEpoch", 4}});
    EXPECT_EQ(pop(2)["reason"], "allocation-not-found");
    send(2, {{"type", "udp-relay-bound"}, {"allocationId", allocation["allocationId"]}, {"transportEpoch", 4},
             {"ackStatus", 1}});
    const json bound = pop(1);
    EXPECT_EQ(bound["type"], "udp-relay-bound");
    EXPECT_EQ(bound["fromViewerId"], rid);
    EXPECT_EQ(bound["allocationId"], allocation["allocationId"]);

    // Nobody bound at the relay yet: activation is refused with a reason.
    send(1, {{"type", "udp-relay-activate"}, {"allocationId", allocation["allocationId"]}, {"transportEpoch", 4}});
    const json result = pop(1);
    EXPECT_EQ(result["type"], "udp-relay-activate-result");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["reason"], "not-bound");
    EXPECT_EQ(result["sessionId"], rid);

    // The viewer leaves: its allocation ends with it.
    EXPECT_EQ(relay.allocationCount(), 1u);
    send(2, {{"type", "leave-room"}});
    EXPECT_EQ(relay.allocationCount(), 0u);
}

namespace {

// A relay on a real socket at 127.0.0.1 with one allocation whose ends are two sockets there.
struct LiveRelay {
    quorvin::server::UdpRelay relay;
    sockaddr_in target{};
    int hostFd = -1, viewerFd = -1;
    std::optional<RelayAllocation> a;

    LiveRelay() {
        if (!relay.start("127.0.0.1", 0)) return;
        target = addr("127.0.0.1", relay.port());
        hostFd = open();
        viewerFd = open();
        a = relay.core().allocate("h", "v", 1, 0);
    }
    ~LiveRelay() {
        relay.stop();
        ::close(hostFd);
        ::close(viewerFd);
    }
    static int open() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = addr("127.0.0.1", 0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        return fd;
    }
    // The next datagram of `fd`, empty when none came within a minute.
    static std::vector<uint8_t> receive(int fd) {
        std::vector<uint8_t> buf(4096);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) return std::vector<uint8_t>{};
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    void sendTo(int fd, const std::vector<uint8_t>& d) const {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    // An end's hello, the relay's nonce, the echo; returns the relay's acknowledgement.
    std::vector<uint8_t> bind(int fd, RelayRole role, const std::array<uint8_t, 16>& token) {
        sendTo(fd, hello(role, *a, token));
        const auto request = quorvin::parseRelayControl(receive(fd));
        EXPECT_TRUE(request && request->status == quorvin::kRelayStatusEcho);
        if (!request) return {};
        sendTo(fd, echo(role, *a, request->token));
        return receive(fd);
    }
    // Both ends bind (the viewer's acknowledgement is returned) and the host activates.
    std::vector<uint8_t> bindBothAndActivate() {
        EXPECT_EQ(bind(hostFd, RelayRole::Host, a->hostToken).size(), 40u);
        auto ack = bind(viewerFd, RelayRole::Viewer, a->viewerToken);
        EXPECT_TRUE(relay.core().activate(a->id, 1, "h", nullptr));
        return ack;
    }
};

}  // namespace

TEST(UdpRelay, ARelaySocketBindsBothEndsAndForwardsAfterActivation) {
    LiveRelay live;
    ASSERT_TRUE(live.a && live.hostFd >= 0 && live.viewerFd >= 0);
    EXPECT_TRUE(live.relay.core().isOwnAddress(live.target)) << "the relay knows its own address";
    const auto ack = live.bindBothAndActivate();
    ASSERT_EQ(ack.size(), 40u);
    EXPECT_EQ(quorvin::parseRelayControl(ack)->status, 1u);
    const std::vector<uint8_t> media(1432, 0x17);
    live.sendTo(live.hostFd, media);
    EXPECT_EQ(LiveRelay::receive(live.viewerFd), media);
}

// Longer than the relay's buffer (2048 bytes): dropped whole and counted, never forwarded cut,
// so the next datagram is the first the viewer receives.
TEST(UdpRelay, AnOversizeDatagramIsDroppedWholeAndCountedNotForwardedCut) {
    LiveRelay live;
    ASSERT_TRUE(live.a && live.hostFd >= 0 && live.viewerFd >= 0);
    ASSERT_EQ(live.bindBothAndActivate().size(), 40u);
    live.sendTo(live.hostFd, std::vector<uint8_t>(3000, 0x55));
    const std::vector<uint8_t> after(200, 0x18);
    live.sendTo(live.hostFd, after);
    EXPECT_EQ(LiveRelay::receive(live.viewerFd), after);
    // Counted once the read that found it ends, which may be just after the forward.
    EXPECT_TRUE(eventually([&] { return live.relay.truncatedDatagrams() == 1; }));
    live.sendTo(live.viewerFd, std::vector<uint8_t>(2049, 0x56));
    live.sendTo(live.viewerFd, after);
    EXPECT_EQ(LiveRelay::receive(live.hostFd), after);
    EXPECT_TRUE(eventually([&] { return live.relay.truncatedDatagrams() == 2; }));
}

TEST(UdpRelay, ARelayBoundToAllAddressesCountsEveryLocalAddressAtItsPortAsItself) {
    quorvin::server::UdpRelay relay;
    ASSERT_TRUE(relay.start("0.0.0.0", 0));
    EXPECT_TRUE(relay.core().isOwnAddress(addr("127.0.0.1", relay.port())));
    EXPECT_TRUE(relay.core().isOwnAddress(addr("0.0.0.0", relay.port())));
    EXPECT_FALSE(relay.core().isOwnAddress(addr("127.0.0.1", static_cast<uint16_t>(relay.port() + 1))));
    for (const auto& entry : quorvin::readInterfaceAddresses()) {
        if (!entry.ipv4) continue;
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(relay.port());
        own.sin_addr.s_addr = htonl(entry.address);
        EXPECT_TRUE(relay.core().isOwnAddress(own)) << entry.name;
    }
    relay.stop();
}
