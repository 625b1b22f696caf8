// Cauchy Reed-Solomon parity over GF(2^8) for the media path, with a table-lookup reference and
// SIMD kernels (GFNI affine on 512/256-bit vectors, vpshufb nibble tables on AVX2) that must give
// the same bytes. Encode and decode both reduce to one operation: out = coefficient matrix x in.
#include "transport/fec_codec.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quorvin::fec {

// ---- Field tables, built at compile time --------------------------------------------------
namespace {

struct FieldTables {
    uint8_t exp[512]{};
    uint8_t log[256]{};
    uint8_t mul[256][256]{};
};

constexpr FieldTables buildFieldTables() {
    FieldTables t;
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x > 255) x ^= 0x11D;
    }
    for (int i = 255; i < 511; ++i) t.exp[i] = t.exp[i - 255];
    t.exp[511] = t.exp[256];
    for (int a = 1; a < 256; ++a)
        for (int b = 1; b < 256; ++b) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
    return t;
}

constexpr FieldTables kField = buildFieldTables();

constexpr uint8_t constMul(uint8_t a, uint8_t b) { return kField.mul[a][b]; }

// GF2P8AFFINEQB computes, for every byte x, output bit i = parity(row_i & x), where row_i is byte
// (7 - i) of the 64-bit matrix operand. Multiplying by a constant c is linear over GF(2), so
// row_i holds bit i of c * 2^b in its bit b.
constexpr std::array<uint64_t, 256> buildAffineTable() {
    std::array<uint64_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uint64_t matrix = 0;
        for (int i = 0; i < 8; ++i) {
            uint64_t row = 0;
            for (int b = 0; b < 8; ++b) {
                if ((constMul(static_cast<uint8_t>(c), static_cast<uint8_t>(1u << b)) >> i) & 1u) row |= 1u << b;
            }
            matrix |= row << (8 * (7 - i));
        }
        t[c] = matrix;
    }
    return t;
}

// vpshufb tables: c * n for the low nibble n, then c * (n << 4) for the high nibble n.
struct SplitTable {
    alignas(32) uint8_t lo[16];
    uint8_t hi[16];
};

constexpr std::array<SplitTable, 256> buildSplitTable() {
    std::array<SplitTable, 256> t{};
    for (int c = 0; c < 256; ++c)
        for (int n = 0; n < 16; ++n) {
            t[c].lo[n] = constMul(static_cast<uint8_t>(c), static_cast<uint8_t>(n));
            t[c].hi[n] = constMul(static_cast<uint8_t>(c), static_cast<uint8_t>(n << 4));
        }
    return t;
}

constexpr std::array<uint64_t, 256> kAffine = buildAffineTable();
constexpr std::array<SplitTable, 256> kSplit = buildSplitTable();

// The same constants for the inverse of x (x != 0), which is what a Cauchy entry 1 / label needs;
// entry 0 is unused.
template <class T>
constexpr std::array<T, 256> inverseOf(const std::array<T, 256>& table) {
    std::array<T, 256> t{};
    for (int x = 1; x < 256; ++x) t[x] = table[kField.exp[255 - kField.log[x]]];
    return t;
}
constexpr std::array<uint64_t, 256> kAffineOfInverse = inverseOf(kAffine);
constexpr std::array<SplitTable, 256> kSplitOfInverse = inverseOf(kSplit);

}  // namespace

constinit const uint8_t (&GF_EXP)[512] = kField.exp;
constinit const uint8_t (&GF_LOG)[256] = kField.log;
constinit const uint8_t (&GF_MUL)[256][256] = kField.mul;

// ---- Parity-count rule and wire order -----------------------------------------------------
int parityRatio(int fecPercent, bool keyframe, bool legacyLargePFrame) {
    if (keyframe || legacyLargePFrame) return 1;
    if (fecPercent > 49) return 2;
    if (fecPercent >= 33) return 3;
    if (fecPercent >= 25) return 4;
    if (fecPercent >= 15) return 7;
    return 10;
}

