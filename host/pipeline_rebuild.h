// After a display-mode change (the host's own for a viewer, or one made outside the program)
// every capture of a changed display has the wrong size, so the pipelines of all streaming
// sessions start over in one pass (host/pipeline_rebuild.cpp), in four steps: stop (the viewers
// are told to reset, audio and every capture stop), re-inventory (the display system settles,
// the displays are read afresh, sessions whose display vanished move to the main one), rebuild
// (one capture per needed display starts with a reference for each of its sessions, every
// session gets a fresh target and is told its new endpoint and picture), and announce (the
// shared capture, the extra displays and the sound come back).
//
// A capture start or display switch already under way is left to bind its session itself. A
// reference it took on a capture the rebuild stopped is given back to that capture, never to
// the one started in its place (host/display_capture_registry.h), and a session it bound to a
// stopped capture is rebuilt like the others once it is done.
//
// No lock of its own beyond the display-mode state's restart mutex, held for the whole run. The
// table lock is taken through the session directory for each step's own look-up and never held
// across a capture start or stop, STUN, the settle wait or the display-capture registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "host/capture_state.h"
#include "host/display_capture_registry.h"
#include "host/display_mode_state.h"
#include "host/stream_announcement.h"
#include "platform/display_inventory.h"

class ViewerSession;

namespace quorvin::host {

class SessionDirectory;

// Where the sessions of each old display go in `inventory`: the same display while it exists,
// else the main one (the first marked primary, else the first), else -1 when it is empty.
std::map<int, int> rebuildFallbackDisplays(const std::set<int>& oldDisplays,
                                           const std::vector<DisplayIdentity>& inventory);

class PipelineRebuild {
public:
    // How the rebuild reaches its owner. Called on the rebuilding thread; the hooks named
    // "Locked" with the table lock held, the others without it.
    struct Hooks {
        // The installed platform's active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // The displays' rectangles moved: the display the last pointer event went to is
        // forgotten, and pointer events place themselves afresh.
        std::function<void()> forgetInputDisplayLocked;
        std::function<void()> invalidateInputGeometry;
        // The shared sound capture: who listens (nullopt when there is none), its stop, a
        // rebuilt session following the new sender, a session joining it again (the table lock
        // not held: the sound capture may have to start first), and a session leaving it.
        std::function<std::optional<std::vector<std::string>>()> audioListenersLocked;
        std::function<void(const char* reason)> stopAudioLocked;
        std::function<void(ViewerSession& session)> followAudioLocked;
        std::function<void(const std::string& sessionId)> attachAudio;
        std::function<void(const std::string& sessionId)> dropAudioLocked;
        // The session's extra-display streams stop and start.
        std::function<void(const std::string& sessionId)> stopExtraDisplays;
        std::function<void(const std::string& sessionId)> startExtraDisplays;
        // The callbacks of a display's primary shared capture.
        std::function<CaptureCallbacks()> primaryCaptureCallbacks;
        // The capture pipeline's shared pieces (host/session_capture_pipeline.h): the host's
        // shared capture moved, one reference on a display's capture given back, the public
        // address of a target's socket, the first settings of a target.
        std::function<void(int captureId, int displayIndex)> setSharedCaptureLocked;
        std::function<bool(int displayIndex, int captureId)> releaseReference;
        std::function<PublicEndpoint(int captureId, const std::string& targetId)> discoverPublicEndpoint;
        std::function<TargetSettings(const ViewerSession& session)> initialTargetSettingsLocked;
        // The remote cursor is sent again to one session.
        std::function<void(const std::string& sessionId, const std::string& reason)> resyncCursor;
        // The display the host's input goes to when a viewer names none.
        std::function<void(int displayIndex)> setDefaultDisplay;
        // The session's stats poller and cadence heartbeat stop (joined: table lock not held).
        std::function<void(const std::string& sessionId)> stopWorkers;
        // The viewer name of whoever owns the display modes, empty when nobody does.
        std::function<std::string()> ownerNameLocked;
    };

    // `sessions`, `capture` (kept under the table lock), `registry` and `modes` outlive the
    // rebuild.
    PipelineRebuild(SessionDirectory& sessions, CaptureState& capture, DisplayCaptureRegistry& registry,
                    DisplayModeState& modes, Hooks hooks)
        : sessions_(sessions), capture_(capture), registry_(registry), modes_(modes), hooks_(std::move(hooks)) {}
    PipelineRebuild(const PipelineRebuild&) = delete;
    PipelineRebuild& operator=(const PipelineRebuild&) = delete;

    // Rebuilds every streaming session's pipeline but `excludedSessionId`'s (empty: nobody's).
    // Blocks for the settle time at least; the table lock must not be held.
    void run(const std::string& excludedSessionId);
    // A session the rebuild cannot re-attach stays connected without video.
    void dropSession(const std::string& sessionId, const char* reason);
    // True when some session streams and the host-wide shared capture exists.
    bool streamingWithSharedCapture() const;

private:
    struct Run;
    struct Saved;

    // stop
    void stopAudio(Run& run);
    void unbindSessions(Run& run);
    void stopCaptures(Run& run);
    // re-inventory
    void reinventory(Run& run);
    // Takes a streaming session apart for the rebuild and remembers it; table lock held.
    void unbindLocked(Run& run, ViewerSession& session);
    // rebuild each session's capture
    void startCaptures(Run& run);
    void joinExistingCapture(Run& run, int display, int refs);
    void rebuildSession(Run& run, const Saved& snap);
    bool commitSession(Run& run, const Saved& snap, int captureId, int localPort, const PublicEndpoint& pub);
    // Sessions a start or switch under way bound to a capture the rebuild had stopped, rebuilt
    // once those operations are done.
    void rebuildLateSessions(Run& run);
    // announce
    void giveBackUnusedReferences(Run& run);
    void announce(Run& run);

    SessionDirectory& sessions_;
    CaptureState& capture_;
    DisplayCaptureRegistry& registry_;
    DisplayModeState& modes_;
    const Hooks hooks_;
};

}  // namespace quorvin::host
