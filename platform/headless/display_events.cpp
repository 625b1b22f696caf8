// Headless display events: a registration table and nothing that raises events by itself.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/display_events.h"

namespace quorvin::platform {
namespace {

struct Registry {
    // Held while events are raised, so unregistering waits for a callback in progress.
    std::recursive_mutex mutex;
    std::vector<std::pair<DisplayReconfigurationCallback, void*>> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

int registerDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData) {
    if (!callback) return -1;
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    auto entry = std::make_pair(callback, userData);
    if (std::find(r.entries.begin(), r.entries.end(), entry) == r.entries.end()) r.entries.push_back(entry);
    return 0;
}

void unregisterDisplayReconfigurationCallback(DisplayReconfigurationCallback callback, void* userData) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    r.entries.erase(std::remove(r.entries.begin(), r.entries.end(), std::make_pair(callback, userData)), r.entries.end());
}

void simulateDisplayReconfiguration(uint32_t displayId, uint32_t flags) {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    const auto entries = r.entries;
    for (const auto& [callback, userData] : entries) callback(displayId, flags, userData);
}

int displayReconfigurationRegistrationCount() {
    auto& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    return static_cast<int>(r.entries.size());
}

}  // namespace quorvin::platform
