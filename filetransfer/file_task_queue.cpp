/*
 * Runs posted tasks on detached threads that start on demand and end once the queue is empty. One
 * mutex in the shared state guards the queue, both counts and the stop flag, and is released while
 * a task runs. Each worker holds its own reference to that state, so it stays valid after the
 * queue object is gone.
 */
#include "filetransfer/file_task_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logger.h"

namespace quorvin::filetransfer {

struct FileTaskQueue::State {
    // Zero workers becomes one; otherwise post would accept tasks that no thread ever runs.
    State(size_t w, size_t p) : workers(w == 0 ? 1 : w), maxPending(p) {}
    const size_t workers;
    const size_t maxPending;
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::deque<Task> queue;
    size_t threads = 0;  // worker threads alive
    size_t busy = 0;     // tasks running now
    bool stopped = false;
};

FileTaskQueue::FileTaskQueue(size_t workers, size_t maxPending)
    : state_(std::make_shared<State>(workers, maxPending)) {}

FileTaskQueue::~FileTaskQueue() { stop(std::chrono::milliseconds(0)); }

bool FileTaskQueue::post(Task task) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->stopped || state_->queue.size() >= state_->maxPending) return false;
    state_->queue.push_back(std::move(task));
    // A worker that is idle takes it; otherwise one more starts while the pool has room.
    if (state_->threads >= state_->workers || state_->threads - state_->busy >= state_->queue.size()) return true;
    // Counted before the thread exists and under the lock, so concurrent posts cannot exceed the
    // limit; a failed start takes it back.
    ++state_->threads;
    try {
        std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error& e) {
        --state_->threads;
        Logger::log(LogLevel::Basic, "Host", "File worker not started: %s", e.what());
        // With other workers alive the task stays queued, since they look at the queue again
        // before ending. With none, the task pushed above is still last and is removed.
        if (state_->threads == 0) {
            state_->queue.pop_back();
            return false;
        }
    }
    return true;
}

void FileTaskQueue::work(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopped && !state->queue.empty()) {
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            Logger::log(LogLevel::Basic, "Host", "File task failed: %s", e.what());
        } catch (...) {
            Logger::log(LogLevel::Basic, "Host", "File task failed");
        }
        // The task's captures go before the count does, so a stop that saw it finish finds
        // nothing of it left.
        task = nullptr;
        lock.lock();
        --state->busy;
    }
    // Done under the same lock that saw the queue empty or stopped, so post never counts a
    // departing worker as idle.
    --state->threads;
    state->idle.notify_all();
}

bool FileTaskQueue::stop(std::chrono::milliseconds bound) {
    // Declared before the lock, so the dropped tasks and their captures are destroyed after the
    // mutex is released.
    std::deque<Task> dropped;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
    // A zero bound checks once and does not wait for running tasks.
    const bool done = state_->idle.wait_for(lock, bound, [this] { return state_->busy == 0; });
    lock.unlock();
    return done;
}

size_t FileTaskQueue::running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->busy;
}

size_t FileTaskQueue::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
}

}  // namespace quorvin::filetransfer
