// A viewer moves its session to another display of the host: its target leaves the old
// display's shared capture, the session takes a reference on the new display's capture and
// gets a fresh target there, and the viewer is told to reset its pipeline and given the new
// picture size and a new UDP endpoint under the next transport epoch. Other sessions are not
// touched (host/session_display_switch.cpp; the plain decisions: host/display_switch.h).
//
// No lock of its own. The session table lock is taken through the session directory, only for
// each step's own look-up, and never held across the display-capture registry, the capture
// engine's blocking calls or STUN; every unlocked stretch ends with a fresh look-up, and a
// switch that cannot complete leaves the session idle with nothing held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/capture_state.h"
#include "host/display_capture_registry.h"
#include "host/stream_announcement.h"
#include "platform/display_inventory.h"

namespace quorvin::host {

class SessionDirectory;

class SessionDisplaySwitch {
public:
    // How the switch reaches its owner. Called on the switching thread; the hooks named
    // "Locked" with the table lock held, the others without it.
    struct Hooks {
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // A reference on the new display's shared capture (host/display_capture_registry.h).
        std::function<DisplayCaptureRegistry::Acquired(int displayIndex)> acquire;
        // The capture pipeline's shared pieces (host/session_capture_pipeline.h): one reference
        // on a display's capture given back (true when its capture stopped; nothing when that
        // capture went meanwhile), the host's shared capture moved, the public address of a
        // target's socket.
        std::function<bool(int displayIndex, int captureId)> releaseReference;
        std::function<void(int captureId, int displayIndex)> setSharedCaptureLocked;
        std::function<PublicEndpoint(int captureId, const std::string& targetId)> discoverPublicEndpoint;
        // The interface hears of a failure.
        std::function<void(const std::string& text)> error;
        // The session's extra-display streams stop for the switch and come back after it.
        std::function<void(const std::string& sessionId)> stopExtraDisplays;
        std::function<void(const std::string& sessionId)> startExtraDisplays;
        // The session's stats poller and cadence heartbeat start.
        std::function<void(const std::string& sessionId)> startWorkers;
        // The session's system sound: it leaves the shared sound capture (true when it was
        // listening), joins its new target (the table lock not held: the sound capture may have
        // to start first), and a sound capture nobody hears any more stops.
        std::function<bool(const std::string& sessionId)> dropAudioLocked;
        std::function<void(const std::string& sessionId)> attachAudio;
        std::function<void()> stopUnheardAudioLocked;
        // Viewers' pointer events are placed on the input holder's new display.
        std::function<void(int32_t width, int32_t height, int32_t x, int32_t y)> pointInjectorLocked;
        // The display the host's input goes to when a viewer names none.
        std::function<void(int displayIndex)> setDefaultDisplay;
    };

    // `capture` is the host-wide record kept under the table lock; it and `sessions` outlive
    // the switch.
    SessionDisplaySwitch(SessionDirectory& sessions, const CaptureState& capture, Hooks hooks)
        : sessions_(sessions), capture_(capture), hooks_(std::move(hooks)) {}
    SessionDisplaySwitch(const SessionDisplaySwitch&) = delete;
    SessionDisplaySwitch& operator=(const SessionDisplaySwitch&) = delete;

    // Moves one streaming session to another display, leaving the other sessions alone. A
    // display the host does not have, a session that is not streaming or already there, or
    // one with a start or switch running, only logs.
    void run(const std::string& sessionId, int displayIndex);

private:
    friend struct DisplaySwitchSteps;

    // Leaves the session idle after a switch that could not complete, and moves the host's
    // shared capture off the one the switch stopped. Takes the table lock.
    void unwind(const std::string& sessionId, bool oldCaptureStopped, int oldDisplay, const char* reason);

    SessionDirectory& sessions_;
    const CaptureState& capture_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
