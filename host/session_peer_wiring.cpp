#include "host/session_peer_wiring.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/log_text.h"
#include "base/logger.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";

std::string textMember(const nlohmann::json& message, const char* key) {
    return message.value(key, std::string());
}

// A slot of the session's channel manager: enters the controller for the length of the call and
// keeps what the action throws off the library's thread. `enter` is a copy, never reached
// through the wiring, which may be gone by the time a late event comes.
template <class Enter, class Action>
auto channelSlot(const Enter& enter, const char* what, Action action) {
    return [enter, what, action = std::move(action)](const auto&... args) {
        try {
            enter([&] { action(args...); });
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "%s failed: %s", what, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "%s failed", what);
        }
    };
}

}  // namespace

ViewerSession* SessionPeerWiring::findLocked(const std::string& sessionId) const {
    auto it = sessions_.byId.find(sessionId);
    return it == sessions_.byId.end() ? nullptr : it->second.get();
}

// The actions run inside the controller, so the wiring (one of its members) is alive for them.
void SessionPeerWiring::install(const std::string& sessionId, DataChannelManager& channels) {
    const auto& enter = hooks_.inCore;
    const std::string sid = sessionId;
    const Hooks& h = hooks_;

    channels.onInputOpen = channelSlot(enter, "input open", [&h, sid] { h.inputOpen(sid); });
    channels.onInputClosed = channelSlot(enter, "input close", [&h, sid] { h.inputClosed(sid); });
    channels.onInputMessage =
        channelSlot(enter, "input message", [&h, sid](const json& m) { h.controlMessage(sid, m); });
    channels.onControlMessage =
        channelSlot(enter, "control message", [&h, sid](const json& m) { h.controlMessage(sid, m); });
    channels.onClipboardMessage =
        channelSlot(enter, "clipboard message", [&h, sid](const json& m) { h.controlMessage(sid, m); });
    channels.onClipboardOpen = channelSlot(enter, "clipboard open", [&h, sid] { h.clipboardOpen(sid); });
    channels.onCursorShapeOpen = channelSlot(enter, "cursor-shape open", [&h, sid] { h.cursorShapeOpen(sid); });
    channels.onFileOpen = channelSlot(enter, "file open", [&h, sid] { h.fileOpen(sid); });
    channels.onFileMessage = channelSlot(enter, "file message", [&h, sid](const json& m) { h.fileMessage(sid, m); });
    channels.onFileData = channelSlot(enter, "file data", [&h, sid](const bytes& b) { h.fileData(sid, b); });
    channels.onLocalIceCandidate = channelSlot(enter, "local candidate", [&h, sid](const std::string& text) {
        // Not JSON: the parse error ends this call and nothing is sent for the candidate.
        const json candidate = json::parse(text);
        h.sendIceCandidate(candidate, sid);
    });
    channels.onConnectionStateChanged = channelSlot(enter, "state change", [&h, sid](const std::string& state) {
        Logger::log(LogLevel::Basic, kTag, "WebRTC state [%s]: %s", sid.c_str(), state.c_str());
        if (state == "disconnected" || state == "failed") h.disconnected(sid);
        if (state == "reconnecting") h.peerSilent(sid);
    });
    channels.onSendStalled = channelSlot(enter, "send stall", [&h, sid](const std::string& label) {
        // A viewer that takes nothing of what it is sent gets no more of this session's memory.
        Logger::log(LogLevel::Basic, kTag, "Viewer %s takes nothing on its %s channel — ending the session",
                    sid.c_str(), label.c_str());
        h.disconnected(sid);
    });
    channels.onLocalSdp = channelSlot(enter, "local sdp", [&h, sid](const std::string& sdp) {
        Logger::log(LogLevel::Basic, kTag, "Sending SDP offer (%zu bytes) to viewer %s", sdp.size(), sid.c_str());
        h.sendOffer(sdp, sid);
    });
}

