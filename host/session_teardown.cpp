// The end of a viewer session, from any of its four causes (the host user's disconnect, the
// "input" channel's close, the peer connection's "disconnected"/"failed", the server's
// "peer-disconnected"): one teardown per session on a worker thread, in a fixed order, and the
// return to idle when the last viewer has gone. A viewer that only fell silent is held instead
// (its connection's grace decides), with its held keys released at once.
#include <string>

#include "app/app_settings.h"
#include "base/logger.h"
#include "host/host_controller.h"
#include "host/session_end_guard.h"
#include "platform/dispatch.h"
#include "platform/screen_lock.h"
#include "signaling/signaling_client.h"

namespace {
constexpr const char* kTag = "Host";
}  // namespace

void HostController::disconnectSession(const std::string& sessionId) {
    if (auto client = signalingClient()) {
        client->sendRelayControlMessage(json{{"type", "disconnect-viewer"},
                                             {"targetViewerId", sessionId},
                                             {"sessionId", sessionId},
                                             {"reason", "host-disconnect"}});
    }
    onSessionDisconnected(sessionId);
}

void HostController::onSessionDataChannelClose(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "DataChannel closed [%s]", sessionId.c_str());
    onSessionDisconnected(sessionId);
}

void HostController::onSessionPeerSilent(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Viewer silent [%s] — session held, held keys released", sessionId.c_str());
    input.remote->inputWithdrawn(sessionId);
}

void HostController::onSessionDisconnected(const std::string& sessionId) {
    if (!quorvin::host::beginSessionEnd(sessionId)) return;
    // runDetached holds the controller weakly: a controller stopping meanwhile runs nothing.
    runDetached("session teardown", [sessionId](HostController& c) {
        if (!c.alive->load()) return;
        c.onSessionDisconnectedImpl(sessionId);
    });
}

void HostController::onSessionDisconnectedImpl(const std::string& sessionId) {
    Logger::log(LogLevel::Basic, kTag, "Session disconnected: %s", sessionId.c_str());

    // A display mode this viewer changed goes back before its capture stops.
    bool ownedResolution = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ownedResolution = resolution.changed && resolution.ownerId == sessionId;
    }
    if (ownedResolution) {
        Logger::log(LogLevel::Basic, kTag, "Resolution owner disconnected [%s] — restoring", sessionId.c_str());
        const bool changed = restoreSavedDisplayModes();
        bool hasSharedCapture = false;
        {
            std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
            hasSharedCapture = capture.sharedCaptureId >= 0;
        }
        if (changed && hasSharedCapture) restartStreamingAfterResolutionChange(sessionId);

        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        int32_t mainWidth = 0, mainHeight = 0;
        for (const DisplayIdentity& d : displayInventory()) {
            if (d.primary) {
                mainWidth = d.width & ~1;
                mainHeight = d.height & ~1;
                break;
            }
        }
        const bool allow = resolution.allowRemoteChange.load();
        for (const auto& [id, session] : sessions.byId) {
            if (id == sessionId) continue;
            ResolutionApplyResult current;
            current.currentWidth = mainWidth != 0 ? mainWidth : session->screenWidth;
            current.currentHeight = mainHeight != 0 ? mainHeight : session->screenHeight;
            ResolutionStateReport report;
            report.canControlResolution = allow;
            report.result = current;
            report.reason = allow ? "restored" : "host-policy-disabled";
            sendResolutionState(id, report);
        }
    }

    pipeline.stop(sessionId);
    raiseUi(onViewerDisconnected, sessionId);
    removeSession(sessionId);

    size_t remaining = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        remaining = sessions.byId.size();
    }
    if (remaining != 0) return;
    raiseUi(onStatusChanged, std::string("Ready for connection"));
    disableSessionProtection();
    AppSettings settings;
    if (settings.autoLockOnDisconnect) {
        Logger::log(LogLevel::Basic, kTag, "Auto-locking screen (all viewers disconnected)");
        quorvin::platform::mainQueue().async([] { quorvin::platform::screenLock()->lockSession(); });
    }
}

void HostController::removeSession(const std::string& sessionId) {
    std::unique_ptr<ViewerSession> record;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        auto it = sessions.byId.find(sessionId);
        if (it == sessions.byId.end()) return;
        it->second->signalWorkersToStop();
        record = std::move(it->second);
        const bool wasHolder = sessions.inputHolderId == sessionId;
        sessions.byId.erase(it);
        if (sessions.lastApprovedRequestId == sessionId) sessions.lastApprovedRequestId.clear();

        if (sessions.byId.empty()) {
            sessions.inputHolderId.clear();
        } else if (wasHolder) {
            // Input goes only to a viewer the host user let control the machine and has not
            // taken it from since; a view-only viewer never gains input by another's departure.
            ViewerSession* heir = nullptr;
            for (auto& [id, session] : sessions.byId) {
                if (session->hasInput) {
                    heir = session.get();
                    break;
                }
            }
            if (!heir) {
                sessions.inputHolderId.clear();
            } else {
                heir->hasInput = true;
                sessions.inputHolderId = heir->sessionId;
                if (heir->channels) heir->channels->sendMessage(json{{"type", "input-control"}, {"granted", true}});
                raiseUi(onPermissionsChanged, heir->sessionId, true, heir->videoPaused.load(), heir->audioMuted.load(),
                        heir->fileTransferEnabled.load());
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
    input.remote->sessionEnded(sessionId);
    Logger::log(LogLevel::Basic, kTag, "Session removed");

    bool none = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        none = sessions.byId.empty();
    }
    if (none) stopHostLocalInputMonitor();
    record.reset();
}
