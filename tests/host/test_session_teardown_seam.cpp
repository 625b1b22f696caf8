// The session teardown at its own seam: a session table without a controller and every hook
// recorded in one sequence, the detached worker run on the calling thread. What each of the
// ends does and in which order, one teardown for a burst of ends on the manual clock, the input
// hand-over to the next viewer, and the return to idle only after the last one. (Through the
// controller, with its input protection and the screen lock: test_teardown.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "host/session_end_guard.h"
#include "host/session_table.h"
#include "host/session_teardown.h"
#include "signaling/datachannel_manager.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::SessionTeardown;

namespace {

// Session ends are de-duplicated process-wide, so every case (and every repetition) uses ids
// of its own.
std::string uniqueId(const std::string& prefix) {
    static std::atomic<int> next{0};
    return prefix + "-" + std::to_string(next.fetch_add(1));
}

// One teardown's world, built afresh for each case. The settings (no automatic screen lock)
// come from a private folder.
class TeardownBench {
public:
    TeardownBench() = default;
    TeardownBench(const TeardownBench&) = delete;
    TeardownBench& operator=(const TeardownBench&) = delete;

    void addSession(const std::string& id, bool hasInput = true) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->hasInput = hasInput;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
    }
    bool has(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return table_.byId.count(id) != 0;
    }
    void note(const std::string& event) { events_.note(event); }
    std::vector<std::string> takeEvents() { return events_.take(); }
    bool heldByThisThread() { return quorvin::test::heldByThisThread(table_.mutex); }

    SessionTeardown::Hooks hooks() {
        SessionTeardown::Hooks h;
        h.tellServer = [this](const json& m) {
            note("server:" + m.value("type", "") + ":" + m.value("targetViewerId", "") + ":" + m.value("reason", ""));
        };
        h.runDetached = [this](const char* what, std::function<void()> work) {
            note(std::string("detached:") + what);
            work();
            return true;
        };
        h.running = [this] { return running_; };
        h.inputWithdrawn = [this](const std::string& sid) { note("input-withdrawn:" + sid); };
        h.inputEnded = [this](const std::string& sid) {
            EXPECT_FALSE(heldByThisThread());
            note("input-ended:" + sid);
        };
        h.restoreModesOwnedBy = [this](const std::string& sid) { note("modes:" + sid); };
        h.stopCapture = [this](const std::string& sid) {
            EXPECT_FALSE(heldByThisThread());
            note("capture-stop:" + sid + (has(sid) ? "" : " (gone)"));
        };
        h.viewerDisconnected = [this](const std::string& sid) { note("ui-disconnected:" + sid); };
        h.statusChanged = [this](const std::string& text) { note("status:" + text); };
        h.permissionsChangedLocked = [this](const std::string& sid, bool input, bool, bool, bool) {
            EXPECT_TRUE(heldByThisThread());
            note("ui-permissions:" + sid + ":" + std::to_string(input));
        };
        h.liftProtection = [this] { note("protection-off"); };
        h.stopLocalInputMonitor = [this] { note("monitor-stop"); };
        return h;
    }

    quorvin::test::PrivateFolders folders_;
    quorvin::test::HookEvents events_;
    bool running_ = true;
    quorvin::host::SessionTable table_;
    SessionTeardown teardown_{table_, hooks()};
};

