// The host's UDP route decision through the controller: a stale endpoint report leaves the
// session table free, "udp-ready" only re-points the stream at addresses the viewer is known
// by, the relay's readers and switches, a hole punch on the capture target's real socket that
// only the viewer's sealed answer settles, also from a port its NAT moved (a stranger's punch or
// relayed answer and an echo service named as the viewer get no stream), and the echo of the relay's nonce from
// that socket. (The route's own steps, the relay's control
// datagrams and its activation rules: test_session_media_route_seam.cpp.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <span>
#include <thread>
#include <vector>

#include "host/media_route.h"
#include "base/clock.h"
#include "support/loopback_udp.h"
#include "support/temp_dir.h"
#include "test_capture_pipeline_support.h"
#include "test_session_support.h"
#include "transport/media_datagram.h"

using nlohmann::json;
using quorvin::test::addSession;
using quorvin::test::eventually;
using quorvin::test::withSession;
using quorvin::test::CapturePipelineTest;
using quorvin::host::SessionMediaRoute;
using quorvin::host::UdpRelayMode;

namespace {

bool otherThreadTakesTheTable(HostController& host) {
    return std::async(std::launch::async, [&] {
               std::unique_lock<std::recursive_mutex> lock(HostControllerTestPeer::sessions(host).mutex,
                                                           std::try_to_lock);
               return lock.owns_lock();
           })
        .get();
}

}  // namespace

TEST(UdpRoute, AStaleEndpointReportIsRejectedAndLeavesTheTableUnlocked) {
    HostController host;
    addSession(host, "s");
    HostControllerTestPeer::controlMessage(host, 
        "s", {{"type", "udp-endpoint-ack"}, {"address", "203.0.113.9"}, {"port", 4000}, {"transportEpoch", 9}});
    EXPECT_TRUE(otherThreadTakesTheTable(host)) << "the rejection kept the session table locked";
    withSession(host, "s", [](ViewerSession& s) {
        EXPECT_EQ(s.routeDecisionGeneration, 0u);
        EXPECT_EQ(s.routeClass, quorvin::host::kRoutePending);
    });
    // The current epoch is taken (no capture: nothing more happens) and also leaves it free.
    HostControllerTestPeer::controlMessage(host, 
        "s", {{"type", "udp-endpoint-ack"}, {"address", "203.0.113.9"}, {"port", 4000}, {"transportEpoch", 1}});
    EXPECT_TRUE(otherThreadTakesTheTable(host));
    withSession(host, "s", [](ViewerSession& s) { EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan); });
    host.stop();
}

TEST(UdpRoute, LegacyUdpReadyPointsOnlyAtAddressesTheViewerIsKnownBy) {
    quorvin::platform::ScopedManualClock clock;
    HostController host;
    addSession(host, "s");
    withSession(host, "s", [](ViewerSession& s) { s.serverSeenAddress = "198.51.100.20"; });
    const auto ready = [&](const char* ip, int port) {
        // Each report a spacing after the one before, so none waits for its turn.
        clock->advanceMs(SessionMediaRoute::kSetupSpacingMs);
        HostControllerTestPeer::controlMessage(host, "s", {{"type", "udp-ready"}, {"ip", ip}, {"port", port}});
        std::string target;
        withSession(host, "s", [&](ViewerSession& s) { target = s.udpTargetHost + ":" + std::to_string(s.udpTargetPort); });
        return target;
    };
    EXPECT_EQ(ready("203.0.113.5", 5000), ":0") << "a third party";
    EXPECT_EQ(ready("198.51.100.20", 5001), ":0") << "where the server saw the viewer, but on a port that never answered";
    withSession(host, "s", [](ViewerSession& s) {
        s.punchAnsweredIp = "198.51.100.20";
        s.punchAnsweredPort = 5001;
    });
    EXPECT_EQ(ready("198.51.100.20", 5001), "198.51.100.20:5001") << "the port that answered the punch";
    EXPECT_EQ(ready("198.51.100.20", 5002), "198.51.100.20:5001") << "another port of the same address";
    withSession(host, "s", [](ViewerSession& s) {
        s.punchAnsweredIp = "192.0.2.44";
        s.punchAnsweredPort = 5002;
    });
    EXPECT_EQ(ready("192.0.2.44", 5002), "192.0.2.44:5002") << "a hole-punch answer came from there";
    EXPECT_EQ(ready("198.51.100.20", 0), "192.0.2.44:5002") << "no port";
    EXPECT_EQ(ready("0.0.0.0", 5003), "192.0.2.44:5002");
    // While the relay carries the media, nothing moves it.
    withSession(host, "s", [](ViewerSession& s) { s.relay.activated = true; });
    EXPECT_EQ(ready("198.51.100.20", 5004), "192.0.2.44:5002");
    host.stop();
}

