// Two DataChannelManagers in one process, host offering and viewer answering, over loopback
// with SDP and candidates relayed directly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <memory>
#include <thread>

#include "support/loopback_udp.h"
#include "support/process_log.h"
#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "base/switches.h"
#include "signaling/clipboard_pieces.h"
#include "signaling/datachannel_manager.h"
#include "test_datachannel_support.h"

using quorvin::test::opensOf;
using quorvin::test::recordAll;
using quorvin::test::Recorder;
using quorvin::test::Relay;
using json = nlohmann::json;
using quorvin::switches::ScopedSwitchOverride;

namespace {

const std::vector<std::string> kOpenOrder = {"input-open",           "encoded-video-open", "file-transfer-open",
                                             "control-recovery-open", "cursor-shape-open", "clipboard-open"};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new quorvin::test::LoopbackIceEnvironment);

// A host and a viewer manager with signaling replaced by one relay thread.
struct Session {
    Recorder rec;
    std::unique_ptr<DataChannelManager> host = std::make_unique<DataChannelManager>(true);
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::atomic<int> offers{0};

    explicit Session(bool forgeAnswerFingerprint = false) {
        recordAll(*host, "host", rec);
        recordAll(*viewer, "viewer", rec);
        host->onLocalSdp = [this](const std::string& sdp) {
            offers.fetch_add(1);
            relay->post([this, sdp] { viewer->handleOffer(sdp); });
        };
        viewer->onLocalSdp = [this, forgeAnswerFingerprint](const std::string& sdp) {
            std::string forwarded = forgeAnswerFingerprint ? quorvin::test::forgeFingerprint(sdp) : sdp;
            relay->post([this, forwarded] { host->handleAnswer(forwarded); });
        };
        host->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                viewer->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
        viewer->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                host->addIceCandidate(j["candidate"], j["sdpMid"]);
            });
        };
    }
    void start() {
        viewer->init();
        host->init();
    }
    bool waitAllOpen() {
        bool ok = rec.waitFor([](const std::vector<std::string>& ev) {
            return opensOf(ev, "host").size() >= 6 && opensOf(ev, "viewer").size() >= 6;
        });
        if (!ok)
            for (const auto& e : rec.events()) ADD_FAILURE() << "event: " << e;
        return ok;
    }
    ~Session() {
        host->close();
        viewer->close();
        relay->stop();
    }
};

}  // namespace

TEST(DataChannelManagerSession, SixChannelsOpenInOrderOnBothSidesFromOneOffer) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    auto events = s.rec.events();
    EXPECT_EQ(opensOf(events, "host"), kOpenOrder);
    // The answering side hears each channel once, in the order the engine delivers the
    // in-band opens, which it does not keep.
    auto viewerOpens = opensOf(events, "viewer");
    std::sort(viewerOpens.begin(), viewerOpens.end());
    auto expected = kOpenOrder;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(viewerOpens, expected);
    EXPECT_EQ(s.offers.load(), 1);
    ASSERT_TRUE(s.rec.waitForEvent("host:state:connected"));
    EXPECT_TRUE(s.host->isConnected());
    EXPECT_TRUE(s.host->isCursorShapeChannelOpen());

    // Both ends of the selected pair are loopback; the port is what follows the last colon.
    std::string remote = s.host->remoteAddress();
    ASSERT_FALSE(remote.empty());
    auto colon = remote.rfind(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(remote.substr(0, colon), "127.0.0.1");
    EXPECT_GT(std::stoi(remote.substr(colon + 1)), 0);
    EXPECT_EQ(s.viewer->localAddress(), remote);
}

