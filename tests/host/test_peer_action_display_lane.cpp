// A viewer's requests that rebuild its session's stream go through the session's lane: one at a
// time, at most once per interval counted from the end of the previous one, the newest of a
// flood the one that runs. The pacer's own rules on a table of requests; a streaming session
// flooded with 10,000 requests that switches once at once and once more, to the newest
// request, when the interval is over; and requests 100 ms apart while each capture start takes
// longer than the interval. Time is the manual clock's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "host/peer_action_pacer.h"
#include "support/process_log.h"
#include "test_capture_pipeline_support.h"
#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::host::PeerAction;
using quorvin::host::PeerActionPacer;
using quorvin::host::PeerLane;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;

namespace {

constexpr int64_t kInterval = quorvin::host::laneTraits(PeerLane::Display).intervalMs;

// The synthetic screen whose every stream start takes `startMs` of the manual clock, and which
// notes when each start began and ended. A start left waiting gives up after kHostWait of real
// time, so a fault shows as a failure rather than a hang.
class SlowScreen final : public quorvin::platform::ScreenSource {
public:
    SlowScreen(std::shared_ptr<quorvin::platform::headless::SyntheticScreen> inner, int64_t startMs)
        : inner_(std::move(inner)), startMs_(startMs) {}
    std::unique_ptr<quorvin::platform::ScreenStream> start(const quorvin::platform::ScreenStreamRequest& request,
                                                            std::string* error) override {
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = starts_.size();
            starts_.push_back({quorvin::platform::clock().steadyMs(), -1});
            ++waiting_;
        }
        // The timer fires on the thread that advances the manual clock: the start is over from
        // that moment, before this thread even wakes.
        auto timer = quorvin::platform::after(startMs_, quorvin::platform::inlineQueue(), [this, index] {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_[index].endedMs = quorvin::platform::clock().steadyMs();
            --waiting_;
            cv_.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, quorvin::test::kHostWait, [&] { return starts_[index].endedMs >= 0; })) {
                gaveUp_ = true;
                starts_[index].endedMs = quorvin::platform::clock().steadyMs();
                --waiting_;
            }
        }
        timer.cancel();
        return inner_->start(request, error);
    }
    const char* sourceName() const override { return "slow synthetic"; }

    struct Start {
        int64_t beganMs;
        int64_t endedMs;
    };
    std::vector<Start> starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }
    bool gaveUp() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaveUp_;
    }
    // A start waits for the clock.
    bool waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_ > 0;
    }

private:
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> inner_;
    const int64_t startMs_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool gaveUp_ = false;
    std::vector<Start> starts_;
};

// The session's "input" channel: delivers the viewer's messages one at a time, in order, on a
// thread of its own, as the data channel's thread does.
class ChannelThread {
public:
    ChannelThread(HostController& host, std::string sessionId)
        : host_(host), sessionId_(std::move(sessionId)), thread_([this] { run(); }) {}
    ~ChannelThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void deliver(json message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(message));
            ++posted_;
        }
        cv_.notify_all();
    }
    // Every message handed over has been handled.
    bool drained() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_ == posted_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            json m = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            HostControllerTestPeer::controlMessage(host_, sessionId_, m);
            lock.lock();
            ++handled_;
        }
    }

    HostController& host_;
    const std::string sessionId_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<json> queue_;
    size_t posted_ = 0;
    size_t handled_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

namespace {

// One call into a pacer and what it must answer.
struct LaneStep {
    const char* what;
    enum { Offer, Finish, Take } op;
    const char* session;
    PeerAction work;
    const char* name;  // the offered task
    int64_t atMs;
    const char* runs;  // the task the caller is to run now; "" none
    int64_t scheduleInMs;  // -1: nothing to schedule
};

// Plays the steps on `pacer`, running what each decision hands over, which must be named as it
// was offered.
template <size_t N>
void playLane(PeerActionPacer& pacer, const LaneStep (&steps)[N]) {
    std::vector<std::string> ran;
    const auto task = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    for (const LaneStep& s : steps) {
        SCOPED_TRACE(s.what);
        PeerActionPacer::Decision d;
        switch (s.op) {
            case LaneStep::Offer: d = pacer.offer(s.session, s.work, task(s.name), s.atMs, s.name); break;
            case LaneStep::Finish: d = pacer.finished(s.session, PeerLane::Display, s.atMs); break;
            case LaneStep::Take: d = pacer.takeDue(s.session, PeerLane::Display, s.atMs); break;
        }
        ran.clear();
        if (d.runNow) d.runNow();
        EXPECT_EQ(ran.empty() ? std::string() : ran.front(), s.runs);
        EXPECT_EQ(d.runNow ? d.what : std::string(), ran.empty() ? std::string() : ran.front());
        EXPECT_EQ(d.scheduleInMs.value_or(-1), s.scheduleInMs);
    }
}

}  // namespace

