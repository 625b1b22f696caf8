// Dispatch layer: serial ordering, timers on a manual clock, cancellation, the main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/termination_signals.h"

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

namespace {

// The main queue bound to a private context for one test. Whatever an earlier test left on the
// queue is run first, and what this one leaves is run at the end, so no test sees another's.
class BoundMainQueue : public ::testing::Test {
protected:
    void SetUp() override {
        pumpMainQueue();
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        bindMainQueueToGLib(ctx_);
    }
    void TearDown() override {
        unbindMainQueue();
        pumpMainQueue();
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }
    // Turns the loop until `done` holds (bounded generously for a loaded machine).
    bool iterateUntil(const std::function<bool()>& done, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(ctx_, FALSE);
        }
        return true;
    }
    // Attaches an idle source at `priority` that counts its runs (and calls `each` if set).
    GSource* countingIdle(int priority, std::atomic<int>& runs, std::function<void()> each = {}) {
        struct Slot {
            std::atomic<int>* runs;
            std::function<void()> each;
        };
        GSource* idle = g_idle_source_new();
        g_source_set_priority(idle, priority);
        g_source_set_callback(
            idle,
            +[](gpointer p) -> gboolean {
                auto* s = static_cast<Slot*>(p);
                (*s->runs)++;
                if (s->each) s->each();
                return G_SOURCE_CONTINUE;
            },
            new Slot{&runs, std::move(each)}, +[](gpointer p) { delete static_cast<Slot*>(p); });
        g_source_attach(idle, ctx_);
        return idle;
    }
    static void removeSource(GSource* s) {
        g_source_destroy(s);
        g_source_unref(s);
    }

    GMainContext* ctx_ = nullptr;
};

// The priority of the toolkit's drawing: below the main queue's source.
constexpr int kDrawPriority = G_PRIORITY_HIGH_IDLE + 20;

}  // namespace

TEST_F(BoundMainQueue, PlainTasksRunInPostingOrderFromEveryThread) {
    std::vector<int> seen;  // main thread only
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i) mainQueue().async([&seen, i] { seen.push_back(100000 + i); });
    });
    for (int i = 0; i < 2000; ++i) mainQueue().async([&seen, i] { seen.push_back(i); });
    other.join();
    ASSERT_TRUE(iterateUntil([&] { return seen.size() == 4000; })) << seen.size();
    int last[2] = {-1, -1};
    for (int v : seen) {
        const int from = v / 100000, n = v % 100000;
        EXPECT_EQ(n, last[from] + 1) << "from thread " << from;
        last[from] = n;
    }
}

// Headless, so the order is the list's own: what waits before and after each coalesced post.
TEST(MainQueueCoalescing, SameKeyIsReplacedInPlaceAndOtherKeysAreNotMerged) {
    pumpMainQueue();
    int ownerA = 0, ownerB = 0;
    std::vector<std::string> ran;
    const MainQueueStats before = mainQueueStats();
    auto note = [&ran](std::string what) { return [&ran, what] { ran.push_back(what); }; };
    struct Post {
        const void* owner;  // nullptr: a plain task
        const char* kind;
        const char* label;
    };
    const Post posts[] = {
        {nullptr, nullptr, "plain-1"},  {&ownerA, "menu", "A-menu-1"},  {nullptr, nullptr, "plain-2"},
        {&ownerA, "menu", "A-menu-2"},  {&ownerB, "menu", "B-menu-1"},  {&ownerA, "title", "A-title-1"},
        {&ownerA, "menu", "A-menu-3"},  {&ownerB, "menu", "B-menu-2"},  {nullptr, nullptr, "plain-3"},
    };
    for (const Post& p : posts) {
        if (p.owner == nullptr) {
            mainQueue().async(note(p.label));
        } else {
            EXPECT_TRUE(postMainCoalesced(p.owner, p.kind, note(p.label)));
        }
    }
    const MainQueueStats mid = mainQueueStats();
    EXPECT_EQ(mid.waiting, 6u);
    EXPECT_EQ(mid.posted - before.posted, 9u);
    EXPECT_EQ(mid.coalesced - before.coalesced, 3u);
    EXPECT_EQ(pumpMainQueue(), 6u);
    // Each key's newest task, once, where its first post stood.
    EXPECT_EQ(ran, (std::vector<std::string>{"plain-1", "A-menu-3", "plain-2", "B-menu-2", "A-title-1", "plain-3"}));
    EXPECT_EQ(mainQueueStats().ran - mid.ran, 6u);
}

