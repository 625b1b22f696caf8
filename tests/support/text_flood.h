// A peer's flood for the tests of either end: a thread that hands numbered texts to one entry
// point as fast as it can until stopped, and the test's side of it, a request posted on the
// main queue whose place in line says whether the flood piled work up ahead of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/logger.h"
#include "platform/dispatch.h"

namespace quorvin::test {

class TextFlood {
public:
    // `offer` runs on the flood's thread. `quiet`: the lines it writes are not written (a flood
    // whose lines another budget bounds, where the test looks at something else).
    explicit TextFlood(std::function<void(const std::string& text)> offer, bool quiet = false)
        : offer_(std::move(offer)), thread_([this, quiet] {
              const Logger::LineTally lines(quiet);
              for (uint64_t i = 0; !stop_.load(); ++i) {
                  offer_("flood text " + std::to_string(i));
                  sent_.store(i + 1);
              }
          }) {}
    ~TextFlood() { stop(); }
    TextFlood(const TextFlood&) = delete;
    TextFlood& operator=(const TextFlood&) = delete;

    uint64_t sent() const { return sent_.load(); }
    // Waits (without running the main queue) until at least `texts` have been offered; false
    // after a minute, far beyond what a loaded machine needs.
    bool waitSent(uint64_t texts) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sent() < texts) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    const std::function<void(const std::string&)> offer_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Posts `request` on the main queue and runs the main queue one task at a time, on this thread,
// until the request has run: how many tasks ran, the request included. `limit` bounds the
// count for a queue that has piled up far more than a test needs to see.
inline size_t mainQueueTasksUntilRun(std::function<void()> request, size_t limit = 100000) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool posted = platform::mainQueue().async([request = std::move(request), done] {
        request();
        done->store(true);
    });
    size_t ran = 0;
    while (posted && !done->load() && ran < limit) {
        const size_t one = platform::pumpMainQueue(1);
        if (one == 0) break;
        ran += one;
    }
    return ran;
}

}  // namespace quorvin::test
