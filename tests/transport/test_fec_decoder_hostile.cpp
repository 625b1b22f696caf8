// The FEC decoder against input no honest sender writes, and against numbering that jumps: a
// flood of crafted failing frames, parity that can never be used, forged or restarted sequence
// numbers, and keyframes that arrive behind frames already delivered.
#include <gtest/gtest.h>

#include "test_fec_decoder_support.h"

namespace quorvin {
namespace {

using fectest::Datagram;
using fectest::makeFrameOfShards;
using fectest::RecordingDecoder;
using fectest::SentFrame;
using platform::ScopedManualClock;

const fectest::FrameOptions kKey{.keyframe = true};

// A datagram announcing the largest frame the header allows, carrying only its last data shard:
// every one opens a frame that fails and waits for retransmission.
Datagram craftedHugeShard(uint16_t seq) {
    MediaPacketHeader h;
    h.k = 1024;
    h.m = 1024;
    h.index = 1023;
    h.lastShardLen = 1;
    h.frameSeq = seq;
    return fectest::toDatagram(h, std::vector<uint8_t>(1400, 3));
}

// ---- The retransmission set ----------------------------------------------------------------

TEST(FecDecoderHostile, CraftedFailingFramesKeepTheRetransmissionSetBounded) {
    ScopedManualClock clock;
    RecordingDecoder r;
    // 18 000 datagrams a second, ticked as the owner would.
    constexpr int kDatagrams = 5'000;
    size_t peakCount = 0, peakBytes = 0, nacks = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        r.feed(craftedHugeShard(static_cast<uint16_t>(i)));
        if (i % 18 == 17) clock->advanceMs(1);
        if (i % 16 == 15) r.dec.tick();
        peakCount = std::max(peakCount, r.dec.nackPendingCount());
        peakBytes = std::max(peakBytes, r.dec.nackPendingBytes());
        nacks += r.nacks.size();
        r.nacks.clear();  // the recorder would otherwise hold every request
    }
    EXPECT_EQ(peakCount, fec_deadlines::kMaxNackPending);
    EXPECT_LE(peakBytes, fec_deadlines::kMaxNackPendingBytes);
    // Each crafted frame costs one request, and none is asked for again before it is dropped.
    EXPECT_LE(nacks, static_cast<size_t>(kDatagrams));
    const FecDecoderStatistics s = r.dec.takeStatistics();
    EXPECT_GT(s.nackDropped, static_cast<uint32_t>(kDatagrams / 2));
    // The oldest go first: the newest failures are held (behind the frames still under assembly).
    EXPECT_FALSE(r.dec.isNackPending(0));
    EXPECT_TRUE(r.dec.isNackPending(kDatagrams - 1 - fec_deadlines::kMaxPending));
    EXPECT_FALSE(r.dec.isNackPending(kDatagrams - 1 - fec_deadlines::kMaxPending - fec_deadlines::kMaxNackPending));

    r.dec.reset();
    EXPECT_EQ(r.dec.nackPendingCount(), 0u);
    EXPECT_EQ(r.dec.nackPendingBytes(), 0u);
}

TEST(FecDecoderHostile, LargeFramesAwaitingRetransmissionAreBoundedByBytes) {
    ScopedManualClock clock;
    RecordingDecoder r;
    // Frames of 1000 shards, each short of its first data shard (about 1.4 MB), 160 ms apart:
    // each is closed when the next one opens (past the distress age limit), and without a tick
    // none is retried or given up.
    constexpr int kFrames = 16;
    for (int n = 0; n <= kFrames; ++n) {
        SentFrame f = makeFrameOfShards(static_cast<uint16_t>(n), 1000, {.m = 0});
        for (int i = 1; i < f.k(); ++i) r.feed(f.data[i]);
        clock->advanceMs(160);
        if (n == 0) continue;
        ASSERT_TRUE(r.dec.isNackPending(n - 1)) << n;  // the newest always gets its round
        EXPECT_LE(r.dec.nackPendingBytes(), fec_deadlines::kMaxNackPendingBytes) << n;
    }
    EXPECT_LT(r.dec.nackPendingCount(), static_cast<size_t>(kFrames));
    EXPECT_GT(r.dec.takeStatistics().nackDropped, 0u);

    // A retransmission completing the newest frame still delivers it and releases its bytes.
    const size_t before = r.dec.nackPendingBytes();
    r.feed(makeFrameOfShards(kFrames - 1, 1000, {.m = 0}).data[0]);
    EXPECT_FALSE(r.dec.isNackPending(kFrames - 1));
    EXPECT_LT(r.dec.nackPendingBytes(), before);
}

// ---- Parity that can never be used ---------------------------------------------------------

TEST(FecDecoderHostile, ParityOfFramesBeyond255ShardsIsDroppedOnArrival) {
    ScopedManualClock clock;
    RecordingDecoder r;
    SentFrame f = makeFrameOfShards(3, 200, {.m = 0});
    MediaPacketHeader ph = *parseMediaHeader(f.data[0]);
    ph.m = 100;
    ph.flags = kMediaFlagParity;
    auto parity = [&](uint16_t j) {
        ph.index = j;
        return fectest::toDatagram(ph, std::vector<uint8_t>(1400, 9));
    };
    // Parity alone does not even open the frame.
    r.feed(parity(0));
    EXPECT_FALSE(r.dec.isPending(3));

    for (int i = 1; i < f.k(); ++i) r.feed(f.data[i]);
    for (uint16_t j = 0; j < 100; ++j) r.feed(parity(j));
    clock->advanceMs(500);
    r.dec.tick();
    ASSERT_TRUE(r.dec.isNackPending(3));
    // What it holds is its 199 data shards and their slot list: none of the 100 parity shards.
    EXPECT_GE(r.dec.nackPendingBytes(), 199u * fec::kShardBytes);
    EXPECT_LT(r.dec.nackPendingBytes(), 210u * fec::kShardBytes);
    ASSERT_FALSE(r.nacks.empty());
    EXPECT_EQ(r.nacks.back().dataIndices, std::vector<int32_t>{0});
    EXPECT_TRUE(r.nacks.back().fecIndices.empty());
}

// ---- Sequence jumps and keyframes ----------------------------------------------------------

TEST(FecDecoderHostile, ForgedFarKeyframeCostsOneKeyframeRequest) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    for (uint16_t s = 1; s <= 5; ++s) r.feedAll(makeFrameOfShards(s, 1));
    ASSERT_EQ(r.frames.size(), 6u);

