// The session stats poller and cadence heartbeat, and the display cadence applied to real capture
// targets. The poll step runs on the manual clock, driven by the test: the dirty sample and its
// floor, the content class with its one-second hysteresis on the primary and a secondary
// display, the 5-second summaries and what does not count towards them. The worker threads run
// on the manual clock too: a thread left from an earlier start ends on its own, stops return
// without the clock moving, and start, stop, display switch and teardown leave no thread behind.
// The cadence policy is applied to the real engine's targets (CaptureGetTargetInfo shows the
// cadence each got) with the session's own switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_engine.h"
#include "host/display_cadence.h"
#include "host/remote_input.h"
#include "host/session_stats_poller.h"
#include "base/clock.h"
#include "test_capture_pipeline_support.h"
#include "test_host_controller_support.h"

namespace qh = quorvin::host;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

// Every record line of the poller and the cadence policy while it lives.
class RecordLog {
public:
    RecordLog() {
        qh::setSessionRecordProbe([this](const std::string&, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            cv_.notify_all();
        });
    }
    ~RecordLog() { qh::setSessionRecordProbe({}); }
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain `needle`.
    std::vector<std::string> with(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    size_t count(const std::string& needle) const { return with(needle).size(); }
    bool waitFor(const std::string& needle) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, quorvin::test::kHostWait, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(needle) != std::string::npos; });
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The first word of a summary line ("[SENDER-SUMMARY", "[GOVERNOR-SUMMARY" ...).
std::string headOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// The session's switches as the tests want them, independent of the process environment.
void setSwitches(ViewerSession& s, bool policy, bool dynamic) {
    s.grantSwitches = quorvin::DisplayGrantSwitches{};
    s.grantSwitches.cadencePolicy = policy;
    s.cadenceSwitches = qh::DisplayCadenceSwitches{};
    s.cadenceSwitches.dynamicPolicy = dynamic;
}

}  // namespace

// ---- the pure pieces -------------------------------------------------------------------------

TEST(StatsPollerSampling, DirtySampleOfThePrimaryWithItsFloor) {
    qh::TargetContentSampling s;
    // The first sample after a start only takes the baseline, however far the count is.
    auto d = qh::samplePrimaryDirty(s, 500);
    EXPECT_FALSE(d.hadPrevious);
    EXPECT_EQ(d.reported, 0.0);
    struct Step {
        uint32_t count;
        double ratio;
        double reported;
    };
    const Step steps[] = {
        {530, 1.0, 1.0},           // 30 new frames in a poll: fully dirty
        {600, 1.0, 1.0},           // more than 30 stays 1
        {603, 0.1, 0.1},           // exactly 3
        {604, 1.0 / 30, 0.1},      // one frame: the floor
        {604, 0.0, 0.0},           // nothing new
    };
    for (const Step& step : steps) {
        d = qh::samplePrimaryDirty(s, step.count);
        EXPECT_TRUE(d.hadPrevious) << step.count;
        EXPECT_DOUBLE_EQ(d.ratio, step.ratio) << step.count;
        EXPECT_DOUBLE_EQ(d.reported, step.reported) << step.count;
    }
    // A count that wrapped still gives the frames between the two samples.
    s.lastContentFrames = 4294967290u;
    d = qh::samplePrimaryDirty(s, 5);
    EXPECT_DOUBLE_EQ(d.ratio, 11.0 / 30);

    // A secondary display: the same ratio without the floor, and its own first sample.
    qh::TargetContentSampling sec;
    EXPECT_FALSE(qh::sampleSecondaryDirty(sec, 7).hadPrevious);
    const auto one = qh::sampleSecondaryDirty(sec, 8);
    EXPECT_TRUE(one.hadPrevious);
    EXPECT_DOUBLE_EQ(one.ratio, 1.0 / 30);
    EXPECT_DOUBLE_EQ(qh::sampleSecondaryDirty(sec, 8).ratio, 0.0);
    EXPECT_DOUBLE_EQ(qh::sampleSecondaryDirty(sec, 100).ratio, 1.0);
}

