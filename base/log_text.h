// Texts that came from a peer or the server, made safe to put in a log line: a control
// character (a newline above all) would let the sender forge records that later travel in
// problem reports, and an unbounded text would crowd out the line it is quoted in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin {

// `text` with every control character (below 0x20, 0x7f, and U+0080..U+009F), the line and
// paragraph separators and every bidirectional formatting character (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) replaced by one '?' each, cut to at most `maxBytes` bytes
// (never inside a UTF-8 sequence) with "..." appended when it was cut.
std::string printableForLog(std::string_view text, size_t maxBytes = 200);

}  // namespace quorvin
