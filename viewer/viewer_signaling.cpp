// The viewer's signaling handlers: joining the host's room, the password or the host user's
// approval, the approved re-join, and the server's end-of-connection notices. Once the peer
// connection is up the session no longer needs the server: losing it, or the server's refusal
// to resume, is logged and the client goes on resuming in the background; only the peer
// connection's own end ends the session then.
#include <unistd.h>

#include <climits>
#include <utility>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "signaling/signaling_client.h"
#include "viewer/viewer_signaling.h"

namespace quorvin::viewer {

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

ViewerSignaling::ViewerSignaling(Hooks hooks, std::weak_ptr<Lifeline> alive)
    : hooks_(std::move(hooks)), alive_(std::move(alive)) {}

ViewerSignaling::~ViewerSignaling() = default;

// ---- per connection ------------------------------------------------------------------------

void ViewerSignaling::setIdentity(Identity identity) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    identity_ = std::move(identity);
}

void ViewerSignaling::setSavedPasswordHash(const std::string& hash) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    savedPasswordHash_ = hash;
}

void ViewerSignaling::resetConnection() {
    savedHashSent_ = false;
    signalingAway_ = false;
    std::lock_guard<std::mutex> lock(identityMutex_);
    rejoinedRequest_.reset();
    toldHostIdentity_.reset();
}

ViewerSignaling::RejoinCounts ViewerSignaling::rejoins() const {
    std::lock_guard<std::mutex> lock(identityMutex_);
    return rejoins_;
}

void ViewerSignaling::start(const std::string& url, const std::string& proxyHost, uint16_t proxyPort) {
    auto client = std::make_unique<SignalingClient>(url);
    if (proxyPort != 0 && !proxyHost.empty()) client->setProxy(proxyHost, proxyPort);
    SignalingClient* current = client.get();
    std::unique_ptr<SignalingClient> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(client_, std::move(client));
        setup(*current);
    }
    previous.reset();
    // Only stop(), which the owner's disconnect runs under its session lock (as it runs this),
    // destroys the current client.
    current->connect();
}

bool ViewerSignaling::stop() {
    std::unique_ptr<SignalingClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = std::move(client_);
    }
    if (!client) return false;
    client->disconnect();
    client.reset();
    return true;
}

// ---- the current client --------------------------------------------------------------------

bool ViewerSignaling::with(const std::function<void(SignalingClient&)>& use) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_) return false;
    use(*client_);
    return true;
}

bool ViewerSignaling::hasClient() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_ != nullptr;
}

bool ViewerSignaling::sendPasswordAttempt(const std::string& passwordHash) {
    return with([&](SignalingClient& client) { client.sendPasswordAttempt(passwordHash); });
}

bool ViewerSignaling::receiveForTesting(const std::string& text) {
    SignalingClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = client_.get();
    }
    if (!client) return false;
    client->receiveForTesting(text);
    return true;
}

// ---- handlers ------------------------------------------------------------------------------

void ViewerSignaling::setup(SignalingClient& client) {
    // Each handler runs on the client's thread. The client is owned here alone and destroyed by
    // stop() (which waits for a running handler), so `this` and `current` outlive every
    // call; the lifeline additionally turns handlers into no-ops once destruction has begun.
    SignalingClient* current = &client;
    std::weak_ptr<Lifeline> weak = alive_;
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
    on("connection-approved", [this, current](const json& m) { onConnectionApproved(*current, m); });
    on("offer", [this](const json& m) { hooks_.offer(m); });
    on("ice-candidate", [this](const json& m) { hooks_.iceCandidate(m); });
    on("udp-relay-offer", [this](const json& m) { hooks_.relayOffer(m); });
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
        return pass && hooks_.peerConnectionUp();
    });
}

void ViewerSignaling::onSignalingOpen(SignalingClient& client) {
    std::string room, name, avatar, code;
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        room = identity_.roomCode;
        name = identity_.viewerName;
        avatar = identity_.viewerAvatar;
        code = identity_.viewerCode;
    }
    Logger::log(LogLevel::Basic, kTag, "Signaling connected — joining room %s", room.c_str());
    hooks_.status("Joining room...");
    if (name.empty()) name = computerName();
    client.joinRoom(room, name, false, "", avatar, code);
}

void ViewerSignaling::onRoomJoined(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Room joined — waiting for host offer");
    hooks_.status("Waiting for host...");
}

void ViewerSignaling::onWaitingApproval(const json& message) {
    Logger::log(LogLevel::Basic, kTag, "Waiting for host approval...");
    hooks_.status("Waiting for approval...");
    reportHostIdentity(message);
}

