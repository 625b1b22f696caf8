// Session teardown through the controller: the five-second de-duplication on the manual clock,
// the return to idle when the last viewer leaves (its input protection lifted, the screen
// locked as the settings say), and a stopped controller that tears nothing down. (The order of
// a teardown's steps, the burst of ends and the input hand-over, at the teardown's own seam:
// test_session_teardown_seam.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/app_settings.h"
#include "host/session_end_guard.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/screen_lock.h"
#include "support/temp_dir.h"
#include "test_host_controller_support.h"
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
        HostControllerTestPeer::controlMessage(host, a, {{"type", "block-input"}, {"enable", true}});
        HostControllerTestPeer::controlMessage(host, a, {{"type", "blank-screen"}, {"enable", true}});
        ASSERT_TRUE(HostControllerTestPeer::input(host).remote->inputBlocked());
        ASSERT_TRUE(HostControllerTestPeer::input(host).remote->screenBlanked());

        host.disconnectSession(a);  // no signaling client: still torn down
        ASSERT_TRUE(eventually([&] { return ui.disconnects(a) == 1; }));
        ASSERT_TRUE(eventually([&] { return HostControllerTestPeer::sessionCount(host) == 1; }));
        EXPECT_TRUE(HostControllerTestPeer::input(host).remote->inputBlocked());  // a viewer is still there
        EXPECT_NE(ui.lastStatus(), "Ready for connection");

        HostControllerTestPeer::teardown(host).onDisconnected(b);
        ASSERT_TRUE(eventually([&] { return ui.disconnects(b) == 1; }));
        EXPECT_TRUE(eventually([&] { return !HostControllerTestPeer::input(host).remote->inputBlocked() && !HostControllerTestPeer::input(host).remote->screenBlanked(); }));
        host.stop();  // the teardown worker has finished once stop returns
        EXPECT_EQ(ui.lastStatus(), c.statusCallback ? "Ready for connection" : "");
        quorvin::platform::pumpMainQueue();
        EXPECT_EQ(lock->locks.load(), c.autoLock ? 1 : 0);
        quorvin::platform::installScreenLock(nullptr);
    }
}

TEST_F(TeardownTest, StoppedControllerRunsNoTeardown) {
    UiLog ui;
    HostController host;
    ui.attach(host);
    const std::string id = uniqueId("after-stop");
    addSession(host, id);
    host.stop();
    HostControllerTestPeer::teardown(host).onDisconnected(id);
    EXPECT_EQ(ui.disconnects(id), 0);
}
