// The host's control messages on the viewer: one table from message type to handler, run on the
// dispatch thread in arrival order. Each handler reads its fields with the checked readers (a
// member that is missing, mistyped or out of range reads as its default), updates what the host
// told (kept here), drives the stages it was given, and reports to the window and to the media
// path through its hooks, with no lock held. Texts the host chose (reasons, states, codecs,
// addresses) are made printable and bounded before they reach a log line, and every line a
// message causes, on this thread, goes under the session's line budget (one key per type):
// past it the message is still handled, its lines are held back and counted, and once a window
// ends one line says what was held back.
//
// The host decides how often its messages come, so the handlers act on change: a state message
// equal to what the host last told (a permission, the input grant, the pause, the display list
// and the active display, the extra displays, the resolution state, a refusal already told)
// raises no hook; a changed one raises exactly one. What the window was last told is forgotten
// with the connection. A display's feed state is the exception: its hook hears every one, and
// the display's own window (viewer/sub_display_feed.h) acts on it against what it shows, the
// one place that knows when the feed resumed on a frame by itself or the window came and went.
//
// Threads. handle() runs on the dispatch thread ("dcDispatchThread"), and on the calling thread
// for tests and fuzzing; the state below is atomic and read from any thread (the window, the
// render and receive threads). The hooks are fixed at construction. What the window was last
// told is the handlers' own: it is touched on the handling thread and by resetConnection(),
// under toldMutex_, a leaf never held while a hook runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "viewer/clipboard_sync.h"
#include "viewer/decode_stage.h"
#include "viewer/host_audio.h"
#include "viewer/host_displays.h"
#include "viewer/media_counters.h"
#include "viewer/media_receiver.h"
#include "viewer/remote_cursor.h"
#include "viewer/render_stage.h"
#include "viewer/viewer_commands.h"

namespace quorvin::viewer {

// One extra display of multi-monitor sharing, as the window opens a window for it.
struct SubDisplayInfo {
    int32_t displayIndex = 0;
    int32_t logicalId = 0;  // 1 to 3
    std::string name;
    int32_t width = 0;
    int32_t height = 0;
};

// What the host told, read by the window and the cursor and media stages.
struct HostState {
    std::atomic<int32_t> remoteWidth{0};
    std::atomic<int32_t> remoteHeight{0};
    std::atomic<int32_t> activeDisplayIndex{0};
    std::atomic<bool> videoPaused{false};
    std::atomic<int32_t> mainDisplayIndex{0};
    std::atomic<int32_t> profileTier{0};
    std::atomic<int32_t> profileKbps{0};
    std::atomic<int32_t> profileRttMs{0};
};

class HostMessageRouter {
public:
    using json = nlohmann::json;
    // The clock the router reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();

    // The stages the handlers drive; each outlives the router.
    struct Stages {
        MediaReceiver::Decoders& decoders;
        DecodeStage& decode;
        RenderStage& render;
        MediaCounters& media;
        HostDisplays& displays;
        ClipboardSync& clipboard;
        HostAudio& audio;
        RemoteCursor& cursor;
        ViewerChoices& choices;
    };

    // What the handlers call, fixed at construction; each is called on the handling thread.
    struct Hooks {
        // ---- the media path ----
        // The transportEpoch in use, for a "udp-endpoint" that names none.
        std::function<int64_t()> transportEpoch;
        // "udp-endpoint": the media socket's set-up; "rtt-update"; "probe-ack".
        std::function<void(const json& message)> udpEndpoint;
        // "media-key": the key of the route the host moves to.
        std::function<void(const json& message)> mediaKey;
        std::function<void(const json& message)> rttUpdate;
        std::function<void()> probeAck;
        // ---- host-bound messages ----
        // The input channel is open and something carries a message.
        std::function<bool()> hostReady;
        // A channel manager exists; the test tap is set.
        std::function<bool()> channelPresent;
        std::function<bool()> outgoingTapSet;
        // A reply on the input channel.
        std::function<void(const json& message)> sendToHost;
        // A command on its route ("input" or "control").
        std::function<void(const char* route, const json& message)> sendCommand;
        // A keyframe request for one host display (-1: primary); the hook decides whether it
        // can go out.
        std::function<void(int displayIndex, const char* reason)> requestKeyframe;
        // ---- the cursor stage ----
        // Empty the committed shapes and per-display cursor tables (the topology shifted).
        std::function<void()> clearCursorCaches;
        // Copy the active display's live cursor into the primary overlay.
        std::function<void(int activeDisplayIndex)> applyActiveDisplayCursor;
        // Ask for a native cursor refresh, naming why.
        std::function<void(const char* reason)> nativeCursorRefresh;
        // ---- the window ----
        // The host announced its encoded video; the window hears the start once per connection.
        std::function<void(int width, int height)> videoAnnounced;
        // The window's display-list slot, copied; empty when none is set.
        std::function<std::function<void(const json& message, int activeIndex)>()> displayListSlot;
        std::function<void(const std::vector<SubDisplayInfo>& displays)> subDisplays;
        std::function<void(int displayIndex, const std::string& state, const std::string& reason)> displayFeedState;
        std::function<void(bool paused)> videoPaused;
        std::function<void(const std::string& reason)> blankScreenRefused;
        std::function<void()> resolutionState;
        std::function<void(bool usable, const std::string& cause)> remoteInputUsable;
        std::function<void(bool allowed)> fileTransferAllowed;
    };

