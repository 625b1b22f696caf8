// Refreshing the input guard's picture of the application's own windows, so remote clicks and
// keys can be kept off them. The guard that reads the picture comes with remote input.
#pragma once

#include <cstdint>

namespace quorvin::own_window_guard {

// Main thread only. Takes a fresh snapshot of the application's windows and publishes it.
void republishFromMainThread();
// How many snapshots were published (diagnostics and tests).
uint64_t publishCount();

}  // namespace quorvin::own_window_guard