int parityCountForRatio(int k, int ratio) {
    if (k <= 0 || k >= kMaxTotalShards) return 0;
    ratio = std::max(ratio, 1);
    int m = (k + ratio - 1) / ratio;
    if (k >= 2 && m < 2) m = 2;
    if (k + m > kMaxTotalShards) m = kMaxTotalShards - k;
    return m;
}

std::vector<WireShard> shardWireOrder(int k, int m) {
    std::vector<WireShard> order;
    if (k < 0 || m < 0) return order;
    order.reserve(static_cast<size_t>(k) + static_cast<size_t>(m));
    const int perCycle = m > 0 ? (k + m - 1) / m : k + 1;
    int nextData = 0;
    int nextParity = 0;
    while (nextData < k || nextParity < m) {
        for (int n = 0; n < perCycle && nextData < k; ++n)
            order.push_back({false, static_cast<uint16_t>(nextData++)});
        if (nextParity < m) order.push_back({true, static_cast<uint16_t>(nextParity++)});
    }
    return order;
}

// ---- Matrix x shards kernels --------------------------------------------------------------
// out[r][b] = XOR over c of coef(r, c) * in[c][b], for b < len. Outputs never alias inputs, so a
// kernel may recompute an overlapping last block.
namespace {

// Coefficient sources: the Cauchy parity rows of a frame (computed on the fly, so encoding
// needs no matrix), or a dense row-major matrix (decoding).
struct CauchyRows {
    int k;
    int firstRow;
    uint8_t label(int r, int c) const { return static_cast<uint8_t>(((k + firstRow + r) ^ c) & 0xFF); }
    uint8_t operator()(int r, int c) const { return gfInv(label(r, c)); }
};
struct DenseRows {
    const uint8_t* coef;
    int cols;
    uint8_t operator()(int r, int c) const { return coef[r * cols + c]; }
};

template <class Src>
void matMulReference(const Src& coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out, size_t len) {
    for (int r = 0; r < rows; ++r) std::memset(out[r], 0, len);
    for (int c = 0; c < cols; ++c) {
        const uint8_t* src = in[c];
        for (int r = 0; r < rows; ++r) {
            const uint8_t coefficient = coef(r, c);
            if (coefficient == 0) continue;
            const uint8_t* mul = GF_MUL[coefficient];
            uint8_t* dst = out[r];
            for (size_t b = 0; b < len; ++b) dst[b] ^= mul[src[b]];
        }
    }
}

#define QV_TARGET_AVX512_GFNI __attribute__((target("avx512f,avx512bw,gfni")))
#define QV_TARGET_AVX2_GFNI __attribute__((target("avx2,gfni")))
#define QV_TARGET_AVX2 __attribute__((target("avx2")))

// Each kernel computes a group of G output rows at a time over B consecutive vector blocks, with
// G x B accumulators held in registers; every input block is loaded once per group. Small
// groups take several blocks per step so each coefficient load serves more bytes.
// `entries[c * G + r]` holds the per-coefficient constant of row r, column c.
constexpr int blocksPerStep(int g) { return g >= 6 ? 1 : (g >= 3 ? 2 : 4); }

// -- AVX-512 + GFNI: one affine instruction multiplies 64 bytes by a constant.
struct Avx512Gfni {
    using Entry = uint64_t;
    static constexpr int kMaxGroup = 12;
    static constexpr size_t kVector = 64;
    static constexpr size_t kMinLen = 1;  // masked loads cover short shards
    static Entry entry(uint8_t c) { return kAffine[c]; }
    static Entry entryOfInverse(uint8_t x) { return kAffineOfInverse[x]; }

