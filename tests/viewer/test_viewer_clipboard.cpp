// Clipboard sync on the viewer: the watch sends newly copied text once, within the size limit,
// never the host's text back nor what was on the clipboard before it started; the host's text
// lands on the local clipboard unless it is this viewer's own; text that finds the channel
// closed is parked (the newest only) and flushed when the channel opens; the menu's switch
// forgets what was exchanged; a host's flood of texts leaves one task on the main queue (the
// newest text written, the others dropped and counted) and a stop posted during it runs at
// once. These run at the sync's own seam, with the connection and its
// channel as plain flags; the watch's 500 ms polls run on the manual clock. Last, a real host
// and viewer on 127.0.0.1 exchange clipboard text both ways, once each.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/clipboard.h"
#include "base/clock.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "support/text_flood.h"
#include "viewer/clipboard_sync.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::platform::headless::ScriptedClipboard;
using quorvin::test::ProcessLog;
using quorvin::test::pumpUntil;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using quorvin::viewer::ClipboardSync;
using quorvin::viewer::Lifeline;

namespace {

constexpr size_t kLimit = 131072;

std::string syncOf(const std::string& text) { return json({{"type", "clipboard-sync"}, {"content", text}}).dump(); }
std::string stateOf(bool enabled) { return json({{"type", "clipboard-state"}, {"enabled", enabled}}).dump(); }

class ViewerClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        sync.setBackend(board);
        sync.beginConnection(true);
    }
    void TearDown() override {
        running = false;
        sync.stopWatch();
        owner->end();
    }

    // A running connection whose input channel is open; its clipboard channel takes a message
    // while `channelOpen`.
    ClipboardSync::Hooks hooks() {
        ClipboardSync::Hooks hooks;
        hooks.connectionRunning = [this] { return running.load(); };
        hooks.inputChannelOpen = [this] { return inputOpen.load(); };
        hooks.channelPresent = [] { return true; };
        hooks.send = [this](const json& m) {
            if (!channelOpen.load()) return false;
            sent.add(m.dump());
            return true;
        };
        return hooks;
    }
    // The channel's opening, as the controller runs it.
    void channelOpened() {
        sync.sendState();
        sync.flushParked();
    }

    // Starts the watch and waits until it took its base count.
    void startWatch() {
        const size_t before = board->countQueries();
        sync.startWatch();
        ASSERT_TRUE(pumpUntil([&] { return board->countQueries() > before; }));
    }
    // Moves the manual clock on, poll by poll, running the main queue, until `pred` holds.
    bool advanceUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + quorvin::test::kViewerWait;
        for (;;) {
            quorvin::platform::pumpMainQueue();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock->advanceMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool sentNow(const std::string& text) {
        return advanceUntil([&] { return sent.count(syncOf(text)) > 0; });
    }
    // Copies `text` and waits until the watch has read it.
    bool copyAndRead(const std::string& text) {
        const size_t reads = board->reads();
        board->copyText(text);
        return advanceUntil([&] { return board->reads() > reads; });
    }

    quorvin::platform::ScopedManualClock clock;
    ViewerFolders folders;
    std::shared_ptr<ScriptedClipboard> board = std::make_shared<ScriptedClipboard>();
    std::atomic<bool> running{true};
    std::atomic<bool> inputOpen{true};
    std::atomic<bool> channelOpen{true};
    Recorder sent;
    std::shared_ptr<Lifeline> owner = std::make_shared<Lifeline>();
    ClipboardSync sync{hooks(), owner};
};

}  // namespace

