// The viewer's commands (viewer/viewer_commands.h) at their own seam: the exact message of
// each, on its route, only while the host channel is ready; the toggles' stored choices; the
// display switch's decoder reset; the freeze-exit note's optional members; and the
// clean-keyframe note's decoder lookup. Then, through the controller, that its channels, active
// display and screen are what the commands reach.
#include <optional>
#include <string>

#include "base/clock.h"
#include "viewer/viewer_commands.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::ProcessLog;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using quorvin::viewer::ViewerCommands;
using Peer = ViewerControllerTestPeer;
using Sent = std::vector<std::string>;

namespace {

// The commands with a recording send and the state their hooks report set by the test.
class Commands : public ::testing::Test {
protected:
    // Each lambda captures the fixture and reads its field when it is called, so a test can change
    // ready, active or screen after commands is built and the next command sees the new value.
    ViewerCommands::Hooks hooks() {
        ViewerCommands::Hooks h;
        h.hostReady = [this] { return ready; };
        // Route and message are joined as "route:json". The json type keeps object keys in
        // alphabetical order, so the expected strings list members that way, whatever order the
        // command filled them in.
        h.send = [this](const char* route, const json& m) { sent.push_back(std::string(route) + ":" + m.dump()); };
        h.activeDisplay = [this] { return active; };
        h.screen = [this] { return screen; };
        h.channelPresent = [this] { return channelPresent; };
        h.inputChannelOpen = [this] { return inputOpen; };
        return h;
    }
    // What one call sent, in order.
    Sent run(const std::function<void()>& call) {
        // The count before the call marks where its messages begin. Only that tail is copied out,
        // so a test can call run repeatedly without clearing sent, and an empty result means the
        // call sent nothing.
        const size_t before = sent.size();
        call();
        return {sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()};
    }

    bool ready = true;
    bool channelPresent = true;
    bool inputOpen = true;
    int32_t active = 0;
    // Width, height and scale factor as the resolution request reports them: 1512, 982 and 2.0
    // turn up unchanged in the expected message.
    ViewerScreenMetrics screen{1512, 982, 2.0};
    Sent sent;
    quorvin::viewer::MediaReceiver::Decoders decoders;
    quorvin::viewer::AwaitKeyframe await;
    quorvin::viewer::HostDisplays displays;
    // Declared last because members are built in declaration order: the decoders, keyframe state
    // and displays handed over here must exist first. The tests look into these same objects
    // afterwards to see what a command changed.
    ViewerCommands commands{hooks(), decoders, await, displays, &quorvin::platform::clock};
};

}  // namespace