    HostMessageRouter(Stages stages, Hooks hooks, ClockSource clock);
    HostMessageRouter(const HostMessageRouter&) = delete;
    HostMessageRouter& operator=(const HostMessageRouter&) = delete;

    // Handles one host control message by its "type"; a type this viewer does not know is
    // ignored, and a handler's exception drops this message only.
    void handle(const json& message);

    // ---- what the host told ----
    HostState& state() { return state_; }
    const HostState& state() const { return state_; }
    // Whether remote input is usable now: the host user's priority has lapsed and, once the
    // host announces its permissions in one burst, the host granted input.
    bool canUseRemoteInputTools() const;
    bool fileTransferAllowed() const;

    // ---- per connection ----
    // The host's permissions are announced afresh on every connection, and separate windows
    // are asked for at most once per connection.
    void resetConnection();
    // Whether separate windows are asked for when the host has two displays or more (the
    // connection's option), and whether they have been.
    std::atomic<bool>& multiMonitorSeparate() { return multiMonitorSeparate_; }
    std::atomic<bool>& multiMonitorRequested() { return multiMonitorRequested_; }

    // Copies the active display's live cursor into the overlay and asks for a native refresh.
    void applyActiveDisplayCursorState();
    // Every display waiting for a topology keyframe that now maps to a host display leaves the
    // set and gets one "request-keyframe" with the reason "topology"; those still unmapped keep
    // waiting.
    void requestPendingTopologyKeyframes();
    // Per type, how many host messages arrived whose handlers are not wired yet.
    std::map<std::string, uint64_t> unhandledHostMessageCounts() const;

    // ---- the session's line budget ----
    // The group of the host's lines in it.
    static constexpr const char* kLogGroup = "host";
    // The budget every path the host drives writes its lines under (the dispatch queue's
    // refusals, the cursor-shape and file channels), on the process clock.
    LogRateLimiter& logBudget() { return *logBudget_; }
    // The same, for a path that may outlive this router (the peer connection's channels).
    std::shared_ptr<LogRateLimiter> sharedLogBudget() const { return logBudget_; }
    // The lines of one event of `key` on this thread, for as long as the scope lives.
    LogBudgetScope budgetLines(std::string key) { return LogBudgetScope(*logBudget_, kLogGroup, std::move(key)); }

private:
    using Handler = void (HostMessageRouter::*)(const json& message);
    static const std::unordered_map<std::string, Handler>& handlers();
    int64_t nowMs() const { return clock_().steadyMs(); }

    void noteUnwiredHostMessage(const json& message);
    // The end of a permission step: refresh the native cursor when input usability changed,
    // and tell the window when it did or the host's grant itself changed.
    void afterInputPermissionChange(bool usableBefore, bool grantChanged, const char* cause);
    void handleHostCapabilities(const json& message);
    void handleInputControl(const json& message);
    void handleHostLocalInputOverride(const json& message);
    void handleFileTransferPermission(const json& message);
    void handleRttUpdate(const json& message);
    void handleProbeAck(const json& message);
    void handleUdpEndpointMessage(const json& message);
    void handleMediaKey(const json& message);
    void handleScreenInfo(const json& message);
    void handleUseEncodedVideo(const json& message);
    void handleRttPing(const json& message);
    void handlePipelineReset(const json& message);
    void handleDisplayList(const json& message);
    void handleMultiMonitorActive(const json& message);
    void handleDisplayFeedState(const json& message);
    void handleScreenSwitched(const json& message);
    void handleViewPaused(const json& message);
    void handleBlankScreenRefused(const json& message);
    void handleClipboardSync(const json& message);
    void handleResolutionState(const json& message);
    void handleProfileInfo(const json& message);
    void handleUdpHostStats(const json& message);
    void handleAudioDevices(const json& message);
    void handleAudioStarted(const json& message);
    void handleAudioStopped(const json& message);
    void handleRemoteCursor(const json& message);
    void handleCursorStateSync(const json& message);

    const Stages stages_;
    const Hooks hooks_;
    const ClockSource clock_;
    HostState state_;

    // Host permissions mirrored from its control messages.
    std::atomic<bool> inputGranted_{true};
    std::atomic<bool> inputControlKnown_{false};
    std::atomic<int64_t> hostLocalInputUntilMs_{0};
    std::atomic<bool> fileTransferEnabled_{true};
    std::atomic<bool> fileTransferKnown_{false};
    std::atomic<bool> initialPermissionBurst_{false};

    std::atomic<bool> multiMonitorSeparate_{false};
    std::atomic<bool> multiMonitorRequested_{false};

    // What the window was last told, per state; empty: nothing yet on this connection.
    struct Told {
        std::optional<std::string> displayList;  // the displays as the window's list shows them
        std::optional<std::string> subDisplays;  // the extra displays' windows
        bool resolutionKnown = false;
        std::string blankRefusal;  // the reason of the last refusal told
    };
    // Whether `value` differs from what `slot` of the told state holds; stores it when it does.
    bool tell(std::optional<std::string> Told::*slot, const std::string& value);
    mutable std::mutex toldMutex_;
    Told told_;

    mutable std::mutex unwiredMutex_;
    std::map<std::string, uint64_t> unwiredCounts_;

    const std::shared_ptr<LogRateLimiter> logBudget_;
};

}  // namespace quorvin::viewer
