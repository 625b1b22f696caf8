// The host's input injector; see input_simulator.h.
#include "input/input_simulator.h"

#include <algorithm>
#include <cmath>
#include <linux/input-event-codes.h>
#include <vector>

#include "base/logger.h"
#include "input/key_table.h"
#include "base/clock.h"

namespace quorvin::input {

namespace {

constexpr const char* kTag = "Input";
// The first events of the process are logged, so a session that injects nothing shows whether
// events arrive at all.
constexpr uint64_t kLoggedEvents = 5;
// Middle-button drag scrolling: pixels of wheel per pixel of pointer distance from the press.
constexpr double kDragScrollFactor = -0.3;
// Wheel deltas beyond this are no scrolling a person does; bounding them keeps the arithmetic
// far from the integer range.
constexpr double kMaxWheelDelta = 1e6;

using platform::InputInjector;
using platform::MouseButton;

std::optional<MouseButton> buttonOf(int32_t wire) {
    switch (wire) {
        case 0: return MouseButton::Left;
        case 1: return MouseButton::Middle;
        case 2: return MouseButton::Right;
        default: return std::nullopt;
    }
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

int32_t pixelAlong(double normal, int32_t origin, int32_t extent) {
    if (extent < 1) return origin;
    const double n = std::isfinite(normal) ? clamp01(normal) : 0.0;
    const auto offset = static_cast<int64_t>(std::floor(n * static_cast<double>(extent)));
    return static_cast<int32_t>(origin + std::min<int64_t>(offset, extent - 1));
}

InputSimulator::InputSimulator() {
    auto out = platform::inputInjector();
    if (out->available()) {
        Logger::log(LogLevel::Basic, kTag, "Input injection: %s available", out->sourceName());
    } else {
        Logger::log(LogLevel::Basic, kTag, "Input injection: %s NOT available — remote input will not work",
                    out->sourceName());
    }
}

void InputSimulator::setScreenSize(int32_t width, int32_t height) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_.width = width;
        shared_.height = height;
    }
    Logger::log(LogLevel::Basic, "Host", "setScreenSize: %dx%d", width, height);
}

void InputSimulator::setScreenOffset(int32_t x, int32_t y) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shared_.x = x;
        shared_.y = y;
    }
    Logger::log(LogLevel::Basic, "Host", "setScreenOffset: %d, %d", x, y);
}

int32_t InputSimulator::screenWidth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_.width;
}
int32_t InputSimulator::screenHeight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_.height;
}
int32_t InputSimulator::offsetX() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_.x;
}
int32_t InputSimulator::offsetY() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_.y;
}

void InputSimulator::handleEvent(const nlohmann::json& event) { handleEvent(event, TargetGeometry{}, std::string()); }

bool InputSimulator::handleEvent(const nlohmann::json& event, const TargetGeometry& target,
                                 const std::string& sessionKey) {
    const auto parsed = parseInputEvent(event);
    if (!parsed) return false;
    inject(*parsed, target, sessionKey);
    return true;
}

TargetGeometry InputSimulator::effectiveTarget(const TargetGeometry& target) const {
    return target.valid() ? target : shared_;
}

void InputSimulator::inject(const InputEvent& e, const TargetGeometry& target, const std::string& sessionKey) {
    auto out = platform::inputInjector();
    std::lock_guard<std::mutex> lock(mutex_);
    if (++eventsSeen_ <= kLoggedEvents) {
        Logger::log(LogLevel::Basic, kTag, "Event received: type=%s (event #%llu)", inputEventTypeName(e.type),
                    static_cast<unsigned long long>(eventsSeen_));
    }
    const TargetGeometry g = effectiveTarget(target);
    SessionState& s = sessions_[sessionKey];
    switch (e.type) {
        case InputEventType::MouseMove: handleMove(*out, e, g, s); break;
        case InputEventType::MouseDown: handleButton(*out, e, g, sessionKey, s, true); break;
        case InputEventType::MouseUp: handleButton(*out, e, g, sessionKey, s, false); break;
        case InputEventType::Scroll: handleScroll(*out, e, g, s); break;
        case InputEventType::KeyDown: handleKeyDown(*out, e, sessionKey, s); break;
        case InputEventType::KeyUp: handleKeyUp(*out, e, sessionKey, s); break;
        case InputEventType::TextInput: typeText(*out, e.text); break;
        case InputEventType::Click: break;  // the viewer sends the press and the release
    }
    if (s.buttons.empty() && s.keys.empty() && !s.middleHeld && s.scrollRemainderX == 0 && s.scrollRemainderY == 0)
        sessions_.erase(sessionKey);
}

void InputSimulator::handleMove(InputInjector& out, const InputEvent& e, const TargetGeometry& g, SessionState& s) {
    if (!e.hasNormalPoint() || *e.normalX < 0 || *e.normalY < 0 || !g.valid()) return;
    const int32_t x = pixelAlong(*e.normalX, g.x, g.width);
    const int32_t y = pixelAlong(*e.normalY, g.y, g.height);
    if (s.middleHeld) {
        // Drag scrolling: each move scrolls by its distance from the press point.
        const double dx = std::trunc((x - s.middleX) * kDragScrollFactor);
        const double dy = std::trunc((y - s.middleY) * kDragScrollFactor);
        if (dx != 0 || dy != 0) scrollPixels(out, s, dx, dy);
        return;
    }
    out.movePointer(x, y);
}

