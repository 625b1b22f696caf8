// Viewer-requested display modes: a viewer asks the host's displays to take its window's size
// ("viewer-screen" with a match) and to go back ("restore-resolution"); one session at a time
// owns the changed modes, only while the host user allows it; the owner's departure, the
// policy switched off and the host's stop put the modes back. Every decision is reported with
// "resolution-state". A change that altered a display rebuilds every streaming session's
// pipeline, with the table lock released around the rebuild.
#include <utility>
#include <vector>

#include "base/logger.h"
#include "host/host_controller.h"
#include "platform/display_events.h"

namespace {

constexpr const char* kTag = "Host";

// The host's own mode change or restore: its display events are echoes while it runs, also
// those a source raises a little later (it is drained before the counter goes down).
class OwnModeChange {
public:
    explicit OwnModeChange(quorvin::host::DisplayModeState& state) : state_(state) { state_.selfChangeDepth.fetch_add(1); }
    ~OwnModeChange() {
        auto events = state_.displayEvents ? state_.displayEvents : quorvin::platform::displayEvents();
        events->drain();
        state_.selfChangeDepth.fetch_sub(1);
    }
    OwnModeChange(const OwnModeChange&) = delete;
    OwnModeChange& operator=(const OwnModeChange&) = delete;

private:
    quorvin::host::DisplayModeState& state_;
};

}  // namespace

// ---- reports -------------------------------------------------------------------------------

void HostController::sendResolutionState(const std::string& sessionId, const ResolutionStateReport& report) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session || !session->channels) return;
    session->sendControl(quorvin::host::resolutionStateMessage(report));
    Logger::log(LogLevel::Basic, kTag, "resolution-state [%s]: reason=%s enabled=%d applied=%d owner=%d perDisplay=%zu",
                sessionId.c_str(), report.reason.c_str(), report.enabled ? 1 : 0, report.applied ? 1 : 0,
                report.ownerSession ? 1 : 0, report.perDisplay ? report.perDisplay->displays.size() : size_t{0});
}

std::string HostController::resolutionOwnerNameLocked() const {
    if (resolution.ownerId.empty()) return {};
    const ViewerSession* owner = findSessionLocked(resolution.ownerId);
    return owner ? owner->viewerName : std::string();
}

void HostController::sendOwnershipStateToAllLocked(const std::string& reason) {
    const bool allow = resolution.allowRemoteChange.load();
    const bool ownerActive = resolution.changed && !resolution.ownerId.empty();
    const std::string ownerName = resolutionOwnerNameLocked();
    for (const auto& [id, session] : sessions.byId) {
        const bool isOwner = id == resolution.ownerId;
        ResolutionStateReport r;
        r.enabled = r.applied = ownerActive;
        r.restorable = r.canRestoreResolution = isOwner && resolution.changed;
        r.ownerSession = isOwner;
        r.canControlResolution = isOwner ? allow : (allow && !resolution.changed);
        r.ownerName = ownerName;
        r.result = {session->screenWidth, session->screenHeight};
        r.reason = reason;
        sendResolutionState(id, r);
    }
}

void HostController::sendRestoredStateLocked(const std::string& skipSessionId) {
    // The main display's size as it is now, even, as every frame is.
    int32_t mainWidth = 0, mainHeight = 0;
    for (const DisplayIdentity& d : displayInventory()) {
        if (!d.primary) continue;
        mainWidth = d.width & ~1;
        mainHeight = d.height & ~1;
        break;
    }
    const bool allow = resolution.allowRemoteChange.load();
    for (const auto& [id, session] : sessions.byId) {
        if (id == skipSessionId) continue;
        ResolutionStateReport r;
        r.canControlResolution = allow;
        r.result.currentWidth = mainWidth > 0 ? mainWidth : session->screenWidth;
        r.result.currentHeight = mainHeight > 0 ? mainHeight : session->screenHeight;
        r.reason = allow ? "restored" : "host-policy-disabled";
        sendResolutionState(id, r);
    }
}

// ---- a viewer's match and restore ----------------------------------------------------------

