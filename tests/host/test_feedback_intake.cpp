// The host's intake of a viewer's "congestion-feedback" report, with scripted report JSON into
// sessions bound to real captures of the synthetic screen, on the manual clock: the viewer's
// presentation pressure as frame-rate caps per streamed display (and only those), refresh
// keyframes for a starved display at most every 1500 ms, the host-wide spacing of keyframes
// several sessions decide, the probe that waits while the viewer works, and the validation of
// every number of the report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "congestion/controller_test_peer.h"
#include "congestion/feedback_report.h"
#include "host/control_messages.h"
#include "base/clock.h"
#include "test_capture_pipeline_support.h"
#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::test::withSession;

namespace {

// The manual clock goes in before the pipeline fixture builds its host and captures.
struct ManualClockFirst {
    quorvin::platform::ScopedManualClock clock;
};

// The base order matters: C++ builds bases left to right and destroys them in reverse, so the
// manual clock is in place before the host starts and goes only after the host and its captures
// are gone.
class FeedbackIntakeTest : public ManualClockFirst, public quorvin::test::CapturePipelineTest {
protected:
    int64_t now() { return clock->steadyMs(); }

    // A streaming session on display 0, optionally with display 1 as a secondary capture.
    void stream(const std::string& sid, bool withSecondary = false) {
        // An ASSERT in this helper returns from the helper alone, not from the test that called
        // it, so a test may run on with secondaryCaptureId still at -1.
        addViewer(sid);
        HostControllerTestPeer::pipeline(*host).start(sid);
        ASSERT_TRUE(streaming(sid));
        if (!withSecondary) return;
        // Display 1 is wired by hand in two places that must agree: the capture engine gets a UDP
        // target named after the session, and the session gets an entry with the same capture id
        // and target name.
        const auto secondary = HostControllerTestPeer::displayCaptures(*host).acquire(1);
        ASSERT_GE(secondary.captureId, 0);
        ASSERT_GT(CaptureAddUdpTarget(secondary.captureId, sid, 600, 2'000'000, 30), 0);
        // This entry is what makes display 1 count as streamed by the session. Once it is erased,
        // the next report drops the display's pressure entry.
        withSession(*host, sid, [&](ViewerSession& s) {
            ViewerSession::SecondaryCapture entry;
            entry.captureId = secondary.captureId;
            entry.displayIndex = 1;
            entry.targetName = sid;
            s.secondaryCaptures.push_back(entry);
        });
        secondaryCaptureId = secondary.captureId;
    }

    // Takes the JSON by value because it adds the type itself, then hands it straight to the
    // control message handler. Malformed fields must never escape as an exception, so each report
    // sent through here checks that too.
    void report(const std::string& sid, json fields) {
        fields["type"] = "congestion-feedback";
        EXPECT_NO_THROW(HostControllerTestPeer::controlMessage(*host, sid, fields)) << fields.dump();
    }
    void presentation(const std::string& sid, const json& entries) {
        report(sid, {{"framesOK", 30}, {"displayPresentation", entries}});
    }

    // Returns a copy, so expectations run after the session lock is released. A display without an
    // entry is absent from the map, and at() on it throws.
    std::map<int, ViewerSession::ViewerDisplayPressure> pressureOf(const std::string& sid) {
        std::map<int, ViewerSession::ViewerDisplayPressure> out;
        withSession(*host, sid, [&](ViewerSession& s) { out = s.displayPressure; });
        return out;
    }

    // Runs `fn` on the session's congestion controller under the table lock.
    template <class Fn>
    void onController(const std::string& sid, Fn fn) {
        // Callbacks that `fn` stores in the controller outlive this call, so whatever they capture
        // by reference must live until the last report that can run them.
        withSession(*host, sid, [&](ViewerSession& s) { fn(s.congestion); });
    }

