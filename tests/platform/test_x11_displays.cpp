// The X11 display inventory and display-events source against private Xvfb servers (monitor and
// mode changes would otherwise reach every program on the shared test display), and the
// comparison that turns two reads of the layout into reconfiguration events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/display_events.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_displays.h"
#include "support/process_log.h"
#include "tests/platform/x11_test_server.h"

using namespace quorvin::platform;
using quorvin::test::PrivateXServer;
using quorvin::test::TestXClient;

namespace {

// Removes user-defined monitors however a test ends; the private server is shared by the tests.
class MonitorGuard {
public:
    explicit MonitorGuard(const PrivateXServer& server) : server_(server) {}
    ~MonitorGuard() {
        for (const auto& name : names_) server_.run({"xrandr", "--delmonitor", name});
    }
    bool add(const std::string& name, const std::string& geometry, const std::string& outputs = "none") {
        names_.push_back(name[0] == '*' ? name.substr(1) : name);
        std::string out;
        const int rc = server_.run({"xrandr", "--setmonitor", name, geometry, outputs}, &out);
        if (rc != 0) ADD_FAILURE() << "xrandr --setmonitor " << name << ": " << out;
        return rc == 0;
    }
    void remove(const std::string& name) { server_.run({"xrandr", "--delmonitor", name}); }

private:
    const PrivateXServer& server_;
    std::vector<std::string> names_;
};

void ignoreEvent(uint32_t, uint32_t, void*) {}

// Records the events a display-events backend raises (on its own thread).
class Recorder {
public:
    static void callback(uint32_t displayId, uint32_t flags, void* self) {
        auto* r = static_cast<Recorder*>(self);
        {
            std::lock_guard<std::mutex> lock(r->mutex_);
            r->events_.emplace_back(displayId, flags);
        }
        r->cv_.notify_all();
    }
    // Waits (bounded) for an event of that display carrying at least `flags`.
    bool waitFor(uint32_t displayId, uint32_t flags) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& [id, f] : events_)
                if (id == displayId && (f & flags) == flags) return true;
            return false;
        });
    }
    std::vector<std::pair<uint32_t, uint32_t>> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }
    std::string describe() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        char line[48];
        for (const auto& [id, f] : events_) {
            std::snprintf(line, sizeof(line), " (0x%x, 0x%x)", id, f);
            s += line;
        }
        return (s.empty() ? std::string(" none") : s) + "\nlog:\n" + quorvin::test::ProcessLog::get().sinceMark();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
};

class X11Displays : public ::testing::Test {
protected:
    // The watcher's log lines explain a missing event.
    static void SetUpTestSuite() { quorvin::test::ProcessLog::get(); }
    void SetUp() override {
        quorvin::test::ProcessLog::get().mark();
        ASSERT_TRUE(server().ok()) << server().startError();
        client_ = std::make_unique<TestXClient>(server().name());
        ASSERT_TRUE(client_->ok());
    }
    static PrivateXServer& server() { return PrivateXServer::shared(); }
    uint32_t atom(const std::string& name) { return client_->atom(name); }
    // One inventory per test, so reads before and after a change share its connection.
    std::vector<DisplayIdentity> inventory() {
        if (!inventory_) inventory_ = linux_backend::makeDisplayInventory(server().name());
        return inventory_->activeDisplays();
    }

private:
    std::unique_ptr<TestXClient> client_;
    std::shared_ptr<DisplayInventory> inventory_;
};

void expectBounds(const DisplayIdentity& d, double x, double y, double w, double h) {
    EXPECT_EQ(d.boundsX, x);
    EXPECT_EQ(d.boundsY, y);
    EXPECT_EQ(d.boundsWidth, w);
    EXPECT_EQ(d.boundsHeight, h);
}

}  // namespace

TEST_F(X11Displays, TheDefaultScreenIsOneDisplayNamedAfterItsMonitor) {
    const auto displays = inventory();
    ASSERT_EQ(displays.size(), 1u);
    const DisplayIdentity& d = displays[0];
    EXPECT_EQ(d.index, 0);
    EXPECT_EQ(d.displayId, atom("screen"));  // Xvfb's one output, and its automatic monitor
    EXPECT_NE(d.displayId, 0u);
    expectBounds(d, 0, 0, 1920, 1080);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    EXPECT_TRUE(d.primary);
    EXPECT_EQ(d.backingScale, 1.0);
}

