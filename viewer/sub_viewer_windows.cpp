// The engine's table of extra-display windows; see sub_viewer_windows.h.
#include "viewer/sub_viewer_windows.h"

#include <utility>

namespace quorvin::viewer {

// The pointer is tested under the same lock that guards the map, so the choice between storing and
// erasing is one step for other callers.
void SubViewerWindows::registerWindow(int32_t displayIndex, std::weak_ptr<SubViewerWindow> window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (window.expired()) {
        windows_.erase(displayIndex);
        return;
    }
    windows_[displayIndex] = std::move(window);
}

void SubViewerWindows::unregisterWindow(int32_t displayIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(displayIndex);
}

// A window that is gone is skipped here but its entry stays in the map until it is erased or
// replaced.
std::vector<std::shared_ptr<SubViewerWindow>> SubViewerWindows::windows() const {
    std::vector<std::shared_ptr<SubViewerWindow>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [display, weak] : windows_) {
        if (auto w = weak.lock()) out.push_back(std::move(w));
    }
    return out;
}

// Null means either that nothing is registered for the display or that its window is gone.
std::shared_ptr<SubViewerWindow> SubViewerWindows::window(int32_t displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = windows_.find(displayIndex);
    return it == windows_.end() ? nullptr : it->second.lock();
}

uint64_t SubViewerWindows::refreshNativeCursors() const {
    uint64_t unchanged = 0;
    // The copied shared pointers keep each window alive through both calls, even if it unregisters
    // meanwhile.
    for (const auto& w : windows()) {
        if (w->refreshNativeCursor()) {
            w->rebuildRemoteCursorOverlayIfNeeded();
        } else {
            ++unchanged;
        }
    }
    return unchanged;
}

void SubViewerWindows::releaseNativeCursors() const {
    for (const auto& w : windows()) w->releaseNativeCursor();
}

}  // namespace quorvin::viewer
