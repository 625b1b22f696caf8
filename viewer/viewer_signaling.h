// The viewer's side of the signaling server for one connection window: the current signaling
// client and its handlers. It joins the host's room by its code, answers the password request
// (a saved hash once, then the user) or waits for the host user's approval and re-joins when it
// comes, hands the host's offer, candidates and relay offer on, and turns the server's
// end-of-connection notices into the end of the session. Once the peer connection is up the
// session no longer needs the server: losing it, or the server's refusal to resume, is logged
// and the client goes on resuming in the background; only the peer connection's own end ends
// the session then.
//
// Threads. start(), stop() and the set-up run on the caller's thread (the controller's connect
// and disconnect, under its session lock); the handlers run on the client's thread, and so does
// the approved re-join, through the client whose handler got the approval (the client's
// handlers may call it). No message starts a thread: a server or host repeating the approval
// costs one re-join per request, the same request again costs nothing, and the host's identity
// goes to the window only when it changed. The hooks are fixed at construction and called with
// no lock held.
//
// Locks. mutex_ (which client is current) is a leaf: held across one call
// into the client, never while one is destroyed. identityMutex_ is a leaf as well.
//
// Lifetime. Every handler enters the owner's lifeline for each use and does nothing once it has
// ended. The client is owned here alone and destroyed by stop(), which
// waits for a running handler, so no handler outlives this object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "viewer/lifeline.h"

class SignalingClient;

namespace quorvin::viewer {

class ViewerSignaling {
public:
    using json = nlohmann::json;

    // Who joins the room, told to the server with every join.
    struct Identity {
        std::string roomCode;
        std::string viewerName;  // empty: the computer's name
        std::string viewerAvatar;
        std::string viewerCode;  // the viewer's own nine-digit code
    };

    // How the handlers reach their owner; each is called on the handler's thread.
    struct Hooks {
        // The peer connection is up and the session has not ended: it needs no server any more.
        // Also asked by the client on its own threads while it resumes.
        std::function<bool()> peerConnectionUp;
        // Ends the session with `reason` (the owner notifies the window at most once).
        std::function<void(const char* reason)> sessionEnded;
        // The window's status and error texts and the host's identity.
        std::function<void(const std::string& text)> status;
        std::function<void(const std::string& text)> error;
        std::function<void(const std::string& name, const std::string& avatar)> hostIdentity;
        // The window's password prompt and failure slots, copied; empty when none is set (a
        // status or error text stands in then).
        std::function<std::function<void()>()> passwordPromptSlot;
        std::function<std::function<void()>()> passwordFailedSlot;
        // The host's offer and ICE candidates (the peer connection), and the relay's offer.
        std::function<void(const json& message)> offer;
        std::function<void(const json& message)> iceCandidate;
        std::function<void(const json& message)> relayOffer;
    };

    ViewerSignaling(Hooks hooks, std::weak_ptr<Lifeline> alive);
    ~ViewerSignaling();
    ViewerSignaling(const ViewerSignaling&) = delete;
    ViewerSignaling& operator=(const ViewerSignaling&) = delete;

    // ---- per connection, before start() ----
    void setIdentity(Identity identity);
    // The hash of a password saved for this partner.
    void setSavedPasswordHash(const std::string& hash);
    // The saved hash may go out once more, and the lost server is forgotten.
    void resetConnection();

    // Makes a client for `url` current (through the proxy when both are set), registers its
    // handlers and connects it; an earlier client is destroyed first.
    void start(const std::string& url, const std::string& proxyHost, uint16_t proxyPort);
    // Disconnects and destroys the current client, waiting for a running handler; false when
    // there was none. A re-join still on its way afterwards finds no client of its connection.
    bool stop();

    // Runs `use` with the current client under the lock; false when there is none.
    bool with(const std::function<void(SignalingClient&)>& use) const;
    bool hasClient() const;
    // The main view's password prompt: sends the hash through the current client; false when
    // there is none.
    bool sendPasswordAttempt(const std::string& passwordHash);

    // Hands `text` to the current client as if the server had sent it, on the calling thread.
    // False when there is no client. Not to be raced with stop().
    bool receiveForTesting(const std::string& text);

    // The approvals of this object's life: re-joins sent, and approvals of a request already
    // re-joined for (nothing sent).
    struct RejoinCounts {
        uint64_t sent = 0;
        uint64_t repeated = 0;
    };
    RejoinCounts rejoins() const;

private:
    void setup(SignalingClient& client);
    void onSignalingOpen(SignalingClient& client);
    void onRoomJoined(const json& message);
    void onWaitingApproval(const json& message);
    // The host's name and picture, when the message carries either.
    void reportHostIdentity(const json& message);
    void onPasswordRequired(SignalingClient& client, const json& message);
    void onPasswordRejected(const json& message);
    void onConnectionApproved(SignalingClient& client, const json& message);
    void onPeerDisconnected(const json& message);
    void onSessionExpired(const json& message);
    void onSignalingError(const json& message);
    void onConnectionRejected(const json& message);
    void onReconnecting(const json& message);
    void onReconnected(const json& message);
    void onReconnectFailed(const json& message);

    const Hooks hooks_;
    const std::weak_ptr<Lifeline> alive_;

    mutable std::mutex identityMutex_;
    Identity identity_;
    std::string savedPasswordHash_;
    // Under identityMutex_, per connection: the request last re-joined for, the host's identity
    // last told, and the counts.
    std::optional<std::string> rejoinedRequest_;
    std::optional<std::pair<std::string, std::string>> toldHostIdentity_;
    RejoinCounts rejoins_;

    // The current client.
    mutable std::mutex mutex_;
    std::unique_ptr<SignalingClient> client_;
    // The saved password hash goes out at most once per connection; afterwards the user is asked.
    std::atomic<bool> savedHashSent_{false};
    // The signaling was lost while the peer connection carried the session (logged once).
    std::atomic<bool> signalingAway_{false};
};

}  // namespace quorvin::viewer
