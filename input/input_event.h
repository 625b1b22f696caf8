// A viewer's input event as the host reads it off the wire: the eight event types with their
// members checked. A member of the wrong JSON type, or a number that is not finite or does not
// fit, makes the whole event unreadable, so it is dropped rather than half-applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvin::input {

enum class InputEventType : uint8_t { MouseMove, MouseDown, MouseUp, Click, Scroll, KeyDown, KeyUp, TextInput };

struct InputEvent {
    InputEventType type = InputEventType::MouseMove;
    // Position on the target display, 0..1 from its top left, as sent (finite, not clamped).
    std::optional<double> normalX, normalY;
    // The host display the viewer works on; absent when not sent or negative.
    std::optional<int32_t> displayIndex;
    // Legacy absolute point, for events without a normalised position.
    int32_t x = 0, y = 0;
    int32_t button = 0;  // 0 left, 1 middle, 2 right (others are ignored by the injector)
    double deltaX = 0, deltaY = 0;
    std::string code;  // web "code" name of the physical key
    std::string key;   // web "key": the character typed, or a key name
    bool shift = false, ctrl = false, alt = false, meta = false;
    std::u32string text;  // text-input, as whole code points

    bool hasNormalPoint() const { return normalX.has_value() && normalY.has_value(); }
};

// The longest text-input typed: each character costs several requests to the display server,
// so a hostile viewer must not be able to hold the injector for minutes with one message. A
// paste the viewer types for the user stays far below it.
inline constexpr size_t kMaxTextCodePoints = 4096;

// The event type a "type" text names; nullopt for anything else.
std::optional<InputEventType> inputEventTypeOf(std::string_view type);
bool isPointerEvent(InputEventType type);
bool isKeyboardEvent(InputEventType type);
// The type's wire name ("mousemove" ...).
const char* inputEventTypeName(InputEventType type);

// Reads one input event; nullopt when `message` is not an input event or a member is unreadable
// (wrong type, not finite, out of range, text that is not UTF-8 or longer than the bound above).
std::optional<InputEvent> parseInputEvent(const nlohmann::json& message);

// UTF-8 to code points; nullopt for malformed input (overlong forms, surrogates, beyond
// U+10FFFF, truncated sequences).
std::optional<std::u32string> decodeUtf8(std::string_view text);

// The character a key event types: `key` when it is exactly one printable code point (no
// control character); nullopt for key names ("Enter"), empty text and control characters.
std::optional<char32_t> printableCharacter(std::string_view key);

}  // namespace quorvin::input