void ViewerSignaling::reportHostIdentity(const json& message) {
    const std::string hostName = checked::textOr(message, "hostName", "");
    const std::string hostAvatar = checked::textOr(message, "hostAvatar", "");
    if (hostName.empty() && hostAvatar.empty()) return;
    {
        // The same identity again is no news to the window.
        std::lock_guard<std::mutex> lock(identityMutex_);
        if (toldHostIdentity_ && toldHostIdentity_->first == hostName && toldHostIdentity_->second == hostAvatar) return;
        toldHostIdentity_.emplace(hostName, hostAvatar);
    }
    Logger::log(LogLevel::Basic, kTag, "Host identity from signaling: name=%s avatar=%zuB",
                printableForLog(hostName).c_str(), hostAvatar.size());
    hooks_.hostIdentity(hostName, hostAvatar);
}

void ViewerSignaling::onPasswordRequired(SignalingClient& client, const json&) {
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
        hooks_.status("Authenticating...");
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "%s",
                saved.empty() ? "No saved password — prompting user" : "Saved password already tried — prompting user");
    if (auto prompt = hooks_.passwordPromptSlot()) {
        prompt();
    } else {
        hooks_.status("Password required");
    }
}

void ViewerSignaling::onPasswordRejected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Password rejected by host");
    if (auto failed = hooks_.passwordFailedSlot()) {
        failed();
    } else {
        hooks_.error("Access denied — wrong password");
    }
}

void ViewerSignaling::onConnectionApproved(SignalingClient& client, const json& message) {
    const std::string requestId = checked::textOr(message, "requestId", "");
    std::string room, name, avatar, code;
    bool repeated = false;
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        // One re-join per request: the server already has this one.
        repeated = rejoinedRequest_ && *rejoinedRequest_ == requestId;
        if (repeated) ++rejoins_.repeated;
    }
    if (repeated) {
        reportHostIdentity(message);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(identityMutex_);
        rejoinedRequest_ = requestId;
        ++rejoins_.sent;
        room = identity_.roomCode;
        name = identity_.viewerName;
        avatar = identity_.viewerAvatar;
        code = identity_.viewerCode;
    }
    Logger::log(LogLevel::Basic, kTag, "Connection approved (requestId=%s) — re-joining with skipApproval",
                printableForLog(requestId, 64).c_str());
    hooks_.status("Approved — joining...");
    // A viewer let in by the host's password learns the host's name here.
    reportHostIdentity(message);
    // On this handler's thread, through the client that got the approval: it outlives its
    // handlers (stop() waits for them), and the one signaling thread keeps the approvals and
    // their re-joins in order.
    client.joinRoom(room, name, true, requestId, avatar, code);
}

void ViewerSignaling::onPeerDisconnected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Host disconnected");
    hooks_.sessionEnded("peer-disconnected");
}

void ViewerSignaling::onSessionExpired(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Session expired");
    // The server forgot the signaling session; the peer connection is what the user sees.
    if (hooks_.peerConnectionUp()) {
        signalingAway_ = true;
        Logger::log(LogLevel::Basic, kTag, "Signaling session expired — the session continues peer to peer");
        return;
    }
    hooks_.sessionEnded("session-expired");
}

void ViewerSignaling::onSignalingError(const json& message) {
    std::string text = "Unknown error";
    if (auto reason = checked::text(message, "reason")) {
        text = *reason;
    } else if (auto what = checked::text(message, "message")) {
        text = *what;
    }
    Logger::log(LogLevel::Basic, kTag, "Signaling error: %s", printableForLog(text).c_str());
    // What the server refuses then concerns only the signaling; the user's session runs on.
    if (hooks_.peerConnectionUp()) return;
    hooks_.error(text);
}

void ViewerSignaling::onConnectionRejected(const json&) {
    Logger::log(LogLevel::Basic, kTag, "Connection rejected by host");
    hooks_.error("Connection rejected");
}

void ViewerSignaling::onReconnecting(const json& message) {
    const int attempt = checked::numberOr<int>(message, "attempt", 0);
    Logger::log(LogLevel::Basic, kTag, "Reconnecting %d...", attempt);
    // The window's status belongs to the session while the peer connection carries it.
    if (hooks_.peerConnectionUp()) {
        if (!signalingAway_.exchange(true)) {
            Logger::log(LogLevel::Basic, kTag, "Signaling lost — the session continues peer to peer");
        }
        return;
    }
    hooks_.status("Reconnecting...");
}

void ViewerSignaling::onReconnected(const json&) {
    if (signalingAway_.exchange(false)) Logger::log(LogLevel::Basic, kTag, "Signaling resumed");
}

void ViewerSignaling::onReconnectFailed(const json& message) {
    const std::string reason = checked::textOr(message, "reason", "unknown");
    // Nothing left to resume: without a server the session runs until its peer connection ends.
    // A fresh join would be a new request the host's user has to approve, so none is made.
    if (hooks_.peerConnectionUp()) {
        signalingAway_ = true;
        Logger::log(LogLevel::Basic, kTag, "Signaling session not resumed (%s) — the session continues peer to peer",
                    reason.c_str());
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "Reconnect failed — terminal disconnect");
    hooks_.sessionEnded("reconnect-failed");
}

}  // namespace quorvin::viewer
