// How often, and in which order, a viewer's messages may make the host work. A viewer may send
// any request as fast as its link carries it, and each one the host acted on at once would
// restart the sound capture, punch holes, rebuild a stream, start and stop captures, send the
// cursor's bitmaps again, grab and let go of the host's input or switch its monitors off and on.
// Every such action goes through this one type, and every kind of it is listed below with the
// lane it takes, so a new handler names its kind here and cannot forget the pacing.
//
// A lane (of a session, or of the host for what the host has only once) runs one piece of work
// at a time, the next no sooner than the lane's interval after the previous one ended (work
// slower than the interval still leaves the interval free). Of the requests that wait, one per
// kind: a newer one replaces the waiting one of its kind (which is dropped and counted), so the
// state a flood ends in is the one its last request asked for, and the work it costs is bounded
// by the time it lasts, not by its length. A trailing kind (a report of state) costs no interval
// and paces nothing: it waits behind everything asked before it, and a newer one goes behind
// everything asked before the newer one.
//
// Pure bookkeeping, time passed in; the caller runs the work (submit() and resume() run it on
// the calling thread and arm the lane's timer through the driver; offer(), finished() and
// takeDue() leave where it runs to the caller). Thread-safe: its lock is a leaf, never held
// while work runs or the driver is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin::host {

// The lanes. Kinds of one lane wait behind each other; lanes never wait for one another.
enum class PeerLane : uint8_t {
    Audio,             // the session's sound on or off
    MediaEndpoint,     // the viewer's media endpoint reports
    MediaViewerReady,  // the viewer's readiness for direct media
    MediaReady,        // the server's word that the media route is ready
    Display,           // the session's stream rebuilds: captures started, stopped, moved
    Cursor,            // the session's cursor state and bitmaps sent again
    InputBlock,        // the host's input grabbed or let go (host-wide)
    ScreenBlank,       // the host's monitors' power (host-wide)
};

// The kinds of peer-driven action, each in its lane.
enum class PeerAction : uint8_t {
    AudioListen,       // "request-audio" / "stop-audio"
    MediaEndpoint,     // "udp-endpoint" / "udp-endpoint-ack"
    MediaViewerReady,  // "udp-viewer-ready"
    MediaReady,        // "udp-ready"
    DisplaySwitch,     // "switch-screen"
    Resolution,        // "viewer-screen" asking for a match, "restore-resolution"
    MultiMonitor,      // "request-multimonitor" / "cancel-multimonitor": the newest wish
    ResolutionReport,  // "viewer-screen" asking for nothing: the state the rebuilds ahead left
    CursorResync,      // "toggle-cursor" on, cursor shapes turned on, extra displays cancelled
    InputBlock,        // "block-input"
    ScreenBlank,       // "blank-screen"
};

struct PeerLaneTraits {
    const char* name;
    int64_t intervalMs;
    bool hostWide;   // one lane for the host, whichever session asks
    bool onWorker;   // the work waits on captures: its owner never runs it on a channel thread
};

struct PeerActionTraits {
    const char* name;  // the log budget's key for the lines the work writes
    PeerLane lane;
    bool trailing;  // no interval of its own, and a newer one goes to the back
};

// Long enough that a flood costs at most four rebuilds, restarts or set-up changes a second,
// short enough that a user clicking through displays or switching sound sees each one.
inline constexpr int64_t kPeerActionSpacingMs = 250;
// The host's input and monitors change at most twice a second: a grab taken and let go or a
// monitor's power cycled faster than that would only make the host user's desktop flicker.
inline constexpr int64_t kHostProtectionSpacingMs = 500;
// The cursor's state and bitmaps (up to four 512x512 images a display) go out again at most
// this often per session.
inline constexpr int64_t kCursorResyncSpacingMs = 200;

constexpr PeerLaneTraits laneTraits(PeerLane lane) {
    switch (lane) {
        case PeerLane::Audio: return {"audio", kPeerActionSpacingMs, false, false};
        case PeerLane::MediaEndpoint: return {"media-endpoint", kPeerActionSpacingMs, false, false};
        case PeerLane::MediaViewerReady: return {"media-viewer-ready", kPeerActionSpacingMs, false, false};
        case PeerLane::MediaReady: return {"media-ready", kPeerActionSpacingMs, false, false};
        case PeerLane::Display: return {"display", kPeerActionSpacingMs, false, true};
        case PeerLane::Cursor: return {"cursor", kCursorResyncSpacingMs, false, false};
        case PeerLane::InputBlock: return {"input-block", kHostProtectionSpacingMs, true, false};
        case PeerLane::ScreenBlank: return {"screen-blank", kHostProtectionSpacingMs, true, false};
    }
    return {"?", kPeerActionSpacingMs, false, false};
}

