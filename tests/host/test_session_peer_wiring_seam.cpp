// The peer wiring at its own seam: a session table without a controller, every hook recorded.
// Which requests "peer-joined" connects and what it asks of the approval, which hook each event
// of a session's connection reaches, that nothing reaches one once the controller stops or
// escapes to the library's thread, and where a viewer's answer goes. (Through the controller:
// test_session_wiring.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/session_peer_wiring.h"
#include "host/session_table.h"
#include "signaling/test_datachannel_support.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::SessionPeerWiring;

namespace {

class WiringBench {
public:
    WiringBench() { DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration()); }
    ~WiringBench() {
        // The connections' late events find the controller stopped; the records go before the
        // hooks' log they would write to.
        running = false;
        std::map<std::string, std::unique_ptr<ViewerSession>> records;
        {
            std::lock_guard<std::recursive_mutex> lock(table.mutex);
            records = std::move(table.byId);
        }
        records.clear();
        DataChannelManager::overrideIceConfiguration(std::nullopt);
    }
    WiringBench(const WiringBench&) = delete;
    WiringBench& operator=(const WiringBench&) = delete;

    ViewerSession* find(const std::string& id) { return quorvin::test::findSession(table, id); }
    std::vector<std::string> takeEvents() { return events_.take(); }

    quorvin::host::SessionTable table;
    std::atomic<bool> running{true};
    std::atomic<bool> throwing{false};
    SessionPeerWiring wiring{table, hooks()};

private:
    void note(const std::string& event) {
        if (throwing) throw std::runtime_error("hook failed");
        events_.note(event);
    }
    bool locked() { return quorvin::test::heldByThisThread(table.mutex); }

    SessionPeerWiring::Hooks hooks() {
        SessionPeerWiring::Hooks h;
        h.inCore = [this](const std::function<void()>& call) {
            if (!running) return false;
            call();
            return true;
        };
        h.newChannels = [](const std::string&) { return std::make_unique<DataChannelManager>(true); };
        h.createSessionLocked = [this](const std::string& id, const std::string& name, const std::string& code) {
            auto session = std::make_unique<ViewerSession>();
            session->sessionId = id;
            table.byId[id] = std::move(session);
            note("create:" + id + ":" + name + ":" + code + (locked() ? ":locked" : ""));
        };
        h.setPermissionsLocked = [this](const std::string& id, const quorvin::SessionPermissions&) {
            note("permissions:" + id + (locked() ? ":locked" : ""));
        };
        h.startLocalInputMonitor = [this] { note(std::string("monitor") + (locked() ? ":locked" : "")); };
        auto event = [this](const char* what) {
            return [this, what](const std::string& sid) { note(std::string(what) + ":" + sid); };
        };
        auto message = [this](const char* what) {
            return [this, what](const std::string& sid, const json& m) {
                note(std::string(what) + ":" + sid + ":" + m.value("type", ""));
            };
        };
        h.inputOpen = event("input-open");
        h.inputClosed = event("input-closed");
        h.controlMessage = message("message");
        h.clipboardOpen = event("clipboard-open");
        h.cursorShapeOpen = event("cursor-open");
        h.fileOpen = event("file-open");
        h.fileMessage = message("file-message");
        h.fileData = [this](const std::string& sid, const SessionPeerWiring::bytes& b) {
            note("file-data:" + sid + ":" + std::to_string(b.size()));
        };
        h.disconnected = event("disconnected");
        h.peerSilent = event("silent");
        // A started connection offers on the library's threads whenever it gets there: what it
        // sends is kept apart from the ordered log.
        h.sendOffer = [this](const std::string&, const std::string& sid) { sent_.note("offer:" + sid); };
        h.sendIceCandidate = [this](const json& c, const std::string& sid) {
            sent_.note("candidate:" + sid + ":" + c.value("candidate", ""));
        };
        return h;
    }

    quorvin::test::HookEvents events_;
    quorvin::test::HookEvents sent_;
};