TEST(DataChannelManagerSession, EverySendReachesTheSlotOfItsChannelInBothDirections) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    const std::vector<std::byte> chunk(16384, std::byte{7});
    const json m = {{"type", "t"}, {"text", "çğş"}};  // beyond ASCII travels as UTF-8

    struct Case {
        std::function<void(DataChannelManager&)> send;
        std::string expected;  // event suffix on the receiving side
    };
    const std::vector<Case> cases = {
        {[&](DataChannelManager& d) { d.sendMessage(m); }, "input-msg:" + m.dump()},
        {[&](DataChannelManager& d) { d.sendInputEvent(m); }, "input-msg:" + m.dump()},
        {[&](DataChannelManager& d) { d.sendControlMessage(m); }, "control-msg:" + m.dump()},
        {[&](DataChannelManager& d) { EXPECT_TRUE(d.sendClipboardMessage(m)); }, "clipboard-msg:" + m.dump()},
        {[&](DataChannelManager& d) { d.sendFileMessage(m); }, "file-msg:" + m.dump()},
        {[&](DataChannelManager& d) { d.sendFileData(chunk.data(), chunk.size()); }, "file-data:16384"},
        {[&](DataChannelManager& d) { EXPECT_TRUE(d.sendCursorShapeMessage(m)); }, "cursor-msg:" + m.dump()},
        {[&](DataChannelManager& d) { EXPECT_TRUE(d.sendCursorShapeData(chunk.data(), 100)); }, "cursor-data:100"},
        {[&](DataChannelManager& d) { d.sendVideoData(chunk.data(), 10); }, "video-data:10"},
    };
    for (const auto& [from, to] : {std::pair{"host", "viewer"}, std::pair{"viewer", "host"}}) {
        DataChannelManager& sender = std::string(from) == "host" ? *s.host : *s.viewer;
        for (const auto& c : cases) {
            std::string event = std::string(to) + ":" + c.expected;
            size_t before = s.rec.count(event);
            size_t total = s.rec.size();
            c.send(sender);
            ASSERT_TRUE(s.rec.waitForEvent(event, before + 1)) << from << " -> " << event;
            // Exactly one delivery, and nowhere else.
            EXPECT_EQ(s.rec.size(), total + 1) << event;
        }
    }
}

namespace {

// A STUN server on 127.0.0.1 that answers every Binding Request with the sender's address and
// counts the requests, so a test sees whom ICE asked.
class CountingStunServer {
public:
    CountingStunServer() {
        fd_ = quorvin::test::openLoopbackSocket(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingStunServer() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void run() {
        while (running_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t in[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A Binding Request: type 0x0001 and the magic cookie.
            if (n < 20 || in[0] != 0x00 || in[1] != 0x01 || in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 ||
                in[7] != 0x42)
                continue;
            ++requests_;
            std::vector<uint8_t> out = {0x01, 0x01, 0x00, 12};
            out.insert(out.end(), in + 4, in + 20);  // the cookie and the transaction id
            const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            const uint32_t address = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                                   static_cast<uint8_t>(port), static_cast<uint8_t>(address >> 24),
                                   static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                                   static_cast<uint8_t>(address)});
            (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace

// Without the tests' override, as a local deployment runs: the configured STUN server is the one
// asked, and with 127.0.0.1 pinned both ends of the selected pair stay on loopback.
// What the host sends on the reliable channel the moment "input" opens, before that channel
// has opened too, waits for it and arrives there, in order, and nothing of it on the channel
// that may lose it.
TEST(DataChannelManagerSession, ControlMessagesSentBeforeTheControlChannelOpensWaitForIt) {
    Session s;
    const auto recordOpen = s.host->onInputOpen;
    DataChannelManager* host = s.host.get();
    s.host->onInputOpen = [recordOpen, host] {
        if (recordOpen) recordOpen();
        for (int n = 0; n < 5; ++n) host->sendControlMessage({{"type", "state"}, {"n", n}});
    };
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    ASSERT_TRUE(s.rec.waitFor([](const std::vector<std::string>& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                   return e.rfind(R"(viewer:control-msg:{"n":)", 0) == 0;
               }) >= 5;
    }));
    std::vector<std::string> control;
    for (const auto& e : s.rec.events()) {
        EXPECT_EQ(e.rfind(R"(viewer:input-msg:{"n":)", 0), std::string::npos) << e;
        if (e.rfind("viewer:control-msg:", 0) == 0) control.push_back(e);
    }
    ASSERT_GE(control.size(), 5u);
    for (int n = 0; n < 5; ++n) EXPECT_EQ(control[n], "viewer:control-msg:" + json({{"n", n}, {"type", "state"}}).dump());
}

TEST(DataChannelManagerSession, ALocalDeploymentAsksItsOwnStunServerAndStaysOnThePinnedAddress) {
    CountingStunServer stun;
    const std::string server = "127.0.0.1:" + std::to_string(stun.port());
    ScopedSwitchOverride deployment({{"QUORVIN_STUN_SERVER", server.c_str()}, {"QUORVIN_LOCAL_ADDRESSES", "127.0.0.1"}});
    DataChannelManager::overrideIceConfiguration(std::nullopt);
    struct Restore {
        ~Restore() { DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration()); }
    } restore;

    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    ASSERT_TRUE(s.rec.waitForEvent("host:state:connected"));
    const std::string remote = s.host->remoteAddress();
    ASSERT_NE(remote.rfind(':'), std::string::npos) << remote;
    EXPECT_EQ(remote.substr(0, remote.rfind(':')), "127.0.0.1");
    const std::string local = s.host->localAddress();
    ASSERT_NE(local.rfind(':'), std::string::npos) << local;
    EXPECT_EQ(local.substr(0, local.rfind(':')), "127.0.0.1");
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return stun.requests() > 0; }))
        << "ICE never asked the configured STUN server";
}

