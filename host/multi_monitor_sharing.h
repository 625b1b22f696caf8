// The host side of multi-monitor sharing: a session's extra displays, each on the one shared
// capture of that display with a target of the session's own that sends from the session's main
// media socket under the display's logical id, built on request and removed on cancel, on the
// session's stop or display switch, and before each new build (host/multi_monitor_sharing.cpp;
// which displays and the viewer's message: host/multi_monitor.h).
//
// No lock of its own. The session table lock is never held across a capture start (up to 15 s),
// a target's addition or removal, or a capture stop: after each unlocked stretch the session is
// found again, and when it went, stopped streaming or had its extra displays removed meanwhile,
// what was taken is given back. A capture started for a display nobody ends up using is stopped
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "host/capture_state.h"
#include "platform/display_inventory.h"

namespace quorvin::host {

struct SessionTable;
struct MultiMonitorBuild;

class MultiMonitorSharing {
public:
    // How the sharing reaches its owner. Called on the thread of the build or stop, without the
    // table lock unless named "Locked".
    struct Hooks {
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // The display the host's input goes to when a viewer names none.
        std::function<int()> defaultDisplayLocked;
        // The callbacks of an extra display's shared capture.
        std::function<CaptureCallbacks(int displayIndex)> displayCaptureCallbacks;
        // The display cadence of the session applied again (host/display_cadence.h).
        std::function<void(const std::string& sessionId, const std::string& trigger)> applyCadenceLocked;
    };

    // `sessions` and `capture` (its extra-display captures kept under the table lock) outlive
    // the sharing.
    MultiMonitorSharing(SessionTable& sessions, CaptureState& capture, Hooks hooks)
        : sessions_(sessions), capture_(capture), hooks_(std::move(hooks)) {}
    MultiMonitorSharing(const MultiMonitorSharing&) = delete;
    MultiMonitorSharing& operator=(const MultiMonitorSharing&) = delete;

    // Builds the streaming session's extra displays afresh and tells the viewer which it has.
    void start(const std::string& sessionId);
    // Removes the session's extra displays; a display's capture nobody uses any more stops.
    void stop(const std::string& sessionId);

private:
    // One extra display of a build: its shared capture and the session's target on it; false
    // (everything taken given back) when it could not be set up.
    bool bindSecondaryDisplay(const MultiMonitorBuild& build, const DisplayIdentity& display, uint8_t logicalId);
    int sharedSecondaryCapture(int display, bool& startedHere);
    bool recordSecondary(const MultiMonitorBuild& build, int display, int captureId, uint8_t logicalId);
    // Stops the display's extra-display capture when no session's list holds it any more.
    void stopSecondaryCaptureIfUnused(int display, int captureId);

    SessionTable& sessions_;
    CaptureState& capture_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
