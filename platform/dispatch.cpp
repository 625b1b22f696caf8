// Dispatch layer: serial queues, the main queue, the global pool and the timer service.
#include "platform/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

#include "base/clock.h"

namespace quorvin::platform {

namespace {

// A task that throws must not take a worker thread (or the GLib loop) down with it.
void runGuarded(Task& task, const char* where) {
    try {
        if (task) task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Dispatch] task on %s threw: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "[Dispatch] task on %s threw\n", where);
    }
}

class InlineTarget final : public TaskTarget {
public:
    bool post(Task task) override {
        runGuarded(task, "inline");
        return true;
    }
};

class InlineQueue final : public Queue {
public:
    InlineQueue() { target_ = std::make_shared<InlineTarget>(); }
};

}  // namespace

// ---------------------------------------------------------------- serial queues

class SerialQueue::Core final : public TaskTarget {
public:
    explicit Core(std::string label) : label_(std::move(label)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Core() override { shutdown(); }

    bool post(Task task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && !thread_.joinable()) return;
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == thread_.get_id()) {
                // Destroyed from its own task: the loop ends after this task returns.
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    size_t cancelPending() {
        std::deque<Task> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(tasks_);
        }
        return dropped.size();  // destroyed outside the lock
    }

    bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

private:
    void run() {
        threadId_.store(std::this_thread::get_id());
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) break;  // stopping and drained
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            runGuarded(task, label_.c_str());
        }
    }

    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::atomic<std::thread::id> threadId_{};
    std::thread thread_;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    core_ = std::make_shared<Core>(label_);
    target_ = core_;
}

SerialQueue::~SerialQueue() {
    target_.reset();
    core_->shutdown();
}

void SerialQueue::sync(Task task) {
    if (core_->isCurrent()) {
        runGuarded(task, label_.c_str());
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    const bool posted = core_->post([&task, &done, this] {
        runGuarded(task, label_.c_str());
        done.set_value();
    });
    if (posted) fut.wait();
}

size_t SerialQueue::cancelPending() { return core_->cancelPending(); }
bool SerialQueue::isCurrent() const { return core_->isCurrent(); }

Queue& inlineQueue() {
    static InlineQueue q;
    return q;
}

// ---------------------------------------------------------------- main queue

namespace {

std::atomic<std::thread::id> g_mainThread{};

// How long one slice of the main queue may run before the loop's other sources get a turn.
// Long enough that a slice runs hundreds of small tasks (the cost of a turn of the loop is paid
// per slice, not per task), short enough that input and drawing, which wait for a slice to end,
// still answer within a frame.
constexpr int64_t kMainSliceNs = 4'000'000;

// What a waiting coalesced task is found by: its owner and its kind.
struct TaskKey {
    const void* owner = nullptr;
    std::string kind;
    bool operator<(const TaskKey& o) const { return owner != o.owner ? std::less<>()(owner, o.owner) : kind < o.kind; }
};

// The main queue's tasks in one list, shared by both modes: pumped by hand until bound, then
// drained by one GLib source. Urgent tasks stand at the front of the list, in their own order;
// coalesced tasks are found through `keyed_` so a newer post of the same key replaces the
// waiting one where it stands.
//
// The drain source tells GLib itself whether it is ready (its prepare and check), from the list
// and the yield under `mutex_`: ready while tasks wait, except for the one turn of the loop that
// follows a slice which left work, in which every other ready source runs instead. GLib holds
// its context's lock around prepare and check, so `mutex_` is taken inside that lock and the
// context's lock is never taken under `mutex_` (a post only wakes the loop, which takes none).
class MainTarget final : public TaskTarget {
public:
    bool post(Task task) override { return enqueue(Entry{{}, false, false, std::move(task)}); }

    bool postKeyed(const void* owner, std::string kind, Task task) {
        return enqueue(Entry{TaskKey{owner, std::move(kind)}, true, false, std::move(task)});
    }

    bool postUrgent(Task task) { return enqueue(Entry{{}, false, true, std::move(task)}); }

    void bind(GMainContext* ctx) {
        static GSourceFuncs funcs = {&MainTarget::prepareSource, &MainTarget::checkSource, &MainTarget::dispatchSource,
                                     nullptr, nullptr, nullptr};
        GSource* src = g_source_new(&funcs, sizeof(DrainSource));
        reinterpret_cast<DrainSource*>(src)->target = this;
        g_source_set_priority(src, G_PRIORITY_DEFAULT);
        // A task may run a nested loop (the close of the last windows at exit does): the
        // queue keeps draining inside it.
        g_source_set_can_recurse(src, TRUE);
        g_source_set_name(src, "quorvin-main-queue");
        Detached old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = detachLocked();
            source_ = src;  // the reference g_source_new gave is held here
            context_ = g_main_context_ref(ctx != nullptr ? ctx : g_main_context_default());
        }
        old.destroy();
        g_source_attach(src, ctx);
        g_main_context_wakeup(ctx);  // tasks may wait already
        g_mainThread.store(std::this_thread::get_id());
    }

    void unbind() {
        Detached old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = detachLocked();
        }
        old.destroy();
    }

    size_t pump(size_t maxTasks) {
        g_mainThread.store(std::this_thread::get_id());
        size_t ran = 0;
        while (ran < maxTasks && runNext()) ++ran;
        return ran;
    }

    MainQueueStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        MainQueueStats s = stats_;
        s.waiting = pending_.size();
        return s;
    }

    void resetPeak() {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.peakWaiting = pending_.size();
    }

