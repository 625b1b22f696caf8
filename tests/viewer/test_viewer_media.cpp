// The viewer's UDP media path on 127.0.0.1: frames from the host's real sender through the
// receive thread and the FEC decoder, repair by NACK over a lossy, reordering link, the media
// source filter, hole punches across a receiver restart, the relay offer and binding, the
// bandwidth probe answer and the congestion report.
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

#include "platform/clock.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/sent_frame_cache.h"
#include "viewer_test_support.h"

using Peer = ViewerControllerTestPeer;
using nlohmann::json;
using quorvin::test::ViewerFolders;

namespace {

constexpr auto kWait = std::chrono::seconds(40);

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain non-blocking UDP socket on a free loopback port.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    void sendTo(uint16_t port, const uint8_t* data, size_t length) const {
        const sockaddr_in to = loopback(port);
        (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    template <class Bytes>
    void sendTo(uint16_t port, const Bytes& bytes) const {
        sendTo(port, bytes.data(), bytes.size());
    }
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint16_t fromPort = 0;
    };
    std::optional<Datagram> receive() const {
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        return Datagram{{buffer, buffer + n}, ntohs(from.sin_port)};
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// What the controller hands the host (through the test tap) and the frames its primary decoder
// completes.
class MediaRecorder {
public:
    struct Frame {
        uint16_t seq = 0;
        bool keyframe = false;
        std::vector<uint8_t> data;
    };
    void onMessage(const std::string& route, const json& message) {
        std::function<void(const json&)> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.emplace_back(route, message);
            handler = nackHandler_;
        }
        if (handler && message.value("type", "") == "nack") handler(message);
        if (message.value("type", "") == "request-keyframe" && message.value("reason", "") != "udp-setup") {
            if (auto k = keyframeSink_.load()) k->store(true);
        }
    }
    void onFrame(const quorvin::FinalizedFrame& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back({frame.frameSeq, frame.isKeyframe, frame.data});
    }
    void setKeyframeSink(std::atomic<bool>* sink) { keyframeSink_ = sink; }
    void setNackHandler(std::function<void(const json&)> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        nackHandler_ = std::move(handler);
    }
    std::vector<json> of(const std::string& type, const std::string& route = "input") const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<json> out;
        for (const auto& [r, m] : messages_) {
            if (r == route && m.value("type", "") == type) out.push_back(m);
        }
        return out;
    }
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    void clearMessages() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> messages_;
    std::vector<Frame> frames_;
    std::function<void(const json&)> nackHandler_;
    std::atomic<std::atomic<bool>*> keyframeSink_{nullptr};
};

// A controller whose media path is driven directly: no signaling, no peer connection, the input
// channel "open" and its messages recorded.
class MediaViewer {
public:
    MediaViewer() {
        viewer.stunHost.clear();
        viewer.dcConnected = true;
        viewer.awaitKeyframe.awaiting = false;
        viewer.setupFecCallbacks();
        viewer.updateStageHooks([this](ViewerController::StageHooks& h) {
            h.outgoingMessageTap = [this](const std::string& route, const json& m) { rec.onMessage(route, m); };
            h.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) { rec.onFrame(f); };
        });
    }
    uint16_t port() const { return viewer.udp.localPort.load(); }

    ViewerFolders folders;
    MediaRecorder rec;
    ViewerController viewer;
};

