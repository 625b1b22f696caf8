// The control dispatcher called as the data-channel layer calls it, on sessions put straight
// into a controller: every type reaches its hand-over, ignored types change nothing, a member
// of the wrong type reads as absent, and the gates of input, blocking, clipboard,
// NACK, cursor capability and multi-monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "host/control_messages.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "test_session_support.h"
#include "test_host_controller_support.h"

using nlohmann::json;
using quorvin::test::addSession;
using quorvin::test::RouteLog;
using quorvin::test::withSession;

namespace {

class Dispatcher : public quorvin::test::OneSessionHostTest {
protected:
    // A display for the sessions' pointer events: an untrusted viewer's pointer on a display
    // the host cannot place is dropped before it reaches the injector.
    void SetUp() override { startOn({quorvin::platform::headless::makeDisplay(1, 1920, 1080, true)}); }
    void send(const json& message, const std::string& sid = "s1") {
        EXPECT_NO_THROW(HostControllerTestPeer::controlMessage(host, sid, message)) << message.dump();
    }
    // A host-wide switch once the lane's interval after the last one is over (manual clock), so
    // the gates are what the test sees, not the pacing.
    void sendSwitch(quorvin::platform::ScopedManualClock& clock, const json& message, const std::string& sid = "s1") {
        clock->advanceMs(quorvin::host::kHostProtectionSpacingMs);
        send(message, sid);
    }
};

}  // namespace

TEST_F(Dispatcher, EveryTypeReachesItsRoute) {
    struct Case {
        json message;
        const char* route;
    };
    const Case cases[] = {
        {{{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", 0.5}}, "injectInput"},
        {{{"type", "mousedown"}, {"button", 0}}, "injectInput"},
        {{{"type", "mouseup"}, {"button", 2}}, "injectInput"},
        {{{"type", "click"}}, "injectInput"},
        {{{"type", "scroll"}, {"deltaY", -3}}, "injectInput"},
        {{{"type", "keydown"}, {"code", "KeyA"}}, "injectInput"},
        {{{"type", "keyup"}, {"code", "KeyA"}}, "injectInput"},
        {{{"type", "text-input"}, {"text", "ü"}}, "injectInput"},
        {{{"type", "block-input"}, {"enable", true}}, "blockLocalInput"},
        {{{"type", "blank-screen"}, {"enable", true}}, "blankScreen"},
        {{{"type", "request-audio"}, {"deviceId", ""}}, "startAudioForSession"},
        {{{"type", "stop-audio"}}, "stopAudioForSession"},
        {{{"type", "clipboard-sync"}, {"content", "hello"}}, "pasteboardWrite"},
        {{{"type", "nack"}, {"frameSeq", 7}, {"dataIndices", {1}}}, "CaptureHandleNackTarget"},
        {{{"type", "request-keyframe"}, {"reason", "decode-error"}}, "handleKeyframeRequest"},
        {{{"type", "viewer-freeze-exit"}, {"holdMs", 40}}, "handleViewerFreezeExit"},
        {{{"type", "viewer-freeze-enter"}}, "handleViewerFreezeEnter"},
        {{{"type", "viewer-capabilities"}, {"cursorShapeV1", true}}, "sendCursorResync"},
        {{{"type", "toggle-cursor"}, {"show", true}}, "sendCursorResync"},
        {{{"type", "switch-screen"}, {"displayIndex", 1}}, "switchSessionDisplay"},
        {{{"type", "viewer-screen"}, {"width", 1280}, {"height", 800}}, "applyViewerRequestedResolution"},
        {{{"type", "restore-resolution"}}, "restoreResolutionIfOwnedBy"},
        {{{"type", "cancel-multimonitor"}}, "stopMultiMonitorCaptures"},
        {{{"type", "congestion-feedback"}, {"framesOK", 30}}, "handleCongestionFeedback"},
        {{{"type", "video-rtt-echo"}, {"hostTimestamp", "123456"}}, "handleVideoRttEcho"},
        {{{"type", "probe-response"}, {"burstBps", 1e6}}, "handleProbeResponse"},
        {{{"type", "rtt-pong"}, {"seq", 1}}, "handleSessionRttPong"},
        {{{"type", "pipeline-reset"}}, "notifyPipelineReset"},
        {{{"type", "udp-endpoint"}, {"address", "1.2.3.4"}, {"port", 5000}}, "handleUdpEndpoint"},
        {{{"type", "udp-endpoint-ack"}, {"localAddress", "10.0.0.2"}, {"localPort", 6000}}, "handleUdpEndpoint"},
        {{{"type", "udp-viewer-ready"}}, "handleUdpViewerReady"},
        {{{"type", "udp-ready"}, {"ip", "1.2.3.4"}, {"port", 5000}}, "handleUdpReady"},
    };
    for (const auto& c : cases) {
        log.clear();
        send(c.message);
        EXPECT_EQ(log.routes(), std::vector<std::string>{c.route}) << c.message.dump();
    }
    // Asynchronous: the start runs on its own worker.
    log.clear();
    send({{"type", "request-multimonitor"}});
    EXPECT_TRUE(log.waitFor("startMultiMonitorCaptures"));
    // No reply, no hand-over: the state is the effect.
    send({{"type", "clipboard-state"}, {"enabled", false}});
    withSession(host, "s1", [](ViewerSession& s) {
        EXPECT_TRUE(s.clipboardStateKnown);
        EXPECT_FALSE(s.clipboardEnabled);
    });
}

TEST_F(Dispatcher, TypesWithoutHandlerAndMalformedMessagesChangeNothing) {
    const json messages[] = {
        {{"type", "special-key"}, {"key", "ctrl-alt-del"}},
        {{"type", "quality-mode"}, {"mode", "auto"}},
        {{"type", "no-such-type"}, {"enable", true}},
        json::object(),
        {{"type", 12}},
        json::array({1, 2}),
        json("block-input"),
    };
    for (const auto& m : messages) send(m);
    EXPECT_TRUE(log.events().empty());
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->inputBlocked());
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->screenBlanked());
}

// A member of the wrong type reads as absent: the message is handled with that member's
// default, as if the viewer had left the member out.
TEST_F(Dispatcher, WrongTypedMemberReadsAsAbsent) {
    {
        quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
        sendSwitch(clock, {{"type", "block-input"}, {"enable", true}});
        ASSERT_TRUE(HostControllerTestPeer::input(host).remote->inputBlocked());
        sendSwitch(clock, {{"type", "block-input"}, {"enable", "yes"}});
    }
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->inputBlocked()) << "\"yes\" is no boolean: enable reads as false";

    log.clear();
    send({{"type", "switch-screen"}, {"displayIndex", "2"}});
    send({{"type", "request-audio"}, {"deviceId", 5}});
    send({{"type", "nack"}, {"frameSeq", 1}, {"dataIndices", "1,2"}});
    send({{"type", "nack"}, {"frameSeq", "1"}, {"dataIndices", {1, 2}}});  // no frame named: ignored
    const auto events = log.events();
    ASSERT_EQ(log.routes(), (std::vector<std::string>{"switchSessionDisplay", "startAudioForSession",
                                                      "CaptureHandleNackTarget"}));
    EXPECT_EQ(events[0].detail, json({{"displayIndex", 0}}));
    EXPECT_EQ(events[2].detail["frameSeq"], 1);
    EXPECT_EQ(events[2].detail["data"], 0) << "a list that is no array asks for nothing";

    send({{"type", "clipboard-state"}, {"enabled", "no"}});
    withSession(host, "s1", [](ViewerSession& s) {
        EXPECT_TRUE(s.clipboardStateKnown);
        EXPECT_TRUE(s.clipboardEnabled) << "enabled reads as its default, true";
    });
}