    int secondaryCaptureId = -1;
};

// ---- presentation pressure ----------------------------------------------------------------------

TEST_F(FeedbackIntakeTest, PresentationPressureCapsAStreamedDisplayByPeakTierAndSuggestion) {
    stream("a", /*withSecondary=*/true);
    struct Case {
        const char* name;
        json entry;           // for display 1
        int32_t fpsCap;       // 0: no cap stored
        int64_t holdMs;
    };
    // An entry that reports local pressure; the peak picks the tier, and a suggestion of 0 stands
    // for none.
    const auto blocked = [](int64_t peak, int suggested) {
        return json{{"displayIndex", 1},
                    {"localPressure", true},
                    {"presentWaitPeakMs", peak},
                    {"reason", "viewer-present-blocked"},
                    {"suggestedMaxFps", suggested}};
    };
    // The cap is the lower of the tier's cap and a non-zero suggestion: a peak of 350 ms gives 45,
    // so a suggestion of 40 wins and one of 55 does not. The tier also sets the hold, from 1000 to
    // 3000 ms. A peak at the int64 maximum selects no tier, so only a suggestion can cap. The hard
    // backlog reason caps at 30 without any peak or localPressure.
    const Case cases[] = {
        {"suggestion below the tier's cap", blocked(350, 40), 40, 2000},
        {"tier cap alone", blocked(350, 0), 45, 2000},
        {"suggestion above the tier's cap", blocked(350, 55), 45, 2000},
        {"lowest tier", blocked(150, 0), 50, 1000},
        {"highest tier", blocked(900, 0), 30, 3000},
        {"unbounded peak takes the suggestion", blocked(std::numeric_limits<int64_t>::max(), 24), 24, 2000},
        {"unbounded peak without a suggestion", blocked(std::numeric_limits<int64_t>::max(), 0), 0, 0},
        {"below the floor only logs", blocked(80, 40), 0, 0},
        {"hard decode backlog", {{"displayIndex", 1}, {"reason", "viewer-h264-backlog-hard"}}, 30, 2000},
        {"pressure without anything to act on",
         {{"displayIndex", 1}, {"localPressure", true}, {"reason", "none"}}, 0, 0},
        {"no local pressure", {{"displayIndex", 1}, {"presentWaitPeakMs", 900}, {"reason", "viewer-present-blocked"},
                               {"h264QueueDepth", 2}}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock stands still between cases, so a cap left by the case before would still be
        // within its hold and could pass for this one's.
        withSession(*host, "a", [](ViewerSession& s) { s.displayPressure.clear(); });
        presentation("a", json::array({c.entry}));
        const auto pressure = pressureOf("a");
        // An entry may exist without a cap, as it also keeps the time of the last starved refresh,
        // so both forms count as uncapped.
        if (c.fpsCap == 0) {
            EXPECT_TRUE(pressure.count(1) == 0 || pressure.at(1).suggestedFps == 0);
            continue;
        }
        ASSERT_EQ(pressure.count(1), 1u);
        EXPECT_EQ(pressure.at(1).suggestedFps, c.fpsCap);
        // Equality is exact because time moves only through the manual clock: the hold is counted
        // from the moment the report is handled.
        EXPECT_EQ(pressure.at(1).holdUntilMs, now() + c.holdMs);
        EXPECT_EQ(pressure.at(1).reason, c.entry.value("reason", "none"));
        EXPECT_EQ(pressure.size(), 1u) << "only the display the entry named";
    }

    // A negative wire index is the session's primary display.
    withSession(*host, "a", [](ViewerSession& s) { s.displayPressure.clear(); });
    // The wire index -1 is resolved before storing, so the cap is found under display 0 and not
    // under -1.
    presentation("a", json::array({json{{"displayIndex", -1}, {"reason", "viewer-h264-backlog-hard"}}}));
    const auto primary = pressureOf("a");
    ASSERT_EQ(primary.count(0), 1u);
    EXPECT_EQ(primary.at(0).suggestedFps, 30);
}

TEST_F(FeedbackIntakeTest, PressureEntriesExistOnlyForDisplaysTheSessionStreams) {
    stream("a", /*withSecondary=*/true);
    json entries = json::array();
    // The displays that are not streamed come first, so ignoring them must not end the loop before
    // the secondary (1) and the primary (0) are reached.
    for (int display : {2, 7, 1000, 2147483647, 1, 0}) {
        entries.push_back({{"displayIndex", display}, {"reason", "viewer-h264-backlog-hard"}});
    }
    presentation("a", entries);
    // A viewer naming thousands of displays, report after report, adds nothing.
    for (int round = 0; round < 50; ++round) {
        json many = json::array();
        // Each round names 16 new displays: round 0 covers 2 to 17 and round 49 covers 786 to 801,
        // none of them streamed. The starved reason takes the refresh path, which stores a time
        // instead of a cap and must be just as strict about creating entries.
        for (int i = 0; i < 16; ++i) many.push_back({{"displayIndex", 2 + round * 16 + i}, {"reason", "upstream-starved"}});
        presentation("a", many);
    }
    const auto pressure = pressureOf("a");
    // The later reports named neither display 0 nor 1, so both caps from the first report are
    // still there unchanged.
    ASSERT_EQ(pressure.size(), 2u);
    EXPECT_EQ(pressure.at(0).suggestedFps, 30);
    EXPECT_EQ(pressure.at(1).suggestedFps, 30);

    // A display the session stops streaming loses its entry with the next report.
    withSession(*host, "a", [](ViewerSession& s) { s.secondaryCaptures.clear(); });
    // Even a report with no entries prunes, so cleaning up does not depend on the viewer naming
    // the display again.
    presentation("a", json::array());
    EXPECT_EQ(pressureOf("a").count(1), 0u);
    // The session's record of this capture was cleared above, so the test removes the target
    // itself. The check covers a stream() call that ended before it acquired the capture.
    if (secondaryCaptureId >= 0) CaptureRemoveUdpTarget(secondaryCaptureId, "a");
}

// A starved display gets a refresh keyframe instead of a cap, at most one per 1500 ms.
TEST_F(FeedbackIntakeTest, AStarvedDisplayIsRefreshedAtMostEvery1500Ms) {
    stream("a", /*withSecondary=*/true);
    const int primaryCapture = captureOf("a");
    // Starvation is recognised in two ways: by its own reason, or by a blocked present whose
    // queues and peak wait are all zero, which means the viewer has nothing to show. The second
    // entry uses -1 and so lands on display 0.
    const json starved = json::array({json{{"displayIndex", 1}, {"reason", "upstream-starved"}},
                                      json{{"displayIndex", -1},
                                           {"reason", "viewer-present-blocked"},
                                           {"h264QueueDepth", 0},
                                           {"renderQueueDepth", 0},
                                           {"presentWaitPeakMs", 0}}});
    // Uses at() on purpose: a display without an entry throws here instead of reading as time 0.
    const auto lastRefresh = [&](int display) { return pressureOf("a").at(display).lastStarvedRefreshMs; };

    const int64_t t0 = now();
    presentation("a", starved);
    EXPECT_EQ(lastRefresh(1), t0);
    EXPECT_EQ(lastRefresh(0), t0);
    // Both captures have a target named "a", so each is looked up by its own capture id to show
    // that the keyframe request reached the right display.
    for (const auto& [capture, label] : {std::pair{secondaryCaptureId, "secondary"}, std::pair{primaryCapture, "primary"}}) {
        const auto info = CaptureGetTargetInfo(capture, "a");
        EXPECT_TRUE(info.forceIdr) << label;
        EXPECT_EQ(info.idrReason, "upstream-starved-refresh") << label;
    }
    EXPECT_EQ(pressureOf("a").at(1).suggestedFps, 0) << "a starved display is never capped";

    clock->advanceMs(1000);
    presentation("a", starved);
    // A refused report must leave the stored time alone. If it moved the time to t0 + 1000, a
    // viewer reporting steadily would keep pushing its own next refresh away.
    EXPECT_EQ(lastRefresh(1), t0) << "1000 ms later: no second refresh";
    EXPECT_EQ(lastRefresh(0), t0);

    clock->advanceMs(500);
    presentation("a", starved);
    // The limit is inclusive: 1000 + 500 ms is exactly 1500 ms after the first refresh, and that
    // is enough.
    EXPECT_EQ(lastRefresh(1), t0 + 1500) << "1500 ms after the first: the second refresh";
    EXPECT_EQ(lastRefresh(0), t0 + 1500);
    EXPECT_TRUE(CaptureGetTargetInfo(secondaryCaptureId, "a").forceIdr);
    CaptureRemoveUdpTarget(secondaryCaptureId, "a");
}

// ---- the decision: keyframes and probes -----------------------------------------------------------

TEST_F(FeedbackIntakeTest, KeyframesOfSeveralSessionsAreSpacedHostWide) {
    const std::vector<std::string> ids = {"a", "b", "c"};
    std::mutex mutex;
    std::vector<std::string> fired;  // sessions whose keyframe callback ran
    for (const auto& sid : ids) {
        stream(sid);
        onController(sid, [&, sid](quorvin::CongestionController& cc) {
            // The callback writes `fired` under the mutex and firedNow() copies it under the same
            // mutex, so a delayed callback running on another thread cannot race with the test's
            // reads.
            cc.setKeyframeCallback([&, sid](const std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                fired.push_back(sid);
            });
            // The scripted step asks for a keyframe on every report, which leaves the host-wide
            // spacing as the only thing that decides when it goes out. The step is stored in the
            // very controller it refers to.
            quorvin::CongestionControllerTestPeer(cc).setFeedbackStep([&cc](const quorvin::CongestionFeedback&) {
                quorvin::CongestionControllerTestPeer(cc).captureKeyframe("fec");
            });
        });
    }
    const auto firedNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    };
    // The host-wide time is guarded by the session table's mutex. It holds the latest turn given
    // out, which can lie in the future while a delayed keyframe is still waiting.
    const auto keyframeTime = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::congestion(*host).lastFeedbackKeyframeMs;
    };

