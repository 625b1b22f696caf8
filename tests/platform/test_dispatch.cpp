// Dispatch layer: serial ordering, timers on a manual clock, cancellation, the main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "base/clock.h"
#include "platform/dispatch.h"

using namespace quorvin::platform;

TEST(SerialQueue, RunsTasksInPostingOrderFromManyThreads) {
    SerialQueue q("order");
    std::vector<int> seen;
    std::vector<std::thread> producers;
    std::mutex m;
    // Each producer posts an increasing sequence; per producer the order must survive.
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) q.async([&, p, i] { seen.push_back(p * 1000 + i); });
        });
    }
    for (auto& t : producers) t.join();
    q.sync([] {});
    ASSERT_EQ(seen.size(), 2000u);
    int last[4] = {-1, -1, -1, -1};
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST(SerialQueue, DestructionDrainsQueuedTasksAndJoins) {
    std::atomic<int> ran{0};
    {
        SerialQueue q("drain");
        q.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 100; ++i) q.async([&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(SerialQueue, CancelPendingDropsNotYetStartedTasks) {
    SerialQueue q("cancel");
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::atomic<bool> started{false};
    q.async([&] {
        started = true;
        while (!release) std::this_thread::yield();
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) q.async([&] { ran++; });
    EXPECT_EQ(q.cancelPending(), 10u);
    release = true;
    q.sync([] {});
    EXPECT_EQ(ran.load(), 0);
}

TEST(SerialQueue, SyncFromOwnThreadRunsInline) {
    SerialQueue q("inline");
    int v = 0;
    q.sync([&] {
        EXPECT_TRUE(q.isCurrent());
        q.sync([&] { v = 7; });
    });
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueue, ThrowingTaskDoesNotStopTheQueue) {
    SerialQueue q("throw");
    int v = 0;
    q.async([] { throw std::runtime_error("boom"); });
    q.async([&] { v = 1; });
    q.sync([] {});
    EXPECT_EQ(v, 1);
}

TEST(Timers, FireInDeadlineOrderOnManualClock) {
    ScopedManualClock clk;
    std::vector<int> order;
    auto a = after(300, inlineQueue(), [&] { order.push_back(300); });
    auto b = after(100, inlineQueue(), [&] { order.push_back(100); });
    auto c = after(200, inlineQueue(), [&] { order.push_back(200); });
    clk->advanceMs(99);
    EXPECT_TRUE(order.empty());
    clk->advanceMs(1);
    EXPECT_EQ(order, (std::vector<int>{100}));
    clk->advanceMs(1000);
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
    EXPECT_FALSE(a.pending());
}

TEST(Timers, CancelledTimerNeverRuns) {
    ScopedManualClock clk;
    int fired = 0;
    auto t = after(50, inlineQueue(), [&] { fired++; });
    EXPECT_TRUE(t.pending());
    t.cancel();
    clk->advanceMs(100);
    EXPECT_EQ(fired, 0);
}

TEST(Timers, TimerForDestroyedQueueIsDropped) {
    ScopedManualClock clk;
    std::atomic<int> fired{0};
    {
        SerialQueue q("gone");
        after(10, q, [&] { fired++; });
    }
    clk->advanceMs(20);
    EXPECT_EQ(fired.load(), 0);
}

TEST(Timers, RepeatingTimerTicksAtAbsoluteDeadlines) {
    ScopedManualClock clk;
    std::vector<int64_t> at;
    RepeatingTimer t;
    const int64_t start = clk->steadyMs();
    t.start(100, inlineQueue(), [&] { at.push_back(clk->steadyMs() - start); });
    clk->advanceMs(1000);
    ASSERT_EQ(at.size(), 10u);
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int64_t>(100 * (i + 1)));
    t.stop();
    clk->advanceMs(1000);
    EXPECT_EQ(at.size(), 10u);
}

TEST(Timers, RepeatingTimerOnSerialQueueKeepsCadence) {
    ScopedManualClock clk;
    SerialQueue q("tick");
    std::atomic<int> ticks{0};
    {
        RepeatingTimer t;
        t.start(50, q, [&] { ticks++; });
        for (int i = 0; i < 10; ++i) {
            clk->advanceMs(50);
            q.sync([] {});
        }
    }
    EXPECT_EQ(ticks.load(), 10);
}

TEST(Timers, RealClockTimerFires) {
    SerialQueue q("real");
    std::atomic<bool> fired{false};
    after(5, q, [&] { fired = true; });
    for (int i = 0; i < 400 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fired.load());
}

TEST(MainQueue, HeadlessPumpRunsTasksInOrderOnTheCaller) {
    std::vector<int> v;
    mainQueue().async([&] { v.push_back(1); });
    mainQueue().async([&] {
        v.push_back(2);
        EXPECT_TRUE(isMainThread());
    });
    EXPECT_EQ(pumpMainQueue(), 2u);
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
    EXPECT_EQ(pumpMainQueue(), 0u);
}

TEST(MainQueue, BoundToGLibContextRunsThroughTheLoop) {
    GMainContext* ctx = g_main_context_new();
    std::vector<int> v;
    mainQueue().async([&] { v.push_back(1); });  // waiting before binding: handed over
    bindMainQueueToGLib(ctx);
    std::thread other([&] { mainQueue().async([&] { v.push_back(2); }); });
    other.join();
    for (int i = 0; i < 10; ++i) g_main_context_iteration(ctx, FALSE);
    unbindMainQueue();
    EXPECT_EQ(v, (std::vector<int>{1, 2}));
    g_main_context_unref(ctx);
}
