// The ownership of viewer-requested display modes (host/display_mode_ownership.h).
#include "host/display_mode_ownership.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "host/session_table.h"
#include "platform/display_events.h"

namespace quorvin::host {

namespace {

// Carries out viewers' requests to match or restore the host's display modes and tells sessions
// the outcome. A match passes the refusal checks, the mode change and the failure report in turn,
// and only then records its session as owner. The table lock guards the modes, the owner and the
// session map; it is released around a pipeline rebuild, so what was decided before the rebuild is
// checked or read again after it. Each restore goes through restoreSavedModes(), which also ends
// the ownership. Callers of the methods that rebuild must not hold the table lock themselves.
constexpr const char* kTag = "Host";

// The host's own mode change or restore: its display events are echoes while it runs, also
// those a source raises a little later (it is drained before the counter goes down).
class OwnModeChange {
public:
    // A counter rather than a flag, so that changes may overlap: with two in progress it stands at
    // 2, and the end of the first still leaves 1.
    explicit OwnModeChange(DisplayModeState& state) : state_(state) { state_.selfChangeDepth.fetch_add(1); }
    ~OwnModeChange() {
        auto events = state_.displayEvents ? state_.displayEvents : quorvin::platform::displayEvents();
        // Draining has to come before the decrement: an event delivered by the drain then still
        // finds the counter above 0 and counts as an echo.
        events->drain();
        state_.selfChangeDepth.fetch_sub(1);
    }
    OwnModeChange(const OwnModeChange&) = delete;
    OwnModeChange& operator=(const OwnModeChange&) = delete;

private:
    DisplayModeState& state_;
};

}  // namespace

// The table keeps owning the session; the pointer is good only while the table lock is held, since
// the entry may go once it is released.
ViewerSession* DisplayModeOwnership::findLocked(const std::string& sessionId) const {
    auto it = sessions_.byId.find(sessionId);
    return it == sessions_.byId.end() ? nullptr : it->second.get();
}

// ---- reports -------------------------------------------------------------------------------

void DisplayModeOwnership::sendState(const std::string& sessionId, const ResolutionStateReport& report) {
    // The mutex is recursive, so the methods that already hold it can report through here. A
    // session that has left or has no channels yet is skipped without a log line.
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* session = findLocked(sessionId);
    if (!session || !session->channels) return;
    session->sendControlMessage(resolutionStateMessage(report));
    Logger::log(LogLevel::Basic, kTag, "resolution-state [%s]: reason=%s enabled=%d applied=%d owner=%d perDisplay=%zu",
                sessionId.c_str(), report.reason.c_str(), report.enabled ? 1 : 0, report.applied ? 1 : 0,
                report.ownerSession ? 1 : 0, report.perDisplay ? report.perDisplay->displays.size() : size_t{0});
}

std::string DisplayModeOwnership::ownerNameLocked() const {
    if (modes_.ownerId.empty()) return {};
    const ViewerSession* owner = findLocked(modes_.ownerId);
    return owner ? owner->viewerName : std::string();
}

// Builds a separate report for each session, because the rights differ between the owner and the
// others while the reason and the owner's name are shared.
void DisplayModeOwnership::sendOwnershipStateToAllLocked(const std::string& reason) {
    const bool allow = modes_.allowRemoteChange.load();
    const bool ownerActive = modes_.changed && !modes_.ownerId.empty();
    const std::string ownerName = ownerNameLocked();
    for (const auto& [id, session] : sessions_.byId) {
        const bool isOwner = id == modes_.ownerId;
        ResolutionStateReport r;
        r.enabled = r.applied = ownerActive;
        // The right to restore does not depend on the policy: an owner can still give the modes
        // back while remote changes are disallowed.
        r.restorable = r.canRestoreResolution = isOwner && modes_.changed;
        r.ownerSession = isOwner;
        // The owner's control follows the policy alone; anybody else also needs the modes to be
        // unheld. With the policy on and A owning the change, A gets true and B false; once the
        // modes are restored both get true.
        r.canControlResolution = isOwner ? allow : (allow && !modes_.changed);
        r.ownerName = ownerName;
        r.result = {session->screenWidth, session->screenHeight};
        r.reason = reason;
        sendState(id, r);
    }
}

void DisplayModeOwnership::sendRestoredStateLocked(const std::string& skipSessionId) {
    // The main display's size as it is now, even, as every frame is.
    int32_t mainWidth = 0, mainHeight = 0;
    // Without a primary display both sizes stay 0, and each session is then told its own screen
    // size instead.
    for (const DisplayIdentity& d : hooks_.displays()) {
        if (!d.primary) continue;
        // Clearing the lowest bit rounds an odd size down: 1367 becomes 1366, while 1366 stays as
        // it is.
        mainWidth = d.width & ~1;
        mainHeight = d.height & ~1;
        break;
    }
    const bool allow = modes_.allowRemoteChange.load();
    for (const auto& [id, session] : sessions_.byId) {
        if (id == skipSessionId) continue;
        // A fresh report leaves enabled, applied, the owner flags and the owner's name at their
        // defaults, which is what tells the viewer that nobody holds the modes.
        ResolutionStateReport r;
        r.canControlResolution = allow;
        r.result.currentWidth = mainWidth > 0 ? mainWidth : session->screenWidth;
        r.result.currentHeight = mainHeight > 0 ? mainHeight : session->screenHeight;
        r.reason = allow ? "restored" : "host-policy-disabled";
        sendState(id, r);
    }
}

// ---- a viewer's match and restore ----------------------------------------------------------

void DisplayModeOwnership::applyViewerRequest(const std::string& sid, const ResolutionRequest& request,
                                              bool matchRequested) {
    // A unique_lock, since the lock is given up halfway for the rebuild. The mutex is recursive
    // and unlock() drops one level only, so a caller already holding it would keep it locked
    // throughout the rebuild.
    std::unique_lock<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* session = findLocked(sid);
    if (!session) return;
    ResolutionStateReport r;
    // Taken before the match so that a refusal names the present owner; a successful match
    // replaces it with the requester's name below.
    r.ownerName = ownerNameLocked();
    r.request = request;
    r.result = {session->screenWidth, session->screenHeight};
    if (refuseMatchLocked(sid, matchRequested, r)) return;

    // The match itself, as the host's own change.
    const quorvin::resolution::ApplyResult applied = matchDisplaysLocked(request, r);
    // Returns before the ownership is touched, so a failed match leaves the previous owner, or
    // none, in place.
    if (reportFailedMatchLocked(sid, applied, r)) return;

    // Ownership is recorded before the lock is released, so another viewer's match arriving during
    // the rebuild is refused as owned.
    modes_.changed = true;
    modes_.ownerId = sid;
    r.ownerName = session->viewerName;
    // Displays that already had the right size still give the session ownership, but no mode moved
    // and the streams need no restart.
    if (applied.aggregate == "already-matching") {
        reportAlreadyMatchingLocked(sid, r);
        return;
    }

    Logger::log(LogLevel::Basic, kTag, "Resolution applied [%s] — now %dx%d", sid.c_str(), r.result.currentWidth,
                r.result.currentHeight);
    // Read while the lock is held, as the capture state is kept under it. Without a changed
    // display or a shared capture the rebuild is skipped, yet the broadcast still follows.
    const bool rebuild = applied.anyChanged && capture_.sharedCaptureId >= 0;
    lock.unlock();
    if (rebuild) hooks_.rebuildPipelines("");
    lock.lock();
    broadcastAppliedLocked(sid, applied, r);
}

// Returns true when the request has been answered here and the caller must stop. A plain query is
// answered first, whatever the policy; then the policy is checked, then a foreign owner. The
// current owner passes all three and may match again with another size.
bool DisplayModeOwnership::refuseMatchLocked(const std::string& sid, bool matchRequested, ResolutionStateReport& r) {
    const bool allow = modes_.allowRemoteChange.load();
    if (!matchRequested) {
        // Only a report of what the host holds.
        const bool ownerActive = modes_.changed && !modes_.ownerId.empty();
        r.enabled = r.applied = ownerActive;
        r.canControlResolution = !ownerActive && allow;
        r.reason = ownerActive ? "ignored-active-owner" : allow ? "already-matching" : "host-policy-disabled";
        sendState(sid, r);
        return true;
    }
    if (!allow) {
        Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] viewer-screen match rejected [%s] — policy OFF", sid.c_str());
        r.enabled = r.applied = modes_.changed;
        r.reason = "host-policy-disabled";
        sendState(sid, r);
        return true;
    }
    if (modes_.changed && !modes_.ownerId.empty() && modes_.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Resolution match blocked [%s] — owned by [%s]", sid.c_str(),
                    modes_.ownerId.c_str());
        r.enabled = r.applied = true;
        r.reason = "ignored-active-owner";
        sendState(sid, r);
        return true;
    }
    return false;
}

