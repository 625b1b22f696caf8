// The session approval at its own seam: a session table and the session audio without a
// controller, every hook recorded in one sequence. What an approval creates and seeds and that
// the server hears of it last, that none happens without a server, that a record is never
// replaced, the refusal, and the input hand-over between two viewers. (Through the controller
// and a real server: test_approval.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/session_approval.h"
#include "host/session_audio.h"
#include "host/session_table.h"
#include "test_seam_support.h"

using quorvin::host::SessionApproval;

namespace {

// A test bench that runs a real SessionApproval over a real session table and session audio,
// replacing what surrounds them with hooks that write strings into one event log. Tests seed
// pending viewers, call the approval, then compare the whole log, so both the order of the steps
// and the lock state at each step are checked. Hooks add a suffix only when the table lock is not
// in the expected state, so a plain string in an expected list also asserts the locking.
class ApprovalBench {
public:
    ApprovalBench() = default;
    // The hooks hold this bench's `this`, so a copy's approval would write into the original's
    // log.
    ApprovalBench(const ApprovalBench&) = delete;
    ApprovalBench& operator=(const ApprovalBench&) = delete;

    void addPending(const std::string& id, const std::string& name, const std::string& code) {
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        table.pendingViewers[id] = quorvin::host::PendingViewerInfo{name, code, "avatar-" + id, "192.0.2.7"};
    }
    // The table lock covers only the lookup, so the returned pointer is used without it and stays
    // valid only while the record remains in the table.
    ViewerSession* find(const std::string& id) { return quorvin::test::findSession(table, id); }
    std::vector<std::string> takeEvents() { return events_.take(); }

    quorvin::host::SessionTable table;
    quorvin::host::SessionAudio audio{table};
    bool serverConnected = true;
    // Declared after `table` and `audio`, which it refers to. `hooks()` runs here before `events_`
    // is constructed, which works because the lambdas only store `this` and reach the log when
    // called.
    SessionApproval approval{table, audio, hooks()};

private:
    void note(const std::string& event) { events_.note(event); }
    bool locked() { return quorvin::test::heldByThisThread(table.mutex); }

    SessionApproval::Hooks hooks() {
        SessionApproval::Hooks h;
        // Works in two stages: asking for the approval notes nothing, and the event appears when
        // the returned function is run. An empty function means there is no server.
        h.serverApproval = [this](const std::string& id) -> std::function<void()> {
            if (!serverConnected) return {};
            // The lock is probed when the message goes out, so ":locked" would show that the
            // server was told while the table was still held.
            return [this, id] { note("server:approve:" + id + (locked() ? ":locked" : "")); };
        };
        h.serverRefusal = [this](const std::string& id) -> std::function<void()> {
            if (!serverConnected) return {};
            return [this, id] { note("server:reject:" + id); };
        };
        h.startLocalInputMonitor = [this] { note(std::string("monitor") + (locked() ? ":locked" : "")); };
        // A fixed, nonzero index, so a test can tell that a new session's display came from this
        // hook.
        h.sharedDisplayIndexLocked = [] { return 2; };
        h.installCongestionLocked = [this](const std::string& id) { note("congestion:" + id); };
        // The four digits are input, paused, muted and files: "1001" is a viewer with input and
        // files, neither paused nor muted. This hook must run under the lock, so here the suffix
        // marks its absence.
        h.permissionsChangedLocked = [this](const std::string& id, bool in, bool paused, bool muted, bool files) {
            note("permissions:" + id + ":" + std::to_string(in) + std::to_string(paused) + std::to_string(muted) +
                 std::to_string(files) + (locked() ? "" : ":unlocked"));
        };
        h.inputWithdrawn = [this](const std::string& id) { note("withdrawn:" + id + (locked() ? ":locked" : "")); };
        return h;
    }

