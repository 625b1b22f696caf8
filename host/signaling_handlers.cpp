// The handlers of the signaling client's own events and of the server messages about the
// host's standing, and the screening of connection requests.
#include "host/signaling_handlers.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/identity.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/checked_json.h"
#include "host/host_settings.h"
#include "host/ip_allowlist.h"
#include "host/registration.h"
#include "host/session_teardown.h"
#include "signaling/signaling_client.h"

namespace {

// A text member, the empty text when absent; a member of another type throws the JSON
// library's type error, which ends the handling of that one message.
std::string textMember(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->get<std::string>();
}

}  // namespace

namespace quorvin::host {

void SignalingHandlers::onOpen(const json&) {
    Logger::log(LogLevel::Basic, "Host", "WebSocket connected — registering device");
    if (auto client = registration_.client()) client->registerDevice(registration_.deviceId(), hooks_.hostName());
}

void SignalingHandlers::onDeviceRegistered(const json& message) {
    const std::string code = textMember(message, "code");
    registration_.setDeviceCode(code);
    Logger::log(LogLevel::Basic, "Host", "Device registered, code: %s", code.c_str());

    const AppSettingsData settings = settings_.current();
    std::string passwordHash;
    if (settings.unattendedEnabled && !settings.unattendedPassword.empty()) {
        passwordHash = quorvin::accessPasswordHash(settings.unattendedPassword);
    }
    if (auto client = registration_.client()) {
        client->createRoom(code, passwordHash, settings.language, hooks_.hostName(), hooks_.hostAvatar());
    }
}

void SignalingHandlers::onRoomCreated(const json& message) {
    const std::string code = textMember(message, "code");
    // Registered again: a later outage starts its back-off from the beginning.
    registration_.resetBackoff();
    Logger::log(LogLevel::Basic, "Host", "Room created: %s", code.c_str());
    hooks_.roomCreated(code);
    hooks_.statusChanged(std::string("Ready for connection"));
}

void SignalingHandlers::onPresenceResult(const json& message) {
    auto it = message.find("presence");
    if (it == message.end()) return;
    std::map<std::string, bool> presence;
    // Not an object, or a value that is not a boolean: a type error ends this message.
    for (const auto& [code, online] : it->get_ref<const json::object_t&>()) presence[code] = online.get<bool>();
    hooks_.presenceResult(presence);
}

void SignalingHandlers::onConnectionRequest(const json& message) {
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
    const AppSettingsData settings = settings_.current();
    if (!settings.ipWhitelist.empty()) {
        if (!viewerIp.empty() && quorvin::ipWhitelistAllows(settings.ipWhitelist, viewerIp)) {
            Logger::log(LogLevel::Basic, "Host", "IP whitelist check passed: %s", shownIp.c_str());
        } else {
            Logger::log(LogLevel::Basic, "Host", "Connection REJECTED — IP %s not in whitelist", shownIp.c_str());
            hooks_.rejectConnection(requestId);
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
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessions_.pendingViewers[requestId] = PendingViewerInfo{viewerName, viewerCode, viewerAvatar, viewerIp};
    }
    hooks_.connectionRequest(requestId, viewerName, viewerCode, viewerAvatar, ad);
}

void SignalingHandlers::onPendingResolved(const json& message) {
    const std::string requestId = textMember(message, "requestId");
    // The server settles a request by password only for a host that offers unattended access;
    // a "pending-resolved" for a request this host never saw, or while unattended access is off,
    // must not hand out full (trusted) control.
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        known = sessions_.pendingViewers.count(requestId) != 0;
    }
    const AppSettingsData settings = settings_.current();
    const bool unattended = settings.unattendedEnabled && !settings.unattendedPassword.empty();
    if (!known || !unattended) {
        Logger::log(LogLevel::Basic, "Host", "Pending resolved ignored: %s (%s) — treated as cancelled", requestId.c_str(),
                    known ? "unattended access off" : "unknown request");
        onPendingCancelled(message);
        return;
    }
    Logger::log(LogLevel::Basic, "Host", "Pending resolved: %s — dismissing approval dialog", requestId.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessions_.pendingPermissions[requestId] = quorvin::SessionPermissions::all();
    }
    hooks_.pendingResolved(requestId);
}

void SignalingHandlers::onPendingCancelled(const json& message) {
    const std::string requestId = textMember(message, "requestId");
    Logger::log(LogLevel::Basic, "Host", "Pending cancelled (viewer left): %s — dismissing approval dialog", requestId.c_str());
    {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessions_.pendingViewers.erase(requestId);
        sessions_.pendingPermissions.erase(requestId);
    }
    hooks_.pendingResolved(requestId);
}

void SignalingHandlers::onError(const json& message) {
    std::string text = "Unknown error";
    auto it = message.find("message");
    if (it != message.end()) text = it->get<std::string>();
    Logger::log(LogLevel::Basic, "Host", "Signaling error: %s", text.c_str());
    hooks_.error(text);
}

void SignalingHandlers::onPeerDisconnected(const json& message) {
    std::string sessionId =
        message.contains("viewerId") ? textMember(message, "viewerId") : textMember(message, "requestId");
    if (sessionId.empty()) {
        std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
        sessionId = sessions_.lastApprovedRequestId;
    }
    Logger::log(LogLevel::Basic, "Host", "Peer disconnected (sessionId=%s)", sessionId.c_str());
    if (!sessionId.empty()) {
        teardown_.onDisconnected(sessionId);
    } else {
        std::vector<std::string> ids;
        {
            std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
            for (const auto& [id, session] : sessions_.byId) ids.push_back(id);
        }
        for (const auto& id : ids) teardown_.onDisconnected(id);
    }
    hooks_.statusChanged(std::string("Ready for connection"));
}

void SignalingHandlers::onReconnecting(const json& message) {
    // Only logged; a count outside int reads as 0.
    const int attempt = quorvin::checked::numberOr<int>(message, "attempt", 0);
    Logger::log(LogLevel::Basic, "Host", "Reconnecting %d...", attempt);
    hooks_.statusChanged(std::string("Reconnecting..."));
}

void SignalingHandlers::onReconnected(const json& message) {
    const std::string code = quorvin::checked::textOr(message, "code", std::string());
    // Back in the same room: a later outage starts its back-off from the beginning.
    registration_.resetBackoff();
    Logger::log(LogLevel::Basic, "Host", "Session resumed (room %s)", code.c_str());
    hooks_.statusChanged(std::string("Ready for connection"));
}

void SignalingHandlers::onReconnectFailed(const json&) {
    Logger::log(LogLevel::Basic, "Host", "Reconnect failed");
    // With sessions live the client only stops when the server refused the old session: it no
    // longer holds that room, so a fresh registration tells no viewer anything, and the
    // sessions themselves run on peer to peer.
    if (const size_t live = sessionCount(); live > 0) {
        Logger::log(LogLevel::Basic, "Host", "Signaling lost — %zu session(s) continue peer to peer, registering again", live);
    }
    hooks_.error(std::string("Reconnect failed"));
    // The session could not be resumed: register again on a fresh connection, so an
    // unattended host does not stay unreachable after one outage.
    registration_.scheduleRestart("reconnect-failed");
}

void SignalingHandlers::onDisconnected(const json&) {
    Logger::log(LogLevel::Basic, "Host", "Signaling disconnected");
    registration_.scheduleRestart("disconnected");
}

bool SignalingHandlers::keepResuming() const { return sessionCount() > 0; }

size_t SignalingHandlers::sessionCount() const {
    std::lock_guard<std::recursive_mutex> lock(sessions_.mutex);
    return sessions_.byId.size();
}

}  // namespace quorvin::host