TEST(PeerActionDisplayLane, ALaneRunsOneRebuildAtATimePacedFromTheEndOfTheLastAndTheNewestOfEachKindRuns) {
    using Work = PeerAction;
    PeerActionPacer pacer;
    std::vector<std::string> ran;
    const auto task = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    using Step = LaneStep;
    const Step steps[] = {
        {"the first request runs", Step::Offer, "a", Work::DisplaySwitch, "switch-1", 1000, "switch-1", -1},
        {"one while it runs waits for its end", Step::Offer, "a", Work::DisplaySwitch, "switch-0", 1100, "", -1},
        {"a newer one of the kind replaces it", Step::Offer, "a", Work::DisplaySwitch, "switch-2", 1200, "", -1},
        {"a resolution change waits beside it", Step::Offer, "a", Work::Resolution, "match", 1250, "", -1},
        {"another session has its own lane", Step::Offer, "b", Work::DisplaySwitch, "b-switch", 1250, "b-switch", -1},
        {"a slow rebuild ends: the next is a whole interval away", Step::Finish, "a", Work::DisplaySwitch, "", 1400, "",
         kInterval},
        {"a timer early runs nothing and waits again", Step::Take, "a", Work::DisplaySwitch, "", 1500, "", 150},
        {"on time the oldest kind waiting, at its newest", Step::Take, "a", Work::DisplaySwitch, "", 1650, "switch-2",
         -1},
        {"a request meanwhile waits", Step::Offer, "a", Work::DisplaySwitch, "switch-3", 1700, "", -1},
        {"its end arms the timer for what waits", Step::Finish, "a", Work::DisplaySwitch, "", 1900, "", kInterval},
        {"the resolution change", Step::Take, "a", Work::DisplaySwitch, "", 1900 + kInterval, "match", -1},
        {"ends", Step::Finish, "a", Work::DisplaySwitch, "", 2200, "", kInterval},
        {"then the last switch", Step::Take, "a", Work::DisplaySwitch, "", 2200 + kInterval, "switch-3", -1},
        {"which ends with nothing waiting", Step::Finish, "a", Work::DisplaySwitch, "", 2500, "", -1},
        {"a request inside the interval waits for its end", Step::Offer, "a", Work::Resolution, "restore", 2600, "",
         kInterval - 100},
    };
    playLane(pacer, steps);
    EXPECT_EQ(pacer.replaced(), 1u) << "switch-0, replaced by switch-2";
    EXPECT_FALSE(pacer.idle("a", PeerLane::Display));
    EXPECT_TRUE(static_cast<bool>(pacer.takeDue("a", PeerLane::Display, 2600 + kInterval).runNow)) << "the restore";
    pacer.finished("a", PeerLane::Display, 2600 + kInterval);
    pacer.finished("b", PeerLane::Display, 1300);
    // A session idle past its interval leaves no record behind once another one asks.
    EXPECT_TRUE(pacer.offer("c", Work::DisplaySwitch, task("c"), 10000).runNow);
    EXPECT_EQ(pacer.laneCount(), 1u);
}

