// The orderly shutdown: preparation, background stop, watchdog, repeated quit requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/main_window_controller.h"
#include "app/shutdown_coordinator.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "support/process_log.h"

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
        coordinator = std::make_unique<ShutdownCoordinator>(std::move(h), platform::mainQueue(), background);
    }
    ~Harness() {
        background.sync([] {});
        platform::pumpMainQueue();
    }
    // Moves the manual clock in small steps so the background stop sees time pass.
    void advance(ScopedManualClock& clk, int64_t ms) {
        for (int64_t i = 0; i < ms; i += 50) {
            clk->advanceMs(50);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            platform::pumpMainQueue();
        }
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
}

TEST(Shutdown, WithoutAMainWindowControllerTerminatesAtOnce) {
    platform::SerialQueue bg("none");
    int terminated = 0;
    ShutdownCoordinator::Hooks h;
    h.canPrepare = [] { return false; };
    h.mayTerminate = [&] { terminated++; };
    ShutdownCoordinator c(std::move(h), platform::mainQueue(), bg);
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
