// The host's registration with the signaling server: the current client, the identity it
// registered, and the fresh start with back-off after the connection was lost for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch.h"

class SignalingClient;

namespace quorvin::host {

// Called from the owner's thread (start, stop), the signaling client's handler threads and the
// restart timer. `mutex_` guards the client pointer, the identity and the restart state; it is
// never held while calling into the client or into a hook.
class Registration {
public:
    struct Hooks {
        // Connects a new client's events to the owner's handlers.
        std::function<void(SignalingClient& client)> registerHandlers;
        // Runs `work` on the global queue after `delayMs` of the process clock while the owner
        // is still running then.
        std::function<platform::TimerHandle(int64_t delayMs, std::function<void()> work)> runAfter;
        // The owner's status line ("Connecting...", "Reconnecting...").
        std::function<void(const std::string& text)> status;
        // True once the owner has begun to stop.
        std::function<bool()> stopped;
    };
    // The fresh-start state, for the log and the tests.
    struct RestartState {
        int attempt = 0;
        bool pending = false;
    };

    explicit Registration(Hooks hooks) : hooks_(std::move(hooks)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Takes the identity and server, forgets any earlier restart, and connects a new client in
    // place of an earlier one (which is destroyed, outside the lock).
    void start(const std::string& url, const std::string& deviceId, const std::string& proxyHost, uint16_t proxyPort);
    // After the connection was lost for good: a fresh start after the back-off, at most one
    // pending; nothing once the owner stops or before start().
    void scheduleRestart(const char* why);
    // Registered again (or resumed): a later outage starts its back-off from the beginning.
    void resetBackoff();
    // stop(): no restart runs from here on.
    void cancelRestart();
    // stop(): the client leaves (disconnected, outside the lock); null afterwards.
    void disconnect();

    // The current client (null before start and after disconnect). Hold the returned pointer
    // only for the call at hand: a fresh start replaces the client.
    std::shared_ptr<SignalingClient> client() const;
    std::string deviceId() const;
    std::string deviceCode() const;
    void setDeviceCode(const std::string& code);
    RestartState restartState() const;

    // Back-off before fresh start n (from 1): 1 s, 2 s, 4 s … capped at 30 s.
    static int64_t restartDelayMs(int attempt);

private:
    std::shared_ptr<SignalingClient> makeClient();
    void restart();

    const Hooks hooks_;
    mutable std::mutex mutex_;
    std::shared_ptr<SignalingClient> client_;
    std::string deviceId_;
    std::string deviceCode_;
    std::string url_;
    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    int restartAttempt_ = 0;
    bool restartPending_ = false;
    platform::TimerHandle restartTimer_;
};

}  // namespace quorvin::host
