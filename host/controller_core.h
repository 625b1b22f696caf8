// What work that outlives a call holds of the host controller: a pass into its shared core,
// handed out only while the controller runs. Detached threads, timers and the signaling and
// channel callbacks enter it for the length of each use, and the controller's stop refuses new
// passes and waits for those still out.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class HostController;

namespace quorvin::host {

// What detached work holds of the controller. enter() hands out a pass while the controller is
// running; close() (from stop) refuses new passes and waits for the passes still out, except
// those of the calling thread itself.
class ControllerCore {
public:
    explicit ControllerCore(HostController* owner) : owner_(owner) {}

    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : core_(std::move(other.core_)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        explicit operator bool() const { return core_ != nullptr; }
        HostController& controller() const { return *core_->owner_; }

    private:
        friend class ControllerCore;
        explicit Pass(std::shared_ptr<ControllerCore> core) : core_(std::move(core)) {}
        std::shared_ptr<ControllerCore> core_;
    };

    // An empty pass once the controller is stopping.
    static Pass enter(const std::weak_ptr<ControllerCore>& weak);
    void close();
    bool closed() const;
    // True while close() waits for passes of other threads.
    bool draining() const;
    // Waits until no other thread holds a pass (the detached work running now has finished);
    // passes are still handed out meanwhile. For a caller that reuses one controller for
    // independent runs, as a fuzz target does.
    void waitIdle();

private:
    void leave();

    HostController* const owner_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread::id> inside_;
    bool closed_ = false;
    bool draining_ = false;
};

}  // namespace quorvin::host
