// The greeting's effects on the host side, with connections that never open (their sends are
// skipped, as for a channel that is not open): the interface callbacks, the session's screen
// size, the injector's geometry and the host-user override sequence.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "signaling/test_datachannel_support.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

using quorvin::test::addSession;
using quorvin::test::withSession;

namespace {

// A display on the left and the main display, at 1.5x, on the right.
std::vector<DisplayIdentity> mainOnTheRight() {
    DisplayIdentity left = quorvin::platform::headless::makeDisplay(1, 1280, 1024, false);
    left.boundsX = -1280;
    DisplayIdentity main = quorvin::platform::headless::makeDisplay(2, 1600, 900, true);
    main.backingScale = 1.5;
    return {left, main};
}

class Greeting : public ::testing::Test {
protected:
    void SetUp() override {
        displays->set(mainOnTheRight());
        quorvin::platform::installDisplayInventory(displays);
        // The capture start that ends the greeting fails here: what it does is the capture
        // pipeline tests' concern, and the fields it would set are the greeting's here.
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.failStart = true;
        screen->setScript(script);
        quorvin::platform::installScreenSource(screen);
        host.onViewerConnected = [this](const std::string& sid) { events.add("connected:" + sid); };
        host.onStatusChanged = [this](const std::string& text) { events.add("status:" + text); };
    }
    void TearDown() override {
        host.stop();
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
        g_hostLocalInputUntilMs.store(0);
    }
    void addConnected(const std::string& id, bool hasInput) {
        addSession(host, id, hasInput);
        withSession(host, id, [](ViewerSession& v) { v.channels = std::make_unique<DataChannelManager>(true); });
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    quorvin::test::Recorder events;
    HostController host;
};

}  // namespace

TEST_F(Greeting, RemovedSessionStillReachesTheInterface) {
    HostControllerTestPeer::greet(host, "gone");
    EXPECT_EQ(events.events(), (std::vector<std::string>{"connected:gone", "status:Connected — streaming"}));
    EXPECT_EQ(HostControllerTestPeer::sessionCount(host), 0u);
}

TEST_F(Greeting, ViewOnlySessionLeavesTheInjectorAlone) {
    addConnected("view-only", /*hasInput=*/false);
    HostControllerTestPeer::greet(host, "view-only");
    EXPECT_EQ(HostControllerTestPeer::input(host).injector.screenWidth(), 0);
    auto s = host.getSession("view-only");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->screenWidth, 1600);  // the main display's size is what the viewer was told
    EXPECT_EQ(s->screenHeight, 900);
    EXPECT_FALSE(s->hasInput);  // reported, never changed

    addConnected("with-input", /*hasInput=*/true);
    HostControllerTestPeer::greet(host, "with-input");
    EXPECT_EQ(HostControllerTestPeer::input(host).injector.screenWidth(), 1600);
    EXPECT_EQ(HostControllerTestPeer::input(host).injector.screenHeight(), 900);
    EXPECT_EQ(HostControllerTestPeer::input(host).injector.offsetX(), 0);
    EXPECT_EQ(HostControllerTestPeer::input(host).injector.offsetY(), 0);
}

TEST_F(Greeting, HostUserHoldIsAnnouncedWithTheNextSequenceNumber) {
    quorvin::platform::ScopedManualClock clock;
    addConnected("held", true);
    const int before = HostControllerTestPeer::input(host).overrideSeq.load();

    g_hostLocalInputUntilMs.store(clock->steadyMs() + 800);
    HostControllerTestPeer::greet(host, "held");
    EXPECT_EQ(HostControllerTestPeer::input(host).overrideSeq.load(), before + 1);

    setenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "FALSE", 1);
    HostControllerTestPeer::greet(host, "held");
    EXPECT_EQ(HostControllerTestPeer::input(host).overrideSeq.load(), before + 1);
    unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");

    clock->advanceMs(800);  // the hold has run out
    HostControllerTestPeer::greet(host, "held");
    EXPECT_EQ(HostControllerTestPeer::input(host).overrideSeq.load(), before + 1);
}
