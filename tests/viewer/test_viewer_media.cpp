// The viewer's UDP media path on 127.0.0.1: frames from the host's real sender through the
// receive thread and the FEC decoder, repair by NACK over a lossy, reordering link, the media
// source filter, the timestamp echo and the receive statistics, hole punches across a receiver
// restart, the relay offer and binding, the bandwidth probe answer, the congestion report, extra
// displays waiting for their mapping, and the records of a broken reference chain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "base/logger.h"
#include "base/clock.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/sent_frame_cache.h"
#include "transport/test_fec_decoder_support.h"
#include "viewer_media_test_support.h"

using Peer = ViewerControllerTestPeer;
using nlohmann::json;
using quorvin::test::occurrences;
using quorvin::test::ProcessLog;
using quorvin::test::ViewerFolders;
using namespace viewer_media_test;

// ---- frames through the receive path ------------------------------------------------------

TEST(ViewerMediaPath, FramesFromTheHostSenderArriveInOrderAndIntact) {
    MediaViewer v;
    MediaHost host;
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", host.port, "", 0);
    ASSERT_NE(v.port(), 0);
    ASSERT_TRUE(host.state.setDestination("127.0.0.1", v.port()));

    // The start answers the host (on the reliable channel: the route depends on it) and asks
    // for the first keyframe.
    const auto acks = v.rec.of("udp-endpoint-ack", "control");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["localPort"], v.port());
    EXPECT_EQ(acks[0]["address"], "");
    EXPECT_EQ(acks[0]["port"], 0);
    EXPECT_EQ(v.rec.of("udp-viewer-ready", "control").size(), 1u) << "on the reliable channel";
    const auto kf = v.rec.of("request-keyframe");
    ASSERT_EQ(kf.size(), 1u);
    EXPECT_EQ(kf[0], json({{"type", "request-keyframe"}, {"reason", "udp-setup"}}));

    constexpr int kFrames = 40;
    host.sendFrames(0, kFrames);
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() >= kFrames; })) << v.rec.frameCount();
    const auto frames = v.rec.frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i].seq, i);
    EXPECT_TRUE(frames[0].keyframe);
    expectFramesIntact(frames);
    EXPECT_EQ(Peer::media(v.viewer).strangerDatagrams.load(), 0u);
    // The report counters saw the frames (the report thread may have taken some already).
    Peer::stopUdpReceiver(v.viewer);
    EXPECT_EQ(v.viewer.receiver().descriptor(), -1);
}

namespace {

// Forwards the host's datagrams to the viewer, losing about 5 % at random (after the opening
// keyframe) and now and then holding one back behind the next.
class LossyLink {
public:
    // The link's socket exists first, so the viewer can be told it as the host's endpoint.
    explicit LossyLink(uint32_t seed) : random_(seed) {}
    void start(uint16_t viewerPort) {
        viewerPort_ = viewerPort;
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    uint64_t dropped() const { return dropped_.load(); }

private:
    void run() {
        std::optional<std::vector<uint8_t>> held;
        uint64_t seen = 0;
        while (running_.load()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_.fd(), &readable);
            timeval timeout{0, 5000};
            if (::select(socket_.fd() + 1, &readable, nullptr, nullptr, &timeout) <= 0) {
                if (held) socket_.sendPlain(viewerPort_, *std::exchange(held, std::nullopt));
                continue;
            }
            while (auto d = socket_.receive()) {
                if (d->fromPort == viewerPort_) continue;  // echoes and hole punches toward the host
                ++seen;
                // Every tenth frame also loses its first three data shards once: more than its
                // parity covers, so only a retransmission completes it.
                // The link reads the header as the viewer will (it knows the test key); what it
                // passes on goes as it came.
                const auto plain = peek_.open(d->bytes);
                if (const auto h = plain ? quorvin::parseMediaHeader(*plain) : std::nullopt;
                    h && !h->isParity() && h->frameSeq % 10 == 5 && h->index < 3 &&
                    burstLost_.insert(uint32_t{h->frameSeq} << 16 | h->index).second) {
                    ++dropped_;
                    continue;
                }
                if (seen > 60 && random_() % 100 < 5) {
                    ++dropped_;
                    continue;
                }
                if (!held && seen > 60 && random_() % 100 < 5) {
                    held = std::move(d->bytes);
                    continue;
                }
                socket_.sendPlain(viewerPort_, d->bytes);
                if (held) socket_.sendPlain(viewerPort_, *std::exchange(held, std::nullopt));
            }
        }
    }

    quorvin::test::Opener peek_{quorvin::test::testMediaKey()};  // the link's thread
    UdpSocket socket_;
    uint16_t viewerPort_ = 0;
    std::minstd_rand random_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> dropped_{0};
    std::set<uint32_t> burstLost_;
    std::thread thread_;
};

}  // namespace

TEST(ViewerMediaPath, FivePercentLossIsRepairedByNacksServedFromTheSentFrameCache) {
    MediaViewer v;
    // Little parity, so parity alone cannot cover the losses and NACKs must do the rest.
    MediaHost host(/*fecPercent=*/10);
    LossyLink link(20240611);
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", link.port(), "", 0);
    link.start(v.port());
    ASSERT_TRUE(host.state.setDestination("127.0.0.1", link.port()));
    std::atomic<uint64_t> served{0};
    v.rec.setNackHandler([&](const json& nack) {
        const auto data = nack.at("dataIndices").get<std::vector<int>>();
        const auto parity = nack.at("fecIndices").get<std::vector<int>>();
        const auto result = quorvin::serveNackFromCache(host.state, host.sender, nack.at("frameSeq").get<uint16_t>(),
                                                        data.data(), static_cast<int>(data.size()), parity.data(),
                                                        static_cast<int>(parity.size()));
        served += result.queued;
    });

    v.rec.setKeyframeSink(&host.keyframeRequested);
    ProcessLog::get().mark();  // the decoder's break records are counted in the log
    constexpr int kFrames = 150;
    host.sendFrames(0, kFrames);
    // The stream goes on past its 150th frame until that point is delivered (a frame given up
    // for good is only ever followed by newer ones); what parity could not rebuild, a
    // retransmission did.
    const auto reachedEnd = [&] {
        const auto frames = v.rec.frames();
        return !frames.empty() && frames.back().seq >= kFrames - 1;
    };
    int sent = kFrames;
    while (!waitFor(reachedEnd, std::chrono::seconds(2)) && sent < kFrames + 30) {
        host.sendFrames(sent, sent + 1);
        ++sent;
    }
    ASSERT_TRUE(reachedEnd()) << v.rec.frameCount();
    // How many frames a break costs is the decoder's policy (it withholds frames until the
    // requested keyframe) and a loaded machine adds losses of its own, so no count is asserted:
    // the stream reached its end, intact and in order, repaired through the sent-frame cache.
    EXPECT_GT(link.dropped(), 0u);
    expectFramesIntact(v.rec.frames());
    const auto nacks = v.rec.of("nack");
    EXPECT_FALSE(nacks.empty());
    EXPECT_GT(served.load(), 0u);
    EXPECT_GT(host.state.retransmitPackets.load(), 0u);
    for (const auto& n : nacks) EXPECT_FALSE(n.contains("displayIndex")) << "primary display NACKs name no display";
    // The primary decoder asks for a keyframe with "fec-on-idr" once per break episode: at the
    // first break after a keyframe, never again while the chain stays broken, and a repaired
    // keyframe lets the next break ask at once (spacing is its own test, on the manual clock).
    // So however many breaks a loaded machine adds, the requests never outnumber the episodes
    // the decoder opened. The decode stage's own requests (a queue that backs up on a loaded
    // machine) and the congestion report's no-frame retry, both named after the await reason
    // ("fec" among them), have their own pacing and say nothing about the repair path.
    const size_t episodes = occurrences(ProcessLog::get().sinceMark(), "PRIMARY-AKF enter: ");
    size_t recoveries = 0;
    std::string reasons;
    for (const auto& k : v.rec.of("request-keyframe")) {
        const std::string reason = k.value("reason", "");
        reasons += " " + reason;
        if (reason == "fec-on-idr") ++recoveries;
    }
    EXPECT_LE(recoveries, episodes) << "requests:" << reasons;
}