    const int64_t t0 = now();
    report("a", {{"framesOK", 30}});
    EXPECT_EQ(firedNow(), std::vector<std::string>{"a"}) << "the first keyframe goes at once";
    EXPECT_EQ(keyframeTime(), t0);

    clock->advanceMs(300);
    // Turns are 2000 ms apart. At t0 + 300 the next free turn is t0 + 2000, so this keyframe waits
    // 1700 ms.
    report("b", {{"framesOK", 30}});
    EXPECT_EQ(firedNow(), std::vector<std::string>{"a"}) << "the second waits for its turn";
    EXPECT_EQ(keyframeTime(), t0 + 2000) << "delayed by 1700 ms";

    clock->advanceMs(300);
    report("c", {{"framesOK", 30}});
    // Counted from the turn reserved for "b", not from the last keyframe sent: at t0 + 600 the
    // next turn is t0 + 2000 + 2000, a wait of 3400 ms. Counting from the last one sent would put
    // "b" and "c" on the same turn.
    EXPECT_EQ(keyframeTime(), t0 + 4000) << "the third queues behind the second";
    EXPECT_EQ(firedNow(), std::vector<std::string>{"a"});

    // The staggered keyframe of "b" reaches its target once its delay has passed.
    const int captureB = captureOf("b");
    // 300 + 300 + 1400 ms brings the clock to t0 + 2000, the turn of "b"; that of "c" is still
    // 2000 ms away.
    clock->advanceMs(1400);
    // Polls, because the delayed keyframe need not have run by the time advanceMs returns. The
    // reason "fec" shows that the request kept its cause through the delay.
    EXPECT_TRUE(quorvin::test::eventually([&] {
        const auto info = CaptureGetTargetInfo(captureB, "b");
        return info.forceIdr && info.idrReason == "fec";
    }));
}