TEST(DataChannelManagerSession, MessagesAboveTheStackLimitAreRefused) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    std::vector<std::byte> big(65537, std::byte{1});
    EXPECT_FALSE(s.host->sendCursorShapeData(big.data(), big.size()));
    EXPECT_TRUE(s.host->sendCursorShapeData(big.data(), 65536));
    ASSERT_TRUE(s.rec.waitForEvent("viewer:cursor-data:65536"));
    EXPECT_EQ(s.rec.count("viewer:cursor-data:65537"), 0u);
}

// Clipboard texts up to twice the applications' 128 KiB limit arrive whole both ways, however
// much JSON escaping lengthens them; a longer one is refused at the sender, and the channel
// carries on.
TEST(DataChannelManagerSession, LongClipboardTextsArriveWholeInPiecesBothWays) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    std::string accents;
    while (accents.size() < 100 * 1024) accents += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "a";  // é € 😀 a
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"60 KiB, one message", std::string(60 * 1024, 'a')},
        {"100 KiB", std::string(100 * 1024, 'b')},
        {"128 KiB", std::string(128 * 1024, 'c')},
        {"40 KiB of quotes, 80 KiB escaped", std::string(40 * 1024, '"')},
        {"128 KiB of control characters, six times that escaped", std::string(128 * 1024, '\x01')},
        {"100 KiB of multi-byte characters", accents},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json sync{{"type", "clipboard-sync"}, {"content", c.text}};
        ASSERT_TRUE(s.viewer->sendClipboardMessage(sync));
        ASSERT_TRUE(s.rec.waitForEvent("host:clipboard-msg:" + sync.dump()));
        ASSERT_TRUE(s.host->sendClipboardMessage(sync));
        ASSERT_TRUE(s.rec.waitForEvent("viewer:clipboard-msg:" + sync.dump()));
    }
    const json tooLong{{"type", "clipboard-sync"}, {"content", std::string(256 * 1024 + 1, 'z')}};
    EXPECT_FALSE(s.host->sendClipboardMessage(tooLong));
    const json after{{"type", "clipboard-sync"}, {"content", "after"}};
    ASSERT_TRUE(s.host->sendClipboardMessage(after));
    ASSERT_TRUE(s.rec.waitForEvent("viewer:clipboard-msg:" + after.dump()));
    size_t clipboardMessages = 0;
    for (const auto& e : s.rec.events()) clipboardMessages += e.rfind("viewer:clipboard-msg:", 0) == 0;
    EXPECT_EQ(clipboardMessages, std::size(cases) + 1) << "no piece reached the owner on its own";
}

namespace {

using quorvin::test::occurrences;

// A session whose host writes its lines under a budget on a clock of the test's own.
struct BudgetedSession {
    BudgetedSession() {
        s.host->setLogBudget(budget, "s1");
        s.start();
    }
    quorvin::platform::ManualClock clock;
    const quorvin::LogRateLimiter::Budget allowance{5000, 40, 200};
    std::shared_ptr<quorvin::LogRateLimiter> budget =
        std::make_shared<quorvin::LogRateLimiter>(allowance, quorvin::LogRateLimiter::logUnder("WebRTC"), &clock);
    Session s;
};

}  // namespace

