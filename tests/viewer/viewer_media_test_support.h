// Helpers of the viewer media-path tests on 127.0.0.1: plain UDP sockets, a viewer controller
// whose media path runs without signaling or a peer connection (its host-bound messages and
// completed primary frames recorded), and the host's real frame sender on its own socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_udp.h"
#include "support/media_seal_support.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "viewer_test_support.h"

// A namespace of its own: the other viewer test headers define helpers of similar names.
namespace viewer_media_test {

using nlohmann::json;
using quorvin::test::ViewerFolders;

constexpr auto kWait = std::chrono::seconds(40);

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One datagram of the host's bandwidth probe (1232 bytes).
inline std::vector<uint8_t> probeDatagram(uint8_t phase, uint16_t index, uint16_t total, uint16_t burst) {
    quorvin::ProbeHeader h;
    h.phase = phase;
    h.index = index;
    h.total = total;
    h.burstCount = burst;
    return quorvin::buildProbeDatagram(h);
}

using quorvin::test::loopback;

// A non-blocking UDP socket on a free loopback port that speaks as a host's media socket does:
// what it sends goes sealed under the test key (quorvin::test::testMediaKey, the key a viewer
// started by these helpers is given), except what a host sends plain (the 4-byte keepalive,
// punch challenges, relay control, STUN), and what it receives comes back opened when it opens
// under that key (a viewer's time echo, punch answer), as it came otherwise. sendPlain sends
// bytes as they are, for a stranger or a forger.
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
    void sendPlain(uint16_t port, const uint8_t* data, size_t length) const {
        const sockaddr_in to = loopback(port);
        (void)::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    template <class Bytes>
    void sendPlain(uint16_t port, const Bytes& bytes) const {
        sendPlain(port, bytes.data(), bytes.size());
    }
    void sendTo(uint16_t port, const uint8_t* data, size_t length) const {
        const std::span<const uint8_t> bytes(data, length);
        if (sentPlainByAHost(bytes)) return sendPlain(port, data, length);
        std::vector<uint8_t> sealed;
        {
            std::lock_guard<std::mutex> lock(sealMutex_);
            sealed = sealer_.seal(bytes);
        }
        sendPlain(port, sealed.data(), sealed.size());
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
        std::optional<std::vector<uint8_t>> opened;
        {
            std::lock_guard<std::mutex> lock(sealMutex_);
            opened = opener_.open({buffer, static_cast<size_t>(n)});
        }
        if (opened) return Datagram{std::move(*opened), ntohs(from.sin_port)};
        return Datagram{{buffer, buffer + n}, ntohs(from.sin_port)};
    }

    static bool sentPlainByAHost(std::span<const uint8_t> bytes) {
        if (bytes.size() == quorvin::kHolePunchBytes || quorvin::parsePunchChallenge(bytes)) return true;
        if (bytes.size() == quorvin::kRelayControlBytes && quorvin::parseRelayControl(bytes)) return true;
        return bytes.size() >= 20 && bytes[0] == 0x01 && bytes[4] == 0x21 && bytes[5] == 0x12;  // STUN
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex sealMutex_;
    mutable quorvin::test::Sealer sealer_;
    mutable quorvin::test::Opener opener_{quorvin::test::testMediaKey(), quorvin::SealDirection::ViewerToHost};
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
// channel "open" and its messages recorded. It asks no STUN server unless `keepStunServer`.
class MediaViewer {
public:
    explicit MediaViewer(bool keepStunServer = false) {
        if (!keepStunServer) ViewerControllerTestPeer::setStunHost(viewer, "");
        ViewerControllerTestPeer::dcConnected(viewer) = true;
        viewer.decodeStage().awaitKeyframe().awaiting = false;
        ViewerControllerTestPeer::setupFecCallbacks(viewer);
        viewer.updateStageHooks([this](ViewerController::StageHooks& h) {
            h.outgoingMessageTap = [this](const std::string& route, const json& m) { rec.onMessage(route, m); };
            h.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) { rec.onFrame(f); };
        });
    }
    uint16_t port() { return viewer.receiver().localPort(); }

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
        // Keyed as a session's target is, with the key the test viewer is given.
        state.setSealing(quorvin::test::testHostSealing());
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
inline void expectFramesIntact(const std::vector<MediaRecorder::Frame>& frames) {
    for (size_t n = 0; n < frames.size(); ++n) {
        const int i = frames[n].seq;
        if (n > 0) {
            EXPECT_GT(frames[n].seq, frames[n - 1].seq) << "out of order at " << n;
        }
        EXPECT_EQ(frames[n].data, MediaHost::frameBytes(i, MediaHost::frameLength(i))) << "frame " << i;
    }
}

// A one-shard keyframe (hash unchecked) of sequence `seq` for a logical display (0: primary).
inline std::array<uint8_t, quorvin::kVideoDatagramBytes> tinyKeyframe(uint16_t seq, uint8_t display = 0) {
    quorvin::MediaPacketHeader h;
    h.flags = quorvin::videoFlags(true, false, false, display);
    h.k = 1;
    h.m = 0;
    h.width = 64;
    h.height = 64;
    h.frameSeq = seq;
    h.lastShardLen = 100;
    const std::vector<uint8_t> payload(100, static_cast<uint8_t>(seq));
    return quorvin::buildVideoDatagram(h, payload);
}

// The test key of `epoch` with one byte changed by `variant` (0: the key itself): the keys a
// host draws for the relay routes of one epoch, each its own.
inline quorvin::MediaKey variantKey(uint32_t epoch, uint8_t variant) {
    quorvin::MediaKey key = quorvin::test::testMediaKey(epoch);
    key.key[1] ^= variant;
    return key;
}

// What the viewer sealed, named by the nonce it used: which of a test's keys it opens under, its
// stream and its sequence. Under one key no two datagrams may share one.
struct SealedNonce {
    size_t key = 0;
    uint8_t stream = 0;
    uint64_t sequence = 0;
    auto operator<=>(const SealedNonce&) const = default;
};
// The nonce of a datagram the viewer sealed, when it opens under one of `keys` (each tried with
// an opener of its own, so no replay window of the test's judges it); nullopt otherwise.
inline std::optional<SealedNonce> sealedNonce(std::span<const uint8_t> datagram,
                                              const std::vector<quorvin::MediaKey>& keys) {
    const auto header = quorvin::parseSealHeader(datagram);
    if (!header) return std::nullopt;
    for (size_t i = 0; i < keys.size(); ++i) {
        quorvin::test::Opener opener(keys[i], quorvin::SealDirection::ViewerToHost);
        if (opener.open(datagram)) return SealedNonce{i, header->stream, header->sequence};
    }
    return std::nullopt;
}

// Every sealed datagram waiting at `fd`, as it came off the wire (the plain hole punches left
// out).
inline void drainSealed(int fd, std::vector<std::vector<uint8_t>>& into) {
    uint8_t buf[2048];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
        if (quorvin::looksSealed({buf, static_cast<size_t>(n)})) into.emplace_back(buf, buf + n);
    }
}

}  // namespace viewer_media_test
