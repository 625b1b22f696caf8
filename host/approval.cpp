// Approval and rejection of connection requests, the session record's creation and
// permissions, and the four switches of a session card.
#include <string>

#include "base/logger.h"
#include "host/host_controller.h"
#include "base/clock.h"
#include "signaling/signaling_client.h"

namespace {

void sendOnInput(ViewerSession& session, const nlohmann::json& message) {
    if (session.channels) session.channels->sendMessage(message);
}

}  // namespace

void HostController::approveConnection(const std::string& requestId) {
    approveConnection(requestId, quorvin::SessionPermissions{});
}

void HostController::approveConnection(const std::string& requestId, const quorvin::SessionPermissions& permissions) {
    auto client = signalingClient();
    if (!client) return;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.pendingPermissions[requestId] = permissions;
        PendingViewerInfo info;
        if (auto it = sessions.pendingViewers.find(requestId); it != sessions.pendingViewers.end()) info = it->second;
        if (!findSessionLocked(requestId)) {
            createSession(requestId, info.viewerName, info.viewerCode);
            if (ViewerSession* session = findSessionLocked(requestId)) {
                session->viewerAvatar = info.viewerAvatar;
                session->serverSeenAddress = info.viewerIp;
            }
        }
    }
    // The priority monitor starts outside the table lock: its start and stop wait on work that
    // takes that lock.
    startHostLocalInputMonitor();
    setSessionPermissions(requestId, permissions);
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.lastApprovedRequestId = requestId;
    }
    client->approveConnection(requestId);
}

void HostController::createSession(const std::string& sessionId, const std::string& viewerName,
                                   const std::string& viewerCode) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    if (ViewerSession* existing = findSessionLocked(sessionId)) {
        // Replacing the record would destroy its peer connection and joinable worker threads
        // under the table lock; the record stays and only learns the viewer's details.
        existing->viewerName = viewerName;
        existing->viewerCode = viewerCode;
        sessions.pendingViewers.erase(sessionId);
        Logger::log(LogLevel::Basic, "Host", "Session kept: id=%s name=%s code=%s (already exists, total: %zu)", sessionId.c_str(),
                    viewerName.c_str(), viewerCode.c_str(), sessions.byId.size());
        return;
    }
    auto session = std::make_unique<ViewerSession>();
    session->sessionId = sessionId;
    session->viewerName = viewerName;
    session->viewerCode = viewerCode;
    session->connectedAt = quorvin::platform::clock().wallMs() / 1000;
    session->hasInput = true;
    session->displayIndex = capture.sharedDisplayIndex;
    sessions.byId.emplace(sessionId, std::move(session));
    Logger::log(LogLevel::Basic, "Host", "Session created: id=%s name=%s code=%s hasInput=true (total: %zu)", sessionId.c_str(),
                viewerName.c_str(), viewerCode.c_str(), sessions.byId.size());
    sessions.pendingViewers.erase(sessionId);
    congestion.install(sessionId);
}

void HostController::setSessionPermissions(const std::string& sessionId, const quorvin::SessionPermissions& p) {
    bool withdrawn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        withdrawn = session->hasInput && !p.input;
        session->hasInput = p.input;
        session->videoPaused.store(!p.video);
        session->audioMuted.store(!p.audio);
        session->fileTransferEnabled.store(p.ft);
        session->trusted.store(p.trusted);
        Logger::log(LogLevel::Basic, "Host",
                    "Session permissions seeded for %s: audio=%d input=%d video=%d ft=%d trusted=%d", sessionId.c_str(),
                    p.audio, p.input, p.video, p.ft, p.trusted);
        raiseUi(onPermissionsChanged, sessionId, session->hasInput, session->videoPaused.load(),
                session->audioMuted.load(), session->fileTransferEnabled.load());
    }
    // A viewer that may no longer send input can no longer let go of what it holds down.
    if (withdrawn) input.remote->inputWithdrawn(sessionId);
}

void HostController::rejectConnection(const std::string& requestId) {
    if (auto client = signalingClient()) client->rejectConnection(requestId);
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    sessions.pendingViewers.erase(requestId);
    sessions.pendingPermissions.erase(requestId);
}

