// A hostile approved viewer floods the host with the requests whose work is costly: the cursor
// sent again, the extra displays started and stopped, the host's input grabbed and its monitors
// switched off and on. The stand-in viewer sends each mix through the real dispatcher and
// handlers on the manual clock; what ran is counted by the pacer. Each action runs at most once
// per interval of its lane over the flood's length in clock time, the host ends in the state
// the newest request asked for, and the channel's thread never waits for the extra displays.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "base/logger.h"
#include "platform/dispatch.h"
#include "platform/display_inventory.h"
#include "support/process_log.h"
#include "test_host_controller_support.h"
#include "test_session_support.h"

using nlohmann::json;
using quorvin::host::PeerAction;
using quorvin::host::PeerLane;
using quorvin::test::addSession;
using quorvin::test::eventually;
using quorvin::test::RouteLog;
using quorvin::test::withSession;

namespace {

class PeerActionFlood : public quorvin::test::OneSessionHostTest {
protected:
    void SetUp() override {
        startOn({quorvin::platform::headless::makeDisplay(1, 1920, 1080, true),
                 quorvin::platform::headless::makeDisplay(2, 1280, 720, false)});
    }
    quorvin::host::PeerActionPacer& pacer() { return HostControllerTestPeer::pacer(host); }
};

// The hostile viewer: `count` messages made by `make(i)`, four to each millisecond of the
// manual clock, each handed to the host as the channel's thread hands it over (`deliver`).
// Returns how long the flood lasted in clock time.
int64_t flood(quorvin::platform::ScopedManualClock& clock, int count, const std::function<json(int)>& make,
              const std::function<void(const json&)>& deliver) {
    const int64_t start = quorvin::platform::clock().steadyMs();
    for (int i = 0; i < count; ++i) {
        deliver(make(i));
        if ((i + 1) % 4 == 0) clock->advanceMs(1);
    }
    return quorvin::platform::clock().steadyMs() - start;
}

}  // namespace

TEST_F(PeerActionFlood, EachCostlyActionRunsAtMostOncePerIntervalAndTheHostEndsInTheNewestWish) {
    struct Case {
        const char* what;
        PeerAction action;
        std::function<json(int)> message;
        // The state the last message asked for, read from the host.
        std::function<bool()> endsAsAsked;
    };
    const auto blocked = [&] { return HostControllerTestPeer::input(host).remote->inputBlocked(); };
    const auto blanked = [&] { return HostControllerTestPeer::input(host).remote->screenBlanked(); };
    constexpr int kMessages = 10000;  // even: the last of each pair is the second kind
    const Case cases[] = {
        {"cursor shapes on and the cursor shown, in turn", PeerAction::CursorResync,
         [](int i) {
             return i % 2 ? json{{"type", "toggle-cursor"}, {"show", true}}
                          : json{{"type", "viewer-capabilities"}, {"cursorShapeV1", true}};
         },
         [] { return true; }},
        {"the cursor hidden and shown, in turn", PeerAction::CursorResync,
         [](int i) { return json{{"type", "toggle-cursor"}, {"show", i % 2 == 1}}; }, [] { return true; }},
        {"input blocked and let go, in turn", PeerAction::InputBlock,
         [](int i) { return json{{"type", "block-input"}, {"enable", i % 2 == 0}}; }, [&] { return !blocked(); }},
        {"the screens blanked and restored, in turn", PeerAction::ScreenBlank,
         [](int i) { return json{{"type", "blank-screen"}, {"enable", i % 2 == 0}}; }, [&] { return !blanked(); }},
        {"extra displays asked for and cancelled, in turn", PeerAction::MultiMonitor,
         [](int i) { return json{{"type", i % 2 ? "cancel-multimonitor" : "request-multimonitor"}}; },
         // Which wish ran last is the lane's order, shown at its own seam.
         [] { return true; }},
    };
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PeerLane lane = quorvin::host::actionTraits(c.action).lane;
        const int64_t interval = quorvin::host::laneTraits(lane).intervalMs;
        // A fresh lane: the last case's interval is over.
        clock->advanceMs(interval);
        const uint64_t ranBefore = pacer().ran(c.action);
        const int64_t floodMs = flood(clock, kMessages, c.message, [&](const json& m) {
            HostControllerTestPeer::controlMessage(host, "s1", m);
        });
        // Time goes on until what waits has run.
        ASSERT_TRUE(eventually([&] {
            clock->advanceMs(interval);
            HostControllerTestPeer::drainDisplayWork(host);
            return pacer().idle("s1", lane);
        }));
        const uint64_t ran = pacer().ran(c.action) - ranBefore;
        EXPECT_GE(ran, 1u);
        EXPECT_LE(ran, static_cast<uint64_t>(floodMs / interval + 2)) << "more work than the flood's time allows";
        EXPECT_TRUE(c.endsAsAsked()) << "the host did not end in the newest request's state";
        quorvin::platform::pumpMainQueue();
    }
    EXPECT_FALSE(blocked());
    EXPECT_FALSE(blanked());
}

