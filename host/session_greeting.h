// The moment a viewer's session goes live: its "input" channel opened. The host tells its
// interface, starts the clipboard watcher, greets the viewer with its capabilities, the
// session's permission states, the audio devices, the primary screen and the display list,
// points the injector at the primary display and starts the session's capture.
//
// Every step finds the session again by id through the session directory, so a session torn
// down between two steps gets nothing more and no capture. No lock of its own: the table lock
// is taken three times, through the directory, and released in between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/display_inventory.h"

namespace quorvin::host {

class SessionDirectory;

class SessionGreeting {
public:
    // How the greeting reaches its owner. Called on the thread that reports the channel's
    // opening; only `pointInjector` and `nextOverrideSeq` with the table lock held.
    struct Hooks {
        // The interface hears of the viewer, and of the host's status text.
        std::function<void(const std::string& sessionId)> viewerConnected;
        std::function<void(const std::string& text)> statusChanged;
        // The host clipboard watcher starts (nothing when it runs or the owner is stopping).
        std::function<void()> startClipboardWatch;
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // The steady ms until which the host user holds input priority (0: none).
        std::function<int64_t()> localInputUntilMs;
        // The next sequence number of the host user's override announcement.
        std::function<int()> nextOverrideSeq;
        // The injector's screen size and origin for a session whose input is accepted.
        std::function<void(int32_t width, int32_t height, int32_t x, int32_t y)> pointInjector;
        // The session's capture and media stream start (no lock held).
        std::function<void(const std::string& sessionId)> startCapture;
    };

    SessionGreeting(SessionDirectory& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionGreeting(const SessionGreeting&) = delete;
    SessionGreeting& operator=(const SessionGreeting&) = delete;

    // The session's "input" channel opened (again, after a replaced peer connection).
    void greet(const std::string& sessionId);

private:
    SessionDirectory& sessions_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
