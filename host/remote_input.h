// Remote input on the host: which viewer events may reach the desktop (the session's input
// permission, the host user's priority, the guard of our own windows, the target display's
// geometry), where they land, the "not-allowed" cursor hint for a refused pointer, the capture
// burst that follows input, the monitor of the host user's own input, and the host-wide input
// blocking and blank screen a viewer may ask for.
//
// The decisions are free functions and small classes over the process clock (base/clock.h),
// so they run on the manual clock in tests; RemoteInput carries them out. The controller owns one
// RemoteInput and reaches its sessions through the hooks, each of which takes the session-table
// lock itself; RemoteInput never holds a lock of its own while calling a hook, except that the
// override broadcast runs under the publish lock (so a stop waits for a broadcast in flight).
// Hence no RemoteInput call may be made with the session-table lock held.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log_rate_limiter.h"
#include "capture/capture_engine.h"
#include "input/input_event.h"
#include "input/input_simulator.h"
#include "platform/display_inventory.h"
#include "platform/dispatch.h"
#include "platform/local_input_monitor.h"

namespace quorvin {

// Marks `requestedDisplay` (when 0 or more; else the last active display when 0 or more; else
// the primary display when above 0; else 0) active for `holdMs` from now, with `reason` (static
// text), and makes it the last active display. True when the last active display changed.
bool markDisplayActivity(std::unordered_map<int, DisplayActivityState>& activity, int& lastActiveDisplayIndex,
                         int requestedDisplay, int primaryDisplayIndex, int64_t holdMs, const char* reason);
// The same with "now" given (steady ms).
bool markDisplayActivityAt(std::unordered_map<int, DisplayActivityState>& activity, int& lastActiveDisplayIndex,
                           int requestedDisplay, int primaryDisplayIndex, int64_t holdMs, const char* reason,
                           int64_t nowMs);

// The capture burst after input, in ms: QUORVIN_INPUT_BURST_MS read once per process.
int envInputBurstMs();

}  // namespace quorvin

