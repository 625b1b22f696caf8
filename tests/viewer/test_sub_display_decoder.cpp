// An extra-display window's decoder: the parameter sets it finds in an access unit, and when its
// session is kept or re-opened (real x264 units, the scripted platform decoder counting sessions).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/video_decoder.h"
#include "viewer/sub_display_decoder.h"
#include "viewer/x264_test_stream.h"

using quorvin::platform::headless::ScriptedVideoDecoder;
using quorvin::viewer::extractSubParameterSets;
using quorvin::viewer::PendingSubFrame;
using quorvin::viewer::SubDisplayDecoder;
using quorvin::viewer::SubParameterSets;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes are copied into a buffer the frame owns, so a test may change or drop its own vector
// afterwards. The keyframe flag and the size are taken from the caller and not checked against the
// bytes.
PendingSubFrame frameOf(const Bytes& bytes, bool keyframe, int w, int h) {
    PendingSubFrame f;
    f.data = std::make_shared<const Bytes>(bytes);
    f.keyframe = keyframe;
    f.width = w;
    f.height = h;
    return f;
}

}  // namespace

TEST(SubDisplayParameterSets, StartCodesLaterUnitsAndShortOrEmptyUnits) {
    const Bytes sc4{0, 0, 0, 1}, sc3{0, 0, 1};
    // The low five bits of a unit's first byte give its H.264 type: 0x67 is 7 (SPS), 0x68 is 8
    // (PPS) and 0x65 is 5 (IDR). The bytes after it are filler, different in each unit so that a
    // mix-up shows.
    const Bytes spsA{0x67, 0xA1, 0xA2}, spsB{0x67, 0xB1}, pps{0x68, 0xC1, 0xC2, 0xC3}, idr{0x65, 0x88, 0x80};
    struct Case {
        const char* what;
        Bytes unit;
        bool found;
        Bytes sps, pps;
    };
    // A unit counts as found only with both sets present. In "the later SPS wins" the order is
    // spsA, pps, spsB, idr, and the result pairs spsB with the earlier pps. The 4-byte case holds
    // a whole start code and an SPS header byte, and is still refused for its length.
    const Case cases[] = {
        {"4-byte start codes", cat({sc4, spsA, sc4, pps, sc4, idr}), true, spsA, pps},
        {"3-byte start codes", cat({sc3, spsA, sc3, pps, sc3, idr}), true, spsA, pps},
        {"mixed start codes", cat({sc4, spsA, sc3, pps, sc4, idr}), true, spsA, pps},
        {"the later SPS wins", cat({sc4, spsA, sc4, pps, sc3, spsB, sc4, idr}), true, spsB, pps},
        {"SPS without PPS", cat({sc4, spsA, sc4, idr}), false, {}, {}},
        {"PPS without SPS", cat({sc4, pps, sc4, idr}), false, {}, {}},
        {"4 bytes are too few", Bytes{0, 0, 1, 0x67}, false, {}, {}},
        {"an empty unit between start codes", cat({sc3, sc3, spsA, sc4, sc4, pps}), true, spsA, pps},
        {"start codes only", cat({sc4, sc3, sc4}), false, {}, {}},
        {"no start code", Bytes{0x67, 1, 2, 3, 0x68, 4, 5, 6}, false, {}, {}},
        {"empty", Bytes{}, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SubParameterSets sets;
        // A pointer and size left over from an earlier use, so that a call returning early without
        // resetting them would be noticed.
        sets.sps = reinterpret_cast<const uint8_t*>(&c);  // cleared on every call
        sets.spsSize = 99;
        EXPECT_EQ(extractSubParameterSets(c.unit.data(), c.unit.size(), &sets), c.found);
        if (c.found) {
            EXPECT_EQ(Bytes(sets.sps, sets.sps + sets.spsSize), c.sps);
            EXPECT_EQ(Bytes(sets.pps, sets.pps + sets.ppsSize), c.pps);
        } else if (c.unit.size() <= 4) {
            // Only units of at most four bytes are held to this; for longer units that fail, the
            // test leaves open what the sets contain.
            EXPECT_EQ(sets.sps, nullptr);
            EXPECT_EQ(sets.spsSize, 0u);
        }
    }
    SubParameterSets sets;
    EXPECT_FALSE(extractSubParameterSets(nullptr, 0, &sets));
}

TEST(SubDisplayDecoder, TheSessionIsKeptForEqualSetsAndReopenedForAnotherSizeOtherSetsOrAPoisonedChain) {
    // The factory hands out this one backend each time, so its counts of opened and living
    // sessions run on across re-opens.
    auto backend = std::make_shared<ScriptedVideoDecoder>();
    SubDisplayDecoder decoder(2, [backend] { return std::shared_ptr<quorvin::platform::VideoDecoder>(backend); });
    quorvin::test::X264Stream small(64, 48, 1000), large(128, 96, 1000);
    const Bytes key = small.encodeBars(0, true).annexB;
    const Bytes p1 = small.encodeBars(1).annexB;

    // A P-frame before any session gives nothing.
    EXPECT_EQ(decoder.decode(frameOf(p1, false, 64, 48), false).picture, nullptr);
    auto first = decoder.decode(frameOf(key, true, 64, 48), false);
    EXPECT_TRUE(first.reinit);
    ASSERT_NE(first.picture, nullptr);
    EXPECT_EQ(backend->sessionsOpened(), 1u);

    // Another PPS of the same size: the sets are compared byte for byte.
    Bytes otherPps = key;
    SubParameterSets sets;
    // The pointers found lie inside otherPps itself, which is what lets the next line turn
    // sets.pps into an index.
    ASSERT_TRUE(extractSubParameterSets(otherPps.data(), otherPps.size(), &sets));
    // The +1 steps over the PPS header byte, so the unit keeps its type and length and differs in
    // a single bit of its content.
    otherPps[static_cast<size_t>(sets.pps - otherPps.data()) + 1] ^= 0x01;

    struct Step {
        const char* what;
        Bytes unit;
        int w, h;
        bool poisoned;
        bool reinit;
        int width;  // of the picture
    };
    // The order matters, since each step is compared with the session the one before it left.
    // "Back to the first sets" re-opens although those sets were used earlier, because the step
    // before had put the altered PPS in force. Four steps re-open, taking the count of opened
    // sessions from 1 to 5.
    const Step steps[] = {
        {"the same keyframe again", key, 64, 48, false, false, 64},
        {"a P-frame", p1, 64, 48, false, false, 64},
        {"equal sets while poisoned", key, 64, 48, true, true, 64},
        {"another PPS", otherPps, 64, 48, false, true, 64},
        {"back to the first sets", key, 64, 48, false, true, 64},
        {"another size", large.encodeBars(0, true).annexB, 128, 96, false, true, 128},
        {"equal again at the new size", large.encodeBars(2, true).annexB, 128, 96, false, false, 128},
    };
    uint64_t sessions = backend->sessionsOpened();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto r = decoder.decode(frameOf(s.unit, true, s.w, s.h), s.poisoned);
        EXPECT_EQ(r.reinit, s.reinit);
        if (s.reinit) ++sessions;
        EXPECT_EQ(backend->sessionsOpened(), sessions);
        // Fatal, because the next check dereferences the picture.
        ASSERT_NE(r.picture, nullptr);
        EXPECT_EQ(r.picture->width(), s.width);
        EXPECT_EQ(decoder.width(), s.w);
    }
    EXPECT_EQ(backend->sessionsAlive(), 1) << "a re-open closes the old session";
    decoder.release();
    EXPECT_EQ(backend->sessionsAlive(), 0);
}

