// Probe results and RTT echoes on the manual clock: the start-up answer's tier with its
// decision line and keyframe, what a viewer-supplied rate can be (negative, NaN, infinite,
// beyond 32 bits) without reaching an unchecked conversion, a settled session's re-probe that
// keeps its tier without distress, time-outs and cancellations, and the RTT trend, base and
// ratio with the low-RTT fast start.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/controller_test_peer.h"
#include "congestion/feedback_report.h"
#include "congestion/wan_test_peer.h"
#include "base/clock.h"
#include "support/process_log.h"

namespace quorvin {
namespace {

// Shared set-up for the tests below: one controller on a manual clock, a peer that reads and sets
// its internals, and a log window. Tests that run a table build a controller per row instead and
// use the fixture for its clock and log.
class ProbeResultsTest : public testing::Test {
protected:
    // The mark comes last, so log() returns what a test causes and not what the set-up wrote.
    ProbeResultsTest() {
        ctrl_.setWanSwitches(WanSwitches{});
        ctrl_.setSessionId("s1");
        test::ProcessLog::get().mark();
    }
    // Flushes before reading, so that lines the logger still holds are part of the text searched.
    // It returns everything since the latest mark, so a test that marks again narrows the window.
    std::string log() const {
        Logger::instance().flushNow();
        return test::ProcessLog::get().sinceMark();
    }
    // The viewer echoes the host's wall-clock stamp `rttMs` later.
    void echo(int64_t rttMs) { ctrl_.handleVideoRttEcho(clock_->wallMs() - rttMs, 0); }

