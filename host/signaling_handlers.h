// What the host does with the signaling client's own events and the server's messages about
// its standing: registering the device and opening its room once connected, screening each
// connection request against the address allow-list before the host user sees it, the server's
// word on a waiting request, the end of a viewer the server reports, and the fresh start after
// the connection was lost for good.
//
// No lock of its own. The session table's lock is taken for each look-up or change of the
// waiting requests and never held while a hook or the signaling client is called.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/session_table.h"

class SignalingClient;

namespace quorvin::host {

class Registration;
class SessionTeardown;
class SettingsSnapshot;

class SignalingHandlers {
public:
    using json = nlohmann::json;

    // How the handlers reach their owner, called on the signaling client's handler thread with
    // no lock held.
    struct Hooks {
        // What the host calls itself in its room.
        std::function<std::string()> hostName;
        std::function<std::string()> hostAvatar;
        // A request screened out by the allow-list is refused as the host user would refuse it.
        std::function<void(const std::string& requestId)> rejectConnection;
        // The interface.
        std::function<void(const std::string& code)> roomCreated;
        std::function<void(const std::string& text)> statusChanged;
        std::function<void(const std::string& text)> error;
        std::function<void(const std::map<std::string, bool>& presence)> presenceResult;
        std::function<void(const std::string& requestId, const std::string& viewerName, const std::string& viewerCode,
                           const std::string& viewerAvatar, const AdData& ad)>
            connectionRequest;
        std::function<void(const std::string& requestId)> pendingResolved;
    };

    // Everything given outlives the handlers.
    SignalingHandlers(SessionTable& sessions, Registration& registration, SettingsSnapshot& settings,
                      SessionTeardown& teardown, Hooks hooks)
        : sessions_(sessions),
          registration_(registration),
          settings_(settings),
          teardown_(teardown),
          hooks_(std::move(hooks)) {}
    SignalingHandlers(const SignalingHandlers&) = delete;
    SignalingHandlers& operator=(const SignalingHandlers&) = delete;

    // A member of the wrong type throws the JSON library's type error, which ends the handling
    // of that one message; the caller catches it.
    void onOpen(const json& message);
    void onDeviceRegistered(const json& message);
    void onRoomCreated(const json& message);
    void onPresenceResult(const json& message);
    void onConnectionRequest(const json& message);
    void onPendingResolved(const json& message);
    void onPendingCancelled(const json& message);
    void onError(const json& message);
    void onPeerDisconnected(const json& message);
    void onReconnecting(const json& message);
    void onReconnected(const json& message);
    void onReconnectFailed(const json& message);
    void onDisconnected(const json& message);

    // Viewer sessions run peer to peer and need no server: while there are any, the client goes
    // on resuming however long the server is away (registering afresh would take the room over
    // from the old session, and the server would tell those viewers their host left).
    bool keepResuming() const;

private:
    size_t sessionCount() const;

    SessionTable& sessions_;
    Registration& registration_;
    SettingsSnapshot& settings_;
    SessionTeardown& teardown_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