TEST_F(Dispatcher, InputNeedsPermissionAndYieldsToTheHostUser) {
    addSession(host, "viewonly", /*hasInput=*/false);
    send({{"type", "keydown"}, {"code", "KeyA"}}, "viewonly");
    send({{"type", "keydown"}, {"code", "KeyA"}}, "unknown");
    EXPECT_EQ(log.count("injectInput"), 0u);

    quorvin::platform::ScopedManualClock clock;
    g_hostLocalInputUntilMs.store(clock->steadyMs() + 800);
    struct Case {
        const char* value;  // QUORVIN_HOST_LOCAL_INPUT_PRIORITY
        bool injected;
    };
    for (const Case c : {Case{nullptr, false}, Case{"off", false}, Case{"FALSE", true}, Case{"0", true}}) {
        if (c.value) setenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY", c.value, 1);
        else unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
        log.clear();
        send({{"type", "mousemove"}, {"normalX", 0.1}, {"normalY", 0.1}});
        EXPECT_EQ(log.count("injectInput"), c.injected ? 1u : 0u) << (c.value ? c.value : "(unset)");
    }
    unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
    clock->advanceMs(800);  // the hold is over
    log.clear();
    send({{"type", "click"}});
    EXPECT_EQ(log.count("injectInput"), 1u);
    g_hostLocalInputUntilMs.store(0);
}

