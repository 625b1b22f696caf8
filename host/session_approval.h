// The host user's answers to connection requests and the switches of a session card: the
// approval that creates the session record and seeds its permissions, the refusal, the input
// hand-over and the video, sound and file-transfer switches.
//
// No lock of its own: each call takes the table lock for its own look-up and change, and
// leaves it for the host user's input-priority monitor, a withdrawn viewer's input release and
// the start of the shared sound capture, which wait on work that takes that lock.
#pragma once

#include <functional>
#include <string>

#include "host/viewer_session.h"

namespace quorvin::host {

struct SessionTable;
class SessionAudio;

class SessionApproval {
public:
    // How the approval reaches its owner. Called on the thread of the call; with the table
    // lock held only where named "Locked".
    struct Hooks {
        // The signaling server's answer to a request, bound to the client current now; empty
        // when no client is connected (the request then stays as it is).
        std::function<std::function<void()>(const std::string& requestId)> serverApproval;
        std::function<std::function<void()>(const std::string& requestId)> serverRefusal;
        // The host user's own input takes priority over viewers' (each approval starts it).
        std::function<void()> startLocalInputMonitor;
        // The display a new session starts on: the shared capture's.
        std::function<int()> sharedDisplayIndexLocked;
        // A new session's congestion wiring.
        std::function<void(const std::string& sessionId)> installCongestionLocked;
        // The interface hears of a session's new permissions.
        std::function<void(const std::string& sessionId, bool input, bool videoPaused, bool audioMuted,
                           bool fileTransfer)>
            permissionsChangedLocked;
        // What a viewer that lost input holds down goes up.
        std::function<void(const std::string& sessionId)> inputWithdrawn;
    };

    // `sessions` and `audio` outlive the approval.
    SessionApproval(SessionTable& sessions, SessionAudio& audio, Hooks hooks)
        : sessions_(sessions), audio_(audio), hooks_(std::move(hooks)) {}
    SessionApproval(const SessionApproval&) = delete;
    SessionApproval& operator=(const SessionApproval&) = delete;

    // The request becomes a session with the viewer's details, seeded with `permissions`, and
    // the server is told last; nothing when no client is connected.
    void approve(const std::string& requestId, const quorvin::SessionPermissions& permissions);
    // Never replaces an existing record: that one only learns the viewer's details.
    void createSession(const std::string& sessionId, const std::string& viewerName, const std::string& viewerCode);
    // The host user's choices for one session, applied and announced.
    void setPermissions(const std::string& sessionId, const quorvin::SessionPermissions& permissions);
    void reject(const std::string& requestId);

    // The switches of a session card; an unknown session changes nothing.
    void transferInputControl(const std::string& sessionId);
    void toggleVideoPause(const std::string& sessionId);
    void toggleAudioMute(const std::string& sessionId);
    void toggleFileTransfer(const std::string& sessionId);

private:
    SessionTable& sessions_;
    SessionAudio& audio_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
