// Reed-Solomon parity codec: field tables, parity-count rule, wire order, encode/decode
// agreement between kernels and with ISA-L, "any k of k+m rebuilds", and the frame hash.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/fec_codec.h"

namespace fec = quorvin::fec;
using fec::FecKernel;

namespace {

// Filters the kernel list by what fecKernelSupported says on this machine, so a test that loops
// over the result skips kernels the CPU can't run instead of crashing on them.
std::vector<FecKernel> supportedKernels() {
    std::vector<FecKernel> out;
    for (FecKernel k : {FecKernel::Reference, FecKernel::Fast, FecKernel::Avx2, FecKernel::Avx2Gfni,
                        FecKernel::Avx512Gfni})
        if (fec::fecKernelSupported(k)) out.push_back(k);
    return out;
}

// Takes one draw from the caller's generator for each byte. The generators have fixed seeds, so
// every run sees the same shards, but an added draw shifts all the shapes and data that come after
// it.
std::vector<std::vector<uint8_t>> randomShards(std::mt19937& rng, int count, size_t len) {
    std::vector<std::vector<uint8_t>> shards(static_cast<size_t>(count), std::vector<uint8_t>(len));
    for (auto& s : shards)
        for (auto& b : s) b = static_cast<uint8_t>(rng());
    return shards;
}

// The pointers borrow the shards' buffers: the shards must outlive them and must not be resized
// while they are in use.
template <class V>
std::vector<const uint8_t*> constPtrs(const V& shards) {
    std::vector<const uint8_t*> p;
    for (const auto& s : shards) p.push_back(s.data());
    return p;
}

template <class V>
std::vector<uint8_t*> ptrs(V& shards) {
    std::vector<uint8_t*> p;
    for (auto& s : shards) p.push_back(s.data());
    return p;
}

// Encodes `data` into m parity shards with the named kernel. A refused shape is recorded as a
// failure, but the buffers still come back, so the caller's own comparison runs as well.
std::vector<std::vector<uint8_t>> encode(const std::vector<std::vector<uint8_t>>& data, int m, size_t len,
                                         FecKernel kernel) {
    // The 0xEE fill stands in for stale memory: a kernel that adds into its output instead of
    // overwriting it gives wrong parity here.
    std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(m), std::vector<uint8_t>(len, 0xEE));
    auto in = constPtrs(data);
    auto out = ptrs(parity);
    EXPECT_TRUE(fec::encodeParity(in, out, len, kernel));
    return parity;
}

}  // namespace

TEST(GfTables, FieldConstructionAndArithmetic) {
    EXPECT_EQ(fec::GF_EXP[0], 1);
    EXPECT_EQ(fec::GF_EXP[1], 2);
    EXPECT_EQ(fec::GF_EXP[8], 0x1D);  // x^8 reduced by 0x11D
    EXPECT_EQ(fec::GF_EXP[255], 1);
    // The powers of 2 repeat every 255 entries: 511 and 256 both leave 1 when divided by 255, so
    // both entries hold 2.
    EXPECT_EQ(fec::GF_EXP[511], fec::GF_EXP[256]);
    // Zero has no logarithm. The table holds 0 there, which is also a logarithm of 1, so a product
    // with a zero factor can't be had by adding logs. The loop over x below starts at 1 for the
    // same reason.
    EXPECT_EQ(fec::GF_LOG[0], 0);
    // The table runs through the cycle twice, so the sum of two logs, at most 254 + 254 = 508, can
    // index it without a modulo.
    for (int i = 0; i < 510; ++i) EXPECT_EQ(fec::GF_EXP[i], fec::GF_EXP[i % 255]) << i;
    for (int x = 1; x < 256; ++x) {
        EXPECT_EQ(fec::GF_EXP[fec::GF_LOG[x]], x);
        EXPECT_EQ(fec::gfMul(static_cast<uint8_t>(x), fec::gfInv(static_cast<uint8_t>(x))), 1) << x;
        EXPECT_EQ(fec::GF_MUL[x][0], 0);
        EXPECT_EQ(fec::GF_MUL[0][x], 0);
        EXPECT_EQ(fec::GF_MUL[x][1], x);
    }
    // Carry-less multiply reduced by 0x11D as an independent check of the product table.
    auto slowMul = [](unsigned a, unsigned b) {
        unsigned r = 0;
        // Adds, by XOR, a copy of `a` shifted for each set bit of `b`. Two 8-bit factors give a
        // product of at most 15 bits.
        for (int i = 0; i < 8; ++i)
            if (b & (1u << i)) r ^= a << i;
        // Goes from the top bit down because clearing one bit can set lower ones, which later
        // rounds must still see. For 0x80 * 2 the product is 0x100; bit 8 is set, and XOR with
        // 0x11D leaves 0x1D.
        for (int i = 15; i >= 8; --i)
            if (r & (1u << i)) r ^= 0x11Du << (i - 8);
        return r;
    };
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; b += 7) ASSERT_EQ(fec::GF_MUL[a][b], slowMul(a, b)) << a << "*" << b;
}

