// The process-wide tuning record of the congestion controller: the ten quality tiers from
// "WAN-10" (best) to "WAN-1" (lowest) and the thresholds, hold times and counts of every rule.
// Built once on first use of cfg() and read-only afterwards, so any thread reads it without locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "base/switches.h"

namespace quorvin {

// `getenv`-shaped lookup, so switch parsing can be tested without touching the environment
// (null lookup: ::getenv).
using EnvLookup = switches::EnvLookup;

// Pacing policy of a tier, carried unchanged in the grant.
inline constexpr int32_t kPolicyInteractive60 = 1;
inline constexpr int32_t kPolicyInteractive30 = 2;
inline constexpr int32_t kPolicyLowMotionSafe = 3;
// "None" for any value outside 1..3.
const char* pacingPolicyName(uint32_t policy);

// One row of the tier table. The last five columns are read only by the session wiring
// (the deep-stress profile line); they are 0 except on the three lowest rows.
struct QualityTier {
    const char* name;
    int32_t maxRttMs;         // a runtime re-probe upgrade raises the frame rate only at or below this RTT
    int32_t minSustainedBps;  // sustained probe rate (x 0.95) needed to start on this tier
    int32_t minBurstBps;      // burst probe rate needed as well; 0 = no requirement
    int32_t bitrateBps;
    int32_t fps;
    bool light;               // light pacing: the link budget is scaled by lightPaceFactors
    int32_t minBitrateBps;
    int32_t maxBitrateBps;
    bool crfMode;             // constant-rate-factor encoding; clear means average bitrate
    int32_t crf;
    int32_t fecPercent;
    int32_t vbvKbit;
    int32_t scrollVbvKbit;
    int32_t encoderCeilingBps;
    int32_t containBudgetBps;  // 1.33 x the encoder ceiling: room for FEC and bursts on top of video
    int32_t policy;
    int32_t cadenceFloorFps;
    int32_t freezeBias;
    bool passiveSnapshot;
    int32_t frameGuard;
    int32_t idrReserve;
};

struct ProbeSizeRow {
    int32_t maxMedianRttMs;  // the first row whose bound is not below the measured median applies
    int32_t probeBytes;
};

struct FecLossRow {
    double lossBelow;  // 5 s loss below this ...
    int32_t fecPercent;  // ... gets this FEC share
};

struct AdaptiveStreamingConfig {
    static constexpr int kTierCount = 10;
    // Row 8 ("WAN-2") is the lowest row ever made current; a request for row 9 applies row 8.
    static constexpr int kFloorTierIndex = 8;

    std::array<QualityTier, kTierCount> tiers{};

    // WAN evaluation, tier moves and grace.
    int32_t wanEvalIntervalMs = 1000;
    int32_t wanEmergencyIntervalMs = 5000;
    int32_t tierGraceMs = 5000;
    double wanDowngradeRttRatio = 2.0;
    double wanDowngradeLoss = 0.02;
    double wanDowngradeLate = 0.05;
    double wanDropLate = 0.03;
    double wanNetRttRatio = 1.8;
    double wanEmergencyLoss = 0.1;
    double wanEmergencyRttRatio = 4.0;
    int32_t wanEmergencyDrops = 5;
    double wanEmergencyLate = 0.02;
    double wanEmergencyDropsRttRatio = 2.0;
    double wanEmergencyLossRelaxed = 0.15;
    double wanEmergencyRttRatioRelaxed = 5.0;
    double wanCleanRttRatio = 1.3;
    double wanCleanLoss = 0.005;
    double wanCleanLate = 0.35;
    int32_t wanUpgradeStableMs = 20000;
    int32_t wanReprobeStableMs = 30000;
    double wanReprobeMaxRttRatio = 1.5;

    // Fixed-quality floor re-probe.
    int32_t floorReprobeMinAgeMs = 20000;
    int32_t floorReprobeCooldownMs = 15000;

    // Bandwidth probe (host sender and viewer answerer).
    int32_t rttPingCount = 3;
    int32_t rttPingIntervalMs = 50;
    int32_t rttPingSettleMs = 1000;
    std::array<ProbeSizeRow, 3> probeSizes{{{30, 512000}, {100, 204800}, {99999, 102400}}};
    int32_t probeSustainedDurationMs = 200;
    int32_t probePacketBytes = 1200;
    int32_t probeAnswerWaitMs = 2000;
    int32_t probeDatagramType = 0xFE;

