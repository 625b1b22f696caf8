// What one end of a session holds for a peer that does not take what it is sent: a bare
// offering peer connection that stops reading (nothing it receives is read or acknowledged,
// while it still sends) facing an answering manager that floods it with replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "signaling/datachannel_manager.h"
#include "support/process_log.h"
#include "test_datachannel_support.h"

namespace rtc = quorvin::rtc;
using json = nlohmann::json;
using quorvin::test::recordAll;
using quorvin::test::Recorder;
using quorvin::test::Relay;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new quorvin::test::LoopbackIceEnvironment);

// A raw offering peer with "input" and "control-recovery", and the viewer's manager answering
// it. The raw peer never speaks the heartbeat, so no silence rule of the manager applies: what
// happens is the sending bounds' doing alone.
struct UnreadingPeer {
    Recorder rec;
    Recorder stalls;
    std::unique_ptr<DataChannelManager> viewer = std::make_unique<DataChannelManager>(false);
    std::shared_ptr<rtc::PeerConnection> raw = std::make_shared<rtc::PeerConnection>(quorvin::test::loopbackConfiguration());
    std::unique_ptr<Relay> relay = std::make_unique<Relay>();
    std::shared_ptr<rtc::DataChannel> input;
    std::shared_ptr<rtc::DataChannel> control;
    std::shared_ptr<rtc::DataChannel> cursor;
    std::mutex pongsMutex;
    std::vector<int> pongs;  // the "seq" of each pong the raw peer took, in order

    UnreadingPeer() {
        recordAll(*viewer, "viewer", rec);
        viewer->onSendStalled = [this](const std::string& label) { stalls.add(label); };
        raw->onLocalDescription([this](rtc::Description d) {
            const std::string sdp = d.sdp();
            relay->post([this, sdp] { viewer->handleOffer(sdp); });
        });
        raw->onLocalCandidate([this](rtc::Candidate c) {
            relay->post([this, c] { viewer->addIceCandidate(c.candidate(), c.mid()); });
        });
        viewer->onLocalSdp = [this](const std::string& sdp) {
            relay->post([this, sdp] { raw->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer)); });
        };
        viewer->onLocalIceCandidate = [this](const std::string& text) {
            relay->post([this, text] {
                auto j = json::parse(text);
                raw->addRemoteCandidate(rtc::Candidate(j["candidate"], j["sdpMid"]));
            });
        };
        viewer->init();
        input = raw->createDataChannel("input");
        control = raw->createDataChannel("control-recovery");
        cursor = raw->createDataChannel("cursor-shape");
        input->onOpen([this] { rec.add("raw:open:input"); });
        control->onOpen([this] { rec.add("raw:open:control"); });
        control->onMessage([this](rtc::message_variant m) {
            const auto* text = std::get_if<std::string>(&m);
            if (!text) return;
            const json message = json::parse(*text, nullptr, false);
            if (!message.is_object() || message.value("type", "") != "rtt-pong") return;
            {
                std::lock_guard<std::mutex> lock(pongsMutex);
                pongs.push_back(message.value("seq", -1));
            }
            rec.add("raw:pong:" + std::to_string(message.value("seq", -1)));
        });
    }
    bool open() {
        return rec.waitForEvent("viewer:control-recovery-open") && rec.waitForEvent("viewer:input-open") &&
               rec.waitForEvent("viewer:cursor-shape-open") &&
               rec.waitForEvent("raw:open:control") && rec.waitForEvent("raw:open:input");
    }
    std::vector<int> pongsTaken() {
        std::lock_guard<std::mutex> lock(pongsMutex);
        return pongs;
    }
    ~UnreadingPeer() {
        viewer->close();
        raw->close();
        relay->stop();
    }
};

// A reply as a peer's pings provoke them: each one new, none saying what a later one says.
json pong(int seq) { return {{"type", "rtt-pong"}, {"seq", seq}, {"pad", std::string(16 * 1024, 'p')}}; }

// 32 MB of replies, more than a peer may make this side hold.
constexpr int kFloodReplies = 2000;

// The most that may be unsent at once: the channel's ceiling with the message that crossed
// it, what waits past it, and the heartbeats of the input channel.
constexpr size_t kUnsentBound =
    DataChannelManager::kSendCeilingBytes + DataChannelManager::kMaxWaitingBytes + 2 * 64 * 1024;

// Floods the viewer's control channel; the most the viewer held unsent meanwhile.
size_t flood(UnreadingPeer& p) {
    size_t most = 0;
    for (int seq = 1; seq <= kFloodReplies; ++seq) {
        p.viewer->sendControlMessage(pong(seq));
        most = std::max(most, p.viewer->unsentBytes());
    }
    return most;
}

}  // namespace

