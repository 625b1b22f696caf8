// A viewer controller whose host falls silent, on the manual clock: its own answering connection
// faces a bare offering peer that speaks the heartbeat and then freezes. The session is held
// (the window hears of it, new input is held back, releases still go) and carries on when the
// host is heard again within the grace; a host still silent when the grace is over ends the
// session as a lost connection, and the viewer then closes its media path and its connection, so
// a host that thaws later finds the session ended and nothing reaches the viewer's picture.
#include <memory>

#include "base/clock.h"
#include "signaling/peer_connection.h"
#include "viewer_media_test_support.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::kNowhereUrl;
using quorvin::test::pumpUntil;
using quorvin::test::Recorder;
using quorvin::test::Relay;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;
namespace rtc = quorvin::rtc;

namespace {

constexpr int64_t kTickMs = DataChannelManager::kHeartbeatIntervalMs;
constexpr int64_t kSilenceTicks = DataChannelManager::kSilenceTimeoutMs / kTickMs;
constexpr int64_t kGraceTicks = DataChannelManager::kDefaultSilenceGraceMs / kTickMs;

class SilentHost : public ::testing::Test {
protected:
    void SetUp() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        v.updateCallbacks([this](ViewerController::Callbacks& cb) {
            cb.onSessionEnded = [this](const std::string& reason) { h.rec.add("ended:" + reason); };
            cb.onConnectionInterrupted = [this](bool on) { h.rec.add(std::string("interrupted:") + (on ? "1" : "0")); };
        });
        v.updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.hostMessageObserver = [this](const json& m) { h.rec.add("host:" + m.value("type", "")); };
        });
        Peer::setInputSendTap(v, [this](const json& e) { h.rec.add("sent:" + e.value("type", "")); });
        h.connect(kNowhereUrl, "123456789");

        // The viewer's own manager, wired as an offer would wire it; what it signals goes to the
        // bare host instead of the (absent) server.
        manager = std::make_shared<DataChannelManager>(false);
        Peer::wireChannels(v, *manager);
        manager->onLocalSdp = [this](const std::string& sdp) {
            relay.post([this, sdp] { raw->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer)); });
        };
        manager->onLocalIceCandidate = [this](const std::string& text) {
            relay.post([this, text] {
                const json j = json::parse(text);
                raw->addRemoteCandidate(rtc::Candidate(j["candidate"], j["sdpMid"]));
            });
        };
        Peer::setChannels(v, manager);
        raw->onLocalDescription([this](rtc::Description d) { relay.post([this, sdp = d.sdp()] { manager->handleOffer(sdp); }); });
        raw->onLocalCandidate(
            [this](rtc::Candidate c) { relay.post([this, c] { manager->addIceCandidate(c.candidate(), c.mid()); }); });
        manager->init();
        input = raw->createDataChannel("input");
        input->onOpen([this] { beats.add("input-open"); });
        input->onMessage([this](rtc::message_variant m) {
            const auto* text = std::get_if<std::string>(&m);
            const json message = text ? json::parse(*text, nullptr, false) : json();
            if (message.is_object() && message.value("type", "") == DataChannelManager::kHeartbeatType)
                beats.add(message.value("lost", false) ? "heartbeat-lost" : "heartbeat");
        });
        ASSERT_TRUE(h.waitEvent("connected"));
        // The viewer can be connected before the host's own end of the input channel is open.
        ASSERT_TRUE(input->isOpen() || beats.waitForEvent("input-open", 1));
        // The viewer's heartbeat of the channel's opening, before any tick: the ticks count
        // from it.
        ASSERT_TRUE(beats.waitForEvent("heartbeat", 1));
        ticks = 1;
        ASSERT_TRUE(speak());
    }
    void TearDown() override {
        h.viewer->clearCallbacks();
        h.viewer->disconnect();
        raw->close();
        relay.stop();
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }

    // One heartbeat interval on; true once the viewer's tick has been judged (its heartbeat,
    // sent after its checks, reached the host, which hears even while frozen).
    bool tick() {
        clock->advanceMs(kTickMs);
        return beats.waitForEvent("heartbeat", static_cast<size_t>(++ticks));
    }
    void freeze() { raw->dropOutgoingForTesting(true); }
    // The host thaws and speaks the heartbeat; true once the viewer has taken it (the message
    // behind it on the ordered channel was handled).
    bool speak() {
        raw->dropOutgoingForTesting(false);
        const size_t marks = h.rec.count("host:marker");
        return input->send(json({{"type", DataChannelManager::kHeartbeatType}}).dump()) &&
               input->send(json({{"type", "marker"}}).dump()) && h.waitEvent("host:marker", marks + 1);
    }
    // A key pressed and let go on the viewer; what of it went out.
    std::string typeKey() {
        const size_t downs = h.rec.count("sent:keydown"), ups = h.rec.count("sent:keyup");
        v.input().sendKeyDown(65, "KeyA", "a", false, false, false, false, 0);
        v.input().sendKeyUp(65, "KeyA", "a", false, false, false, false, 0);
        return std::string(h.rec.count("sent:keydown") > downs ? "down" : "") +
               (h.rec.count("sent:keyup") > ups ? "up" : "");
    }

    ViewerFolders folders;
    quorvin::platform::ScopedManualClock clock;
    ViewerHarness h;
    ViewerController& v = *h.viewer;
    Relay relay;
    std::shared_ptr<rtc::PeerConnection> raw = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    std::shared_ptr<DataChannelManager> manager;
    std::shared_ptr<rtc::DataChannel> input;
    Recorder beats;
    int64_t ticks = 0;
};

}  // namespace

