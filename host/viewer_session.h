// The host's record of one connected viewer, the permissions a viewer is granted, and the
// plain copy of a record that leaves the session table.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/capture_engine.h"
#include "congestion/congestion_controller.h"
#include "congestion/display_grant_split.h"
#include "host/display_cadence.h"
#include "host/session_stats_poller.h"
#include "host/target_recovery.h"
#include "signaling/datachannel_manager.h"
#include "transport/media_seal.h"

namespace quorvin {

// Five flags granted to a viewer session, in this order.
struct SessionPermissions {
    bool audio = true;
    bool input = true;
    bool video = true;
    bool ft = true;  // file transfer
    bool trusted = false;

    bool operator==(const SessionPermissions&) const = default;
    // What a request settled by the server's password check gets: everything, trusted included.
    static SessionPermissions all() { return {true, true, true, true, true}; }
};

}  // namespace quorvin

// Non-atomic fields are guarded by the controller's sessions.mutex; atomics may be read anywhere.
// The record owns its peer connection, its congestion controller and its two worker threads;
// whoever removes it from the table joins those threads (outside the table lock) first.
class ViewerSession {
public:
    // A session's relay route: allocation, binding and activation through the server's relay.
    struct RelayRouteState {
        bool allocated = false;
        bool activated = false;
        bool activationPending = false;
        uint32_t transportEpoch = 0;
        uint64_t allocationId = 0;
        std::string relayHost;
        uint16_t relayPort = 0;
        int64_t directGraceDeadlineMs = 0;
        int64_t activationDeadlineMs = 0;
        // Relay route bookkeeping (host/relay_route.cpp): `transportEpoch` is the epoch the
        // state was armed for, `activationPending` an activation asked for and not refused,
        // `activated` the media going through the relay.
        bool hostBound = false;
        bool viewerBound = false;
        bool forceMode = false;
        bool autoMode = false;
        std::string relayIp;  // the resolved relay address as dotted text
        std::array<uint8_t, 16> hostToken{};
        sockaddr_in relayAddr{};
        int64_t lastViewerRebindRefreshMs = 0;

        // Back to "no relay"; done whenever the session's media target is rebuilt.
        void reset() { *this = RelayRouteState{}; }
    };

    // One secondary-display binding of the session (multi-monitor).
    struct SecondaryCapture {
        int32_t captureId = -1;
        uint8_t displayIndex = 0;
        uint8_t logicalId = 0;   // 1 to 3: the display bits of its media datagrams
        std::string targetName;  // the session id
        uint32_t prevFramesSent = 0;
        // The display's recovery, sender evidence and grant.
        quorvin::TargetRecoveryState target;
        // Stats poller and display cadence (host/session_stats_poller.cpp,
        // host/display_cadence.cpp): the display's content sampling, its sender's counters at
        // the previous summary, and the start of its own sender-pressure episode (0 = none).
        quorvin::host::TargetContentSampling contentSampling;
        quorvin::host::SenderSummaryBaselines senderBaselines;
        int64_t senderPressureSinceMs = 0;
    };

    // Presentation pressure one viewer display reported (host/congestion_feedback_intake.cpp):
    // the frame-rate cap the host settled on for the display (the viewer's suggestion or its
    // wait tier's rate), which the capture side applies until holdUntilMs, and the last refresh
    // keyframe a starved display got. Only displays the session streams have an entry.
    struct ViewerDisplayPressure {
        int64_t peakPresentWaitMs = 0;     // of the report that set the cap
        int32_t suggestedFps = 0;          // the cap, 0: none
        int64_t holdUntilMs = 0;           // the cap's end, steady ms
        int64_t lastReportMs = 0;          // when the cap was set
        std::string reason;                // the viewer's reason, printable and cut
        int64_t lastStarvedRefreshMs = 0;  // 0: none yet
    };

