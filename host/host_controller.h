// The host side of the program: one controller per process. It registers the host with the
// signaling server, screens and approves connection requests, keeps the table of connected
// viewers with their permissions and peer connections, greets them and dispatches what they
// send, and tears sessions and itself down in a fixed order.
//
// Threads. The owner (the main view) constructs the controller, assigns the UI callbacks,
// hostName and hostAvatar, and calls init() on the main thread. Signaling handlers run on the
// signaling client's threads, session callbacks on the WebRTC library's threads, teardown and
// other long work on detached workers.
//
// Locks, in order: sessions.mutex (recursive) before the capture engine's locks, before a
// sender's lock, before a session's congestion-controller lock. The capture engine's blocking
// calls (start, stop, adding and removing targets), the display-capture registry and its lock
// (host/display_capture_registry.h), thread joins and STUN are never entered with sessions.mutex
// held: the capture pipeline drops it and finds the session again afterwards.
//
// The controller rule (one rule, for every thread): nothing ever takes sessions.mutex while
// it holds a congestion-controller lock. The controller guarantees its half: callbacks raised
// under its lock are queued and run by the raising thread only after its outermost lock is
// released, so the apply, keyframe, rate-control and profile callbacks, which take
// sessions.mutex, never run inside the controller lock, whether the entry came from the
// dispatcher (sessions.mutex already held: re-entered, same thread) or from a probe time-out,
// relay activation or any other worker (taken fresh). The host keeps its half: it holds no
// CongestionController::Lock across a call that takes sessions.mutex, and it reaches a
// controller only through its session record, found under sessions.mutex.
//
// initMutex (recursive) covers init(). The lock of the settings copy (host/host_settings.h) is
// a leaf, never held while the file is read. The registration's lock (host/registration.h) only
// guards which client is current and the restart state; it is never held while calling into
// the client. uiCallbacksMutex is a leaf: a callback is copied under it and called after it is
// released, so clearing the callbacks on the main thread never races a call in progress on an
// engine thread. Remote input's monitor
// and publish locks come before sessions.mutex (its override broadcast takes the table lock),
// so its priority monitor starts and stops with the table lock released; the injector's lock
// and its protection lock are leaves, taken under the table lock freely. The session workers
// (host/session_stats_poller.h), session audio (host/session_audio.h), the bandwidth probe
// (host/bandwidth_probe.h), the media route (host/media_route.h), the congestion wiring
// (host/session_congestion.h), the greeting (host/session_greeting.h), the session capture pipeline
// (host/session_capture_pipeline.h), the display switch (host/session_display_switch.h), the
// display-mode ownership (host/display_mode_ownership.h), the multi-monitor sharing
// (host/multi_monitor_sharing.h), the session teardown (host/session_teardown.h) and the
// approval (host/session_approval.h) have no lock of their own (the audio and the media route
// pace a viewer's requests in lanes with a leaf lock, host/peer_action_pacer.h), and the pipeline rebuild
// (host/pipeline_rebuild.h) only the display modes' restart mutex, taken before the table lock
// for a whole rebuild:
// they take the table lock through the session directory, and a worker's stop joins its thread
// with it released.
//
// Detached work (teardown workers, restart timers, staggered tasks) and the signaling client's
// handlers never hold a raw controller pointer on their own: they go through runDetached(),
// runAfter() or the handler wrapper, which hold the shared core weakly and enter it for the
// length of the call; stop() closes the core and waits for calls inside it, so none touches a
// controller that stop() or the destructor freed, whoever else still holds the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/frame_services.h"
#include "capture/capture_engine.h"
#include "congestion/congestion_types.h"
#include "filetransfer/host_file_channel.h"
#include "app/recording_report.h"
#include "host/automatic_recording.h"
#include "host/bandwidth_probe.h"
#include "host/capture_state.h"
#include "host/clipboard_relay.h"
#include "host/control_dispatcher.h"
#include "host/peer_action_pacer.h"
#include "host/controller_core.h"
#include "host/cursor_tracker.h"
#include "host/display_capture_registry.h"
#include "host/display_mode_ownership.h"
#include "host/media_route.h"
#include "host/multi_monitor_sharing.h"
#include "host/pipeline_rebuild.h"
#include "host/display_mode_state.h"
#include "host/host_settings.h"
#include "host/input_state.h"
#include "host/recording_capture.h"
#include "host/registration.h"
#include "host/remote_input.h"
#include "host/session_approval.h"
#include "host/session_audio.h"
#include "host/session_capture_pipeline.h"
#include "host/session_congestion.h"
#include "host/session_display_switch.h"
#include "host/session_greeting.h"
#include "host/session_peer_wiring.h"
#include "host/session_stats_poller.h"
#include "host/session_teardown.h"
#include "host/signaling_handlers.h"
#include "host/session_table.h"
#include "host/stream_announcement.h"
#include "host/viewer_session.h"
#include "input/input_simulator.h"
#include "media/audio_capture.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "platform/display_events.h"
#include "transport/frame_sender.h"

