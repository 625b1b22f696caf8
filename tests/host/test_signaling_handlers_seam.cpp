// The handlers of the host's standing at their own seam: a session table, a registration whose
// restart timer is the test's, settings from memory and a teardown whose worker runs on the
// calling thread, every hook recorded. Which server word starts afresh and which only resets the
// back-off, the screening of requests and the server's word on them with the table lock never
// held across a hook, and the resumption that follows the live sessions. (The message forms
// themselves, through the controller: test_host_controller.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_settings.h"
#include "host/registration.h"
#include "host/session_table.h"
#include "host/session_teardown.h"
#include "host/signaling_handlers.h"
#include "signaling/signaling_client.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::SignalingHandlers;

namespace {

// Nothing listens there: every connection is refused.
const char* kDeadUrl = "ws://127.0.0.1:9";

std::string uniqueId(const std::string& prefix) {
    static std::atomic<int> next{0};
    return prefix + "-" + std::to_string(next.fetch_add(1));
}

class StandingSeam : public ::testing::Test {
protected:
    void TearDown() override {
        stopped_ = true;
        registration_.cancelRestart();
        registration_.disconnect();
    }

    void addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
    }
    std::map<std::string, quorvin::host::PendingViewerInfo> pending() {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return table_.pendingViewers;
    }
    bool granted(const std::string& requestId) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return table_.pendingPermissions.count(requestId) != 0;
    }
    void note(const std::string& event) {
        EXPECT_FALSE(quorvin::test::heldByThisThread(table_.mutex)) << event;
        events_.note(event);
    }
    std::vector<std::string> takeEvents() { return events_.take(); }

    SignalingHandlers::Hooks hooks() {
        SignalingHandlers::Hooks h;
        h.hostName = [] { return std::string("Desk"); };
        h.hostAvatar = [] { return std::string(); };
        h.rejectConnection = [this](const std::string& id) { note("reject:" + id); };
        h.roomCreated = [this](const std::string& code) { note("room:" + code); };
        h.statusChanged = [this](const std::string& text) { note("status:" + text); };
        h.error = [this](const std::string& text) { note("error:" + text); };
        h.presenceResult = [this](const std::map<std::string, bool>& p) { note("presence:" + std::to_string(p.size())); };
        h.connectionRequest = [this](const std::string& id, const std::string& name, const std::string&,
                                     const std::string&, const quorvin::host::AdData&) {
            note("request:" + id + ":" + name);
        };
        h.pendingResolved = [this](const std::string& id) { note("resolved:" + id); };
        return h;
    }
    quorvin::host::SessionTeardown::Hooks teardownHooks() {
        quorvin::host::SessionTeardown::Hooks h;
        h.tellServer = [](const json&) {};
        h.runDetached = [](const char*, std::function<void()> work) {
            work();
            return true;
        };
        h.running = [] { return true; };
        h.inputWithdrawn = [](const std::string&) {};
        h.inputEnded = [](const std::string&) {};
        h.restoreModesOwnedBy = [](const std::string&) {};
        h.stopCapture = [](const std::string&) {};
        h.viewerDisconnected = [this](const std::string& id) { events_.note("ended:" + id); };
        h.statusChanged = [](const std::string&) {};
        h.permissionsChangedLocked = [](const std::string&, bool, bool, bool, bool) {};
        h.liftProtection = [] {};
        h.stopLocalInputMonitor = [] {};
        return h;
    }

    // The teardown reads the automatic screen lock from the settings file.
    quorvin::test::PrivateFolders folders_;

    quorvin::test::HookEvents events_;
    std::vector<std::function<void()>> timers_;
    std::atomic<bool> stopped_{false};
    AppSettingsData settingsData_;
    quorvin::host::SessionTable table_;
    quorvin::host::Registration registration_{{[](SignalingClient&) {},
                                               [this](int64_t, std::function<void()> work) {
                                                   timers_.push_back(std::move(work));
                                                   return quorvin::platform::TimerHandle();
                                               },
                                               [this](const std::string& text) { note("registration:" + text); },
                                               [this] { return stopped_.load(); }}};
    // Every request reads the settings afresh: the version differs on each look.
    int64_t settingsLooks_ = 0;
    quorvin::host::SettingsSnapshot settings_{{[this] {
                                                    quorvin::host::SettingsFileVersion v;
                                                    v.modifiedNs = ++settingsLooks_;
                                                    return std::optional<quorvin::host::SettingsFileVersion>(v);
                                                },
                                                [this] { return settingsData_; }}};
    quorvin::host::SessionTeardown teardown_{table_, teardownHooks()};
    SignalingHandlers handlers_{table_, registration_, settings_, teardown_, hooks()};
};

}  // namespace

