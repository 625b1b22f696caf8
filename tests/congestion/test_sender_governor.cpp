// The controller's sender governor and legacy sender-health veto, its NACK-burst window readers
// and the local presentation-pressure block, on a manual clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/recovery_fixture.h"
#include "congestion/recovery_test_peer.h"
#include "base/clock.h"
#include "support/process_log.h"

namespace quorvin {
namespace {

// Drives the controller through two sender-health entry points, updateSenderGovernorV2 with
// classified evidence and updateSenderHealth with raw counters, and checks the state they leave.
// Both set the same unhealthy flag, and on either path three clean inputs in a row clear it and
// reset the cadence backoff. State is read through the controller's getters and peer_, while
// counting log lines shows whether a message was repeated. The calls in a test build on one
// another, so their order and the clock steps between them matter.
class SenderGovernorTest : public RecoveryFixture {
protected:
    // The streak of 3 is set in both worst and health because the governor test reads the two back
    // through different getters. The governorPressure of 1 appears as transport=1 in the log line.
    static SenderGovernorInput pressured() {
        SenderGovernorInput in;
        in.worst.socket = true;
        in.worst.writeBlockedStreak = 3;
        in.health.writeBlockedStreak = 3;
        in.health.queueDepth = 4;
        in.governorPressure = 1;
        in.reason = "socket";
        return in;
    }
    static SenderGovernorInput clean() {
        SenderGovernorInput in;
        in.reason = "no-evidence";
        return in;
    }
};

TEST_F(SenderGovernorTest, PressureMakesTheSenderUnhealthyUntilThreeCleanRounds) {
    // A backoff is planted first so that the zeros checked after the healthy exit prove a reset
    // and not just untouched defaults.
    peer_.setCadenceBackoff(2, 777);
    ctrl_.updateSenderGovernorV2(pressured());
    EXPECT_TRUE(ctrl_.senderUnhealthy());
    EXPECT_EQ(peer_.senderQueueDepth(), 4);
    EXPECT_EQ(ctrl_.lastSenderHealth().writeBlockedStreak, 3u);
    EXPECT_TRUE(ctrl_.lastWorstSenderEvidence().socket);
    ctrl_.updateSenderGovernorV2(pressured());
    EXPECT_EQ(countOf(log(), "SENDER-GOVERNOR transport=1"), 1u) << "once per unhealthy period";
    EXPECT_NE(log().find("transport=1 scheduler=0 recovery=0 recoverySched=0 reason=socket"), std::string::npos);

    // The clean count goes 1, back to 0 on the pressured round, then 1 and 2, so the sender is
    // still unhealthy at the next check. Had the count not restarted, the last of these calls
    // would have been the third clean round and cleared the flag too early.
    ctrl_.updateSenderGovernorV2(clean());
    ctrl_.updateSenderGovernorV2(pressured());  // a pressured round restarts the count
    ctrl_.updateSenderGovernorV2(clean());
    ctrl_.updateSenderGovernorV2(clean());
    EXPECT_TRUE(ctrl_.senderUnhealthy());
    ctrl_.updateSenderGovernorV2(clean());
    EXPECT_FALSE(ctrl_.senderUnhealthy()) << "the third clean round in a row";
    EXPECT_NE(log().find("reason=healthy-exit clampAllowed=0"), std::string::npos);
    EXPECT_EQ(peer_.cadenceBackoffLevel(), 0);
    EXPECT_EQ(peer_.cadenceBackoffMs(), 0);
    EXPECT_NE(log().find("backoff reset 2→0 reason=sender-veto-exit"), std::string::npos);

    ctrl_.updateSenderGovernorV2(pressured());
    EXPECT_EQ(countOf(log(), "SENDER-GOVERNOR transport=1"), 2u) << "a new unhealthy period logs again";
}

TEST_F(SenderGovernorTest, SchedulerLinesAreRateLimitedUnlessSomethingChanged) {
    SenderGovernorInput in;
    in.schedulerPressure = 1;
    in.worst.admission = true;
    in.reason = "admission+backlog";
    const std::string line = "SENDER-GOVERNOR transport=0 scheduler=1";
    ctrl_.updateSenderGovernorV2(in);
    EXPECT_FALSE(ctrl_.senderUnhealthy()) << "scheduler pressure alone does not clamp";
    // One second on with the same input, the line is held back and the count stays at 1. The new
    // reason then gets through without the clock moving.
    advance(1000);
    ctrl_.updateSenderGovernorV2(in);
    EXPECT_EQ(countOf(log(), line), 1u);
    in.reason = "no-evidence";
    ctrl_.updateSenderGovernorV2(in);
    EXPECT_EQ(countOf(log(), line), 2u) << "a new reason is logged at once";
    advance(5000);
    ctrl_.updateSenderGovernorV2(in);
    EXPECT_EQ(countOf(log(), line), 3u) << "and the same one again after 5 s";

    // Slow sends alone are logged as "scheduler-only" without a reason.
    SenderGovernorInput slow;
    slow.health.slowSendAvgUs = 3001;
    ctrl_.updateSenderGovernorV2(slow);
    EXPECT_NE(log().find("scheduler=0 recovery=0 recoverySched=0 reason=scheduler-only"), std::string::npos);
}

TEST_F(SenderGovernorTest, LegacyVetoThresholdsFollowTheRtt) {
    struct Case {
        int32_t rttMs;
        uint32_t slowUs;
        bool unhealthy;
    };
    // The slow-send limit is 15000 us at an RTT of 5 ms, 25000 us at 6 and 30 ms, and 20000 us at
    // 31 and 80 ms, so it does not simply rise with the RTT. A value at the limit is still
    // healthy; one microsecond more is not.
    const std::vector<Case> cases = {
        {5, 15000, false}, {5, 15001, true},  {6, 25000, false},  {30, 25001, true},
        {31, 20000, false}, {80, 20001, true},
    };
    for (const Case& c : cases) {
        // A new controller per row is needed because the veto takes three clean samples to leave:
        // a healthy row after an unhealthy one would still read as unhealthy.
        CongestionController ctrl{CongestionSwitches{}};
        RecoveryControllerTestPeer peer{ctrl};
        peer.setRttEstimate(c.rttMs);
        SenderHealth h;
        h.slowSendAvgUs = c.slowUs;
        ctrl.updateSenderHealth(h);
        EXPECT_EQ(ctrl.senderUnhealthy(), c.unhealthy) << c.rttMs << " ms, " << c.slowUs << " us";
    }

    // The values are positional: pending frames, queued retransmissions, drops, skips, probe
    // blocks, send errors, write-blocked streak, slow-send average, queue depth. Reordering the
    // fields of SenderHealth would put these numbers on other counters.
    const std::vector<SenderHealth> unhealthy = {
        SenderHealth{0, 0, 1, 0, 0, 0, 0, 0, 0},  // a drop
        SenderHealth{0, 0, 0, 3, 0, 0, 0, 0, 0},  // more than 2 skips
        SenderHealth{0, 0, 0, 0, 0, 1, 0, 0, 0},  // a send error
        SenderHealth{0, 0, 0, 0, 0, 0, 6, 0, 0},  // write-blocked streak above 5
        SenderHealth{2, 0, 0, 0, 0, 0, 0, 0, 0},  // more than 1 pending frame
        SenderHealth{0, 11, 0, 0, 0, 0, 0, 0, 0}, // more than 10 queued retransmissions
        SenderHealth{0, 0, 0, 0, 1, 0, 0, 0, 0},  // a probe block
    };
    for (size_t i = 0; i < unhealthy.size(); ++i) {
        CongestionController ctrl{CongestionSwitches{}};
        // Holding several counters at their limits together shows that the limits are exclusive
        // and do not add up, and that the veto after the next call comes from that row's single
        // value.
        ctrl.updateSenderHealth(SenderHealth{1, 10, 0, 2, 0, 0, 5, 0, 0});  // every value at its limit
        EXPECT_FALSE(ctrl.senderUnhealthy()) << i;
        ctrl.updateSenderHealth(unhealthy[i]);
        EXPECT_TRUE(ctrl.senderUnhealthy()) << i;
    }
}

TEST_F(SenderGovernorTest, LegacyVetoExitsAfterThreeCleanSamples) {
    peer_.setCadenceBackoff(1, 10);
    SenderHealth sick;
    sick.drops = 2;
    ctrl_.updateSenderHealth(sick);
    ctrl_.updateSenderHealth(sick);
    EXPECT_EQ(countOf(log(), "SENDER-UNHEALTHY drops=2"), 1u);
    ctrl_.updateSenderHealth(SenderHealth{});
    ctrl_.updateSenderHealth(SenderHealth{});
    EXPECT_TRUE(ctrl_.senderUnhealthy());
    ctrl_.updateSenderHealth(SenderHealth{});
    EXPECT_FALSE(ctrl_.senderUnhealthy());
    EXPECT_NE(log().find("SENDER-HEALTHY (exit after 3 clean cycles)"), std::string::npos);
    EXPECT_EQ(peer_.cadenceBackoffLevel(), 0);
}

TEST_F(SenderGovernorTest, NackWindowThroughTheController) {
    // The arguments are running totals, and the first call only sets the baseline: 100 is not
    // taken as growth. The next call, with 105, yields the delta of 5 seen in the log.
    ctrl_.updateNackBurstWindow(100, 100);
    EXPECT_FALSE(ctrl_.freshNackBurstWindow());
    advance(5000);
    ctrl_.updateNackBurstWindow(105, 105);
    EXPECT_TRUE(ctrl_.freshNackBurstWindow());
    EXPECT_TRUE(ctrl_.freshNackOrFecBurst());
    EXPECT_FALSE(ctrl_.persistentWeakNackEpisode());
    EXPECT_EQ(ctrl_.nackBurstWindow().weakWindows, 1u);
    EXPECT_NE(log().find("NACK-BURST-WINDOW eventsDelta=5 pktsDelta=5 fresh=1 persistent=0 weakWindows=1 weakEvents=5 "
                         "weakPkts=5 windowMs=5000"),
              std::string::npos);
    // These calls pass 110, 115 and 120, which makes four growing windows in a row with the one
    // above. One such window was not persistent; four are.
    for (int i = 0; i < 3; ++i) {
        advance(5000);
        ctrl_.updateNackBurstWindow(110 + 5 * i, 110 + 5 * i);
    }
    EXPECT_TRUE(ctrl_.persistentWeakNackEpisode());
    advance(5000);
    // The loop ended on 120 as well, so both deltas are 0 here.
    ctrl_.updateNackBurstWindow(120, 120);  // no growth: no line, marks run out
    EXPECT_FALSE(ctrl_.freshNackBurstWindow());
    EXPECT_FALSE(ctrl_.persistentWeakNackEpisode());
}

TEST_F(SenderGovernorTest, LocalPresentationPressureBlocksSelfHealKeyframes) {
    // Neither this reason nor a null one opens a block, so the end time stays 0.
    ctrl_.noteLocalPresentationPressure("viewer-h264-backlog-hard", now());
    ctrl_.noteLocalPresentationPressure(nullptr, now());
    EXPECT_EQ(peer_.localPressureBlockUntilMs(), 0);

    ctrl_.noteLocalPresentationPressure("viewer-present-blocked", now());
    EXPECT_EQ(peer_.localPressureBlockUntilMs(), now() + 3000);
    EXPECT_EQ(peer_.localPressureBlockReason(), "viewer-present-blocked");
    EXPECT_NE(log().find("IDR-LOCAL-PRESSURE-BLOCK reason=viewer-present-blocked allowed=0"), std::string::npos);
    ctrl_.noteLocalPresentationPressure("decode-backpressure", now());
    EXPECT_EQ(peer_.localPressureBlockReason(), "viewer-present-blocked") << "not extended within the same time";
    advance(1000);
    ctrl_.noteLocalPresentationPressure("decode-backpressure", now());
    // The block now ends 3000 ms after this second report, 1000 ms later than before, and takes
    // over the new reason.
    EXPECT_EQ(peer_.localPressureBlockUntilMs(), now() + 3000);
    EXPECT_EQ(peer_.localPressureBlockReason(), "decode-backpressure");

    viewer_presentation::PresentationSwitches off;
    off.lanLocalPressureNoIdr = false;
    peer_.setPresentationSwitches(off);
    advance(1000);
    ctrl_.noteLocalPresentationPressure("decode-backpressure", now());
    // The last block was set 1000 ms ago for 3000 ms, so 2000 ms are left. A report that still
    // counted would have moved the end to now() + 3000.
    EXPECT_EQ(peer_.localPressureBlockUntilMs(), now() + 2000) << "switched off: no block";
}

}  // namespace
}  // namespace quorvin
