// The host's input injector: turns viewers' input events into pointer, wheel and key input on
// the host's desktop through the platform's input injector (XTest on Linux).
//
// One injector serves every session of the host. Each event carries the geometry of the display
// it is meant for, so sessions on different displays never borrow each other's; the injector
// also remembers, per session, which buttons and keys that session holds down, so that what a
// session pressed can be released when it ends or loses input. A button or key two sessions
// hold goes up only when the last of them lets go.
//
// Thread-safe: every call takes one lock, which also serialises all calls into the platform
// injector.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/input_event.h"
#include "platform/input_injector.h"

namespace quorvin::input {

// The rectangle of the target display in desktop points.
struct TargetGeometry {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool valid() const { return width >= 1 && height >= 1; }
    bool operator==(const TargetGeometry&) const = default;
};

// A point on `target` for a normalised position: clamped to [0, 1] first, and never past the
// display's last pixel, so 1.0 stays on this display instead of touching its neighbour.
int32_t pixelAlong(double normal, int32_t origin, int32_t extent);

class InputSimulator {
public:
    // Wheel steps per pixel of viewer scroll: a wheel step scrolls a few lines in X clients,
    // about what a viewer's pixel delta of this size means; a smaller value makes trackpad
    // scrolling race, a larger one makes it stall. Remainders carry over to the next event.
    static constexpr double kPixelsPerWheelStep = 10.0;
    // At most this many wheel steps for one event (each is two X requests).
    static constexpr int32_t kMaxStepsPerEvent = 50;
    // Presses of one button this close in time and space count as one multi-click.
    static constexpr int64_t kMultiClickNs = 500'000'000;
    static constexpr double kMultiClickDistance = 10.0;

    InputSimulator();

    // The shared geometry for events that come without one (setScreenSize / setScreenOffset).
    void handleEvent(const nlohmann::json& event);
    // Reads the event and injects it onto `target` for `sessionKey`; false when unreadable.
    bool handleEvent(const nlohmann::json& event, const TargetGeometry& target, const std::string& sessionKey);
    // Injects a read event onto `target` (invalid: the shared geometry) for `sessionKey`.
    void inject(const InputEvent& event, const TargetGeometry& target, const std::string& sessionKey);
    // Releases every button and non-toggle key `sessionKey` holds and forgets the session.
    void releaseAllHeldBy(const std::string& sessionKey);
    // Whether `sessionKey` holds any button or key down.
    bool holdsAnything(const std::string& sessionKey) const;
    // Whether `event` lets go of a button or key `sessionKey` itself holds down here: a
    // "mouseup" of a held button, a "keyup" of a held (non-toggle) key.
    bool releasesHeld(const InputEvent& event, const std::string& sessionKey) const;
    // The sessions that hold any button or key down.
    std::vector<std::string> sessionsHolding() const;

    void setScreenSize(int32_t width, int32_t height);
    void setScreenOffset(int32_t x, int32_t y);
    int32_t screenWidth() const;
    int32_t screenHeight() const;
    int32_t offsetX() const;
    int32_t offsetY() const;

private:
    struct SessionState {
        std::set<platform::MouseButton> buttons;
        bool middleHeld = false;
        double middleX = 0, middleY = 0;
        std::set<uint32_t> keys;  // evdev codes
        double scrollRemainderX = 0, scrollRemainderY = 0;
    };
    struct ClickHistory {
        int64_t lastPressNs = 0;
        double x = 0, y = 0;
        int32_t count = 0;
    };

    // mutex_ held for everything below.
    TargetGeometry effectiveTarget(const TargetGeometry& target) const;
    void handleMove(platform::InputInjector& out, const InputEvent& e, const TargetGeometry& g, SessionState& s);
    void handleButton(platform::InputInjector& out, const InputEvent& e, const TargetGeometry& g,
                      const std::string& sessionKey, SessionState& s, bool down);
    void handleScroll(platform::InputInjector& out, const InputEvent& e, const TargetGeometry& g, SessionState& s);
    void handleKeyDown(platform::InputInjector& out, const InputEvent& e, const std::string& sessionKey,
                       SessionState& s);
    void handleKeyUp(platform::InputInjector& out, const InputEvent& e, const std::string& sessionKey, SessionState& s);
    void scrollPixels(platform::InputInjector& out, SessionState& s, double wheelPixelsX, double wheelPixelsY);
    // Types `text` with the modifiers held through this injector lifted for the moment.
    void typeText(platform::InputInjector& out, const std::u32string& text);
    void pressKey(platform::InputInjector& out, uint32_t code, const std::string& sessionKey, SessionState& s);
    void releaseKey(platform::InputInjector& out, uint32_t code, const std::string& sessionKey, SessionState& s);
    bool keyHeldByAnyone(uint32_t code) const;

    mutable std::mutex mutex_;
    TargetGeometry shared_;
    std::map<std::string, SessionState> sessions_;
    std::map<platform::MouseButton, std::set<std::string>> buttonHolders_;
    std::map<uint32_t, std::set<std::string>> keyHolders_;
    ClickHistory clicks_[3];
    uint64_t eventsSeen_ = 0;
};

}  // namespace quorvin::input
