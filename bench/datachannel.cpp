// Data-channel figures on loopback: session set-up (offer to all six channels open), the
// round trip of a small message on "input", and 16 KiB binary throughput on "file-transfer"
// with the file sender's back-pressure on the buffered amount.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "signaling/datachannel_manager.h"
#include "bench/bench_relay.h"

using json = nlohmann::json;

namespace {

using quorvin::bench::Relay;

// Two managers joined in one process: what each emits is posted to the relay, whose worker applies
// it to the other. Both managers' open callbacks share opens, guarded by m, and start() waits on
// that count.
struct Pair {
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::mutex m;
    std::condition_variable cv;
    int opens = 0;

    Pair() {
        auto opened = [this] {
            std::lock_guard<std::mutex> lock(m);
            ++opens;
            cv.notify_all();
        };
        for (auto* d : {host.get(), viewer.get()}) {
            d->onInputOpen = opened;
            d->onVideoOpen = opened;
            d->onFileOpen = opened;
            d->onControlOpen = opened;
            d->onClipboardOpen = opened;
            d->onCursorShapeOpen = opened;
        }
        // The text is captured by value because the task runs later on the relay's worker.
        // Descriptions and candidates share one first-in, first-out queue, so the other side gets
        // them in the order they were posted.
        host->onLocalSdp = [this](const std::string& s) { relay->post([this, s] { viewer->handleOffer(s); }); };
        viewer->onLocalSdp = [this](const std::string& s) { relay->post([this, s] { host->handleAnswer(s); }); };
        // A candidate travels as JSON text. If parsing throws, Relay's catch ends that task alone
        // and the worker goes on to the next.
        host->onLocalIceCandidate = [this](const std::string& t) {
            relay->post([this, t] {
                auto j = json::parse(t);
                viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer->onLocalIceCandidate = [this](const std::string& t) {
            relay->post([this, t] {
                auto j = json::parse(t);
                host->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
    }
    // Returns false if the channels are not all open within 20 seconds. Callers set their message
    // handlers before this call. The viewer is initialised first, so it is ready before the host's
    // offer can reach it.
    bool start() {
        viewer->init();
        host->init();
        std::unique_lock<std::mutex> lock(m);
        // Six open callbacks on each of two managers make 12. The predicate also covers opens that
        // were counted before the wait began.
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return opens >= 12; });
    }
    ~Pair() {
        host->close();
        viewer->close();
        // Relay's destructor runs whatever is still queued before it joins, and those tasks use
        // host and viewer, so it must finish while both managers still exist.
        relay.reset();
    }
};

void useLoopback() {
    quorvin::rtc::Configuration config;
    config.localAddresses = {"127.0.0.1"};
    DataChannelManager::overrideIceConfiguration(config);
}

// The timed part covers building both managers as well as connecting them.
void BM_SessionSetup(benchmark::State& state) {
    useLoopback();
    for (auto _ : state) {
        auto p = std::make_unique<Pair>();
        if (!p->start()) state.SkipWithError("channels did not open");
        state.PauseTiming();  // teardown is not part of set-up
        // Teardown goes on until the live engine count reaches zero, still with the clock paused,
        // so one session's shutdown does not overlap the next one's set-up.
        p.reset();
        while (quorvin::rtc::PeerConnection::liveEngineCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
}
// Wall-clock time is needed because the benchmark thread mostly sleeps while other threads
// connect.
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_InputRoundTrip(benchmark::State& state) {
    useLoopback();
    Pair p;
    std::mutex m;
    std::condition_variable cv;
    int64_t echoed = -1;
    p.viewer->onInputMessage = [&](const json& j) { p.viewer->sendMessage(j); };
    p.host->onInputMessage = [&](const json& j) {
        std::lock_guard<std::mutex> lock(m);
        // Sequence numbers start at 1, so the -1 used for a message without "seq" never matches a
        // ping.
        echoed = j.value("seq", int64_t{-1});
        cv.notify_all();
    };
    if (!p.start()) {
        state.SkipWithError("channels did not open");
        return;
    }
    int64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        p.host->sendMessage({{"type", "rtt-ping"}, {"seq", seq}});
        std::unique_lock<std::mutex> lock(m);
        // Comparing with the current seq handles an echo that arrives before the wait starts, and
        // ignores an older one: ping 7 is not completed by echo 6.
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return echoed == seq; })) {
            state.SkipWithError("echo lost (unreliable channel)");
            break;
        }
    }
}
BENCHMARK(BM_InputRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FileTransferThroughput(benchmark::State& state) {
    useLoopback();
    Pair p;
    std::atomic<size_t> received{0};
    p.viewer->onFileData = [&](const DataChannelManager::bytes& b) { received.fetch_add(b.size()); };
    if (!p.start()) {
        state.SkipWithError("channels did not open");
        return;
    }
    const std::vector<std::byte> chunk(16384, std::byte{0x5a});
    constexpr size_t kHighWater = 1 << 20;  // the file sender pauses above 1 MiB buffered
    constexpr size_t kMessages = 2048;      // 32 MiB per iteration
    size_t total = 0;
    for (auto _ : state) {
        // The received count runs on across iterations, so each one measures from its own starting
        // value; after one full pass of 2048 x 16384 bytes that is 33554432.
        size_t start = received.load();
        for (size_t i = 0; i < kMessages; ++i) {
            while (p.host->fileBufferedAmount() > kHighWater) std::this_thread::sleep_for(std::chrono::microseconds(200));
            // The check comes before each send, so a chunk may still be queued at exactly 1 MiB,
            // which is 64 chunks.
            p.host->sendFileData(chunk.data(), chunk.size());
        }
        // Waiting for the viewer's count makes the time include delivery, not just queueing on the
        // host.
        while (received.load() - start < kMessages * chunk.size())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        total += kMessages * chunk.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_FileTransferThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
