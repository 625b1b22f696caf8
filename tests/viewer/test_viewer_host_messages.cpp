// The host's control messages on the viewer, one table per message type: a valid message, one
// with its members missing and one with them mistyped (which read as missing); the input
// permission truth table; the replies and keyframe requests they send; and texts the host
// chose reaching the log only in printable, bounded form.
#include <algorithm>
#include <string>

#include "base/clock.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::ProcessLog;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

namespace {

// A controller whose every window callback and host-bound message is recorded.
class HostMessages : public ::testing::Test {
protected:
    void SetUp() override {
        v.updateCallbacks([this](ViewerController::Callbacks& cb) {
            cb.onVideoStart = [this](int w, int hh) { h.rec.add("video-start:" + std::to_string(w) + "x" + std::to_string(hh)); };
            cb.onDisplayList = [this](const json& m, int active) {
                h.rec.add("display-list:" + std::to_string(active) + "|" + m.dump());
            };
            cb.onVideoPaused = [this](bool paused) { h.rec.add("paused:" + std::to_string(paused)); };
            cb.onSubDisplays = [this](const std::vector<ViewerController::SubDisplayInfo>& subs) {
                std::string text;
                for (const auto& s : subs)
                    text += std::to_string(s.displayIndex) + "/" + std::to_string(s.logicalId) + "/" + s.name + "/" +
                            std::to_string(s.width) + "x" + std::to_string(s.height) + ";";
                h.rec.add("subs:" + text);
            };
            cb.onDisplayFeedState = [this](int display, const std::string& state, const std::string& reason) {
                h.rec.add("feed:" + std::to_string(display) + "|" + state + "|" + reason);
            };
            cb.onResolutionState = [this] { h.rec.add("resolution-state"); };
        });
        v.updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.outgoingMessageTap = [this](const std::string& route, const json& m) {
                sent.add(route + ":" + m.dump());
            };
            hooks.clearCursorCaches = [this] { h.rec.add("cursor-caches-cleared"); };
            hooks.applyActiveDisplayCursor = [this](int active) { h.rec.add("cursor-active:" + std::to_string(active)); };
        });
    }
    // The events recorded by the message, in order.
    std::vector<std::string> handle(const json& message) {
        const size_t before = h.rec.size();
        Peer::onDataChannelMessage(v, message);
        const auto events = h.rec.events();
        return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
    }

    ViewerFolders folders;
    ViewerHarness h;
    ViewerController& v = *h.viewer;
    Recorder sent;
};

using Events = std::vector<std::string>;

}  // namespace

TEST_F(HostMessages, ScreenInfoAndEncodedVideoSetTheRemoteSize) {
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
        Peer::remoteWidth(v) = 99;
        Peer::remoteHeight(v) = 99;
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(Peer::remoteWidth(v).load(), c.width);
        EXPECT_EQ(Peer::remoteHeight(v).load(), c.height);
    }
}

TEST_F(HostMessages, ARefusedBlankScreenTurnsTheSwitchOffAndTellsTheWindowWhy) {
    v.updateCallbacks([this](ViewerController::Callbacks& cb) {
        cb.onBlankScreenRefused = [this](const std::string& reason) { h.rec.add("blank-refused:" + reason); };
    });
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
        v.toggleBlankScreen(true);
        ASSERT_TRUE(Peer::blankScreen(v));
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_FALSE(Peer::blankScreen(v)) << "the host's screens stay as they are: the switch is off";
    }
}

TEST_F(HostMessages, RttPingIsAnsweredWithItsOwnValues) {
    Peer::dcConnected(v) = true;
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
        Peer::onDataChannelMessage(v, c.message);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.events().back(), "input:" + c.reply.dump());
    }
}

