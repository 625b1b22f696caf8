// Throughput of the viewer's FEC decoder on a 1080p-like stream at several random loss rates,
// the cost of one worst-case Reed-Solomon recovery, and the cost of a crafted datagram that
// announces the largest frame the header allows.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/clock.h"
#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"
#include "transport/media_datagram.h"

namespace {

using namespace quorvin;
using Datagram = std::vector<uint8_t>;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The datagrams of one frame in wire order, and the frame's data and parity payloads.
struct Frame {
    std::vector<Datagram> wire;
    std::vector<std::vector<uint8_t>> dataShards, parityShards;
    std::vector<uint8_t> bytes;
};

Frame buildFrame(size_t bytes, bool keyframe, int fecPercent, uint32_t seed) {
    Frame f;
    f.bytes = randomBytes(bytes, seed);
    const int k = static_cast<int>(fec::dataShardCount(bytes));
    const int m = fec::parityCount(k, fecPercent, keyframe);
    const std::vector<uint8_t> parity = fec::encodeFrameParity(f.bytes, m);
    MediaPacketHeader h;
    h.k = static_cast<uint16_t>(k);
    h.m = static_cast<uint16_t>(m);
    h.width = 1920;
    h.height = 1080;
    h.lastShardLen = fec::lastShardLength(bytes);
    h.hashOrStamp = fec::fnv1a64(f.bytes);
    for (int i = 0; i < k; ++i) {
        const size_t off = static_cast<size_t>(i) * fec::kShardBytes;
        f.dataShards.emplace_back(f.bytes.begin() + off, f.bytes.begin() + std::min(bytes, off + fec::kShardBytes));
    }
    for (int j = 0; j < m; ++j) {
        f.parityShards.emplace_back(parity.begin() + j * fec::kShardBytes, parity.begin() + (j + 1) * fec::kShardBytes);
    }
    for (const auto& s : fec::shardWireOrder(k, m)) {
        MediaPacketHeader d = h;
        d.index = s.index;
        d.flags = videoFlags(keyframe, s.parity, false, 0);
        const auto& payload = s.parity ? f.parityShards[s.index] : f.dataShards[s.index];
        auto a = buildVideoDatagram(d, payload);
        f.wire.emplace_back(a.begin(), a.end());
    }
    return f;
}

// A 60 fps stream of 1080p-sized frames: P-frames of about 12 shards (16.5 kB) at the default
// FEC percentage, and a keyframe of about 120 shards (168 kB, protected 1:1) every 60 frames.
// Each datagram is lost independently with the given probability; nothing is retransmitted.
void BM_FeedStream(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const bool keyframesOnly = state.range(1) != 0;
    platform::ScopedManualClock clock;

    constexpr int kDistinctFrames = 60;
    std::vector<Frame> frames;
    for (int n = 0; n < kDistinctFrames; ++n) {
        const bool key = keyframesOnly || n == 0;
        const size_t size = key ? 120 * 1400 - 300 : 12 * 1400 - 900 + static_cast<size_t>(n) * 13;
        frames.push_back(buildFrame(size, key, 33, static_cast<uint32_t>(n + 1)));
    }

    uint64_t delivered = 0, nacks = 0, keyframeRequests = 0;
    FecDecoder::Config config;
    config.rttMs = 20;
    config.onFrame = [&](FinalizedFrame&& f) { delivered += f.data.size() > 0 ? 1 : 0; };
    config.onNack = [&](NackRequest&&) { ++nacks; };
    config.onKeyframeNeeded = [&] { ++keyframeRequests; };
    FecDecoder dec(std::move(config));

    std::mt19937 rng(1234);
    std::bernoulli_distribution lost(loss);
    uint16_t seq = 0;
    uint64_t datagrams = 0;
    Datagram scratch;
    for (auto _ : state) {
        for (const Frame& f : frames) {
            for (const Datagram& d : f.wire) {
                if (loss > 0 && lost(rng)) continue;
                scratch = d;
                std::memcpy(scratch.data() + 20, &seq, sizeof seq);
                dec.feedPacket(scratch.data(), scratch.size());
                ++datagrams;
            }
            ++seq;
            clock->advanceMs(16);
            dec.tick();
            // After a break the stream resumes at the next keyframe; here it simply restarts,
            // so every frame is measured under the same conditions.
            if (dec.refChainBroken()) dec.reset();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(datagrams));
    // Per pass over the 60-frame stream.
    state.counters["frames_delivered"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
    state.counters["nacks"] = benchmark::Counter(static_cast<double>(nacks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FeedStream)
    ->ArgNames({"loss%", "keyframes"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({5, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond);

// One recovery with the most work its frame size allows: k = 127 with m = 128 rebuilding all 127
// data shards from parity, and k = 254 with its single parity shard rebuilding one.
void BM_WorstCaseRecovery(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const int m = fec::kMaxTotalShards - k;
    const size_t bytes = static_cast<size_t>(k) * 1400 - 77;
    const std::vector<uint8_t> frameBytes = randomBytes(bytes, 99);
    const std::vector<uint8_t> parity = fec::encodeFrameParity(frameBytes, m);
    const int lostData = std::min(k, m);

    FecPendingFrame base;
    base.dataCount = k;
    base.parityCount = m;
    base.lastShardLen = fec::lastShardLength(bytes);
    base.dataShards.resize(static_cast<size_t>(k));
    base.parityShards.resize(static_cast<size_t>(m));
    for (int i = lostData; i < k; ++i) {
        const size_t off = static_cast<size_t>(i) * 1400;
        base.dataShards[i].assign(frameBytes.begin() + off, frameBytes.begin() + std::min(bytes, off + 1400));
        base.dataShards[i].resize(1400, 0);
        ++base.dataReceived;
    }
    for (int j = 0; j < m; ++j) {
        base.parityShards[j].assign(parity.begin() + j * 1400, parity.begin() + (j + 1) * 1400);
        ++base.parityReceived;
    }

    for (auto _ : state) {
        state.PauseTiming();
        FecPendingFrame frame;
        frame.dataCount = base.dataCount;
        frame.parityCount = base.parityCount;
        frame.lastShardLen = base.lastShardLen;
        frame.dataShards = base.dataShards;
        frame.parityShards = base.parityShards;
        frame.dataReceived = base.dataReceived;
        frame.parityReceived = base.parityReceived;
        FinalizedFrame out;
        state.ResumeTiming();
        const bool ok = FecDecoder::rsRecover(frame, 1, out);
        benchmark::DoNotOptimize(ok);
        if (!ok || out.data != frameBytes) state.SkipWithError("recovery failed");
    }
    state.counters["lost_data_shards"] = lostData;
}
BENCHMARK(BM_WorstCaseRecovery)->Arg(127)->Arg(254)->Unit(benchmark::kMicrosecond);

// Crafted datagrams at a sustained rate, each opening a new frame that announces k = m = 1024
// and a shard at the far end of its lists, with the clock advancing as real traffic would
// (1 ms per rate/1000 datagrams) and the owner's tick after every batch of 16. Each frame fails
// and waits for retransmission, so this measures what hostile input holds and costs once the
// retransmission set has filled: both must stay flat per datagram, whatever the rate.
void BM_CraftedHugeHeader(benchmark::State& state) {
    const int64_t perSecond = state.range(0);
    platform::ScopedManualClock clock;
    uint64_t nacks = 0, nackIndices = 0;
    FecDecoder::Config config;
    config.onNack = [&](NackRequest&& n) {
        ++nacks;
        nackIndices += n.dataIndices.size() + n.fecIndices.size();
    };
    FecDecoder dec(std::move(config));
    MediaPacketHeader h;
    h.k = 1024;
    h.m = 1024;
    h.index = 1023;
    h.lastShardLen = 1;
    auto a = buildVideoDatagram(h, std::vector<uint8_t>(1400, 3));
    Datagram d(a.begin(), a.end());
    const int64_t perMs = std::max<int64_t>(1, perSecond / 1000);
    const size_t heapBefore = mallinfo2().uordblks;
    uint16_t seq = 0;
    int64_t fed = 0;
    size_t peakHeap = 0, peakNackPending = 0;
    for (auto _ : state) {
        ++seq;
        std::memcpy(d.data() + 20, &seq, sizeof seq);
        dec.feedPacket(d.data(), d.size());
        ++fed;
        if (fed % perMs == 0) clock->advanceMs(1);
        if ((fed & 15) == 0) {
            dec.tick();
            if ((fed & 1023) == 0) {
                peakHeap = std::max(peakHeap, mallinfo2().uordblks);
                peakNackPending = std::max(peakNackPending, dec.nackPendingCount());
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["sim_s"] = static_cast<double>(fed) / static_cast<double>(perSecond);
    state.counters["nack_pending_peak"] = static_cast<double>(peakNackPending);
    state.counters["heap_MB_peak"] =
        static_cast<double>(peakHeap > heapBefore ? peakHeap - heapBefore : 0) / (1024.0 * 1024.0);
    state.counters["nacks_per_dg"] = static_cast<double>(nacks) / static_cast<double>(std::max<int64_t>(fed, 1));
    state.counters["indices_per_nack"] = static_cast<double>(nackIndices) / static_cast<double>(std::max<uint64_t>(nacks, 1));
}
// Enough iterations that several simulated seconds pass, so the retransmission set is full.
BENCHMARK(BM_CraftedHugeHeader)->ArgName("per_s")->Arg(18000)->Arg(100000)->Iterations(400000);

}  // namespace

BENCHMARK_MAIN();