    ViewerSession() = default;
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    // Wakes and stops both worker threads' loops (they are joined by whoever removed the record).
    void signalWorkersToStop();
    // Joins both worker threads when joinable. Never call with sessions.mutex held.
    void joinWorkers();
    // Sends one message the viewer's session state depends on (the greeting, the media route,
    // display and stream changes) on the session's reliable "control-recovery" channel, which
    // the viewer reads as it reads "input" (see DataChannelManager::sendControlMessage for the
    // first moments before it opens), and shows it to the pipeline probe. sessions.mutex held.
    void sendControlMessage(const nlohmann::json& message);
    // The same on the unreliable "input" channel, for what must not be retransmitted (a
    // round-trip ping measures the path, not the repair).
    void sendMessage(const nlohmann::json& message);

    std::string sessionId;
    std::string viewerName, viewerCode, viewerAvatar;
    std::unique_ptr<DataChannelManager> channels;
    std::string udpTargetName;
    std::atomic<bool> streaming{false};
    int screenWidth = 1920, screenHeight = 1080;
    std::string udpTargetHost;
    uint16_t udpTargetPort = 0;
    int routeClass = 0;  // 1 candidate LAN, 2 candidate WAN, 3 confirmed LAN, 4 confirmed WAN
    uint32_t transportEpoch = 1;
    // The media key of the current transport epoch (transport/media_seal.h): drawn with the first
    // announcement of the epoch's target, sent to the viewer in "udp-endpoint", it seals what
    // the target sends and proves the viewer's punch answers. A new epoch draws a new one, so
    // nothing of an earlier route opens under it. `mediaRandom` empty: the system's generator.
    std::optional<quorvin::MediaKey> mediaKey;
    quorvin::RandomFill mediaRandom;
    const quorvin::MediaKey& mediaKeyLocked();
    // This end's sending side of the current epoch's key, shared by every target of the session
    // (its displays, audio, probe), so they never repeat a nonce.
    std::shared_ptr<quorvin::SealingKey> mediaSealingLocked();
    std::shared_ptr<quorvin::SealingKey> mediaSealing;
    // A route through the relay has a key of its own, drawn when the relay is to carry the
    // media: `mediaKeyAllocation` is the relay allocation the current key belongs to (0: the
    // direct route's). The relay's key waits in `relayKeyPending` until the viewer confirms it
    // on the control channel, so no datagram goes out under a key the viewer does not hold yet,
    // and nothing the direct route sent opens under it.
    uint64_t mediaKeyAllocation = 0;
    std::optional<quorvin::MediaKey> relayKeyPending;
    // Draws the relay route's key for `allocation` into `relayKeyPending` (the current key
    // stays in use until `adoptRelayKeyLocked`).
    const quorvin::MediaKey& drawRelayKeyLocked(uint64_t allocation);
    // The pending key becomes the current one; false when none waits for `allocation`.
    bool adoptRelayKeyLocked(uint64_t allocation);
    uint64_t relayKeyPendingAllocation = 0;
    // The viewer refused the pending key of `allocation`: it is dropped (the current key stays
    // in use), and the next move to the relay draws a fresh one. Returns how many of that
    // allocation's keys the viewer refused so far; 0 when none was pending for it.
    int dropRefusedRelayKeyLocked(uint64_t allocation);
    uint64_t relayKeyRefusedAllocation = 0;
    int relayKeyRefusals = 0;
    bool udpRouteApplied = false;
    RelayRouteState relay;
    quorvin::CongestionController congestion;

    // Last profile published to the viewer and the interface.
    std::string lastProfileName;
    int lastProfileTier = 0;
    double lastProfileMbps = 0.0;
    int lastProfileRttMs = 0;
    int64_t lastProfilePublishMs = 0;

