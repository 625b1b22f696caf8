// A 1080p60 stream from the host's real sender through a lossy, reordering loopback link into
// the viewer's receive path for 20 s: in how many of those seconds the viewer had to ask for a
// keyframe (the stream should ride out 5 % random loss on parity and retransmissions alone in
// most seconds), how many frames it delivered, and how many NACKs the sent-frame cache served.
// Run per parity share: the host's default (33 %) and a lean 10 %.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/sent_frame_cache.h"
#include "viewer/viewer_controller.h"

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 60;
constexpr size_t kKeyframeBytes = 120'000;  // about 86 shards
constexpr size_t kFrameBytes = 16'700;      // 8 Mbit/s of P-frames: 12 shards each
constexpr uint32_t kLossPercent = 5;
constexpr uint32_t kHoldBackPercent = 5;    // held back behind the next datagram: reordering

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Forwards the host's datagrams to the viewer, losing kLossPercent at random and holding
// kHoldBackPercent back behind the next one. What the viewer sends back is discarded.
class LossyLink {
public:
    LossyLink(uint16_t viewerPort, uint32_t seed) : to_(loopback(viewerPort)), random_(seed) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        const int buffer = 4 * 1024 * 1024;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;
    uint16_t port() const { return port_; }
    uint64_t dropped() const { return dropped_.load(); }
    uint64_t forwarded() const { return forwarded_.load(); }

private:
    void send(const std::vector<uint8_t>& bytes) {
        (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
        ++forwarded_;
    }
    void run() {
        std::optional<std::vector<uint8_t>> held;
        uint8_t buffer[2048];
        while (running_.load()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd_, &readable);
            timeval timeout{0, 2000};
            if (::select(fd_ + 1, &readable, nullptr, nullptr, &timeout) <= 0) {
                if (held) send(*std::exchange(held, std::nullopt));
                continue;
            }
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) break;
                if (from.sin_port == to_.sin_port) continue;  // the viewer's echoes and hole punches
                std::vector<uint8_t> bytes(buffer, buffer + n);
                if (random_() % 100 < kLossPercent) {
                    ++dropped_;
                    continue;
                }
                if (!held && random_() % 100 < kHoldBackPercent) {
                    held = std::move(bytes);
                    continue;
                }
                send(bytes);
                if (held) send(*std::exchange(held, std::nullopt));
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in to_;
    std::minstd_rand random_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

// The viewer's media path without a peer connection: its NACKs are served at once from the
// host's sent-frame cache (as the host's control channel would), and its keyframe requests
// make the host's next frame a keyframe.
struct LossyStream {
    explicit LossyStream(uint32_t fecPercent) {
        viewer.stunHost.clear();
        viewer.dcConnected = true;
        viewer.awaitKeyframe.awaiting = false;
        viewer.setupFecCallbacks();
        viewer.updateStageHooks([this](ViewerController::StageHooks& h) {
            h.outgoingMessageTap = [this](const std::string&, const nlohmann::json& m) { onMessage(m); };
            // A keyframe ends the decoder's wait for one, as the decode stage does.
            h.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) {
                ++delivered;
                if (f.isKeyframe) viewer.awaitKeyframe.awaiting = false;
            };
        });
        state.socket = quorvin::openMediaSocket(&hostPort);
        state.fecPercent = fecPercent;
        state.fps = kFps;
        state.setLinkBitrate(100'000'000);
        viewer.startUdpReceiver("", 0, "", 0);
        link.emplace(viewer.udp.localPort.load(), 20240611u + fecPercent);
        state.setDestination("127.0.0.1", link->port());
        sender.start(&state);
    }
    ~LossyStream() {
        // The receiver first: its NACKs reach into the sender.
        viewer.stopUdpReceiver();
        sender.stop();
        link.reset();
        const int fd = state.socket.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

    void onMessage(const nlohmann::json& m) {
        const std::string type = m.value("type", "");
        if (type == "nack") {
            ++nacks;
            const auto data = m.at("dataIndices").get<std::vector<int>>();
            const auto parity = m.at("fecIndices").get<std::vector<int>>();
            const auto result =
                quorvin::serveNackFromCache(state, sender, m.at("frameSeq").get<uint16_t>(), data.data(),
                                            static_cast<int>(data.size()), parity.data(), static_cast<int>(parity.size()));
            if (result.queued > 0) ++nacksServed;
            datagramsResent += result.queued;
        } else if (type == "request-keyframe" && m.value("reason", "") != "udp-setup") {
            const std::string reason = m.value("reason", "");
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++reasons[reason];
            }
            // The decode stage's own requests (its queue backs up: nothing decodes here) are
            // no verdict on the link; only the repair path's count and get their keyframe.
            if (reason.rfind("viewer-", 0) == 0) return;
            ++keyframeRequests;
            keyframeWanted = true;
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                 start.load())
                                    .count();
            std::lock_guard<std::mutex> lock(mutex);
            secondsWithRequest.insert(second);
        }
    }