class SignalingClient;
class HostController;

// The process-wide host-local input deadline in steady ms (0: none): until then the host user's
// own mouse and keyboard have priority over viewers' input.
extern std::atomic<int64_t> g_hostLocalInputUntilMs;

// The installation identity the owner passes to init().
std::string GenerateDeviceId();

namespace quorvin {

// Logs the safe-baseline banner under "HOST" when the switch is on; nothing otherwise.
void logSafeBaselineBannerOnce();

}  // namespace quorvin

class HostController final : public quorvin::FrameHostController {
    // First of the members: the concerns built in the constructor hold it weakly.
    std::shared_ptr<quorvin::host::ControllerCore> core_;
    // The one budget of the log lines a viewer's messages cause, per session, whatever channel
    // they came on: the dispatcher's routes, the clipboard pieces put together, the clipboard
    // relay. Before the concerns that are handed it.
    const std::shared_ptr<quorvin::LogRateLimiter> logBudget_ = std::make_shared<quorvin::LogRateLimiter>(
        quorvin::LogRateLimiter::Budget{}, quorvin::LogRateLimiter::logUnder("Host"));

    using json = nlohmann::json;
    // A connection request waiting for approval (host/session_table.h).
    using PendingViewerInfo = quorvin::host::PendingViewerInfo;

public:
    // Sponsored content attached to a request (host/session_table.h).
    using AdData = quorvin::host::AdData;

    // ---- UI callbacks: assigned by the owner before init(), emptied by clearUiCallbacks() ----
    std::function<void(const std::string& code)> onRoomCreated;
    std::function<void(const std::string& requestId, const std::string& viewerName, const std::string& viewerCode,
                       const std::string& viewerAvatar, const AdData& ad)>
        onConnectionRequest;
    std::function<void(const std::string& requestId)> onPendingResolved;
    std::function<void(const std::string& sessionId)> onViewerConnected;
    std::function<void(const std::string& sessionId)> onViewerDisconnected;
    std::function<void(const std::string& text)> onError;
    std::function<void(const std::string& text)> onStatusChanged;
    std::function<void(const std::string& sessionId, const std::string& profileName, int tier, double mbps, int rttMs)>
        onSessionProfile;
    std::function<void(const std::string& sessionId, const std::string& route)> onConnectionRoute;
    std::function<void(const std::string& sessionId, bool input, bool videoPaused, bool audioMuted, bool fileTransfer)>
        onPermissionsChanged;
    std::function<void(const std::map<std::string, bool>& presence)> onPresenceResult;
    // How the automatic recording went: it runs, or why it does not.
    std::function<void(const quorvin::RecordingReport& report)> onRecordingReport;

    // Set by the owner before init().
    std::string hostName;
    std::string hostAvatar;

    HostController();
    ~HostController() override;
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // ---- lifecycle (owner's thread) ----
    void init(const std::string& signalingUrl, const std::string& deviceId, const std::string& proxyHost,
              uint16_t proxyPort);
    // Ordered shutdown; a second call does nothing.
    void stop() override;
    // Empties the twelve callbacks; a callback already copied by an engine thread may still
    // finish, none starts afterwards.
    void clearUiCallbacks() override;

    // ---- queries and pass-throughs (any thread) ----
    std::string roomCode() const;
    bool isConnected() const;
    // A copy taken under the table lock; nullopt for an unknown id.
    std::optional<ViewerSessionSnapshot> getSession(const std::string& sessionId) const;
    void queryPresence(const std::vector<std::string>& codes);
    void updatePassword(const std::string& passwordHash);
    void updateLanguage(const std::string& language);
    void setAllowRemoteResolutionChange(bool allow);
    // The host user changed the automatic recording's settings: while a viewer streams, the
    // run's recording is tried at once (on a worker) unless one runs already.
    void recordingSettingsChanged();