    // Probe and round-trip state.
    std::vector<double> rttSamples;
    uint32_t rttPingsSent = 0, rttPongsReceived = 0, probesStarted = 0;
    bool viewerUdpReady = false;
    bool startupProbeScheduled = false;
    double lastProbeBurstBps = 0.0, lastProbeSustainedBps = 0.0;
    int64_t lastProbeStartMs = -1;
    // UDP route decision and bandwidth probe (host/udp_route.cpp, host/bandwidth_probe.cpp).
    // routeDecisionGeneration moves with every endpoint report, so a hole punch still running
    // for an older one ends without touching the route; while routeDecisionInFlight the
    // running punch owns the target. punchAnsweredIp:punchAnsweredPort: the endpoint whose
    // "QVHP" answer settled the current report's route, the only direct endpoint besides the
    // ICE pair's own that the stream may go to. probeGeneration moves with every probe sent; only the end of the
    // newest one clears the probe flags.
    uint64_t routeDecisionGeneration = 0;
    bool routeDecisionInFlight = false;
    std::string punchAnsweredIp;
    uint16_t punchAnsweredPort = 0;
    // The viewer's last endpoint report, kept to run its route decision again while nothing
    // answered, and how often that was done for it.
    nlohmann::json lastEndpointReport;
    int routeReruns = 0;
    // A decision of the last report is due to run again (a rerun's timer is armed), and the
    // route the server and the interface were last told ("" none yet): a report that repeats
    // the last one changes nothing while a decision owns it, and a route is told only when it
    // changes.
    bool routeRerunArmed = false;
    std::string announcedRoute;
    int probeExpectedPackets = 0;
    double probeDesignedSustainedBps = 0.0;
    uint32_t probeGeneration = 0;
    bool probeInFlight = false;
    bool probeAwaitingAnswer = false;
    // The route was keyed anew (a relay switch) while the probe ran: it stopped, and its answer
    // measures the switch, not the link, so it is dropped.
    bool probeStoppedByRekey = false;
    int probePhase = 0;
    double probeRttMs = 0.0;
    int64_t probeStartMs = 0;
    int64_t lastProbeDurationMs = 0;

    std::thread statsPollerThread;
    std::atomic<bool> statsPollerRunning{false};
    int statsPollerGeneration = 0;
    std::thread heartbeatThread;
    std::atomic<bool> heartbeatRunning{false};
    std::condition_variable heartbeatCv;
    std::mutex heartbeatMutex;

    // Poller, heartbeat and dispatcher bookkeeping.
    uint32_t prevFramesSent = 0, prevPreEncodeSkips = 0, prevNackDrains = 0;
    int64_t lastPollMs = 0, lastHeartbeatMs = 0, lastDispatchMs = 0;

    bool hasInput = false;  // plain: sessions.mutex
    std::atomic<bool> videoPaused{false};
    std::atomic<bool> audioMuted{false};
    std::atomic<bool> fileTransferEnabled{true};
    std::atomic<bool> trusted{false};

    // Session audio routing: the viewer asked for sound ("request-audio", or an unmute that gave
    // it sound) and has not asked to stop. Kept across the stream's stops and starts, so the
    // session's sender becomes an audio target whenever it exists. Plain: sessions.mutex.
    bool audioRequested = false;

    // Clipboard exchange with this viewer.
    bool clipboardEnabled = true;
    bool clipboardStateKnown = false;
    std::string lastClipboardSent;
    std::string pendingClipboardText;

    std::vector<SecondaryCapture> secondaryCaptures;
    int64_t connectedAt = 0;  // wall-clock seconds
    int displayIndex = -1;    // the session's display; kept across a stop, so a restart returns to it
    int captureId = -1;       // the shared capture the session's target lives in, -1 when none

    // Capture pipeline bookkeeping. A start or display switch runs in unlocked stretches (the
    // capture start alone may take 15 s); captureOpInFlight keeps a second one from running
    // beside it with the same target name, and captureGeneration moves on every stop request,
    // so an operation in flight that finds it moved gives back what it took instead of
    // binding a session that was meant to stop.
    bool captureOpInFlight = false;
    uint64_t captureGeneration = 0;
    // Where the signaling server saw this viewer connect from (empty when it did not say).
    std::string serverSeenAddress;

    // Cadence, recovery and keyframe state.
    int32_t cadenceFps = 0;
    int64_t lastKeyframeRequestMs = 0;
    uint32_t keyframeRequests = 0;
    // The primary display's recovery, sender evidence and grant (each secondary keeps its own).
    quorvin::TargetRecoveryState target;
    quorvin::SessionRefreshMarks refreshMarks;
    // The session grant as last applied, and the first healthy frame rate, pinned once.
    quorvin::EncoderOutput lastSessionGrant;
    uint32_t nominalFpsPin = 0;
    int64_t nominalFpsPinnedAtMs = 0;

