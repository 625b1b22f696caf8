// Round-trip time before a bandwidth probe: the host sends a few "rtt-ping" messages with its
// steady clock on the "input" channel, the viewer echoes each as "rtt-pong", and the median of
// the answers sizes the probe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvin::host {

// Answers slower than this are not a round trip worth sizing a probe by.
inline constexpr double kMaxRttSampleMs = 4999.0;

// The round trip of one "rtt-pong" received at `nowMs` (steady clock): now minus its echoed
// "hostTime", kept only when it is 1..4999 ms. A missing, mistyped or out-of-range "hostTime"
// gives nullopt.
std::optional<double> rttFromPong(const nlohmann::json& message, int64_t nowMs);

// The element at index n / 2 of the sorted samples (the upper median for an even count);
// nullopt without samples.
std::optional<double> medianRtt(std::vector<double> samples);

// Whole milliseconds, half away from zero; non-finite values give 0.
int32_t roundRttMs(double ms);

}  // namespace quorvin::host
