// A bounded pool of worker threads for one session's file work: at most `workers` tasks run at
// once and at most `maxPending` wait, so no viewer can make the host start threads or open
// descriptors without limit. A stop waits for the running tasks only up to a bound: a task
// blocked in the file system (a hung network folder) is left to finish on its own, which is
// why every task holds only weak references to what it works for.
//
// Thread-safe: post, stop and the queries may be called from any thread. Workers are detached
// and share the queue's state, so the queue object may go while a stuck task still runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvin::filetransfer {

class FileTaskQueue {
public:
    using Task = std::function<void()>;

    FileTaskQueue(size_t workers, size_t maxPending);
    // Stops without waiting: tasks not started are dropped, a running one finishes alone.
    ~FileTaskQueue();
    FileTaskQueue(const FileTaskQueue&) = delete;
    FileTaskQueue& operator=(const FileTaskQueue&) = delete;

    // Queues `task`; false (the task dropped unrun) when the queue is full, stopped, or no
    // worker thread could be started. Tasks start in the order they were posted.
    bool post(Task task);
    // Refuses new tasks, drops the waiting ones and waits until no task runs or `bound` has
    // passed. True when none runs any more.
    bool stop(std::chrono::milliseconds bound);

    size_t running() const;
    size_t pending() const;

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvin::filetransfer
