// One transfer's disk work off the thread that receives its chunks: tasks (open the file,
// write a chunk, commit, discard) run one at a time, in the order posted, on the writer's own
// thread. The bytes the queued tasks carry are counted against a bound, so a disk slower than
// the network (or one that stalls) never fills the process: a task that would pass the bound is
// refused, and the caller ends its transfer. Posting never waits.
//
// Thread-safe. `mutex_` guards the queue and the flags; tasks run without it. Every task, run or
// dropped, is destroyed on the writer's thread, so whatever a task holds (an open file, a
// temporary file to remove) is released there and never on the poster's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvin::filetransfer {

class OrderedFileWriter {
public:
    // Starts the thread; throws std::system_error when it cannot.
    explicit OrderedFileWriter(size_t maxQueuedBytes);
    // abort(), then waits for the thread.
    ~OrderedFileWriter();
    OrderedFileWriter(const OrderedFileWriter&) = delete;
    OrderedFileWriter& operator=(const OrderedFileWriter&) = delete;

    // Queues `task`, which carries `bytes` (counted until it has run). False, and nothing
    // queued, once the writer is closed or aborted, or when the bytes would pass the bound (a
    // task of 0 bytes always fits).
    bool post(std::function<void()> task, size_t bytes = 0);
    // Nothing more is taken; the queued tasks still run, then the thread ends.
    void close();
    // Nothing more is taken and the queued tasks that have not started are dropped; `last` (may
    // be empty) runs after the task running now, then the thread ends. Never waits.
    void abort(std::function<void()> last = {});
    // The thread has run its last task (or been told to stop with nothing left).
    bool done() const;
    // From the writer's last task: its work is over, so the owner may count the transfer
    // finished before the task goes on to tell of it (a completion notice the task raises
    // itself would otherwise come while done() is still false).
    void markSettled();
    // done(), or the last task said its work is over.
    bool settled() const;
    // Waits for the thread to end; the owner calls it once closed or aborted. Not from a task.
    void join();
    size_t queuedBytes() const;
    bool onWriterThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Task {
        std::function<void()> run;
        size_t bytes = 0;
    };
    void loop();

    const size_t maxQueuedBytes_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    // Dropped by abort(): destroyed by the writer's thread.
    std::deque<Task> dropped_;
    size_t queuedBytes_ = 0;
    bool closed_ = false;
    bool done_ = false;
    bool settled_ = false;
    std::thread thread_;
};

}  // namespace quorvin::filetransfer