TEST(GfTables, CauchyMatrixMatchesIsal) {
    // ISA-L's Cauchy generator uses the same field and labels: rows k..k+m-1, 1/(row ^ col).
    for (auto [k, m] : {std::pair{1, 1}, std::pair{12, 4}, std::pair{200, 55}, std::pair{127, 127}}) {
        // The matrix has k + m rows of k coefficients, row after row. The first k rows are the
        // identity, so parity row j starts at (k + j) * k.
        std::vector<uint8_t> a(static_cast<size_t>(k + m) * k);
        gf_gen_cauchy1_matrix(a.data(), k + m, k);
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < k; ++i)
                ASSERT_EQ(fec::cauchyCoefficient(k, j, i), a[static_cast<size_t>(k + j) * k + i]) << k << "," << j << "," << i;
    }
    EXPECT_EQ(fec::cauchyCoefficient(1, 0, 0), 1);  // k = 1: the parity shard equals the data shard
}

TEST(ParityRule, RatioAtEveryPercentBoundary) {
    struct Case {
        int pct;
        int ratio;
    };
    // Each ratio is tested on both sides of its boundary: 50 still gives one parity shard per 2
    // data shards, while 49 already gives one per 3. A percentage below zero falls into the last
    // class.
    for (Case c : {Case{100, 2}, Case{50, 2}, Case{49, 3}, Case{33, 3}, Case{32, 4}, Case{25, 4}, Case{24, 7},
                   Case{15, 7}, Case{14, 10}, Case{0, 10}, Case{-5, 10}}) {
        EXPECT_EQ(fec::parityRatio(c.pct, false), c.ratio) << c.pct;
        // Either flag alone forces one parity shard per data shard, whatever the percentage.
        EXPECT_EQ(fec::parityRatio(c.pct, true), 1) << c.pct;
        EXPECT_EQ(fec::parityRatio(c.pct, false, true), 1) << c.pct;
    }
}

