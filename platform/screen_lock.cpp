// The installed screen-lock backend; see screen_lock.h.
#include "platform/screen_lock.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<ScreenLock>& slot() {
    static BackendSlot<ScreenLock> s(headless::makeScreenLock());
    return s;
}

}  // namespace

std::shared_ptr<ScreenLock> screenLock() { return slot().get(); }
void installScreenLock(std::shared_ptr<ScreenLock> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