    // ---- approval, permissions and session switches ----
    void approveConnection(const std::string& requestId, const quorvin::SessionPermissions& permissions);
    void rejectConnection(const std::string& requestId);
    void transferInputControl(const std::string& sessionId);
    void toggleVideoPause(const std::string& sessionId);
    void toggleAudioMute(const std::string& sessionId);
    void toggleFileTransfer(const std::string& sessionId);

    // ---- session teardown (host/session_teardown.h) ----
    // The host user ends a session: the server is told, and the session is torn down.
    void disconnectSession(const std::string& sessionId);

private:
    size_t sessionCount() const;
    // A viewer's control message, handed to the dispatcher.
    void onSessionDataChannelMessage(const std::string& sessionId, const json& message);

    // ---- detached work ----
    // Runs `work` on a detached thread while the controller is running; false (logged) when the
    // controller is stopping or no thread could be started. Exceptions are caught and logged.
    bool runDetached(const char* what, std::function<void(HostController&)> work);
    // Runs `work` on the global queue after `delayMs` of the process clock, while the controller
    // is still running then.
    quorvin::platform::TimerHandle runAfter(int64_t delayMs, std::function<void(HostController&)> work);
    std::weak_ptr<quorvin::host::ControllerCore> weakCore() const { return core_; }

    // The route a session's media took, told to the server and the interface.
    void notifyConnectionRoute(const std::string& sessionId, const std::string& route);
    // The device code the server gave the host at registration.
    std::string currentDeviceCode() const;
    // The current signaling client (null before init and after stop). Hold the returned pointer
    // only for the call at hand: a fresh start after an outage replaces the client.
    std::shared_ptr<SignalingClient> signalingClient() const;
    // The session's file channel: the viewer's requests and its chunks.
    void onSessionFileChannelJson(const std::string& sessionId, const json& message);
    void onSessionFileChannelBinary(const std::string& sessionId, const std::vector<std::byte>& data);
    // The host user's own input takes priority over viewers' (approval starts it).
    void startHostLocalInputMonitor();

    using MediaStunServer = quorvin::host::MediaStunServer;
    // What a display-capture acquire handed out (host/display_capture_registry.h).
    using AcquiredDisplayCapture = quorvin::host::DisplayCaptureRegistry::Acquired;

    // ---- the controller's own steps: called by its member functions in host/*.cpp (and by the
    // friends below), never by the owner ----
    // The display cadence of the session applied again (host/display_cadence.h).
    void applyCadenceForSession(const std::string& sessionId, const std::string& trigger);
    // The installed platform's active displays, read afresh on every call.
    std::vector<DisplayIdentity> displayInventory() const;
    void disableSessionProtection();
    std::optional<DisplayIdentity> findDisplayByIndex(int displayIndex) const;
    static void displayReconfigurationCallback(uint32_t displayId, uint32_t flags, void* userData);
    void handleExternalDisplayChange(uint32_t displayId, uint32_t flags);
    void stopHostLocalInputMonitor();
    void publishHostLocalInputOverrideIfChanged(bool force);
    void broadcastHostLocalInputOverride(bool active, int64_t untilMs);
    // True while some session streams.
    bool isStreaming() const;
    // The session's file channel opened (its wiring calls it).
    void onSessionFileChannelOpen(const std::string& sessionId);
    // How the file service reaches the session table and each session's "file-transfer"
    // channel (host/file_service_wiring.cpp).
    quorvin::filetransfer::HostFileService::Hooks fileServiceHooks();

    friend class HostControllerTestPeer;
    friend class DisplayModesTestPeer;  // tests/host/test_display_modes_support.h
    friend class HostControllerFuzzPeer;  // fuzz/host_dispatcher.cpp
    friend class CongestionFeedbackFuzzPeer;  // fuzz/host_congestion_feedback.cpp
    friend class SessionWiringTestPeer;
    friend class CursorTrackingTestPeer;
    friend class SessionCongestionTestPeer;  // tests/host/test_session_congestion.cpp
    friend class HostControllerBenchPeer;  // bench/host_controller_bench_peer.h
    friend struct FeedbackIntake;  // the congestion feedback intake's steps, host/congestion_feedback_intake.cpp
    friend struct CurrentSignalingClient;  // the signaling handlers' check, host/host_controller.cpp