TEST_F(FeedbackIntakeTest, ASingleSessionsKeyframesAllGoAtOnce) {
    stream("a");
    int fired = 0;
    onController("a", [&](quorvin::CongestionController& cc) {
        cc.setKeyframeCallback([&](const std::string&) { ++fired; });
        quorvin::CongestionControllerTestPeer(cc).setFeedbackStep([&cc](const quorvin::CongestionFeedback&) {
            quorvin::CongestionControllerTestPeer(cc).captureKeyframe("fec");
        });
    });
    // Three reports 300 ms apart fall well inside the 2000 ms spacing, so all three keyframes
    // going out shows that the spacing does not apply to a lone session.
    for (int i = 0; i < 3; ++i) {
        report("a", {{"framesOK", 30}});
        clock->advanceMs(300);
    }
    EXPECT_EQ(fired, 3);
    std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
    EXPECT_EQ(HostControllerTestPeer::congestion(*host).lastFeedbackKeyframeMs, 0)
        << "a single session leaves the host-wide time alone";
}

// A probe the controller asks for while the viewer works waits for 500 ms without input, or at
// most 3000 ms.
TEST_F(FeedbackIntakeTest, AProbeWaitsWhileTheViewerWorks) {
    struct Case {
        const char* name;
        bool inputKeepsComing;
        int reportsUntilStart;  // reports 500 ms apart after the deferring one
    };
    // In the calm case the input is 200 ms old at the deferring report and 700 ms old at the next,
    // past the 500 ms window. In the busy case it is 200 ms old at every report, so only the limit
    // helps: 6 reports of 500 ms make 3000 ms.
    const Case cases[] = {
        {"idle-window: the first calm report starts it", false, 1},
        {"floor-timeout-force: continuous input starts it after 3000 ms", true, 6},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so the count of started probes begins at 0 and no deferral
        // is carried over.
        const std::string sid = "p" + std::to_string(n++);
        stream(sid);
        const auto touch = [&] {
            withSession(*host, sid, [&](ViewerSession& s) { s.displayActivity[0].lastInputMs = now() - 200; });
        };
        // Both values are read under one lock, so the pair is a single consistent state.
        const auto state = [&] {
            std::pair<bool, uint32_t> out;
            withSession(*host, sid, [&](ViewerSession& s) { out = {s.probeDeferral.pending, s.probesStarted}; });
            return out;
        };
        onController(sid, [](quorvin::CongestionController& cc) {
            quorvin::CongestionControllerTestPeer peer(cc);
            // With an empty step the controller asks for nothing more, so requestProbe() below is
            // the only request and a second start would show as a count of 2.
            peer.setFeedbackStep([](const quorvin::CongestionFeedback&) {});
            peer.requestProbe();
        });

        // The input has to be recorded before the report, since the choice between starting and
        // deferring is made while the report is handled.
        touch();
        report(sid, {{"framesOK", 30}});
        EXPECT_EQ(state(), std::make_pair(true, 0u)) << "deferred: the mouse moved 200 ms ago";
        for (int i = 1; i <= c.reportsUntilStart; ++i) {
            clock->advanceMs(500);
            // Must come after the clock moves: set before it, the input would be 700 ms old at the
            // report and count as calm.
            if (c.inputKeepsComing) touch();
            report(sid, {{"framesOK", 30}});
            if (i < c.reportsUntilStart) {
                EXPECT_EQ(state(), std::make_pair(true, 0u)) << "report " << i;
            }
        }
        EXPECT_EQ(state(), std::make_pair(false, 1u)) << "started once";
        report(sid, {{"framesOK", 30}});
        EXPECT_EQ(state().second, 1u) << "and not again";
    }
}

