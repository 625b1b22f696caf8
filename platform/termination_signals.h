// SIGINT and SIGTERM handled on a thread of their own, whatever every other thread is doing: the
// main thread stuck in a task, or behind a queue it never gets through, cannot delay them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvin::platform {

// The handler itself only notes the signal and wakes the watch's thread (async-signal-safe, so
// whichever thread the kernel interrupts does nothing else); that thread calls the hooks with the
// whole library at hand. The first signal calls `first` and arms the deadline `deadlineMs` from
// the moment the thread saw it; a later signal calls `later`; when the deadline passes first,
// `deadline` is called. The ends are expected not to return (they end the process): if one does
// (a test's), later signals each call `later` again and the deadline is not called twice.
//
// The signals' handler is the process's: one watch at a time. Destroying it puts the default
// actions back and stops its thread (the program keeps its one for the whole run).
class TerminationSignals {
public:
    struct Hooks {
        // The first signal, at once: `deadlineNs` is when `deadline` will be called (steady
        // nanoseconds of the system clock).
        std::function<void(int signo, int64_t deadlineNs)> first;
        std::function<void(int signo)> later;
        // The first signal's number.
        std::function<void(int signo)> deadline;
    };

    TerminationSignals(Hooks hooks, int64_t deadlineMs);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Replaces the `first` hook (the one that reaches a window or a loop that may go away before
    // the process does). Any thread; a call already under way is not waited for.
    void setFirst(std::function<void(int signo, int64_t deadlineNs)> first);
    // When the thread saw the first signal, and the deadline it armed (steady nanoseconds of the
    // system clock); 0 while no signal has come. Any thread.
    int64_t arrivedNs() const;
    int64_t deadlineNs() const;

    // "SIGINT", "SIGTERM", or "signal".
    static const char* name(int signo);

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace quorvin::platform