TEST_F(HostMessages, PipelineResetFlushesTheDecodersAndAsksForAKeyframe) {
    quorvin::platform::ScopedManualClock clock;
    Peer::dcConnected(v) = true;
    for (const json& message : {json{{"type", "pipeline-reset"}},
                                json{{"type", "pipeline-reset"}, {"reason", "recovery-hard-escalation"},
                                     {"triggerTarget", 5}, {"displayIndex", "x"}}}) {
        SCOPED_TRACE(message.dump());
        {
            std::lock_guard<std::mutex> lock(v.receiver().decoders().mutex);
            v.receiver().decoders().byDisplay[1] = std::make_unique<quorvin::FecDecoder>();
        }
        v.decodeStage().awaitKeyframe().awaiting = false;
        v.decodeStage().awaitKeyframe().skippedP = 9;
        v.decodeStage().awaitKeyframe().noFrameRetryCount = 3;
        Peer::media(v).framesOK = 5;
        Peer::media(v).fecFails = 2;
        Peer::media(v).jitterMs = 4.0;
        const size_t before = sent.size();
        Peer::onDataChannelMessage(v, message);
        {
            std::lock_guard<std::mutex> lock(v.receiver().decoders().mutex);
            EXPECT_TRUE(v.receiver().decoders().byDisplay.empty());
        }
        EXPECT_TRUE(v.decodeStage().awaitKeyframe().awaiting);
        EXPECT_EQ(v.decodeStage().awaitKeyframe().reason.load(), 4);
        EXPECT_STREQ(awaitKeyframeReasonName(v.decodeStage().awaitKeyframe().reason), "topology");
        EXPECT_EQ(v.decodeStage().awaitKeyframe().skippedP.load(), 0);
        EXPECT_EQ(v.decodeStage().awaitKeyframe().startMs.load(), clock->steadyMs());
        EXPECT_EQ(v.decodeStage().awaitKeyframe().noFrameRetryDueMs.load(), clock->steadyMs() + 750);
        EXPECT_EQ(v.decodeStage().awaitKeyframe().noFrameRetryCount.load(), 0);
        EXPECT_EQ(Peer::media(v).framesOK.load(), 0);
        EXPECT_EQ(Peer::media(v).fecFails.load(), 0);
        EXPECT_EQ(Peer::media(v).jitterMs.load(), 0.0);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.events().back(), "input:" + json({{"type", "request-keyframe"}, {"reason", "pipeline-reset"}}).dump());
    }
    // Before the input channel opened no keyframe is asked for.
    Peer::dcConnected(v) = false;
    const size_t before = sent.size();
    Peer::onDataChannelMessage(v, {{"type", "pipeline-reset"}});
    EXPECT_EQ(sent.size(), before);
}

TEST_F(HostMessages, PipelineResetEmptiesTheDecodeAndRenderQueuesWithoutCountingDrops) {
    // Two keyframes: queued even while a keyframe is awaited.
    v.decodeStage().push({}, true, 0, 0, 0, 0);
    v.decodeStage().push({}, true, 0, 0, 1, 0);
    ASSERT_EQ(v.decodeStage().queued(), 2u);
    ASSERT_EQ(Peer::media(v).decodeQueueDepth.load(), 2u);
    v.renderStage().push(quorvin::viewer::DecodeStage::Frame{}, nullptr, 0);
    const uint32_t droppedBefore = Peer::media(v).framesDropped.load();
    ProcessLog::get().mark();
    Peer::onDataChannelMessage(v, {{"type", "pipeline-reset"}});
    EXPECT_EQ(v.decodeStage().queued(), 0u);
    EXPECT_EQ(v.renderStage().queued(), 0u);
    EXPECT_EQ(Peer::media(v).decodeQueueDepth.load(), 0u);
    EXPECT_EQ(Peer::media(v).framesDropped.load(), droppedBefore);
    EXPECT_NE(ProcessLog::get().sinceMark().find("PIPELINE-RESET-DRAIN primary decodeQ=2 renderQ=1\n"), std::string::npos);

    // Nothing queued: no drain line.
    ProcessLog::get().mark();
    Peer::onDataChannelMessage(v, {{"type", "pipeline-reset"}});
    EXPECT_EQ(ProcessLog::get().sinceMark().find("PIPELINE-RESET-DRAIN"), std::string::npos);
}

TEST_F(HostMessages, MultiMonitorActiveAsksOnceForEveryWaitingDisplayItMaps) {
    Peer::dcConnected(v) = true;
    // Frames of logical 2 and 3 were dropped.
    Peer::displays(v).noteUnmappedFrame(2);
    Peer::displays(v).noteUnmappedFrame(3);
    const json active = {{"type", "multimonitor-active"},
                         {"mainDisplayIndex", 0},
                         {"displays", {{{"displayIndex", 0}, {"logicalId", 0}}, {{"displayIndex", 4}, {"logicalId", 2}}}}};
    const auto requests = [this] {
        size_t n = 0;
        for (const auto& e : sent.events())
            if (e.find("\"request-keyframe\"") != std::string::npos && e.find("\"topology\"") != std::string::npos) ++n;
        return n;
    };
    Peer::onDataChannelMessage(v, active);
    EXPECT_EQ(requests(), 1u);
    Peer::onDataChannelMessage(v, active);
    EXPECT_EQ(requests(), 1u) << "a display is asked for once";
    EXPECT_EQ(Peer::displays(v).pendingKeyframes(), 1u << 3) << "display 3 is still unmapped";
}

