// Display reconfiguration notifications: a callback the system raises when a display is added,
// removed or changes mode. Every backend keeps the same registration table
// (DisplayEventRegistry); what differs is the source that raises events into it. The headless
// backend has no source; tests raise events with simulateDisplayReconfiguration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvin::platform {

// Change flags of one reconfiguration event.
enum DisplayChangeFlags : uint32_t {
    kDisplayBeginConfiguration = 1u << 0,
    kDisplayMoved = 1u << 1,
    kDisplaySetMain = 1u << 2,
    kDisplaySetMode = 1u << 3,
    kDisplayAdded = 1u << 4,
    kDisplayRemoved = 1u << 5,
    kDisplayEnabled = 1u << 8,
    kDisplayDisabled = 1u << 9,
    // The desktop's shape changed: a display was added, removed, moved or resized.
    kDisplayDesktopShapeChanged = 1u << 12,
};

// Raised on a system thread with the display id, the change flags and the registration's user data.
using DisplayReconfigurationCallback = void (*)(uint32_t displayId, uint32_t flags, void* userData);

class DisplayEvents {
public:
    virtual ~DisplayEvents() = default;
    // 0 on success, else a platform error code. Registering the same (callback, userData) twice
    // keeps one registration.
    virtual int registerCallback(DisplayReconfigurationCallback callback, void* userData) = 0;
    // Removes that registration; after it returns the callback is not running and will not run
    // for it again.
    virtual void unregisterCallback(DisplayReconfigurationCallback callback, void* userData) = 0;
    // Raises one event on every registered callback, on the calling thread.
    virtual void raise(uint32_t displayId, uint32_t flags) = 0;
    virtual int registrationCount() const = 0;
    // Returns once the events of every change made before the call have been raised (bounded:
    // a source that cannot tell gives up after a few seconds), so a caller that made a change
    // itself can recognise its own events. Sources that raise on the changing thread have
    // nothing to wait for.
    virtual void drain() {}
    // Where events come from, for log lines ("headless", "X11").
    virtual const char* sourceName() const = 0;
};

// The registration table every backend shares.
class DisplayEventRegistry : public DisplayEvents {
public:
    int registerCallback(DisplayReconfigurationCallback callback, void* userData) override;
    void unregisterCallback(DisplayReconfigurationCallback callback, void* userData) override;
    void raise(uint32_t displayId, uint32_t flags) override;
    int registrationCount() const override;

private:
    // Held while events are raised, so unregistering waits for a callback in progress.
    mutable std::recursive_mutex mutex_;
    std::vector<std::pair<DisplayReconfigurationCallback, void*>> entries_;
};

// The installed backend; the headless one until something else is installed. A caller that
// registers keeps this pointer and unregisters on the same object.
std::shared_ptr<DisplayEvents> displayEvents();
// Null restores the headless backend.
void installDisplayEvents(std::shared_ptr<DisplayEvents> backend);

namespace headless {
std::shared_ptr<DisplayEvents> makeDisplayEvents();
}  // namespace headless

// On the installed backend.
int registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData);
void unregisterDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData);
// Tests: raises one event on every callback registered with the installed backend, on the
// calling thread.
void simulateDisplayReconfiguration(uint32_t displayId, uint32_t flags);
// Tests: how many registrations the installed backend holds.
int displayReconfigurationRegistrationCount();

}  // namespace quorvin::platform