// ---- the media source filter ---------------------------------------------------------------

TEST(ViewerMediaPath, OnlyTheHostsAnnouncedEndpointsAreHeardAndEachStartNamesThemAfresh) {
    MediaViewer v;
    UdpSocket a, b;
    const auto seqs = [&] {
        std::vector<int> out;
        for (const auto& f : v.rec.frames()) out.push_back(f.seq);
        return out;
    };
    const auto strangers = [&] { return Peer::media(v.viewer).strangerDatagrams.load(); };

    // The host announced a; b sending first is a stranger and does not become the source.
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", a.port(), "", 0);
    b.sendTo(v.port(), tinyKeyframe(0));
    ASSERT_TRUE(waitFor([&] { return strangers() == 1; }));
    a.sendTo(v.port(), tinyKeyframe(1));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 1; }));
    b.sendTo(v.port(), tinyKeyframe(2));
    ASSERT_TRUE(waitFor([&] { return strangers() == 2; }));

    // A new endpoint announcing b as the host's public one: b is heard, a is a stranger now.
    Peer::startUdpReceiver(v.viewer, "", 0, "127.0.0.1", b.port());
    a.sendTo(v.port(), tinyKeyframe(3));
    ASSERT_TRUE(waitFor([&] { return strangers() == 3; })) << "the old host outlived the restart";
    b.sendTo(v.port(), tinyKeyframe(4));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 2; }));

    // Nothing announced: nobody is heard directly.
    Peer::startUdpReceiver(v.viewer, "", 0, "", 0);
    a.sendTo(v.port(), tinyKeyframe(5));
    b.sendTo(v.port(), tinyKeyframe(6));
    ASSERT_TRUE(waitFor([&] { return strangers() == 5; }));
    EXPECT_EQ(seqs(), (std::vector<int>{1, 4}));
}

// ---- hole punching --------------------------------------------------------------------------

TEST(ViewerMediaPath, HolePunchesOfAReplacedSocketNeverGoOutThroughItsSuccessor) {
    MediaViewer v;
    UdpSocket first, second;
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", first.port(), "", 0);
    ASSERT_TRUE(waitFor([&] {
        auto d = first.receive();
        return d && d->bytes == std::vector<uint8_t>{'Q', 'V', 'H', 'P'};
    }));
    // The restart closes the socket and opens the next one, which usually gets the same
    // descriptor number; the first sender must stop instead of punching through it.
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", second.port(), "", 0);
    const uint16_t newPort = v.port();
    ASSERT_TRUE(waitFor([&] { return v.viewer.receiver().holePunchActive() == 0; }));
    size_t throughSuccessor = 0;
    while (auto d = first.receive()) {
        if (d->fromPort == newPort) ++throughSuccessor;
    }
    EXPECT_EQ(throughSuccessor, 0u);
    size_t punches = 0;
    while (auto d = second.receive()) {
        if (d->fromPort == newPort && d->bytes.size() == 4) ++punches;
    }
    EXPECT_EQ(punches, 25u) << "the current endpoint gets its 25 bursts";
}

// ---- relay ---------------------------------------------------------------------------------

namespace {

const std::string kTokenHex = "00112233445566778899aabbccddeeff";
const std::array<uint8_t, 16> kToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

json relayOffer(uint16_t port) {
    return {{"type", "udp-relay-offer"}, {"allocationId", "77"},        {"transportEpoch", 3},
            {"relayAddress", "127.0.0.1"},  {"relayPort", port},        {"viewerTokenHex", kTokenHex},
            {"keepaliveIntervalMs", 1000},  {"expiresAtMs", 1234567}};
}

bool relayArmed(ViewerController& c) {
    return Peer::relay(c).state().armed;
}

}  // namespace

TEST(ViewerRelay, AllocationIdsParseWithoutThrowingAndOverflowIsABadId) {
    struct Case {
        json value;
        std::optional<uint64_t> id;
    };
    const std::vector<Case> cases = {
        {123, 123},
        {"123", 123},
        {"123abc", 123},
        {" 42", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {0, std::nullopt},
        {"0", std::nullopt},
        {-5, std::nullopt},
        {1e300, std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvin::viewer_relay::parseAllocationId({{"allocationId", c.value}}), c.id) << c.value.dump();
    }
    EXPECT_EQ(quorvin::viewer_relay::parseAllocationId(json::object()), std::nullopt);
    EXPECT_EQ(quorvin::viewer_relay::parseAllocationId(json::array()), std::nullopt);
}

TEST(ViewerRelay, OfferFieldsAreCheckedAndTheKeepaliveHasAFloor) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool armed;
        int32_t keepaliveMs;
    };
    const std::vector<Case> cases = {
        {"valid", [](json&) {}, true, 1000},
        {"keepalive 500", [](json& o) { o["keepaliveIntervalMs"] = 500; }, true, 1000},
        {"keepalive missing", [](json& o) { o.erase("keepaliveIntervalMs"); }, true, 12000},
        {"keepalive 5000", [](json& o) { o["keepaliveIntervalMs"] = 5000; }, true, 5000},
        {"overflowing id", [](json& o) { o["allocationId"] = "184467440737095516160"; }, false, 0},
        {"epoch 0", [](json& o) { o["transportEpoch"] = 0; }, false, 0},
        {"epoch missing", [](json& o) { o.erase("transportEpoch"); }, false, 0},
        {"no address", [](json& o) { o["relayAddress"] = ""; }, false, 0},
        {"port 0", [](json& o) { o["relayPort"] = 0; }, false, 0},
        {"port 70000", [](json& o) { o["relayPort"] = 70000; }, false, 0},
        {"port 1e300", [](json& o) { o["relayPort"] = 1e300; }, false, 0},
        {"token 31 digits", [](json& o) { o["viewerTokenHex"] = kTokenHex.substr(1); }, false, 0},
        {"token not hex", [](json& o) { o["viewerTokenHex"] = "zz" + kTokenHex.substr(2); }, false, 0},
        {"token upper case", [](json& o) { o["viewerTokenHex"] = "00112233445566778899AABBCCDDEEFF"; }, true, 1000},
    };
    ViewerFolders folders;
    for (const auto& c : cases) {
        ViewerController viewer;
        json offer = relayOffer(9);
        c.change(offer);
        Peer::relayOffer(viewer, offer);
        ASSERT_EQ(relayArmed(viewer), c.armed) << c.name;
        if (!c.armed) continue;
        const auto state = Peer::relay(viewer).state();
        EXPECT_EQ(state.keepaliveMs, c.keepaliveMs) << c.name;
        EXPECT_EQ(state.allocationId, 77u) << c.name;
        EXPECT_EQ(state.token, kToken) << c.name;
        EXPECT_FALSE(state.threadStarted) << c.name << ": no socket yet, no bind";
    }
}

