// The installed input-blocker backend; see input_blocker.h.
#include "platform/input_blocker.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// One function-local static serves both functions below. Whichever is called first builds it, and
// the language makes that construction safe against concurrent first calls.
BackendSlot<InputBlocker>& slot() {
    static BackendSlot<InputBlocker> s(headless::makeInputBlocker());
    return s;
}

}  // namespace

std::shared_ptr<InputBlocker> inputBlocker() { return slot().get(); }
void installInputBlocker(std::shared_ptr<InputBlocker> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