// The host side: the landed sender on its own media socket.
class MediaHost {
public:
    explicit MediaHost(uint32_t fecPercent = 33) {
        state.socket = quorvin::openMediaSocket(&port);
        state.fecPercent = fecPercent;
        state.fps = 60;
        state.setLinkBitrate(200'000'000);
        sender.start(&state);
    }
    ~MediaHost() {
        sender.stop();
        const int fd = state.socket.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    // Frame i: `length` bytes of a pattern of i, so a mixed-up or corrupted frame shows.
    static std::vector<uint8_t> frameBytes(int i, size_t length) {
        std::vector<uint8_t> bytes(length);
        for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<uint8_t>(i * 31 + j * 7 + (j >> 8));
        return bytes;
    }
    static size_t frameLength(int i) { return i == 0 ? 60'000 : 4'000 + static_cast<size_t>(i % 7) * 3'000; }
    // Queues frames [from, to), each once the previous one is on the wire; the frame after a
    // keyframe request is a keyframe, as the host's encoder would make it.
    void sendFrames(int from, int to) {
        for (int i = from; i < to; ++i) {
            ASSERT_TRUE(waitFor([&] { return state.framesSent.load() >= static_cast<uint64_t>(i); })) << i;
            const auto bytes = frameBytes(i, frameLength(i));
            const bool key = i == 0 || keyframeRequested.exchange(false);
            sender.queueFrame(bytes.data(), bytes.size(), key, 1920, 1080, 1000.0 + i * 16.0);
        }
    }
    std::atomic<bool> keyframeRequested{false};

    quorvin::UdpFecState state;
    quorvin::AsyncFrameSender sender;
    uint16_t port = 0;
};

// Frames arrive complete and in order; every delivered frame carries exactly the bytes sent.
void expectFramesIntact(const std::vector<MediaRecorder::Frame>& frames) {
    for (size_t n = 0; n < frames.size(); ++n) {
        const int i = frames[n].seq;
        if (n > 0) {
            EXPECT_GT(frames[n].seq, frames[n - 1].seq) << "out of order at " << n;
        }
        EXPECT_EQ(frames[n].data, MediaHost::frameBytes(i, MediaHost::frameLength(i))) << "frame " << i;
    }
}

}  // namespace

// ---- frames through the receive path ------------------------------------------------------

TEST(ViewerMediaPath, FramesFromTheHostSenderArriveInOrderAndIntact) {
    MediaViewer v;
    MediaHost host;
    v.viewer.startUdpReceiver("127.0.0.1", host.port, "", 0);
    ASSERT_NE(v.port(), 0);
    ASSERT_TRUE(host.state.setDestination("127.0.0.1", v.port()));

    // The start answers the host and asks for the first keyframe.
    const auto acks = v.rec.of("udp-endpoint-ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["localPort"], v.port());
    EXPECT_EQ(acks[0]["address"], "");
    EXPECT_EQ(acks[0]["port"], 0);
    EXPECT_EQ(v.rec.of("udp-viewer-ready").size(), 1u);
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
    EXPECT_EQ(v.viewer.media.strangerDatagrams.load(), 0u);
    // The report counters saw the frames (the report thread may have taken some already).
    v.viewer.stopUdpReceiver();
    EXPECT_EQ(v.viewer.udp.socket, -1);
}

namespace {

// Forwards the host's datagrams to the viewer, losing about 5 % at random (after the opening
// keyframe) and now and then holding one back behind the next.
class LossyLink {
public:
    LossyLink(uint16_t viewerPort, uint32_t seed) : viewerPort_(viewerPort), random_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        running_ = false;
        thread_.join();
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
                if (held) socket_.sendTo(viewerPort_, *std::exchange(held, std::nullopt));
                continue;
            }
            while (auto d = socket_.receive()) {
                if (d->fromPort == viewerPort_) continue;  // echoes and hole punches toward the host
                ++seen;
                // Every tenth frame also loses its first three data shards once: more than its
                // parity covers, so only a retransmission completes it.
                if (const auto h = quorvin::parseMediaHeader(d->bytes);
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
                socket_.sendTo(viewerPort_, d->bytes);
                if (held) socket_.sendTo(viewerPort_, *std::exchange(held, std::nullopt));
            }
        }
    }

    UdpSocket socket_;
    uint16_t viewerPort_;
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
    v.viewer.startUdpReceiver("", 0, "", 0);
    LossyLink link(v.port(), 20240611);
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
    const auto start = std::chrono::steady_clock::now();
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
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(link.dropped(), 0u);
    expectFramesIntact(v.rec.frames());
    const auto nacks = v.rec.of("nack");
    EXPECT_FALSE(nacks.empty());
    EXPECT_GT(served.load(), 0u);
    EXPECT_GT(host.state.retransmitPackets.load(), 0u);
    for (const auto& n : nacks) EXPECT_FALSE(n.contains("displayIndex")) << "primary display NACKs name no display";
    // Keyframe requests after losses are throttled by the decoder: at most one per 500 ms.
    size_t recoveries = 0;
    for (const auto& k : v.rec.of("request-keyframe")) {
        if (k.value("reason", "") != "udp-setup") ++recoveries;
    }
    EXPECT_LE(recoveries, static_cast<size_t>(1 + elapsedMs / quorvin::fec_deadlines::kKeyframeRequestSpacingMs));
}

// ---- the media source filter ---------------------------------------------------------------

namespace {

// A one-shard keyframe (hash unchecked) of sequence `seq`.
std::array<uint8_t, quorvin::kVideoDatagramBytes> tinyKeyframe(uint16_t seq) {
    quorvin::MediaPacketHeader h;
    h.flags = quorvin::videoFlags(true, false, false, 0);
    h.k = 1;
    h.m = 0;
    h.width = 64;
    h.height = 64;
    h.frameSeq = seq;
    h.lastShardLen = 100;
    const std::vector<uint8_t> payload(100, static_cast<uint8_t>(seq));
    return quorvin::buildVideoDatagram(h, payload);
}

}  // namespace

TEST(ViewerMediaPath, OnceLearnedOnlyTheHostAnnouncedEndpointsAndRelayAreHeardAndEachStartForgetsTheSource) {
    MediaViewer v;
    UdpSocket a, b;
    const auto seqs = [&] {
        std::vector<int> out;
        for (const auto& f : v.rec.frames()) out.push_back(f.seq);
        return out;
    };
    const auto strangers = [&] { return v.viewer.media.strangerDatagrams.load(); };

    v.viewer.startUdpReceiver("", 0, "", 0);
    a.sendTo(v.port(), tinyKeyframe(0));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 1; }));
    b.sendTo(v.port(), tinyKeyframe(1));  // a stranger: dropped and counted
    ASSERT_TRUE(waitFor([&] { return strangers() == 1; }));
    a.sendTo(v.port(), tinyKeyframe(2));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 2; }));
    EXPECT_EQ(seqs(), (std::vector<int>{0, 2}));

    // A new endpoint: whoever sends first now is the host, and the old source is a stranger.
    v.viewer.startUdpReceiver("", 0, "", 0);
    b.sendTo(v.port(), tinyKeyframe(3));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 3; })) << "the learned source outlived the restart";
    a.sendTo(v.port(), tinyKeyframe(4));
    ASSERT_TRUE(waitFor([&] { return strangers() == 2; }));

    // An announced host endpoint is heard even after another source was learned.
    v.viewer.startUdpReceiver("127.0.0.1", a.port(), "", 0);
    b.sendTo(v.port(), tinyKeyframe(5));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 4; }));
    a.sendTo(v.port(), tinyKeyframe(6));
    ASSERT_TRUE(waitFor([&] { return v.rec.frameCount() == 5; }));
    EXPECT_EQ(seqs(), (std::vector<int>{0, 2, 3, 5, 6}));
    EXPECT_EQ(strangers(), 2u);
}

