// The installed audio sink; see audio_sink.h.
#include "platform/audio_sink.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<AudioSink>& slot() {
    static BackendSlot<AudioSink> s(headless::makeAudioSink());
    return s;
}

}  // namespace

std::shared_ptr<AudioSink> audioSink() { return slot().get(); }
void installAudioSink(std::shared_ptr<AudioSink> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