TEST_F(Dispatcher, BlockInputOnNeedsInputPermissionOffNeedsNone) {
    addSession(host, "viewonly", /*hasInput=*/false);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    sendSwitch(clock, {{"type", "block-input"}, {"enable", true}}, "viewonly");
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->inputBlocked());
    sendSwitch(clock, {{"type", "block-input"}, {"enable", false}}, "s1");  // not blocked: nothing changes
    EXPECT_TRUE(log.events().empty());
    sendSwitch(clock, {{"type", "block-input"}, {"enable", true}}, "s1");
    sendSwitch(clock, {{"type", "block-input"}, {"enable", true}}, "s1");  // already on
    EXPECT_TRUE(HostControllerTestPeer::input(host).remote->inputBlocked());
    EXPECT_EQ(log.count("blockLocalInput"), 1u);
    sendSwitch(clock, {{"type", "block-input"}, {"enable", false}}, "viewonly");
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->inputBlocked());
}

TEST_F(Dispatcher, BlankScreenOnNeedsASessionThatMayActOffNeedsNone) {
    // A view-only viewer, or a stranger, must not black out the host user's screens.
    addSession(host, "viewonly", /*hasInput=*/false);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    sendSwitch(clock, {{"type", "blank-screen"}, {"enable", true}}, "nobody");
    sendSwitch(clock, {{"type", "blank-screen"}, {"enable", true}}, "viewonly");
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->screenBlanked());
    EXPECT_TRUE(log.events().empty());
    // Trust alone is enough, as it is for the viewer's other host-wide switches.
    withSession(host, "viewonly", [](ViewerSession& s) { s.trusted.store(true); });
    sendSwitch(clock, {{"type", "blank-screen"}, {"enable", true}}, "viewonly");
    EXPECT_TRUE(HostControllerTestPeer::input(host).remote->screenBlanked());
    withSession(host, "viewonly", [](ViewerSession& s) { s.trusted.store(false); });
    sendSwitch(clock, {{"type", "blank-screen"}, {"enable", true}}, "s1");  // already on
    EXPECT_EQ(log.count("blankScreen"), 1u);
    sendSwitch(clock, {{"type", "blank-screen"}, {"enable", false}}, "viewonly");
    EXPECT_FALSE(HostControllerTestPeer::input(host).remote->screenBlanked());
    EXPECT_EQ(log.count("blankScreen"), 2u);
}

TEST_F(Dispatcher, SwitchScreenMarksTheViewedDisplayActive) {
    const int64_t before = quorvin::platform::clock().steadyMs();
    send({{"type", "switch-screen"}, {"displayIndex", 1}});
    withSession(host, "s1", [&](ViewerSession& s) {
        EXPECT_EQ(s.lastActiveDisplayIndex, 1);
        ASSERT_EQ(s.displayActivity.count(1), 1u);
        EXPECT_STREQ(s.displayActivity[1].reason, "switch-screen");
        EXPECT_GE(s.displayActivity[1].activeUntilMs, before + quorvin::host::kDisplayActivityHoldMs);
    });
}

TEST_F(Dispatcher, ClipboardFromViewer) {
    const std::string atLimit(quorvin::host::kMaxViewerClipboardBytes, 'a');
    send({{"type", "clipboard-sync"}, {"content", atLimit}});
    EXPECT_EQ(log.count("pasteboardWrite"), 1u);
    EXPECT_EQ(HostControllerTestPeer::clipboard(host).lastText(), atLimit);
    send({{"type", "clipboard-sync"}, {"content", atLimit + "b"}});
    send({{"type", "clipboard-sync"}, {"content", atLimit}});  // echo of what was exchanged last
    send({{"type", "clipboard-sync"}, {"content", ""}});
    EXPECT_EQ(log.count("pasteboardWrite"), 1u);

    send({{"type", "clipboard-state"}, {"enabled", false}});
    withSession(host, "s1", [](ViewerSession& s) { EXPECT_TRUE(s.lastClipboardSent.empty()); });
    send({{"type", "clipboard-sync"}, {"content", "while off"}});
    EXPECT_EQ(log.count("pasteboardWrite"), 1u);

    // A deferred host text is dropped when the viewer turns sync off.
    withSession(host, "s1", [](ViewerSession& s) { s.pendingClipboardText = "pending"; });
    send({{"type", "clipboard-state"}, {"enabled", false}});
    withSession(host, "s1", [](ViewerSession& s) { EXPECT_TRUE(s.pendingClipboardText.empty()); });
}

