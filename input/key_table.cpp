// The web-code key table; see key_table.h.
#include "input/key_table.h"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace quorvin::input {

namespace {

// One entry per web code name the viewer sends for a physical key.
constexpr std::array<std::pair<std::string_view, uint32_t>, 107> kKeys = {{
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ArrowUp", KEY_UP},
    {"ArrowDown", KEY_DOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"Home", KEY_HOME},
    {"End", KEY_END},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"Enter", KEY_ENTER},
    {"NumpadEnter", KEY_KPENTER},
    {"Tab", KEY_TAB},
    {"Escape", KEY_ESC},
    {"Space", KEY_SPACE},
    {"Backspace", KEY_BACKSPACE},
    {"Delete", KEY_DELETE},
    {"Insert", KEY_INSERT},
    {"CapsLock", KEY_CAPSLOCK},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Backquote", KEY_GRAVE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"Backslash", KEY_BACKSLASH},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadEqual", KEY_KPEQUAL},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"PrintScreen", KEY_SYSRQ},
    {"NumLock", KEY_NUMLOCK},
    {"IntlBackslash", KEY_102ND},
}};

}  // namespace

// Scans kKeys from the top and returns the value of the first entry whose name equals `code`
// exactly, case included: "KeyA" gives KEY_A, "keya" gives nullopt. The viewer's keycodeTable in
// viewer_key_names.cpp fills its lookup through this function too, so a value changed here changes
// the key on both ends.
std::optional<uint32_t> evdevCodeForWebCode(std::string_view code) {
    for (const auto& [name, value] : kKeys) {
        if (name == code) return value;
    }
    // An unknown name gives an empty optional rather than 0, because 0 is itself a defined evdev
    // code (KEY_RESERVED).
    return std::nullopt;
}

// Compares names without consulting kKeys, so the two can differ: "ScrollLock" is a toggle here
// while evdevCodeForWebCode has no code for it. A true answer does not promise that the key can be
// translated.
bool isToggleCode(std::string_view code) { return code == "CapsLock" || code == "NumLock" || code == "ScrollLock"; }

// Shares no name with isToggleCode: CapsLock is a toggle here and not a modifier, although
// modifierKeyForWebCode on the viewer's side lists it beside Shift and Control.
bool isModifierCode(std::string_view code) {
    return code == "ShiftLeft" || code == "ShiftRight" || code == "ControlLeft" || code == "ControlRight" ||
           code == "AltLeft" || code == "AltRight" || code == "MetaLeft" || code == "MetaRight";
}

// This is the declared array length, 107, fixed at compile time. A new entry needs that length
// raised with it: too small a length does not compile, and too large a one pads the table with
// nameless entries that would be counted here.
size_t keyTableSize() { return kKeys.size(); }

}  // namespace quorvin::input
