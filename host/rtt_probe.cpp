// RTT samples and their median; see rtt_probe.h.
#include "host/rtt_probe.h"

#include <algorithm>
#include <cmath>

#include "base/checked_json.h"

namespace quorvin::host {

std::optional<double> rttFromPong(const nlohmann::json& message, int64_t nowMs) {
    const auto hostTime = checked::number<int64_t>(message, "hostTime");
    if (!hostTime) return std::nullopt;
    // Computed in double: a far-off "hostTime" must not overflow the subtraction.
    const double rtt = static_cast<double>(nowMs) - static_cast<double>(*hostTime);
    if (!(rtt >= 1.0 && rtt <= kMaxRttSampleMs)) return std::nullopt;
    return rtt;
}

std::optional<double> medianRtt(std::vector<double> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

int32_t roundRttMs(double ms) {
    if (!std::isfinite(ms)) return 0;
    return static_cast<int32_t>(std::clamp(std::round(ms), -1e9, 1e9));
}

}  // namespace quorvin::host
