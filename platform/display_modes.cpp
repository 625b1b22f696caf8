// The installed display-modes backend; see display_modes.h.
#include "platform/display_modes.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {

namespace {
// Holds the one slot that displayModes() reads and installDisplayModes() replaces. As a
// function-local static it is built on first use, whichever of the two comes first.
BackendSlot<DisplayModes>& slot() {
    static BackendSlot<DisplayModes> s(headless::makeDisplayModes());
    return s;
}
}  // namespace

std::shared_ptr<DisplayModes> displayModes() { return slot().get(); }
void installDisplayModes(std::shared_ptr<DisplayModes> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