TEST(DataChannelManagerSession, APeersClipboardPiecesWriteTheirLinesUnderTheOwnersBudget) {
    // A hostile peer alternates one-piece texts with broken pieces: each text and each refusal
    // would write a line. The owner's budget (on a clock of the test's own) holds them back
    // past its allowance, every text still reaches the owner, and the held-back line says how
    // many were held back.
    quorvin::test::ProcessLog::get().mark();
    BudgetedSession b;
    auto& clock = b.clock;
    const auto& allowance = b.allowance;
    Session& s = b.s;
    ASSERT_TRUE(s.waitAllOpen());
    namespace pieces = quorvin::signaling::clipboard_pieces;
    constexpr uint32_t kTexts = 2000;
    const json broken{{"type", pieces::kPartType}, {"id", 1}, {"index", 1}, {"count", 2}, {"content", "x"}};
    for (uint32_t i = 1; i <= kTexts; ++i) {
        const std::vector<json> parts = pieces::partMessages(i, "text " + std::to_string(i));
        ASSERT_EQ(parts.size(), 1u);
        ASSERT_TRUE(s.viewer->sendClipboardMessage(parts[0]));
        ASSERT_TRUE(s.viewer->sendClipboardMessage(broken));
    }
    // The channel is ordered: once the last text is heard, every piece before it was taken.
    const json last = pieces::partMessages(kTexts + 1, "the last")[0];
    ASSERT_TRUE(s.viewer->sendClipboardMessage(last));
    ASSERT_TRUE(s.rec.waitForEvent("host:clipboard-msg:" + json({{"type", "clipboard-sync"}, {"content", "the last"}}).dump()));
    size_t texts = 0;
    for (const auto& e : s.rec.events()) texts += e.rfind("host:clipboard-msg:", 0) == 0;
    EXPECT_EQ(texts, kTexts + 1) << "every text reaches the owner, budget or not";

    const std::string flood = quorvin::test::ProcessLog::get().sinceMark();
    const size_t together = occurrences(flood, "bytes put together from its pieces");
    const size_t refused = occurrences(flood, "Clipboard piece out of order or oversize");
    EXPECT_EQ(together, allowance.linesPerKey) << "the texts' lines pass the budget";
    EXPECT_EQ(refused, allowance.linesPerKey) << "the refusals' lines pass the budget";
    EXPECT_EQ(flood.find("Log lines held back"), std::string::npos) << "reported before the window ended";

    // The window over, the next piece's line comes with the account of what was held back.
    quorvin::test::ProcessLog::get().mark();
    clock.advanceMs(allowance.windowMs);
    ASSERT_TRUE(s.viewer->sendClipboardMessage(pieces::partMessages(kTexts + 2, "after")[0]));
    ASSERT_TRUE(s.rec.waitForEvent("host:clipboard-msg:" + json({{"type", "clipboard-sync"}, {"content", "after"}}).dump()));
    const std::string after = quorvin::test::ProcessLog::get().sinceMark();
    const uint64_t heldTexts = kTexts + 1 - allowance.linesPerKey;
    const uint64_t heldRefusals = kTexts - allowance.linesPerKey;
    const std::string held = "Log lines held back [s1]: " + std::to_string(heldTexts + heldRefusals) + " lines of " +
                             std::to_string(heldTexts + heldRefusals) + " messages in 5000 ms (clipboard-piece-refused=" +
                             std::to_string(heldRefusals) + " clipboard-pieces=" + std::to_string(heldTexts) + ")";
    EXPECT_NE(after.find(held), std::string::npos) << after;
    EXPECT_EQ(occurrences(after, "bytes put together from its pieces"), 1u);
}

TEST(DataChannelManagerSession, APeersUnusableCandidatesWriteTheirLinesUnderTheOwnersBudget) {
    // A peer (through the server) sends nothing but candidates the engine refuses: each one
    // would write a line. The owner's budget holds them back past its allowance and says, once
    // the window is over, how many it held back.
    BudgetedSession b;
    auto& clock = b.clock;
    const auto& allowance = b.allowance;
    Session& s = b.s;
    ASSERT_TRUE(s.waitAllOpen());
    constexpr size_t kCandidates = 500;
    quorvin::test::ProcessLog::get().mark();
    for (size_t i = 0; i < kCandidates; ++i) s.host->addIceCandidate("candidate:garbage " + std::to_string(i), "0");
    const std::string flood = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_EQ(occurrences(flood, "ICE candidate add error"), allowance.linesPerKey);

    quorvin::test::ProcessLog::get().mark();
    clock.advanceMs(allowance.windowMs);
    s.host->addIceCandidate("candidate:garbage after", "0");
    const std::string after = quorvin::test::ProcessLog::get().sinceMark();
    const size_t held = kCandidates - allowance.linesPerKey;
    EXPECT_NE(after.find("Log lines held back [s1]: " + std::to_string(held) + " lines of " + std::to_string(held) +
                         " messages in 5000 ms (ice-candidate-error=" + std::to_string(held) + ")"),
              std::string::npos)
        << after;
    EXPECT_EQ(occurrences(after, "ICE candidate add error"), 1u);
    // The session is none the worse for them.
    s.host->sendControlMessage({{"type", "after-candidates"}});
    EXPECT_TRUE(s.rec.waitForEvent(R"(viewer:control-msg:{"type":"after-candidates"})"));
}