TEST(MainQueueCoalescing, AKeyPostedAgainWhileItsTaskRunsRunsAgain) {
    pumpMainQueue();
    int owner = 0;
    int runs = 0;
    std::function<void()> refresh = [&] {
        if (++runs < 3) postMainCoalesced(&owner, "refresh", refresh);
    };
    postMainCoalesced(&owner, "refresh", refresh);
    EXPECT_EQ(pumpMainQueue(), 3u);
    EXPECT_EQ(runs, 3);
}

TEST(MainQueueUrgent, UrgentTasksGoInFrontInTheirOwnOrder) {
    pumpMainQueue();
    std::vector<std::string> ran;
    int owner = 0;
    for (int i = 0; i < 3; ++i) mainQueue().async([&ran, i] { ran.push_back("plain-" + std::to_string(i)); });
    postMainCoalesced(&owner, "menu", [&ran] { ran.push_back("menu"); });
    urgentMainQueue().async([&ran] { ran.push_back("urgent-1"); });
    urgentMainQueue().async([&ran] { ran.push_back("urgent-2"); });
    postMainCoalesced(&owner, "menu", [&ran] { ran.push_back("menu-newer"); });
    EXPECT_EQ(pumpMainQueue(), 6u);
    EXPECT_EQ(ran, (std::vector<std::string>{"urgent-1", "urgent-2", "plain-0", "plain-1", "plain-2", "menu-newer"}));
}

TEST_F(BoundMainQueue, TasksPostedByTasksRun) {
    int depth = 0;
    std::function<void()> next = [&] {
        if (++depth < 50) mainQueue().async(next);
    };
    mainQueue().async(next);
    EXPECT_TRUE(iterateUntil([&] { return depth == 50; })) << depth;
}

// A task that turns the loop itself (the program's close at exit does) finds the queue
// draining inside: the tasks already behind it and those posted meanwhile.
TEST_F(BoundMainQueue, ANestedIterationRunsTheTasksBehindTheOneRunning) {
    for (const bool postInside : {false, true}) {
        SCOPED_TRACE(postInside ? "and one posted from another thread meanwhile" : "already waiting only");
        std::atomic<bool> behindRan{false}, postedInsideRan{!postInside};
        bool bothInside = false;
        mainQueue().async([&] {
            if (postInside) std::thread([&] { mainQueue().async([&] { postedInsideRan = true; }); }).join();
            bothInside = iterateUntil([&] { return behindRan.load() && postedInsideRan.load(); });
        });
        mainQueue().async([&] { behindRan = true; });
        ASSERT_TRUE(iterateUntil([&] { return behindRan.load() && postedInsideRan.load(); }));
        EXPECT_TRUE(bothInside);
        ASSERT_TRUE(iterateUntil([] { return mainQueueStats().waiting == 0; }));
    }
}

