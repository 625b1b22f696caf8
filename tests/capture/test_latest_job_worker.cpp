// The keep-latest worker a viewer target encodes on: a job handed over while the previous one
// runs waits, a newer one replaces it, stopping drops what waits and joins what runs, and what a
// job throws stays on the worker's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/capture_test_support.h"
#include "capture/latest_job_worker.h"

using quorvin::capture::LatestJobWorker;
using quorvin::test::waitUntil;

namespace {

// A job body the test holds inside run() until it opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    int inside = 0;              // jobs inside run() now
    std::vector<int> ran;        // job values, in the order they started
    bool finishedBeforeJoin = false;

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void run(int value) {
        std::unique_lock<std::mutex> lock(mutex);
        ran.push_back(value);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
        --inside;
    }
    int insideNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return inside;
    }
    std::vector<int> ranCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

// Starts `worker` on `gate` and holds it inside its first job (1).
void holdInFirstJob(LatestJobWorker<int>& worker, Gate& gate) {
    worker.start([&gate](int& v) { gate.run(v); });
    gate.close();
    ASSERT_TRUE(worker.submit(1));
    ASSERT_TRUE(waitUntil([&] { return gate.insideNow() == 1; }));
}

}  // namespace

TEST(LatestJobWorker, ABusyWorkerKeepsOnlyTheNewestWaitingJob) {
    Gate gate;
    LatestJobWorker<int> worker;
    ASSERT_NO_FATAL_FAILURE(holdInFirstJob(worker, gate));
    // While job 1 runs, 2 and 3 come in: 3 replaces 2 before it starts.
    ASSERT_TRUE(worker.submit(2));
    ASSERT_TRUE(worker.submit(3));
    EXPECT_EQ(worker.replaced(), 1u);
    gate.release();
    ASSERT_TRUE(waitUntil([&] { return worker.completed() == 2; }));
    EXPECT_EQ(gate.ranCopy(), (std::vector<int>{1, 3}));
    // An idle worker runs every job it is given.
    ASSERT_TRUE(worker.submit(4));
    ASSERT_TRUE(waitUntil([&] { return worker.completed() == 3; }));
    EXPECT_EQ(gate.ranCopy(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(worker.replaced(), 1u);
}

TEST(LatestJobWorker, StoppingWaitsForTheRunningJobAndDropsTheWaitingOne) {
    Gate gate;
    LatestJobWorker<int> worker;
    ASSERT_NO_FATAL_FAILURE(holdInFirstJob(worker, gate));
    ASSERT_TRUE(worker.submit(2));

    std::atomic<bool> stopped{false};
    int insideAtReturn = -1;
    std::thread stopper([&] {
        worker.stop();
        insideAtReturn = gate.insideNow();
        stopped.store(true);
    });
    ASSERT_TRUE(waitUntil([&] { return !worker.running(); }));
    EXPECT_FALSE(stopped.load()) << "stop() returned while its job was still inside run()";
    gate.release();
    stopper.join();
    EXPECT_EQ(insideAtReturn, 0);
    EXPECT_EQ(gate.ranCopy(), (std::vector<int>{1})) << "the waiting job must not start after stop()";
    EXPECT_FALSE(worker.submit(3));
    worker.stop();  // twice is harmless
    EXPECT_EQ(worker.completed(), 1u);
}

TEST(LatestJobWorker, AThrowingJobIsReportedAndTheWorkerRunsOn) {
    struct Case {
        const char* what;
        bool faultThrowsToo;
    };
    for (const Case c : {Case{"job throws", false}, Case{"job and fault hook throw", true}}) {
        SCOPED_TRACE(c.what);
        std::atomic<int> faults{0};
        std::atomic<int> good{0};
        LatestJobWorker<int> worker;
        worker.start(
            [&](int& v) {
                if (v < 0) throw std::runtime_error("bad frame");
                good.fetch_add(1);
            },
            [&] {
                faults.fetch_add(1);
                if (c.faultThrowsToo) throw 7;
            });
        ASSERT_TRUE(worker.submit(-1));
        ASSERT_TRUE(waitUntil([&] { return worker.completed() == 1; }));
        ASSERT_TRUE(worker.submit(1));
        ASSERT_TRUE(waitUntil([&] { return worker.completed() == 2; }));
        EXPECT_EQ(faults.load(), 1);
        EXPECT_EQ(good.load(), 1);
        EXPECT_TRUE(worker.running());
    }
}
