// The signaling handlers of a joined viewer's peer connection, called as the signaling client
// calls them: which request "peer-joined" connects, the replacement of a connection, and which
// session an "answer" or "ice-candidate" goes to.
#include <gtest/gtest.h>

#include "signaling/test_datachannel_support.h"
#include "support/process_log.h"
#include "support/temp_dir.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::test::addSession;
using quorvin::test::withSession;

class SessionWiringTestPeer {
public:
    static void peerJoined(HostController& c, const json& m) { c.peerWiring.peerJoined(m); }
    static void answer(HostController& c, const json& m) { c.peerWiring.answer(m); }
    static void iceCandidate(HostController& c, const json& m) { c.peerWiring.iceCandidate(m); }
    static std::string routeTarget(HostController& c, const std::string& from) {
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        ViewerSession* s = c.peerWiring.routeTargetLocked(from);
        return s ? s->sessionId : std::string("(none)");
    }
};

namespace {

class SessionWiring : public ::testing::Test {
protected:
    void SetUp() override { DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration()); }
    void TearDown() override {
        host.stop();
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }
    quorvin::host::SessionTable& table() { return HostControllerTestPeer::sessions(host); }
    bool hasChannels(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table().mutex);
        auto it = table().byId.find(id);
        return it != table().byId.end() && it->second->channels != nullptr;
    }
    void setLastApproved(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table().mutex);
        table().lastApprovedRequestId = id;
    }

    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    HostController host;
};

}  // namespace

TEST_F(SessionWiring, PeerJoinedConnectsOnlyApprovedOrSettledRequests) {
    // Neither approved nor settled: nothing.
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}, {"requestId", "stranger"}});
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}});  // empty id, no approval
    EXPECT_EQ(HostControllerTestPeer::sessionCount(host), 0u);

    // Settled by the server's password check: the session comes from the pending details.
    {
        std::lock_guard<std::recursive_mutex> lock(table().mutex);
        table().pendingViewers["settled"] = {"Vera", "111222333", "QVY=", "192.0.2.44"};
        table().pendingPermissions["settled"] = quorvin::SessionPermissions::all();
    }
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}, {"requestId", "settled"}});
    auto s = host.getSession("settled");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->viewerName, "Vera");
    EXPECT_EQ(s->viewerAvatar, "QVY=");
    EXPECT_TRUE(s->trusted);
    EXPECT_TRUE(s->hasPeerConnection);
    // Where the server saw the viewer: one of the addresses its media may be sent to.
    withSession(host, "settled", [](ViewerSession& v) { EXPECT_EQ(v.serverSeenAddress, "192.0.2.44"); });
    {
        std::lock_guard<std::recursive_mutex> lock(table().mutex);
        EXPECT_EQ(table().pendingPermissions.count("settled"), 0u);
    }

    // Approved by the host user (record exists): an empty id falls back to that approval, and
    // the record's avatar is left as the approval set it.
    addSession(host, "approved");
    withSession(host, "approved", [](ViewerSession& v) { v.viewerAvatar = "kept"; });
    {
        std::lock_guard<std::recursive_mutex> lock(table().mutex);
        table().pendingViewers["approved"] = {"Other", "1", "replaced?", ""};
    }
    setLastApproved("approved");
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}, {"requestId", ""}});
    EXPECT_EQ(HostControllerTestPeer::sessionCount(host), 2u);
    EXPECT_TRUE(hasChannels("approved"));
    EXPECT_EQ(host.getSession("approved")->viewerAvatar, "kept");
}

TEST_F(SessionWiring, RepeatedPeerJoinedReplacesTheConnection) {
    addSession(host, "again");
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}, {"requestId", "again"}});
    const DataChannelManager* first = nullptr;
    withSession(host, "again", [&](ViewerSession& v) { first = v.channels.get(); });
    ASSERT_NE(first, nullptr);
    SessionWiringTestPeer::peerJoined(host, {{"type", "peer-joined"}, {"requestId", "again"}});
    const DataChannelManager* second = nullptr;
    withSession(host, "again", [&](ViewerSession& v) { second = v.channels.get(); });
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(HostControllerTestPeer::sessionCount(host), 1u);
}

