// The host's injector against the recording backend: every event lands on the display it names,
// positions are clamped before any conversion, each session's held buttons and keys can be
// released, text travels as whole code points, and wheel and click details come out right.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <memory>
#include <thread>
#include <vector>

#include "input/input_simulator.h"
#include "base/clock.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"

using namespace quorvin;
using namespace quorvin::input;
using platform::InjectedInput;
using platform::MouseButton;
using json = nlohmann::json;
using Kind = InjectedInput::Kind;

namespace {

class InjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = std::make_shared<platform::headless::RecordingInjector>();
        platform::installInputInjector(recorder);
        platform::injectionLedger().clear();
    }
    void TearDown() override { platform::installInputInjector(nullptr); }

    std::vector<InjectedInput> take() {
        auto out = recorder->events();
        recorder->clear();
        return out;
    }
    static InjectedInput move(int x, int y) {
        InjectedInput e;
        e.kind = Kind::Move;
        e.x = x;
        e.y = y;
        return e;
    }
    static InjectedInput button(MouseButton b, bool down, int count = 0) {
        InjectedInput e;
        e.kind = Kind::Button;
        e.button = b;
        e.down = down;
        e.clickCount = count;
        return e;
    }
    static InjectedInput key(uint32_t code, bool down) {
        InjectedInput e;
        e.kind = Kind::Key;
        e.code = code;
        e.down = down;
        return e;
    }
    static InjectedInput text(char32_t cp) {
        InjectedInput e;
        e.kind = Kind::Text;
        e.code = static_cast<uint32_t>(cp);
        return e;
    }
    static InjectedInput scroll(int x, int y) {
        InjectedInput e;
        e.kind = Kind::Scroll;
        e.stepsX = x;
        e.stepsY = y;
        return e;
    }
    static json at(const char* type, double nx, double ny) {
        return {{"type", type}, {"normalX", nx}, {"normalY", ny}};
    }

    platform::ScopedManualClock clock;
    std::shared_ptr<platform::headless::RecordingInjector> recorder;
    InputSimulator sim;
    const TargetGeometry left{0, 0, 1920, 1080};
    const TargetGeometry right{1920, 0, 1280, 1024};
};

}  // namespace

TEST_F(InjectorTest, EachEventLandsOnTheDisplayItCarries) {
    // Two sessions on two displays, interleaved: neither borrows the other's geometry.
    sim.handleEvent(at("mousemove", 0.5, 0.5), left, "A");
    sim.handleEvent(at("mousemove", 0.5, 0.5), right, "B");
    sim.handleEvent(at("mousemove", 0.25, 0.25), left, "A");
    EXPECT_EQ(take(), (std::vector<InjectedInput>{move(960, 540), move(2560, 512), move(480, 270)}));
}

TEST_F(InjectorTest, PositionsAreClampedToTheTargetDisplayBeforeConversion) {
    struct Case {
        double nx, ny;
        int x, y;
    };
    // 1.0 and beyond stay on the display's last pixel, never on the neighbour's first; values
    // far outside any integer range clamp instead of overflowing.
    const Case cases[] = {{1.0, 1.0, 1920 + 1279, 1023},
                          {1.7, 0.0, 1920 + 1279, 0},
                          {1e300, 1e300, 1920 + 1279, 1023},
                          {0.0, 0.0, 1920, 0}};
    for (const Case& c : cases) {
        sim.handleEvent(at("mousemove", c.nx, c.ny), right, "A");
        EXPECT_EQ(take(), std::vector<InjectedInput>{move(c.x, c.y)}) << c.nx << "," << c.ny;
    }
    // A negative position ignores a move; the same position scrolls at the display's edge.
    sim.handleEvent(at("mousemove", -0.2, 0.5), right, "A");
    EXPECT_TRUE(take().empty());
    sim.handleEvent(json{{"type", "scroll"}, {"normalX", -0.2}, {"normalY", 0.5}, {"deltaY", 30.0}}, right, "A");
    EXPECT_EQ(take(), (std::vector<InjectedInput>{move(1920, 512), scroll(0, 3)}));
}

