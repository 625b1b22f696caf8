// Scripted FEC decoder runs on a manual clock: intake and unwrapping, delivery in order through
// reordering, duplicates and losses, repair holds, retransmission timing, keyframe requests and
// the recovery keyframe candidate.
#include <gtest/gtest.h>

#include <random>

#include "test_fec_decoder_support.h"

namespace quorvin {
namespace {

using fectest::Datagram;
using fectest::FrameOptions;
using fectest::makeFrame;
using fectest::makeFrameOfShards;
using fectest::RecordingDecoder;
using fectest::SentFrame;
using platform::ScopedManualClock;

// Only the keyframe flag is set, so the other options keep their defaults. Most scripts open with
// such a frame so that the chain has a delivered start and the next expected sequence is known.
const FrameOptions kKey{.keyframe = true};

// Reads the same clock that ScopedManualClock drives, so a deadline minus this value is an exact
// number of milliseconds and moves only when a test advances the clock.
int64_t steadyNow() { return platform::clock().steadyMs(); }

// ---- Intake -------------------------------------------------------------------------------

TEST(FecDecoderIntake, HeaderChecksDropBadCountsAndOversizeLastShard) {
    struct Case {
        const char* name;
        uint16_t k, m, lastShardLen;
        bool admitted;
    };
    // Each limit is probed from both sides: k of 1024 passes and 1025 fails, and a last shard of
    // 1400 bytes passes and 1401 fails. The admitted rows have k above 1, so the single shard fed
    // cannot complete the frame and it stays visible in pendingCount.
    const Case cases[] = {
        {"k=0", 0, 0, 100, false},          {"k=1025", 1025, 0, 100, false}, {"m=1025", 10, 1025, 100, false},
        {"k=m=1024", 1024, 1024, 100, true}, {"last=1400", 2, 0, 1400, true}, {"last=1401", 2, 0, 1401, false},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        MediaPacketHeader h;
        h.k = c.k;
        h.m = c.m;
        h.lastShardLen = c.lastShardLen;
        h.frameSeq = 5;
        h.index = 0;
        r.feed(fectest::toDatagram(h, std::vector<uint8_t>(10, 1)));
        EXPECT_EQ(r.dec.pendingCount(), c.admitted ? 1u : 0u) << c.name;
        // A datagram refused by the header checks must leave the receive counter alone too, not
        // just the list of pending frames.
        EXPECT_EQ(r.totalPackets.load(), c.admitted ? 1 : 0) << c.name;
    }
}

TEST(FecDecoderIntake, ShortDatagramsAndEmptyPayloadsCarryNoShard) {
    ScopedManualClock clock;
    RecordingDecoder r;
    SentFrame f = makeFrameOfShards(1, 1, {.m = 0});
    // One byte less than the 32-byte header: nothing is parsed, so the sequence base stays at its
    // unset value of -1.
    r.dec.feedPacket(f.data[0].data(), 31);
    EXPECT_EQ(r.dec.unwrapBase(), -1);
    r.dec.feedPacket(f.data[0].data(), 32);  // header only
    EXPECT_TRUE(r.frames.empty());
    // The header alone opens the frame, but no shard is stored. With k = 1 a stored shard would
    // have completed it at once, so a pending frame proves that the empty payload was not taken as
    // data.
    EXPECT_TRUE(r.dec.isPending(1));
    r.feed(f.data[0]);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].data, f.bytes);
}

TEST(FecDecoderIntake, UnwrapsWireSequences) {
    struct Case {
        const char* name;
        std::vector<uint16_t> wire;
        std::vector<int64_t> extended;  // -1: dropped
    };
    // The step from the current base is read as a signed 16-bit distance. From 65535, wire 0 is
    // one ahead and becomes 65536. From 100, wire 65000 is 636 behind, which would be -536, so it
    // is dropped. From 65537, wire 65535 is two behind and stays 65535.
    const Case cases[] = {
        {"wrap forward", {65535, 0, 1}, {65535, 65536, 65537}},
        {"32768 behind restarts at the new number", {40000, 7232}, {40000, 7232}},
        {"behind zero is dropped", {100, 65000}, {100, -1}},
        {"small step back", {65534, 1, 65535}, {65534, 65537, 65535}},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        for (size_t i = 0; i < c.wire.size(); ++i) {
            const int64_t baseBefore = r.dec.unwrapBase();
            const size_t closedBefore = r.totalPackets.load();
            // One data shard and no parity make a frame complete with a single datagram, so an
            // accepted sequence is closed at once and isClosed reveals which extended number it
            // was given.
            r.feed(makeFrameOfShards(c.wire[i], 1, {.m = 0}).data[0]);
            if (c.extended[i] < 0) {
                // A dropped datagram must neither move the base, which would skew the unwrapping
                // of later sequences, nor count as received.
                EXPECT_EQ(r.dec.unwrapBase(), baseBefore) << c.name << " #" << i;
                EXPECT_EQ(static_cast<size_t>(r.totalPackets.load()), closedBefore) << c.name << " #" << i;
            } else {
                EXPECT_TRUE(r.dec.isClosed(static_cast<uint64_t>(c.extended[i]))) << c.name << " #" << i;
            }
        }
    }
}

TEST(FecDecoderIntake, WallClockDatagramsReportTheStampAndGiveNoHash) {
    ScopedManualClock clock;
    RecordingDecoder r;
    SentFrame f = makeFrameOfShards(3, 4, {.wallClockOnAll = true});
    r.feedAll(f);
    // The stamp is reported once per datagram, parity included, and not once per frame.
    EXPECT_EQ(r.wallClocks.size(), static_cast<size_t>(f.k() + f.m()));
    EXPECT_EQ(r.wallClocks.front(), 1'767'225'600'000ull + 3);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].hash, 0u);  // never checked
    EXPECT_EQ(r.frames[0].data, f.bytes);
}