quorvin::resolution::ApplyResult DisplayModeOwnership::matchDisplaysLocked(const ResolutionRequest& request,
                                                                            ResolutionStateReport& r) {
    const std::vector<DisplayIdentity> inventory = hooks_.displays();
    // Kept in inventory order, because the outcomes are later looked up by the display's position
    // in that list.
    std::vector<uint32_t> ids;
    for (const DisplayIdentity& d : inventory) ids.push_back(d.displayId);
    quorvin::resolution::ApplyResult applied;
    {
        // The inner scope ends the guard as soon as the change returns, so its events are drained
        // before the outcome is evaluated.
        OwnModeChange own(modes_);
        applied = modes_.modes.matchDisplays(ids, request);
    }
    // Position 0 stands in when no display is marked primary. If the primary is second, its
    // position is 1; with a single outcome 1 < 1 fails, and the report keeps the session's size
    // set by the caller.
    size_t primary = 0;
    for (size_t i = 0; i < inventory.size(); ++i) {
        if (inventory[i].primary) {
            primary = i;
            break;
        }
    }
    // What the main display has now; the capture's size when the match says nothing of it.
    if (primary < applied.displays.size()) {
        r.result = {applied.displays[primary].currentWidth, applied.displays[primary].currentHeight};
    }
    r.perDisplay = applied;
    return applied;
}

