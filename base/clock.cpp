// System and manual clocks, and the process-wide clock slot.
#include "base/clock.h"

#include <ctime>
#include <new>

namespace quorvin::platform {

namespace {
int64_t readNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Never destroyed: threads and exit handlers (the logger's) may read the clock while static
// destructors run.
SystemClock& systemClock() {
    alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
    static SystemClock* const c = ::new (static_cast<void*>(storage)) SystemClock();
    return *c;
}

std::atomic<Clock*> g_clock{nullptr};
// The timer layer registers itself here when it starts, so the clock needs no link to it.
std::atomic<const TimerDriver*> g_timerDriver{nullptr};
}  // namespace

void setTimerDriver(const TimerDriver* driver) { g_timerDriver.store(driver, std::memory_order_release); }

int64_t SystemClock::steadyNs() const { return readNs(CLOCK_MONOTONIC); }
int64_t SystemClock::wallMs() const { return readNs(CLOCK_REALTIME) / 1'000'000; }
double SystemClock::mediaMs() const { return static_cast<double>(readNs(CLOCK_MONOTONIC)) / 1e6; }

ManualClock::ManualClock(int64_t startSteadyMs, int64_t startWallMs)
    : steadyNs_(startSteadyMs * 1'000'000), wallOffsetMs_(startWallMs - startSteadyMs) {}

void ManualClock::advanceNs(int64_t ns) {
    if (ns < 0) ns = 0;
    const int64_t target = steadyNs() + ns;
    const TimerDriver* timers = g_timerDriver.load(std::memory_order_acquire);
    if (&clock() == this && timers) {
        for (;;) {
            const int64_t next = timers->nextDeadlineNs();
            if (next > target) break;
            if (next > steadyNs()) steadyNs_.store(next, std::memory_order_release);
            timers->fireDue();
        }
    }
    steadyNs_.store(target, std::memory_order_release);
}

Clock& clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : systemClock();
}

void setClock(Clock* c) { g_clock.store(c, std::memory_order_release); }

bool systemClockInstalled() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c == nullptr || c == &systemClock();
}

}  // namespace quorvin::platform