TEST(FecDecoderIntake, CraftedHugeFrameIsCheapAndCompletesOnlyFromData) {
    ScopedManualClock clock;
    RecordingDecoder r;
    // The largest header accepted, announcing shards at the far end of both lists.
    MediaPacketHeader h;
    // Both counts sit at their upper limit, and index 1023 is the last valid slot of a list of
    // 1024. The same index is used again below with the parity flag, where it addresses the parity
    // list instead.
    h.k = 1024;
    h.m = 1024;
    h.frameSeq = 9;
    h.index = 1023;
    h.lastShardLen = 1;
    r.feed(fectest::toDatagram(h, std::vector<uint8_t>(1400, 7)));
    h.flags = kMediaFlagParity;
    r.feed(fectest::toDatagram(h, std::vector<uint8_t>(1400, 7)));
    // Both datagrams belong to one sequence, so they share a single pending frame, which two
    // shards out of 1024 cannot complete.
    EXPECT_EQ(r.dec.pendingCount(), 1u);

    // A real oversize frame travels without parity and completes from its data shards.
    SentFrame big = makeFrameOfShards(20, 300, {.m = 0});
    r.feedAll(big);
    // Frame 9 is still pending here, yet frame 20 is delivered: before the first delivery there is
    // no expected sequence, so an older unfinished frame holds nothing back.
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].data, big.bytes);

    // Beyond 255 shards in all there is no Cauchy code: parity never stands in for data.
    SentFrame big2 = makeFrameOfShards(21, 300, {.m = 0});
    // The header of a real shard is copied so that the made-up parity agrees with the frame on
    // everything but m, flags and index.
    MediaPacketHeader ph = *parseMediaHeader(big2.data[0]);
    for (int i = 1; i < 300; ++i) r.feed(big2.data[i]);
    // With 299 data and 4 parity shards the frame holds 303, more than its k of 300, so counting
    // shards alone would call it recoverable. Its total of 304 is above 255, so the parity must be
    // ignored.
    for (uint16_t j = 0; j < 4; ++j) {
        ph.m = 4;
        ph.flags = kMediaFlagParity;
        ph.index = j;
        r.feed(fectest::toDatagram(ph, std::vector<uint8_t>(1400, 1)));
    }
    // Long enough to pass the age limit of a frame this large, so the tick closes it as failed.
    clock->advanceMs(500);
    r.dec.tick();
    EXPECT_EQ(r.frames.size(), 1u);
    ASSERT_FALSE(r.nacks.empty());
    EXPECT_EQ(r.nacks.back().frameSeq, 21);
    // Only the missing data shard is asked for, which shows that the parity fed above did not
    // stand in for it.
    EXPECT_EQ(r.nacks.back().dataIndices, std::vector<int32_t>{0});
}

// ---- Delivery through reordering, duplicates and loss --------------------------------------

TEST(FecDecoderDelivery, InOrderFramesArriveWholeWithCounters) {
    ScopedManualClock clock;
    RecordingDecoder r;
    std::vector<SentFrame> sent;
    for (uint16_t s = 0; s < 5; ++s) sent.push_back(makeFrameOfShards(s, 10, {.keyframe = s == 0}));
    int dataDatagrams = 0;
    for (const auto& f : sent) {
        r.feedAll(f);
        dataDatagrams += f.k();
    }
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(r.frames[i].data, sent[i].bytes);
        EXPECT_FALSE(r.frames[i].fecRecovered);
        EXPECT_EQ(r.frames[i].width, 1920);
    }
    EXPECT_TRUE(r.frames[0].isKeyframe);
    EXPECT_EQ(r.framesOK.load(), 5);
    // Parity was fed as well, but totalPackets counts data datagrams only. Parity that arrives
    // after its frame has closed does not raise latePackets either.
    EXPECT_EQ(r.totalPackets.load(), dataDatagrams);
    EXPECT_EQ(r.latePackets.load(), 0);
    EXPECT_TRUE(r.nacks.empty());
}

TEST(FecDecoderDelivery, ReorderedShardsAndFramesAreDeliveredInOrder) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 3, kKey));
    std::vector<SentFrame> sent;
    std::vector<Datagram> mixed;
    for (uint16_t s = 1; s <= 4; ++s) {
        sent.push_back(makeFrameOfShards(s, 6));
        for (auto& d : sent.back().wireOrder()) mixed.push_back(d);
    }
    // A fixed seed keeps the order the same from run to run. The clock never moves during the
    // feed, so no frame can be closed by age and the result depends on arrival order alone.
    std::mt19937 rng(7);
    std::shuffle(mixed.begin(), mixed.end(), rng);
    for (const auto& d : mixed) r.feed(d);
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(r.frames[i + 1].data, sent[i].bytes);
}

TEST(FecDecoderDelivery, DuplicatesCountButNeverDeliverTwice) {
    ScopedManualClock clock;
    RecordingDecoder r;
    SentFrame a = makeFrameOfShards(0, 3, {.keyframe = true, .m = 2});
    // A duplicate of a frame under assembly only counts as received.
    r.feed(a.data[0]);
    r.feed(a.data[0]);
    r.feed(a.parity[0]);
    r.feed(a.parity[0]);
    EXPECT_EQ(r.totalPackets.load(), 2);
    // Four datagrams have arrived but only two distinct shards, one short of k = 3, so the repeats
    // must not be counted towards completion.
    EXPECT_TRUE(r.frames.empty());
    r.feed(a.data[1]);
    r.feed(a.data[2]);
    ASSERT_EQ(r.frames.size(), 1u);
    // A duplicate of a closed frame counts as received and late; parity as neither.
    r.feed(a.data[1]);
    r.feed(a.parity[1]);
    // The data datagrams were data[0] twice, data[1] twice and data[2] once, which makes 5. The
    // three parity datagrams add nothing.
    EXPECT_EQ(r.totalPackets.load(), 5);
    EXPECT_EQ(r.latePackets.load(), 1);
    EXPECT_EQ(r.frames.size(), 1u);
}

