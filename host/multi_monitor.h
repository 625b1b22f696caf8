// Sharing a host's extra displays with one viewer: which displays a session is offered, under
// which logical display ids (0 is the session's main display, 1 to 3 its extra ones, the two
// bits the media datagram header carries), and the message that tells the viewer the mapping.
// Pure: the controller starts the captures and targets (host/multi_monitor.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display_inventory.h"

namespace quorvin::host {

// The highest logical display id and the highest host display index an extra display may have.
inline constexpr int kMaxLogicalDisplayId = 3;
inline constexpr int kMaxSharedDisplayIndex = 3;

// One display the viewer is told about.
struct SharedDisplay {
    int displayIndex = 0;
    int logicalId = 0;
    std::string name;
    int width = 0;
    int height = 0;
    bool operator==(const SharedDisplay&) const = default;
};

// Sets up the extra display `display` under `logicalId`; false when it could not be (its capture
// did not start or its target could not be added): the display is then left out and its logical
// id goes to the next display.
using BindSharedDisplay = std::function<bool(const DisplayIdentity& display, uint8_t logicalId)>;

// Walks the inventory in order: the main display gets logical id 0, every other display with an
// index of at most 3 the next free id from 1 to 3 when `bind` sets it up. Each display left out
// is logged. The displays shown, in inventory order.
std::vector<SharedDisplay> planSharedDisplays(const std::vector<DisplayIdentity>& inventory, int mainDisplay,
                                              const std::string& sessionId, const BindSharedDisplay& bind);

// "multimonitor-active" {displays: [{displayIndex, logicalId, name, width, height}], mainDisplayIndex}.
nlohmann::json multiMonitorActiveMessage(const std::vector<SharedDisplay>& displays, int mainDisplayIndex);

}  // namespace quorvin::host