void HostController::applyViewerRequestedResolution(const std::string& sid, const ResolutionRequest& request,
                                                    bool matchRequested) {
    std::unique_lock<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sid);
    if (!session) return;
    const bool allow = resolution.allowRemoteChange.load();
    const std::string ownerName = resolutionOwnerNameLocked();
    const ResolutionApplyResult captureSize{session->screenWidth, session->screenHeight};
    ResolutionStateReport r;
    r.ownerName = ownerName;
    r.request = request;
    r.result = captureSize;

    if (!matchRequested) {
        // Only a report of what the host holds.
        const bool ownerActive = resolution.changed && !resolution.ownerId.empty();
        r.enabled = r.applied = ownerActive;
        r.canControlResolution = !ownerActive && allow;
        r.reason = ownerActive ? "ignored-active-owner" : allow ? "already-matching" : "host-policy-disabled";
        sendResolutionState(sid, r);
        return;
    }
    if (!allow) {
        Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] viewer-screen match rejected [%s] — policy OFF", sid.c_str());
        r.enabled = r.applied = resolution.changed;
        r.reason = "host-policy-disabled";
        sendResolutionState(sid, r);
        return;
    }
    if (resolution.changed && !resolution.ownerId.empty() && resolution.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Resolution match blocked [%s] — owned by [%s]", sid.c_str(),
                    resolution.ownerId.c_str());
        r.enabled = r.applied = true;
        r.reason = "ignored-active-owner";
        sendResolutionState(sid, r);
        return;
    }

    // The match itself, as the host's own change.
    const std::vector<DisplayIdentity> inventory = displayInventory();
    std::vector<uint32_t> ids;
    for (const DisplayIdentity& d : inventory) ids.push_back(d.displayId);
    quorvin::resolution::ApplyResult applied;
    {
        OwnModeChange own(resolution);
        applied = resolution.modes.matchDisplays(ids, request);
    }
    size_t primary = 0;
    for (size_t i = 0; i < inventory.size(); ++i) {
        if (inventory[i].primary) {
            primary = i;
            break;
        }
    }
    ResolutionApplyResult reported = captureSize;
    if (primary < applied.displays.size()) {
        reported = {applied.displays[primary].currentWidth, applied.displays[primary].currentHeight};
    }
    r.result = reported;
    r.perDisplay = applied;

    if (applied.aggregate == "failed" || applied.aggregate == "unsupported") {
        const bool failed = applied.aggregate == "failed";
        if (failed)
            Logger::log(LogLevel::Basic, kTag, "Resolution match failed [%s]", sid.c_str());
        else
            Logger::log(LogLevel::Basic, kTag, "Resolution match unsupported [%s]: no acceptable mode across display set",
                        sid.c_str());
        r.enabled = true;
        r.canControlResolution = true;
        r.ownerName.clear();
        r.reason = applied.aggregate;
        r.error = failed ? "mode change failed" : "no acceptable host mode for requested aspect";
        sendResolutionState(sid, r);
        return;
    }

    resolution.changed = true;
    resolution.ownerId = sid;
    const std::string requesterName = session->viewerName;
    r.ownerName = requesterName;
    if (applied.aggregate == "already-matching") {
        Logger::log(LogLevel::Basic, kTag, "Resolution already matches [%s] — assigned ownership (all-display)",
                    sid.c_str());
        ResolutionStateReport mine = r;
        mine.enabled = mine.applied = mine.restorable = mine.ownerSession = true;
        mine.canControlResolution = mine.canRestoreResolution = true;
        mine.reason = "already-matching";
        sendResolutionState(sid, mine);
        for (const auto& [id, other] : sessions.byId) {
            if (id == sid) continue;
            ResolutionStateReport theirs = r;
            theirs.enabled = theirs.applied = true;
            theirs.reason = "ignored-active-owner";
            sendResolutionState(id, theirs);
        }
        return;
    }

    Logger::log(LogLevel::Basic, kTag, "Resolution applied [%s] — now %dx%d", sid.c_str(), reported.currentWidth,
                reported.currentHeight);
    const bool rebuild = applied.anyChanged && capture.sharedCaptureId >= 0;
    lock.unlock();
    if (rebuild) pipelineRebuild.run("");
    lock.lock();

    if (!resolution.changed || resolution.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Resolution apply [%s] — ownership cleared during restart, skipping stale broadcast",
                    sid.c_str());
        return;
    }
    const std::string word = applied.aggregate.empty() ? std::string("applied") : applied.aggregate;
    const std::string ownerNow = resolutionOwnerNameLocked();
    for (const auto& [id, other] : sessions.byId) {
        if (!other->channels) continue;
        const bool isRequester = id == sid;
        ResolutionStateReport b = r;
        b.enabled = b.applied = true;
        b.restorable = b.ownerSession = b.canRestoreResolution = isRequester;
        b.canControlResolution = isRequester && resolution.allowRemoteChange.load();
        b.ownerName = ownerNow;
        b.reason = word;
        b.withPartialRestore = false;
        other->sendControl(quorvin::host::resolutionStateMessage(b));
        Logger::log(LogLevel::Basic, kTag, "resolution-state [%s]: reason=%s applied perDisplay=%zu partial=%d", id.c_str(),
                    word.c_str(), applied.displays.size(), applied.partialApply ? 1 : 0);
    }
}