TEST(FecDecoderDelivery, LostDataShardsAreRebuiltFromParity) {
    struct Case {
        const char* name;
        bool byNewerFrame;  // closed by the next frame's admission, else by tick
        int64_t waitMs;
    };
    // Each case stops 1 ms before the limit to show that the frame is still open, then crosses it.
    // The tick closes a frame of k = 10 only once its age exceeds 80 ms, hence 81.
    for (const Case c : {Case{"distance-age at 25 ms", true, 25}, Case{"tick after 80 ms", false, 81}}) {
        ScopedManualClock clock;
        RecordingDecoder r;
        r.feedAll(makeFrameOfShards(0, 2, kKey));
        SentFrame f = makeFrameOfShards(1, 10);  // m = 4
        ASSERT_EQ(f.m(), 4);
        // Eight data and four parity shards are held, twelve against the ten needed. The frame
        // could be rebuilt at once but stays pending, since missing data may still arrive and
        // nothing newer is waiting for it.
        r.feedExceptData(f, {2, 9});
        EXPECT_TRUE(r.dec.isPending(1)) << c.name;
        SentFrame next = makeFrameOfShards(2, 3), later = makeFrameOfShards(3, 3);
        clock->advanceMs(c.waitMs - 1);
        if (c.byNewerFrame) {
            r.feed(next.data[0]);  // one sequence newer, but the frame is not old enough yet
        } else {
            r.dec.tick();
        }
        EXPECT_TRUE(r.dec.isPending(1)) << c.name;
        clock->advanceMs(1);
        if (c.byNewerFrame) {
            // The frame is now exactly 25 ms old and this shard is two sequences newer. Its
            // admission closes frame 1 without a tick.
            r.feed(later.data[0]);
        } else {
            r.dec.tick();
        }
        ASSERT_GE(r.frames.size(), 2u) << c.name;
        EXPECT_EQ(r.frames[1].frameSeq, 1) << c.name;
        EXPECT_TRUE(r.frames[1].fecRecovered) << c.name;
        EXPECT_EQ(r.frames[1].data, f.bytes) << c.name;
        EXPECT_EQ(r.fecRecovers.load(), 1) << c.name;
        // A frame that parity can rebuild must not cost a retransmission request.
        EXPECT_TRUE(r.nacks.empty()) << c.name;
    }
}

TEST(FecDecoderDelivery, FrameRecoverableFromParityIsRebuiltWhenANewerOneWaits) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 2, kKey));
    SentFrame f1 = makeFrameOfShards(1, 10), f2 = makeFrameOfShards(2, 10);
    r.feedExceptData(f1, {4});
    // Frame 2 being ready is what triggers the rebuild of frame 1: the clock has not moved, so no
    // age rule can have closed it. Both then go out in sequence order, with no hold between them.
    r.feedAll(f2);  // complete at once, well before frame 1 is old enough for the sweeps
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_TRUE(r.frames[1].fecRecovered);
    EXPECT_EQ(r.frames[1].data, f1.bytes);
    EXPECT_TRUE(r.nacks.empty());
    EXPECT_FALSE(r.dec.holdActive());

    // Without enough parity the gap is bridged by a hold and a request instead.
    SentFrame f3 = makeFrameOfShards(3, 10), f4 = makeFrameOfShards(4, 10);
    // Five data and four parity shards make nine, one short of k = 10, so frame 3 cannot be
    // rebuilt when frame 4 is ready.
    r.feedExceptData(f3, {0, 1, 2, 3, 4});
    r.feedAll(f4);
    EXPECT_EQ(r.frames.size(), 3u);
    EXPECT_TRUE(r.dec.holdActive());
    ASSERT_EQ(r.nacks.size(), 1u);
    EXPECT_EQ(r.nacks[0].frameSeq, 3);
}

TEST(FecDecoderDelivery, HashMismatchBreaksTheChain) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 2, kKey));
    SentFrame f = makeFrameOfShards(1, 3);
    // Flips one bit in the payload, behind the header, so the header checks pass and all shards
    // count as present. Only the hash of the assembled frame can show the damage.
    f.data[1][kMediaHeaderBytes + 5] ^= 0x10;
    r.feedAll(f);
    EXPECT_EQ(r.frames.size(), 1u);
    ASSERT_EQ(r.breaks.size(), 1u);
    EXPECT_EQ(r.breaks[0].first.cause, RefChainBreakCause::HashMismatch);
    EXPECT_EQ(r.keyframeRequests, 1);
    // While broken, other frames are dropped; a keyframe repairs the chain.
    r.feedAll(makeFrameOfShards(2, 2));
    EXPECT_EQ(r.frames.size(), 1u);
    r.feedAll(makeFrameOfShards(3, 2, kKey));
    // The keyframe is delivered straight after frame 0. It refers to nothing earlier, so the
    // sequences skipped before it, 1 and 2, are neither waited for nor treated as a gap.
    EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 3}));
    EXPECT_FALSE(r.dec.refChainBroken());
}

// ---- Failed frames: hold, request, break ----------------------------------------------------

// A non-keyframe of k = 10 losing `lost` data shards and all parity, closed by tick.
void failFrame(RecordingDecoder& r, ScopedManualClock& clock, uint16_t seq, int lost, const FrameOptions& o = {},
               int64_t closeAfterMs = 81) {
    SentFrame f = makeFrameOfShards(seq, 10, o);
    // Feeding starts at index `lost`, so the missing shards are 0 to lost - 1, which is the list
    // the tests expect in the request. Parity is never fed, though with a nonzero m the header
    // still announces it.
    for (int i = lost; i < 10; ++i) r.feed(f.data[i]);
    // The default of 81 ms is one more than the 80 ms that a frame of k = 10 may stay open, so the
    // tick that follows closes it.
    clock->advanceMs(closeAfterMs);
    r.dec.tick();
}