void InputSimulator::handleButton(InputInjector& out, const InputEvent& e, const TargetGeometry& g,
                                  const std::string& sessionKey, SessionState& s, bool down) {
    const auto button = buttonOf(e.button);
    if (!button) return;
    const bool hasPoint = e.hasNormalPoint() && *e.normalX >= 0 && *e.normalY >= 0 && g.valid();
    // A press needs its place; a release goes out without one, so a button is never left down
    // because the viewer's last message lacked a position.
    if (down && !hasPoint) return;
    int32_t x = 0, y = 0;
    if (hasPoint) {
        x = pixelAlong(*e.normalX, g.x, g.width);
        y = pixelAlong(*e.normalY, g.y, g.height);
        out.movePointer(x, y);
    }
    auto& holders = buttonHolders_[*button];
    if (down) {
        ClickHistory& h = clicks_[e.button];
        const int64_t now = platform::clock().steadyNs();
        const double distance = std::hypot(x - h.x, y - h.y);
        h.count =
            (h.count > 0 && now - h.lastPressNs < kMultiClickNs && distance < kMultiClickDistance) ? h.count + 1 : 1;
        h.lastPressNs = now;
        h.x = x;
        h.y = y;
        if (*button == MouseButton::Middle) {
            s.middleHeld = true;
            s.middleX = x;
            s.middleY = y;
        }
        if (s.buttons.count(*button)) return;  // a repeated press of a button already down
        const bool wasDown = !holders.empty();
        holders.insert(sessionKey);
        s.buttons.insert(*button);
        if (!wasDown) out.button(*button, true, h.count);
        return;
    }
    if (*button == MouseButton::Middle) s.middleHeld = false;
    if (s.buttons.erase(*button)) {
        holders.erase(sessionKey);
        if (holders.empty()) out.button(*button, false, 0);
    } else if (holders.empty()) {
        // The press never arrived (the channel does not retransmit); releasing a button that
        // is up does nothing, one left down would.
        out.button(*button, false, 0);
    }
}

void InputSimulator::handleScroll(InputInjector& out, const InputEvent& e, const TargetGeometry& g, SessionState& s) {
    if (g.valid()) {
        out.movePointer(pixelAlong(e.normalX.value_or(0.5), g.x, g.width),
                        pixelAlong(e.normalY.value_or(0.5), g.y, g.height));
    }
    // The viewer sends its deltas with the sign turned; minus them is the wheel as the user
    // turned it (positive up and left).
    const double wheelY = std::trunc(-std::clamp(e.deltaY, -kMaxWheelDelta, kMaxWheelDelta));
    const double wheelX = std::trunc(-std::clamp(e.deltaX, -kMaxWheelDelta, kMaxWheelDelta));
    scrollPixels(out, s, wheelX, wheelY);
}

void InputSimulator::scrollPixels(InputInjector& out, SessionState& s, double wheelX, double wheelY) {
    // Steps count positive down and right, the wheel positive up and left.
    auto steps = [](double& remainder, double pixels) {
        const double add = -pixels;
        if ((add > 0 && remainder < 0) || (add < 0 && remainder > 0)) remainder = 0;  // direction turned
        remainder += add;
        double n = std::trunc(remainder / kPixelsPerWheelStep);
        if (std::fabs(n) > kMaxStepsPerEvent) {
            n = n > 0 ? kMaxStepsPerEvent : -kMaxStepsPerEvent;
            remainder = 0;
        } else {
            remainder -= n * kPixelsPerWheelStep;
        }
        return static_cast<int32_t>(n);
    };
    const int32_t stepsX = steps(s.scrollRemainderX, wheelX);
    const int32_t stepsY = steps(s.scrollRemainderY, wheelY);
    if (stepsX != 0 || stepsY != 0) out.scroll(stepsX, stepsY);
}

void InputSimulator::typeText(InputInjector& out, const std::u32string& text) {
    if (text.empty()) return;
    // A character arrives already made: the viewer's AltGr (which travels as the Alt key) or
    // Option composed it there. Typed with that Alt still held here, an application takes it
    // for an Alt shortcut and inserts nothing; so every modifier held through us except Shift
    // goes up for the moment (the character's level accounts for Shift) and down again after.
    static constexpr uint32_t kLifted[] = {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT,
                                           KEY_RIGHTALT, KEY_LEFTMETA, KEY_RIGHTMETA};
    std::vector<uint32_t> lifted;
    for (uint32_t code : kLifted) {
        if (!keyHeldByAnyone(code)) continue;
        out.key(code, false);
        lifted.push_back(code);
    }
    for (char32_t cp : text) out.typeCodePoint(cp);
    for (auto it = lifted.rbegin(); it != lifted.rend(); ++it) out.key(*it, true);
}

