// A viewer's "switch-screen" requests rebuild its session's stream at most once per interval:
// the pacer's own rules on a table of requests, and a streaming session flooded with 10,000
// requests that switches once at once and once more, to the newest request, when the interval
// is over. Time is the manual clock's.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "host/display_switch_pacer.h"
#include "test_capture_pipeline_support.h"
#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::host::DisplaySwitchPacer;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;

namespace {

constexpr int64_t kInterval = DisplaySwitchPacer::kMinIntervalMs;

}  // namespace

TEST(DisplaySwitchPacer, ASessionSwitchesOncePerIntervalAndTheNewestWaitingRequestRunsNext) {
    DisplaySwitchPacer pacer;
    struct Step {
        const char* what;
        const char* session;
        int display;
        int64_t atMs;
        bool runNow;
        int64_t scheduleInMs;  // -1: nothing to schedule
    };
    const Step steps[] = {
        {"the first request runs", "a", 1, 1000, true, -1},
        {"another inside the interval waits", "a", 0, 1100, false, kInterval - 100},
        {"a newer one replaces it, already scheduled", "a", 2, 1200, false, -1},
        {"another session has its own interval", "b", 1, 1200, true, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto d = pacer.offer(s.session, s.display, s.atMs);
        EXPECT_EQ(d.runNow, s.runNow);
        EXPECT_EQ(d.scheduleInMs.value_or(-1), s.scheduleInMs);
    }
    EXPECT_EQ(pacer.dropped(), 1u);
    EXPECT_EQ(pacer.takeDue("a", 1000 + kInterval), 2) << "the newest request";
    EXPECT_EQ(pacer.takeDue("a", 1000 + kInterval), std::nullopt) << "taken once";
    // The parked switch ran at the end of the interval, which starts again from there.
    const auto soon = pacer.offer("a", 1, 1000 + kInterval + 10);
    EXPECT_FALSE(soon.runNow);
    EXPECT_EQ(soon.scheduleInMs.value_or(-1), kInterval - 10);
    EXPECT_EQ(pacer.takeDue("a", 1000 + 2 * kInterval), 1);
    EXPECT_TRUE(pacer.offer("a", 0, 1000 + 3 * kInterval).runNow);
    // A session idle past its interval leaves no record behind once another one asks.
    EXPECT_TRUE(pacer.offer("c", 0, 1000 + 10 * kInterval).runNow);
    EXPECT_EQ(pacer.sessionCount(), 1u);
}

TEST_F(CapturePipelineTest, AFloodOfDisplaySwitchesRebuildsTheStreamOncePerIntervalAndEndsOnTheNewest) {
    ASSERT_GT(startAndReadMediaPort("a"), 0);
    ASSERT_EQ(displayOf("a"), 0);
    // Time stands still from here, so what runs is what the pacer lets run.
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    // Each switch starts the new display's capture stream: the gate counts the starts.
    const int startsBefore = gate->entered();
    constexpr int kRequests = 10000;
    for (int i = 0; i < kRequests; ++i) {
        // 1, 0, 1, 0 …: the first and the newest differ.
        HostControllerTestPeer::controlMessage(*host, "a", {{"type", "switch-screen"}, {"displayIndex", i % 2 ? 0 : 1}});
    }
    EXPECT_EQ(gate->entered() - startsBefore, 1) << "every request rebuilt the stream";
    EXPECT_EQ(displayOf("a"), 1);
    EXPECT_TRUE(streaming("a"));

    clock->advanceMs(kInterval);
    ASSERT_TRUE(eventually([&] { return displayOf("a") == 0; })) << "the newest request never ran";
    EXPECT_TRUE(streaming("a"));
    EXPECT_EQ(gate->entered() - startsBefore, 2);
    EXPECT_EQ(HostControllerTestPeer::switchPacer(*host).dropped(), static_cast<uint64_t>(kRequests - 2));
}
