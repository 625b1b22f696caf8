#include "base/log_text.h"

namespace quorvin {

namespace {

// The length of the UTF-8 sequence at `text[i]` when it encodes a character that must not
// reach a record as it is (a C1 control, a line or paragraph separator, a bidirectional
// formatting character); 0 otherwise. Bidirectional overrides and isolates would let a sender
// show a reader its text reversed, or make the rest of the line appear in another order.
size_t unsafeSequenceAt(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
    if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return 2;  // U+0080..U+009F
    if (b0 == 0xD8 && b1 == 0x9C) return 2;                 // U+061C arabic letter mark
    if (b0 != 0xE2) return 0;
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F)) return 3;  // U+200E, U+200F marks
    if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return 3;    // U+2028..U+202E
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;    // U+2066..U+2069 isolates
    return 0;
}

}  // namespace

std::string printableForLog(std::string_view text, size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    size_t end = cut ? maxBytes : text.size();
    // Back off to the start of a UTF-8 sequence so the cut never leaves half a character.
    if (cut) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    const std::string_view kept = text.substr(0, end);
    std::string out;
    out.reserve(end + (cut ? 3 : 0));
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (const size_t n = unsafeSequenceAt(kept, i)) {
            out.push_back('?');
            i += n - 1;
            continue;
        }
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    if (cut) out += "...";
    return out;
}

}  // namespace quorvin
