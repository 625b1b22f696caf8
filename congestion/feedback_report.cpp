// Clamping of viewer-supplied report values and the loss arithmetic built on them.
#include "congestion/feedback_report.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quorvin {

// The clamp runs in 64 bits before narrowing, so an oversized count cannot wrap; negative counts
// become 0.
int32_t clampReportedCount(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, 0, kMaxReportedCount));
}

int32_t readReportedCount(const nlohmann::json& value) {
    // Unsigned values go first because the library also reports them as integers, and one above
    // the signed 64-bit range would turn negative and clamp to 0 instead of the maximum.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v > static_cast<uint64_t>(kMaxReportedCount) ? kMaxReportedCount : static_cast<int32_t>(v);
    }
    if (value.is_number_integer()) return clampReportedCount(value.get<int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || d <= 0.0) return 0;
        // The limit is compared before the cast, since converting an out-of-range double to an
        // integer is undefined. Fractions are cut, so 2.9 counts as 2.
        return d >= kMaxReportedCount ? kMaxReportedCount : static_cast<int32_t>(d);
    }
    return 0;
}

double readReportedJitter(const nlohmann::json& value) {
    if (!value.is_number()) return 0.0;
    const double d = value.get<double>();
    if (!std::isfinite(d) || d <= 0.0) return 0.0;
    return std::min(d, kMaxReportedJitterMs);
}

// A missing or wrongly typed count reads as 0, so one bad field does not discard the rest of the
// report.
CongestionFeedback parseCongestionFeedback(const nlohmann::json& message) {
    CongestionFeedback fb;
    if (!message.is_object()) return fb;
    auto count = [&message](const char* key) {
        auto it = message.find(key);
        return it == message.end() ? 0 : readReportedCount(*it);
    };
    fb.fecFails = count("fecFails");
    fb.fecRecovers = count("fecRecovers");
    fb.framesOK = count("framesOK");
    if (auto it = message.find("jitter"); it != message.end()) fb.jitter = readReportedJitter(*it);
    fb.latePackets = count("latePackets");
    fb.totalPackets = count("totalPackets");
    fb.frameDrops = count("frameDrops");
    fb.decodeQueueDepth = count("decodeQueueDepth");
    return fb;
}

CongestionFeedback sanitizeFeedback(const CongestionFeedback& in) {
    // Starting from a copy lets any field not clamped below pass through unchanged.
    CongestionFeedback fb = in;
    fb.fecFails = clampReportedCount(in.fecFails);
    fb.fecRecovers = clampReportedCount(in.fecRecovers);
    fb.framesOK = clampReportedCount(in.framesOK);
    fb.jitter = (std::isfinite(in.jitter) && in.jitter > 0.0) ? std::min(in.jitter, kMaxReportedJitterMs) : 0.0;
    fb.latePackets = clampReportedCount(in.latePackets);
    fb.totalPackets = clampReportedCount(in.totalPackets);
    fb.frameDrops = clampReportedCount(in.frameDrops);
    fb.decodeQueueDepth = clampReportedCount(in.decodeQueueDepth);
    return fb;
}

double clampUnitRatio(double ratio) {
    // NaN needs its own check because std::clamp would return it unchanged.
    if (std::isnan(ratio)) return 0.0;
    return std::clamp(ratio, 0.0, 1.0);
}

double lossRatio(int64_t fails, int64_t total) {
    if (total < 1) return 0.0;
    return clampUnitRatio(static_cast<double>(fails) / static_cast<double>(total));
}

double lateRatio(int32_t latePackets, int32_t totalPackets) {
    if (totalPackets <= 0) return 0.0;
    return clampUnitRatio(static_cast<double>(std::max(latePackets, 0)) / static_cast<double>(totalPackets));
}

double windowLoss(const std::deque<FeedbackEntry>& history, int64_t nowMs, int64_t windowMs) {
    int64_t fails = 0;
    int64_t total = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        // Entries are appended in time order, so the first one that is too old ends the walk from
        // the newest. An entry exactly windowMs old still counts.
        if (it->timeMs < nowMs - windowMs) break;
        const int64_t f = clampReportedCount(it->fecFails);
        fails += f;
        // Recovered frames enlarge the total but are not losses: 2 fails, 3 recovers and 95 good
        // frames give 2 / 100 = 0.02.
        total += f + clampReportedCount(it->fecRecovers) + clampReportedCount(it->framesOK);
    }
    return lossRatio(fails, total);
}

double sanitizeProbedRate(double bps) {
    if (!std::isfinite(bps) || bps <= 0.0) return 0.0;
    // Stopping one below kNoCap keeps a very high measured rate from being read as that marker.
    return std::min(bps, static_cast<double>(kNoCap - 1u));
}

uint32_t rateToU32(double bps) {
    // Sanitizing first keeps the cast in range; the fraction is dropped.
    return static_cast<uint32_t>(sanitizeProbedRate(bps));
}

}  // namespace quorvin
