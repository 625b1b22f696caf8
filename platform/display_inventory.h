// The host's active displays as the capture engine and the host session code see them.
// Linux: RandR monitors of the X screen (a screen without RandR 1.5 monitors is one display).
// Headless: a scripted list (tests add and remove displays, which also raises the matching
// display-reconfiguration events on the installed display-events backend).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// One active display of the host's display inventory.
struct DisplayIdentity {
    int32_t index = 0;  // position in the active-display order, from 0 (the primary display first)
    uint32_t displayId = 0;
    double boundsX = 0.0, boundsY = 0.0, boundsWidth = 0.0, boundsHeight = 0.0;  // points
    int32_t width = 0, height = 0;  // current mode in pixels
    bool primary = false;
    double backingScale = 1.0;
};

namespace quorvin::platform {

class DisplayInventory {
public:
    virtual ~DisplayInventory() = default;
    // Taken fresh on each call; `index` runs 0, 1, 2 … in the returned order. Empty: none.
    virtual std::vector<DisplayIdentity> activeDisplays() = 0;
    // For log lines ("headless", "X11").
    virtual const char* sourceName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<DisplayInventory> displayInventory();
// Null restores the headless backend.
void installDisplayInventory(std::shared_ptr<DisplayInventory> backend);

namespace headless {

// A scripted inventory. Indices are reassigned in list order on every change.
class ScriptedDisplays final : public DisplayInventory {
public:
    std::vector<DisplayIdentity> activeDisplays() override;
    const char* sourceName() const override { return "headless"; }

    // Replaces the whole list; raises nothing.
    void set(std::vector<DisplayIdentity> displays);
    // Appends a display and raises an "added" event for its id.
    void add(DisplayIdentity display);
    // Removes the display with that id (if any) and raises a "removed" event for it.
    void remove(uint32_t displayId);
    // Changes one display's pixel size and raises a "set mode" event for it.
    void setMode(uint32_t displayId, int32_t width, int32_t height);

private:
    mutable std::mutex mutex_;
    std::vector<DisplayIdentity> displays_;
};

// The default: no display at all until a test scripts some.
std::shared_ptr<DisplayInventory> makeDisplayInventory();

// A primary display of that size at the origin, for tests.
DisplayIdentity makeDisplay(uint32_t displayId, int32_t width, int32_t height, bool primary = true);

}  // namespace headless
}  // namespace quorvin::platform