TEST(StatsPollerSampling, AClassChangesOnlyAfterHoldingASecondWithoutInterruption) {
    struct Step {
        int64_t atMs;
        double x;
        uint8_t classAfter;
        bool changed;
    };
    // From mixed: motion is a candidate at 0 ms; the quiet poll at 500 ms brings the smoothed
    // ratio back to exactly 0.3 (still mixed), which drops the candidate; motion from 1000 ms is
    // taken at 2000 ms, not at 1000 ms. Then quiet polls walk it down through mixed to text, one
    // held second each.
    const Step steps[] = {
        {0, 0.5, 0, false},      // ema 0.5
        {500, 0.0, 0, false},    // ema 0.3: mixed, candidate dropped
        {1000, 1.0, 0, false},   // ema 0.58: candidate since 1000
        {1500, 1.0, 0, false},
        {2000, 1.0, 2, true},    // held 1000 ms
        {2500, 0.0, 2, false},   // ema 0.51
        {3000, 0.0, 2, false},   // 0.306: still motion
        {3500, 0.0, 2, false},   // 0.183: mixed candidate since 3500
        {4000, 0.0, 2, false},
        {4500, 0.0, 0, true},    // held: mixed (0.066, not below 0.05)
        {5000, 0.0, 0, false},   // 0.040: text candidate since 5000
        {5500, 0.0, 0, false},
        {6000, 0.0, 1, true},    // text
    };
    qh::TargetContentSampling s;
    uint8_t contentClass = 0;
    const int64_t base = 1'000'000;
    for (const Step& step : steps) {
        const auto change = qh::reclassifyContent(s, contentClass, step.x, base + step.atMs);
        EXPECT_EQ(contentClass, step.classAfter) << step.atMs;
        EXPECT_EQ(change.changed, step.changed) << step.atMs;
    }
    EXPECT_EQ(s.classSwitchMs, base + 6000);

    // The thresholds themselves belong to mixed, from either side, also for a class byte that
    // was written from outside (the candidate still names another class).
    for (double x : {0.3, 0.05}) {
        for (uint8_t from : {uint8_t{1}, uint8_t{2}}) {
            qh::TargetContentSampling t;
            uint8_t c = from;
            for (int i = 0; i <= 4; ++i) qh::reclassifyContent(t, c, x, base + 500 * i);
            EXPECT_EQ(c, 0) << x << " from " << int(from);
        }
    }
    // Out-of-range samples count as their limit.
    qh::TargetContentSampling t;
    uint8_t c = 0;
    qh::reclassifyContent(t, c, 7.0, base);
    EXPECT_FLOAT_EQ(t.dirtyEma, 1.0f);
    EXPECT_STREQ(qh::contentClassName(3), "?");
    EXPECT_STREQ(qh::contentClassReason(1), "low-dirty-sustained");
}

