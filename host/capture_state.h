// The host-wide capture bookkeeping of the capture pipeline: which shared capture is the host's
// current display, the captures of its secondary displays, and where a viewer target's socket
// asks for its public address.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "signaling/datachannel_manager.h"

namespace quorvin::host {

// Where the capture pipeline asks for the public address of a viewer target's socket. An empty
// host asks nobody: "udp-endpoint" then carries no public address.
struct MediaStunServer {
    std::string host;
    uint16_t port = 0;
    int timeoutMs = 3000;
};

// Under the table lock, except `stun`: set by the owner before init() and read-only afterwards.
struct CaptureState {
    int sharedCaptureId = -1;
    int sharedDisplayIndex = 0;
    std::map<int, int> secondaryDisplayCaptures;
    MediaStunServer stun{DataChannelManager::stunServer().host, DataChannelManager::stunServer().port, 3000};
};

}  // namespace quorvin::host
