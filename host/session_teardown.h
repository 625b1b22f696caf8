// The end of a viewer session, from any of its four causes (the host user's disconnect, the
// "input" channel's close, the peer connection's "disconnected"/"failed", the server's
// "peer-disconnected"): one teardown per session on a worker thread, in a fixed order, and the
// return to idle when the last viewer has gone. A viewer that only fell silent is held instead
// (its connection's grace decides), with its held keys released at once.
//
// No lock of its own. The session table's lock is taken for each step's own look-up and never
// held across the capture stop, the workers' joins or the channels' close; the input hand-over
// to the next viewer is announced to the interface with it held, as the table changes.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::host {

struct SessionTable;

class SessionTeardown {
public:
    // How the teardown reaches its owner. Called on the thread of the step; with the table lock
    // held only where named "Locked".
    struct Hooks {
        // Tells the signaling server that the host user ended a viewer's session; nothing when
        // no client is connected.
        std::function<void(const nlohmann::json& message)> tellServer;
        // Runs `work` on a detached thread while the owner runs, holding the owner for the
        // length of the call; false when the owner is stopping or no thread could be started.
        std::function<bool(const char* what, std::function<void()> work)> runDetached;
        // False once the owner has begun to stop.
        std::function<bool()> running;
        // Viewers' input: what a silent viewer holds down goes up; what an ended session left
        // down goes up.
        std::function<void(const std::string& sessionId)> inputWithdrawn;
        std::function<void(const std::string& sessionId)> inputEnded;
        // The display modes a leaving viewer changed go back, and the other viewers hear of it.
        std::function<void(const std::string& sessionId)> restoreModesOwnedBy;
        // The session's capture pipeline gives back what the session took.
        std::function<void(const std::string& sessionId)> stopCapture;
        // The interface hears of the viewer's departure, the host's status, and the input
        // holder's new permissions.
        std::function<void(const std::string& sessionId)> viewerDisconnected;
        std::function<void(const std::string& text)> statusChanged;
        std::function<void(const std::string& sessionId, bool input, bool videoPaused, bool audioMuted,
                           bool fileTransfer)>
            permissionsChangedLocked;
        // Once the last viewer has gone: input blocking and the blank screen come off, and the
        // host user's input-priority monitor stops.
        std::function<void()> liftProtection;
        std::function<void()> stopLocalInputMonitor;
    };

    // `sessions` outlives the teardown.
    SessionTeardown(SessionTable& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionTeardown(const SessionTeardown&) = delete;
    SessionTeardown& operator=(const SessionTeardown&) = delete;

    // The host user ends a session: the server is told, then the session ends.
    void disconnect(const std::string& sessionId);
    // The session's "input" channel closed.
    void onInputChannelClosed(const std::string& sessionId);
    // The viewer fell silent ("reconnecting"): the session, its capture and its input holder
    // stay through the connection's grace, but what the viewer held down goes up now, since
    // its releases may never come. The end, if it comes, arrives as "disconnected".
    void onPeerSilent(const std::string& sessionId);
    // Any end of a session: the first end of a burst runs the teardown on a worker thread.
    void onDisconnected(const std::string& sessionId);
    // The teardown itself, on the calling thread: display modes, capture, the interface, the
    // record, and the return to idle after the last viewer.
    void tearDown(const std::string& sessionId);
    // Takes the record out of the table, hands input on, joins its workers and closes its
    // channels.
    void removeSession(const std::string& sessionId);

private:
    // The session's capture targets take no more frames (the first end of a session, before
    // its teardown is handed to the worker).
    void stopMediaNow(const std::string& sessionId);

    SessionTable& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
