// Helpers for the loopback peer-connection tests: an event recorder that tests wait on, a
// serial relay thread standing in for signaling, and SDP forgery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signaling/datachannel_manager.h"
#include "signaling/peer_connection.h"

namespace quorvin::test {

// Generous: sessions under ASan on a loaded two-core runner take well under a second.
constexpr auto kEventTimeout = std::chrono::seconds(20);

inline rtc::Configuration loopbackConfiguration() {
    rtc::Configuration config;
    config.localAddresses = {"127.0.0.1"};
    return config;
}

// Every connection of the test program gathers on loopback only; a program registers it once
// with ::testing::AddGlobalTestEnvironment.
class LoopbackIceEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DataChannelManager::overrideIceConfiguration(loopbackConfiguration()); }
    void TearDown() override { DataChannelManager::overrideIceConfiguration(std::nullopt); }
};

// Thread-safe list of event names.
class Recorder {
public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    // Waits until `pred(events)` holds; false on time-out.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = kEventTimeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }
    bool waitForEvent(const std::string& event, size_t times = 1, std::chrono::milliseconds timeout = kEventTimeout) {
        return waitFor(
            [&](const std::vector<std::string>& ev) {
                size_t n = 0;
                for (const auto& e : ev) n += e == event;
                return n >= times;
            },
            timeout);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// One thread running posted tasks in order, as a signaling connection would deliver.
class Relay {
public:
    Relay() : thread_([this] { run(); }) {}
    ~Relay() { stop(); }
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    }
    // Runs what is queued, then stops accepting tasks and joins.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task();
            } catch (...) {
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// The SDP with every a=fingerprint value changed in its first byte, as a man in the middle
// presenting its own certificate would have to leave it.
inline std::string forgeFingerprint(std::string sdp) {
    const std::string key = "a=fingerprint:";
    for (size_t pos = sdp.find(key); pos != std::string::npos; pos = sdp.find(key, pos + 1)) {
        size_t space = sdp.find(' ', pos);
        if (space == std::string::npos || space + 2 >= sdp.size()) break;
        char& c = sdp[space + 1];
        c = c == 'A' ? 'B' : 'A';
    }
    return sdp;
}

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kEventTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every slot of `m` records "<side>:<event>" into `rec`.
inline void recordAll(DataChannelManager& m, const std::string& side, Recorder& rec) {
    auto ev = [&rec, side](const std::string& what) { rec.add(side + ":" + what); };
    m.onInputOpen = [ev] { ev("input-open"); };
    m.onInputClosed = [ev] { ev("input-closed"); };
    m.onInputMessage = [ev](const nlohmann::json& j) { ev("input-msg:" + j.dump()); };
    m.onVideoOpen = [ev] { ev("encoded-video-open"); };
    m.onVideoData = [ev](const DataChannelManager::bytes& b) { ev("video-data:" + std::to_string(b.size())); };
    m.onFileOpen = [ev] { ev("file-transfer-open"); };
    m.onFileMessage = [ev](const nlohmann::json& j) { ev("file-msg:" + j.dump()); };
    m.onFileData = [ev](const DataChannelManager::bytes& b) { ev("file-data:" + std::to_string(b.size())); };
    m.onControlOpen = [ev] { ev("control-recovery-open"); };
    m.onControlMessage = [ev](const nlohmann::json& j) { ev("control-msg:" + j.dump()); };
    m.onClipboardOpen = [ev] { ev("clipboard-open"); };
    m.onClipboardMessage = [ev](const nlohmann::json& j) { ev("clipboard-msg:" + j.dump()); };
    m.onCursorShapeOpen = [ev] { ev("cursor-shape-open"); };
    m.onCursorShapeMessage = [ev](const nlohmann::json& j) { ev("cursor-msg:" + j.dump()); };
    m.onCursorShapeData = [ev](const DataChannelManager::bytes& b) { ev("cursor-data:" + std::to_string(b.size())); };
    m.onConnectionStateChanged = [ev](const std::string& s) { ev("state:" + s); };
}

// The "<label>-open" events of `side`, in order.
inline std::vector<std::string> opensOf(const std::vector<std::string>& events, const std::string& side) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind(side + ":", 0) == 0 && e.size() > 5 && e.compare(e.size() - 5, 5, "-open") == 0)
            out.push_back(e.substr(side.size() + 1));
    return out;
}

}  // namespace quorvin::test