TEST_F(ViewerClipboard, CopiedTextIsSentOnceWithinTheLimitAndNothingElse) {
    board->copyText("on the clipboard before the watch");
    startWatch();
    ASSERT_TRUE(copyAndRead(std::string(kLimit, 'a')));
    ASSERT_TRUE(sentNow(std::string(kLimit, 'a')));

    ProcessLog::get().mark();
    board->copyText(std::string(kLimit + 1, 'b'));
    EXPECT_TRUE(advanceUntil([] {
        return ProcessLog::get().sinceMark().find("Clipboard send skipped — oversize (131073 bytes, limit 131072)") !=
               std::string::npos;
    }));
    // The same text copied twice, then an image: one message for the text, none for the image.
    ASSERT_TRUE(copyAndRead("twice"));
    ASSERT_TRUE(copyAndRead("twice"));
    const size_t reads = board->reads();
    board->copyNonText();
    ASSERT_TRUE(advanceUntil([&] { return board->reads() > reads; }));
    ASSERT_TRUE(copyAndRead("last"));
    ASSERT_TRUE(sentNow("last"));
    EXPECT_EQ(sent.events(), (std::vector<std::string>{syncOf(std::string(kLimit, 'a')), syncOf("twice"), syncOf("last")}));
}

TEST_F(ViewerClipboard, HostTextLandsOnTheClipboardAndIsNotSentBack) {
    startWatch();
    sync.receive({{"type", "clipboard-sync"}, {"content", "from host"}});
    ASSERT_TRUE(pumpUntil([&] { return board->writes() == std::vector<std::string>{"from host"}; }));
    // The watch sees the write as a change, reads it, and recognises the host's text.
    ASSERT_TRUE(advanceUntil([&] { return board->reads() >= 1; }));
    ASSERT_TRUE(copyAndRead("from host"));  // copied again unchanged on the viewer
    ASSERT_TRUE(copyAndRead("mine"));
    ASSERT_TRUE(sentNow("mine"));
    // This viewer's own text coming back is not written again.
    sync.receive({{"type", "clipboard-sync"}, {"content", "mine"}});
    // The host's limit on what it writes: exactly the limit lands, one byte more does not.
    ProcessLog::get().mark();
    sync.receive({{"type", "clipboard-sync"}, {"content", std::string(kLimit + 1, 'c')}});
    EXPECT_NE(ProcessLog::get().sinceMark().find("Clipboard receive rejected — oversize (131073 bytes)"), std::string::npos);
    sync.receive({{"type", "clipboard-sync"}, {"content", std::string(kLimit, 'c')}});
    sync.receive({{"type", "clipboard-sync"}});
    sync.receive({{"type", "clipboard-sync"}, {"content", 12}});
    ASSERT_TRUE(pumpUntil([&] { return board->writes().size() >= 2; }));
    EXPECT_EQ(board->writes(), (std::vector<std::string>{"from host", std::string(kLimit, 'c')}));
    EXPECT_EQ(sent.events(), std::vector<std::string>{syncOf("mine")});
}

// The host's text is not written again while the local clipboard holds it already: the host's
// last text sent once more, or a text the user copied here again that the host had sent before.
// Once the clipboard changed under it (another text copied, an image), the same text is written.
TEST_F(ViewerClipboard, AHostTextTheClipboardHoldsAlreadyIsNotWrittenAgain) {
    startWatch();
    const auto fromHost = [&](const std::string& text) {
        sync.receive({{"type", "clipboard-sync"}, {"content", text}});
        quorvin::platform::pumpMainQueue();  // its write, if any
    };
    fromHost("same");
    fromHost("same");
    EXPECT_EQ(board->writes(), std::vector<std::string>{"same"});
    // Changes the watch has not looked at yet: the count alone says the text may be gone.
    board->copyText("copied here");
    fromHost("same");
    board->copyNonText();
    fromHost("same");
    EXPECT_EQ(board->writes(), (std::vector<std::string>{"same", "same", "same"}));

    // The user copies another text (sent), then the host's text again (the host has it).
    ASSERT_TRUE(copyAndRead("other"));
    ASSERT_TRUE(sentNow("other"));
    ASSERT_TRUE(copyAndRead("same"));
    ASSERT_TRUE(advanceUntil([&] { return sync.texts().onBoard == "same"; })) << "the watch noted what it read";
    fromHost("same");
    EXPECT_EQ(board->writes().size(), 3u) << "written over the same text the user copied";
    fromHost("new");
    EXPECT_EQ(board->writes().back(), "new");
    EXPECT_EQ(sent.events(), std::vector<std::string>{syncOf("other")});
}

