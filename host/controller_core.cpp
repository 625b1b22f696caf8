// The pass into the host controller's shared core: who is inside, and the close that waits for
// them.
#include "host/controller_core.h"

#include <algorithm>

namespace quorvin::host {

ControllerCore::Pass::~Pass() {
    if (core_) core_->leave();
}

ControllerCore::Pass ControllerCore::enter(const std::weak_ptr<ControllerCore>& weak) {
    auto core = weak.lock();
    if (!core) return Pass();
    std::lock_guard<std::mutex> lock(core->mutex_);
    if (core->closed_) return Pass();
    core->inside_.push_back(std::this_thread::get_id());
    return Pass(std::move(core));
}

void ControllerCore::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end()) inside_.erase(it);
    }
    cv_.notify_all();
}

void ControllerCore::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    const auto self = std::this_thread::get_id();
    // A pass held by the calling thread itself (stop() run from detached work) is not waited for.
    auto othersLeft = [&] { return std::all_of(inside_.begin(), inside_.end(), [&](auto id) { return id == self; }); };
    if (othersLeft()) return;
    draining_ = true;
    cv_.wait(lock, othersLeft);
    draining_ = false;
}

void ControllerCore::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto self = std::this_thread::get_id();
    cv_.wait(lock, [&] { return std::all_of(inside_.begin(), inside_.end(), [&](auto id) { return id == self; }); });
}

bool ControllerCore::draining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return draining_;
}

bool ControllerCore::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

}  // namespace quorvin::host
