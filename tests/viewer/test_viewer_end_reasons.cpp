// What the controller tells the window along with its events, so the window can say why: the
// reason a connection ended, whichever of its causes came first, a real host that ends the
// session or quits is told apart from a lost connection, and whether a change of the remote
// input's usability was the host's grant or only the host user's brief priority.
#include <set>

#include "support/server_process.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::HostSide;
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
        // A terminal server error gives up the session, as a failed resumption does.
        {"session given up",
         [](ViewerController& v) {
             Peer::receive(v, json{{"type", "error"}, {"reason", "session-not-found"}, {"sessionExpired", true}});
         },
         "reconnect-failed"},
        {"input channel closed", [](ViewerController& v) { Peer::inputChannelClosed(v); }, "datachannel-close"},
        {"peer connection failed", [](ViewerController& v) { Peer::peerState(v, "failed"); }, "webrtc-failed"},
        {"peer connection lost", [](ViewerController& v) { Peer::peerState(v, "disconnected"); },
         "webrtc-disconnected"},
        // The channels' own verdict, through the controller's wiring of them.
        {"the host takes nothing of what is sent",
         [](ViewerController& v) {
             DataChannelManager channels(false);
             Peer::wireChannels(v, channels);
             channels.onSendStalled("control-recovery");
         },
         "peer-stalled"},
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
        // Revoked and granted again while the host user holds priority: each grant is news,
        // input waits still.
        {{{"type", "input-control"}, {"granted", false}}, "input:0:input-revoked"},
        {{{"type", "input-control"}, {"granted", true}}, "input:0:input-granted"},
        {{{"type", "host-local-input-override"}, {"active", false}}, "input:1:host-local-input"},
        {{{"type", "input-control"}, {"granted", false}}, "input:0:input-revoked"},
        // A grant that is not a flag reads as granted.
        {{{"type", "input-control"}, {"granted", "no"}}, "input:1:input-granted"},
    };
    for (const Step& s : steps) {
        const size_t before = h.rec.count(s.raised);
        Peer::enqueue(*h.viewer, s.message);
        ASSERT_TRUE(h.rec.waitForEvent(s.raised, before + 1)) << s.message.dump();
    }
}

// The reasons that mean the host ended the session on purpose.
const std::set<std::string> kHostEnded = {"ended:peer-closed", "ended:peer-disconnected", "ended:datachannel-close"};

TEST_F(ViewerEndReasons, AHostThatEndsTheSessionOrQuitsIsNotALostConnection) {
    DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start());
    struct Case {
        const char* what;
        std::function<void(HostSide&, const std::string& sessionId)> end;
    };
    const Case cases[] = {
        {"the host user disconnects", [](HostSide& host, const std::string& sid) { host.host->disconnectSession(sid); }},
        {"the host quits", [](HostSide& host, const std::string&) { host.host->stop(); }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        HostSide host(server.url(), "end-reasons-host-" + std::to_string(i));
        const std::string code = host.waitCode();
        ASSERT_EQ(code.size(), 9u);
        const size_t ended = ends().size();
        const size_t connected = h.rec.count("status:Connected");
        h.connect(server.url(), code, "Vera");
        const std::string rid = host.waitRequestId();
        ASSERT_FALSE(rid.empty());
        quorvin::SessionPermissions permissions;
        permissions.audio = false;
        permissions.video = false;
        host.host->approveConnection(rid, permissions);
        ASSERT_TRUE(h.waitEvent("status:Connected", connected + 1));
        const std::string sid = host.waitValue("connected:");
        ASSERT_FALSE(sid.empty());

        c.end(host, sid);
        ASSERT_TRUE(quorvin::test::pumpUntil([&] { return ends().size() > ended; }));
        EXPECT_EQ(kHostEnded.count(ends().back()), 1u) << ends().back();
        h.viewer->disconnect();
    }
    DataChannelManager::overrideIceConfiguration(std::nullopt);
}
