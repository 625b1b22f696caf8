// Records that cross between the congestion controller and the host: one viewer report, the
// result of one controller step, the grant for the encoders and senders, and small enumerations.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin {

// Dirty-area statistics of one capture, filled by the host's stats poller at every poll.
struct DdaStats {
    double dirtyFraction = 0.0;  // delivered frames since the last poll / 30, in [0.1, 1] when any
    double encodeMs = 0.0;       // average encode time of the capture target
};

// The session's network path as the host knows it.
enum class PathFamily : int32_t {
    Unset = 0,
    Wan = 1,
};
// "WAN" for Wan, "UNKNOWN" for anything else.
const char* pathFamilyName(PathFamily family);

// Why the host starts a bandwidth probe.
enum class ProbePhase : int32_t {
    Startup = 0,
    Reprobe = 1,
    ForcedFloorReprobe = 2,
    ValidationReprobe = 3,
};
// "unknown" outside 0..3.
const char* probePhaseName(int32_t phase);

// LAN network state before a tier is applied.
enum NetworkState : int32_t {
    HEALTHY = 0,
    STRESSED = 1,
    CONGESTED = 2,
};
// "?" for any other value.
const char* networkStateName(int32_t state);

// Startup states of a session. 2 and 3 are unused; everything up to 3 is "ProbeRunning".
inline constexpr int32_t kStartupProbeRunning = 0;
inline constexpr int32_t kStartupRebootstrap = 1;
inline constexpr int32_t kStartupProfileSelected = 4;
inline constexpr int32_t kStartupWaitingInitialIdr = 5;
inline constexpr int32_t kStartupSettled = 6;
const char* startupStateName(int32_t state);

// Probe state, exchanged atomically under the controller lock.
inline constexpr int32_t kProbeStatePending = 0;
inline constexpr int32_t kProbeStateRequested = 1;
inline constexpr int32_t kProbeStateDone = 3;

// Passive estimate of how much a probe is needed.
enum class ProbeNeed : int32_t {
    None = 0,
    Low = 1,
    Med = 2,
    High = 3,
};

// Why the probe-cadence shadow wants a probe; "?" for any other index.
const char* cadenceTriggerName(int32_t trigger);
// Backoff seconds of a cadence backoff level: 10, 20, 30 for levels 0, 1, 2, else 60.
int32_t cadenceBackoffSeconds(int32_t level);

// One viewer report ("congestion-feedback"); counts are deltas since the previous report.
struct CongestionFeedback {
    int32_t fecFails = 0;
    int32_t fecRecovers = 0;
    int32_t framesOK = 0;
    double jitter = 0.0;  // ms, one decimal
    int32_t latePackets = 0;
    int32_t totalPackets = 0;
    int32_t frameDrops = 0;
    int32_t decodeQueueDepth = 0;
    bool viewerFrozen = false;  // host-side; the dispatcher leaves it clear
};

// One report kept in the controller's feedback history.
struct FeedbackEntry {
    int32_t fecFails = 0;
    int32_t fecRecovers = 0;
    int32_t framesOK = 0;
    int64_t timeMs = 0;
};

// The grant of one controller step, split across the session's displays by the host.
struct EncoderOutput {
    uint32_t bitrate = 0;        // bit/s
    uint32_t fps = 0;
    uint32_t linkBitrate = 0;    // pacing budget: bitrate plus FEC and headroom
    uint32_t fecPercent = 0;
    uint8_t light = 0;
    uint8_t crfMode = 0;
    uint32_t vbvKbit = 0;
    uint32_t encoderCeiling = 0;
    uint32_t containBudget = 0;
    uint32_t policy = 0;
    uint8_t preserve = 0;        // 1 in every grant the controller builds
    uint32_t pacingMode = 0;
    uint8_t cap = 0;             // 1 in every grant the controller builds
    uint8_t deadline = 0;
    uint32_t deadlineRatio = 0;  // percent
    uint32_t deadlineClass = 0;  // 0 off, 1 clean, 2 pressure relax, 3 deferred
    uint8_t strictDeadline = 0;

    bool operator==(const EncoderOutput&) const = default;
};

// "No cap" in a live budget.
inline constexpr uint32_t kNoCap = 4294967295u;

// The live grant computed from the current tier and the active caps.
struct LiveBudget {
    uint32_t bitrate = 0;
    uint32_t linkBitrate = 0;
    uint32_t fps = 0;
    uint32_t fecPercent = 0;
    uint32_t vbvKbit = 0;
    bool light = false;
    bool crfMode = false;
    uint32_t tierCeiling = 0;
    uint32_t probeCap = kNoCap;
    uint32_t senderCap = kNoCap;
    uint32_t congestionCap = kNoCap;
    const char* clampSource = "profile";  // "profile", "probe", "sender" or "congestion"
    uint32_t encoderCeiling = 0;
    uint32_t containBudget = 0;
    uint32_t policy = 0;
};

// The result of one controller step; the host carries out probe, idr and apply.
struct ControllerDecision {
    bool probe = false;
    bool idr = false;
    bool apply = false;
    bool burstSuppress = false;  // a grant of this step was held back because a probe starts now
    bool deferred = false;       // a keyframe of this step waits until after the probe
    bool idrDelayed = false;
    int32_t idrDelayMs = 0;
    EncoderOutput grant;
    std::string applyReason;
    std::string idrReason;
    bool quiet = false;
    std::string quietReason;  // "post-probe" or "recent-idr"
    bool selfHealSuppressed = false;
    bool cadenceProbe = false;
    bool cadenceDefer = false;
    std::string cadenceTrigger;
    std::string cadenceDeferReason;
    int32_t cadenceBackoff = 0;
    int32_t cadenceBackoffS = 0;
    double estimateBps = 0.0;
    double estimateConfidence = 0.0;
    int32_t probePhase = 0;
};

}  // namespace quorvin
