// The session workers at their own seam: a session table without a controller, owner hooks the
// test controls, and the manual clock. Which polls end a poller, that a worker leaves once its
// owner stops letting it in or its record goes, and that stops return without the clock moving.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "host/session_stats_poller.h"
#include "host/session_table.h"
#include "test_session_support.h"

namespace qh = quorvin::host;
using quorvin::test::eventually;

namespace {

class SessionWorkersSeam : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* id : {"a", "b"}) {
            workers_.stopPoller(id);
            workers_.stopHeartbeat(id);
        }
        closeOwner();
        EXPECT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    }

    void addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
    }
    // The poller's state as a start leaves it, with no thread: the generation to poll with.
    uint32_t armPoller(const std::string& id) {
        uint32_t generation = 0;
        table_.withSession(id, [&](ViewerSession& s) {
            generation = ++s.statsPollerGeneration;
            s.statsPollerRunning.store(true);
        });
        return generation;
    }
    // From here on the owner lets no worker in; a worker already inside finishes first.
    void closeOwner() {
        std::lock_guard<std::mutex> lock(ownerMutex_);
        running_ = false;
    }
    // Advances the clock until no worker runs any more.
    bool workersEnd() {
        return eventually([&] {
            if (qh::sessionWorkersRunning() == 0) return true;
            clock_->advanceMs(100);
            return false;
        });
    }
    // Runs `work` on a helper thread; true when it returned within the wait.
    static bool returnsWithinWait(std::function<void()> work) {
        auto future = std::async(std::launch::async, std::move(work));
        return future.wait_for(quorvin::test::kHostWait) == std::future_status::ready;
    }

    qh::SessionWorkers::Hooks hooks() {
        return {[this](const std::function<void()>& work) {
                    std::lock_guard<std::mutex> lock(ownerMutex_);
                    if (!running_) return false;
                    ++entries_;
                    work();
                    return true;
                },
                [this] {
                    recordingAsked_.fetch_add(1);
                    return -1;
                }};
    }

    quorvin::platform::ScopedManualClock clock_;
    std::mutex ownerMutex_;
    bool running_ = true;
    int entries_ = 0;
    std::atomic<int> recordingAsked_{0};
    qh::SessionTable table_;
    qh::SessionWorkers workers_{table_, hooks()};
};

}  // namespace

TEST_F(SessionWorkersSeam, APollGoesOnOnlyForTheRunningPollerOfItsGeneration) {
    addSession("a");
    const uint32_t gen = armPoller("a");
    struct Case {
        const char* what;
        std::string id;
        uint32_t generation;
        bool running;
        bool keeps;
    };
    const Case cases[] = {
        {"an unbound session idles", "a", gen, true, true},
        {"an older generation ends", "a", gen - 1, true, false},
        {"a newer generation ends too", "a", gen + 1, true, false},
        {"a stopped poller ends", "a", gen, false, false},
        {"an unknown session ends", "nobody", gen, true, false},
    };
    for (const Case& c : cases) {
        table_.withSession("a", [&](ViewerSession& s) { s.statsPollerRunning.store(c.running); });
        EXPECT_EQ(workers_.pollOnce(c.id, c.generation), c.keeps) << c.what;
    }
    // An unbound session writes no summaries, so it never asks for the recording.
    EXPECT_EQ(recordingAsked_.load(), 0);
}

TEST_F(SessionWorkersSeam, TheHeartbeatIsCurrentOnlyForItsRunningGeneration) {
    addSession("a");
    EXPECT_FALSE(workers_.heartbeatCurrent("a", 0)) << "nothing started";
    workers_.startHeartbeat("a");
    uint32_t gen = 0;
    table_.withSession("a", [&](ViewerSession& s) { gen = s.heartbeatGeneration; });
    EXPECT_TRUE(workers_.heartbeatCurrent("a", gen));
    EXPECT_FALSE(workers_.heartbeatCurrent("a", gen - 1));
    EXPECT_FALSE(workers_.heartbeatCurrent("nobody", gen));
    // A second start while it runs changes nothing.
    workers_.startHeartbeat("a");
    EXPECT_TRUE(workers_.heartbeatCurrent("a", gen));
    EXPECT_TRUE(returnsWithinWait([&] { workers_.stopHeartbeat("a"); }));
    EXPECT_FALSE(workers_.heartbeatCurrent("a", gen));
}

TEST_F(SessionWorkersSeam, StopsReturnWithoutTheClockAndLeaveNoThread) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addSession("a");
    addSession("b");
    workers_.startPoller("a");
    workers_.startHeartbeat("a");
    workers_.startPoller("b");
    EXPECT_EQ(qh::sessionWorkersRunning(), 3);
    EXPECT_TRUE(returnsWithinWait([&] { workers_.stopPoller("a"); }));
    EXPECT_TRUE(returnsWithinWait([&] { workers_.stopHeartbeat("a"); }));
    EXPECT_EQ(qh::sessionWorkersRunning(), 1) << "the other session's poller runs on";
    table_.withSession("a", [](ViewerSession& s) {
        EXPECT_FALSE(s.statsPollerRunning.load());
        EXPECT_FALSE(s.heartbeatRunning.load());
        EXPECT_FALSE(s.statsPollerThread.joinable());
        EXPECT_FALSE(s.heartbeatThread.joinable());
    });
    // Stops of an unknown session, or of workers that never ran, do nothing.
    workers_.stopPoller("nobody");
    workers_.stopHeartbeat("b");
    EXPECT_EQ(qh::sessionWorkersRunning(), 1);
}

TEST_F(SessionWorkersSeam, WorkersLeaveOnceTheOwnerStopsLettingThemIn) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addSession("a");
    workers_.startPoller("a");
    workers_.startHeartbeat("a");
    // Both are let in while the owner runs: the poller polls, the heartbeat checks itself.
    ASSERT_TRUE(eventually([&] {
        clock_->advanceMs(100);
        std::lock_guard<std::mutex> lock(ownerMutex_);
        return entries_ >= 3;
    }));
    closeOwner();
    // Their flags are still set: only the owner's refusal ends them.
    ASSERT_TRUE(workersEnd());
    table_.withSession("a", [](ViewerSession& s) {
        EXPECT_TRUE(s.statsPollerRunning.load());
        EXPECT_TRUE(s.heartbeatRunning.load());
    });
}

TEST_F(SessionWorkersSeam, AWorkerWhoseRecordWentEndsWithoutTouchingIt) {
    ASSERT_TRUE(eventually([] { return qh::sessionWorkersRunning() == 0; }));
    addSession("a");
    workers_.startPoller("a");
    workers_.startHeartbeat("a");
    // The removal takes the record out with its threads, lets them go and frees it.
    std::unique_ptr<ViewerSession> taken;
    {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        taken = std::move(table_.byId.at("a"));
        table_.byId.erase("a");
    }
    taken->statsPollerThread.detach();
    taken->heartbeatThread.detach();
    taken.reset();
    ASSERT_TRUE(workersEnd());
}
