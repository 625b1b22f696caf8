// What the controller tells the window along with its events, so the window can say why: the
// reason a connection ended, whichever of its causes came first, and whether a change of the
// remote input's usability was the host's grant or only the host user's brief priority.
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::kNowhereUrl;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

namespace {

class ViewerEndReasons : public ::testing::Test {
protected:
    void SetUp() override {
        h.viewer->updateCallbacks([this](ViewerController::Callbacks& cb) {
            cb.onSessionEnded = [this](const std::string& reason) { h.rec.add("ended:" + reason); };
            cb.onRemoteInputUsable = [this](bool usable, const std::string& cause) {
                h.rec.add("input:" + std::to_string(usable) + ":" + cause);
            };
        });
    }
    // The end notices this controller raised so far.
    std::vector<std::string> ends() const {
        std::vector<std::string> out;
        for (const auto& e : h.rec.events()) {
            if (e.rfind("ended:", 0) == 0) out.push_back(e);
        }
        return out;
    }

    ViewerFolders folders;
    ViewerHarness h;
};

}  // namespace

TEST_F(ViewerEndReasons, TheEndNoticeCarriesTheCauseThatCameFirst) {
    struct Case {
        const char* what;
        std::function<void(ViewerController&)> end;
        const char* reason;
    };
    const Case cases[] = {
        {"server: the host left", [](ViewerController& v) { Peer::receive(v, json{{"type", "peer-disconnected"}}); },
         "peer-disconnected"},
        {"server: session expired", [](ViewerController& v) { Peer::receive(v, json{{"type", "session-expired"}}); },
         "session-expired"},
        {"resumption gave up", [](ViewerController& v) { Peer::receive(v, json{{"type", "reconnect-failed"}}); },
         "reconnect-failed"},
        {"input channel closed", [](ViewerController& v) { Peer::inputChannelClosed(v); }, "datachannel-close"},
        {"peer connection failed", [](ViewerController& v) { Peer::peerState(v, "failed"); }, "webrtc-failed"},
        {"peer connection lost", [](ViewerController& v) { Peer::peerState(v, "disconnected"); },
         "webrtc-disconnected"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        h.connect(kNowhereUrl, "123456789");
        std::thread([&] { c.end(*h.viewer); }).join();
        // A second cause right after changes nothing: the first one is the reason.
        std::thread([&] { Peer::peerState(*h.viewer, "failed"); }).join();
        ASSERT_TRUE(quorvin::test::pumpUntil([&] { return ends().size() > seen; })) << c.what;
        quorvin::platform::pumpMainQueue();
        const auto raised = ends();
        ASSERT_EQ(raised.size(), seen + 1) << c.what;
        EXPECT_EQ(raised.back(), std::string("ended:") + c.reason) << c.what;
        seen = raised.size();
    }
}

TEST_F(ViewerEndReasons, AnInputChangeSaysWhetherItWasTheHostsGrant) {
    h.connect(kNowhereUrl, "123456789");
    Peer::startDispatch(*h.viewer);
    struct Step {
        json message;
        std::string raised;
    };
    const Step steps[] = {
        {{{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}},
         "input:0:host-capabilities"},
        {{{"type", "input-control"}, {"granted", false}}, "input:0:input-revoked"},
        {{{"type", "input-control"}, {"granted", true}}, "input:1:input-granted"},
        {{{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 10000}}, "input:0:host-local-input"},
        // Granted while the host user holds priority: the grant is news, input waits still.
        {{{"type", "input-control"}, {"granted", true}}, "input:0:input-granted"},
        {{{"type", "host-local-input-override"}, {"active", false}}, "input:1:host-local-input"},
        // A grant that is not a flag reads as granted.
        {{{"type", "input-control"}, {"granted", "no"}}, "input:1:input-granted"},
    };
    for (const Step& s : steps) {
        const size_t before = h.rec.count(s.raised);
        Peer::enqueue(*h.viewer, s.message);
        ASSERT_TRUE(h.rec.waitForEvent(s.raised, before + 1)) << s.message.dump();
    }
}