// ---- validation of the report's numbers ----------------------------------------------------------------

// Every counter of the report reaches the controller as a whole number in [0, 1000000]; a
// member of the wrong type reads as absent.
TEST_F(FeedbackIntakeTest, ReportNumbersReachTheControllerValidated) {
    stream("a");
    std::vector<quorvin::CongestionFeedback> seen;
    onController("a", [&](quorvin::CongestionController& cc) {
        // The step stands in for the controller's reaction and keeps a copy of what it was given,
        // so the test sees the numbers after validation.
        quorvin::CongestionControllerTestPeer(cc).setFeedbackStep(
            [&](const quorvin::CongestionFeedback& fb) { seen.push_back(fb); });
    });
    // JSON text has no form for these two, so they can only be tried as values built in memory.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        json fields;
        bool reachesController;
        int32_t fecFails, framesOK, totalPackets;
        double jitter;
    };
    // Fractions are cut, not rounded: 2.9 becomes 2. Negative values become 0. Two kinds of large
    // values differ: 2147483647 still fits an int32 and is clamped to the maximum count, while
    // 2147483648 does not fit and reads as absent, so it gives 0.
    const Case cases[] = {
        {"plain", {{"fecFails", 2}, {"framesOK", 28}, {"totalPackets", 700}, {"jitter", 3.5}}, true, 2, 28, 700, 3.5},
        {"negative", {{"fecFails", -7}, {"framesOK", -1}, {"totalPackets", -2147483648LL}, {"jitter", -4.0}},
         true, 0, 0, 0, 0.0},
        {"huge", {{"fecFails", 5e6}, {"framesOK", 2147483647}, {"totalPackets", 1e9}, {"jitter", 1e300}},
         true, quorvin::kMaxReportedCount, quorvin::kMaxReportedCount, quorvin::kMaxReportedCount,
         quorvin::kMaxReportedJitterMs},
        {"fractions", {{"fecFails", 2.9}, {"framesOK", 30.5}, {"totalPackets", 0.4}}, true, 2, 30, 0, 0.0},
        {"2^31 and beyond count as absent",
         {{"fecFails", 2147483648LL}, {"framesOK", 1e10}, {"totalPackets", json(uint64_t{1} << 63)}}, true, 0, 0, 0,
         0.0},
        {"not finite", {{"fecFails", nan}, {"framesOK", inf}, {"jitter", nan}}, true, 0, 0, 0, 0.0},
        {"missing", json::object(), true, 0, 0, 0, 0.0},
        // A member of the wrong type reads as absent; the rest of the report still counts.
        {"a counter as text", {{"framesOK", "30"}, {"fecFails", 1}}, true, 1, 0, 0, 0.0},
        {"jitter as text", {{"framesOK", 30}, {"jitter", "2"}}, true, 0, 30, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        report("a", c.fields);
        if (!c.reachesController) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // One report must run the step exactly once; the check also guards the seen[0] reads
        // below.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].fecFails, c.fecFails);
        EXPECT_EQ(seen[0].framesOK, c.framesOK);
        EXPECT_EQ(seen[0].totalPackets, c.totalPackets);
        EXPECT_EQ(seen[0].jitter, c.jitter);
    }
}

