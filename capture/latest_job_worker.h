// A thread of its own that runs one job at a time from a queue of one, keeping the latest: a job
// handed over while the previous one has not started replaces it, so a slow consumer drops its
// own backlog instead of growing one. The capture engine gives each viewer target one, for its
// encode and send. Pure logic: no platform header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorvin::capture {

template <class Job>
class LatestJobWorker {
public:
    // Runs on the worker's thread with no lock of the worker held.
    using Run = std::function<void(Job&)>;
    // Called on the worker's thread when `Run` threw; must not throw itself (what it throws is
    // swallowed too: nothing reaches the thread's top).
    using Fault = std::function<void()>;

    LatestJobWorker() = default;
    ~LatestJobWorker() { stop(); }
    LatestJobWorker(const LatestJobWorker&) = delete;
    LatestJobWorker& operator=(const LatestJobWorker&) = delete;

    // Starts the thread. Once; a second call (or one after stop) does nothing.
    void start(Run run, Fault fault = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
        running_ = true;
        run_ = std::move(run);
        fault_ = std::move(fault);
        thread_ = std::thread([this] { loop(); });
    }

    // Hands a job over; one not yet started is replaced (counted in replaced()). False when the
    // worker is not running (the job is dropped).
    bool submit(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) return false;
            if (queued_) ++replaced_;
            queued_.emplace(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    // Stops taking jobs, drops a queued one, waits for a running one and joins the thread.
    // Idempotent. Never called from the worker's own thread (a job cannot stop its worker).
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            queued_.reset();
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool running() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    // Jobs replaced before they started, and jobs that ran to their end (or threw).
    uint64_t replaced() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replaced_;
    }
    uint64_t completed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return completed_;
    }

private:
    void loop() {
        while (true) {
            std::optional<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return !running_ || queued_.has_value(); });
                if (!running_) return;
                job.swap(queued_);
            }
            try {
                run_(*job);
            } catch (...) {
                try {
                    if (fault_) fault_();
                } catch (...) {
                }
            }
            // The job's resources go before the next wait, not when the next job replaces them.
            job.reset();
            std::lock_guard<std::mutex> lock(mutex_);
            ++completed_;
        }
    }

    mutable std::mutex mutex_;  // guards everything below but the thread handle and the slots
    std::condition_variable cv_;
    bool started_ = false;
    bool running_ = false;
    std::optional<Job> queued_;
    uint64_t replaced_ = 0;
    uint64_t completed_ = 0;
    Run run_;      // set once before the thread starts
    Fault fault_;  // set once before the thread starts
    std::thread thread_;
};

}  // namespace quorvin::capture