// State the host keeps for the session (its display, resolution, input block, blank screen)
// goes on the reliable route; keys, freezes and the window's own messages on "input".
TEST_F(Commands, EachCommandSendsItsExactMessageOnItsRoute) {
    // The expected value is a whole list, so a command that sends a second message, or sends none,
    // fails as surely as one with wrong text.
    struct Case {
        const char* what;
        std::function<void()> call;
        Sent golden;
    };
    ViewerCommands& c = commands;
    // The active display stays 0 throughout, which is why switchDisplay(1) counts as a real
    // change. The freeze-exit rows fix the optional members: display -1 leaves out displayIndex
    // while 0 keeps it, a hold of -5 ms goes out as 0, a null or empty target becomes "primary",
    // and a null or empty reason is left out.
    const std::vector<Case> cases = {
        {"switchDisplay", [&] { c.switchDisplay(1); }, {R"(control:{"displayIndex":1,"type":"switch-screen"})"}},
        {"match on", [&] { c.toggleMatchResolution(true); },
         {R"(control:{"height":982,"matchRequested":true,"type":"viewer-screen","units":"logical-points","viewerPlatform":"mac","viewerScaleFactor":2.0,"width":1512})"}},
        {"match off", [&] { c.toggleMatchResolution(false); }, {R"(control:{"type":"restore-resolution"})"}},
        {"cursor hidden", [&] { c.toggleShowRemoteCursor(false); }, {R"(control:{"show":false,"type":"toggle-cursor"})"}},
        {"cursor shown", [&] { c.toggleShowRemoteCursor(true); }, {R"(control:{"show":true,"type":"toggle-cursor"})"}},
        {"block input", [&] { c.toggleBlockInput(true); }, {R"(control:{"enable":true,"type":"block-input"})"}},
        {"unblock input", [&] { c.toggleBlockInput(false); }, {R"(control:{"enable":false,"type":"block-input"})"}},
        {"blank", [&] { c.toggleBlankScreen(true); }, {R"(control:{"enable":true,"type":"blank-screen"})"}},
        {"unblank", [&] { c.toggleBlankScreen(false); }, {R"(control:{"enable":false,"type":"blank-screen"})"}},
        {"special key", [&] { c.sendSpecialKey("ctrl-alt-del"); }, {R"(input:{"key":"ctrl-alt-del","type":"special-key"})"}},
        {"window's message", [&] { c.sendDataChannelMessage({{"type", "request-audio"}, {"deviceId", "system"}}); },
         {R"(input:{"deviceId":"system","type":"request-audio"})"}},
        {"freeze exit, everything", [&] { c.notifyViewerFreezeExit(1, "secondary", 420, "clean-keyframe-presented"); },
         {R"(input:{"displayId":1,"displayIndex":1,"holdMs":420,"reason":"clean-keyframe-presented","target":"secondary","type":"viewer-freeze-exit"})"}},
        {"freeze exit, defaults", [&] { c.notifyViewerFreezeExit(-1, nullptr, -5, nullptr); },
         {R"(input:{"displayId":-1,"holdMs":0,"target":"primary","type":"viewer-freeze-exit"})"}},
        {"freeze exit, empty texts", [&] { c.notifyViewerFreezeExit(0, "", 0, ""); },
         {R"(input:{"displayId":0,"displayIndex":0,"holdMs":0,"target":"primary","type":"viewer-freeze-exit"})"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(run(k.call), k.golden);
    }
    // Without a screen the resolution request carries zeros.
    screen = {};
    // The screen is asked for again on each request, so the emptied metrics show at once. The
    // message keeps its full set of members, and the scale, a floating-point value, prints as 0.0.
    EXPECT_EQ(run([&] { c.toggleMatchResolution(true); }),
              Sent{R"(control:{"height":0,"matchRequested":true,"type":"viewer-screen","units":"logical-points","viewerPlatform":"mac","viewerScaleFactor":0.0,"width":0})"});
}

// Asking for the host's extra displays, through whatever builds the message, is what lets their
// windows open; giving them up, or a request that could not go out, leaves them shut.
TEST_F(Commands, AskingForTheExtraDisplaysIsRecordedOnlyOnceItWentOut) {
    // A reference to the stored flag, so each load below sees what the latest command left there.
    auto& asked = commands.choices().extraDisplays;
    const json request = {{"type", "request-multimonitor"}}, cancel = {{"type", "cancel-multimonitor"}};
    ready = false;
    commands.sendDataChannelMessage(request);
    EXPECT_FALSE(asked.load()) << "nothing carried the request";
    ready = true;
    // The message passes through unchanged; the command only looks at its type to decide whether
    // the flag moves.
    EXPECT_EQ(run([&] { commands.sendDataChannelMessage(request); }), Sent{"input:" + request.dump()});
    EXPECT_TRUE(asked.load());
    // A message of another type goes out without touching the flag; only the cancel below clears
    // it.
    commands.sendDataChannelMessage({{"type", "request-audio"}});
    EXPECT_TRUE(asked.load());
    commands.sendDataChannelMessage(cancel);
    EXPECT_FALSE(asked.load());
}

TEST_F(Commands, NothingIsSentWhileTheHostChannelIsNotReadyButTheTogglesKeepTheirChoice) {
    ready = false;
    inputOpen = false;
    auto& choices = commands.choices();
    // Marks the log so that the search below finds only a drop line written by these calls.
    ProcessLog::get().mark();
    const Sent none = run([&] {
        commands.switchDisplay(1);
        commands.toggleMatchResolution(true);
        commands.toggleShowRemoteCursor(false);
        commands.toggleBlockInput(true);
        commands.toggleBlankScreen(true);
        commands.sendSpecialKey("ctrl-alt-del");
        commands.sendDataChannelMessage({{"type", "stop-audio"}});
        commands.notifyViewerFreezeExit(2, "secondary", 10, "clean-keyframe-presented");
    });
    EXPECT_TRUE(none.empty());
    // The resolution choice differs from the three toggles below: it is recorded only when its
    // request goes out, whereas cursor, input block and blank screen are stored even though
    // nothing was sent.
    EXPECT_FALSE(choices.matchRequested) << "a resolution request that could not go out changes nothing";
    EXPECT_FALSE(choices.showRemoteCursor);
    EXPECT_TRUE(choices.blockInput);
    EXPECT_TRUE(choices.blankScreen);
    // The drop line names the call's own arguments and the channel's state: dc=1 because
    // channelPresent is still true, connected=0 because the channel is not open.
    EXPECT_NE(ProcessLog::get()
                  .sinceMark()
                  .find("viewer-freeze-exit drop target=secondary physical=2 holdMs=10 reason=clean-keyframe-presented "
                        "dc=1 connected=0"),
              std::string::npos);
    EXPECT_TRUE(await.awaiting) << "untouched by the switch that did not go out";
}

TEST_F(Commands, SwitchDisplayResetsThePrimaryDecoderUnlessTheDisplayIsShownAlready) {
    // Time stands still unless the test moves it, so the start time stored by the reset can be
    // compared for equality below.
    quorvin::platform::ScopedManualClock clock;
    active = 1;
    // Cleared first so that a reset shows as a change back to true.
    await.awaiting = false;
    // A marker value: the switch must leave the retry time alone, so the same number is expected
    // after the reset.
    await.noFrameRetryDueMs = 777;
    EXPECT_TRUE(run([&] { commands.switchDisplay(1); }).empty());
    EXPECT_FALSE(await.awaiting) << "the display shown already: nothing happens";

    // Display 0 differs from the active 1, so one message goes out and the primary decoder's wait
    // starts afresh: the reason, the start time and the skipped count are all set anew.
    EXPECT_EQ(run([&] { commands.switchDisplay(0); }).size(), 1u);
    EXPECT_TRUE(await.awaiting);
    EXPECT_STREQ(awaitKeyframeReasonName(await.reason), "display-switch");
    EXPECT_EQ(await.startMs.load(), clock->steadyMs());
    EXPECT_EQ(await.skippedP.load(), 0);
    EXPECT_EQ(await.noFrameRetryDueMs.load(), 777);
}

TEST_F(Commands, CleanKeyframeNotesFindTheDecoderOfTheirDisplay) {
    quorvin::platform::ScopedManualClock clock;
    // A noted clean keyframe sets the decoder's post-clean time to 1000 ms from now. The manual
    // clock does not move during the test, so one value serves every case.
    const int64_t until = clock->steadyMs() + 1000;
    // Puts both decoders back to 0 before each case, so a time left by the previous one cannot
    // pass for this one's. The lock ends with the lambda, before the command runs.
    auto reset = [&] {
        std::lock_guard<std::mutex> lock(decoders.mutex);
        decoders.primary.setPostCleanUntil(0);
        for (auto& [id, d] : decoders.byDisplay) d->setPostCleanUntil(0);
    };
    // Pairs of logical and physical display: physical 2 is logical 1, and physical 3 is logical 2.
    displays.setTopology({{0, 0}, {1, 2}, {2, 3}});
    {
        std::lock_guard<std::mutex> lock(decoders.mutex);
        // Only logical display 1 gets a decoder. Physical 3 therefore maps to logical 2 but finds
        // nothing there, which gives the no-decoder case.
        decoders.byDisplay[1] = std::make_unique<quorvin::FecDecoder>();
    }
    // The two flags say which decoder must carry the new time; one that is false must still read
    // 0.
    struct Case {
        int display;
        const char* target;
        bool primary;
        bool logical1;
        const char* logLine;
    };
    // A negative display goes to the primary decoder even when the target says "secondary", and
    // the target "primary" wins over display 3. Other notes go from physical to logical to
    // decoder: 2 gives logical 1 and its decoder, 3 gives logical 2 without one, and 5 has no
    // mapping. Physical 0 is in the topology, yet as a secondary it is reported as unmapped too.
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
        commands.noteCleanKeyframePresented(c.display, c.target);
        EXPECT_NE(ProcessLog::get().sinceMark().find(c.logLine), std::string::npos);
        // Taken only after the command has returned and released at the end of each round, because
        // reset locks the same non-recursive mutex at the start of the next.
        std::lock_guard<std::mutex> lock(decoders.mutex);
        EXPECT_EQ(decoders.primary.postCleanUntil(), c.primary ? until : 0);
        EXPECT_EQ(decoders.byDisplay.at(1)->postCleanUntil(), c.logical1 ? until : 0);
    }
}

namespace {

// Reports the same metrics as the fixture above, so the resolution message expected from the
// controller is the same text.
struct FixedScreen : ViewerAnchor {
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1512, 982, 2.0}; }
};

}  // namespace