TEST(StatsPollerSwitches, PeriodicSummariesFollowTheFiveSecondSwitchThenTheOneSecondOne) {
    struct Case {
        const char* five;
        const char* one;
        bool on;
    };
    const Case cases[] = {
        {nullptr, nullptr, true}, {"0", nullptr, false}, {"1", nullptr, true}, {"", nullptr, true},
        {"01", nullptr, false},   {nullptr, "0", false}, {nullptr, "1", true}, {"1", "0", true},
        {"", "0", true},          {"0", "1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qh::periodicDebugEnabledFrom(c.five, c.one), c.on)
            << (c.five ? c.five : "unset") << " / " << (c.one ? c.one : "unset");
    }
}

// ---- the poll step on a real capture -----------------------------------------------------------

namespace {

// A host on the manual clock whose sessions are bound to real captures of the synthetic screen
// by the test itself, without worker threads: polls and cadence runs come from the test.
class StatsPollerTest : public quorvin::test::CapturePipelineTest {
public:
    // Binds the session to display `display`'s shared capture with a target of its own.
    int bind(const std::string& id, int display) {
        const auto acquired = HostControllerTestPeer::displayCaptures(*host).acquire(display);
        EXPECT_GE(acquired.captureId, 0);
        EXPECT_GE(CaptureAddUdpTarget(acquired.captureId, id, 600, 0, 60), 0);
        withSession(*host, id, [&](ViewerSession& s) {
            s.captureId = acquired.captureId;
            s.displayIndex = display;
            s.udpTargetName = id;
        });
        return acquired.captureId;
    }
    // A secondary display target of the session on display `display`'s capture.
    int bindSecondary(const std::string& id, int display) {
        const auto acquired = HostControllerTestPeer::displayCaptures(*host).acquire(display);
        EXPECT_GE(acquired.captureId, 0);
        EXPECT_GE(CaptureAddUdpTarget(acquired.captureId, id, 600, 0, 60), 0);
        withSession(*host, id, [&](ViewerSession& s) {
            ViewerSession::SecondaryCapture sec;
            sec.captureId = acquired.captureId;
            sec.displayIndex = static_cast<uint8_t>(display);
            sec.targetName = id;
            s.secondaryCaptures.push_back(std::move(sec));
        });
        return acquired.captureId;
    }
    // The poller's state as a start leaves it, with no thread: the generation to poll with.
    uint32_t armPoller(const std::string& id) {
        uint32_t generation = 0;
        withSession(*host, id, [&](ViewerSession& s) {
            s.contentSampling.haveContentSample = false;
            ++s.statsPollerGeneration;
            generation = static_cast<uint32_t>(s.statsPollerGeneration);
            s.statsPollerRunning.store(true);
        });
        return generation;
    }
    // One poller period: `frames` new frames on every running stream, 500 ms, one poll.
    bool poll(const std::string& id, uint32_t generation, int frames) {
        for (int i = 0; i < frames; ++i) synthetic->deliver();
        clock->advanceMs(qh::kStatsPollIntervalMs);
        return HostControllerTestPeer::workers(*host).pollOnce(id, generation);
    }
    static uint8_t classOf(int captureId, const std::string& target) {
        return CaptureGetTargetInfo(captureId, target).contentClass;
    }
    static uint32_t cadenceOf(int captureId, const std::string& target) {
        return CaptureGetTargetInfo(captureId, target).cadenceFps;
    }
    int64_t now() const { return quorvin::platform::clock().steadyMs(); }

    quorvin::platform::ScopedManualClock clock;
    RecordLog records;
};

}  // namespace

TEST_F(StatsPollerTest, ContentClassOfEachTargetReachesItsCaptureAfterTheHold) {
    addViewer("a");
    const int primary = bind("a", 0);
    const int secondary = bindSecondary("a", 1);
    const uint32_t gen = armPoller("a");

    ASSERT_TRUE(poll("a", gen, 40)) << "the baseline poll";
    ASSERT_TRUE(poll("a", gen, 30));  // motion seen: the candidate
    ASSERT_TRUE(poll("a", gen, 30));  // held 500 ms
    EXPECT_EQ(classOf(primary, "a"), 0);
    EXPECT_EQ(classOf(secondary, "a"), 0);
    EXPECT_EQ(records.count("CONTENT-CLASS"), 0u);
    ASSERT_TRUE(poll("a", gen, 30));  // held 1000 ms
    EXPECT_EQ(classOf(primary, "a"), 2);
    EXPECT_EQ(classOf(secondary, "a"), 2);
    EXPECT_EQ(records.with("CONTENT-CLASS"),
              (std::vector<std::string>{
                  "CONTENT-CLASS sid=a display=0 target=primary old=mixed new=motion avgDirty=1.0000 "
                  "reason=high-dirty-sustained",
                  "CONTENT-CLASS sid=a display=1 target=secondary old=mixed new=motion avgDirty=1.0000 "
                  "reason=high-dirty-sustained"}));
    // The class is kept with the display's grant state, where a later grant picks it up.
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_EQ(s.target.contentClass, 2);
        EXPECT_EQ(s.secondaryCaptures.at(0).target.contentClass, 2);
    });
    // Still moving: nothing more is said.
    ASSERT_TRUE(poll("a", gen, 30));
    EXPECT_EQ(records.count("CONTENT-CLASS"), 2u);
}

