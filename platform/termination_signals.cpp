// Termination signals on a thread of their own: the handler posts a semaphore, the thread waits
// on it (with the armed deadline as its timeout once the first signal came) and calls the hooks.
#include "platform/termination_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/clock.h"

namespace quorvin::platform {

namespace {

// What the handler touches: a semaphore (sem_post is async-signal-safe) and lock-free atomics.
sem_t g_arrived;
std::atomic<int> g_firstSigno{0};  // the first signal's number since the watch started
std::atomic<int> g_lastSigno{0};   // the latest one's
std::atomic<bool> g_watching{false};
std::once_flag g_semaphoreMade;

static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

void onSignal(int signo) {
    const int saved = errno;
    int none = 0;
    g_firstSigno.compare_exchange_strong(none, signo);
    g_lastSigno.store(signo);
    sem_post(&g_arrived);
    errno = saved;
}

template <typename F, typename... Args>
void callGuarded(const F& hook, const char* what, Args... args) {
    try {
        if (hook) hook(args...);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[Signals] the %s hook threw: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "[Signals] the %s hook threw\n", what);
    }
}

// Waits for the semaphore until `untilNs` (steady, INT64_MAX: no bound). True on a post.
bool waitForSignal(int64_t untilNs, bool& timedOut) {
    timedOut = false;
    for (;;) {
        int r;
        if (untilNs == INT64_MAX) {
            r = sem_wait(&g_arrived);
        } else {
            const timespec ts{static_cast<time_t>(untilNs / 1'000'000'000), static_cast<long>(untilNs % 1'000'000'000)};
            r = sem_clockwait(&g_arrived, CLOCK_MONOTONIC, &ts);
        }
        if (r == 0) return true;
        if (errno == EINTR) continue;
        timedOut = errno == ETIMEDOUT;
        return false;
    }
}

}  // namespace

struct TerminationSignals::Core {
    Hooks hooks;
    int64_t deadlineMs = 0;
    std::mutex firstMutex;  // guards hooks.first
    std::atomic<int64_t> arrivedNs{0};
    std::atomic<int64_t> deadlineNs{0};
    std::atomic<bool> stopping{false};
    struct sigaction previous[2];
    std::thread thread;

    void run() {
        bool timedOut = false;
        if (!waitForSignal(INT64_MAX, timedOut) || stopping.load()) return;
        const int signo = g_firstSigno.load();
        // The deadline stands on the monotonic clock the thread waits on: the system clock's
        // steady time.
        const int64_t arrived = SystemClock().steadyNs();
        const int64_t armed = arrived + deadlineMs * 1'000'000;
        deadlineNs.store(armed);
        arrivedNs.store(arrived);
        std::function<void(int, int64_t)> first;
        {
            std::lock_guard<std::mutex> lock(firstMutex);
            first = hooks.first;
        }
        callGuarded(first, "first signal", signo, armed);
        bool deadlinePassed = false;
        for (;;) {
            if (waitForSignal(deadlinePassed ? INT64_MAX : armed, timedOut)) {
                if (stopping.load()) return;
                callGuarded(hooks.later, "later signal", g_lastSigno.load());
            } else if (timedOut && !deadlinePassed) {
                deadlinePassed = true;
                callGuarded(hooks.deadline, "deadline", signo);
            } else {
                return;  // the semaphore failed: nothing more can be waited for
            }
        }
    }
};

TerminationSignals::TerminationSignals(Hooks hooks, int64_t deadlineMs) : core_(std::make_shared<Core>()) {
    if (g_watching.exchange(true)) throw std::logic_error("a second termination signal watch");
    std::call_once(g_semaphoreMade, [] { sem_init(&g_arrived, 0, 0); });
    while (sem_trywait(&g_arrived) == 0) {
        // A signal the previous watch did not take: not this one's.
    }
    g_firstSigno.store(0);
    g_lastSigno.store(0);
    core_->hooks = std::move(hooks);
    core_->deadlineMs = deadlineMs;
    // The thread first, so that no signal is taken before something waits for it.
    std::shared_ptr<Core> core = core_;
    core_->thread = std::thread([core] { core->run(); });
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &core_->previous[0]);
    sigaction(SIGTERM, &action, &core_->previous[1]);
}

TerminationSignals::~TerminationSignals() {
    sigaction(SIGINT, &core_->previous[0], nullptr);
    sigaction(SIGTERM, &core_->previous[1], nullptr);
    // The post wakes the thread, which sees it is stopping; once it is joined nothing waits on
    // the semaphore, and the next watch drains what is left.
    core_->stopping.store(true);
    sem_post(&g_arrived);
    if (core_->thread.get_id() == std::this_thread::get_id()) {
        core_->thread.detach();  // destroyed from a hook: the thread ends when the hook returns
    } else {
        core_->thread.join();
    }
    g_watching.store(false);
}

void TerminationSignals::setFirst(std::function<void(int, int64_t)> first) {
    std::function<void(int, int64_t)> old;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(core_->firstMutex);
    old = std::exchange(core_->hooks.first, std::move(first));
}

int64_t TerminationSignals::arrivedNs() const { return core_->arrivedNs.load(); }
int64_t TerminationSignals::deadlineNs() const { return core_->deadlineNs.load(); }

const char* TerminationSignals::name(int signo) {
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "signal";
}

}  // namespace quorvin::platform