constexpr PeerActionTraits actionTraits(PeerAction action) {
    switch (action) {
        case PeerAction::AudioListen: return {"audio", PeerLane::Audio, false};
        case PeerAction::MediaEndpoint: return {"udp-endpoint", PeerLane::MediaEndpoint, false};
        case PeerAction::MediaViewerReady: return {"udp-viewer-ready", PeerLane::MediaViewerReady, false};
        case PeerAction::MediaReady: return {"udp-ready", PeerLane::MediaReady, false};
        case PeerAction::DisplaySwitch: return {"display-switch", PeerLane::Display, false};
        case PeerAction::Resolution: return {"resolution", PeerLane::Display, false};
        case PeerAction::MultiMonitor: return {"multi-monitor", PeerLane::Display, false};
        case PeerAction::ResolutionReport: return {"resolution-report", PeerLane::Display, true};
        case PeerAction::CursorResync: return {"cursor-resync", PeerLane::Cursor, false};
        case PeerAction::InputBlock: return {"block-input", PeerLane::InputBlock, false};
        case PeerAction::ScreenBlank: return {"blank-screen", PeerLane::ScreenBlank, false};
    }
    return {"?", PeerLane::Audio, false};
}

class PeerActionPacer {
public:
    using Task = std::function<void()>;

    struct Decision {
        Task runNow;  // the lane was free: run this now, then finished()
        PeerAction action = PeerAction::AudioListen;  // what runNow is
        std::string what;                     // what runNow is, as offered (for the log)
        std::optional<int64_t> scheduleInMs;  // call takeDue() after this long (once)
    };

    // What submit() and resume() need of their owner: the time, and a timer.
    struct Driver {
        std::function<int64_t()> nowMs;
        // Calls `work` once after `delayMs`, while the owner still runs then (else never).
        std::function<void(int64_t delayMs, Task work)> after;
    };

    PeerActionPacer() = default;
    PeerActionPacer(const PeerActionPacer&) = delete;
    PeerActionPacer& operator=(const PeerActionPacer&) = delete;

    // A request of the session for its action's lane: it runs now (the lane is the caller's
    // until finished()), or waits in the lane's order, taking the place of a waiting request of
    // its kind. `what` names the task in the decision that runs it.
    Decision offer(const std::string& sessionId, PeerAction action, Task task, int64_t nowMs, std::string what = {});
    // The work the lane ran (from offer or takeDue) ended at `nowMs`; what waits next is due a
    // whole interval later (none after a trailing kind).
    Decision finished(const std::string& sessionId, PeerLane lane, int64_t nowMs);
    // The lane's timer fired: the first waiting request when its time has come (the lane is then
    // the caller's until finished()); otherwise nothing, and maybe a new timer.
    Decision takeDue(const std::string& sessionId, PeerLane lane, int64_t nowMs);

    // offer() and what follows from it: the work runs on this thread when the lane is free, and
    // the lane's timer, when one is due, calls resume(). What the work throws frees the lane
    // and is thrown on.
    void submit(const std::string& sessionId, PeerAction action, Task task, const Driver& driver);
    // The lane's timer fired (the driver's `after` calls it).
    void resume(const std::string& sessionId, PeerLane lane, const Driver& driver);

    // Nothing runs in the session's lane and nothing waits there.
    bool idle(const std::string& sessionId, PeerLane lane) const;
    // Lanes with a record: one idle past its interval is forgotten at the next offer, so lanes
    // of ended sessions leave nothing behind.
    size_t laneCount() const;
    // Requests replaced by a newer one before they ran.
    uint64_t replaced() const;
    // Pieces of work of that kind handed out to run (at once or from a timer).
    uint64_t ran(PeerAction action) const;

private:
    struct Waiting {
        PeerAction action;
        Task task;
        std::string what;
    };
    struct Lane {
        bool running = false;
        bool runningPaces = false;         // what runs paces the next (its end starts the interval)
        PeerAction runningAction = PeerAction::AudioListen;
        std::optional<int64_t> lastEndMs;  // end of the last pacing work; none: never ran any
        std::vector<Waiting> waiting;      // in the lane's order, one per kind
        bool timerArmed = false;
    };
    using Key = std::pair<std::string, PeerLane>;
    static Key keyFor(const std::string& sessionId, PeerLane lane);
    // The session's lane of that kind, or null when it has none yet. Caller holds mutex_.
    Lane* findLocked(const std::string& sessionId, PeerLane which);
    // When the lane's next request of that kind may start.
    static int64_t dueAtMs(const Lane& lane, PeerLane which, PeerAction action, int64_t nowMs);
    Decision runLocked(Lane& lane, PeerAction action, Task task, std::string what);
    // Arms the lane's timer when something waits and nothing runs or is armed.
    static Decision armLocked(Lane& lane, PeerLane which, int64_t nowMs);
    // Runs what the decision says and what follows from it, then arms the timer if one is due.
    void drive(const std::string& sessionId, PeerLane lane, Decision decision, const Driver& driver);

    mutable std::mutex mutex_;
    std::map<Key, Lane> lanes_;
    uint64_t replaced_ = 0;
    std::map<PeerAction, uint64_t> ran_;
};

}  // namespace quorvin::host
