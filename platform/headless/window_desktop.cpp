// The scripted headless desktops; see window_desktop.h.
#include <map>
#include <mutex>

#include "platform/window_desktop.h"

namespace quorvin::platform::headless {

// Held through shared_ptr by the desktops object and by every watch, so a watch can still
// unregister after the desktops object is gone.
struct ScriptedWindowDesktops::State {
    mutable std::mutex mutex;  // everything below; callbacks run without it
    // Empty until setCurrentDesktop() is first called.
    std::optional<uint32_t> current;
    std::map<uint64_t, uint32_t> windows;
    std::vector<uint64_t> everyDesktop;
    // Plain pointers that own nothing; each watch adds itself on construction and removes itself
    // on destruction.
    std::map<Watch*, uint64_t> watches;

    // The caller must hold the mutex. A window that has not been given a desktop yields an empty
    // second value, which is distinct from desktop 0.
    DesktopPlacement placementOf(uint64_t window) const {
        const auto it = windows.find(window);
        return {current, it == windows.end() ? std::nullopt : std::optional<uint32_t>(it->second)};
    }
};

class ScriptedWindowDesktops::Watch final : public DesktopWatch {
public:
    Watch(std::shared_ptr<State> state, uint64_t window, std::function<void(const DesktopPlacement&)> changed)
        : state_(std::move(state)), window_(window), changed_(std::move(changed)) {
        // Registering and taking the first placement happen under one lock, so no change can slip
        // in between. The callback is not called for this first placement; the caller reads it
        // from placement().
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->watches[this] = window_;
        placement_ = state_->placementOf(window_);
    }
    ~Watch() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->watches.erase(this);
    }
    DesktopPlacement placement() const override { return placement_; }

    // Compares the current placement with the last one seen and reports only a difference. Calling
    // setCurrentDesktop(2) twice in a row therefore leads to one callback per watch at most.
    void refresh() {
        DesktopPlacement now;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            now = state_->placementOf(window_);
        }
        if (now == placement_) return;
        // Stored before the callback runs, so placement() called from inside it already gives the
        // new value.
        placement_ = now;
        if (changed_) changed_(now);
    }

private:
    const std::shared_ptr<State> state_;
    const uint64_t window_;
    const std::function<void(const DesktopPlacement&)> changed_;
    DesktopPlacement placement_;
};

ScriptedWindowDesktops::ScriptedWindowDesktops() : state_(std::make_shared<State>()) {}
ScriptedWindowDesktops::~ScriptedWindowDesktops() = default;

std::unique_ptr<DesktopWatch> ScriptedWindowDesktops::watch(void*, uint64_t window,
                                                            std::function<void(const DesktopPlacement&)> changed) {
    return std::make_unique<Watch>(state_, window, std::move(changed));
}

// Both the log and the window's desktop are updated. Repeated calls add repeated log entries, but
// after the first the placement is unchanged and no callback runs. A later setWindowDesktop()
// replaces the desktop while the log entry stays.
bool ScriptedWindowDesktops::showOnEveryDesktop(void*, uint64_t window) {
    std::vector<Watch*> watches;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->everyDesktop.push_back(window);
        state_->windows[window] = kEveryDesktop;
        for (const auto& [watch, id] : state_->watches) {
            if (id == window) watches.push_back(watch);
        }
    }
    // Refreshing waits until the lock is released, because refresh() takes the same non-recursive
    // mutex and may run a callback.
    for (Watch* w : watches) w->refresh();
    return true;
}

void ScriptedWindowDesktops::setCurrentDesktop(uint32_t desktop) {
    std::vector<Watch*> watches;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->current = desktop;
        // Every watch is refreshed, whichever window it follows, because the current desktop is
        // part of each placement.
        for (const auto& [watch, id] : state_->watches) watches.push_back(watch);
    }
    for (Watch* w : watches) w->refresh();
}

void ScriptedWindowDesktops::setWindowDesktop(uint64_t window, uint32_t desktop) {
    std::vector<Watch*> watches;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->windows[window] = desktop;
        for (const auto& [watch, id] : state_->watches) {
            // Only watches on this window can be affected; several may follow the same one.
            if (id == window) watches.push_back(watch);
        }
    }
    for (Watch* w : watches) w->refresh();
}

std::vector<uint64_t> ScriptedWindowDesktops::everyDesktopRequests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->everyDesktop;
}

std::shared_ptr<WindowDesktops> makeWindowDesktops() { return std::make_shared<ScriptedWindowDesktops>(); }

}  // namespace quorvin::platform::headless
