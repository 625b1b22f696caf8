// The viewer's names for the keys the local user presses: the physical key (X hardware keycode,
// which is the evdev code plus 8) as a web keyboard-event "code" name, its legacy numeric key
// code, and the modifier state read from the toolkit's key-event state.
//
// Names come from the physical key, never from the layout: the key right of Tab is "KeyQ" on a
// Russian or a French layout too. The host turns the name back into the same physical key.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvin::input {

// Modifier bits of a GDK key or pointer event's state, by the values GDK gives them (the view
// checks them against GDK's own constants where it includes GDK).
namespace gdk_state {
inline constexpr uint32_t kShift = 1u << 0;
inline constexpr uint32_t kLock = 1u << 1;
inline constexpr uint32_t kControl = 1u << 2;
inline constexpr uint32_t kMod1 = 1u << 3;   // Alt
inline constexpr uint32_t kMod4 = 1u << 6;   // Super, on the usual keymaps
inline constexpr uint32_t kMod5 = 1u << 7;   // AltGr (ISO level 3 shift), on the usual keymaps
inline constexpr uint32_t kSuper = 1u << 26;
}  // namespace gdk_state

// The web code name of the key with X hardware keycode `keycode`; "Unidentified" for a key
// outside the viewer's table (Insert, Print, media keys, ...).
std::string_view webCodeForX11Keycode(uint32_t keycode);

// The legacy numeric key code of a web code name: "KeyA" to "KeyZ" give 65 to 90, digits,
// editing, navigation, locks, modifiers and F1 to F12 their fixed values, everything else 0.
// The Meta keys keep 91 and 93 also when they travel as Control.
int legacyKeyCodeForWebCode(std::string_view code);

// How many physical keys the table names.
size_t viewerKeyTableSize();

// The local modifiers. The Super key sits where the Command key of the designed-for keyboard
// sits; Option is Alt or AltGr.
struct LocalModifiers {
    bool shift = false;
    bool control = false;
    bool option = false;
    bool command = false;
    bool capsLock = false;
};
LocalModifiers modifiersFromGdkState(uint32_t state);

// The modifier and lock keys whose presses arrive as modifier changes rather than as typing.
enum class ModifierKey {
    None,
    CommandLeft,
    CommandRight,
    ShiftLeft,
    ShiftRight,
    CapsLock,
    OptionLeft,
    OptionRight,
    ControlLeft,
    ControlRight
};
ModifierKey modifierKeyForWebCode(std::string_view code);

}  // namespace quorvin::input
