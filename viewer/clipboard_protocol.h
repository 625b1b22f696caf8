// The clipboard channel's message as the viewer sends it, and the largest text it carries.
#pragma once

#include <cstddef>

namespace quorvin::clipboard {

inline constexpr const char* kSyncType = "clipboard-sync";
// Whether the viewer syncs at all: {"type": kStateType, "enabled": bool}.
inline constexpr const char* kStateType = "clipboard-state";
// Longer texts are not sent (exactly this many bytes still are).
inline constexpr size_t kMaxTextBytes = 131072;

}  // namespace quorvin::clipboard
