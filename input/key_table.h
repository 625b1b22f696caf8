// The physical keys a viewer can press, by the web keyboard-event "code" name, with the evdev
// code (linux/input-event-codes.h) of the same physical key on the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvin::input {

// The evdev code of the key `code` names; nullopt for names outside the table ("ScrollLock"
// and "Unidentified" included).
std::optional<uint32_t> evdevCodeForWebCode(std::string_view code);
// CapsLock, NumLock, ScrollLock: one remote press toggles the host's lock once.
bool isToggleCode(std::string_view code);
// Shift, Control, Alt and Meta, left and right.
bool isModifierCode(std::string_view code);
// How many names the table holds.
size_t keyTableSize();

}  // namespace quorvin::input
