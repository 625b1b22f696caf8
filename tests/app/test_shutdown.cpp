// The orderly shutdown: preparation, background stop, watchdog, repeated quit requests, and the
// ways the process ends at once (the watchdog's deadlines, a second termination signal).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window_controller.h"
#include "app/shutdown_coordinator.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "app/program_copy.h"
#include "support/process_log.h"
#include "support/server_process.h"

using namespace quorvin;
using platform::ScopedManualClock;

namespace {

struct Events {
    std::atomic<int> callbacksCleared{0};
    std::atomic<int> stops{0};
    std::atomic<int> stopFinished{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> callbacksClearedBeforeStop{false};
};

// A host controller whose stop takes `stopMs` of (manual) clock time.
class FakeHost final : public FrameHostController {
public:
    FakeHost(Events& e, int64_t stopMs) : e_(e), stopMs_(stopMs) {}
    ~FakeHost() override { e_.destroyed++; }
    // The stop's duration counts from the termination request (the preparation runs then), so
    // it does not depend on when the background thread gets to run.
    void clearUiCallbacks() override {
        e_.callbacksCleared++;
        requestedAtMs_ = platform::clock().steadyMs();
    }
    void stop() override {
        e_.callbacksClearedBeforeStop = e_.callbacksCleared.load() > 0;
        e_.stops++;
        const int64_t until = requestedAtMs_.load() + stopMs_;
        while (platform::clock().steadyMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e_.stopFinished++;
    }

private:
    Events& e_;
    int64_t stopMs_;
    std::atomic<int64_t> requestedAtMs_{0};
};

class FakeView final : public MainViewInterface {
public:
    explicit FakeView(std::unique_ptr<FrameHostController> h) : host_(std::move(h)) {}
    FrameHostController* hostController() const override { return host_.get(); }
    std::unique_ptr<FrameHostController> takeHostController() override { return std::move(host_); }

private:
    std::unique_ptr<FrameHostController> host_;
};

struct Harness {
    explicit Harness(int64_t stopMs) {
        controller = std::make_unique<MainWindowController>(
            [this, stopMs] { return std::make_unique<FakeView>(std::make_unique<FakeHost>(events, stopMs)); },
            [this] { updaterReleased++; });
        controller->loadView();
        ShutdownCoordinator::Hooks h;
        h.canPrepare = [this] { return controller != nullptr; };
        h.prepare = [this] { prepared++; controller->prepareShutdown(); };
        h.execute = [this] { controller->executeShutdown(); };
        h.mayTerminate = [this] { terminated++; };
        h.forceExit = [this](const char* why) {
            std::lock_guard<std::mutex> lock(forcedMutex);
            forcedExits.push_back(why);
        };
        // The watchdog fires on the advancing thread, as it fires on the timer thread in the
        // program: nothing of the main queue's.
        coordinator = std::make_unique<ShutdownCoordinator>(std::move(h), platform::mainQueue(), background,
                                                            platform::inlineQueue());
    }
    ~Harness() {
        background.sync([] {});
        platform::pumpMainQueue();
    }
    // Moves the manual clock in small steps so the background stop sees time pass; the main
    // thread runs its queue after each step unless it is taken to be stuck.
    void advance(ScopedManualClock& clk, int64_t ms, bool mainRuns = true) {
        for (int64_t i = 0; i < ms; i += 50) {
            clk->advanceMs(50);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (mainRuns) platform::pumpMainQueue();
        }
    }
    std::vector<std::string> forced() {
        std::lock_guard<std::mutex> lock(forcedMutex);
        return forcedExits;
    }
    void waitBackground() {
        background.sync([] {});
        platform::pumpMainQueue();
    }

