// The libpulse backends of the audio roles; they work on PipeWire desktops through
// pipewire-pulse. All of their streams share one connection and one audio thread.
#pragma once

#include <memory>

#include "platform/audio_sink.h"
#include "platform/system_audio_source.h"

namespace quorvin::platform::linux_backend {

// The monitor of the default sink (or a named source) at the asked-for format; with
// excludeOwnSound the sound of this process's own sink inputs is left out.
std::shared_ptr<SystemAudioSource> makeSystemAudioSource();
// Playback streams on the default (or a named) sink.
std::shared_ptr<AudioSink> makeAudioSink();

}  // namespace quorvin::platform::linux_backend