    template <int G, int B, bool Masked>
    QV_TARGET_AVX512_GFNI static void step(const Entry* entries, int cols, const uint8_t* const* in,
                                           uint8_t* const* out, size_t off, __mmask64 mask) {
        __m512i acc[G * B];
#pragma GCC unroll 64
        for (int a = 0; a < G * B; ++a) acc[a] = _mm512_setzero_si512();
        int c = 0;
        for (; c + 2 <= cols; c += 2) {
            __m512i d0[B], d1[B];
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) {
                d0[b] = Masked ? _mm512_maskz_loadu_epi8(mask, in[c] + off) : _mm512_loadu_si512(in[c] + off + b * 64);
                d1[b] = Masked ? _mm512_maskz_loadu_epi8(mask, in[c + 1] + off)
                               : _mm512_loadu_si512(in[c + 1] + off + b * 64);
            }
            const Entry* e0 = entries + c * G;
            const Entry* e1 = e0 + G;
#pragma GCC unroll 16
            for (int r = 0; r < G; ++r) {
                const __m512i m0 = _mm512_set1_epi64(static_cast<long long>(e0[r]));
                const __m512i m1 = _mm512_set1_epi64(static_cast<long long>(e1[r]));
#pragma GCC unroll 8
                for (int b = 0; b < B; ++b)
                    acc[r * B + b] = _mm512_ternarylogic_epi64(acc[r * B + b], _mm512_gf2p8affine_epi64_epi8(d0[b], m0, 0),
                                                               _mm512_gf2p8affine_epi64_epi8(d1[b], m1, 0),
                                                               0x96);  // acc ^ p0 ^ p1
            }
        }
        if (c < cols) {
            __m512i d0[B];
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b)
                d0[b] = Masked ? _mm512_maskz_loadu_epi8(mask, in[c] + off) : _mm512_loadu_si512(in[c] + off + b * 64);
            const Entry* e0 = entries + c * G;
#pragma GCC unroll 16
            for (int r = 0; r < G; ++r) {
                const __m512i m0 = _mm512_set1_epi64(static_cast<long long>(e0[r]));
#pragma GCC unroll 8
                for (int b = 0; b < B; ++b)
                    acc[r * B + b] = _mm512_xor_si512(acc[r * B + b], _mm512_gf2p8affine_epi64_epi8(d0[b], m0, 0));
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < G; ++r)
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) {
                if (Masked)
                    _mm512_mask_storeu_epi8(out[r] + off, mask, acc[r * B + b]);
                else
                    _mm512_storeu_si512(out[r] + off + b * 64, acc[r * B + b]);
            }
    }

    template <int G>
    QV_TARGET_AVX512_GFNI static void run(const Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out,
                                          size_t len) {
        constexpr int B = blocksPerStep(G);
        if (len < kVector) {
            step<G, 1, true>(entries, cols, in, out, 0, (1ULL << len) - 1);
            return;
        }
        size_t off = 0;
        for (; off + B * kVector <= len; off += B * kVector) step<G, B, false>(entries, cols, in, out, off, 0);
        for (; off + kVector <= len; off += kVector) step<G, 1, false>(entries, cols, in, out, off, 0);
        if (off < len) step<G, 1, false>(entries, cols, in, out, len - kVector, 0);
    }
};

// -- AVX2 + GFNI: the same on 32-byte vectors (client CPUs with GFNI but no AVX-512).
struct Avx2Gfni {
    using Entry = uint64_t;
    static constexpr int kMaxGroup = 10;
    static constexpr size_t kVector = 32;
    static constexpr size_t kMinLen = kVector;
    static Entry entry(uint8_t c) { return kAffine[c]; }
    static Entry entryOfInverse(uint8_t x) { return kAffineOfInverse[x]; }