// ---- the relay's readers and switches (the relay turn itself: test_session_media_route_seam.cpp) ----

TEST(UdpRelayReaders, AllocationIdsTokensAndModes) {
    struct IdCase {
        json id;
        std::optional<uint64_t> expected;
    };
    const IdCase ids[] = {{12345, 12345u}, {"12345", 12345u}, {"0012345", 12345u}, {0, std::nullopt},
                          {"0", std::nullopt}, {-1, std::nullopt}, {1.5, std::nullopt}, {"abc", std::nullopt},
                          {true, std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : ids) {
        EXPECT_EQ(SessionMediaRoute::parseAllocationId({{"allocationId", c.id}}), c.expected) << c.id.dump();
    }
    EXPECT_EQ(SessionMediaRoute::parseAllocationId(json::object()), std::nullopt);
    const std::string lower = "00112233445566778899aabbccddeeff";
    std::string upper = lower;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(SessionMediaRoute::decodeToken(lower));
    EXPECT_EQ(SessionMediaRoute::decodeToken(lower), SessionMediaRoute::decodeToken(upper));
    EXPECT_EQ((*SessionMediaRoute::decodeToken(lower))[15], 0xff);
    EXPECT_FALSE(SessionMediaRoute::decodeToken(lower.substr(1)));
    EXPECT_FALSE(SessionMediaRoute::decodeToken(lower + "0"));
    EXPECT_FALSE(SessionMediaRoute::decodeToken("g" + lower.substr(1)));

    struct ModeCase {
        const char* value;
        UdpRelayMode mode;
    };
    const ModeCase modes[] = {{"FORCE", UdpRelayMode::Force}, {"forced", UdpRelayMode::Force},
                              {"auto", UdpRelayMode::Auto},   {"1", UdpRelayMode::Auto},
                              {"off", UdpRelayMode::Off},     {"yes", UdpRelayMode::Off},
                              {" auto", UdpRelayMode::Off},   {"", UdpRelayMode::Off}};
    for (const auto& c : modes) {
        quorvin::test::ScopedEnv env("QUORVIN_UDP_RELAY_MODE", c.value);
        EXPECT_EQ(SessionMediaRoute::relayMode(), c.mode) << c.value;
    }
    struct GraceCase {
        const char* value;
        int64_t ms;
    };
    for (const auto& c : {GraceCase{"100", 500}, GraceCase{"60000", 30000}, GraceCase{"", 4500}, GraceCase{"x", 500}}) {
        quorvin::test::ScopedEnv env("QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", c.value);
        EXPECT_EQ(SessionMediaRoute::directGraceMs(), c.ms) << c.value;
    }
    quorvin::test::ScopedEnv extra("QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", "-5");
    EXPECT_EQ(SessionMediaRoute::activateExtraWaitMs(), 0);
    sockaddr_in a{};
    EXPECT_TRUE(SessionMediaRoute::resolveIpv4("localhost", 9, a));
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    EXPECT_FALSE(SessionMediaRoute::resolveIpv4("", 9, a));
}

// ---- the punch on the capture target's socket ------------------------------------------------------

namespace {

struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
};

// What waits on a socket: the host's punch challenges, and datagrams of any other kind.
struct Drained {
    int challenges = 0;
    int others = 0;
    std::vector<uint8_t> lastChallenge;
};
Drained drainSocket(int fd) {
    Drained d;
    uint8_t buf[2048];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) break;
        const std::span<const uint8_t> bytes(buf, static_cast<size_t>(n));
        if (quorvin::test::isPunchChallenge(bytes)) {
            ++d.challenges;
            d.lastChallenge.assign(bytes.begin(), bytes.end());
        } else {
            ++d.others;
        }
    }
    return d;
}

}  // namespace

