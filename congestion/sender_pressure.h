// Sender pressure: the host's own evidence of trouble on its side of the link. Each display's
// sender counters are classified (socket, backlog, admission, keyframe window, slow only), the
// worst display is chosen, and the session's governor input is built from it. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "congestion/stream_config.h"

namespace quorvin {

// The session's sender health for one report (aggregate of its targets), or one target's own.
struct SenderHealth {
    uint32_t pendingQueue = 0;        // largest over the targets
    uint32_t nackQueue = 0;           // not filled by the host
    uint32_t drops = 0;               // growth since the previous report, summed
    uint32_t preEncodeSkips = 0;      // growth, summed
    uint32_t probeBlocks = 0;         // growth, summed
    uint32_t sendErrors = 0;          // growth, summed
    uint32_t writeBlockedStreak = 0;  // largest over the targets
    uint32_t slowSendAvgUs = 0;       // largest over the targets
    uint32_t queueDepth = 0;          // of the primary display's sender

    bool operator==(const SenderHealth&) const = default;
};

// Folds one target's values into a session aggregate (largest or summed as listed above; the
// queue depth is the caller's, taken from the primary display).
void foldSenderHealth(SenderHealth& aggregate, const SenderHealth& target);

// One target's inputs to the classification.
struct SenderPressureContext {
    SenderHealth health;
    uint32_t queueAgeMs = 0;        // age of the oldest queued frame
    uint32_t frameIntervalMs = 16;  // 1000 / the granted frame rate
    int64_t lastIdrSendMs = 0;
    int64_t lastKeyframeSendMs = 0;
    int64_t keyframeCountDelta = 0;
    int64_t nowMs = 0;
    double loss = 0.0;
    double rttRatio = 1.0;
    uint32_t transportErrors = 0;
    uint8_t contentClass = 0;
};

struct SenderPressureEvidence {
    bool socket = false;          // the socket refused or blocked writes
    bool backlog = false;         // frames are queueing in the sender
    bool admission = false;       // frames were skipped before encoding
    bool transport = false;       // never set by the host
    bool keyframeWindow = false;  // a keyframe is being sent: slowness is expected
    bool slowOnly = false;        // slow sends and nothing else
    uint32_t slowSendAvgUs = 0;
    uint32_t pendingQueue = 0;
    uint32_t queueAgeMs = 0;
    uint32_t writeBlockedStreak = 0;
    uint32_t sendErrors = 0;
    uint32_t preEncodeSkips = 0;
    double loss = 0.0;
    double rttRatio = 1.0;
    uint32_t transportErrors = 0;

    bool operator==(const SenderPressureEvidence&) const = default;
};

struct SenderGovernorInput {
    SenderHealth health;
    SenderPressureEvidence worst;
    uint8_t governorPressure = 0;
    uint8_t schedulerPressure = 0;
    uint8_t recoveryContext = 0;
    uint8_t recoveryScheduler = 0;
    std::string reason;
};

// The frame interval of a granted frame rate: 1000 / fps, 1000 / 60 without a grant.
uint32_t senderFrameIntervalMs(uint32_t grantedFps);

SenderPressureEvidence classifySenderPressure(const SenderPressureContext& context);
// 7 socket, 4 admission with backlog, 3 backlog, 2 admission, 1 slow only, 0 none.
int senderEvidenceRank(const SenderPressureEvidence& evidence);
// The higher rank; on a tie the larger slow-send average; `a` when equal.
SenderPressureEvidence chooseWorstSenderEvidence(const SenderPressureEvidence& a, const SenderPressureEvidence& b);

// With the scheduler-only switch on, admission trouble is the encoder scheduler's business and
// only socket trouble is real pressure (outside a recovery, where a backlog delays the repair).
bool realSenderPressureForRecovery(const SenderPressureEvidence& evidence, bool schedulerOnly);
bool realSenderPressureForRecovery(const SenderPressureEvidence& evidence);
bool recoveryContextSenderGovernorPressure(const SenderPressureEvidence& evidence, bool recoveryContext,
                                           bool schedulerOnly);
bool recoveryContextSenderGovernorPressure(const SenderPressureEvidence& evidence, bool recoveryContext);
// Static texts: "socket", "admission+backlog", "recovery+admission-backlog", "idr-probe-window",
// "slow-only-suppressed", "no-evidence".
const char* senderGovernorPressureReason(const SenderPressureEvidence& evidence, bool pressure, bool recoveryContext,
                                         bool schedulerOnly);
const char* senderGovernorPressureReason(const SenderPressureEvidence& evidence, bool pressure, bool recoveryContext);

// A slow-send average from this on counts as slow in the legacy rules and in the logs.
inline constexpr uint32_t kSlowSendUs = 3001;

// ---- Switches ----

struct SenderPressureSwitches {
    bool v2 = true;             // QUORVIN_MM_SENDER_PRESSURE_V2 / QUORVIN_SENDER_PRESSURE_V2
    bool schedulerOnly = true;  // QUORVIN_SENDER_ADMISSION_SCHEDULER_ONLY
};
SenderPressureSwitches readSenderPressureSwitches(const EnvLookup& env = {});
const SenderPressureSwitches& senderPressureSwitches();
bool senderPressureV2Enabled();
bool senderAdmissionSchedulerOnlyEnabled();

// ---- The controller's governor record ----

// What the sender governor (and the legacy veto) remembers between rounds. The unhealthy flag
// itself is the controller's, shared with the grant rules.
struct SenderGovernorState {
    SenderHealth lastHealth;
    bool unhealthyLogged = false;
    int32_t cleanRounds = 0;
    SenderPressureEvidence lastWorst;
    bool scheduler = false;
    bool recovery = false;
    bool recoveryScheduler = false;
    int64_t lastLogMs = 0;
    bool lastLoggedScheduler = false;
    bool logDue = false;
    std::string lastLoggedReason;
};

}  // namespace quorvin