TEST_F(StatsPollerTest, SummariesComeEveryTenthPollOfABoundSessionInTheirOrder) {
    addViewer("a");
    const int captureId = bind("a", 0);
    const uint32_t gen = armPoller("a");
    const auto summaries = [&] {
        std::vector<std::string> heads;
        for (const auto& l : records.lines()) {
            if (l.rfind("[", 0) == 0) heads.push_back(headOf(l));
        }
        return heads;
    };
    std::vector<std::string> expected = {"[SENDER-SUMMARY"};
    if (qh::pipelineDebugPeriodicEnabled()) expected.push_back("[PIPELINE-5S");
    if (qh::senderBusyDebugPeriodicEnabled()) expected.push_back("[SENDER-BUSY-5S");
    expected.push_back("[GOVERNOR-SUMMARY");
    expected.push_back("[SYNC-SUMMARY");

    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(poll("a", gen, 1)) << i;
    EXPECT_TRUE(summaries().empty());
    // An unbound session idles: those polls do not count.
    withSession(*host, "a", [](ViewerSession& s) { s.captureId = -1; });
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(poll("a", gen, 1));
    EXPECT_TRUE(summaries().empty());
    withSession(*host, "a", [&](ViewerSession& s) { s.captureId = captureId; });
    ASSERT_TRUE(poll("a", gen, 1));
    EXPECT_EQ(summaries(), expected);
    const auto sender = records.with("[SENDER-SUMMARY");
    ASSERT_EQ(sender.size(), 1u);
    EXPECT_EQ(sender[0].rfind("[SENDER-SUMMARY scope=target sid=a disp=primary] vPend=", 0), 0u) << sender[0];
    EXPECT_EQ(records.with("[GOVERNOR-SUMMARY")[0].rfind("[GOVERNOR-SUMMARY scope=session sid=a] vidBr=", 0), 0u);
    const std::string sync = records.with("[SYNC-SUMMARY")[0];
    EXPECT_EQ(sync.rfind("[SYNC-SUMMARY scope=session sid=a] dEncSkip=", 0), 0u) << sync;
    EXPECT_EQ(sync.substr(sync.size() - 9), " audioQ=0") << sync;

    records.clear();
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(poll("a", gen, 0));
    EXPECT_TRUE(summaries().empty());
    ASSERT_TRUE(poll("a", gen, 0));
    EXPECT_EQ(summaries(), expected);
}

TEST_F(StatsPollerTest, APollOfAnOlderGenerationOrAStoppedPollerEnds) {
    addViewer("a");
    bind("a", 0);
    const uint32_t gen = armPoller("a");
    ASSERT_TRUE(poll("a", gen, 0));
    EXPECT_FALSE(HostControllerTestPeer::workers(*host).pollOnce("a", gen - 1));
    EXPECT_EQ(records.with("stale"), (std::vector<std::string>{"Stats poller [a] gen " + std::to_string(gen - 1) +
                                                               " stale (current " + std::to_string(gen) +
                                                               ") — exiting"}));
    EXPECT_FALSE(HostControllerTestPeer::workers(*host).pollOnce("nobody", gen));
    withSession(*host, "a", [](ViewerSession& s) { s.statsPollerRunning.store(false); });
    EXPECT_FALSE(HostControllerTestPeer::workers(*host).pollOnce("a", gen));
    EXPECT_EQ(records.count("stale"), 1u) << "a stopped poller ends without a word";
}

// ---- the worker threads ------------------------------------------------------------------------

namespace {

// Joins `t` on a helper thread while the manual clock moves on in steps of `stepMs` (a worker
// that had not yet begun its wait when the test first advanced still sees its period end); true
// when it ended within the wait. A thread that never ends fails the test and is let go.
bool joinsWithinWait(std::thread& t, quorvin::platform::ManualClock& clock, int64_t stepMs) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto owned = std::make_shared<std::thread>(std::move(t));
    std::thread joiner([owned, done] {
        owned->join();
        done->store(true);
    });
    const bool ok = eventually([&] {
        if (done->load()) return true;
        clock.advanceMs(stepMs);
        return false;
    });
    if (ok) {
        joiner.join();
    } else {
        joiner.detach();
    }
    return ok;
}

// Runs `work` on a helper thread; true when it returned within the wait.
bool returnsWithinWait(std::function<void()> work) {
    auto future = std::async(std::launch::async, std::move(work));
    return future.wait_for(quorvin::test::kHostWait) == std::future_status::ready;
}

}  // namespace

