// The video view's input capture without a display: pointer events mapped onto the picture,
// the wheel's sign, the buttons it captures, and the key rules (modifier changes, repeats,
// the Command position as Control, Option text, the keyboard modes, physical names on any
// layout).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "input/viewer_key_names.h"
#include "ui/video_view.h"

namespace quorvin {
namespace {

using Kind = ViewerInputCall::Kind;
namespace gs = input::gdk_state;

// X keycodes of a PC keyboard.
constexpr uint32_t kA = 38, kC = 54, kQ = 24, kShiftL = 50, kShiftR = 62, kSuperL = 133, kCaps = 66, kNumLock = 77,
                   kAltL = 64, kUp = 111, kUnknown = 203;

LocalKeyEvent press(uint32_t keycode, uint32_t state = 0, std::string chars = "", std::string plain = "") {
    return {true, keycode, state, std::move(chars), std::move(plain)};
}
LocalKeyEvent release(uint32_t keycode, uint32_t state = 0, std::string chars = "", std::string plain = "") {
    return {false, keycode, state, std::move(chars), std::move(plain)};
}

TEST(VideoViewPointer, EventsAreMappedOntoThePictureWithTheRemoteSize) {
    VideoViewInput input;
    input.setRemoteSize(1920, 1080);
    auto move = input.motion(500, 500, 1000, 1000);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->kind, Kind::MouseMove);
    EXPECT_DOUBLE_EQ(move->x, 0.5);
    EXPECT_DOUBLE_EQ(move->y, 0.5);
    EXPECT_EQ(move->screenWidth, 1920);
    EXPECT_EQ(move->screenHeight, 1080);
    EXPECT_EQ(move->displayIndex, -1);

    auto down = input.button(true, 1, 500, 100, 1000, 1000);  // over the top bar
    ASSERT_TRUE(down);
    EXPECT_EQ(down->kind, Kind::MouseDown);
    EXPECT_EQ(down->button, 0);
    EXPECT_DOUBLE_EQ(down->y, 0.0);
    auto right = input.button(false, 3, 500, 500, 1000, 1000);
    ASSERT_TRUE(right);
    EXPECT_EQ(right->kind, Kind::MouseUp);
    EXPECT_EQ(right->button, 2);
    EXPECT_FALSE(input.button(true, 2, 500, 500, 1000, 1000)) << "the middle button is not captured";
    EXPECT_FALSE(input.button(true, 8, 500, 500, 1000, 1000));

    auto wheel = input.scroll(0, 2.5, 500, 500, 1000, 1000);
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->kind, Kind::Wheel);
    EXPECT_DOUBLE_EQ(wheel->deltaY, -2.5);
    EXPECT_DOUBLE_EQ(wheel->deltaX, 0.0);

    input.setSubDisplay(true, 1);
    EXPECT_EQ(input.motion(1, 1, 10, 10)->displayIndex, 1);
}

TEST(VideoViewPointer, BeforeTheSizeIsKnownPointsAreFractionsOfTheViewAndAViewWithoutAreaSendsNothing) {
    VideoViewInput input;
    auto centre = input.button(true, 1, 640, 360, 1280, 720);
    ASSERT_TRUE(centre);
    EXPECT_DOUBLE_EQ(centre->x, 0.5);
    EXPECT_DOUBLE_EQ(centre->y, 0.5);
    auto outside = input.motion(-128, 1440, 1280, 720);
    ASSERT_TRUE(outside);
    EXPECT_DOUBLE_EQ(outside->x, -0.1);
    EXPECT_DOUBLE_EQ(outside->y, 2.0);
    // A view not laid out yet: nothing to map onto (this sent inf and NaN before).
    EXPECT_FALSE(input.motion(10, 10, 0, 0));
    EXPECT_FALSE(input.button(true, 1, 10, 10, 0, 720));
    EXPECT_FALSE(input.scroll(0, 1, 10, 10, 1280, 0));
}

