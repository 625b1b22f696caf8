// The host's control messages on the viewer: the dispatch thread hands them to the router until
// disconnect; the permission messages drive the input and file-transfer gates; the messages not
// wired yet are counted only; and the clipboard text parked before the clipboard channel opened
// is flushed, dropped or re-parked.
#include <algorithm>
#include <set>
#include <string>

#include "base/clock.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::kNowhereUrl;
using quorvin::test::ProcessLog;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

// The controller's wiring of its dispatch queue (the queue itself: test_host_message_queue.cpp):
// the channels' messages reach the observer hook and the router on the dispatch thread, once the
// input channel's opening started it; disconnect stops it for good.
TEST(ViewerDispatch, HandsTheHostsMessagesToTheRouterOnTheDispatchThreadUntilDisconnect) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    Recorder seen;
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;
    v.updateStageHooks([&](ViewerController::StageHooks& hooks) {
        hooks.hostMessageObserver = [&](const json& m) {
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            }
            seen.add(m.value("text", ""));
        };
    });
    h.connect(kNowhereUrl, "123456789");

    Peer::enqueue(v, {{"type", "cursor-state-sync"}, {"text", "1"}});
    Peer::startDispatch(v);
    Peer::enqueue(v, {{"type", "input-control"}, {"granted", false}, {"text", "2"}});
    ASSERT_TRUE(seen.waitFor([](const auto& ev) { return ev.size() >= 2; }));
    EXPECT_EQ(seen.events(), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(Peer::dispatchRunning(v));
    const auto dispatchId = Peer::dispatchThreadId(v);
    {
        std::lock_guard<std::mutex> lock(threadsMutex);
        EXPECT_EQ(threads, std::set<std::thread::id>{dispatchId});
    }
    EXPECT_NE(dispatchId, std::this_thread::get_id());
    // The router handled the message after the observer saw it.
    ASSERT_TRUE(h.waitEvent("input-usable:1"));
    EXPECT_TRUE(Peer::unhandledHostMessageCounts(v).empty()) << "every message type the host sends has its handler";

    // After the stop nothing more is handled, and a channel opening starts nothing.
    v.disconnect();
    const auto trace = Peer::teardownTrace(v);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "dispatch"), trace.end()) << "disconnect joined the thread";
    Peer::enqueue(v, {{"type", "display-list"}, {"text", "late"}});
    EXPECT_FALSE(Peer::dispatchThreadJoinable(v));
    Peer::startDispatch(v);
    EXPECT_FALSE(Peer::dispatchThreadJoinable(v)) << "a channel opening after disconnect starts no thread";
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ViewerPermissions, TheInputAndFileTransferGatesFollowTheHost) {
    quorvin::platform::ScopedManualClock clock;
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    struct Step {
        json message;
        bool input;
        bool fileTransfer;
        std::vector<std::string> raised;
        int64_t advanceMsAfter = 0;
    };
    const std::vector<Step> steps = {
        // Without the capability a missing grant does not hold input back.
        {{{"type", "input-control"}, {"granted", false}}, true, true, {"input-usable:1"}},
        {{{"type", "file-transfer-permission"}, {"enabled", false}}, true, true, {"file-transfer:1"}},
        // The capability makes both wait for the host's word.
        {{{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}},
         false,
         false,
         {"file-transfer:0", "input-usable:0"}},
        {{{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}}, false, false, {}},
        {{{"type", "input-control"}, {"granted", true}}, true, false, {"input-usable:1"}},
        {{{"type", "file-transfer-permission"}, {"enabled", true}}, true, true, {"file-transfer:1"}},
        // The host user's own input has priority for the hold, then input is usable again.
        {{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 500}, {"seq", 1}},
         false,
         true,
         {"input-usable:0"},
         499},
        {{{"type", "screen-info"}}, false, true, {}, 1},
        {{{"type", "screen-info"}}, true, true, {}},
        {{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 10000}}, false, true, {"input-usable:0"}},
        {{{"type", "host-local-input-override"}, {"active", false}, {"holdMs", 10000}}, true, true, {"input-usable:1"}},
        // Mistyped or absurd fields read as absent: no hold, and input stays usable, which the
        // window already knows.
        {{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1e300}}, true, true, {}},
        {{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", -5}}, true, true, {}},
        {{{"type", "input-control"}, {"granted", false}}, false, true, {"input-usable:0"}},
        {{{"type", "input-control"}, {"granted", "yes"}}, true, true, {"input-usable:1"}},
        {{{"type", "host-capabilities"}, {"capabilities", "all"}}, true, true, {}},
        {{{"type", 12}}, true, true, {}},
        {json::array({1, 2}), true, true, {}},
    };
    const uint64_t refreshesBefore = Peer::cursorRefreshRequests(v);
    uint64_t usabilityChanges = 0;
    bool usable = true;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message.dump());
        const size_t before = h.rec.size();
        Peer::onDataChannelMessage(v, step.message);
        const auto events = h.rec.events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
                  step.raised);
        EXPECT_EQ(v.hostMessages().canUseRemoteInputTools(), step.input);
        EXPECT_EQ(v.hostMessages().fileTransferAllowed(), step.fileTransfer);
        if (!step.raised.empty() && step.input != usable) ++usabilityChanges;
        usable = step.input;
        clock->advanceMs(step.advanceMsAfter);
    }
    // The native cursor is refreshed when usability changed through a permission message
    // (the hold running out is noticed by the next reader, not announced).
    EXPECT_EQ(Peer::cursorRefreshRequests(v) - refreshesBefore, usabilityChanges);
    EXPECT_TRUE(Peer::unhandledHostMessageCounts(v).empty());
}

TEST(ViewerClipboardFlush, ParkedTextIsDroppedWhenOffOrOversizeAndReparkedWhenTheChannelIsNotOpen) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    h.connect(kNowhereUrl, "123456789");
    // A manager without a peer connection: its clipboard channel is never open.
    Peer::setChannels(v, std::make_shared<DataChannelManager>(false));
    struct Case {
        const char* what;
        std::string text;
        bool sync;
        const char* logLine;
        bool reparked;
    };
    const std::vector<Case> cases = {
        {"sync off", "hello", false, "Clipboard pending flush dropped — sync disabled", false},
        {"one byte over the limit", std::string(131073, 'a'), true,
         "Clipboard pending flush dropped — oversize (131073 bytes)", false},
        {"at the limit, channel closed", std::string(131072, 'b'), true, "Clipboard pending flush failed — re-deferred",
         true},
        {"short, channel closed", "hello", true, "Clipboard pending flush failed — re-deferred", true},
    };
    int announced = 0;
    v.updateStageHooks([&](ViewerController::StageHooks& hooks) { hooks.sendClipboardState = [&] { ++announced; }; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer::clipboard(v).setEnabled(c.sync);
        Peer::clipboard(v).park(c.text);
        ProcessLog::get().mark();
        Peer::clipboardChannelOpened(v);
        EXPECT_NE(ProcessLog::get().sinceMark().find(c.logLine), std::string::npos);
        const auto texts = Peer::clipboard(v).texts();
        EXPECT_TRUE(texts.lastSent.empty());
        EXPECT_EQ(texts.parkedPending, c.reparked);
        EXPECT_EQ(texts.parked, c.reparked ? c.text : "");
    }
    EXPECT_EQ(announced, static_cast<int>(cases.size())) << "the clipboard state is announced on every opening";
}
