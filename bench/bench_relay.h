// A single worker that runs posted tasks in order: how the benchmarks hand offers, answers and
// candidates between two data-channel managers in one process, never on the peer connection's
// own threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/swallowed_exception.h"

namespace quorvin::bench {

class Relay {
public:
    Relay() : thread_([this] { run(); }) {}
    ~Relay() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(std::move(f));
        cv_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
                if (q_.empty()) return;
                f = std::move(q_.front());
                q_.pop_front();
            }
            try {
                f();
            } catch (...) {
                quorvin::logSwallowed("Bench", "Relay task");
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quorvin::bench
