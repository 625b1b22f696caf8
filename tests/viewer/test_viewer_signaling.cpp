// The viewer's signaling handlers, fed as if the server had sent each message: the status and
// error texts, the host's identity, the password path (a saved hash once, then the user), the
// server's end-of-connection notices, the server's refusals and a long outage once the peer
// connection is up, and the detached re-join racing the controller's end.
#include "base/clock.h"
#include "signaling/signaling_messages.h"
#include "signaling/test_signaling_net.h"
#include "support/process_log.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::kNowhereUrl;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

namespace {

class ViewerSignaling : public ::testing::Test {
protected:
    void SetUp() override { h.connect(kNowhereUrl, "123456789"); }

    // What one message raised on the window, status and error texts and the rest alike.
    std::vector<std::string> raisedBy(const json& message) {
        const size_t before = h.rec.size();
        EXPECT_TRUE(Peer::receive(*h.viewer, message));
        const auto events = h.rec.events();
        return {events.begin() + static_cast<std::ptrdiff_t>(before), events.end()};
    }

    ViewerFolders folders;
    ViewerHarness h;
};

}  // namespace

TEST_F(ViewerSignaling, EachServerMessageRaisesItsText) {
    struct Case {
        json message;
        std::vector<std::string> raised;
    };
    const std::vector<Case> cases = {
        // Without a session id: one would start the client's resumption once its refused
        // socket closes.
        {{{"type", "room-joined"}}, {"status:Waiting for host..."}},
        {{{"type", "waiting-approval"}, {"hostName", "Office"}, {"hostAvatar", "AVATAR"}},
         {"status:Waiting for approval...", "identity:Office|AVATAR"}},
        {{{"type", "waiting-approval"}, {"hostAvatar", "AVATAR"}}, {"status:Waiting for approval...", "identity:|AVATAR"}},
        {{{"type", "waiting-approval"}}, {"status:Waiting for approval..."}},
        {{{"type", "waiting-approval"}, {"hostName", 42}, {"hostAvatar", nullptr}}, {"status:Waiting for approval..."}},
        {{{"type", "connection-approved"}, {"requestId", "r1"}}, {"status:Approved — joining..."}},
        // Let in by the password: the host's name comes with the approval.
        {{{"type", "connection-approved"}, {"requestId", "r2"}, {"hostName", "Office"}},
         {"status:Approved — joining...", "identity:Office|"}},
        {{{"type", "connection-rejected"}}, {"error:Connection rejected"}},
        {{{"type", "error"}, {"reason", "room-not-found"}, {"message", "Room not found"}}, {"error:room-not-found"}},
        {{{"type", "error"}, {"message", "Room not found"}}, {"error:Room not found"}},
        {{{"type", "error"}}, {"error:Unknown error"}},
        // A reason that is not text: the client drops the message before any handler.
        {{{"type", "error"}, {"reason", 7}, {"message", "Room not found"}}, {}},
        {{{"type", "password-rejected"}}, {"password-failed"}},
        {{{"type", "offer"}}, {}},
        {{{"type", "offer"}, {"sdp", 5}}, {}},
        {{{"type", "ice-candidate"}, {"candidate", {{"candidate", "a=candidate:1 1 UDP 1 127.0.0.1 9 typ host"}}}}, {}},
        {{{"type", "something-new"}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raisedBy(c.message), c.raised) << c.message.dump();
    }
    // Candidates before any offer are dropped: no peer connection was created for them.
    EXPECT_EQ(Peer::channels(*h.viewer), nullptr);
    EXPECT_TRUE(Peer::running(*h.viewer)) << "none of these ends the connection";
    EXPECT_FALSE(Peer::disconnectNotified(*h.viewer));
    // The relay offer reaches its handler, which refuses one without its other fields, and an
    // allocation id past 64 bits is a bad id, not an exception on this thread.
    raisedBy({{"type", "udp-relay-offer"}, {"allocationId", 1}});
    raisedBy({{"type", "udp-relay-offer"}, {"allocationId", "99999999999999999999999"}});
    EXPECT_FALSE(Peer::relay(*h.viewer).state().armed);
    EXPECT_TRUE(Peer::running(*h.viewer));
    EXPECT_EQ(Peer::unhandledHostMessageCounts(*h.viewer).count("udp-relay-offer"), 0u);
}

TEST_F(ViewerSignaling, WithoutTheirSlotsRejectionAndPromptBecomeTexts) {
    h.viewer->updateCallbacks([](ViewerController::Callbacks& cb) {
        cb.onPasswordFailed = nullptr;
        cb.onPasswordPrompt = nullptr;
    });
    EXPECT_EQ(raisedBy({{"type", "password-rejected"}}), std::vector<std::string>{"error:Access denied — wrong password"});
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"status:Password required"});
}

