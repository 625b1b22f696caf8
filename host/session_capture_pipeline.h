// A viewer session's capture pipeline: the start that binds the session to the shared capture
// of its display with a viewer target of its own and tells the viewer where its media comes
// from, and the stop that gives back exactly what the start took (host/session_capture_start.cpp,
// host/session_capture_stop.cpp).
//
// No lock of its own. The session table lock is taken through the session directory, only for
// each step's own look-up, and never held across the display inventory, the display-capture
// registry, the capture engine's blocking calls or STUN (a capture start alone may take 15 s).
// After each unlocked stretch the session is looked up again; when it has gone, was told to
// stop, or changed under the start, the start gives back exactly what it took so far.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/capture_pipeline_messages.h"
#include "host/capture_state.h"
#include "host/display_capture_registry.h"
#include "host/stream_announcement.h"
#include "platform/display_inventory.h"

class ViewerSession;

namespace quorvin {
class CongestionController;
}

namespace quorvin::host {

class SessionDirectory;

class SessionCapturePipeline {
public:
    // How the pipeline reaches its owner. Called on the thread of the start or stop; the hooks
    // named "Locked" with the table lock held, the others without it.
    struct Hooks {
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // The display-capture registry: a reference on a display's shared capture, one given
        // back (`stopping` hears of the capture the last one stops), the capture bound to a
        // display (-1: none).
        std::function<DisplayCaptureRegistry::Acquired(int displayIndex)> acquire;
        std::function<void(int displayIndex, int captureId, const std::function<void(int captureId)>& stopping)>
            release;
        std::function<int(int displayIndex)> captureIdOf;
        // The interface hears of a failure.
        std::function<void(const std::string& text)> error;
        // The remote cursor's tracking starts, stops, and is sent again to one session.
        std::function<void()> startCursor;
        std::function<void()> stopCursor;
        std::function<void(const std::string& sessionId, const std::string& reason)> resyncCursor;
        // The session's system sound joins its new target (the table lock not held: the sound
        // capture may have to start first), or leaves it.
        std::function<void(const std::string& sessionId)> attachAudio;
        std::function<void(const std::string& sessionId)> dropAudioLocked;
        // The session's stats poller and cadence heartbeat start.
        std::function<void(const std::string& sessionId)> startWorkers;
        // The session's extra-display streams stop.
        std::function<void(const std::string& sessionId)> stopExtraDisplays;
        // Input protection is switched off once nobody watches.
        std::function<void()> disableProtectionLocked;
        // The start-up bandwidth probe of the session after `delayMs`, while the owner still
        // runs then.
        std::function<void(int64_t delayMs, const std::string& sessionId)> probeLater;
        // Who owns the host's display modes, as a session moved off a vanished display is told
        // (the sizes are left for the pipeline).
        std::function<FallbackResolutionState(const std::string& sessionId)> resolutionStateLocked;
        // The host's first capture for a viewer has been announced (the automatic recording's
        // moment); may block.
        std::function<void()> firstCaptureStarted;
    };

    // `capture` is the host-wide record kept under the table lock; it and `sessions` outlive the
    // pipeline.
    SessionCapturePipeline(SessionDirectory& sessions, CaptureState& capture, Hooks hooks)
        : sessions_(sessions), capture_(capture), hooks_(std::move(hooks)) {}
    SessionCapturePipeline(const SessionCapturePipeline&) = delete;
    SessionCapturePipeline& operator=(const SessionCapturePipeline&) = delete;

    // Binds the session to the shared capture of its display with a viewer target of its own,
    // and tells the viewer where the media comes from. Reports failures through the log and
    // the error hook; leaves the session as it found it on every failure.
    void start(const std::string& sessionId);
    // Gives back exactly what the session's capture start took; a capture nobody watches any
    // longer stops. Also cancels a start or switch still in flight for the session.
    void stop(const std::string& sessionId);

    // The pieces a display switch shares with the start.
    // Moves the host-wide shared capture; the only writer of capture.sharedCaptureId. Table
    // lock held.
    void setSharedCaptureLocked(int captureId, int displayIndex);
    // Gives back one of a session's references on a display's capture. When it was the last
    // one the capture stops, and a shared capture that was this one is let go. Whoever's
    // release stops a capture learns it here, however many references went back at once.
    // True when the capture stopped. A reference is given back to the capture it was taken on
    // (`captureId`): one whose capture went meanwhile touches nothing. Table lock not held.
    bool releaseReference(int displayIndex, int captureId);
    // The public address of a viewer target's socket, by STUN; empty when none is configured
    // or the exchange fails.
    PublicEndpoint discoverPublicEndpoint(int captureId, const std::string& targetId);
    // A new target's first settings, from the session's congestion controller.
    static TargetSettings initialTargetSettings(const quorvin::CongestionController& congestion);
    // The start-up bandwidth probe, once per stream, when the viewer's media route is ready.
    // Table lock held.
    void scheduleStartupProbeLocked(ViewerSession& session);

private:
    friend struct CaptureStartSteps;
    friend struct CaptureStopSteps;

    StreamAnnouncement prepareAnnouncement(int captureId, int displayIndex, int localPort, PublicEndpoint pub,
                                           int fallbackFrom) const;
    // Table lock held.
    void sendAnnouncementLocked(ViewerSession& session, const StreamAnnouncement& announcement);

    SessionDirectory& sessions_;
    CaptureState& capture_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
