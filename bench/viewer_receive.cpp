// The viewer's UDP receive path on loopback, fed by the host's real sender: how many 1432-byte
// video datagrams per second (10 % parity) it sorts into the FEC decoder and completes as
// frames, and what the receive thread costs in CPU for one 1080p60 stream at 20 Mbit/s.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/loopback_udp.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "viewer/viewer_controller.h"

namespace {

using quorvin::test::loopback;

int64_t threadCpuNs(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A viewer whose media path runs without a peer connection, and the host's sender toward it.
struct Loopback {
    explicit Loopback(uint32_t linkBps) {
        viewer.decodeStage().awaitKeyframe().awaiting = false;
        viewer.updateStageHooks([this](ViewerController::StageHooks& h) {
            h.primaryFrameObserver = [this](const quorvin::FinalizedFrame& f) {
                frames.fetch_add(1, std::memory_order_relaxed);
                shards.fetch_add((f.data.size() + quorvin::kMediaPayloadBytes - 1) / quorvin::kMediaPayloadBytes,
                                 std::memory_order_relaxed);
            };
        });
        state.socket = quorvin::openMediaSocket(&hostPort);
        // The receiver alone, as a "udp-endpoint" from the sender's address would start it, but
        // without the host channel's messages and with no STUN server asked.
        auto& receiver = viewer.receiver();
        // Both ends keyed as a session's are: the sender seals, the receive thread opens.
        const quorvin::MediaKey key = quorvin::drawMediaKey(1, quorvin::systemRandom());
        if (receiver.open(StunServer{})) {
            receiver.acceptFrom({loopback(hostPort)});
            receiver.useKey(key);
            receiver.start();
        }
        state.setSealing(std::make_shared<quorvin::SealingKey>(key, quorvin::SealDirection::HostToViewer));
        state.setDestination("127.0.0.1", receiver.localPort());
        state.fecPercent = 10;
        state.fps = 60;
        state.setLinkBitrate(linkBps);
        sender.start(&state);
    }
    ~Loopback() {
        sender.stop();
        auto& receiver = viewer.receiver();
        receiver.requestStop();
        receiver.joinReceiveThread();
        receiver.closeSocket();
        const int fd = state.socket.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    bool waitFrames(uint64_t target, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (frames.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    ViewerController viewer;
    quorvin::UdpFecState state;
    quorvin::AsyncFrameSender sender;
    uint16_t hostPort = 0;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> shards{0};
};

// Batches of 30 frames of 20 data shards (plus 2 parity) sent back to back at 1 Gbit/s:
// datagrams completed per second of wall time.
void BM_ViewerReceiveThroughput(benchmark::State& st) {
    Loopback link(1'000'000'000);
    const std::vector<uint8_t> frame(20 * quorvin::kMediaPayloadBytes, 0x5A);
    uint64_t queued = 0;
    link.sender.queueFrame(frame.data(), frame.size(), true, 1920, 1080, 0.0);
    ++queued;
    link.waitFrames(queued, std::chrono::seconds(5));
    const uint64_t framesBefore = link.frames.load();
    const uint64_t sentBefore = link.state.datagramsSent.load();
    const int64_t cpuBefore = threadCpuNs(link.viewer.receiver().receiveThread());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : st) {
        for (int i = 0; i < 30; ++i) {
            link.sender.queueFrame(frame.data(), frame.size(), false, 1920, 1080, static_cast<double>(queued));
            ++queued;
        }
        link.waitFrames(queued, std::chrono::seconds(2));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t framesDone = link.frames.load() - framesBefore;
    const uint64_t sent = link.state.datagramsSent.load() - sentBefore;
    st.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(framesDone * 22) / seconds);
    st.counters["frames_completed"] = static_cast<double>(framesDone);
    st.counters["datagrams_sent"] = static_cast<double>(sent);
    st.counters["rx_cpu_us_per_datagram"] =
        static_cast<double>(threadCpuNs(link.viewer.receiver().receiveThread()) - cpuBefore) / 1000.0 /
        static_cast<double>(std::max<uint64_t>(framesDone * 22, 1));
}
BENCHMARK(BM_ViewerReceiveThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One 1080p60 stream at 20 Mbit/s (41 667 bytes a frame: 30 data and 3 parity datagrams) for
// two seconds: the receive thread's CPU share of one core.
void BM_ViewerReceiveCpu1080p60(benchmark::State& st) {
    Loopback link(100'000'000);
    const std::vector<uint8_t> frame(20'000'000 / 8 / 60, 0x3C);
    for (auto _ : st) {
        const int64_t cpuBefore = threadCpuNs(link.viewer.receiver().receiveThread());
        const uint64_t framesBefore = link.frames.load();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 120; ++i) {
            link.sender.queueFrame(frame.data(), frame.size(), i == 0, 1920, 1080, i * 16.67);
            std::this_thread::sleep_until(start + std::chrono::microseconds(16'667 * (i + 1)));
        }
        link.waitFrames(framesBefore + 120, std::chrono::seconds(2));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = static_cast<double>(threadCpuNs(link.viewer.receiver().receiveThread()) - cpuBefore) / 1e9;
        st.counters["rx_cpu_percent"] = 100.0 * cpu / wall;
        st.counters["frames_completed"] = static_cast<double>(link.frames.load() - framesBefore);
    }
}
BENCHMARK(BM_ViewerReceiveCpu1080p60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
