// A joined viewer's peer connection: the "peer-joined" handler gives the session its offering
// DataChannelManager and connects every event of it to the controller; "answer" and
// "ice-candidate" find the session the viewer's reply belongs to.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log_text.h"
#include "base/logger.h"
#include "host/host_controller.h"
#include "signaling/signaling_client.h"

namespace {

constexpr const char* kTag = "Host";

std::string textMember(const nlohmann::json& message, const char* key) {
    return message.value(key, std::string());
}

// Wraps a controller action for a slot of the session's DataChannelManager. The slot holds the
// controller's core weakly and enters it for the length of the call, so an event racing the
// controller's stop does nothing; nothing the action throws reaches the library's thread.
template <class Action>
auto sessionSlot(std::weak_ptr<quorvin::host::ControllerCore> weak, const char* what, Action action) {
    return [weak = std::move(weak), what, action = std::move(action)](const auto&... args) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        try {
            action(pass.controller(), args...);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, kTag, "%s failed: %s", what, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, kTag, "%s failed", what);
        }
    };
}

}  // namespace

void HostController::installSessionCallbacks(const std::string& sessionId, DataChannelManager& channels) {
    const auto weak = weakCore();
    const std::string sid = sessionId;
    using bytes = DataChannelManager::bytes;

    channels.onInputOpen = sessionSlot(weak, "input open", [sid](HostController& c) { c.greeting.greet(sid); });
    channels.onInputClosed =
        sessionSlot(weak, "input close", [sid](HostController& c) { c.teardown.onInputChannelClosed(sid); });
    channels.onInputMessage = sessionSlot(
        weak, "input message", [sid](HostController& c, const json& m) { c.onSessionDataChannelMessage(sid, m); });
    channels.onControlMessage = sessionSlot(
        weak, "control message", [sid](HostController& c, const json& m) { c.onSessionDataChannelMessage(sid, m); });
    channels.onClipboardMessage = sessionSlot(
        weak, "clipboard message", [sid](HostController& c, const json& m) { c.onSessionDataChannelMessage(sid, m); });
    channels.onClipboardOpen =
        sessionSlot(weak, "clipboard open", [sid](HostController& c) { c.clipboard.flushOnChannelOpen(sid); });
    channels.onCursorShapeOpen = sessionSlot(
        weak, "cursor-shape open", [sid](HostController& c) { c.cursor.resync(sid, "channel-open"); });
    channels.onFileOpen = sessionSlot(weak, "file open", [sid](HostController& c) { c.onSessionFileChannelOpen(sid); });
    channels.onFileMessage = sessionSlot(
        weak, "file message", [sid](HostController& c, const json& m) { c.onSessionFileChannelJson(sid, m); });
    channels.onFileData = sessionSlot(
        weak, "file data", [sid](HostController& c, const bytes& b) { c.onSessionFileChannelBinary(sid, b); });
    channels.onLocalIceCandidate =
        sessionSlot(weak, "local candidate", [sid](HostController& c, const std::string& text) {
            // Not JSON: the parse error ends this call and nothing is sent for the candidate.
            const json candidate = json::parse(text);
            if (auto client = c.signalingClient()) client->sendIceCandidate(candidate, sid);
        });
    channels.onConnectionStateChanged =
        sessionSlot(weak, "state change", [sid](HostController& c, const std::string& state) {
            Logger::log(LogLevel::Basic, kTag, "WebRTC state [%s]: %s", sid.c_str(), state.c_str());
            if (state == "disconnected" || state == "failed") c.teardown.onDisconnected(sid);
            if (state == "reconnecting") c.teardown.onPeerSilent(sid);
        });
    channels.onLocalSdp = sessionSlot(weak, "local sdp", [sid](HostController& c, const std::string& sdp) {
        Logger::log(LogLevel::Basic, kTag, "Sending SDP offer (%zu bytes) to viewer %s", sdp.size(), sid.c_str());
        if (auto client = c.signalingClient()) client->sendOffer(sdp, sid);
    });
}