TEST_F(ViewerSignaling, ASavedPasswordIsTriedOncePerConnectionThenTheUserIsAsked) {
    h.viewer->setSavedPasswordHash("saved-hash");
    h.connect(kNowhereUrl, "123456789");
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"status:Authenticating..."});
    EXPECT_EQ(raisedBy({{"type", "password-rejected"}}), std::vector<std::string>{"password-failed"});
    // The server asks again: the saved hash was wrong, only the user can do better.
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"prompt"});
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"prompt"});
    // A new connection tries the saved hash again, once.
    h.connect(kNowhereUrl, "123456789");
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"status:Authenticating..."});
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"prompt"});
}

TEST_F(ViewerSignaling, WithoutASavedPasswordTheUserIsAskedAtOnce) {
    EXPECT_EQ(raisedBy({{"type", "password-required"}}), std::vector<std::string>{"prompt"});
}

TEST_F(ViewerSignaling, TheServersEndNoticesEndTheConnectionOnce) {
    for (const char* first : {"peer-disconnected", "session-expired", "reconnect-failed"}) {
        SCOPED_TRACE(first);
        h.connect(kNowhereUrl, "123456789");
        const size_t endedBefore = h.rec.count("ended");
        raisedBy({{"type", first}});
        for (const char* later : {"peer-disconnected", "session-expired", "reconnect-failed"}) raisedBy({{"type", later}});
        ASSERT_TRUE(h.waitEvent("ended", endedBefore + 1));
        quorvin::platform::pumpMainQueue();
        EXPECT_EQ(h.rec.count("ended"), endedBefore + 1);
    }
}

// What ends or warns a viewer still connecting concerns only the signaling once the peer
// connection is up: the server's refusals neither end the session nor show anything; the peer
// connection's own end still ends it, as a lost connection.
TEST_F(ViewerSignaling, WithThePeerConnectionUpTheServersRefusalsEndNothingAndShowNothing) {
    h.viewer->updateCallbacks([this](ViewerController::Callbacks& cb) {
        cb.onSessionEnded = [this](const std::string& reason) { h.rec.add("ended:" + reason); };
    });
    struct Case {
        json message;
        std::vector<std::string> whileConnecting;  // what it does before the peer connection is up
    };
    const std::vector<Case> cases = {
        {{{"type", "error"}, {"reason", "session-not-found"}, {"message", "Session not found"}},
         {"error:session-not-found"}},
        // The client turns this one into its "reconnect-failed".
        {{{"type", "error"}, {"reason", "session-expired"}, {"sessionExpired", true}}, {"ended:reconnect-failed"}},
        {{{"type", "session-expired"}}, {"ended:session-expired"}},
    };
    for (const Case& c : cases) {
        for (const bool peerUp : {false, true}) {
            SCOPED_TRACE(c.message.dump() + (peerUp ? " with the peer connection up" : " while connecting"));
            h.connect(kNowhereUrl, "123456789");
            Peer::dcConnected(*h.viewer) = peerUp;
            const std::vector<std::string> expected = peerUp ? std::vector<std::string>{} : c.whileConnecting;
            const size_t before = h.rec.size();
            ASSERT_TRUE(Peer::receive(*h.viewer, c.message));
            // An end notice lands on the main queue.
            ASSERT_TRUE(pumpUntil([&] { return h.rec.size() >= before + expected.size(); }));
            quorvin::platform::pumpMainQueue();
            const auto events = h.rec.events();
            EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), expected);
            EXPECT_EQ(Peer::disconnectNotified(*h.viewer), !expected.empty() && expected.front().rfind("ended:", 0) == 0);
        }
    }
    // Signaling gone for good, then the peer connection ends: the session ends once, as lost.
    h.connect(kNowhereUrl, "123456789");
    Peer::dcConnected(*h.viewer) = true;
    raisedBy({{"type", "error"}, {"reason", "session-not-found"}, {"sessionExpired", true}});
    EXPECT_FALSE(Peer::disconnectNotified(*h.viewer));
    Peer::peerState(*h.viewer, "disconnected");
    ASSERT_TRUE(h.waitEvent("ended:webrtc-disconnected"));
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.withPrefix("ended:"), (std::vector<std::string>{"reconnect-failed", "session-expired", "webrtc-disconnected"}));
}