    Events events;
    std::atomic<int> updaterReleased{0}, prepared{0}, terminated{0};
    platform::SerialQueue background{"shutdown-test"};
    std::unique_ptr<MainWindowController> controller;
    std::unique_ptr<ShutdownCoordinator> coordinator;
    std::mutex forcedMutex;
    std::vector<std::string> forcedExits;
};

}  // namespace

TEST(Shutdown, HostStoppingWithinTheWatchdog) {
    auto& log = test::ProcessLog::get();
    ScopedManualClock clk;
    log.mark();
    Harness h(1000);
    EXPECT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
    EXPECT_EQ(h.coordinator->state(), 1);
    EXPECT_EQ(h.events.callbacksCleared.load(), 1);
    EXPECT_EQ(h.updaterReleased.load(), 1);
    EXPECT_EQ(h.controller->view()->hostController(), nullptr);

    // A second quit while shutting down is deferred and starts nothing new.
    EXPECT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
    EXPECT_EQ(h.prepared.load(), 1);

    h.advance(clk, 1100);
    h.waitBackground();
    EXPECT_EQ(h.terminated.load(), 1);
    EXPECT_EQ(h.coordinator->state(), 2);
    EXPECT_FALSE(h.coordinator->forcedByWatchdog());
    EXPECT_EQ(h.events.stops.load(), 1);
    EXPECT_EQ(h.events.destroyed.load(), 1);
    EXPECT_TRUE(h.events.callbacksClearedBeforeStop.load());

    h.advance(clk, 5000);  // the watchdog finds the shutdown done and writes nothing
    EXPECT_EQ(h.terminated.load(), 1);
    EXPECT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateNow);

