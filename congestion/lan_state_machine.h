// The pre-tier LAN network model: turning one step's loss, RTT, lateness and queue evidence into
// congestion / stress / healthy signals, and moving HEALTHY / STRESSED / CONGESTED on them.
// Pure functions over plain records, so the rules are tested without a controller.
#pragma once

#include <cstdint>

#include "congestion/congestion_types.h"
#include "congestion/stream_config.h"

namespace quorvin {

// Everything the signal rules read in one step.
struct LanSignalInputs {
    double effRttRatio = 1.0;
    double rttTrendMs = 0.0;
    double rttBaseMs = 0.0;
    double loss1s = 0.0;
    double loss5s = 0.0;
    double lateAverage = 0.0;
    int32_t senderQueueAgeMs = 0;
    bool senderUnhealthy = false;
    double utilisation = 0.0;  // sent rate over the maximum bitrate
    bool owdValid = false;
    double owdTrendMs = 0.0;
    double jitterMs = 0.0;
    double jitterBaselineMs = 0.0;
    bool rttV2 = true;  // QUORVIN_LAN_RTT_V2
};

// Streaks the signal rules carry from step to step.
struct LanSignalMemory {
    int32_t rttOnlyStreak = 0;
    int32_t queueStreak = 0;
};

struct LanSignals {
    double rttIncMs = 0.0;
    bool rttAboveMin = false;
    bool lossSig = false;
    bool lossStrong = false;
    bool rttRise = false;
    bool lateSig = false;
    bool qCorroborated = false;
    bool congestion = false;
    bool stress = false;
    bool healthy = false;
    bool owdStress = false;
    bool owdHealthy = false;
    bool jitterRise = false;
    double jitterThreshold = 0.0;
};

// Computes the step's signals and advances the RTT-only and queue streaks.
LanSignals computeLanSignals(const LanSignalInputs& in, LanSignalMemory& memory, const AdaptiveStreamingConfig& s);

struct LanStateMachine {
    int32_t state = HEALTHY;
    int32_t healthyStreak = 0;
    int32_t stressStreak = 0;
    int32_t congestionStreak = 0;
    int32_t cutCount = 0;
};

struct LanTransition {
    bool changed = false;
    int32_t from = HEALTHY;
    int32_t to = HEALTHY;
    const char* reason = nullptr;  // set only when the step moved the state (or bypassed)
    bool enteredStressed = false;  // HEALTHY -> STRESSED: the congestion ceiling may be set now
};

// The loss bypass: straight to CONGESTED whatever the current state.
LanTransition applyLossBypass(LanStateMachine& sm);
// One step of the state table on the step's signals (without the loss bypass).
LanTransition stepLanStateMachine(LanStateMachine& sm, const LanSignals& sig, double loss1s,
                                  const AdaptiveStreamingConfig& s);

// A small copy of the LAN controller's state, for diagnostics and the replay tool.
struct LanStatus {
    int32_t netState = HEALTHY;
    int32_t healthyStreak = 0;
    int32_t stressStreak = 0;
    int32_t congestionStreak = 0;
    int32_t stressedCuts = 0;
    double bitrate = 0.0;
    double minBitrate = 0.0;
    double congestionCeiling = 0.0;
    int32_t congestionFpsCap = 0;
    int32_t encodeFpsCap = 0;
    int32_t fecPercent = 0;
    double loss1s = 0.0;
    double loss5s = 0.0;
    int32_t zeroFrameCount = 0;
    int32_t queueCapFps = 0;
    int32_t contentMode = 0;
    int32_t idrFailCount = 0;
    const char* selfHealGate = "";  // the last self-heal check's outcome ("" before any)
    int64_t selfHealRemainingMs = 0;
    int32_t cadenceBackoff = 0;
    ProbeNeed probeNeed = ProbeNeed::None;
    const char* probeNeedReason = "";
    double estimateBps = 0.0;
    double estimateConfidence = 0.0;
};

}  // namespace quorvin
