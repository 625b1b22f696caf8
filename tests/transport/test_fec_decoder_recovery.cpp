// Frame recovery of the FEC decoder on frames built by the real parity codec: assembly,
// Reed-Solomon erasure recovery, interleaved XOR groups and the GF(2^8) matrix inversion.
#include <gtest/gtest.h>

#include <random>

#include "test_fec_decoder_support.h"

namespace quorvin {
namespace {

using fectest::makeFrameOfShards;
using fectest::SentFrame;

// The frame as the decoder would hold it with the given shards lost.
FecPendingFrame pendingFrom(const SentFrame& f, const std::vector<int>& lostData, const std::vector<int>& lostParity) {
    // Dimensions, last-shard length and hash are taken from the sent frame, not parsed from its
    // headers. Fields not set here, such as scheme, width and isKeyframe, keep their defaults, so
    // a test that depends on one must set it itself.
    FecPendingFrame p;
    p.dataCount = f.k();
    p.parityCount = f.m();
    p.lastShardLen = fec::lastShardLength(f.bytes.size());
    p.hash = fec::fnv1a64(f.bytes);
    // Every shard gets a slot, and a lost one stays an empty vector. The received counters grow
    // only when a slot is filled, so counts and slots agree from the start.
    p.dataShards.resize(static_cast<size_t>(f.k()));
    p.parityShards.resize(static_cast<size_t>(f.m()));
    auto lost = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
    for (int i = 0; i < f.k(); ++i) {
        if (lost(lostData, i)) continue;
        // Slots hold payload only: the media header is cut off here, as it is for parity below.
        p.dataShards[i].assign(f.data[i].begin() + kMediaHeaderBytes, f.data[i].end());
        ++p.dataReceived;
    }
    for (int j = 0; j < f.m(); ++j) {
        if (lost(lostParity, j)) continue;
        p.parityShards[j].assign(f.parity[j].begin() + kMediaHeaderBytes, f.parity[j].end());
        ++p.parityReceived;
    }
    return p;
}

TEST(FecDecoderRecovery, ReedSolomonRebuildsLostDataShards) {
    struct Case {
        const char* name;
        int k, m;
        std::vector<int> lostData, lostParity;
        size_t lastLen;
    };
    // The 1:1 keyframe loses its 20 even data shards and its 20 odd parity shards, which leaves 20
    // + 20 = 40, exactly k. The widest case sits on the limit of 255 shards, 254 + 1.
    const Case cases[] = {
        {"k=1: the data shard equals parity 0", 1, 1, {0}, {}, 333},
        {"last data shard, cut back to its length", 10, 4, {9}, {}, 17},
        {"as many losses as parity", 10, 4, {0, 3, 5, 8}, {}, 1400},
        {"keyframe 1:1, half lost", 40, 40, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38},
         {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37, 39}, 900},
        {"widest protected frame", 254, 1, {100}, {}, 5},
    };
    for (const auto& c : cases) {
        SentFrame f = makeFrameOfShards(7, c.k, {.m = c.m}, c.lastLen);
        ASSERT_EQ(f.m(), c.m) << c.name;
        FecPendingFrame p = pendingFrom(f, c.lostData, c.lostParity);
        FinalizedFrame out;
        ASSERT_TRUE(FecDecoder::rsRecover(p, 7, out)) << c.name;
        EXPECT_EQ(out.data, f.bytes) << c.name;
        EXPECT_EQ(out.frameSeq, 7) << c.name;
        // Recovery also writes the rebuilt shards back into the pending frame and counts them, so
        // dataReceived climbs from k minus the losses to k.
        EXPECT_EQ(p.dataReceived, c.k) << c.name;
        // A rebuilt slot keeps the full shard width even when it is the last one. Only the
        // assembled output is cut: with k = 10 and a last length of 17 it has 9 * 1400 + 17 =
        // 12617 bytes.
        for (int i : c.lostData) EXPECT_EQ(p.dataShards[i].size(), fec::kShardBytes) << c.name;
    }
    SentFrame one = makeFrameOfShards(1, 1, {.m = 1}, 333);
    EXPECT_EQ(std::vector<uint8_t>(one.parity[0].begin() + kMediaHeaderBytes, one.parity[0].end()),
              std::vector<uint8_t>(one.data[0].begin() + kMediaHeaderBytes, one.data[0].end()));
}

TEST(FecDecoderRecovery, ReedSolomonUsesTheLowestParityShards) {
    SentFrame f = makeFrameOfShards(2, 10, {.m = 4});
    FecPendingFrame p = pendingFrom(f, {1, 6}, {});
    // Two losses need two parity shards, and 0 and 1 are intact. Drawing on shard 2 or 3 instead
    // would feed 0xEE bytes into the solution and the output would no longer match.
    std::fill(p.parityShards[2].begin(), p.parityShards[2].end(), 0xEE);  // never needed
    std::fill(p.parityShards[3].begin(), p.parityShards[3].end(), 0xEE);
    FinalizedFrame out;
    ASSERT_TRUE(FecDecoder::rsRecover(p, 2, out));
    EXPECT_EQ(out.data, f.bytes);
}

TEST(FecDecoderRecovery, ReedSolomonFailsWithoutTouchingTheFrame) {
    struct Case {
        const char* name;
        int k, m;
        std::vector<int> lostData, lostParity;
    };
    // Both cases leave nine shards where ten are needed: 5 data + 4 parity, then 7 data + 2
    // parity.
    const Case cases[] = {
        {"fewer than k shards", 10, 4, {0, 1, 2, 3, 4}, {}},
        {"k shards but one loss more than parity", 10, 4, {0, 1, 2}, {0, 1}},
    };
    for (const auto& c : cases) {
        SentFrame f = makeFrameOfShards(3, c.k, {.m = c.m});
        FecPendingFrame p = pendingFrom(f, c.lostData, c.lostParity);
        FinalizedFrame out;
        EXPECT_FALSE(FecDecoder::rsRecover(p, 3, out)) << c.name;
        // After a refusal the count and the empty slots must still describe the same losses, with
        // no half-rebuilt shard left behind.
        EXPECT_EQ(p.dataReceived, c.k - static_cast<int>(c.lostData.size())) << c.name;
        for (int i : c.lostData) EXPECT_FALSE(p.hasData(i)) << c.name;
    }
}

TEST(FecDecoderRecovery, NoReedSolomonBeyond255Shards) {
    // A header announcing k + m > 255 has no Cauchy code behind it, whatever the parity says.
    SentFrame f = makeFrameOfShards(4, 300, {.m = 0});
    FecPendingFrame p = pendingFrom(f, {5}, {});
    // By count alone this frame looks recoverable, with one loss against ten parity shards. The
    // refusal has to come from the width, 300 + 10 = 310.
    p.parityCount = 10;
    p.parityShards.assign(10, std::vector<uint8_t>(fec::kShardBytes, 1));
    p.parityReceived = 10;
    FinalizedFrame out;
    EXPECT_FALSE(FecDecoder::rsRecover(p, 4, out));
    EXPECT_FALSE(p.hasData(5));
}

TEST(FecDecoderRecovery, XorGroupsRecoverOneLossEach) {
    struct Case {
        const char* name;
        std::vector<int> lost;
        bool recovered;
        // A failed XOR pass may still change the frame. With {0, 1, 4} lost, group 0 lacks only
        // shard 0 and gets it back, while group 1 lacks both 1 and 4, which its single parity
        // shard cannot separate.
        std::vector<int> stillMissing;
    };
    // k = 7, m = 3: groups {0, 3, 6}, {1, 4}, {2, 5}.
    const Case cases[] = {
        {"one loss in each of two groups", {0, 1}, true, {}},
        {"two losses in one group", {0, 6}, false, {0, 6}},
        {"earlier groups stay repaired", {0, 1, 4}, false, {1, 4}},
    };
    for (const auto& c : cases) {
        SentFrame f = makeFrameOfShards(5, 7, {.m = 3, .scheme = 1}, 555);
        FecPendingFrame p = pendingFrom(f, c.lost, {});
        // The option above only shapes the sender's parity; the pending frame has to be told the
        // scheme separately.
        p.scheme = 1;
        FinalizedFrame out;
        EXPECT_EQ(FecDecoder::xorRecover(p, 5, out), c.recovered) << c.name;
        if (c.recovered) {
            EXPECT_EQ(out.data, f.bytes) << c.name;
        }
        std::vector<int> missing;
        for (int i = 0; i < 7; ++i) {
            if (!p.hasData(i)) missing.push_back(i);
        }
        EXPECT_EQ(missing, c.stillMissing) << c.name;
    }
}

TEST(FecDecoderRecovery, XorSchemeThroughTheDecoder) {
    platform::ScopedManualClock clock;
    fectest::RecordingDecoder r;
    SentFrame f = makeFrameOfShards(0, 7, {.keyframe = true, .m = 3, .scheme = 1});
    // Shards 2 and 3 belong to different groups (2 % 3 = 2, 3 % 3 = 0), so each group has one loss
    // to repair.
    r.feedExceptData(f, {2, 3});
    clock->advanceMs(81);
    r.dec.tick();
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.frames[0].fecRecovered);
    EXPECT_EQ(r.frames[0].data, f.bytes);
}

