// The tests' wait for a condition: `done` polled every 2 ms until it holds or `bound` has passed
// (generous, for a loaded two-core machine). A test waits for what it needs, never for a time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvin::test {

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace quorvin::test