TEST(FecDecoderFailure, MissingShardLimitDecidesBetweenHoldAndBreak) {
    struct Case {
        const char* name;
        bool postClean;
        int lost;
        bool holds;
        int64_t holdMs;
    };
    // The window raises the number of missing shards that is tolerated and lengthens the hold. Six
    // lost shards out of ten break the chain outside it but give a 1300 ms hold inside it, while
    // eight lost shards break the chain even there.
    const Case cases[] = {
        {"outside window, 5 of 10 lost: hold", false, 5, true, 700},
        {"outside window, 6 of 10 lost: break", false, 6, false, 0},
        {"post-clean window, 6 of 10 lost: long hold", true, 6, true, 1300},
        {"post-clean window, 8 of 10 lost: break", true, 8, false, 0},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        r.feedAll(makeFrameOfShards(0, 2, kKey));
        // The window must still be open when the frame fails, not only when it begins: the failure
        // comes 81 ms later, well within the 1000 ms.
        if (c.postClean) r.dec.setPostCleanUntil(steadyNow() + 1000);
        failFrame(r, clock, 1, c.lost);
        ASSERT_EQ(r.nacks.size(), 1u) << c.name;  // requested either way
        EXPECT_EQ(r.nacks[0].frameSeq, 1) << c.name;
        EXPECT_EQ(r.nacks[0].dataIndices.size(), static_cast<size_t>(c.lost)) << c.name;
        // No parity arrived, so all four parity shards that the header announced are requested
        // along with the data.
        EXPECT_EQ(r.nacks[0].fecIndices.size(), 4u) << c.name;
        EXPECT_EQ(r.dec.holdActive(), c.holds) << c.name;
        EXPECT_EQ(r.dec.refChainBroken(), !c.holds) << c.name;
        EXPECT_EQ(r.keyframeRequests, c.holds ? 0 : 1) << c.name;
        EXPECT_EQ(r.fecFails.load(), 1) << c.name;
        if (c.holds) {
            // The hold is counted from the tick that closed the frame and not from its first
            // shard, so the difference is exact here.
            EXPECT_EQ(r.dec.holdDeadline() - steadyNow(), c.holdMs) << c.name;
        } else {
            ASSERT_EQ(r.breaks.size(), 1u);
            const RefChainBreakInfo& b = r.breaks[0].first;
            EXPECT_EQ(b.cause, RefChainBreakCause::FinalizeUnrecoverable) << c.name;
            EXPECT_EQ(b.reason, FinalizeReason::TickTimeout) << c.name;
            EXPECT_EQ(b.missingData, c.lost) << c.name;
            EXPECT_EQ(b.totalData, 10) << c.name;
            // Age runs from the first shard of the frame to the tick that closed it.
            EXPECT_EQ(b.ageMs, 81) << c.name;
            EXPECT_EQ(b.nackPossible, 1) << c.name;
            EXPECT_EQ(b.fecFailSeen, 1) << c.name;
        }
    }
}

TEST(FecDecoderFailure, HeldFrameRepairedByRetransmissionReleasesLaterFrames) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 2, kKey));
    SentFrame f1 = makeFrameOfShards(1, 10);
    for (int i = 5; i < 10; ++i) r.feed(f1.data[i]);
    clock->advanceMs(81);
    r.dec.tick();
    ASSERT_TRUE(r.dec.holdActive());
    ASSERT_EQ(r.nacks.size(), 1u);
    EXPECT_EQ(r.nacks[0].dataIndices, (std::vector<int32_t>{0, 1, 2, 3, 4}));

    SentFrame f2 = makeFrameOfShards(2, 2), f3 = makeFrameOfShards(3, 2);
    r.feedAll(f2);
    r.feedAll(f3);
    // Both later frames are complete but depend on frame 1, so they are stored until it is
    // repaired or given up.
    EXPECT_EQ(r.dec.deferredCount(), 2u);
    EXPECT_EQ(r.frames.size(), 1u);

    // The host answers: parity would do, and the first shards that make k complete it.
    for (int j = 0; j < 3; ++j) r.feed(f1.parity[j]);
    // Five original shards and three parity shards make eight, still two short of k = 10.
    EXPECT_EQ(r.frames.size(), 1u);
    r.feed(f1.data[0]);
    r.feed(f1.data[0]);  // a duplicate retransmission is late
    // This is the tenth distinct shard: five originals, four parity and data[0]. The repeated
    // data[0] adds nothing. Since data[2] to data[4] are never sent again, they have to be rebuilt
    // from parity, which is why the frame is marked as recovered.
    r.feed(f1.parity[3]);
    r.feed(f1.data[1]);
    ASSERT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(r.frames[1].data, f1.bytes);
    EXPECT_TRUE(r.frames[1].fecRecovered);
    EXPECT_FALSE(r.dec.holdActive());
    EXPECT_EQ(r.dec.takeStatistics().nackOk, 1u);
    // The repair arrived within the hold, so the chain never broke and no keyframe is needed.
    EXPECT_EQ(r.keyframeRequests, 0);
    EXPECT_EQ(r.latePackets.load(), 1);
}