TEST(SubDisplayDecoder, KeyframesWithoutSetsFailedOpensAndFailedDecodesGiveNoPicture) {
    auto backend = std::make_shared<ScriptedVideoDecoder>();
    SubDisplayDecoder decoder(1, [backend] { return std::shared_ptr<quorvin::platform::VideoDecoder>(backend); });
    quorvin::test::X264Stream enc(64, 48, 1000);
    const Bytes key = enc.encodeBars(0, true).annexB;

    // A keyframe stripped of its SPS and PPS before any session: skipped.
    Bytes bare;
    quorvin::platform::forEachAnnexBUnit(key.data(), key.size(), [&](size_t, size_t begin, size_t end) {
        // The range handed over starts behind the start code, so its first byte is the unit
        // header; that is also why a start code is written again before each unit kept.
        const int type = key[begin] & 0x1F;
        if (type != 7 && type != 8) {
            bare.insert(bare.end(), {0, 0, 0, 1});
            bare.insert(bare.end(), key.begin() + static_cast<long>(begin), key.begin() + static_cast<long>(end));
        }
        return true;
    });
    EXPECT_EQ(decoder.decode(frameOf(bare, true, 64, 48), false).picture, nullptr);
    EXPECT_EQ(backend->sessionsOpened(), 0u);

    // The decoder refuses the stream: no session, nothing shown, the next keyframe tries again.
    backend->setRefuseOpen(true);
    auto refused = decoder.decode(frameOf(key, true, 64, 48), false);
    // reinit tells that an open was tried, not that it worked: here it is true with no picture and
    // no session.
    EXPECT_TRUE(refused.reinit);
    EXPECT_EQ(refused.picture, nullptr);
    EXPECT_FALSE(decoder.hasSession());
    backend->setRefuseOpen(false);
    // The same bytes as in the refused attempt, so a failed open must not leave their sets counted
    // as already in use.
    EXPECT_NE(decoder.decode(frameOf(key, true, 64, 48), false).picture, nullptr);

    // A session that needs re-opening is closed; a plain failure keeps it.
    backend->setFailureScript([](const ScriptedVideoDecoder::Fed& fed) {
        // Only units that are not IDR fail, and the session opened just above is the one they
        // meet.
        return fed.idr ? 0 : quorvin::platform::kDecodeStatusFailed;
    });
    EXPECT_EQ(decoder.decode(frameOf(enc.encodeBars(1).annexB, false, 64, 48), false).picture, nullptr);
    EXPECT_TRUE(decoder.hasSession());
    backend->setFailureScript([](const ScriptedVideoDecoder::Fed&) { return quorvin::platform::kDecodeStatusNeedsReopen; });
    // This relies on the session having outlived the plain failure. Without one, a P-frame gives
    // no picture anyway, and the check below would prove nothing about closing.
    EXPECT_EQ(decoder.decode(frameOf(enc.encodeBars(2).annexB, false, 64, 48), false).picture, nullptr);
    EXPECT_FALSE(decoder.hasSession());
}
