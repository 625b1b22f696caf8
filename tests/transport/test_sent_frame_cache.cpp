// The sent-frame cache: count, pin and byte limits, recovery slots, NACK lookups (whole frame,
// listed shards, bounds) and the NACK service's hand-over to the sender's queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "transport/sent_frame_cache.h"

namespace quorvin {
namespace {

// These tests drive the sent-frame cache with made-up frames and explicit times, so every limit
// and expiry is reached without waiting. Frames go in through insert, come back as datagram copies
// from lookup, and are compared as short strings such as "D0 P1". Most cases look at which entry
// leaves first when ordinary frames, pinned recovery keyframes and the remembered recovery slots
// compete. The last two tests go one step further and check which of the sender's retransmit
// queues the copies end up in, and how far those queues may fill.
constexpr int64_t kT0 = 1'000'000;

// A frame of k data and m parity datagrams whose headers name their shard; `tag` goes into the
// first payload byte so two frames of one sequence number can be told apart.
CachedFrame makeFrame(int k, int m, uint8_t tag = 0, bool keyframe = false) {
    CachedFrame f;
    f.isKeyframe = keyframe;
    f.dataCount = static_cast<uint32_t>(k);
    f.parityCount = static_cast<uint32_t>(m);
    // Counts nominal data bytes only, leaving out parity and headers. This is the figure a
    // recovery slot reports, and it is separate from storedBytes(), which is compared with the
    // pinned byte limit.
    f.frameBytes = static_cast<uint32_t>(k * 1400);
    f.packetsSent = static_cast<uint32_t>(k + m);
    const uint8_t payload[1] = {tag};
    for (int i = 0; i < k + m; ++i) {
        MediaPacketHeader h;
        h.k = static_cast<uint16_t>(k);
        h.m = static_cast<uint16_t>(m);
        // Parity indices start again from 0. With k = 10, position 13 becomes parity shard 3, and
        // only the parity flag tells it from data shard 3.
        h.index = static_cast<uint16_t>(i < k ? i : i - k);
        h.flags = i < k ? 0 : kMediaFlagParity;
        auto a = buildVideoDatagram(h, payload);
        (i < k ? f.dataPackets : f.parityPackets).emplace_back(a.begin(), a.end());
    }
    return f;
}

std::string names(const std::vector<SentDatagram>& ds) {
    std::string out;
    for (const auto& d : ds) {
        auto h = parseMediaHeader(d);
        // The separator goes in front of each name but the first, so an empty list gives an empty
        // string, which is what the cases without copies compare against.
        if (!out.empty()) out += ' ';
        out += h && h->isParity() ? 'P' : 'D';
        out += std::to_string(h ? h->index : 0);
    }
    return out;
}

void insertPlain(SentFrameCache& c, uint16_t seq, int64_t now, bool v2 = true) {
    // The third argument is false, so the frame is not a recovery frame and never gets a pin. The
    // tag is the low byte of the sequence number.
    c.insert(seq, makeFrame(2, 2, static_cast<uint8_t>(seq)), false, v2, now, 0);
}

NackLookup lookupList(SentFrameCache& c, uint16_t seq, std::vector<int> data, std::vector<int> fec, int64_t now,
                      bool v2 = true, size_t maxBytes = SIZE_MAX) {
    // The cache takes raw pointers with counts. The lists are passed by value so that callers can
    // write them as braces, and they live until the lookup returns.
    return c.lookup(seq, data.data(), static_cast<int>(data.size()), fec.data(), static_cast<int>(fec.size()), v2, now,
                    0, maxBytes);
}

TEST(SentFrameCache, KeepsTheSixtyNewestFrames) {
    for (bool v2 : {true, false}) {
        SentFrameCache c;
        // Sequence numbers 0 to 60 make 61 insertions, one more than fits, so exactly the first
        // frame has to go. The limit is the same with the switch on or off.
        for (uint16_t s = 0; s <= 60; ++s) insertPlain(c, s, kT0 + s, v2);
        EXPECT_EQ(c.size(), 60u);
        EXPECT_FALSE(c.contains(0));
        EXPECT_TRUE(c.contains(1));
        EXPECT_TRUE(c.contains(60));
    }
}

TEST(SentFrameCache, AReusedSequenceNumberReplacesTheOldEntry) {
    SentFrameCache c;
    c.insert(5, makeFrame(3, 1, 0xAA), false, true, kT0, 0);
    c.insert(5, makeFrame(3, 1, 0xBB), false, true, kT0 + 1, 0);
    EXPECT_EQ(c.size(), 1u);
    const NackLookup r = lookupList(c, 5, {0}, {}, kT0 + 2);
    ASSERT_EQ(r.copies.size(), 1u);
    // The payload begins right after the media header, so this byte is the tag that makeFrame
    // wrote; 0xAA here would mean that the old frame survived.
    EXPECT_EQ(r.copies[0][kMediaHeaderBytes], 0xBB);
    // The stale queue position of the first insertion must not evict the live entry early.
    for (uint16_t s = 6; s < 6 + 59; ++s) insertPlain(c, s, kT0 + 10);
    // The loop adds 59 frames, 6 to 64, which together with frame 5 make exactly 60. Counting the
    // stale position as an entry would give 61 and push out a live frame.
    EXPECT_TRUE(c.contains(5));
    EXPECT_LE(c.size(), 60u);
}

TEST(SentFrameCache, OnlyTheTwoNewestRecoveryKeyframesStayPinned) {
    SentFrameCache c;
    for (uint16_t s = 1; s <= 3; ++s) c.insert(s, makeFrame(4, 4, 0, true), true, true, kT0 + 100 * s, 0);
    // Only 300 ms have passed since the first keyframe went in, well inside a pin's 2500 ms, so
    // frame 1 has lost its pin to the two newer ones and not to time.
    const int64_t now = kT0 + 400;
    EXPECT_FALSE(c.isPinned(1, now));
    EXPECT_TRUE(c.isPinned(2, now));
    EXPECT_TRUE(c.isPinned(3, now));
    EXPECT_EQ(c.recoveryFramesSent.load(), 3u);
    // Three keyframes of 4 data shards each make 12. The counters add up everything sent, so the
    // keyframe that lost its pin still counts.
    EXPECT_EQ(c.recoveryDataShards.load(), 12u);
    EXPECT_EQ(c.recoveryParityShards.load(), 12u);
    EXPECT_EQ(c.lastRecoveryKeyframeSeq.load(), 3);
    EXPECT_EQ(c.lastRecoveryKeyframeMs.load(), kT0 + 300);
}

TEST(SentFrameCache, APinnedKeyframeOutlivesTheCountLimitUntilItsPinExpires) {
    SentFrameCache c;
    c.insert(0, makeFrame(4, 4, 0, true), true, true, kT0, 0);
    // The pinned frame 0 takes one of the 60 places, which leaves 59 for ordinary frames: 12 to
    // 70. Frame 11 is therefore the newest one evicted.
    for (uint16_t s = 1; s <= 70; ++s) insertPlain(c, s, kT0 + 10);
    EXPECT_TRUE(c.contains(0));
    // A pin set at kT0 holds up to and including 2499 ms and is gone at 2500, the time of the
    // insertion below.
    EXPECT_TRUE(c.isPinned(0, kT0 + 2499));
    EXPECT_EQ(c.size(), 60u);
    EXPECT_FALSE(c.contains(11));  // the pinned entry took the place of an ordinary one

    insertPlain(c, 71, kT0 + 2500);  // the pin has run out
    EXPECT_FALSE(c.contains(0));
    EXPECT_EQ(c.size(), 60u);
}

TEST(SentFrameCache, PinnedBytesAboveTheLimitEvictTheOldestPin) {
    SentFrameCache c;
    // Two keyframes of 800 data datagrams each: 2.3 MB pinned in all.
    c.insert(1, makeFrame(800, 0, 1, true), true, true, kT0, 0);
    // One such keyframe fits under the pinned byte limit, but two do not. The older one leaves the
    // cache altogether instead of staying on as an ordinary entry, although the count limit is far
    // away.
    c.insert(2, makeFrame(800, 0, 2, true), true, true, kT0 + 10, 0);
    EXPECT_FALSE(c.contains(1));
    EXPECT_TRUE(c.isPinned(2, kT0 + 20));
    EXPECT_EQ(c.pinnedEvictions.load(), 1u);
    // The evicted keyframe is still remembered: a NACK for it is a reported miss.
    const NackLookup r = lookupList(c, 1, {0}, {}, kT0 + 30);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.callbackMarked);
    EXPECT_FALSE(r.served);
    EXPECT_EQ(c.recoveryNackMisses.load(), 1u);
}

TEST(SentFrameCache, ARecoveryKeyframeTooLargeToCacheIsStillRecordedWithItsSizes) {
    SentFrameCache c;
    // 1600 data and 200 parity datagrams: more than the pinned byte limit on its own.
    CachedFrame big = makeFrame(1600, 200, 7, true);
    // Guards the premise of the test: if the limit were raised above this frame's size, the frame
    // would simply be cached and the checks below would test something else.
    ASSERT_GT(big.storedBytes(), SentFrameCache::kPinnedByteLimit);
    // The frame is moved in and not kept, so its shard counts and byte size must be recorded on
    // insertion; they cannot be looked up from an entry later.
    c.insert(5, std::move(big), true, true, kT0, 0);
    EXPECT_FALSE(c.contains(5));
    EXPECT_EQ(c.pinnedEvictions.load(), 1u);

    EXPECT_EQ(c.recoveryFramesSent.load(), 1u);
    EXPECT_EQ(c.recoveryDataShards.load(), 1600u);
    EXPECT_EQ(c.recoveryParityShards.load(), 200u);
    EXPECT_EQ(c.lastRecoveryKeyframeSeq.load(), 5);
    bool found = false;
    for (const auto& slot : c.recoverySlots()) {
        // A slot with expiry 0 is passed over as not in use, so that a sequence number alone is
        // not taken for a match.
        if (slot.frameSeq != 5 || slot.expiresMs == 0) continue;
        found = true;
        // This is the frameBytes value from makeFrame, 2,240,000, which leaves out the 200 parity
        // datagrams.
        EXPECT_EQ(slot.bytes, 1600u * 1400u);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(lookupList(c, 5, {0}, {}, kT0 + 10).callbackMarked);  // a reported miss
}

TEST(SentFrameCache, AnEvictedRecoveryKeyframeIsAReportedMissUntilItsSlotExpires) {
    SentFrameCache c;
    c.insert(0, makeFrame(4, 4, 0, true), true, true, kT0, 0);
    // At 2600 ms the pin from kT0 has run out, so the sixtieth ordinary frame evicts the keyframe
    // by the plain count rule.
    for (uint16_t s = 1; s <= 60; ++s) insertPlain(c, s, kT0 + 2600);
    ASSERT_FALSE(c.contains(0));

    // The slot outlives the pin: at 3000 ms the frame is gone but still known as a recovery
    // keyframe. At 3600 ms it is forgotten, and the lookup adds nothing to the miss counter.
    const NackLookup at3000 = lookupList(c, 0, {1}, {}, kT0 + 3000);
    EXPECT_TRUE(at3000.callbackMarked);
    EXPECT_FALSE(at3000.served);
    EXPECT_EQ(at3000.cacheSize, 60);
    EXPECT_EQ(at3000.rangeOldest, 1);
    EXPECT_EQ(at3000.rangeNewest, 60);

    const NackLookup at3600 = lookupList(c, 0, {1}, {}, kT0 + 3600);
    EXPECT_FALSE(at3600.callbackMarked);
    EXPECT_EQ(c.recoveryNackMisses.load(), 1u);
}

TEST(SentFrameCache, FiveRecoveryKeyframesReuseTheOldestOfFourSlots) {
    SentFrameCache c;
    for (uint16_t s = 10; s < 15; ++s) c.insert(s, makeFrame(1, 1, 0, true), true, true, kT0 + (s - 10) * 100, 0);
    std::vector<uint16_t> seqs;
    for (const auto& slot : c.recoverySlots()) seqs.push_back(slot.frameSeq);
    // Keyframe 14 has overwritten the slot of 10 in place while the others stayed where they were,
    // so the slots are not in order of age.
    EXPECT_EQ(seqs, (std::vector<uint16_t>{14, 11, 12, 13}));
}

TEST(SentFrameCache, WholeFrameRequestReturnsDataThenParityInIndexOrder) {
    SentFrameCache c;
    c.insert(7, makeFrame(10, 10, 0, true), false, true, kT0, 0);
    // The whole-frame form needs -1 in both lists; a -1 in the data list alone asks for nothing.
    const NackLookup r = lookupList(c, 7, {-1}, {-1}, kT0 + 1);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.wholeFrame);
    EXPECT_EQ(names(r.copies), "D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 P0 P1 P2 P3 P4 P5 P6 P7 P8 P9");
    EXPECT_FALSE(r.callbackMarked);  // an ordinary keyframe

    // The collector skips datagrams that were never stored.
    CachedFrame partial = makeFrame(3, 2);
    // Clearing the datagram leaves an empty element in its place, so shard 2 keeps its index and
    // the gap can be seen in the result.
    partial.dataPackets[1].clear();
    std::vector<SentDatagram> out;
    FecCollectWholeFrameNackPackets(partial, out);
    EXPECT_EQ(names(out), "D0 D2 P0 P1");
}

TEST(SentFrameCache, ListedIndicesAreReplayedAsAskedAndStrayOnesIgnored) {
    SentFrameCache c;
    c.insert(3, makeFrame(5, 2), false, true, kT0, 0);
    struct Case {
        std::vector<int> data, fec;
        const char* expect;
    };
    const Case cases[] = {
        {{3, 3, 99}, {}, "D3 D3"},          // duplicates are replayed twice
        {{-1}, {}, ""},                     // -1 alone is not the whole-frame form
        {{5, -7, 65535}, {2, -1}, ""},      // k = 5 and m = 2 name no shard
        {{4, 0}, {1, 0}, "D4 D0 P1 P0"},    // the request's order is kept
        {{}, {}, ""},
    };
    for (const auto& cs : cases) {
        const NackLookup r = lookupList(c, 3, cs.data, cs.fec, kT0 + 1);
        // found tells that the frame is cached, not that anything was copied; it holds even for
        // the cases whose result is empty.
        EXPECT_TRUE(r.found);
        EXPECT_FALSE(r.wholeFrame);
        EXPECT_EQ(names(r.copies), cs.expect);
    }
}

TEST(SentFrameCache, IndicesPastTheFramesShardCountsAreIgnoredEvenIfSomethingIsStoredThere) {
    SentFrameCache c;
    CachedFrame f = makeFrame(4, 1);
    f.dataCount = 3;  // fewer shards than slots: only what the frame was sent with counts
    c.insert(1, std::move(f), false, true, kT0, 0);
    // Data index 3 has a stored datagram, but dataCount is 3, so the valid indices are 0 to 2 and
    // the request for it is dropped without failing the others.
    EXPECT_EQ(names(lookupList(c, 1, {2, 3}, {0}, kT0).copies), "D2 P0");
}

TEST(SentFrameCache, CopiesStopAtTheRetransmitBound) {
    SentFrameCache c;
    c.insert(1, makeFrame(10, 10), false, true, kT0, 0);
    // The bound leaves room for three full datagrams. The other 17 of the 20 requested are not
    // copied but are counted in droppedForBound.
    const NackLookup r = lookupList(c, 1, {-1}, {-1}, kT0, true, 3 * kVideoDatagramBytes);
    EXPECT_EQ(names(r.copies), "D0 D1 D2");
    EXPECT_EQ(r.droppedForBound, 17u);
}

TEST(SentFrameCache, WithoutTheTransportSwitchNothingIsPinnedOrRemembered) {
    SentFrameCache c;
    c.insert(0, makeFrame(2, 2, 0, true), true, false, kT0, 0);
    EXPECT_FALSE(c.isPinned(0, kT0 + 1));
    EXPECT_EQ(c.recoveryFramesSent.load(), 0u);
    const NackLookup hit = lookupList(c, 0, {0}, {}, kT0 + 1, false);
    EXPECT_TRUE(hit.found);
    EXPECT_FALSE(hit.recovery);
    EXPECT_FALSE(hit.callbackMarked);
    // Only 2 ms have passed, so a pin would still protect frame 0 here. With the switch off, the
    // recovery mark given on insertion has no effect and plain age decides.
    for (uint16_t s = 1; s <= 60; ++s) insertPlain(c, s, kT0 + 2, false);
    EXPECT_FALSE(c.contains(0));  // the oldest goes, priority or not
    EXPECT_FALSE(lookupList(c, 0, {0}, {}, kT0 + 3, false).callbackMarked);
}

TEST(NackService, RecoveryRepairsTakeThePriorityQueueAndReportServed) {
    platform::ScopedManualClock clock;
    FrameSenderSwitches v2on, v2off;
    v2off.transportV2 = false;
    struct Case {
        const FrameSenderSwitches* sw;
        bool callback;
        uint32_t priorityQueued, plainQueued;
    };
    // Both cases insert the same recovery keyframe and ask for all 20 datagrams; only the switch
    // differs, and it moves the whole batch from one queue to the other.
    const Case cases[] = {{&v2on, true, 20, 0}, {&v2off, false, 0, 20}};
    const int whole[] = {-1};
    for (const auto& cs : cases) {
        UdpFecState st;
        AsyncFrameSender sender(*cs.sw);  // never started: the queues only fill
        // The insertion time comes from the manual clock, which this test never advances, so the
        // pin cannot run out before the request is served.
        st.cache.insert(9, makeFrame(10, 10, 0, true), true, cs.sw->transportV2, clock->steadyMs(), 0);
        const NackServeResult r = serveNackFromCache(st, sender, 9, whole, 1, whole, 1);
        EXPECT_EQ(r.callback, cs.callback);
        EXPECT_EQ(r.served, cs.callback);
        EXPECT_EQ(r.queued, 20u);
        const SenderSnapshot s = sender.snapshotNonDestructive();
        EXPECT_EQ(s.pendingPriorityRetransmit, cs.priorityQueued);
        EXPECT_EQ(s.pendingRetransmit, cs.plainQueued);
    }
}

TEST(NackService, RetransmitQueuesAreBoundedByBytesDroppingTheOldest) {
    AsyncFrameSender sender(FrameSenderSwitches{});
    for (bool priority : {false, true}) {
        std::vector<SentDatagram> many;
        for (int i = 0; i < 2000; ++i) many.emplace_back(kVideoDatagramBytes, static_cast<uint8_t>(i));
        sender.enqueueRetransmit(std::move(many), priority);
    }
    const SenderSnapshot s = sender.snapshotNonDestructive();
    // Whole datagrams only: the division rounds down, since a datagram that fits partly is not
    // kept.
    const uint32_t fit = AsyncFrameSender::kMaxRetransmitQueueBytes / kVideoDatagramBytes;
    EXPECT_EQ(s.pendingRetransmit, fit);
    EXPECT_EQ(s.pendingPriorityRetransmit, fit);
    // Each queue has its own byte limit, so filling one takes no room from the other, while the
    // drop counter is shared and adds up both overflows.
    EXPECT_EQ(s.retransmitDropped, 2 * (2000 - fit));
}

}  // namespace
}  // namespace quorvin
