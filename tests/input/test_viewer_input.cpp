// The viewer's side of remote input: physical key names from X keycodes, modifiers from the
// toolkit's state, the exact JSON of each input event (read back by the host's own parser),
// and where a local pointer lands on the aspect-fitted remote picture.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "input/input_event.h"
#include "input/key_table.h"
#include "input/viewer_input_writers.h"
#include "input/viewer_key_names.h"

namespace quorvin::input {
namespace {

using nlohmann::json;

// Checks the viewer's input helpers as pure functions, with tables of inputs and expected results
// and no display or window. Key names are checked in both directions, from X keycode to web name
// and back to the evdev code the host would use. Event writers are compared with literal JSON and
// then fed to parseInputEvent, so writer and parser cannot drift apart unnoticed. The pointer
// tests cover the step before a mouse event is written: turning view coordinates into fractions of
// the remote picture, or into no point when the view has no usable size.
struct KeyRow {
    uint32_t keycode;
    const char* code;
    // Zero means the name has no legacy code here, as for F13, punctuation and the keypad. Left
    // and right variants may share a code: both Shift keys give 16, yet MetaLeft is 91 and
    // MetaRight 93.
    int legacy;
};

// X keycodes of a PC keyboard (evdev + 8) with the name and legacy code each must produce.
constexpr KeyRow kKeys[] = {
    {38, "KeyA", 65},          {56, "KeyB", 66},          {54, "KeyC", 67},         {24, "KeyQ", 81},
    {52, "KeyZ", 90},          {19, "Digit0", 48},        {10, "Digit1", 49},       {18, "Digit9", 57},
    {67, "F1", 112},           {96, "F12", 123},          {191, "F13", 0},          {194, "F16", 0},
    {50, "ShiftLeft", 16},     {62, "ShiftRight", 16},    {37, "ControlLeft", 17},  {105, "ControlRight", 17},
    {64, "AltLeft", 18},       {108, "AltRight", 18},     {133, "MetaLeft", 91},    {134, "MetaRight", 93},
    {66, "CapsLock", 20},      {36, "Enter", 13},         {23, "Tab", 9},           {65, "Space", 32},
    {22, "Backspace", 8},      {119, "Delete", 46},       {9, "Escape", 27},        {111, "ArrowUp", 38},
    {116, "ArrowDown", 40},    {113, "ArrowLeft", 37},    {114, "ArrowRight", 39},  {110, "Home", 36},
    {115, "End", 35},          {112, "PageUp", 33},       {117, "PageDown", 34},    {20, "Minus", 0},
    {21, "Equal", 0},          {34, "BracketLeft", 0},    {35, "BracketRight", 0},  {51, "Backslash", 0},
    {47, "Semicolon", 0},      {48, "Quote", 0},          {59, "Comma", 0},         {60, "Period", 0},
    {61, "Slash", 0},          {49, "Backquote", 0},      {94, "IntlBackslash", 0}, {90, "Numpad0", 0},
    {87, "Numpad1", 0},        {79, "Numpad7", 0},        {81, "Numpad9", 0},       {91, "NumpadDecimal", 0},
    {86, "NumpadAdd", 0},      {82, "NumpadSubtract", 0}, {63, "NumpadMultiply", 0}, {106, "NumpadDivide", 0},
    {104, "NumpadEnter", 0},   {77, "NumLock", 0},
};

TEST(ViewerKeyNames, PhysicalKeysGetTheirWebNamesAndLegacyCodes) {
    for (const auto& row : kKeys) {
        EXPECT_EQ(webCodeForX11Keycode(row.keycode), row.code) << "keycode " << row.keycode;
        EXPECT_EQ(legacyKeyCodeForWebCode(row.code), row.legacy) << row.code;
        // The host reads the name back as the same physical key.
        const auto evdev = evdevCodeForWebCode(row.code);
        // Stops the test before an empty result is dereferenced on the next line.
        ASSERT_TRUE(evdev) << row.code;
        // Closes the round trip: keycode 38 gives KeyA, KeyA gives evdev 30, and 30 + 8 is 38
        // again.
        EXPECT_EQ(*evdev + 8, row.keycode) << row.code;
    }
    // The rows above are a sample of 58 keys, so this count is what notices an entry added to or
    // dropped from the rest of the table. Change it together with the table.
    EXPECT_EQ(viewerKeyTableSize(), 104u);
}

// Keycodes 0 and 7 lie below the offset of 8, where an unsigned subtraction would wrap round to a
// huge number. 256 and 100000 lie above 255, the highest X keycode, so a lookup must check its
// range at both ends.
TEST(ViewerKeyNames, KeysOutsideTheTableAreUnidentifiedWithLegacyCodeZero) {
    // Insert, Print, Mute, the keypad's "=", and codes no keyboard has.
    for (uint32_t keycode : {118u, 107u, 121u, 125u, 0u, 7u, 255u, 256u, 100000u}) {
        EXPECT_EQ(webCodeForX11Keycode(keycode), "Unidentified") << keycode;
    }
    EXPECT_EQ(legacyKeyCodeForWebCode("Unidentified"), 0);
    // A bare prefix and a lower-case letter are near misses: the name must match exactly, not
    // merely start with "Key".
    EXPECT_EQ(legacyKeyCodeForWebCode("Key"), 0);
    EXPECT_EQ(legacyKeyCodeForWebCode("Keya"), 0);
}

TEST(ViewerKeyNames, ModifiersComeFromTheToolkitState) {
    struct Row {
        uint32_t state;
        // The initialisers below follow the order shift, control, option, command, capsLock.
        LocalModifiers expected;
    };
    // Two state bits can mean one modifier: Mod1 and Mod5 both set option, while Super and Mod4
    // set command alone or together. A held mouse button shares the same state word and must set
    // nothing.
    const Row rows[] = {
        {0, {}},
        {gdk_state::kShift, {true, false, false, false, false}},
        {gdk_state::kControl, {false, true, false, false, false}},
        {gdk_state::kMod1, {false, false, true, false, false}},           // Alt
        {gdk_state::kMod5, {false, false, true, false, false}},           // AltGr
        {gdk_state::kSuper | gdk_state::kMod4, {false, false, false, true, false}},
        {gdk_state::kMod4, {false, false, false, true, false}},
        {gdk_state::kLock, {false, false, false, false, true}},
        {gdk_state::kShift | gdk_state::kControl | gdk_state::kMod1, {true, true, true, false, false}},
        {1u << 8 /* button 1 held */, {}},
    };
    for (const auto& row : rows) {
        const LocalModifiers m = modifiersFromGdkState(row.state);
        EXPECT_EQ(m.shift, row.expected.shift) << row.state;
        EXPECT_EQ(m.control, row.expected.control) << row.state;
        EXPECT_EQ(m.option, row.expected.option) << row.state;
        EXPECT_EQ(m.command, row.expected.command) << row.state;
        EXPECT_EQ(m.capsLock, row.expected.capsLock) << row.state;
    }
    // The state bits do not tell left from right, but the key name does, so the side is kept here.
    // NumLock is in the key table yet counts as no modifier.
    EXPECT_EQ(modifierKeyForWebCode("MetaLeft"), ModifierKey::CommandLeft);
    EXPECT_EQ(modifierKeyForWebCode("AltRight"), ModifierKey::OptionRight);
    EXPECT_EQ(modifierKeyForWebCode("NumLock"), ModifierKey::None);
    EXPECT_EQ(modifierKeyForWebCode("KeyA"), ModifierKey::None);
}

TEST(ViewerInputWriters, EachEventHasItsExactJson) {
    struct Row {
        const char* what;
        // Optional because a writer may refuse its numbers; a refusal fails the row before its
        // text is compared.
        std::optional<json> event;
        const char* wire;
    };
    // Display -1 leaves displayIndex out, while 0 is a real display and is written. Empty key text
    // drops "key", but an empty code stays as "". Positions outside 0 to 1 and a screen size of 0
    // pass through unchanged, so -0.1 and 1.5 appear as given.
    const Row rows[] = {
        {"move, main window", mouseMoveEvent(0.5, 0.25, 1920, 1080, -1),
         R"({"normalX":0.5,"normalY":0.25,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})"},
        {"move, display 1", mouseMoveEvent(1.0, 0.0, 2560, 1440, 1),
         R"({"displayIndex":1,"normalX":1.0,"normalY":0.0,"screenHeight":1440,"screenWidth":2560,"type":"mousemove"})"},
        {"move, size unknown", mouseMoveEvent(-0.1, 1.5, 0, 0, -1),
         R"({"normalX":-0.1,"normalY":1.5,"screenHeight":0,"screenWidth":0,"type":"mousemove"})"},
        {"left press", mouseButtonEvent(true, 0, 0.5, 0.5, -1),
         R"({"button":0,"normalX":0.5,"normalY":0.5,"type":"mousedown"})"},
        {"right release on display 0", mouseButtonEvent(false, 2, 0.75, 1.0, 0),
         R"({"button":2,"displayIndex":0,"normalX":0.75,"normalY":1.0,"type":"mouseup"})"},
        {"wheel", scrollEvent(0.0, -3.0, 0.5, 0.5, -1),
         R"({"deltaX":0.0,"deltaY":-3.0,"normalX":0.5,"normalY":0.5,"type":"scroll"})"},
        {"key with text", keyEvent(true, 67, "KeyC", "c", false, true, false, false, -1),
         R"({"altKey":false,"code":"KeyC","ctrlKey":true,"key":"c","keyCode":67,"metaKey":false,"shiftKey":false,"type":"keydown"})"},
        {"key without text", keyEvent(false, 0, "ShiftLeft", "", true, false, false, false, 2),
         R"({"altKey":false,"code":"ShiftLeft","ctrlKey":false,"displayIndex":2,"keyCode":0,"metaKey":false,"shiftKey":true,"type":"keyup"})"},
        {"empty code stays", keyEvent(true, 0, "", "\xc3\xa9", false, false, true, false, -1),
         R"({"altKey":true,"code":"","ctrlKey":false,"key":"é","keyCode":0,"metaKey":false,"shiftKey":false,"type":"keydown"})"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(row.event) << row.what;
        // dump() gives compact text with the keys in alphabetical order, because nlohmann::json
        // stores objects sorted. The expected strings must keep that order, whatever order the
        // writer sets the fields in. Non-ASCII text stays as raw UTF-8, so the bytes C3 A9 match
        // the é in the literal.
        EXPECT_EQ(row.event->dump(), row.wire) << row.what;
    }
}

TEST(ViewerInputWriters, TheHostsParserReadsBackWhatWasWritten) {
    auto move = parseInputEvent(*mouseMoveEvent(0.125, 0.875, 1920, 1080, 1));
    ASSERT_TRUE(move);
    EXPECT_EQ(move->type, InputEventType::MouseMove);
    EXPECT_DOUBLE_EQ(*move->normalX, 0.125);
    EXPECT_DOUBLE_EQ(*move->normalY, 0.875);
    EXPECT_EQ(move->displayIndex, 1);

    auto press = parseInputEvent(*mouseButtonEvent(true, 2, 0.5, 0.25, -1));
    ASSERT_TRUE(press);
    EXPECT_EQ(press->type, InputEventType::MouseDown);
    EXPECT_EQ(press->button, 2);
    // The -1 given to the writer comes back as an absent index, not as the number -1.
    EXPECT_FALSE(press->displayIndex);

    auto wheel = parseInputEvent(*scrollEvent(-1.5, 2.5, 0.5, 0.5, -1));
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->type, InputEventType::Scroll);
    EXPECT_DOUBLE_EQ(wheel->deltaX, -1.5);
    EXPECT_DOUBLE_EQ(wheel->deltaY, 2.5);

    // The four flags are shift, ctrl, alt and meta in that order, unlike the alphabetical JSON,
    // which starts with altKey. The text is one two-byte UTF-8 character and must return byte for
    // byte. The result needs no dereference, unlike those of the mouse and scroll writers.
    auto key = parseInputEvent(keyEvent(false, 65, "KeyA", "\xd1\x84", true, true, false, false, 3));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->type, InputEventType::KeyUp);
    EXPECT_EQ(key->code, "KeyA");
    EXPECT_EQ(key->key, "\xd1\x84");
    EXPECT_TRUE(key->shift);
    EXPECT_TRUE(key->ctrl);
    EXPECT_FALSE(key->alt);
    EXPECT_FALSE(key->meta);
    EXPECT_EQ(key->displayIndex, 3);
}

// JSON has no infinity or NaN, and nlohmann::json would print them as null, so the writers return
// nothing instead. Positions and scroll deltas are both covered, with either sign of infinity.
TEST(ViewerInputWriters, NumbersThatAreNotFiniteAreNeverWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(mouseMoveEvent(inf, 0.5, 1, 1, -1));
    EXPECT_FALSE(mouseMoveEvent(0.5, nan, 1, 1, -1));
    EXPECT_FALSE(mouseButtonEvent(true, 0, nan, 0.5, -1));
    EXPECT_FALSE(scrollEvent(inf, 0, 0.5, 0.5, -1));
    EXPECT_FALSE(scrollEvent(0, 0, 0.5, -inf, -1));
}

TEST(PointerMapping, PointsLandOnTheFittedPicture) {
    // Pointer position and view size share one unit; nx and ny are the expected fractions of the
    // remote picture.
    struct Row {
        const char* what;
        double x, y, viewW, viewH;
        int remoteW, remoteH;
        double nx, ny;
    };
    // With a known remote size the bar is subtracted, the rest divided by the picture's size, and
    // the result clamped. At y = 500 that is (500 - 218.75) / 562.5 = 0.5; at y = 100 it is about
    // -0.21, which becomes 0; at y = 990 about 1.37, which becomes 1. If either remote dimension
    // is 0 the size counts as unknown, so 1920 x 0 gives plain 250 / 1000 = 0.25.
    const Row rows[] = {
        // 1920 x 1080 in 1000 x 1000: 1000 x 562.5 at top 218.75 (bars above and below).
        {"letterbox top edge", 500, 218.75, 1000, 1000, 1920, 1080, 0.5, 0.0},
        {"letterbox over the top bar", 500, 100, 1000, 1000, 1920, 1080, 0.5, 0.0},
        {"letterbox centre", 500, 500, 1000, 1000, 1920, 1080, 0.5, 0.5},
        {"letterbox over the bottom bar", 250, 990, 1000, 1000, 1920, 1080, 0.25, 1.0},
        // 1080 x 1920 in 1000 x 1000: 562.5 x 1000 at left 218.75 (bars left and right).
        {"pillarbox left edge", 218.75, 500, 1000, 1000, 1080, 1920, 0.0, 0.5},
        {"pillarbox over the left bar", 100, 250, 1000, 1000, 1080, 1920, 0.0, 0.25},
        {"pillarbox right quarter", 218.75 + 562.5 * 0.75, 0, 1000, 1000, 1080, 1920, 0.75, 0.0},
        {"pillarbox over the right bar", 999, 1000, 1000, 1000, 1080, 1920, 1.0, 1.0},
        {"same aspect", 320, 180, 1280, 720, 1920, 1080, 0.25, 0.25},
        {"outside the view", -50, 1200, 1000, 1000, 1920, 1080, 0.0, 1.0},
        // Remote size unknown: fractions of the view, not clamped.
        {"unknown size centre", 500, 500, 1000, 1000, 0, 0, 0.5, 0.5},
        {"unknown size, drag past the view", -100, 1500, 1000, 1000, 0, 0, -0.1, 1.5},
        {"half known size", 250, 750, 1000, 1000, 1920, 0, 0.25, 0.75},
    };
    for (const auto& row : rows) {
        const auto p = normalizedPoint(row.x, row.y, row.viewW, row.viewH, row.remoteW, row.remoteH);
        ASSERT_TRUE(p) << row.what;
        // The small tolerance absorbs rounding from the scaling and division.
        EXPECT_NEAR(p->x, row.nx, 1e-12) << row.what;
        EXPECT_NEAR(p->y, row.ny, 1e-12) << row.what;
    }
    // Width is the limiting side here: the height is 1000 * 1080 / 1920 = 562.5, and half of the
    // 437.5 left over is the top bar.
    const auto letterbox = fitPicture(1000, 1000, 1920, 1080);
    ASSERT_TRUE(letterbox);
    EXPECT_DOUBLE_EQ(letterbox->top, 218.75);
    EXPECT_DOUBLE_EQ(letterbox->height, 562.5);
    EXPECT_DOUBLE_EQ(letterbox->width, 1000);
}

TEST(PointerMapping, AViewWithoutAreaDropsThePointInsteadOfSendingInfinity) {
    // Before the fix x / W with W = 0 went out as inf or NaN.
    struct Row {
        double x, y, viewW, viewH;
        int remoteW, remoteH;
    };
    // NaN compares false with everything, so a test such as "size <= 0" alone would let it
    // through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative and NaN sizes appear with the remote size unknown and known, since both paths
    // divide by a size. The row with a NaN x has a good view and is still dropped.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0},       {10, 10, 0, 720, 0, 0},     {10, 10, 1280, 0, 0, 0},
        {10, 10, -5, 720, 0, 0},  {10, 10, 0, 0, 1920, 1080}, {nan, 10, 1280, 720, 0, 0},
        {10, 10, nan, 720, 1920, 1080},
    };
    for (const auto& row : rows) {
        EXPECT_FALSE(normalizedPoint(row.x, row.y, row.viewW, row.viewH, row.remoteW, row.remoteH))
            << row.x << "," << row.y << " in " << row.viewW << "x" << row.viewH;
    }
    // fitPicture needs both remote dimensions and returns nothing without them; the fallback to
    // fractions of the view belongs to normalizedPoint.
    EXPECT_FALSE(fitPicture(1000, 1000, 0, 1080));
    EXPECT_FALSE(fitPicture(0, 1000, 1920, 1080));
}

}  // namespace
}  // namespace quorvin::input