    template <int G, int B>
    QV_TARGET_AVX2_GFNI static void step(const Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out,
                                         size_t off) {
        __m256i acc[G * B];
#pragma GCC unroll 64
        for (int a = 0; a < G * B; ++a) acc[a] = _mm256_setzero_si256();
        for (int c = 0; c < cols; ++c) {
            __m256i d[B];
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) d[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off + b * 32));
            const Entry* e = entries + c * G;
#pragma GCC unroll 16
            for (int r = 0; r < G; ++r) {
                const __m256i mat = _mm256_set1_epi64x(static_cast<long long>(e[r]));
#pragma GCC unroll 8
                for (int b = 0; b < B; ++b)
                    acc[r * B + b] = _mm256_xor_si256(acc[r * B + b], _mm256_gf2p8affine_epi64_epi8(d[b], mat, 0));
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < G; ++r)
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + off + b * 32), acc[r * B + b]);
    }

    template <int G>
    QV_TARGET_AVX2_GFNI static void run(const Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out,
                                        size_t len) {
        constexpr int B = blocksPerStep(G);
        size_t off = 0;
        for (; off + B * kVector <= len; off += B * kVector) step<G, B>(entries, cols, in, out, off);
        for (; off + kVector <= len; off += kVector) step<G, 1>(entries, cols, in, out, off);
        if (off < len) step<G, 1>(entries, cols, in, out, len - kVector);
    }
};

// -- AVX2 only: split each byte into nibbles and look both up with vpshufb.
struct Avx2Shuffle {
    using Entry = SplitTable;
    static constexpr int kMaxGroup = 6;
    static constexpr size_t kVector = 32;
    static constexpr size_t kMinLen = kVector;
    static Entry entry(uint8_t c) { return kSplit[c]; }
    static Entry entryOfInverse(uint8_t x) { return kSplitOfInverse[x]; }

    template <int G>
    QV_TARGET_AVX2 static void block(const Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out,
                                     size_t off) {
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        __m256i acc[G];
#pragma GCC unroll 16
        for (int r = 0; r < G; ++r) acc[r] = _mm256_setzero_si256();
        for (int c = 0; c < cols; ++c) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off));
            const __m256i lo = _mm256_and_si256(d, nibble);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(d, 4), nibble);
            const Entry* e = entries + c * G;
#pragma GCC unroll 16
            for (int r = 0; r < G; ++r) {
                const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(e[r].lo)));
                const __m256i thi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e[r].hi)));
                acc[r] = _mm256_xor_si256(
                    acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo), _mm256_shuffle_epi8(thi, hi)));
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < G; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + off), acc[r]);
    }

    template <int G>
    QV_TARGET_AVX2 static void run(const Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out,
                                   size_t len) {
        size_t off = 0;
        for (; off + kVector <= len; off += kVector) block<G>(entries, cols, in, out, off);
        if (off < len) block<G>(entries, cols, in, out, len - kVector);
    }
};

template <class K, int G>
void runGroup(const typename K::Entry* entries, int cols, const uint8_t* const* in, uint8_t* const* out, size_t len) {
    K::template run<G>(entries, cols, in, out, len);
}

template <class K, int... Gs>
constexpr auto makeGroupTable(std::integer_sequence<int, Gs...>) {
    using Fn = void (*)(const typename K::Entry*, int, const uint8_t* const*, uint8_t* const*, size_t);
    return std::array<Fn, sizeof...(Gs)>{&runGroup<K, Gs + 1>...};
}

// Per-thread scratch for one group's coefficient constants; large enough for any kernel.
constexpr size_t kEntryScratchBytes = std::max(Avx512Gfni::kMaxGroup * sizeof(Avx512Gfni::Entry),
                                               std::max(Avx2Gfni::kMaxGroup * sizeof(Avx2Gfni::Entry),
                                                        Avx2Shuffle::kMaxGroup * sizeof(Avx2Shuffle::Entry))) *
                                      kMaxTotalShards;
alignas(64) thread_local uint8_t tEntryScratch[kEntryScratchBytes];