    quorvin::test::HookEvents events_;
};

// Refusing audio and input gives "0011": no input, not paused, muted, files allowed.
TEST(SessionApprovalSeam, ApprovalCreatesSeedsAndTellsTheServerLast) {
    ApprovalBench bench;
    bench.addPending("r1", "Ada", "123456789");
    quorvin::SessionPermissions p;
    p.audio = false;
    p.input = false;
    p.trusted = true;
    bench.approval.approve("r1", p);

    // The viewer was created holding input, so the refusal of input releases what it holds.
    EXPECT_EQ(bench.takeEvents(), (std::vector<std::string>{"congestion:r1", "monitor", "permissions:r1:0011",
                                                            "withdrawn:r1", "server:approve:r1"}));
    ViewerSession* s = bench.find("r1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->viewerName, "Ada");
    EXPECT_EQ(s->viewerCode, "123456789");
    EXPECT_EQ(s->viewerAvatar, "avatar-r1");
    EXPECT_EQ(s->serverSeenAddress, "192.0.2.7");
    EXPECT_EQ(s->displayIndex, 2);
    EXPECT_FALSE(s->hasInput);
    EXPECT_TRUE(s->audioMuted.load());
    EXPECT_FALSE(s->videoPaused.load());
    EXPECT_TRUE(s->trusted.load());
    // Taken only after `approve` has returned; held earlier, it would make the hooks report
    // ":locked".
    std::lock_guard<std::recursive_mutex> lock(bench.table.mutex);
    EXPECT_EQ(bench.table.lastApprovedRequestId, "r1");
    EXPECT_EQ(bench.table.pendingViewers.count("r1"), 0u);
    // Approval removes the pending viewer but leaves the chosen permissions stored under the
    // request id.
    EXPECT_EQ(bench.table.pendingPermissions.at("r1"), p);
}

TEST(SessionApprovalSeam, NothingHappensWithoutAServer) {
    ApprovalBench bench;
    bench.serverConnected = false;
    bench.addPending("r1", "Ada", "1");
    bench.approval.approve("r1", {});
    bench.approval.reject("r1");
    EXPECT_EQ(bench.find("r1"), nullptr);
    EXPECT_TRUE(bench.takeEvents().empty());
    // The refusal still forgets the request, as it did before the server went.
    std::lock_guard<std::recursive_mutex> lock(bench.table.mutex);
    EXPECT_EQ(bench.table.pendingViewers.count("r1"), 0u);
}

TEST(SessionApprovalSeam, AnExistingRecordIsKeptAndOnlyLearnsTheViewer) {
    ApprovalBench bench;
    bench.approval.createSession("s", "Old", "1");
    ViewerSession* first = bench.find("s");
    ASSERT_NE(first, nullptr);
    // A marker that a replaced record would lose.
    first->captureId = 7;
    bench.approval.createSession("s", "New", "2");
    EXPECT_EQ(bench.find("s"), first);
    EXPECT_EQ(first->viewerName, "New");
    EXPECT_EQ(first->viewerCode, "2");
    EXPECT_EQ(first->captureId, 7);
    // One event for two calls: congestion control is installed only when the record is created.
    EXPECT_EQ(bench.takeEvents(), std::vector<std::string>{"congestion:s"});
}

TEST(SessionApprovalSeam, RefusalTellsTheServerAndForgetsTheRequest) {
    ApprovalBench bench;
    bench.addPending("r", "Ada", "1");
    {
        std::lock_guard<std::recursive_mutex> lock(bench.table.mutex);
        // Seeded so that the refusal has an entry to clear in both maps.
        bench.table.pendingPermissions["r"] = {};
    }
    bench.approval.reject("r");
    EXPECT_EQ(bench.takeEvents(), std::vector<std::string>{"server:reject:r"});
    std::lock_guard<std::recursive_mutex> lock(bench.table.mutex);
    EXPECT_TRUE(bench.table.pendingViewers.empty());
    EXPECT_TRUE(bench.table.pendingPermissions.empty());
}

TEST(SessionApprovalSeam, InputGoesToOneViewerAndTheOtherLetsGoAfterTheLock) {
    ApprovalBench bench;
    bench.approval.createSession("a", "A", "1");
    bench.approval.createSession("b", "B", "2");
    // New sessions start with input, so both are cleared to let the first transfer grant it rather
    // than revoke it.
    bench.find("a")->hasInput = false;
    bench.find("b")->hasInput = false;
    // Drops the two congestion events from the setup.
    bench.takeEvents();

    bench.approval.transferInputControl("a");  // granted to a
    bench.approval.transferInputControl("b");  // granted to b: a loses it
    bench.approval.transferInputControl("b");  // revoked from b
    bench.approval.transferInputControl("nobody");
    // The same call grants or revokes depending on whether the viewer already holds input. When b
    // takes over, a's loss shows only as "withdrawn:a", noted after b's permissions and with the
    // lock released. The unknown id adds nothing.
    EXPECT_EQ(bench.takeEvents(), (std::vector<std::string>{"permissions:a:1001", "permissions:b:1001", "withdrawn:a",
                                                            "permissions:b:0001", "withdrawn:b"}));
    std::lock_guard<std::recursive_mutex> lock(bench.table.mutex);
    EXPECT_TRUE(bench.table.inputHolderId.empty());
}

TEST(SessionApprovalSeam, WithdrawnPermissionReleasesInputOnlyWhenItWasHeld) {
    ApprovalBench bench;
    bench.approval.createSession("s", "S", "1");
    bench.takeEvents();
    quorvin::SessionPermissions noInput;
    noInput.input = false;
    bench.approval.setPermissions("s", noInput);
    bench.approval.setPermissions("s", noInput);
    // The second identical call reports the permissions again but withdraws nothing, since input
    // was already gone.
    EXPECT_EQ(bench.takeEvents(), (std::vector<std::string>{"permissions:s:0001", "withdrawn:s", "permissions:s:0001"}));
}

TEST(SessionApprovalSeam, SwitchesFlipTheirFlagAndTellTheInterface) {
    ApprovalBench bench;
    bench.approval.createSession("s", "S", "1");
    bench.takeEvents();
    bench.approval.toggleVideoPause("s");
    bench.approval.toggleAudioMute("s");
    bench.approval.toggleFileTransfer("s");
    bench.approval.toggleFileTransfer("nobody");
    // Starting from "1001", each switch changes one digit and the changes add up: paused gives
    // "1101", muted "1111", files off "1110". The unknown session leaves no event.
    EXPECT_EQ(bench.takeEvents(),
              (std::vector<std::string>{"permissions:s:1101", "permissions:s:1111", "permissions:s:1110"}));
}

}  // namespace
