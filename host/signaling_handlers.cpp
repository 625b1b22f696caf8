// The handlers of the signaling client's own events and of the server messages about the
// host's standing, and the screening of connection requests.
#include <cstdint>
#include <map>
#include <string>

#include "app/app_settings.h"
#include "app/identity.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/checked_json.h"
#include "host/host_controller.h"
#include "host/ip_allowlist.h"
#include "signaling/signaling_client.h"

namespace {

// A text member, the empty text when absent; a member of another type throws the JSON
// library's type error, which ends the handling of that one message.
std::string textMember(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->get<std::string>();
}

// A handler of the signaling client's: holds the controller's core weakly and enters it for the
// length of the call. With `onlyFrom` set, a call from any client but the current one is ignored
// (the pointer is only compared, never followed). Nothing the handler throws reaches the
// client's thread.
SignalingClient::Handler signalingSlot(std::weak_ptr<quorvin::host::ControllerCore> weak, const char* type,
                                       void (HostController::*handler)(const nlohmann::json&),
                                       const SignalingClient* onlyFrom) {
    return [weak = std::move(weak), type, handler, onlyFrom](const nlohmann::json& message) {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        if (!pass) return;
        HostController& controller = pass.controller();
        try {
            if (onlyFrom && controller.signalingClient().get() != onlyFrom) return;
            (controller.*handler)(message);
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Host", "%s handler failed: %s", type, e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Host", "%s handler failed", type);
        }
    };
}

}  // namespace

void HostController::registerSignalingHandlers(SignalingClient& client) {
    // Each handler holds the controller's core weakly and enters it for the length of the call,
    // as detached work does: none starts once stop() has begun, and stop() waits for one in
    // progress, however many others still hold the client (a pass-through's copy, say).
    const auto weak = weakCore();
    auto bind = [weak](const char* type, void (HostController::*handler)(const json&)) {
        return signalingSlot(weak, type, handler, nullptr);
    };
    client.on("device-registered", bind("device-registered", &HostController::handleDeviceRegistered));
    client.on("room-created", bind("room-created", &HostController::handleRoomCreated));
    client.on("presence-result", bind("presence-result", &HostController::handlePresenceResult));
    client.on("connection-request", bind("connection-request", &HostController::handleConnectionRequest));
    client.on("pending-resolved", bind("pending-resolved", &HostController::handlePendingResolved));
    client.on("pending-cancelled", bind("pending-cancelled", &HostController::handlePendingCancelled));
    client.on("peer-joined", bind("peer-joined", &HostController::handlePeerJoined));
    client.on("answer", bind("answer", &HostController::handleAnswer));
    client.on("ice-candidate", bind("ice-candidate", &HostController::handleIceCandidate));
    client.on("relay-allocation", bind("relay-allocation", &HostController::handleRelayAllocation));
    client.on("udp-relay-bound", bind("udp-relay-bound", &HostController::handleUdpRelayBound));
    client.on("udp-relay-activate-result",
              bind("udp-relay-activate-result", &HostController::handleUdpRelayActivateResult));
    client.on("error", bind("error", &HostController::handleError));
    client.on("peer-disconnected", bind("peer-disconnected", &HostController::handlePeerDisconnected));
    client.on("reconnecting", bind("reconnecting", &HostController::handleReconnecting));
    // The server's answer to a successful resumption, which the client passes on once it has
    // adopted the new socket.
    client.on("reconnected", bind("reconnected", &HostController::handleReconnected));
    // A client already replaced by a fresh start may still report its own end; only the
    // current client's end may start another one.
    client.on("reconnect-failed",
              signalingSlot(weak, "reconnect-failed", &HostController::handleReconnectFailed, &client));
    client.on("open", bind("open", &HostController::handleOpen));
    // An unplanned close before the server gave the client a session: nothing to resume, so
    // the host starts afresh rather than staying unreachable.
    client.on("disconnected", signalingSlot(weak, "disconnected", &HostController::handleDisconnected, &client));
    // Viewer sessions run peer to peer and need no server. While there are any, the client
    // goes on resuming however long the server is away: registering afresh would take the
    // room over from the old session, and the server would tell those viewers their host left.
    client.setKeepResuming([weak] {
        auto pass = quorvin::host::ControllerCore::enter(weak);
        return pass && pass.controller().sessionCount() > 0;
    });
}

