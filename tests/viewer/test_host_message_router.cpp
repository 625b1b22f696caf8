// The host's control messages at the router's own seam (viewer/host_message_router.h): the
// router built on stages of its own and recording hooks, one table per message type: a valid
// message, one with its members missing and one with them mistyped (which read as missing);
// the hook calls each makes (window events, replies, commands, keyframe requests, the media
// path's messages); the input permission truth table; and texts the host chose reaching the log
// only in printable, bounded form.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/process_log.h"
#include "base/checked_json.h"
#include "base/clock.h"
#include "viewer/host_message_queue.h"
#include "viewer/host_message_router.h"
#include "viewer/lifeline.h"
#include "viewer/sub_display_feed.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::ProcessLog;
using quorvin::test::Recorder;
using quorvin::viewer::HostMessageRouter;

namespace {

// A router over stages of its own, whose every hook call is recorded: window events and the
// media path's messages in `rec`, what goes to the host in `sent`.
struct RouterRig {
    Recorder rec;
    Recorder sent;
    std::atomic<bool> ready{true};
    std::atomic<bool> channelPresent{false};
    std::atomic<bool> tapSet{true};
    std::atomic<bool> displayListSet{true};
    std::atomic<int64_t> epoch{0};
    std::function<void(const json&)> udpEndpoint;  // the test's own, when set
    // Where the feed states go on from the recorder (the extra displays' windows), when set.
    std::function<void(int, const std::string&, const std::string&)> feedState;

    quorvin::viewer::MediaCounters media;
    quorvin::viewer::GlassToGlassMeter glass;
    quorvin::viewer::MediaReceiver::Decoders decoders;
    quorvin::viewer::DecodeStage decode{media, {}};
    quorvin::viewer::RenderStage render{media, glass, {}};
    quorvin::viewer::HostDisplays displays;
    std::shared_ptr<quorvin::viewer::Lifeline> alive = std::make_shared<quorvin::viewer::Lifeline>();
    quorvin::viewer::ClipboardSync clipboard{clipboardHooks(), alive};
    quorvin::viewer::HostAudio audio{{}};
    quorvin::viewer::RemoteCursor cursor{{}};
    quorvin::viewer::ViewerChoices choices;
    HostMessageRouter router{{decoders, decode, render, media, displays, clipboard, audio, cursor, choices}, hooks(),
                             &quorvin::platform::clock};

    ~RouterRig() { alive->end(); }

    // No connection runs: the clipboard watch a "udp-endpoint" starts stays off.
    static quorvin::viewer::ClipboardSync::Hooks clipboardHooks() {
        quorvin::viewer::ClipboardSync::Hooks h;
        h.connectionRunning = [] { return false; };
        h.inputChannelOpen = [] { return false; };
        h.channelPresent = [] { return false; };
        h.send = [](const json&) { return false; };
        return h;
    }

    HostMessageRouter::Hooks hooks() {
        HostMessageRouter::Hooks h;
        h.transportEpoch = [this] { return epoch.load(); };
        h.udpEndpoint = [this](const json& m) {
            rec.add("udp-endpoint:" + m.dump());
            if (udpEndpoint) udpEndpoint(m);
        };
        h.rttUpdate = [this](const json& m) { rec.add("rtt-update:" + m.dump()); };
        h.probeAck = [this] { rec.add("probe-ack"); };
        h.hostReady = [this] { return ready.load(); };
        h.channelPresent = [this] { return channelPresent.load(); };
        h.outgoingTapSet = [this] { return tapSet.load(); };
        h.sendToHost = [this](const json& m) { sent.add("input:" + m.dump()); };
        h.sendCommand = [this](const char* route, const json& m) { sent.add(std::string(route) + ":" + m.dump()); };
        h.requestKeyframe = [this](int display, const char* reason) {
            sent.add("keyframe:" + std::to_string(display) + ":" + reason);
        };
        h.clearCursorCaches = [this] { rec.add("cursor-caches-cleared"); };
        h.applyActiveDisplayCursor = [this](int active) { rec.add("cursor-active:" + std::to_string(active)); };
        h.nativeCursorRefresh = [this](const char* reason) { rec.add(std::string("native-refresh:") + reason); };
        h.videoAnnounced = [this](int w, int hh) { rec.add("video-start:" + std::to_string(w) + "x" + std::to_string(hh)); };
        h.displayListSlot = [this]() -> std::function<void(const json&, int)> {
            if (!displayListSet) return {};
            return [this](const json& m, int active) { rec.add("display-list:" + std::to_string(active) + "|" + m.dump()); };
        };
        h.subDisplays = [this](const std::vector<quorvin::viewer::SubDisplayInfo>& subs) {
            std::string text;
            for (const auto& s : subs)
                text += std::to_string(s.displayIndex) + "/" + std::to_string(s.logicalId) + "/" + s.name + "/" +
                        std::to_string(s.width) + "x" + std::to_string(s.height) + ";";
            rec.add("subs:" + text);
        };
        h.displayFeedState = [this](int display, const std::string& state, const std::string& reason) {
            rec.add("feed:" + std::to_string(display) + "|" + state + "|" + reason);
            if (feedState) feedState(display, state, reason);
        };
        h.videoPaused = [this](bool paused) { rec.add("paused:" + std::to_string(paused)); };
        h.blankScreenRefused = [this](const std::string& reason) { rec.add("blank-refused:" + reason); };
        h.resolutionState = [this] { rec.add("resolution-state"); };
        h.remoteInputUsable = [this](bool usable, const std::string& cause) {
            rec.add("input-usable:" + std::to_string(usable) + "|" + cause);
        };
        h.fileTransferAllowed = [this](bool allowed) { rec.add("file-transfer:" + std::to_string(allowed)); };
        return h;
    }
};

class HostMessageRouting : public ::testing::Test {
protected:
    // The events recorded by the message, in order, leaving out the native cursor refreshes.
    std::vector<std::string> handle(const json& message) {
        const size_t before = r.rec.size();
        router.handle(message);
        const auto events = r.rec.events();
        std::vector<std::string> out;
        for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it)
            if (it->rfind("native-refresh:", 0) != 0) out.push_back(*it);
        return out;
    }

    // The host's "display-list" naming its displays 0 to count - 1.
    void listHostDisplays(int count) {
        json list = json::array();
        for (int i = 0; i < count; ++i) list.push_back({{"index", i}, {"width", 800}, {"height", 600}});
        router.handle({{"type", "display-list"}, {"displays", list}, {"activeIndex", 0}});
    }

    RouterRig r;
    HostMessageRouter& router = r.router;
    quorvin::viewer::HostState& state = r.router.state();
    quorvin::viewer::ViewerChoices& choices = r.choices;
    quorvin::viewer::MediaCounters& media = r.media;
    quorvin::viewer::MediaReceiver::Decoders& decoders = r.decoders;
    quorvin::viewer::DecodeStage& decode = r.decode;
    quorvin::viewer::RenderStage& render = r.render;
    quorvin::viewer::HostDisplays& displays = r.displays;
    std::atomic<bool>& ready = r.ready;
    Recorder& sent = r.sent;
};

using Events = std::vector<std::string>;

}  // namespace

