// The end of a viewer session, from any of its four causes (the host user's disconnect, the
// "input" channel's close, the peer connection's "disconnected"/"failed", the server's
// "peer-disconnected"): one teardown per session on a worker thread, in a fixed order, and the
// return to idle when the last viewer has gone. A viewer that only fell silent is held instead
// (its connection's grace decides), with its held keys released at once.
#include "host/session_teardown.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_settings.h"
#include "base/logger.h"
#include "capture/capture_engine.h"
#include "host/session_end_guard.h"
#include "host/session_table.h"
#include "platform/dispatch.h"
#include "platform/screen_lock.h"

namespace quorvin::host {

namespace {
constexpr const char* kTag = "Host";
using json = nlohmann::json;
}  // namespace

void SessionTeardown::disconnect(const std::string& sessionId) {
    hooks_.tellServer(json{{"type", "disconnect-viewer"},
                           {"targetViewerId", sessionId},
                           {"sessionId", sessionId},
                           {"reason", "host-disconnect"}});
    onDisconnected(sessionId);
}

void SessionTeardown::onInputChannelClosed(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "DataChannel closed [%s]", sessionId.c_str());
    onDisconnected(sessionId);
}

void SessionTeardown::onPeerSilent(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Viewer silent [%s] — session held, held keys released", sessionId.c_str());
    hooks_.inputWithdrawn(sessionId);
}

void SessionTeardown::onDisconnected(const std::string& sessionId) {
    if (!beginSessionEnd(sessionId)) return;
    stopMediaNow(sessionId);
    // The hook holds the owner weakly and for the call: an owner stopping meanwhile runs
    // nothing, and this teardown, a part of the owner, lives as long as the call.
    hooks_.runDetached("session teardown", [this, sessionId] {
        if (!hooks_.running()) return;
        tearDown(sessionId);
    });
}

void SessionTeardown::stopMediaNow(const std::string& sessionId) {
    // The session is over from this moment, and the teardown's worker may take a while to
    // reach the capture (display modes go back first): its targets take no frame from now on,
    // so nothing more is encoded or sent to a viewer that is gone.
    std::vector<std::pair<int, std::string>> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        auto it = sessions_.byId.find(sessionId);
        if (it == sessions_.byId.end()) return;
        const ViewerSession& s = *it->second;
        if (s.captureId >= 0) targets.emplace_back(s.captureId, sessionId);
        for (const auto& secondary : s.secondaryCaptures) targets.emplace_back(secondary.captureId, secondary.targetName);
    }
    for (const auto& [captureId, target] : targets) CapturePauseUdpTarget(captureId, target, true);
}

void SessionTeardown::tearDown(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Session disconnected: %s", sessionId.c_str());

    // A display mode this viewer changed goes back before its capture stops.
    hooks_.restoreModesOwnedBy(sessionId);

    hooks_.stopCapture(sessionId);
    hooks_.viewerDisconnected(sessionId);
    removeSession(sessionId);

    size_t remaining = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        remaining = sessions_.byId.size();
    }
    if (remaining != 0) return;
    hooks_.statusChanged(std::string("Ready for connection"));
    hooks_.liftProtection();
    AppSettings settings;
    if (settings.autoLockOnDisconnect) {
        Logger::log(LogLevel::Basic, kTag, "Auto-locking screen (all viewers disconnected)");
        quorvin::platform::mainQueue().async([] { quorvin::platform::screenLock()->lockSession(); });
    }
}

void SessionTeardown::removeSession(const std::string& sessionId) {
    std::unique_ptr<ViewerSession> record;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        auto it = sessions_.byId.find(sessionId);
        if (it == sessions_.byId.end()) return;
        it->second->signalWorkersToStop();
        record = std::move(it->second);
        const bool wasHolder = sessions_.inputHolderId == sessionId;
        sessions_.byId.erase(it);
        if (sessions_.lastApprovedRequestId == sessionId) sessions_.lastApprovedRequestId.clear();

        if (sessions_.byId.empty()) {
            sessions_.inputHolderId.clear();
        } else if (wasHolder) {
            // Input goes only to a viewer the host user let control the machine and has not
            // taken it from since; a view-only viewer never gains input by another's departure.
            ViewerSession* heir = nullptr;
            for (auto& [id, session] : sessions_.byId) {
                if (session->hasInput) {
                    heir = session.get();
                    break;
                }
            }
            if (!heir) {
                sessions_.inputHolderId.clear();
            } else {
                heir->hasInput = true;
                sessions_.inputHolderId = heir->sessionId;
                if (heir->channels) heir->channels->sendControlMessage(json{{"type", "input-control"}, {"granted", true}});
                hooks_.permissionsChangedLocked(heir->sessionId, true, heir->videoPaused.load(),
                                                heir->audioMuted.load(), heir->fileTransferEnabled.load());
                Logger::log(LogLevel::Basic, kTag, "Input control auto-transferred to %s", heir->sessionId.c_str());
            }
        }
    }

    // Outside the table lock: the workers and the connection's callbacks take it themselves.
    record->joinWorkers();
    if (record->channels) {
        record->channels->close();
        record->channels.reset();
    }
    // No event of the session's channels arrives any more: a button or key it left down (a
    // viewer that went mid-drag) goes up now.
    hooks_.inputEnded(sessionId);
    Logger::log(LogLevel::Basic, kTag, "Session removed");

    bool none = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        none = sessions_.byId.empty();
    }
    if (none) hooks_.stopLocalInputMonitor();
    record.reset();
}

}  // namespace quorvin::host
