// The viewer controller's shared liveness, held by work that may outlive the controller: the
// detached re-join thread, main-queue blocks and timers. Such work enters the lifeline for the
// length of one use and does nothing once it has ended; the controller ends it first thing in
// its destructor, which waits for the work already inside, so nothing touches a freed
// controller and nothing overlaps its destruction.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvin::viewer {

class Lifeline {
public:
    // Held while work uses the controller. Empty once the lifeline has ended.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : life_(std::move(other.life_)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass() {
            if (life_) life_->leave();
        }
        explicit operator bool() const { return life_ != nullptr; }

    private:
        friend class Lifeline;
        explicit Pass(std::shared_ptr<Lifeline> life) : life_(std::move(life)) {}
        std::shared_ptr<Lifeline> life_;
    };

    static Pass enter(const std::shared_ptr<Lifeline>& life) {
        if (!life) return {};
        std::lock_guard<std::mutex> lock(life->mutex_);
        if (!life->alive_) return {};
        life->inside_.push_back(std::this_thread::get_id());
        return Pass(life);
    }
    static Pass enter(const std::weak_ptr<Lifeline>& weak) { return enter(weak.lock()); }

    bool alive() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return alive_;
    }

    // Refuses new passes and waits until every pass of another thread is given back. A pass of
    // the calling thread itself (the controller destroyed from inside its own block) is not
    // waited for.
    void end() {
        std::unique_lock<std::mutex> lock(mutex_);
        alive_ = false;
        const auto self = std::this_thread::get_id();
        cv_.wait(lock, [&] { return std::all_of(inside_.begin(), inside_.end(), [&](auto id) { return id == self; }); });
    }

private:
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
        if (it != inside_.end()) inside_.erase(it);
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool alive_ = true;
    std::vector<std::thread::id> inside_;
};

}  // namespace quorvin::viewer
