/*
 * Carries out the host user's decisions about viewers: admitting or refusing a request, and
 * switching input, video, sound and file transfer for a running session. Approval makes the
 * session record, seeds its permissions and only then tells the server. Each switch flips a flag
 * of the record under the session-table lock, tells the viewer over its control channel and
 * reports the resulting set of permissions through a hook. Work that may wait or take that lock
 * itself, such as releasing held input or starting the sound capture, is left until the lock is
 * released.
 */
#include "host/session_approval.h"

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/logger.h"
#include "capture/capture_engine.h"
#include "host/session_audio.h"
#include "host/session_table.h"

namespace quorvin::host {

namespace {

using json = nlohmann::json;

// Permission states the viewer's window reflects: on the reliable channel, never lost.
void sendState(ViewerSession& session, const json& message) {
    // A session without channels gets no message, but the caller's change to the record stands.
    if (session.channels) session.channels->sendControlMessage(message);
}

// The table owns the record, so the returned pointer is good only while the caller holds the table
// lock. An unknown id gives null.
ViewerSession* findLocked(SessionTable& sessions, const std::string& sessionId) {
    auto it = sessions.byId.find(sessionId);
    return it == sessions.byId.end() ? nullptr : it->second.get();
}

}  // namespace

// Ends with nothing changed when the hook returns no callback. Otherwise that callback, fetched
// first, is called last and without the table lock, so the server hears of the approval once the
// record and its permissions are in place.
void SessionApproval::approve(const std::string& requestId, const quorvin::SessionPermissions& permissions) {
    const auto tellServer = hooks_.serverApproval(requestId);
    if (!tellServer) return;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessions_.pendingPermissions[requestId] = permissions;
        PendingViewerInfo info;
        // Copied, not referenced, because createSession erases the pending entry while the avatar
        // and address are still needed below. A request with no pending entry goes on with empty
        // details.
        if (auto it = sessions_.pendingViewers.find(requestId); it != sessions_.pendingViewers.end()) info = it->second;
        if (!findLocked(sessions_, requestId)) {
            createSession(requestId, info.viewerName, info.viewerCode);
            // Looked up again because createSession returns nothing and takes neither the avatar
            // nor the address.
            if (ViewerSession* session = findLocked(sessions_, requestId)) {
                session->viewerAvatar = info.viewerAvatar;
                session->serverSeenAddress = info.viewerIp;
            }
        }
    }
    // The priority monitor starts outside the table lock: its start and stop wait on work that
    // takes that lock.
    hooks_.startLocalInputMonitor();
    // Replaces the input permission that createSession switched on. With p.input false, a new
    // session goes from true to false here, so inputWithdrawn runs for it too.
    setPermissions(requestId, permissions);
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessions_.lastApprovedRequestId = requestId;
    }
    tellServer();
}

void SessionApproval::createSession(const std::string& sessionId, const std::string& viewerName,
                                    const std::string& viewerCode) {
    // approve already holds this mutex when it calls in; the nested lock works only because the
    // mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    if (ViewerSession* existing = findLocked(sessions_, sessionId)) {
        // Replacing the record would destroy its peer connection and joinable worker threads
        // under the table lock; the record stays and only learns the viewer's details.
        existing->viewerName = viewerName;
        existing->viewerCode = viewerCode;
        sessions_.pendingViewers.erase(sessionId);
        Logger::log(LogLevel::Basic, "Host", "Session kept: id=%s name=%s code=%s (already exists, total: %zu)", sessionId.c_str(),
                    viewerName.c_str(), viewerCode.c_str(), sessions_.byId.size());
        return;
    }
    auto session = std::make_unique<ViewerSession>();
    session->sessionId = sessionId;
    session->viewerName = viewerName;
    session->viewerCode = viewerCode;
    // Whole seconds of wall time, rounded down: 1999 ms is stored as 1.
    session->connectedAt = quorvin::platform::clock().wallMs() / 1000;
    session->hasInput = true;
    session->displayIndex = hooks_.sharedDisplayIndexLocked();
    sessions_.byId.emplace(sessionId, std::move(session));
    Logger::log(LogLevel::Basic, "Host", "Session created: id=%s name=%s code=%s hasInput=true (total: %zu)", sessionId.c_str(),
                viewerName.c_str(), viewerCode.c_str(), sessions_.byId.size());
    sessions_.pendingViewers.erase(sessionId);
    // The hook gets only the id, so it runs after the record has entered the table.
    hooks_.installCongestionLocked(sessionId);
}

