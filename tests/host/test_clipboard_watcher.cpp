// The host clipboard watcher: a broadcast counts every streaming session by its clipboard
// state and parks the text where it cannot go yet; the size limit holds at exactly 131072
// bytes; the watcher offers only text copied after it started, once per change, and never a
// viewer's own text, which the dispatcher writes to the host clipboard on the main queue.
// The watcher's 500 ms polls run on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "platform/clipboard.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "signaling/datachannel_manager.h"
#include "support/process_log.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::platform::headless::ScriptedClipboard;
using quorvin::test::addSession;
using quorvin::test::ProcessLog;
using quorvin::test::withSession;

namespace {

constexpr size_t kLimit = 131072;

class HostClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        (void)ProcessLog::get();
        host.setClipboard(board);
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
        host.startClipboardWatch();
        ASSERT_TRUE(quorvin::test::eventually([&] { return board->countQueries() > 0; }));
    }
    // Moves the manual clock on, poll by poll, running the main queue, until `pred` holds.
    bool advanceUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + quorvin::test::kHostWait;
        for (;;) {
            quorvin::platform::pumpMainQueue();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock->advanceMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool logged(const std::string& line) { return ProcessLog::get().sinceMark().find(line) != std::string::npos; }
    size_t broadcasts() {
        const std::string log = ProcessLog::get().sinceMark();
        size_t n = 0;
        for (size_t at = log.find("Host clipboard broadcast: "); at != std::string::npos;
             at = log.find("Host clipboard broadcast: ", at + 1))
            ++n;
        return n;
    }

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
    host.broadcastClipboardFromHost("hello");
    EXPECT_TRUE(logged("Host clipboard broadcast: 5 chars -> sent=0 dup=1 disabled=1 deferUnknown=1 deferChannel=1"))
        << ProcessLog::get().sinceMark();
    EXPECT_EQ(pending("a-on"), "hello") << "a closed channel parks the text";
    EXPECT_EQ(pending("b-unknown"), "hello") << "a viewer that has not told its state gets it later";
    EXPECT_EQ(pending("c-off"), "");
    EXPECT_EQ(pending("d-dup"), "");
    EXPECT_EQ(pending("e-idle"), "");
    // Only the newest parked text survives.
    host.broadcastClipboardFromHost("newer");
    EXPECT_EQ(pending("a-on"), "newer");
    EXPECT_EQ(pending("b-unknown"), "newer");
}

TEST_F(HostClipboard, TheLimitIsExactly131072Bytes) {
    addViewer("a", true, true);
    ProcessLog::get().mark();
    host.broadcastClipboardFromHost(std::string(kLimit + 1, 'x'));
    EXPECT_TRUE(logged("Host clipboard broadcast skipped — oversize (131073 bytes, limit 131072)"));
    EXPECT_EQ(broadcasts(), 0u);
    EXPECT_EQ(pending("a"), "") << "nothing is stored anywhere";
    host.broadcastClipboardFromHost(std::string(kLimit, 'x'));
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
    host.onSessionDataChannelMessage("a", {{"type", "clipboard-sync"}, {"content", "from viewer a"}});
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

    host.stopClipboardWatch();
    EXPECT_FALSE(host.clipboard.thread.joinable());
    EXPECT_FALSE(host.clipboard.running);
}
