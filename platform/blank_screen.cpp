// The installed blank-screen backend; see blank_screen.h.
#include "platform/blank_screen.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<BlankScreen>& slot() {
    static BackendSlot<BlankScreen> s(headless::makeBlankScreen());
    return s;
}

}  // namespace

std::shared_ptr<BlankScreen> blankScreen() { return slot().get(); }
void installBlankScreen(std::shared_ptr<BlankScreen> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
