// Time sources for every subsystem: steady, wall and media clocks behind one interface, so
// that time-driven logic runs on the real clocks in the program and on a manual clock in tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvin::platform {

// Any thread may read a clock. ManualClock's setters are meant for the test thread.
class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin, in nanoseconds.
    virtual int64_t steadyNs() const = 0;
    // Wall-clock time (CLOCK_REALTIME) in milliseconds since the Unix epoch.
    virtual int64_t wallMs() const = 0;
    // The media clock: CLOCK_MONOTONIC in milliseconds, with fractions.
    virtual double mediaMs() const = 0;

    int64_t steadyMs() const { return steadyNs() / 1'000'000; }
    int64_t steadyUs() const { return steadyNs() / 1'000; }
};

class SystemClock final : public Clock {
public:
    int64_t steadyNs() const override;
    int64_t wallMs() const override;
    double mediaMs() const override;
};

// A clock that moves only when told to. Advancing it fires every timer of the dispatch layer
// whose deadline has been reached, in deadline order, before advance returns.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t startSteadyMs = 1'000'000, int64_t startWallMs = 1'767'225'600'000);

    int64_t steadyNs() const override { return steadyNs_.load(std::memory_order_acquire); }
    int64_t wallMs() const override { return wallOffsetMs_.load(std::memory_order_acquire) + steadyMs(); }
    double mediaMs() const override { return static_cast<double>(steadyNs()) / 1e6; }

    // Moves time forward. When this clock is the process clock, the timers that fall due on the
    // way fire in deadline order, each with the clock standing at its own deadline, so a 100 ms
    // repeating timer ticks ten times in advanceMs(1000).
    void advanceNs(int64_t ns);
    void advanceMs(int64_t ms) { advanceNs(ms * 1'000'000); }
    // Moves the wall clock alone (a user changing the system time); steady time is unaffected.
    void setWallMs(int64_t ms) { wallOffsetMs_.store(ms - steadyMs(), std::memory_order_release); }

private:
    std::atomic<int64_t> steadyNs_;
    std::atomic<int64_t> wallOffsetMs_;
};

// What a manual clock's advance drives: the dispatch layer's timers. Both functions are called
// on the advancing thread; nextDeadlineNs answers INT64_MAX when no timer is pending.
struct TimerDriver {
    void (*fireDue)();
    int64_t (*nextDeadlineNs)();
};
// Installed by the timer layer when it starts (nullptr when it stops); until then advancing a
// manual clock only moves time.
void setTimerDriver(const TimerDriver* driver);

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
// Installs `c` as the process-wide clock (nullptr restores the system clock). The caller keeps
// `c` alive until it is replaced. Tests only; not safe while other threads read the clock.
void setClock(Clock* c);
// True while no other clock is installed. Looks at no clock object, so a thread that always
// runs (the timer layer's) may ask while a test's clock is being taken out and destroyed.
bool systemClockInstalled();

// RAII installation of a manual clock for the length of a test.
class ScopedManualClock {
public:
    explicit ScopedManualClock(int64_t startSteadyMs = 1'000'000) : clock_(startSteadyMs) { setClock(&clock_); }
    ~ScopedManualClock() { setClock(nullptr); }
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
    ManualClock& operator*() { return clock_; }
    ManualClock* operator->() { return &clock_; }

private:
    ManualClock clock_;
};

}  // namespace quorvin::platform