TEST_F(ViewerClipboard, AHostsFloodOfTextsLeavesOneTaskOnTheMainQueueAndAStopRunsAtOnce) {
    constexpr uint64_t kTexts = 300000;
    const auto syncMessage = [](const std::string& text) { return json{{"type", "clipboard-sync"}, {"content", text}}; };
    {
        // Each text writes a line; the host's budget of lines is not what this test looks at.
        const Logger::LineTally quiet(true);
        for (uint64_t i = 0; i < kTexts; ++i) sync.receive(syncMessage("text " + std::to_string(i)));
    }
    EXPECT_EQ(quorvin::platform::pumpMainQueue(), 1u) << "one task per text piles the texts up on the main queue";
    EXPECT_EQ(board->writes(), std::vector<std::string>{"text " + std::to_string(kTexts - 1)});
    EXPECT_EQ(sync.droppedHostTexts(), kTexts - 1);
    EXPECT_EQ(sync.texts().lastReceived, "text " + std::to_string(kTexts - 1)) << "the watch would send it back";

    // The flood goes on while a stop, posted as the program's is, ends the connection.
    quorvin::test::TextFlood flood([&](const std::string& text) { sync.receive(syncMessage(text)); }, true);
    ASSERT_TRUE(flood.waitSent(1000));
    const size_t ran = quorvin::test::mainQueueTasksUntilRun([&] {
        running = false;
        sync.stopWatch();
        sync.forget();
        owner->end();
    });
    EXPECT_GE(ran, 1u);
    EXPECT_LE(ran, 2u) << "the stop waited behind the flood's texts";
    const uint64_t atStop = flood.sent();
    ASSERT_TRUE(flood.waitSent(atStop + 1000)) << "the flood goes on after the stop";
    flood.stop();
    const std::vector<std::string> written = board->writes();
    EXPECT_LE(quorvin::platform::pumpMainQueue(), 1u) << "the flood left work on the main queue";
    EXPECT_EQ(board->writes(), written) << "written after the connection ended";
}

TEST_F(ViewerClipboard, TextParkedWhileTheChannelIsClosedIsFlushedWhenItOpens) {
    startWatch();
    channelOpen = false;
    board->copyText("first");
    ASSERT_TRUE(advanceUntil([&] { return sync.texts().parked == "first"; }));
    board->copyText("second");
    // Only the newest parked text survives.
    ASSERT_TRUE(advanceUntil([&] { return sync.texts().parked == "second"; }));
    EXPECT_TRUE(sync.texts().parkedPending);
    EXPECT_EQ(sent.size(), 0u);

    channelOpen = true;
    channelOpened();
    EXPECT_EQ(sent.events(), (std::vector<std::string>{stateOf(true), syncOf("second")}));
    EXPECT_EQ(sync.texts().lastSent, "second");
    EXPECT_FALSE(sync.texts().parkedPending);
    // Sent: copying it again sends nothing.
    ASSERT_TRUE(copyAndRead("second"));
    ASSERT_TRUE(copyAndRead("third"));
    ASSERT_TRUE(sentNow("third"));
    EXPECT_EQ(sent.count(syncOf("second")), 1u);
}

TEST_F(ViewerClipboard, NothingIsReadWhileTheInputChannelIsClosed) {
    startWatch();
    inputOpen = false;
    const size_t reads = board->reads();
    board->copyText("while away");
    for (int i = 0; i < 5; ++i) clock->advanceMs(500);
    EXPECT_EQ(board->reads(), reads);
    inputOpen = true;
    ASSERT_TRUE(sentNow("while away")) << "the change is seen at the next poll that can send";
}