TEST_F(InjectorTest, AnEventWithoutGeometryUsesTheSharedOneOrNothing) {
    sim.handleEvent(at("mousemove", 0.5, 0.5));
    EXPECT_TRUE(take().empty()) << "no geometry anywhere: nothing to place the pointer on";
    sim.setScreenSize(800, 600);
    sim.setScreenOffset(100, 50);
    sim.handleEvent(at("mousemove", 0.5, 0.5));
    EXPECT_EQ(take(), std::vector<InjectedInput>{move(500, 350)});
}

TEST_F(InjectorTest, ASessionEndingMidDragHasItsButtonReleased) {
    sim.handleEvent(json{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.1}, {"normalY", 0.1}}, left, "A");
    sim.handleEvent(json{{"type", "keydown"}, {"code", "ShiftLeft"}, {"key", "Shift"}, {"shiftKey", true}}, left, "A");
    sim.handleEvent(json{{"type", "keydown"}, {"code", "CapsLock"}}, left, "A");
    EXPECT_TRUE(sim.holdsAnything("A"));
    take();
    sim.releaseAllHeldBy("A");
    // The button and the shift key go up; the lock key was pressed and released at once.
    EXPECT_EQ(take(), (std::vector<InjectedInput>{button(MouseButton::Left, false), key(KEY_LEFTSHIFT, false)}));
    EXPECT_FALSE(sim.holdsAnything("A"));
    sim.releaseAllHeldBy("A");
    EXPECT_TRUE(take().empty());
}

TEST_F(InjectorTest, AButtonTwoSessionsHoldGoesUpWithTheLastOne) {
    const json down{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.1}, {"normalY", 0.1}};
    sim.handleEvent(down, left, "A");
    sim.handleEvent(down, left, "B");
    take();
    sim.releaseAllHeldBy("A");
    EXPECT_TRUE(take().empty()) << "B still holds the button";
    sim.releaseAllHeldBy("B");
    EXPECT_EQ(take(), std::vector<InjectedInput>{button(MouseButton::Left, false)});
}

TEST_F(InjectorTest, AReleaseWithoutAPositionStillReleases) {
    sim.handleEvent(json{{"type", "mousedown"}, {"button", 2}, {"normalX", 0.1}, {"normalY", 0.1}}, left, "A");
    take();
    sim.handleEvent(json{{"type", "mouseup"}, {"button", 2}}, left, "A");
    EXPECT_EQ(take(), std::vector<InjectedInput>{button(MouseButton::Right, false)});
    EXPECT_FALSE(sim.holdsAnything("A"));
}

TEST_F(InjectorTest, ClickCountsFollowTimeAndDistancePerButton) {
    auto press = [&](int button, double nx) {
        sim.handleEvent(json{{"type", "mousedown"}, {"button", button}, {"normalX", nx}, {"normalY", 0.5}}, left, "A");
        sim.handleEvent(json{{"type", "mouseup"}, {"button", button}, {"normalX", nx}, {"normalY", 0.5}}, left, "A");
        for (const auto& e : take()) {
            if (e.kind == Kind::Button && e.down) return e.clickCount;
        }
        return -1;
    };
    EXPECT_EQ(press(0, 0.5), 1);
    clock->advanceMs(300);
    EXPECT_EQ(press(0, 0.5 + 4.0 / 1920), 2);  // 300 ms and 4 px later: a double click
    EXPECT_EQ(press(2, 0.5), 1);               // the right button counts on its own
    clock->advanceMs(600);
    EXPECT_EQ(press(0, 0.5), 1);  // too late for a triple click
}

