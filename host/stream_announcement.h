// What a stream start gathers before it tells the viewer where its media comes from: the public
// address of the target's socket, the announcement itself, and the new target's first settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display_inventory.h"

namespace quorvin::host {

// The public address of a target's socket, or an empty address and port 0.
struct PublicEndpoint {
    std::string address;
    uint16_t port = 0;
};

// What a started stream is announced with, gathered before the table lock is taken.
struct StreamAnnouncement {
    std::vector<DisplayIdentity> inventory;
    std::string localAddress;
    int localPort = 0;
    PublicEndpoint publicEndpoint;
    int width = 0;
    int height = 0;
    int fallbackFrom = -1;  // the unplugged display the session was moved off, or -1
};

// A new target's first VBV, bitrate and frame rate, from the session's congestion controller.
struct TargetSettings {
    int vbvKbit = 0;
    uint32_t bitrate = 0;
    uint32_t fps = 0;
};

}  // namespace quorvin::host