    // One forged one-shard keyframe half the number space ahead.
    r.feedAll(makeFrameOfShards(5 + 32767, 1, kKey));
    // The genuine stream goes on: its next frame is a restart back to it, which asks for a
    // keyframe, and the keyframe repairs the stream.
    r.feedAll(makeFrameOfShards(6, 1));
    EXPECT_GE(r.keyframeRequests, 1);
    r.feedAll(makeFrameOfShards(7, 1, kKey));
    r.feedAll(makeFrameOfShards(8, 1));
    r.feedAll(makeFrameOfShards(9, 1));
    const std::vector<uint16_t> seqs = r.deliveredSeqs();
    ASSERT_GE(seqs.size(), 3u);
    EXPECT_EQ(std::vector<uint16_t>(seqs.end() - 3, seqs.end()), (std::vector<uint16_t>{7, 8, 9}));
    EXPECT_FALSE(r.dec.refChainBroken());
    EXPECT_GE(r.dec.takeStatistics().restarts, 1u);
}

TEST(FecDecoderHostile, JumpsBeyondTheReorderWindowRestartTheStream) {
    struct Case {
        const char* name;
        uint16_t last;        // the stream runs 0..last
        uint16_t next;        // the first number after the jump
        bool nextIsKeyframe;  // a restarted sender opens with one
    };
    const Case cases[] = {
        {"numbering restarts at 0 with a keyframe", 1000, 0, true},
        {"numbering restarts at 0 far behind", 5000, 0, false},
        {"forward past the window", 100, 300, false},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        r.feedAll(makeFrameOfShards(0, 1, kKey));
        for (uint16_t s = 1; s <= c.last; ++s) r.feedAll(makeFrameOfShards(s, 1));
        ASSERT_EQ(r.frames.size(), static_cast<size_t>(c.last) + 1) << c.name;
        r.frames.clear();
        const int requestsBefore = r.keyframeRequests;

        r.feedAll(makeFrameOfShards(c.next, 1, {.keyframe = c.nextIsKeyframe}));
        EXPECT_EQ(r.keyframeRequests, requestsBefore + 1) << c.name;
        EXPECT_EQ(r.dec.takeStatistics().restarts, 1u) << c.name;
        EXPECT_EQ(r.dec.unwrapBase(), c.next) << c.name;
        // A keyframe (the restart's own, or the one asked for) restarts delivery.
        uint16_t s = c.next;
        if (!c.nextIsKeyframe) r.feedAll(makeFrameOfShards(++s, 1, kKey));
        r.feedAll(makeFrameOfShards(static_cast<uint16_t>(s + 1), 1));
        r.feedAll(makeFrameOfShards(static_cast<uint16_t>(s + 2), 1));
        EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{s, static_cast<uint16_t>(s + 1), static_cast<uint16_t>(s + 2)}))
            << c.name;
    }
}

TEST(FecDecoderHostile, LateDatagramsWithinTheRetransmissionHorizonAreNoRestart) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    for (uint16_t s = 1; s <= 300; ++s) r.feedAll(makeFrameOfShards(s, 1));
    // A P-frame 200 frames late, and a keyframe datagram within the window.
    r.feedAll(makeFrameOfShards(100, 1));
    r.feedAll(makeFrameOfShards(290, 1, kKey));
    EXPECT_EQ(r.dec.takeStatistics().restarts, 0u);
    EXPECT_EQ(r.keyframeRequests, 0);
    EXPECT_EQ(r.frames.size(), 301u);
    r.feedAll(makeFrameOfShards(301, 1));
    EXPECT_EQ(r.frames.back().frameSeq, 301);
}

TEST(FecDecoderHostile, KeyframeBehindTheLastDeliveredFrameIsDeliveredOnce) {
    ScopedManualClock clock;
    RecordingDecoder r;
    // The keyframe that opens the stream is overtaken by its first P-frame.
    SentFrame k0 = makeFrameOfShards(0, 3, {.keyframe = true, .m = 0});
    r.feed(k0.data[1]);
    r.feed(k0.data[2]);
    r.feedAll(makeFrameOfShards(1, 1));
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{1}));
    r.feed(k0.data[0]);
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{1, 0}));
    EXPECT_TRUE(r.frames.back().isKeyframe);
    EXPECT_EQ(r.frames.back().data, k0.bytes);
    EXPECT_EQ(r.dec.lastDeliveredSeq(), 1u);  // the order of the stream is unchanged

    // The stream goes on after its head; the keyframe never leaves twice.
    r.feedAll(makeFrameOfShards(2, 1));
    r.feed(k0.data[0]);
    r.feedAll(makeFrameOfShards(3, 1));
    EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{1, 0, 2, 3}));
    EXPECT_TRUE(r.breaks.empty());
    EXPECT_TRUE(r.nacks.empty());
}

}  // namespace
}  // namespace quorvin