TEST_F(HostMessages, DisplayListKeepsTheDisplaysAndClearsCursorCachesOnlyWhenTheTopologyShifts) {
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
        {listTwo, {"display-list:1|" + listTwo.dump()}, 2, 1},
        {listMoved, {"cursor-caches-cleared", "display-list:1|" + listMoved.dump()}, 2, 1},
        {listRenamed, {"display-list:1|" + listRenamed.dump()}, 2, 1},
        {missing, {"cursor-caches-cleared", "cursor-active:0", "display-list:0|" + missing.dump()}, 0, 0},
        {mistyped, {"display-list:0|" + mistyped.dump()}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(Peer::displays(v).remoteDisplays().size(), c.displays);
        EXPECT_EQ(Peer::activeDisplayIndex(v).load(), c.active);
    }
    Peer::onDataChannelMessage(v, listTwo);
    const auto displays = Peer::displays(v).remoteDisplays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].name, "Main");
    EXPECT_EQ(displays[1].width, 2560);
    EXPECT_EQ(Peer::displays(v).topologySignature(), "0:1920x1080@-1920,0p0;1:2560x1440@0,0p1;");
    // A display without a name is "Display".
    Peer::onDataChannelMessage(v, {{"type", "display-list"}, {"displays", {{{"index", 0}}}}});
    EXPECT_EQ(Peer::displays(v).remoteDisplays().at(0).name, "Display");
}

TEST_F(HostMessages, DisplayListAsksForSeparateWindowsOncePerConnection) {
    const json listOf2 = {{"type", "display-list"},
                          {"displays", {{{"index", 0}, {"width", 10}}, {{"index", 1}, {"width", 20}}}}};
    const json listOf1 = {{"type", "display-list"}, {"displays", {{{"index", 0}}}}};
    Peer::multiMonitorSeparate(v) = false;
    Peer::onDataChannelMessage(v, listOf2);
    EXPECT_EQ(sent.size(), 0u);
    Peer::multiMonitorSeparate(v) = true;
    Peer::onDataChannelMessage(v, listOf1);
    EXPECT_EQ(sent.size(), 0u);
    Peer::onDataChannelMessage(v, listOf2);
    Peer::onDataChannelMessage(v, listOf2);
    EXPECT_EQ(sent.events(), Events{"input:" + json({{"type", "request-multimonitor"}}).dump()});
    EXPECT_TRUE(Peer::multiMonitorRequested(v));
}

TEST_F(HostMessages, MultiMonitorActiveMapsLogicalDisplaysAndOpensWindowsForTheExtraOnes) {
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
        EXPECT_EQ(Peer::displays(v).topology(), c.map);
        EXPECT_EQ(Peer::mainDisplayIndex(v).load(), c.mainIndex);
        for (const auto& [logical, physical] : c.map) EXPECT_EQ(Peer::displays(v).physicalOf(logical), physical);
    }
}