TEST_F(InjectorTest, KeysTypeTheirCharacterOrPressTheirPhysicalKey) {
    struct Case {
        const char* what;
        json event;
        std::vector<InjectedInput> expected;
    };
    const Case cases[] = {
        {"a letter types its character", {{"type", "keydown"}, {"code", "KeyA"}, {"key", "a"}}, {text(U'a')}},
        {"a character outside the BMP types as one code point",
         {{"type", "keydown"}, {"code", "KeyA"}, {"key", "\xF0\x9F\x98\x80"}},
         {text(U'\U0001F600')}},
        {"Enter with a carriage return presses the key",
         {{"type", "keydown"}, {"code", "Enter"}, {"key", "\r"}},
         {key(KEY_ENTER, true)}},
        {"a key name presses the key",
         {{"type", "keydown"}, {"code", "Enter"}, {"key", "Enter"}},
         {key(KEY_ENTER, true)}},
        {"a lock key toggles once",
         {{"type", "keydown"}, {"code", "CapsLock"}},
         {key(KEY_CAPSLOCK, true), key(KEY_CAPSLOCK, false)}},
        {"a key outside the table posts nothing", {{"type", "keydown"}, {"code", "Unidentified"}, {"key", "x"}}, {}},
        {"a shortcut holds the modifier the viewer's lost message did not",
         {{"type", "keydown"}, {"code", "KeyC"}, {"key", "c"}, {"ctrlKey", true}},
         {key(KEY_LEFTCTRL, true), key(KEY_C, true), key(KEY_LEFTCTRL, false)}},
    };
    for (const Case& c : cases) {
        sim.handleEvent(c.event, left, "K");
        EXPECT_EQ(take(), c.expected) << c.what;
        sim.releaseAllHeldBy("K");
        take();
    }
}

TEST_F(InjectorTest, KeyUpReleasesOnlyWhatThisSessionPressed) {
    sim.handleEvent(json{{"type", "keydown"}, {"code", "ControlLeft"}, {"ctrlKey", true}}, left, "A");
    sim.handleEvent(json{{"type", "keydown"}, {"code", "KeyC"}, {"key", "c"}, {"ctrlKey", true}}, left, "A");
    EXPECT_EQ(take(), (std::vector<InjectedInput>{key(KEY_LEFTCTRL, true), key(KEY_C, true)}));
    sim.handleEvent(json{{"type", "keyup"}, {"code", "KeyC"}}, left, "B");
    EXPECT_TRUE(take().empty()) << "B never pressed C";
    sim.handleEvent(json{{"type", "keyup"}, {"code", "KeyC"}}, left, "A");
    sim.handleEvent(json{{"type", "keyup"}, {"code", "ControlLeft"}}, left, "A");
    sim.handleEvent(json{{"type", "keyup"}, {"code", "CapsLock"}}, left, "A");
    EXPECT_EQ(take(), (std::vector<InjectedInput>{key(KEY_C, false), key(KEY_LEFTCTRL, false)}));
    // A typed character has nothing to release.
    sim.handleEvent(json{{"type", "keydown"}, {"code", "KeyA"}, {"key", "a"}}, left, "A");
    sim.handleEvent(json{{"type", "keyup"}, {"code", "KeyA"}}, left, "A");
    EXPECT_EQ(take(), std::vector<InjectedInput>{text(U'a')});
}

TEST_F(InjectorTest, ACharacterIsTypedWithTheHeldAltAndControlKeysLiftedAroundIt) {
    // The viewer's AltGr travels as "AltRight" and stays down on the host while the character
    // it composed arrives as text; typed under that Alt, an application takes it for a shortcut.
    struct Case {
        const char* what;
        std::vector<const char*> held;  // modifier keys pressed first, in order
        json event;
        std::vector<InjectedInput> expected;
    };
    const json euro{{"type", "keydown"}, {"code", "KeyE"}, {"key", "\xE2\x82\xAC"}, {"altKey", false}};
    const Case cases[] = {
        {"AltGr held: up, the character, down again",
         {"AltRight"},
         euro,
         {key(KEY_RIGHTALT, false), text(U'\u20AC'), key(KEY_RIGHTALT, true)}},
        {"Shift stays down: the character's level accounts for it",
         {"ShiftLeft"},
         {{"type", "keydown"}, {"code", "Quote"}, {"key", "\xC3\x84"}, {"shiftKey", true}},
         {text(U'\u00C4')}},
        {"Shift, Alt and Meta held: only Alt and Meta go up, in reverse down again",
         {"ShiftLeft", "AltLeft", "MetaRight"},
         euro,
         {key(KEY_LEFTALT, false), key(KEY_RIGHTMETA, false), text(U'\u20AC'), key(KEY_RIGHTMETA, true),
          key(KEY_LEFTALT, true)}},
        {"text-input lifts them once around the whole text",
         {"ControlRight"},
         {{"type", "text-input"}, {"text", "\xC3\xA4\xC3\xB6"}},
         {key(KEY_RIGHTCTRL, false), text(U'\u00E4'), text(U'\u00F6'), key(KEY_RIGHTCTRL, true)}},
        {"nothing held: the character alone", {}, euro, {text(U'\u20AC')}},
    };
    for (const Case& c : cases) {
        for (const char* modifier : c.held) sim.handleEvent(json{{"type", "keydown"}, {"code", modifier}}, left, "K");
        take();
        sim.handleEvent(c.event, left, "K");
        EXPECT_EQ(take(), c.expected) << c.what;
        sim.releaseAllHeldBy("K");
        take();
    }
}