// Overwrites all five flags at once and sends the viewer no message, unlike the toggles below. An
// unknown session is left alone.
void SessionApproval::setPermissions(const std::string& sessionId, const quorvin::SessionPermissions& p) {
    bool withdrawn = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* session = findLocked(sessions_, sessionId);
        if (!session) return;
        // Must be read before the next line overwrites hasInput: only a change from true to false
        // counts as a withdrawal.
        withdrawn = session->hasInput && !p.input;
        session->hasInput = p.input;
        // Video and sound are stored inverted, as paused and muted, so p.video true stores false
        // here.
        session->videoPaused.store(!p.video);
        session->audioMuted.store(!p.audio);
        session->fileTransferEnabled.store(p.ft);
        session->trusted.store(p.trusted);
        Logger::log(LogLevel::Basic, "Host",
                    "Session permissions seeded for %s: audio=%d input=%d video=%d ft=%d trusted=%d", sessionId.c_str(),
                    p.audio, p.input, p.video, p.ft, p.trusted);
        hooks_.permissionsChangedLocked(sessionId, session->hasInput, session->videoPaused.load(),
                                        session->audioMuted.load(), session->fileTransferEnabled.load());
    }
    // A viewer that may no longer send input can no longer let go of what it holds down.
    if (withdrawn) hooks_.inputWithdrawn(sessionId);
}

// The pending entries are dropped even when the hook has no refusal to send.
void SessionApproval::reject(const std::string& requestId) {
    if (const auto tellServer = hooks_.serverRefusal(requestId)) tellServer();
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    sessions_.pendingViewers.erase(requestId);
    sessions_.pendingPermissions.erase(requestId);
}

// Flips the session's input permission, so the same call both grants and revokes.
void SessionApproval::transferInputControl(const std::string& sessionId) {
    // Whoever loses input here: the session itself when it is revoked, the previous holder when
    // it goes to this one. Their held buttons and keys are released after the lock.
    std::string withdrawnFrom;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* session = findLocked(sessions_, sessionId);
        if (!session) return;
        session->hasInput = !session->hasInput;
        const bool granted = session->hasInput;
        sendState(*session, json{{"type", "input-control"}, {"granted", granted}});
        hooks_.permissionsChangedLocked(sessionId, granted, session->videoPaused.load(), session->audioMuted.load(),
                                        session->fileTransferEnabled.load());
        if (granted) {
            // With A as holder, a grant to B puts A in withdrawnFrom and makes B the holder. With
            // no holder, or B itself, nobody is named.
            if (sessions_.inputHolderId != sessionId) withdrawnFrom = sessions_.inputHolderId;
            sessions_.inputHolderId = sessionId;
            Logger::log(LogLevel::Basic, "Host", "Input control granted to %s", sessionId.c_str());
        } else {
            // Revoking a session that is not the recorded holder leaves the holder as it is.
            if (sessions_.inputHolderId == sessionId) sessions_.inputHolderId.clear();
            withdrawnFrom = sessionId;
            Logger::log(LogLevel::Basic, "Host", "Input control revoked from %s", sessionId.c_str());
        }
    }
    // Empty when the grant took input from nobody, and then there is nothing to release.
    if (!withdrawnFrom.empty()) hooks_.inputWithdrawn(withdrawnFrom);
}