TEST(ViewerRelay, WithoutAnAckExactlyThirtyHellosGoOutThenTheBindEnds) {
    MediaViewer v;
    UdpSocket relay;
    Peer::startUdpReceiver(v.viewer, "", 0, "", 0);
    Peer::relayOffer(v.viewer, relayOffer(relay.port()));
    ASSERT_TRUE(waitFor([&] { return Peer::relay(v.viewer).state().threadStarted; }));
    ASSERT_TRUE(waitFor([&] { return !Peer::relay(v.viewer).state().threadStarted; }));
    size_t hellos = 0;
    while (auto d = relay.receive()) {
        ASSERT_EQ(d->fromPort, v.port());
        const auto p = quorvin::parseRelayControl(d->bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->type, static_cast<uint8_t>(quorvin::RelayPacketType::Hello));
        EXPECT_EQ(p->role, static_cast<uint8_t>(quorvin::RelayRole::Viewer));
        EXPECT_EQ(p->allocationId, 77u);
        EXPECT_EQ(p->transportEpoch, 3u);
        EXPECT_EQ(p->token, kToken);
        ++hellos;
    }
    EXPECT_EQ(hellos, 30u);
    EXPECT_TRUE(v.rec.of("udp-relay-bound", "signaling").empty());
}

TEST(ViewerRelay, AnAckBindsOnceAndReportsOnceWhileStaleOrForeignPacketsChangeNothing) {
    MediaViewer v;
    Peer::relayOffer(v.viewer, relayOffer(9));
    const sockaddr_in from = loopback(9);
    const auto packet = [](quorvin::RelayPacketType type, quorvin::RelayRole role, std::array<uint8_t, 16> token,
                           uint32_t status) {
        const auto bytes = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(type, role, 3, 77, token, status));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    const auto bound = [&] { return Peer::relay(v.viewer).state().bound; };
    auto otherToken = kToken;
    otherToken[15] ^= 1;
    using T = quorvin::RelayPacketType;
    using R = quorvin::RelayRole;
    EXPECT_TRUE(Peer::relayControl(v.viewer, packet(T::Ack, R::Viewer, otherToken, 0), from));
    EXPECT_TRUE(Peer::relayControl(v.viewer, packet(T::Ack, R::Host, kToken, 0), from));
    EXPECT_TRUE(Peer::relayControl(v.viewer, packet(T::Error, R::Viewer, kToken, 5), from));
    EXPECT_FALSE(bound());
    EXPECT_FALSE(Peer::relayControl(v.viewer, std::vector<uint8_t>(40, 0), from)) << "not a relay packet";
    auto hello = packet(T::Hello, R::Viewer, kToken, 0);
    hello.pop_back();
    EXPECT_FALSE(Peer::relayControl(v.viewer, hello, from)) << "39 bytes";

    for (int i = 0; i < 5; ++i) EXPECT_TRUE(Peer::relayControl(v.viewer, packet(T::Ack, R::Viewer, kToken, 200), from));
    EXPECT_TRUE(bound());
    const auto reports = v.rec.of("udp-relay-bound", "signaling");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], json({{"type", "udp-relay-bound"}, {"allocationId", "77"}, {"transportEpoch", 3},
                                {"ackStatus", 200}}));
}

// ---- bandwidth probe answer -----------------------------------------------------------------