TEST_F(SilentHost, FifteenSecondsOfSilenceHoldTheSessionAndItCarriesOnWhenTheHostIsHeard) {
    EXPECT_EQ(typeKey(), "downup");
    freeze();
    for (int64_t n = 1; n <= 15; ++n) {
        ASSERT_TRUE(tick()) << n;
        EXPECT_EQ(h.rec.count("interrupted:1"), n < kSilenceTicks ? 0u : 1u) << "after " << n << " ticks";
    }
    EXPECT_TRUE(v.connectionInterrupted());
    // Nothing new is pressed on a host that cannot be heard; the release still goes.
    EXPECT_EQ(typeKey(), "up");
    ASSERT_TRUE(speak());
    ASSERT_TRUE(h.waitEvent("interrupted:0"));
    EXPECT_FALSE(v.connectionInterrupted());
    EXPECT_EQ(typeKey(), "downup");
    EXPECT_TRUE(v.inputChannelOpen());
    // Messages from the host flow again, and the session never ended.
    ASSERT_TRUE(input->send(json({{"type", "after"}}).dump()));
    ASSERT_TRUE(h.waitEvent("host:after"));
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.rec.count("interrupted:1"), 1u);
    EXPECT_TRUE(h.withPrefix("ended:").empty());
    EXPECT_FALSE(Peer::disconnectNotified(v));
}

TEST_F(SilentHost, AHostSilentPastTheGraceEndsTheSessionAsALostConnection) {
    freeze();
    for (int64_t n = 1; n <= kSilenceTicks + kGraceTicks; ++n) {
        ASSERT_TRUE(tick()) << n;
        EXPECT_EQ(Peer::disconnectNotified(v), n == kSilenceTicks + kGraceTicks) << "after " << n << " ticks";
    }
    ASSERT_TRUE(pumpUntil([&] { return !h.withPrefix("ended:").empty(); }));
    EXPECT_EQ(h.withPrefix("ended:"), std::vector<std::string>{"webrtc-disconnected"});
    // The end is the answer to the silence: no "heard again" before it.
    EXPECT_EQ(h.rec.count("interrupted:1"), 1u);
    EXPECT_EQ(h.rec.count("interrupted:0"), 0u);
}

TEST_F(SilentHost, AfterTheVerdictNothingStreamsOrIsDrawnAndAHostThatThawsFindsTheSessionOver) {
    // The host's media socket, announced to the viewer as its endpoint.
    viewer_media_test::UdpSocket hostMedia;
    std::atomic<int> frames{0};
    v.updateStageHooks([&](ViewerController::StageHooks& hooks) {
        hooks.primaryFrameObserver = [&](const quorvin::FinalizedFrame&) { ++frames; };
    });
    Peer::startUdpReceiver(v, "127.0.0.1", hostMedia.port(), "", 0);
    const uint16_t viewerPort = v.receiver().localPort();
    ASSERT_NE(viewerPort, 0);
    hostMedia.sendTo(viewerPort, viewer_media_test::tinyKeyframe(1));
    ASSERT_TRUE(pumpUntil([&] { return frames.load() == 1; })) << "media flows before the silence";

    freeze();
    for (int64_t n = 1; n <= kSilenceTicks + kGraceTicks; ++n) ASSERT_TRUE(tick()) << n;
    ASSERT_TRUE(pumpUntil([&] { return !h.withPrefix("ended:").empty(); }));
    EXPECT_EQ(h.withPrefix("ended:"), std::vector<std::string>{"webrtc-disconnected"});

    // The viewer's end: media socket, decoder and peer connection closed.
    ASSERT_TRUE(pumpUntil([&] { return v.receiver().descriptor() == -1 && !Peer::channels(v); }));
    EXPECT_FALSE(v.decodeStage().threadRunning());
    EXPECT_FALSE(Peer::dispatchRunning(v));
    // The host's end: told it was given up as lost (a host of this program ends its session on
    // that, as a lost connection).
    EXPECT_TRUE(beats.waitForEvent("heartbeat-lost"));

    // The host thaws: what it says and streams reaches nothing.
    raw->dropOutgoingForTesting(false);
    (void)input->send(json({{"type", DataChannelManager::kHeartbeatType}}).dump());
    (void)input->send(json({{"type", "marker"}}).dump());
    hostMedia.sendTo(viewerPort, viewer_media_test::tinyKeyframe(2));
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(frames.load(), 1) << "no picture after the verdict";
    EXPECT_EQ(h.rec.count("host:marker"), 1u) << "only the one before the silence";
    EXPECT_EQ(h.rec.count("interrupted:0"), 0u);
    EXPECT_EQ(h.withPrefix("ended:").size(), 1u);
}
