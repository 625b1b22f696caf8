// Small helpers of the host concerns' seam tests: a log of what the hooks did and a check of
// who holds the table lock.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvin::test {

// What a seam's hooks did, in order, from whichever thread called them.
class HookEvents {
public:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Everything noted so far; the log starts empty again.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// True when the calling thread holds `mutex` (it is recursive: another thread's try_lock fails
// while it is held).
inline bool heldByThisThread(std::recursive_mutex& mutex) {
    bool freeElsewhere = false;
    std::thread probe([&] {
        if (mutex.try_lock()) {
            freeElsewhere = true;
            mutex.unlock();
        }
    });
    probe.join();
    return !freeElsewhere;
}

}  // namespace quorvin::test
