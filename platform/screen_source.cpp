// The installed screen-source backend; see screen_source.h.
#include "platform/screen_source.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {

namespace {
// Built on first use, so a call from another file's static initialiser still finds the headless
// backend in place.
BackendSlot<ScreenSource>& slot() {
    static BackendSlot<ScreenSource> s(headless::makeScreenSource());
    return s;
}
}  // namespace

// Callers share ownership of the backend they get.
std::shared_ptr<ScreenSource> screenSource() { return slot().get(); }
void installScreenSource(std::shared_ptr<ScreenSource> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
