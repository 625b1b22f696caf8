// A joined viewer's peer connection. The server's "peer-joined" gives the session (approved by
// the host user, or settled by the server's password check) its offering channel manager, whose
// every event is connected to the host's concerns through the hooks; the viewer's "answer" and
// "ice-candidate" go to the connection they belong to.
//
// The manager's events arrive on the WebRTC library's threads. Each one enters the controller
// through `inCore` for the length of the call, so an event racing the controller's stop does
// nothing, and nothing a hook throws reaches the library's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/session_table.h"
#include "host/viewer_session.h"
#include "signaling/datachannel_manager.h"

namespace quorvin::host {

class SessionPeerWiring {
public:
    using json = nlohmann::json;
    using bytes = DataChannelManager::bytes;
    using SessionEvent = std::function<void(const std::string& sessionId)>;
    using SessionMessage = std::function<void(const std::string& sessionId, const json& message)>;

    struct Hooks {
        // Runs `call` inside the controller; false, and nothing run, once it is stopping.
        std::function<bool(const std::function<void()>& call)> inCore;
        // A joined viewer's offering connection, not yet started.
        std::function<std::unique_ptr<DataChannelManager>(const std::string& sessionId)> newChannels;
        // The record of a request the server settled, and the permissions it was given.
        // sessions.mutex held.
        std::function<void(const std::string& sessionId, const std::string& viewerName, const std::string& viewerCode)>
            createSessionLocked;
        std::function<void(const std::string& sessionId, const quorvin::SessionPermissions& permissions)>
            setPermissionsLocked;
        // A viewer connected: the host user's own input gets its priority monitor. Called with
        // the table lock released.
        std::function<void()> startLocalInputMonitor;

        // What a session's channels report, each with the session's id.
        SessionEvent inputOpen;
        SessionEvent inputClosed;
        SessionMessage controlMessage;  // the input, control and clipboard channels' messages
        SessionEvent clipboardOpen;
        SessionEvent cursorShapeOpen;
        SessionEvent fileOpen;
        SessionMessage fileMessage;
        std::function<void(const std::string& sessionId, const bytes& data)> fileData;
        // The connection failed or dropped, or went silent and may come back.
        SessionEvent disconnected;
        SessionEvent peerSilent;
        // The local side's offer and candidates, for the server to pass on to the viewer.
        std::function<void(const std::string& sdp, const std::string& sessionId)> sendOffer;
        std::function<void(const json& candidate, const std::string& sessionId)> sendIceCandidate;
    };

    SessionPeerWiring(SessionTable& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionPeerWiring(const SessionPeerWiring&) = delete;
    SessionPeerWiring& operator=(const SessionPeerWiring&) = delete;

    // The server's messages about a viewer's peer connection.
    void peerJoined(const json& message);
    void answer(const json& message);
    void iceCandidate(const json& message);

    // The session an answer or candidate from `fromViewerId` goes to; null when none has a
    // peer connection. sessions.mutex held.
    ViewerSession* routeTargetLocked(const std::string& fromViewerId);

    // Connects every event of `channels` to the hooks, for the session `sessionId`.
    void install(const std::string& sessionId, DataChannelManager& channels);

private:
    ViewerSession* findLocked(const std::string& sessionId) const;
    // routeTargetLocked(), and the log line of a reply (`what`) a named viewer sent in vain.
    ViewerSession* replyTargetLocked(const std::string& fromViewerId, const char* what);

    SessionTable& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
