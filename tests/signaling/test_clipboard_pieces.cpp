// Long clipboard texts in ordered pieces: the cut never splits a UTF-8 character and every
// piece's message fits the channel whatever escaping does to it; the assembler puts a text
// together only from its own pieces in their order, within its bound, and drops the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/clipboard_pieces.h"

namespace cp = quorvin::signaling::clipboard_pieces;
using json = nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

TEST(ClipboardPieces, TheCutKeepsCharactersWholeAndEveryMessageFitsTheChannel) {
    struct Case {
        const char* what;
        std::string text;
        size_t maxBytes;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"plain", "abcdefg", 4, {"abcd", "efg"}},
        {"a two-byte character at the cut", "abc\xc3\xa9", 4, {"abc", "\xc3\xa9"}},
        {"a four-byte character alone", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}},
        {"stray bytes count one each", "\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80"}},
        {"a lead byte short of its tail", "abc\xe2\x82", 4, {"abc", "\xe2\x82"}},
        {"sizes below a character's are taken as four", "ab\xf0\x9f\x98\x80", 1, {"ab", "\xf0\x9f\x98\x80"}},
        {"empty", "", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cp::splitUtf8(c.text, c.maxBytes), c.pieces);
    }

    // The worst escaping there is: every byte a control character, six bytes each in JSON.
    const std::string control(128 * 1024, '\x01');
    const auto parts = cp::partMessages(7, control);
    ASSERT_EQ(parts.size(), 16u);
    std::string back;
    for (const json& p : parts) {
        EXPECT_LE(p.dump().size(), cp::kMaxChannelMessageBytes);
        back += p["content"].get<std::string>();
    }
    EXPECT_EQ(back, control);
    EXPECT_EQ(joined(cp::splitUtf8(control, cp::kPieceTextBytes)), control);
    // Beyond the pieces a text may have: none at all.
    EXPECT_TRUE(cp::partMessages(8, std::string(cp::kMaxTextBytes + 1, 'x')).empty());
    EXPECT_EQ(cp::partMessages(9, std::string(cp::kMaxTextBytes, 'x')).size(), size_t(cp::kMaxPieces));
}

json part(uint32_t id, uint32_t index, uint32_t count, const std::string& content) {
    return {{"type", cp::kPartType}, {"id", id}, {"index", index}, {"count", count}, {"content", content}};
}

TEST(ClipboardPieces, OnlyATextsOwnPiecesInTheirOrderMakeItWhole) {
    using R = cp::Assembler::Result;
    cp::Assembler a;
    EXPECT_EQ(a.take({{"type", "clipboard-sync"}, {"content", "x"}}), R::NotPart);
    EXPECT_EQ(a.take(json::array()), R::NotPart);

    ASSERT_EQ(a.take(part(1, 0, 3, "ab")), R::Accepted);
    ASSERT_EQ(a.take(part(1, 1, 3, "cd")), R::Accepted);
    ASSERT_EQ(a.take(part(1, 2, 3, "e")), R::Complete);
    EXPECT_EQ(a.takeText(), "abcde");
    EXPECT_FALSE(a.collecting());

    struct Case {
        const char* what;
        json bad;  // after pieces 0 of text 5 (count 3)
    };
    const Case cases[] = {
        {"another text's piece", part(6, 1, 3, "x")},
        {"a piece skipped", part(5, 2, 3, "x")},
        {"a piece again", part(5, 0, 2, "x")},
        {"another count", part(5, 1, 4, "x")},
        {"an index beyond the count", part(5, 3, 3, "x")},
        {"a piece too long", part(5, 1, 3, std::string(cp::kPieceTextBytes + 1, 'x'))},
        {"an empty piece", part(5, 1, 3, "")},
        {"content that is no text", {{"type", cp::kPartType}, {"id", 5}, {"index", 1}, {"count", 3}, {"content", 5}}},
        {"a negative index", {{"type", cp::kPartType}, {"id", 5}, {"index", -1}, {"count", 3}, {"content", "x"}}},
        {"a fractional id", {{"type", cp::kPartType}, {"id", 5.5e30}, {"index", 1}, {"count", 3}, {"content", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(a.take(part(5, 0, 3, "first")), R::Accepted);
        const R r = a.take(c.bad);
        if (r == R::Accepted) {
            // "a piece again": index 0 starts text 5 afresh with count 2; its next piece ends it.
            EXPECT_EQ(a.take(part(5, 1, 2, "y")), R::Complete);
            EXPECT_EQ(a.takeText(), "xy");
            continue;
        }
        EXPECT_EQ(r, R::Rejected);
        EXPECT_FALSE(a.collecting());
        EXPECT_EQ(a.collectedBytes(), 0u);
        EXPECT_EQ(a.take(part(5, 1, 3, "late")), R::Rejected) << "what was collected is gone";
    }

    // More pieces than a text may have, and a fresh start abandoning an unfinished text.
    EXPECT_EQ(a.take(part(9, 0, cp::kMaxPieces + 1, "x")), R::Rejected);
    ASSERT_EQ(a.take(part(10, 0, 2, "old")), R::Accepted);
    ASSERT_EQ(a.take(part(11, 0, 2, "new ")), R::Accepted);
    ASSERT_EQ(a.take(part(11, 1, 2, "text")), R::Complete);
    EXPECT_EQ(a.takeText(), "new text");
}

}  // namespace