// Splits the rows into near-equal groups of at most K::kMaxGroup and runs each group.
template <class K, class Src>
void matMulSimd(const Src& coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out, size_t len) {
    if (rows <= 0 || len == 0) return;
    if (cols <= 0) {
        for (int r = 0; r < rows; ++r) std::memset(out[r], 0, len);
        return;
    }
    if (rows == 1 && cols == 1 && coef(0, 0) == 1) {  // a one-shard frame's parity is a copy
        std::memcpy(out[0], in[0], len);
        return;
    }
    if (len < K::kMinLen) {
        matMulReference(coef, rows, cols, in, out, len);
        return;
    }
    static constexpr auto kGroups = makeGroupTable<K>(std::make_integer_sequence<int, K::kMaxGroup>{});
    const int groups = (rows + K::kMaxGroup - 1) / K::kMaxGroup;
    const int groupRows = (rows + groups - 1) / groups;
    auto* entries = reinterpret_cast<typename K::Entry*>(tEntryScratch);
    for (int r0 = 0; r0 < rows; r0 += groupRows) {
        const int g = std::min(groupRows, rows - r0);
        if constexpr (std::is_same_v<Src, CauchyRows>) {
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < g; ++r) entries[c * g + r] = K::entryOfInverse(coef.label(r0 + r, c));
        } else {
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < g; ++r) entries[c * g + r] = K::entry(coef(r0 + r, c));
        }
        kGroups[g - 1](entries, cols, in, out + r0, len);
    }
}

bool cpuHas(FecKernel kernel) {
    switch (kernel) {
        case FecKernel::Reference:
        case FecKernel::Fast: return true;
        case FecKernel::Avx2: return __builtin_cpu_supports("avx2");
        case FecKernel::Avx2Gfni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
        case FecKernel::Avx512Gfni:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

FecKernel detectFastKernel() {
    for (FecKernel k : {FecKernel::Avx512Gfni, FecKernel::Avx2Gfni, FecKernel::Avx2})
        if (cpuHas(k)) return k;
    return FecKernel::Reference;
}

template <class Src>
using MatMulFn = void (*)(const Src& coef, int rows, int cols, const uint8_t* const* in, uint8_t* const* out,
                          size_t len);

struct KernelFns {
    MatMulFn<CauchyRows> cauchy;
    MatMulFn<DenseRows> dense;
};

template <class K>
constexpr KernelFns simdFns() {
    return {&matMulSimd<K, CauchyRows>, &matMulSimd<K, DenseRows>};
}

KernelFns resolveKernel(FecKernel kernel) {
    if (!cpuHas(kernel)) kernel = FecKernel::Reference;
    switch (kernel) {
        case FecKernel::Avx512Gfni: return simdFns<Avx512Gfni>();
        case FecKernel::Avx2Gfni: return simdFns<Avx2Gfni>();
        case FecKernel::Avx2: return simdFns<Avx2Shuffle>();
        case FecKernel::Reference:
        case FecKernel::Fast: break;
    }
    return {&matMulReference<CauchyRows>, &matMulReference<DenseRows>};
}

const KernelFns& kernelFns(FecKernel kernel) {
    // Resolved once per process; the CPU does not change under us.
    static const std::array<KernelFns, 5> table = [] {
        std::array<KernelFns, 5> t{};
        t[static_cast<size_t>(FecKernel::Reference)] = resolveKernel(FecKernel::Reference);
        t[static_cast<size_t>(FecKernel::Fast)] = resolveKernel(detectFastKernel());
        t[static_cast<size_t>(FecKernel::Avx2)] = resolveKernel(FecKernel::Avx2);
        t[static_cast<size_t>(FecKernel::Avx2Gfni)] = resolveKernel(FecKernel::Avx2Gfni);
        t[static_cast<size_t>(FecKernel::Avx512Gfni)] = resolveKernel(FecKernel::Avx512Gfni);
        return t;
    }();
    const auto index = static_cast<size_t>(kernel);
    return table[index < table.size() ? index : static_cast<size_t>(FecKernel::Reference)];
}

bool shapeOk(int k, int m) { return k >= 1 && m >= 0 && k + m <= kMaxTotalShards; }

}  // namespace

bool fecKernelSupported(FecKernel kernel) { return cpuHas(kernel); }

FecKernel fastKernel() {
    static const FecKernel kernel = detectFastKernel();
    return kernel;
}

const char* fecKernelName(FecKernel kernel) {
    switch (kernel) {
        case FecKernel::Reference: return "scalar";
        case FecKernel::Fast: return fecKernelName(fastKernel());
        case FecKernel::Avx2: return "avx2";
        case FecKernel::Avx2Gfni: return "avx2-gfni";
        case FecKernel::Avx512Gfni: return "avx512-gfni";
    }
    return "?";
}

// ---- Encode -------------------------------------------------------------------------------
bool encodeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, size_t len,
                  FecKernel kernel) {
    const int k = static_cast<int>(data.size());
    const int m = static_cast<int>(parity.size());
    if (!shapeOk(k, m)) return false;
    if (m == 0 || len == 0) return true;
    kernelFns(kernel).cauchy(CauchyRows{k, 0}, m, k, data.data(), parity.data(), len);
    return true;
}