TEST(FecDecoderRecovery, AssemblyNeedsEveryDataShardAndKeepsTheHeaderFields) {
    SentFrame f = makeFrameOfShards(9, 3, {.keyframe = true, .m = 0}, 1400);
    FecPendingFrame p = pendingFrom(f, {}, {});
    // Values that differ from the defaults, so that a field not carried over to the output shows
    // up.
    p.width = 640;
    p.isKeyframe = true;
    p.encodeTimeMs = 12.5;
    FinalizedFrame out;
    ASSERT_TRUE(FecDecoder::assembleFrame(p, 9, out));
    EXPECT_EQ(out.data.size(), 3u * 1400u);
    EXPECT_EQ(out.data, f.bytes);
    EXPECT_EQ(out.width, 640);
    EXPECT_TRUE(out.isKeyframe);
    EXPECT_EQ(out.encodeTimeMs, 12.5);
    EXPECT_EQ(out.hash, fec::fnv1a64(f.bytes));
    // With m = 0 there is no parity to fall back on, and assembly must refuse a single gap.
    FecPendingFrame missing = pendingFrom(f, {1}, {});
    EXPECT_FALSE(FecDecoder::assembleFrame(missing, 9, out));
}

TEST(FecDecoderRecovery, MatrixInversion) {
    // A Cauchy submatrix is always invertible; M x M^-1 must be the identity.
    const int n = 12;
    std::vector<uint8_t> m(static_cast<size_t>(n * n));
    for (int r = 0; r < n; ++r) {
        // Row numbers 0, 3, ..., 33 and column numbers 0, 2, ..., 22 are all distinct; a repeated
        // one would make the matrix singular.
        for (int c = 0; c < n; ++c) m[r * n + c] = fec::cauchyCoefficient(40, r * 3, c * 2);
    }
    // Inversion works in place, so the original is kept for the product check.
    std::vector<uint8_t> inv = m;
    ASSERT_TRUE(FecDecoder::gfMatrixInvert(inv, n));
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            uint8_t sum = 0;
            // Addition in GF(2^8) is XOR, hence ^= to sum the products.
            for (int i = 0; i < n; ++i) sum ^= fec::gfMul(m[r * n + i], inv[i * n + c]);
            EXPECT_EQ(sum, r == c ? 1 : 0) << r << "," << c;
        }
    }
    // A zero on the diagonal needs a row swap.
    std::vector<uint8_t> swap = {0, 1, 1, 0};
    // This matrix is its own inverse, so the expected result equals the input.
    ASSERT_TRUE(FecDecoder::gfMatrixInvert(swap, 2));
    EXPECT_EQ(swap, (std::vector<uint8_t>{0, 1, 1, 0}));
    // Two equal rows: singular, left as it was.
    std::vector<uint8_t> singular = {3, 5, 7, 3, 5, 7, 1, 2, 3};
    const auto before = singular;
    // Subtracting one equal row from the other leaves a row of zeros and no pivot. The caller's
    // matrix must survive that failure unchanged.
    EXPECT_FALSE(FecDecoder::gfMatrixInvert(singular, 3));
    EXPECT_EQ(singular, before);
}

}  // namespace
}  // namespace quorvin