TEST(VideoViewPointer, TheRemoteSizeIsReadAsOnePairWhileAnotherThreadChangesIt) {
    // The render thread learns new picture sizes while the main thread maps the pointer; a
    // width of one size with the height of another would put the pointer in the wrong place.
    VideoViewInput input;
    input.setRemoteSize(1920, 1080);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                input.setRemoteSize(1080, 1920);
            } else {
                input.setRemoteSize(1920, 1080);
            }
        }
    });
    int torn = 0;
    for (int i = 0; i < 200000; ++i) {
        const auto [w, h] = input.remoteSize();
        if (!((w == 1920 && h == 1080) || (w == 1080 && h == 1920))) ++torn;
        auto move = input.motion(10, 10, 100, 100);
        if (!move || !((move->screenWidth == 1920 && move->screenHeight == 1080) ||
                       (move->screenWidth == 1080 && move->screenHeight == 1920))) {
            ++torn;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(VideoViewKeys, ShiftPressAndReleaseAreOneKeyDownAndOneKeyUp) {
    VideoViewInput input;
    auto down = input.key(press(kShiftL));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->kind, Kind::KeyDown);
    EXPECT_EQ(down->code, "ShiftLeft");
    EXPECT_EQ(down->keyCode, 16);
    EXPECT_TRUE(down->shift);
    EXPECT_EQ(down->key, "");
    EXPECT_FALSE(input.key(press(kShiftL, gs::kShift))) << "a modifier's auto-repeat sends nothing";
    auto up = input.key(release(kShiftL, gs::kShift));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->kind, Kind::KeyUp);
    EXPECT_FALSE(up->shift);

    // Both shifts down, one released: Shift is still held.
    input.key(press(kShiftL));
    input.key(press(kShiftR, gs::kShift));
    auto leftUp = input.key(release(kShiftL, gs::kShift));
    ASSERT_TRUE(leftUp);
    EXPECT_EQ(leftUp->code, "ShiftLeft");
    EXPECT_TRUE(leftUp->shift);
}

TEST(VideoViewKeys, LockKeysDoNotRepeatButLettersDo) {
    VideoViewInput input;
    auto numLock = input.key(press(kNumLock));
    ASSERT_TRUE(numLock);
    EXPECT_EQ(numLock->code, "NumLock");
    EXPECT_FALSE(input.key(press(kNumLock)));
    EXPECT_FALSE(input.key(press(kNumLock)));
    ASSERT_TRUE(input.key(release(kNumLock)));

    for (int i = 0; i < 3; ++i) {
        auto a = input.key(press(kA, 0, "a", "a"));
        ASSERT_TRUE(a) << "repeat " << i;
        EXPECT_EQ(a->kind, Kind::KeyDown);
        EXPECT_EQ(a->code, "KeyA");
        EXPECT_EQ(a->key, "a");
    }

    // Caps Lock: the press turning it on is a key-down, the press turning it off a key-up.
    auto on = input.key(press(kCaps, 0));
    ASSERT_TRUE(on);
    EXPECT_EQ(on->kind, Kind::KeyDown);
    EXPECT_EQ(on->keyCode, 20);
    EXPECT_FALSE(input.key(release(kCaps, gs::kLock)));
    auto off = input.key(press(kCaps, gs::kLock));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->kind, Kind::KeyUp);
    EXPECT_EQ(off->code, "CapsLock");
}