TEST(DataChannelManagerSession, HostCloseIsSeenByTheViewerAndNothingCallsBackAfterClose) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    for (int i = 0; i < 50; ++i) s.viewer->sendMessage({{"type", "burst"}, {"i", i}});
    s.host->close();
    size_t hostEventsAtClose = 0;
    for (const auto& e : s.rec.events()) hostEventsAtClose += e.rfind("host:", 0) == 0;
    EXPECT_FALSE(s.host->isConnected());

    ASSERT_TRUE(s.rec.waitForEvent("viewer:input-closed", 1, std::chrono::seconds(1)));
    for (int i = 0; i < 5; ++i) s.viewer->sendMessage({{"type", "late"}});
    s.viewer->close();
    ASSERT_TRUE(quorvin::test::waitUntil([] { return quorvin::rtc::PeerConnection::liveEngineCount() == 0; }));
    size_t hostEventsNow = 0;
    for (const auto& e : s.rec.events()) hostEventsNow += e.rfind("host:", 0) == 0;
    EXPECT_EQ(hostEventsNow, hostEventsAtClose);
    EXPECT_EQ(s.rec.count("host:input-closed"), 0u);  // its own close does not call back
}

TEST(DataChannelManagerSession, ViewerCloseReturnsAtOnceAndSilencesTheViewer) {
    // What the host hears of this close is covered by
    // APeerThatClosesIsReportedDisconnectedOnTheOtherSide.
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    auto started = std::chrono::steady_clock::now();
    s.viewer->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    size_t viewerEvents = 0;
    for (const auto& e : s.rec.events()) viewerEvents += e.rfind("viewer:", 0) == 0;
    s.host->sendMessage({{"type", "after-close"}});
    s.host->close();
    ASSERT_TRUE(quorvin::test::waitUntil([] { return quorvin::rtc::PeerConnection::liveEngineCount() == 0; }));
    size_t viewerEventsNow = 0;
    for (const auto& e : s.rec.events()) viewerEventsNow += e.rfind("viewer:", 0) == 0;
    EXPECT_EQ(viewerEventsNow, viewerEvents);
}

TEST(DataChannelManagerSession, ACloseRightAfterTheLastMessageIsHeardEveryTime) {
    // The closing side must keep taking in the peer's acknowledgements and resets until its
    // engine has stopped, or a close that follows a message within milliseconds goes unheard
    // and the peer learns of it only when ICE gives up, tens of seconds later.
    //
    // The message itself is not asserted: on a machine loaded by other sessions the engine can
    // still stop with that message sent but not yet acknowledged (it offers no way to ask), and
    // then it is lost; what this checks is the close, which must never be.
    for (int round = 0; round < 20; ++round) {
        Session s;
        s.start();
        ASSERT_TRUE(s.waitAllOpen()) << "round " << round;
        s.host->sendControlMessage({{"type", "last"}});
        s.host->close();
        if (!s.rec.waitForEvent("viewer:input-closed")) {
            std::string all;
            for (const auto& e : s.rec.events()) all += e + "\n";
            FAIL() << "round " << round << "\n" << all;
        }
    }
}

TEST(DataChannelManagerSession, APeerThatClosesIsReportedDisconnectedOnTheOtherSide) {
    for (const bool hostCloses : {true, false}) {
        Session s;
        s.start();
        ASSERT_TRUE(s.waitAllOpen());
        (hostCloses ? s.host : s.viewer)->close();
        const std::string other = hostCloses ? "viewer" : "host";
        EXPECT_TRUE(s.rec.waitForEvent(other + ":state:disconnected")) << other;
    }
}

TEST(DataChannelManagerSession, ForgedAnswerFingerprintOpensNoChannelOnEitherSide) {
    Session s(/*forgeAnswerFingerprint=*/true);
    s.start();
    ASSERT_TRUE(s.rec.waitForEvent("host:state:failed"));
    auto events = s.rec.events();
    EXPECT_TRUE(opensOf(events, "host").empty());
    EXPECT_TRUE(opensOf(events, "viewer").empty());
    EXPECT_FALSE(s.host->isConnected());
}

