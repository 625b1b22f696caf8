// The host's display modes as viewers may change them, and what a viewer is told of them: the
// mode changer with its remembered modes, who owns the change, the host user's policy, the
// counter of the host's own changes, the rebuild's lock and settle time, and the handler of
// changes made outside the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture_engine.h"
#include "capture/resolution_manager.h"
#include "host/external_display_change.h"
#include "platform/display_events.h"

namespace quorvin::host {

// The modes changed for a viewer (`modes`, `ownerId` and `changed` under the table lock), the
// host user's policy, and the display-change registration made by init() and removed by stop()
// on the same backend.
struct DisplayModeState {
    ResolutionManager modes;
    std::string ownerId;
    // The host's modes are held on behalf of `ownerId`.
    bool changed = false;
    // Mode changes and restores of the host's own in progress: their display events are echoes.
    std::atomic<int> selfChangeDepth{0};
    std::atomic<bool> allowRemoteChange{false};
    std::shared_ptr<platform::DisplayEvents> displayEvents;
    bool displayCallbackRegistered = false;
    // Held for a whole pipeline rebuild, so two never overlap.
    std::mutex pipelineRestartMutex;
    // How long a rebuild lets the display system settle after stopping the captures before it
    // reads the displays again: a mode switch takes the output through intermediate layouts,
    // and a capture started in one of them would show the wrong size. Tests shorten it.
    std::atomic<int64_t> rebuildSettleMs{1500};
    // How long a rebuild waits at its end for the capture starts and switches that were under
    // way while it ran (a capture start takes up to 15 s), so that a session one of them bound
    // to a capture the rebuild stopped is rebuilt too. Tests whose sessions stay claimed
    // shorten it.
    std::atomic<int64_t> rebuildOperationWaitMs{20000};
    // Changes made outside the program (set up by the controller's constructor).
    std::unique_ptr<ExternalDisplayChange> externalChange;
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
    // The request answered; a report that answers none carries 0 x 0 and empty units.
    ResolutionRequest request{0, 0, "", 1.0, ""};
    ResolutionApplyResult result;
    std::string reason;
    std::string error;
    // The per-display outcomes of a match, when the report carries them.
    std::optional<quorvin::resolution::ApplyResult> perDisplay;
    // With per-display outcomes: whether `partialRestore` (always false) goes along; the owner
    // broadcast after a match leaves it out.
    bool withPartialRestore = true;
};

// The "resolution-state" message of a report. `currentUnits` is "logical-points" except in the
// fallback after an unplugged display.
nlohmann::json resolutionStateMessage(const ResolutionStateReport& report);

}  // namespace quorvin::host
