// The greeting's effects on the host side, with connections that never open (their sends are
// skipped, as for a channel that is not open): the interface callbacks, the session's screen
// size, the injector's geometry and the host-user override sequence.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "signaling/test_datachannel_support.h"
#include "test_session_support.h"

using quorvin::test::addSession;
using quorvin::test::withSession;

namespace {

class MainOnTheRight : public CaptureEngineStandIn {
public:
    std::vector<DisplayIdentity> displays() override {
        DisplayIdentity left;
        left.index = 0;
        left.boundsX = -1280;
        left.width = 1280;
        left.height = 1024;
        DisplayIdentity main;
        main.index = 1;
        main.width = 1600;
        main.height = 900;
        main.primary = true;
        main.backingScale = 1.5;
        return {left, main};
    }
};

class Greeting : public ::testing::Test {
protected:
    void SetUp() override {
        installCaptureEngineStandIn(&displays);
        host.onViewerConnected = [this](const std::string& sid) { events.add("connected:" + sid); };
        host.onStatusChanged = [this](const std::string& text) { events.add("status:" + text); };
    }
    void TearDown() override {
        host.stop();
        installCaptureEngineStandIn(nullptr);
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
        g_hostLocalInputUntilMs.store(0);
    }
    void addConnected(const std::string& id, bool hasInput) {
        addSession(host, id, hasInput);
        withSession(host, id, [](ViewerSession& v) { v.channels = std::make_unique<DataChannelManager>(true); });
    }

    MainOnTheRight displays;
    quorvin::test::Recorder events;
    HostController host;
};

}  // namespace

TEST_F(Greeting, RemovedSessionStillReachesTheInterface) {
    host.onSessionDataChannelOpen("gone");
    EXPECT_EQ(events.events(), (std::vector<std::string>{"connected:gone", "status:Connected — streaming"}));
    EXPECT_EQ(host.sessionCount(), 0u);
}

TEST_F(Greeting, ViewOnlySessionLeavesTheInjectorAlone) {
    addConnected("view-only", /*hasInput=*/false);
    host.onSessionDataChannelOpen("view-only");
    EXPECT_EQ(host.input.injector.screenWidth(), 0);
    auto s = host.getSession("view-only");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->screenWidth, 1600);  // the main display's size is what the viewer was told
    EXPECT_EQ(s->screenHeight, 900);
    EXPECT_FALSE(s->hasInput);  // reported, never changed

    addConnected("with-input", /*hasInput=*/true);
    host.onSessionDataChannelOpen("with-input");
    EXPECT_EQ(host.input.injector.screenWidth(), 1600);
    EXPECT_EQ(host.input.injector.screenHeight(), 900);
    EXPECT_EQ(host.input.injector.offsetX(), 0);
    EXPECT_EQ(host.input.injector.offsetY(), 0);
}

TEST_F(Greeting, HostUserHoldIsAnnouncedWithTheNextSequenceNumber) {
    quorvin::platform::ScopedManualClock clock;
    addConnected("held", true);
    const int before = host.input.overrideSeq.load();

    g_hostLocalInputUntilMs.store(clock->steadyMs() + 800);
    host.onSessionDataChannelOpen("held");
    EXPECT_EQ(host.input.overrideSeq.load(), before + 1);

    setenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "FALSE", 1);
    host.onSessionDataChannelOpen("held");
    EXPECT_EQ(host.input.overrideSeq.load(), before + 1);
    unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");

    clock->advanceMs(800);  // the hold has run out
    host.onSessionDataChannelOpen("held");
    EXPECT_EQ(host.input.overrideSeq.load(), before + 1);
}