TEST_F(ViewerClipboard, TheSwitchForgetsTheExchangedTextsAndTellsTheHost) {
    startWatch();
    ASSERT_TRUE(copyAndRead("again"));
    ASSERT_TRUE(sentNow("again"));

    sync.toggle(false);
    EXPECT_FALSE(sync.watchRunning());
    EXPECT_FALSE(sync.watchThreadJoinable());
    // Sync off: the host's text is not applied.
    sync.receive({{"type", "clipboard-sync"}, {"content", "ignored"}});
    quorvin::platform::pumpMainQueue();
    EXPECT_TRUE(board->writes().empty());

    const size_t queries = board->countQueries();
    sync.toggle(true);
    ASSERT_TRUE(pumpUntil([&] { return board->countQueries() > queries; }));
    ASSERT_TRUE(copyAndRead("again"));
    ASSERT_TRUE(advanceUntil([&] { return sent.count(syncOf("again")) == 2; })) << "forgotten, so sent anew";
    EXPECT_EQ(sent.events(), (std::vector<std::string>{syncOf("again"), stateOf(false), stateOf(true), syncOf("again")}));
}

TEST_F(ViewerClipboard, TextThatIsNotUtf8TravelsWithReplacementCharacters) {
    startWatch();
    ASSERT_TRUE(copyAndRead(std::string("caf\xe9 ok")));
    ASSERT_TRUE(sentNow("caf\xef\xbf\xbd ok"));
}

// ---- a real host and viewer ------------------------------------------------------------------

namespace {

// How often `line` appears in the log since its mark.
size_t logLinesSinceMark(const std::string& line) {
    const std::string log = ProcessLog::get().sinceMark();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

// A host and a viewer on 127.0.0.1 through a local server, approved and streaming, each with a
// clipboard of its own; `exchange` runs once both watchers run and the host knows the viewer
// syncs.
void withConnectedPair(const std::function<void(ScriptedClipboard& hostBoard, ScriptedClipboard& viewerBoard)>& exchange) {
    ViewerFolders folders;
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    auto displays = std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    displays->set({quorvin::platform::headless::makeDisplay(1, 1920, 1080, true)});
    quorvin::platform::installDisplayInventory(displays);
    auto screen = std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    quorvin::platform::headless::SyntheticScreen::Script script;
    script.manual = true;  // the session streams; no frame is needed
    screen->setScript(script);
    quorvin::platform::installScreenSource(screen);
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start());
    auto hostBoard = std::make_shared<ScriptedClipboard>();
    auto viewerBoard = std::make_shared<ScriptedClipboard>();
    {
        quorvin::test::HostSide host(server.url(), "clipboard-e2e-host");
        HostControllerTestPeer::capture(*host.host).stun.host.clear();
        HostControllerTestPeer::clipboard(*host.host).setBackend(hostBoard);
        const std::string code = host.waitCode();
        ASSERT_EQ(code.size(), 9u);

        ViewerHarness h;
        auto& v = *h.viewer;
        ViewerControllerTestPeer::clipboard(v).setBackend(viewerBoard);
        h.connect(server.url(), code, "Vera");
        const std::string rid = host.waitRequestId();
        ASSERT_FALSE(rid.empty());
        quorvin::SessionPermissions permissions;
        permissions.audio = false;
        permissions.video = false;
        host.host->approveConnection(rid, permissions);
        ASSERT_TRUE(h.waitEvent("status:Connected"));
        // Both watchers run (the viewer's starts with the media route) and the host knows the
        // viewer syncs.
        ASSERT_TRUE(pumpUntil([&] {
            bool known = false;
            {
                quorvin::host::SessionTable& table = HostControllerTestPeer::sessions(*host.host);
                std::lock_guard<std::recursive_mutex> lock(table.mutex);
                auto it = table.byId.find(rid);
                known = it != table.byId.end() && it->second->clipboardStateKnown && it->second->streaming.load();
            }
            return known && hostBoard->countQueries() > 0 && viewerBoard->countQueries() > 0;
        }));
        exchange(*hostBoard, *viewerBoard);
        v.disconnect();
    }
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
    DataChannelManager::overrideIceConfiguration(std::nullopt);
}

}  // namespace

