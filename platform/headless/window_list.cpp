// The scripted headless window list; see window_list.h.
#include "platform/window_list.h"

#include <algorithm>

namespace quorvin::platform::headless {

// The handle that keeps a focus callback registered. It refers to the list weakly, so it does not
// keep the list alive, and its destructor does nothing once the list is gone.
struct ScriptedWindows::Watch final : FocusWatch {
    Watch(std::weak_ptr<ScriptedWindows> owner, uint64_t id) : owner(std::move(owner)), id(id) {}
    ~Watch() override {
        auto list = owner.lock();
        if (!list) return;
        // Waits for a notification round in progress, so the callback does not run after the
        // handle is destroyed. Since this mutex is also held while callbacks run, a callback must
        // not destroy a watch, add one or trigger a notification.
        std::lock_guard<std::mutex> notifying(list->notifyMutex_);
        std::lock_guard<std::mutex> lock(list->mutex_);
        auto& w = list->watchers_;
        w.erase(std::remove_if(w.begin(), w.end(), [this](const auto& e) { return e.first == id; }), w.end());
    }
    std::weak_ptr<ScriptedWindows> owner;
    uint64_t id;
};

std::vector<SystemWindow> ScriptedWindows::onScreenFrontToBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onScreen_;
}

std::vector<OwnWindow> ScriptedWindows::ownWindows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return own_;
}

// The caller must hold mutex_. The first own window marked key wins; the foreign focus counts only
// when there is none.
uint64_t ScriptedWindows::focusedLocked() const {
    for (const OwnWindow& w : own_) {
        if (w.key) return w.id;
    }
    return foreignFocus_;
}

uint64_t ScriptedWindows::focusedTopLevel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only outside queries are counted; the internal reads made for watchers go through
    // focusedLocked() and leave the counter alone.
    ++focusReads_;
    return focusedLocked();
}

uint64_t ScriptedWindows::focusReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return focusReads_;
}

std::unique_ptr<FocusWatch> ScriptedWindows::watchFocus(FocusChanged changed) {
    if (!changed) return nullptr;
    auto callback = std::make_shared<FocusChanged>(std::move(changed));
    uint64_t id = 0, focused = 0;
    // Held across both the registration and the first call, so the new watcher hears the current
    // focus before any later change.
    std::lock_guard<std::mutex> notifying(notifyMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ++nextWatch_;
        watchers_.emplace_back(id, callback);
        focused = focusedLocked();
    }
    (*callback)(focused);
    // weak_from_this() yields a usable owner only when the list is held by a shared_ptr, as
    // makeWindowList() arranges.
    return std::make_unique<Watch>(weak_from_this(), id);
}

// Takes notifyMutex_ before mutex_, the same order as in watchFocus() and the watch's destructor;
// reversing it could deadlock. The callbacks run with mutex_ released, so they may query the list.
void ScriptedWindows::notifyWatchers() {
    std::lock_guard<std::mutex> notifying(notifyMutex_);
    std::vector<std::shared_ptr<FocusChanged>> callbacks;
    uint64_t focused = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : watchers_) callbacks.push_back(w.second);
        // Read once per round, so all callbacks in it get the same id.
        focused = focusedLocked();
    }
    for (const auto& c : callbacks) (*c)(focused);
}

void ScriptedWindows::setOnScreen(std::vector<SystemWindow> windows) {
    std::lock_guard<std::mutex> lock(mutex_);
    onScreen_ = std::move(windows);
}

void ScriptedWindows::setOwn(std::vector<OwnWindow> windows) {
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t before = focusedLocked();
        own_ = std::move(windows);
        // Compares the resulting focus, not the window lists. If foreign window 50 had focus and
        // own window 7 arrives marked key, watchers are told 7; adding another window without the
        // key mark tells them nothing.
        moved = focusedLocked() != before;
    }
    if (moved) notifyWatchers();
}

// With own windows 7 and 8, setFocus(8) marks only 8 as key and clears the foreign focus;
// setFocus(50) unmarks both and stores 50. An id of 0 means no focus at all. Notification follows
// the flag alone, even if the focus did not change.
void ScriptedWindows::setFocus(uint64_t id, bool notify) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool ours = false;
        for (OwnWindow& w : own_) {
            w.key = id != 0 && w.id == id;
            ours = ours || w.key;
        }
        // Cleared when an own window takes focus, so an old foreign id does not resurface once
        // that window loses its key mark.
        foreignFocus_ = ours ? 0 : id;
    }
    if (notify) notifyWatchers();
}

std::shared_ptr<WindowList> makeWindowList() { return std::make_shared<ScriptedWindows>(); }

}  // namespace quorvin::platform::headless
