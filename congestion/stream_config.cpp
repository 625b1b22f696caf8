// Builds the tier table and constants once per process. The constant rate factor is the only
// value taken from the environment; it is read once, and again when a test changes an override.
#include "congestion/stream_config.h"

#include <algorithm>

#include "base/switches.h"

namespace quorvin {

const char* pacingPolicyName(uint32_t policy) {
    switch (policy) {
    case kPolicyInteractive60: return "Interactive60";
    case kPolicyInteractive30: return "Interactive30";
    case kPolicyLowMotionSafe: return "LowMotionSafe";
    default: return "None";
    }
}

int32_t parseVisualCrf(const char* value) {
    // Below 18 the encoder spends bits on noise nobody sees; above 29 text turns to mush.
    return static_cast<int32_t>(switches::leadingInteger(value, kDefaultVisualCrf, 18, 29, switches::Garbage::Zero));
}

int32_t runtimeVisualCrf() {
    static const switches::CachedReading<int32_t> crf(
        [] { return parseVisualCrf(switches::read({}, "QUORVIN_VISUAL_CRF")); });
    return crf.get();
}

int32_t AdaptiveStreamingConfig::probeBytesForRtt(double medianRttMs) const {
    for (const ProbeSizeRow& row : probeSizes) {
        if (static_cast<double>(row.maxMedianRttMs) >= medianRttMs) return row.probeBytes;
    }
    return 102400;
}

namespace {

// name, maxRtt, minSustained, minBurst, bitrate, fps, minBr, maxBr, fec, vbv, scrollVbv,
// encoderCeiling, containBudget, cadenceFloor, freezeBias, passiveSnapshot, frameGuard, idrReserve
struct RowSpec {
    const char* name;
    int32_t maxRttMs, minSustainedBps, minBurstBps, bitrateBps, fps, minBitrateBps, maxBitrateBps;
    int32_t fecPercent, vbvKbit, scrollVbvKbit, encoderCeilingBps, containBudgetBps;
    int32_t cadenceFloorFps, freezeBias;
    bool passiveSnapshot;
    int32_t frameGuard, idrReserve;
};

// Only "WAN-10" lets the bitrate move (2 to 15 Mbit/s); every other row is a fixed operating
// point so that a tier name always means the same picture quality to the user.
constexpr RowSpec kRows[AdaptiveStreamingConfig::kTierCount] = {
    {"WAN-10", 50, 20000000, 0, 15000000, 60, 2000000, 15000000, 0, 2400, 0, 15000000, 19950000, 0, 0, false, 0, 0},
    {"WAN-9", 60, 9000000, 0, 6000000, 60, 6000000, 6000000, 15, 1200, 1200, 6000000, 7980000, 0, 0, false, 0, 0},
    {"WAN-8", 70, 7500000, 0, 5000000, 45, 5000000, 5000000, 15, 1000, 800, 5000000, 6650000, 0, 0, false, 0, 0},
    {"WAN-7", 80, 6250000, 0, 4000000, 45, 4000000, 4000000, 15, 800, 600, 4000000, 5320000, 0, 0, false, 0, 0},
    {"WAN-6", 100, 5000000, 0, 3200000, 30, 3200000, 3200000, 15, 800, 400, 3200000, 4256000, 0, 0, false, 0, 0},
    {"WAN-5", 120, 4200000, 0, 2500000, 30, 2500000, 2500000, 15, 800, 300, 2500000, 3325000, 0, 0, false, 0, 0},
    {"WAN-4", 150, 3400000, 0, 2000000, 30, 2000000, 2000000, 15, 800, 200, 2000000, 2660000, 0, 0, false, 0, 0},
    {"WAN-3", 200, 2500000, 0, 1500000, 30, 1500000, 1500000, 15, 800, 150, 1500000, 1995000, 12, 1, false, 1, 0},
    {"WAN-2", 300, 2000000, 0, 1000000, 24, 1000000, 1000000, 15, 800, 100, 1000000, 1330000, 10, 2, true, 2, 0},
    {"WAN-1", 99999, 0, 0, 500000, 24, 500000, 500000, 15, 800, 100, 500000, 665000, 8, 3, true, 3, 1},
};

}  // namespace

StreamConfig buildStreamConfig(const EnvLookup& env) {
    return buildStreamConfigWithCrf(parseVisualCrf(switches::read(env, "QUORVIN_VISUAL_CRF")));
}

StreamConfig buildStreamConfigWithCrf(int32_t crf) {
    StreamConfig config;
    for (int i = 0; i < AdaptiveStreamingConfig::kTierCount; ++i) {
        const RowSpec& r = kRows[i];
        config.stream.tiers[static_cast<size_t>(i)] = QualityTier{
            r.name, r.maxRttMs, r.minSustainedBps, r.minBurstBps, r.bitrateBps, r.fps,
            /*light=*/false, r.minBitrateBps, r.maxBitrateBps, /*crfMode=*/true, crf, r.fecPercent,
            r.vbvKbit, r.scrollVbvKbit, r.encoderCeilingBps, r.containBudgetBps, kPolicyInteractive60,
            r.cadenceFloorFps, r.freezeBias, r.passiveSnapshot, r.frameGuard, r.idrReserve};
    }
    return config;
}

const StreamConfig& cfg() {
    static const StreamConfig instance = buildStreamConfigWithCrf(runtimeVisualCrf());
    return instance;
}

}  // namespace quorvin