// The media path's messages go to its hooks as they came; a "udp-endpoint" also starts the
// clipboard watch, and its log line names the epoch in use when the message names none.
TEST_F(HostMessageRouting, MediaPathMessagesReachTheirHooks) {
    r.epoch = 41;
    struct Case {
        json message;
        Events raised;
        const char* logLine;
    };
    const json endpoint = {{"type", "udp-endpoint"}, {"localAddress", "10.0.0.2"}, {"localPort", 5000}};
    const json rtt = {{"type", "rtt-update"}, {"rtt", 12.5}};
    const std::vector<Case> cases = {
        {endpoint, {"udp-endpoint:" + endpoint.dump()}, "Host UDP endpoint: local=10.0.0.2:5000 pub=:0 epoch=41"},
        {{{"type", "udp-endpoint"}, {"transportEpoch", 7}},
         {"udp-endpoint:" + json({{"type", "udp-endpoint"}, {"transportEpoch", 7}}).dump()},
         "Host UDP endpoint: local=:0 pub=:0 epoch=7"},
        {rtt, {"rtt-update:" + rtt.dump()}, nullptr},
        {{{"type", "probe-ack"}, {"seq", 3}}, {"probe-ack"}, nullptr},
        {{{"type", "no-such-type"}}, {}, nullptr},
        {{{"kind", "probe-ack"}}, {}, nullptr},
        {json::array({"probe-ack"}), {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        ProcessLog::get().mark();
        EXPECT_EQ(handle(c.message), c.raised);
        if (c.logLine) {
            EXPECT_NE(ProcessLog::get().sinceMark().find(c.logLine), std::string::npos);
        }
    }
    EXPECT_TRUE(r.sent.events().empty()) << "the media path answers the host itself";
}

// A hook that throws drops its message only; the router goes on with the next one.
TEST_F(HostMessageRouting, AThrowingHookDropsItsMessageOnly) {
    r.udpEndpoint = [](const json&) { throw std::runtime_error("socket gone"); };
    ProcessLog::get().mark();
    router.handle({{"type", "udp-endpoint"}});
    EXPECT_NE(ProcessLog::get().sinceMark().find("Host message dropped: socket gone"), std::string::npos);
    EXPECT_EQ(handle({{"type", "view-paused"}, {"paused", true}}), Events{"paused:1"});
}

// The replies go out when the input channel is ready or a channel manager exists; the
// separate windows are asked for when a manager exists or the test tap is set; the window's
// display list is built only for a slot that is set.
TEST_F(HostMessageRouting, RepliesAndRequestsFollowTheirGates) {
    const json ping = {{"type", "rtt-ping"}, {"seq", 1}, {"hostTime", 2}};
    const std::string pong = "input:" + json({{"type", "rtt-pong"}, {"seq", 1}, {"hostTime", 2}}).dump();
    struct Case {
        bool ready, channel;
        size_t replies;
    };
    for (const auto& c : std::vector<Case>{{true, false, 1}, {false, true, 1}, {false, false, 0}, {true, true, 1}}) {
        SCOPED_TRACE(::testing::Message() << "ready=" << c.ready << " channel=" << c.channel);
        r.ready = c.ready;
        r.channelPresent = c.channel;
        const size_t before = r.sent.count(pong);
        router.handle(ping);
        EXPECT_EQ(r.sent.count(pong), before + c.replies);
    }

    const json two = {{"type", "display-list"}, {"displays", {{{"index", 0}}, {{"index", 1}}}}};
    router.multiMonitorSeparate() = true;
    r.channelPresent = false;
    r.tapSet = false;
    router.handle(two);
    EXPECT_FALSE(router.multiMonitorRequested()) << "nothing could carry the request";
    r.channelPresent = true;
    router.handle(two);
    EXPECT_TRUE(router.multiMonitorRequested());
    EXPECT_EQ(r.sent.count("input:" + json({{"type", "request-multimonitor"}}).dump()), 1u);
    router.resetConnection();
    EXPECT_FALSE(router.multiMonitorRequested()) << "asked for once per connection";

    r.displayListSet = false;
    EXPECT_EQ(handle({{"type", "screen-switched"}, {"activeIndex", 1}}), Events{"cursor-active:1"});
}

// Every change of input usability asks for a native cursor refresh, and the window hears each
// permission step with its cause; a new connection forgets the host's permissions.
TEST_F(HostMessageRouting, PermissionStepsTellTheWindowAndRefreshTheCursorOnAChange) {
    quorvin::platform::ScopedManualClock clock;
    const auto all = [this](const json& m) {
        const size_t before = r.rec.size();
        router.handle(m);
        const auto events = r.rec.events();
        return Events(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
    };
    const json burst = {{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}};
    EXPECT_EQ(all(burst), (Events{"file-transfer:0", "native-refresh:input-permission", "input-usable:0|host-capabilities"}));
    EXPECT_TRUE(all(burst).empty()) << "the burst is announced once";
    EXPECT_EQ(all({{"type", "input-control"}, {"granted", true}}),
              (Events{"native-refresh:input-permission", "input-usable:1|input-granted"}));
    EXPECT_TRUE(all({{"type", "input-control"}, {"granted", true}}).empty()) << "the same grant again is no news";
    EXPECT_EQ(all({{"type", "file-transfer-permission"}, {"enabled", true}}), (Events{"file-transfer:1"}));
    EXPECT_TRUE(all({{"type", "file-transfer-permission"}, {"enabled", true}}).empty());
    EXPECT_TRUE(router.fileTransferAllowed());
    EXPECT_EQ(all({{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 100}}),
              (Events{"native-refresh:input-permission", "input-usable:0|host-local-input"}));
    EXPECT_TRUE(all({{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 200}}).empty())
        << "a longer hold leaves input unusable: no news";
    router.resetConnection();
    EXPECT_TRUE(router.canUseRemoteInputTools());
    EXPECT_TRUE(router.fileTransferAllowed());
}

TEST_F(HostMessageRouting, ScreenInfoAndEncodedVideoSetTheRemoteSize) {
    struct Case {
        json message;
        int32_t width, height;
        Events raised;
    };
    const std::vector<Case> cases = {
        {{{"type", "screen-info"}, {"width", 2560}, {"height", 1440}, {"scaleFactor", 2}}, 2560, 1440, {}},
        {{{"type", "screen-info"}}, 0, 0, {}},
        {{{"type", "screen-info"}, {"width", "2560"}, {"height", 1e300}}, 0, 0, {}},
        {{{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", 1920}, {"height", 1080}}, 1920, 1080,
         {"video-start:1920x1080"}},
        {{{"type", "use-encoded-video"}}, 0, 0, {"video-start:0x0"}},
        {{{"type", "use-encoded-video"}, {"codec", 7}, {"width", -5}, {"height", true}}, 0, 0, {"video-start:0x0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        state.remoteWidth = 99;
        state.remoteHeight = 99;
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(state.remoteWidth.load(), c.width);
        EXPECT_EQ(state.remoteHeight.load(), c.height);
    }
}

TEST_F(HostMessageRouting, ARefusedBlankScreenTurnsTheSwitchOffAndTellsTheWindowWhy) {
    struct Case {
        json message;
        Events raised;
    };
    const std::vector<Case> cases = {
        {{{"type", "blank-screen-refused"}, {"reason", "unsupported"}}, {"blank-refused:unsupported"}},
        {{{"type", "blank-screen-refused"}, {"reason", "failed"}}, {"blank-refused:failed"}},
        // Missing, mistyped or unknown: the host refused, for no reason the window can name.
        {{{"type", "blank-screen-refused"}}, {"blank-refused:failed"}},
        {{{"type", "blank-screen-refused"}, {"reason", json::array({"unsupported"})}}, {"blank-refused:failed"}},
        {{{"type", "blank-screen-refused"}, {"reason", "\x1b[2Junsupported"}}, {"blank-refused:failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        choices.blankScreen = true;
        ASSERT_TRUE(choices.blankScreen);
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_FALSE(choices.blankScreen) << "the host's screens stay as they are: the switch is off";
    }
}

TEST_F(HostMessageRouting, RttPingIsAnsweredWithItsOwnValues) {
    struct Case {
        json message;
        json reply;
    };
    const int64_t big = (int64_t{1} << 31) + 12345;  // a millisecond count beyond 32 bits
    const std::vector<Case> cases = {
        {{{"type", "rtt-ping"}, {"seq", 7}, {"hostTime", big}}, {{"type", "rtt-pong"}, {"seq", 7}, {"hostTime", big}}},
        {{{"type", "rtt-ping"}}, {{"type", "rtt-pong"}, {"seq", 0}, {"hostTime", 0}}},
        {{{"type", "rtt-ping"}, {"seq", "7"}, {"hostTime", 1e300}}, {{"type", "rtt-pong"}, {"seq", 0}, {"hostTime", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        const size_t before = sent.size();
        router.handle(c.message);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.events().back(), "input:" + c.reply.dump());
    }
}

TEST_F(HostMessageRouting, PipelineResetFlushesTheDecodersAndAsksForAKeyframe) {
    quorvin::platform::ScopedManualClock clock;
    for (const json& message : {json{{"type", "pipeline-reset"}},
                                json{{"type", "pipeline-reset"}, {"reason", "recovery-hard-escalation"},
                                     {"triggerTarget", 5}, {"displayIndex", "x"}}}) {
        SCOPED_TRACE(message.dump());
        {
            std::lock_guard<std::mutex> lock(decoders.mutex);
            decoders.byDisplay[1] = std::make_unique<quorvin::FecDecoder>();
        }
        decode.awaitKeyframe().awaiting = false;
        decode.awaitKeyframe().skippedP = 9;
        decode.awaitKeyframe().noFrameRetryCount = 3;
        media.framesOK = 5;
        media.fecFails = 2;
        media.jitterMs = 4.0;
        const size_t before = sent.size();
        router.handle(message);
        {
            std::lock_guard<std::mutex> lock(decoders.mutex);
            EXPECT_TRUE(decoders.byDisplay.empty());
        }
        EXPECT_TRUE(decode.awaitKeyframe().awaiting);
        EXPECT_EQ(decode.awaitKeyframe().reason.load(), 4);
        EXPECT_STREQ(awaitKeyframeReasonName(decode.awaitKeyframe().reason), "topology");
        EXPECT_EQ(decode.awaitKeyframe().skippedP.load(), 0);
        EXPECT_EQ(decode.awaitKeyframe().startMs.load(), clock->steadyMs());
        EXPECT_EQ(decode.awaitKeyframe().noFrameRetryDueMs.load(), clock->steadyMs() + 750);
        EXPECT_EQ(decode.awaitKeyframe().noFrameRetryCount.load(), 0);
        EXPECT_EQ(media.framesOK.load(), 0);
        EXPECT_EQ(media.fecFails.load(), 0);
        EXPECT_EQ(media.jitterMs.load(), 0.0);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.events().back(), "keyframe:-1:pipeline-reset");
    }
}

TEST_F(HostMessageRouting, PipelineResetEmptiesTheDecodeAndRenderQueuesWithoutCountingDrops) {
    // Two keyframes: queued even while a keyframe is awaited.
    decode.push({}, true, 0, 0, 0, 0);
    decode.push({}, true, 0, 0, 1, 0);
    ASSERT_EQ(decode.queued(), 2u);
    ASSERT_EQ(media.decodeQueueDepth.load(), 2u);
    render.push(quorvin::viewer::DecodeStage::Frame{}, nullptr, 0);
    const uint32_t droppedBefore = media.framesDropped.load();
    ProcessLog::get().mark();
    router.handle({{"type", "pipeline-reset"}});
    EXPECT_EQ(decode.queued(), 0u);
    EXPECT_EQ(render.queued(), 0u);
    EXPECT_EQ(media.decodeQueueDepth.load(), 0u);
    EXPECT_EQ(media.framesDropped.load(), droppedBefore);
    EXPECT_NE(ProcessLog::get().sinceMark().find("PIPELINE-RESET-DRAIN primary decodeQ=2 renderQ=1\n"), std::string::npos);

    // Nothing queued: no drain line.
    ProcessLog::get().mark();
    router.handle({{"type", "pipeline-reset"}});
    EXPECT_EQ(ProcessLog::get().sinceMark().find("PIPELINE-RESET-DRAIN"), std::string::npos);
}

TEST_F(HostMessageRouting, MultiMonitorActiveAsksOnceForEveryWaitingDisplayItMaps) {
    choices.extraDisplays = true;
    listHostDisplays(5);
    // Frames of logical 2 and 3 were dropped.
    displays.noteUnmappedFrame(2);
    displays.noteUnmappedFrame(3);
    const json active = {{"type", "multimonitor-active"},
                         {"mainDisplayIndex", 0},
                         {"displays", {{{"displayIndex", 0}, {"logicalId", 0}}, {{"displayIndex", 4}, {"logicalId", 2}}}}};
    const auto requests = [this] { return sent.count("keyframe:4:topology"); };
    router.handle(active);
    EXPECT_EQ(requests(), 1u);
    router.handle(active);
    EXPECT_EQ(requests(), 1u) << "a display is asked for once";
    EXPECT_EQ(displays.pendingKeyframes(), 1u << 3) << "display 3 is still unmapped";
}

TEST_F(HostMessageRouting, DisplayListKeepsTheDisplaysAndClearsCursorCachesOnlyWhenTheTopologyShifts) {
    const json two = json::array({{{"index", 0}, {"name", "Left"}, {"width", 1920}, {"height", 1080}, {"left", -1920},
                                   {"top", 0}, {"primary", false}},
                                  {{"index", 1}, {"name", "Main"}, {"width", 2560}, {"height", 1440}, {"left", 0},
                                   {"top", 0}, {"primary", true}}});
    json moved = two;
    moved[0]["top"] = 100;
    json renamed = moved;
    renamed[1]["name"] = "Other";  // not part of the topology
    const json listTwo = {{"type", "display-list"}, {"displays", two}, {"activeIndex", 1}};
    const json listMoved = {{"type", "display-list"}, {"displays", moved}, {"activeIndex", 1}};
    const json listRenamed = {{"type", "display-list"}, {"displays", renamed}, {"activeIndex", 1}};
    const json missing = {{"type", "display-list"}};
    const json mistyped = {{"type", "display-list"}, {"displays", "two"}, {"activeIndex", "1"}};
    struct Case {
        json message;
        Events raised;
        size_t displays;
        int32_t active;
    };
    const std::vector<Case> cases = {
        // The first list of a connection never clears the caches.
        {listTwo, {"cursor-active:1", "display-list:1|" + listTwo.dump()}, 2, 1},
        // The same list again is no news to the window.
        {listTwo, {}, 2, 1},
        {listMoved, {"cursor-caches-cleared", "display-list:1|" + listMoved.dump()}, 2, 1},
        {listRenamed, {"display-list:1|" + listRenamed.dump()}, 2, 1},
        {missing, {"cursor-caches-cleared", "cursor-active:0", "display-list:0|" + missing.dump()}, 0, 0},
        // Reads as the list before it.
        {mistyped, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(displays.remoteDisplays().size(), c.displays);
        EXPECT_EQ(state.activeDisplayIndex.load(), c.active);
    }
    router.handle(listTwo);
    const auto listed = displays.remoteDisplays();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "Main");
    EXPECT_EQ(listed[1].width, 2560);
    EXPECT_EQ(displays.topologySignature(), "0:1920x1080@-1920,0p0;1:2560x1440@0,0p1;");
    // A display without a name is "Display".
    router.handle({{"type", "display-list"}, {"displays", {{{"index", 0}}}}});
    EXPECT_EQ(displays.remoteDisplays().at(0).name, "Display");
}

TEST_F(HostMessageRouting, DisplayListAsksForSeparateWindowsOncePerConnection) {
    const json listOf2 = {{"type", "display-list"},
                          {"displays", {{{"index", 0}, {"width", 10}}, {{"index", 1}, {"width", 20}}}}};
    const json listOf1 = {{"type", "display-list"}, {"displays", {{{"index", 0}}}}};
    router.multiMonitorSeparate() = false;
    router.handle(listOf2);
    EXPECT_EQ(sent.size(), 0u);
    router.multiMonitorSeparate() = true;
    router.handle(listOf1);
    EXPECT_EQ(sent.size(), 0u);
    router.handle(listOf2);
    router.handle(listOf2);
    EXPECT_EQ(sent.events(), Events{"input:" + json({{"type", "request-multimonitor"}}).dump()});
    EXPECT_TRUE(router.multiMonitorRequested().load());
}

TEST_F(HostMessageRouting, MultiMonitorActiveMapsLogicalDisplaysAndOpensWindowsForTheExtraOnes) {
    choices.extraDisplays = true;
    listHostDisplays(4);
    struct Case {
        json message;
        Events raised;
        std::map<uint8_t, int32_t> map;
        int32_t mainIndex;
    };
    const std::vector<Case> cases = {
        {{{"type", "multimonitor-active"},
          {"mainDisplayIndex", 1},
          {"displays",
           {{{"displayIndex", 1}, {"logicalId", 0}, {"name", "Main"}},
            {{"displayIndex", 0}, {"logicalId", 1}, {"name", "Left"}, {"width", 1920}, {"height", 1080}},
            {{"displayIndex", 2}, {"logicalId", 4}, {"name", "Too far"}},
            {{"displayIndex", 3}, {"logicalId", -1}}}}},
         {"subs:0/1/Left/1920x1080;"},
         {{0, 1}, {1, 0}},
         1},
        // A logical id defaults to the entry's display index.
        {{{"type", "multimonitor-active"}, {"displays", {{{"displayIndex", 2}}}}}, {"subs:2/2//0x0;"}, {{2, 2}}, 0},
        {{{"type", "multimonitor-active"}}, {}, {}, 0},
        {{{"type", "multimonitor-active"}, {"mainDisplayIndex", "1"}, {"displays", {{"displayIndex", 1}}}}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(displays.topology(), c.map);
        EXPECT_EQ(state.mainDisplayIndex.load(), c.mainIndex);
        for (const auto& [logical, physical] : c.map) EXPECT_EQ(displays.physicalOf(logical), physical);
    }
}

// A hostile host's "multimonitor-active" opens no window the viewer did not ask for: none while
// extra displays are not asked for (or given up again, or on a new connection), none for a
// display the host's own "display-list" did not name, each display and logical id once, and no
// more than three however many the host names.
TEST_F(HostMessageRouting, MultiMonitorActiveOpensWindowsOnlyForAskedListedDisplaysWithinTheBound) {
    const auto entry = [](int index, int logical) {
        return json{{"displayIndex", index}, {"logicalId", logical}, {"width", 640}, {"height", 480}};
    };
    const auto active = [](json entries) {
        json displays = json::array({{{"displayIndex", 0}, {"logicalId", 0}}});
        for (auto& e : entries) displays.push_back(e);
        return json{{"type", "multimonitor-active"}, {"mainDisplayIndex", 0}, {"displays", displays}};
    };
    json thirtyOne = json::array();
    for (int i = 1; i <= 31; ++i) thirtyOne.push_back(entry(i, 1 + (i - 1) % 3));
    const auto subs = [](std::initializer_list<int> indices) {
        std::string text;
        int logical = 0;
        for (int i : indices) text += std::to_string(i) + "/" + std::to_string(++logical) + "//640x480;";
        return Events{"subs:" + text};
    };
    struct Case {
        const char* what;
        int listed;  // the host's display-list names displays 0 to listed - 1
        json message;
        Events raised;
    };
    const std::vector<Case> cases = {
        {"asked, listed", 4, active({entry(1, 1), entry(2, 2), entry(3, 3)}), subs({1, 2, 3})},
        {"not in the display list", 3, active({entry(1, 1), entry(5, 2), entry(31, 3)}), subs({1})},
        {"no display list at all", 0, active({entry(1, 1), entry(2, 2)}), {}},
        {"a display named twice", 4, active({entry(1, 1), entry(1, 2), entry(2, 3)}),
         Events{"subs:1/1//640x480;2/3//640x480;"}},
        {"a logical id named twice", 4, active({entry(1, 1), entry(2, 1), entry(3, 2)}),
         Events{"subs:1/1//640x480;3/2//640x480;"}},
        {"31 displays, all listed", 32, active(thirtyOne), subs({1, 2, 3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        choices.extraDisplays = true;
        listHostDisplays(c.listed);
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_LE(displays.topology().size(), 4u);
    }

    // Not asked for: nothing opens and nothing is mapped, however proper the message.
    listHostDisplays(4);
    const json proper = active({entry(1, 1), entry(2, 2)});
    displays.clearTopology();
    choices.extraDisplays = false;
    EXPECT_EQ(handle(proper), Events{});
    EXPECT_TRUE(displays.topology().empty());
    // Asked by the separate-windows option: the windows open; a new connection asks afresh.
    router.multiMonitorSeparate() = true;
    listHostDisplays(4);
    EXPECT_TRUE(choices.extraDisplays.load());
    EXPECT_EQ(handle(proper), subs({1, 2}));
    router.resetConnection();
    EXPECT_FALSE(choices.extraDisplays.load());
    EXPECT_EQ(handle(proper), Events{});

    // A host repeating its answer opens the windows once; given up and asked for again (as the
    // viewer's commands count each request), the same displays open again.
    listHostDisplays(4);
    choices.extraDisplays = true;
    ++choices.extraDisplayRequests;
    EXPECT_EQ(handle(proper), subs({1, 2}));
    EXPECT_EQ(handle(proper), Events{}) << "the same answer to the same request";
    choices.extraDisplays = false;
    EXPECT_EQ(handle(proper), Events{}) << "given up";
    choices.extraDisplays = true;
    ++choices.extraDisplayRequests;
    EXPECT_EQ(handle(proper), subs({1, 2})) << "asked for again";
}

TEST_F(HostMessageRouting, DisplayFeedStateNeedsADisplayIndex) {
    const std::vector<std::pair<json, Events>> cases = {
        {{{"type", "display-feed-state"}, {"displayIndex", 2}, {"state", "stalled"}, {"reason", "no-frames"}},
         {"feed:2|stalled|no-frames"}},
        {{{"type", "display-feed-state"}, {"displayIndex", 0}}, {"feed:0||"}},
        {{{"type", "display-feed-state"}, {"state", "stalled"}}, {}},
        {{{"type", "display-feed-state"}, {"displayIndex", "2"}, {"state", 1}}, {}},
        {{{"type", "display-feed-state"}, {"displayIndex", 1}, {"state", 1}, {"reason", {1}}}, {"feed:1||"}},
    };
    for (const auto& [message, raised] : cases) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(handle(message), raised);
    }
}

// The window's list is told again with the switch: the same displays, each by the host's index
// (a display the host gave no usable index stays without one, as the window read it from the
// list), and the new active display.
TEST_F(HostMessageRouting, ScreenSwitchedMovesTheActiveDisplayAndAwaitsItsKeyframe) {
    router.handle({{"type", "display-list"},
                   {"displays",
                    {{{"index", 0}, {"name", "A"}, {"width", 10}, {"height", 20}},
                     {{"index", 2}, {"name", "B"}, {"width", 30}, {"height", 40}},
                     {{"index", "1"}, {"name", "C"}, {"width", 50}, {"height", 60}}}},
                   {"activeIndex", 0}});
    const json rebuilt = {{"displays",
                           {{{"index", 0}, {"name", "A"}, {"width", 10}, {"height", 20}},
                            {{"index", 2}, {"name", "B"}, {"width", 30}, {"height", 40}},
                            {{"name", "C"}, {"width", 50}, {"height", 60}}}},
                          {"activeIndex", 2}};
    struct Case {
        json message;
        Events raised;
        int32_t active;
    };
    const std::vector<Case> cases = {
        {{{"type", "screen-switched"}, {"activeIndex", 2}}, {"cursor-active:2", "display-list:2|" + rebuilt.dump()}, 2},
        // The same display again: the decoder awaits its keyframe, the window's list stands.
        {{{"type", "screen-switched"}, {"activeIndex", 2}}, {}, 2},
        {{{"type", "screen-switched"}},
         {"cursor-active:0", "display-list:0|" + json({{"displays", rebuilt["displays"]}, {"activeIndex", 0}}).dump()},
         0},
        {{{"type", "screen-switched"}, {"activeIndex", "2"}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        decode.awaitKeyframe().awaiting = false;
        decode.awaitKeyframe().reason = 0;
        const size_t before = sent.size();
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(state.activeDisplayIndex.load(), c.active);
        EXPECT_TRUE(decode.awaitKeyframe().awaiting);
        EXPECT_STREQ(awaitKeyframeReasonName(decode.awaitKeyframe().reason), "display-switch");
        EXPECT_EQ(sent.size(), before) << "the host sends the keyframe after a switch unasked";
    }
}

TEST_F(HostMessageRouting, ViewPausedFollowsTheHost) {
    const std::vector<std::tuple<json, bool, Events>> cases = {
        {{{"type", "view-paused"}, {"paused", true}}, true, {"paused:1"}},
        {{{"type", "view-paused"}}, false, {"paused:0"}},
        {{{"type", "view-paused"}, {"paused", true}}, true, {"paused:1"}},
        {{{"type", "view-paused"}, {"paused", "yes"}}, false, {"paused:0"}},
    };
    for (const auto& [message, paused, raised] : cases) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(handle(message), raised);
        EXPECT_EQ(state.videoPaused.load(), paused);
    }
}

TEST_F(HostMessageRouting, ResolutionStateIsKeptFieldByField) {
    const json full = {{"type", "resolution-state"},
                       {"enabled", true},
                       {"applied", true},
                       {"restorable", true},
                       {"ownerSession", true},
                       {"canControlResolution", true},
                       {"canRestoreResolution", false},
                       {"ownerViewerName", "Vera"},
                       {"hostPlatform", "mac"},
                       {"currentWidth", 1280},
                       {"currentHeight", 800},
                       {"currentUnits", "logical-points"},
                       {"requestedWidth", 1440},
                       {"requestedHeight", 900},
                       {"requestedUnits", "logical-points"},
                       {"reason", "matched"},
                       {"error", ""}};
    EXPECT_EQ(handle(full), Events{"resolution-state"});
    auto s = displays.resolutionState();
    EXPECT_TRUE(s.enabled && s.applied && s.restorable && s.ownerSession && s.canControlResolution);
    EXPECT_FALSE(s.canRestoreResolution);
    EXPECT_EQ(s.ownerViewerName, "Vera");
    EXPECT_EQ(s.hostPlatform, "mac");
    EXPECT_EQ(s.currentWidth, 1280);
    EXPECT_EQ(s.currentHeight, 800);
    EXPECT_EQ(s.currentUnits, "logical-points");
    EXPECT_EQ(s.requestedWidth, 1440);
    EXPECT_EQ(s.requestedHeight, 900);
    EXPECT_EQ(s.requestedUnits, "logical-points");
    EXPECT_EQ(s.reason, "matched");
    EXPECT_TRUE(choices.matchRequested);

    json applied = full;
    applied["applied"] = false;
    json mistyped = full;
    for (auto& [key, value] : mistyped.items())
        if (key != "type") value = value.is_string() ? json(1) : json("x");
    for (const json& m : {applied, json{{"type", "resolution-state"}}, mistyped}) {
        SCOPED_TRACE(m.dump());
        choices.matchRequested = true;
        // Mistyped members read as missing: the same state as the message before, no news.
        EXPECT_EQ(handle(m), m == mistyped ? Events{} : Events{"resolution-state"});
        EXPECT_FALSE(choices.matchRequested);
        s = displays.resolutionState();
        if (m != applied) {
            EXPECT_FALSE(s.enabled);
            EXPECT_EQ(s.ownerViewerName, "");
            EXPECT_EQ(s.currentWidth, 0);
            EXPECT_EQ(s.reason, "");
        }
    }
}

TEST_F(HostMessageRouting, ProfileInfoAndHostStats) {
    struct Case {
        json message;
        int32_t tier, kbps, rtt;
    };
    const std::vector<Case> cases = {
        {{{"type", "profile-info"}, {"profileTier", 3}, {"profileMbps", 12.3456}, {"rttMs", 41}, {"isWan", true}}, 3, 12346, 41},
        {{{"type", "profile-info"}}, 0, 0, 0},
        {{{"type", "profile-info"}, {"profileTier", "3"}, {"profileMbps", 1e300}, {"rttMs", 1e12}}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        state.profileTier = 9;
        state.profileKbps = 9;
        state.profileRttMs = 9;
        EXPECT_TRUE(handle(c.message).empty());
        EXPECT_EQ(state.profileTier.load(), c.tier);
        EXPECT_EQ(state.profileKbps.load(), c.kbps);
        EXPECT_EQ(state.profileRttMs.load(), c.rtt);
    }
    // Recognised, no effect.
    EXPECT_TRUE(handle({{"type", "udp-host-stats"}, {"lost", 3}}).empty());
    EXPECT_EQ(router.unhandledHostMessageCounts().count("udp-host-stats"), 0u);
}

// Whether input is usable for every combination of the capability, the host's grant (unknown,
// granted, refused) and the host user's own input priority.
TEST_F(HostMessageRouting, InputPermissionTruthTable) {
    quorvin::platform::ScopedManualClock clock;
    enum class Grant { Unknown, Granted, Refused };
    for (const bool burst : {false, true}) {
        for (const Grant grant : {Grant::Unknown, Grant::Granted, Grant::Refused}) {
            for (const bool hostLocal : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "burst=" << burst << " grant=" << static_cast<int>(grant)
                                                  << " hostLocal=" << hostLocal);
                RouterRig fresh;
                auto& c = fresh.router;
                if (grant != Grant::Unknown) c.handle({{"type", "input-control"}, {"granted", grant == Grant::Granted}});
                if (burst) c.handle({{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
                if (hostLocal) c.handle({{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1500}});
                const bool expected = !hostLocal && (!burst || grant == Grant::Granted);
                EXPECT_EQ(c.canUseRemoteInputTools(), expected);
                // The host user's hold lapses by itself.
                clock->advanceMs(1500);
                EXPECT_EQ(c.canUseRemoteInputTools(), !burst || grant == Grant::Granted);
            }
        }
    }
}

// Texts the host chose go into log lines; a newline in one must not start a record of its own,
// and a long one must not swallow the line.
TEST_F(HostMessageRouting, HostTextsAreLoggedPrintableAndBounded) {
    const std::string forged = "x\n2026-01-01 00:00:00 [Viewer] FORGED record";
    const std::string huge(10000, 'r');
    const std::vector<json> messages = {
        {{"type", "display-feed-state"}, {"displayIndex", 1}, {"state", forged}, {"reason", forged}},
        {{"type", "resolution-state"}, {"reason", forged}},
        {{"type", "use-encoded-video"}, {"codec", forged}},
        {{"type", "udp-endpoint-not-sent"}, {"reason", forged}},
        {{"type", "display-feed-state"}, {"displayIndex", 1}, {"state", "s"}, {"reason", huge}},
        {{"type", "resolution-state"}, {"reason", huge}},
    };
    ProcessLog::get().mark();
    for (const auto& m : messages) router.handle(m);
    const std::string log = ProcessLog::get().sinceMark();
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 [Viewer] FORGED"), std::string::npos) << log;
    EXPECT_NE(log.find("x?2026-01-01 00:00:00 [Viewer] FORGED record"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(300, 'r')), std::string::npos) << "a long host text is cut";
    EXPECT_NE(log.find(std::string(150, 'r') + "..."), std::string::npos);
}

namespace {

// Occurrences of `needle` in `text`.
using quorvin::test::occurrences;

// Polls `done` until it holds, for at most two minutes (a loaded two-core machine under ASan).
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// A host toggling its permissions and feed states as fast as it can: every message is still
// handled, so the newest state holds, but each type writes at most its budget of lines per
// window and the group its own; once the window is over one line says how much was held back,
// and the types log again.
TEST_F(HostMessageRouting, TheHostsMessagesWriteTheirLinesUnderOneBudgetPerSession) {
    quorvin::platform::ScopedManualClock clock;
    const quorvin::LogRateLimiter::Budget budget;
    auto& log = ProcessLog::get();
    router.handle({{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
    log.mark();
    constexpr int kToggles = 10'000;
    for (int i = 0; i < kToggles; ++i) {
        router.handle({{"type", "input-control"}, {"granted", i % 2 == 1}});
        router.handle({{"type", "file-transfer-permission"}, {"enabled", i % 2 == 0}});
        router.handle({{"type", "display-feed-state"}, {"displayIndex", 1}, {"state", "paused"}, {"reason", "x"}});
    }
    const std::string flood = log.sinceMark();
    EXPECT_EQ(occurrences(flood, "Input-control permission: "), budget.linesPerKey);
    EXPECT_EQ(occurrences(flood, "File-transfer permission: "), budget.linesPerKey);
    EXPECT_EQ(occurrences(flood, "display-feed-state display=1"), budget.linesPerKey);
    EXPECT_LE(occurrences(flood, "[Viewer] "), budget.linesPerGroup);
    EXPECT_GE(occurrences(flood, "[Viewer] "), 3 * budget.linesPerKey);
    EXPECT_EQ(flood.find("Log lines held back"), std::string::npos) << "reported before the window ended";
    // Held back, not skipped: every message was handled and the last of each holds.
    EXPECT_EQ(r.rec.count("feed:1|paused|x"), size_t(kToggles)) << "the display's window judges every one";
    EXPECT_TRUE(router.canUseRemoteInputTools());
    EXPECT_FALSE(router.fileTransferAllowed());

    clock->advanceMs(budget.windowMs);
    log.mark();
    router.handle({{"type", "input-control"}, {"granted", false}});
    const std::string after = log.sinceMark();
    const std::string held = std::to_string(kToggles - budget.linesPerKey);
    EXPECT_NE(after.find("Log lines held back [host]: "), std::string::npos) << after;
    for (const char* type : {"input-control=", "file-transfer-permission=", "display-feed-state="})
        EXPECT_NE(after.find(type + held), std::string::npos) << type << "\n" << after;
    EXPECT_NE(after.find("Input-control permission: BLOCKED (was ALLOWED)"), std::string::npos) << after;
    EXPECT_FALSE(router.canUseRemoteInputTools());
}

// A host floods the viewer with state and media-endpoint messages while the dispatch thread
// is held up in a media set-up (as a STUN query holds it), then goes on flooding the endpoint
// as the manual clock runs: what waits stays bounded and the refusals are counted and logged
// within the budget, only the newest state of each type is handled, and the media socket is
// set up again at most once per gate, the host's last request last.
TEST(HostMessageFlood, TheQueueStaysBoundedTheNewestStateHoldsAndTheMediaSocketIsRebuiltOncePerGate) {
    quorvin::platform::ScopedManualClock clock;
    const quorvin::LogRateLimiter::Budget budget;
    const auto policy = quorvin::viewer::HostMessageBacklog::hostPolicy();
    auto& log = ProcessLog::get();
    RouterRig r;
    std::mutex setUpMutex;
    std::condition_variable setUpCv;
    bool setUpHeld = true;
    std::atomic<int> setUps{0};
    std::mutex lastMutex;
    json lastSetUp;
    r.udpEndpoint = [&](const json& m) {
        ++setUps;
        {
            std::lock_guard<std::mutex> lock(lastMutex);
            lastSetUp = m;
        }
        std::unique_lock<std::mutex> lock(setUpMutex);
        setUpCv.wait(lock, [&] { return !setUpHeld; });
    };
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(setUpMutex);
            setUpHeld = false;
        }
        setUpCv.notify_all();
    };
    const auto lastIs = [&](const json& m) {
        std::lock_guard<std::mutex> lock(lastMutex);
        return lastSetUp == m;
    };

    quorvin::viewer::HostMessageQueue::Hooks hooks;
    hooks.connectionRunning = [] { return true; };
    hooks.observe = [](const json&) {};
    std::atomic<uint64_t> handled{0};
    hooks.handle = [&](const json& m) {
        r.router.handle(m);
        ++handled;
    };
    quorvin::viewer::HostMessageQueue::Options options;
    options.logBudget = &r.router.logBudget();
    options.logGroup = HostMessageRouter::kLogGroup;
    quorvin::viewer::HostMessageQueue queue(std::move(hooks), std::move(options));
    // However the test leaves, the dispatch thread is let go before the queue joins it.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } releaseOnExit{release};

    r.router.handle({{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
    queue.start();
    queue.enqueue({{"type", "udp-endpoint"}, {"address", "127.0.0.1"}, {"port", 1}});
    ASSERT_TRUE(eventually([&] { return setUps.load() == 1; }));

    log.mark();
    constexpr int kFlood = 100'000;
    constexpr int kKinds = 5;
    json lastEndpoint;
    for (int i = 0; i < kFlood; ++i) {
        const int n = i / kKinds;
        switch (i % kKinds) {
            case 0: queue.enqueue({{"type", "input-control"}, {"granted", n % 2 == 1}}); break;
            case 1: queue.enqueue({{"type", "file-transfer-permission"}, {"enabled", n % 2 == 0}}); break;
            case 2: queue.enqueue({{"type", "profile-info"}, {"profileTier", n}}); break;
            case 3:
                lastEndpoint = {{"type", "udp-endpoint"}, {"address", "127.0.0.1"}, {"port", 2 + n}};
                queue.enqueue(lastEndpoint);
                break;
            default: queue.enqueue({{"type", "udp-host-stats"}, {"n", n}}); break;
        }
    }
    // The dispatch thread is still held: nothing of the flood was handled.
    constexpr uint64_t kEach = kFlood / kKinds;
    EXPECT_EQ(queue.waiting(), policy.capacity + 4) << "the other messages up to the bound, one per state type";
    EXPECT_EQ(queue.refused(), kEach - policy.capacity);
    EXPECT_EQ(queue.replaced(), 4 * (kEach - 1));
    const std::string refusals = log.sinceMark();
    EXPECT_EQ(occurrences(refusals, "Host message udp-host-stats dropped: "), budget.linesPerKey) << "within budget";

    const size_t eventsBefore = r.rec.size();
    release();
    // Everything goes but the newest endpoint, which waits for its gate on the manual clock.
    ASSERT_TRUE(eventually([&] { return handled.load() == 1 + policy.capacity + 3 && queue.waiting() == 1; }))
        << handled.load() << " handled, " << queue.waiting() << " waiting";
    EXPECT_EQ(setUps.load(), 1);
    EXPECT_TRUE(r.router.canUseRemoteInputTools()) << "the last input-control granted";
    EXPECT_FALSE(r.router.fileTransferAllowed()) << "the last file-transfer-permission refused";
    EXPECT_EQ(r.router.state().profileTier.load(), static_cast<int32_t>(kEach - 1));
    const auto events = r.rec.events();
    EXPECT_EQ(Events(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end()),
              (Events{"native-refresh:input-permission", "input-usable:1|input-granted", "file-transfer:0"}))
        << "one step per permission for the whole flood";
    clock->advanceMs(policy.spacedMs.at("udp-endpoint"));
    ASSERT_TRUE(eventually([&] { return lastIs(lastEndpoint); }));
    EXPECT_EQ(setUps.load(), 2);
    EXPECT_EQ(queue.waiting(), 0u);

    // The host goes on asking for a new endpoint 2,500 times per 25 ms for a second.
    const int64_t gateMs = policy.spacedMs.at("udp-endpoint");
    constexpr int64_t kStepMs = 25;
    constexpr int kSteps = 40;
    for (int step = 0; step < kSteps; ++step) {
        for (int i = 0; i < 2'500; ++i) {
            lastEndpoint = {{"type", "udp-endpoint"}, {"address", "127.0.0.1"}, {"port", 30'000 + i}, {"step", step}};
            queue.enqueue(lastEndpoint);
        }
        clock->advanceMs(kStepMs);
    }
    clock->advanceMs(gateMs);
    ASSERT_TRUE(eventually([&] { return lastIs(lastEndpoint); })) << "the last request is kept";
    // The gate opened at most once per 250 ms of the 1,250 ms the clock ran.
    EXPECT_LE(setUps.load(), 2 + (kSteps * kStepMs + gateMs) / gateMs);
    EXPECT_GE(setUps.load(), 3);

    // With the host quiet, the end of the window alone says what the budget held back.
    log.mark();
    clock->advanceMs(budget.windowMs);
    ASSERT_TRUE(eventually([&] { return log.sinceMark().find("Log lines held back [host]: ") != std::string::npos; }));
    EXPECT_NE(log.sinceMark().find("queue-full=" + std::to_string(kEach - policy.capacity - budget.linesPerKey)),
              std::string::npos)
        << log.sinceMark();
    EXPECT_TRUE(queue.stop());
}

// A host repeating each state message 20,000 times, changing it every 1,000: every message is
// handled, but the window hears each state once per change, never once per message, and what
// holds at the end is the newest message's.
TEST(HostStateFlood, EachStateReachesItsHookOncePerChangeAndTheNewestHolds) {
    quorvin::platform::ScopedManualClock clock;  // the host user's hold never lapses here
    constexpr int kMessages = 20'000;
    constexpr int kRun = 1'000;  // messages per value
    constexpr size_t kChanges = kMessages / kRun;
    const auto list = [](int count) {
        json displays = json::array();
        for (int i = 0; i < count; ++i) displays.push_back({{"index", i}, {"width", 800}, {"height", 600}});
        return json{{"type", "display-list"}, {"displays", displays}, {"activeIndex", 0}};
    };
    const auto subs = [](int count) {
        json displays = json::array({{{"displayIndex", 0}, {"logicalId", 0}}});
        for (int i = 1; i <= count; ++i) displays.push_back({{"displayIndex", i}, {"logicalId", i}});
        return json{{"type", "multimonitor-active"}, {"mainDisplayIndex", 0}, {"displays", displays}};
    };
    struct Case {
        const char* what;
        // The first value differs from what a fresh connection assumes; the flood alternates.
        json first, second;
        // The hook's events start so.
        const char* hook;
        // The newest message's state holds (the flood ends on `second`).
        std::function<bool(RouterRig&)> holds;
    };
    const std::vector<Case> cases = {
        {"input-control", {{"type", "input-control"}, {"granted", false}}, {{"type", "input-control"}, {"granted", true}},
         "input-usable:", [](RouterRig& r) { return r.router.canUseRemoteInputTools(); }},
        {"host-local-input-override", {{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 60'000}},
         {{"type", "host-local-input-override"}, {"active", false}}, "input-usable:",
         [](RouterRig& r) { return r.router.canUseRemoteInputTools(); }},
        {"file-transfer-permission", {{"type", "file-transfer-permission"}, {"enabled", false}},
         {{"type", "file-transfer-permission"}, {"enabled", true}}, "file-transfer:",
         [](RouterRig& r) { return r.router.fileTransferAllowed(); }},
        {"view-paused", {{"type", "view-paused"}, {"paused", true}}, {{"type", "view-paused"}, {"paused", false}},
         "paused:", [](RouterRig& r) { return !r.router.state().videoPaused.load(); }},
        {"display-list", list(2), list(3), "display-list:",
         [](RouterRig& r) { return r.displays.remoteDisplays().size() == 3; }},
        {"screen-switched", {{"type", "screen-switched"}, {"activeIndex", 1}},
         {{"type", "screen-switched"}, {"activeIndex", 0}}, "display-list:",
         [](RouterRig& r) { return r.router.state().activeDisplayIndex.load() == 0; }},
        {"multimonitor-active", subs(1), subs(2), "subs:", [](RouterRig& r) { return r.displays.topology().size() == 3; }},
        {"resolution-state", {{"type", "resolution-state"}, {"enabled", true}, {"currentWidth", 1280}},
         {{"type", "resolution-state"}, {"enabled", false}}, "resolution-state",
         [](RouterRig& r) { return !r.displays.resolutionState().enabled; }},
        {"blank-screen-refused", {{"type", "blank-screen-refused"}, {"reason", "unsupported"}},
         {{"type", "blank-screen-refused"}, {"reason", "failed"}}, "blank-refused:",
         [](RouterRig& r) { return r.rec.events().back() == "blank-refused:failed" && !r.choices.blankScreen; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RouterRig r;
        // What the extra displays' windows need: asked for, and listed by the host.
        r.choices.extraDisplays = true;
        r.router.handle(list(4));
        const auto hookEvents = [&] {
            size_t n = 0;
            for (const auto& e : r.rec.events()) n += e.rfind(c.hook, 0) == 0 ? 1 : 0;
            return n;
        };
        const size_t baseline = hookEvents();
        for (int i = 0; i < kMessages; ++i) r.router.handle((i / kRun) % 2 == 0 ? c.first : c.second);
        EXPECT_EQ(hookEvents() - baseline, kChanges) << "one per change, not one per message";
        EXPECT_TRUE(c.holds(r));
        r.router.resetConnection();
        r.router.handle(c.second);
        EXPECT_LE(hookEvents() - baseline, kChanges + 1) << "a new connection is told afresh at most once";
    }
}

namespace {

// An extra display's window as far as the host's pause of its feed goes: the feed the window
// registers, and whether the window shows the pause picture.
class PauseShown {
public:
    explicit PauseShown(int displayIndex) {
        quorvin::viewer::SubDisplayFeed::Hooks h;
        h.showPause = [this] {
            ++shows;
            paused = true;
        };
        h.hidePause = [this] {
            ++hides;
            paused = false;
        };
        feed = std::make_shared<quorvin::viewer::SubDisplayFeed>(displayIndex, h);
        feed->start();
    }
    PauseShown(const PauseShown&) = delete;
    PauseShown& operator=(const PauseShown&) = delete;

    // The display's next picture arrives.
    void frame() {
        const uint8_t idr[] = {0, 0, 0, 1, 0x65};
        feed->enqueue(idr, sizeof(idr), true, 64, 48, 1, 0.0);
    }

    int shows = 0, hides = 0;
    bool paused = false;
    std::shared_ptr<quorvin::viewer::SubDisplayFeed> feed;
};

// The router's feed states go on to the extra displays' windows, as the connection window wires
// them.
struct FeedRig {
    FeedRig() {
        r.feedState = [this](int display, const std::string& state, const std::string& reason) {
            routes.routeFeedState(display, state, reason);
        };
    }
    std::unique_ptr<PauseShown> openWindow() {
        auto window = std::make_unique<PauseShown>(1);
        routes.registerFeed(1, window->feed);
        return window;
    }
    void say(const char* state) {
        r.router.handle({{"type", "display-feed-state"}, {"displayIndex", 1}, {"state", state}, {"reason", "idle"}});
    }

    RouterRig r;
    quorvin::viewer::SubDisplayRoutes routes;
};

}  // namespace

// The host's last word on a display was "paused", yet its window shows the feed running: the
// feed resumed on a frame by itself, the window was not open yet, or it was closed and asked for
// again. The host's next "paused" pauses the window all the same, and "resumed" resumes it.
TEST(DisplayFeedStates, APauseReachesAWindowShowingTheFeedRunningWhateverTheHostSaidBefore) {
    struct Case {
        const char* what;
        // Leaves the window open and showing the feed running after the host said "paused".
        std::function<std::unique_ptr<PauseShown>(FeedRig&)> showRunning;
    };
    const Case cases[] = {
        {"the feed resumed on a frame by itself",
         [](FeedRig& rig) {
             auto window = rig.openWindow();
             rig.say("paused");
             EXPECT_TRUE(window->paused);
             window->frame();
             return window;
         }},
        {"the window was not open yet",
         [](FeedRig& rig) {
             rig.say("paused");
             return rig.openWindow();
         }},
        {"the window was closed and asked for again",
         [](FeedRig& rig) {
             auto window = rig.openWindow();
             rig.say("paused");
             EXPECT_TRUE(window->paused);
             rig.routes.unregisterAll();
             window->feed->stop();
             window.reset();
             return rig.openWindow();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedRig rig;
        const auto window = c.showRunning(rig);
        ASSERT_FALSE(window->paused);
        ASSERT_FALSE(window->feed->feedPaused());
        rig.say("paused");
        EXPECT_TRUE(window->paused) << "the pause the host said again was dropped";
        EXPECT_TRUE(window->feed->feedPaused());
        rig.say("resumed");
        EXPECT_FALSE(window->paused);
        EXPECT_FALSE(window->feed->feedPaused());
    }
}

// A host repeating a display's feed state 20,000 times, changing it every 1,000 and mixing in
// states this viewer does not know: the window shows and hides its pause once per change, never
// once per message, and ends on the newest word.
TEST(DisplayFeedStates, AHostRepeatingItsFeedStatesShowsAndHidesThePauseOncePerChange) {
    constexpr int kMessages = 20'000;
    constexpr int kRun = 1'000;  // messages per value
    FeedRig rig;
    const auto window = rig.openWindow();
    for (int i = 0; i < kMessages; ++i) {
        rig.say((i / kRun) % 2 == 0 ? "paused" : "resumed");
        if (i % 7 == 0) rig.say("stalled");
    }
    EXPECT_EQ(window->shows, kMessages / kRun / 2);
    EXPECT_EQ(window->hides, kMessages / kRun / 2);
    EXPECT_FALSE(window->paused);
    rig.say("paused");
    EXPECT_TRUE(window->paused);
}