// ---- hole punching --------------------------------------------------------------------------

TEST(ViewerMediaPath, HolePunchesOfAReplacedSocketNeverGoOutThroughItsSuccessor) {
    MediaViewer v;
    UdpSocket first, second;
    v.viewer.startUdpReceiver("127.0.0.1", first.port(), "", 0);
    ASSERT_TRUE(waitFor([&] {
        auto d = first.receive();
        return d && d->bytes == std::vector<uint8_t>{'Q', 'V', 'H', 'P'};
    }));
    // The restart closes the socket and opens the next one, which usually gets the same
    // descriptor number; the first sender must stop instead of punching through it.
    v.viewer.startUdpReceiver("127.0.0.1", second.port(), "", 0);
    const uint16_t newPort = v.port();
    ASSERT_TRUE(waitFor([&] { return v.viewer.udp.holePunchActive.load() == 0; }));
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
    std::lock_guard<std::mutex> lock(c.udp.relayMutex);
    return c.udp.relayArmed;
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
        std::lock_guard<std::mutex> lock(viewer.udp.relayMutex);
        EXPECT_EQ(viewer.udp.relayKeepaliveMs, c.keepaliveMs) << c.name;
        EXPECT_EQ(viewer.udp.relayAllocationId, 77u) << c.name;
        EXPECT_EQ(viewer.udp.relayToken, kToken) << c.name;
        EXPECT_FALSE(viewer.udp.relayBindThreadStarted) << c.name << ": no socket yet, no bind";
    }
}

