// The judgements of a WAN session's tier step until its startup settles: whether the newest
// report alone calls for an emergency cut, what holds the window's evaluation back, what its two
// samples say, and when a long clean stretch is measured again. Pure functions over the samples
// and the tier table, so each rule is tested on its own.
#pragma once

#include <cstdint>

#include "congestion/stream_config.h"

namespace quorvin {

// One report's view of the link, as the evaluation window keeps it.
struct WanSample {
    double rttRatio = 1.0;
    double loss = 0.0;
    double late = 0.0;
    uint32_t drops = 0;
};

// Why the newest report alone cuts the tier ("EMERGENCY_LOSS", "EMERGENCY_RTT",
// "EMERGENCY_DROPS"), nullptr: it does not. `relaxed` during the tier's grace or a re-probe.
const char* wanEmergencyReason(const WanSample& sample, bool relaxed, const AdaptiveStreamingConfig& s);

struct WanHoldInputs {
    bool grace = false;          // the tier's grace period runs
    bool reprobeActive = false;
    int32_t samples = 0;         // samples taken in the window so far
    int64_t sinceEvalMs = 0;     // since the last evaluation
};

// What holds the window's evaluation back ("WAN_GRACE", "WAN_REPROBE_HOLD", "WAN_COLLECTING",
// "WAN_WAIT"), nullptr: the window is evaluated now.
const char* wanEvaluationHold(const WanHoldInputs& in, const AdaptiveStreamingConfig& s);

// Why a sample is bad for the tier ("RTT", "LOSS", "LATE+NET", "DROP+NET"), nullptr: it is not.
const char* wanBadSampleReason(const WanSample& w, const AdaptiveStreamingConfig& s);
// A sample clean enough to count towards an upgrade; `rttMs` is the RTT estimate.
bool wanSampleClean(const WanSample& w, int32_t rttMs, bool legacyRawRttRatioGate, const AdaptiveStreamingConfig& s);

// What the window's two samples say together.
struct WanWindowVerdict {
    const char* bad0 = nullptr;
    const char* bad1 = nullptr;
    bool clean0 = false;
    bool clean1 = false;
    // Both samples bad: a judged downgrade.
    bool downgrade() const { return bad0 != nullptr && bad1 != nullptr; }
    // ... on delay alone, which keeps the frame rate.
    bool rttOnly() const;
    // Both samples clean: the stable stretch goes on.
    bool clean() const { return clean0 && clean1; }
};

WanWindowVerdict judgeWanWindow(const WanSample& s0, const WanSample& s1, int32_t rttMs, bool legacyRawRttRatioGate,
                                const AdaptiveStreamingConfig& s);

// How long a clean stretch must last before tier `tierIndex` moves up.
int32_t wanUpgradeStableMs(int tierIndex, const AdaptiveStreamingConfig& s);

struct WanReprobeInputs {
    int64_t nowMs = 0;
    bool probeDone = false;            // no probe running or requested
    int64_t stableSinceMs = 0;         // 0: not stable
    int64_t lastReprobeMs = 0;         // 0: none since the tier was chosen
    int64_t settleStartMs = 0;         // when the startup tier was chosen, 0: unknown
    int tierIndex = 0;
    double effRttRatio = 1.0;
};

struct WanReprobeDecision {
    bool start = false;
    int64_t sinceProbeMs = 0;  // since the last measurement, for the log line
};

// A long clean stretch is measured again: the link may carry a better tier now.
WanReprobeDecision decideWanReprobe(const WanReprobeInputs& in, const AdaptiveStreamingConfig& s);

}  // namespace quorvin
