// Viewer-requested display modes: a viewer asks the host's displays to take its window's size
// ("viewer-screen" with a match) and to go back ("restore-resolution"); one session at a time
// owns the changed modes, only while the host user allows it; the owner's departure, the
// policy switched off and the host's stop put the modes back. Every decision is reported with
// "resolution-state". A change that altered a display rebuilds every streaming session's
// pipeline (host/pipeline_rebuild.h), with the table lock released around the rebuild.
//
// No lock of its own: the modes, the owner and the reports are under the table lock, taken
// from the session table; the rebuild is entered with it released.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "capture/resolution_manager.h"
#include "host/capture_state.h"
#include "host/display_mode_state.h"
#include "platform/display_inventory.h"

class ViewerSession;

namespace quorvin::host {

struct SessionTable;

class DisplayModeOwnership {
public:
    // How the ownership reaches its owner. Called with the table lock held where named "Locked",
    // without it otherwise.
    struct Hooks {
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // Every streaming session's pipeline but `excludedSessionId`'s starts over.
        std::function<void(const std::string& excludedSessionId)> rebuildPipelines;
    };

    // `sessions`, `capture` (kept under the table lock) and `modes` outlive the ownership.
    DisplayModeOwnership(SessionTable& sessions, const CaptureState& capture, DisplayModeState& modes, Hooks hooks)
        : sessions_(sessions), capture_(capture), modes_(modes), hooks_(std::move(hooks)) {}
    DisplayModeOwnership(const DisplayModeOwnership&) = delete;
    DisplayModeOwnership& operator=(const DisplayModeOwnership&) = delete;

    // A viewer's "viewer-screen": with `matchRequested` the displays take the requested size
    // and the session owns the change; without it, only a report of what the host holds.
    void applyViewerRequest(const std::string& sessionId, const ResolutionRequest& request, bool matchRequested);
    // A viewer's "restore-resolution": the modes go back when the session owns them.
    void restoreIfOwnedBy(const std::string& sessionId);
    // The host user's policy; switching it off while a viewer owns the modes puts them back.
    void setAllowRemoteChange(bool allow);
    // The display modes a leaving viewer changed go back (the streams restart when a mode
    // changed), and the other viewers are told the modes they now see.
    void restoreOwnedBy(const std::string& sessionId);
    // The host's stop: every saved mode goes back.
    void restoreForStop();
    // After a change made outside the program: the rebuild, then every viewer's report.
    void rebuildAndReportAfterExternalChange();

    // The owner's viewer name, empty when nobody owns the modes or the owner is gone. Table
    // lock held.
    std::string ownerNameLocked() const;
    // Every session hears who owns the modes and what it may do now. Table lock held.
    void sendOwnershipStateToAllLocked(const std::string& reason);

private:
    void sendState(const std::string& sessionId, const ResolutionStateReport& report);
    // Every session but `skipSessionId` hears that the modes went back. Table lock held.
    void sendRestoredStateLocked(const std::string& skipSessionId);
    // Puts every saved display mode back as our own change and forgets the owner; true when a
    // display's mode changed.
    bool restoreSavedModes();
    // The steps of a viewer's request, table lock held: a request answered without a match
    // (true when it was), the match itself, its failure, and the broadcasts of a match made.
    bool refuseMatchLocked(const std::string& sessionId, bool matchRequested, ResolutionStateReport& r);
    quorvin::resolution::ApplyResult matchDisplaysLocked(const ResolutionRequest& request, ResolutionStateReport& r);
    bool reportFailedMatchLocked(const std::string& sessionId, const quorvin::resolution::ApplyResult& applied,
                                 ResolutionStateReport& r);
    void reportAlreadyMatchingLocked(const std::string& sessionId, const ResolutionStateReport& r);
    void broadcastAppliedLocked(const std::string& sessionId, const quorvin::resolution::ApplyResult& applied,
                                const ResolutionStateReport& r);
    ViewerSession* findLocked(const std::string& sessionId) const;

    SessionTable& sessions_;
    const CaptureState& capture_;
    DisplayModeState& modes_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