TEST(ViewerRelay, WithoutAnAckExactlyThirtyHellosGoOutThenTheBindEnds) {
    MediaViewer v;
    UdpSocket relay;
    v.viewer.startUdpReceiver("", 0, "", 0);
    Peer::relayOffer(v.viewer, relayOffer(relay.port()));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(v.viewer.udp.relayMutex);
        return v.viewer.udp.relayBindThreadStarted;
    }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(v.viewer.udp.relayMutex);
        return !v.viewer.udp.relayBindThreadStarted;
    }));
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
    const auto bound = [&] {
        std::lock_guard<std::mutex> lock(v.viewer.udp.relayMutex);
        return v.viewer.udp.relayBound;
    };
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

namespace {

std::vector<uint8_t> probeDatagram(uint8_t phase, uint16_t index, uint16_t total, uint16_t burst) {
    quorvin::ProbeHeader h;
    h.phase = phase;
    h.index = index;
    h.total = total;
    h.burstCount = burst;
    return quorvin::buildProbeDatagram(h);  // 1232 bytes
}

}  // namespace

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
    v.viewer.onDataChannelMessage({{"type", "probe-ack"}});
    for (int i = 0; i < 6; ++i) {
        clock->advanceMs(200);
        Peer::probeTimers(v.viewer);
    }
    answers = v.rec.of("probe-response");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]);
}

TEST(ViewerProbe, ALostTailIsAnsweredByTheTimeoutAndAnUnacknowledgedAnswerGoesOutFiveTimes) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    // Every burst datagram lost; the sustained phase loses its last datagram.
    auto runt = probeDatagram(1, 0, 10, 5);
    runt.resize(31);
    Peer::probePacket(v.viewer, runt);  // never counted
    for (uint16_t i = 5; i < 9; ++i) {
        Peer::probePacket(v.viewer, probeDatagram(2, i, 10, 5));
        clock->advanceMs(50);
    }
    Peer::probeTimers(v.viewer);
    EXPECT_TRUE(v.rec.of("probe-response").empty());
    clock->advanceMs(500);  // 550 ms after the last arrival
    Peer::probeTimers(v.viewer);
    auto answers = v.rec.of("probe-response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["packets"], 4);
    EXPECT_EQ(answers[0]["burstBps"], 0);
    EXPECT_EQ(answers[0]["sustainedBps"], static_cast<int64_t>(4 * 1232 * 8 / 0.15));
    for (int i = 0; i < 10; ++i) {
        clock->advanceMs(200);
        Peer::probeTimers(v.viewer);
    }
    EXPECT_EQ(v.rec.of("probe-response").size(), 5u);
}

// ---- arrival jitter and the congestion report -----------------------------------------------

TEST(ViewerFeedback, JitterFollowsTheGapsBetweenWallClockDatagrams) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    Peer::wallClock(v.viewer, 1);
    clock->advanceMs(100);
    Peer::wallClock(v.viewer, 2);
    clock->advanceMs(120);
    Peer::wallClock(v.viewer, 3);
    EXPECT_DOUBLE_EQ(v.viewer.media.jitterMs.load(), 20.0);
    clock->advanceMs(100);
    Peer::wallClock(v.viewer, 4);
    EXPECT_DOUBLE_EQ(v.viewer.media.jitterMs.load(), 20.0);
}