    int lastActiveDisplayIndex = -1;
    std::unordered_map<int, quorvin::DisplayActivityState> displayActivity;
    int64_t lastPointerMoveMarkMs = 0;  // the last pointer move that marked display activity
    int64_t lastInputMs = 0, lastPointerMs = 0, lastKeyMs = 0;

    bool cursorShapeV1 = false;
    // The viewer's last "toggle-cursor": only turning it on asks for the cursor again.
    bool cursorShown = false;

    // Moves on with every removal of the session's extra displays, so a build of them that
    // finds it moved after an unlocked stretch gives back what it took instead of recording it.
    uint64_t multiMonitorGeneration = 0;
    std::map<int, uint64_t> cursorRevisionSent;  // per display: last shape revision sent

    std::map<int, ViewerDisplayPressure> displayPressure;

    // Congestion feedback intake (host/congestion_feedback_intake.cpp). A probe a decision asked
    // for while the viewer was working waits here for a quiet moment (or at most a few seconds).
    // Plain: sessions.mutex.
    struct ProbeDeferral {
        bool pending = false;
        int64_t startMs = 0;
        int64_t lastInputAgeMs = 0;
        std::string reason;
        quorvin::ProbePhase phase = quorvin::ProbePhase::Reprobe;
    };
    ProbeDeferral probeDeferral;
    // The last "display not streamed" line of presentation pressure (steady ms, 0: none).
    int64_t lastUnstreamedPressureLogMs = 0;
    // ---- end of congestion feedback intake ----

    // Session congestion wiring (host/session_congestion.cpp, host/display_capture_registry.cpp):
    // the switches the session's controller callbacks and capture notices read, copied from the
    // process's cached ones when the session is created, so one record never sees them change
    // (tests set others on the record).
    quorvin::DisplayGrantSwitches grantSwitches;
    bool recoverySingleFlight = true;
    bool recoveryProtectV2 = true;

    // Stats poller and cadence heartbeat (host/session_stats_poller.cpp). The primary target's
    // content sampling and sender baselines (each secondary keeps its own), the SYNC-SUMMARY's
    // own pre-encode-skip baseline, polls since the last summaries (kept across restarts), and
    // the previous sample of the primary sender's byte total for the measured wire rate.
    uint32_t heartbeatGeneration = 0;
    quorvin::host::TargetContentSampling contentSampling;
    quorvin::host::SenderSummaryBaselines senderBaselines;
    uint32_t syncPreEncodeSkipBaseline = 0;
    int32_t summaryTick = 0;
    bool wireSampleValid = false;
    uint64_t wirePrevBytes = 0;
    int64_t wirePrevMs = 0;

    // Display cadence (host/display_cadence.cpp): its switches (copied like grantSwitches), the
    // start of the session-wide and of the primary's own sender-pressure episode (0 = none), and
    // per display what the last application did.
    quorvin::host::DisplayCadenceSwitches cadenceSwitches = quorvin::host::displayCadenceSwitches();
    int64_t pressureSinceMs = 0;
    int64_t primarySenderPressureSinceMs = 0;
    std::unordered_map<int, quorvin::host::DisplayCadenceRecord> cadenceRecords;

    // What the two workers wait on. After their running flags, so it goes first: its end tells a
    // poller the display switch detached that this record is gone.
    quorvin::host::SessionWorkerLink workerLink{statsPollerRunning, heartbeatRunning};
};

// A plain copy of what the interface and other subsystems read of a session, taken under the
// table lock. Handed out instead of the record, which teardown may free at any moment.
struct ViewerSessionSnapshot {
    std::string sessionId;
    std::string viewerName, viewerCode, viewerAvatar;
    bool hasPeerConnection = false;
    bool streaming = false;
    int screenWidth = 0, screenHeight = 0;
    bool hasInput = false;
    bool videoPaused = false;
    bool audioMuted = false;
    bool fileTransferEnabled = true;
    bool trusted = false;
    int64_t connectedAt = 0;
    int displayIndex = -1;
    int captureId = -1;
    int routeClass = 0;
    uint32_t transportEpoch = 1;

    // The caller holds sessions.mutex.
    static ViewerSessionSnapshot of(const ViewerSession& session);
};