std::vector<uint8_t> encodeFrameParity(std::span<const uint8_t> frame, int m, FecKernel kernel) {
    const size_t k = dataShardCount(frame.size());
    if (m <= 0 || k == 0 || !shapeOk(static_cast<int>(k), m)) return {};
    std::array<uint8_t, kShardBytes> lastPadded{};
    const size_t lastLen = lastShardLength(frame.size());
    std::memcpy(lastPadded.data(), frame.data() + (k - 1) * kShardBytes, lastLen);
    std::array<const uint8_t*, kMaxTotalShards> dataPtrs{};
    for (size_t i = 0; i + 1 < k; ++i) dataPtrs[i] = frame.data() + i * kShardBytes;
    dataPtrs[k - 1] = lastPadded.data();
    std::vector<uint8_t> parity(static_cast<size_t>(m) * kShardBytes);
    std::array<uint8_t*, kMaxTotalShards> parityPtrs{};
    for (int j = 0; j < m; ++j) parityPtrs[j] = parity.data() + static_cast<size_t>(j) * kShardBytes;
    encodeParity(std::span(dataPtrs.data(), k), std::span(parityPtrs.data(), static_cast<size_t>(m)), kShardBytes,
                 kernel);
    return parity;
}

// ---- Decode -------------------------------------------------------------------------------
namespace {

// Inverse of the e x e Cauchy matrix A[a][b] = 1 / (x[a] + y[b]) in closed form (addition is
// XOR): inv[b][a] = c_b * a_a / ((x[a] + y[b]) * bx_a * dy_b) with
//   a_a = prod_t (x[a] + y[t]), bx_a = prod_{t != a} (x[a] + x[t]),
//   c_b = prod_t (x[t] + y[b]), dy_b = prod_{t != b} (y[b] + y[t]).
// O(e^2) in the log domain instead of cubic Gauss-Jordan; every label is distinct, so no factor
// is 0. inv is row-major e x e, rows by data label y, columns by parity label x.
void invertCauchy(const uint8_t* x, const uint8_t* y, int e, uint8_t* inv) {
    int logA[kMaxTotalShards], logBx[kMaxTotalShards], logC[kMaxTotalShards], logDy[kMaxTotalShards];
    for (int a = 0; a < e; ++a) {
        int la = 0, lb = 0;
        for (int t = 0; t < e; ++t) {
            la += GF_LOG[x[a] ^ y[t]];
            if (t != a) lb += GF_LOG[x[a] ^ x[t]];
        }
        logA[a] = la % 255;
        logBx[a] = lb % 255;
    }
    for (int b = 0; b < e; ++b) {
        int lc = 0, ld = 0;
        for (int t = 0; t < e; ++t) {
            lc += GF_LOG[x[t] ^ y[b]];
            if (t != b) ld += GF_LOG[y[b] ^ y[t]];
        }
        logC[b] = lc % 255;
        logDy[b] = ld % 255;
    }
    for (int b = 0; b < e; ++b)
        for (int a = 0; a < e; ++a) {
            int l = logC[b] + logA[a] - GF_LOG[x[a] ^ y[b]] - logBx[a] - logDy[b];
            l %= 255;
            if (l < 0) l += 255;
            inv[b * e + a] = GF_EXP[l];
        }
}

// Matrices of one decode: e(e + 2p + k) = e(3k - e) bytes with p = k - e present data shards,
// over every shape with e <= min(k, m) and k + m <= 255.
constexpr size_t maxDecodeWorkBytes() {
    size_t best = 0;
    for (int k = 1; k < kMaxTotalShards; ++k)
        for (int e = 0; e <= std::min(k, kMaxTotalShards - k); ++e)
            best = std::max(best, static_cast<size_t>(e) * static_cast<size_t>(3 * k - e));
    return best;
}
constexpr size_t kDecodeWorkBytes = maxDecodeWorkBytes();
alignas(64) thread_local uint8_t tDecodeWork[kDecodeWorkBytes];

}  // namespace