// Through the controller: the receive path's probe datagrams reach the answer, which goes out on
// the host channel, and the host's "probe-ack" ends the resends.
TEST(ViewerProbe, AKnownBurstIsAnsweredWithItsRatesAndResentUntilAcknowledged) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    // T = 10, B = 5: the burst 1 ms apart, the sustained phase 40 ms apart.
    for (uint16_t i = 0; i < 5; ++i) {
        Peer::probePacket(v.viewer, probeDatagram(1, i, 10, 5));
        if (i < 4) clock->advanceMs(1);
    }
    clock->advanceMs(6);
    for (uint16_t i = 5; i < 10; ++i) {
        Peer::probePacket(v.viewer, probeDatagram(2, i, 10, 5));
        if (i < 9) clock->advanceMs(40);
    }
    auto answers = v.rec.of("probe-response");
    ASSERT_EQ(answers.size(), 1u);
    // Burst: 5 x 1232 bytes over 4 ms; sustained: 5 x 1232 over 160 ms; designed: 5 sustained
    // datagrams of 1232 bytes over the 200 ms sustained phase.
    EXPECT_EQ(answers[0], json({{"type", "probe-response"},
                                {"burstBps", 12'320'000},
                                {"sustainedBps", 308'000},
                                {"packets", 10},
                                {"designedSustainedBps", 246'400.0}}));
    // Resent 200 ms apart until the host acknowledges: here after the second send.
    Peer::probeTimers(v.viewer);
    EXPECT_EQ(v.rec.of("probe-response").size(), 1u) << "not due yet";
    clock->advanceMs(200);
    Peer::probeTimers(v.viewer);
    EXPECT_EQ(v.rec.of("probe-response").size(), 2u);
    Peer::onDataChannelMessage(v.viewer, {{"type", "probe-ack"}});
    for (int i = 0; i < 6; ++i) {
        clock->advanceMs(200);
        Peer::probeTimers(v.viewer);
    }
    answers = v.rec.of("probe-response");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]);
}

// The lost tail, the timeout and the resend limit: tests/viewer/test_probe_answer.cpp.

// ---- arrival jitter and the congestion report -----------------------------------------------

TEST(ViewerFeedback, JitterFollowsTheGapsBetweenWallClockDatagrams) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    Peer::wallClock(v.viewer, 1);
    clock->advanceMs(100);
    Peer::wallClock(v.viewer, 2);
    clock->advanceMs(120);
    Peer::wallClock(v.viewer, 3);
    EXPECT_DOUBLE_EQ(Peer::media(v.viewer).jitterMs.load(), 20.0);
    clock->advanceMs(100);
    Peer::wallClock(v.viewer, 4);
    EXPECT_DOUBLE_EQ(Peer::media(v.viewer).jitterMs.load(), 20.0);
}

TEST(ViewerNack, ListsAreBoundedAndTheWholeFrameFormIsPassedOn) {
    MediaViewer v;
    const std::vector<int> full(1024, 1);
    const std::vector<int> over(1025, 1);
    Peer::sendNack(v.viewer, 7, full, {}, -1);
    Peer::sendNack(v.viewer, 8, {}, over, 2);
    Peer::sendNack(v.viewer, 9, {-1}, {-1}, 0);
    auto nacks = v.rec.of("nack");
    ASSERT_EQ(nacks.size(), 2u);
    EXPECT_EQ(nacks[0]["dataIndices"].size(), 1024u);
    EXPECT_FALSE(nacks[0].contains("displayIndex"));
    EXPECT_EQ(nacks[1], json({{"type", "nack"}, {"frameSeq", 9}, {"dataIndices", {-1}}, {"fecIndices", {-1}},
                              {"displayIndex", 0}}));
    EXPECT_EQ(Peer::media(v.viewer).nackCount.load(), 2u);
    Peer::dcConnected(v.viewer) = false;
    Peer::sendNack(v.viewer, 10, {1}, {}, -1);
    EXPECT_EQ(v.rec.of("nack").size(), 2u);
    EXPECT_EQ(Peer::media(v.viewer).nackCount.load(), 2u);
}

// ---- extra displays and the break records ----------------------------------------------------

namespace {

// Waits until what was logged since the last mark holds `needle` at least `times` times.
bool waitLogged(const std::string& needle, size_t times = 1) {
    return waitFor([&] { return occurrences(ProcessLog::get().sinceMark(), needle) >= times; });
}

// The log level for one test; the process log runs at the verbose level otherwise.
class LogLevelScope {
public:
    explicit LogLevelScope(int level) { Logger::setLevel(level); }
    ~LogLevelScope() { Logger::setLevel(2); }
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;
};

uint8_t pendingTopology(ViewerController& c) { return Peer::displays(c).pendingKeyframes(); }

// What a "multimonitor-active" leaves behind: the new logical-to-physical map.
void mapDisplays(ViewerController& c, const std::map<uint8_t, int32_t>& map) { Peer::displays(c).setTopology(map); }

// The keyframe requests after the one every receiver start sends.
std::vector<json> keyframeRequests(const MediaRecorder& rec) {
    std::vector<json> out;
    for (const auto& k : rec.of("request-keyframe")) {
        if (k.value("reason", "") != "udp-setup") out.push_back(k);
    }
    return out;
}

json keyframeRequest(int displayIndex, const char* reason) {
    return {{"type", "request-keyframe"}, {"displayIndex", displayIndex}, {"reason", reason}};
}

// A frame of two data shards and no parity whose payload no longer matches its hash.
std::vector<quorvin::fectest::Datagram> corruptedFrame(uint16_t seq, uint8_t display) {
    auto frame = quorvin::fectest::makeFrameOfShards(seq, 2, {.m = 0, .display = display});
    frame.data[0][quorvin::kMediaHeaderBytes + 5] ^= 0x40;
    return frame.data;
}

// Where the stream stood at its last break, as the break records spell it.
std::string breakPosition(const quorvin::RefChainBreakInfo& b) {
    return "expectedSeq=" + std::to_string(b.expectedSeq) + " currentSeq=" + std::to_string(b.currentSeq) +
           " pending=" + std::to_string(b.pending) + " nackPending=" + std::to_string(b.nackPending);
}

}  // namespace

TEST(ViewerSubDisplay, FramesOfAnUnmappedDisplayAreDroppedAndAskForOneTopologyKeyframeOnceItIsMapped) {
    MediaViewer v;
    std::mutex deliveredMutex;
    std::vector<std::pair<int, int>> delivered;  // physical display, frame sequence
    v.viewer.updateCallbacks([&](ViewerController::Callbacks& cb) {
        cb.onSubDisplayFrame = [&](int physical, const uint8_t*, unsigned, bool, int, int, uint16_t seq, double) {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            delivered.emplace_back(physical, seq);
        };
    });
    const auto deliveredCount = [&] {
        std::lock_guard<std::mutex> lock(deliveredMutex);
        return delivered.size();
    };
    UdpSocket host;
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", host.port(), "", 0);
    ProcessLog::get().mark();

    // Two frames of logical display 2 and one of display 3 before the host has named them.
    host.sendTo(v.port(), tinyKeyframe(0, 2));
    host.sendTo(v.port(), tinyKeyframe(1, 2));
    host.sendTo(v.port(), tinyKeyframe(0, 3));
    ASSERT_TRUE(waitLogged("SubDisplay drop frame: no physical mapping for logicalId=2 pendingTopologyKeyframe=1\n", 2));
    ASSERT_TRUE(waitLogged("SubDisplay drop frame: no physical mapping for logicalId=3 pendingTopologyKeyframe=1\n"));
    EXPECT_EQ(deliveredCount(), 0u);
    EXPECT_EQ(pendingTopology(v.viewer), (1u << 2) | (1u << 3));
    Peer::requestPendingTopologyKeyframes(v.viewer);
    EXPECT_TRUE(keyframeRequests(v.rec).empty()) << "nothing to ask for while no display is mapped";

    // The map names display 2 only: one request for it, however often the map is applied;
    // display 3 keeps waiting.
    mapDisplays(v.viewer, {{1, 0}, {2, 1}});
    Peer::requestPendingTopologyKeyframes(v.viewer);
    Peer::requestPendingTopologyKeyframes(v.viewer);
    EXPECT_EQ(keyframeRequests(v.rec), std::vector<json>{keyframeRequest(1, "topology")});
    EXPECT_EQ(pendingTopology(v.viewer), 1u << 3);
    EXPECT_EQ(occurrences(ProcessLog::get().sinceMark(),
                          "SubDisplay topology mapping resolved: logicalId=2 physical=1 requesting keyframe\n"),
              1u);

    // Mapped, display 2's frames reach its window and nothing more is remembered for it.
    host.sendTo(v.port(), tinyKeyframe(2, 2));
    ASSERT_TRUE(waitFor([&] { return deliveredCount() == 1; }));
    EXPECT_EQ(delivered[0], std::make_pair(1, 2));
    EXPECT_EQ(pendingTopology(v.viewer), 1u << 3);

    // Display 3 named later gets its own single request.
    mapDisplays(v.viewer, {{1, 0}, {2, 1}, {3, 2}});
    Peer::requestPendingTopologyKeyframes(v.viewer);
    EXPECT_EQ(keyframeRequests(v.rec), (std::vector<json>{keyframeRequest(1, "topology"), keyframeRequest(2, "topology")}));
    EXPECT_EQ(pendingTopology(v.viewer), 0u);

    // A new connection starts with nothing waiting.
    mapDisplays(v.viewer, {});
    host.sendTo(v.port(), tinyKeyframe(0, 1));
    ASSERT_TRUE(waitFor([&] { return pendingTopology(v.viewer) == 1u << 1; }));
    Peer::setupFecCallbacks(v.viewer);
    EXPECT_EQ(pendingTopology(v.viewer), 0u);
}

TEST(ViewerFecBreak, APrimaryBreakIsLoggedAtTheBasicLevelWithItsCauseAndWhatTheFrameLacked) {
    using quorvin::fectest::makeFrameOfShards;
    struct Case {
        const char* name;
        bool unrecoverable;  // else: a frame whose bytes fail their hash
    };
    for (const Case& c : {Case{"a frame that cannot be completed", true}, Case{"a hash mismatch", false}}) {
        quorvin::platform::ScopedManualClock clock;
        MediaViewer v;
        LogLevelScope basic(1);
        ProcessLog::get().mark();
        const auto feed = [&](const quorvin::fectest::Datagram& d) {
            std::lock_guard<std::mutex> lock(v.viewer.receiver().decoders().mutex);
            v.viewer.receiver().decoders().primary.feedPacket(d.data(), d.size());
        };
        for (const auto& d : makeFrameOfShards(0, 2, {.keyframe = true}).wireOrder()) feed(d);
        int parityLost = 0;
        if (c.unrecoverable) {
            // Six of ten data shards and every parity shard lost, closed by the sweep.
            const auto frame = makeFrameOfShards(1, 10);
            parityLost = frame.m();
            for (int i = 6; i < 10; ++i) feed(frame.data[i]);
            clock->advanceMs(81);
            v.viewer.receiver().tickDecoders();
        } else {
            for (const auto& d : corruptedFrame(1, 0)) feed(d);
        }
        quorvin::RefChainBreakInfo b;
        {
            std::lock_guard<std::mutex> lock(v.viewer.receiver().decoders().mutex);
            ASSERT_TRUE(v.viewer.receiver().decoders().primary.refChainBroken()) << c.name;
            b = v.viewer.receiver().decoders().primary.lastBreak();
        }
        const std::string cause = c.unrecoverable ? "finalize-unrecoverable" : "hash-mismatch";
        const std::string failSeen = c.unrecoverable ? "1" : "0";
        const std::string log = ProcessLog::get().sinceMark();
        EXPECT_EQ(occurrences(log, "PRIMARY-AKF enter: source=FEC cause=" + cause + " " + breakPosition(b) +
                                       " fecFailSeen=" + failSeen + "\n"),
                  1u)
            << c.name << "\n"
            << log;
        const std::string attr =
            c.unrecoverable
                ? "FEC-BREAK attr: cause=" + cause + " reason=tick-timeout " + breakPosition(b) +
                      " fecFailSeen=1 first=1 missData=6/10 missFec=" + std::to_string(parityLost) +
                      " age=81ms nackPoss=1 distress=" + std::to_string(b.distress) + "\n"
                : "FEC-BREAK attr: cause=" + cause + " " + breakPosition(b) + " fecFailSeen=0 first=1 distress=" +
                      std::to_string(b.distress) + "\n";
        EXPECT_EQ(occurrences(log, attr), 1u) << c.name << "\n" << log;
        // The break opened the keyframe wait and asked once; only a lost frame counts as failed.
        EXPECT_EQ(Peer::media(v.viewer).fecFails.load(), c.unrecoverable ? 1 : 0) << c.name;
        EXPECT_TRUE(v.viewer.decodeStage().awaitKeyframe().awaiting.load()) << c.name;
        EXPECT_EQ(v.viewer.decodeStage().awaitKeyframe().reason.load(), kAwaitReasonFec) << c.name;
        EXPECT_EQ(keyframeRequests(v.rec), (std::vector<json>{{{"type", "request-keyframe"}, {"reason", "fec-on-idr"}}}))
            << c.name;
    }
}

// The keyframe asked for after a break can be lost as well. While the wait lasts the report
// thread asks again, 1 s after the break, 1 s later and then every 1.5 s, until a keyframe ends
// the wait.
TEST(ViewerFecBreak, AWaitWhoseKeyframeNeverComesIsAskedAgainUntilItEnds) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    const auto feed = [&](const quorvin::fectest::Datagram& d) {
        std::lock_guard<std::mutex> lock(v.viewer.receiver().decoders().mutex);
        v.viewer.receiver().decoders().primary.feedPacket(d.data(), d.size());
    };
    for (const auto& d : quorvin::fectest::makeFrameOfShards(0, 2, {.keyframe = true}).wireOrder()) feed(d);
    for (const auto& d : corruptedFrame(1, 0)) feed(d);
    ASSERT_TRUE(v.viewer.decodeStage().awaitKeyframe().awaiting.load());
    const auto reasonsAfter = [&](int64_t ms) {
        clock->advanceMs(ms);
        v.viewer.congestionReport().cycle();
        std::vector<std::string> reasons;
        for (const json& k : keyframeRequests(v.rec)) reasons.push_back(k.value("reason", ""));
        return reasons;
    };
    using Reasons = std::vector<std::string>;
    EXPECT_EQ(reasonsAfter(0), (Reasons{"fec-on-idr"}));
    EXPECT_EQ(reasonsAfter(999), (Reasons{"fec-on-idr"}));
    EXPECT_EQ(reasonsAfter(1), (Reasons{"fec-on-idr", "fec"}));
    EXPECT_EQ(reasonsAfter(999), (Reasons{"fec-on-idr", "fec"}));
    EXPECT_EQ(reasonsAfter(1), (Reasons{"fec-on-idr", "fec", "fec"}));
    EXPECT_EQ(reasonsAfter(1499).size(), 3u);
    EXPECT_EQ(reasonsAfter(1).size(), 4u);
    // The wait ends (the decode stage clears it on a keyframe): no more requests.
    v.viewer.decodeStage().awaitKeyframe().awaiting = false;
    EXPECT_EQ(reasonsAfter(5000).size(), 4u);
}