TEST(ClipboardEndToEnd, TextCopiedOnTheHostReachesTheViewerAndBackOnceEach) {
    withConnectedPair([](ScriptedClipboard& hostBoard, ScriptedClipboard& viewerBoard) {
        hostBoard.copyText("copied on the host");
        ASSERT_TRUE(pumpUntil([&] { return !viewerBoard.writes().empty(); }));
        EXPECT_EQ(viewerBoard.writes(), std::vector<std::string>{"copied on the host"});
        // The viewer's watch has looked at what it was given (and kept it to itself).
        ASSERT_TRUE(pumpUntil([&] { return viewerBoard.reads() > 0; }));

        viewerBoard.copyText("copied on the viewer");
        ASSERT_TRUE(pumpUntil([&] { return !hostBoard.writes().empty(); }));
        // Anything the viewer had sent back would have arrived first on the ordered channel.
        EXPECT_EQ(hostBoard.writes(), std::vector<std::string>{"copied on the viewer"});
        ASSERT_TRUE(pumpUntil([&] { return hostBoard.reads() > 0; }));

        hostBoard.copyText("the host's last");
        ASSERT_TRUE(pumpUntil([&] { return viewerBoard.writes().size() >= 2; }));
        EXPECT_EQ(viewerBoard.writes(), (std::vector<std::string>{"copied on the host", "the host's last"}))
            << "the viewer's text did not come back";
        EXPECT_EQ(hostBoard.writes(), std::vector<std::string>{"copied on the viewer"});
    });
}

// Texts up to the 128 KiB both ends accept arrive whole either way, also where JSON escaping
// takes them past what one channel message carries; a longer one is refused once at the sender
// with a log line, and what is copied next still goes.
TEST(ClipboardEndToEnd, TextsUpToTheLimitArriveWholeBothWaysAndALongerOneIsRefusedOnce) {
    (void)ProcessLog::get();
    withConnectedPair([](ScriptedClipboard& hostBoard, ScriptedClipboard& viewerBoard) {
        struct Case {
            const char* what;
            std::string text;
        };
        const Case cases[] = {
            {"60 KiB", std::string(60 * 1024, 'a')},
            {"100 KiB", std::string(100 * 1024, 'b')},
            {"128 KiB", std::string(kLimit, 'c')},
            {"40 KiB of quotes, 80 KiB as JSON", std::string(40 * 1024, '"')},
        };
        size_t toViewer = 0, toHost = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The host's watch, then the viewer's, copy a text of this size (one letter apart,
            // so neither is taken for the other's coming back).
            hostBoard.copyText(c.text);
            ASSERT_TRUE(pumpUntil([&] { return viewerBoard.writes().size() > toViewer; }));
            ++toViewer;
            EXPECT_EQ(viewerBoard.writes().back().size(), c.text.size());
            EXPECT_TRUE(viewerBoard.writes().back() == c.text);
            std::string back = c.text;
            back[0] = '!';
            viewerBoard.copyText(back);
            ASSERT_TRUE(pumpUntil([&] { return hostBoard.writes().size() > toHost; }));
            ++toHost;
            EXPECT_EQ(hostBoard.writes().back().size(), back.size());
            EXPECT_TRUE(hostBoard.writes().back() == back);
        }

        ProcessLog::get().mark();
        const size_t viewerReads = viewerBoard.reads(), hostReads = hostBoard.reads();
        viewerBoard.copyText(std::string(kLimit + 1, 'v'));
        hostBoard.copyText(std::string(kLimit + 1, 'h'));
        ASSERT_TRUE(pumpUntil([&] { return viewerBoard.reads() > viewerReads && hostBoard.reads() > hostReads; }));
        ASSERT_TRUE(pumpUntil([&] {
            return logLinesSinceMark("Clipboard send skipped — oversize") == 1 &&
                   logLinesSinceMark("Host clipboard broadcast skipped — oversize") == 1;
        }));
        hostBoard.copyText("after the long ones");
        ASSERT_TRUE(pumpUntil([&] { return viewerBoard.writes().size() > toViewer; }));
        EXPECT_EQ(viewerBoard.writes().back(), "after the long ones");
        EXPECT_EQ(hostBoard.writes().size(), toHost) << "the viewer's long text never arrived";
        EXPECT_EQ(logLinesSinceMark("Clipboard send skipped — oversize"), 1u);
        EXPECT_EQ(logLinesSinceMark("Host clipboard broadcast skipped — oversize"), 1u);
        EXPECT_EQ(logLinesSinceMark("re-deferred"), 0u);
    });
}
