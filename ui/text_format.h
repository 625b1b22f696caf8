// Small texts the history pages and dialogs share: how long ago a history record was, and a
// partner code split into groups of three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin {

// How long before `nowUnixSeconds` the record time `timestamp` ("%Y-%m-%dT%H:%M:%SZ", UTC) was,
// in the interface language (0 Turkish, 1 English): "Just now", "5 min ago", "3h ago",
// "Yesterday", "4 days ago", "2 months ago". Fields that cannot be read count as 0; a time in
// the future is "just now".
std::string relativeTime(std::string_view timestamp, int32_t lang, int64_t nowUnixSeconds);
// The same against the wall clock of the platform clock.
std::string relativeTime(std::string_view timestamp, int32_t lang);

// The seconds since 1970 of the record time, read field by field like "%d-%d-%dT%d:%d:%d":
// reading stops at the first field that cannot be read and the rest stay 0; out-of-range
// fields roll over into the next larger unit, as a calendar conversion does.
int64_t recordTimeToUnix(std::string_view timestamp);

// A single space before every character at a position (from 0) that is a positive multiple
// of 3: "123456789" -> "123 456 789", "12345678" -> "123 456 78".
std::string groupedCode(std::string_view code);
// Grouped only when the code has exactly nine characters; otherwise as it is.
std::string groupedNineCharacterCode(std::string_view code);
// The code with its blanks removed.
std::string codeWithoutBlanks(std::string_view code);

}  // namespace quorvin
