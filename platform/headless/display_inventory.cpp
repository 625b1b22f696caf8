// The scripted headless display inventory; see display_inventory.h.
#include <algorithm>

#include "platform/display_events.h"
#include "platform/display_inventory.h"

namespace quorvin::platform::headless {

// Keeps a list of displays that callers edit, and announces edits through the installed
// display-events backend. add(), remove() and setMode() change the list under the mutex, let go of
// it, and then raise the event, so a handler already sees the new state. Readers get a copy, which
// later edits do not touch.
std::vector<DisplayIdentity> ScriptedDisplays::activeDisplays() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = displays_;
    // Indices are assigned on the copy, so after the first of three displays is removed the other
    // two come back as 0 and 1. The index stored in the list is not used.
    for (size_t i = 0; i < out.size(); ++i) out[i].index = static_cast<int32_t>(i);
    return out;
}

void ScriptedDisplays::set(std::vector<DisplayIdentity> displays) {
    std::lock_guard<std::mutex> lock(mutex_);
    displays_ = std::move(displays);
}

void ScriptedDisplays::add(DisplayIdentity display) {
    const uint32_t id = display.displayId;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        displays_.push_back(display);
    }
    // Raised with no lock of ours held: a callback may read the inventory again.
    displayEvents()->raise(id, kDisplayAdded);
}

void ScriptedDisplays::remove(uint32_t displayId) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(displays_.begin(), displays_.end(),
                               [displayId](const DisplayIdentity& d) { return d.displayId == displayId; });
        if (it != displays_.end()) {
            displays_.erase(it);
            removed = true;
        }
    }
    // An unknown id raises nothing. Only the first entry with the id is erased.
    if (removed) displayEvents()->raise(displayId, kDisplayRemoved);
}

void ScriptedDisplays::setMode(uint32_t displayId, int32_t width, int32_t height) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& d : displays_) {
            // The loop does not stop at a match, so entries sharing the id are all resized, with
            // one event for the call.
            if (d.displayId != displayId) continue;
            d.width = width;
            d.height = height;
            // Bounds are in points: a width of 3840 pixels at a backing scale of 2.0 becomes 1920.
            // The origin stays where it was.
            d.boundsWidth = width / d.backingScale;
            d.boundsHeight = height / d.backingScale;
            // Set on a match, not on a difference, so setting the size a display already has still
            // raises the event.
            changed = true;
        }
    }
    if (changed) displayEvents()->raise(displayId, kDisplaySetMode);
}

std::shared_ptr<DisplayInventory> makeDisplayInventory() { return std::make_shared<ScriptedDisplays>(); }

DisplayIdentity makeDisplay(uint32_t displayId, int32_t width, int32_t height, bool primary) {
    DisplayIdentity d;
    d.displayId = displayId;
    // Points equal pixels here because backingScale keeps its default of 1.0.
    d.boundsWidth = width;
    d.boundsHeight = height;
    d.width = width;
    d.height = height;
    d.primary = primary;
    return d;
}

}  // namespace quorvin::platform::headless
