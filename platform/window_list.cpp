// The installed window-list backend; see window_list.h.
#include "platform/window_list.h"

#include "platform/backend_slot.h"

namespace quorvin::platform {
namespace {

BackendSlot<WindowList>& slot() {
    static BackendSlot<WindowList> s(headless::makeWindowList());
    return s;
}

}  // namespace

std::shared_ptr<WindowList> windowList() { return slot().get(); }
void installWindowList(std::shared_ptr<WindowList> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform

#include <mutex>
#include <set>

namespace quorvin::platform {
namespace {

// Guards ownIds(). Both are function-local statics built on first use, and every access to the set
// in this file takes this lock first.
std::mutex& ownIdsMutex() {
    static std::mutex m;
    return m;
}
std::set<uint64_t>& ownIds() {
    static std::set<uint64_t> ids;
    return ids;
}

}  // namespace

void registerOwnWindowId(uint64_t id) {
    std::lock_guard<std::mutex> lock(ownIdsMutex());
    // A set holds an id once and counts no registrations: after two inserts of the same id, one
    // unregister removes it.
    ownIds().insert(id);
}

void unregisterOwnWindowId(uint64_t id) {
    std::lock_guard<std::mutex> lock(ownIdsMutex());
    // Erasing an id that was not registered does nothing.
    ownIds().erase(id);
}

bool isRegisteredOwnWindowId(uint64_t id) {
    std::lock_guard<std::mutex> lock(ownIdsMutex());
    return ownIds().count(id) != 0;
}

}  // namespace quorvin::platform
