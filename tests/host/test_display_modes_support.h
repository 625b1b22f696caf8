// The display-mode tests' way into the controller: its match, restore and rebuild steps, its
// display-mode state, and the display-events callback init() would register.
#pragma once

#include <string>

#include "host/host_controller.h"
#include "platform/display_events.h"

// Reaches the controller's display-mode steps and state.
class DisplayModesTestPeer {
public:
    static quorvin::host::DisplayModeState& state(HostController& c) { return c.resolution; }
    static void match(HostController& c, const std::string& id, int w, int h, bool match = true) {
        c.displayModes.applyViewerRequest(id, ResolutionRequest{w, h, "logical-points", 1.0, "mac"}, match);
    }
    static void restore(HostController& c, const std::string& id) { c.displayModes.restoreIfOwnedBy(id); }
    static void ownerLeft(HostController& c, const std::string& id) { c.displayModes.restoreOwnedBy(id); }
    static void rebuild(HostController& c, const std::string& excluded) {
        c.pipelineRebuild.run(excluded);
    }
    static void externalNotice(HostController& c, uint32_t displayId, uint32_t flags) {
        HostController::displayReconfigurationCallback(displayId, flags, &c);
    }
    static void registerDisplayEvents(HostController& c) {
        quorvin::platform::displayEvents()->registerCallback(&HostController::displayReconfigurationCallback, &c);
    }
    static void unregisterDisplayEvents(HostController& c) {
        quorvin::platform::displayEvents()->unregisterCallback(&HostController::displayReconfigurationCallback, &c);
    }
};