// Only the two aggregates tested here count as failure; any other value, an empty one included,
// goes on as a match made.
bool DisplayModeOwnership::reportFailedMatchLocked(const std::string& sid, const quorvin::resolution::ApplyResult& applied,
                                                   ResolutionStateReport& r) {
    if (applied.aggregate != "failed" && applied.aggregate != "unsupported") return false;
    const bool failed = applied.aggregate == "failed";
    if (failed)
        Logger::log(LogLevel::Basic, kTag, "Resolution match failed [%s]", sid.c_str());
    else
        Logger::log(LogLevel::Basic, kTag, "Resolution match unsupported [%s]: no acceptable mode across display set",
                    sid.c_str());
    // Applied stays false, so the viewer sees the feature as available but this request as not
    // carried out. Control can be granted outright because refuseMatchLocked() has already checked
    // the policy and the owner.
    r.enabled = true;
    r.canControlResolution = true;
    r.ownerName.clear();
    r.reason = applied.aggregate;
    r.error = failed ? "mode change failed" : "no acceptable host mode for requested aspect";
    sendState(sid, r);
    return true;
}

// The requester and the others get separate copies of the same report; in the others' copy the
// control and restore flags keep their false defaults.
void DisplayModeOwnership::reportAlreadyMatchingLocked(const std::string& sid, const ResolutionStateReport& r) {
    Logger::log(LogLevel::Basic, kTag, "Resolution already matches [%s] — assigned ownership (all-display)", sid.c_str());
    ResolutionStateReport mine = r;
    mine.enabled = mine.applied = mine.restorable = mine.ownerSession = true;
    mine.canControlResolution = mine.canRestoreResolution = true;
    mine.reason = "already-matching";
    sendState(sid, mine);
    for (const auto& [id, other] : sessions_.byId) {
        if (id == sid) continue;
        ResolutionStateReport theirs = r;
        theirs.enabled = theirs.applied = true;
        theirs.reason = "ignored-active-owner";
        sendState(id, theirs);
    }
}

void DisplayModeOwnership::broadcastAppliedLocked(const std::string& sid, const quorvin::resolution::ApplyResult& applied,
                                                  const ResolutionStateReport& r) {
    // The lock was free during the rebuild, so a restore may have ended the ownership meanwhile.
    // Announcing the match now would contradict the restored state already reported or about to
    // be.
    if (!modes_.changed || modes_.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Resolution apply [%s] — ownership cleared during restart, skipping stale broadcast",
                    sid.c_str());
        return;
    }
    const std::string word = applied.aggregate.empty() ? std::string("applied") : applied.aggregate;
    const std::string ownerNow = ownerNameLocked();
    for (const auto& [id, other] : sessions_.byId) {
        if (!other->channels) continue;
        const bool isRequester = id == sid;
        ResolutionStateReport b = r;
        b.enabled = b.applied = true;
        b.restorable = b.ownerSession = b.canRestoreResolution = isRequester;
        // The policy is read again here, since it may have been switched during the rebuild.
        b.canControlResolution = isRequester && modes_.allowRemoteChange.load();
        b.ownerName = ownerNow;
        b.reason = word;
        b.withPartialRestore = false;
        other->sendControlMessage(resolutionStateMessage(b));
        Logger::log(LogLevel::Basic, kTag, "resolution-state [%s]: reason=%s applied perDisplay=%zu partial=%d", id.c_str(),
                    word.c_str(), applied.displays.size(), applied.partialApply ? 1 : 0);
    }
}