TEST(SendBounds, APeerThatStopsReadingHoldsTheSenderUnderItsCeilingAndEndsTheSessionInTime) {
    quorvin::platform::ScopedManualClock clock;
    UnreadingPeer p;
    ASSERT_TRUE(p.open());
    p.raw->dropIncomingForTesting(true);
    const size_t most = flood(p);
    EXPECT_LT(most, kUnsentBound) << "32 MB of replies to a peer that takes none";
    // The flood did fill the channel: the bound held against a full channel, not an empty one.
    EXPECT_GE(most, DataChannelManager::kSendCeilingBytes);

    // Full from the flood on: judged at each tick, and given up once kSendStallMs have passed.
    constexpr int64_t kStallTicks = DataChannelManager::kSendStallMs / DataChannelManager::kHeartbeatIntervalMs;
    quorvin::test::ProcessLog::get().mark();
    for (int64_t n = 1; n < kStallTicks; ++n) {
        clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
        ASSERT_TRUE(quorvin::test::waitUntil([&] { return p.viewer->heartbeatTicksForTesting() >= uint64_t(n); })) << n;
        EXPECT_EQ(p.stalls.size(), 0u) << "after " << n << " ticks";
    }
    clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
    ASSERT_TRUE(p.stalls.waitForEvent("control-recovery"));
    const std::string log = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_NE(log.find("Peer takes nothing on the control-recovery channel"), std::string::npos) << log;
    // Raised once, however long the owner takes to end the session.
    clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return p.viewer->heartbeatTicksForTesting() >= uint64_t(kStallTicks + 1); }));
    EXPECT_EQ(p.stalls.size(), 1u);
    EXPECT_LT(p.viewer->unsentBytes(), kUnsentBound);
}

TEST(SendBounds, APeerThatReadsAgainGetsTheNewestReplyLastAndNoStallIsRaised) {
    quorvin::platform::ScopedManualClock clock;
    UnreadingPeer p;
    ASSERT_TRUE(p.open());
    p.raw->dropIncomingForTesting(true);
    ASSERT_LT(flood(p), kUnsentBound);
    p.raw->dropIncomingForTesting(false);
    // The transport's retransmission timer decides when the thaw is noticed: generously bounded.
    ASSERT_TRUE(p.rec.waitForEvent("raw:pong:" + std::to_string(kFloodReplies), 1, std::chrono::seconds(120)));
    const std::vector<int> taken = p.pongsTaken();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), kFloodReplies);
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end())) << "nothing overtakes what waited";
    EXPECT_LT(taken.size(), size_t(kFloodReplies)) << "what waited past the ceiling was the newest only";
    // Drained, the channel is not stalled however long the session goes on.
    for (int64_t n = 1; n <= DataChannelManager::kSendStallMs / DataChannelManager::kHeartbeatIntervalMs + 1; ++n) {
        clock->advanceMs(DataChannelManager::kHeartbeatIntervalMs);
        ASSERT_TRUE(quorvin::test::waitUntil([&] { return p.viewer->heartbeatTicksForTesting() >= uint64_t(n); }));
    }
    EXPECT_EQ(p.stalls.size(), 0u);
    EXPECT_TRUE(quorvin::test::waitUntil([&] { return p.viewer->unsentBytes() == 0; })) << "nothing left waiting";
}

TEST(SendBounds, PastTheCeilingACursorShapeUnderWayIsFinishedAndANewOneRefused) {
    UnreadingPeer p;
    ASSERT_TRUE(p.open());
    p.raw->dropIncomingForTesting(true);
    DataChannelManager& m = *p.viewer;
    const std::vector<std::byte> piece(16 * 1024, std::byte{7});
    const json chunk = {{"type", "cursor-shape-chunk"}, {"displayIndex", 0}};
    // One run of 3 MB: begun below the ceiling, every piece of it goes, the ceiling crossed or not.
    ASSERT_TRUE(m.sendCursorShapeMessage({{"type", "cursor-shape-begin"}, {"displayIndex", 0}}));
    constexpr int kPieces = 192;
    for (int i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(m.sendCursorShapeMessage(chunk)) << i;
        ASSERT_TRUE(m.sendCursorShapeData(piece.data(), piece.size())) << i;
    }
    ASSERT_GE(m.cursorShapeBufferedAmount(), DataChannelManager::kSendCeilingBytes);
    // The next run is refused from its beginning, and nothing of it slips through after.
    const size_t before = m.cursorShapeBufferedAmount();
    EXPECT_FALSE(m.sendCursorShapeMessage({{"type", "cursor-shape-begin"}, {"displayIndex", 0}}));
    EXPECT_FALSE(m.sendCursorShapeMessage(chunk));
    EXPECT_FALSE(m.sendCursorShapeData(piece.data(), piece.size()));
    EXPECT_LE(m.cursorShapeBufferedAmount(), before);
}