private:
    struct Entry {
        TaskKey key;
        bool keyed = false;   // false: a task that runs whatever follows it
        bool urgent = false;  // stands in front of every task that is not urgent
        Task task;
    };
    struct DrainSource {
        GSource base;
        MainTarget* target;
    };
    // Taken off the target under the lock, let go outside it.
    struct Detached {
        GSource* source = nullptr;
        GMainContext* context = nullptr;
        void destroy() {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
            if (context != nullptr) g_main_context_unref(context);
        }
    };
    // The turn of the loop after a slice that left work: others' turn, then the queue's again.
    enum class Yield { None, Next, Now };

    bool enqueue(Entry entry) {
        Task replaced;  // destroyed outside the lock: its captures may post again
        GMainContext* wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.posted;
            if (entry.keyed) {
                if (auto it = keyed_.find(entry.key); it != keyed_.end()) {
                    replaced = std::exchange(it->second->task, std::move(entry.task));
                    ++stats_.coalesced;
                    return true;
                }
            }
            // While tasks wait the loop never sleeps (the source's prepare says so): only the
            // first task of an empty queue has to wake it.
            if (pending_.empty() && context_ != nullptr) wake = g_main_context_ref(context_);
            auto where = pending_.end();
            if (entry.urgent) where = std::next(pending_.begin(), static_cast<std::ptrdiff_t>(urgentWaiting_++));
            auto at = pending_.insert(where, std::move(entry));
            if (at->keyed) keyed_.emplace(at->key, at);
            stats_.peakWaiting = std::max(stats_.peakWaiting, pending_.size());
        }
        if (wake != nullptr) {
            g_main_context_wakeup(wake);
            g_main_context_unref(wake);
        }
        return true;
    }

    // Takes the first waiting task off the list and runs it; false when none waits.
    bool runNext() {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty()) return false;
            Entry& front = pending_.front();
            if (front.keyed) keyed_.erase(front.key);
            if (front.urgent) --urgentWaiting_;
            task = std::move(front.task);
            pending_.pop_front();
            ++stats_.ran;
        }
        runGuarded(task, "main");
        return true;
    }

    Detached detachLocked() {
        Detached d{source_, context_};
        source_ = nullptr;
        context_ = nullptr;
        yield_ = Yield::None;
        return d;
    }

    // Called by GLib with its context locked, at the start of every turn of the loop.
    static gboolean prepareSource(GSource* src, gint* timeout) {
        auto* self = reinterpret_cast<DrainSource*>(src)->target;
        std::lock_guard<std::mutex> lock(self->mutex_);
        *timeout = -1;
        if (self->source_ != src || self->pending_.empty()) {
            self->yield_ = Yield::None;
            return FALSE;
        }
        *timeout = 0;  // work waits: the loop does not sleep
        switch (self->yield_) {
            case Yield::Next:
                self->yield_ = Yield::Now;  // this turn is the other sources'
                return FALSE;
            case Yield::Now:
                self->yield_ = Yield::None;
                return TRUE;
            case Yield::None:
                break;
        }
        return TRUE;
    }

    // After the poll, for a source that was not ready in prepare: a task posted meanwhile.
    static gboolean checkSource(GSource* src) {
        auto* self = reinterpret_cast<DrainSource*>(src)->target;
        std::lock_guard<std::mutex> lock(self->mutex_);
        return self->source_ == src && !self->pending_.empty() && self->yield_ == Yield::None;
    }

    // One slice. A task that runs a nested loop finds the tasks behind it drained by that loop
    // (the source stays ready inside it and may recurse).
    static gboolean dispatchSource(GSource* src, GSourceFunc, gpointer) {
        auto* self = reinterpret_cast<DrainSource*>(src)->target;
        const int64_t start = g_get_monotonic_time();
        while (self->runNext()) {
            if ((g_get_monotonic_time() - start) * 1000 >= kMainSliceNs) break;
        }
        // Work left: the loop's next turn goes to every other ready source first.
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->source_ == src && !self->pending_.empty()) self->yield_ = Yield::Next;
        return G_SOURCE_CONTINUE;
    }

    std::mutex mutex_;
    std::list<Entry> pending_;
    std::map<TaskKey, std::list<Entry>::iterator> keyed_;
    size_t urgentWaiting_ = 0;  // the urgent tasks at the front of `pending_`
    MainQueueStats stats_;
    GSource* source_ = nullptr;         // the drain source while bound (a reference held)
    GMainContext* context_ = nullptr;   // its context while bound (a reference held)
    Yield yield_ = Yield::None;
};

