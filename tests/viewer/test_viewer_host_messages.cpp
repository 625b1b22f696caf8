// The host's control messages through the controller: each of the router's hooks reaches the
// controller's window slots, its channels (here the test tap) and its media path, with the
// controller's own gates. The handlers themselves are tested at the router's seam
// (test_host_message_router.cpp).
#include <algorithm>
#include <string>

#include "base/clock.h"
#include "viewer/host_message_backlog.h"
#include "viewer_media_test_support.h"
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
            cb.onBlankScreenRefused = [this](const std::string& reason) { h.rec.add("blank-refused:" + reason); };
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

TEST_F(HostMessages, EveryRouterHookReachesTheControllersSlotsAndChannels) {
    const json subsMessage = {{"type", "multimonitor-active"},
                              {"mainDisplayIndex", 1},
                              {"displays", {{{"displayIndex", 1}, {"logicalId", 0}}, {{"displayIndex", 0}, {"logicalId", 1}, {"name", "Left"}}}}};
    const json listOf2 = {{"type", "display-list"}, {"displays", {{{"index", 0}}, {{"index", 1}}}}, {"activeIndex", 1}};
    const json burst = {{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}};
    const auto on = [](const char* route, const json& m) { return std::string(route) + ":" + m.dump(); };
    struct Case {
        bool inputOpen;
        json message;
        Events raised;
        Events sent;
    };
    const std::vector<Case> cases = {
        // The keyframe request waits for the input channel; the reset itself does not.
        {false, {{"type", "pipeline-reset"}}, {}, {}},
        {true, {{"type", "pipeline-reset"}}, {}, {on("input", {{"type", "request-keyframe"}, {"reason", "pipeline-reset"}})}},
        {true, {{"type", "rtt-ping"}, {"seq", 3}, {"hostTime", 4}}, {}, {on("input", {{"type", "rtt-pong"}, {"seq", 3}, {"hostTime", 4}})}},
        {true, {{"type", "use-encoded-video"}, {"width", 1920}, {"height", 1080}}, {"video-start:1920x1080"}, {}},
        {true, {{"type", "view-paused"}, {"paused", true}}, {"paused:1"}, {}},
        {true, {{"type", "display-feed-state"}, {"displayIndex", 2}, {"state", "s"}, {"reason", "r"}}, {"feed:2|s|r"}, {}},
        {true, {{"type", "resolution-state"}}, {"resolution-state"}, {}},
        {true, {{"type", "blank-screen-refused"}, {"reason", "unsupported"}}, {"blank-refused:unsupported"}, {}},
        // The list asks for the extra displays, so their windows may open.
        {true, listOf2, {"cursor-active:1", "display-list:1|" + listOf2.dump()}, {on("input", {{"type", "request-multimonitor"}})}},
        {true, subsMessage, {"subs:0/1/Left/0x0;"}, {}},
        {true, burst, {"file-transfer:0", "input-usable:0"}, {}},
    };
    Peer::multiMonitorSeparate(v) = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Peer::dcConnected(v) = c.inputOpen;
        const size_t before = sent.size();
        EXPECT_EQ(handle(c.message), c.raised);
        const auto all = sent.events();
        EXPECT_EQ(Events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
    }
    // What the host told is what the controller reports.
    EXPECT_EQ(v.hostMessages().state().remoteWidth.load(), 1920);
    EXPECT_EQ(v.hostMessages().state().remoteHeight.load(), 1080);
    EXPECT_EQ(v.hostMessages().state().activeDisplayIndex.load(), 1);
    EXPECT_TRUE(Peer::videoPaused(v).load());
    EXPECT_EQ(Peer::mainDisplayIndex(v).load(), 1);
    EXPECT_FALSE(Peer::blankScreen(v));
    EXPECT_FALSE(v.hostMessages().canUseRemoteInputTools());
    EXPECT_FALSE(v.hostMessages().fileTransferAllowed());
    EXPECT_TRUE(Peer::unhandledHostMessageCounts(v).empty());
}

