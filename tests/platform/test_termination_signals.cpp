// Termination signals on a thread of their own: which hook each signal reaches, on which
// thread, the deadline the first one arms, and the earlier actions put back.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/termination_signals.h"

using quorvin::platform::SystemClock;
using quorvin::platform::TerminationSignals;

namespace {

// What the hooks were called with, in order, and from which thread.
struct Calls {
    struct Call {
        std::string hook;
        int signo;
        int64_t deadlineNs;  // the first hook's
        int64_t calledAtNs;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    void add(const char* hook, int signo, int64_t deadlineNs = 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({hook, signo, deadlineNs, SystemClock().steadyNs(), std::this_thread::get_id()});
        }
        changed.notify_all();
    }
    // Waits (bounded generously) until `n` calls were made; a copy of them.
    std::vector<Call> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() >= n; });
        return calls;
    }
    TerminationSignals::Hooks hooks() {
        TerminationSignals::Hooks h;
        h.first = [this](int signo, int64_t deadlineNs) { add("first", signo, deadlineNs); };
        h.later = [this](int signo) { add("later", signo); };
        h.deadline = [this](int signo) { add("deadline", signo); };
        return h;
    }
};

// The signal's handler as it stands (SIG_DFL, SIG_IGN or a function). A test run in the
// background of a script starts with SIGINT ignored, so what a watch puts back is compared with
// what was there before it, not with the default.
void (*handlerOf(int signo))(int) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

}  // namespace

// The first signal reaches `first` off the raising thread with the deadline it armed; each later
// one, whichever, reaches `later`; a deadline not yet due is not called. Destroyed, the watch
// gives the signals back the actions they had before it, and the next watch starts afresh.
TEST(TerminationSignals, TheFirstSignalArmsTheDeadlineAndEachLaterOneCallsLater) {
    constexpr int64_t kDeadlineMs = 600'000;
    for (const int firstSigno : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(TerminationSignals::name(firstSigno));
        Calls c;
        const auto intBefore = handlerOf(SIGINT), termBefore = handlerOf(SIGTERM);
        {
            TerminationSignals signals(c.hooks(), kDeadlineMs);
            EXPECT_EQ(signals.deadlineNs(), 0);
            EXPECT_THROW(TerminationSignals(c.hooks(), kDeadlineMs), std::logic_error);
            ASSERT_EQ(raise(firstSigno), 0);
            auto calls = c.waitFor(1);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].hook, "first");
            EXPECT_EQ(calls[0].signo, firstSigno);
            EXPECT_NE(calls[0].thread, std::this_thread::get_id());
            EXPECT_EQ(calls[0].deadlineNs, signals.deadlineNs());
            EXPECT_EQ(signals.deadlineNs() - signals.arrivedNs(), kDeadlineMs * 1'000'000);
            EXPECT_LE(signals.arrivedNs(), calls[0].calledAtNs);

            ASSERT_EQ(raise(SIGTERM), 0);
            ASSERT_EQ(c.waitFor(2).size(), 2u);
            ASSERT_EQ(raise(SIGINT), 0);
            calls = c.waitFor(3);
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_EQ(calls[1].hook, "later");
            EXPECT_EQ(calls[1].signo, SIGTERM);
            EXPECT_EQ(calls[2].hook, "later");
            EXPECT_EQ(calls[2].signo, SIGINT);
            EXPECT_EQ(calls[1].thread, calls[0].thread);
            EXPECT_NE(handlerOf(SIGINT), intBefore);
            EXPECT_NE(handlerOf(SIGTERM), termBefore);
        }
        EXPECT_EQ(handlerOf(SIGINT), intBefore);
        EXPECT_EQ(handlerOf(SIGTERM), termBefore);
        EXPECT_EQ(c.waitFor(3).size(), 3u);
    }
}

// With no later signal the deadline is called once it has passed, with the first signal's
// number; a signal after it still reaches `later`, and the deadline is not called again. A
// replaced `first` hook is the one the signal reaches.
TEST(TerminationSignals, ThePassedDeadlineIsCalledOnce) {
    Calls c;
    TerminationSignals signals(c.hooks(), 50);
    std::atomic<int> replacedFirst{0};
    signals.setFirst([&](int, int64_t deadlineNs) {
        replacedFirst++;
        c.add("first", SIGINT, deadlineNs);
    });
    ASSERT_EQ(raise(SIGINT), 0);
    auto calls = c.waitFor(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(replacedFirst.load(), 1);
    EXPECT_EQ(calls[1].hook, "deadline");
    EXPECT_EQ(calls[1].signo, SIGINT);
    EXPECT_GE(calls[1].calledAtNs, calls[0].deadlineNs);
    ASSERT_EQ(raise(SIGTERM), 0);
    calls = c.waitFor(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].hook, "later");
    EXPECT_EQ(calls[2].signo, SIGTERM);
}