// The steps of one session's teardown while another viewer stays.
std::vector<std::string> stepsOf(const std::string& id) {
    return {"modes:" + id, "capture-stop:" + id, "ui-disconnected:" + id, "input-ended:" + id};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(SessionTeardownSeam, WhatEachEndDoes) {
    struct Case {
        const char* name;
        std::function<void(SessionTeardown&, const std::string&)> end;
        bool running;
        // Given the session's id: the events, and whether the session is still there.
        std::function<std::vector<std::string>(const std::string&)> events;
        bool remains;
    };
    const Case cases[] = {
        {"the host user disconnects: the server hears first",
         [](SessionTeardown& t, const std::string& id) { t.disconnect(id); }, true,
         [](const std::string& id) {
             return concat({"server:disconnect-viewer:" + id + ":host-disconnect", "detached:session teardown"},
                           stepsOf(id));
         },
         false},
        {"the input channel closes", [](SessionTeardown& t, const std::string& id) { t.onInputChannelClosed(id); },
         true, [](const std::string& id) { return concat({"detached:session teardown"}, stepsOf(id)); }, false},
        {"the connection fails", [](SessionTeardown& t, const std::string& id) { t.onDisconnected(id); }, true,
         [](const std::string& id) { return concat({"detached:session teardown"}, stepsOf(id)); }, false},
        {"the viewer falls silent: held, its keys released",
         [](SessionTeardown& t, const std::string& id) { t.onPeerSilent(id); }, true,
         [](const std::string& id) { return std::vector<std::string>{"input-withdrawn:" + id}; }, true},
        {"the owner is stopping: the worker does nothing",
         [](SessionTeardown& t, const std::string& id) { t.onDisconnected(id); }, false,
         [](const std::string&) { return std::vector<std::string>{"detached:session teardown"}; }, true},
    };
    for (const auto& c : cases) {
        TeardownBench t;
        const std::string id = uniqueId("end"), other = uniqueId("stays");
        t.addSession(id);
        t.addSession(other);
        t.running_ = c.running;
        c.end(t.teardown_, id);
        EXPECT_EQ(t.takeEvents(), c.events(id)) << c.name;
        EXPECT_EQ(t.has(id), c.remains) << c.name;
        EXPECT_TRUE(t.has(other)) << c.name;
    }
}

TEST(SessionTeardownSeam, TheLastViewerReturnsTheHostToIdleAfterItsRecordIsGone) {
    TeardownBench t;
    const std::string a = uniqueId("idle-a"), b = uniqueId("idle-b"), never = uniqueId("never-existed");
    t.addSession(a);
    t.addSession(b);
    t.teardown_.tearDown(a);
    EXPECT_EQ(t.takeEvents(), stepsOf(a));  // no return to idle while b is there
    t.teardown_.tearDown(b);
    EXPECT_EQ(t.takeEvents(), concat(stepsOf(b), {"monitor-stop", "status:Ready for connection", "protection-off"}));
    // The end of a session the table never had still reaches the interface.
    t.teardown_.tearDown(never);
    EXPECT_EQ(t.takeEvents(), (std::vector<std::string>{"modes:" + never, "capture-stop:" + never + " (gone)",
                                                        "ui-disconnected:" + never, "status:Ready for connection",
                                                        "protection-off"}));
}

TEST(SessionTeardownSeam, ABurstOfEndsTearsDownOnceAndAgainAfterTheWindow) {
    quorvin::platform::ScopedManualClock clock;
    TeardownBench t;
    const std::string id = uniqueId("burst");
    t.addSession(id);
    t.teardown_.onInputChannelClosed(id);  // the input channel closed ...
    clock->advanceMs(900);
    t.teardown_.onDisconnected(id);  // ... and the connection failed 0.9 s later
    EXPECT_EQ(t.takeEvents(), concat(concat({"detached:session teardown"}, stepsOf(id)),
                                     {"monitor-stop", "status:Ready for connection", "protection-off"}));
    clock->advanceMs(quorvin::host::kSessionEndDedupMs - 900 - 1);
    t.teardown_.onDisconnected(id);
    EXPECT_EQ(t.takeEvents(), std::vector<std::string>{});
    clock->advanceMs(1);  // the window has closed: a new end runs the teardown again
    t.teardown_.onDisconnected(id);
    EXPECT_EQ(t.takeEvents(), (std::vector<std::string>{"detached:session teardown", "modes:" + id,
                                                        "capture-stop:" + id + " (gone)", "ui-disconnected:" + id,
                                                        "status:Ready for connection", "protection-off"}));
}

TEST(SessionTeardownSeam, InputHandOver) {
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
        TeardownBench t;
        for (const auto& s : c.sessions) t.addSession(s.id, s.hasInput);
        {
            std::lock_guard<std::recursive_mutex> lock(t.table_.mutex);
            t.table_.inputHolderId = c.holder;
        }
        t.teardown_.removeSession(c.leaving);
        std::vector<std::string> expected;
        if (c.announced) expected.push_back(std::string("ui-permissions:") + c.announced + ":1");
        expected.push_back(std::string("input-ended:") + c.leaving);
        if (c.sessions.size() == 1) expected.push_back("monitor-stop");
        EXPECT_EQ(t.takeEvents(), expected) << c.name;
        std::lock_guard<std::recursive_mutex> lock(t.table_.mutex);
        EXPECT_EQ(t.table_.inputHolderId, c.expectedHolder) << c.name;
        EXPECT_EQ(t.table_.byId.count(c.leaving), 0u) << c.name;
        for (const auto& s : c.sessions) {
            if (std::string(s.id) == c.leaving) continue;
            EXPECT_EQ(t.table_.byId.at(s.id)->hasInput, s.hasInput) << c.name << " " << s.id;
        }
    }
}
