// Session ends arrive in bursts from several threads (the input channel's close, the peer
// connection's "failed", the server's "peer-disconnected"); the guard lets the first end of a
// session id through and ignores the others for a while, process-wide.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::host {

// How long an id stays ignored after its first end. Long enough to cover the burst of ends of
// one departure (the peer connection reports "failed" seconds after the channel closed); short
// enough that a viewer reconnecting with the same request id is torn down normally later on.
constexpr int64_t kSessionEndDedupMs = 5000;

// True for the first end of `sessionId` within kSessionEndDedupMs (of the process clock),
// false while that window is open. Thread-safe; never blocks on anything but its own mutex.
bool beginSessionEnd(const std::string& sessionId);

}  // namespace quorvin::host