TEST(ParityRule, CountTable) {
    struct Case {
        int k;
        int pct;
        bool key;
        int m;
    };
    // The count is k divided by the ratio, rounded up, then raised to 2 when k is at least 2, then
    // cut to 255 - k. So k = 21 at 10% gives ceil(21 / 10) = 3, and k = 3 gives 1, raised to 2.
    // With k = 254 the cut comes last and leaves 1.
    const Case cases[] = {
        {1, 100, false, 1}, {1, 33, false, 1}, {1, 10, false, 1}, {1, 0, true, 1},  // one shard: one parity
        {2, 10, false, 2},  {2, 50, false, 2}, {2, 0, true, 2},                     // raised to 2
        {3, 10, false, 2},  {21, 10, false, 3}, {20, 14, false, 2}, {21, 15, false, 3},
        {10, 50, false, 5}, {10, 49, false, 4}, {10, 33, false, 4}, {10, 32, false, 3},
        {10, 25, false, 3}, {10, 24, false, 2}, {12, 33, false, 4},
        {100, 33, true, 100},  // keyframe 1:1
        {127, 0, true, 127},   {128, 0, true, 127},
        {200, 0, true, 55},    // cut to k + m = 255
        {200, 50, false, 55},  {170, 50, false, 85},
        {254, 50, false, 1},   {254, 0, true, 1},  {254, 10, false, 1},
        {255, 50, true, 0},    {255, 10, false, 0}, {1000, 50, true, 0},  // oversize: no parity
        {0, 50, true, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fec::parityCount(c.k, c.pct, c.key), c.m) << "k=" << c.k << " pct=" << c.pct << " key=" << c.key;
    // 254 is the largest k that leaves room for a parity shard. The lower bound takes the smaller
    // of the minimum and 255 - k, since the cut to 255 wins over the minimum.
    for (int k = 1; k < 255; ++k)
        for (int r : {1, 2, 3, 4, 7, 10}) {
            const int m = fec::parityCountForRatio(k, r);
            EXPECT_GE(m, std::min(k >= 2 ? 2 : 1, 255 - k)) << k << "/" << r;
            EXPECT_LE(k + m, 255);
        }
}

TEST(FrameGeometry, ShardCountAndLastShardLength) {
    // Only an empty frame has a last shard of length 0. An exact multiple of 1400 must report
    // 1400, though its remainder is 0.
    EXPECT_EQ(fec::dataShardCount(0), 0u);
    EXPECT_EQ(fec::lastShardLength(0), 0);
    EXPECT_EQ(fec::dataShardCount(1), 1u);
    EXPECT_EQ(fec::lastShardLength(1), 1);
    EXPECT_EQ(fec::dataShardCount(1400), 1u);
    EXPECT_EQ(fec::lastShardLength(1400), 1400);  // full, not 0
    EXPECT_EQ(fec::dataShardCount(1401), 2u);
    EXPECT_EQ(fec::lastShardLength(1401), 1);
    EXPECT_EQ(fec::dataShardCount(1400 * 7), 7u);
    EXPECT_EQ(fec::lastShardLength(1400 * 7), 1400);
}

TEST(WireOrder, InterleavesParityAfterEachGroup) {
    auto render = [](int k, int m) {
        std::string s;
        for (auto w : fec::shardWireOrder(k, m)) {
            s += w.parity ? 'P' : 'D';
            s += std::to_string(w.index);
            s += ' ';
        }
        // Calling pop_back on an empty string is undefined, and the 0 + 0 shape renders to one.
        if (!s.empty()) s.pop_back();
        return s;
    };
    // A group is k / m data shards, rounded up: 10 / 4 gives 3, so a parity shard follows every
    // third data shard and the last group holds D9 alone.
    EXPECT_EQ(render(10, 4), "D0 D1 D2 P0 D3 D4 D5 P1 D6 D7 D8 P2 D9 P3");
    EXPECT_EQ(render(3, 3), "D0 P0 D1 P1 D2 P2");
    EXPECT_EQ(render(3, 2), "D0 D1 P0 D2 P1");
    EXPECT_EQ(render(1, 1), "D0 P0");
    EXPECT_EQ(render(4, 0), "D0 D1 D2 D3");
    EXPECT_EQ(render(0, 0), "");
    for (auto [k, m] : {std::pair{200, 55}, std::pair{254, 1}, std::pair{127, 127}, std::pair{12, 4}}) {
        auto order = fec::shardWireOrder(k, m);
        ASSERT_EQ(order.size(), static_cast<size_t>(k + m));
        int d = 0, p = 0;
        // Each kind must count up from 0 without a gap. With the totals checked below, this proves
        // that every shard is sent exactly once.
        for (auto w : order) EXPECT_EQ(w.index, w.parity ? p++ : d++);
        EXPECT_EQ(d, k);
        EXPECT_EQ(p, m);
    }
}

TEST(Encode, EveryKernelMatchesReferenceAndIsal) {
    std::mt19937 rng(1234);
    const auto kernels = supportedKernels();
    // Without this an empty list would let the kernel loop below pass with nothing compared.
    ASSERT_FALSE(kernels.empty());
    // The odd lengths 1, 31, 33 and 97 are not multiples of a 32-byte vector, so they exercise the
    // bytes left over after whole vectors.
    std::vector<std::tuple<int, int, size_t>> shapes = {{1, 1, 1400},   {12, 4, 1400},  {100, 20, 1400},
                                                        {254, 1, 1400}, {127, 127, 64}, {200, 55, 97},
                                                        {3, 2, 1},      {5, 13, 31},    {5, 13, 33}};
    for (int n = 0; n < 24; ++n) {
        const int k = 1 + static_cast<int>(rng() % 254);
        // Keeps k + m within 255. At k = 254 the modulus is 1, so m is 1.
        const int m = 1 + static_cast<int>(rng() % static_cast<unsigned>(255 - k));
        shapes.emplace_back(k, m, 1 + rng() % 1500);
    }
    for (auto [k, m, len] : shapes) {
        const auto data = randomShards(rng, k, len);
        const auto reference = encode(data, m, len, FecKernel::Reference);
        for (FecKernel kernel : kernels)
            ASSERT_EQ(encode(data, m, len, kernel), reference)
                << fec::fecKernelName(kernel) << " k=" << k << " m=" << m << " len=" << len;

        // ISA-L multiplying by the same Cauchy rows is an independent implementation.
        std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
        gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
        // ISA-L expands each coefficient into 32 bytes of lookup tables, for k * m coefficients in
        // all.
        std::vector<uint8_t> tables(static_cast<size_t>(32) * k * m);
        // Skips the k identity rows: only the parity rows are expanded.
        ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables.data());
        std::vector<std::vector<uint8_t>> isal(static_cast<size_t>(m), std::vector<uint8_t>(len));
        auto in = constPtrs(data);
        auto out = ptrs(isal);
        // ISA-L declares its source pointers without const but only reads through them, so the
        // cast does not let the data change.
        ec_encode_data(static_cast<int>(len), k, m, tables.data(), const_cast<uint8_t**>(in.data()), out.data());
        ASSERT_EQ(isal, reference) << "k=" << k << " m=" << m << " len=" << len;
    }
}

