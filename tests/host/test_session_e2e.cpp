// A host controller and a scripted viewer meet through a real quorvin-server on 127.0.0.1: the
// viewer joins, is approved, the six channels open over loopback, the greeting arrives in its
// order and form, messages sent on the viewer's channels reach the dispatcher's hand-overs, and
// closing the viewer's connection tears the session down and returns the host to idle; a viewer
// that falls silent is held through the grace, resumes when heard again, and is torn down once
// the grace is over.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host/system_audio_probe.h"
#include "base/clock.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "platform/system_audio.h"
#include "signaling/peer_connection.h"
#include "signaling/signaling_client.h"
#include "signaling/test_datachannel_support.h"
#include "signaling/test_signaling_net.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "test_session_support.h"
#include "test_host_controller_support.h"

using nlohmann::json;
using quorvin::test::opensOf;
using quorvin::test::Recorder;
using quorvin::test::RouteLog;

namespace {

// A PulseAudio server as the host sees it through the platform's system-audio backend: a
// socket path at which a server answers. Installed for the object's lifetime; headless after.
class FakePulseServer {
public:
    explicit FakePulseServer(const std::string& path) {
        quorvin::platform::installSystemAudio(std::make_shared<Backend>(path));
    }
    ~FakePulseServer() { quorvin::platform::installSystemAudio(nullptr); }
    FakePulseServer(const FakePulseServer&) = delete;
    FakePulseServer& operator=(const FakePulseServer&) = delete;

private:
    struct Backend final : quorvin::platform::SystemAudio {
        explicit Backend(std::string p) : path(std::move(p)) {}
        bool serverAnswersAt(const std::string& socketPath) override { return socketPath == path; }
        const std::string path;
    };
};

// Two displays, the second one the main display, at double scale.
std::vector<DisplayIdentity> twoDisplays() {
    DisplayIdentity left = quorvin::platform::headless::makeDisplay(1, 1920, 1080, false);
    left.boundsX = -1920;
    DisplayIdentity main = quorvin::platform::headless::makeDisplay(2, 2560, 1440, true);
    main.backingScale = 2.0;
    return {left, main};
}

// What the host told the viewer on "input" and "control-recovery", which the viewer reads
// alike, in arrival order.
std::vector<json> inputMessages(const Recorder& rec) {
    std::vector<json> out;
    for (const auto& e : rec.events()) {
        for (const std::string prefix : {"viewer:input-msg:", "viewer:control-msg:"}) {
            if (e.rfind(prefix, 0) == 0) out.push_back(json::parse(e.substr(prefix.size())));
        }
    }
    return out;
}

std::string eventValue(const Recorder& rec, const std::string& prefix) {
    for (const auto& e : rec.events())
        if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
    return {};
}

class SessionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        displays->set(twoDisplays());
        quorvin::platform::installDisplayInventory(displays);
        // Frames only when a test asks for them: these tests watch the session, not the stream.
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        screen->setScript(script);
        quorvin::platform::installScreenSource(screen);
    }
    void TearDown() override {
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }
    // A host that asks no STUN server on the internet for its media address.
    static std::unique_ptr<HostController> makeHost() {
        auto host = std::make_unique<HostController>();
        HostControllerTestPeer::capture(*host).stun.host.clear();
        return host;
    }

    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    quorvin::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
    FakePulseServer pulse{dir / "pulse-native"};
    quorvin::test::ScopedEnv pulseServer{"PULSE_SERVER", ("unix:" + (dir / "pulse-native")).c_str()};
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
};

}  // namespace

