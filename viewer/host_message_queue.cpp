// The dispatch queue of the host's control messages (viewer/host_message_queue.h).
#include "viewer/host_message_queue.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "base/thread_join.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// The dispatch loop re-checks its run flag at least this often, woken or not.
constexpr auto kDispatchWait = std::chrono::milliseconds(50);

}  // namespace

HostMessageQueue::HostMessageQueue(Hooks hooks) : hooks_(std::move(hooks)) {}

HostMessageQueue::~HostMessageQueue() { stop(); }

void HostMessageQueue::enqueue(const json& message) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(message);
    }
    queueCv_.notify_one();
}

void HostMessageQueue::start() {
    // Under threadMutex_, against stop(): a channel opening that races the teardown sees the
    // connection ended and starts nothing that stop() would no longer join.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!hooks_.connectionRunning() || running_.load()) return;
    running_ = true;
    try {
        thread_ = std::thread([this] { loop(); });
        ++starts_;
    } catch (const std::system_error& e) {
        running_ = false;
        Logger::log(LogLevel::Basic, kTag, "Cannot start the dispatch thread: %s", e.what());
    }
}

bool HostMessageQueue::stop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        running_ = false;
        worker = std::move(thread_);
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueCv_.notify_all();
    }
    bool joined = false;
    if (worker.joinable()) {
        JoinThreadSafely(worker, "dcDispatchThread");
        joined = true;
    }
    std::deque<json> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        left.swap(queue_);
    }
    return joined;
}

bool HostMessageQueue::threadJoinable() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.joinable();
}

std::thread::id HostMessageQueue::threadId() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.get_id();
}

void HostMessageQueue::loop() {
    while (running_.load()) {
        json message;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait_for(lock, kDispatchWait, [this] { return !queue_.empty() || !running_.load(); });
            if (!running_.load()) break;
            if (queue_.empty()) continue;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            hooks_.observe(message);
        } catch (...) {
            Logger::log(LogLevel::Verbose, kTag, "Host message observer failed");
        }
        hooks_.handle(message);
    }
}

}  // namespace quorvin::viewer
