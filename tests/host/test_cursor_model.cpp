// The cursor model shared by host and viewer: resize-detail validity, the state object the
// host writes and the viewer reads back, bitmap chunking, pixel helpers, and the viewer's
// assembler against chunks in order, out of order, duplicated, oversized and truncated.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/cursor_model.h"

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;

namespace {

// Repeatable bytes in which neighbours differ (3, 69, 134, 200, then 265 cut to 9), so a shifted
// or partly filled bitmap does not compare equal.
std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>((i * 131u + 7u) >> 1);
    return v;
}

}  // namespace

TEST(CursorResizeDetail, ValidityFollowsRoleAndPosition) {
    struct Case {
        cs::ResizeDetail d;
        bool valid;
    };
    // Without a role, position and directions must both be 0. A row takes up and down, a column
    // left and right, each with at least one direction and no position. A frame needs a position,
    // and an edge takes only directions across it: top accepts up but not left. Position 9 and
    // role 4 lie outside their ranges.
    const Case cases[] = {
        {{cs::kRoleNone, 0, 0}, true},
        {{cs::kRoleNone, 0, cs::kDirLeft}, false},
        {{cs::kRoleRow, 0, cs::kDirUp | cs::kDirDown}, true},
        {{cs::kRoleRow, 0, cs::kDirUp | cs::kDirLeft}, false},
        {{cs::kRoleRow, 0, 0}, false},
        {{cs::kRoleRow, cs::kPosTop, cs::kDirUp}, false},
        {{cs::kRoleColumn, 0, cs::kDirRight}, true},
        {{cs::kRoleColumn, 0, cs::kDirDown}, false},
        {{cs::kRoleFrame, cs::kPosTop, cs::kDirLeft}, false},
        {{cs::kRoleFrame, cs::kPosTop, cs::kDirUp}, true},
        {{cs::kRoleFrame, cs::kPosLeft, cs::kDirLeft | cs::kDirRight}, true},
        {{cs::kRoleFrame, cs::kPosTopLeft, 0x0F}, true},
        {{cs::kRoleFrame, 0, cs::kDirUp}, false},
        {{cs::kRoleFrame, 9, cs::kDirUp}, false},
        {{4, 0, 0}, false},
    };
    for (const auto& c : cases) {
        // The casts make the values print as numbers; a byte-sized field would otherwise be
        // printed as a character.
        EXPECT_EQ(cs::IsValid(c.d), c.valid) << int(c.d.role) << "/" << int(c.d.position) << "/" << int(c.d.directions);
    }
}

TEST(CursorStateObject, HostWritesWhatTheViewerReadsBack) {
    cs::CursorState s;
    s.displayIndex = 2;
    // Negative on purpose: coordinates are signed and have to survive the trip.
    s.x = -5;
    s.y = 700;
    s.visible = true;
    s.shapeRevision = 9;
    s.kind = static_cast<uint8_t>(cs::CursorKind::ResizeNWSE);
    s.kindRevision = 3;
    // A corner with both of its outward directions, so role, position and a list of two directions
    // are all written.
    s.detail = {cs::kRoleFrame, cs::kPosTopLeft, cs::kDirLeft | cs::kDirUp};
    const json m = cs::BuildRemoteCursorMessage(s);
    EXPECT_EQ(m["type"], "remote-cursor");
    EXPECT_EQ(m["cursorResizeRole"], "frame");
    EXPECT_EQ(m["cursorResizePosition"], "top-left");
    // Compared as an array, so the order counts too: left comes before up.
    EXPECT_EQ(m["cursorResizeDirections"], json::array({"left", "up"}));

    // Goes through text and back, so the reader sees the number types that a JSON parser produces
    // and not those the builder stored.
    const auto read = cs::ParseCursorState(json::parse(m.dump()), {});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->displayIndex, 2);
    EXPECT_EQ(read->x, -5);
    EXPECT_EQ(read->y, 700);
    EXPECT_TRUE(read->visible);
    EXPECT_EQ(read->shapeRevision, 9u);
    // Says that the element carried a kind at all, which the kind value alone could not show.
    EXPECT_TRUE(read->hasKind);
    EXPECT_EQ(read->kind, cs::CursorKind::ResizeNWSE);
    EXPECT_EQ(read->kindRevision, 3u);
    EXPECT_EQ(read->detail, s.detail);
}

