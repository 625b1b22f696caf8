// Posting pointer and keyboard input into the local desktop on behalf of viewers. Linux: XTest
// on the X display (text the keymap cannot type goes through a spare keycode bound to the
// character for the moment it is pressed). Headless: every call is recorded, for tests.
//
// Coordinates are desktop points: the X screen's root window, origin at its top left, the
// space the display inventory's bounds are given in. Callers serialise their calls (the host's
// InputSimulator holds one lock around every call); a backend need not be re-entrant.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::platform {

enum class MouseButton : uint8_t { Left = 1, Middle = 2, Right = 3 };

// One call into an injector, as the headless backend records it.
struct InjectedInput {
    enum class Kind : uint8_t { Move, Button, Scroll, Key, Text };
    Kind kind = Kind::Move;
    int32_t x = 0, y = 0;                    // Move
    MouseButton button = MouseButton::Left;  // Button
    bool down = false;                       // Button, Key
    int32_t clickCount = 0;                  // Button: 1 single, 2 double, ... (presses only)
    int32_t stepsX = 0, stepsY = 0;          // Scroll: wheel steps, positive = right / down
    uint32_t code = 0;                       // Key: evdev key code; Text: Unicode code point

    bool operator==(const InjectedInput&) const = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Whether injected events can reach the desktop at all (the X server offers XTest).
    virtual bool available() = 0;
    virtual void movePointer(int32_t x, int32_t y) = 0;
    // At the pointer's current position. `clickCount` tells which press of a multi-click this
    // is; X derives double clicks from timing itself, so only the record keeps it.
    virtual void button(MouseButton button, bool down, int32_t clickCount) = 0;
    // Wheel steps; positive stepsY scrolls down, positive stepsX right.
    virtual void scroll(int32_t stepsX, int32_t stepsY) = 0;
    // A physical key by its evdev code (linux/input-event-codes.h).
    virtual void key(uint32_t evdevCode, bool down) = 0;
    // Types one whole Unicode code point (press and release), whatever the keymap holds.
    virtual void typeCodePoint(char32_t codePoint) = 0;
    // For log lines ("headless", "XTest").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<InputInjector> inputInjector();
// Null restores the headless backend.
void installInputInjector(std::shared_ptr<InputInjector> backend);

namespace headless {

// Records every call and notes it in the injection ledger as the X server would see it, so a
// recorded local-input monitor can be fed the matching raw events.
class RecordingInjector final : public InputInjector {
public:
    bool available() override { return true; }
    void movePointer(int32_t x, int32_t y) override;
    void button(MouseButton button, bool down, int32_t clickCount) override;
    void scroll(int32_t stepsX, int32_t stepsY) override;
    void key(uint32_t evdevCode, bool down) override;
    void typeCodePoint(char32_t codePoint) override;
    const char* sourceName() const override { return "headless"; }

    // The most recent calls, at most kCapacity (a long test run must not grow without bound).
    static constexpr size_t kCapacity = 65536;
    std::vector<InjectedInput> events() const;
    void clear();

private:
    void record(const InjectedInput& event);
    mutable std::mutex mutex_;
    std::vector<InjectedInput> events_;
};

std::shared_ptr<InputInjector> makeInputInjector();

}  // namespace headless
}  // namespace quorvin::platform