    // Declaration order matters here: members are built top down, so the manual clock is in place
    // before the controller exists and outlives it, and the peer binds to a controller that is
    // already constructed.
    platform::ScopedManualClock clock_;
    CongestionController ctrl_{CongestionSwitches{}};
    WanPathTestPeer peer_{ctrl_};
};

TEST_F(ProbeResultsTest, StartupAnswersPickTheTierWriteTheDecisionLineAndArmTheKeyframe) {
    struct Case {
        const char* name;
        bool wan;
        double burst, sustained;
        int received, expected;
        const char* tier;
        const char* decisionLine;
        int32_t startupState;
        // Goes with startupState: rows that end waiting for the initial keyframe expect one, and
        // rows that end settled expect none.
        bool idr;
    };
    // The rate counts when enough datagrams arrived. 150 of 200 is 75 %, so the 50 Mbit/s of that
    // row is ignored, the bandwidth candidate is n/a and the tier falls to WAN-3. With zero
    // datagrams expected and no rate, the answer is handled like a time-out and lands on the top
    // tier.
    const Case cases[] = {
        // 0.95 x 21.1 Mbit/s is 20.05: the top tier, which on a WAN path is the running stream.
        {"fresh top tier", true, 20e6, 21.1e6, 200, 200, "WAN-10",
         "finalTier=WAN-10 rttClampDelta=+0 pathFamily=WAN reason=directional", kStartupSettled, false},
        {"top tier off WAN", false, 20e6, 21.1e6, 200, 200, "WAN-10", "finalTier=WAN-10", kStartupWaitingInitialIdr, true},
        {"12 Mbit/s", true, 12e6, 12e6, 200, 200, "WAN-9", "bandwidthCandidate=WAN-9 finalTier=WAN-9",
         kStartupWaitingInitialIdr, true},
        {"75 % of the datagrams", true, 50e6, 50e6, 150, 200, "WAN-3",
         "bandwidthCandidate=n/a finalTier=WAN-3 rttClampDelta=+0 pathFamily=WAN reason=low-confidence",
         kStartupWaitingInitialIdr, true},
        {"nothing measured", true, 0, 0, 0, 0, "WAN-10", "finalTier=WAN-10 rttClampDelta=+0 pathFamily=WAN "
         "reason=fixed-quality-probe-timeout", kStartupSettled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own controller, because an answer leaves a tier, a finished probe and
        // a start-up state behind that would change how the next answer is handled.
        CongestionController ctrl{CongestionSwitches{}};
        ctrl.setWanSwitches(WanSwitches{});
        ctrl.setSessionId("s1");
        if (c.wan) ctrl.setPathFamily(PathFamily::Wan);
        // No echo has arrived in this test, so this value is the one the decision line must show
        // as startupRttMs=30.
        ctrl.setRttEstimateMs(30);  // the ping median
        std::vector<std::pair<int32_t, std::string>> notices;
        ctrl.setStartupNoticeCallback([&](int32_t s, const std::string& r) { notices.emplace_back(s, r); });
        // Marks again for each row; otherwise a decision line written by an earlier row could
        // satisfy the searches below.
        test::ProcessLog::get().mark();

        // The last argument is the rate the probe was designed for; here it equals the burst rate.
        const ControllerDecision d = ctrl.handleProbeResponseAndBuildDecision(c.burst, c.sustained, c.received,
                                                                              c.expected, c.burst);
        EXPECT_EQ(ctrl.currentTierName(), c.tier);
        EXPECT_EQ(ctrl.probeState(), kProbeStateDone);
        EXPECT_EQ(ctrl.startupState(), c.startupState);
        EXPECT_TRUE(d.apply);
        EXPECT_FALSE(d.probe);
        EXPECT_EQ(d.idr, c.idr);
        if (c.idr) {
            EXPECT_EQ(d.idrReason, "startup-initial-idr");
            EXPECT_TRUE(d.idrDelayed);
            EXPECT_EQ(d.idrDelayMs, 100);
        }
        const std::string text = log();
        EXPECT_NE(text.find("STARTUP-WAN-DECISION sid=s1 startupRttMs=30"), std::string::npos) << text;
        EXPECT_NE(text.find(c.decisionLine), std::string::npos);
        // An ASSERT rather than an EXPECT, since front() and back() on an empty vector are
        // undefined.
        ASSERT_FALSE(notices.empty()) << "startup notices after the lock";
        EXPECT_EQ(notices.front(), (std::pair<int32_t, std::string>{kStartupProfileSelected, "profile-selected"}));
        EXPECT_EQ(notices.back().first, c.startupState);
    }
}

TEST_F(ProbeResultsTest, AStartupTimeoutPinsTheTopTierOptimistically) {
    ctrl_.setRttEstimateMs(30);
    const ControllerDecision d = ctrl_.handleProbeTimeoutAndBuildDecision();
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-10");
    EXPECT_TRUE(d.apply);
    EXPECT_NE(log().find("reason=fixed-quality-probe-timeout"), std::string::npos);
    // A time-out also opens the quiet period after a probe, although no answer came.
    EXPECT_GT(peer_.postProbeQuietUntilMs(), clock_->steadyMs());
}

// Whatever a viewer writes into its answer, nothing beyond 32 bits and nothing that is not a
// number reaches the tier choice, the kept bandwidth or the grant's probe cap.
TEST_F(ProbeResultsTest, ViewerSuppliedRatesAreClampedBeforeAnyConversion) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One less than the value that stands for no cap, so a clamped rate stays distinct from it. A
    // double holds 32-bit integers exactly, which lets the checks below compare with plain
    // equality.
    const double below = static_cast<double>(kNoCap - 1u);
    struct Case {
        const char* name;
        double rate;
        double kept;  // the probed bandwidth afterwards
    };
    // Infinity is dropped to 0 like NaN and negative rates, while a finite rate that is too large,
    // even the largest double, is clamped to the upper bound instead.
    const Case cases[] = {
        {"negative", -5e6, 0.0},       {"NaN", nan, 0.0},         {"infinite", inf, 0.0},
        {"minus infinite", -inf, 0.0}, {"2^32", 4294967296.0, below}, {"huge", 1e300, below},
        {"largest double", std::numeric_limits<double>::max(), below},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionController ctrl{CongestionSwitches{}};
        ctrl.setWanSwitches(WanSwitches{});
        WanPathTestPeer peer{ctrl};
        ctrl.setPathFamily(PathFamily::Wan);
        // The received count is hostile to arithmetic as well: -7 of 200 must neither spoil the
        // kept bandwidth nor pull the tier down.
        const ControllerDecision d = ctrl.handleProbeResponseAndBuildDecision(c.rate, c.rate, -7, 200, c.rate);
        // The shadow probe is a second way in for a viewer's rate, so the kept value is checked
        // after both calls.
        ctrl.notifyShadowProbeResult(c.rate);
        EXPECT_EQ(peer.probedBandwidth(), c.kept);
        EXPECT_EQ(ctrl.currentTierIndex(), 0) << "a huge rate is the top tier, nothing is the optimistic top tier";
        const LiveBudget b = ctrl.lastLiveBudget();
        // The probe cap is 85 % of the kept bandwidth. A kept bandwidth of 0 means nothing is
        // known, and then there is no cap rather than a cap of zero.
        EXPECT_EQ(b.probeCap, c.kept > 0.0 ? rateToU32(0.85 * below) : kNoCap);
        EXPECT_LE(d.grant.bitrate, 15000000u);
        EXPECT_FALSE(peer.designCapped());
        // A settled session takes the same values on its runtime path.
        peer.setStartupState(kStartupSettled);
        // All 200 datagrams count as received this time, so a low-confidence skip cannot hide what
        // the runtime path does with the rate itself.
        ctrl.handleProbeResponseAndBuildDecision(c.rate, c.rate, 200, 200, c.rate);
        EXPECT_EQ(peer.probedBandwidth(), c.kept);
    }
}

TEST_F(ProbeResultsTest, DesignCapMeansTheProbeMeasuredItsOwnDesign) {
    struct Case {
        double sustained, designed;
        int received, expected;
        bool capped;
    };
    // Three conditions must hold together. In the first row 6.0 of 6.5 Mbit/s is about 92 % of the
    // design, which counts as reaching it, while 5.0 of 6.5 is about 77 % and does not. 189 of 200
    // datagrams is 94.5 %, just short of the 95 % needed. A design rate of 0 gives nothing to
    // compare with, so the flag stays off.
    const Case cases[] = {
        {6.0e6, 6.5e6, 200, 200, true},   // all delivered at the design's rate, below "WAN-8"
        {6.0e6, 6.5e6, 189, 200, false},  // fewer than 95 % arrived
        {5.0e6, 6.5e6, 200, 200, false},  // well under the design: the link's own limit
        {8.0e6, 8.5e6, 200, 200, false},  // enough for "WAN-8" anyway
        {6.0e6, 0.0, 200, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sustained);
        CongestionController ctrl{CongestionSwitches{}};
        WanPathTestPeer peer{ctrl};
        ctrl.handleProbeResponseAndBuildDecision(c.sustained, c.sustained, c.received, c.expected, c.designed);
        EXPECT_EQ(peer.designCapped(), c.capped);
    }
}

// A settled session: a re-probe that finds a better tier moves up softly; a worse one is taken
// only when the session shows distress; an answer without enough datagrams moves nothing.
TEST_F(ProbeResultsTest, ASettledSessionsReprobeMovesSoftlyAndKeepsItsTierWithoutDistress) {
    struct Case {
        const char* name;
        double sustained;
        int received, expected;
        bool distress;
        const char* tier;
        const char* line;
    };
    // Zero received of zero expected means there is no count, and the rate is accepted. Zero
    // received of 200 expected is a count that shows total loss, and the same rate is refused.
    const Case cases[] = {
        {"better, no datagram count", 30e6, 0, 0, false, "WAN-10", "REPROBE-RUNTIME-TIER old=WAN-9 new=WAN-10"},
        {"nothing received", 30e6, 0, 200, false, "WAN-9", "REPROBE-SKIP-RUNTIME-TIER reason=low-confidence"},
        {"nothing measured", 0, 200, 200, false, "WAN-9", "REPROBE-SKIP-RUNTIME-TIER reason=no-bandwidth"},
        {"worse, calm", 7e6, 200, 200, false, "WAN-9", "REPROBE-TIER-PRESERVE old=WAN-9 candidate=WAN-7"},
        {"worse, with loss", 7e6, 200, 200, true, "WAN-7", "REPROBE-RUNTIME-TIER old=WAN-9 new=WAN-7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionController ctrl{CongestionSwitches{}};
        ctrl.setWanSwitches(WanSwitches{});
        WanPathTestPeer peer{ctrl};
        ctrl.setPathFamily(PathFamily::Wan);
        // Tier indexes run downwards from the best: 0 is WAN-10, 1 is WAN-9 and 3 is WAN-7.
        // Starting on 1 leaves room to move both ways.
        ctrl.applyProfile(1, 12e6);
        peer.setStartupState(kStartupSettled);
        // This loss is the sole difference between the last two rows: the same 7 Mbit/s answer
        // keeps WAN-9 without it and drops to WAN-7 with it.
        if (c.distress) peer.setLoss(0.01, 0.01);
        test::ProcessLog::get().mark();
        // The manual clock stands still during the call, so the end of the quiet period can be
        // checked to the millisecond.
        const int64_t start = clock_->steadyMs();
        const ControllerDecision d = ctrl.handleProbeResponseAndBuildDecision(c.sustained, c.sustained, c.received,
                                                                              c.expected, 30e6);
        EXPECT_EQ(ctrl.currentTierName(), c.tier);
        EXPECT_NE(log().find(c.line), std::string::npos);
        EXPECT_FALSE(d.idr) << "a runtime move sends no keyframe";
        // A decision is applied just when the tier changed; the quiet period below starts either
        // way.
        EXPECT_EQ(d.apply, std::string(c.tier) != "WAN-9");
        EXPECT_EQ(peer.postProbeQuietUntilMs(), start + 2000);
        EXPECT_EQ(ctrl.probeState(), kProbeStateDone);
    }
}

TEST_F(ProbeResultsTest, AReprobeTimeoutKeepsTheTierAndACancellationSettlesTheProbe) {
    ctrl_.setPathFamily(PathFamily::Wan);
    ctrl_.applyProfile(3, 8e6);
    // Marks the probe as a re-probe. Its time-out then keeps the current tier, unlike the start-up
    // time-out, which pins WAN-10.
    peer_.setReprobeRequested();
    const ControllerDecision d = ctrl_.handleProbeTimeoutAndBuildDecision();
    EXPECT_FALSE(d.apply);
    EXPECT_FALSE(d.idr);
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-7");
    EXPECT_EQ(ctrl_.probeState(), kProbeStateDone);
    EXPECT_FALSE(ctrl_.probeRequested());
    EXPECT_FALSE(ctrl_.reprobeActive());
    EXPECT_NE(log().find("TIMEOUT reprobe=1 profile=WAN-7 — keeping current"), std::string::npos);

    // The time-out above cleared the request, so it is set again to give the cancellation
    // something to cancel.
    peer_.setReprobeRequested();
    // The trailing newline must reach the log as a question mark, so that a reason cannot split a
    // log line in two.
    ctrl_.notifyProbeDeferredOrCancelled("probe-start-failed\n");
    EXPECT_EQ(ctrl_.probeState(), kProbeStateDone);
    EXPECT_FALSE(ctrl_.reprobeActive());
    EXPECT_FALSE(ctrl_.probeRequested());
    // Without a re-probe running, a cancellation changes nothing.
    CongestionController fresh{CongestionSwitches{}};
    // A null reason is accepted and logged as a question mark. The line is written even though
    // nothing was active, with activeWas=0.
    fresh.notifyProbeDeferredOrCancelled(nullptr);
    EXPECT_EQ(fresh.probeState(), kProbeStatePending);
    const std::string text = log();
    EXPECT_NE(text.find("REPROBE-CANCEL reason=probe-start-failed? activeWas=1"), std::string::npos) << text;
    EXPECT_NE(text.find("REPROBE-CANCEL reason=? activeWas=0"), std::string::npos);
}

TEST_F(ProbeResultsTest, EchoesKeepTheTrendTheMinimumBaseAndTheRatio) {
    // Round trips of 0, 6000 and -20 ms are all refused, so the trend stays at 0 and the estimate
    // keeps its initial 80.
    echo(0);
    echo(6000);
    echo(-20);  // a stamp from the future
    EXPECT_EQ(ctrl_.rttTrendMs(), 0.0);
    EXPECT_EQ(ctrl_.rttEstimateMs(), 80) << "rejected echoes change nothing";

    // The first accepted echo sets the trend outright. Smoothing up from 0 would give only about
    // 45.6 after four echoes of 60.
    for (int i = 0; i < 4; ++i) echo(60);
    EXPECT_DOUBLE_EQ(ctrl_.rttTrendMs(), 60.0);
    EXPECT_EQ(peer_.rttBase(), 60.0) << "the base starts with the fourth echo";
    echo(120);
    // 0.3 x 120 is 36 and 0.7 x 60 is 42, so the trend is 78. The base is a minimum and stays at
    // 60, which makes the ratio 1.3.
    EXPECT_DOUBLE_EQ(ctrl_.rttTrendMs(), 0.3 * 120 + 0.7 * 60);
    EXPECT_DOUBLE_EQ(ctrl_.rttRatio(), (0.3 * 120 + 0.7 * 60) / 60.0);
    EXPECT_EQ(ctrl_.rttEstimateMs(), 78);
    // The base forgets values older than 10 s.
    clock_->advanceMs(10001);
    echo(120);
    EXPECT_EQ(peer_.rttBase(), 120.0);
    // Index -1 means no tier yet. Six echoes have been accepted by now, more than a near viewer
    // needs for its fast start, so it is the high RTT that holds this one back.
    EXPECT_EQ(ctrl_.currentTierIndex(), -1) << "a far viewer waits for its probe";

    // With more than three echoes and a base, the answer's probe RTT is the echo trend.
    ctrl_.setRttEstimateMs(30);
    ctrl_.handleProbeResponseAndBuildDecision(12e6, 12e6, 200, 200, 30e6);
    EXPECT_EQ(ctrl_.probeRttMs(), static_cast<int32_t>(std::lround(ctrl_.rttTrendMs())));
}

TEST_F(ProbeResultsTest, ANearViewerStartsOnATierBeforeItsProbe) {
    int applies = 0;
    std::string reason;
    ctrl_.setApplyCallback([&](const EncoderOutput&, const std::string& r) {
        ++applies;
        reason = r;
    });
    // The clock does not move between these echoes, so the fast start depends on their number and
    // RTT, not on elapsed time.
    for (int i = 0; i < 4; ++i) echo(20);
    EXPECT_EQ(ctrl_.currentTierIndex(), -1) << "four echoes are not yet enough";
    echo(20);
    EXPECT_EQ(ctrl_.currentTierName(), "WAN-10");
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(reason, "LOW_RTT_FAST_START");
    EXPECT_NE(log().find("LOW-RTT FAST-START → WAN-10"), std::string::npos);
    echo(20);
    EXPECT_EQ(applies, 1) << "only before any tier";
}

}  // namespace
}  // namespace quorvin