TEST_F(BoundMainQueue, UnboundTasksWaitAndARebindHandsThemToTheNewContext) {
    std::vector<int> v;
    mainQueue().async([&] { v.push_back(1); });
    ASSERT_TRUE(iterateUntil([&] { return v.size() == 1; }));

    unbindMainQueue();
    mainQueue().async([&] { v.push_back(2); });
    for (int i = 0; i < 20; ++i) g_main_context_iteration(ctx_, FALSE);
    EXPECT_EQ(v, (std::vector<int>{1}));  // the old context runs nothing any more

    GMainContext* second = g_main_context_new();
    g_main_context_push_thread_default(second);
    bindMainQueueToGLib(second);
    mainQueue().async([&] { v.push_back(3); });
    for (int i = 0; i < 1000 && v.size() < 3; ++i) g_main_context_iteration(second, FALSE);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
    // Bound again to the first, the queue leaves the second.
    bindMainQueueToGLib(ctx_);
    mainQueue().async([&] { v.push_back(4); });
    for (int i = 0; i < 20; ++i) g_main_context_iteration(second, FALSE);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_TRUE(iterateUntil([&] { return v.size() == 4; }));
    g_main_context_pop_thread_default(second);
    g_main_context_unref(second);
}

// While a flood keeps the queue from ever emptying, a source below the queue's priority (the
// toolkit's drawing) still gets its turns: each slice that leaves work yields to it. Floods
// posted by the queue's own tasks and by another thread (a peer's messages) alike.
TEST_F(BoundMainQueue, ASliceThatLeavesWorkYieldsToLowerPrioritySources) {
    for (const bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "flood from another thread" : "flood from the queue's own tasks");
        std::atomic<bool> stop{false};
        std::atomic<int> draws{0};
        std::atomic<uint64_t> drawsWithWorkWaiting{0};
        std::thread flooder;
        // Forty self-posting tasks: each one run posts itself again, so the queue never empties.
        std::atomic<uint64_t> floodRuns{0};
        std::vector<uint64_t> floodRunsAtDraw;  // main thread only
        std::function<void()> again = [&] {
            floodRuns++;
            if (!stop) mainQueue().async(again);
        };
        if (fromAnotherThread) {
            flooder = std::thread([&] {
                int owner = 0;
                for (uint64_t n = 0; !stop; ++n) {
                    postMainCoalesced(&owner, n % 2 ? "menu" : "title", [] {});
                    mainQueue().async([] {});
                }
            });
        } else {
            for (int i = 0; i < 40; ++i) mainQueue().async(again);
        }
        // Always ready, as a busy window's drawing can be: it must not starve the queue either.
        GSource* draw = countingIdle(kDrawPriority, draws, [&] {
            if (mainQueueStats().waiting > 0) drawsWithWorkWaiting++;
            floodRunsAtDraw.push_back(floodRuns.load());
        });
        const bool drew = iterateUntil([&] { return draws.load() >= 5; });
        stop = true;
        if (flooder.joinable()) flooder.join();
        removeSource(draw);
        EXPECT_TRUE(drew) << "the drawing source ran " << draws.load() << " times";
        if (!fromAnotherThread) {
            EXPECT_GE(drawsWithWorkWaiting.load(), 5u);
            // A slice of the queue between each two turns of the drawing.
            for (size_t i = 1; i < floodRunsAtDraw.size(); ++i) EXPECT_GT(floodRunsAtDraw[i], floodRunsAtDraw[i - 1]) << i;
        }
        ASSERT_TRUE(iterateUntil([] { return mainQueueStats().waiting == 0; }));
    }
}