    const std::string text = log.sinceMark();
    const auto req = text.find("[App] Shutdown requested (state=0)");
    const auto again = text.find("[App] Shutdown requested (state=1)");
    const auto done = text.find("[App] Background shutdown complete");
    ASSERT_NE(req, std::string::npos) << text;
    EXPECT_LT(req, again);
    EXPECT_NE(done, std::string::npos) << text;
    EXPECT_NE(text.find("[App] Shutdown requested (state=2)"), std::string::npos);
    EXPECT_EQ(text.find("Shutdown timeout"), std::string::npos) << text;
    EXPECT_TRUE(h.forced().empty());
}

TEST(Shutdown, StuckHostIsOutwaitedByTheWatchdog) {
    auto& log = test::ProcessLog::get();
    ScopedManualClock clk;
    log.mark();
    Harness h(7000);
    EXPECT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
    h.advance(clk, 4900);
    EXPECT_EQ(h.terminated.load(), 0);
    h.advance(clk, 200);
    EXPECT_EQ(h.terminated.load(), 1);
    EXPECT_TRUE(h.coordinator->forcedByWatchdog());
    EXPECT_EQ(h.coordinator->state(), 2);
    EXPECT_NE(log.sinceMark().find("[App] Shutdown timeout \xE2\x80\x94 forcing terminate"), std::string::npos);
    EXPECT_EQ(log.sinceMark().find("Background shutdown complete"), std::string::npos);

    // The late reply of the background stop changes nothing.
    h.advance(clk, 2000);
    h.waitBackground();
    EXPECT_EQ(h.events.stopFinished.load(), 1);
    EXPECT_EQ(h.terminated.load(), 1);
    const std::string text = log.sinceMark();
    EXPECT_LT(text.find("Shutdown timeout"), text.find("Background shutdown complete"));
    EXPECT_TRUE(h.forced().empty());
}

TEST(Shutdown, WithoutAMainWindowControllerTerminatesAtOnce) {
    platform::SerialQueue bg("none");
    int terminated = 0;
    ShutdownCoordinator::Hooks h;
    h.canPrepare = [] { return false; };
    h.mayTerminate = [&] { terminated++; };
    ShutdownCoordinator c(std::move(h), platform::mainQueue(), bg, platform::inlineQueue());
    EXPECT_EQ(c.requestTermination(), ShutdownCoordinator::Reply::TerminateNow);
    EXPECT_EQ(c.state(), 2);
    EXPECT_EQ(c.requestTermination(), ShutdownCoordinator::Reply::TerminateNow);
    EXPECT_EQ(terminated, 0);  // the platform terminates on the direct answer
}

TEST(Shutdown, ExecuteWithoutPreparationDoesNothing) {
    Events e;
    MainWindowController c([&] { return std::make_unique<FakeView>(std::make_unique<FakeHost>(e, 0)); }, nullptr);
    c.executeShutdown();
    EXPECT_EQ(e.stops.load(), 0);
    c.loadView();
    c.shutdownForTermination();
    EXPECT_EQ(e.stops.load(), 1);
    EXPECT_EQ(e.destroyed.load(), 1);
    c.shutdownForTermination();  // nothing left to stop
    EXPECT_EQ(e.stops.load(), 1);
}

// The watchdog is a deadline of its own, not a task behind the main thread's work: at 5 s it
// hands the end to the main thread, and a main thread that does not take it within the answer's
// bound (stuck in a task, or behind a queue it never gets through) has the process ended under
// it. One that answers gets the grace of the rest of the exit, after which the process ends too.
TEST(Shutdown, TheWatchdogEndsTheProcessWhenTheMainThreadDoesNotAnswer) {
    struct Case {
        const char* name;
        bool mainRuns;
        int64_t forcedAtMs;  // from the request: when the process is ended
        const char* why;
    };
    const Case cases[] = {
        {"main thread stuck", false, ShutdownCoordinator::kWatchdogMs + ShutdownCoordinator::kAnswerMs,
         "did not answer"},
        {"main thread answers, exit hangs afterwards", true,
         ShutdownCoordinator::kWatchdogMs + ShutdownCoordinator::kAnswerMs + ShutdownCoordinator::kForcedExitGraceMs,
         "still running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& log = test::ProcessLog::get();
        ScopedManualClock clk;
        log.mark();
        Harness h(20000);  // the host's stop never ends in time
        ASSERT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
        h.advance(clk, ShutdownCoordinator::kWatchdogMs, c.mainRuns);
        EXPECT_NE(log.sinceMark().find("[App] Shutdown timeout \xE2\x80\x94 forcing terminate"), std::string::npos);
        EXPECT_EQ(h.terminated.load(), c.mainRuns ? 1 : 0);
        h.advance(clk, c.forcedAtMs - ShutdownCoordinator::kWatchdogMs - 50, c.mainRuns);
        EXPECT_TRUE(h.forced().empty()) << "ended before its deadline: " << h.forced().front();
        h.advance(clk, 100, c.mainRuns);
        const auto forced = h.forced();
        ASSERT_EQ(forced.size(), 1u);
        EXPECT_NE(forced[0].find(c.why), std::string::npos) << forced[0];
        h.advance(clk, 20000 - c.forcedAtMs, c.mainRuns);  // the stop ends; nothing more is forced
        h.waitBackground();
        EXPECT_EQ(h.forced().size(), 1u);
        EXPECT_EQ(h.terminated.load(), 1);  // the stuck main thread's answer, late, changes nothing
    }
}

// A quit with a deadline (a termination signal's) gets its watchdog early enough for the rest of
// the exit to fit before the deadline: set before the request, or during a shutdown whose
// watchdog was armed for 5 s. A deadline the 5 s watchdog comes before anyway changes nothing.
TEST(Shutdown, ADeadlineBringsTheWatchdogForward) {
    struct Case {
        const char* name;
        int64_t setAfterMs;  // from the request; -1: before it
        int64_t deadlineMs;  // from the request
        int64_t firesAtMs;   // when "Shutdown timeout" is logged, from the request
    };
    const Case cases[] = {
        {"deadline before the request", -1, 2500, 2500 - ShutdownCoordinator::kExitReserveMs},
        {"deadline during the shutdown", 300, 2500, 2500 - ShutdownCoordinator::kExitReserveMs},
        {"a later deadline than the watchdog's", -1, 9000, ShutdownCoordinator::kWatchdogMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& log = test::ProcessLog::get();
        ScopedManualClock clk;
        log.mark();
        Harness h(20000);  // the host's stop never ends in time
        const int64_t requestedNs = platform::clock().steadyNs();
        const int64_t deadlineNs = requestedNs + c.deadlineMs * 1'000'000;
        if (c.setAfterMs < 0) h.coordinator->setDeadline(deadlineNs);
        ASSERT_EQ(h.coordinator->requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
        if (c.setAfterMs >= 0) {
            h.advance(clk, c.setAfterMs);
            h.coordinator->setDeadline(deadlineNs);
            h.coordinator->setDeadline(deadlineNs + 1'000'000'000);  // a later one does not undo it
        }
        h.advance(clk, c.firesAtMs - std::max<int64_t>(c.setAfterMs, 0) - 50);
        EXPECT_EQ(log.sinceMark().find("Shutdown timeout"), std::string::npos) << "fired early";
        EXPECT_EQ(h.terminated.load(), 0);
        h.advance(clk, 100);
        EXPECT_NE(log.sinceMark().find("[App] Shutdown timeout \xE2\x80\x94 forcing terminate"), std::string::npos);
        EXPECT_EQ(h.terminated.load(), 1);
        EXPECT_TRUE(h.coordinator->forcedByWatchdog());
        h.advance(clk, 20000 - c.firesAtMs);  // the stop ends
        h.waitBackground();
        EXPECT_EQ(test::app::occurrences(log.sinceMark(), "Shutdown timeout"), 1u);
        // The exit that follows the watchdog's end never finishes here: its grace ends it, once.
        const auto forced = h.forced();
        ASSERT_EQ(forced.size(), 1u);
        EXPECT_NE(forced[0].find("still running"), std::string::npos) << forced[0];
    }
}

// The ends of the shutdown reach a main thread whose queue is flooded: on the urgent queue they
// run before the work that waits.
TEST(Shutdown, TheEndOfTheShutdownGoesAheadOfAFloodedMainQueue) {
    ScopedManualClock clk;
    platform::pumpMainQueue();
    platform::SerialQueue background("flooded");
    std::atomic<int> floodRan{0};
    int floodRanAtTerminate = -1;
    ShutdownCoordinator::Hooks hooks;
    hooks.canPrepare = [] { return true; };
    hooks.mayTerminate = [&] { floodRanAtTerminate = floodRan.load(); };
    ShutdownCoordinator coordinator(std::move(hooks), platform::urgentMainQueue(), background, platform::inlineQueue());
    for (int i = 0; i < 10000; ++i) platform::mainQueue().async([&] { floodRan++; });
    ASSERT_EQ(coordinator.requestTermination(), ShutdownCoordinator::Reply::TerminateLater);
    background.sync([] {});
    EXPECT_EQ(platform::pumpMainQueue(1), 1u);
    EXPECT_EQ(floodRanAtTerminate, 0);
    EXPECT_EQ(coordinator.state(), ShutdownCoordinator::kFinished);
    platform::pumpMainQueue();
}

// The termination signals are handled off the main thread, whatever it does (here: nothing but
// wait): a second one ends the process at once, with one line first and the status a signal's end
// has in a shell; a first one alone ends it at its deadline.
TEST(ShutdownDeathTest, TheSignalsEndTheProcessWhileTheMainThreadIsStuck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        EXPECT_EXIT(
            {
                watchTerminationSignals(nullptr);
                raise(signo);
                raise(signo);
                for (;;) pause();
            },
            ::testing::ExitedWithCode(128 + signo), "Second termination signal \\((SIGTERM|SIGINT)\\)");
    }
    // The first signal's hook runs off the stuck thread; nothing takes the quit, and the deadline
    // ends the process.
    EXPECT_EXIT(
        {
            watchTerminationSignals([](int, int64_t) { std::fprintf(stderr, "[test] the quit was handed on\n"); });
            raise(SIGTERM);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "the quit was handed on.*Quit deadline passed [0-9]+ ms after SIGTERM");
    EXPECT_EXIT(exitProcessNow(3, "ending for the test"), ::testing::ExitedWithCode(3), "ending for the test");
}

// The real program: a second SIGTERM while the first one's orderly end has begun ends it at once.
// The copy is stopped while both signals are sent, so that the second is there by the time the
// first is handled, however quickly the orderly end would go.
TEST(ShutdownProgram, ASecondSignalEndsTheProgramAtOnce) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    test::ServerProcess server;
    ASSERT_TRUE(server.start(test::app::withStun()));
    test::app::Copy copy(server);
    copy.start();
    ASSERT_TRUE(test::app::waitFor([&] { return copy.printed("[UI] Main window drawn: page"); })) << copy.output();
    ASSERT_EQ(::kill(copy.pid(), SIGSTOP), 0);
    int stopped = 0;
    ASSERT_EQ(::waitpid(copy.pid(), &stopped, WUNTRACED), copy.pid());
    ASSERT_TRUE(WIFSTOPPED(stopped));
    ASSERT_EQ(::kill(copy.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(copy.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(copy.pid(), SIGCONT), 0);
    const int status = copy.waitForEnd();
    ASSERT_NE(status, -1) << "the copy did not end:\n" << copy.output() << copy.stacks();
    ASSERT_TRUE(WIFEXITED(status)) << copy.output();
    EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGINT || WEXITSTATUS(status) == 128 + SIGTERM) << WEXITSTATUS(status);
    const std::string out = copy.output();
    EXPECT_NE(out.find("[App] Second termination signal"), std::string::npos) << out;
    const std::string log = copy.log();
    EXPECT_NE(log.find("Termination signal received"), std::string::npos) << log;
    EXPECT_NE(log.find("Second termination signal"), std::string::npos) << log;
}

// The real program with its main thread stuck in a task (the debug switch) before the signal
// comes: the signal is still taken at once and its deadline ends the program, and a second signal
// ends it at once with 128 + its number. How long each took from the signal is printed (the
// program's own figure is in its log).
TEST(ShutdownProgram, TheSignalsEndTheProgramWhileItsMainThreadIsHeld) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    struct Case {
        const char* name;
        int second;  // 0: one signal only
        int status;
        const char* path;  // the line that says how it ended
    };
    const Case cases[] = {
        {"one SIGTERM", 0, 0, "Quit deadline passed"},
        {"SIGTERM, then SIGINT", SIGINT, 128 + SIGINT, "Second termination signal (SIGINT) \xE2\x80\x94 exiting at once"},
    };
    test::ServerProcess server;
    ASSERT_TRUE(server.start(test::app::withStun()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::app::Copy copy(server, "", "", {"QUORVIN_DEBUG_HOLD_MAIN_THREAD=1"});
        copy.start();
        ASSERT_TRUE(test::app::waitFor([&] { return copy.printed("[App] Main thread held"); })) << copy.output();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(copy.pid(), SIGTERM), 0);
        if (c.second != 0) {
            // The first has been taken (off the held thread) before the second is sent.
            ASSERT_TRUE(test::app::waitFor([&] { return copy.log().find("Termination signal received") != std::string::npos; }))
                << copy.output();
            ASSERT_EQ(::kill(copy.pid(), c.second), 0);
        }
        const int status = copy.waitForEnd();
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_NE(status, -1) << "the copy did not end:\n" << copy.output() << copy.stacks();
        ASSERT_TRUE(WIFEXITED(status)) << copy.output();
        EXPECT_EQ(WEXITSTATUS(status), c.status) << copy.output();
        const std::string out = copy.output();
        const std::string log = copy.log();
        EXPECT_NE(out.find(c.path), std::string::npos) << out;
        EXPECT_NE(log.find("Termination signal received (SIGTERM)"), std::string::npos) << log;
        EXPECT_NE(log.find(c.path), std::string::npos) << log;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - sent).count();
        std::printf("[ measured ] %s: %lld ms from the first signal to the program's end, seen by the test\n", c.name,
                    static_cast<long long>(took));
    }
}