// Reports whose counts would overflow a 32-bit sum keep the controller's loss within [0, 1].
TEST_F(FeedbackIntakeTest, HostileCountsKeepTheLossARatio) {
    stream("a");
    // Two of these counts alone add up to 4294967294, past a signed 32-bit sum, while clamped to
    // 1000000 each they stay far below it. The failures also exceed the 3 total packets by far, so
    // dividing one by the other without a bound would give a loss above 1. Twelve steps of 100 ms
    // run longer than one second and stay inside five.
    for (int i = 0; i < 12; ++i) {
        report("a", {{"fecFails", 2147483647},
                     {"fecRecovers", 2147483647},
                     {"framesOK", i % 2 ? -2147483648LL : 2147483647LL},
                     {"latePackets", 2147483647},
                     {"totalPackets", 3}});
        clock->advanceMs(100);
    }
    quorvin::LanStatus status;
    // No scripted step is set in this test, so the status comes from the controller's own handling
    // of the reports.
    onController("a", [&](quorvin::CongestionController& cc) { status = cc.lanStatus(); });
    // A NaN loss would fail these bounds as well, since every ordered comparison with NaN is
    // false.
    EXPECT_GE(status.loss1s, 0.0);
    EXPECT_LE(status.loss1s, 1.0);
    EXPECT_GE(status.loss5s, 0.0);
    EXPECT_LE(status.loss5s, 1.0);
}

}  // namespace

