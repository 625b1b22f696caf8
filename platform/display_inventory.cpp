// The installed display-inventory backend; see display_inventory.h.
#include "platform/display_inventory.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {

namespace {
// Holds the process-wide slot behind displayInventory() and installDisplayInventory(). It is a
// function-local static, so it is built on the first call from either, starting with the headless
// backend.
BackendSlot<DisplayInventory>& slot() {
    static BackendSlot<DisplayInventory> s(headless::makeDisplayInventory());
    return s;
}
}  // namespace

std::shared_ptr<DisplayInventory> displayInventory() { return slot().get(); }
void installDisplayInventory(std::shared_ptr<DisplayInventory> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
