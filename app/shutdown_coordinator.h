// The two-step orderly termination: preparation on the main thread, the host's stop on a
// background queue, and a watchdog that lets the process go after 5 s whatever the host does,
// and ends it itself when the main thread does not answer. Also the ways the process ends at
// once: a second termination signal, and a deadline that a stuck main thread missed.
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
    int state() const;
    // True when termination was granted while the background stop was still running.
    bool forcedByWatchdog() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    platform::Queue& main_;
    platform::Queue& background_;
    platform::Queue& watchdogQueue_;
    int64_t watchdogMs_;
    int64_t answerMs_;
    int64_t graceMs_;
    platform::TimerHandle timers_[3];  // the watchdog, its answer's bound, the forced exit's grace
};

// Ends the process now with `status`: `why` goes to standard error and the log, the log's
// queued lines are written (waited for at most a second: a writer stuck on the disk may hold
// it), then _exit. Recordings and downloads in progress are left to their journal and part-file
// recovery. Any thread.
[[noreturn]] void exitProcessNow(int status, const char* why);

// From now on SIGINT and SIGTERM end the process at once (exitProcessNow with 128 + the
// signal's number, after one line saying so), whatever the main thread is doing: the answer to a
// second termination signal. Called again (after something reset the signals), it puts the
// handler back. Any thread.
void exitAtOnceOnLaterSignals();

}  // namespace quorvin