TEST(ViewerFeedback, TheReportGoldenOnTheManualClock) {
    quorvin::platform::ScopedManualClock clock;
    MediaViewer v;
    auto& m = v.viewer.media;
    v.viewer.feedback.startMs = clock->steadyMs();
    const auto last = [&] {
        const auto reports = v.rec.of("congestion-feedback");
        return reports.empty() ? json() : reports.back();
    };
    const auto golden = [](uint32_t ok, uint32_t rec, uint32_t fail, uint32_t late, uint32_t total, uint32_t drops,
                           uint32_t depth, double jitter) {
        return json({{"type", "congestion-feedback"}, {"fecFails", fail},        {"fecRecovers", rec},
                     {"framesOK", ok},                {"jitter", jitter},        {"latePackets", late},
                     {"totalPackets", total},         {"frameDrops", drops},     {"decodeQueueDepth", depth}});
    };

    // Early phase: no frame yet still reads as one, so the host does not see a dead stream.
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(last(), golden(1, 0, 0, 0, 0, 0, 0, 0.0));

    m.framesOK = 28;
    m.fecRecovers = 3;
    m.fecFails = 1;
    m.latePackets = 2;
    m.totalPackets = 900;
    m.framesDropped = 4;
    m.decodeQueueDepth = 2;
    m.jitterMs = 12.345;
    clock->advanceMs(500);
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(last(), golden(28, 3, 1, 2, 900, 4, 2, 12.3));
    EXPECT_EQ(last().dump(),
              R"({"decodeQueueDepth":2,"fecFails":1,"fecRecovers":3,"frameDrops":4,"framesOK":28,"jitter":12.3,)"
              R"("latePackets":2,"totalPackets":900,"type":"congestion-feedback"})");

    // Counters were taken; the depth and the jitter are levels and stay.
    m.jitterMs = 12.35;
    clock->advanceMs(5000);
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(last(), golden(0, 0, 0, 0, 0, 0, 2, 12.4)) << "after 5 s an empty cycle reports 0";

    // While no window is key nothing is sent; the decoder counts restart, the drops add up.
    v.viewer.feedback.active = false;
    m.framesOK = 10;
    m.framesDropped = 3;
    const size_t sent = v.rec.of("congestion-feedback").size();
    Peer::feedbackCycle(v.viewer);
    m.framesDropped += 2;
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(v.rec.of("congestion-feedback").size(), sent);
    v.viewer.feedback.active = true;
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(last(), golden(0, 0, 0, 0, 0, 5, 2, 12.4));

    // Without the input channel the cycle is skipped and nothing is taken.
    v.viewer.dcConnected = false;
    m.framesOK = 7;
    Peer::feedbackCycle(v.viewer);
    EXPECT_EQ(m.framesOK.load(), 7);
}

TEST(ViewerNack, ListsAreBoundedAndTheWholeFrameFormIsPassedOn) {
    MediaViewer v;
    const std::vector<int> full(1024, 1);
    const std::vector<int> over(1025, 1);
    v.viewer.sendNack(7, full, {}, -1);
    v.viewer.sendNack(8, {}, over, 2);
    v.viewer.sendNack(9, {-1}, {-1}, 0);
    auto nacks = v.rec.of("nack");
    ASSERT_EQ(nacks.size(), 2u);
    EXPECT_EQ(nacks[0]["dataIndices"].size(), 1024u);
    EXPECT_FALSE(nacks[0].contains("displayIndex"));
    EXPECT_EQ(nacks[1], json({{"type", "nack"}, {"frameSeq", 9}, {"dataIndices", {-1}}, {"fecIndices", {-1}},
                              {"displayIndex", 0}}));
    EXPECT_EQ(v.viewer.media.nackCount.load(), 2u);
    v.viewer.dcConnected = false;
    v.viewer.sendNack(10, {1}, {}, -1);
    EXPECT_EQ(v.rec.of("nack").size(), 2u);
    EXPECT_EQ(v.viewer.media.nackCount.load(), 2u);
}
