// Speed of the media parity codec on the frame shapes the sender produces (1400-byte shards),
// next to ISA-L's own Cauchy encode and decode on the same shapes, plus the FNV-1a frame hash.
// Bytes/s counts the frame's data bytes (k x 1400) per encode or recovery. Every row's label
// names the kernel that ran: ours as our dispatch resolves it, ISA-L's as the one its dispatcher
// takes on this CPU, which the ISA-L rows call directly.
//
// Recovery is measured two ways on each side: whole (the coefficient work for this loss pattern
// inside the timed loop: our decode solves its erasures on every call, ISA-L inverts the
// survivors' k x k rows and builds its tables) and, for ISA-L, multiply only (inverse and tables
// prepared outside the loop, as a decoder that cached them for a repeated loss pattern would).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <random>
#include <vector>

#include "transport/fec_codec.h"

namespace fec = quorvin::fec;

// ISA-L 2.30 exports its AVX-512 encoder without declaring it; weak, so a library without it
// links and the AVX2 one runs instead.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                                      unsigned char** coding) __attribute__((weak));

namespace {

// The encoder ISA-L's own dispatcher picks here, called by name so the label is certain.
struct IsalKernel {
    void (*encode)(int, int, int, unsigned char*, unsigned char**, unsigned char**);
    const char* name;
};

IsalKernel isalKernel() {
    __builtin_cpu_init();
    if (ec_encode_data_avx512 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return {ec_encode_data_avx512, "isa-l avx512"};
    if (__builtin_cpu_supports("avx2")) return {ec_encode_data_avx2, "isa-l avx2"};
    if (__builtin_cpu_supports("avx")) return {ec_encode_data_avx, "isa-l avx"};
    if (__builtin_cpu_supports("sse4.1")) return {ec_encode_data_sse, "isa-l sse"};
    return {ec_encode_data_base, "isa-l base"};
}

constexpr size_t kLen = fec::kShardBytes;

struct Frame {
    int k = 0;
    int m = 0;
    std::vector<std::vector<uint8_t>> shards;  // k data then m parity
    std::vector<const uint8_t*> dataPtrs;
    std::vector<uint8_t*> parityPtrs;

    Frame(int k_, int m_) : k(k_), m(m_), shards(static_cast<size_t>(k_ + m_), std::vector<uint8_t>(kLen)) {
        std::mt19937 rng(static_cast<unsigned>(k * 1000 + m));
        for (int i = 0; i < k; ++i)
            for (auto& b : shards[i]) b = static_cast<uint8_t>(rng());
        for (int i = 0; i < k; ++i) dataPtrs.push_back(shards[i].data());
        for (int j = 0; j < m; ++j) parityPtrs.push_back(shards[k + j].data());
        fec::encodeParity(dataPtrs, parityPtrs, kLen, fec::FecKernel::Reference);
    }
};

void shapes(benchmark::internal::Benchmark* b) {
    for (auto [k, m] : {std::pair{1, 1}, std::pair{12, 4}, std::pair{36, 12}, std::pair{100, 20}, std::pair{127, 127},
                        std::pair{200, 55}, std::pair{254, 1}})
        b->Args({k, m});
}

void lossShapes(benchmark::internal::Benchmark* b) {
    // Third argument: 0 = one data shard lost, 1 = 5 % of the data shards, 2 = m data shards.
    for (auto [k, m] : {std::pair{1, 1}, std::pair{12, 4}, std::pair{36, 12}, std::pair{100, 20}, std::pair{127, 127},
                        std::pair{200, 55}, std::pair{254, 1}})
        for (int mode = 0; mode < 3; ++mode) b->Args({k, m, mode});
}

int lostCount(int k, int m, int mode) {
    int e = 1;
    if (mode == 1) e = std::max(1, (k * 5 + 99) / 100);
    if (mode == 2) e = m;
    return std::min({e, m, k});
}

// Lost data shards spread evenly over the frame.
std::vector<int> lostIndices(int k, int e) {
    std::vector<int> lost;
    for (int t = 0; t < e; ++t) lost.push_back(static_cast<int>(static_cast<long>(t) * k / e));
    return lost;
}

void encodeWith(benchmark::State& state, fec::FecKernel kernel) {
    Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        fec::encodeParity(f.dataPtrs, f.parityPtrs, kLen, kernel);
        benchmark::DoNotOptimize(f.shards.back().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.k * static_cast<int64_t>(kLen));
    state.SetLabel(fec::fecKernelName(kernel));
}

void BM_Encode(benchmark::State& state) { encodeWith(state, fec::FecKernel::Fast); }
void BM_EncodeScalarReference(benchmark::State& state) { encodeWith(state, fec::FecKernel::Reference); }
// The fallbacks for CPUs without AVX-512 or without GFNI, measured on this one.
void encodeIfSupported(benchmark::State& state, fec::FecKernel kernel) {
    if (!fec::fecKernelSupported(kernel)) {
        state.SkipWithError("kernel not supported on this CPU");
        for (auto _ : state) {
        }
        return;
    }
    encodeWith(state, kernel);
}
void BM_EncodeAvx2Gfni(benchmark::State& state) { encodeIfSupported(state, fec::FecKernel::Avx2Gfni); }
void BM_EncodeAvx2(benchmark::State& state) { encodeIfSupported(state, fec::FecKernel::Avx2); }

// ISA-L with its own Cauchy matrix; coefficient tables are prepared once outside the loop,
// the most favourable case for it (our encode prepares its coefficients on every call).
void BM_IsalEncode(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int k = f.k, m = f.m;
    std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
    gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
    std::vector<uint8_t> tables(static_cast<size_t>(32) * k * m);
    ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
    const IsalKernel isal = isalKernel();
    for (auto _ : state) {
        isal.encode(static_cast<int>(kLen), k, m, tables.data(), const_cast<uint8_t**>(f.dataPtrs.data()),
                    f.parityPtrs.data());
        benchmark::DoNotOptimize(f.shards.back().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(kLen));
    state.SetLabel(isal.name);
}

// The same with ec_init_tables per frame, as a sender whose shape changes per frame would run it.
void BM_IsalEncodeWithTables(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int k = f.k, m = f.m;
    std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
    gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
    std::vector<uint8_t> tables(static_cast<size_t>(32) * k * m);
    const IsalKernel isal = isalKernel();
    for (auto _ : state) {
        ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
        isal.encode(static_cast<int>(kLen), k, m, tables.data(), const_cast<uint8_t**>(f.dataPtrs.data()),
                    f.parityPtrs.data());
        benchmark::DoNotOptimize(f.shards.back().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(kLen));
    state.SetLabel(isal.name);
}

void BM_Recover(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int k = f.k, m = f.m;
    const int e = lostCount(k, m, static_cast<int>(state.range(2)));
    std::vector<const uint8_t*> in;
    for (auto& s : f.shards) in.push_back(s.data());
    std::vector<std::vector<uint8_t>> rebuilt(static_cast<size_t>(e), std::vector<uint8_t>(kLen));
    std::vector<uint8_t*> out(static_cast<size_t>(k + m), nullptr);
    const auto lost = lostIndices(k, e);
    for (int t = 0; t < e; ++t) {
        in[lost[t]] = nullptr;
        out[lost[t]] = rebuilt[t].data();
    }
    for (auto _ : state) {
        if (!fec::decodeErasures(k, m, in, out, kLen)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rebuilt.back().data());
        benchmark::ClobberMemory();
    }
    if (e > 0 && rebuilt[0] != f.shards[lost[0]]) state.SkipWithError("wrong shard");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(kLen));
    state.counters["lost"] = e;
    state.SetLabel(fec::fecKernelName(fec::fastKernel()));
}

// ISA-L's usual decode of one loss pattern: the generator rows of the first k survivors, their
// inverse, the tables of the lost rows, then the multiply.
struct IsalRecovery {
    Frame f;
    int k, m, e;
    std::vector<int> lost, survivors;
    std::vector<uint8_t> gen, sub, inv, rows, tables;
    std::vector<uint8_t*> src, out;
    std::vector<std::vector<uint8_t>> rebuilt;
    IsalKernel isal = isalKernel();

    IsalRecovery(int k_, int m_, int mode)
        : f(k_, m_), k(k_), m(m_), e(lostCount(k_, m_, mode)), lost(lostIndices(k_, e)),
          gen(static_cast<size_t>(k_ + m_) * k_), sub(static_cast<size_t>(k_) * k_), inv(sub.size()),
          rows(static_cast<size_t>(e) * k_), tables(static_cast<size_t>(32) * k_ * e),
          rebuilt(static_cast<size_t>(e), std::vector<uint8_t>(kLen)) {
        gf_gen_cauchy1_matrix(gen.data(), k + m, k);
        for (int s = 0; s < k + m && static_cast<int>(survivors.size()) < k; ++s)
            if (std::find(lost.begin(), lost.end(), s) == lost.end()) survivors.push_back(s);
        for (int s : survivors) src.push_back(f.shards[s].data());
        for (auto& r : rebuilt) out.push_back(r.data());
    }
    // The coefficient work: false when the survivors' rows do not invert.
    bool prepare() {
        for (int r = 0; r < k; ++r)
            std::copy_n(gen.data() + static_cast<size_t>(survivors[r]) * k, k, sub.data() + static_cast<size_t>(r) * k);
        if (gf_invert_matrix(sub.data(), inv.data(), k) != 0) return false;
        for (int t = 0; t < e; ++t)
            std::copy_n(inv.data() + static_cast<size_t>(lost[t]) * k, k, rows.data() + static_cast<size_t>(t) * k);
        ec_init_tables(k, e, rows.data(), tables.data());
        return true;
    }
    void multiply() { isal.encode(static_cast<int>(kLen), k, e, tables.data(), src.data(), out.data()); }
    void finish(benchmark::State& state) const {
        if (e > 0 && rebuilt[0] != f.shards[lost[0]]) state.SkipWithError("wrong shard");
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(kLen));
        state.counters["lost"] = e;
        state.SetLabel(isal.name);
    }
};

// Whole: the inversion and tables per call, as our decode does its own per call.
void BM_IsalRecover(benchmark::State& state) {
    IsalRecovery r(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        if (!r.prepare()) state.SkipWithError("singular");
        r.multiply();
        benchmark::DoNotOptimize(r.rebuilt.back().data());
        benchmark::ClobberMemory();
    }
    r.finish(state);
}

// Multiply only: inverse and tables prepared once, outside the timed loop.
void BM_IsalRecoverMultiplyOnly(benchmark::State& state) {
    IsalRecovery r(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    if (!r.prepare()) state.SkipWithError("singular");
    for (auto _ : state) {
        r.multiply();
        benchmark::DoNotOptimize(r.rebuilt.back().data());
        benchmark::ClobberMemory();
    }
    r.finish(state);
}

void BM_Fnv1a64(benchmark::State& state) {
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)));
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    for (auto _ : state) benchmark::DoNotOptimize(fec::fnv1a64(frame));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(shapes);
BENCHMARK(BM_IsalEncode)->Apply(shapes);
BENCHMARK(BM_IsalEncodeWithTables)->Apply(shapes);
BENCHMARK(BM_EncodeAvx2Gfni)->Apply(shapes);
BENCHMARK(BM_EncodeAvx2)->Apply(shapes);
BENCHMARK(BM_EncodeScalarReference)->Apply(shapes);
BENCHMARK(BM_Recover)->Apply(lossShapes);
BENCHMARK(BM_IsalRecover)->Apply(lossShapes);
BENCHMARK(BM_IsalRecoverMultiplyOnly)->Apply(lossShapes);
BENCHMARK(BM_Fnv1a64)->Arg(1400)->Arg(140000)->Arg(1400 * 254);

BENCHMARK_MAIN();
