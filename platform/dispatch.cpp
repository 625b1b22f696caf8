// Dispatch layer: serial queues, the main queue, the global pool and the timer service.
#include "platform/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

class MainTarget final : public TaskTarget {
public:
    bool post(Task task) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!bound_) {
            pending_.push_back(std::move(task));
            return true;
        }
        GMainContext* ctx = context_;
        lock.unlock();
        attach(ctx, std::move(task));
        return true;
    }

    void bind(GMainContext* ctx) {
        std::deque<Task> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bound_ = true;
            context_ = ctx;
            waiting.swap(pending_);
        }
        g_mainThread.store(std::this_thread::get_id());
        for (auto& t : waiting) attach(ctx, std::move(t));
    }

    void unbind() {
        std::lock_guard<std::mutex> lock(mutex_);
        bound_ = false;
        context_ = nullptr;
    }

    size_t pump(size_t maxTasks) {
        g_mainThread.store(std::this_thread::get_id());
        size_t ran = 0;
        while (ran < maxTasks) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_.empty()) break;
                task = std::move(pending_.front());
                pending_.pop_front();
            }
            runGuarded(task, "main");
            ++ran;
        }
        return ran;
    }

private:
    static gboolean dispatchOne(gpointer data) {
        runGuarded(*static_cast<Task*>(data), "main");
        return G_SOURCE_REMOVE;
    }
    static void destroyOne(gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); }

    static void attach(GMainContext* ctx, Task task) {
        // One idle source per task keeps FIFO order (equal priority sources run in attach order).
        GSource* src = g_idle_source_new();
        g_source_set_priority(src, G_PRIORITY_DEFAULT);
        auto owned = std::make_unique<Task>(std::move(task));
        g_source_set_callback(src, &MainTarget::dispatchOne, owned.release(), &MainTarget::destroyOne);
        g_source_attach(src, ctx);
        g_source_unref(src);
    }

    std::mutex mutex_;
    std::deque<Task> pending_;
    bool bound_ = false;
    GMainContext* context_ = nullptr;
};

class MainQueue final : public Queue {
public:
    MainQueue() { target_ = std::make_shared<MainTarget>(); }
    MainTarget& core() { return static_cast<MainTarget&>(*target_); }
};

MainQueue& mainQueueImpl() {
    static MainQueue q;
    return q;
}

}  // namespace

Queue& mainQueue() { return mainQueueImpl(); }
void bindMainQueueToGLib(void* context) { mainQueueImpl().core().bind(static_cast<GMainContext*>(context)); }
void unbindMainQueue() { mainQueueImpl().core().unbind(); }
size_t pumpMainQueue(size_t maxTasks) { return mainQueueImpl().core().pump(maxTasks); }
bool isMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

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
