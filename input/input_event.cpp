// Reading a viewer's input event; see input_event.h.
#include "input/input_event.h"

#include <array>
#include <cmath>
#include <utility>

#include "base/checked_json.h"

namespace quorvin::input {

namespace {

// Both lookups scan this table: inputEventTypeOf by name, inputEventTypeName by value. The names
// must stay string literals, because inputEventTypeName returns name.data() as a null-terminated C
// string. A new enum value needs a row here, or its events are unreadable.
constexpr std::array<std::pair<std::string_view, InputEventType>, 8> kTypes = {{
    {"mousemove", InputEventType::MouseMove},
    {"mousedown", InputEventType::MouseDown},
    {"mouseup", InputEventType::MouseUp},
    {"click", InputEventType::Click},
    {"scroll", InputEventType::Scroll},
    {"keydown", InputEventType::KeyDown},
    {"keyup", InputEventType::KeyUp},
    {"text-input", InputEventType::TextInput},
}};

// A member that is absent is fine; one that is present must read as the wanted kind.
template <class T>
bool readNumber(const nlohmann::json& m, std::string_view key, std::optional<T>& out) {
    // A member set to JSON null counts as present and so goes to the checked reader.
    if (!m.contains(key)) return true;
    out = checked::number<T>(m, key);
    return out.has_value();
}

bool readText(const nlohmann::json& m, std::string_view key, std::string& out) {
    if (!m.contains(key)) return true;
    auto v = checked::text(m, key);
    if (!v) return false;
    out = std::move(*v);
    return true;
}

bool readFlag(const nlohmann::json& m, std::string_view key, bool& out) {
    if (!m.contains(key)) return true;
    auto v = checked::flag(m, key);
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace

// The match is exact and case-sensitive, so "MouseMove" gives nullopt.
std::optional<InputEventType> inputEventTypeOf(std::string_view type) {
    for (const auto& [name, value] : kTypes) {
        if (name == type) return value;
    }
    return std::nullopt;
}

const char* inputEventTypeName(InputEventType type) {
    for (const auto& [name, value] : kTypes) {
        if (value == type) return name.data();
    }
    return "";
}

bool isPointerEvent(InputEventType type) {
    return type == InputEventType::MouseMove || type == InputEventType::MouseDown || type == InputEventType::MouseUp ||
           type == InputEventType::Click || type == InputEventType::Scroll;
}

// Defined as the complement, so TextInput counts as keyboard input, and so would a new type not
// added to isPointerEvent.
bool isKeyboardEvent(InputEventType type) { return !isPointerEvent(type); }

std::optional<InputEvent> parseInputEvent(const nlohmann::json& m) {
    if (!m.is_object()) return std::nullopt;
    const auto typeText = checked::text(m, "type");
    if (!typeText) return std::nullopt;
    const auto type = inputEventTypeOf(*typeText);
    if (!type) return std::nullopt;

    InputEvent e;
    e.type = *type;
    std::optional<double> nx, ny, dx, dy;
    std::optional<int32_t> display, x, y, button;
    if (!readNumber(m, "normalX", nx) || !readNumber(m, "normalY", ny) || !readNumber(m, "displayIndex", display) ||
        !readNumber(m, "x", x) || !readNumber(m, "y", y) || !readNumber(m, "button", button) ||
        !readNumber(m, "deltaX", dx) || !readNumber(m, "deltaY", dy))
        return std::nullopt;
    e.normalX = nx;
    e.normalY = ny;
    // A negative index does not reject the event: -1 leaves displayIndex empty and reading goes
    // on.
    if (display && *display >= 0) e.displayIndex = display;
    e.x = x.value_or(0);
    e.y = y.value_or(0);
    e.button = button.value_or(0);
    e.deltaX = dx.value_or(0.0);
    e.deltaY = dy.value_or(0.0);
    if (!readText(m, "code", e.code) || !readText(m, "key", e.key) || !readFlag(m, "shiftKey", e.shift) ||
        !readFlag(m, "ctrlKey", e.ctrl) || !readFlag(m, "altKey", e.alt) || !readFlag(m, "metaKey", e.meta))
        return std::nullopt;
    // The "text" member is read for this type only; on other events it is ignored, even when
    // malformed.
    if (e.type == InputEventType::TextInput) {
        std::string text;
        if (!readText(m, "text", text)) return std::nullopt;
        auto decoded = decodeUtf8(text);
        // The bound counts code points, not bytes: 4096 characters of three bytes each, 12288
        // bytes, still pass.
        if (!decoded || decoded->size() > kMaxTextCodePoints) return std::nullopt;
        e.text = std::move(*decoded);
    }
    return e;
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more. For
// E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC. One bad sequence discards the whole text, not just
// that character.
std::optional<std::u32string> decodeUtf8(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is always enough room.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        char32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            // Reached by a stray continuation byte (80 to BF) or a lead byte from F8 up.
            return std::nullopt;
        }
        // Must come before the loop below, which reads s[i + k] without a check of its own.
        if (i + len > s.size()) return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses overlong forms: C0 AF decodes to 0x2F, which is below the two-byte minimum of
        // 0x80.
        if (len > 1 && cp < min) return std::nullopt;
        // Four-byte sequences can encode up to 0x1FFFFF, hence the upper limit.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

// InputSimulator::handleKeyDown uses the result to choose between typing a character and pressing
// the physical key. "Enter" is five code points and gives nullopt, as does a letter sent with a
// separate combining accent; a space (0x20) passes.
std::optional<char32_t> printableCharacter(std::string_view key) {
    const auto cps = decodeUtf8(key);
    if (!cps || cps->size() != 1) return std::nullopt;
    const char32_t cp = (*cps)[0];
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
    return cp;
}

}  // namespace quorvin::input
