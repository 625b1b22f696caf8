// The installed backend of one platform role. The program installs its real backends once at
// start-up; until then (and in tests, which install nothing or a fake) the headless one is used.
// A caller takes a strong copy for the call at hand, so an install never frees an object in use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvin::platform {

template <class Role>
class BackendSlot {
public:
    explicit BackendSlot(std::shared_ptr<Role> fallback) : fallback_(std::move(fallback)), current_(fallback_) {}

    // Null puts the headless backend back.
    void install(std::shared_ptr<Role> backend) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = backend ? std::move(backend) : fallback_;
    }
    std::shared_ptr<Role> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }

private:
    mutable std::mutex mutex_;
    const std::shared_ptr<Role> fallback_;
    std::shared_ptr<Role> current_;
};

}  // namespace quorvin::platform