void HostController::handleOpen(const json&) {
    Logger::log(LogLevel::Basic, "Host", "WebSocket connected — registering device");
    if (auto client = signalingClient()) client->registerDevice(currentDeviceId(), hostName);
}

void HostController::handleDeviceRegistered(const json& message) {
    const std::string code = textMember(message, "code");
    registration.setDeviceCode(code);
    Logger::log(LogLevel::Basic, "Host", "Device registered, code: %s", code.c_str());

    const AppSettingsData settings = userSettings.current();
    std::string passwordHash;
    if (settings.unattendedEnabled && !settings.unattendedPassword.empty()) {
        passwordHash = quorvin::accessPasswordHash(settings.unattendedPassword);
    }
    if (auto client = signalingClient()) client->createRoom(code, passwordHash, settings.language, hostName, hostAvatar);
}

void HostController::handleRoomCreated(const json& message) {
    const std::string code = textMember(message, "code");
    // Registered again: a later outage starts its back-off from the beginning.
    registration.resetBackoff();
    Logger::log(LogLevel::Basic, "Host", "Room created: %s", code.c_str());
    raiseUi(onRoomCreated, code);
    raiseUi(onStatusChanged, std::string("Ready for connection"));
}

void HostController::handlePresenceResult(const json& message) {
    auto it = message.find("presence");
    if (it == message.end()) return;
    std::map<std::string, bool> presence;
    // Not an object, or a value that is not a boolean: a type error ends this message.
    for (const auto& [code, online] : it->get_ref<const json::object_t&>()) presence[code] = online.get<bool>();
    raiseUi(onPresenceResult, presence);
}

void HostController::handleConnectionRequest(const json& message) {
    using quorvin::printableForLog;
    const std::string requestId = textMember(message, "requestId");
    // What the viewer calls itself goes to the log, the approval dialog, the session record and
    // the connection history: only ever in its printable, bounded form.
    const std::string viewerName =
        printableForLog(textMember(message, "viewerName"), quorvin::host::kViewerNameMaxBytes);
    const std::string viewerAvatar = textMember(message, "viewerAvatar");
    const std::string viewerIp = textMember(message, "viewerIp");
    std::string viewerCode;
    if (message.contains("viewerCode")) {
        viewerCode = textMember(message, "viewerCode");
    } else {
        viewerCode = textMember(message, "deviceCode");
    }
    viewerCode = printableForLog(viewerCode, quorvin::host::kViewerCodeMaxBytes);
    const std::string shownId = printableForLog(requestId, quorvin::host::kViewerCodeMaxBytes);
    const std::string shownIp = printableForLog(viewerIp, quorvin::host::kViewerCodeMaxBytes);
    Logger::log(LogLevel::Basic, "Host", "Connection request from %s code=%s (id=%s) ip=%s avatar=%zuB", viewerName.c_str(),
                viewerCode.c_str(), shownId.c_str(), shownIp.c_str(), viewerAvatar.size());

    // The copy in memory: a flood of requests reads no file.
    const AppSettingsData settings = userSettings.current();
    if (!settings.ipWhitelist.empty()) {
        if (!viewerIp.empty() && quorvin::ipWhitelistAllows(settings.ipWhitelist, viewerIp)) {
            Logger::log(LogLevel::Basic, "Host", "IP whitelist check passed: %s", shownIp.c_str());
        } else {
            Logger::log(LogLevel::Basic, "Host", "Connection REJECTED — IP %s not in whitelist", shownIp.c_str());
            rejectConnection(requestId);
            return;
        }
    }

    AdData ad;
    auto adIt = message.find("ad");
    if (adIt != message.end() && adIt->is_object()) {
        const json& a = *adIt;
        auto text = [&a](const char* key) {
            auto f = a.find(key);
            return f != a.end() && f->is_string() ? f->get<std::string>() : std::string();
        };
        ad.id = text("id");
        // The title is shown in the approval dialog.
        ad.title = printableForLog(text("title"));
        ad.imageUrl = text("imageUrl");
        ad.clickUrl = text("clickUrl");
        if (const auto v = quorvin::checked::number<double>(a, "durationSec")) {
            // Truncated toward zero; values beyond the 32-bit range saturate instead of
            // converting with undefined behaviour.
            ad.durationSec = *v >= 2147483647.0 ? INT32_MAX : *v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(*v);
        }
        Logger::log(LogLevel::Basic, "Host", "Ad received: id=%s duration=%ds imageUrl=%s", printableForLog(ad.id).c_str(),
                    ad.durationSec, printableForLog(ad.imageUrl).c_str());
    }

    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.pendingViewers[requestId] = PendingViewerInfo{viewerName, viewerCode, viewerAvatar, viewerIp};
    }
    raiseUi(onConnectionRequest, requestId, viewerName, viewerCode, viewerAvatar, ad);
}

