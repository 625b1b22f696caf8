#include "input/own_window_guard.h"

#include <atomic>

namespace quorvin::own_window_guard {

namespace {
std::atomic<uint64_t> g_publishCount{0};
}

void republishFromMainThread() {
    // Until the guard exists there is nobody to publish to; count the refresh so the frame's
    // window notifications can be checked.
    g_publishCount.fetch_add(1, std::memory_order_relaxed);
}

uint64_t publishCount() { return g_publishCount.load(std::memory_order_relaxed); }

}  // namespace quorvin::own_window_guard