bool InputSimulator::keyHeldByAnyone(uint32_t code) const {
    auto it = keyHolders_.find(code);
    return it != keyHolders_.end() && !it->second.empty();
}

void InputSimulator::pressKey(InputInjector& out, uint32_t code, const std::string& sessionKey, SessionState& s) {
    // A press of a key already down is the viewer's key repeat and goes out again as such.
    keyHolders_[code].insert(sessionKey);
    s.keys.insert(code);
    out.key(code, true);
}

void InputSimulator::releaseKey(InputInjector& out, uint32_t code, const std::string& sessionKey, SessionState& s) {
    s.keys.erase(code);
    auto it = keyHolders_.find(code);
    if (it != keyHolders_.end()) {
        it->second.erase(sessionKey);
        if (!it->second.empty()) return;
        keyHolders_.erase(it);
    }
    out.key(code, false);
}

void InputSimulator::handleKeyDown(InputInjector& out, const InputEvent& e, const std::string& sessionKey,
                                   SessionState& s) {
    const auto code = evdevCodeForWebCode(e.code);
    if (!code) return;
    if (isToggleCode(e.code)) {
        out.key(*code, true);
        out.key(*code, false);
        return;
    }
    if (e.ctrl || e.alt || e.meta || isModifierCode(e.code)) {
        // A shortcut: the physical key with its modifiers. The viewer sends each modifier as a
        // key of its own first, but that message may have been lost on the way; a modifier the
        // event names and nobody holds is held around this one press.
        struct Family {
            bool wanted;
            uint32_t left, right;
        };
        const Family families[] = {{e.shift, KEY_LEFTSHIFT, KEY_RIGHTSHIFT},
                                   {e.ctrl, KEY_LEFTCTRL, KEY_RIGHTCTRL},
                                   {e.alt, KEY_LEFTALT, KEY_RIGHTALT},
                                   {e.meta, KEY_LEFTMETA, KEY_RIGHTMETA}};
        std::vector<uint32_t> added;
        for (const Family& f : families) {
            if (!f.wanted || *code == f.left || *code == f.right) continue;
            if (keyHeldByAnyone(f.left) || keyHeldByAnyone(f.right)) continue;
            out.key(f.left, true);
            added.push_back(f.left);
        }
        pressKey(out, *code, sessionKey, s);
        for (auto it = added.rbegin(); it != added.rend(); ++it) out.key(*it, false);
        return;
    }
    if (const auto ch = printableCharacter(e.key)) {
        // The character the viewer's layout made, typed as such: the host's layout may put it
        // on another key, or have no key for it at all.
        typeText(out, std::u32string(1, *ch));
        return;
    }
    pressKey(out, *code, sessionKey, s);
}

void InputSimulator::handleKeyUp(InputInjector& out, const InputEvent& e, const std::string& sessionKey,
                                 SessionState& s) {
    if (isToggleCode(e.code)) return;
    const auto code = evdevCodeForWebCode(e.code);
    if (!code || !s.keys.count(*code)) return;  // typed as text, or never pressed here
    releaseKey(out, *code, sessionKey, s);
}

void InputSimulator::releaseAllHeldBy(const std::string& sessionKey) {
    auto out = platform::inputInjector();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionKey);
    if (it == sessions_.end()) return;
    SessionState& s = it->second;
    const size_t buttons = s.buttons.size(), keys = s.keys.size();
    for (MouseButton b : s.buttons) {
        auto& holders = buttonHolders_[b];
        holders.erase(sessionKey);
        if (holders.empty()) out->button(b, false, 0);
    }
    for (uint32_t code : std::set<uint32_t>(s.keys)) releaseKey(*out, code, sessionKey, s);
    sessions_.erase(it);
    if (buttons + keys > 0) {
        Logger::log(LogLevel::Basic, kTag, "Released %zu buttons and %zu keys held by [%s]", buttons, keys,
                    sessionKey.c_str());
    }
}

bool InputSimulator::holdsAnything(const std::string& sessionKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionKey);
    return it != sessions_.end() && (!it->second.buttons.empty() || !it->second.keys.empty());
}

bool InputSimulator::releasesHeld(const InputEvent& e, const std::string& sessionKey) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(sessionKey);
    if (it == sessions_.end()) return false;
    const SessionState& s = it->second;
    if (e.type == InputEventType::MouseUp) {
        const auto button = buttonOf(e.button);
        return button && s.buttons.count(*button) != 0;
    }
    if (e.type == InputEventType::KeyUp) {
        // The same test handleKeyUp makes before it lets a key go.
        if (isToggleCode(e.code)) return false;
        const auto code = evdevCodeForWebCode(e.code);
        return code && s.keys.count(*code) != 0;
    }
    return false;
}

std::vector<std::string> InputSimulator::sessionsHolding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, s] : sessions_) {
        if (!s.buttons.empty() || !s.keys.empty()) out.push_back(key);
    }
    return out;
}

}  // namespace quorvin::input