TEST(Encode, RejectsOutOfRangeShapes) {
    std::vector<uint8_t> buf(16);
    // All 200 data pointers share one buffer, which is enough because the shards are only read.
    // The parity shards are written, so each gets its own 16 bytes.
    std::vector<const uint8_t*> data(200, buf.data());
    std::vector<uint8_t> pbuf(16 * 56);
    std::vector<uint8_t*> parity;
    for (int j = 0; j < 56; ++j) parity.push_back(pbuf.data() + 16 * j);
    EXPECT_FALSE(fec::encodeParity(data, parity, 16));  // 200 + 56 > 255
    EXPECT_FALSE(fec::encodeParity({}, std::span(parity.data(), 1), 16));
    // The same buffers with one parity shard fewer reach 200 + 55 = 255 and pass, so it was the
    // shape that was refused above.
    EXPECT_TRUE(fec::encodeParity(data, std::span(parity.data(), 55), 16));
    EXPECT_TRUE(fec::encodeFrameParity({}, 1).empty());
    // Exactly 200 full shards, so 56 parity shards would exceed 255. encodeFrameParity reports a
    // refusal as an empty result.
    std::vector<uint8_t> frame(1400 * 200);
    EXPECT_TRUE(fec::encodeFrameParity(frame, 56).empty());
    EXPECT_TRUE(fec::encodeFrameParity(frame, 0).empty());
}

TEST(Encode, FrameParityZeroPadsTheLastShard) {
    std::mt19937 rng(7);
    // One byte, one full shard, one byte into a second shard, and a fifth shard three bytes short.
    for (size_t bytes : {size_t{1}, size_t{1400}, size_t{1401}, size_t{5 * 1400 - 3}}) {
        std::vector<uint8_t> frame(bytes);
        for (auto& b : frame) b = static_cast<uint8_t>(rng());
        const size_t k = fec::dataShardCount(bytes);
        const int m = fec::parityCount(static_cast<int>(k), 33, false);
        // Starting from zeroed shards, the copy below leaves the padding in the last one. The
        // expected parity is computed over that padding.
        std::vector<std::vector<uint8_t>> shards(k, std::vector<uint8_t>(fec::kShardBytes, 0));
        for (size_t i = 0; i < bytes; ++i) shards[i / 1400][i % 1400] = frame[i];
        const auto expected = encode(shards, m, fec::kShardBytes, FecKernel::Reference);
        const auto parity = fec::encodeFrameParity(frame, m);
        ASSERT_EQ(parity.size(), static_cast<size_t>(m) * fec::kShardBytes);
        // The parity shards lie back to back in one buffer, shard j at j * 1400.
        for (int j = 0; j < m; ++j)
            EXPECT_TRUE(std::equal(expected[j].begin(), expected[j].end(), parity.begin() + j * 1400)) << bytes;
    }
}