// The server goes away after the viewer joined and stays away past the ten attempts of the
// resumption (on the manual clock). A viewer still connecting gives up and ends as before; one
// whose peer connection is up shows nothing, goes on resuming in the background, and ends only
// when its peer connection does.
TEST(ViewerSignalingOutage, AServerAwayPastTheLimitEndsOnlyAViewerStillConnecting) {
    namespace net = quorvin::test::signaling_net;
    ViewerFolders folders;
    auto& log = quorvin::test::ProcessLog::get();
    for (const bool peerUp : {false, true}) {
        SCOPED_TRACE(peerUp ? "peer connection up" : "still connecting");
        quorvin::platform::ScopedManualClock clock;
        net::ScriptedWsServer server;
        ViewerHarness h;
        h.viewer->updateCallbacks([&h](ViewerController::Callbacks& cb) {
            cb.onSessionEnded = [&h](const std::string& reason) { h.rec.add("ended:" + reason); };
        });
        log.mark();
        h.connect(server.url(), "123456789");
        int conn = -1;
        std::string text;
        ASSERT_TRUE(server.next(conn, text, 30000));
        EXPECT_EQ(json::parse(text).value("type", ""), "join-room");
        server.send(conn, R"({"type":"room-joined","sessionId":"V1"})");
        ASSERT_TRUE(h.waitEvent("status:Waiting for host..."));
        Peer::dcConnected(*h.viewer) = peerUp;
        server.stopListening();  // every attempt is refused
        server.drop(conn);

        const int attempts = peerUp ? 13 : 10;
        for (int n = 1; n <= attempts; ++n) {
            // Logged once the attempt's timer is armed.
            const std::string line = "[Viewer] Reconnecting " + std::to_string(n) + "...\n";
            ASSERT_TRUE(pumpUntil([&] { return log.sinceMark().find(line) != std::string::npos; })) << line;
            clock->advanceMs(quorvin::signaling::reconnectDelayMs(n));
        }
        if (!peerUp) {
            ASSERT_TRUE(h.waitEvent("ended:reconnect-failed"));
            EXPECT_EQ(h.rec.count("status:Reconnecting..."), 10u);
            continue;
        }
        ASSERT_TRUE(pumpUntil([&] {
            return log.sinceMark().find("[Viewer] Reconnecting 14...\n") != std::string::npos;
        }));
        quorvin::platform::pumpMainQueue();
        EXPECT_TRUE(h.withPrefix("ended:").empty());
        EXPECT_TRUE(h.withPrefix("error:").empty());
        EXPECT_EQ(h.rec.count("status:Reconnecting..."), 0u) << "the window is told nothing";
        EXPECT_TRUE(Peer::signalingReconnecting(*h.viewer));
        EXPECT_NE(log.sinceMark().find("Signaling lost — the session continues peer to peer"), std::string::npos);

        Peer::peerState(*h.viewer, "disconnected");
        ASSERT_TRUE(h.waitEvent("ended:webrtc-disconnected"));
        quorvin::platform::pumpMainQueue();
        EXPECT_EQ(h.withPrefix("ended:"), std::vector<std::string>{"webrtc-disconnected"});
    }
}

TEST_F(ViewerSignaling, ThePasswordSendOfTheMainViewNeedsALiveConnection) {
    EXPECT_TRUE(h.viewer->sendPasswordAttempt("typed-hash"));
    h.viewer->disconnect();
    EXPECT_FALSE(h.viewer->sendPasswordAttempt("typed-hash"));
}

// The re-join after "connection-approved" runs on the signaling client's thread, which the
// window may destroy the controller right after. Either order must be safe: the handler enters
// the controller's lifeline and re-joins through the client that got the approval, which stop()
// destroys only once its handlers are done. Under AddressSanitizer any use of the freed
// controller or client fails the run.
TEST(ViewerRejoin, ADetachedRejoinRacingTheControllersEndTouchesNothingFreed) {
    ViewerFolders folders;
    for (int round = 0; round < 20; ++round) {
        auto viewer = std::make_unique<ViewerController>();
        ViewerController::ConnectOptions options;
        options.signalingUrl = kNowhereUrl;
        options.roomCode = "123456789";
        viewer->connect(options);
        std::weak_ptr<quorvin::viewer::Lifeline> life = Peer::alive(*viewer);
        ASSERT_TRUE(Peer::receive(*viewer, json{{"type", "connection-approved"}, {"requestId", "r" + std::to_string(round)}}));
        if (round % 2) viewer->disconnect();  // half the rounds: the connection ends before the controller
        viewer.reset();
        // The thread holds the lifeline until it is done.
        ASSERT_TRUE(pumpUntil([&] { return life.expired(); })) << "round " << round;
    }
}
