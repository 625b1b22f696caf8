// The two-step orderly termination: preparation on the main thread, the host's stop on a
// background queue, and a watchdog that lets the process go after 5 s whatever the host does
// (sooner when the quit has a deadline), and ends it itself when the main thread does not answer.
// Also the ways the process ends at once: the termination signals' deadline and a second signal,
// and a deadline that a stuck main thread missed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace quorvin {

// Main thread only, except that `execute` runs on the background queue and the watchdog on
// the watchdog queue.
class ShutdownCoordinator {
public:
    enum class Reply { TerminateNow, TerminateLater };
    enum State : int { kRunning = 0, kShuttingDown = 1, kFinished = 2 };

    struct Hooks {
        // Whether there is a main window controller that can carry out the shutdown.
        std::function<bool()> canPrepare;
        std::function<void()> prepare;         // main thread
        std::function<void()> execute;         // background queue; may block for long
        std::function<void()> mayTerminate;    // main thread; answers a TerminateLater
        // On the watchdog's queue, when the main thread did not answer the watchdog, or answered
        // and the process still runs long after: ends the process, `why` saying which (null:
        // nothing happens, for tests that only look at the order).
        std::function<void(const char* why)> forceExit;
    };

    // How long the host's stop may take before the process goes without it.
    static constexpr int64_t kWatchdogMs = 5000;
    // How long the main thread has to take the watchdog's end: a slice of queued work and a task
    // in flight take milliseconds, so a main thread that is silent this long is stuck.
    static constexpr int64_t kAnswerMs = 1000;
    // After the main thread took the watchdog's end, how long the rest of the exit (closing the
    // windows, finishing a recording's file) may take before the process ends anyway.
    static constexpr int64_t kForcedExitGraceMs = 3000;
    // A quit with a deadline: the watchdog hands the end to the main thread this long before the
    // deadline at the latest, the time the rest of the exit gets.
    static constexpr int64_t kExitReserveMs = 1000;

    // `mainQueue` carries the ends of the shutdown to the main thread: it should be one whose
    // tasks do not wait behind queued work (platform::urgentMainQueue()). The watchdog fires on
    // `watchdogQueue`, which must not depend on the main thread (platform::inlineQueue(): the
    // timer thread itself).
    ShutdownCoordinator(Hooks hooks, platform::Queue& mainQueue, platform::Queue& backgroundQueue,
                        platform::Queue& watchdogQueue, int64_t watchdogMs = kWatchdogMs,
                        int64_t answerMs = kAnswerMs, int64_t graceMs = kForcedExitGraceMs);
    ~ShutdownCoordinator();

    // A termination request (quit command or closing the main window).
    Reply requestTermination();
    // The process ends at `deadlineNs` (steady, of the process clock) whatever happens (a
    // termination signal's deadline): the watchdog fires kExitReserveMs before it unless it is
    // due sooner anyway. Before the request or during the shutdown; an earlier deadline wins.
    void setDeadline(int64_t deadlineNs);
    int state() const;
    // True when termination was granted while the background stop was still running.
    bool forcedByWatchdog() const;

private:
    struct Core;
    // (Re)arms the watchdog and the deadlines that follow it, to fire at `firesAtNs`.
    void armWatchdog(int64_t firesAtNs);

    std::shared_ptr<Core> core_;
    platform::Queue& main_;
    platform::Queue& background_;
    platform::Queue& watchdogQueue_;
    int64_t watchdogMs_;
    int64_t answerMs_;
    int64_t graceMs_;
    int64_t deadlineNs_ = 0;   // 0: none
    int64_t watchdogAtNs_ = 0;  // while armed
    platform::TimerHandle timers_[3];  // the watchdog, its answer's bound, the forced exit's grace
};

// Ends the process now with `status`: `why` goes to standard error and the log, the log's
// queued lines are written (waited for at most `flushBoundMs`: a writer stuck on the disk may
// hold it), then _exit. Recordings and downloads in progress are left to their journal and
// part-file recovery. Any thread.
[[noreturn]] void exitProcessNow(int status, const char* why, int64_t flushBoundMs = 1000);

// A quit asked for by SIGINT or SIGTERM: the process has ended this long after the signal at the
// latest, whatever is queued or stuck.
constexpr int64_t kSignalQuitMs = 3000;
// Of that, what the end at the deadline (or at a second signal) gets to write the log out: the
// deadline's end starts this long before kSignalQuitMs.
constexpr int64_t kSignalEndFlushMs = 500;

// SIGINT and SIGTERM for the rest of the process's life, handled on a thread of their own from
// the moment they arrive, whatever the main thread is doing: the first is logged, handed to
// `onFirst` (on that thread; it hands the orderly quit to the main thread) and arms the quit's
// deadline, at which the process is ended ("Quit deadline passed"); a later one ends it at once
// with 128 + its number. The first call starts the watch, every call replaces `onFirst` (null:
// nothing but the log line and the deadline). Any thread.
void watchTerminationSignals(std::function<void(int signo, int64_t deadlineNs)> onFirst);
// When the first termination signal arrived (steady ns of the system clock); 0 before one came
// or before the watch started.
int64_t terminationSignalArrivedNs();

}  // namespace quorvin
