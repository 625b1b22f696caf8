// The installed system-audio source; see system_audio_source.h.
#include "platform/system_audio_source.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

// The headless source is created on the first get or install, whichever comes first.
BackendSlot<SystemAudioSource>& slot() {
    static BackendSlot<SystemAudioSource> s(headless::makeSystemAudioSource());
    return s;
}

}  // namespace

std::shared_ptr<SystemAudioSource> systemAudioSource() { return slot().get(); }
void installSystemAudioSource(std::shared_ptr<SystemAudioSource> backend) { slot().install(std::move(backend)); }

// A fixed entry, built without asking the installed backend, so it says nothing about whether a
// sound server answers.
SystemAudioDevice systemAudioDevice() { return SystemAudioDevice{"system", "System Audio", true}; }

}  // namespace quorvin::platform