TEST_F(SessionWiring, AnswerAndCandidateRouting) {
    // Records put straight in, each with a manager that is never started.
    for (const char* id : {"b-session", "a-session", "c-session"}) addSession(host, id);
    for (const char* id : {"a-session", "b-session"})
        withSession(host, id, [](ViewerSession& v) { v.channels = std::make_unique<DataChannelManager>(true); });

    struct Case {
        const char* name;
        const char* lastApproved;
        const char* from;
        const char* target;
    };
    const Case cases[] = {
        {"named session", "a-session", "b-session", "b-session"},
        {"no name: last approved", "b-session", "", "b-session"},
        {"no name, approval gone: first with a connection", "gone", "", "a-session"},
        {"no name, approval without connection: first with one", "c-session", "", "a-session"},
        {"named session unknown: dropped", "a-session", "nobody", "(none)"},
        {"named session without connection: dropped", "a-session", "c-session", "(none)"},
    };
    for (const auto& c : cases) {
        setLastApproved(c.lastApproved);
        EXPECT_EQ(SessionWiringTestPeer::routeTarget(host, c.from), c.target) << c.name;
    }

    // The handlers tolerate what they cannot use.
    EXPECT_NO_THROW(SessionWiringTestPeer::answer(host, {{"type", "answer"}, {"sdp", ""}}));
    EXPECT_NO_THROW(SessionWiringTestPeer::answer(host, {{"type", "answer"}, {"sdp", "v=0"}, {"fromViewerId", "nobody"}}));
    EXPECT_NO_THROW(SessionWiringTestPeer::iceCandidate(host, {{"type", "ice-candidate"}}));
    EXPECT_NO_THROW(SessionWiringTestPeer::iceCandidate(
        host, {{"type", "ice-candidate"}, {"candidate", {{"candidate", ""}}}, {"fromViewerId", "a-session"}}));
    // A candidate member that is not an object is a type error for the signaling client to drop.
    EXPECT_THROW(SessionWiringTestPeer::iceCandidate(host, {{"type", "ice-candidate"}, {"candidate", "x"}}),
                 json::type_error);
}

TEST_F(SessionWiring, PendingHostClipboardTextReturnsWhenTheSendFails) {
    addSession(host, "clip");
    withSession(host, "clip", [](ViewerSession& v) {
        v.channels = std::make_unique<DataChannelManager>(true);  // never started: every send fails
        v.pendingClipboardText = "host text";
    });
    HostControllerTestPeer::controlMessage(host, "clip", {{"type", "clipboard-state"}, {"enabled", true}});
    withSession(host, "clip", [](ViewerSession& v) {
        EXPECT_EQ(v.pendingClipboardText, "host text");
        EXPECT_TRUE(v.lastClipboardSent.empty());
    });
}

// Viewer ids come from the server: an id with a line break cannot forge a log line of its own.
TEST_F(SessionWiring, AnUnknownViewersIdIsLoggedOnOneLine) {
    auto& log = quorvin::test::ProcessLog::get();
    log.mark();
    const std::string id = "nobody\n[2026-01-01 00:00:00] [Host] Session created: forged";
    SessionWiringTestPeer::answer(host, {{"type", "answer"}, {"sdp", "v=0"}, {"fromViewerId", id}});
    SessionWiringTestPeer::iceCandidate(
        host, {{"type", "ice-candidate"}, {"candidate", {{"candidate", "candidate:1"}}}, {"fromViewerId", id}});
    const std::string text = log.sinceMark();
    EXPECT_NE(text.find("Answer from unknown viewer nobody"), std::string::npos) << text;
    EXPECT_NE(text.find("ICE candidate from unknown viewer nobody"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n[2026-01-01 00:00:00] [Host] Session created: forged"), std::string::npos) << text;
}
