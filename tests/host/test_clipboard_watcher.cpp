// The host clipboard watcher: a broadcast counts every streaming session by its clipboard
// state and parks the text where it cannot go yet; the size limit holds at exactly 131072
// bytes; the watcher offers only text copied after it started, once per change, and never a
// viewer's own text, which the dispatcher writes to the host clipboard on the main queue.
// The relay on its own seam (a session table of its own, an owner the test controls) keeps a
// viewer's text from coming back, writes nothing once its owner stops, and flushes parked text
// when a channel opens. A viewer's flood of texts leaves one task on the main queue, however
// many texts: the newest is written, the others are dropped and counted, and a stop request
// posted during the flood runs at once. The watcher's 500 ms polls run on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/logger.h"
#include "host/clipboard_relay.h"
#include "host/session_table.h"
#include "platform/clipboard.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "signaling/datachannel_manager.h"
#include "support/process_log.h"
#include "support/text_flood.h"
#include "test_session_support.h"
#include "test_host_controller_support.h"

using nlohmann::json;
using quorvin::platform::headless::ScriptedClipboard;
using quorvin::test::addSession;
using quorvin::test::ProcessLog;
using quorvin::test::withSession;

namespace {

constexpr size_t kLimit = 131072;

// Moves the manual clock on, poll by poll, running the main queue, until `pred` holds.
bool advanceUntil(quorvin::platform::ManualClock& clock, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + quorvin::test::kHostWait;
    for (;;) {
        quorvin::platform::pumpMainQueue();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        clock.advanceMs(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// How many clipboard broadcasts the log shows since its mark.
size_t broadcastsSinceMark() {
    const std::string log = ProcessLog::get().sinceMark();
    size_t n = 0;
    for (size_t at = log.find("Host clipboard broadcast: "); at != std::string::npos;
         at = log.find("Host clipboard broadcast: ", at + 1))
        ++n;
    return n;
}

class HostClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        (void)ProcessLog::get();
        HostControllerTestPeer::clipboard(host).setBackend(board);
    }
    void TearDown() override {
        host.stop();
        quorvin::platform::pumpMainQueue();
    }
    // A session that streams, with a clipboard channel that is not open.
    void addViewer(const std::string& id, bool known, bool enabled) {
        addSession(host, id);
        withSession(host, id, [&](ViewerSession& s) {
            s.channels = std::make_unique<DataChannelManager>(false);
            s.streaming = true;
            s.clipboardStateKnown = known;
            s.clipboardEnabled = enabled;
        });
    }
    std::string pending(const std::string& id) {
        std::string text;
        withSession(host, id, [&](ViewerSession& s) { text = s.pendingClipboardText; });
        return text;
    }
    void startWatch() {
        HostControllerTestPeer::clipboard(host).start(HostControllerTestPeer::alive(host));
        ASSERT_TRUE(quorvin::test::eventually([&] { return board->countQueries() > 0; }));
    }
    // Moves the manual clock on, poll by poll, running the main queue, until `pred` holds.
    bool advanceUntil(const std::function<bool()>& pred) { return ::advanceUntil(*clock, pred); }
    bool logged(const std::string& line) { return ProcessLog::get().sinceMark().find(line) != std::string::npos; }
    size_t broadcasts() { return broadcastsSinceMark(); }

    quorvin::platform::ScopedManualClock clock;
    std::shared_ptr<ScriptedClipboard> board = std::make_shared<ScriptedClipboard>();
    HostController host;
};

}  // namespace

TEST_F(HostClipboard, ABroadcastCountsEverySessionThatStreamsByItsClipboardState) {
    addViewer("a-on", true, true);
    addViewer("b-unknown", false, true);
    addViewer("c-off", true, false);
    addViewer("d-dup", true, true);
    withSession(host, "d-dup", [](ViewerSession& s) { s.lastClipboardSent = "hello"; });
    addViewer("e-idle", true, true);
    withSession(host, "e-idle", [](ViewerSession& s) { s.streaming = false; });
    addSession(host, "f-no-peer");
    withSession(host, "f-no-peer", [](ViewerSession& s) { s.streaming = true; });

    ProcessLog::get().mark();
    HostControllerTestPeer::clipboard(host).broadcast("hello");
    EXPECT_TRUE(logged("Host clipboard broadcast: 5 chars -> sent=0 dup=1 disabled=1 deferUnknown=1 deferChannel=1"))
        << ProcessLog::get().sinceMark();
    EXPECT_EQ(pending("a-on"), "hello") << "a closed channel parks the text";
    EXPECT_EQ(pending("b-unknown"), "hello") << "a viewer that has not told its state gets it later";
    EXPECT_EQ(pending("c-off"), "");
    EXPECT_EQ(pending("d-dup"), "");
    EXPECT_EQ(pending("e-idle"), "");
    // Only the newest parked text survives.
    HostControllerTestPeer::clipboard(host).broadcast("newer");
    EXPECT_EQ(pending("a-on"), "newer");
    EXPECT_EQ(pending("b-unknown"), "newer");
}

// Text crosses between a viewer and the host clipboard, either way, only for a session that
// may act on the host: the approval's input switch and a live change of it decide, besides the
// viewer's own clipboard state.
TEST_F(HostClipboard, TextCrossesEitherWayOnlyForASessionThatMayActOnTheHost) {
    const quorvin::SessionPermissions viewOnly{true, false, true, true, false};
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> set;
        bool crosses;
    };
    const Case cases[] = {
        {"full control", [](const std::string&) {}, true},
        {"approved view-only", [&](const std::string& id) { HostControllerTestPeer::setSessionPermissions(host, id, viewOnly); }, false},
        {"input taken back", [&](const std::string& id) { host.transferInputControl(id); }, false},
        {"view-only, then given input",
         [&](const std::string& id) {
             HostControllerTestPeer::setSessionPermissions(host, id, viewOnly);
             host.transferInputControl(id);
         },
         true},
        {"the viewer's clipboard off",
         [&](const std::string& id) {
             HostControllerTestPeer::controlMessage(host, id, {{"type", "clipboard-state"}, {"enabled", false}});
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "v" + std::to_string(n++);
        addViewer(id, true, true);
        c.set(id);
        const std::string fromViewer = "from " + id;
        HostControllerTestPeer::controlMessage(host, id, {{"type", "clipboard-sync"}, {"content", fromViewer}});
        quorvin::platform::pumpMainQueue();
        const auto writes = board->writes();
        EXPECT_EQ(std::find(writes.begin(), writes.end(), fromViewer) != writes.end(), c.crosses);
        // The other way: a closed channel parks what would go, and nothing is parked for a
        // viewer that may not have it.
        HostControllerTestPeer::clipboard(host).broadcast("to " + id);
        EXPECT_EQ(pending(id), c.crosses ? "to " + id : "");
    }
}

TEST_F(HostClipboard, TextParkedForAViewerThatLostInputStaysParked) {
    addViewer("p", false, true);
    HostControllerTestPeer::clipboard(host).broadcast("parked");
    ASSERT_EQ(pending("p"), "parked");
    HostControllerTestPeer::setSessionPermissions(host, "p", quorvin::SessionPermissions{true, false, true, true, false});
    ProcessLog::get().mark();
    HostControllerTestPeer::controlMessage(host, "p", {{"type", "clipboard-state"}, {"enabled", true}});
    HostControllerTestPeer::clipboard(host).flushOnChannelOpen("p");
    EXPECT_FALSE(logged("Clipboard pending flush [p]")) << ProcessLog::get().sinceMark();
    EXPECT_FALSE(logged("Clipboard channel open flush [p]")) << ProcessLog::get().sinceMark();
    EXPECT_EQ(pending("p"), "parked");
}

TEST_F(HostClipboard, TheLimitIsExactly131072Bytes) {
    addViewer("a", true, true);
    ProcessLog::get().mark();
    HostControllerTestPeer::clipboard(host).broadcast(std::string(kLimit + 1, 'x'));
    EXPECT_TRUE(logged("Host clipboard broadcast skipped — oversize (131073 bytes, limit 131072)"));
    EXPECT_EQ(broadcasts(), 0u);
    EXPECT_EQ(pending("a"), "") << "nothing is stored anywhere";
    HostControllerTestPeer::clipboard(host).broadcast(std::string(kLimit, 'x'));
    EXPECT_TRUE(logged("Host clipboard broadcast: 131072 chars -> sent=0 dup=0 disabled=0 deferUnknown=0 deferChannel=1"));
    EXPECT_EQ(pending("a").size(), kLimit);
}

TEST_F(HostClipboard, TheWatcherOffersOnlyNewHostTextAndNeverAViewersTextBack) {
    addViewer("a", true, true);
    addViewer("b", true, false);
    board->copyText("on the clipboard before the watcher");
    startWatch();
    ProcessLog::get().mark();

    // Viewer a's text lands on the host clipboard and goes to nobody, b included.
    HostControllerTestPeer::controlMessage(host, "a", {{"type", "clipboard-sync"}, {"content", "from viewer a"}});
    ASSERT_TRUE(advanceUntil([&] { return board->writes() == std::vector<std::string>{"from viewer a"}; }));
    ASSERT_TRUE(advanceUntil([&] { return board->reads() >= 1; }));
    // The host user copies exactly that text again: still the viewer's, not broadcast.
    board->copyText("from viewer a");
    ASSERT_TRUE(advanceUntil([&] { return board->reads() >= 2; }));
    EXPECT_EQ(broadcasts(), 0u) << ProcessLog::get().sinceMark();

    // A new host text is offered to both: a takes part (its channel is closed: parked), b not.
    board->copyText("from the host");
    ASSERT_TRUE(advanceUntil([&] { return broadcasts() >= 1; }));
    EXPECT_TRUE(logged("Host clipboard broadcast: 13 chars -> sent=0 dup=0 disabled=1 deferUnknown=0 deferChannel=1"));
    EXPECT_EQ(pending("a"), "from the host");
    EXPECT_EQ(pending("b"), "");
    // Non-text content and the text already offered produce no second broadcast of it.
    const size_t reads = board->reads();
    board->copyNonText();
    ASSERT_TRUE(advanceUntil([&] { return board->reads() > reads; }));
    EXPECT_EQ(broadcasts(), 1u);
    board->copyText("last");
    ASSERT_TRUE(advanceUntil([&] { return broadcasts() >= 2; }));
    EXPECT_EQ(broadcasts(), 2u);
    EXPECT_EQ(ProcessLog::get().sinceMark().find("on the clipboard before"), std::string::npos);
    EXPECT_EQ(board->writes(), std::vector<std::string>{"from viewer a"});

    HostControllerTestPeer::clipboard(host).stop();
    EXPECT_FALSE(HostControllerTestPeer::clipboard(host).hasThread());
    EXPECT_FALSE(HostControllerTestPeer::clipboard(host).running());
}

// ---- the relay on its own seam: a session table of its own and an owner the test controls ----

namespace {

class ClipboardRelaySeam : public ::testing::Test {
protected:
    void SetUp() override {
        (void)ProcessLog::get();
        relay.setBackend(board);
    }
    void TearDown() override {
        relay.stop();
        quorvin::platform::pumpMainQueue();
    }
    // A streaming session with input (so with the clipboard) whose clipboard channel is not open.
    void addViewer(const std::string& id, bool known, bool enabled) {
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->hasInput = true;
        session->channels = std::make_unique<DataChannelManager>(false);
        session->streaming = true;
        session->clipboardStateKnown = known;
        session->clipboardEnabled = enabled;
        table.byId[id] = std::move(session);
    }
    std::string pending(const std::string& id) {
        std::string text;
        table.withSession(id, [&](ViewerSession& s) { text = s.pendingClipboardText; });
        return text;
    }
    bool advanceUntil(const std::function<bool()>& pred) { return ::advanceUntil(*clock, pred); }
    size_t broadcasts() { return broadcastsSinceMark(); }

    quorvin::platform::ScopedManualClock clock;
    std::shared_ptr<ScriptedClipboard> board = std::make_shared<ScriptedClipboard>();
    quorvin::host::SessionTable table;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> ownerRunning{true};
    quorvin::host::ClipboardRelay relay{table, {[this](const std::function<void()>& work) {
                                            if (!ownerRunning.load()) return false;
                                            work();
                                            return true;
                                        }}};
};

}  // namespace

TEST_F(ClipboardRelaySeam, AViewersTextReachesTheHostClipboardAndIsNeverOfferedBack) {
    addViewer("a", true, true);
    addViewer("b", true, true);
    relay.start(alive);
    ASSERT_TRUE(quorvin::test::eventually([&] { return board->countQueries() > 0; }));
    ProcessLog::get().mark();

    // What the dispatcher does with viewer a's text: remembered, then written on the main queue.
    relay.noteViewerText("from a");
    EXPECT_EQ(relay.lastText(), "from a");
    relay.writeToHostLater("from a");
    ASSERT_TRUE(advanceUntil([&] { return board->writes() == std::vector<std::string>{"from a"}; }));
    // The watcher reads the change it caused and offers it to nobody, b included.
    ASSERT_TRUE(advanceUntil([&] { return board->reads() >= 1; }));
    EXPECT_EQ(broadcasts(), 0u) << ProcessLog::get().sinceMark();
    EXPECT_EQ(pending("b"), "");

    // The host user's own text goes to both (their channels are closed: parked).
    board->copyText("from the host");
    ASSERT_TRUE(advanceUntil([&] { return broadcasts() >= 1; }));
    EXPECT_NE(ProcessLog::get().sinceMark().find(
                  "Host clipboard broadcast: 13 chars -> sent=0 dup=0 disabled=0 deferUnknown=0 deferChannel=2"),
              std::string::npos);
    EXPECT_EQ(pending("a"), "from the host");
    EXPECT_EQ(pending("b"), "from the host");
}

TEST_F(ClipboardRelaySeam, AnOwnerThatIsStoppingGetsNothingWrittenAndTheWatcherEnds) {
    addViewer("a", true, true);
    relay.start(alive);
    ASSERT_TRUE(quorvin::test::eventually([&] { return board->countQueries() > 0; }));
    ProcessLog::get().mark();
    ownerRunning = false;

    relay.writeToHostLater("late");
    quorvin::platform::pumpMainQueue();
    EXPECT_TRUE(board->writes().empty());
    // The next change the watcher sees finds the owner stopping: no broadcast, the thread ends.
    board->copyText("after stop began");
    ASSERT_TRUE(advanceUntil([&] {
        return ProcessLog::get().sinceMark().find("Host clipboard watcher thread exiting") != std::string::npos;
    }));
    EXPECT_EQ(broadcasts(), 0u);
    EXPECT_EQ(pending("a"), "");
    relay.stop();
    EXPECT_FALSE(relay.hasThread());
    EXPECT_FALSE(relay.running());
}

TEST_F(ClipboardRelaySeam, AChannelOpeningSendsOnlyTextParkedForAViewerThatWantsIt) {
    addViewer("known", true, true);
    addViewer("unknown", false, true);
    addViewer("off", true, false);
    for (const char* id : {"known", "unknown", "off"}) {
        table.withSession(id, [](ViewerSession& s) { s.pendingClipboardText = "parked"; });
    }
    ProcessLog::get().mark();
    for (const char* id : {"known", "unknown", "off", "missing"}) relay.flushOnChannelOpen(id);
    const std::string log = ProcessLog::get().sinceMark();
    // The known viewer's channel still refuses the text: it is parked again.
    EXPECT_NE(log.find("Clipboard channel open flush [known]: 6 bytes -> re-deferred"), std::string::npos) << log;
    EXPECT_EQ(log.find("flush [unknown]"), std::string::npos);
    EXPECT_EQ(log.find("flush [off]"), std::string::npos);
    EXPECT_EQ(log.find("flush [missing]"), std::string::npos);
    for (const char* id : {"known", "unknown", "off"}) EXPECT_EQ(pending(id), "parked") << id;
}

// ---- a viewer's flood of texts ----

namespace {

constexpr uint64_t kFloodTexts = 300000;

json syncOf(const std::string& text) { return {{"type", "clipboard-sync"}, {"content", text}}; }

}  // namespace

TEST_F(HostClipboard, AStopRequestedDuringAViewersFloodRunsAtOnceAndNothingIsWrittenAfterIt) {
    addViewer("a", true, true);
    quorvin::test::TextFlood flood(
        [&](const std::string& text) { HostControllerTestPeer::controlMessage(host, "a", syncOf(text)); });
    ASSERT_TRUE(flood.waitSent(1000));
    // As the program's stop arrives: a task on the main queue, behind whatever waits there.
    const size_t ran = quorvin::test::mainQueueTasksUntilRun([&] { host.stop(); });
    EXPECT_GE(ran, 1u);
    EXPECT_LE(ran, 2u) << "the stop waited behind the flood's texts";
    EXPECT_TRUE(HostControllerTestPeer::stopped(host));
    // The stop is over while the flood still goes on, and the host takes nothing from it.
    const uint64_t atStop = flood.sent();
    ASSERT_TRUE(flood.waitSent(atStop + 1000));
    flood.stop();
    const std::vector<std::string> written = board->writes();
    // At most the drain of a text that came while the stop began, which writes nothing.
    EXPECT_LE(quorvin::platform::pumpMainQueue(), 1u) << "the flood left work on the main queue";
    EXPECT_EQ(board->writes(), written);
    EXPECT_GT(HostControllerTestPeer::clipboard(host).droppedViewerTexts(), 0u);
}

TEST_F(HostClipboard, AViewersFloodOfTextsThroughTheDispatcherKeepsTheMainQueueFlat) {
    addViewer("a", true, true);
    for (uint64_t i = 0; i < kFloodTexts; ++i)
        HostControllerTestPeer::controlMessage(host, "a", syncOf("text " + std::to_string(i)));
    EXPECT_EQ(quorvin::platform::pumpMainQueue(), 1u);
    const std::string newest = "text " + std::to_string(kFloodTexts - 1);
    EXPECT_EQ(board->writes(), std::vector<std::string>{newest});
    EXPECT_EQ(HostControllerTestPeer::clipboard(host).lastText(), newest) << "the watcher would offer it back";
    EXPECT_EQ(HostControllerTestPeer::clipboard(host).droppedViewerTexts(), kFloodTexts - 1);
    // The slot is free again: the next text is not stranded behind the one written.
    HostControllerTestPeer::controlMessage(host, "a", syncOf("after"));
    EXPECT_EQ(quorvin::platform::pumpMainQueue(), 1u);
    EXPECT_EQ(board->writes().back(), "after");
    EXPECT_EQ(HostControllerTestPeer::clipboard(host).droppedViewerTexts(), kFloodTexts - 1);
}
