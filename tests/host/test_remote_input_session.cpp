// Remote input through the controller: a viewer's pointer sent over the real data channel of a
// loopback session lands on the display it names, a session that ends (or loses input) with a
// button held leaves it released, the host user's own input takes over and is announced to the
// viewer, and injected input reaches the session's congestion controller. The headless injector
// records what reached the desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"
#include "tests/congestion/controller_test_peer.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::platform::InjectedInput;
using quorvin::platform::MouseButton;
using quorvin::test::addSession;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

namespace headless = quorvin::platform::headless;

// Session ids are remembered for a while after their end: each test run gets fresh ones.
std::string freshId(const std::string& prefix) {
    static std::atomic<int> next{0};
    return prefix + "-" + std::to_string(next.fetch_add(1));
}

InjectedInput move(int32_t x, int32_t y) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Move;
    e.x = x;
    e.y = y;
    return e;
}

InjectedInput press(MouseButton button, bool down, int32_t clickCount = 0) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Button;
    e.button = button;
    e.down = down;
    e.clickCount = down ? clickCount : 0;
    return e;
}

json pointer(const char* type, double nx, double ny, int display) {
    json m{{"type", type}, {"normalX", nx}, {"normalY", ny}, {"displayIndex", display}};
    if (std::string(type) != "mousemove") m["button"] = 0;
    return m;
}

// Two side by side: the main display at the origin and a smaller one to its right.
class RemoteInputSession : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_HOLD_MS");
        DisplayIdentity right = headless::makeDisplay(2, 1280, 720, false);
        right.boundsX = 1920;
        displays->set({headless::makeDisplay(1, 1920, 1080, true), right});
        quorvin::platform::installDisplayInventory(displays);
        quorvin::platform::installInputInjector(recorder);
        quorvin::platform::installLocalInputMonitor(monitor);
        quorvin::platform::injectionLedger().clear();
        host = std::make_unique<HostController>();
    }
    void TearDown() override {
        host->stop();
        host.reset();
        quorvin::platform::pumpMainQueue();
        quorvin::platform::installLocalInputMonitor(nullptr);
        quorvin::platform::installInputInjector(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }

    // A session whose "input" channel is the host end of a loopback connection.
    std::unique_ptr<quorvin::test::LoopbackChannels> connect(const std::string& id) {
        auto loop = std::make_unique<quorvin::test::LoopbackChannels>(
            [&](DataChannelManager& channels) { HostControllerTestPeer::installSessionCallbacks(*host, id, channels); });
        if (!loop->waitOpen()) return nullptr;
        addSession(*host, id);
        withSession(*host, id, [&](ViewerSession& s) {
            s.displayIndex = 0;
            s.channels = loop->takeHostEnd();
        });
        return loop;
    }
    // Waits until the recorder holds at least `n` events and returns them.
    std::vector<InjectedInput> waitInjected(size_t n) {
        std::vector<InjectedInput> events;
        eventually([&] {
            events = recorder->events();
            return events.size() >= n;
        });
        return events;
    }

    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    std::shared_ptr<headless::ScriptedDisplays> displays = std::make_shared<headless::ScriptedDisplays>();
    std::shared_ptr<headless::RecordingInjector> recorder = std::make_shared<headless::RecordingInjector>();
    std::shared_ptr<headless::RecordedLocalInput> monitor = std::make_shared<headless::RecordedLocalInput>();
    std::unique_ptr<HostController> host;
};

}  // namespace