// The viewer's NAT maps its datagrams to the host on another port than the one it announced
// (address-and-port-dependent mapping): its sealed answer from that port gets the port a
// challenge of its own, the answer to that one from there confirms the route to exactly that
// port, and the stream goes there. A stranger's punch, and a genuine answer a
// stranger relays from its own address, confirm nothing and get no stream.
TEST_F(CapturePipelineTest, TheViewersSealedAnswerFromAMovedPortConfirmsTheRouteThereAndNoStrangerDoes) {
    const int hostPort = startAndReadMediaPort("a");
    ASSERT_GT(hostPort, 0);
    const auto key = announcedKey("a");
    ASSERT_TRUE(key) << "the endpoint message carries the route's key";
    quorvin::test::PunchAnswerer viewerSeal(*key);
    uint16_t announcedPort = 0, strangerPort = 0, movedPort = 0;
    const int announced = quorvin::test::openUdpSocketOn("127.0.0.1", announcedPort);
    const int stranger = quorvin::test::openUdpSocketOn("127.0.0.5", strangerPort);
    // The port the viewer's NAT gives its datagrams to the host.
    const int moved = quorvin::test::openUdpSocketOn("127.0.0.1", movedPort);
    CloseFd closeAnnounced{announced}, closeStranger{stranger}, closeMoved{moved};
    const sockaddr_in hostAddr = quorvin::test::loopback(static_cast<uint16_t>(hostPort));

    HostControllerTestPeer::controlMessage(*host, "a", {{"type", "udp-endpoint-ack"},
                                            {"address", "127.0.0.1"},
                                            {"port", announcedPort},
                                            {"localAddress", ""},
                                            {"localPort", 0},
                                            {"transportEpoch", key->epoch}});
    // The stranger's punch and the answer it relays wait at the host before the first round
    // ends; the viewer answers only its third challenge, so theirs are read rounds earlier.
    ::sendto(stranger, "QVHP", 4, 0, reinterpret_cast<const sockaddr*>(&hostAddr), sizeof(hostAddr));
    int challenges = 0;
    std::vector<uint8_t> challenge;
    while (challenges < 3) {
        pollfd p{announced, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << challenges;
        const Drained d = drainSocket(announced);
        ASSERT_EQ(d.others, 0);
        if (d.challenges > 0 && challenges == 0) {
            ASSERT_TRUE(viewerSeal.answerOn(stranger, d.lastChallenge, hostAddr));
        }
        challenges += d.challenges;
        if (!d.lastChallenge.empty()) challenge = d.lastChallenge;
    }
    ASSERT_TRUE(viewerSeal.answerOn(moved, challenge, hostAddr));
    {
        // The port the answer came from gets a challenge of its own, which the NAT hands the
        // viewer; its answer from there proves the port.
        pollfd p{moved, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        const Drained d = drainSocket(moved);
        ASSERT_EQ(d.others, 0);
        ASSERT_GT(d.challenges, 0);
        ASSERT_TRUE(viewerSeal.answerOn(moved, d.lastChallenge, hostAddr));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record("a").routeClass == quorvin::host::kRouteConfirmedWan && !record("a").routeDecisionInFlight;
    }));
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        EXPECT_EQ(s.udpTargetHost, "127.0.0.1");
        EXPECT_EQ(s.udpTargetPort, movedPort);
        EXPECT_EQ(s.punchAnsweredIp, "127.0.0.1") << "confirmed by the answer, not by the fallback";
        EXPECT_EQ(s.punchAnsweredPort, movedPort);
        EXPECT_TRUE(s.udpRouteApplied);
    }
    // The stream goes to the port the answer came from, never a datagram to the stranger.
    EXPECT_TRUE(eventually([&] {
        synthetic->deliver();
        return drainSocket(moved).others > 0;
    }));
    EXPECT_EQ(drainSocket(announced).others, 0) << "the announced port, which the NAT does not use";
    EXPECT_EQ(drainSocket(stranger).others, 0);
}

