// The dispatch queue of the host's control messages: the "input", "control-recovery" and
// "clipboard" channels put what the host sends here, and one thread ("dcDispatchThread") hands
// the messages over one at a time in arrival order, whatever arrived before it started. An
// observer's exception is logged and the message still handled; the handler catches its own.
//
// Threads. enqueue() runs on the peer connection's threads; start() on the thread of the
// channel that opened; stop() on the owner's teardown, which joins the thread and drops what is
// left. The thread's mutex (start against stop) and the queue's mutex are leaves, never held
// while a message is handled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace quorvin::viewer {

class HostMessageQueue {
public:
    using json = nlohmann::json;

    // What the queue reads and calls, fixed at construction.
    struct Hooks {
        // The connection runs: a channel opening that races the teardown starts nothing.
        std::function<bool()> connectionRunning;
        // Every message, on the dispatch thread, before it is handled (diagnostics and tests).
        std::function<void(const json& message)> observe;
        // Handles one message, on the dispatch thread; never throws.
        std::function<void(const json& message)> handle;
    };

    explicit HostMessageQueue(Hooks hooks);
    ~HostMessageQueue();
    HostMessageQueue(const HostMessageQueue&) = delete;
    HostMessageQueue& operator=(const HostMessageQueue&) = delete;

    void enqueue(const json& message);
    // Starts the dispatch thread unless it runs or the connection does not.
    void start();
    // Clears the run flag, wakes and joins the thread (true when there was one), then drops
    // what the host sent and nobody handled: it belongs to the connection that ended.
    bool stop();

    bool running() const { return running_.load(); }
    // How many threads start() has started.
    uint64_t starts() const { return starts_.load(); }
    bool threadJoinable();
    std::thread::id threadId();

private:
    void loop();

    const Hooks hooks_;
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    std::deque<json> queue_;
    std::atomic<bool> running_{false};
    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<uint64_t> starts_{0};
};

}  // namespace quorvin::viewer