// Drops random subsets of shards and rebuilds every lost one, data and parity, from the rest.
TEST(Decode, AnyKOfKPlusMRebuildsEveryShard) {
    std::mt19937 rng(99);
    std::vector<std::pair<int, int>> shapes = {{1, 1},     {2, 2},    {3, 2},    {12, 4},  {36, 12},
                                               {100, 20},  {127, 127}, {200, 55}, {254, 1}, {10, 245}};
    for (int n = 0; n < 12; ++n) {
        const int k = 1 + static_cast<int>(rng() % 254);
        shapes.emplace_back(k, 1 + static_cast<int>(rng() % static_cast<unsigned>(255 - k)));
    }
    const auto kernels = supportedKernels();
    for (auto [k, m] : shapes) {
        const size_t len = (rng() % 2) ? fec::kShardBytes : 1 + rng() % 200;
        const auto data = randomShards(rng, k, len);
        const auto parity = encode(data, m, len, FecKernel::Reference);
        // Data shards come first, then parity. decodeErasures numbers its inputs and outputs the
        // same way, so `s` means the same shard in all the arrays.
        std::vector<std::vector<uint8_t>> all = data;
        all.insert(all.end(), parity.begin(), parity.end());
        for (int trial = 0; trial < 4; ++trial) {
            // Keep exactly k shards (trial 0: the data shards only is the trivial case; trial 1:
            // as many parity shards as possible; others random).
            std::vector<int> order(static_cast<size_t>(k + m));
            std::iota(order.begin(), order.end(), 0);
            // The first k entries of `order` are kept. Reversed, 12 + 4 keeps shards 15 down to 4:
            // all four parity shards and data 4 to 11, so data 0 to 3 must be rebuilt.
            if (trial == 1) std::reverse(order.begin(), order.end());
            if (trial >= 2) std::shuffle(order.begin(), order.end(), rng);
            std::vector<bool> keep(static_cast<size_t>(k + m), false);
            for (int t = 0; t < k; ++t) keep[order[t]] = true;
            for (FecKernel kernel : kernels) {
                // A null input marks a lost shard, and a non-null output asks for that shard to be
                // rebuilt. Each shard here has exactly one of the two.
                std::vector<const uint8_t*> in(static_cast<size_t>(k + m), nullptr);
                std::vector<std::vector<uint8_t>> rebuilt(static_cast<size_t>(k + m));
                std::vector<uint8_t*> out(static_cast<size_t>(k + m), nullptr);
                for (int s = 0; s < k + m; ++s) {
                    if (keep[s]) {
                        in[s] = all[s].data();
                    } else {
                        // The fill differs from zero, so a shard the decoder left untouched does
                        // not pass for a rebuilt one of zeros.
                        rebuilt[s].assign(len, 0x5A);
                        out[s] = rebuilt[s].data();
                    }
                }
                ASSERT_TRUE(fec::decodeErasures(k, m, in, out, len, kernel));
                for (int s = 0; s < k + m; ++s) {
                    if (keep[s]) continue;
                    ASSERT_EQ(rebuilt[s], all[s]) << fec::fecKernelName(kernel) << " k=" << k << " m=" << m
                                                  << " trial=" << trial << " shard=" << s;
                }
            }
        }
        // One shard fewer than k is not enough, and nothing is written.
        if (k + m > 1) {
            // Offers data shards 1 to k - 1 and asks for shard 0. With k = 1 nothing is offered at
            // all.
            std::vector<const uint8_t*> in(static_cast<size_t>(k + m), nullptr);
            for (int s = 1; s < k; ++s) in[s] = all[s].data();
            std::vector<uint8_t> sink(len, 0x33);
            std::vector<uint8_t*> out(static_cast<size_t>(k + m), nullptr);
            out[0] = sink.data();
            EXPECT_FALSE(fec::decodeErasures(k, m, in, out, len));
            EXPECT_TRUE(std::all_of(sink.begin(), sink.end(), [](uint8_t b) { return b == 0x33; }));
        }
    }
}

TEST(Decode, RejectsBadShapes) {
    std::vector<const uint8_t*> in(3, nullptr);
    std::vector<uint8_t*> out(3, nullptr);
    // Here k + m matches the span size, so the refusal can only come from k being 0.
    EXPECT_FALSE(fec::decodeErasures(0, 3, in, out, 10));
    EXPECT_FALSE(fec::decodeErasures(2, 2, in, out, 10));  // spans sized for k + m = 3
    EXPECT_FALSE(fec::decodeErasures(200, 56, in, out, 10));
}

