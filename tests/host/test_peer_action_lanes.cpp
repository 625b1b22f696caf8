// The lanes that pace a viewer's repeated requests, at their own seam: time passed in, the work
// run by the test. One piece of work per session and lane at a time, the next an interval after
// the previous one ended, the newest of those waiting the one that runs; and a flood driven
// through submit() costs work bounded by the time it lasts and ends on its last request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/peer_action_pacer.h"
#include "test_pacer_driver_support.h"

using quorvin::host::PeerAction;
using quorvin::host::PeerActionPacer;
using quorvin::host::PeerLane;

namespace {

// A lane of one kind, as the sound requests take.
constexpr PeerAction kAction = PeerAction::AudioListen;
constexpr PeerLane kLane = PeerLane::Audio;
constexpr int64_t kInterval = quorvin::host::laneTraits(kLane).intervalMs;

using quorvin::host::pacer_test::ManualDriver;

}  // namespace

TEST(PeerActionLanes, OneAtATimePacedFromTheEndOfTheLastAndTheNewestWaitingRuns) {
    PeerActionPacer lanes;
    std::vector<std::string> ran;
    const auto task = [&](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
    struct Step {
        const char* what;
        enum { Offer, Finish, Take } op;
        const char* key;
        const char* name;  // the offered task
        int64_t atMs;
        const char* runs;      // the task the caller is to run now; "" none
        int64_t scheduleInMs;  // -1: nothing to schedule
    };
    const Step steps[] = {
        {"the first request runs", Step::Offer, "a", "on-1", 1000, "on-1", -1},
        {"one while it runs waits for its end", Step::Offer, "a", "off-1", 1010, "", -1},
        {"a newer one replaces it", Step::Offer, "a", "on-2", 1020, "", -1},
        {"another key has a lane of its own", Step::Offer, "b", "b-1", 1020, "b-1", -1},
        {"the end arms the timer a whole interval on", Step::Finish, "a", "", 1100, "", kInterval},
        {"a request meanwhile replaces what waits, no second timer", Step::Offer, "a", "off-2", 1200, "", -1},
        {"a timer early runs nothing and waits again", Step::Take, "a", "", 1300, "", 50},
        {"on time the newest runs", Step::Take, "a", "", 1350, "off-2", -1},
        {"which ends with nothing waiting", Step::Finish, "a", "", 1360, "", -1},
        {"a request inside the interval waits for its end", Step::Offer, "a", "on-3", 1400, "", 1360 + kInterval - 1400},
        {"and runs then", Step::Take, "a", "", 1360 + kInterval, "on-3", -1},
        {"ends", Step::Finish, "a", "", 1700, "", -1},
        {"a request past the interval runs at once", Step::Offer, "a", "on-4", 1700 + kInterval, "on-4", -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        PeerActionPacer::Decision d;
        switch (s.op) {
            case Step::Offer: d = lanes.offer(s.key, kAction, task(s.name), s.atMs); break;
            case Step::Finish: d = lanes.finished(s.key, kLane, s.atMs); break;
            case Step::Take: d = lanes.takeDue(s.key, kLane, s.atMs); break;
        }
        ran.clear();
        if (d.runNow) d.runNow();
        EXPECT_EQ(ran.empty() ? std::string() : ran.front(), s.runs);
        EXPECT_EQ(d.scheduleInMs.value_or(-1), s.scheduleInMs);
    }
    EXPECT_EQ(lanes.replaced(), 2u) << "off-1 by on-2, on-2 by off-2";
    EXPECT_FALSE(lanes.idle("a", kLane)) << "on-4 still runs";
    lanes.finished("a", kLane, 2000);
    lanes.finished("b", kLane, 1030);
    EXPECT_TRUE(lanes.idle("a", kLane));
    // Lanes idle past their interval leave no record once another key asks.
    EXPECT_TRUE(lanes.offer("c", kAction, task("c"), 10000).runNow);
    EXPECT_EQ(lanes.laneCount(), 1u);
}

// A flood through submit(): 20,000 requests over five seconds of the driver's time, alternating,
// on two keys. Each key runs at most once per interval, the last request of each is what ran
// last, and nothing stays armed or waiting once the flood is over.
TEST(PeerActionLanes, AFloodRunsWorkBoundedByItsLengthInTimeAndEndsOnItsLastRequest) {
    struct Case {
        const char* what;
        int requests;
        int perMs;  // requests between steps of one millisecond
    };
    const Case cases[] = {
        {"a burst at one instant", 20000, 20000},
        {"four requests a millisecond", 20000, 4},
        {"one every two milliseconds", 2500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerActionPacer lanes;
        ManualDriver time;
        const int64_t start = time.now();
        std::map<std::string, std::vector<int>> ran;
        std::map<std::string, int> last;
        for (int i = 0; i < c.requests; ++i) {
            const std::string key = i % 3 == 0 ? "b" : "a";
            last[key] = i;
            lanes.submit(key, kAction, [&ran, key, i] { ran[key].push_back(i); }, time.driver());
            if (c.perMs == 0) {
                time.advanceTo(time.now() + 2);
            } else if ((i + 1) % c.perMs == 0) {
                time.advanceTo(time.now() + 1);
            }
        }
        const int64_t floodMs = time.now() - start;
        time.advanceTo(time.now() + 2 * kInterval);
        EXPECT_EQ(time.timersArmed(), 0u);
        for (const auto& [key, runs] : ran) {
            SCOPED_TRACE(key);
            ASSERT_FALSE(runs.empty());
            EXPECT_EQ(runs.back(), last[key]) << "the last request was not the one that ran last";
            EXPECT_LE(runs.size(), static_cast<size_t>(floodMs / kInterval + 2)) << "more work than the time allows";
            EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end())) << "an older request ran after a newer one";
            EXPECT_TRUE(lanes.idle(key, kLane));
        }
    }
}

// Work that throws leaves its lane usable: what waited behind it still runs when due.
TEST(PeerActionLanes, WorkThatThrowsStillFreesItsLane) {
    PeerActionPacer lanes;
    ManualDriver time;
    bool later = false;
    EXPECT_THROW(lanes.submit("a", kAction, [] { throw std::runtime_error("boom"); }, time.driver()), std::runtime_error);
    lanes.submit("a", kAction, [&] { later = true; }, time.driver());
    EXPECT_FALSE(later);
    time.advanceTo(time.now() + kInterval);
    EXPECT_TRUE(later);
    EXPECT_TRUE(lanes.idle("a", kLane));
}