// The reading itself, as the dispatcher hands it to the intake: numbers are made safe where they
// are read, so nothing downstream sees a negative count, an unbounded one or an unprintable
// reason.
TEST(FeedbackReader, CountsDepthsAndReasonsAreSafeAsRead) {
    const auto report = quorvin::host::parseCongestionFeedback(json::parse(R"({
        "fecFails": -7, "fecRecovers": 5000000, "framesOK": 30.9, "latePackets": 2147483647,
        "totalPackets": 2147483648, "frameDrops": -1e300, "decodeQueueDepth": 3, "jitter": -2,
        "displayPresentation": [
            {"displayIndex": -5, "presentWaitPeakMs": -40, "suggestedMaxFps": -3, "h264QueueDepth": 9e9,
             "renderQueueDepth": 4000000, "reason": "bad\u0001\n\u001b[31mreason-that-goes-on-and-on-and-on"},
            {"displayIndex": 1, "presentWaitPeakMs": 9223372036854775807, "suggestedMaxFps": 40}
        ]})"));
    EXPECT_EQ(report.fecFails, 0);
    EXPECT_EQ(report.fecRecovers, quorvin::kMaxReportedCount);
    EXPECT_EQ(report.framesOK, 30);
    EXPECT_EQ(report.latePackets, quorvin::kMaxReportedCount);
    EXPECT_EQ(report.totalPackets, 0) << "beyond int32: absent";
    EXPECT_EQ(report.frameDrops, 0);
    EXPECT_EQ(report.decodeQueueDepth, 3);
    EXPECT_EQ(report.jitter, 0.0);
    ASSERT_EQ(report.displays.size(), 2u);
    const auto& hostile = report.displays[0];
    // Any negative index becomes -1, the one value that stands for the primary display.
    EXPECT_EQ(hostile.displayIndex, -1);
    EXPECT_EQ(hostile.presentWaitPeakMs, 0);
    EXPECT_EQ(hostile.suggestedMaxFps, 0);
    // 9e9 does not fit an int32 and so reads as absent, whereas the 4000000 of the next field fits
    // and is clamped.
    EXPECT_EQ(hostile.h264QueueDepth, 0);
    EXPECT_EQ(hostile.renderQueueDepth, quorvin::kMaxReportedCount);
    // The three control characters each become a question mark, which leaves the escape sequence
    // as the harmless text "[31m", and the result is cut to 31 characters.
    EXPECT_EQ(hostile.reason, "bad???[31mreason-that-goes-on-a");
    // The int64 maximum is kept as it is and not clamped like a count, because the cap logic
    // treats it as a peak without a tier.
    EXPECT_EQ(report.displays[1].presentWaitPeakMs, std::numeric_limits<int64_t>::max()) << "the unbounded peak";
    EXPECT_EQ(report.displays[1].suggestedMaxFps, 40);

    json many = json::array();
    for (int i = 0; i < 100; ++i) many.push_back({{"displayIndex", i}});
    // Entries past the limit are dropped and the rest of the report is kept, so the work per
    // report stays bounded however long the viewer's list is.
    EXPECT_EQ(quorvin::host::parseCongestionFeedback(json{{"displayPresentation", many}}).displays.size(),
              quorvin::host::kMaxPresentationEntries);
}