void HostController::handlePendingResolved(const json& message) {
    const std::string requestId = textMember(message, "requestId");
    // The server settles a request by password only for a host that offers unattended access;
    // a "pending-resolved" for a request this host never saw, or while unattended access is off,
    // must not hand out full (trusted) control.
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        known = sessions.pendingViewers.count(requestId) != 0;
    }
    const AppSettingsData settings = userSettings.current();
    const bool unattended = settings.unattendedEnabled && !settings.unattendedPassword.empty();
    if (!known || !unattended) {
        Logger::log(LogLevel::Basic, "Host", "Pending resolved ignored: %s (%s) — treated as cancelled", requestId.c_str(),
                    known ? "unattended access off" : "unknown request");
        handlePendingCancelled(message);
        return;
    }
    Logger::log(LogLevel::Basic, "Host", "Pending resolved: %s — dismissing approval dialog", requestId.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.pendingPermissions[requestId] = quorvin::SessionPermissions::all();
    }
    raiseUi(onPendingResolved, requestId);
}

void HostController::handlePendingCancelled(const json& message) {
    const std::string requestId = textMember(message, "requestId");
    Logger::log(LogLevel::Basic, "Host", "Pending cancelled (viewer left): %s — dismissing approval dialog", requestId.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessions.pendingViewers.erase(requestId);
        sessions.pendingPermissions.erase(requestId);
    }
    raiseUi(onPendingResolved, requestId);
}

void HostController::handleError(const json& message) {
    std::string text = "Unknown error";
    auto it = message.find("message");
    if (it != message.end()) text = it->get<std::string>();
    Logger::log(LogLevel::Basic, "Host", "Signaling error: %s", text.c_str());
    raiseUi(onError, text);
}

void HostController::handlePeerDisconnected(const json& message) {
    std::string sessionId =
        message.contains("viewerId") ? textMember(message, "viewerId") : textMember(message, "requestId");
    if (sessionId.empty()) {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        sessionId = sessions.lastApprovedRequestId;
    }
    Logger::log(LogLevel::Basic, "Host", "Peer disconnected (sessionId=%s)", sessionId.c_str());
    if (!sessionId.empty()) {
        teardown.onDisconnected(sessionId);
    } else {
        for (const auto& id : sessionIds()) teardown.onDisconnected(id);
    }
    raiseUi(onStatusChanged, std::string("Ready for connection"));
}

void HostController::handleReconnecting(const json& message) {
    // Only logged; a count outside int reads as 0.
    const int attempt = quorvin::checked::numberOr<int>(message, "attempt", 0);
    Logger::log(LogLevel::Basic, "Host", "Reconnecting %d...", attempt);
    raiseUi(onStatusChanged, std::string("Reconnecting..."));
}

void HostController::handleReconnected(const json& message) {
    const std::string code = quorvin::checked::textOr(message, "code", std::string());
    // Back in the same room: a later outage starts its back-off from the beginning.
    registration.resetBackoff();
    Logger::log(LogLevel::Basic, "Host", "Session resumed (room %s)", code.c_str());
    raiseUi(onStatusChanged, std::string("Ready for connection"));
}

void HostController::handleReconnectFailed(const json&) {
    Logger::log(LogLevel::Basic, "Host", "Reconnect failed");
    // With sessions live the client only stops when the server refused the old session: it no
    // longer holds that room, so a fresh registration tells no viewer anything, and the
    // sessions themselves run on peer to peer.
    if (const size_t live = sessionCount(); live > 0) {
        Logger::log(LogLevel::Basic, "Host", "Signaling lost — %zu session(s) continue peer to peer, registering again", live);
    }
    raiseUi(onError, std::string("Reconnect failed"));
    // The session could not be resumed: register again on a fresh connection, so an
    // unattended host does not stay unreachable after one outage.
    registration.scheduleRestart("reconnect-failed");
}

void HostController::handleDisconnected(const json&) {
    Logger::log(LogLevel::Basic, "Host", "Signaling disconnected");
    registration.scheduleRestart("disconnected");
}