// A viewer names a UDP echo service as its endpoint: the service sends every punch back, which
// proves nothing, so the route is never confirmed there and not one datagram of the stream goes
// to it.
TEST_F(CapturePipelineTest, AnEchoServiceNamedAsTheViewersEndpointGetsNoStream) {
    const int hostPort = startAndReadMediaPort("a");
    ASSERT_GT(hostPort, 0);
    const auto key = announcedKey("a");
    ASSERT_TRUE(key);
    uint16_t echoPort = 0;
    const int echo = quorvin::test::openUdpSocketOn("127.0.0.7", echoPort);
    CloseFd closeEcho{echo};
    std::atomic<bool> echoing{true};
    std::atomic<int> echoedChallenges{0}, echoedOthers{0};
    std::thread service([&] {
        uint8_t buf[2048];
        while (echoing.load()) {
            pollfd p{echo, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            ++(quorvin::test::isPunchChallenge({buf, static_cast<size_t>(n)}) ? echoedChallenges : echoedOthers);
            ::sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& t;
        ~Stop() {
            flag = false;
            t.join();
        }
    } stop{echoing, service};

    HostControllerTestPeer::controlMessage(*host, "a", {{"type", "udp-endpoint-ack"},
                                            {"address", "127.0.0.7"},
                                            {"port", echoPort},
                                            {"localAddress", ""},
                                            {"localPort", 0},
                                            {"transportEpoch", key->epoch}});
    ASSERT_TRUE(eventually([&] {
        synthetic->deliver();
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record("a").routeDecisionGeneration >= 1 && !record("a").routeDecisionInFlight;
    }));
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan) << "an echo confirms nothing";
        EXPECT_FALSE(s.udpRouteApplied);
        EXPECT_TRUE(s.punchAnsweredIp.empty());
    }
    synthetic->deliver();
    EXPECT_GT(echoedChallenges.load(), 0);
    EXPECT_EQ(echoedOthers.load(), 0) << "stream datagrams reached the echo service";
}

// The viewer's own address (the server saw it there) on a port that does not answer the punch:
// the route stays a candidate and nothing but punches reaches that port. The host does not
// wait for the viewer to report again: it decides the route again a little later, and once the
// port answers, it is confirmed and the stream goes there.
TEST_F(CapturePipelineTest, AnAcknowledgedPortThatDoesNotAnswerGetsNoStreamUntilItAnswersALaterPunch) {
    const int hostPort = startAndReadMediaPort("a");
    ASSERT_GT(hostPort, 0);
    uint16_t viewerPort = 0;
    const int viewer = quorvin::test::openLoopbackSocket(viewerPort);
    ASSERT_GE(viewer, 0);
    CloseFd closeViewer{viewer};
    const auto key = announcedKey("a");
    ASSERT_TRUE(key);
    quorvin::test::PunchAnswerer viewerSeal(*key);
    const json ack = {{"type", "udp-endpoint-ack"}, {"address", "127.0.0.1"}, {"port", viewerPort},
                      {"localAddress", ""},         {"localPort", 0},          {"transportEpoch", key->epoch}};
    // Pictures keep coming meanwhile, so a stream with a destination would carry them.
    const auto decided = [&](uint64_t generation) {
        return eventually([&] {
            synthetic->deliver();
            std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
            return record("a").routeDecisionGeneration >= generation && !record("a").routeDecisionInFlight;
        });
    };
    const auto drain = [&] { return drainSocket(viewer); };

    HostControllerTestPeer::controlMessage(*host, "a", ack);
    ASSERT_TRUE(decided(1));
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        EXPECT_EQ(s.routeClass, quorvin::host::kRouteCandidateWan) << "nothing answered: nothing is confirmed";
        EXPECT_FALSE(s.udpRouteApplied);
        EXPECT_TRUE(s.punchAnsweredIp.empty());
    }
    const Drained silent = drain();
    EXPECT_GT(silent.challenges, 0);
    EXPECT_EQ(silent.others, 0) << "media went to a port that never answered";

    // From now on the endpoint answers the host's punches; the viewer reports nothing again.
    sockaddr_in hostAddr = quorvin::test::loopback(static_cast<uint16_t>(hostPort));
    ASSERT_TRUE(eventually([&] {
        synthetic->deliver();
        uint8_t buf[64];
        for (ssize_t n; (n = ::recv(viewer, buf, sizeof(buf), MSG_DONTWAIT)) >= 0;) {
            viewerSeal.answerOn(viewer, {buf, static_cast<size_t>(n)}, hostAddr);
        }
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record("a").udpRouteApplied && !record("a").routeDecisionInFlight;
    }));
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const ViewerSession& s = record("a");
        EXPECT_EQ(s.routeClass, quorvin::host::kRouteConfirmedWan);
        EXPECT_EQ(s.udpTargetPort, viewerPort);
        EXPECT_GE(s.routeDecisionGeneration, 2u) << "decided again without a new report";
        EXPECT_GE(s.routeReruns, 1);
    }
    EXPECT_TRUE(eventually([&] {
        synthetic->deliver();
        return drain().others > 0;
    })) << "the answered port gets the stream";
}