    // Copies the callback under uiCallbacksMutex and calls it outside; an empty one is skipped.
    template <class Fn, class... Args>
    void raiseUi(const Fn& slot, Args&&... args) const {
        Fn copy;
        {
            std::lock_guard<std::mutex> lock(uiCallbacksMutex);
            copy = slot;
        }
        if (copy) copy(std::forward<Args>(args)...);
    }

    // The session record of `sessionId`, or null. sessions.mutex held.
    ViewerSession* findSessionLocked(const std::string& sessionId) const;

    // Connects a new signaling client's events to the standing's handlers
    // (host/signaling_handlers.h), the peer wiring and the media route.
    void registerSignalingHandlers(SignalingClient& client);
    // How the standing's handlers reach the host's name, the refusal of a request and the
    // interface.
    quorvin::host::SignalingHandlers::Hooks signalingHandlerHooks();

    // How a joined viewer's peer connection reaches the greeting, the dispatcher, the clipboard,
    // the cursor, the file service, the teardown and the server (host/session_wiring.cpp).
    quorvin::host::SessionPeerWiring::Hooks peerWiringHooks();

    // The dispatcher's routes (host/control_handlers.cpp): one handler per message family, or the
    // concern itself where the message only passes through.
    quorvin::host::ControlDispatcher::Routes controlRoutes();
    void handleSessionInputEvent(const std::string& sessionId, const json& message);
    void handleBlockInput(const std::string& sessionId, const json& message);
    void handleBlankScreen(const std::string& sessionId, const json& message);
    void handleNack(const std::string& sessionId, const json& message);
    void handleKeyframeRequest(const std::string& sessionId, const json& message);
    void handleViewerFreezeEnter(const std::string& sessionId, const json& message);
    void handleViewerFreezeExit(const std::string& sessionId, const json& message);
    void handleClipboardState(const std::string& sessionId, const json& message);
    void handleClipboardSync(const std::string& sessionId, const json& message);
    void handleViewerCapabilities(const std::string& sessionId, const json& message);
    void handleCongestionFeedback(const std::string& sessionId, const json& message);
    void handleAudioRequest(const std::string& sessionId, const json& message);
    void handleAudioStop(const std::string& sessionId, const json& message);
    void handleToggleCursor(const std::string& sessionId, const json& message);
    void handleSwitchScreen(const std::string& sessionId, const json& message);
    // The switch itself, now or when the pacer's interval is over.
    void switchSessionDisplay(const std::string& sessionId, int displayIndex);
    // A viewer's action through its lane (pacer): run now when the lane is free, else when its
    // turn comes, from a timer. A lane whose work waits on captures runs it on displayWork, never
    // on the channel's thread; the others on the thread that finds the lane free. The lines the
    // work writes count against the session's log budget wherever it runs. `what` names the work
    // in the log should it fail.
    void pace(const std::string& sessionId, quorvin::host::PeerAction action, std::string what,
              std::function<void()> task);
    void runPaced(const std::string& sessionId, quorvin::host::PeerLane lane,
                  quorvin::host::PeerActionPacer::Decision decision);
    // The lane's work on this thread, then what follows in the lane.
    void runPacedHere(const std::string& sessionId, quorvin::host::PeerLane lane,
                      quorvin::host::PeerActionPacer::Decision decision);
    // The session's cursor state and bitmaps sent again, through its cursor lane.
    void paceCursorResync(const std::string& sessionId, const char* reason);
    void handleViewerScreen(const std::string& sessionId, const json& message);
    void handleRestoreResolution(const std::string& sessionId, const json& message);
    // "request-multimonitor" and "cancel-multimonitor": the session's newest wish, in its
    // display lane.
    void handleRequestMultiMonitor(const std::string& sessionId, const json& message);
    void handleCancelMultiMonitor(const std::string& sessionId, const json& message);
    void handlePipelineReset(const std::string& sessionId, const json& message);
    // Keyframe recovery (host/keyframe_recovery.cpp): one keyframe of the session's targets after
    // `delayMs`, spreading the keyframes of several sessions over time. Dropped when the session
    // is gone or its capture changed from `captureId` meanwhile.
    void startStaggeredKeyframe(const std::string& sessionId, int captureId, int delayMs, const std::string& reason);