TEST(ViewerFecBreak, AnExtraDisplaysBreakNamesItsLogicalAndHostDisplayAndAsksOnlyWhenMapped) {
    for (const bool mapped : {false, true}) {
        const std::string name = mapped ? "mapped to host display 0" : "not mapped";
        MediaViewer v;
        if (mapped) mapDisplays(v.viewer, {{1, 0}});
        UdpSocket host;
        Peer::startUdpReceiver(v.viewer, "127.0.0.1", host.port(), "", 0);
        LogLevelScope basic(1);
        ProcessLog::get().mark();
        host.sendTo(v.port(), tinyKeyframe(0, 1));
        for (const auto& d : corruptedFrame(1, 1)) host.sendTo(v.port(), d);
        const std::string physical = mapped ? "0" : "-1";
        const std::string who = "logicalId=1 physical=" + physical + " cause=hash-mismatch ";
        ASSERT_TRUE(waitLogged("SUB-FEC-BREAK attr: " + who)) << name << "\n" << ProcessLog::get().sinceMark();
        quorvin::RefChainBreakInfo b;
        {
            std::lock_guard<std::mutex> lock(v.viewer.receiver().decoders().mutex);
            ASSERT_EQ(v.viewer.receiver().decoders().byDisplay.count(1), 1u);
            b = v.viewer.receiver().decoders().byDisplay.at(1)->lastBreak();
        }
        const std::string log = ProcessLog::get().sinceMark();
        EXPECT_EQ(occurrences(log, "SUB-AKF enter: source=FEC " + who + breakPosition(b) + " fecFailSeen=0\n"), 1u)
            << name << "\n"
            << log;
        EXPECT_EQ(occurrences(log, "SUB-FEC-BREAK attr: " + who + breakPosition(b) +
                                       " fecFailSeen=0 first=1 distress=" + std::to_string(b.distress) + "\n"),
                  1u)
            << name << "\n"
            << log;
        if (mapped) {
            EXPECT_EQ(keyframeRequests(v.rec), std::vector<json>{keyframeRequest(0, "fec")}) << name;
        } else {
            EXPECT_TRUE(keyframeRequests(v.rec).empty()) << name;
            EXPECT_EQ(occurrences(log, "SubDisplay drop IDR request: no physical mapping for logicalId=1\n"), 1u) << name;
        }
        // The primary display's wait and its counters are not an extra display's business.
        EXPECT_FALSE(v.viewer.decodeStage().awaitKeyframe().awaiting.load()) << name;
        EXPECT_EQ(Peer::media(v.viewer).fecFails.load(), 0) << name;
    }
}

// ---- the timestamp echo and the receive statistics --------------------------------------------