// ---- the relay's nonce request -------------------------------------------------------------------

// The relay holds the host's end at another address (the target's socket changed under the
// binding) and asks the media socket's address to echo a nonce: the echo goes out from the
// session's media socket to the relay with the nonce in the token field, and binds nothing by
// itself; a request for another allocation is not answered.
TEST_F(CapturePipelineTest, TheRelaysNonceRequestIsEchoedFromTheSessionsMediaSocket) {
    const int hostPort = startAndReadMediaPort("a");
    ASSERT_GT(hostPort, 0);
    uint16_t relayPort = 0;
    const int relay = quorvin::test::openLoopbackSocket(relayPort);
    ASSERT_GE(relay, 0);
    const std::array<uint8_t, 16> token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<uint8_t, 16> nonce = {0xa0, 1, 0xa2, 3, 0xa4, 5, 0xa6, 7, 0xa8, 9, 0xaa, 11, 0xac, 13, 0xae, 15};
    uint32_t epoch = 0;
    withSession(*host, "a", [&](ViewerSession& s) {
        s.relay.allocated = true;
        s.relay.allocationId = 77;
        s.relay.transportEpoch = epoch = s.transportEpoch;
        s.relay.hostToken = token;
        s.relay.relayAddr = quorvin::test::loopback(relayPort);
    });
    const auto request = [&](uint64_t allocationId) {
        const auto bytes = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
            quorvin::RelayPacketType::Ack, quorvin::RelayRole::Host, epoch, allocationId, nonce, quorvin::kRelayStatusEcho));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    auto& route = HostControllerTestPeer::mediaRoute(*host);
    EXPECT_TRUE(route.handleRelayControlPacket("a", request(78).data(), 40)) << "claimed, not answered";
    EXPECT_TRUE(route.handleRelayControlPacket("a", request(77).data(), 40));

    pollfd p{relay, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "no echo reached the relay";
    uint8_t buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(relay, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, 40);
    EXPECT_EQ(ntohs(from.sin_port), hostPort) << "from the session's media socket";
    const auto echo = quorvin::parseRelayControl({buf, 40});
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->type, static_cast<uint8_t>(quorvin::RelayPacketType::Hello));
    EXPECT_EQ(echo->role, static_cast<uint8_t>(quorvin::RelayRole::Host));
    EXPECT_EQ(echo->allocationId, 77u) << "the first to arrive answers the current allocation";
    EXPECT_EQ(echo->transportEpoch, epoch);
    EXPECT_EQ(echo->token, nonce);
    EXPECT_EQ(echo->status, quorvin::kRelayStatusEcho);
    withSession(*host, "a", [](ViewerSession& s) { EXPECT_FALSE(s.relay.hostBound) << "the request binds nothing"; });
    ::close(relay);
}
