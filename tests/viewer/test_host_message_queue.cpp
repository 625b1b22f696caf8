// The dispatch queue of the host's control messages (viewer/host_message_queue.h) at its own
// seam: one thread hands the messages over in arrival order, whatever arrived before it
// started and from whichever thread; a second start starts nothing and a start while the
// connection does not run starts nothing either; an observer's failure does not stop the loop;
// the teardown's quiesce waits for the message being handled and hands out nothing more; and the
// stop joins the thread and drops what was left.
#include <atomic>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "viewer/host_message_queue.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::Recorder;
using quorvin::viewer::HostMessageQueue;

namespace {

struct QueueRig {
    std::atomic<bool> connection{true};
    Recorder observed;
    Recorder handled;
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;
    HostMessageQueue queue{hooks()};

    HostMessageQueue::Hooks hooks() {
        HostMessageQueue::Hooks h;
        h.connectionRunning = [this] { return connection.load(); };
        h.observe = [this](const json& m) {
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            }
            const std::string text = m.value("text", "");
            observed.add(text);
            if (text == "throws") throw std::runtime_error("observer failure");
        };
        h.handle = [this](const json& m) {
            {
                std::lock_guard<std::mutex> lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            }
            handled.add(m.value("text", ""));
        };
        return h;
    }
    void add(const std::string& text) { queue.enqueue({{"text", text}}); }
};

using Texts = std::vector<std::string>;

}  // namespace

TEST(HostMessageQueue, HandsTheMessagesOverInArrivalOrderOnOneThread) {
    QueueRig r;
    // Messages of the control-recovery and clipboard channels may arrive before "input" opens
    // and the thread starts; they wait and go first.
    r.add("1");
    r.add("2");
    EXPECT_FALSE(r.queue.threadJoinable());
    r.queue.start();
    r.queue.start();  // a second channel opening starts nothing
    r.add("3");
    r.add("throws");
    r.add("5");
    std::thread other([&] { r.add("6"); });
    other.join();

    ASSERT_TRUE(r.handled.waitFor([](const auto& ev) { return ev.size() >= 6; }));
    EXPECT_EQ(r.handled.events(), (Texts{"1", "2", "3", "throws", "5", "6"}))
        << "a failing observer neither stops the loop nor keeps the message from its handler";
    EXPECT_EQ(r.observed.events(), r.handled.events());
    EXPECT_EQ(r.queue.starts(), 1u);
    EXPECT_TRUE(r.queue.running());
    const auto dispatchId = r.queue.threadId();
    {
        std::lock_guard<std::mutex> lock(r.threadsMutex);
        EXPECT_EQ(r.threads, std::set<std::thread::id>{dispatchId});
    }
    EXPECT_NE(dispatchId, std::this_thread::get_id());

    EXPECT_TRUE(r.queue.stop()) << "the stop joined the thread";
    EXPECT_FALSE(r.queue.running());
    EXPECT_FALSE(r.queue.threadJoinable());
    EXPECT_FALSE(r.queue.stop()) << "nothing left to join";
    EXPECT_EQ(r.handled.size(), 6u);
}

TEST(HostMessageQueue, StartsOnlyWhileTheConnectionRunsAndTheStopDropsWhatIsLeft) {
    QueueRig r;
    r.connection = false;
    r.add("stale");
    r.queue.start();
    EXPECT_FALSE(r.queue.threadJoinable()) << "a channel opening after the teardown starts no thread";
    EXPECT_EQ(r.queue.starts(), 0u);
    EXPECT_FALSE(r.queue.stop());

    // What was queued at the stop belonged to the connection that ended.
    r.connection = true;
    r.queue.start();
    r.add("fresh");
    ASSERT_TRUE(r.handled.waitForEvent("fresh"));
    EXPECT_EQ(r.handled.events(), Texts{"fresh"});
    EXPECT_EQ(r.queue.starts(), 1u);
}

// The teardown's first step: the message being handled (say, a media set-up) finishes before
// quiesce returns, and nothing behind it is handed out, so what the teardown stops next is not
// started again; a new connection hands out again.
TEST(HostMessageQueue, QuiesceWaitsForTheMessageBeingHandledAndHandsOutNothingMore) {
    std::atomic<bool> connection{true};
    Recorder events;
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool held = true;
    HostMessageQueue::Hooks h;
    h.connectionRunning = [&] { return connection.load(); };
    h.observe = [](const json&) {};
    h.handle = [&](const json& m) {
        const std::string text = m.value("text", "");
        events.add("begin:" + text);
        if (text == "set-up") {
            std::unique_lock<std::mutex> lock(holdMutex);
            holdCv.wait(lock, [&] { return !held; });
        }
        events.add("end:" + text);
    };
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            held = false;
        }
        holdCv.notify_all();
    };
    HostMessageQueue queue(std::move(h));
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } releaseOnExit{release};

    queue.start();
    queue.enqueue({{"text", "set-up"}});
    queue.enqueue({{"text", "behind"}});
    ASSERT_TRUE(events.waitForEvent("begin:set-up", 1, std::chrono::minutes(2)));
    std::thread teardown([&] {
        queue.quiesce();
        events.add("quiesced");
    });
    const bool closedInTime = [&] {
        for (int i = 0; i < 120'000 && !queue.quiesced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return queue.quiesced();
    }();
    release();
    teardown.join();
    ASSERT_TRUE(closedInTime);
    EXPECT_EQ(events.events(), (Texts{"begin:set-up", "end:set-up", "quiesced"}));
    EXPECT_EQ(queue.waiting(), 1u) << "the message behind it waits, unhandled";
    queue.quiesce();  // nothing being handled: returns at once

    EXPECT_TRUE(queue.stop());
    queue.start();
    queue.enqueue({{"text", "next connection"}});
    ASSERT_TRUE(events.waitForEvent("end:next connection", 1, std::chrono::minutes(2)));
    EXPECT_EQ(events.count("begin:behind"), 0u) << "dropped with the connection that ended";
}