TEST_F(RemoteInputSession, PointerLandsOnTheNamedDisplayAndAHeldButtonGoesUpWhenTheViewerLeaves) {
    const std::string id = freshId("pointer");
    auto loop = connect(id);
    ASSERT_TRUE(loop);

    // A move and a click on the right-hand display, a quarter in and halfway down; the session
    // itself streams the main display, so only the event's own display places it there.
    loop->viewerSend(pointer("mousemove", 0.25, 0.5, 1));
    loop->viewerSend(pointer("mousedown", 0.25, 0.5, 1));
    loop->viewerSend(pointer("mouseup", 0.25, 0.5, 1));
    // The main display, at its far corner: clamped onto its last pixel, never the neighbour's.
    loop->viewerSend(pointer("mousemove", 1.0, 1.0, 0));
    const std::vector<InjectedInput> expected = {
        move(1920 + 320, 360), move(1920 + 320, 360), press(MouseButton::Left, true, 1),
        move(1920 + 320, 360), press(MouseButton::Left, false), move(1919, 1079),
    };
    EXPECT_EQ(waitInjected(expected.size()), expected);

    // A drag begins on the right-hand display, and the viewer goes before it lets go.
    recorder->clear();
    loop->viewerSend(pointer("mousedown", 0.75, 0.25, 1));
    const auto held = waitInjected(2);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], move(1920 + 960, 180));
    EXPECT_EQ(held[1].kind, InjectedInput::Kind::Button);
    EXPECT_TRUE(held[1].down);
    EXPECT_TRUE(HostControllerTestPeer::input(*host).injector.holdsAnything(id));

    loop.reset();  // the viewer closes its connection: the host hears it on the input channel
    ASSERT_TRUE(eventually([&] { return HostControllerTestPeer::sessionCount(*host) == 0; }));
    const auto after = waitInjected(3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2], press(MouseButton::Left, false));
    EXPECT_FALSE(HostControllerTestPeer::input(*host).injector.holdsAnything(id));
}

TEST_F(RemoteInputSession, LosingInputReleasesWhatTheViewerHolds) {
    struct Case {
        const char* name;
        void (*withdraw)(HostController& host, const std::string& id, const std::string& other);
    };
    const Case cases[] = {
        {"permissions without input",
         [](HostController& h, const std::string& id, const std::string&) {
             quorvin::SessionPermissions p;
             p.input = false;
             HostControllerTestPeer::setSessionPermissions(h, id, p);
         }},
        {"input revoked", [](HostController& h, const std::string& id, const std::string&) { h.transferInputControl(id); }},
        {"input handed to another viewer",
         [](HostController& h, const std::string&, const std::string& other) { h.transferInputControl(other); }},
    };
    for (const Case& c : cases) {
        const std::string id = freshId("holder"), other = freshId("other");
        addSession(*host, id);
        addSession(*host, other, /*hasInput=*/false);
        {
            std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
            HostControllerTestPeer::sessions(*host).inputHolderId = id;
        }
        recorder->clear();
        HostControllerTestPeer::controlMessage(*host, id, pointer("mousedown", 0.5, 0.5, 0));
        HostControllerTestPeer::controlMessage(*host, id, {{"type", "keydown"}, {"code", "ShiftLeft"}});
        ASSERT_TRUE(HostControllerTestPeer::input(*host).injector.holdsAnything(id)) << c.name;
        const size_t pressed = recorder->events().size();

        c.withdraw(*host, id, other);
        EXPECT_FALSE(HostControllerTestPeer::input(*host).injector.holdsAnything(id)) << c.name;
        const auto events = recorder->events();
        ASSERT_EQ(events.size(), pressed + 2) << c.name;  // the button and the key go up
        size_t ups = 0;
        for (size_t i = pressed; i < events.size(); ++i) ups += !events[i].down;
        EXPECT_EQ(ups, 2u) << c.name;
        HostControllerTestPeer::teardown(*host).removeSession(id);
        HostControllerTestPeer::teardown(*host).removeSession(other);
    }
}

