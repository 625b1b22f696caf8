// Cost of sealing and opening one media datagram (AES-128-GCM through OpenSSL, one cipher context
// per sealer and opener, as the sender and receive threads hold them) at the sizes the media
// path sends: a whole video shard (1432 bytes), a typical audio packet (32 + 160), a time echo
// (24) and the punch answer (20). Every row prints ns per datagram (the time column) and the
// achieved rate in plaintext bytes/s and datagrams/s. The "per viewer at 1080p60" figure of the
// README is derived from the video row: a 1080p60 stream at 20 Mbit/s is about 1800 shards a
// second (parity included), so the share of one core is 1800 x (seal ns) / 1e9.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "transport/media_datagram.h"
#include "transport/media_seal.h"

namespace {

quorvin::MediaKey benchKey() {
    std::mt19937 rng(1);
    return quorvin::drawMediaKey(1, [&](std::span<uint8_t> out) {
        for (auto& b : out) b = static_cast<uint8_t>(rng());
    });
}

std::vector<uint8_t> plainOf(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Seal(benchmark::State& state) {
    const auto plain = plainOf(static_cast<size_t>(state.range(0)));
    quorvin::MediaSealer sealer(benchKey(), quorvin::SealDirection::HostToViewer, quorvin::SealStream::Video);
    std::array<uint8_t, quorvin::kMaxMediaDatagramBytes + quorvin::kSealOverheadBytes> out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(sealer.seal(plain, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Opening includes the replay check; a fresh sequence is sealed outside the timed part for each
// datagram, since a sequence opens only once.
void BM_Open(benchmark::State& state) {
    const auto plain = plainOf(static_cast<size_t>(state.range(0)));
    const quorvin::MediaKey key = benchKey();
    quorvin::MediaSealer sealer(key, quorvin::SealDirection::HostToViewer, quorvin::SealStream::Video);
    quorvin::MediaOpener opener(key, quorvin::SealDirection::HostToViewer);
    constexpr size_t kBatch = 512;
    std::vector<std::vector<uint8_t>> sealed(kBatch, std::vector<uint8_t>(plain.size() + quorvin::kSealOverheadBytes));
    std::array<uint8_t, quorvin::kMaxMediaDatagramBytes + quorvin::kSealOverheadBytes> out{};
    size_t next = kBatch;
    int64_t opened = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            for (auto& d : sealed) (void)sealer.seal(plain, d);
            next = 0;
            state.ResumeTiming();
        }
        std::span<const uint8_t> result;
        opened += opener.open(sealed[next++], out, result) == quorvin::OpenResult::Opened;
        benchmark::DoNotOptimize(result.data());
    }
    if (opened != static_cast<int64_t>(state.iterations())) state.SkipWithError("a sealed datagram did not open");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(quorvin::kVideoDatagramBytes)->Arg(192)->Arg(quorvin::kTimeEchoBytes)->Arg(20);
BENCHMARK(BM_Open)->Arg(quorvin::kVideoDatagramBytes)->Arg(192)->Arg(quorvin::kTimeEchoBytes)->Arg(20);
BENCHMARK_MAIN();
