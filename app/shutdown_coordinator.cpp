#include "app/shutdown_coordinator.h"

#include <atomic>

#include "base/logger.h"

namespace quorvin {

struct ShutdownCoordinator::Core {
    Hooks hooks;
    int state = kRunning;  // main thread only
    std::atomic<bool> backgroundDone{false};
    bool forced = false;

    // Both the background task and the watchdog end here; only the first one counts.
    void finish(bool byWatchdog) {
        if (state == kFinished) return;
        if (byWatchdog) {
            Logger::log(LogLevel::Basic, "App", "Shutdown timeout \xE2\x80\x94 forcing terminate");
            forced = !backgroundDone.load();
        }
        state = kFinished;
        if (hooks.mayTerminate) hooks.mayTerminate();
    }
};

ShutdownCoordinator::ShutdownCoordinator(Hooks hooks, platform::Queue& mainQueue, platform::Queue& backgroundQueue,
                                         int64_t watchdogMs)
    : core_(std::make_shared<Core>()), main_(mainQueue), background_(backgroundQueue), watchdogMs_(watchdogMs) {
    core_->hooks = std::move(hooks);
}

ShutdownCoordinator::~ShutdownCoordinator() { watchdog_.cancel(); }

int ShutdownCoordinator::state() const { return core_->state; }
bool ShutdownCoordinator::forcedByWatchdog() const { return core_->forced; }

ShutdownCoordinator::Reply ShutdownCoordinator::requestTermination() {
    Core& c = *core_;
    Logger::log(LogLevel::Basic, "App", "Shutdown requested (state=%d)", c.state);
    if (c.state == kFinished) return Reply::TerminateNow;
    if (c.state == kShuttingDown) return Reply::TerminateLater;
    c.state = kShuttingDown;
    if (!c.hooks.canPrepare || !c.hooks.canPrepare()) {
        c.state = kFinished;
        return Reply::TerminateNow;
    }
    if (c.hooks.prepare) c.hooks.prepare();

    // The background task and the watchdog hold the core weakly: once the coordinator is gone
    // (the process is ending) they do nothing.
    std::weak_ptr<Core> weak = core_;
    platform::Queue* mainQ = &main_;
    background_.async([weak, mainQ] {
        std::function<void()> execute;
        if (auto c = weak.lock()) execute = c->hooks.execute;
        if (execute) execute();
        Logger::log(LogLevel::Basic, "App", "Background shutdown complete");
        if (auto c = weak.lock()) c->backgroundDone.store(true);
        mainQ->async([weak] {
            if (auto c = weak.lock()) c->finish(false);
        });
    });
    watchdog_ = platform::after(watchdogMs_, main_, [weak] {
        if (auto c = weak.lock()) c->finish(true);
    });
    return Reply::TerminateLater;
}

}  // namespace quorvin