void SessionApproval::toggleVideoPause(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* session = findLocked(sessions_, sessionId);
    if (!session) return;
    const bool paused = !session->videoPaused.load();
    session->videoPaused.store(paused);
    // A negative captureId means there is no primary capture to pause. The primary target goes by
    // the session id, each secondary one by its own target name.
    if (session->captureId >= 0) CapturePauseUdpTarget(session->captureId, sessionId, paused);
    for (const auto& secondary : session->secondaryCaptures) {
        CapturePauseUdpTarget(secondary.captureId, secondary.targetName, paused);
    }
    sendState(*session, json{{"type", "view-paused"}, {"paused", paused}});
    // Comes after the targets were unpaused above; a pause needs no keyframe.
    if (!paused) {
        // Resumed targets restart from a keyframe, since the viewer dropped its reference frames.
        if (session->captureId >= 0) CaptureRequestTargetKeyframe(session->captureId, sessionId, "");
        for (const auto& secondary : session->secondaryCaptures) {
            CaptureRequestTargetKeyframe(secondary.captureId, secondary.targetName, "");
        }
    }
    Logger::log(LogLevel::Basic, "Host", "Video %s for session %s", paused ? "paused" : "resumed", sessionId.c_str());
    hooks_.permissionsChangedLocked(sessionId, session->hasInput, paused, session->audioMuted.load(),
                                    session->fileTransferEnabled.load());
}

void SessionApproval::toggleAudioMute(const std::string& sessionId) {
    using Attach = SessionAudio::Attach;
    // Shared by the direct attach and the later one after a capture start. A failed or still muted
    // attach sends nothing, so the viewer is not told of sound that will not come.
    const auto answerLocked = [](ViewerSession& session, Attach outcome) {
        if (outcome == Attach::CaptureFailed || outcome == Attach::Muted) return;
        sendState(session, json{{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}});
    };
    bool startCapture = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        ViewerSession* session = findLocked(sessions_, sessionId);
        if (!session) return;
        const bool muted = !session->audioMuted.load();
        session->audioMuted.store(muted);
        if (muted) {
            if (audio_.sharedCapture()) audio_.sharedCapture()->removeTarget(sessionId);
            // On unmuting, a viewer that never asked for sound is attached only if the shared
            // capture runs and its captureId is 0 or more. Otherwise just the flag flips and no
            // "audio-started" is sent.
            sendState(*session, json{{"type", "audio-stopped"}});
        } else if (session->audioRequested || (audio_.sharedCapture() && audio_.sharedCapture()->isRunning() && session->captureId >= 0)) {
            // Session audio routing: a viewer that asked for sound gets it back (the capture starts
            // again when the mute left it stopped); while the capture runs, the session listens.
            session->audioRequested = true;
            const Attach now = audio_.attachTargetLocked(*session);
            if (now == Attach::NeedsCapture) {
                // Only noted here; the answer to the viewer then comes from the attach after the
                // lock.
                startCapture = true;
            } else {
                answerLocked(*session, now);
            }
        }
        Logger::log(LogLevel::Basic, "Host", "Audio %s for session %s", muted ? "muted" : "unmuted", sessionId.c_str());
        hooks_.permissionsChangedLocked(sessionId, session->hasInput, session->videoPaused.load(), muted,
                                        session->fileTransferEnabled.load());
    }
    // The capture starts again with the table unlocked: it waits for the sound server.
    if (startCapture) audio_.attach(sessionId, answerLocked);
}

// This flag is stored as enabled, not inverted like the video and audio ones, so its value goes to
// the viewer and the hook unchanged.
void SessionApproval::toggleFileTransfer(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    ViewerSession* session = findLocked(sessions_, sessionId);
    if (!session) return;
    const bool enabled = !session->fileTransferEnabled.load();
    session->fileTransferEnabled.store(enabled);
    sendState(*session, json{{"type", "file-transfer-permission"}, {"enabled", enabled}});
    Logger::log(LogLevel::Basic, "Host", "File transfer %s for session %s", enabled ? "allowed" : "blocked", sessionId.c_str());
    hooks_.permissionsChangedLocked(sessionId, session->hasInput, session->videoPaused.load(),
                                    session->audioMuted.load(), enabled);
}

}  // namespace quorvin::host