// A report of the resolution state answers with what the rebuilds ahead of it in the lane left:
// it waits behind them, in the order it came, and then runs at once; it is no rebuild, so its end
// does not pace the next one and a flood of reports leaves one waiting.
TEST(PeerActionDisplayLane, AReportWaitsBehindTheLanesWorkAndAnswersWithoutAnIntervalOfItsOwn) {
    using Work = PeerAction;
    PeerActionPacer pacer;
    const LaneStep steps[] = {
        {"a match runs", LaneStep::Offer, "a", Work::Resolution, "match-1", 1000, "match-1", -1},
        {"a report while it runs waits for it", LaneStep::Offer, "a", Work::ResolutionReport, "report-1", 1010, "", -1},
        {"a later match waits behind the report", LaneStep::Offer, "a", Work::Resolution, "match-2", 1020, "", -1},
        {"the match ends: the report is due at once", LaneStep::Finish, "a", Work::ResolutionReport, "", 1100, "", 0},
        {"and answers after the first match", LaneStep::Take, "a", Work::ResolutionReport, "", 1100, "report-1", -1},
        {"another report waits behind the second match", LaneStep::Offer, "a", Work::ResolutionReport, "report-2", 1105, "",
         -1},
        {"the report's end: the match is paced from the first match's end", LaneStep::Finish, "a", Work::ResolutionReport, "",
         1110, "", kInterval - 10},
        {"the second match", LaneStep::Take, "a", Work::Resolution, "", 1100 + kInterval, "match-2", -1},
        {"a newer report replaces the waiting one", LaneStep::Offer, "a", Work::ResolutionReport, "report-3", 1400, "", -1},
        {"the match ends", LaneStep::Finish, "a", Work::ResolutionReport, "", 1500, "", 0},
        {"the newest report answers after it", LaneStep::Take, "a", Work::ResolutionReport, "", 1500, "report-3", -1},
        {"nothing waits", LaneStep::Finish, "a", Work::ResolutionReport, "", 1500, "", -1},
        {"a report inside the interval with nothing ahead answers at once", LaneStep::Offer, "a", Work::ResolutionReport,
         "report-4", 1510, "report-4", -1},
        {"its end", LaneStep::Finish, "a", Work::ResolutionReport, "", 1510, "", -1},
        {"a switch is still paced from the match's end", LaneStep::Offer, "a", Work::DisplaySwitch, "switch", 1520,
         "", 1500 + kInterval - 1520},
        {"the switch", LaneStep::Take, "a", Work::DisplaySwitch, "", 1500 + kInterval, "switch", -1},
        {"a match waits", LaneStep::Offer, "a", Work::Resolution, "match-3", 1760, "", -1},
        {"a report behind it", LaneStep::Offer, "a", Work::ResolutionReport, "report-5", 1770, "", -1},
        {"a newer match takes the waiting match's place, ahead of the report", LaneStep::Offer, "a", Work::Resolution,
         "match-4", 1780, "", -1},
        {"the switch ends", LaneStep::Finish, "a", Work::DisplaySwitch, "", 1800, "", kInterval},
        {"the newest match", LaneStep::Take, "a", Work::Resolution, "", 1800 + kInterval, "match-4", -1},
        {"ends", LaneStep::Finish, "a", Work::Resolution, "", 2100, "", 0},
        {"then the report", LaneStep::Take, "a", Work::ResolutionReport, "", 2100, "report-5", -1},
        {"which ends with nothing waiting", LaneStep::Finish, "a", Work::ResolutionReport, "", 2100, "", -1},
    };
    playLane(pacer, steps);
    EXPECT_EQ(pacer.replaced(), 2u) << "report-2 and match-3, each replaced by a newer one";
    EXPECT_TRUE(pacer.idle("a", PeerLane::Display));
}

// A report asked after a match answers with the state the match left, even when it takes the
// place of a report asked before the match: the newer report goes behind the match, the match
// keeps its place ahead of it.
TEST(PeerActionDisplayLane, AReportReplacingAnEarlierOneStillWaitsForTheMatchAskedBetweenThem) {
    using Work = PeerAction;
    PeerActionPacer pacer;
    const LaneStep steps[] = {
        {"a switch runs", LaneStep::Offer, "a", Work::DisplaySwitch, "switch", 1000, "switch", -1},
        {"a report waits for it", LaneStep::Offer, "a", Work::ResolutionReport, "report-1", 1010, "", -1},
        {"a match waits behind the report", LaneStep::Offer, "a", Work::Resolution, "match", 1020, "", -1},
        {"a newer report replaces the first, behind the match", LaneStep::Offer, "a", Work::ResolutionReport,
         "report-2", 1030, "", -1},
        {"the switch ends: the match is a whole interval away", LaneStep::Finish, "a", Work::DisplaySwitch, "", 1100,
         "", kInterval},
        {"the match runs first", LaneStep::Take, "a", Work::Resolution, "", 1100 + kInterval, "match", -1},
        {"its end: the report is due at once", LaneStep::Finish, "a", Work::Resolution, "", 1400, "", 0},
        {"and answers with what the match left", LaneStep::Take, "a", Work::ResolutionReport, "", 1400, "report-2",
         -1},
        {"nothing waits", LaneStep::Finish, "a", Work::ResolutionReport, "", 1400, "", -1},
    };
    playLane(pacer, steps);
    EXPECT_EQ(pacer.replaced(), 1u) << "report-1, replaced by report-2";
    EXPECT_TRUE(pacer.idle("a", PeerLane::Display));
}

