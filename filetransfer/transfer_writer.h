// One transfer's disk work, off the thread that receives its chunks: tasks (open the file,
// write a chunk, commit, discard) run one at a time, in the order posted, on the writer's own
// thread. Both ends use it, the host for each upload and the viewer for each download. The
// bytes the queued tasks carry are counted against a bound, so a disk slower than the network
// (or one that stalls) never fills the process: a task that would pass the bound is refused,
// and the caller ends its transfer. Posting never waits.
//
// Thread-safe. The queue lives in a state the thread shares, and the thread is detached: the
// writer object may go at any time (even from one of its own tasks) and a task stuck in the
// file system finishes alone. Every task, run or dropped, is destroyed on the writer's thread,
// so whatever a task holds (an open file, a temporary file to remove) is released there and
// never on the poster's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvin::filetransfer {

class TransferWriter {
public:
    using Task = std::function<void()>;

    // Starts the thread; throws std::system_error when it cannot.
    explicit TransferWriter(size_t maxQueuedBytes);
    // abort(); never waits.
    ~TransferWriter();
    TransferWriter(const TransferWriter&) = delete;
    TransferWriter& operator=(const TransferWriter&) = delete;

    // Queues `task`, which carries `bytes` (counted until it has run). False, and nothing
    // queued, once the writer is closed or aborted, or when the bytes would pass the bound (a
    // task of 0 bytes always fits).
    bool post(Task task, size_t bytes = 0);
    // Nothing more is taken; the queued tasks still run, then the thread ends.
    void close();
    // Nothing more is taken and the queued tasks that have not started are dropped (their
    // bytes no longer count; the running task's do until it is over); `last` (may be empty) runs after the task running now, then the
    // thread ends. Never waits.
    void abort(Task last = {});
    // The thread has run its last task (or was told to stop with nothing left).
    bool done() const;
    // From the writer's last task: its work is over, so the owner may count the transfer
    // finished before the task goes on to tell of it.
    void markSettled();
    // done(), or the last task said its work is over.
    bool settled() const;
    // Waits until done() or `bound` has passed; true when done. From one of the writer's own
    // tasks it answers at once.
    bool waitDone(std::chrono::milliseconds bound) const;
    // Waits until done(), without bound. Not from a task.
    void waitDone() const;
    size_t queuedBytes() const;
    bool onWriterThread() const;

private:
    struct State;
    static void loop(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvin::filetransfer