// A plain task posted behind a flood of coalesced state work runs after at most one task per
// key that waited when it was posted: each re-post of a key that has run lines up behind it.
TEST_F(BoundMainQueue, APlainTaskBehindACoalescedFloodRunsAfterABoundedCount) {
    constexpr int kKinds = 8;
    std::atomic<bool> stop{false};
    std::atomic<bool> plainRan{false};
    std::atomic<uint64_t> floodRuns{0};
    uint64_t floodRunsBeforePlain = 0;
    int owner = 0;
    const std::string kinds[kKinds] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<std::function<void()>> refresh(kKinds);
    for (int k = 0; k < kKinds; ++k) {
        refresh[k] = [&, k] {
            floodRuns++;
            if (!stop) postMainCoalesced(&owner, kinds[k].c_str(), refresh[k]);
        };
        postMainCoalesced(&owner, kinds[k].c_str(), refresh[k]);
    }
    std::thread flooder([&] {
        for (uint64_t n = 0; !stop; ++n) postMainCoalesced(&owner, kinds[n % kKinds].c_str(), refresh[n % kKinds]);
    });
    // Let the flood run for a while before the plain task joins it.
    ASSERT_TRUE(iterateUntil([&] { return floodRuns.load() >= 1000; }));
    const uint64_t ranAtPost = floodRuns.load();
    mainQueue().async([&] {
        floodRunsBeforePlain = floodRuns.load() - ranAtPost;
        plainRan = true;
    });
    const bool ran = iterateUntil([&] { return plainRan.load(); });
    stop = true;
    flooder.join();
    EXPECT_TRUE(ran);
    EXPECT_LE(floodRunsBeforePlain, static_cast<uint64_t>(kKinds));
    EXPECT_LE(mainQueueStats().waiting, static_cast<size_t>(kKinds) + 1);
    ASSERT_TRUE(iterateUntil([] { return mainQueueStats().waiting == 0; }));
}

// SIGTERM is taken off the main thread as it arrives, and what it hands the main thread (as the
// program does: on the urgent queue) goes in front of a flood of waiting tasks: once the signal's
// thread has posted it, the next task the main thread runs is the signal's, long before the
// flood ends, whether the flood only waits when the signal comes or is being drained.
TEST_F(BoundMainQueue, ASignalIsHandledBeforeAFloodOfWaitingTasks) {
    constexpr size_t kFlood = 100000;
    constexpr size_t kRaiser = 500;  // the flood's task that raises the signal while it drains
    for (const bool whileDraining : {false, true}) {
        SCOPED_TRACE(whileDraining ? "raised by a task of the flood" : "raised while the flood waits");
        // Shared with the flood's tasks, which may outlive this scope on a failed assertion.
        struct State {
            std::atomic<size_t> ran{0};
            std::atomic<bool> posted{false};
            std::atomic<bool> postedInTime{true};
            std::atomic<bool> firstOnMainThread{false};
            std::atomic<int> handled{0};
            size_t ranWhenHandled = SIZE_MAX;  // main thread only
            size_t waitingWhenHandled = 0;
            bool waitPosted() {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!posted.load()) {
                    if (std::chrono::steady_clock::now() > deadline) return false;
                    std::this_thread::yield();
                }
                return true;
            }
        };
        auto st = std::make_shared<State>();
        {
            TerminationSignals::Hooks hooks;
            hooks.first = [st](int signo, int64_t) {
                st->firstOnMainThread = isMainThread();
                urgentMainQueue().async([st, signo] {
                    EXPECT_EQ(signo, SIGTERM);
                    if (st->handled++ == 0) {
                        st->ranWhenHandled = st->ran.load();
                        st->waitingWhenHandled = mainQueueStats().waiting;
                    }
                });
                st->posted = true;
            };
            TerminationSignals signals(std::move(hooks), 600'000);  // a deadline no test reaches
            for (size_t i = 0; i < kFlood; ++i) {
                mainQueue().async([st, i, whileDraining] {
                    st->ran++;
                    if (whileDraining && i == kRaiser) {
                        raise(SIGTERM);
                        st->postedInTime = st->waitPosted();
                    }
                });
            }
            if (!whileDraining) {
                ASSERT_EQ(raise(SIGTERM), 0);
                ASSERT_TRUE(st->waitPosted());
            }
            ASSERT_TRUE(iterateUntil([&] { return st->handled.load() > 0; }));
            EXPECT_TRUE(st->postedInTime.load());
            EXPECT_FALSE(st->firstOnMainThread.load());
        }
        EXPECT_EQ(st->handled.load(), 1);
        const size_t before = whileDraining ? kRaiser + 1 : 0;
        EXPECT_EQ(st->ranWhenHandled, before);
        EXPECT_EQ(st->waitingWhenHandled, kFlood - before);
        ASSERT_TRUE(iterateUntil([&] { return st->ran.load() == kFlood; }));
    }
}
