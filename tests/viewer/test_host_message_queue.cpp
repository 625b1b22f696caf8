// The dispatch queue of the host's control messages (viewer/host_message_queue.h) at its own
// seam: one thread hands the messages over in arrival order, whatever arrived before it
// started and from whichever thread; a second start starts nothing and a start while the
// connection does not run starts nothing either; an observer's failure does not stop the loop;
// and the stop joins the thread and drops what was left.
#include <atomic>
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
