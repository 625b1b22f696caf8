// The thread of one stage of the viewer's frame road, with the lock and condition its queue
// waits on. The owner starts it and stops it in three steps — clear the run flag, wake the
// thread, join it — so a controller can stop its other threads in between; the thread never
// joins itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/thread_join.h"

namespace quorvin::viewer {

class StageThread {
public:
    // `name` names the thread in the join's diagnostics; it must outlive the stage.
    explicit StageThread(const char* name) : name_(name) {}
    StageThread(const StageThread&) = delete;
    StageThread& operator=(const StageThread&) = delete;

    // Sets the run flag and starts `loop` (throws std::system_error as std::thread does).
    void start(std::function<void()> loop) {
        running = true;
        thread_ = std::thread(std::move(loop));
    }
    void requestStop() { running = false; }
    void wake() {
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
    // True when there was a thread to join.
    bool join() {
        if (!thread_.joinable()) return false;
        JoinThreadSafely(thread_, name_);
        return true;
    }
    // All three steps at once.
    bool stop() {
        requestStop();
        wake();
        return join();
    }
    bool joinable() const { return thread_.joinable(); }

    // The stage's queue lock and the condition its thread waits on; `running` is read without
    // the lock and checked again under it after every wait.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> running{false};

private:
    const char* const name_;
    std::thread thread_;
};

}  // namespace quorvin::viewer
