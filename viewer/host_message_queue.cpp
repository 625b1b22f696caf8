// The dispatch queue of the host's control messages (viewer/host_message_queue.h).
#include "viewer/host_message_queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "base/thread_join.h"

namespace quorvin::viewer {

namespace {

constexpr const char* kTag = "Viewer";
// The dispatch loop re-checks its run flag at least this often, woken or not.
constexpr auto kDispatchWait = std::chrono::milliseconds(50);

}  // namespace

HostMessageQueue::HostMessageQueue(Hooks hooks, Options options)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      ownBudget_(options_.logBudget ? nullptr
                                    : std::make_unique<LogRateLimiter>(LogRateLimiter::Budget{},
                                                                       LogRateLimiter::logUnder(kTag))),
      logBudget_(options_.logBudget ? *options_.logBudget : *ownBudget_),
      backlog_(options_.policy) {}

HostMessageQueue::~HostMessageQueue() { stop(); }

void HostMessageQueue::enqueue(const json& message) {
    HostMessageBacklog::Arrival arrival = HostMessageBacklog::Arrival::Queued;
    uint64_t refused = 0;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        arrival = backlog_.push(message);
        refused = backlog_.refused();
        waiting = backlog_.size();
    }
    if (arrival == HostMessageBacklog::Arrival::Refused) {
        noteRefused(message, refused, waiting);
        return;
    }
    queueCv_.notify_one();
}

void HostMessageQueue::noteRefused(const json& message, uint64_t refused, size_t waiting) {
    // The host decides how often this happens: the line goes under the session's budget, which
    // says how many it held back.
    const LogBudgetScope budget(logBudget_, options_.logGroup, "queue-full");
    Logger::log(LogLevel::Basic, kTag, "Host message %s dropped: %zu messages wait (%llu dropped)",
                printableForLog(checked::textOr(message, "type", ""), 32).c_str(), waiting,
                static_cast<unsigned long long>(refused));
}

void HostMessageQueue::start() {
    // Under threadMutex_, against stop(): a channel opening that races the teardown sees the
    // connection ended and starts nothing that stop() would no longer join.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!hooks_.connectionRunning() || running_.load()) return;
    {
        std::lock_guard<std::mutex> queueLock(queueMutex_);
        closed_ = false;
    }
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
    {
        // What the host sent and nobody handled belongs to the connection that ended.
        std::lock_guard<std::mutex> lock(queueMutex_);
        backlog_.clear();
    }
    logBudget_.reportDue();
    return joined;
}

void HostMessageQueue::quiesce() {
    bool onDispatchThread = false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        onDispatchThread = thread_.get_id() == std::this_thread::get_id();
    }
    std::unique_lock<std::mutex> lock(queueMutex_);
    closed_ = true;
    if (onDispatchThread) return;
    idleCv_.wait(lock, [this] { return !handling_; });
}

bool HostMessageQueue::threadJoinable() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.joinable();
}

std::thread::id HostMessageQueue::threadId() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return thread_.get_id();
}

bool HostMessageQueue::quiesced() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return closed_;
}

uint64_t HostMessageQueue::refused() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return backlog_.refused();
}

uint64_t HostMessageQueue::replaced() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return backlog_.replaced();
}

size_t HostMessageQueue::waiting() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return backlog_.size();
}

bool HostMessageQueue::waitingOfType(const std::string& type) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return backlog_.waitingOfType(type);
}

std::chrono::milliseconds HostMessageQueue::waitLimit() {
    const auto gate = closed_ ? std::nullopt : backlog_.nextGateMs();
    if (!gate) return kDispatchWait;
    return std::clamp(std::chrono::milliseconds(*gate - nowMs()), std::chrono::milliseconds(1), kDispatchWait);
}

void HostMessageQueue::loop() {
    while (running_.load()) {
        std::optional<json> message;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCv_.wait_for(lock, waitLimit(),
                              [this] { return !running_.load() || (!closed_ && backlog_.ready(nowMs())); });
            if (!running_.load()) break;
            if (!closed_) message = backlog_.pop(nowMs());
            handling_ = message.has_value();
        }
        // A quiet spell still ends the budget's window, so what it held back is said.
        logBudget_.reportDue();
        if (!message) continue;
        try {
            hooks_.observe(*message);
        } catch (...) {
            Logger::log(LogLevel::Verbose, kTag, "Host message observer failed");
        }
        try {
            hooks_.handle(*message);
        } catch (...) {
            // The handler catches its own; whatever still comes out must not end the thread
            // nor leave quiesce() waiting.
            logSwallowed(kTag, "host message handler");
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            handling_ = false;
        }
        idleCv_.notify_all();
    }
}

}  // namespace quorvin::viewer