    // kSeconds of kFps frames, each queued at its own time; the first one and the one after
    // each keyframe request are keyframes, as the host's encoder would make them.
    void run() {
        const std::vector<uint8_t> keyframe(kKeyframeBytes, 0x4B);
        const std::vector<uint8_t> frame(kFrameBytes, 0x50);
        const auto begin = std::chrono::steady_clock::now();
        start = begin;
        for (int i = 0; i < kSeconds * kFps; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000LL * i / kFps));
            const bool key = i == 0 || keyframeWanted.exchange(false);
            const auto& bytes = key ? keyframe : frame;
            sender.queueFrame(bytes.data(), bytes.size(), key, 1920, 1080, 1000.0 * i / kFps);
            ++sent;
        }
        // Let the last frames and their repairs arrive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (delivered.load() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ViewerController viewer;
    quorvin::UdpFecState state;
    quorvin::AsyncFrameSender sender;
    uint16_t hostPort = 0;
    std::optional<LossyLink> link;
    std::atomic<std::chrono::steady_clock::time_point> start{std::chrono::steady_clock::now()};
    std::atomic<bool> keyframeWanted{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> nacks{0};
    std::atomic<uint64_t> nacksServed{0};
    std::atomic<uint64_t> datagramsResent{0};
    std::atomic<uint64_t> keyframeRequests{0};
    std::mutex mutex;
    std::set<int64_t> secondsWithRequest;
    std::map<std::string, int> reasons;
};

void BM_ViewerStreamUnderFivePercentLoss(benchmark::State& st) {
    const auto fecPercent = static_cast<uint32_t>(st.range(0));
    for (auto _ : st) {
        LossyStream stream(fecPercent);
        stream.run();
        size_t withRequest = 0;
        {
            std::lock_guard<std::mutex> lock(stream.mutex);
            for (int64_t s : stream.secondsWithRequest) withRequest += s < kSeconds;
        }
        {
            std::lock_guard<std::mutex> lock(stream.mutex);
            for (const auto& [reason, n] : stream.reasons) std::printf("  request-keyframe \"%s\": %d\n", reason.c_str(), n);
        }
        st.counters["seconds"] = kSeconds;
        st.counters["seconds_with_keyframe_request"] = static_cast<double>(withRequest);
        st.counters["seconds_without_keyframe_request"] = static_cast<double>(kSeconds - withRequest);
        st.counters["keyframe_requests"] = static_cast<double>(stream.keyframeRequests.load());
        st.counters["frames_sent"] = static_cast<double>(stream.sent.load());
        st.counters["frames_delivered"] = static_cast<double>(stream.delivered.load());
        st.counters["nacks_sent"] = static_cast<double>(stream.nacks.load());
        st.counters["nacks_served"] = static_cast<double>(stream.nacksServed.load());
        st.counters["datagrams_resent"] = static_cast<double>(stream.datagramsResent.load());
        st.counters["datagrams_lost"] = static_cast<double>(stream.link->dropped());
        std::printf("fec=%u%%: %zu of %d s without a keyframe request; %llu of %llu frames delivered; "
                    "%llu NACKs, %llu served (%llu datagrams resent); %llu of %llu datagrams lost\n",
                    fecPercent, kSeconds - withRequest, kSeconds, static_cast<unsigned long long>(stream.delivered.load()),
                    static_cast<unsigned long long>(stream.sent.load()),
                    static_cast<unsigned long long>(stream.nacks.load()),
                    static_cast<unsigned long long>(stream.nacksServed.load()),
                    static_cast<unsigned long long>(stream.datagramsResent.load()),
                    static_cast<unsigned long long>(stream.link->dropped()),
                    static_cast<unsigned long long>(stream.link->dropped() + stream.link->forwarded()));
    }
}
BENCHMARK(BM_ViewerStreamUnderFivePercentLoss)->Arg(33)->Arg(10)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