void SessionPeerWiring::peerJoined(const json& message) {
    std::string sessionId = textMember(message, "requestId");
    // Declared ahead of the lock: a manager replaced below is closed only after the lock is
    // released, since closing waits for its running callbacks, which may be waiting for the lock.
    std::unique_ptr<DataChannelManager> replaced;
    bool connected = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        if (sessionId.empty()) sessionId = sessions_.lastApprovedRequestId;
        Logger::log(LogLevel::Basic, kTag, "Peer joined (sessionId=%s) — setting up WebRTC",
                    quorvin::printableForLog(sessionId).c_str());

        PendingViewerInfo viewer;
        if (auto it = sessions_.pendingViewers.find(sessionId); it != sessions_.pendingViewers.end()) viewer = it->second;
        std::optional<quorvin::SessionPermissions> permissions;
        if (auto it = sessions_.pendingPermissions.find(sessionId); it != sessions_.pendingPermissions.end())
            permissions = it->second;

        if (!findLocked(sessionId)) {
            // Neither approved by the host user nor settled by the server: nothing to connect.
            if (!permissions) return;
            hooks_.createSessionLocked(sessionId, viewer.viewerName, viewer.viewerCode);
            if (ViewerSession* created = findLocked(sessionId)) {
                created->viewerAvatar = viewer.viewerAvatar;
                created->serverSeenAddress = viewer.viewerIp;
            }
        }
        if (permissions) {
            hooks_.setPermissionsLocked(sessionId, *permissions);
            sessions_.pendingPermissions.erase(sessionId);
        }

        ViewerSession* session = findLocked(sessionId);
        if (!session) return;
        connected = true;
        replaced = std::move(session->channels);
        session->channels = hooks_.newChannels(sessionId);
        install(sessionId, *session->channels);
        try {
            session->channels->init();
        } catch (const std::exception& e) {
            // The session stays without a working connection; its viewer gives up and the
            // server's "peer-disconnected" ends it.
            Logger::log(LogLevel::Basic, kTag, "WebRTC setup failed [%s]: %s", sessionId.c_str(), e.what());
        }
    }
    if (replaced) {
        Logger::log(LogLevel::Basic, kTag, "Peer joined again [%s] — previous connection closed", sessionId.c_str());
        replaced->close();
        replaced.reset();
    }
    // Outside the table lock, like every start and stop of the priority monitor.
    if (connected) hooks_.startLocalInputMonitor();
}

ViewerSession* SessionPeerWiring::routeTargetLocked(const std::string& fromViewerId) {
    if (!fromViewerId.empty()) {
        // The viewer named itself: only its own connection may take the reply. Handing it to
        // another viewer's connection would let one viewer's answer or candidates land in
        // somebody else's negotiation.
        ViewerSession* named = findLocked(fromViewerId);
        return named && named->channels ? named : nullptr;
    }
    if (!sessions_.lastApprovedRequestId.empty()) {
        ViewerSession* approved = findLocked(sessions_.lastApprovedRequestId);
        if (approved && approved->channels) return approved;
    }
    for (auto& [id, session] : sessions_.byId) {
        if (session->channels) return session.get();
    }
    return nullptr;
}

ViewerSession* SessionPeerWiring::replyTargetLocked(const std::string& fromViewerId, const char* what) {
    ViewerSession* target = routeTargetLocked(fromViewerId);
    if (!target && !fromViewerId.empty())
        Logger::log(LogLevel::Basic, kTag, "%s from unknown viewer %s dropped", what,
                    quorvin::printableForLog(fromViewerId).c_str());
    return target;
}

void SessionPeerWiring::answer(const json& message) {
    const std::string sdp = textMember(message, "sdp");
    if (sdp.empty()) return;
    const std::string from = textMember(message, "fromViewerId");
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    if (ViewerSession* target = replyTargetLocked(from, "Answer")) target->channels->handleAnswer(sdp);
}

void SessionPeerWiring::iceCandidate(const json& message) {
    auto it = message.find("candidate");
    if (it == message.end()) return;
    const std::string candidate = textMember(*it, "candidate");
    const std::string mid = textMember(*it, "sdpMid");
    if (candidate.empty()) return;
    const std::string from = textMember(message, "fromViewerId");
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    if (ViewerSession* target = replyTargetLocked(from, "ICE candidate")) target->channels->addIceCandidate(candidate, mid);
}

}  // namespace quorvin::host