TEST_F(StatsPollerTest, AThreadLeftFromAnEarlierStartEndsOnItsOwn) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addViewer("a");

    // The poller: what a display switch does — flag cleared, thread let go, a new start — all
    // in one hold of the table lock.
    HostControllerTestPeer::workers(*host).startPoller("a");
    std::thread oldPoller;
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        ViewerSession& s = record("a");
        s.statsPollerRunning.store(false);
        oldPoller = std::move(s.statsPollerThread);
        HostControllerTestPeer::workers(*host).startPoller("a");
        EXPECT_TRUE(s.statsPollerThread.joinable());
    }
    // Whether it saw its flag clear or sleeps its period out, it wakes, finds itself stale and ends.
    ASSERT_TRUE(joinsWithinWait(oldPoller, *clock, 100));
    EXPECT_LE(records.count("Stats poller [a] gen 1 stale (current 2)"), 1u);

    // The heartbeat: a thread taken out with its flag cleared, then a new start.
    HostControllerTestPeer::workers(*host).startHeartbeat("a");
    std::thread oldHeartbeat;
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        ViewerSession& s = record("a");
        {
            std::lock_guard<std::mutex> heartbeatLock(s.heartbeatMutex);
            s.heartbeatRunning.store(false);
        }
        oldHeartbeat = std::move(s.heartbeatThread);
    }
    HostControllerTestPeer::workers(*host).startHeartbeat("a");
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_TRUE(s.heartbeatRunning.load());
        EXPECT_EQ(s.heartbeatGeneration, 2u);
    });
    ASSERT_TRUE(joinsWithinWait(oldHeartbeat, *clock, 100));

    // The current two still run until their stops, which return without the clock moving.
    EXPECT_EQ(qh::sessionWorkersRunning(), 2);
    EXPECT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::workers(*host).stopPoller("a"); }));
    EXPECT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::workers(*host).stopHeartbeat("a"); }));
    EXPECT_EQ(qh::sessionWorkersRunning(), 0);
    withSession(*host, "a", [](ViewerSession& s) {
        EXPECT_FALSE(s.statsPollerRunning.load());
        EXPECT_FALSE(s.heartbeatRunning.load());
        EXPECT_FALSE(s.statsPollerThread.joinable());
        EXPECT_FALSE(s.heartbeatThread.joinable());
    });
}

TEST_F(StatsPollerTest, TheHeartbeatAppliesTheCadenceEverySecondOfTheClock) {
    addViewer("a");
    const int captureId = bind("a", 0);
    const int64_t until = now() + 60'000;
    withSession(*host, "a", [&](ViewerSession& s) {
        setSwitches(s, false, true);
        s.lastSessionGrant.fps = 60;
        s.displayPressure[0].suggestedFps = 40;
        s.displayPressure[0].holdUntilMs = until;
    });
    HostControllerTestPeer::workers(*host).startHeartbeat("a");
    EXPECT_EQ(cadenceOf(captureId, "a"), 0u) << "nothing before the first second";
    ASSERT_TRUE(eventually([&] {
        clock->advanceMs(100);
        return cadenceOf(captureId, "a") == 40;
    }));
    EXPECT_TRUE(records.waitFor("[DISPLAY-CADENCE sid=a trigger=heartbeat]"));
    EXPECT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::workers(*host).stopHeartbeat("a"); }));
}

TEST_F(StatsPollerTest, StartStopSwitchAndTeardownLeaveNoWorkerBehind) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addViewer("a");
    HostControllerTestPeer::pipeline(*host).start("a");
    ASSERT_TRUE(streaming("a"));
    const auto workersOf = [&](bool& poller, bool& heartbeat) {
        withSession(*host, "a", [&](ViewerSession& s) {
            poller = s.statsPollerRunning.load() && s.statsPollerThread.joinable();
            heartbeat = s.heartbeatRunning.load() && s.heartbeatThread.joinable();
        });
    };
    bool poller = false, heartbeat = false;
    workersOf(poller, heartbeat);
    EXPECT_TRUE(poller);
    EXPECT_TRUE(heartbeat);
    EXPECT_EQ(qh::sessionWorkersRunning(), 2);

    // A stop joins both without waiting for their periods (the clock does not move).
    ASSERT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::pipeline(*host).stop("a"); }));
    EXPECT_EQ(qh::sessionWorkersRunning(), 0);
    workersOf(poller, heartbeat);
    EXPECT_FALSE(poller);
    EXPECT_FALSE(heartbeat);

    // A display switch lets the old poller go and starts new workers; the old one ends.
    HostControllerTestPeer::pipeline(*host).start("a");
    ASSERT_TRUE(streaming("a"));
    uint32_t generationBefore = 0;
    withSession(*host, "a", [&](ViewerSession& s) { generationBefore = static_cast<uint32_t>(s.statsPollerGeneration); });
    ASSERT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::switchDisplay(*host, "a", 1); }));
    ASSERT_EQ(displayOf("a"), 1);
    withSession(*host, "a", [&](ViewerSession& s) {
        EXPECT_EQ(static_cast<uint32_t>(s.statsPollerGeneration), generationBefore + 1);
        EXPECT_TRUE(s.statsPollerRunning.load());
    });
    // The clock moves once every worker, the let-go poller too, waits out its period: one that
    // had not begun its wait would count its period from after the advance and never end.
    ASSERT_TRUE(eventually([] {
        const int waiting = qh::sessionWorkersWaiting();
        return waiting == qh::sessionWorkersRunning();
    }));
    clock->advanceMs(qh::kStatsPollIntervalMs);
    EXPECT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 2; }));

    // The teardown of the session: nothing of it is left running.
    ASSERT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::teardown(*host).tearDown("a"); }));
    EXPECT_EQ(HostControllerTestPeer::sessionCount(*host), 0u);
    EXPECT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
}

