// The host's display modes as viewers may change them, and what a viewer is told of them.
// Changing modes is not built yet (capture/resolution_manager.h saves nothing); this is only
// what the host already tracks and reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_engine.h"
#include "capture/resolution_manager.h"
#include "platform/display_events.h"

namespace quorvin::host {

// The modes changed for a viewer (owner and flag under the table lock), the host user's policy,
// and the display-change registration made by init() and removed by stop() on the same backend.
struct DisplayModeState {
    ResolutionManager modes;
    std::string ownerId;
    bool changed = false;
    std::atomic<int> selfChangeDepth{0};
    std::atomic<bool> allowRemoteChange{false};
    std::shared_ptr<platform::DisplayEvents> displayEvents;
    bool displayCallbackRegistered = false;
};

struct ResolutionApplyResult {
    int32_t currentWidth = 0;
    int32_t currentHeight = 0;
};

// What a viewer is told of the host's resolution: whether changing it is on and applied, who
// owns the change and what this viewer may do, what was asked and what the display now has,
// and why.
struct ResolutionStateReport {
    bool enabled = false;
    bool applied = false;
    bool restorable = false;
    bool ownerSession = false;
    bool canControlResolution = false;
    bool canRestoreResolution = false;
    std::string ownerName;
    ResolutionRequest request;
    ResolutionApplyResult result;
    std::string reason;
    std::string error;
    nlohmann::json perDisplay;
};

}  // namespace quorvin::host