// The controller's wiring of its commands: the test tap in place of the channels, each on its
// route; the input channel gates them; the active display and the main view's screen are the
// controller's; a switch resets the controller's own primary decoder state.
TEST(ControllerCommands, GoOutOnTheControllersChannelsWithItsDisplayAndScreen) {
    ViewerFolders folders;
    ViewerHarness h;
    ViewerController& v = *h.viewer;
    Recorder sent;
    v.updateStageHooks([&](ViewerController::StageHooks& hooks) {
        // Joins route and message in the fixture's form, so both sets of expected strings read
        // alike.
        hooks.outgoingMessageTap = [&](const std::string& route, const json& m) { sent.add(route + ":" + m.dump()); };
    });
    auto view = std::make_shared<FixedScreen>();
    v.setMainViewerAnchor(view);

    // Closes the gate first: neither call may reach the tap, but the blank-screen choice is still
    // stored and the freeze note leaves its drop line.
    Peer::dcConnected(v) = false;
    ProcessLog::get().mark();
    v.commands().toggleBlankScreen(true);
    v.commands().notifyViewerFreezeExit(2, "secondary", 10, "x");
    EXPECT_EQ(sent.size(), 0u);
    EXPECT_TRUE(Peer::blankScreen(v)) << "the controller's choice is the commands' choice";
    EXPECT_NE(ProcessLog::get().sinceMark().find("viewer-freeze-exit drop target=secondary physical=2 holdMs=10 "
                                                 "reason=x dc=0 connected=0"),
              std::string::npos);

    // Only the flag is raised; the messages that now pass the gate are caught by the tap.
    Peer::dcConnected(v) = true;
    // With display 1 active, the switch to 1 below must do nothing and the switch to 0 must reset
    // the decoder state. The wait flag is cleared first so that the two can be told apart.
    Peer::activeDisplayIndex(v) = 1;
    v.decodeStage().awaitKeyframe().awaiting = false;
    v.commands().switchDisplay(1);
    EXPECT_FALSE(v.decodeStage().awaitKeyframe().awaiting) << "the controller's active display is the one shown";
    v.commands().switchDisplay(0);
    EXPECT_TRUE(v.decodeStage().awaitKeyframe().awaiting);
    v.commands().toggleShowRemoteCursor(false);
    v.commands().toggleMatchResolution(true);
    // Exactly three messages: the two calls made while disconnected and the switch to the display
    // already shown leave no trace.
    EXPECT_EQ(sent.events(),
              (Sent{R"(control:{"displayIndex":0,"type":"switch-screen"})", R"(control:{"show":false,"type":"toggle-cursor"})",
                    R"(control:{"height":982,"matchRequested":true,"type":"viewer-screen","units":"logical-points","viewerPlatform":"mac","viewerScaleFactor":2.0,"width":1512})"}));
    EXPECT_TRUE(Peer::matchRequested(v));
    EXPECT_EQ(Peer::activeDisplayIndex(v).load(), 1) << "the host's screen-switched moves the active display";
}
