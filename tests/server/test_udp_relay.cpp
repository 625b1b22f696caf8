// The server's UDP relay: binding both ends by token, forwarding only after activation and only
// between bound addresses, release and idle expiry; the relay messages of the hub; and the relay
// on a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <span>

#include "server/signaling_hub.h"
#include "server/udp_relay.h"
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
                           uint32_t epoch = 0) {
    const auto p = quorvin::makeRelayControlPacket(RelayPacketType::Hello, role, epoch ? epoch : a.epoch, a.id, token);
    const auto bytes = quorvin::serializeRelayControl(p);
    return {bytes.begin(), bytes.end()};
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
};

const sockaddr_in kHost = addr("10.0.0.1", 4000);
const sockaddr_in kViewer = addr("10.0.0.2", 5000);
const sockaddr_in kStranger = addr("10.0.0.3", 6000);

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

    auto sent = f.feed(hello(RelayRole::Host, *a, a->hostToken), kHost);
    ASSERT_EQ(sent.size(), 1u);
    auto parsed = quorvin::parseRelayControl(sent[0].bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, static_cast<uint8_t>(RelayPacketType::Ack));
    EXPECT_EQ(parsed->status, 0u) << "the viewer is not bound yet";
    EXPECT_EQ(parsed->allocationId, a->id);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 4000);

    sent = f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), kViewer);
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
    f.feed(hello(RelayRole::Host, *a, a->hostToken), kHost);
    f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), kViewer);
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

    // A viewer whose NAT moved it re-binds with a valid hello; the old address is forgotten.
    const sockaddr_in moved = addr("10.0.0.2", 5001);
    f.feed(hello(RelayRole::Viewer, *a, a->viewerToken), moved);
    sent = f.feed(media, kHost);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ntohs(sent[0].to.sin_port), 5001);
    EXPECT_TRUE(f.feed(media, kViewer).empty());

    f.core.releaseSession("viewer-s");
    EXPECT_EQ(f.core.allocationCount(), 0u);
    EXPECT_TRUE(f.feed(media, kHost).empty());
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
    f.feed(hello(RelayRole::Viewer, *other, other->viewerToken), kViewer);  // keeps `other` alive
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

TEST(UdpRelay, ARelaySocketBindsBothEndsAndForwardsAfterActivation) {
    quorvin::server::UdpRelay relay;
    ASSERT_TRUE(relay.start("127.0.0.1", 0));
    const auto target = addr("127.0.0.1", relay.port());
    auto open = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in any = addr("127.0.0.1", 0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        return fd;
    };
    auto receive = [](int fd) {
        std::vector<uint8_t> buf(2048);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20'000) <= 0) return std::vector<uint8_t>{};
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    };
    const int hostFd = open(), viewerFd = open();
    const auto a = relay.core().allocate("h", "v", 1, 0);
    ASSERT_TRUE(a);
    auto sendTo = [&](int fd, const std::vector<uint8_t>& d) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    };
    sendTo(hostFd, hello(RelayRole::Host, *a, a->hostToken));
    ASSERT_EQ(receive(hostFd).size(), 40u);
    sendTo(viewerFd, hello(RelayRole::Viewer, *a, a->viewerToken));
    const auto ack = receive(viewerFd);
    ASSERT_EQ(ack.size(), 40u);
    EXPECT_EQ(quorvin::parseRelayControl(ack)->status, 1u);
    ASSERT_TRUE(relay.core().activate(a->id, 1, "h", nullptr));
    const std::vector<uint8_t> media(1432, 0x17);
    sendTo(hostFd, media);
    EXPECT_EQ(receive(viewerFd), media);
    relay.stop();
    ::close(hostFd);
    ::close(viewerFd);
}