    // Shared by stop() and the last session's teardown.
    void stopLocalInputMonitorNow();
    // The steps of stop(), in its order: the sessions end and are taken out of the table (their
    // records are freed by stop() last), the recording capture stops, the shared capture and
    // its secondary displays stop, the display modes are put back (host/display_mode_ownership.h).
    std::vector<std::unique_ptr<ViewerSession>> endSessionsForStop();
    void stopRecordingForStop();
    void stopSharedCaptureForStop();

    // How the session audio reaches its worker and the controller's timers, through the core.
    quorvin::host::SessionAudio::Hooks audioHooks();
    // How the cursor tracker reaches the controller: through the core, entered for the call.
    quorvin::host::CursorTracker::Hooks cursorHooks();
    // How the bandwidth probe reaches the controller's timers and the media route's checks.
    quorvin::host::SessionBandwidthProbe::Hooks probeHooks();
    // How the media route reaches the controller's timers, the signaling client, the route
    // callback and the start-up probe.
    quorvin::host::SessionMediaRoute::Hooks routeHooks();
    // How remote input reaches the session table, the displays and the capture engine.
    quorvin::host::RemoteInput::Hooks remoteInputHooks();

    // How the congestion wiring reaches the controller's core and the profile callback.
    quorvin::host::SessionCongestion::Hooks congestionHooks();
    // How the greeting reaches the interface, the clipboard watcher, the displays, the injector
    // and the capture start.
    quorvin::host::SessionGreeting::Hooks greetingHooks();

    // How the session capture pipeline reaches the display-capture registry, the displays, the
    // cursor, the session audio and workers, the probe's timer and the display-mode owner.
    quorvin::host::SessionCapturePipeline::Hooks pipelineHooks();

    // How a session's display switch reaches the registry, the capture pipeline, the session
    // audio and workers, the injector and the interface.
    quorvin::host::SessionDisplaySwitch::Hooks displaySwitchHooks();
    // How the rebuild after a display-mode change reaches the displays, input, the session
    // audio, the extra displays, the capture pipeline, the cursor and the workers.
    quorvin::host::PipelineRebuild::Hooks rebuildHooks();
    // How the approval reaches the server, the input-priority monitor, the shared capture's
    // display, the congestion wiring, remote input and the interface.
    quorvin::host::SessionApproval::Hooks approvalHooks();
    // How a session's teardown reaches the server, the detached workers, remote input, the
    // display modes, the capture pipeline and the interface.
    quorvin::host::SessionTeardown::Hooks teardownHooks();

public:
    // ---- state, grouped by concern ----

    // Guards the UI callbacks above: the owner assigns them under it.
    mutable std::mutex uiCallbacksMutex;

    // The members below are private, and stay where they stand: the order of declaration is
    // the order of construction the constructor relies on.
private:
    // Lifecycle. `alive` is cleared first by stop() and the destructor; detached work copies it
    // and checks it.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> stopped{false};
    std::recursive_mutex initMutex;

    // Sessions: the table of connected viewers, the requests waiting for approval and who holds
    // input. All under `sessions.mutex` (the table lock, first in the lock order).
    quorvin::host::SessionTable sessions;

    // Registration with the signaling server (host/registration.h): the current client (see
    // signalingClient()), the identity it registered, and the fresh start after an outage.
    quorvin::host::Registration registration;

    // The user's settings the handlers of the server's messages read, in memory, read from the
    // file again only once it changed (host/host_settings.h).
    quorvin::host::SettingsSnapshot userSettings;

    // Input (host/input_state.h): the injector of viewers' events and `remote`, which decides
    // what reaches it and runs the host user's priority monitor, input blocking and the blank
    // screen.
    quorvin::host::InputState input;

    // Capture (host/capture_state.h): the host-wide shared capture (the capture of the host's
    // current display) with its secondary displays, under sessions.mutex, and the STUN server
    // the targets' sockets ask, read-only once init() has run.
    quorvin::host::CaptureState capture;

    // The per-display registry of shared captures, under its own lock, which is never taken
    // with sessions.mutex held: an acquire may wait up to 15 s for a capture to start.
    quorvin::host::DisplayCaptureRegistry displayCaptures;

