// A real 1080p60 stream (the host's capture engine: a synthetic screen, the target's own x264
// encoder and its frame sender) through a lossy, reordering loopback link into the viewer's
// receive path, at 1 %, 5 % and 10 % random loss: the share of the frames sent that the viewer
// delivered, how many keyframes the viewer had to ask for (per minute, and in how many seconds
// of the run it asked at all), and how many NACKs the sent-frame cache served. The goal at 5 %:
// at least 99 % of the frames delivered and at most one keyframe per 10 s.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "base/logger.h"
#include "capture/capture_engine.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "viewer/viewer_controller.h"

// The bench drives the media path without a peer connection: it opens the input channel's gate
// by hand, as the channel's open callback would.
class ViewerControllerTestPeer {
public:
    static void openInputChannel(ViewerController& c) { c.dcConnected = true; }
};

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 60;
constexpr uint32_t kBitrate = 8'000'000;
constexpr uint32_t kHoldBackPercent = 5;  // held back behind the next datagram: reordering
const char* const kTarget = "bench-viewer";

using quorvin::test::loopback;

// Forwards the host's datagrams to the viewer, losing `lossPercent` at random and holding
// kHoldBackPercent back behind the next one. What the viewer sends back is discarded.
class LossyLink {
public:
    // The link's socket exists first, so the viewer can be told it as the host's endpoint.
    LossyLink(uint32_t lossPercent, uint32_t seed) : lossPercent_(lossPercent), random_(seed) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        const int buffer = 4 * 1024 * 1024;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    }
    void start(uint16_t viewerPort) {
        to_ = loopback(viewerPort);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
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
                if (random_() % 100 < lossPercent_) {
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
    sockaddr_in to_{};
    uint32_t lossPercent_;
    std::minstd_rand random_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> forwarded_{0};
    std::thread thread_;
};

// The host's capture of a synthetic 1920x1080 screen with one viewer target whose media go
// through the lossy link into the viewer's media path, without a peer connection: the viewer's
// NACKs are served at once from the target's sent-frame cache (as the host's control channel
// would), and its keyframe requests go to the target's encoder.
struct LossyStream {
    explicit LossyStream(uint32_t lossPercent) {
        displays->set({quorvin::platform::headless::makeDisplay(1, 1920, 1080, true)});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::installScreenSource(screen);

        ViewerControllerTestPeer::openInputChannel(viewer);
        viewer.decodeStage().awaitKeyframe().awaiting = false;
        viewer.updateStageHooks([this](ViewerController::StageHooks& h) {
            h.outgoingMessageTap = [this](const std::string&, const nlohmann::json& m) { onMessage(m); };
            // A keyframe ends the decoder's wait for one, as the decode stage does.
            h.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) {
                ++delivered;
                if (f.isKeyframe) {
                    ++keyframesDelivered;
                    viewer.decodeStage().awaitKeyframe().awaiting = false;
                }
            };
        });
        link.emplace(lossPercent, 20240611u + lossPercent);
        // The receiver as a "udp-endpoint" announcing the link would start it, with no STUN
        // server asked: media is accepted from the link alone. The congestion report's no-frame
        // retry asks again for a keyframe that was lost.
        auto& receiver = viewer.receiver();
        // Both ends keyed as a session's are: the host's target seals, the receive thread opens.
        const quorvin::MediaKey key = quorvin::drawMediaKey(1, quorvin::systemRandom());
        if (receiver.open(StunServer{})) {
            receiver.acceptFrom({loopback(link->port())});
            receiver.useKey(key);
            receiver.start();
        }
        viewer.congestionReport().start();
        link->start(receiver.localPort());

        CaptureStartOpts opts;
        opts.bitrate = kBitrate;
        opts.fps = kFps;
        captureId = CaptureStart(opts);
        if (captureId < 0) return;
        if (CaptureAddUdpTarget(captureId, kTarget, 0, kBitrate, kFps) < 0) return;
        CaptureSetTargetLinkBitrate(captureId, kTarget, 100'000'000);
        ready = CaptureSetUdpTargetSealing(captureId, kTarget,
                                           std::make_shared<quorvin::SealingKey>(key, quorvin::SealDirection::HostToViewer)) &&
                CaptureSetUdpTargetAddr(captureId, kTarget, "127.0.0.1", link->port());
    }
    ~LossyStream() {
        // The report and the receiver first: their keyframe requests and NACKs reach into the
        // target.
        viewer.congestionReport().stop();
        auto& receiver = viewer.receiver();
        receiver.requestStop();
        receiver.joinReceiveThread();
        receiver.closeSocket();
        if (captureId >= 0) CaptureStop(captureId);
        link.reset();
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }

    void onMessage(const nlohmann::json& m) {
        const std::string type = m.value("type", "");
        if (type == "nack") {
            ++nacks;
            const auto data = m.at("dataIndices").get<std::vector<int>>();
            const auto parity = m.at("fecIndices").get<std::vector<int>>();
            CaptureHandleNackTarget(captureId, kTarget, m.at("frameSeq").get<uint16_t>(), data.data(), data.size(),
                                    parity.data(), parity.size());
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
            CaptureRequestTargetKeyframe(captureId, kTarget, reason);
            const auto second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                                 start.load())
                                    .count();
            std::lock_guard<std::mutex> lock(mutex);
            secondsWithRequest.insert(second);
        }
    }

    // kSeconds of the capture's stream, then the last frames and their repairs.
    void run() {
        start = std::chrono::steady_clock::now();
        const auto end = start.load() + std::chrono::seconds(kSeconds);
        while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CapturePauseUdpTarget(captureId, kTarget, true);
        const auto info = CaptureGetTargetInfo(captureId, kTarget);
        sent = info.framesSubmitted;
        keyframesSent = CaptureGetStats(captureId).keyframes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (delivered.load() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    ViewerController viewer;
    std::optional<LossyLink> link;
    int captureId = -1;
    bool ready = false;
    std::atomic<std::chrono::steady_clock::time_point> start{std::chrono::steady_clock::now()};
    uint64_t sent = 0;
    uint64_t keyframesSent = 0;
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> keyframesDelivered{0};
    std::atomic<uint64_t> nacks{0};
    std::atomic<uint64_t> keyframeRequests{0};
    std::mutex mutex;
    std::set<int64_t> secondsWithRequest;
    std::map<std::string, int> reasons;
};

void BM_ViewerStreamUnderLoss(benchmark::State& st) {
    const auto lossPercent = static_cast<uint32_t>(st.range(0));
    for (auto _ : st) {
        LossyStream stream(lossPercent);
        if (!stream.ready) {
            st.SkipWithError("the capture or its viewer target did not start");
            return;
        }
        stream.run();
        size_t withRequest = 0;
        {
            std::lock_guard<std::mutex> lock(stream.mutex);
            for (int64_t s : stream.secondsWithRequest) withRequest += s < kSeconds;
            for (const auto& [reason, n] : stream.reasons) std::printf("  request-keyframe \"%s\": %d\n", reason.c_str(), n);
        }
        const double sent = static_cast<double>(stream.sent);
        const double delivered = static_cast<double>(std::min<uint64_t>(stream.delivered.load(), stream.sent));
        const double share = sent > 0 ? 100.0 * delivered / sent : 0.0;
        const double requestsPerMinute = 60.0 * static_cast<double>(stream.keyframeRequests.load()) / kSeconds;
        // The first keyframe opens the stream; every later one repaired it.
        const double repairKeyframes = stream.keyframesSent > 0 ? static_cast<double>(stream.keyframesSent - 1) : 0.0;
        const double keyframesPerMinute = 60.0 * repairKeyframes / kSeconds;
        st.counters["loss_percent"] = lossPercent;
        st.counters["frames_sent"] = sent;
        st.counters["frames_delivered"] = delivered;
        st.counters["delivered_percent"] = share;
        st.counters["keyframe_requests"] = static_cast<double>(stream.keyframeRequests.load());
        st.counters["keyframe_requests_per_min"] = requestsPerMinute;
        st.counters["keyframes_per_min"] = keyframesPerMinute;
        st.counters["seconds_without_keyframe_request"] = static_cast<double>(kSeconds - withRequest);
        st.counters["nacks_sent"] = static_cast<double>(stream.nacks.load());
        st.counters["datagrams_lost"] = static_cast<double>(stream.link->dropped());
        std::printf("loss=%u%%: %.0f of %.0f frames delivered (%.2f %%); %llu keyframe requests (%.1f/min), "
                    "%.1f repair keyframes/min; %zu of %d s without a request; %llu NACKs; %llu of %llu datagrams "
                    "lost%s\n",
                    lossPercent, delivered, sent, share,
                    static_cast<unsigned long long>(stream.keyframeRequests.load()), requestsPerMinute,
                    keyframesPerMinute, kSeconds - withRequest, kSeconds,
                    static_cast<unsigned long long>(stream.nacks.load()),
                    static_cast<unsigned long long>(stream.link->dropped()),
                    static_cast<unsigned long long>(stream.link->dropped() + stream.link->forwarded()),
                    lossPercent == 5 ? (share >= 99.0 && keyframesPerMinute <= 6.0 ? "  [goal met]" : "  [goal missed]")
                                     : "");
    }
}
BENCHMARK(BM_ViewerStreamUnderLoss)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

// With QUORVIN_BENCH_LOG set, the run writes the program's log (to its usual folder), so that a
// poor figure can be traced to the frames and repairs behind it.
int main(int argc, char** argv) {
    if (const char* level = std::getenv("QUORVIN_BENCH_LOG"); level && *level) Logger::init(std::atoi(level));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Logger::shutdownForExit();
    return 0;
}
