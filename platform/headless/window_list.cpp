// The scripted headless window list; see window_list.h.
#include "platform/window_list.h"

namespace quorvin::platform::headless {

std::vector<SystemWindow> ScriptedWindows::onScreenFrontToBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onScreen_;
}

std::vector<OwnWindow> ScriptedWindows::ownWindows() {
    std::lock_guard<std::mutex> lock(mutex_);
    return own_;
}

void ScriptedWindows::setOnScreen(std::vector<SystemWindow> windows) {
    std::lock_guard<std::mutex> lock(mutex_);
    onScreen_ = std::move(windows);
}

void ScriptedWindows::setOwn(std::vector<OwnWindow> windows) {
    std::lock_guard<std::mutex> lock(mutex_);
    own_ = std::move(windows);
}

std::shared_ptr<WindowList> makeWindowList() { return std::make_shared<ScriptedWindows>(); }

}  // namespace quorvin::platform::headless