TEST(CursorStateObject, InvalidDetailsAndOddKindsAreNotWritten) {
    cs::CursorState s;
    s.kind = 200;  // beyond the table
    // The same combination that the validity table refuses: a top edge with the direction left.
    // The detail is dropped as a whole, so neither its role nor its directions appear, while the
    // unknown kind is written as "custom".
    s.detail = {cs::kRoleFrame, cs::kPosTop, cs::kDirLeft};
    const json m = cs::BuildCursorStateObject(s);
    EXPECT_EQ(m["cursorKind"], "custom");
    EXPECT_FALSE(m.contains("cursorResizeRole"));
    EXPECT_FALSE(m.contains("cursorResizeDirections"));
    // This detail is valid, but a row has no position, so the key is left out instead of being
    // written with an empty value.
    s.detail = {cs::kRoleRow, 0, cs::kDirUp};
    EXPECT_FALSE(cs::BuildCursorStateObject(s).contains("cursorResizePosition"));
    // No directions give an empty array, not null.
    EXPECT_EQ(cs::DirectionsToJsonArray(0), json::array());
}

TEST(CursorStateObject, ReaderRejectsHostileElements) {
    // Display indexes outside 0..31 would let a host grow the viewer's tables without bound.
    const json rejected[] = {
        {{"displayIndex", 32}, {"x", 1}},
        {{"displayIndex", -1}},
        {{"displayIndex", 1e300}},
        {{"displayIndex", "1"}},
        {{"displayIndex", 0}, {"x", "10"}},
        {{"displayIndex", 0}, {"x", 1e12}},
        {{"displayIndex", 0}, {"visible", 1}},
        {{"displayIndex", 0}, {"shapeRevision", -1}},
        {{"displayIndex", 0}, {"cursorKind", 3}},
        {{"displayIndex", 0}, {"cursorKind", "arrow"}, {"cursorKindRevision", "2"}},
        json::array(),
    };
    // One bad member refuses the whole element, unlike the control messages, where it would read
    // as absent. The values 1e300 and 1e12 are numbers, but too large for their members.
    for (const auto& e : rejected) EXPECT_FALSE(cs::ParseCursorState(e, {})) << e.dump();

    // 31 is the highest display index that is accepted. A kind that is text but not known becomes
    // custom, whereas the numeric kind among the rejected elements refuses the element.
    const auto unknownKind = cs::ParseCursorState({{"displayIndex", 31}, {"cursorKind", "sparkles"}}, {});
    ASSERT_TRUE(unknownKind);
    EXPECT_EQ(unknownKind->kind, cs::CursorKind::Custom);
    // Each member has the right type, but a top edge cannot point left. Only the detail is reset;
    // the element and its kind are kept.
    const auto badDetail = cs::ParseCursorState({{"displayIndex", 0},
                                                 {"cursorKind", "resize-ns"},
                                                 {"cursorResizeRole", "frame"},
                                                 {"cursorResizePosition", "top"},
                                                 {"cursorResizeDirections", {"left"}}},
                                                {});
    ASSERT_TRUE(badDetail);
    EXPECT_EQ(badDetail->kind, cs::CursorKind::ResizeNS);
    EXPECT_EQ(badDetail->detail, cs::ResizeDetail{});
}

TEST(CursorRevision, SkipsZeroWhenItWraps) {
    EXPECT_EQ(cs::NextRevision(0), 1u);
    EXPECT_EQ(cs::NextRevision(41), 42u);
    // Adding 1 to the largest unsigned value gives 0, so the step has to go on to 1.
    EXPECT_EQ(cs::NextRevision(UINT64_MAX), 1u);
}