TEST(FecDecoderFailure, RetransmissionIsRetriedOnceThenGivenUp) {
    struct Case {
        const char* name;
        bool keyframe;
        int64_t retryMs, giveUpMs;
    };
    for (const Case c : {Case{"normal wait", false, 300, 600}, Case{"keyframe: extended wait", true, 600, 1200}}) {
        ScopedManualClock clock;
        RecordingDecoder r;
        r.feedAll(makeFrameOfShards(0, 2, kKey));
        failFrame(r, clock, 1, 3, {.keyframe = c.keyframe, .m = 0});
        ASSERT_EQ(r.nacks.size(), 1u) << c.name;
        const int64_t t0 = steadyNow();
        auto at = [&](int64_t ms) {
            // Times are absolute from the first request: at(299) followed by at(300) moves the
            // clock by 1 ms. Calls must therefore go forward in time.
            clock->advanceMs(t0 + ms - steadyNow());
            r.dec.tick();
        };
        at(c.retryMs - 1);
        EXPECT_EQ(r.nacks.size(), 1u) << c.name;
        at(c.retryMs);
        ASSERT_EQ(r.nacks.size(), 2u) << c.name;
        // The retry names the same shards again, since none of them has arrived in the meantime.
        EXPECT_EQ(r.nacks[1].dataIndices, (std::vector<int32_t>{0, 1, 2})) << c.name;
        at(c.giveUpMs - 1);
        EXPECT_TRUE(r.dec.isNackPending(1)) << c.name;
        EXPECT_FALSE(r.dec.refChainBroken()) << c.name;
        at(c.giveUpMs);
        EXPECT_FALSE(r.dec.isNackPending(1)) << c.name;
        // While its retransmission is awaited the frame is not finished with. Giving up is what
        // closes it, so shards arriving later no longer reopen it.
        EXPECT_TRUE(r.dec.isClosed(1)) << c.name;
        EXPECT_EQ(r.nacks.size(), 2u) << c.name;
        EXPECT_FALSE(r.dec.holdActive()) << c.name;
        ASSERT_FALSE(r.breaks.empty()) << c.name;
        // The cause must be the retransmission timeout, which shows that giving up ended the hold
        // before the hold ran out by itself.
        EXPECT_EQ(r.breaks.back().first.cause, RefChainBreakCause::NackTimeout) << c.name;
        EXPECT_EQ(r.breaks.back().first.distress, 1) << c.name;
        EXPECT_EQ(r.keyframeRequests, 1) << c.name;
        EXPECT_EQ(r.dec.takeStatistics().incomplete, 1u) << c.name;
        EXPECT_EQ(r.fecFails.load(), 2) << c.name;  // the failure and the give-up
    }
}

TEST(FecDecoderFailure, StuckFrameIsClosedAtItsAgeLimit) {
    struct Case {
        const char* name;
        int k;
        bool distress;
        int64_t limitMs;
    };
    const Case cases[] = {
        {"k=10", 10, false, 80},
        {"k=10 under distress", 10, true, 250},
        {"k=100", 100, false, 380},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        // With no way to request shards a failed frame is closed outright instead of waiting for
        // retransmission, so isClosed can be checked on the same tick.
        RecordingDecoder r(/*withNack=*/false);
        r.feedAll(makeFrameOfShards(0, 2, kKey));
        // The failed frame must have a different sequence from the one measured. The 1 s of
        // distress it causes covers the whole 251 ms that frame 5 is watched.
        if (c.distress) failFrame(r, clock, 1, 6, {.m = 0});  // a failure keeps distress for 1 s
        SentFrame f = makeFrameOfShards(5, c.k, {.m = 0});
        for (int i = 1; i < c.k; ++i) r.feed(f.data[i]);
        // The limit itself is still allowed: at exactly 80, 250 or 380 ms the frame stays pending,
        // and one millisecond more closes it.
        clock->advanceMs(c.limitMs);
        r.dec.tick();
        EXPECT_TRUE(r.dec.isPending(5)) << c.name;
        clock->advanceMs(1);
        r.dec.tick();
        EXPECT_FALSE(r.dec.isPending(5)) << c.name;
        EXPECT_TRUE(r.dec.isClosed(5)) << c.name;
    }
}

TEST(FecDecoderFailure, KeyframeFailures) {
    {
        SCOPED_TRACE("without a NACK callback a failed keyframe breaks the chain at once");
        ScopedManualClock clock;
        RecordingDecoder r(false);
        failFrame(r, clock, 0, 3, {.keyframe = true, .m = 0});
        EXPECT_TRUE(r.dec.refChainBroken());
        EXPECT_FALSE(r.dec.holdActive());
        EXPECT_TRUE(r.dec.isClosed(0));
        EXPECT_EQ(r.keyframeRequests, 1);
    }
    {
        SCOPED_TRACE("a failed keyframe replaces a P-frame hold and holds for 1300 ms");
        ScopedManualClock clock;
        RecordingDecoder r;
        r.feedAll(makeFrameOfShards(0, 2, kKey));
        failFrame(r, clock, 1, 2);
        ASSERT_TRUE(r.dec.holdActive());
        EXPECT_EQ(r.dec.heldSeq(), 1u);
        // Frame 1 is under retransmission, so this keyframe is the recovery candidate, left
        // alone for its first 250 ms.
        SentFrame k2 = makeFrameOfShards(2, 10, {.keyframe = true, .m = 0});
        for (int i = 8; i < 10; ++i) r.feed(k2.data[i]);
        // One past the 250 ms of protection, yet under the 300 ms after which the request for
        // frame 1 would be retried.
        clock->advanceMs(251);
        r.dec.tick();
        ASSERT_TRUE(r.dec.holdActive());
        EXPECT_EQ(r.dec.heldSeq(), 2u);
        // The replaced hold does not pass on its remaining time: the keyframe gets a full 1300 ms
        // from this tick.
        EXPECT_EQ(r.dec.holdDeadline() - steadyNow(), 1300);
        EXPECT_FALSE(r.dec.refChainBroken());
        // Frames after the held keyframe wait for it and follow it once it is repaired.
        r.feedAll(makeFrameOfShards(3, 2));
        r.feedAll(makeFrameOfShards(4, 2));
        EXPECT_EQ(r.dec.deferredCount(), 2u);
        for (int i = 0; i < 8; ++i) r.feed(k2.data[i]);
        // Frame 1 is never delivered. The repaired keyframe makes it unnecessary, so delivery
        // continues from 2 and releases the two stored frames behind it.
        EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 2, 3, 4}));
        EXPECT_FALSE(r.dec.holdActive());
        EXPECT_EQ(r.keyframeRequests, 0);
    }
}

