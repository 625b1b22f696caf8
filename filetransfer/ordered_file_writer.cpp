/*
 * Runs posted tasks one after another on a private thread. post() appends to a queue that loop()
 * takes from the front, and close() or abort() sets the flag that lets loop() end. abort() moves
 * unstarted tasks to a second queue, which loop() empties first. One mutex guards this state and
 * is released while a task runs.
 */
#include "filetransfer/ordered_file_writer.h"

#include <algorithm>

#include "base/swallowed_exception.h"
#include "base/thread_join.h"

namespace quorvin::filetransfer {

// `thread_` is declared last, so the mutex, queues and flags exist before loop() uses them.
OrderedFileWriter::OrderedFileWriter(size_t maxQueuedBytes)
    : maxQueuedBytes_(maxQueuedBytes), thread_([this] { loop(); }) {}

OrderedFileWriter::~OrderedFileWriter() {
    abort();
    join();
}

bool OrderedFileWriter::post(std::function<void()> task, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    // The running task's bytes still count: with a bound of 100 and 90 counted, 10 more fit and 11
    // are refused.
    if (bytes != 0 && queuedBytes_ + bytes > maxQueuedBytes_) return false;
    queuedBytes_ += bytes;
    tasks_.push_back(Task{std::move(task), bytes});
    cv_.notify_all();
    return true;
}

void OrderedFileWriter::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

void OrderedFileWriter::abort(std::function<void()> last) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    while (!tasks_.empty()) {
        dropped_.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
    }
    queuedBytes_ = 0;
    // After a close the queue may be running down to its end: `last` still comes after it.
    if (last && !done_) tasks_.push_back(Task{std::move(last), 0});
    cv_.notify_all();
}

bool OrderedFileWriter::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

void OrderedFileWriter::markSettled() {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = true;
}

bool OrderedFileWriter::settled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ || settled_;
}

void OrderedFileWriter::join() {
    if (thread_.joinable()) JoinThreadSafely(thread_, "fileWriterThread");
}

size_t OrderedFileWriter::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedBytes_;
}

void OrderedFileWriter::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return !tasks_.empty() || !dropped_.empty() || closed_; });
        if (!dropped_.empty()) {
            std::deque<Task> gone = std::move(dropped_);
            dropped_.clear();
            lock.unlock();
            gone.clear();
            lock.lock();
            continue;
        }
        if (tasks_.empty()) break;  // closed, and nothing left
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            if (task.run) task.run();
        } catch (...) {
            logSwallowed("FileTransfer", "OrderedFileWriter task");
        }
        const size_t bytes = task.bytes;
        // Destroys the closure before the lock is retaken, so a destructor in it may call back
        // into the writer without deadlock.
        task = Task{};
        lock.lock();
        // An abort meanwhile has zeroed the count of what it dropped.
        queuedBytes_ -= std::min(queuedBytes_, bytes);
    }
    // The lock has been held since the queue was found empty, so abort() either queues `last` in
    // time or sees `done_` set.
    done_ = true;
}

}  // namespace quorvin::filetransfer
