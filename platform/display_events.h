// Display reconfiguration notifications: a callback the system raises when a display is added,
// removed or changes mode. The headless backend accepts registrations and raises nothing by
// itself; tests raise events with simulateReconfiguration.
#pragma once

#include <cstdint>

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
};

// Raised on a system thread with the display id, the change flags and the registration's user data.
using DisplayReconfigurationCallback = void (*)(uint32_t displayId, uint32_t flags, void* userData);

// 0 on success, else a platform error code. Registering the same (callback, userData) twice
// keeps one registration.
int registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData);
// Removes that registration; after it returns the callback is not running and will not run for
// it again.
void unregisterDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData);

// Tests: raises one event on every registered callback, on the calling thread.
void simulateDisplayReconfiguration(uint32_t displayId, uint32_t flags);
// Tests: how many registrations exist.
int displayReconfigurationRegistrationCount();

}  // namespace quorvin::platform