TEST(CursorPixels, UnpremultiplyRoundsAndClampsColoursAboveAlpha) {
    EXPECT_EQ(cs::Unpremultiply(64, 128), 128);  // (64 * 255 + 64) / 128
    // With alpha 0 the colour comes back unchanged, as there is nothing to divide by.
    EXPECT_EQ(cs::Unpremultiply(10, 0), 10);
    EXPECT_EQ(cs::Unpremultiply(200, 255), 200);
    // A colour above its alpha would give (200 * 255 + 50) / 100 = 510 without the clamp.
    EXPECT_EQ(cs::Unpremultiply(200, 100), 255);
    // First pixel: alpha 128, red 64, green 32, blue 16. Red becomes 128, green 8224 / 128 = 64
    // and blue 4144 / 128 = 32, written in the order blue, green, red, alpha. The third has
    // colours of 200 over an alpha of 100, so they clamp to 255.
    const uint32_t argb[] = {0x80402010u, 0x00000000u, 0x64C8C8C8u};
    const auto bgra = cs::BgraFromPremultipliedArgb(argb, 3);
    EXPECT_EQ(bgra, (std::vector<uint8_t>{32, 64, 128, 128, 0, 0, 0, 0, 255, 255, 255, 100}));
}

TEST(CursorPixels, PremultiplyAndResample) {
    // Two straight-alpha BGRA pixels. At alpha 128 the colours 10, 20, 255 scale to 5, 10, 128. At
    // alpha 0 all colour must vanish, since a premultiplied colour may not exceed its alpha.
    const std::vector<uint8_t> straight = {10, 20, 255, 128, 50, 60, 70, 0};
    // Source and target sizes are equal, so this checks the premultiplication without any
    // resampling.
    const auto same = cs::RasterizeCursorToPremult(straight.data(), 2, 1, 2, 1);
    EXPECT_EQ(same, (std::vector<uint8_t>{5, 10, 128, 128, 0, 0, 0, 0}));
    // Corner-aligned: the two ends keep the source's end pixels, the middle blends them.
    const std::vector<uint8_t> ends = {0, 0, 0, 255, 200, 100, 50, 255};
    // The middle of three pixels falls at 1 * (2 - 1) / (3 - 1) = 0.5 in the source, halfway
    // between the ends: 200, 100, 50 over black give 100, 50, 25. Both ends are opaque, so
    // premultiplying changes nothing here.
    const auto wide = cs::RasterizeCursorToPremult(ends.data(), 2, 1, 3, 1);
    EXPECT_EQ(wide, (std::vector<uint8_t>{0, 0, 0, 255, 100, 50, 25, 255, 200, 100, 50, 255}));
}

TEST(CursorPixels, FingerprintCoversSizeHotSpotAndBytes) {
    const auto px = pattern(16);
    const uint64_t base = cs::Fingerprint(2, 2, 0, 0, px.data(), px.size());
    EXPECT_NE(base, cs::Fingerprint(2, 2, 1, 0, px.data(), px.size()));
    // The same 16 bytes in another shape: without width and height in the hash, 2 x 2 and 1 x 4
    // would collide.
    EXPECT_NE(base, cs::Fingerprint(1, 4, 0, 0, px.data(), px.size()));
    auto other = px;
    // Flips one bit of the last byte, which a hash that stopped short of the end would miss.
    other[15] ^= 1;
    EXPECT_NE(base, cs::Fingerprint(2, 2, 0, 0, other.data(), other.size()));
    EXPECT_EQ(base, cs::Fingerprint(2, 2, 0, 0, px.data(), px.size()));
}

TEST(CursorChunks, BeginMessageCountsChunksAndScales) {
    struct Case {
        uint32_t w, h;
        uint32_t chunks;
    };
    // At 4 bytes a pixel and 16384 bytes a chunk, 64 x 64 fills exactly one chunk. One more row
    // makes 16640 bytes and needs a second chunk of 256, so the count rounds up. 512 x 512 is
    // 1048576 bytes, or 64 full chunks.
    for (const Case c : {Case{1, 1, 1}, Case{512, 512, 64}, Case{64, 65, 2}, Case{64, 64, 1}}) {
        const json m = cs::BuildBeginMessage(0, 1, c.w, c.h, 0, 0, 1.0f);
        EXPECT_EQ(m["dataBytes"], c.w * c.h * 4);
        EXPECT_EQ(m["chunkCount"], c.chunks) << c.w << "x" << c.h;
        EXPECT_EQ(m["chunkBytes"], 16384);
    }
    // The scale is written only when it says something: 1 is left out, and so is 0.05, which is
    // below the accepted range.
    EXPECT_FALSE(cs::BuildBeginMessage(0, 1, 4, 4, 0, 0, 1.0f).contains("srcScale"));
    EXPECT_FALSE(cs::BuildBeginMessage(0, 1, 4, 4, 0, 0, 0.05f).contains("srcScale"));
    EXPECT_EQ(cs::BuildBeginMessage(0, 1, 4, 4, 0, 0, 2.0f)["srcScale"], 2.0);
}