TEST_F(X11Displays, TwoSetMonitorDisplaysComeBackWithTheirBoundsAndThePrimaryFirst) {
    ASSERT_EQ(inventory().size(), 1u);
    MonitorGuard monitors(server());
    // The left one takes over the only output (its automatic monitor goes); the right one is
    // the primary and has no output. Odd sizes: bounds stay exact, pixel sizes round down.
    ASSERT_TRUE(monitors.add("qv-left", "961/254x1081/286+0+0", "screen"));
    ASSERT_TRUE(monitors.add("*qv-right", "958/254x1080/286+962+0"));
    const auto displays = inventory();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].index, 0);
    EXPECT_EQ(displays[0].displayId, atom("qv-right"));
    EXPECT_TRUE(displays[0].primary);
    expectBounds(displays[0], 962, 0, 958, 1080);
    EXPECT_EQ(displays[0].width, 958);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_EQ(displays[1].index, 1);
    EXPECT_EQ(displays[1].displayId, atom("qv-left"));
    EXPECT_FALSE(displays[1].primary);
    expectBounds(displays[1], 0, 0, 961, 1081);
    EXPECT_EQ(displays[1].width, 960);
    EXPECT_EQ(displays[1].height, 1080);
    // Ids are stable from one read to the next.
    const auto again = inventory();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].displayId, displays[0].displayId);
    EXPECT_EQ(again[1].displayId, displays[1].displayId);
}

TEST_F(X11Displays, WithoutAPrimaryTheDisplayAtTheOriginIsTheMainOne) {
    MonitorGuard monitors(server());
    // User monitors are listed before the automatic one; none is marked primary.
    ASSERT_TRUE(monitors.add("qv-side", "640/100x480/100+1280+0"));
    const auto displays = inventory();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].displayId, atom("screen"));
    EXPECT_TRUE(displays[0].primary);
    EXPECT_EQ(displays[1].displayId, atom("qv-side"));
    EXPECT_FALSE(displays[1].primary);
}

TEST(X11DisplaysWithoutRandr, TheRootWindowIsTheOneDisplay) {
    PrivateXServer server({"-extension", "RANDR"});
    ASSERT_TRUE(server.ok()) << server.startError();
    TestXClient client(server.name());
    const auto displays = linux_backend::makeDisplayInventory(server.name())->activeDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].displayId, client.rootWindow());
    expectBounds(displays[0], 0, 0, 1920, 1080);
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_TRUE(displays[0].primary);
    // The events source has nothing to watch there, and says so without failing registration.
    auto events = linux_backend::makeDisplayEvents(server.name());
    EXPECT_EQ(events->registerCallback(&ignoreEvent, nullptr), 0);
    EXPECT_EQ(events->registrationCount(), 1);
}

TEST(X11DisplaysUnreachable, AnUnreachableServerHasNoDisplays) {
    EXPECT_TRUE(linux_backend::makeDisplayInventory(":59998")->activeDisplays().empty());
    auto events = linux_backend::makeDisplayEvents(":59998");
    EXPECT_EQ(events->registerCallback(&ignoreEvent, nullptr), 0);
}

TEST_F(X11Displays, AddedAndRemovedMonitorsRaiseTheirFlags) {
    Recorder got;  // outlives the backend, whose thread may still be raising
    auto events = linux_backend::makeDisplayEvents(server().name());
    ASSERT_EQ(events->registerCallback(&Recorder::callback, &got), 0);
    MonitorGuard monitors(server());

    ASSERT_TRUE(monitors.add("qv-extra", "640/100x480/100+1280+600"));
    const uint32_t extra = atom("qv-extra");
    EXPECT_TRUE(got.waitFor(extra, kDisplayAdded | kDisplayDesktopShapeChanged)) << got.describe();
    got.take();

    // A new primary is added and is the new main display; removing it hands "main" back.
    ASSERT_TRUE(monitors.add("*qv-main", "640/100x480/100+0+0"));
    const uint32_t main = atom("qv-main");
    EXPECT_TRUE(got.waitFor(main, kDisplayAdded | kDisplaySetMain)) << got.describe();
    got.take();
    monitors.remove("qv-main");
    EXPECT_TRUE(got.waitFor(main, kDisplayRemoved | kDisplayDesktopShapeChanged)) << got.describe();
    EXPECT_TRUE(got.waitFor(atom("screen"), kDisplaySetMain)) << got.describe();

    monitors.remove("qv-extra");
    EXPECT_TRUE(got.waitFor(extra, kDisplayRemoved)) << got.describe();
    for (const auto& [id, flags] : got.take()) EXPECT_EQ(flags & kDisplayAdded, 0u) << id;
    events->unregisterCallback(&Recorder::callback, &got);
}

