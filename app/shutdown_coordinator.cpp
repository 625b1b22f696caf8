#include "app/shutdown_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/logger.h"
#include "platform/termination_signals.h"

namespace quorvin {

struct ShutdownCoordinator::Core {
    Hooks hooks;
    // Written on the main thread; the watchdog reads it from its own.
    std::atomic<int> state{kRunning};
    std::atomic<bool> backgroundDone{false};
    std::atomic<bool> answered{false};  // the main thread took the watchdog's end
    bool forced = false;                // main thread only

    // Both the background task and the watchdog end here; only the first one counts.
    void finish(bool byWatchdog) {
        if (byWatchdog) answered.store(true);
        if (state.load() == kFinished) return;
        if (byWatchdog) forced = !backgroundDone.load();
        state.store(kFinished);
        if (hooks.mayTerminate) hooks.mayTerminate();
    }

    void forceExit(const char* why) {
        if (hooks.forceExit) hooks.forceExit(why);
    }
};

ShutdownCoordinator::ShutdownCoordinator(Hooks hooks, platform::Queue& mainQueue, platform::Queue& backgroundQueue,
                                         platform::Queue& watchdogQueue, int64_t watchdogMs, int64_t answerMs,
                                         int64_t graceMs)
    : core_(std::make_shared<Core>()),
      main_(mainQueue),
      background_(backgroundQueue),
      watchdogQueue_(watchdogQueue),
      watchdogMs_(watchdogMs),
      answerMs_(answerMs),
      graceMs_(graceMs) {
    core_->hooks = std::move(hooks);
}

ShutdownCoordinator::~ShutdownCoordinator() {
    for (auto& t : timers_) t.cancel();
}

int ShutdownCoordinator::state() const { return core_->state.load(); }
bool ShutdownCoordinator::forcedByWatchdog() const { return core_->forced; }

ShutdownCoordinator::Reply ShutdownCoordinator::requestTermination() {
    Core& c = *core_;
    Logger::log(LogLevel::Basic, "App", "Shutdown requested (state=%d)", c.state.load());
    if (c.state.load() == kFinished) return Reply::TerminateNow;
    if (c.state.load() == kShuttingDown) return Reply::TerminateLater;
    c.state.store(kShuttingDown);
    if (!c.hooks.canPrepare || !c.hooks.canPrepare()) {
        c.state.store(kFinished);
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

    // The watchdog's deadlines stand on the clock from the request, not on the main thread: the
    // first hands the end to the main thread, the others end the process when that did not do.
    int64_t firesAtNs = platform::clock().steadyNs() + watchdogMs_ * 1'000'000;
    if (deadlineNs_ != 0) firesAtNs = std::min(firesAtNs, deadlineNs_ - kExitReserveMs * 1'000'000);
    armWatchdog(firesAtNs);
    return Reply::TerminateLater;
}

void ShutdownCoordinator::setDeadline(int64_t deadlineNs) {
    if (deadlineNs_ != 0 && deadlineNs_ <= deadlineNs) return;
    deadlineNs_ = deadlineNs;
    // Already shutting down with a watchdog that would fire later: it moves to the deadline's.
    const int64_t firesAtNs = deadlineNs - kExitReserveMs * 1'000'000;
    if (core_->state.load() == kShuttingDown && timers_[0].pending() && firesAtNs < watchdogAtNs_) {
        armWatchdog(firesAtNs);
    }
}

void ShutdownCoordinator::armWatchdog(int64_t firesAtNs) {
    for (auto& t : timers_) t.cancel();
    watchdogAtNs_ = firesAtNs;
    std::weak_ptr<Core> weak = core_;
    platform::Queue* mainQ = &main_;
    timers_[0] = platform::at(firesAtNs, watchdogQueue_, [weak, mainQ] {
        auto c = weak.lock();
        if (!c || c->state.load() == kFinished) return;
        Logger::log(LogLevel::Basic, "App", "Shutdown timeout \xE2\x80\x94 forcing terminate");
        mainQ->async([weak] {
            if (auto core = weak.lock()) core->finish(true);
        });
    });
    timers_[1] = platform::at(firesAtNs + answerMs_ * 1'000'000, watchdogQueue_, [weak] {
        auto c = weak.lock();
        if (!c || c->state.load() == kFinished || c->answered.load()) return;
        c->forceExit("Main thread did not answer the shutdown timeout \xE2\x80\x94 ending the process");
    });
    timers_[2] = platform::at(firesAtNs + (answerMs_ + graceMs_) * 1'000'000, watchdogQueue_, [weak] {
        auto c = weak.lock();
        if (!c || !c->answered.load()) return;
        c->forceExit("Forced shutdown still running \xE2\x80\x94 ending the process");
    });
}

// ---------------------------------------------------------------- ending at once

void exitProcessNow(int status, const char* why, int64_t flushBoundMs) {
    const std::string line = std::string("[App] ") + why + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // On a thread of its own, so that a log writer stuck on the disk costs at most the bound.
    auto flushed = std::make_shared<std::promise<void>>();
    std::future<void> done = flushed->get_future();
    const std::string text = why;
    try {
        std::thread([flushed, text] {
            Logger::log(LogLevel::Basic, "App", "%s", text.c_str());
            Logger::shutdownForExit();
            std::fflush(nullptr);
            flushed->set_value();
        }).detach();
        (void)done.wait_for(std::chrono::milliseconds(flushBoundMs));
    } catch (...) {
        // No thread to be had: the process ends without the flush.
    }
    ::_exit(status);
}

namespace {

std::mutex g_signalsMutex;
platform::TerminationSignals* g_signals = nullptr;  // never destroyed: it outlives main's return

// The process's one watch, made on the first call.
platform::TerminationSignals& signals() {
    std::lock_guard<std::mutex> lock(g_signalsMutex);
    if (g_signals == nullptr) {
        platform::TerminationSignals::Hooks hooks;
        hooks.later = [](int signo) {
            char why[96];
            std::snprintf(why, sizeof why, "Second termination signal (%s) \xE2\x80\x94 exiting at once",
                          platform::TerminationSignals::name(signo));
            exitProcessNow(128 + signo, why, kSignalEndFlushMs);
        };
        hooks.deadline = [](int signo) {
            const int64_t arrived = terminationSignalArrivedNs();
            const long long ms = arrived != 0 ? (platform::SystemClock().steadyNs() - arrived) / 1'000'000 : -1;
            char why[128];
            std::snprintf(why, sizeof why, "Quit deadline passed %lld ms after %s \xE2\x80\x94 ending the process", ms,
                          platform::TerminationSignals::name(signo));
            exitProcessNow(0, why, kSignalEndFlushMs);
        };
        g_signals = new platform::TerminationSignals(std::move(hooks), kSignalQuitMs - kSignalEndFlushMs);
    }
    return *g_signals;
}

}  // namespace

void watchTerminationSignals(std::function<void(int signo, int64_t deadlineNs)> onFirst) {
    signals().setFirst([onFirst = std::move(onFirst)](int signo, int64_t deadlineNs) {
        Logger::log(LogLevel::Basic, "App", "Termination signal received (%s)", platform::TerminationSignals::name(signo));
        if (onFirst) onFirst(signo, deadlineNs);
    });
}

int64_t terminationSignalArrivedNs() {
    std::lock_guard<std::mutex> lock(g_signalsMutex);
    return g_signals != nullptr ? g_signals->arrivedNs() : 0;
}

}  // namespace quorvin
