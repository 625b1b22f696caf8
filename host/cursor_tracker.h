// The host's remote cursor as one object: the tracking poll (every 16 ms while viewers stream),
// the sampling and classification of the system cursor, the per-display cursor state and the
// resynchronisation of one viewer. It reaches viewers only through the session directory and
// its owner only through hooks that run while the owner is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/cursor_tracking.h"
#include "host/session_directory.h"
#include "platform/display_inventory.h"

namespace quorvin::platform {
class CursorSource;
}

namespace quorvin::host {

struct CursorPollSteps;

// Called from the dispatcher's threads, the capture pipeline, the session teardown, stop() and
// its own serial queue (polls, samples, table rebuilds). The state's locks: the session-table
// lock (through the directory) guards the per-display state and every send, then sampleMutex
// guards the sample, then the family table's own lock; lifecycleMutex guards the queue and
// timer and is never held while waiting for the queue.
class CursorTracker {
public:
    // What the tracker needs of its owner. `enter` runs `work` while the owner is running (and
    // keeps it from stopping meanwhile); false, with `work` not run, once it is stopping. The
    // other hooks are called only from work `enter` runs, or by the owner itself.
    struct Hooks {
        std::function<bool(const std::function<void()>& work)> enter;
        // The active displays, read afresh.
        std::function<std::vector<DisplayIdentity>()> displays;
        // The capture showing the display: its shared capture, else a secondary one, else -1.
        // Called with the table lock released.
        std::function<int(int displayIndex)> captureShowing;
        // False once the owner is stopping: a sample in progress is dropped.
        std::function<bool()> alive;
    };

    CursorTracker(SessionDirectory& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    CursorTracker(const CursorTracker&) = delete;
    CursorTracker& operator=(const CursorTracker&) = delete;

    // Starts the 16 ms poll once; a second start while running does nothing.
    void start();
    // Stops the poll and waits for a poll or sample that is running; nothing when stopped.
    void stop();
    bool running() const { return running_.load(); }

    // The state of every display the session shows, then their committed bitmaps, to a viewer
    // that takes cursor shapes; nothing for an unknown session or one that does not.
    void resync(const std::string& sessionId, const std::string& reason);

    // One poll of the tracking timer: position, display, sample, state and sends.
    void pollOnce();
    // Asks for one sample of the system cursor; returns at once, at most one in flight.
    void requestSample(double scale);
    // The sampling itself (on the tracker's queue): reads the image when it changed and stores it.
    void sampleNow(uint64_t sequence, double scale);
    // The active display list changed (the new one is stored already).
    void onDisplayListChanged();

    CursorTrackingState& state() { return state_; }

    // True when the session's current display or one of its secondary captures is `displayIndex`.
    static bool sessionShowsDisplay(const ViewerSession& session, int displayIndex);

private:
    friend struct CursorPollSteps;

    // Table lookups; the table lock and the sample lock may be held.
    cursor_shape::CursorKind classifyKindFromSample(uint64_t hash, const std::string& name, const uint8_t* pixels,
                                                    uint32_t width, uint32_t height, uint32_t hotspotX,
                                                    uint32_t hotspotY, cursor_shape::ResizeDetail& detail) const;
    // Reads the theme's standard cursors at every display scale and swaps the table in.
    void rebuildSemanticFamilyTable();
    // Queues a rebuild of the table on the tracker's queue, run while the owner runs.
    // lifecycleMutex held, the queue made.
    void rebuildLaterLocked();
    // The desktop's cursor theme or size changed: new table, kinds forgotten, viewers resynced.
    void onAppearanceChanged();
    // The cursor is on no display: the display it was on is reported not visible once.
    void hideCursorOnLastDisplay();
    // "remote-cursor" with the state of `displayIndex` to every streaming session showing it.
    // Table lock held.
    void broadcastHiddenCursorLocked(int displayIndex);

    SessionDirectory& sessions_;
    const Hooks hooks_;
    std::atomic<bool> running_{false};
    CursorTrackingState state_;
};

}  // namespace quorvin::host
