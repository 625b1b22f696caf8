// The two-step orderly termination: preparation on the main thread, the host's stop on a
// background queue, and a watchdog that lets the process go after 5 s whatever the host does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace quorvin {

// Main thread only, except that `execute` runs on the background queue.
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
    };

    static constexpr int64_t kWatchdogMs = 5000;

    ShutdownCoordinator(Hooks hooks, platform::Queue& mainQueue, platform::Queue& backgroundQueue,
                        int64_t watchdogMs = kWatchdogMs);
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
    int64_t watchdogMs_;
    platform::TimerHandle watchdog_;
};

}  // namespace quorvin