// The session's stream hears of every event that reached the desktop, and of none that did not.
TEST_F(RemoteInputSession, InjectedInputStampsTheSessionsCongestionControllerAndRefusedInputDoesNot) {
    quorvin::platform::ScopedManualClock clock;
    const std::string id = freshId("stamp"), viewOnly = freshId("view-only");
    addSession(*host, id);
    addSession(*host, viewOnly, /*hasInput=*/false);
    const auto stamp = [&](const std::string& session) {
        int64_t ms = -1;
        withSession(*host, session, [&](ViewerSession& s) {
            ms = quorvin::CongestionControllerTestPeer(s.congestion).lastUserInputMs();
        });
        return ms;
    };
    struct Step {
        const char* what;
        std::string session;
        json event;
        bool stamped;
    };
    const Step steps[] = {
        {"a move", id, pointer("mousemove", 0.5, 0.5, 0), true},
        {"a move the activity plan coalesces", id, pointer("mousemove", 0.6, 0.5, 0), true},
        {"a key", id, {{"type", "keydown"}, {"code", "KeyA"}}, true},
        {"its release", id, {{"type", "keyup"}, {"code", "KeyA"}}, true},
        {"a view-only viewer's move", viewOnly, pointer("mousemove", 0.5, 0.5, 0), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock->advanceMs(10);
        const int64_t before = stamp(step.session);
        HostControllerTestPeer::controlMessage(*host, step.session, step.event);
        EXPECT_EQ(stamp(step.session), step.stamped ? clock->steadyMs() : before);
    }
    EXPECT_EQ(stamp(viewOnly), 0);
    HostControllerTestPeer::teardown(*host).removeSession(id);
    HostControllerTestPeer::teardown(*host).removeSession(viewOnly);
}

TEST_F(RemoteInputSession, TheHostUsersOwnInputTakesOverAndTheViewerIsTold) {
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::RouteLog routes;
    const std::string id = freshId("priority");
    auto loop = connect(id);
    ASSERT_TRUE(loop);
    HostControllerTestPeer::startHostLocalInputMonitor(*host);
    ASSERT_TRUE(HostControllerTestPeer::input(*host).remote->priorityMonitorRunning());

    // Our own injection seen back by the monitor is not the host user.
    loop->viewerSend(pointer("mousemove", 0.5, 0.5, 0));
    ASSERT_EQ(waitInjected(1).size(), 1u);
    EXPECT_TRUE(monitor->feed(quorvin::platform::LocalInputKind::PointerMove, /*fromXTestDevice=*/true));
    EXPECT_EQ(g_hostLocalInputUntilMs.load(), 0);

    // The host user presses a key: the hold starts, and the next publish step tells the viewer.
    EXPECT_TRUE(monitor->feed(quorvin::platform::LocalInputKind::Key, /*fromXTestDevice=*/false));
    const int64_t until = g_hostLocalInputUntilMs.load();
    EXPECT_EQ(until, clock->steadyMs() + 1500);
    clock->advanceMs(quorvin::host::kPriorityPublishIntervalMs);
    const auto overrideMessage = [&](bool active) {
        for (const auto& m : loop->received()) {
            if (m.value("type", "") == "host-local-input-override" && m.value("active", !active) == active) return m;
        }
        return json();
    };
    json announced;
    ASSERT_TRUE(eventually([&] { return !(announced = overrideMessage(true)).is_null(); }));
    EXPECT_EQ(announced["holdMs"], until - clock->steadyMs());
    EXPECT_GT(announced.value("seq", 0), 0);

    // Meanwhile the viewer's pointer does not reach the desktop. A marker behind it on the same
    // ordered channel shows the move has been handled.
    recorder->clear();
    routes.clear();
    loop->viewerSend(pointer("mousemove", 0.1, 0.1, 0));
    loop->viewerSend({{"type", "restore-resolution"}});
    ASSERT_TRUE(routes.waitFor("restoreResolutionIfOwnedBy"));
    EXPECT_TRUE(recorder->events().empty());
    EXPECT_EQ(routes.count("injectInput"), 0u);

    // The hold runs out: the viewer hears it is over and its input passes again.
    clock->advanceMs(1500);
    ASSERT_TRUE(eventually([&] { return !overrideMessage(false).is_null(); }));
    EXPECT_EQ(overrideMessage(false)["holdMs"], 0);
    loop->viewerSend(pointer("mousemove", 0.1, 0.1, 0));
    EXPECT_EQ(waitInjected(1), std::vector<InjectedInput>{move(192, 108)});

    // The last session leaving stops the monitor.
    host->disconnectSession(id);
    ASSERT_TRUE(eventually([&] { return HostControllerTestPeer::sessionCount(*host) == 0; }));
    EXPECT_TRUE(eventually([&] { return !HostControllerTestPeer::input(*host).remote->priorityMonitorRunning(); }));
    host->stop();  // before the manual clock goes
}
