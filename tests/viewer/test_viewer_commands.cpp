// The viewer's commands: the exact message of each, on its channel, only while the input
// channel is open; the toggles' stored choices; the display switch's decoder reset; the
// freeze-exit note's optional members; and the clean-keyframe note's decoder lookup.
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

struct FixedScreen : ViewerAnchor {
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1512, 982, 2.0}; }
};

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        v.updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.outgoingMessageTap = [this](const std::string& route, const json& m) { sent.add(route + ":" + m.dump()); };
        });
    }
    // What one call sent, in order.
    std::vector<std::string> run(const std::function<void()>& call) {
        const size_t before = sent.size();
        call();
        const auto all = sent.events();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    static std::string on(const char* route, const json& message) { return std::string(route) + ":" + message.dump(); }

    ViewerFolders folders;
    ViewerHarness h;
    ViewerController& v = *h.viewer;
    Recorder sent;
};

using Sent = std::vector<std::string>;

}  // namespace

TEST_F(Commands, EachCommandSendsItsExactMessageOnItsChannel) {
    auto view = std::make_shared<FixedScreen>();
    v.setMainViewerAnchor(view);
    Peer::dcConnected(v) = true;
    Peer::activeDisplayIndex(v) = 0;
    struct Case {
        const char* what;
        std::function<void()> call;
        Sent golden;
    };
    const std::vector<Case> cases = {
        {"switchDisplay", [&] { v.switchDisplay(1); }, {R"(input:{"displayIndex":1,"type":"switch-screen"})"}},
        {"match on", [&] { v.toggleMatchResolution(true); },
         {R"(input:{"height":982,"matchRequested":true,"type":"viewer-screen","units":"logical-points","viewerPlatform":"mac","viewerScaleFactor":2.0,"width":1512})"}},
        {"match off", [&] { v.toggleMatchResolution(false); }, {R"(input:{"type":"restore-resolution"})"}},
        {"cursor hidden", [&] { v.toggleShowRemoteCursor(false); }, {R"(control:{"show":false,"type":"toggle-cursor"})"}},
        {"cursor shown", [&] { v.toggleShowRemoteCursor(true); }, {R"(control:{"show":true,"type":"toggle-cursor"})"}},
        {"block input", [&] { v.toggleBlockInput(true); }, {R"(input:{"enable":true,"type":"block-input"})"}},
        {"unblock input", [&] { v.toggleBlockInput(false); }, {R"(input:{"enable":false,"type":"block-input"})"}},
        {"blank", [&] { v.toggleBlankScreen(true); }, {R"(input:{"enable":true,"type":"blank-screen"})"}},
        {"unblank", [&] { v.toggleBlankScreen(false); }, {R"(input:{"enable":false,"type":"blank-screen"})"}},
        {"special key", [&] { v.sendSpecialKey("ctrl-alt-del"); }, {R"(input:{"key":"ctrl-alt-del","type":"special-key"})"}},
        {"window's message", [&] { v.sendDataChannelMessage({{"type", "request-audio"}, {"deviceId", "system"}}); },
         {R"(input:{"deviceId":"system","type":"request-audio"})"}},
        {"freeze exit, everything",
         [&] { Peer::notifyViewerFreezeExit(v, 1, "secondary", 420, "clean-keyframe-presented"); },
         {R"(input:{"displayId":1,"displayIndex":1,"holdMs":420,"reason":"clean-keyframe-presented","target":"secondary","type":"viewer-freeze-exit"})"}},
        {"freeze exit, defaults", [&] { Peer::notifyViewerFreezeExit(v, -1, nullptr, -5, nullptr); },
         {R"(input:{"displayId":-1,"holdMs":0,"target":"primary","type":"viewer-freeze-exit"})"}},
        {"freeze exit, empty texts", [&] { Peer::notifyViewerFreezeExit(v, 0, "", 0, ""); },
         {R"(input:{"displayId":0,"displayIndex":0,"holdMs":0,"target":"primary","type":"viewer-freeze-exit"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.call), c.golden);
    }
    // Without a screen the resolution request carries zeros.
    v.clearMainViewerAnchor();
    EXPECT_EQ(run([&] { v.toggleMatchResolution(true); }),
              Sent{R"(input:{"height":0,"matchRequested":true,"type":"viewer-screen","units":"logical-points","viewerPlatform":"mac","viewerScaleFactor":0.0,"width":0})"});
}

TEST_F(Commands, NothingIsSentBeforeTheInputChannelOpensButTheTogglesKeepTheirChoice) {
    Peer::dcConnected(v) = false;
    Peer::matchRequested(v) = false;
    ProcessLog::get().mark();
    const Sent none = run([&] {
        v.switchDisplay(1);
        v.toggleMatchResolution(true);
        v.toggleShowRemoteCursor(false);
        v.toggleBlockInput(true);
        v.toggleBlankScreen(true);
        v.sendSpecialKey("ctrl-alt-del");
        v.sendDataChannelMessage({{"type", "stop-audio"}});
        Peer::notifyViewerFreezeExit(v, 2, "secondary", 10, "clean-keyframe-presented");
    });
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(Peer::matchRequested(v)) << "a resolution request that could not go out changes nothing";
    EXPECT_FALSE(Peer::showRemoteCursor(v));
    EXPECT_TRUE(Peer::blockInput(v));
    EXPECT_TRUE(Peer::blankScreen(v));
    EXPECT_NE(ProcessLog::get()
                  .sinceMark()
                  .find("viewer-freeze-exit drop target=secondary physical=2 holdMs=10 reason=clean-keyframe-presented "
                        "dc=0 connected=0"),
              std::string::npos);
}

TEST_F(Commands, SwitchDisplayResetsThePrimaryDecoderUnlessTheDisplayIsShownAlready) {
    quorvin::platform::ScopedManualClock clock;
    Peer::dcConnected(v) = true;
    Peer::activeDisplayIndex(v) = 1;
    v.decodeStage().awaitKeyframe().awaiting = false;
    v.decodeStage().awaitKeyframe().noFrameRetryDueMs = 777;
    EXPECT_TRUE(run([&] { v.switchDisplay(1); }).empty());
    EXPECT_FALSE(v.decodeStage().awaitKeyframe().awaiting) << "the display shown already: nothing happens";

    EXPECT_EQ(run([&] { v.switchDisplay(0); }).size(), 1u);
    EXPECT_TRUE(v.decodeStage().awaitKeyframe().awaiting);
    EXPECT_STREQ(awaitKeyframeReasonName(v.decodeStage().awaitKeyframe().reason), "display-switch");
    EXPECT_EQ(v.decodeStage().awaitKeyframe().startMs.load(), clock->steadyMs());
    EXPECT_EQ(v.decodeStage().awaitKeyframe().skippedP.load(), 0);
    EXPECT_EQ(v.decodeStage().awaitKeyframe().noFrameRetryDueMs.load(), 777);
    EXPECT_EQ(Peer::activeDisplayIndex(v).load(), 1) << "the host's screen-switched moves the active display";
}

TEST_F(Commands, CleanKeyframeNotesFindTheDecoderOfTheirDisplay) {
    quorvin::platform::ScopedManualClock clock;
    const int64_t until = clock->steadyMs() + 1000;
    auto reset = [&] {
        std::lock_guard<std::mutex> lock(v.receiver().decoders().mutex);
        v.receiver().decoders().primary.setPostCleanUntil(0);
        for (auto& [id, d] : v.receiver().decoders().byDisplay) d->setPostCleanUntil(0);
    };
    Peer::displays(v).setTopology({{0, 0}, {1, 2}, {2, 3}});
    {
        std::lock_guard<std::mutex> lock(v.receiver().decoders().mutex);
        v.receiver().decoders().byDisplay[1] = std::make_unique<quorvin::FecDecoder>();
    }
    struct Case {
        int display;
        const char* target;
        bool primary;
        bool logical1;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {-1, "secondary", true, false, "clean-keyframe-presented noted target=primary physical=-1"},
        {3, "primary", true, false, "clean-keyframe-presented noted target=primary physical=3"},
        {2, "secondary", false, true, "clean-keyframe-presented noted target=secondary physical=2 logical=1"},
        {3, "secondary", false, false,
         "clean-keyframe-presented note drop target=secondary physical=3 logical=2 reason=no-decoder"},
        {5, "secondary", false, false, "clean-keyframe-presented note drop target=secondary physical=5 reason=no-logical-map"},
        {0, "secondary", false, false, "clean-keyframe-presented note drop target=secondary physical=0 reason=no-logical-map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        reset();
        ProcessLog::get().mark();
        Peer::noteCleanKeyframePresented(v, c.display, c.target);
        EXPECT_NE(ProcessLog::get().sinceMark().find(c.logLine), std::string::npos);
        std::lock_guard<std::mutex> lock(v.receiver().decoders().mutex);
        EXPECT_EQ(v.receiver().decoders().primary.postCleanUntil(), c.primary ? until : 0);
        EXPECT_EQ(v.receiver().decoders().byDisplay.at(1)->postCleanUntil(), c.logical1 ? until : 0);
    }
}