TEST(ViewerMediaPath, AWallClockDatagramIsEchoedToTheLearnedHostWithItsStampAndTheViewersWallClock) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host, stranger;
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", host.port(), "", 0);
    const auto stamped = [](uint16_t seq) {
        return quorvin::fectest::makeFrameOfShards(seq, 1, {.keyframe = true, .m = 0, .wallClockOnAll = true}).data[0];
    };
    constexpr uint64_t kStampBase = 1'767'225'600'000ull;  // what the frame helper stamps, plus the sequence
    // Returns the next 24-byte datagram `socket` receives (hole punches skipped).
    const auto nextEcho = [](UdpSocket& socket) -> std::optional<std::vector<uint8_t>> {
        std::optional<std::vector<uint8_t>> echo;
        waitFor([&] {
            while (auto d = socket.receive()) {
                if (d->bytes.size() != 4) {
                    echo = d->bytes;
                    return true;
                }
            }
            return false;
        });
        return echo;
    };
    const auto expectEcho = [&](const std::vector<uint8_t>& bytes, uint64_t hostStamp, int64_t viewerWall) {
        ASSERT_EQ(bytes.size(), quorvin::kTimeEchoBytes);
        EXPECT_EQ(bytes[0], 0x52);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.begin() + 8), std::vector<uint8_t>(7, 0));
        uint64_t echoedStamp = 0;
        int64_t echoedWall = 0;
        for (int i = 7; i >= 0; --i) {
            echoedStamp = echoedStamp << 8 | bytes[8 + i];
            echoedWall = static_cast<int64_t>(static_cast<uint64_t>(echoedWall) << 8 | bytes[16 + i]);
        }
        EXPECT_EQ(echoedStamp, hostStamp);
        EXPECT_EQ(echoedWall, viewerWall);
    };

    host.sendTo(v.port(), stamped(1));
    auto echo = nextEcho(host);
    ASSERT_TRUE(echo);
    expectEcho(*echo, kStampBase + 1, clock->wallMs());

    // A stranger's stamp is neither echoed to it nor to the host; the host's next one is, with
    // the viewer's wall clock of that moment.
    stranger.sendTo(v.port(), stamped(2));
    ASSERT_TRUE(waitFor([&] { return Peer::media(v.viewer).strangerDatagrams.load() == 1; }));
    clock->advanceMs(250);
    host.sendTo(v.port(), stamped(3));
    echo = nextEcho(host);
    ASSERT_TRUE(echo);
    expectEcho(*echo, kStampBase + 3, clock->wallMs());
    EXPECT_FALSE(stranger.receive());
    while (auto d = host.receive()) EXPECT_EQ(d->bytes.size(), 4u) << "a hole punch; one echo per stamp";
}

TEST(ViewerMediaPath, TheReceiveStatisticsCountMediaDatagramsButNoRelayControlOrProbe) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host, relay;
    Peer::relayOffer(v.viewer, relayOffer(relay.port()));
    Peer::startUdpReceiver(v.viewer, "127.0.0.1", host.port(), "", 0);
    ProcessLog::get().mark();
    for (uint16_t seq = 0; seq < 3; ++seq) host.sendTo(v.port(), tinyKeyframe(seq));
    const auto ack = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
        quorvin::RelayPacketType::Ack, quorvin::RelayRole::Viewer, 3, 77, kToken, 1));
    relay.sendTo(v.port(), ack);
    relay.sendTo(v.port(), ack);
    host.sendTo(v.port(), probeDatagram(1, 0, 10, 5));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 3 && !v.rec.of("udp-relay-bound", "signaling").empty(); }));
    ASSERT_TRUE(waitLogged("Probe started"));
    clock->advanceMs(5000);
    host.sendTo(v.port(), tinyKeyframe(3));
    ASSERT_TRUE(waitLogged("UDP stats: ")) << ProcessLog::get().sinceMark();
    EXPECT_EQ(occurrences(ProcessLog::get().sinceMark(), "UDP stats: 4 pkts in 5.0s (1 pkt/s)"), 1u)
        << ProcessLog::get().sinceMark();
}

// ---- the route's key ---------------------------------------------------------------------------

namespace {

// The host's announcement of the route of `epoch` (on loopback, with the test key of that epoch),
// and its relay key for that epoch.
json announcement(uint32_t epoch, uint16_t hostPort) {
    return {{"type", "udp-endpoint"}, {"localAddress", "127.0.0.1"}, {"localPort", hostPort},
            {"address", ""},          {"port", 0},                   {"transportEpoch", epoch},
            {"mediaKey", quorvin::mediaKeyText(quorvin::test::testMediaKey(epoch))}};
}
json relayKeyMessage(uint32_t epoch) {
    quorvin::MediaKey key = quorvin::test::testMediaKey(epoch);
    key.key[0] ^= 0x33;
    return {{"type", "media-key"}, {"transportEpoch", epoch}, {"allocationId", "77"},
            {"mediaKey", quorvin::mediaKeyText(key)}};
}

}  // namespace

// A "media-key" can overtake the "udp-endpoint" of its route (the announcement waits, spaced, in
// the backlog): it is held until that route exists, then taken up and acknowledged. A key of an
// epoch still further on keeps waiting, only the latest is held, and one of an epoch gone is
// ignored.
TEST(ViewerMediaKey, AKeyThatOvertakesItsRoutesAnnouncementWaitsForItAndIsAnswered) {
    MediaViewer v;
    UdpSocket host;
    const auto acks = [&] { return v.rec.of("media-key-ack", "control").size(); };
    Peer::onDataChannelMessage(v.viewer, announcement(1, host.port()));
    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(1));
    ASSERT_EQ(acks(), 1u) << "the current route's key is answered at once";

    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(3));
    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(2));  // the latest: replaces epoch 3's
    EXPECT_EQ(acks(), 1u) << "no route of epoch 2 yet";
    Peer::onDataChannelMessage(v.viewer, announcement(2, host.port()));
    ASSERT_EQ(acks(), 2u) << "the held key belongs to the route now";
    EXPECT_EQ(v.rec.of("media-key-ack", "control").back().value("transportEpoch", 0), 2);

    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(4));
    Peer::onDataChannelMessage(v.viewer, announcement(3, host.port()));
    EXPECT_EQ(acks(), 2u) << "epoch 4's key waits on";
    Peer::onDataChannelMessage(v.viewer, announcement(4, host.port()));
    EXPECT_EQ(acks(), 3u);
    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(2));
    EXPECT_EQ(acks(), 3u) << "a key of a route gone";
    Peer::stopUdpReceiver(v.viewer);
}

namespace {

// What the engine told the window about media that cannot be opened, in order; the engine's
// threads write it, the test reads it.
class UnsecuredWords {
public:
    explicit UnsecuredWords(ViewerController& viewer) {
        viewer.updateCallbacks([this](ViewerController::Callbacks& c) {
            c.onMediaUnsecured = [this](bool unsecured) {
                std::lock_guard<std::mutex> lock(mutex_);
                told_.push_back(unsecured);
            };
        });
    }
    std::vector<bool> told() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> told_;
};

}  // namespace

