// The dispatch layer: a main queue, serial queues, a global concurrent pool with priorities,
// one-shot and repeating timers on absolute deadlines of the process clock (clock.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvin::platform {

using Task = std::function<void()>;

// Something tasks can be posted to. post() returns false when the target is gone or stopping,
// in which case the task is destroyed without running. Thread-safe.
class TaskTarget {
public:
    virtual ~TaskTarget() = default;
    virtual bool post(Task task) = 0;
};

// A queue handle. Every queue can be posted to from any thread.
class Queue {
public:
    virtual ~Queue() = default;
    bool async(Task task) { return target_ && target_->post(std::move(task)); }
    // Weak handle for work that may outlive the queue (timers, library callbacks).
    std::weak_ptr<TaskTarget> weakTarget() const { return target_; }

protected:
    std::shared_ptr<TaskTarget> target_;
};

// Runs tasks one at a time, strictly in the order they were posted, on its own thread.
// Destruction stops accepting tasks, runs every task already queued, then joins the thread
// (so the owner may free what the tasks touch right after). cancelPending() drops queued
// tasks instead. Must not be destroyed from one of its own tasks.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs `task` on the queue and waits for it; runs it inline when called from the queue.
    void sync(Task task);
    // Drops every task not yet started; returns how many were dropped.
    size_t cancelPending();
    // True when called from this queue's thread.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    class Core;
    std::string label_;
    std::shared_ptr<Core> core_;
};

// Runs tasks at once on the posting thread. Useful as a timer target in tests.
Queue& inlineQueue();

// The main queue. Until bound to a GLib main context its tasks wait for pumpMainQueue()
// (headless tests); once bound, one source of that context runs them in order, a slice at a
// time: a slice ends after a few milliseconds of tasks, and while more wait the source lets
// every other ready source of the loop (input, drawing, timers, signals) run before the next
// slice, so no flood of tasks can keep the window from answering. A task may run a nested
// iteration of the loop; the queue goes on draining inside it.
Queue& mainQueue();
// The same main thread and list, but each task goes in front of every waiting task that is not
// urgent (urgent ones keep their order among themselves): for the few tasks that must not wait
// behind whatever a peer made the main thread queue, such as the end of the program's shutdown.
// Nothing a peer sends may post here.
Queue& urgentMainQueue();
// `context` is a GMainContext* (nullptr for the default context); kept as void* so that this
// header needs no GLib. Tasks already waiting are handed over at once.
void bindMainQueueToGLib(void* context);
void unbindMainQueue();
// Headless mode: runs the tasks waiting on the main queue (and those they post, up to
// `maxTasks`) on the calling thread, which then counts as the main thread. Returns the count.
size_t pumpMainQueue(size_t maxTasks = SIZE_MAX);
bool isMainThread();

// State-driven work for the main queue: at most one task waits per (owner, kind). Posting
// while a task of the same key still waits replaces that task in its place (the newest state
// is what runs, once) and adds nothing, so a peer repeating a message as fast as it likes costs
// one waiting task per kind, never a queue. `owner` only tells owners apart (a window, a
// controller; its address is never followed); `kind` names what the task refreshes ("menu",
// "monitors-menu", ...). Tasks that must each run (a session's end, an error the user has to
// see) go through mainQueue().async as before. Returns false when the main queue refused it.
bool postMainCoalesced(const void* owner, const char* kind, Task task);

// The main queue's counters since the process started (or since the last reset of the peak).
struct MainQueueStats {
    uint64_t posted = 0;     // tasks handed to the queue, coalesced posts included
    uint64_t coalesced = 0;  // posts that replaced a waiting task of their key
    uint64_t ran = 0;        // tasks run
    size_t waiting = 0;      // tasks waiting now
    size_t peakWaiting = 0;  // the most tasks that waited at once
};
MainQueueStats mainQueueStats();
void resetMainQueuePeak();

// A POSIX signal (SIGINT, SIGTERM) delivered on a GLib main context (`context` a GMainContext*,
// nullptr for the default one) at a priority above the main queue's and every other source the
// program adds, so that it is handled in the loop's next turn however many tasks wait.
// `onSignal` runs on that context's thread with the signal's number. Destroying the watch, on
// that thread, removes it; the signal's disposition then goes back to the default.
class MainLoopSignalWatch {
public:
    MainLoopSignalWatch(void* context, int signo, std::function<void(int signo)> onSignal);
    ~MainLoopSignalWatch();
    MainLoopSignalWatch(const MainLoopSignalWatch&) = delete;
    MainLoopSignalWatch& operator=(const MainLoopSignalWatch&) = delete;

private:
    void* source_;  // the GSource
};

enum class Priority { High, Default, Low };
// The shared worker pool. Tasks of higher priority start first; no order between tasks.
Queue& globalQueue(Priority priority = Priority::Default);

// A pending one-shot timer. Cancelling (or destroying a Timer that owns it) guarantees the
// task will not start afterwards; a task already running is not waited for.
class TimerHandle {
public:
    TimerHandle() = default;
    void cancel();
    bool pending() const;
    explicit operator bool() const { return pending(); }

    struct State;  // shared with the timer service
    explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

// Posts `task` to `queue` once `delayMs` of steady time (of the process clock) has passed.
// A queue that is gone by then gets nothing.
TimerHandle after(int64_t delayMs, const Queue& queue, Task task);
// The same at an absolute steady deadline in nanoseconds of the process clock.
TimerHandle at(int64_t deadlineSteadyNs, const Queue& queue, Task task);
// after() onto the default global queue.
inline TimerHandle after(int64_t delayMs, Task task) { return after(delayMs, globalQueue(), std::move(task)); }

// A repeating timer. Ticks are due at start + n * interval (absolute deadlines, so they never
// drift); when ticks are late, missed ones are skipped rather than bunched. Stopping or
// destroying it guarantees no tick starts afterwards. Methods are for one owning thread.
class RepeatingTimer {
public:
    RepeatingTimer() = default;
    ~RepeatingTimer() { stop(); }
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start(int64_t intervalMs, const Queue& queue, Task tick, int64_t firstDelayMs = -1);
    // The same in nanoseconds, for rates a whole-millisecond interval cannot express (60 Hz).
    void startNs(int64_t intervalNs, const Queue& queue, Task tick, int64_t firstDelayNs = -1);
    void stop();
    bool running() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvin::platform