void HostController::handlePeerJoined(const json& message) {
    std::string sessionId = textMember(message, "requestId");
    // Declared ahead of the lock: a manager replaced below is closed only after the lock is
    // released, since closing waits for its running callbacks, which may be waiting for the lock.
    std::unique_ptr<DataChannelManager> replaced;
    bool connected = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (sessionId.empty()) sessionId = sessions.lastApprovedRequestId;
        Logger::log(LogLevel::Basic, kTag, "Peer joined (sessionId=%s) — setting up WebRTC",
                    quorvin::printableForLog(sessionId).c_str());

        PendingViewerInfo viewer;
        if (auto it = sessions.pendingViewers.find(sessionId); it != sessions.pendingViewers.end()) viewer = it->second;
        std::optional<quorvin::SessionPermissions> permissions;
        if (auto it = sessions.pendingPermissions.find(sessionId); it != sessions.pendingPermissions.end()) permissions = it->second;

        if (!findSessionLocked(sessionId)) {
            // Neither approved by the host user nor settled by the server: nothing to connect.
            if (!permissions) return;
            approval.createSession(sessionId, viewer.viewerName, viewer.viewerCode);
            if (ViewerSession* created = findSessionLocked(sessionId)) {
                created->viewerAvatar = viewer.viewerAvatar;
                created->serverSeenAddress = viewer.viewerIp;
            }
        }
        if (permissions) {
            approval.setPermissions(sessionId, *permissions);
            sessions.pendingPermissions.erase(sessionId);
        }

        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        connected = true;
        replaced = std::move(session->channels);
        session->channels = std::make_unique<DataChannelManager>(true);
        installSessionCallbacks(sessionId, *session->channels);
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
    if (connected) startHostLocalInputMonitor();
}

ViewerSession* HostController::routeTargetLocked(const std::string& fromViewerId) {
    if (!fromViewerId.empty()) {
        // The viewer named itself: only its own connection may take the reply. Handing it to
        // another viewer's connection would let one viewer's answer or candidates land in
        // somebody else's negotiation.
        ViewerSession* named = findSessionLocked(fromViewerId);
        return named && named->channels ? named : nullptr;
    }
    if (!sessions.lastApprovedRequestId.empty()) {
        ViewerSession* approved = findSessionLocked(sessions.lastApprovedRequestId);
        if (approved && approved->channels) return approved;
    }
    for (auto& [id, session] : sessions.byId) {
        if (session->channels) return session.get();
    }
    return nullptr;
}

void HostController::handleAnswer(const json& message) {
    const std::string sdp = textMember(message, "sdp");
    if (sdp.empty()) return;
    const std::string from = textMember(message, "fromViewerId");
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* target = routeTargetLocked(from);
    if (!target) {
        if (!from.empty()) Logger::log(LogLevel::Basic, kTag, "Answer from unknown viewer %s dropped",
                                        quorvin::printableForLog(from).c_str());
        return;
    }
    target->channels->handleAnswer(sdp);
}

void HostController::handleIceCandidate(const json& message) {
    auto it = message.find("candidate");
    if (it == message.end()) return;
    const std::string candidate = textMember(*it, "candidate");
    const std::string mid = textMember(*it, "sdpMid");
    if (candidate.empty()) return;
    const std::string from = textMember(message, "fromViewerId");
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* target = routeTargetLocked(from);
    if (!target) {
        if (!from.empty()) Logger::log(LogLevel::Basic, kTag, "ICE candidate from unknown viewer %s dropped",
                                        quorvin::printableForLog(from).c_str());
        return;
    }
    target->channels->addIceCandidate(candidate, mid);
}

// The server relay's messages about a viewer's media route.
void HostController::handleRelayAllocation(const json& message) { mediaRoute.onRelayAllocation(message); }
void HostController::handleUdpRelayBound(const json& message) { mediaRoute.onViewerBound(message); }
void HostController::handleUdpRelayActivateResult(const json& message) { mediaRoute.onActivateResult(message); }