void HostController::restoreResolutionIfOwnedBy(const std::string& sid) {
    std::unique_lock<std::recursive_mutex> lock(sessions.mutex);
    const bool allow = resolution.allowRemoteChange.load();
    ResolutionApplyResult captureSize;
    if (const ViewerSession* session = findSessionLocked(sid)) captureSize = {session->screenWidth, session->screenHeight};
    if (!resolution.changed) {
        ResolutionStateReport r;
        r.canControlResolution = allow;
        r.result = captureSize;
        r.reason = allow ? "already-matching" : "host-policy-disabled";
        sendResolutionState(sid, r);
        return;
    }
    if (resolution.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Restore ignored [%s] — not owner (owner=%s)", sid.c_str(),
                    resolution.ownerId.c_str());
        ResolutionStateReport r;
        r.enabled = r.applied = true;
        r.ownerName = resolutionOwnerNameLocked();
        r.result = captureSize;
        r.reason = "ignored-non-owner";
        sendResolutionState(sid, r);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Restoring resolution [%s] — owner requested", sid.c_str());
    const bool restoredAny = restoreSavedDisplayModes();
    const bool rebuild = restoredAny && capture.sharedCaptureId >= 0;
    lock.unlock();
    if (rebuild) pipelineRebuild.run("");
    lock.lock();
    sendRestoredStateLocked("");
}

void HostController::setAllowRemoteResolutionChange(bool allow) {
    const bool was = resolution.allowRemoteChange.exchange(allow);
    if (was == allow) {
        Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] allow=%d (unchanged)", allow ? 1 : 0);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] allow=%d (was=%d)", allow ? 1 : 0, was ? 1 : 0);
    std::string owner;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (!allow && resolution.changed) owner = resolution.ownerId;
        if (allow || !resolution.changed) {
            sendOwnershipStateToAllLocked(allow ? "policy-enabled" : "host-policy-disabled");
            return;
        }
    }
    Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] Restoring host resolution (policy OFF while owned by %s)",
                owner.c_str());
    restoreResolutionIfOwnedBy(owner);
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    const bool allowNow = resolution.allowRemoteChange.load();
    for (const auto& [id, session] : sessions.byId) {
        ResolutionStateReport r;
        r.canControlResolution = allowNow;
        r.result = {session->screenWidth, session->screenHeight};
        r.reason = allowNow ? "restored" : "host-policy-disabled";
        sendResolutionState(id, r);
    }
}

// ---- restores the host makes itself ----------------------------------------------------------

bool HostController::restoreSavedDisplayModes() {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    bool restoredAny = false;
    {
        OwnModeChange own(resolution);
        resolution.modes.restoreAll(&restoredAny);
    }
    // The ownership ends whatever the restore achieved; a display whose restore failed stays
    // remembered for the next restore and the host's stop.
    resolution.changed = false;
    resolution.ownerId.clear();
    return restoredAny;
}

void HostController::restoreModesOwnedBy(const std::string& sessionId) {
    bool hasSharedCapture = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (!resolution.changed || resolution.ownerId != sessionId) return;
    }
    Logger::log(LogLevel::Basic, kTag, "Resolution owner disconnected [%s] — restoring", sessionId.c_str());
    const bool restoredAny = restoreSavedDisplayModes();
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        hasSharedCapture = capture.sharedCaptureId >= 0;
    }
    if (restoredAny && hasSharedCapture) pipelineRebuild.run(sessionId);
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    sendRestoredStateLocked(sessionId);
}

void HostController::restoreDisplayModesForStop() {
    bool saved = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        saved = resolution.modes.hasSavedModes();
    }
    if (!saved) return;
    Logger::log(LogLevel::Basic, kTag, "stop() restoring resolution");
    restoreSavedDisplayModes();
}

// ---- changes made outside the program --------------------------------------------------------

void HostController::handleExternalDisplayChange(uint32_t displayId, uint32_t flags) {
    if (quorvin::host::ExternalDisplayChange::relevant(flags)) input.remote->invalidateGeometry();
    if (resolution.externalChange) resolution.externalChange->onNotice(displayId, flags);
}

void HostController::rebuildAndReportAfterExternalChange() {
    pipelineRebuild.run("");
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    sendOwnershipStateToAllLocked("external-display-change");
}
