// Reading viewers' input events: members of the wrong type or numbers that cannot be what they
// claim make the whole event unreadable; text arrives as whole code points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "input/input_event.h"
#include "input/key_table.h"

using namespace quorvin::input;
using json = nlohmann::json;

TEST(InputEventParse, ReadsEveryMemberOfAWellFormedEvent) {
    const auto e = parseInputEvent(
        json{{"type", "mousedown"}, {"button", 2}, {"normalX", 0.25}, {"normalY", 0.75}, {"displayIndex", 1}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, InputEventType::MouseDown);
    EXPECT_EQ(e->button, 2);
    EXPECT_DOUBLE_EQ(*e->normalX, 0.25);
    EXPECT_DOUBLE_EQ(*e->normalY, 0.75);
    EXPECT_EQ(e->displayIndex, 1);

    const auto k = parseInputEvent(
        json{{"type", "keydown"}, {"code", "KeyA"}, {"key", "a"}, {"shiftKey", true}, {"ctrlKey", false}});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->code, "KeyA");
    EXPECT_EQ(k->key, "a");
    EXPECT_TRUE(k->shift);
    EXPECT_FALSE(k->ctrl);
}

TEST(InputEventParse, AnUnreadableMemberDropsTheWholeEvent) {
    struct Case {
        const char* what;
        json message;
    };
    const Case cases[] = {
        {"normalX as text", {{"type", "mousemove"}, {"normalX", "0.5"}, {"normalY", 0.5}}},
        {"normalY as null", {{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", nullptr}}},
        {"normalX not finite",
         {{"type", "mousemove"}, {"normalX", std::numeric_limits<double>::infinity()}, {"normalY", 0.5}}},
        {"normalX NaN", {{"type", "mousemove"}, {"normalX", std::nan("")}, {"normalY", 0.5}}},
        {"button as text", {{"type", "mousedown"}, {"button", "0"}, {"normalX", 0.5}, {"normalY", 0.5}}},
        {"button past int32", {{"type", "mousedown"}, {"button", 1e300}, {"normalX", 0.5}, {"normalY", 0.5}}},
        {"displayIndex past int32", {{"type", "mousemove"}, {"displayIndex", 4294967296.0}}},
        {"deltaY as bool", {{"type", "scroll"}, {"deltaY", true}}},
        {"deltaX infinite", {{"type", "scroll"}, {"deltaX", -std::numeric_limits<double>::infinity()}}},
        {"code as number", {{"type", "keydown"}, {"code", 65}}},
        {"shiftKey as text", {{"type", "keydown"}, {"code", "KeyA"}, {"shiftKey", "true"}}},
        {"text as array", {{"type", "text-input"}, {"text", json::array({"a"})}}},
        {"text not UTF-8", {{"type", "text-input"}, {"text", std::string("\xC3\x28")}}},
        {"text too long", {{"type", "text-input"}, {"text", std::string(kMaxTextCodePoints + 1, 'a')}}},
        {"unknown type", {{"type", "mousewheel"}}},
        {"type as number", {{"type", 3}}},
        {"not an object", json::array({1, 2})},
    };
    for (const Case& c : cases) EXPECT_FALSE(parseInputEvent(c.message)) << c.what;
}

TEST(InputEventParse, HugeButFiniteNormalsAreKeptForTheConsumerToClamp) {
    // The reader keeps what was sent; every consumer clamps to [0, 1] before converting.
    const auto e = parseInputEvent(json{{"type", "mousemove"}, {"normalX", 1e300}, {"normalY", -1e300}});
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->normalX, 1e300);
    EXPECT_FALSE(parseInputEvent(json{{"type", "mousemove"}, {"x", 1e300}}));  // an int member that cannot be one
}

TEST(InputEventParse, ANegativeDisplayIndexCountsAsNotSent) {
    const auto e = parseInputEvent(json{{"type", "mousemove"}, {"displayIndex", -1}});
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->displayIndex);
}

TEST(InputEventParse, TextArrivesAsWholeCodePoints) {
    // h, e with acute accent, a grinning face (outside the BMP: two UTF-16 units, one code point).
    const auto e = parseInputEvent(json{{"type", "text-input"}, {"text", "h\xC3\xA9\xF0\x9F\x98\x80"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, (std::u32string{U'h', U'\u00E9', U'\U0001F600'}));
}

TEST(InputEventParse, DecodeUtf8RefusesMalformedSequences) {
    const char* bad[] = {"\xC0\xAF",          // overlong '/'
                         "\xED\xA0\x80",      // a surrogate
                         "\xF4\x90\x80\x80",  // past U+10FFFF
                         "\xE2\x82",          // truncated
                         "\x80",              // a lone continuation byte
                         "\xF8\x88\x80\x80\x80"};
    for (const char* s : bad) EXPECT_FALSE(decodeUtf8(s)) << s;
    EXPECT_EQ(decodeUtf8("\xE2\x82\xAC"), std::u32string(U"\u20AC"));
}

TEST(InputEventParse, PrintableCharacterIsOneNonControlCodePoint) {
    EXPECT_EQ(printableCharacter("a"), U'a');
    EXPECT_EQ(printableCharacter(" "), U' ');
    EXPECT_EQ(printableCharacter("\xF0\x9F\x98\x80"), U'\U0001F600');
    EXPECT_FALSE(printableCharacter("\r"));
    EXPECT_FALSE(printableCharacter("\x7F"));
    EXPECT_FALSE(printableCharacter("Enter"));
    EXPECT_FALSE(printableCharacter(""));
    EXPECT_FALSE(printableCharacter("ab"));
}

TEST(KeyTable, CoversTheViewersKeysWithDistinctPhysicalKeys) {
    EXPECT_EQ(keyTableSize(), 107u);
    EXPECT_EQ(evdevCodeForWebCode("KeyA"), 30u);
    EXPECT_EQ(evdevCodeForWebCode("Enter"), 28u);
    EXPECT_EQ(evdevCodeForWebCode("ControlLeft"), 29u);
    EXPECT_FALSE(evdevCodeForWebCode("ScrollLock"));
    EXPECT_FALSE(evdevCodeForWebCode("Unidentified"));
    EXPECT_TRUE(isToggleCode("CapsLock"));
    EXPECT_TRUE(isToggleCode("ScrollLock"));
    EXPECT_TRUE(isModifierCode("MetaRight"));
    EXPECT_FALSE(isModifierCode("CapsLock"));
}
