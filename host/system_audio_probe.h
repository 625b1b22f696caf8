// Whether the host can offer its system audio: a PulseAudio server (or PipeWire's Pulse
// service) answers on its local socket. Checked by connecting to the socket, so the host needs
// no audio library just to decide whether to announce "audio-devices".
#pragma once

#include <string>
#include <vector>

namespace quorvin::host {

// The unix socket paths a Pulse client would try, in order, from the PULSE_SERVER value and
// XDG_RUNTIME_DIR (null: unset). When PULSE_SERVER is set it alone decides, as for any Pulse
// client: each space-separated entry of the form "/path", "unix:/path" or "{machine}unix:/path";
// other transports (tcp:) are not probed. Otherwise $XDG_RUNTIME_DIR/pulse/native.
std::vector<std::string> pulseSocketCandidates(const char* pulseServer, const char* xdgRuntimeDir);

// True when one of the candidate sockets accepts a connection. Blocking but immediate: a local
// stream socket either connects or is refused at once.
bool systemAudioAvailable();

}  // namespace quorvin::host
