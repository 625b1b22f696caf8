// Whether the host can offer its system audio: a PulseAudio server (or PipeWire's Pulse
// service) answers on its local socket. Which sockets a Pulse client would try is decided here;
// the knock on each goes through the platform's system-audio backend (platform/system_audio.h).
#pragma once

#include <string>
#include <vector>

namespace quorvin::host {

// The unix socket paths a Pulse client would try, in order, from the PULSE_SERVER value and
// XDG_RUNTIME_DIR (null: unset). When PULSE_SERVER is set it alone decides, as for any Pulse
// client: each space-separated entry of the form "/path", "unix:/path" or "{machine}unix:/path";
// other transports (tcp:) are not probed. Otherwise $XDG_RUNTIME_DIR/pulse/native.
std::vector<std::string> pulseSocketCandidates(const char* pulseServer, const char* xdgRuntimeDir);

// True when the platform's system-audio backend finds a server answering on one of the
// candidate sockets (headless: never).
bool systemAudioAvailable();

}  // namespace quorvin::host
