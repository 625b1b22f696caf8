// The installed input-injector backend; see input_injector.h.
#include "platform/input_injector.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// The slot is built on first use rather than at program start, so the order of static
// initialisation across files does not matter.
BackendSlot<InputInjector>& slot() {
    static BackendSlot<InputInjector> s(headless::makeInputInjector());
    return s;
}

}  // namespace

std::shared_ptr<InputInjector> inputInjector() { return slot().get(); }
void installInputInjector(std::shared_ptr<InputInjector> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