// Media that cannot be opened while no picture comes: the user is told once, and the route is
// built again from its last announcement (a fresh socket, reported to the host anew); a picture
// that still comes needs neither; media that opens again withdraws the word.
TEST(ViewerMediaKey, MediaThatCannotOpenWithoutAPictureIsToldAndRebuildsTheRoute) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host;
    const UnsecuredWords words(v.viewer);
    const auto toldNow = [&] { return words.told(); };
    const auto reports = [&] { return v.rec.of("udp-endpoint-ack", "control").size(); };
    Peer::onDataChannelMessage(v.viewer, announcement(5, host.port()));
    ASSERT_EQ(reports(), 1u);
    const uint16_t firstPort = v.port();
    Peer::running(v.viewer) = true;
    Peer::startDispatch(v.viewer);

    Peer::unopenable(v.viewer, true);
    EXPECT_EQ(toldNow(), std::vector<bool>{true});
    ASSERT_TRUE(waitFor([&] { return reports() == 2u; })) << "the route is not rebuilt";
    EXPECT_NE(v.port(), firstPort) << "a fresh socket";
    Peer::unopenable(v.viewer, true);
    EXPECT_EQ(toldNow(), std::vector<bool>{true}) << "told once";
    Peer::unopenable(v.viewer, false);
    EXPECT_EQ(toldNow(), (std::vector<bool>{true, false}));

    // A picture on the screen: datagrams that do not open (a stranger's forgeries) change
    // nothing until it has been gone for as long.
    quorvin::FinalizedFrame frame;
    frame.data = {0, 0, 0, 1, 0x65};
    frame.isKeyframe = true;
    Peer::primaryFrame(v.viewer, std::move(frame));
    const size_t rebuilt = reports();
    clock->advanceMs(quorvin::viewer::MediaReceiver::kUnopenableNoticeMs - 1);
    Peer::unopenable(v.viewer, true);
    EXPECT_EQ(toldNow().size(), 2u);
    clock->advanceMs(1);
    Peer::unopenable(v.viewer, true);
    EXPECT_EQ(toldNow(), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(waitFor([&] { return reports() == rebuilt + 1; }));
    // The report goes out before the rebuilt receiver starts: the stop waits until it runs
    // (its readiness is told after the start), so it stops the receiver the rebuild made.
    ASSERT_TRUE(waitFor([&] { return v.rec.of("udp-viewer-ready", "control").size() == rebuilt + 1; }));
    Peer::stopUdpReceiver(v.viewer);
    EXPECT_FALSE(v.viewer.receiver().running());
    EXPECT_EQ(v.viewer.receiver().descriptor(), -1);
}

namespace {

// The relay key `variant` (1..) of the route of `epoch`, as the host hands it over.
json relayKeyMessage(uint32_t epoch, uint8_t variant) {
    return {{"type", "media-key"}, {"transportEpoch", epoch}, {"allocationId", "77"},
            {"mediaKey", quorvin::mediaKeyText(variantKey(epoch, variant))}};
}

// The epochs of the viewer's endpoint reports, in order.
std::vector<int64_t> reportedEpochs(const MediaRecorder& rec) {
    std::vector<int64_t> out;
    for (const auto& ack : rec.of("udp-endpoint-ack", "control")) out.push_back(ack.value("transportEpoch", int64_t{-1}));
    return out;
}

}  // namespace

// The route's announcement brings K0, then the host re-keys the route nine times for the relay
// (K0 falls out of what the receiver keeps openers for), and then its media cannot be opened: the
// rebuild binds under the key in force, never K0 again. Every datagram the viewer seals over the
// whole run (punch answers, time echoes) has a nonce of its own, and what K0 opened before is not
// opened again.
TEST(ViewerMediaKey, ARebuildAfterManyRelayKeysSealsNothingTwiceAndReopensNothingOld) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host, stranger;
    constexpr uint8_t kRelayKeys = 9;
    std::vector<quorvin::MediaKey> keys;
    for (uint8_t i = 0; i <= kRelayKeys; ++i) keys.push_back(variantKey(1, i));
    std::vector<std::vector<uint8_t>> wire;  // everything the viewer sealed, from the wire
    uint8_t challenges = 0;
    // A punch challenge to the viewer's socket of the moment; true once it is answered.
    const auto challengeAnswered = [&] {
        quorvin::PunchChallenge challenge{};
        challenge.fill(++challenges);
        size_t seen = wire.size();
        host.sendTo(v.port(), quorvin::buildPunchChallenge(challenge));
        return waitFor([&] {
            drainSealed(host.fd(), wire);
            for (; seen < wire.size(); ++seen) {
                const auto header = quorvin::parseSealHeader(wire[seen]);
                if (header && header->stream == static_cast<uint8_t>(quorvin::SealStream::PunchAnswer)) return true;
            }
            return false;
        });
    };

    Peer::onDataChannelMessage(v.viewer, announcement(1, host.port()));
    ASSERT_EQ(keys[0], quorvin::test::testMediaKey(1)) << "the host socket seals under the announcement's key";
    quorvin::test::Sealer k0;  // the host's side of K0
    const auto stamped = quorvin::fectest::makeFrameOfShards(1, 1, {.keyframe = true, .m = 0, .wallClockOnAll = true});
    const auto openedUnderK0 = k0.seal(stamped.data[0]);
    host.sendPlain(v.port(), openedUnderK0);
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 1; }));
    ASSERT_TRUE(challengeAnswered());
    for (uint8_t i = 1; i <= kRelayKeys; ++i) {
        Peer::onDataChannelMessage(v.viewer, relayKeyMessage(1, i));
        ASSERT_TRUE(challengeAnswered()) << "relay key " << int{i} << " taken up";
    }
    ASSERT_EQ(v.rec.of("media-key-ack", "control").size(), kRelayKeys);

    // The media does not open, and the picture is gone for as long: the route is rebuilt.
    clock->advanceMs(quorvin::viewer::MediaReceiver::kUnopenableNoticeMs);
    Peer::running(v.viewer) = true;
    Peer::startDispatch(v.viewer);
    const uint16_t before = v.port();
    Peer::unopenable(v.viewer, true);
    ASSERT_TRUE(waitFor([&] { return reportedEpochs(v.rec).size() == 2; })) << "the route is not rebuilt";
    ASSERT_NE(v.port(), before);
    ASSERT_TRUE(challengeAnswered());
    // K0's datagram again, then a stranger's: once the stranger is counted, the first is judged.
    const uint64_t unopened = Peer::media(v.viewer).unopenedDatagrams.load();
    host.sendPlain(v.port(), openedUnderK0);
    stranger.sendPlain(v.port(), std::vector<uint8_t>(40, 0x77));
    ASSERT_TRUE(waitFor([&] { return Peer::media(v.viewer).strangerDatagrams.load() == 1; }));
    EXPECT_EQ(Peer::media(v.viewer).unopenedDatagrams.load(), unopened + 1) << "K0's old datagram opened again";
    EXPECT_EQ(v.rec.frameCount(), 1u);

    drainSealed(host.fd(), wire);
    std::set<SealedNonce> nonces;
    for (const auto& d : wire) {
        const auto nonce = sealedNonce(d, keys);
        ASSERT_TRUE(nonce) << "sealed under none of the route's keys";
        EXPECT_TRUE(nonces.insert(*nonce).second)
            << "key " << nonce->key << " stream " << int{nonce->stream} << " sequence " << nonce->sequence << " twice";
    }
    const auto last = sealedNonce(wire.back(), keys);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->key, size_t{kRelayKeys}) << "the rebuilt route answers under the key in force";
    Peer::stopUdpReceiver(v.viewer);
}