TEST(RecoverDataShards, FillsLostDataFromShortAndFullShards) {
    std::mt19937 rng(5);
    const int k = 9, m = 3;
    auto data = randomShards(rng, k, fec::kShardBytes);
    std::fill(data[k - 1].begin() + 100, data[k - 1].end(), 0);  // last shard holds 100 frame bytes
    const auto parity = encode(data, m, fec::kShardBytes, FecKernel::Reference);

    // An empty vector marks a lost shard. Seven data shards and two parity shards remain below,
    // exactly the k = 9 needed.
    auto received = data;
    received[0].clear();
    received[4].clear();
    received[k - 1].resize(100);  // a last shard that arrived short counts as zero-padded
    auto parityRx = parity;
    parityRx[0].clear();
    ASSERT_TRUE(fec::recoverDataShards(received, parityRx));
    EXPECT_EQ(received[0], data[0]);
    EXPECT_EQ(received[4], data[4]);
    EXPECT_EQ(received[k - 1].size(), 100u);  // present shards are left as they came

    // A lost last shard comes back full length with its zero padding.
    auto lostLast = data;
    // The frame's length is not passed in, so the rebuilt shard can only come back at full size.
    lostLast[k - 1].clear();
    ASSERT_TRUE(fec::recoverDataShards(lostLast, parity));
    EXPECT_EQ(lostLast[k - 1], data[k - 1]);

    // Three lost data shards and two parity shards: fails and changes nothing.
    auto tooFew = data;
    tooFew[1].clear();
    tooFew[2].clear();
    tooFew[3].clear();
    auto twoParity = parity;
    twoParity[2].clear();
    // Six data shards and two parity shards make eight, one short of k. The copy shows that the
    // failed call left even the empty slots alone.
    const auto before = tooFew;
    EXPECT_FALSE(fec::recoverDataShards(tooFew, twoParity));
    EXPECT_EQ(tooFew, before);
}

TEST(RecoverDataShards, SingleShardFrameEqualsItsParity) {
    // The only data shard is empty, hence lost. Its coefficient is 1, so rebuilding it amounts to
    // copying the parity shard.
    std::vector<std::vector<uint8_t>> data(1);
    std::vector<std::vector<uint8_t>> parity = {std::vector<uint8_t>(fec::kShardBytes)};
    for (size_t i = 0; i < fec::kShardBytes; ++i) parity[0][i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(fec::recoverDataShards(data, parity));
    EXPECT_EQ(data[0], parity[0]);
}

// Sender threads and the receive thread use the codec at the same time; each keeps its own
// scratch, so concurrent calls of different shapes must not disturb each other.
TEST(Encode, ConcurrentCallsOfDifferentShapesAgree) {
    // `ok` needs no atomic: one thread writes it while running, and the main thread reads it only
    // after the join.
    struct Job {
        int k, m;
        std::vector<std::vector<uint8_t>> data, expected;
        bool ok = true;
    };
    std::mt19937 rng(11);
    std::vector<Job> jobs;
    for (auto [k, m] : {std::pair{100, 20}, std::pair{3, 2}, std::pair{127, 127}, std::pair{40, 14}}) {
        Job job{k, m, randomShards(rng, k, fec::kShardBytes), {}};
        job.expected = encode(job.data, m, fec::kShardBytes, FecKernel::Reference);
        jobs.push_back(std::move(job));
    }
    // The threads hold references into `jobs`, so the vector must be complete before the first one
    // starts and must not grow afterwards.
    std::vector<std::thread> threads;
    for (auto& job : jobs)
        threads.emplace_back([&job] {
            for (int n = 0; n < 20 && job.ok; ++n) {
                std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(job.m), std::vector<uint8_t>(fec::kShardBytes));
                auto in = constPtrs(job.data);
                auto out = ptrs(parity);
                // Encodes with the kernel the codec picks by default and compares with the
                // Reference parity computed before the threads started.
                job.ok = fec::encodeParity(in, out, fec::kShardBytes) && parity == job.expected;
                auto lost = job.data;
                lost[0].clear();
                // The leading `job.ok &&` keeps an encode failure from being overwritten by a good
                // rebuild.
                job.ok = job.ok && fec::recoverDataShards(lost, job.expected) && lost[0] == job.data[0];
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& job : jobs) EXPECT_TRUE(job.ok) << job.k << "+" << job.m;
}

TEST(FrameHash, Fnv1a64Vectors) {
    auto hash = [](std::string_view s) {
        return fec::fnv1a64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    // With no bytes to mix in, the result is the FNV-1a starting value itself.
    EXPECT_EQ(hash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(hash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(hash("foobar"), 0x85944171f73967e8ULL);
    const std::string_view s = "foobar";
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // The second argument carries on from an earlier hash, so "foo" and then "bar" gives the hash
    // of "foobar". A frame can thus be hashed in pieces, as long as they come in order.
    EXPECT_EQ(fec::fnv1a64(bytes.subspan(3), fec::fnv1a64(bytes.first(3))), hash("foobar"));
    std::vector<uint8_t> frame(3000, 0);
    const uint64_t h = fec::fnv1a64(frame);
    // This holds for any single changed byte: each step is an XOR and a multiplication by an odd
    // number, which keeps two different states different to the end.
    frame[1777] ^= 0x10;  // one flipped bit changes the hash
    EXPECT_NE(fec::fnv1a64(frame), h);
}