// ---- Sequence gaps at delivery -------------------------------------------------------------

TEST(FecDecoderGaps, UnseenFrameGetsOneWholeFrameRequestAndTheHoldExpires) {
    ScopedManualClock clock;
    RecordingDecoder r;
    for (uint16_t s = 0; s <= 10; ++s) r.feedAll(makeFrameOfShards(s, 2, {.keyframe = s == 0}));
    // Frame 11 is expected, so 11 and 12 are both unseen. Only the first of them is requested.
    r.feedAll(makeFrameOfShards(13, 2));
    ASSERT_EQ(r.nacks.size(), 1u);
    EXPECT_EQ(r.nacks[0].frameSeq, 11);
    // No shard of the frame was seen, so its k and m are unknown and single indices cannot be
    // named. The sentinel in both lists asks for everything.
    EXPECT_EQ(r.nacks[0].dataIndices, std::vector<int32_t>{FEC_NACK_WHOLE_FRAME_SENTINEL});
    EXPECT_EQ(r.nacks[0].fecIndices, std::vector<int32_t>{FEC_NACK_WHOLE_FRAME_SENTINEL});
    EXPECT_EQ(r.dec.deferredCount(), 1u);
    EXPECT_EQ(r.dec.holdDeadline() - steadyNow(), 380);
    clock->advanceMs(379);
    r.dec.tick();
    EXPECT_FALSE(r.dec.refChainBroken());
    // A hold ends on its deadline, at exactly 380 ms, unlike the age limit of a pending frame,
    // which has to be exceeded.
    clock->advanceMs(1);
    r.dec.tick();
    EXPECT_TRUE(r.dec.refChainBroken());
    ASSERT_EQ(r.breaks.size(), 1u);
    EXPECT_EQ(r.breaks[0].first.cause, RefChainBreakCause::SeqGapDeliver);
    EXPECT_EQ(r.breaks[0].first.expectedSeq, 11);
    EXPECT_EQ(r.keyframeRequests, 1);
    // Frame 13 was waiting on the missing frames and is discarded with the hold, which leaves 0 to
    // 10 as the eleven delivered frames.
    EXPECT_EQ(r.dec.deferredCount(), 0u);
    EXPECT_EQ(r.frames.size(), 11u);
}

TEST(FecDecoderGaps, WholeFrameRetransmissionFillsTheGap) {
    ScopedManualClock clock;
    RecordingDecoder r;
    std::vector<SentFrame> sent;
    for (uint16_t s = 0; s <= 4; ++s) sent.push_back(makeFrameOfShards(s, 2, {.keyframe = s == 0}));
    r.feedAll(sent[0]);
    r.feedAll(sent[2]);
    r.feedAll(sent[3]);
    ASSERT_EQ(r.nacks.size(), 1u);
    // The request was for the whole frame, so the replay enters like a new frame although its
    // sequence is behind those stored. It releases 2 and 3, and frame 4 then follows without a
    // gap.
    r.feedAll(sent[1]);  // the host's replay
    r.feedAll(sent[4]);
    EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
}

TEST(FecDecoderGaps, LongGapsBreakAtOnce) {
    // Frame 11 is expected after 0 to 10. With 19 arriving, 11 to 18 are missing, eight frames,
    // and a hold is tried. With 20 arriving, nine are missing and the chain breaks without
    // waiting.
    for (const auto& [current, breaks] : {std::pair<uint16_t, bool>{19, false}, {20, true}}) {
        ScopedManualClock clock;
        RecordingDecoder r;
        for (uint16_t s = 0; s <= 10; ++s) r.feedAll(makeFrameOfShards(s, 1, {.keyframe = s == 0}));
        r.feedAll(makeFrameOfShards(current, 1));
        EXPECT_EQ(r.dec.refChainBroken(), breaks) << current;
        EXPECT_EQ(r.dec.holdActive(), !breaks) << current;
        if (breaks) {
            EXPECT_EQ(r.breaks[0].first.cause, RefChainBreakCause::SeqGapDeliver);
        }
    }
}

TEST(FecDecoderGaps, HeldFrameStoreIsBounded) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    SentFrame f1 = makeFrameOfShards(1, 2);
    r.feed(f1.data[0]);
    // These are 33 complete frames, one more than the store takes. They all arrive at the same
    // clock time, so the hold on frame 1 cannot expire during the loop.
    for (uint16_t s = 2; s <= 34; ++s) r.feedAll(makeFrameOfShards(s, 1));
    EXPECT_EQ(r.dec.deferredCount(), 32u);
    ASSERT_TRUE(r.dec.holdActive());
    EXPECT_EQ(r.dec.heldSeq(), 1u);
    r.feed(f1.data[1]);
    ASSERT_EQ(r.frames.size(), 34u);  // 0 to 33; 34 did not fit
    EXPECT_EQ(r.frames.back().frameSeq, 33);
}

// ---- Keyframe requests ---------------------------------------------------------------------