TEST(DataChannelManagerLifecycle, CloseBeforeInitAndTwiceStartsNothingAndSendsDoNothing) {
    int enginesBefore = quorvin::rtc::PeerConnection::liveEngineCount();
    for (bool offerer : {true, false}) {
        DataChannelManager m(offerer);
        Recorder rec;
        recordAll(m, "m", rec);
        std::byte b[4] = {};
        auto checkInert = [&] {
            m.sendMessage({{"type", "x"}});
            m.sendControlMessage({{"type", "cursor-state-sync"}});
            m.sendFileMessage({{"type", "x"}});
            m.sendFileData(b, sizeof b);
            m.sendVideoData(b, sizeof b);
            EXPECT_FALSE(m.sendClipboardMessage({{"type", "clipboard-sync"}}));
            EXPECT_FALSE(m.sendCursorShapeMessage({{"type", "cursor-shape-begin"}}));
            EXPECT_FALSE(m.sendCursorShapeData(b, sizeof b));
            EXPECT_EQ(m.fileBufferedAmount(), 0u);
            EXPECT_EQ(m.videoBufferedAmount(), 0u);
            EXPECT_EQ(m.clipboardBufferedAmount(), 0u);
            EXPECT_EQ(m.cursorShapeBufferedAmount(), 0u);
            EXPECT_FALSE(m.isCursorShapeChannelOpen());
            EXPECT_FALSE(m.isConnected());
            EXPECT_EQ(m.remoteAddress(), "");
            EXPECT_EQ(m.localAddress(), "");
            EXPECT_EQ(m.handleOffer("v=0"), "");
            m.addIceCandidate("a=candidate:1 1 UDP 1 127.0.0.1 9 typ host", "application0");
        };
        checkInert();
        m.close();
        m.close();
        checkInert();
        EXPECT_EQ(rec.size(), 0u);
    }
    EXPECT_EQ(quorvin::rtc::PeerConnection::liveEngineCount(), enginesBefore);
}

TEST(DataChannelManagerLifecycle, SendsAfterCloseOfAnOpenSessionDoNothing) {
    Session s;
    s.start();
    ASSERT_TRUE(s.waitAllOpen());
    s.host->close();
    s.host->close();
    std::byte b[4] = {};
    EXPECT_FALSE(s.host->sendClipboardMessage({{"type", "clipboard-sync"}}));
    EXPECT_FALSE(s.host->sendCursorShapeData(b, sizeof b));
    EXPECT_EQ(s.host->fileBufferedAmount(), 0u);
    EXPECT_EQ(s.host->remoteAddress(), "");
}

TEST(DataChannelManagerStatic, StripBandwidthFromSdp) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"bandwidth lines go, others stay, LF becomes CRLF",
         "v=0\nb=AS:500\nb=TIAS:1000\nb=CT:20\nb=X-foo:1\nm=application\n",
         "v=0\r\nb=X-foo:1\r\nm=application\r\n"},
        {"prefix match drops b=ASX", "b=ASX:1\r\na=x\r\n", "a=x\r\n"},
        {"case-sensitive", "b=as:1\nB=AS:1\n", "b=as:1\r\nB=AS:1\r\n"},
        {"empty lines stay", "a\n\n\nb\n", "a\r\n\r\n\r\nb\r\n"},
        {"last line without end gets CRLF", "v=0", "v=0\r\n"},
        {"one CR removed per line", "a\r\r\nb\r\n", "a\r\r\nb\r\n"},
        {"empty input", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DataChannelManager::stripBandwidthFromSdp(c.in), c.out) << c.name;
}

TEST(DataChannelManagerStatic, StateNames) {
    using quorvin::rtc::PeerState;
    EXPECT_EQ(DataChannelManager::stateName(PeerState::New), "new");
    EXPECT_EQ(DataChannelManager::stateName(PeerState::Connecting), "connecting");
    EXPECT_EQ(DataChannelManager::stateName(PeerState::Connected), "connected");
    EXPECT_EQ(DataChannelManager::stateName(PeerState::Disconnected), "disconnected");
    EXPECT_EQ(DataChannelManager::stateName(PeerState::Failed), "failed");
    EXPECT_EQ(DataChannelManager::stateName(PeerState::Closed), "closed");
    EXPECT_EQ(DataChannelManager::stateName(static_cast<PeerState>(9)), "");
}