class MainQueue final : public Queue {
public:
    MainQueue() { target_ = std::make_shared<MainTarget>(); }
    MainTarget& core() { return static_cast<MainTarget&>(*target_); }
};

// Never destroyed: tasks still waiting when the program returns from main hold captures whose
// destructors must not run among the static destructors (nor while a thread still posts).
MainQueue& mainQueueImpl() {
    static MainQueue& q = *new MainQueue;
    return q;
}

class UrgentTarget final : public TaskTarget {
public:
    bool post(Task task) override { return mainQueueImpl().core().postUrgent(std::move(task)); }
};

class UrgentMainQueue final : public Queue {
public:
    UrgentMainQueue() { target_ = std::make_shared<UrgentTarget>(); }
};

struct SignalCallback {
    std::function<void(int)> onSignal;
    int signo;
};

}  // namespace

Queue& mainQueue() { return mainQueueImpl(); }
Queue& urgentMainQueue() {
    static UrgentMainQueue& q = *new UrgentMainQueue;
    return q;
}
void bindMainQueueToGLib(void* context) { mainQueueImpl().core().bind(static_cast<GMainContext*>(context)); }
void unbindMainQueue() { mainQueueImpl().core().unbind(); }
bool postMainCoalesced(const void* owner, const char* kind, Task task) {
    return mainQueueImpl().core().postKeyed(owner, kind != nullptr ? kind : "", std::move(task));
}
MainQueueStats mainQueueStats() { return mainQueueImpl().core().stats(); }
void resetMainQueuePeak() { mainQueueImpl().core().resetPeak(); }
size_t pumpMainQueue(size_t maxTasks) { return mainQueueImpl().core().pump(maxTasks); }
bool isMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