TEST_F(Dispatcher, NackTargets) {
    withSession(host, "s1", [](ViewerSession& s) {
        ViewerSession::SecondaryCapture second;
        second.captureId = 9;
        second.displayIndex = 1;
        second.targetName = "s1#1";
        s.secondaryCaptures.push_back(second);
    });
    HostControllerTestPeer::capture(host).secondaryDisplayCaptures[1] = 9;

    send({{"type", "nack"}, {"frameSeq", 5}, {"displayIndex", 2}});  // no capture serves display 2
    send({{"type", "nack"}, {"dataIndices", {1}}});                    // no frameSeq
    EXPECT_TRUE(log.events().empty());

    json many{{"type", "nack"}, {"frameSeq", 70}, {"displayIndex", 1}, {"dataIndices", json::array()}};
    for (int i = 0; i < 4000; ++i) many["dataIndices"].push_back(i % 1024);
    send(many);
    send({{"type", "nack"}, {"frameSeq", 71}, {"fecIndices", {0, 1}}});
    // A whole-frame request reaches the sender as one, not as two empty lists.
    send({{"type", "nack"}, {"frameSeq", 72}, {"dataIndices", {-1}}, {"fecIndices", {-1}}});
    const auto events = log.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].detail, json({{"captureId", 9}, {"target", "s1#1"}, {"frameSeq", 70}, {"data", 1024}, {"fec", 0}}));
    EXPECT_EQ(events[1].detail, json({{"captureId", 3}, {"target", "s1"}, {"frameSeq", 71}, {"data", 0}, {"fec", 2}}));
    EXPECT_EQ(events[2].detail, json({{"captureId", 3}, {"target", "s1"}, {"frameSeq", 72}, {"data", 1}, {"fec", 1}}));

    withSession(host, "s1", [](ViewerSession& s) { s.captureId = -1; });  // capture not started
    log.clear();
    send({{"type", "nack"}, {"frameSeq", 73}});
    EXPECT_TRUE(log.events().empty());
}

TEST_F(Dispatcher, CursorResyncOnlyWhenTheCapabilityTurnsOn) {
    send({{"type", "viewer-capabilities"}, {"cursorShapeV1", true}});
    send({{"type", "viewer-capabilities"}, {"cursorShapeV1", true}});
    send({{"type", "toggle-cursor"}, {"show", false}});
    EXPECT_EQ(log.count("sendCursorResync"), 1u);
    send({{"type", "viewer-capabilities"}, {"cursorShapeV1", false}});
    send({{"type", "viewer-capabilities"}, {"cursorShapeV1", true}});
    EXPECT_EQ(log.count("sendCursorResync"), 2u);
    withSession(host, "s1", [](ViewerSession& s) { EXPECT_TRUE(s.cursorShapeV1); });
}

TEST_F(Dispatcher, SameMessageOnAnyChannelIsHandledAlike) {
    // The dispatcher is not told the channel: the wiring hands all three to the same entry.
    const json request{{"type", "request-keyframe"}, {"displayIndex", 0}, {"reason", "nack-miss"}};
    send(request);
    send(request);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].detail, events[1].detail);
    EXPECT_EQ(events[0].detail["reason"], "nack-miss");
    EXPECT_TRUE(events[0].detail["hasDisplayIndex"]);
}

// The extra displays' start runs on the display worker, one at a time per session: requests
// while one runs leave one waiting, and the newest of them runs once the lane is free.
TEST_F(Dispatcher, MultiMonitorRequestsRunOneWorkerPerSession) {
    // The first start holds the worker: the channel must not wait for it.
    const auto post = [&](const json& message) {
        EXPECT_NO_THROW(HostControllerTestPeer::controlMessageOnly(host, "s1", message)) << message.dump();
    };
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0};
    log.hook = [&](const std::string& route) {
        if (route != "startMultiMonitorCaptures") return;
        inside.fetch_add(1);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    };
    post({{"type", "request-multimonitor"}});
    ASSERT_TRUE(quorvin::test::eventually([&] { return inside.load() == 1; }));
    for (int i = 0; i < 5; ++i) post({{"type", "request-multimonitor"}});
    auto inFlight = [&] { return !HostControllerTestPeer::pacer(host).idle("s1", quorvin::host::PeerLane::Display); };
    EXPECT_TRUE(inFlight());
    EXPECT_EQ(inside.load(), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // The five repeats fold into one more run.
    ASSERT_TRUE(quorvin::test::eventually([&] { return !inFlight(); }));
    EXPECT_EQ(log.count("startMultiMonitorCaptures"), 2u);
    post({{"type", "request-multimonitor"}});
    EXPECT_TRUE(log.waitFor("startMultiMonitorCaptures", 3));
    EXPECT_TRUE(quorvin::test::eventually([&] { return !inFlight(); }));
    log.hook = nullptr;
}