TEST_F(StatsPollerTest, ADetachedPollerOutlivingItsSessionEndsWithoutTouchingIt) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addViewer("a");
    HostControllerTestPeer::workers(*host).startPoller("a");
    {
        // Let go of the thread with its flag still set, as if a switch had detached it just
        // before the session went away.
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        record("a").statsPollerThread.detach();
    }
    ASSERT_TRUE(returnsWithinWait([&] { HostControllerTestPeer::teardown(*host).removeSession("a"); }));
    // The record is gone; the poller wakes on that alone, without the clock.
    EXPECT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
}

// ---- the cadence applied to real targets -------------------------------------------------------

TEST_F(StatsPollerTest, WithThePolicyOffOnlyTheViewersPresentationCapIsForwarded) {
    addViewer("a");
    const int captureId = bind("a", 0);
    withSession(*host, "a", [&](ViewerSession& s) {
        setSwitches(s, false, true);
        s.lastSessionGrant.fps = 60;
        s.lastSessionGrant.bitrate = 8'000'000;
        s.lastSessionGrant.linkBitrate = 10'000'000;
        s.displayPressure[0].suggestedFps = 40;
        s.displayPressure[0].holdUntilMs = now() + 2000;
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "test");
    EXPECT_EQ(cadenceOf(captureId, "a"), 40u);
    EXPECT_EQ(records.with("DISPLAY-CADENCE"),
              (std::vector<std::string>{
                  "DISPLAY-CADENCE-APPLY sid=a display=0 policyFps=0 viewerCap=40 emittedFps=40",
                  "[DISPLAY-CADENCE sid=a trigger=test] disp=primary physical=0 state=active appliedFps=40 "
                  "mode=disabled-cap policyFps=0 qualityBr=8.00Mbps link=10.00Mbps reason=dynamic-active-healthy "
                  "tier=healthy holdMs=0 policy=0",
                  "[DISPLAY-CADENCE-SUM sid=a trigger=test] displays=1 active=1 inactive=0 fpsEq=0.67 tier=healthy "
                  "qualityClone=1 session[br=8.00Mbps link=10.00Mbps fps=60] splitter=0 policy=0"}));

    // The same again within 5 s: applied, not recorded; after 5 s recorded again.
    records.clear();
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "heartbeat");
    EXPECT_TRUE(records.lines().empty());
    clock->advanceMs(qh::kCadenceRecordRefreshMs);
    withSession(*host, "a", [&](ViewerSession& s) { s.displayPressure[0].holdUntilMs = now() + 2000; });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "heartbeat");
    EXPECT_EQ(records.count("DISPLAY-CADENCE-APPLY"), 1u);
    EXPECT_EQ(records.count("[DISPLAY-CADENCE sid=a trigger=heartbeat]"), 1u);

    // The cap runs out: no limit, the grant's rate in the record.
    records.clear();
    clock->advanceMs(2000);
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "");
    EXPECT_EQ(cadenceOf(captureId, "a"), 0u);
    const auto line = records.with("[DISPLAY-CADENCE sid=a trigger=?]");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find("appliedFps=60 mode=disabled "), std::string::npos) << line[0];

    // No grant yet, or no capture: the targets are left alone.
    withSession(*host, "a", [&](ViewerSession& s) {
        s.displayPressure[0].holdUntilMs = now() + 2000;
        s.lastSessionGrant.fps = 0;
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(captureId, "a"), 0u);
    withSession(*host, "a", [&](ViewerSession& s) {
        s.lastSessionGrant.fps = 60;
        s.captureId = -1;
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(captureId, "a"), 0u);
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "nobody", "grant");

    // With the viewer's caps switched off the cap is not used; the safe baseline uses nothing else.
    withSession(*host, "a", [&](ViewerSession& s) {
        s.captureId = captureId;
        s.cadenceSwitches.viewerPresentationCaps = false;
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(captureId, "a"), 0u);
    withSession(*host, "a", [&](ViewerSession& s) {
        setSwitches(s, true, true);
        s.cadenceSwitches.safeBaseline = true;
        s.displayPressure[0].suggestedFps = 20;
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(captureId, "a"), 20u);
    EXPECT_EQ(records.count("SAFE-BASELINE-VIEWER-CAP-APPLIED sid=a display=0 fpsCap=20 "
                            "reason=viewer-local-presentation"),
              1u);
}

TEST_F(StatsPollerTest, ThePolicyInForceStepsTheIdleDisplayDownAndTheTierRulesApply) {
    addViewer("a");
    const int primary = bind("a", 0);
    const int secondary = bindSecondary("a", 1);
    withSession(*host, "a", [&](ViewerSession& s) {
        setSwitches(s, true, false);  // the fixed decision: idle displays step down when healthy
        s.lastSessionGrant.fps = 60;
        s.lastSessionGrant.bitrate = 6'000'000;
        quorvin::markDisplayActivityAt(s.displayActivity, s.lastActiveDisplayIndex, 0, 0, 60'000, "test", now());
    });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "input");
    EXPECT_EQ(cadenceOf(primary, "a"), 60u);
    EXPECT_EQ(cadenceOf(secondary, "a"), 30u);
    const auto secondaryLine = records.with("disp=secondary");
    ASSERT_EQ(secondaryLine.size(), 1u);
    EXPECT_NE(secondaryLine[0].find("physical=1 state=inactive appliedFps=30 mode=gated policyFps=30 "),
              std::string::npos)
        << secondaryLine[0];
    EXPECT_EQ(records.count("displays=2 active=1 inactive=1 fpsEq=1.50 tier=healthy"), 1u);
    EXPECT_EQ(records.count("[QUALITY-CLONE-CHECK sid=a] displays=2 splitter=0 qualityClone=1 profileBr=6.00Mbps "
                            "grantBr=6.00Mbps perDisplayQualityBrMin=6.00Mbps perDisplayQualityBrMax=6.00Mbps "
                            "mode=clone"),
              1u);

    // The idle display's own sender under pressure: stressed at once, congested after 5 s.
    withSession(*host, "a", [](ViewerSession& s) { s.secondaryCaptures.at(0).target.pacingPressure = true; });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "heartbeat");
    EXPECT_EQ(cadenceOf(secondary, "a"), 20u);
    clock->advanceMs(quorvin::kCadenceCongestedAfterMs);
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "heartbeat");
    EXPECT_EQ(cadenceOf(secondary, "a"), 15u);
    EXPECT_EQ(cadenceOf(primary, "a"), 60u) << "an idle display's pressure is not the session's";

    // The deep-stress tier rules of "WAN-2" on a WAN path: the active display is raised to the
    // floor, the idle one reduced to a snapshot a second.
    withSession(*host, "a", [&](ViewerSession& s) {
        s.secondaryCaptures.at(0).target.pacingPressure = false;
        s.grantSwitches.activePriority = false;  // the grants, not the protect rate
        s.target.lastDisplayGrant = s.lastSessionGrant;
        s.target.lastDisplayGrant.fps = 5;
        s.congestion.setPathFamily(quorvin::PathFamily::Wan);
        s.congestion.applySoftTransition(8, 0.0);
        quorvin::markDisplayActivityAt(s.displayActivity, s.lastActiveDisplayIndex, 0, 0, 60'000, "test", now());
    });
    records.clear();
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(primary, "a"), 10u);
    EXPECT_EQ(cadenceOf(secondary, "a"), 1u);
    EXPECT_EQ(records.count("DEEP-STRESS-CADENCE-FLOOR sid=a display=0 policyFps=5 floor=10 -> appliedFps=10"), 1u);
    EXPECT_EQ(records.count("DEEP-STRESS-PASSIVE-SNAPSHOT sid=a display=1 policyFps=15 snapshotFps=1 -> appliedFps=1"),
              1u);
    // The policy out of force (the grant is split): no decision is applied.
    withSession(*host, "a", [](ViewerSession& s) { s.grantSwitches.split = true; });
    qh::applySessionCadence(HostControllerTestPeer::sessions(*host), "a", "grant");
    EXPECT_EQ(cadenceOf(primary, "a"), 0u);
    EXPECT_EQ(cadenceOf(secondary, "a"), 0u);
}