TEST_F(HostMessages, DisplayFeedStateNeedsADisplayIndex) {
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

TEST_F(HostMessages, ScreenSwitchedMovesTheActiveDisplayAndAwaitsItsKeyframe) {
    Peer::onDataChannelMessage(v, {{"type", "display-list"},
                                   {"displays", {{{"index", 0}, {"name", "A"}, {"width", 10}, {"height", 20}}}},
                                   {"activeIndex", 0}});
    const json rebuilt = {{"displays", {{{"name", "A"}, {"width", 10}, {"height", 20}}}}, {"activeIndex", 2}};
    struct Case {
        json message;
        Events raised;
        int32_t active;
    };
    const std::vector<Case> cases = {
        {{{"type", "screen-switched"}, {"activeIndex", 2}}, {"cursor-active:2", "display-list:2|" + rebuilt.dump()}, 2},
        {{{"type", "screen-switched"}, {"activeIndex", 2}}, {"display-list:2|" + rebuilt.dump()}, 2},
        {{{"type", "screen-switched"}},
         {"cursor-active:0", "display-list:0|" + json({{"displays", rebuilt["displays"]}, {"activeIndex", 0}}).dump()},
         0},
        {{{"type", "screen-switched"}, {"activeIndex", "2"}},
         {"display-list:0|" + json({{"displays", rebuilt["displays"]}, {"activeIndex", 0}}).dump()},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        v.decodeStage().awaitKeyframe().awaiting = false;
        v.decodeStage().awaitKeyframe().reason = 0;
        const size_t before = sent.size();
        EXPECT_EQ(handle(c.message), c.raised);
        EXPECT_EQ(Peer::activeDisplayIndex(v).load(), c.active);
        EXPECT_TRUE(v.decodeStage().awaitKeyframe().awaiting);
        EXPECT_STREQ(awaitKeyframeReasonName(v.decodeStage().awaitKeyframe().reason), "display-switch");
        EXPECT_EQ(sent.size(), before) << "the host sends the keyframe after a switch unasked";
    }
}

TEST_F(HostMessages, ViewPausedFollowsTheHost) {
    const std::vector<std::tuple<json, bool, Events>> cases = {
        {{{"type", "view-paused"}, {"paused", true}}, true, {"paused:1"}},
        {{{"type", "view-paused"}}, false, {"paused:0"}},
        {{{"type", "view-paused"}, {"paused", true}}, true, {"paused:1"}},
        {{{"type", "view-paused"}, {"paused", "yes"}}, false, {"paused:0"}},
    };
    for (const auto& [message, paused, raised] : cases) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(handle(message), raised);
        EXPECT_EQ(Peer::videoPaused(v).load(), paused);
    }
}

TEST_F(HostMessages, ResolutionStateIsKeptFieldByField) {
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
    auto s = Peer::displays(v).resolutionState();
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
    EXPECT_TRUE(Peer::matchRequested(v));

    json applied = full;
    applied["applied"] = false;
    json mistyped = full;
    for (auto& [key, value] : mistyped.items())
        if (key != "type") value = value.is_string() ? json(1) : json("x");
    for (const json& m : {applied, json{{"type", "resolution-state"}}, mistyped}) {
        SCOPED_TRACE(m.dump());
        Peer::matchRequested(v) = true;
        EXPECT_EQ(handle(m), Events{"resolution-state"});
        EXPECT_FALSE(Peer::matchRequested(v));
        s = Peer::displays(v).resolutionState();
        if (m != applied) {
            EXPECT_FALSE(s.enabled);
            EXPECT_EQ(s.ownerViewerName, "");
            EXPECT_EQ(s.currentWidth, 0);
            EXPECT_EQ(s.reason, "");
        }
    }
}

TEST_F(HostMessages, ProfileInfoAndHostStats) {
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
        Peer::profileTier(v) = 9;
        Peer::profileKbps(v) = 9;
        Peer::profileRttMs(v) = 9;
        EXPECT_TRUE(handle(c.message).empty());
        EXPECT_EQ(Peer::profileTier(v).load(), c.tier);
        EXPECT_EQ(Peer::profileKbps(v).load(), c.kbps);
        EXPECT_EQ(Peer::profileRttMs(v).load(), c.rtt);
    }
    // Recognised, no effect.
    EXPECT_TRUE(handle({{"type", "udp-host-stats"}, {"lost", 3}}).empty());
    EXPECT_EQ(Peer::unhandledHostMessageCounts(v).count("udp-host-stats"), 0u);
}

// Whether input is usable for every combination of the capability, the host's grant (unknown,
// granted, refused) and the host user's own input priority.
TEST_F(HostMessages, InputPermissionTruthTable) {
    quorvin::platform::ScopedManualClock clock;
    enum class Grant { Unknown, Granted, Refused };
    for (const bool burst : {false, true}) {
        for (const Grant grant : {Grant::Unknown, Grant::Granted, Grant::Refused}) {
            for (const bool hostLocal : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "burst=" << burst << " grant=" << static_cast<int>(grant)
                                                  << " hostLocal=" << hostLocal);
                ViewerHarness fresh;
                auto& c = *fresh.viewer;
                if (grant != Grant::Unknown)
                    Peer::onDataChannelMessage(c, {{"type", "input-control"}, {"granted", grant == Grant::Granted}});
                if (burst)
                    Peer::onDataChannelMessage(
                        c, {{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
                if (hostLocal)
                    Peer::onDataChannelMessage(
                        c, {{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1500}});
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
TEST_F(HostMessages, HostTextsAreLoggedPrintableAndBounded) {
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
    for (const auto& m : messages) Peer::onDataChannelMessage(v, m);
    const std::string log = ProcessLog::get().sinceMark();
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 [Viewer] FORGED"), std::string::npos) << log;
    EXPECT_NE(log.find("x?2026-01-01 00:00:00 [Viewer] FORGED record"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(300, 'r')), std::string::npos) << "a long host text is cut";
    EXPECT_NE(log.find(std::string(150, 'r') + "..."), std::string::npos);
}