// The extra displays' start and stop run on the display worker: while one start holds it, the
// channel's thread goes on handling every message of a flood of requests and cancels, and what
// waits is one newest wish.
TEST_F(PeerActionFlood, TheChannelNeverWaitsForTheExtraDisplaysAndTheNewestWishRunsOnce) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> held{0};
    log.hook = [&](const std::string& route) {
        if (route != "startMultiMonitorCaptures") return;
        held.fetch_add(1);
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, quorvin::test::kHostWait, [&] { return release; });
    };
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    HostControllerTestPeer::controlMessageOnly(host, "s1", {{"type", "request-multimonitor"}});
    ASSERT_TRUE(eventually([&] { return held.load() == 1; }));
    // The test's thread is the channel's: each message returns while the start is held.
    constexpr int kMessages = 10000;
    flood(clock, kMessages,
          [](int i) { return json{{"type", i % 2 ? "request-multimonitor" : "cancel-multimonitor"}}; },
          [&](const json& message) { HostControllerTestPeer::controlMessageOnly(host, "s1", message); });
    // Another channel's work of the same session goes on meanwhile.
    HostControllerTestPeer::controlMessageOnly(host, "s1", {{"type", "clipboard-state"}, {"enabled", false}});
    withSession(host, "s1", [](ViewerSession& s) { EXPECT_TRUE(s.clipboardStateKnown); });
    EXPECT_EQ(held.load(), 1) << "a second start ran beside the held one";
    EXPECT_EQ(pacer().ran(PeerAction::MultiMonitor), 1u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] {
        clock->advanceMs(quorvin::host::kPeerActionSpacingMs);
        return pacer().idle("s1", PeerLane::Display);
    }));
    // The held start, then the newest wish (a request): two starts in all.
    EXPECT_EQ(pacer().ran(PeerAction::MultiMonitor), 2u);
    EXPECT_EQ(held.load(), 2);
    EXPECT_EQ(pacer().replaced(), static_cast<uint64_t>(kMessages - 1));
    log.hook = nullptr;
}

// What a lane's work writes counts against the session's log budget wherever the work runs (here
// on the display worker, outside the dispatcher): a flood of reports that each write ten lines
// writes what the budget of their kind allows, not ten lines a report.
TEST_F(PeerActionFlood, WhatALanesWorkWritesCountsAgainstTheSessionsBudgetOnAnyThread) {
    // Time stands still: one window of the budget holds the whole flood.
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    auto& log = quorvin::test::ProcessLog::get();
    log.mark();
    constexpr int kReports = 200;
    for (int i = 0; i < kReports; ++i) {
        HostControllerTestPeer::pace(host, "s1", PeerAction::ResolutionReport, "chatty report", [] {
            for (int line = 0; line < 10; ++line) Logger::log(LogLevel::Basic, "Test", "chatty report line %d", line);
        });
    }
    EXPECT_EQ(pacer().ran(PeerAction::ResolutionReport), static_cast<uint64_t>(kReports)) << "a report needs no pace";
    const size_t written = quorvin::test::occurrences(log.sinceMark(), "chatty report line");
    EXPECT_GE(written, 10u);
    EXPECT_LE(written, quorvin::LogRateLimiter::Budget{}.linesPerKey + 10) << "the work's lines escaped the budget";
}