// The host hears whether a relay key was taken up before it seals anything under it: a key the
// receiver took is acknowledged, one it refused (let go of behind newer ones, or one too many
// for its epoch) is answered as refused with its epoch and allocation and never acknowledged,
// and the key in force stays; a key of the next epoch is taken again.
TEST(ViewerMediaKey, AKeyTheReceiverRefusesIsAnsweredAsRefusedAndNeverAcknowledged) {
    MediaViewer v;
    UdpSocket host;
    const auto acks = [&] { return v.rec.of("media-key-ack", "control").size(); };
    const auto refusals = [&] { return v.rec.of("media-key-refused", "control"); };
    Peer::onDataChannelMessage(v.viewer, announcement(1, host.port()));
    for (uint8_t i = 1; i <= 9; ++i) Peer::onDataChannelMessage(v.viewer, relayKeyMessage(1, i));
    ASSERT_EQ(acks(), 9u);
    ASSERT_TRUE(refusals().empty());

    struct Case {
        const char* what;
        uint8_t variant;
        bool taken;
    };
    const Case cases[] = {
        {"a key let go of behind eight newer", 1, false},
        {"a key still held", 5, true},
        {"the key in force again", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t acked = acks(), refused = refusals().size();
        Peer::onDataChannelMessage(v.viewer, relayKeyMessage(1, c.variant));
        EXPECT_EQ(acks(), acked + (c.taken ? 1 : 0));
        ASSERT_EQ(refusals().size(), refused + (c.taken ? 0 : 1));
        if (!c.taken) {
            EXPECT_EQ(refusals().back().value("transportEpoch", 0), 1);
            EXPECT_EQ(refusals().back().value("allocationId", ""), "77");
        }
    }

    // A host that draws key after key in one epoch: past the bound every further one is
    // refused, each answered as such.
    const size_t acked = acks(), refused = refusals().size();
    constexpr int kFlood = 100;
    for (int i = 0; i < kFlood; ++i) Peer::onDataChannelMessage(v.viewer, relayKeyMessage(1, static_cast<uint8_t>(100 + i)));
    const size_t floodAcked = acks() - acked;
    EXPECT_EQ(floodAcked, quorvin::viewer::MediaKeyBook::kMaxKeysPerEpoch - 10) << "ten keys of the epoch came before";
    EXPECT_EQ(refusals().size() - refused, kFlood - floodAcked);

    // The host's next epoch brings its keys, taken as any new key is.
    Peer::onDataChannelMessage(v.viewer, announcement(2, host.port()));
    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(2, 1));
    EXPECT_EQ(acks(), acked + floodAcked + 1);
    EXPECT_EQ(v.rec.of("media-key-ack", "control").back().value("transportEpoch", 0), 2);
    Peer::stopUdpReceiver(v.viewer);
}

// A key the host sent ahead of its route's announcement, held back when the connection ended,
// is none of the next connection's: its epochs count from 1 again, and its announcement of the
// same epoch sets up its own key alone, with nothing acknowledged for the old connection's relay.
TEST(ViewerMediaKey, AKeyHeldBackInOneConnectionIsNotTakenUpByTheNext) {
    MediaViewer v;
    UdpSocket host;
    Peer::onDataChannelMessage(v.viewer, announcement(1, host.port()));
    Peer::onDataChannelMessage(v.viewer, relayKeyMessage(2, 1));  // epoch 2's route not set up yet
    ASSERT_TRUE(v.rec.of("media-key-ack", "control").empty());

    Peer::setupFecCallbacks(v.viewer);  // the next connection begins
    Peer::onDataChannelMessage(v.viewer, announcement(1, host.port()));
    Peer::onDataChannelMessage(v.viewer, announcement(2, host.port()));
    EXPECT_TRUE(v.rec.of("media-key-ack", "control").empty()) << "the old connection's key was taken up";
    // What the host of this connection seals under its announcement's key opens.
    quorvin::test::Sealer epoch2(quorvin::test::testMediaKey(2), quorvin::SealDirection::HostToViewer);
    host.sendPlain(v.port(), epoch2.seal(tinyKeyframe(1)));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 1; }));
    Peer::stopUdpReceiver(v.viewer);
}

// A newer announcement waits in the backlog (the set-up is spaced) when the rebuild of the older
// route falls due: the rebuild gives way, the newer route is set up, and the viewer's report
// carries the newer epoch; the older one never comes back.
TEST(ViewerMediaKey, ARebuildGivesWayToANewerAnnouncementWaitingBehindIt) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host;
    Peer::running(v.viewer) = true;
    Peer::startDispatch(v.viewer);
    Peer::enqueue(v.viewer, announcement(5, host.port()));
    ASSERT_TRUE(waitFor([&] { return reportedEpochs(v.rec) == std::vector<int64_t>{5}; }));
    Peer::enqueue(v.viewer, announcement(6, host.port()));  // waits: the set-up went just now
    // The rebuild falls due, and is handled (or not yet: either way it comes before the gate
    // opens, or after epoch 6's route and is not due any more).
    Peer::unopenable(v.viewer, true);
    clock->advanceMs(1000);
    ASSERT_TRUE(waitFor([&] { return reportedEpochs(v.rec).size() >= 2; }));
    // The route is epoch 6's, under its key: the host's media of epoch 6 opens.
    quorvin::test::Sealer epoch6(quorvin::test::testMediaKey(6), quorvin::SealDirection::HostToViewer);
    host.sendPlain(v.port(), epoch6.seal(tinyKeyframe(1)));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 1; }));
    EXPECT_EQ(reportedEpochs(v.rec), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(Peer::transportEpoch(v.viewer).load(), 6);
    Peer::stopUdpReceiver(v.viewer);
}

// While the host's media stays unopened the route is rebuilt again and again, each time later
// (2 s, 4 s, 8 s, 16 s, then every 30 s), never more often and never given up; the user is told
// once, and media that opens ends the rebuilds and withdraws the word.
TEST(ViewerMediaKey, RebuildsRepeatSpacedAndBoundedWhileMediaStaysUnopened) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    UdpSocket host;
    const UnsecuredWords words(v.viewer);
    const auto toldNow = [&] { return words.told(); };
    const auto reports = [&] { return reportedEpochs(v.rec).size(); };
    Peer::onDataChannelMessage(v.viewer, announcement(5, host.port()));
    Peer::running(v.viewer) = true;
    Peer::startDispatch(v.viewer);
    Peer::unopenable(v.viewer, true);
    ASSERT_TRUE(waitFor([&] { return reports() == 2u; })) << "the first rebuild comes at once";

    for (const int64_t spacing : {2000, 4000, 8000, 16'000, 30'000, 30'000, 30'000}) {
        SCOPED_TRACE(spacing);
        const size_t made = reports();
        clock->advanceMs(spacing - 1);
        EXPECT_EQ(reports(), made) << "a rebuild before its time";
        clock->advanceMs(1);
        ASSERT_TRUE(waitFor([&] { return reports() == made + 1; }));
        // What the rebuild is waited for: the dispatch thread is done with it.
        ASSERT_TRUE(waitFor([&] { return v.viewer.receiver().running(); }));
    }
    EXPECT_EQ(reportedEpochs(v.rec), std::vector<int64_t>(reports(), 5)) << "every rebuild is epoch 5's";
    EXPECT_EQ(toldNow(), std::vector<bool>{true});

    Peer::unopenable(v.viewer, false);
    EXPECT_EQ(toldNow(), (std::vector<bool>{true, false}));
    const size_t made = reports();
    clock->advanceMs(120'000);
    EXPECT_EQ(reports(), made) << "media that opened is not rebuilt";
    Peer::stopUdpReceiver(v.viewer);
}
