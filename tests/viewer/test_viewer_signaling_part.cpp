// The viewer's signaling part on its own, with recording hooks in place of the controller: which
// hook each server message reaches, how the peer connection's being up turns the server's end
// notices and its lost connection into nothing, and that an ended lifeline or a stopped client
// leaves every handler silent.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/test_datachannel_support.h"
#include "viewer/viewer_signaling.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::kNowhereUrl;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::viewer::Lifeline;

namespace {

class SignalingPart : public ::testing::Test {
protected:
    SignalingPart() {
        quorvin::viewer::ViewerSignaling::Hooks hooks;
        // Also asked on the client's own threads while it resumes.
        hooks.peerConnectionUp = [this] { return peerUp.load(); };
        hooks.sessionEnded = [this](const char* reason) { rec.add(std::string("ended:") + reason); };
        hooks.status = [this](const std::string& text) { rec.add("status:" + text); };
        hooks.error = [this](const std::string& text) { rec.add("error:" + text); };
        hooks.hostIdentity = [this](const std::string& name, const std::string&) { rec.add("identity:" + name); };
        hooks.passwordPromptSlot = [this] { return std::function<void()>([this] { rec.add("prompt"); }); };
        hooks.passwordFailedSlot = [] { return std::function<void()>(); };
        hooks.offer = [this](const json& m) { rec.add("offer:" + m.value("sdp", "")); };
        hooks.iceCandidate = [this](const json&) { rec.add("ice-candidate"); };
        hooks.relayOffer = [this](const json&) { rec.add("relay-offer"); };
        signaling = std::make_unique<quorvin::viewer::ViewerSignaling>(std::move(hooks), alive);
        signaling->setIdentity({"123456789", "Vera", "AV", "111222333"});
        signaling->start(kNowhereUrl, "", 0);
    }
    ~SignalingPart() override {
        signaling->stop();
        alive->end();
    }

    // What one message reached, in order.
    std::vector<std::string> reachedBy(const json& message) {
        const size_t before = rec.size();
        EXPECT_TRUE(signaling->receiveForTesting(message.dump()));
        const auto events = rec.events();
        return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
    }

    ViewerFolders folders;
    Recorder rec;
    std::atomic<bool> peerUp{false};
    std::shared_ptr<Lifeline> alive = std::make_shared<Lifeline>();
    std::unique_ptr<quorvin::viewer::ViewerSignaling> signaling;
};

}  // namespace

TEST_F(SignalingPart, EachMessageReachesItsHookAndAnUpPeerConnectionOutlivesTheServer) {
    using Events = std::vector<std::string>;
    struct Case {
        json message;
        Events whileConnecting;
        Events withPeerUp;
    };
    const std::vector<Case> cases = {
        // The server refuses to resume the signaling session: the client turns this into its
        // "reconnect-failed".
        {{{"type", "error"}, {"reason", "session-not-found"}, {"sessionExpired", true}}, {"ended:reconnect-failed"}, {}},
        {{{"type", "session-expired"}}, {"ended:session-expired"}, {}},
        {{{"type", "error"}, {"reason", "room-full"}}, {"error:room-full"}, {}},
        // The host's own end, and what belongs to the peer connection and the relay, pass on
        // whether or not the peer connection is up.
        {{{"type", "peer-disconnected"}}, {"ended:peer-disconnected"}, {"ended:peer-disconnected"}},
        {{{"type", "offer"}, {"sdp", "v=0"}}, {"offer:v=0"}, {"offer:v=0"}},
        {{{"type", "ice-candidate"}, {"candidate", {{"candidate", "c"}}}}, {"ice-candidate"}, {"ice-candidate"}},
        {{{"type", "udp-relay-offer"}, {"allocationId", "a"}}, {"relay-offer"}, {"relay-offer"}},
        {{{"type", "password-required"}}, {"prompt"}, {"prompt"}},
        {{{"type", "password-rejected"}}, {"error:Access denied — wrong password"},
         {"error:Access denied — wrong password"}},
    };
    for (const bool up : {false, true}) {
        peerUp = up;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.message.dump() + (up ? " with the peer connection up" : " while connecting"));
            EXPECT_EQ(reachedBy(c.message), up ? c.withPeerUp : c.whileConnecting);
        }
    }
}

TEST_F(SignalingPart, AnEndedLifelineOrAStoppedClientLeavesEveryHandlerSilent) {
    alive->end();
    for (const char* type : {"room-joined", "reconnect-failed", "peer-disconnected", "offer", "error"}) {
        EXPECT_TRUE(reachedBy({{"type", type}}).empty()) << type;
    }
    EXPECT_TRUE(signaling->hasClient());
    EXPECT_TRUE(signaling->stop());
    EXPECT_FALSE(signaling->stop()) << "nothing left to stop";
    EXPECT_FALSE(signaling->hasClient());
    EXPECT_FALSE(signaling->receiveForTesting(json{{"type", "offer"}, {"sdp", "v=0"}}.dump()));
    EXPECT_FALSE(signaling->sendPasswordAttempt("hash"));
    EXPECT_EQ(rec.size(), 0u);
}

// A server repeating the host's approval 20,000 times: each request is re-joined for once, on
// the signaling client's own thread (here the test's, which hands the messages in), so no
// approval starts a thread; the newest request is the last re-joined, and the host's identity
// reaches the window once per change.
TEST_F(SignalingPart, ApprovalsRejoinOncePerRequestOnTheSignalingThread) {
    constexpr int kApprovals = 20'000;
    const auto approval = [](const std::string& id, const char* host) {
        return json{{"type", "connection-approved"}, {"requestId", id}, {"hostName", host}};
    };
    for (int i = 0; i < kApprovals; ++i) ASSERT_TRUE(signaling->receiveForTesting(approval("r1", "Office").dump()));
    auto counts = signaling->rejoins();
    EXPECT_EQ(counts.sent, 1u);
    EXPECT_EQ(counts.repeated, static_cast<uint64_t>(kApprovals - 1));
    EXPECT_EQ(rec.count("status:Approved — joining..."), 1u);
    EXPECT_EQ(rec.count("identity:Office"), 1u);

    // Newer requests, each repeated: one re-join each, in order; a renamed host is news.
    for (const auto& [id, host] : std::vector<std::pair<std::string, const char*>>{
             {"r2", "Office"}, {"r3", "Office"}, {"r3", "Lab"}, {"r4", "Lab"}}) {
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(signaling->receiveForTesting(approval(id, host).dump()));
    }
    counts = signaling->rejoins();
    EXPECT_EQ(counts.sent, 4u) << "r1 to r4";
    EXPECT_EQ(rec.count("status:Approved — joining..."), 4u);
    EXPECT_EQ(rec.count("identity:Office"), 1u);
    EXPECT_EQ(rec.count("identity:Lab"), 1u) << "told as it changed, though its request was re-joined already";
    // A new connection re-joins for its own approval even under an old request id.
    signaling->resetConnection();
    ASSERT_TRUE(signaling->receiveForTesting(approval("r4", "Lab").dump()));
    EXPECT_EQ(signaling->rejoins().sent, 5u);
    EXPECT_EQ(rec.count("identity:Lab"), 2u);
}
