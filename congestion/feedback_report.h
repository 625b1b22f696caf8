// Reading viewer-supplied numbers safely: report counters, jitter, loss and late ratios and
// probed rates. Everything here comes from the network, so nothing is trusted to be in range.
#pragma once

#include <cstdint>
#include <deque>

#include <nlohmann/json_fwd.hpp>

#include "congestion/congestion_types.h"

namespace quorvin {

// Far above anything a real 500 ms report holds (a gigabit link moves ~45000 datagrams in that
// time) yet small enough that three of them sum without overflow even in 32 bits.
inline constexpr int32_t kMaxReportedCount = 1'000'000;
// A jitter above a minute is garbage, not a network.
inline constexpr double kMaxReportedJitterMs = 60000.0;

// A JSON value read as a count: a finite non-negative number, truncated and clamped to
// kMaxReportedCount; anything else (missing, negative, text, NaN) reads as 0.
int32_t readReportedCount(const nlohmann::json& value);
// A count already in an int: negative becomes 0, large values are clamped.
int32_t clampReportedCount(int64_t value);
// Jitter in ms: finite, clamped to [0, kMaxReportedJitterMs]; anything else 0.
double readReportedJitter(const nlohmann::json& value);

// The eight scalar keys of a "congestion-feedback" message; missing keys read as 0.
CongestionFeedback parseCongestionFeedback(const nlohmann::json& message);
// The same clamps applied to a record built elsewhere.
CongestionFeedback sanitizeFeedback(const CongestionFeedback& feedback);

// A ratio clamped to [0, 1]; NaN reads as 0.
double clampUnitRatio(double ratio);
// fails / total with 64-bit arithmetic, 0 when total is below 1, clamped to [0, 1].
double lossRatio(int64_t fails, int64_t total);
// The share of late packets in one report, 0 without packets, clamped to [0, 1].
double lateRatio(int32_t latePackets, int32_t totalPackets);
// Loss over the newest entries no older than windowMs before nowMs (walking from the newest and
// stopping at the first older one), summed in 64 bits.
double windowLoss(const std::deque<FeedbackEntry>& history, int64_t nowMs, int64_t windowMs);

// A probed rate (bit/s, a viewer-supplied double) made safe for 32-bit use: NaN, infinities and
// negatives become 0; finite values are capped just below kNoCap so they never mean "no cap".
double sanitizeProbedRate(double bps);
// A non-negative rate converted to uint32 after clamping to [0, kNoCap - 1].
uint32_t rateToU32(double bps);

}  // namespace quorvin