// Lanes of different kinds never wait for each other, and a host-wide lane is one for every
// session: a second viewer's wish waits behind the first one's and replaces what waits there.
TEST(PeerActionLanes, HostWideLanesAreSharedAndLanesOfOtherKindsAreFree) {
    PeerActionPacer pacer;
    std::vector<std::string> ran;
    const auto task = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    const int64_t t = 1000;
    auto d = pacer.offer("a", PeerAction::InputBlock, task("a-block"), t);
    ASSERT_TRUE(d.runNow);
    d.runNow();
    EXPECT_FALSE(pacer.offer("b", PeerAction::InputBlock, task("b-unblock"), t + 1).runNow) << "one lane for the host";
    EXPECT_FALSE(pacer.offer("a", PeerAction::InputBlock, task("a-block-again"), t + 2).runNow);
    EXPECT_TRUE(pacer.offer("a", PeerAction::ScreenBlank, task("a-blank"), t + 3).runNow) << "blanking has its own";
    EXPECT_TRUE(pacer.offer("a", PeerAction::CursorResync, task("a-cursor"), t + 3).runNow);
    EXPECT_TRUE(pacer.offer("b", PeerAction::DisplaySwitch, task("b-switch"), t + 3).runNow);
    d = pacer.finished("b", PeerLane::InputBlock, t + 10);
    ASSERT_TRUE(d.scheduleInMs);
    EXPECT_EQ(*d.scheduleInMs, quorvin::host::kHostProtectionSpacingMs);
    d = pacer.takeDue("a", PeerLane::InputBlock, t + 10 + *d.scheduleInMs);
    ASSERT_TRUE(d.runNow);
    ran.clear();
    d.runNow();
    EXPECT_EQ(ran, std::vector<std::string>{"a-block-again"}) << "the newest wish of either viewer";
    EXPECT_EQ(pacer.ran(PeerAction::InputBlock), 2u);
    EXPECT_EQ(pacer.replaced(), 1u);
}