TEST(FecDecoderKeyframes, RequestsFollowBreaksAndAreSpacedAcrossResets) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    // Frames 1 to 19 are missing, too long a gap for a hold, so this breaks the chain at once. The
    // same step is used below whenever a break is needed.
    r.feedAll(makeFrameOfShards(20, 1));  // break
    EXPECT_EQ(r.keyframeRequests, 1);
    failFrame(r, clock, 21, 6);  // still broken: reported, not requested again
    EXPECT_EQ(r.keyframeRequests, 1);
    ASSERT_EQ(r.breaks.size(), 2u);
    // The second member of each entry is true for the break that asked for a keyframe and false
    // for the one that was only reported.
    EXPECT_TRUE(r.breaks[0].second);
    EXPECT_FALSE(r.breaks[1].second);
    clock->advanceMs(100);
    r.feedAll(makeFrameOfShards(41, 1, kKey));  // repairs and lifts the limit
    r.feedAll(makeFrameOfShards(60, 1));
    EXPECT_EQ(r.keyframeRequests, 2);

    // reset keeps the limit: a break right after a stream restart does not ask again.
    r.dec.reset();
    // The last request was made 100 ms ago, on the clock that runs on across the reset, so this
    // break is still too early for another.
    clock->advanceMs(100);
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    r.feedAll(makeFrameOfShards(20, 1));
    EXPECT_EQ(r.keyframeRequests, 2);
    r.dec.reset();
    // The break in between asked for nothing, so the time still counts from request two: 100 + 401
    // = 501 ms, enough for a third.
    clock->advanceMs(401);
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    r.feedAll(makeFrameOfShards(20, 1));
    EXPECT_EQ(r.keyframeRequests, 3);
}

TEST(FecDecoderKeyframes, RecoveryCandidateLifecycle) {
    ScopedManualClock clock;
    RecordingDecoder r;
    // A keyframe becomes the recovery candidate only while one is awaited or a repair is under
    // way, so this has to precede its first shard.
    r.dec.setKeyframeAwaited(true);
    SentFrame key = makeFrameOfShards(4, 10, {.keyframe = true, .m = 0});
    for (int i = 4; i < 10; ++i) r.feed(key.data[i]);
    ASSERT_TRUE(r.dec.recoveryIdrActive());
    const int64_t t0 = steadyNow();
    auto at = [&](int64_t ms) {
        clock->advanceMs(t0 + ms - steadyNow());
        r.dec.tick();
    };
    at(200);
    EXPECT_TRUE(r.dec.isPending(4));  // protected although past the keyframe age limit
    at(250);
    EXPECT_TRUE(r.dec.isPending(4));
    at(251);
    EXPECT_TRUE(r.dec.isNackPending(4));
    ASSERT_EQ(r.nacks.size(), 1u);
    EXPECT_EQ(r.nacks[0].dataIndices, (std::vector<int32_t>{0, 1, 2, 3}));
    at(549);
    EXPECT_EQ(r.nacks.size(), 1u);
    // The first request went out at 251 ms and the second follows on the tick at 550. The
    // candidate thus runs on a schedule of its own and not on the 600 ms retry wait of other
    // keyframes.
    at(550);
    EXPECT_EQ(r.nacks.size(), 2u);
    // The clock moves here without a tick, which shows that the suppression check looks at the
    // time itself: it still holds at 899 ms and ends at 900, before the tick below closes the
    // candidate.
    clock->advanceMs(t0 + 899 - steadyNow());
    EXPECT_TRUE(r.dec.checkRecoveryIdrSuppression("test"));
    clock->advanceMs(1);
    EXPECT_FALSE(r.dec.checkRecoveryIdrSuppression("test"));
    r.dec.tick();
    EXPECT_FALSE(r.dec.recoveryIdrActive());
    EXPECT_TRUE(r.dec.isClosed(4));
    EXPECT_EQ(r.breaks.back().first.cause, RefChainBreakCause::NackTimeout);
}

TEST(FecDecoderKeyframes, CandidateIsDeliveredAndEndsSuppression) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.dec.setKeyframeAwaited(true);
    SentFrame key = makeFrameOfShards(4, 3, kKey);
    r.feed(key.data[0]);
    EXPECT_TRUE(r.dec.checkRecoveryIdrSuppression("test"));
    // This repeats the first shard, which is ignored, and then completes the candidate. Delivering
    // it also clears the awaited state, so nothing is left that would suppress a request.
    r.feedAll(key);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_FALSE(r.dec.recoveryIdrActive());
    EXPECT_FALSE(r.dec.keyframeAwaited());
    EXPECT_FALSE(r.dec.checkRecoveryIdrSuppression("test"));
}

TEST(FecDecoderKeyframes, CandidateOpensOnlyDuringRepairAndNewerKeyframesSupersede) {
    struct Case {
        const char* name;
        bool awaited;
        bool lifecycle;
        std::vector<uint16_t> keyframes;
        int64_t expectSeq;  // -1: none
    };
    const Case cases[] = {
        {"nothing being repaired", false, true, {5}, -1},
        {"switch off", true, false, {5}, -1},
        {"lower keyframe does not replace", true, true, {5, 3}, 5},
        {"higher keyframe supersedes", true, true, {5, 7}, 7},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        r.dec.setRecoveryIdrLifecycleEnabled(c.lifecycle);
        r.dec.setKeyframeAwaited(c.awaited);
        // One shard of four keeps each keyframe pending, so the candidate cannot end by delivery
        // before it is checked.
        for (uint16_t s : c.keyframes) r.feed(makeFrameOfShards(s, 4, kKey).data[0]);
        EXPECT_EQ(r.dec.recoveryIdrActive(), c.expectSeq >= 0) << c.name;
        if (c.expectSeq >= 0) {
            EXPECT_EQ(r.dec.recoveryIdrSeq(), static_cast<uint64_t>(c.expectSeq)) << c.name;
        }
        if (!c.lifecycle) {
            EXPECT_FALSE(r.dec.checkRecoveryIdrSuppression("test")) << c.name;
        }
    }
}

