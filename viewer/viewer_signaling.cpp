// The viewer's signaling handlers: joining the host's room, the password or the host user's
// approval, the approved re-join, and the server's end-of-connection notices. Once the peer
// connection is up the session no longer needs the server: losing it, or the server's refusal
// to resume, is logged and the client goes on resuming in the background; only the peer
// connection's own end ends the session then.
#include <unistd.h>

#include <climits>
#include <system_error>
#include <thread>

#include "base/checked_json.h"
#include "base/logger.h"
#include "signaling/signaling_client.h"
#include "viewer/viewer_controller.h"

using quorvin::viewer::Lifeline;
namespace checked = quorvin::checked;

namespace {

constexpr const char* kTag = "Viewer";

// The computer's name as a viewer announces it when the user gave none: the host name, without
// a ".local" suffix and anything after it.
std::string computerName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
    std::string name(buffer);
    if (const auto cut = name.find(".local"); cut != std::string::npos) name.resize(cut);
    return name;
}

}  // namespace

void ViewerController::setupSignaling(SignalingClient& client, uint64_t generation) {
    // Each handler runs on the client's thread. The client is owned here alone and destroyed by
    // disconnect() (which waits for a running handler), so `this` and `current` outlive every
    // call; the lifeline additionally turns handlers into no-ops once destruction has begun.
    SignalingClient* current = &client;
    std::weak_ptr<Lifeline> weak = alive;
    auto on = [current, weak](const char* type, std::function<void(const json&)> body) {
        current->on(type, [type, weak, body = std::move(body)](const json& message) {
            auto pass = Lifeline::enter(weak);
            if (!pass) return;
            try {
                body(message);
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "Signaling %s dropped: %s", type, e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "Signaling %s dropped", type);
            }
        });
    };
    on("open", [this, current](const json&) { onSignalingOpen(*current); });
    on("room-joined", [this](const json& m) { onRoomJoined(m); });
    on("waiting-approval", [this](const json& m) { onWaitingApproval(m); });
    on("password-required", [this, current](const json& m) { onPasswordRequired(*current, m); });
    on("password-rejected", [this](const json& m) { onPasswordRejected(m); });
    on("connection-approved", [this, generation](const json& m) { onConnectionApproved(m, generation); });
    on("offer", [this](const json& m) { onOffer(m); });
    on("ice-candidate", [this](const json& m) { onIceCandidate(m); });
    on("udp-relay-offer", [this](const json& m) { relay_->onOffer(m); });
    on("peer-disconnected", [this](const json& m) { onPeerDisconnected(m); });
    on("session-expired", [this](const json& m) { onSessionExpired(m); });
    on("error", [this](const json& m) { onSignalingError(m); });
    on("connection-rejected", [this](const json& m) { onConnectionRejected(m); });
    on("reconnecting", [this](const json& m) { onReconnecting(m); });
    on("reconnected", [this](const json& m) { onReconnected(m); });
    on("reconnect-failed", [this](const json& m) { onReconnectFailed(m); });
    // The client asks this on its own threads while it resumes; it reads atomics only.
    current->setKeepResuming([this, weak] {
        auto pass = Lifeline::enter(weak);
        return pass && peerConnectionUp();
    });
}

bool ViewerController::peerConnectionUp() const {
    return running.load() && dcConnected.load() && !disconnectNotified.load();
}

void ViewerController::onSignalingOpen(SignalingClient& client) {
    std::string room, name, avatar, code;
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        room = roomCode_;
        name = viewerName_;
        avatar = viewerAvatar_;
        code = viewerCode_;
    }
    Logger::log(LogLevel::Basic, kTag, "Signaling connected — joining room %s", room.c_str());
    status("Joining room...");
    if (name.empty()) name = computerName();
    client.joinRoom(room, name, false, "", avatar, code);
}

void ViewerController::onRoomJoined(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Room joined — waiting for host offer");
    status("Waiting for host...");
}

void ViewerController::onWaitingApproval(const json& message) {
    Logger::log(LogLevel::Basic, kTag, "Waiting for host approval...");
    status("Waiting for approval...");
    const std::string hostName = checked::textOr(message, "hostName", "");
    const std::string hostAvatar = checked::textOr(message, "hostAvatar", "");
    if (hostName.empty() && hostAvatar.empty()) return;
    Logger::log(LogLevel::Basic, kTag, "Host identity from signaling: name=%s avatar=%zuB", hostName.c_str(),
                hostAvatar.size());
    raise(&Callbacks::onHostIdentity, hostName, hostAvatar);
}

