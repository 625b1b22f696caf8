// The installed cursor-source backend; see cursor_source.h.
#include "platform/cursor_source.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// Built on first use, so a call made during static initialisation already finds the headless
// backend in place.
BackendSlot<CursorSource>& slot() {
    static BackendSlot<CursorSource> s(headless::makeCursorSource());
    return s;
}

}  // namespace

// The returned pointer shares ownership, so a caller's backend outlives a later install.
std::shared_ptr<CursorSource> cursorSource() { return slot().get(); }
void installCursorSource(std::shared_ptr<CursorSource> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
