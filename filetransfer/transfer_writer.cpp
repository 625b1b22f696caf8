/*
 * Runs posted tasks one after another on a detached thread and limits the bytes they may hold. The
 * writer object and the thread share one State, whose mutex guards the changing fields. post(),
 * close() and abort() change the queue and wake loop(), which runs or destroys items with the
 * mutex released. Once closed is set and both queues are empty, loop() sets done and wakes the
 * waiters.
 */
#include "filetransfer/transfer_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/swallowed_exception.h"

namespace quorvin::filetransfer {

struct TransferWriter::State {
    struct Item {
        Task run;
        size_t bytes = 0;
    };
    explicit State(size_t bound) : maxQueuedBytes(bound) {}
    const size_t maxQueuedBytes;
    mutable std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable finished;
    std::deque<Item> tasks;
    // Dropped by abort(): destroyed by the writer's thread.
    std::deque<Item> dropped;
    size_t queuedBytes = 0;
    // What the task running now carries; it counts until that task is over.
    size_t runningBytes = 0;
    bool closed = false;
    bool done = false;
    bool settled = false;
    std::thread::id thread;
};

TransferWriter::TransferWriter(size_t maxQueuedBytes) : state_(std::make_shared<State>(maxQueuedBytes)) {
    std::thread worker([state = state_] { loop(state); });
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Set before the constructor returns, so a task, which can only be posted afterwards, is
        // compared with the right id.
        state_->thread = worker.get_id();
    }
    worker.detach();
}

TransferWriter::~TransferWriter() { abort(); }

bool TransferWriter::post(Task task, size_t bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    // The count includes the running task: with a bound of 100 and 80 counted, 20 more fit and 21
    // are refused.
    if (bytes != 0 && state_->queuedBytes + bytes > state_->maxQueuedBytes) return false;
    state_->queuedBytes += bytes;
    state_->tasks.push_back(State::Item{std::move(task), bytes});
    state_->work.notify_all();
    return true;
}

void TransferWriter::close() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    state_->work.notify_all();
}

void TransferWriter::abort(Task last) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    // Items are moved, not destroyed, because destroying their captures could block or call back
    // into this writer while the mutex is held. An earlier abort's last task that has not started
    // is dropped as well.
    while (!state_->tasks.empty()) {
        state_->dropped.push_back(std::move(state_->tasks.front()));
        state_->tasks.pop_front();
    }
    // With 30 bytes running and 50 waiting the count falls from 80 to 30, and loop() takes off
    // those 30 when the task ends.
    state_->queuedBytes = state_->runningBytes;
    // After a close the queue may be running down to its end: `last` still comes after it.
    if (last && !state_->done) state_->tasks.push_back(State::Item{std::move(last), 0});
    state_->work.notify_all();
}

bool TransferWriter::done() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->done;
}

void TransferWriter::markSettled() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settled = true;
}

bool TransferWriter::settled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // done counts too, because an aborted writer can end without any task calling markSettled().
    return state_->done || state_->settled;
}

bool TransferWriter::waitDone(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // done is set only after the running task returns, so a task waiting for it would use up the
    // whole bound in vain.
    if (std::this_thread::get_id() == state_->thread) return state_->done;
    return state_->finished.wait_for(lock, bound, [this] { return state_->done; });
}

void TransferWriter::waitDone() const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // For the same reason a wait from a task would never end, so it returns with done still false.
    if (std::this_thread::get_id() == state_->thread) return;
    state_->finished.wait(lock, [this] { return state_->done; });
}

size_t TransferWriter::queuedBytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queuedBytes;
}

bool TransferWriter::onWriterThread() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::this_thread::get_id() == state_->thread;
}

void TransferWriter::loop(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->work.wait(lock, [&] { return !state->tasks.empty() || !state->dropped.empty() || state->closed; });
        // Dropped items go first, so their captures are gone before abort()'s last task runs.
        if (!state->dropped.empty()) {
            std::deque<State::Item> gone = std::move(state->dropped);
            state->dropped.clear();
            lock.unlock();
            gone.clear();
            lock.lock();
            continue;
        }
        // The mutex stays held from this check until done is set, so abort() cannot queue a last
        // task that nobody would run.
        if (state->tasks.empty()) break;  // closed, and nothing left
        State::Item task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->runningBytes = task.bytes;
        lock.unlock();
        // An exception leaving the thread function would end the process; caught here, the next
        // task still runs.
        try {
            if (task.run) task.run();
        } catch (...) {
            logSwallowed("FileTransfer", "TransferWriter task");
        }
        const size_t bytes = task.bytes;
        // The task's captures go here, on this thread, before anyone can see it finished.
        task = State::Item{};
        lock.lock();
        // An abort meanwhile has left only this task's bytes counted.
        state->queuedBytes -= std::min(state->queuedBytes, bytes);
        state->runningBytes = 0;
    }
    state->done = true;
    state->finished.notify_all();
}

}  // namespace quorvin::filetransfer