MainLoopSignalWatch::MainLoopSignalWatch(void* context, int signo, std::function<void(int)> onSignal) {
    GSource* src = g_unix_signal_source_new(signo);
    // Above the main queue's source and everything else the loop runs: the signal is handled in
    // the loop's next turn, however much work waits.
    g_source_set_priority(src, G_PRIORITY_HIGH);
    g_source_set_name(src, "quorvin-signal");
    auto* cb = new SignalCallback{std::move(onSignal), signo};
    g_source_set_callback(
        src,
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<SignalCallback*>(data);
            Task call = [c] {
                if (c->onSignal) c->onSignal(c->signo);
            };
            runGuarded(call, "signal");
            return G_SOURCE_CONTINUE;
        },
        cb, +[](gpointer data) { delete static_cast<SignalCallback*>(data); });
    g_source_attach(src, static_cast<GMainContext*>(context));
    source_ = src;
}

MainLoopSignalWatch::~MainLoopSignalWatch() {
    auto* src = static_cast<GSource*>(source_);
    g_source_destroy(src);
    g_source_unref(src);
}

// ---------------------------------------------------------------- global pool

namespace {

class Pool {
public:
    Pool() {
        unsigned n = std::thread::hardware_concurrency();
        n = std::clamp(n, 2u, 8u);
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { run(); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (auto& q : queues_) q.clear();  // work not started at exit is dropped
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }
    bool post(int prio, Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            queues_[prio].push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }

private:
    void run() {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] {
                    return stopping_ || !queues_[0].empty() || !queues_[1].empty() || !queues_[2].empty();
                });
                if (stopping_) return;
                for (auto& q : queues_) {
                    if (!q.empty()) {
                        task = std::move(q.front());
                        q.pop_front();
                        break;
                    }
                }
            }
            runGuarded(task, "global");
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> queues_[3];
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

Pool& pool() {
    static Pool p;
    return p;
}

class PoolTarget final : public TaskTarget {
public:
    explicit PoolTarget(int prio) : prio_(prio) {}
    bool post(Task task) override { return pool().post(prio_, std::move(task)); }

private:
    int prio_;
};

class GlobalQueue final : public Queue {
public:
    explicit GlobalQueue(int prio) { target_ = std::make_shared<PoolTarget>(prio); }
};

}  // namespace

Queue& globalQueue(Priority priority) {
    static GlobalQueue high(0), def(1), low(2);
    switch (priority) {
        case Priority::High: return high;
        case Priority::Low: return low;
        default: return def;
    }
}

// ---------------------------------------------------------------- timers

struct TimerHandle::State {
    std::atomic<bool> done{false};  // cancelled, or claimed by the firing task
    std::weak_ptr<TaskTarget> target;
    Task task;
    // Repeating timers: the service re-arms them itself at fire time (so the next deadline is
    // known at once, which keeps a manual clock's stepping exact).
    int64_t intervalNs = 0;
    int64_t startNs = 0;
    int64_t ticks = 0;
    std::atomic<bool> inFlight{false};
};

class TimerService {
public:
    using StatePtr = std::shared_ptr<TimerHandle::State>;

    TimerService() {
        thread_ = std::thread([this] { run(); });
        // A manual clock's advance fires the timers that fall due on the way.
        static constexpr TimerDriver driver{[] { get().fireDue(clock().steadyNs()); },
                                            [] { return get().nextDeadline(); }};
        setTimerDriver(&driver);
    }
    ~TimerService() {
        setTimerDriver(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            timers_.clear();
        }
        cv_.notify_all();
        thread_.join();
    }

    void schedule(int64_t deadlineNs, StatePtr s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            timers_.emplace(std::make_pair(deadlineNs, seq_++), std::move(s));
        }
        cv_.notify_all();
    }

    int64_t nextDeadline() {
        std::lock_guard<std::mutex> lock(mutex_);
        prune();
        return timers_.empty() ? INT64_MAX : timers_.begin()->first.first;
    }

    // The timers due at `now`, of the clock that drives them.
    void fireDue(int64_t now) {
        std::vector<std::pair<int64_t, StatePtr>> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!timers_.empty() && timers_.begin()->first.first <= now) {
                due.emplace_back(timers_.begin()->first.first, std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
        }
        for (auto& [deadline, s] : due) fire(deadline, now, s);
    }

    static TimerService& get() {
        static TimerService t;
        return t;
    }