TEST(SystemAudioProbe, FindsTheSocketAPulseClientWouldUse) {
    using quorvin::host::pulseSocketCandidates;
    EXPECT_EQ(pulseSocketCandidates(nullptr, "/run/user/7"), std::vector<std::string>{"/run/user/7/pulse/native"});
    EXPECT_EQ(pulseSocketCandidates("unix:/tmp/p tcp:host:4713 {abc}unix:/tmp/q /tmp/r", "/run/user/7"),
              (std::vector<std::string>{"/tmp/p", "/tmp/q", "/tmp/r"}));
    EXPECT_TRUE(pulseSocketCandidates("tcp:localhost", "/run/user/7").empty());  // set: it alone decides
    EXPECT_TRUE(pulseSocketCandidates(nullptr, nullptr).empty());

    quorvin::test::TempDir dir;
    {
        // Headless: no sound server answers, wherever the client would look.
        quorvin::test::ScopedEnv env("PULSE_SERVER", ("unix:" + (dir / "native")).c_str());
        EXPECT_FALSE(quorvin::host::systemAudioAvailable());
    }
    FakePulseServer server(dir / "native");
    {
        quorvin::test::ScopedEnv env("PULSE_SERVER", ("unix:" + (dir / "none")).c_str());
        EXPECT_FALSE(quorvin::host::systemAudioAvailable());
    }
    quorvin::test::ScopedEnv env("PULSE_SERVER", ("unix:" + (dir / "native")).c_str());
    EXPECT_TRUE(quorvin::host::systemAudioAvailable());
}

