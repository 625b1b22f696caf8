// The installed system-audio backend; see system_audio.h.
#include "platform/system_audio.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// The local static is initialised once even when several threads make the first call together.
BackendSlot<SystemAudio>& slot() {
    static BackendSlot<SystemAudio> s(headless::makeSystemAudio());
    return s;
}

}  // namespace

std::shared_ptr<SystemAudio> systemAudio() { return slot().get(); }
// Moving passes the caller's reference on without another reference count change.
void installSystemAudio(std::shared_ptr<SystemAudio> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