// ---- the assembler ----------------------------------------------------------------------------

class AssemblerTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so no state passes from one test to
    // the next. Within a test the assembler keeps its state from call to call.
    cs::Assembler a;

    // The default display and revision equal those of header(), so the two match unless a test
    // changes one of them.
    json begin(uint32_t w, uint32_t h, int display = 1, uint64_t revision = 7) {
        return cs::BuildBeginMessage(display, revision, w, h, 3, 4, 1.0f);
    }
    // Mind the argument order: the bytes of this chunk come before the total number of chunks.
    json header(uint32_t index, uint32_t bytes, uint32_t count, int display = 1, uint64_t revision = 7) {
        return cs::BuildChunkHeader(display, revision, index, bytes, count);
    }
    // Sends the whole bitmap in order; the last result.
    int32_t sendAll(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int display = 1, uint64_t revision = 7) {
        EXPECT_EQ(a.onJsonMessage(begin(w, h, display, revision)), cs::kAccepted);
        const uint32_t count = cs::ChunkCountFor(w * h * 4);
        // Starts as a failure, so a bitmap that yields no chunks could not pass for a completed
        // one.
        int32_t r = cs::kRejected;
        for (uint32_t i = 0; i < count; ++i) {
            // Each chunk is full except the last, which takes the rest: for 16640 bytes the
            // lengths are 16384 and 256.
            const uint32_t len = std::min<uint32_t>(16384, uint32_t(px.size()) - i * 16384);
            // A header must precede each binary message, because the binary carries only pixels
            // and says nothing about its index or length.
            EXPECT_EQ(a.onJsonMessage(header(i, len, count, display, revision)), cs::kAccepted);
            r = a.onBinaryMessage(px.data() + i * 16384, len);
        }
        return r;
    }
};

TEST_F(AssemblerTest, TwoChunkShapeCompletesWithTheSameBytes) {
    const auto px = pattern(64 * 65 * 4);
    ASSERT_EQ(sendAll(px, 64, 65), cs::kComplete);
    ASSERT_TRUE(a.complete());
    // Taking the shape also empties the assembler, which the last two checks of this test confirm.
    const cs::CommittedShape shape = a.takeCompleted();
    EXPECT_EQ(shape.revision, 7u);
    EXPECT_EQ(shape.width, 64u);
    EXPECT_EQ(shape.height, 65u);
    EXPECT_EQ(shape.hotspotX, 3u);
    EXPECT_EQ(shape.hotspotY, 4u);
    EXPECT_EQ(shape.pixels, px);
    EXPECT_FALSE(a.complete());
    EXPECT_FALSE(a.active());
}

TEST_F(AssemblerTest, LargestShapeNeedsNoReallocation) {
    const auto px = pattern(512 * 512 * 4);
    ASSERT_EQ(a.onJsonMessage(begin(512, 512)), cs::kAccepted);
    // Read right after the begin message, before any pixels arrive, so the room for the whole
    // bitmap must already have been set aside.
    const size_t reserved = a.bufferCapacity();
    EXPECT_GE(reserved, px.size());
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(a.onJsonMessage(header(i, 16384, 64)), cs::kAccepted);
        const int32_t r = a.onBinaryMessage(px.data() + i * 16384, 16384);
        ASSERT_EQ(r, i == 63 ? cs::kComplete : cs::kAccepted);
        // The capacity is compared only while the shape is in progress; nothing is asserted about
        // it once chunk 63 has completed the bitmap.
        if (i < 63) {
            EXPECT_EQ(a.bufferCapacity(), reserved);
        }
    }
    EXPECT_EQ(a.takeCompleted().pixels, px);
}