void ViewerController::onPasswordRequired(SignalingClient& client, const json&) {
    Logger::log(LogLevel::Basic, kTag, "Host requires password for unattended access");
    std::string saved;
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        saved = savedPasswordHash_;
    }
    // A saved hash is tried once per connection. Once the server has asked again (after a
    // rejection) only the user can supply a better one; repeating the same hash would only walk
    // the room towards the server's lock-out.
    if (!saved.empty() && !savedHashSent_.exchange(true)) {
        Logger::log(LogLevel::Basic, kTag, "Auto-sending saved password hash");
        client.sendPasswordAttempt(saved);
        status("Authenticating...");
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "%s",
                saved.empty() ? "No saved password — prompting user" : "Saved password already tried — prompting user");
    if (auto prompt = slot(&Callbacks::onPasswordPrompt)) {
        prompt();
    } else {
        status("Password required");
    }
}

void ViewerController::onPasswordRejected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Password rejected by host");
    if (auto failed = slot(&Callbacks::onPasswordFailed)) {
        failed();
    } else {
        error("Access denied — wrong password");
    }
}

void ViewerController::onConnectionApproved(const json& message, uint64_t generation) {
    const std::string requestId = checked::textOr(message, "requestId", "");
    Logger::log(LogLevel::Basic, kTag, "Connection approved (requestId=%s) — re-joining with skipApproval",
                requestId.c_str());
    status("Approved — joining...");
    std::string room, name, avatar, code;
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        room = roomCode_;
        name = viewerName_;
        avatar = viewerAvatar_;
        code = viewerCode_;
    }
    // Off the signaling thread, as the client is still inside this handler. The thread may
    // outlive the controller: it enters the lifeline, and sends only through the client of this
    // very connection, checked under the client's guard.
    std::weak_ptr<Lifeline> weak = alive;
    try {
        std::thread([this, weak, generation, requestId, room, name, avatar, code] {
            auto pass = Lifeline::enter(weak);
            if (!pass) return;
            try {
                std::lock_guard<std::mutex> lock(signalingMutex_);
                if (!signalingClient_ || signalingGeneration_ != generation) {
                    Logger::log(LogLevel::Basic, kTag, "Re-join skipped — the connection is gone");
                    return;
                }
                signalingClient_->joinRoom(room, name, true, requestId, avatar, code);
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "Re-join failed");
            }
        }).detach();
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::Basic, kTag, "Cannot start the re-join: %s", e.what());
    }
}

void ViewerController::onPeerDisconnected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Host disconnected");
    notifyDisconnectedAsync("peer-disconnected");
}

void ViewerController::onSessionExpired(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Session expired");
    // The server forgot the signaling session; the peer connection is what the user sees.
    if (peerConnectionUp()) {
        signalingAway_ = true;
        Logger::log(LogLevel::Basic, kTag, "Signaling session expired — the session continues peer to peer");
        return;
    }
    notifyDisconnectedAsync("session-expired");
}

void ViewerController::onSignalingError(const json& message) {
    std::string text = "Unknown error";
    if (auto reason = checked::text(message, "reason")) {
        text = *reason;
    } else if (auto what = checked::text(message, "message")) {
        text = *what;
    }
    Logger::log(LogLevel::Basic, kTag, "Signaling error: %s", text.c_str());
    // What the server refuses then concerns only the signaling; the user's session runs on.
    if (peerConnectionUp()) return;
    error(text);
}

void ViewerController::onConnectionRejected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Connection rejected by host");
    error("Connection rejected");
}

void ViewerController::onReconnecting(const json& message) {
    const int attempt = checked::numberOr<int>(message, "attempt", 0);
    Logger::log(LogLevel::Basic, kTag, "Reconnecting %d...", attempt);
    // The window's status belongs to the session while the peer connection carries it.
    if (peerConnectionUp()) {
        if (!signalingAway_.exchange(true)) {
            Logger::log(LogLevel::Basic, kTag, "Signaling lost — the session continues peer to peer");
        }
        return;
    }
    status("Reconnecting...");
}

void ViewerController::onReconnected(const json&) {
    if (signalingAway_.exchange(false)) Logger::log(LogLevel::Basic, kTag, "Signaling resumed");
}

void ViewerController::onReconnectFailed(const json& message) {
    const std::string reason = checked::textOr(message, "reason", "unknown");
    // Nothing left to resume: without a server the session runs until its peer connection ends.
    // A fresh join would be a new request the host's user has to approve, so none is made.
    if (peerConnectionUp()) {
        signalingAway_ = true;
        Logger::log(LogLevel::Basic, kTag, "Signaling session not resumed (%s) — the session continues peer to peer",
                    reason.c_str());
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Reconnect failed — terminal disconnect");
    notifyDisconnectedAsync("reconnect-failed");
}