// Answers in each case: with nothing changed or another owner, the session gets a report of its
// own screen size and the modes stay untouched.
void DisplayModeOwnership::restoreIfOwnedBy(const std::string& sid) {
    std::unique_lock<std::recursive_mutex> lock(sessions_.mutex);
    const bool allow = modes_.allowRemoteChange.load();
    ResolutionApplyResult captureSize;
    if (const ViewerSession* session = findLocked(sid)) captureSize = {session->screenWidth, session->screenHeight};
    if (!modes_.changed) {
        ResolutionStateReport r;
        r.canControlResolution = allow;
        r.result = captureSize;
        r.reason = allow ? "already-matching" : "host-policy-disabled";
        sendState(sid, r);
        return;
    }
    if (modes_.ownerId != sid) {
        Logger::log(LogLevel::Basic, kTag, "Restore ignored [%s] — not owner (owner=%s)", sid.c_str(),
                    modes_.ownerId.c_str());
        ResolutionStateReport r;
        r.enabled = r.applied = true;
        r.ownerName = ownerNameLocked();
        r.result = captureSize;
        r.reason = "ignored-non-owner";
        sendState(sid, r);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Restoring resolution [%s] — owner requested", sid.c_str());
    // It locks the recursive mutex again and releases that level on return, so the unlock below
    // really frees the table.
    const bool restoredAny = restoreSavedModes();
    const bool rebuild = restoredAny && capture_.sharedCaptureId >= 0;
    lock.unlock();
    if (rebuild) hooks_.rebuildPipelines("");
    lock.lock();
    sendRestoredStateLocked("");
}

void DisplayModeOwnership::setAllowRemoteChange(bool allow) {
    // The exchange yields the old value in one step, so of two simultaneous calls with the same
    // value only one acts on the transition.
    const bool was = modes_.allowRemoteChange.exchange(allow);
    if (was == allow) {
        Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] allow=%d (unchanged)", allow ? 1 : 0);
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] allow=%d (was=%d)", allow ? 1 : 0, was ? 1 : 0);
    std::string owner;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        // Copied because the restore clears the stored owner id.
        if (!allow && modes_.changed) owner = modes_.ownerId;
        if (allow || !modes_.changed) {
            sendOwnershipStateToAllLocked(allow ? "policy-enabled" : "host-policy-disabled");
            return;
        }
    }
    Logger::log(LogLevel::Basic, kTag, "[RES-POLICY] Restoring host resolution (policy OFF while owned by %s)",
                owner.c_str());
    // Called outside the locked scope so that the rebuild inside can run with the table free. The
    // policy is already off by now, so new matches are refused while it runs.
    restoreIfOwnedBy(owner);
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    // Read afresh, as the policy may have been switched on again during the restore.
    const bool allowNow = modes_.allowRemoteChange.load();
    for (const auto& [id, session] : sessions_.byId) {
        ResolutionStateReport r;
        r.canControlResolution = allowNow;
        r.result = {session->screenWidth, session->screenHeight};
        r.reason = allowNow ? "restored" : "host-policy-disabled";
        sendState(id, r);
    }
}

// ---- restores the host makes itself ----------------------------------------------------------

bool DisplayModeOwnership::restoreSavedModes() {
    // The restore and the end of the ownership happen under one hold of the lock, so no other
    // thread sees restored modes that still have an owner.
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    bool restoredAny = false;
    {
        OwnModeChange own(modes_);
        modes_.modes.restoreAll(&restoredAny);
    }
    // The ownership ends whatever the restore achieved; a display whose restore failed stays
    // remembered for the next restore and the host's stop.
    modes_.changed = false;
    modes_.ownerId.clear();
    return restoredAny;
}

// Does nothing for a session that is not the owner, so a leaving viewer cannot undo another one's
// change.
void DisplayModeOwnership::restoreOwnedBy(const std::string& sessionId) {
    bool hasSharedCapture = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        if (!modes_.changed || modes_.ownerId != sessionId) return;
    }
    Logger::log(LogLevel::Basic, kTag, "Resolution owner disconnected [%s] — restoring", sessionId.c_str());
    const bool restoredAny = restoreSavedModes();
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        hasSharedCapture = capture_.sharedCaptureId >= 0;
    }
    // The leaving session is left out of both the rebuild and the reports that follow.
    if (restoredAny && hasSharedCapture) hooks_.rebuildPipelines(sessionId);
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    sendRestoredStateLocked(sessionId);
}

void DisplayModeOwnership::restoreForStop() {
    bool saved = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        // Asks for remembered modes rather than for an owner: after a partly failed restore the
        // ownership is gone, but a display may still need its mode back.
        saved = modes_.modes.hasSavedModes();
    }
    if (!saved) return;
    Logger::log(LogLevel::Basic, kTag, "stop() restoring resolution");
    restoreSavedModes();
}

void DisplayModeOwnership::rebuildAndReportAfterExternalChange() {
    // The rebuild comes first and without the lock, so the reports carry the screen sizes the
    // sessions have after it. The ownership itself is left as it was.
    hooks_.rebuildPipelines("");
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    sendOwnershipStateToAllLocked("external-display-change");
}

}  // namespace quorvin::host
