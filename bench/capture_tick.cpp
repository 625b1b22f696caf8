// The host's capture path on the synthetic screen, for 1, 2 and 4 viewer targets at 1920x1080
// 60 fps and 1280x720 30 fps, over one five-second statistics window: the frame tick's time (mean
// and peak; it decides and hands the frame to the targets' encode workers, it does not encode),
// the encode time per target and frame as the workers measure it around the encoder (mean and
// peak), and the sender's time per frame (sharding, parity, pacing and sending on loopback).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_engine.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "transport/frame_sender.h"
#include "transport/media_seal.h"

namespace {

// Drains whatever the targets send, so the loopback receive buffer never fills.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[2048];
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0)
                    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
            }
        });
    }
    ~Sink() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_CaptureTick(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const uint32_t fps = static_cast<uint32_t>(state.range(2));
    const int targets = static_cast<int>(state.range(3));

    auto displays = std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    displays->set({quorvin::platform::headless::makeDisplay(1, width, height)});
    auto screen = std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    quorvin::platform::headless::SyntheticScreen::Script script;
    script.changeRatio = 0.25;  // a quarter of the picture changes every frame
    screen->setScript(script);
    quorvin::platform::installDisplayInventory(displays);
    quorvin::platform::installScreenSource(screen);
    Sink sink;

    for (auto _ : state) {
        CaptureStartOpts opts;
        opts.fps = fps;
        const int id = CaptureStart(opts);
        if (id < 0) {
            state.SkipWithError("capture did not start");
            break;
        }
        // Keyed as a session's targets are, so the send figure includes the seal (an unkeyed
        // target sends nothing).
        const auto sealing = std::make_shared<quorvin::SealingKey>(quorvin::drawMediaKey(1, quorvin::systemRandom()),
                                                                   quorvin::SealDirection::HostToViewer);
        for (int t = 0; t < targets; ++t) {
            const std::string name = "viewer-" + std::to_string(t);
            CaptureAddUdpTarget(id, name, 0, 20'000'000, fps);
            CaptureSetUdpTargetSealing(id, name, sealing);
            CaptureSetUdpTargetAddr(id, name, "127.0.0.1", sink.port());
        }
        // The first statistics window closes five seconds after the start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        CaptureStats stats;
        while (std::chrono::steady_clock::now() < deadline) {
            stats = CaptureGetStats(id);
            if (stats.fps > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        double sendUs = 0;
        for (int t = 0; t < targets; ++t) {
            const auto link = CaptureGetUdpTarget(id, "viewer-" + std::to_string(t));
            if (link) sendUs += link->sender.snapshotNonDestructive().sendUsEma;
        }
        CaptureStop(id);
        state.SetIterationTime(stats.avgTickMs / 1000.0);
        state.counters["tickMs"] = stats.avgTickMs;
        state.counters["tickMaxMs"] = stats.maxTickMs;
        state.counters["encodeMsPerTarget"] = stats.avgEncodeMs;
        state.counters["encodeMaxMs"] = stats.maxEncodeMs;
        state.counters["sendMsPerFrame"] = sendUs / targets / 1000.0;
        // One viewer's frame: the tick that hands it over, its encode, its send.
        state.counters["hostPathMs"] = stats.avgTickMs + stats.avgEncodeMs + sendUs / targets / 1000.0;
        state.counters["tickFps"] = stats.fps;
        state.counters["encodedFrames"] = stats.encodedFrames;
    }
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
}

BENCHMARK(BM_CaptureTick)
    ->ArgNames({"w", "h", "fps", "targets"})
    ->Args({1920, 1080, 60, 1})
    ->Args({1920, 1080, 60, 2})
    ->Args({1920, 1080, 60, 4})
    ->Args({1920, 1080, 30, 1})
    ->Args({1280, 720, 30, 1})
    ->Args({1280, 720, 30, 2})
    ->Args({1280, 720, 30, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
