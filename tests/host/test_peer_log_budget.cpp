// The host's one budget of log lines per session, whatever path a viewer's messages take: a
// viewer on a real loopback connection, built by the host's own wiring, floods its clipboard
// channel with one-piece texts, broken pieces, whole texts and control messages. Every message
// is still handled, the log stays bounded, and once the window is over one line says how many
// messages of each kind were held back. The budget's windows run on the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "base/clock.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "signaling/clipboard_pieces.h"
#include "support/process_log.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::platform::headless::ScriptedClipboard;
using quorvin::test::addSession;
using quorvin::test::ProcessLog;
using quorvin::test::withSession;
namespace pieces = quorvin::signaling::clipboard_pieces;

namespace {

using quorvin::test::occurrences;

// The counts by message kind of the first "Log lines held back [group]" line in `log`.
std::map<std::string, uint64_t> heldBack(const std::string& log, const std::string& group) {
    std::map<std::string, uint64_t> counts;
    const std::regex line("Log lines held back \\[" + group + "\\]: [0-9]+ lines of [0-9]+ messages in [0-9]+ ms \\(([^)]*)\\)");
    std::smatch m;
    if (!std::regex_search(log, m, line)) return counts;
    const std::string byKey = m[1];
    const std::regex pair("([a-z-]+)=([0-9]+)");
    for (auto it = std::sregex_iterator(byKey.begin(), byKey.end(), pair); it != std::sregex_iterator(); ++it)
        counts[(*it)[1]] = std::stoull((*it)[2]);
    return counts;
}

class PeerLogBudget : public ::testing::Test {
protected:
    void SetUp() override {
        (void)ProcessLog::get();
        HostControllerTestPeer::clipboard(host).setBackend(board);
    }
    void TearDown() override {
        host.stop();
        quorvin::platform::pumpMainQueue();
    }
    // Waits, running the main queue, until the viewer's text reached the host clipboard: the
    // channel is ordered, so everything sent before it has been handled.
    bool written(const std::string& text) {
        return quorvin::test::eventually([&] {
            quorvin::platform::pumpMainQueue();
            const auto w = board->writes();
            return !w.empty() && w.back() == text;
        });
    }

    quorvin::platform::ScopedManualClock clock;
    std::shared_ptr<ScriptedClipboard> board = std::make_shared<ScriptedClipboard>();
    HostController host;
};

}  // namespace

TEST_F(PeerLogBudget, OneViewersFloodOnEveryPathKeepsTheLogBoundedAndSaysWhatItHeldBack) {
    const std::string sid = "s1";
    quorvin::test::LoopbackChannels loop(
        [&](DataChannelManager& channels) { HostControllerTestPeer::installSessionCallbacks(host, sid, channels); },
        [&] { return HostControllerTestPeer::newSessionChannels(host, sid); });
    ASSERT_TRUE(loop.waitOpen());
    ASSERT_TRUE(loop.waitClipboardOpen());
    addSession(host, sid);
    withSession(host, sid, [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        s.clipboardStateKnown = true;
        s.clipboardEnabled = true;
    });
    ProcessLog::get().mark();

    constexpr uint32_t kRounds = 2000;
    const json broken{{"type", pieces::kPartType}, {"id", 1}, {"index", 1}, {"count", 2}, {"content", "x"}};
    for (uint32_t i = 1; i <= kRounds; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(loop.viewerSendClipboard(pieces::partMessages(i, "pieced " + n)[0]));
        ASSERT_TRUE(loop.viewerSendClipboard(broken));
        ASSERT_TRUE(loop.viewerSendClipboard({{"type", "clipboard-sync"}, {"content", "whole " + n}}));
        ASSERT_TRUE(loop.viewerSendClipboard({{"type", "clipboard-state"}, {"enabled", true}}));
        ASSERT_TRUE(loop.viewerSendClipboard({{"type", "restore-resolution"}}));
    }
    ASSERT_TRUE(loop.viewerSendClipboard({{"type", "clipboard-sync"}, {"content", "the end"}}));
    ASSERT_TRUE(written("the end"));

    const std::string flood = ProcessLog::get().sinceMark();
    const quorvin::LogRateLimiter::Budget budget;
    EXPECT_LT(occurrences(flood, "\n"), 2 * budget.linesPerGroup) << "a viewer's flood fills the host's log";
    EXPECT_GT(occurrences(flood, "bytes put together from its pieces"), 0u);
    EXPECT_GT(occurrences(flood, "Clipboard piece out of order or oversize"), 0u);
    EXPECT_GT(occurrences(flood, "Clipboard received from viewer [s1]"), 0u);
    EXPECT_EQ(flood.find("Log lines held back"), std::string::npos) << "reported before the window ended";

    // The window over, the next message's lines come with the account of what was held back.
    // The clock goes on a second at a time, each second heard from the viewer, as the peer
    // connection's heartbeats expect of a peer that is there.
    ProcessLog::get().mark();
    for (int64_t gone = 0; gone < budget.windowMs; gone += 1000) {
        clock->advanceMs(1000);
        const std::string tick = "tick " + std::to_string(gone);
        ASSERT_TRUE(loop.viewerSendClipboard({{"type", "clipboard-sync"}, {"content", tick}}));
        ASSERT_TRUE(written(tick));
    }
    ASSERT_TRUE(loop.viewerSendClipboard(pieces::partMessages(kRounds + 1, "after")[0]));
    ASSERT_TRUE(written("after"));
    const std::string after = ProcessLog::get().sinceMark();
    const auto held = heldBack(after, sid);
    ASSERT_FALSE(held.empty()) << after;
    const auto of = [&](const std::string& kind) { return held.count(kind) ? held.at(kind) : 0; };
    // Each kind spent at most its share; the rest of its messages are counted.
    const uint64_t floor = kRounds - budget.linesPerKey;
    EXPECT_GE(of("clipboard-pieces"), floor) << after;
    EXPECT_GE(of("clipboard-piece-refused"), floor) << after;
    EXPECT_GE(of("clipboard-state"), floor) << after;
    EXPECT_GE(of("restore-resolution"), floor) << after;
    EXPECT_GE(of("clipboard-sync"), 2 * kRounds + 1 - budget.linesPerKey) << "pieced and whole texts alike";
    EXPECT_EQ(occurrences(after, "bytes put together from its pieces"), 1u) << "a fresh window writes again";
}