namespace quorvin::host {

// How long input keeps a display marked active (its frame rate up).
inline constexpr int64_t kDisplayActivityHoldMs = 2500;
// Pointer moves on the active display closer together than this mark nothing new: moves come
// at the viewer's event rate, and a burst is already running.
inline constexpr int64_t kPointerMoveCoalesceMs = 50;
// At most one "not-allowed" cursor hint per session this often: about two frames at 60 Hz,
// often enough for the cursor to follow, rare enough not to flood the channel on a drag.
inline constexpr int64_t kNotAllowedHintIntervalMs = 33;
// Drop lines of one kind go out at most this often.
inline constexpr int64_t kInputLogIntervalMs = 1001;
// The priority monitor looks at the deadline this often, so a viewer learns within 50 ms that
// the host user's hold ran out.
inline constexpr int64_t kPriorityPublishIntervalMs = 50;
// An active hold is published again once the deadline has moved this far past the last one.
inline constexpr int64_t kOverrideRefreshMs = 500;
// Pointer jitter below this Manhattan distance from the last position is not activity.
inline constexpr int kLocalJitterPoints = 3;

// QUORVIN_INPUT_BURST_MS as text: unset or empty 220; else its leading integer, at most 5000,
// 0 for values of 0 or less and for text that is not a number.
int inputBurstMsFrom(const char* value);
// QUORVIN_HOST_LOCAL_INPUT_HOLD_MS as text: unset 1500; else its leading integer (text that is
// not a number reads as 0) limited to 500..10000.
int64_t localInputHoldMsFrom(const char* value);
// The same for the environment, read afresh on each call.
int64_t localInputHoldMsNow();

// ---- admission --------------------------------------------------------------------------------

enum class InputVerdict : uint8_t {
    Inject,
    NoSession,         // not in the table: silent drop
    NoPermission,      // the session has no input permission: silent drop
    HostUserPriority,  // the host user holds input
    KeyboardGuard,     // one of our windows has the keyboard focus
    MouseGuard,        // the point is on one of our windows
    NoGeometry,        // an untrusted pointer event for a display we cannot place
};
const char* inputVerdictName(InputVerdict verdict);

struct AdmissionFacts {
    input::InputEventType type = input::InputEventType::MouseMove;
    bool sessionFound = false;
    bool hasInput = false;
    bool trusted = false;
    bool prioritySwitchOn = true;
    int64_t nowMs = 0;
    int64_t hostDeadlineMs = 0;  // 0: none
    bool geometryKnown = false;  // the pointer's display is in the inventory with a size
    // The event lets go of a button or key this session itself holds down on the host.
    bool releasesHeld = false;
};

// The guard, asked only when the decision needs it.
struct GuardQueries {
    std::function<bool()> allowKeyboard;
    std::function<int()> decideMouse;  // HostGuiGuard::decideMouse result
};

struct AdmissionDecision {
    InputVerdict verdict = InputVerdict::Inject;
    int guardDecision = 0;  // the mouse decision when it was asked
    bool guardAsked = false;
    // A release some gate refused, let through all the same: it goes out where the pointer is,
    // without moving it.
    bool releaseInPlace = false;
};

bool hostUserHasPriority(bool switchOn, int64_t nowMs, int64_t deadlineMs);
// In this order: session, permission, the host user's priority; a trusted session then passes;
// keys ask the keyboard guard; pointer events need a known display, then the mouse guard.
// A release of what the session itself holds down passes whatever these say (in place when
// one of them refused it): refused, the key or button would stay down on the host.
AdmissionDecision decideAdmission(const AdmissionFacts& facts, const GuardQueries& guard);

// Where the guard judges a pointer event: the normalised position on `target` (clamped to the
// display first), else the legacy "x" and "y".
struct GuardPoint {
    int32_t x = 0, y = 0;
};
GuardPoint guardPointFor(const input::InputEvent& event, const input::TargetGeometry& target);
// "click", and a press or release of button 0.
bool isPrimaryButtonEvent(const input::InputEvent& event);
// A refused pointer on our windows is answered with the hint when it has a normalised position.
bool wantsNotAllowedHint(const input::InputEvent& event, int guardDecision);

// ---- throttles and the hint ---------------------------------------------------------------------

// Passes once per interval. Thread-safe.
class IntervalGate {
public:
    explicit IntervalGate(int64_t intervalMs) : intervalMs_(intervalMs) {}
    bool pass(int64_t nowMs);

private:
    const int64_t intervalMs_;
    std::mutex mutex_;
    int64_t lastMs_ = 0;
    bool passed_ = false;
};

// Per session at most one hint each kNotAllowedHintIntervalMs, and the revision counter the
// hints carry. Thread-safe.
class NotAllowedHints {
public:
    bool admit(const std::string& sessionId, int64_t nowMs);
    uint64_t nextRevision() { return revision_.fetch_add(1) + 1; }
    void forget(const std::string& sessionId);

private:
    std::mutex mutex_;
    std::map<std::string, int64_t> lastMs_;
    std::atomic<uint64_t> revision_{0};
};

// {"type": "remote-cursor", "x", "y" (on the frame, from the clamped position), "visible": true,
//  "displayIndex", "shapeRevision": 0, "cursorKind": "not-allowed", "cursorKindRevision"}.
nlohmann::json notAllowedCursorMessage(int frameWidth, int frameHeight, const input::InputEvent& event,
                                       int displayIndex, uint64_t revision);

// Why blank-screen was refused, as the viewer reads it: the display server cannot turn its
// screens off at all, or it refused to when asked.
inline constexpr const char* kBlankRefusedUnsupported = "unsupported";
inline constexpr const char* kBlankRefusedFailed = "failed";
// {"type": "blank-screen-refused", "reason"}: the answer to a "blank-screen" {"enable": true}
// that left the screens as they were.
nlohmann::json blankScreenRefusedMessage(const char* reason);

// ---- activity bookkeeping -----------------------------------------------------------------------

// A session's capture targets, as the burst needs them.
struct SessionTargets {
    int displayIndex = -1;  // the session's primary display
    int captureId = -1;     // its primary target's capture, -1 when not streaming
    std::string primaryTargetId;
    struct Secondary {
        int captureId = -1;
        int displayIndex = 0;
        std::string targetId;
    };
    std::vector<Secondary> secondaries;
};

// The session's bookkeeping the plan reads and writes (session-table lock held by the caller).
struct SessionActivityRefs {
    std::unordered_map<int, DisplayActivityState>& displays;
    int& lastActiveDisplayIndex;
    int64_t& lastPointerMoveMarkMs;
};

struct ActivityPlan {
    bool coalesced = false;        // a move within the hold: nothing to do
    bool activityChanged = false;  // the active display changed or was not active: new cadence
    std::vector<int> burstCaptureIds;
    std::vector<std::pair<int, std::string>> scrollTargets;  // capture id, target id
};

const char* activityReason(input::InputEventType type);
// What input on `requestedDisplay` (-1: not named) does to the session's activity and which
// capture targets it bursts.
ActivityPlan planInputActivity(input::InputEventType type, int requestedDisplay, const SessionTargets& targets,
                               SessionActivityRefs activity, int64_t nowMs);

// ---- the host user's priority ---------------------------------------------------------------------

// Whether a raw local event is the host user's activity, and the deadline it sets.
class HostUserActivity {
public:
    // The new deadline when `event` counts; nullopt otherwise. Remembers the pointer position of
    // every move of the user, counted or not.
    std::optional<int64_t> onLocalEvent(const platform::LocalInputEvent& event, bool switchOn, int64_t holdMs,
                                        int64_t nowMs);

private:
    int32_t lastX_ = INT32_MIN, lastY_ = INT32_MIN;
};

struct OverridePublication {
    bool active = false;
    int64_t untilMs = 0;
    bool operator==(const OverridePublication&) const = default;
};

// What to tell the viewers of the host user's priority, and when.
class OverridePublisher {
public:
    // A publication when the state changed, an active deadline moved kOverrideRefreshMs past the
    // last one published, or `force`.
    std::optional<OverridePublication> step(bool switchOn, int64_t deadlineMs, int64_t nowMs, bool force);
    // The state as it stands, taken as published (the last message of a monitor run).
    OverridePublication settle(bool switchOn, int64_t deadlineMs, int64_t nowMs);
    void reset();

private:
    bool active_ = false;
    int64_t publishedUntilMs_ = 0;
};

// ---- RemoteInput ----------------------------------------------------------------------------------

class RemoteInput {
public:
    // What admission reads of a session (session-table lock taken by the hook).
    struct SessionFacts {
        bool hasInput = false;
        bool trusted = false;
        int displayIndex = -1;  // the session's display, -1 when none
    };
    // Every hook takes the session-table lock itself as needed and is called with no lock of
    // RemoteInput held (the override broadcast excepted, see above). Empty hooks are skipped.
    struct Hooks {
        std::function<std::optional<SessionFacts>(const std::string& sessionId)> sessionFacts;
        std::function<std::vector<DisplayIdentity>()> displays;
        // Where an event without "displayIndex" goes when the session has no display.
        std::function<int()> currentDisplayIndex;
        std::function<int(const std::string& sessionId)> sessionCaptureId;  // -1 when none
        std::function<std::pair<int, int>(int captureId)> frameSize;
        std::function<void(const std::string& sessionId, const nlohmann::json& message)> send;
        // Runs planInputActivity on the session's record under the table lock (and stamps the
        // session congestion controller's last-input time); nullopt when the session is gone.
        std::function<std::optional<ActivityPlan>(const std::string& sessionId, input::InputEventType type,
                                                  int requestedDisplay)>
            planActivity;
        std::function<void(int captureId, uint32_t burstMs)> setInputBurst;
        std::function<void(int captureId, const std::string& targetId)> setScrollIntent;
        std::function<void(const std::string& sessionId, const std::string& trigger)> applyCadence;
        // "host-local-input-override" to every session.
        std::function<void(bool active, int64_t untilMs)> broadcastOverride;
        // The guard; HostGuiGuard::shared() when empty.
        std::function<bool()> allowKeyboard;
        std::function<int(int x, int y, bool leftClick)> decideMouse;
        // The host's budget of the lines a viewer's messages cause (group: the session), for
        // the lines its blocking and blanking write later on the main queue; null writes them
        // unbudgeted. Held by the posted work, so it outlives the controller if it must.
        std::shared_ptr<LogRateLimiter> logBudget;
    };