TEST_F(AssemblerTest, BeginRejectTable) {
    // Both helpers start from a valid 4 x 4 begin message (64 bytes, one chunk) and alter a single
    // member, so each rejection can be traced to that member.
    auto with = [&](const char* key, json value) {
        json m = begin(4, 4);
        m[key] = std::move(value);
        return m;
    };
    auto without = [&](const char* key) {
        json m = begin(4, 4);
        m.erase(key);
        return m;
    };
    // Some values are wrong in themselves, such as chunkBytes 16385 or displayIndex 32. Others
    // only contradict the rest: dataBytes 65 where 4 x 4 pixels take 64, or chunkCount 2 where one
    // chunk is enough.
    const json rejected[] = {
        with("width", 0),        with("width", 513),       with("dataBytes", 65),       with("format", "rgba"),
        with("origin", "bottom"), with("chunkCount", 2),   with("chunkBytes", 0),       with("chunkBytes", 16385),
        with("width", "4"),      with("revision", -3),     with("srcScale", "2"),       with("hotspotX", -1),
        with("displayIndex", 32), with("displayIndex", -1), without("chunkCount"),      without("format"),
    };
    // A committed shape in the assembler survives a rejected begin.
    const auto px = pattern(16);
    ASSERT_EQ(sendAll(px, 2, 2), cs::kComplete);
    for (const auto& m : rejected) {
        EXPECT_EQ(a.onJsonMessage(m), cs::kRejected) << m.dump();
        // A refused begin must not leave a shape in progress that later chunks could attach to.
        EXPECT_FALSE(a.active());
    }
    EXPECT_TRUE(a.complete());
    // A 64 x 65 shape announced as one chunk does not add up.
    json one = begin(64, 65);
    one["chunkCount"] = 1;
    EXPECT_EQ(a.onJsonMessage(one), cs::kRejected);
    // A message of another type, or one that is no object, has its own result, apart from a
    // malformed begin. It leaves the finished shape in place as well.
    EXPECT_EQ(a.onJsonMessage({{"type", "remote-cursor"}}), cs::kNotShape);
    EXPECT_EQ(a.onJsonMessage(json::array()), cs::kNotShape);
    EXPECT_TRUE(a.complete());
}

TEST_F(AssemblerTest, ChunkOutOfOrderOrDuplicatedClearsEverything) {
    const auto px = pattern(64 * 65 * 4);
    // Leaves a finished shape waiting in the assembler, to show below that a bad chunk clears it,
    // although a rejected begin does not.
    ASSERT_EQ(sendAll(pattern(16), 2, 2), cs::kComplete);
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    // Chunk 1 before chunk 0.
    EXPECT_EQ(a.onJsonMessage(header(1, 256, 2)), cs::kRejected);
    EXPECT_FALSE(a.complete());  // the finished shape went too
    EXPECT_FALSE(a.active());

    // A rejected chunk drops the shape in progress, so each further case has to start with a new
    // begin message.
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    ASSERT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kAccepted);
    EXPECT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kRejected);  // two headers in a row

    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    ASSERT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kAccepted);
    // Completes chunk 0 properly, so the next header is refused for its index and not for
    // following another header.
    ASSERT_EQ(a.onBinaryMessage(px.data(), 16384), cs::kAccepted);
    EXPECT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kRejected);  // chunk 0 again
    // A chunk without a header.
    EXPECT_EQ(a.onBinaryMessage(px.data(), 16384), cs::kRejected);
}

