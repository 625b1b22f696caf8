// The display-events registration table and the installed backend; see display_events.h.
#include "platform/display_events.h"

#include <algorithm>

#include "platform/backend_slot.h"

namespace quorvin::platform {

int DisplayEventRegistry::registerCallback(DisplayReconfigurationCallback callback, void* userData) {
    // Null is refused here, so raise() can call every entry without a check.
    if (!callback) return -1;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto entry = std::make_pair(callback, userData);
    // The pair is the key: one callback with two different userData values makes two entries and
    // runs twice per event.
    if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(entry);
    return 0;
}

void DisplayEventRegistry::unregisterCallback(DisplayReconfigurationCallback callback, void* userData) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Remaining entries keep their registration order; a pair that was never registered erases
    // nothing.
    entries_.erase(std::remove(entries_.begin(), entries_.end(), std::make_pair(callback, userData)), entries_.end());
}

void DisplayEventRegistry::raise(uint32_t displayId, uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A callback may register or unregister on this thread, since the mutex is recursive;
    // iterating a copy keeps the loop valid when entries_ changes. An entry added meanwhile first
    // sees the next event.
    const auto entries = entries_;
    for (const auto& [callback, userData] : entries) callback(displayId, flags, userData);
}

int DisplayEventRegistry::registrationCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

namespace {

BackendSlot<DisplayEvents>& slot() {
    // Built on first use, so callers don't depend on static initialisation order.
    static BackendSlot<DisplayEvents> s(headless::makeDisplayEvents());
    return s;
}

}  // namespace

std::shared_ptr<DisplayEvents> displayEvents() { return slot().get(); }
void installDisplayEvents(std::shared_ptr<DisplayEvents> backend) { slot().install(std::move(backend)); }

int registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData) {
    return displayEvents()->registerCallback(callback, userData);
}

void unregisterDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData) {
    // Looks up the backend installed now; after an install in between, that isn't the one that
    // holds the earlier registration.
    displayEvents()->unregisterCallback(callback, userData);
}

void simulateDisplayReconfiguration(uint32_t displayId, uint32_t flags) { displayEvents()->raise(displayId, flags); }

int displayReconfigurationRegistrationCount() { return displayEvents()->registrationCount(); }

}  // namespace quorvin::platform