    // `hostDeadlineMs` is the process-wide host-local input deadline the greeting also reads.
    // The priority monitor's publish step runs on `tickQueue` (the global queue when null).
    RemoteInput(input::InputSimulator& injector, std::atomic<int64_t>& hostDeadlineMs, Hooks hooks,
                const platform::Queue* tickQueue = nullptr);
    // Stops the priority monitor.
    ~RemoteInput();
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // One of the eight input events, from a session's channel thread. Returns the verdict
    // (Inject also for events that were admitted but carry nothing to inject); nullopt when the
    // message is no readable input event.
    std::optional<InputVerdict> handleInputEvent(const std::string& sessionId, const nlohmann::json& message);

    // "block-input" and "blank-screen" {enable}. Both are host-wide and take effect in the order
    // the requests arrive: the blocker is made and removed on the main queue, the screens'
    // power is set at once (the server is asked under RemoteInput's innermost lock). Switching
    // blocking on needs a session with input; switching blanking on a session with input or
    // trust; switching either off, any caller. Blanking turns the screens off through their
    // power control, which leaves the captured picture alone; where the display server has
    // none, or refuses, the screens stay as they are and the session is answered
    // "blank-screen-refused". Blanking ends with liftProtection() or with this object.
    void handleBlockInput(const std::string& sessionId, bool enable);
    void handleBlankScreen(const std::string& sessionId, bool enable);
    // Both off (the last session left, or the host stops).
    void liftProtection();
    bool inputBlocked() const;
    bool screenBlanked() const;

