// The registry of shared display captures: each display is captured at most once however many
// viewers watch it, and the registry counts the sessions bound to each capture.
#pragma once

#include <cstddef>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/capture_engine.h"
#include "platform/display_inventory.h"

namespace quorvin::host {

// Called from the capture pipeline's threads, the cursor poll and stop(). Its lock guards the
// entries and is held across a capture's start and stop; it is never taken with the session
// table's lock held (a start may take up to 15 s), and nothing under it calls back into it.
class DisplayCaptureRegistry {
public:
    // A display's shared capture and how many viewer sessions are bound to it. An entry with
    // captureId -1 holds a place for a display whose capture is not running.
    struct Entry {
        int captureId = -1;
        int displayIndex = -1;
        int refCount = 0;  // never below 0
        int width = 0;     // the display's size when the capture was started or seeded
        int height = 0;
    };
    // What an acquire handed out: a reference on the display's capture (captureId -1: none).
    struct Acquired {
        int captureId = -1;
        int displayIndex = -1;
        int width = 0;
        int height = 0;
        bool started = false;  // this acquire started the capture (rather than reusing it)
    };
    // What the registry needs of its owner: the active displays, read afresh for each acquire,
    // and the notices a capture it starts for a display raises.
    struct Hooks {
        std::function<std::vector<DisplayIdentity>()> displays;
        std::function<CaptureCallbacks(int displayIndex)> captureCallbacks;
    };

    explicit DisplayCaptureRegistry(Hooks hooks) : hooks_(std::move(hooks)) {}
    DisplayCaptureRegistry(const DisplayCaptureRegistry&) = delete;
    DisplayCaptureRegistry& operator=(const DisplayCaptureRegistry&) = delete;

    // Takes a reference on the display's shared capture, starting it when none runs.
    Acquired acquire(int displayIndex);
    // Registers a capture its caller started itself; false when the display has an entry.
    bool seed(int displayIndex, int captureId, int width, int height, int refCount);
    // Drops one reference on the display's capture `captureId`; the last one removes the entry,
    // calls `onStopping` with the capture id (registry lock held: it must not call back into
    // the registry) and stops the capture. A reference belongs to the capture it was taken on:
    // once that capture went (its last reference, or a rebuild stopped it and may have started
    // another for the display), giving it back touches nothing.
    void release(int displayIndex, int captureId, const std::function<void(int captureId)>& onStopping = {});
    // Removes the entry of a capture its caller already stopped, if it still holds that id.
    void forget(int displayIndex, int captureId);
    // Stops every running capture and empties the registry (shutdown).
    void drain();

    // The capture running for the display, or -1 (a placeholder reads as -1 too).
    int captureIdOf(int displayIndex) const;
    // A copy of the display's entry, nullopt when it has none.
    std::optional<Entry> entry(int displayIndex) const;
    size_t size() const;

private:
    const Hooks hooks_;
    mutable std::mutex mutex_;
    std::map<int, Entry> entries_;
    // Captures whose entries went (their last reference, or forget() when a rebuild stopped
    // them): a late release naming one of those gives back nothing. Any other id is the
    // caller's view of the display's capture, whose count holds its reference. The newest few
    // are kept.
    std::deque<int> retired_;
    void retireLocked(int captureId);
};

}  // namespace quorvin::host