TEST_F(AssemblerTest, OversizedAndTruncatedChunksAreRejected) {
    const auto px = pattern(64 * 65 * 4);
    struct Case {
        const char* what;
        // The bitmap has 16640 bytes and the first chunk takes 16384, so 256 is the one correct
        // value here.
        uint32_t headerBytes;  // of the last chunk
        size_t sentBytes;
        // Tells where the fault has to be noticed: at the header, or only once the binary arrives.
        int32_t headerResult;
    };
    const Case cases[] = {
        {"binary shorter than its header", 256, 200, cs::kAccepted},
        {"binary longer than its header", 256, 300, cs::kAccepted},
        {"header beyond the bitmap", 300, 300, cs::kRejected},
        {"header above the chunk size", 16385, 16385, cs::kRejected},
    };
    for (const auto& c : cases) {
        // Gives each row a clean assembler, whatever the row before it left behind.
        a.reset();
        ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted) << c.what;
        ASSERT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kAccepted);
        ASSERT_EQ(a.onBinaryMessage(px.data(), 16384), cs::kAccepted);
        ASSERT_EQ(a.onJsonMessage(header(1, c.headerBytes, 2)), c.headerResult) << c.what;
        // After a refused header no binary is expected, so one is sent only where the header was
        // accepted.
        if (c.headerResult == cs::kAccepted) {
            // The content is arbitrary; only its length, which differs from the 256 announced,
            // matters.
            std::vector<uint8_t> tail(c.sentBytes, 0xAB);
            EXPECT_EQ(a.onBinaryMessage(tail.data(), tail.size()), cs::kRejected) << c.what;
        }
        EXPECT_FALSE(a.active()) << c.what;
        EXPECT_FALSE(a.complete()) << c.what;
    }
    // A non-last chunk shorter than the nominal size.
    a.reset();
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    // Only the last chunk may be short. Here 8192 bytes are announced for chunk 0 of 2, where a
    // full 16384 is due.
    EXPECT_EQ(a.onJsonMessage(header(0, 8192, 2)), cs::kRejected);
    // A header of another display or revision.
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    // The last argument is the display: 2, where the begin message announced 1.
    EXPECT_EQ(a.onJsonMessage(header(0, 16384, 2, 2)), cs::kRejected);
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    // Same display, but revision 8 against the 7 that was announced.
    EXPECT_EQ(a.onJsonMessage(header(0, 16384, 2, 1, 8)), cs::kRejected);
}

TEST_F(AssemblerTest, SourceScaleOutsideItsRangeBecomesOne) {
    // The range has two ends: 0.05 lies below it and 12 above it, and both become 1, while 2 is
    // kept. A scale of the wrong type, in contrast, refuses the begin message.
    for (const auto& [given, kept] : std::vector<std::pair<float, float>>{{2.0f, 2.0f}, {0.05f, 1.0f}, {12.0f, 1.0f}}) {
        json m = cs::BuildBeginMessage(0, 1, 1, 1, 0, 0, 1.0f);
        // Set by hand after building, because the builder itself leaves a scale such as 0.05 out
        // and the assembler would never see it.
        m["srcScale"] = given;
        ASSERT_EQ(a.onJsonMessage(m), cs::kAccepted);
        // A single pixel of 4 bytes is the smallest bitmap and fits in one chunk, so each scale
        // needs just one header and one binary.
        ASSERT_EQ(a.onJsonMessage(cs::BuildChunkHeader(0, 1, 0, 4, 1)), cs::kAccepted);
        const uint8_t px[4] = {1, 2, 3, 4};
        ASSERT_EQ(a.onBinaryMessage(px, 4), cs::kComplete);
        EXPECT_FLOAT_EQ(a.takeCompleted().srcScale, kept) << given;
    }
}

TEST_F(AssemblerTest, NewBeginAbandonsAShapeInProgress) {
    const auto px = pattern(64 * 65 * 4);
    ASSERT_EQ(a.onJsonMessage(begin(64, 65)), cs::kAccepted);
    ASSERT_EQ(a.onJsonMessage(header(0, 16384, 2)), cs::kAccepted);
    // Stops after the first of two chunks, so a partly filled bitmap is pending when the next
    // begin arrives.
    ASSERT_EQ(a.onBinaryMessage(px.data(), 16384), cs::kAccepted);
    const auto small = pattern(16);
    // Sent without a reset in between: the new begin alone has to discard the 16384 bytes already
    // received. Revision 8 then proves that the finished shape is the new one, not the abandoned
    // revision 7.
    EXPECT_EQ(sendAll(small, 2, 2, 1, 8), cs::kComplete);
    EXPECT_EQ(a.takeCompleted().revision, 8u);
}