    // Releases what the session holds down and forgets its hint state.
    void sessionEnded(const std::string& sessionId);
    // What viewers hold down is also released when the host user's priority starts (for every
    // session) and when the keyboard guard refuses a session's key (for that session): the
    // releases may be refused by the same gates a moment later, and a key or button left down
    // would go on acting on what the host user does.
    // The session lost input permission (or the input went to another session): releases what
    // it holds down.
    void inputWithdrawn(const std::string& sessionId);
    // The displays changed: the next pointer event reads the inventory again.
    void invalidateGeometry();

    // The host user's priority monitor, from the first session until the last one leaves.
    // Start and stop are serialised by their own lock and may come from any threads; never
    // call them with the session-table lock held (stop waits for a broadcast in flight).
    void startPriorityMonitor();
    void stopPriorityMonitor();
    bool priorityMonitorRunning() const;
    // The publish step: broadcasts when the host user's priority changed (or `force`).
    void publishOverrideIfChanged(bool force);

private:
    struct Core;
    std::shared_ptr<Core> core_;
    const platform::Queue* tickQueue_;

    // The monitor's lifecycle: the backend started, the publish timer.
    mutable std::mutex monitorMutex_;
    bool monitorRunning_ = false;
    bool monitorWatching_ = false;  // the backend started (false: it could not)
    std::shared_ptr<platform::LocalInputMonitor> monitor_;
    platform::RepeatingTimer publishTimer_;
};

}  // namespace quorvin::host