// The host's cursor-shape and file channels are handled on the library's threads, outside the
// dispatch queue: a host flooding them with shape data nobody began and file messages nobody
// knows still writes at most each channel's budget of lines, and the end of the window says how
// many were held back.
TEST(HostChannelLines, TheCursorShapeAndFileChannelsWriteUnderTheSessionsBudget) {
    quorvin::platform::ScopedManualClock clock;
    const quorvin::LogRateLimiter::Budget budget;
    ViewerFolders folders;
    ViewerHarness h;
    // The channels' slots as an offer wires them; the manager goes first, so no slot runs after.
    DataChannelManager channels(false);
    Peer::wireChannels(*h.viewer, channels);

    auto& log = ProcessLog::get();
    log.mark();
    constexpr int kFlood = 5'000;
    const DataChannelManager::bytes stray(16, std::byte{0x5a});
    for (int i = 0; i < kFlood; ++i) {
        channels.onCursorShapeData(stray);
        channels.onFileMessage({{"type", "no-such-file-message"}, {"n", i}});
    }
    const auto count = [](const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    const std::string flood = log.sinceMark();
    EXPECT_EQ(count(flood, "cursor-shape-validate-fail"), budget.linesPerKey);
    EXPECT_EQ(count(flood, "File channel unknown msg: no-such-file-message"), budget.linesPerKey);

    clock->advanceMs(budget.windowMs);
    log.mark();
    channels.onFileMessage({{"type", "no-such-file-message"}});
    const std::string after = log.sinceMark();
    const std::string held = std::to_string(kFlood - budget.linesPerKey);
    EXPECT_NE(after.find("Log lines held back [host]: "), std::string::npos) << after;
    EXPECT_NE(after.find("cursor-shape=" + held), std::string::npos) << after;
    EXPECT_NE(after.find("file:unknown=" + held), std::string::npos) << after;
    EXPECT_NE(after.find("File channel unknown msg: no-such-file-message"), std::string::npos) << "a fresh window";
}

// A host asking for a new media endpoint 100,000 times over one second of the manual clock:
// the viewer's real media path sets its socket up again at most once per gate, so it answers
// only a few of them, and the last answer is the host's last request.
TEST(HostMediaEndpointFlood, TheMediaSocketIsSetUpOncePerGateAndTheLastRequestIsAnswered) {
    quorvin::platform::ScopedManualClock clock;
    viewer_media_test::MediaViewer v;
    Peer::running(v.viewer) = true;
    Peer::startDispatch(v.viewer);
    const int64_t gateMs = quorvin::viewer::HostMessageBacklog::hostPolicy().spacedMs.at("udp-endpoint");
    constexpr int kSteps = 40;
    constexpr int kPerStep = 2'500;
    constexpr int64_t kStepMs = 25;
    int64_t epoch = 0;
    for (int step = 0; step < kSteps; ++step) {
        for (int i = 0; i < kPerStep; ++i) {
            // The discard port of this machine: the punches that follow a set-up stay here.
            Peer::enqueue(v.viewer, {{"type", "udp-endpoint"},
                                     {"localAddress", "127.0.0.1"},
                                     {"localPort", 9},
                                     {"transportEpoch", ++epoch}});
        }
        clock->advanceMs(kStepMs);
    }
    clock->advanceMs(gateMs);
    const auto acks = [&] { return v.rec.of("udp-endpoint-ack", "control"); };
    ASSERT_TRUE(viewer_media_test::waitFor(
        [&] {
            const auto a = acks();
            return !a.empty() && a.back().value("transportEpoch", int64_t{0}) == epoch;
        },
        std::chrono::minutes(2)))
        << acks().size() << " answers";
    EXPECT_LE(acks().size(), static_cast<size_t>(1 + (kSteps * kStepMs + gateMs) / gateMs));
    EXPECT_NE(v.viewer.receiver().descriptor(), -1) << "the last set-up stands";
}