bool decodeErasures(int k, int m, std::span<const uint8_t* const> shards, std::span<uint8_t* const> out, size_t len,
                    FecKernel kernel) {
    if (!shapeOk(k, m)) return false;
    const size_t total = static_cast<size_t>(k) + static_cast<size_t>(m);
    if (shards.size() != total || out.size() != total) return false;

    int lost[kMaxTotalShards];       // lost data indices, ascending
    int present[kMaxTotalShards];    // present data indices, ascending
    int parityUsed[kMaxTotalShards]; // lowest-numbered present parity shards
    int e = 0, p = 0, q = 0;
    for (int i = 0; i < k; ++i) (shards[i] ? present[p++] : lost[e++]) = i;
    for (int j = 0; j < m && q < e; ++j)
        if (shards[k + j]) parityUsed[q++] = j;
    if (q < e) return false;

    bool wantParity = false;
    for (int j = 0; j < m; ++j) wantParity |= (!shards[k + j] && out[k + j]);
    if (len == 0) return true;
    const KernelFns& fns = kernelFns(kernel);

    // Every lost data shard is rebuilt when parity must be re-encoded; otherwise only wanted ones.
    std::vector<uint8_t> scratch;
    uint8_t* dataOut[kMaxTotalShards];
    if (wantParity) {
        scratch.resize(static_cast<size_t>(e) * len);
        for (int t = 0; t < e; ++t) dataOut[t] = out[lost[t]] ? out[lost[t]] : scratch.data() + t * len;
    }

    if (e > 0) {
        // Solve C[P][lost] * d_lost = p_P - C[P][present] * d_present for d_lost:
        // d_lost = Cinv * p_P + (Cinv * C[P][present]) * d_present, one matrix over k inputs.
        uint8_t x[kMaxTotalShards], y[kMaxTotalShards];
        for (int t = 0; t < e; ++t) {
            x[t] = static_cast<uint8_t>(k + parityUsed[t]);
            y[t] = static_cast<uint8_t>(lost[t]);
        }
        uint8_t* inv = tDecodeWork;                                  // e x e
        uint8_t* known = inv + static_cast<size_t>(e) * e;           // e x p: C[P][present]
        uint8_t* folded = known + static_cast<size_t>(e) * p;        // e x p: Cinv * known
        uint8_t* coef = folded + static_cast<size_t>(e) * p;         // e x k: [Cinv | folded]
        invertCauchy(x, y, e, inv);
        if (p > 0) {
            for (int t = 0; t < e; ++t)
                for (int s = 0; s < p; ++s) known[t * p + s] = gfInv(static_cast<uint8_t>(x[t] ^ present[s]));
            const uint8_t* knownRows[kMaxTotalShards];
            uint8_t* foldedRows[kMaxTotalShards];
            for (int t = 0; t < e; ++t) {
                knownRows[t] = known + t * p;
                foldedRows[t] = folded + t * p;
            }
            fns.dense(DenseRows{inv, e}, e, e, knownRows, foldedRows, static_cast<size_t>(p));
        }
        // Keep only the rows whose output is wanted.
        const uint8_t* inputs[kMaxTotalShards];
        for (int t = 0; t < e; ++t) inputs[t] = shards[k + parityUsed[t]];
        for (int s = 0; s < p; ++s) inputs[e + s] = shards[present[s]];
        uint8_t* rowsOut[kMaxTotalShards];
        int rows = 0;
        for (int t = 0; t < e; ++t) {
            uint8_t* dst = wantParity ? dataOut[t] : out[lost[t]];
            if (!dst) continue;
            std::memcpy(coef + rows * k, inv + t * e, static_cast<size_t>(e));
            if (p > 0) std::memcpy(coef + rows * k + e, folded + t * p, static_cast<size_t>(p));
            rowsOut[rows++] = dst;
        }
        fns.dense(DenseRows{coef, k}, rows, k, inputs, rowsOut, len);
    }

    if (wantParity) {
        const uint8_t* all[kMaxTotalShards];
        for (int i = 0; i < k; ++i) all[i] = shards[i];
        for (int t = 0; t < e; ++t) all[lost[t]] = dataOut[t];
        uint8_t coef[kMaxTotalShards * kMaxTotalShards / 4 + kMaxTotalShards];
        uint8_t* rowsOut[kMaxTotalShards];
        int rows = 0;
        for (int j = 0; j < m; ++j) {
            if (shards[k + j] || !out[k + j]) continue;
            for (int i = 0; i < k; ++i) coef[rows * k + i] = cauchyCoefficient(k, j, i);
            rowsOut[rows++] = out[k + j];
        }
        fns.dense(DenseRows{coef, k}, rows, k, all, rowsOut, len);
    }
    return true;
}