TEST(FecDecoderKeyframes, LifecycleSwitchParsing) {
    // The feature stays on unless it is clearly switched off: no value at all and an unrecognised
    // word such as "no" both leave it on.
    EXPECT_TRUE(parseRecoveryIdrLifecycleSwitch(nullptr));
    EXPECT_TRUE(parseRecoveryIdrLifecycleSwitch(""));
    EXPECT_TRUE(parseRecoveryIdrLifecycleSwitch("1"));
    EXPECT_TRUE(parseRecoveryIdrLifecycleSwitch("no"));
    EXPECT_FALSE(parseRecoveryIdrLifecycleSwitch("0"));
    EXPECT_FALSE(parseRecoveryIdrLifecycleSwitch("false"));
    EXPECT_FALSE(parseRecoveryIdrLifecycleSwitch("off"));
}

// ---- Frames the stream has already passed --------------------------------------------------

TEST(FecDecoderStale, FailedFrameOvertakenByAKeyframeCostsNothing) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    SentFrame f1 = makeFrameOfShards(1, 10, {.m = 0});
    for (int i = 3; i < 10; ++i) r.feed(f1.data[i]);
    // Keyframe 2 is delivered past the unfinished frame 1, and frame 3 follows it. From here on
    // nothing depends on frame 1 any more.
    r.feedAll(makeFrameOfShards(2, 2, kKey));
    r.feedAll(makeFrameOfShards(3, 2));
    clock->advanceMs(100);
    r.dec.tick();
    // The tick closes frame 1 with three shards missing and no parity. Because delivery is already
    // past it, this failure leads to no hold, request or break.
    EXPECT_TRUE(r.dec.isClosed(1));
    EXPECT_FALSE(r.dec.holdActive());
    EXPECT_TRUE(r.breaks.empty());
    EXPECT_TRUE(r.nacks.empty());
    EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 2, 3}));
}

TEST(FecDecoderStale, LateKeyframeNeverRunsTheStreamBackwards) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.feedAll(makeFrameOfShards(0, 1, kKey));
    SentFrame k1 = makeFrameOfShards(1, 10, {.keyframe = true, .m = 0});
    for (int i = 2; i < 10; ++i) r.feed(k1.data[i]);
    clock->advanceMs(101);
    r.dec.tick();
    ASSERT_TRUE(r.dec.isNackPending(1));
    r.feedAll(makeFrameOfShards(2, 1, kKey));  // a newer keyframe overtakes it
    r.feed(k1.data[0]);
    r.feed(k1.data[1]);  // the retransmission completes the old keyframe
    // Completing frame 1 now must not deliver it, since going back from 2 to 1 would hand the
    // receiver frames out of order.
    EXPECT_EQ(r.deliveredSeqs(), (std::vector<uint16_t>{0, 2}));
    // Its retransmission deadline passes quietly.
    clock->advanceMs(2000);
    r.dec.tick();
    EXPECT_TRUE(r.breaks.empty());
}

// ---- Admission bounds ----------------------------------------------------------------------

TEST(FecDecoderAdmission, OverflowEvictsOldestNonKeyframeFirst) {
    struct Case {
        const char* name;
        std::vector<bool> keyframes;  // frames 0..7
        uint64_t evicted;
    };
    const Case cases[] = {
        {"all keyframes: the oldest keyframe", std::vector<bool>(8, true), 0},
        {"one P-frame among keyframes", {true, true, true, false, true, true, true, true}, 3},
        {"P-frames: the oldest", std::vector<bool>(8, false), 0},
    };
    for (const auto& c : cases) {
        ScopedManualClock clock;
        RecordingDecoder r;
        // One shard of three keeps each frame pending, and the still clock rules out closing by
        // age, so these eight frames fill the decoder exactly.
        for (uint16_t s = 0; s < 8; ++s) r.feed(makeFrameOfShards(s, 3, {.keyframe = c.keyframes[s]}).data[0]);
        EXPECT_EQ(r.dec.pendingCount(), 8u) << c.name;
        r.feed(makeFrameOfShards(8, 3).data[0]);
        EXPECT_EQ(r.dec.pendingCount(), 8u) << c.name;
        EXPECT_FALSE(r.dec.isPending(c.evicted)) << c.name;
        // The newcomer is admitted even when it is a P-frame and only keyframes can make room for
        // it.
        EXPECT_TRUE(r.dec.isPending(8)) << c.name;
    }
}

TEST(FecDecoderAdmission, GapStatisticsAndReset) {
    ScopedManualClock clock;
    RecordingDecoder r;
    r.dec.setRttMs(40);
    r.feed(makeFrameOfShards(0, 3).data[0]);
    r.feed(makeFrameOfShards(4, 3).data[0]);
    // Going from 0 to 4 skips 1, 2 and 3, which is one gap of three frames. Frame 2 arriving late
    // neither opens another gap nor lowers the count.
    r.feed(makeFrameOfShards(2, 3).data[0]);
    FecDecoderStatistics s = r.dec.takeStatistics();
    EXPECT_EQ(s.gaps, 1u);
    EXPECT_EQ(s.gapFrames, 3u);
    // Reading the statistics also clears them, so each call covers only the time since the one
    // before.
    EXPECT_EQ(r.dec.takeStatistics().gaps, 0u);

    r.dec.reset();
    EXPECT_EQ(r.dec.pendingCount(), 0u);
    EXPECT_EQ(r.dec.unwrapBase(), -1);
    // The round-trip time describes the connection and not the stream, so it survives the reset,
    // while pending frames and the sequence base do not.
    EXPECT_EQ(r.dec.rttMs(), 40);
    // With the base unset, the first wire sequence is taken as it stands. As the first frame after
    // the reset, it is delivered without waiting for any earlier one.
    r.feedAll(makeFrameOfShards(30000, 1));
    EXPECT_EQ(r.dec.unwrapBase(), 30000);
    EXPECT_EQ(r.frames.size(), 1u);  // callbacks kept
}

}  // namespace
}  // namespace quorvin
