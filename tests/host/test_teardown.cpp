// Session teardown: the five-second de-duplication on the manual clock, one teardown for a
// burst of ends, the input hand-over, and the return to idle when the last viewer leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/app_settings.h"
#include "host/session_end_guard.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/screen_lock.h"
#include "support/temp_dir.h"
#include "test_session_support.h"

using quorvin::test::addSession;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

// The platform's screen lock, counting the locks asked of it.
struct CountingScreenLock final : quorvin::platform::ScreenLock {
    std::atomic<int> locks{0};
    void lockSession() override { locks.fetch_add(1); }
};

// Counts what the teardown tells the interface.
struct UiLog {
    std::mutex mutex;
    std::map<std::string, int> disconnected;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::string, bool>> permissions;  // session, input

    void attach(HostController& host) {
        host.onViewerDisconnected = [this](const std::string& sid) {
            std::lock_guard<std::mutex> lock(mutex);
            ++disconnected[sid];
        };
        host.onStatusChanged = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(text);
        };
        host.onPermissionsChanged = [this](const std::string& sid, bool input, bool, bool, bool) {
            std::lock_guard<std::mutex> lock(mutex);
            permissions.emplace_back(sid, input);
        };
    }
    int disconnects(const std::string& sid) {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnected[sid];
    }
    std::string lastStatus() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.empty() ? std::string() : statuses.back();
    }
};

// Session ends are de-duplicated process-wide, so every test (and every repetition) uses ids
// of its own.
std::string uniqueId(const std::string& prefix) {
    static std::atomic<int> next{0};
    return prefix + "-" + std::to_string(next.fetch_add(1));
}

// Settings and data folders of the test's own.
class TeardownTest : public ::testing::Test {
protected:
    quorvin::test::TempDir dir;
    quorvin::test::ScopedEnv data{"XDG_DATA_HOME", dir.path().c_str()};
    quorvin::test::ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
};

}  // namespace

TEST(SessionEndGuard, IgnoresTheSameIdForFiveSeconds) {
    quorvin::platform::ScopedManualClock clock;
    const std::string a = uniqueId("guard-a"), b = uniqueId("guard-b");
    EXPECT_TRUE(quorvin::host::beginSessionEnd(a));
    EXPECT_FALSE(quorvin::host::beginSessionEnd(a));
    EXPECT_TRUE(quorvin::host::beginSessionEnd(b));  // other ids are independent
    clock->advanceMs(quorvin::host::kSessionEndDedupMs - 1);
    EXPECT_FALSE(quorvin::host::beginSessionEnd(a));
    clock->advanceMs(1);
    EXPECT_TRUE(quorvin::host::beginSessionEnd(a));
    EXPECT_FALSE(quorvin::host::beginSessionEnd(a));
}

TEST_F(TeardownTest, BurstOfEndsTearsDownOnceAndAgainAfterTheWindow) {
    quorvin::platform::ScopedManualClock clock;
    UiLog ui;
    HostController host;
    ui.attach(host);
    const std::string id = uniqueId("burst");
    addSession(host, id);

    host.onSessionDataChannelClose(id);  // the input channel closed ...
    clock->advanceMs(900);
    host.onSessionDisconnected(id);      // ... and the connection failed 0.9 s later
    ASSERT_TRUE(eventually([&] { return ui.disconnects(id) >= 1; }));
    EXPECT_TRUE(eventually([&] { return host.sessionCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return ui.lastStatus() == "Ready for connection"; }));

    clock->advanceMs(5100);  // 6 s after the first end: a new end runs the teardown again
    host.onSessionDisconnected(id);
    ASSERT_TRUE(eventually([&] { return ui.disconnects(id) >= 2; }));
    host.stop();  // waits for any teardown still inside the controller
    EXPECT_EQ(ui.disconnects(id), 2);
}