TEST(VideoViewKeys, TheCommandPositionTravelsAsControlAndMetaIsNeverSent) {
    VideoViewInput input;
    auto super = input.key(press(kSuperL));
    ASSERT_TRUE(super);
    EXPECT_EQ(super->code, "ControlLeft");
    EXPECT_EQ(super->keyCode, 91);
    EXPECT_TRUE(super->ctrl);
    EXPECT_FALSE(super->meta);

    auto c = input.key(press(kC, gs::kSuper | gs::kMod4, "c", "c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, "KeyC");
    EXPECT_EQ(c->keyCode, 67);
    EXPECT_EQ(c->key, "c");
    EXPECT_TRUE(c->ctrl);
    EXPECT_FALSE(c->meta);

    auto superUp = input.key(release(kSuperL, gs::kSuper | gs::kMod4));
    ASSERT_TRUE(superUp);
    EXPECT_EQ(superUp->code, "ControlLeft");
    EXPECT_FALSE(superUp->ctrl);

    // Control with a letter types a control character: no key text.
    auto ctrlC = input.key(press(kC, gs::kControl, "\x03", "c"));
    ASSERT_TRUE(ctrlC);
    EXPECT_EQ(ctrlC->key, "");
    EXPECT_TRUE(ctrlC->ctrl);
}

TEST(VideoViewKeys, OptionTextAndTheKeyboardModes) {
    struct Row {
        const char* what;
        int mode;
        LocalKeyEvent event;
        const char* code;
        const char* key;
        bool alt;
    };
    const Row rows[] = {
        {"AltGr composes @ (translate)", kKeyboardModeTranslate, press(kQ, gs::kMod5, "@", "q"), "KeyQ", "@", false},
        {"AltGr composes @ (combinations)", kKeyboardModeCombinations, press(kQ, gs::kMod5, "@", "q"), "KeyQ", "@",
         false},
        {"Alt dead key: no text", kKeyboardModeTranslate, press(kA, gs::kMod1, "", "a"), "KeyA", "", true},
        {"Alt+A typing a itself", kKeyboardModeTranslate, press(kA, gs::kMod1, "a", "a"), "KeyA", "a", true},
        {"plain letter (combinations)", kKeyboardModeCombinations, press(kA, 0, "a", "a"), "KeyA", "", false},
        {"release carries text in any mode", kKeyboardModeCombinations, release(kA, 0, "a", "a"), "KeyA", "a", false},
        {"unnamed key keeps its text", kKeyboardModeCombinations, press(kUnknown, 0, "x", "x"), "Unidentified", "x",
         false},
        {"arrow without a character", kKeyboardModeTranslate, press(kUp), "ArrowUp", "", false},
        {"Return types no text", kKeyboardModeTranslate, press(36, 0, "\r", "\r"), "Enter", "", false},
        // A Russian layout: the key right of Caps Lock types ф and is still the A key.
        {"non-Latin layout names the physical key", kKeyboardModeTranslate,
         press(kA, 0, "\xd1\x84", "\xd1\x84"), "KeyA", "\xd1\x84", false},
        {"shifted non-Latin letter", kKeyboardModeTranslate, press(kQ, gs::kShift, "\xd0\x99", "\xd0\x99"), "KeyQ",
         "\xd0\x99", false},
    };
    for (const auto& row : rows) {
        VideoViewInput input;
        input.setKeyboardMode(row.mode);
        auto call = input.key(row.event);
        ASSERT_TRUE(call) << row.what;
        EXPECT_EQ(call->code, row.code) << row.what;
        EXPECT_EQ(call->key, row.key) << row.what;
        EXPECT_EQ(call->alt, row.alt) << row.what;
        EXPECT_FALSE(call->meta) << row.what;
        EXPECT_EQ(call->keyCode, input::legacyKeyCodeForWebCode(row.code)) << row.what;
    }
}

TEST(VideoViewKeys, AltKeyItselfAndFocusLossForgetHeldKeys) {
    VideoViewInput input;
    auto alt = input.key(press(kAltL));
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->code, "AltLeft");
    EXPECT_TRUE(alt->alt);
    EXPECT_EQ(alt->keyCode, 18);
    // The release went to another window; back in the view the next press is a new press.
    input.forgetHeldKeys();
    EXPECT_TRUE(input.key(press(kAltL)));
    input.setSubDisplay(true, 2);
    EXPECT_EQ(input.key(press(kA, 0, "a", "a"))->displayIndex, 2);
}

}  // namespace
}  // namespace quorvin
