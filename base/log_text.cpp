#include "base/log_text.h"

namespace quorvin {

std::string printableForLog(std::string_view text, size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    size_t end = cut ? maxBytes : text.size();
    // Back off to the start of a UTF-8 sequence so the cut never leaves half a character.
    if (cut) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    std::string out;
    out.reserve(end + (cut ? 3 : 0));
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    if (cut) out += "...";
    return out;
}

}  // namespace quorvin