private:
    void fire(int64_t /*deadline*/, int64_t now, const StatePtr& s) {
        if (s->done.load()) return;
        auto target = s->target.lock();
        if (!target) {
            s->done.store(true);
            return;
        }
        if (s->intervalNs > 0) {
            // Next tick at the first multiple of the interval after now: late ticks are skipped.
            int64_t n = s->ticks + 1;
            const int64_t behind = (now - s->startNs) / s->intervalNs + 1;
            if (behind > n) n = behind;
            s->ticks = n;
            schedule(s->startNs + n * s->intervalNs, s);
            if (s->inFlight.exchange(true)) return;  // previous tick still waiting on its queue
            std::weak_ptr<TimerHandle::State> weak = s;
            target->post([weak] {
                auto st = weak.lock();
                if (!st) return;
                st->inFlight.store(false);
                if (st->done.load()) return;
                runGuarded(st->task, "timer");
            });
            return;
        }
        target->post([s] {
            if (s->done.exchange(true)) return;
            Task t = std::move(s->task);
            runGuarded(t, "timer");
        });
    }

    void prune() {
        while (!timers_.empty() && timers_.begin()->second->done.load()) timers_.erase(timers_.begin());
    }

    // The timer thread never dereferences an installed clock: a test takes its manual clock out
    // and destroys it while this thread runs.
    static bool onSystemClock() { return systemClockInstalled(); }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            prune();
            if (timers_.empty() || !onSystemClock()) {
                // A manual clock fires its timers itself from advance(); re-check now and then
                // in case the clock is swapped back.
                cv_.wait_for(lock, std::chrono::milliseconds(200));
                continue;
            }
            const int64_t deadline = timers_.begin()->first.first;
            const int64_t now = SystemClock().steadyNs();
            if (deadline > now) {
                cv_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
                continue;
            }
            lock.unlock();
            fireDue(now);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::pair<int64_t, uint64_t>, StatePtr> timers_;
    uint64_t seq_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};


void TimerHandle::cancel() {
    if (state_) state_->done.store(true);
}

bool TimerHandle::pending() const { return state_ && !state_->done.load(); }

TimerHandle at(int64_t deadlineSteadyNs, const Queue& queue, Task task) {
    auto s = std::make_shared<TimerHandle::State>();
    s->target = queue.weakTarget();
    s->task = std::move(task);
    TimerService::get().schedule(deadlineSteadyNs, s);
    return TimerHandle(std::move(s));
}

TimerHandle after(int64_t delayMs, const Queue& queue, Task task) {
    if (delayMs < 0) delayMs = 0;
    return at(clock().steadyNs() + delayMs * 1'000'000, queue, std::move(task));
}

struct RepeatingTimer::State {
    std::shared_ptr<TimerHandle::State> timer;
};

void RepeatingTimer::start(int64_t intervalMs, const Queue& queue, Task tick, int64_t firstDelayMs) {
    if (intervalMs < 1) intervalMs = 1;
    startNs(intervalMs * 1'000'000, queue, std::move(tick), firstDelayMs < 0 ? -1 : firstDelayMs * 1'000'000);
}

void RepeatingTimer::startNs(int64_t intervalNs, const Queue& queue, Task tick, int64_t firstDelayNs) {
    stop();
    if (intervalNs < 1000) intervalNs = 1000;
    auto t = std::make_shared<TimerHandle::State>();
    t->target = queue.weakTarget();
    t->task = std::move(tick);
    t->intervalNs = intervalNs;
    const int64_t first = firstDelayNs < 0 ? t->intervalNs : firstDelayNs;
    // Deadlines are start + n * interval; the first one sits at `first`.
    t->startNs = clock().steadyNs() + first - t->intervalNs;
    t->ticks = 1;
    state_ = std::make_shared<State>();
    state_->timer = t;
    TimerService::get().schedule(t->startNs + t->intervalNs, t);
}

void RepeatingTimer::stop() {
    if (state_) {
        state_->timer->done.store(true);
        state_.reset();
    }
}

bool RepeatingTimer::running() const { return state_ && !state_->timer->done.load(); }

}  // namespace quorvin::platform