// Xvfb's CRTCs do not move (`--pos` is ignored), so moves are covered by the comparison table
// below; a mode change is the real thing.
TEST_F(X11Displays, AModeChangeRaisesSetModeForItsDisplay) {
    Recorder got;  // outlives the backend, whose thread may still be raising
    auto events = linux_backend::makeDisplayEvents(server().name());
    ASSERT_EQ(events->registerCallback(&Recorder::callback, &got), 0);
    const uint32_t screen = atom("screen");
    quorvin::test::TemporaryMode mode(server());
    ASSERT_TRUE(mode.switchTo1280x720());
    EXPECT_TRUE(got.waitFor(screen, kDisplaySetMode | kDisplayDesktopShapeChanged)) << got.describe();
    EXPECT_EQ(inventory().at(0).width, 1280);
    for (const auto& [id, flags] : got.take()) {
        EXPECT_EQ(id, screen);
        EXPECT_EQ(flags & (kDisplayAdded | kDisplayRemoved | kDisplayMoved), 0u);
    }

    ASSERT_TRUE(mode.restore1920x1080());
    EXPECT_TRUE(got.waitFor(screen, kDisplaySetMode | kDisplayDesktopShapeChanged)) << got.describe();
    EXPECT_EQ(inventory().at(0).width, 1920);
    events->unregisterCallback(&Recorder::callback, &got);
}

namespace {

linux_backend::X11DisplayState state(uint32_t id, int x, int y, int w, int h, bool primary,
                                     std::vector<uint64_t> modes = {1}) {
    linux_backend::X11DisplayState s;
    s.identity.displayId = id;
    s.identity.boundsX = x;
    s.identity.boundsY = y;
    s.identity.boundsWidth = w;
    s.identity.boundsHeight = h;
    s.identity.width = w & ~1;
    s.identity.height = h & ~1;
    s.identity.primary = primary;
    s.modes = std::move(modes);
    return s;
}

}  // namespace

TEST(X11DisplayChanges, EachLayoutChangeMapsToItsFlags) {
    using Events = std::vector<std::pair<uint32_t, uint32_t>>;
    const uint32_t shape = kDisplayDesktopShapeChanged;
    const auto a = state(10, 0, 0, 1920, 1080, true);
    const auto b = state(20, 1920, 0, 1280, 1024, false);
    struct Case {
        const char* what;
        std::vector<linux_backend::X11DisplayState> before, after;
        Events expected;
    };
    const Case cases[] = {
        {"nothing changed", {a, b}, {a, b}, {}},
        {"order alone is no change", {a, b}, {b, a}, {}},
        {"added", {a}, {a, b}, {{20, kDisplayAdded | shape}}},
        {"removed", {a, b}, {a}, {{20, kDisplayRemoved | shape}}},
        {"resized", {a}, {state(10, 0, 0, 1280, 720, true)}, {{10, kDisplaySetMode | shape}}},
        {"new refresh rate, same size", {a}, {state(10, 0, 0, 1920, 1080, true, {2})}, {{10, kDisplaySetMode}}},
        {"moved", {a, b}, {a, state(20, 0, 1080, 1280, 1024, false)}, {{20, kDisplayMoved | shape}}},
        {"primary moves to another display",
         {a, b},
         {state(10, 0, 0, 1920, 1080, false), state(20, 1920, 0, 1280, 1024, true)},
         {{20, kDisplaySetMain}}},
        {"added as the primary",
         {a},
         {state(20, 1920, 0, 1280, 1024, true), state(10, 0, 0, 1920, 1080, false)},
         {{20, kDisplayAdded | shape | kDisplaySetMain}}},
        {"one replaced by another: removal first",
         {a},
         {state(30, 0, 0, 1920, 1080, true)},
         {{10, kDisplayRemoved | shape}, {30, kDisplayAdded | shape | kDisplaySetMain}}},
        {"resized and moved",
         {a},
         {state(10, 10, 0, 1280, 720, true)},
         {{10, kDisplaySetMode | kDisplayMoved | shape}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(linux_backend::displayChanges(c.before, c.after), c.expected);
    }
}