// Work in a session's lane that throws still hands the lane back: what waited in it runs when
// its time comes, and so does what is asked later, whether the work that threw ran at once or
// from the lane's timer. The failure is said once, with what the work was.
TEST_F(CapturePipelineTest, CaptureWorkThatThrowsHandsTheLaneBackAndWhatWaitsInItStillRuns) {
    ASSERT_GT(startAndReadMediaPort("a"), 0);
    ASSERT_EQ(displayOf("a"), 0);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    auto& log = quorvin::test::ProcessLog::get();
    const auto switchTo = [&](int display) {
        HostControllerTestPeer::controlMessage(*host, "a", {{"type", "switch-screen"}, {"displayIndex", display}});
    };
    // Work that asks for a switch (which must wait: the lane is this work's) and then throws.
    const auto throwing = [&](int display) {
        return [&switchTo, display] {
            switchTo(display);
            throw std::runtime_error("the capture engine refused the rebuild");
        };
    };
    struct Case {
        const char* name;
        bool fromTheTimer;  // the throwing work waits behind a switch, and runs from the timer
        int switchedTo;     // the switch the throwing work asked for
    };
    // Time moves on an interval at each look, so whatever the lane armed, once armed, comes due.
    const auto whileTimeRuns = [&](const std::function<bool()>& done) {
        return eventually([&] {
            clock->advanceMs(kInterval);
            return done();
        });
    };
    const Case cases[] = {{"run at once", false, 1}, {"run from the lane's timer", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(whileTimeRuns([&] { return HostControllerTestPeer::pacer(*host).idle("a", PeerLane::Display); }));
        clock->advanceMs(kInterval);  // the lane's interval is over
        log.mark();
        if (c.fromTheTimer) {
            switchTo(1);
            ASSERT_EQ(displayOf("a"), 1);
        }
        EXPECT_NO_THROW(HostControllerTestPeer::pace(*host, "a", PeerAction::Resolution, "test rebuild",
                                                               throwing(c.switchedTo)));
        ASSERT_TRUE(whileTimeRuns([&] { return displayOf("a") == c.switchedTo; }))
            << "the switch that waited behind the throwing work never ran";
        // The lane still takes requests.
        const int next = c.switchedTo == 0 ? 1 : 0;
        ASSERT_TRUE(whileTimeRuns([&] { return HostControllerTestPeer::pacer(*host).idle("a", PeerLane::Display); }));
        switchTo(next);
        ASSERT_TRUE(whileTimeRuns([&] { return displayOf("a") == next; })) << "a later switch never ran";
        EXPECT_TRUE(streaming("a"));
        const std::string written = log.sinceMark();
        EXPECT_EQ(quorvin::test::occurrences(written, "the capture engine refused the rebuild"), 1u) << written;
        EXPECT_EQ(quorvin::test::occurrences(written, "Capture work failed [a]: test rebuild"), 1u) << written;
    }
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
    EXPECT_EQ(HostControllerTestPeer::pacer(*host).replaced(), static_cast<uint64_t>(kRequests - 2));
}

TEST_F(CapturePipelineTest, SwitchesWhoseCaptureStartOutlastsTheIntervalArePacedFromTheirEndAndTheNewestIsShown) {
    ASSERT_GT(startAndReadMediaPort("a"), 0);
    ASSERT_EQ(displayOf("a"), 0);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    constexpr int64_t kStartMs = 300;  // longer than the interval
    auto slow = std::make_shared<SlowScreen>(synthetic, kStartMs);
    quorvin::platform::installScreenSource(slow);
    int newest = -1;  // the display of the last request
    const auto opInFlight = [&] {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record("a").captureOpInFlight;
    };
    quorvin::test::ProcessLog::get().mark();
    {
        ChannelThread channel(*host, "a");
        // Time moves on only while nothing but the clock can move the host on: a start waits
        // for it, or every message is handled and no switch holds the session.
        const auto step = [&](int64_t ms) {
            ASSERT_TRUE(eventually([&] { return slow->waiting() || (channel.drained() && !opInFlight()); }));
            clock->advanceMs(ms);
        };
        // 20 requests 100 ms apart, each for the display not shown at the time, as a user
        // clicking "next display" makes them.
        constexpr int kRequests = 20;
        for (int i = 0; i < kRequests; ++i) {
            newest = displayOf("a") == 0 ? 1 : 0;
            channel.deliver({{"type", "switch-screen"}, {"displayIndex", newest}});
            for (int t = 0; t < 10; ++t) step(10);
        }
        // Then long enough for what waits to run.
        for (int t = 0; t < 300; ++t) step(10);
        ASSERT_TRUE(eventually([&] { return slow->waiting() || (channel.drained() && !opInFlight()); }));
    }
    // One switch at a time: none was refused for another running, or for the session's stream
    // being down meanwhile.
    const std::string log = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_EQ(log.find("a start or switch is running"), std::string::npos) << "a request was refused, not paced";
    EXPECT_EQ(log.find("not streaming — ignoring"), std::string::npos) << "a request was refused, not paced";
    const auto starts = slow->starts();
    ASSERT_GE(starts.size(), 2u);
    for (size_t k = 1; k < starts.size(); ++k) {
        SCOPED_TRACE("capture start " + std::to_string(k));
        EXPECT_GE(starts[k].beganMs - starts[k - 1].endedMs, kInterval)
            << "a rebuild began before the interval after the previous one's end was over";
    }
    // 2 s of requests cannot hold more rebuilds than fit when each takes its start and a pace.
    EXPECT_LE(starts.size(), static_cast<size_t>(2000 / (kStartMs + kInterval) + 2));
    EXPECT_EQ(displayOf("a"), newest) << "the newest request was not the one shown";
    EXPECT_FALSE(slow->gaveUp()) << "a capture start waited for a clock that never came";
    EXPECT_TRUE(streaming("a"));
}