TEST_F(SessionEndToEnd, ViewerJoinsIsGreetedDispatchedAndTornDown) {
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start());

    // ---- the host ----
    Recorder ui;
    RouteLog routes;
    auto host = makeHost();
    host->hostName = "Test Host";
    host->onRoomCreated = [&](const std::string& code) { ui.add("room:" + code); };
    host->onConnectionRequest = [&](const std::string& rid, const std::string&, const std::string&,
                                    const std::string&, const HostController::AdData&) { ui.add("request:" + rid); };
    host->onViewerConnected = [&](const std::string& sid) { ui.add("connected:" + sid); };
    host->onViewerDisconnected = [&](const std::string& sid) { ui.add("disconnected:" + sid); };
    host->onStatusChanged = [&](const std::string& text) { ui.add("status:" + text); };
    host->init(server.url(), "e2e-host-device", "", 0);
    ASSERT_TRUE(ui.waitFor([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("room:", 0) == 0; });
    }));
    const std::string code = eventValue(ui, "room:");
    ASSERT_EQ(code.size(), 9u);

    // ---- the scripted viewer: real signaling, answering data channels ----
    Recorder rec;
    auto viewerClient = std::make_unique<SignalingClient>(server.url());
    quorvin::test::signaling_net::Recorder viewerEvents(*viewerClient, {"open", "connection-approved"});
    auto viewer = std::make_unique<DataChannelManager>(false);
    quorvin::test::recordAll(*viewer, "viewer", rec);
    viewer->onLocalSdp = [&](const std::string& sdp) { viewerClient->sendAnswer(sdp); };
    viewer->onLocalIceCandidate = [&](const std::string& text) { viewerClient->sendIceCandidate(json::parse(text), ""); };
    viewerClient->on("offer", [&](const json& m) { viewer->handleOffer(m.at("sdp").get<std::string>()); });
    viewerClient->on("ice-candidate", [&](const json& m) {
        viewer->addIceCandidate(m.at("candidate").at("candidate"), m.at("candidate").at("sdpMid"));
    });
    viewer->init();
    viewerClient->connect();
    ASSERT_TRUE(quorvin::test::signaling_net::arrived(viewerEvents.waitFor("open")));
    viewerClient->joinRoom(code, "Vera", false, "", "", "111222333");
    ASSERT_TRUE(ui.waitFor([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("request:", 0) == 0; });
    }));
    const std::string rid = eventValue(ui, "request:");

    // Approved with video and audio off.
    quorvin::SessionPermissions permissions;
    permissions.audio = false;
    permissions.video = false;
    host->approveConnection(rid, permissions);
    // A host clipboard text deferred before the viewer's clipboard channel existed.
    quorvin::test::withSession(*host, rid, [](ViewerSession& v) {
        v.clipboardStateKnown = true;
        v.pendingClipboardText = "deferred host text";
    });
    ASSERT_TRUE(quorvin::test::signaling_net::arrived(viewerEvents.waitFor("connection-approved")));
    viewerClient->joinRoom(code, "Vera", true, rid, "", "111222333");

    // ---- six channels, then the greeting ----
    ASSERT_TRUE(rec.waitFor([](const auto& ev) { return opensOf(ev, "viewer").size() >= 6; }));
    ASSERT_TRUE(ui.waitForEvent("connected:" + rid));
    ASSERT_TRUE(ui.waitForEvent("status:Connected — streaming"));
    // The greeting, then the announcement of the stream the greeting started.
    ASSERT_TRUE(rec.waitFor([](const auto& ev) {
        size_t n = 0;
        for (const auto& e : ev) n += e.rfind("viewer:input-msg:", 0) == 0 || e.rfind("viewer:control-msg:", 0) == 0;
        return n >= 11;
    }));
    const std::vector<json> expected = {
        {{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}, {"fileTransferPermission", true}}}},
        {{"type", "input-control"}, {"granted", true}},
        {{"type", "view-paused"}, {"paused", true}},
        {{"type", "audio-stopped"}},
        {{"type", "file-transfer-permission"}, {"enabled", true}},
        {{"type", "audio-devices"}, {"devices", {{{"id", "system"}, {"name", "System Audio"}, {"isDefault", true}}}}},
        {{"type", "screen-info"}, {"width", 2560}, {"height", 1440}, {"scaleFactor", 2}, {"platform", "mac"}},
        {{"type", "display-list"},
         {"activeIndex", 1},
         {"displays",
          {{{"index", 0}, {"name", "Screen 1"}, {"width", 1920}, {"height", 1080}, {"left", -1920}, {"top", 0},
            {"primary", false}, {"isPrimary", false}},
           {{"index", 1}, {"name", "Screen 2"}, {"width", 2560}, {"height", 1440}, {"left", 0}, {"top", 0},
            {"primary", true}, {"isPrimary", true}}}}}};
    auto received = inputMessages(rec);
    ASSERT_EQ(received.size(), 11u);
    const std::vector<json> announcement(received.begin() + 8, received.end());
    received.resize(8);
    EXPECT_EQ(received, expected);
    // The session streams the display it was pinned to on creation (the host's first, 0).
    ASSERT_EQ(announcement[0].value("type", ""), "udp-endpoint");
    EXPECT_GT(announcement[0].value("localPort", 0), 0);
    EXPECT_EQ(announcement[0].value("address", "?"), "");  // no STUN server asked
    EXPECT_EQ(announcement[0].value("transportEpoch", 0), 1);
    EXPECT_EQ(announcement[1], json({{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", 1920}, {"height", 1080}}));
    json displayList = expected.back();
    displayList["activeIndex"] = 0;
    EXPECT_EQ(announcement[2], displayList);
    // The clipboard channel's opening flushed the deferred text.
    ASSERT_TRUE(rec.waitForEvent(
        "viewer:clipboard-msg:" + json({{"type", "clipboard-sync"}, {"content", "deferred host text"}}).dump()));
    quorvin::test::withSession(*host, rid, [](ViewerSession& v) {
        EXPECT_EQ(v.lastClipboardSent, "deferred host text");
        EXPECT_TRUE(v.pendingClipboardText.empty());
    });
    EXPECT_EQ(HostControllerTestPeer::input(*host).injector.screenWidth(), 2560);
    EXPECT_EQ(HostControllerTestPeer::input(*host).injector.screenHeight(), 1440);
    EXPECT_EQ(HostControllerTestPeer::input(*host).injector.offsetX(), 0);
    {
        auto snapshot = host->getSession(rid);
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->streaming);
        EXPECT_EQ(snapshot->displayIndex, 0);
        EXPECT_EQ(snapshot->screenWidth, 1920);  // what the stream announced
        EXPECT_TRUE(snapshot->hasPeerConnection);
    }

    // ---- the viewer's messages reach the dispatcher on all three channels ----
    viewer->sendMessage({{"type", "quality-mode"}, {"mode", "auto"}});
    viewer->sendMessage({{"type", "special-key"}, {"key", "ctrl-alt-del"}});
    viewer->sendMessage({{"type", "block-input"}, {"enable", "yes"}});
    viewer->sendMessage({{"type", "switch-screen"}, {"displayIndex", 1}});
    viewer->sendControlMessage({{"type", "request-keyframe"}, {"reason", "over-control"}});
    EXPECT_TRUE(viewer->sendClipboardMessage({{"type", "clipboard-sync"}, {"content", "from the viewer"}}));
    EXPECT_TRUE(routes.waitFor("switchSessionDisplay"));
    EXPECT_TRUE(routes.waitFor("handleKeyframeRequest"));
    EXPECT_TRUE(routes.waitFor("pasteboardWrite"));
    EXPECT_FALSE(HostControllerTestPeer::input(*host).remote->inputBlocked());
    for (const auto& e : routes.events()) {
        EXPECT_EQ(e.sessionId, rid);
        EXPECT_TRUE(e.route == "switchSessionDisplay" || e.route == "handleKeyframeRequest" ||
                    e.route == "pasteboardWrite")
            << e.route;
    }

    // ---- the viewer goes: one teardown, back to idle ----
    // A leaving viewer closes its connection and its signaling; the host hears of it on the
    // input channel and through the server's "peer-disconnected", and tears down once.
    viewer->close();
    viewerClient->disconnect();
    ASSERT_TRUE(ui.waitForEvent("disconnected:" + rid));
    ASSERT_TRUE(quorvin::test::eventually([&] { return HostControllerTestPeer::sessionCount(*host) == 0; }));
    // The first came with the room, then the server's notice and the teardown itself.
    ASSERT_TRUE(ui.waitForEvent("status:Ready for connection", 3));
    host->stop();
    EXPECT_EQ(ui.count("disconnected:" + rid), 1u);
    viewerClient.reset();  // its handlers feed the viewer's manager: it goes first
    viewer.reset();
}

// A viewer whose machine freezes: it has spoken the heartbeat, then nothing it sends arrives
// any more, it closes nothing and never leaves the room (its signaling stays connected, so the
// server says nothing either). Once the silence is noticed the host releases what the viewer
// held down but keeps the session, its input holder and its capture through the grace: a
// viewer heard again within it carries on. One that stays silent past the grace is torn down:
// input released, the host idle again.
TEST_F(SessionEndToEnd, AViewerThatFallsSilentIsHeldThroughTheGraceThenResumesOrIsTornDown) {
    namespace rtc = quorvin::rtc;
    quorvin::platform::ScopedManualClock clock;
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start());

    Recorder ui;
    RouteLog routes;
    auto host = makeHost();
    host->onRoomCreated = [&](const std::string& code) { ui.add("room:" + code); };
    host->onConnectionRequest = [&](const std::string& rid, const std::string&, const std::string&,
                                    const std::string&, const HostController::AdData&) { ui.add("request:" + rid); };
    host->onViewerConnected = [&](const std::string& sid) { ui.add("connected:" + sid); };
    host->onViewerDisconnected = [&](const std::string& sid) { ui.add("disconnected:" + sid); };
    host->onStatusChanged = [&](const std::string& text) { ui.add("status:" + text); };
    host->init(server.url(), "e2e-vanish-host", "", 0);
    ASSERT_TRUE(ui.waitFor([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("room:", 0) == 0; });
    }));
    const std::string code = eventValue(ui, "room:");

    // ---- the viewer: real signaling, a bare answering connection ----
    Recorder rec;
    auto raw = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    auto viewerClient = std::make_unique<SignalingClient>(server.url());
    quorvin::test::signaling_net::Recorder viewerEvents(*viewerClient, {"open", "connection-approved"});
    std::mutex inputMutex;
    std::shared_ptr<rtc::DataChannel> input;
    raw->onLocalDescription([&](rtc::Description d) { viewerClient->sendAnswer(d.sdp()); });
    raw->onLocalCandidate([&](rtc::Candidate c) {
        viewerClient->sendIceCandidate(json{{"candidate", c.candidate()}, {"sdpMid", c.mid()}}, "");
    });
    raw->onDataChannel([&](std::shared_ptr<rtc::DataChannel> channel) {
        if (channel->label() != "input") return;
        channel->onOpen([&] { rec.add("input-open"); });
        channel->onMessage([&](rtc::message_variant m) {
            if (const auto* text = std::get_if<std::string>(&m)) {
                const json message = json::parse(*text, nullptr, false);
                if (message.is_object() && message.value("type", "") == DataChannelManager::kHeartbeatType)
                    rec.add("heartbeat");
            }
        });
        std::lock_guard<std::mutex> lock(inputMutex);
        input = std::move(channel);
    });
    viewerClient->on("offer", [&](const json& m) {
        raw->setRemoteDescription(rtc::Description(m.at("sdp").get<std::string>(), rtc::Description::Type::Offer));
        raw->setLocalDescription(rtc::Description::Type::Answer);
    });
    viewerClient->on("ice-candidate", [&](const json& m) {
        raw->addRemoteCandidate(rtc::Candidate(m.at("candidate").at("candidate"), m.at("candidate").at("sdpMid")));
    });
    viewerClient->connect();
    ASSERT_TRUE(quorvin::test::signaling_net::arrived(viewerEvents.waitFor("open")));
    viewerClient->joinRoom(code, "Vera", false, "", "", "111222333");
    ASSERT_TRUE(ui.waitFor([](const auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const std::string& e) { return e.rfind("request:", 0) == 0; });
    }));
    const std::string rid = eventValue(ui, "request:");
    host->approveConnection(rid, quorvin::SessionPermissions{});
    // Approval grants input without naming a holder; handing it over (off, then on) names it.
    host->transferInputControl(rid);
    host->transferInputControl(rid);
    ASSERT_TRUE(quorvin::test::signaling_net::arrived(viewerEvents.waitFor("connection-approved")));
    viewerClient->joinRoom(code, "Vera", true, rid, "", "111222333");
    ASSERT_TRUE(rec.waitForEvent("input-open"));
    // The host's heartbeat of the channel's opening, before any tick: the ticks count from it.
    ASSERT_TRUE(rec.waitForEvent("heartbeat"));
    ASSERT_TRUE(ui.waitForEvent("connected:" + rid));
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        EXPECT_EQ(HostControllerTestPeer::sessions(*host).inputHolderId, rid);
    }

    // It speaks the heartbeat once, then a marker. "input" is unordered and retransmits
    // nothing, but on the loopback, with nothing lost yet, the marker arrives behind the
    // heartbeat, so once the marker's route is seen the host has heard the heartbeat.
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        channel = input;
    }
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->send(json({{"type", DataChannelManager::kHeartbeatType}}).dump()));
    // The marker is one the host answers with nothing: a reliable answer that the viewer has
    // not acknowledged when it freezes would hold back everything the host sends after it,
    // its heartbeats included, until the viewer is heard again.
    ASSERT_TRUE(channel->send(json({{"type", "request-keyframe"}, {"reason", "marker"}}).dump()));
    ASSERT_TRUE(routes.waitFor("handleKeyframeRequest"));

    // The viewer holds a key down on the host.
    HostControllerTestPeer::controlMessage(*host, rid, {{"type", "keydown"}, {"code", "ShiftLeft"}});
    ASSERT_TRUE(quorvin::test::eventually([&] { return HostControllerTestPeer::input(*host).injector.holdsAnything(rid); }));
    const size_t captures = HostControllerTestPeer::displayCaptures(*host).size();

    // Then it freezes. Each tick of the host's heartbeat makes its checks; the test moves the
    // clock on once the host counts the tick done. (The frozen viewer need not hear the host's
    // heartbeats: its acknowledgements are lost too, so after a few dozen unacknowledged
    // messages the transport sends nothing new until its retransmission timer fires, and
    // "input" promises no delivery. The session promises its hold and its end, not that.)
    constexpr int64_t kTickMs = DataChannelManager::kHeartbeatIntervalMs;
    constexpr int64_t kSilenceTicks = DataChannelManager::kSilenceTimeoutMs / kTickMs;
    constexpr int64_t kGraceTicks = DataChannelManager::kDefaultSilenceGraceMs / kTickMs;
    const auto gone = [&](const std::vector<std::string>& ev) {
        return std::find(ev.begin(), ev.end(), "disconnected:" + rid) != ev.end();
    };
    // The host's ticks done on the session's connection; none once the session is gone.
    const auto ticksDone = [&]() -> std::optional<uint64_t> {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        const auto& byId = HostControllerTestPeer::sessions(*host).byId;
        const auto it = byId.find(rid);
        if (it == byId.end() || !it->second || !it->second->channels) return std::nullopt;
        return it->second->channels->heartbeatTicksForTesting();
    };
    const std::optional<uint64_t> ticksBefore = ticksDone();
    ASSERT_TRUE(ticksBefore);
    int64_t ticks = 0;
    const auto tick = [&] {
        clock->advanceMs(kTickMs);
        ++ticks;
        const uint64_t n = *ticksBefore + static_cast<uint64_t>(ticks);
        return quorvin::test::waitUntil([&] {
            const std::optional<uint64_t> done = ticksDone();
            return (done && *done >= n) || gone(ui.events());
        });
    };
    const auto holder = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::sessions(*host).inputHolderId;
    };
    raw->dropOutgoingForTesting(true);

    // ---- fifteen seconds of silence: held, then heard again ----
    while (ticks < 15) {
        ASSERT_TRUE(tick()) << "tick " << ticks;
        if (ticks == kSilenceTicks) {
            // What the viewer held goes up at once; the rest waits for the grace.
            ASSERT_TRUE(quorvin::test::eventually([&] { return !HostControllerTestPeer::input(*host).injector.holdsAnything(rid); }));
        }
    }
    EXPECT_FALSE(gone(ui.events()));
    EXPECT_EQ(HostControllerTestPeer::sessionCount(*host), 1u);
    EXPECT_EQ(holder(), rid);
    EXPECT_EQ(HostControllerTestPeer::displayCaptures(*host).size(), captures);
    raw->dropOutgoingForTesting(false);
    ASSERT_TRUE(channel->send(json({{"type", DataChannelManager::kHeartbeatType}}).dump()));
    ASSERT_TRUE(channel->send(json({{"type", "request-keyframe"}, {"reason", "marker"}}).dump()));
    ASSERT_TRUE(routes.waitFor("handleKeyframeRequest", 2));
    EXPECT_TRUE(host->getSession(rid).has_value());
    EXPECT_EQ(holder(), rid);
    // Its input is taken again.
    HostControllerTestPeer::controlMessage(*host, rid, {{"type", "keydown"}, {"code", "ShiftLeft"}});
    ASSERT_TRUE(quorvin::test::eventually([&] { return HostControllerTestPeer::input(*host).injector.holdsAnything(rid); }));

    // ---- silent again, past the grace: torn down at its end, not before ----
    raw->dropOutgoingForTesting(true);
    const int64_t heardAt = ticks;
    while (!gone(ui.events()) && ticks - heardAt < kSilenceTicks + kGraceTicks) {
        ASSERT_TRUE(tick()) << "tick " << ticks;
        if (ticks - heardAt == kSilenceTicks) {
            ASSERT_TRUE(quorvin::test::eventually([&] { return !HostControllerTestPeer::input(*host).injector.holdsAnything(rid); }));
        }
    }
    ASSERT_TRUE(ui.waitFor(gone)) << "not torn down after " << ticks - heardAt << " ticks of silence";
    EXPECT_EQ(ticks - heardAt, kSilenceTicks + kGraceTicks);
    ASSERT_TRUE(quorvin::test::eventually([&] { return HostControllerTestPeer::sessionCount(*host) == 0; }));
    ASSERT_TRUE(ui.waitForEvent("status:Ready for connection", 2));
    EXPECT_FALSE(host->getSession(rid).has_value());
    EXPECT_TRUE(holder().empty());
    EXPECT_FALSE(HostControllerTestPeer::input(*host).remote->inputBlocked());
    EXPECT_EQ(HostControllerTestPeer::displayCaptures(*host).size(), 0u);
    EXPECT_EQ(ui.count("disconnected:" + rid), 1u);

    host->stop();
    raw->resetCallbacks();
    raw->close();
    viewerClient.reset();
}
