// The viewer's key names; see viewer_key_names.h.
#include "input/viewer_key_names.h"

#include <array>
#include <utility>

#include "input/key_table.h"

namespace quorvin::input {

namespace {

// The physical keys of the viewer's keyboard, by the names the host's key table also knows: the
// evdev code of each comes from that table, so a name always stands for the same key on both
// ends. Keys outside this list travel as "Unidentified".
constexpr std::array<std::string_view, 104> kViewerKeys = {
    "KeyA",        "KeyB",         "KeyC",           "KeyD",          "KeyE",           "KeyF",
    "KeyG",        "KeyH",         "KeyI",           "KeyJ",          "KeyK",           "KeyL",
    "KeyM",        "KeyN",         "KeyO",           "KeyP",          "KeyQ",           "KeyR",
    "KeyS",        "KeyT",         "KeyU",           "KeyV",          "KeyW",           "KeyX",
    "KeyY",        "KeyZ",         "Digit0",         "Digit1",        "Digit2",         "Digit3",
    "Digit4",      "Digit5",       "Digit6",         "Digit7",        "Digit8",         "Digit9",
    "F1",          "F2",           "F3",             "F4",            "F5",             "F6",
    "F7",          "F8",           "F9",             "F10",           "F11",            "F12",
    "F13",         "F14",          "F15",            "F16",           "ShiftLeft",      "ShiftRight",
    "ControlLeft", "ControlRight", "AltLeft",        "AltRight",      "MetaLeft",       "MetaRight",
    "CapsLock",    "Enter",        "Tab",            "Space",         "Backspace",      "Delete",
    "Escape",      "ArrowUp",      "ArrowDown",      "ArrowLeft",     "ArrowRight",     "Home",
    "End",         "PageUp",       "PageDown",       "Minus",         "Equal",          "BracketLeft",
    "BracketRight", "Backslash",   "Semicolon",      "Quote",         "Comma",          "Period",
    "Slash",       "Backquote",    "IntlBackslash",  "Numpad0",       "Numpad1",        "Numpad2",
    "Numpad3",     "Numpad4",      "Numpad5",        "Numpad6",       "Numpad7",        "Numpad8",
    "Numpad9",     "NumpadDecimal", "NumpadAdd",     "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
    "NumpadEnter", "NumLock",
};

// X keycodes are 8 to 255.
using KeycodeTable = std::array<std::string_view, 256>;

// Inverts the name-to-evdev mapping into an array indexed by X keycode, so that a key press needs
// one index instead of a search. The function-local static is built once, on first use, and C++
// makes that initialisation thread-safe. The stored views point at string literals and stay valid
// for the whole run.
const KeycodeTable& keycodeTable() {
    static const KeycodeTable table = [] {
        KeycodeTable t{};
        for (std::string_view name : kViewerKeys) {
            // "KeyQ" has evdev code 16 and lands in slot 24. Names without an evdev code, or whose
            // slot would fall past 255, are skipped and their keys read as unnamed. If two names
            // ever shared an evdev code, the later one in kViewerKeys would win.
            if (auto evdev = evdevCodeForWebCode(name); evdev && *evdev + 8 < t.size()) t[*evdev + 8] = name;
        }
        return t;
    }();
    return table;
}

// Letters are absent because legacyKeyCodeForWebCode computes them. Left and right Shift, Control
// and Alt share one number each, so a number cannot be turned back into a single name; the two
// Meta keys do differ.
constexpr std::array<std::pair<std::string_view, int>, 45> kLegacyCodes = {{
    {"Digit0", 48},     {"Digit1", 49},      {"Digit2", 50},      {"Digit3", 51},       {"Digit4", 52},
    {"Digit5", 53},     {"Digit6", 54},      {"Digit7", 55},      {"Digit8", 56},       {"Digit9", 57},
    {"Enter", 13},      {"Tab", 9},          {"Space", 32},       {"Backspace", 8},     {"Delete", 46},
    {"Escape", 27},     {"CapsLock", 20},    {"ShiftLeft", 16},   {"ShiftRight", 16},   {"ControlLeft", 17},
    {"ControlRight", 17}, {"AltLeft", 18},   {"AltRight", 18},    {"MetaLeft", 91},     {"MetaRight", 93},
    {"ArrowUp", 38},    {"ArrowDown", 40},   {"ArrowLeft", 37},   {"ArrowRight", 39},   {"Home", 36},
    {"End", 35},        {"PageUp", 33},      {"PageDown", 34},    {"F1", 112},          {"F2", 113},
    {"F3", 114},        {"F4", 115},         {"F5", 116},         {"F6", 117},          {"F7", 118},
    {"F8", 119},        {"F9", 120},         {"F10", 121},        {"F11", 122},         {"F12", 123},
}};

}  // namespace

std::string_view webCodeForX11Keycode(uint32_t keycode) {
    const auto& table = keycodeTable();
    // The range test must come first, since it guards the index. An empty slot means that no name
    // in kViewerKeys claimed the keycode, as with Insert, which the host's table knows but the
    // viewer's list leaves out.
    if (keycode >= table.size() || table[keycode].empty()) return "Unidentified";
    return table[keycode];
}

int legacyKeyCodeForWebCode(std::string_view code) {
    // The length test makes code[3] valid and keeps longer names out. The character's own value is
    // the result: "KeyQ" gives 81, the code of 'Q'.
    if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z') return code[3];
    for (const auto& [name, value] : kLegacyCodes) {
        if (name == code) return value;
    }
    // Names the viewer does send can end here too, such as "F13", "Comma" and "Numpad1", so 0 does
    // not mean that the key is unidentified.
    return 0;
}

// Counts the names in kViewerKeys, not the filled slots of keycodeTable, so a name skipped while
// that table is built would still be counted.
size_t viewerKeyTableSize() { return kViewerKeys.size(); }

// Each flag is tested on its own, so combinations survive: state 0x81 (kShift and kMod5) sets
// shift and option. Bits without a constant in gdk_state are ignored. The state does not tell left
// from right; modifierKeyForWebCode does that from the key's name.
LocalModifiers modifiersFromGdkState(uint32_t state) {
    LocalModifiers m;
    m.shift = (state & gdk_state::kShift) != 0;
    m.control = (state & gdk_state::kControl) != 0;
    m.option = (state & (gdk_state::kMod1 | gdk_state::kMod5)) != 0;
    // Either bit is enough, so a Super key reported only as kMod4 or only as kSuper still counts
    // as command.
    m.command = (state & (gdk_state::kMod4 | gdk_state::kSuper)) != 0;
    m.capsLock = (state & gdk_state::kLock) != 0;
    return m;
}

// Translates physical names into Command and Option terms: Meta becomes Command and Alt becomes
// Option, with the side kept. It matches modifiersFromGdkState, which maps the Super and Alt bits
// the same way.
ModifierKey modifierKeyForWebCode(std::string_view code) {
    static constexpr std::array<std::pair<std::string_view, ModifierKey>, 9> kModifiers = {{
        {"MetaLeft", ModifierKey::CommandLeft},
        {"MetaRight", ModifierKey::CommandRight},
        {"ShiftLeft", ModifierKey::ShiftLeft},
        {"ShiftRight", ModifierKey::ShiftRight},
        {"CapsLock", ModifierKey::CapsLock},
        {"AltLeft", ModifierKey::OptionLeft},
        {"AltRight", ModifierKey::OptionRight},
        {"ControlLeft", ModifierKey::ControlLeft},
        {"ControlRight", ModifierKey::ControlRight},
    }};
    for (const auto& [name, key] : kModifiers) {
        if (name == code) return key;
    }
    // Ordinary keys end here, and so does "NumLock", although isToggleCode counts it as a lock.
    return ModifierKey::None;
}

}  // namespace quorvin::input