TEST_F(InjectorTest, TextInputTypesEveryCodePointWhole) {
    sim.handleEvent(json{{"type", "text-input"}, {"text", "h\xC3\xA9\xF0\x9F\x98\x80"}}, left, "A");
    EXPECT_EQ(take(), (std::vector<InjectedInput>{text(U'h'), text(U'\u00E9'), text(U'\U0001F600')}));
}

TEST_F(InjectorTest, WheelPixelsBecomeStepsWithTheRemainderCarried) {
    auto wheel = [&](double dx, double dy) {
        sim.handleEvent(json{{"type", "scroll"}, {"deltaX", dx}, {"deltaY", dy}}, left, "A");
        std::vector<InjectedInput> steps;
        for (const auto& e : take()) {
            if (e.kind == Kind::Scroll) steps.push_back(e);
        }
        return steps;
    };
    EXPECT_EQ(wheel(0, 25), std::vector<InjectedInput>{scroll(0, 2)});  // down, 5 px left over
    EXPECT_EQ(wheel(0, 5), std::vector<InjectedInput>{scroll(0, 1)});   // the remainder completes a step
    EXPECT_TRUE(wheel(0, -4).empty());                                  // turning round starts afresh
    EXPECT_EQ(wheel(-30, 0), std::vector<InjectedInput>{scroll(-3, 0)});
    EXPECT_EQ(wheel(0, 1e300), std::vector<InjectedInput>{scroll(0, InputSimulator::kMaxStepsPerEvent)});
}

TEST_F(InjectorTest, AMiddleDragScrollsByItsDistanceFromThePress) {
    const TargetGeometry g{0, 0, 1000, 1000};
    sim.handleEvent(json{{"type", "mousedown"}, {"button", 1}, {"normalX", 0.1}, {"normalY", 0.1}}, g, "A");
    take();
    sim.handleEvent(at("mousemove", 0.1, 0.102), g, "A");  // 2 px: under one wheel pixel
    EXPECT_TRUE(take().empty());
    sim.handleEvent(at("mousemove", 0.1, 0.14), g, "A");  // 40 px down: 12 wheel pixels down, one step
    EXPECT_EQ(take(), std::vector<InjectedInput>{scroll(0, 1)});
    sim.handleEvent(json{{"type", "mouseup"}, {"button", 1}, {"normalX", 0.1}, {"normalY", 0.14}}, g, "A");
    take();
    sim.handleEvent(at("mousemove", 0.1, 0.2), g, "A");
    EXPECT_EQ(take(), std::vector<InjectedInput>{move(100, 200)});
}

TEST_F(InjectorTest, ConcurrentSessionsInjectWithoutTearingState) {
    // Every call is serialised: two sessions pressing and releasing from their own threads end
    // with nothing held and every press matched by a release.
    auto run = [&](const std::string& id) {
        for (int i = 0; i < 200; ++i) {
            sim.handleEvent(json{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.5}, {"normalY", 0.5}}, left, id);
            sim.handleEvent(json{{"type", "mouseup"}, {"button", 0}, {"normalX", 0.5}, {"normalY", 0.5}}, left, id);
        }
    };
    std::thread a(run, "A"), b(run, "B");
    a.join();
    b.join();
    EXPECT_FALSE(sim.holdsAnything("A"));
    EXPECT_FALSE(sim.holdsAnything("B"));
    int downs = 0, ups = 0;
    for (const auto& e : take()) {
        if (e.kind != Kind::Button) continue;
        (e.down ? downs : ups)++;
    }
    EXPECT_GT(downs, 0);
    EXPECT_EQ(downs, ups);
}