TEST_F(StandingSeam, OnlyLosingTheServerForGoodStartsAfreshAndARegistrationResetsTheBackOff) {
    registration_.start(kDeadUrl, "dev-1", "", 0);
    takeEvents();

    // Being told of a resumption attempt changes nothing but the status line.
    handlers_.onReconnecting(json{{"attempt", 2}});
    EXPECT_TRUE(timers_.empty());
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"status:Reconnecting..."});

    // The resumption refused: the interface hears it, and one fresh start is pending.
    handlers_.onReconnectFailed(json::object());
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(registration_.restartState().attempt, 1);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"error:Reconnect failed", "registration:Reconnecting..."}));
    // A second loss while that start is pending adds none.
    handlers_.onDisconnected(json::object());
    EXPECT_EQ(timers_.size(), 1u);

    // Registered again (a room, or the old session resumed): the next outage starts its back-off
    // from the beginning.
    timers_[0]();
    handlers_.onRoomCreated(json{{"code", "123456789"}});
    EXPECT_EQ(registration_.restartState().attempt, 0);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"registration:Connecting...", "room:123456789",
                                                      "status:Ready for connection"}));
    handlers_.onDisconnected(json::object());
    EXPECT_EQ(registration_.restartState().attempt, 1);
    handlers_.onReconnected(json{{"code", "123456789"}});
    EXPECT_EQ(registration_.restartState().attempt, 0);
}

TEST_F(StandingSeam, RequestsAreScreenedAndSettledWithTheTableLockNeverHeldAcrossAHook) {
    settingsData_.ipWhitelist = "10.0.0.0/8";
    handlers_.onConnectionRequest(json{{"requestId", "out"}, {"viewerName", "Eve"}, {"viewerIp", "192.0.2.1"}});
    handlers_.onConnectionRequest(json{{"requestId", "in"}, {"viewerName", "Ann"}, {"viewerIp", "10.1.2.3"}});
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"reject:out", "request:in:Ann"}));
    EXPECT_EQ(pending().count("out"), 0u);
    EXPECT_EQ(pending().at("in").viewerIp, "10.1.2.3");

    // The server's word that a password settled the request counts only with unattended access.
    handlers_.onPendingResolved(json{{"requestId", "in"}});
    EXPECT_FALSE(granted("in"));
    EXPECT_EQ(pending().count("in"), 0u);
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"resolved:in"});

    settingsData_.unattendedEnabled = true;
    settingsData_.unattendedPassword = "correct horse";
    handlers_.onConnectionRequest(json{{"requestId", "again"}, {"viewerName", "Ann"}, {"viewerIp", "10.1.2.3"}});
    handlers_.onPendingResolved(json{{"requestId", "again"}});
    EXPECT_TRUE(granted("again"));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"request:again:Ann", "resolved:again"}));
}

TEST_F(StandingSeam, ResumptionFollowsTheLiveSessionsAndTheServersEndOfAViewerEndsIt) {
    EXPECT_FALSE(handlers_.keepResuming());
    const std::string id = uniqueId("standing");
    addSession(id);
    EXPECT_TRUE(handlers_.keepResuming());

    handlers_.onPeerDisconnected(json{{"viewerId", id}});
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"ended:" + id, "status:Ready for connection"}));
    EXPECT_FALSE(handlers_.keepResuming());
}