bool recoverDataShards(std::vector<std::vector<uint8_t>>& dataShards,
                       const std::vector<std::vector<uint8_t>>& parityShards, FecKernel kernel) {
    const int k = static_cast<int>(dataShards.size());
    const int m = static_cast<int>(parityShards.size());
    if (!shapeOk(k, m)) return false;

    // Shards that arrived short are padded to full size in a side buffer; the inputs stay as
    // they are.
    std::vector<std::array<uint8_t, kShardBytes>> padded;
    padded.reserve(static_cast<size_t>(k + m));
    std::array<const uint8_t*, kMaxTotalShards> shards{};
    auto view = [&](const std::vector<uint8_t>& shard) -> const uint8_t* {
        if (shard.empty()) return nullptr;
        if (shard.size() >= kShardBytes) return shard.data();
        auto& copy = padded.emplace_back();
        copy.fill(0);
        std::memcpy(copy.data(), shard.data(), shard.size());
        return copy.data();
    };
    int have = 0;
    for (int i = 0; i < k; ++i) have += (shards[i] = view(dataShards[i])) != nullptr;
    for (int j = 0; j < m; ++j) have += (shards[k + j] = view(parityShards[j])) != nullptr;
    if (have < k) return false;
    if (std::none_of(dataShards.begin(), dataShards.end(), [](const auto& s) { return s.empty(); })) return true;

    std::vector<std::vector<uint8_t>> rebuilt(static_cast<size_t>(k));
    std::array<uint8_t*, kMaxTotalShards> outs{};
    for (int i = 0; i < k; ++i)
        if (!shards[i]) {
            rebuilt[i].assign(kShardBytes, 0);
            outs[i] = rebuilt[i].data();
        }
    const size_t total = static_cast<size_t>(k + m);
    if (!decodeErasures(k, m, std::span(shards.data(), total), std::span(outs.data(), total), kShardBytes, kernel))
        return false;
    for (int i = 0; i < k; ++i)
        if (outs[i]) dataShards[i] = std::move(rebuilt[i]);
    return true;
}

// ---- Frame hash ---------------------------------------------------------------------------
uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t seed) {
    uint64_t h = seed;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= kFnvPrime;
    }
    return h;
}

}  // namespace quorvin::fec