void HostController::transferInputControl(const std::string& sessionId) {
    // Whoever loses input here: the session itself when it is revoked, the previous holder when
    // it goes to this one. Their held buttons and keys are released after the lock.
    std::string withdrawnFrom;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        session->hasInput = !session->hasInput;
        const bool granted = session->hasInput;
        sendOnInput(*session, json{{"type", "input-control"}, {"granted", granted}});
        raiseUi(onPermissionsChanged, sessionId, granted, session->videoPaused.load(), session->audioMuted.load(),
                session->fileTransferEnabled.load());
        if (granted) {
            if (sessions.inputHolderId != sessionId) withdrawnFrom = sessions.inputHolderId;
            sessions.inputHolderId = sessionId;
            Logger::log(LogLevel::Basic, "Host", "Input control granted to %s", sessionId.c_str());
        } else {
            if (sessions.inputHolderId == sessionId) sessions.inputHolderId.clear();
            withdrawnFrom = sessionId;
            Logger::log(LogLevel::Basic, "Host", "Input control revoked from %s", sessionId.c_str());
        }
    }
    if (!withdrawnFrom.empty()) input.remote->inputWithdrawn(withdrawnFrom);
}

void HostController::toggleVideoPause(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    const bool paused = !session->videoPaused.load();
    session->videoPaused.store(paused);
    if (session->captureId >= 0) CapturePauseUdpTarget(session->captureId, sessionId, paused);
    for (const auto& secondary : session->secondaryCaptures) {
        CapturePauseUdpTarget(secondary.captureId, secondary.targetName, paused);
    }
    sendOnInput(*session, json{{"type", "view-paused"}, {"paused", paused}});
    if (!paused) {
        // Resumed targets restart from a keyframe, since the viewer dropped its reference frames.
        if (session->captureId >= 0) CaptureRequestTargetKeyframe(session->captureId, sessionId, "");
        for (const auto& secondary : session->secondaryCaptures) {
            CaptureRequestTargetKeyframe(secondary.captureId, secondary.targetName, "");
        }
    }
    Logger::log(LogLevel::Basic, "Host", "Video %s for session %s", paused ? "paused" : "resumed", sessionId.c_str());
    raiseUi(onPermissionsChanged, sessionId, session->hasInput, paused, session->audioMuted.load(),
            session->fileTransferEnabled.load());
}

void HostController::toggleAudioMute(const std::string& sessionId) {
    using Attach = quorvin::host::SessionAudio::Attach;
    const auto answerLocked = [this](ViewerSession& session, Attach outcome) {
        if (outcome == Attach::CaptureFailed || outcome == Attach::Muted) return;
        sendOnInput(session, json{{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}});
    };
    bool startCapture = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        const bool muted = !session->audioMuted.load();
        session->audioMuted.store(muted);
        if (muted) {
            if (audio.sharedCapture()) audio.sharedCapture()->removeTarget(sessionId);
            sendOnInput(*session, json{{"type", "audio-stopped"}});
        } else if (session->audioRequested || (audio.sharedCapture() && audio.sharedCapture()->isRunning() && session->captureId >= 0)) {
            // Session audio routing: a viewer that asked for sound gets it back (the capture starts
            // again when the mute left it stopped); while the capture runs, the session listens.
            session->audioRequested = true;
            const Attach now = audio.attachTargetLocked(*session);
            if (now == Attach::NeedsCapture) {
                startCapture = true;
            } else {
                answerLocked(*session, now);
            }
        }
        Logger::log(LogLevel::Basic, "Host", "Audio %s for session %s", muted ? "muted" : "unmuted", sessionId.c_str());
        raiseUi(onPermissionsChanged, sessionId, session->hasInput, session->videoPaused.load(), muted,
                session->fileTransferEnabled.load());
    }
    // The capture starts again with the table unlocked: it waits for the sound server.
    if (startCapture) audio.attach(sessionId, answerLocked);
}

void HostController::toggleFileTransfer(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    const bool enabled = !session->fileTransferEnabled.load();
    session->fileTransferEnabled.store(enabled);
    sendOnInput(*session, json{{"type", "file-transfer-permission"}, {"enabled", enabled}});
    Logger::log(LogLevel::Basic, "Host", "File transfer %s for session %s", enabled ? "allowed" : "blocked", sessionId.c_str());
    raiseUi(onPermissionsChanged, sessionId, session->hasInput, session->videoPaused.load(),
            session->audioMuted.load(), enabled);
}
