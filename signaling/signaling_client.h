// The one connection to the signaling server: sends the builders' JSON messages, dispatches every
// incoming message to the handler registered for its type, keeps the session identity the server
// assigns, and resumes that session on a fresh socket after an unplanned close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::net {
class WebSocket;
struct WebSocketConfiguration;
}  // namespace quorvin::net

// Thread-safe. Socket callbacks, and so every handler, run on the WebSocket threads (one socket
// at a time, in arrival order); the resumption timers run on the dispatch layer's global queue.
// mutex_ guards ws_, trialWs_, the session identity, reconnectAttempts_, closeRequested_, the
// keep-resuming test and both handler tables; it is never held while a handler runs or a message is sent. Handlers may call any
// method of the client. Destruction waits for a handler running on another thread to return
// and no handler starts afterwards.
class SignalingClient {
public:
    using json = nlohmann::json;
    using Handler = std::function<void(const json&)>;
    // Runs `task` once `delayMs` of steady time has passed. The default posts to the global
    // queue with the dispatch layer's after(), so tests drive it with the manual clock.
    using DelayScheduler = std::function<void(int64_t delayMs, std::function<void()> task)>;
    // Asked each time the resumption has used up its attempts; true: go on trying.
    using KeepResuming = std::function<bool()>;

    // A server that accepts the socket under trial but never answers "reconnect" fails that
    // attempt after this long instead of stalling the resumption for good.
    static constexpr int64_t kReconnectAttemptTimeoutMs = 15000;

    explicit SignalingClient(const std::string& url);
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    void setProxy(const std::string& host, uint16_t port);
    // PEM file of authorities trusted for wss:// (a private server). Empty, the default: the
    // system trust store. Applies to connect and every resumption socket.
    void setCaFile(const std::string& path);
    void setDelayScheduler(DelayScheduler scheduler);
    // An owner whose session lives on without the server (a peer connection that is up) sets
    // this: while it answers true, running out of attempts does not end the resumption, which
    // goes on at the longest delay, so a server that comes back with its state finds the
    // session again. A refusal by the server still ends the resumption. Called on the client's
    // threads with no lock of the client held; it must not call the client back.
    void setKeepResuming(KeepResuming keep);

    // What the client itself raises, apart from the server's messages: "open" (null argument),
    // "disconnected" (an unplanned close without a session; null), "reconnecting"
    // ({attempt, max}) and "reconnect-failed" ({reason}). A server message of the same name
    // never reaches these handlers.
    enum class Event { Open, Disconnected, Reconnecting, ReconnectFailed };
    static std::optional<Event> eventNamed(const std::string& name);

    void connect();
    void disconnect();
    // A handler for the server messages of `type`; an event's name registers that event's
    // handler instead (as onEvent does). An empty handler removes the entry.
    void on(const std::string& type, Handler handler);
    void onEvent(Event event, Handler handler);
    // False when the message was dropped: no open socket, or the socket refused it.
    bool send(const json& message);

    void registerDevice(const std::string& deviceId, const std::string& deviceName);
    void createRoom(const std::string& code, const std::string& passwordHash, const std::string& language,
                    const std::string& hostName, const std::string& hostAvatar);
    void joinRoom(const std::string& code, const std::string& viewerName, bool skipApproval,
                  const std::string& requestId, const std::string& viewerAvatar, const std::string& viewerCode);
    void queryPresence(const std::vector<std::string>& codes);
    void approveConnection(const std::string& requestId);
    void rejectConnection(const std::string& requestId);
    void sendPasswordAttempt(const std::string& passwordHash);
    void updatePassword(const std::string& passwordHash);
    void updateLanguage(const std::string& language);
    void updateHostInfo(const std::string& hostName, const std::string& hostAvatar);
    void sendOffer(const std::string& sdp, const std::string& targetViewerId);
    void sendAnswer(const std::string& sdp);
    void sendIceCandidate(const json& candidate, const std::string& targetViewerId);
    void sendRelayControlMessage(const json& message);

    std::string sessionId() const;
    std::string roomCode() const;
    std::string role() const;
    bool isConnected() const { return connected_.load(); }
    bool isReconnecting() const { return reconnecting_.load(); }

    // Handles `text` as if the current socket had received it from the server (fuzzing and
    // tests; no network needed).
    void receiveForTesting(const std::string& text);

    struct Liveness;

private:
    using SocketPtr = std::shared_ptr<quorvin::net::WebSocket>;

    quorvin::net::WebSocketConfiguration socketConfig() const;  // mutex_ held
    void installClientCallbacks(const SocketPtr& socket);
    void onOpen(const SocketPtr& socket);
    void onClose(const SocketPtr& socket);
    void onError(const std::string& text);
    void onMessage(const std::string& text);
    void dispatch(const std::string& type, const json& message);
    Handler handlerFor(const std::string& type);  // mutex_ held; server messages only
    Handler handlerFor(Event event);              // mutex_ held
    void raise(const Handler& handler, const std::string& type, const json& arg);
    void raise(Event event, const json& arg);     // mutex_ not held

    void startReconnect();
    void attemptReconnect();
    void onTrialMessage(const SocketPtr& trial, const std::shared_ptr<std::atomic<bool>>& pending,
                        const std::string& text);
    void giveUp(const std::string& reason);
    void schedule(int64_t delayMs, std::function<void()> task);
    bool keepResuming();  // mutex_ not held

    const std::string url_;
    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    std::string caFile_;
    SocketPtr ws_;
    SocketPtr trialWs_;  // the socket under trial of the attempt in flight
    std::string sessionId_;
    std::string roomCode_;
    std::string role_;
    std::atomic<bool> reconnecting_{false};
    int32_t reconnectAttempts_ = 0;
    bool closeRequested_ = false;
    std::atomic<bool> connected_{false};
    std::unordered_map<std::string, Handler> handlers_;  // server messages by type
    std::unordered_map<int, Handler> eventHandlers_;     // client events by Event
    DelayScheduler scheduler_;
    KeepResuming keepResuming_;
    mutable std::mutex mutex_;
    // Shared with every deferred piece of work and socket callback: cleared first thing by the
    // destructor, which then waits for callbacks already inside the client.
    std::shared_ptr<Liveness> alive_;
};
