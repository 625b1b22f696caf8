// The dispatch queue of the host's control messages: the "input", "control-recovery" and
// "clipboard" channels put what the host sends here, and one thread ("dcDispatchThread") hands
// the messages over one at a time in arrival order, whatever arrived before it started. An
// observer's exception is logged and the message still handled; the handler catches its own.
// What waits is bounded by HostMessageBacklog (viewer/host_message_backlog.h): state a later
// message replaces waits once, newest first; the media endpoint goes at most a few times a
// second, its newest request kept; the rest is refused beyond the bound, counted, and said in
// the log under the session's line budget.
//
// Threads. enqueue() runs on the peer connection's threads; start() on the thread of the
// channel that opened; stop() on the owner's teardown, which joins the thread and drops what is
// left. The thread's mutex (start against stop) and the queue's mutex are leaves, never held
// while a message is handled or a line written. Time is the clock the options name, looked up
// at each use; the dispatch thread looks at it at least every 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "viewer/host_message_backlog.h"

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

    // The clock the queue reads, looked up at each use, so a test's manual clock counts.
    using ClockSource = platform::Clock& (*)();

    struct Options {
        HostMessageBacklog::Policy policy = HostMessageBacklog::hostPolicy();
        ClockSource clock = &platform::clock;
        // The session's budget for the lines the host's messages cause, and its group there;
        // null: a budget of the queue's own.
        LogRateLimiter* logBudget = nullptr;
        std::string logGroup = "host";
    };

    explicit HostMessageQueue(Hooks hooks) : HostMessageQueue(std::move(hooks), Options{}) {}
    HostMessageQueue(Hooks hooks, Options options);
    ~HostMessageQueue();
    HostMessageQueue(const HostMessageQueue&) = delete;
    HostMessageQueue& operator=(const HostMessageQueue&) = delete;

    void enqueue(const json& message);
    // Starts the dispatch thread unless it runs or the connection does not.
    void start();
    // Clears the run flag, wakes and joins the thread (true when there was one), then drops
    // what the host sent and nobody handled: it belongs to the connection that ended.
    bool stop();
    // Hands out nothing more until the next start() and waits for the message being handled,
    // if any; the thread itself stays until stop(). The teardown calls it first, so a handler
    // cannot start again what the teardown is stopping (the media socket and its threads). On
    // the dispatch thread itself it waits for nothing.
    void quiesce();

    bool running() const { return running_.load(); }
    // How many threads start() has started.
    uint64_t starts() const { return starts_.load(); }
    bool threadJoinable();
    std::thread::id threadId();

    // Whether quiesce() stopped the handing out (tests).
    bool quiesced();
    // What the bound refused, what a newer message of its type replaced, and what waits now.
    uint64_t refused();
    uint64_t replaced();
    size_t waiting();
    // Whether a message of the newest-wins `type` waits to be handed out.
    bool waitingOfType(const std::string& type);

private:
    void loop();
    int64_t nowMs() const { return options_.clock().steadyMs(); }
    // Under queueMutex_: how long the thread may sleep before it looks again.
    std::chrono::milliseconds waitLimit();
    void noteRefused(const json& message, uint64_t refused, size_t waiting);

    const Hooks hooks_;
    const Options options_;
    const std::unique_ptr<LogRateLimiter> ownBudget_;
    LogRateLimiter& logBudget_;
    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    HostMessageBacklog backlog_;
    // Under queueMutex_: quiesce() was called; a message is being handled.
    bool closed_ = false;
    bool handling_ = false;
    std::condition_variable idleCv_;
    std::atomic<bool> running_{false};
    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<uint64_t> starts_{0};
};

}  // namespace quorvin::viewer
