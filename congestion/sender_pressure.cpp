// Classification of a display's sender counters and the choice of the session's worst display.
#include "congestion/sender_pressure.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/switches.h"

namespace quorvin {

namespace {

// A write-blocked streak this long means the socket buffer is full, not a passing hiccup.
constexpr uint32_t kSocketBlockedStreak = 3;
// In frames waiting in the sender: a single pending frame is not yet a backlog.
constexpr uint32_t kBacklogFrames = 2;
constexpr uint32_t kAdmissionSkips = 3;
constexpr int64_t kKeyframeWindowMs = 1000;

// A send slower than this is "slow" for the content class: motion (1) tolerates more, text (2)
// less, because a late text frame is noticed at once.
uint32_t slowSendThresholdUs(uint8_t contentClass) {
    if (contentClass == 1) return 4500;
    if (contentClass == 2) return 2500;
    // Applies to every class other than 1 and 2. The caller compares with "greater than", so an
    // average of exactly 3000 us is not slow here.
    return 3000;
}

// A stamp of 0 means "never sent" and is not recent. A keyframe sent at 5000 counts up to 5999.
bool recent(int64_t stampMs, int64_t nowMs) { return stampMs > 0 && nowMs - stampMs < kKeyframeWindowMs; }

}  // namespace

// Levels take the largest value and growth counters are summed. Summing a level would invent
// trouble: two displays with one pending frame each would look like a backlog of 2. The result
// does not depend on the order of the targets.
void foldSenderHealth(SenderHealth& aggregate, const SenderHealth& target) {
    aggregate.pendingQueue = std::max(aggregate.pendingQueue, target.pendingQueue);
    aggregate.nackQueue += target.nackQueue;
    aggregate.drops += target.drops;
    aggregate.preEncodeSkips += target.preEncodeSkips;
    aggregate.probeBlocks += target.probeBlocks;
    aggregate.sendErrors += target.sendErrors;
    aggregate.writeBlockedStreak = std::max(aggregate.writeBlockedStreak, target.writeBlockedStreak);
    aggregate.slowSendAvgUs = std::max(aggregate.slowSendAvgUs, target.slowSendAvgUs);
}

// Integer division rounds down: 60 fps gives 16 ms and 144 gives 6. Above 1000 fps the result is
// 0, which classifySenderPressure raises to 1.
uint32_t senderFrameIntervalMs(uint32_t grantedFps) { return 1000u / (grantedFps == 0 ? 60u : grantedFps); }

SenderPressureEvidence classifySenderPressure(const SenderPressureContext& context) {
    const SenderHealth& h = context.health;
    SenderPressureEvidence e;
    const uint64_t interval = std::max<uint32_t>(context.frameIntervalMs, 1);
    e.socket = h.sendErrors > 0 || h.writeBlockedStreak >= kSocketBlockedStreak;
    // The age must exceed two frame intervals: at 16 ms, 32 is still normal and 33 is a backlog.
    // The 64-bit arithmetic keeps the doubling from overflowing.
    e.backlog = h.pendingQueue >= kBacklogFrames || uint64_t{context.queueAgeMs} > 2 * interval;
    e.admission = h.preEncodeSkips >= kAdmissionSkips;
    // Does not soften the other flags or count in the rank; it only changes the reason text when
    // there is no pressure.
    e.keyframeWindow = recent(context.lastIdrSendMs, context.nowMs) || recent(context.lastKeyframeSendMs, context.nowMs) ||
                       context.keyframeCountDelta > 0;
    // Must come after the flags above, since it holds only when none of them explains the slow
    // sends.
    e.slowOnly = !e.socket && !e.backlog && !e.admission && !e.transport &&
                 h.slowSendAvgUs > slowSendThresholdUs(context.contentClass);
    // The raw numbers travel with the flags so that the governor's log lines can show what the
    // verdict was based on.
    e.slowSendAvgUs = h.slowSendAvgUs;
    e.pendingQueue = h.pendingQueue;
    e.queueAgeMs = context.queueAgeMs;
    e.writeBlockedStreak = h.writeBlockedStreak;
    e.sendErrors = h.sendErrors;
    e.preEncodeSkips = h.preEncodeSkips;
    e.loss = context.loss;
    e.rttRatio = context.rttRatio;
    e.transportErrors = context.transportErrors;
    return e;
}

int senderEvidenceRank(const SenderPressureEvidence& e) {
    if (e.socket) return 7;
    // The combined case has to be tested before the single ones, or it would be ranked as a plain
    // backlog. Only the order of the ranks matters to the choice, not the gaps between them.
    if (e.admission && e.backlog) return 4;
    if (e.backlog) return 3;
    if (e.admission) return 2;
    if (e.slowOnly) return 1;
    return 0;
}

SenderPressureEvidence chooseWorstSenderEvidence(const SenderPressureEvidence& a, const SenderPressureEvidence& b) {
    const int ra = senderEvidenceRank(a);
    const int rb = senderEvidenceRank(b);
    // One display's evidence is returned whole and never mixed, so flags and numbers always belong
    // together. A socket problem beats a backlog however slow the other display's sends are.
    if (ra != rb) return ra > rb ? a : b;
    return b.slowSendAvgUs > a.slowSendAvgUs ? b : a;
}

bool realSenderPressureForRecovery(const SenderPressureEvidence& e, bool schedulerOnly) {
    // Backlog alone or admission alone is never enough; without a socket problem both are needed,
    // and only with the switch off.
    return schedulerOnly ? e.socket : (e.socket || (e.admission && e.backlog));
}

bool realSenderPressureForRecovery(const SenderPressureEvidence& e) {
    // The overloads without the flag use the process-wide switch; the ones that take it depend on
    // their arguments alone.
    return realSenderPressureForRecovery(e, senderAdmissionSchedulerOnlyEnabled());
}

bool recoveryContextSenderGovernorPressure(const SenderPressureEvidence& e, bool recoveryContext, bool schedulerOnly) {
    // Admission with backlog but no socket trouble gives false outside a recovery and true inside
    // one. With the switch off, the recovery context makes no difference.
    if (schedulerOnly) return e.socket || (recoveryContext && e.admission && e.backlog);
    return e.socket || (e.admission && e.backlog);
}

bool recoveryContextSenderGovernorPressure(const SenderPressureEvidence& e, bool recoveryContext) {
    return recoveryContextSenderGovernorPressure(e, recoveryContext, senderAdmissionSchedulerOnlyEnabled());
}

// Explains a verdict already reached, so pressure should come from
// recoveryContextSenderGovernorPressure with the same evidence and flags. When pressure is set,
// the last text is returned without checking the evidence again.
const char* senderGovernorPressureReason(const SenderPressureEvidence& e, bool pressure, bool recoveryContext,
                                         bool schedulerOnly) {
    if (!pressure) {
        // Tested before slowOnly, so slow sends during a keyframe are put down to the keyframe.
        if (e.keyframeWindow) return "idr-probe-window";
        if (e.slowOnly) return "slow-only-suppressed";
        return "no-evidence";
    }
    if (e.socket) return "socket";
    if (schedulerOnly && recoveryContext && e.admission && e.backlog) return "recovery+admission-backlog";
    return "admission+backlog";
}

const char* senderGovernorPressureReason(const SenderPressureEvidence& e, bool pressure, bool recoveryContext) {
    return senderGovernorPressureReason(e, pressure, recoveryContext, senderAdmissionSchedulerOnlyEnabled());
}

SenderPressureSwitches readSenderPressureSwitches(const EnvLookup& env) {
    auto get = [&env](const char* name) { return switches::read(env, name); };
    SenderPressureSwitches s;
    // Either name turns the second generation off.
    s.v2 = switches::onUnlessZero(get("QUORVIN_MM_SENDER_PRESSURE_V2")) &&
           switches::onUnlessZero(get("QUORVIN_SENDER_PRESSURE_V2"));
    s.schedulerOnly = switches::onUnlessZero(get("QUORVIN_SENDER_ADMISSION_SCHEDULER_ONLY"));
    return s;
}

const SenderPressureSwitches& senderPressureSwitches() {
    // Read once, on the first call, and then shared; initialization of a local static is
    // thread-safe. Later changes to the environment have no effect on the running process.
    static const SenderPressureSwitches instance = readSenderPressureSwitches();
    return instance;
}

bool senderPressureV2Enabled() { return senderPressureSwitches().v2; }
bool senderAdmissionSchedulerOnlyEnabled() { return senderPressureSwitches().schedulerOnly; }

}  // namespace quorvin