    // LAN state machine.
    int32_t healthyToStressedCycles = 3;
    int32_t stressedToHealthyCycles = 5;
    int32_t stressedToCongestedCycles = 2;
    int32_t congestedToStressedCycles = 3;
    double lossBypassThreshold = 0.05;
    double stressRttRatio = 1.5;
    double congestionRttRatio = 2.5;
    double healthyRttRatio = 1.3;
    int32_t rttRiseMinMs = 8;
    double jitterRttRatio = 1.5;
    double jitterBaselineFactor = 2.0;
    double congestedCutFactor = 0.7;
    double stressedCutFactor = 0.9;
    int32_t activeFpsStep = 10;
    int32_t idleFpsStep = 5;
    double healthyLossThreshold = 0.005;

    // RTT, network type and dirty statistics.
    double rttTrendWeight = 0.3;
    int32_t rttHistoryS = 30;  // x 18 samples per second = 540 samples
    double selfInflictedLoadLow = 0.1;
    double selfInflictedLoadHigh = 0.5;
    double selfInflictedMinWeight = 0.1;
    double netChangeRttRatio = 4.0;
    double netChangeMaxLoss = 0.02;
    int32_t netChangeWindowMs = 500;
    double netChangeMaxSpread = 0.3;
    int32_t netChangeKeepS = 3;
    double dirtyEmaWeight = 0.3;

    // Content classification and frame rate.
    double activeDirtyThreshold = 0.01;
    int32_t staticAfterMs = 5000;
    int32_t wanActiveStartFps = 20;
    int32_t fpsRampStep = 15;
    int32_t fpsRampIntervalMs = 100;
    int32_t staticFps = 5;
    int32_t fpsDecayStep = 15;
    int32_t fpsDecayIntervalMs = 500;
    int32_t contentGraceMs = 5000;

    // Grant, FEC and keyframes.
    std::array<double, 2> lightPaceFactors{1.2, 1.05};  // sender healthy, unhealthy
    double probeBudgetFactor = 0.85;
    std::array<FecLossRow, 5> fecRows{{{0.005, 20}, {0.01, 25}, {0.03, 33}, {0.08, 40}, {1000000000.0, 50}}};
    int32_t fecLowerHoldS = 5;
    int32_t fecCongestedCap = 25;
    int32_t idrMinIntervalMs = 2000;
    int32_t idrCheckDelayMs = 500;
    int32_t idrFailLimit = 3;
    double encodeDeadlineRatio = 0.8;
    int32_t viewerBackpressureWindowS = 3;

    // Probe payload size for a measured median RTT (102400 bytes beyond the last row).
    int32_t probeBytesForRtt(double medianRttMs) const;
};

struct StreamConfig {
    // Encoder names carried for completeness; no component reads them.
    const char* preset = "superfast";
    const char* tune = "zerolatency";
    const char* rateControl = "cbr";

    int32_t initialMinBitrateBps = 1000000;
    int32_t initialMaxBitrateBps = 8000000;
    int32_t minFps = 15;
    int32_t lanRttThresholdMs = 50;
    int32_t initialRttMs = 80;
    double congestionCeilingFactor = 0.9;
    int32_t zeroFrameResetPeriods = 5;
    int32_t zeroFrameIdrPeriods = 1;
    int32_t statusBitrateDeltaBps = 100000;
    int32_t statusIntervalMs = 5000;

    AdaptiveStreamingConfig stream;
};

inline constexpr int32_t kDefaultVisualCrf = 26;
// The rule of QUORVIN_VISUAL_CRF: unset or empty gives 26; otherwise the leading decimal number
// clamped to 18..29, text without one reading as 0 (so 18).
int32_t parseVisualCrf(const char* value);
// The constant rate factor of every viewer encoder and of the tier table: QUORVIN_VISUAL_CRF
// read once per process. The rate-factor caps and cfg() both take it from here, so the encoder
// and the tiers can never disagree.
int32_t runtimeVisualCrf();

// Builds a fresh record, reading QUORVIN_VISUAL_CRF through `env` (null lookup: ::getenv).
StreamConfig buildStreamConfig(const EnvLookup& env = {});
// Builds a fresh record whose tiers carry `visualCrf`.
StreamConfig buildStreamConfigWithCrf(int32_t visualCrf);

// The single process-wide record, built on the first call (thread-safe) with runtimeVisualCrf().
const StreamConfig& cfg();

}  // namespace quorvin