TEST(SessionPeerWiringSeam, PeerJoinedConnectsOnlyApprovedOrSettledRequests) {
    WiringBench b;
    {
        std::lock_guard<std::recursive_mutex> lock(b.table.mutex);
        b.table.pendingViewers["settled"] = quorvin::host::PendingViewerInfo{"Ayla", "123456789", "avatar", "192.0.2.7"};
        b.table.pendingPermissions["settled"] = quorvin::SessionPermissions{};
        b.table.pendingViewers["stranger"] = quorvin::host::PendingViewerInfo{"Eve", "987654321", "", ""};
    }

    // Neither approved by the host user nor settled by the server: nothing at all.
    b.wiring.peerJoined({{"type", "peer-joined"}, {"requestId", "stranger"}});
    b.wiring.peerJoined({{"type", "peer-joined"}});
    EXPECT_TRUE(b.takeEvents().empty());
    EXPECT_EQ(b.find("stranger"), nullptr);

    // Settled: the approval makes the record from the request's details under the table lock,
    // the permissions are applied once, and the monitor starts with the lock released.
    b.wiring.peerJoined({{"type", "peer-joined"}, {"requestId", "settled"}});
    EXPECT_EQ(b.takeEvents(), (std::vector<std::string>{"create:settled:Ayla:123456789:locked",
                                                        "permissions:settled:locked", "monitor"}));
    ViewerSession* settled = b.find("settled");
    ASSERT_NE(settled, nullptr);
    EXPECT_NE(settled->channels, nullptr);
    EXPECT_EQ(settled->viewerAvatar, "avatar");
    EXPECT_EQ(settled->serverSeenAddress, "192.0.2.7");
    EXPECT_EQ(b.table.pendingPermissions.count("settled"), 0u);

    // Approved by the host user (the record exists), named by the last approval when the
    // message names nobody: connected again, nothing created.
    {
        std::lock_guard<std::recursive_mutex> lock(b.table.mutex);
        auto approved = std::make_unique<ViewerSession>();
        approved->sessionId = "approved";
        b.table.byId["approved"] = std::move(approved);
        b.table.lastApprovedRequestId = "approved";
    }
    b.wiring.peerJoined({{"type", "peer-joined"}, {"requestId", ""}});
    EXPECT_EQ(b.takeEvents(), std::vector<std::string>{"monitor"});
    EXPECT_NE(b.find("approved")->channels, nullptr);
}

TEST(SessionPeerWiringSeam, EachEventOfAConnectionReachesItsHookForItsSession) {
    WiringBench b;
    DataChannelManager channels(true);  // never started: its slots are called by hand
    b.wiring.install("s1", channels);
    const json typed = {{"type", "t"}};
    const DataChannelManager::bytes three(3);

    struct Case {
        const char* name;
        std::function<void()> raise;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"input open", [&] { channels.onInputOpen(); }, {"input-open:s1"}},
        {"input closed", [&] { channels.onInputClosed(); }, {"input-closed:s1"}},
        {"input message", [&] { channels.onInputMessage(typed); }, {"message:s1:t"}},
        {"control message", [&] { channels.onControlMessage(typed); }, {"message:s1:t"}},
        {"clipboard message", [&] { channels.onClipboardMessage(typed); }, {"message:s1:t"}},
        {"clipboard open", [&] { channels.onClipboardOpen(); }, {"clipboard-open:s1"}},
        {"cursor-shape open", [&] { channels.onCursorShapeOpen(); }, {"cursor-open:s1"}},
        {"file open", [&] { channels.onFileOpen(); }, {"file-open:s1"}},
        {"file message", [&] { channels.onFileMessage(typed); }, {"file-message:s1:t"}},
        {"file data", [&] { channels.onFileData(three); }, {"file-data:s1:3"}},
        {"failed", [&] { channels.onConnectionStateChanged("failed"); }, {"disconnected:s1"}},
        {"disconnected", [&] { channels.onConnectionStateChanged("disconnected"); }, {"disconnected:s1"}},
        {"reconnecting", [&] { channels.onConnectionStateChanged("reconnecting"); }, {"silent:s1"}},
        {"connected", [&] { channels.onConnectionStateChanged("connected"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.raise();
        EXPECT_EQ(b.takeEvents(), c.expected);
    }

    // A candidate that is not JSON is not sent, and its parse error stays on this side.
    EXPECT_NO_THROW(channels.onLocalIceCandidate("not json"));
    // A hook that throws ends that event only.
    b.throwing = true;
    EXPECT_NO_THROW(channels.onInputOpen());
    EXPECT_NO_THROW(channels.onFileData(three));
    b.throwing = false;

    // Once the controller stops, no event reaches a hook.
    b.running = false;
    for (const auto& c : cases) c.raise();
    EXPECT_TRUE(b.takeEvents().empty());
}

TEST(SessionPeerWiringSeam, AReplyGoesToTheConnectionOfTheViewerThatSentIt) {
    WiringBench b;
    quorvin::test::addStreamingSession(b.table, "a", 0, 1, true);
    quorvin::test::addStreamingSession(b.table, "b", 0, 1, true);
    {
        std::lock_guard<std::recursive_mutex> lock(b.table.mutex);
        auto bare = std::make_unique<ViewerSession>();  // approved, not yet joined
        bare->sessionId = "bare";
        b.table.byId["bare"] = std::move(bare);
    }
    struct Case {
        const char* from;
        const char* lastApproved;
        const char* target;
    };
    const Case cases[] = {
        {"b", "a", "b"},       // the named viewer's own connection, whoever was approved last
        {"bare", "a", ""},     // named, without a connection: nobody else's
        {"nobody", "a", ""},   // named, unknown
        {"", "b", "b"},        // unnamed: the last approved
        {"", "bare", "a"},     // ... unless it has no connection: the first that has one
        {"", "", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + "/" + c.lastApproved);
        std::lock_guard<std::recursive_mutex> lock(b.table.mutex);
        b.table.lastApprovedRequestId = c.lastApproved;
        ViewerSession* target = b.wiring.routeTargetLocked(c.from);
        EXPECT_EQ(target ? target->sessionId : std::string(), c.target);
    }
}

}  // namespace