TEST_F(TeardownTest, InputHandOver) {
    struct Session {
        const char* id;
        bool hasInput;
    };
    struct Case {
        const char* name;
        std::vector<Session> sessions;
        const char* holder;
        const char* leaving;
        const char* expectedHolder;  // "" when cleared
        const char* announced;       // session told it got input, or nullptr
    };
    const Case cases[] = {
        {"first remaining with input", {{"a", true}, {"b", true}, {"c", true}}, "a", "a", "b", "b"},
        {"view-only viewer is skipped", {{"a", true}, {"b", false}, {"c", true}}, "a", "a", "c", "c"},
        {"only view-only viewers remain", {{"a", true}, {"b", false}, {"c", false}}, "a", "a", "", nullptr},
        {"not the holder leaving", {{"a", true}, {"b", true}, {"c", true}}, "b", "a", "b", nullptr},
        {"last session leaving", {{"a", true}}, "a", "a", "", nullptr},
        {"no holder at all", {{"a", true}, {"b", true}}, "", "a", "", nullptr},
    };
    for (const auto& c : cases) {
        UiLog ui;
        HostController host;
        for (const auto& s : c.sessions) addSession(host, s.id, s.hasInput);
        {
            std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
            host.sessions.inputHolderId = c.holder;
        }
        ui.attach(host);
        host.removeSession(c.leaving);
        std::lock_guard<std::recursive_mutex> lock(host.sessions.mutex);
        EXPECT_EQ(host.sessions.inputHolderId, c.expectedHolder) << c.name;
        EXPECT_EQ(host.sessions.byId.count(c.leaving), 0u) << c.name;
        for (const auto& s : c.sessions) {
            if (std::string(s.id) == c.leaving) continue;
            EXPECT_EQ(host.sessions.byId.at(s.id)->hasInput, s.hasInput) << c.name << " " << s.id;
        }
        std::lock_guard<std::mutex> uiLock(ui.mutex);
        if (c.announced) {
            EXPECT_EQ(ui.permissions, (std::vector<std::pair<std::string, bool>>{{c.announced, true}})) << c.name;
        } else {
            EXPECT_TRUE(ui.permissions.empty()) << c.name;
        }
    }
}

TEST_F(TeardownTest, LastSessionReturnsTheHostToIdle) {
    struct Case {
        bool autoLock;
        bool statusCallback;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        AppSettings settings;
        settings.autoLockOnDisconnect = c.autoLock;
        ASSERT_TRUE(settings.save());
        auto lock = std::make_shared<CountingScreenLock>();
        quorvin::platform::installScreenLock(lock);

        UiLog ui;
        HostController host;
        ui.attach(host);
        if (!c.statusCallback) host.onStatusChanged = nullptr;
        const std::string a = uniqueId("idle-a"), b = uniqueId("idle-b");
        addSession(host, a);
        addSession(host, b);
        host.onSessionDataChannelMessage(a, {{"type", "block-input"}, {"enable", true}});
        host.onSessionDataChannelMessage(a, {{"type", "blank-screen"}, {"enable", true}});
        ASSERT_TRUE(host.input.remote->inputBlocked());
        ASSERT_TRUE(host.input.remote->screenBlanked());

        host.disconnectSession(a);  // no signaling client: still torn down
        ASSERT_TRUE(eventually([&] { return ui.disconnects(a) == 1; }));
        ASSERT_TRUE(eventually([&] { return host.sessionCount() == 1; }));
        EXPECT_TRUE(host.input.remote->inputBlocked());  // a viewer is still there
        EXPECT_NE(ui.lastStatus(), "Ready for connection");

        host.onSessionDisconnected(b);
        ASSERT_TRUE(eventually([&] { return ui.disconnects(b) == 1; }));
        EXPECT_TRUE(eventually([&] { return !host.input.remote->inputBlocked() && !host.input.remote->screenBlanked(); }));
        host.stop();  // the teardown worker has finished once stop returns
        EXPECT_EQ(ui.lastStatus(), c.statusCallback ? "Ready for connection" : "");
        quorvin::platform::pumpMainQueue();
        EXPECT_EQ(lock->locks.load(), c.autoLock ? 1 : 0);
        quorvin::platform::installScreenLock(nullptr);
    }
}

TEST_F(TeardownTest, EndOfAnUnknownSessionStillReachesTheInterface) {
    UiLog ui;
    HostController host;
    ui.attach(host);
    const std::string id = uniqueId("never-existed");
    host.onSessionDisconnected(id);
    ASSERT_TRUE(eventually([&] { return ui.disconnects(id) == 1; }));
    host.stop();
    EXPECT_EQ(ui.lastStatus(), "Ready for connection");
}

TEST_F(TeardownTest, StoppedControllerRunsNoTeardown) {
    UiLog ui;
    HostController host;
    ui.attach(host);
    const std::string id = uniqueId("after-stop");
    addSession(host, id);
    host.stop();
    host.onSessionDisconnected(id);
    EXPECT_EQ(ui.disconnects(id), 0);
}
