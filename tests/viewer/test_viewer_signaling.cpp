// The viewer's signaling handlers, fed as if the server had sent each message: the status and
// error texts, the host's identity, the password path (a saved hash once, then the user), the
// server's end-of-connection notices, and the detached re-join racing the controller's end.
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

TEST_F(ViewerSignaling, ThePasswordSendOfTheMainViewNeedsALiveConnection) {
    EXPECT_TRUE(h.viewer->sendPasswordAttempt("typed-hash"));
    h.viewer->disconnect();
    EXPECT_FALSE(h.viewer->sendPasswordAttempt("typed-hash"));
}

// The re-join after "connection-approved" runs on a detached thread that may still be starting
// when the window destroys the controller. Either order must be safe: the thread enters the
// controller's lifeline and uses the signaling client only under its guard, for the same
// connection. Under AddressSanitizer any use of the freed controller or client fails the run.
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