    // The recording capture, under sessions.mutex (host/recording_capture.h).
    quorvin::host::RecordingCapture recording;
    // Its start, with the host's first capture or the host user's switch
    // (host/automatic_recording.h).
    quorvin::host::AutomaticRecording automaticRecording;

    // Display modes (host/display_mode_state.h): the modes changed for a viewer, the host
    // user's policy, and the display-change registration made by init() and removed by stop().
    quorvin::host::DisplayModeState resolution;

    // Audio.
    // The one shared system-sound capture and its listening sessions (host/session_audio.h),
    // under sessions.mutex.
    // The audio worker: the capture starts a viewer's sound request needs (one may wait for the
    // sound server), one at a time, off the channel threads and the shared pool. Before the audio
    // it serves, so it goes after it; each task enters the core, so none runs past stop().
    quorvin::platform::SerialQueue audioWork{"host-audio"};
    quorvin::host::SessionAudio audio{sessions, audioHooks()};

    // The host clipboard relay (host/clipboard_relay.h): the watcher thread, the text a viewer
    // last gave the host, and the clipboard it reads and writes.
    quorvin::host::ClipboardRelay clipboard;

    // The remote cursor (host/cursor_tracker.h): the tracking poll on a 16 ms timer of its own
    // serial queue, the sampler, the per-display cursor state and the resynchronisation.
    quorvin::host::CursorTracker cursor;

    // The bandwidth probe of every session with its round-trip pings (host/bandwidth_probe.h).
    quorvin::host::SessionBandwidthProbe probe;

    // Where each session's media goes (host/media_route.h): the viewer's endpoint report, the
    // hole punch and the server relay.
    quorvin::host::SessionMediaRoute mediaRoute;

    // The congestion wiring of every session (host/session_congestion.h): the controller's
    // callbacks, the profile announcements, the capture notices and the feedback intake's
    // host-wide keyframe time.
    quorvin::host::SessionCongestion congestion;

    // The greeting of a session whose "input" channel opened (host/session_greeting.h).
    quorvin::host::SessionGreeting greeting;

    // Each session's capture start and stop (host/session_capture_pipeline.h).
    quorvin::host::SessionCapturePipeline pipeline;

    // A streaming session's move to another display (host/session_display_switch.h).
    quorvin::host::SessionDisplaySwitch displaySwitch;
    // How often, and in which order, a viewer's actions may make the host work
    // (host/peer_action_pacer.h), and the worker of the lanes whose work waits on captures
    // (display switches, resolution changes, extra displays): one at a time, off the channel
    // threads, each task entering the core, so none runs past stop().
    quorvin::host::PeerActionPacer pacer;
    quorvin::platform::SerialQueue displayWork{"host-display"};

    // Every streaming session's pipeline started over after a display-mode change
    // (host/pipeline_rebuild.h).
    quorvin::host::PipelineRebuild pipelineRebuild;

    // Which viewer owns the display modes it asked for, and their restore
    // (host/display_mode_ownership.h).
    quorvin::host::DisplayModeOwnership displayModes;

    // Each session's extra displays (host/multi_monitor_sharing.h).
    quorvin::host::MultiMonitorSharing multiMonitor;

    // The end of a session from any of its causes (host/session_teardown.h).
    quorvin::host::SessionTeardown teardown;

    // The answers to connection requests and the switches of a session card
    // (host/session_approval.h).
    quorvin::host::SessionApproval approval{sessions, audio, approvalHooks()};

    // A joined viewer's peer connection, and where the viewer's answer and candidates go
    // (host/session_peer_wiring.h).
    quorvin::host::SessionPeerWiring peerWiring{sessions, peerWiringHooks()};

    // The signaling client's own events and the server's messages about the host's standing
    // (host/signaling_handlers.h); after the teardown it hands the server's ends of sessions to.
    quorvin::host::SignalingHandlers signalingHandlers;

    // The table from a viewer's control message type to its route (host/control_dispatcher.h).
    quorvin::host::ControlDispatcher dispatcher{controlRoutes(), logBudget_};

    // The stats poller and cadence heartbeat of every streaming session
    // (host/session_stats_poller.h); their threads live in the session records.
    quorvin::host::SessionWorkers workers;

    // Listings, downloads and uploads of every session (filetransfer/host_file_channel.h).
    // Last: its workers reach the table and are joined by stop() and before anything above is
    // destroyed.
    quorvin::filetransfer::HostFileService files{fileServiceHooks()};
};
