// The controller's side of sender pressure and loss: the NACK-burst window, the sender governor
// (and the legacy sender-health veto) that decide whether the sender is unhealthy, and the
// viewer's local presentation pressure that keeps self-heal keyframes back.
#include <algorithm>
#include <cstdint>
#include <string>

#include "congestion/congestion_controller.h"
#include "congestion/presentation_pressure.h"
#include "congestion/recovery_policy.h"

namespace quorvin {

namespace {

// The sender is declared healthy again only after this many clean rounds in a row, so one quiet
// report in a congested period does not lift the clamp.
constexpr int32_t kCleanRoundsToExit = 3;
// A repeated governor line with nothing new to say is written at most this often.
constexpr int64_t kGovernorRelogMs = 5000;
// Viewer recovery evidence counts as recent for this long.
constexpr int64_t kRecentViewerRecoveryMs = 2000;
// A viewer that reports presentation pressure gets no self-heal keyframe for this long.
constexpr int64_t kLocalPressureBlockMs = 3000;

int b(bool v) { return v ? 1 : 0; }

// The legacy veto's slow-send threshold: tighter on a LAN, where sends should be quick, and
// loosest on mid-range RTTs where slow sends are common and harmless.
uint32_t legacySlowThresholdUs(int32_t rttEstimateMs) {
    // An RTT estimate of 5 ms gives 15000, 6 to 30 ms gives 25000, and 31 ms or more gives 20000.
    // An estimate of 0 falls into the first, tightest band.
    if (rttEstimateMs < 6) return 15000;
    if (rttEstimateMs < 31) return 25000;
    return 20000;
}

}  // namespace

// ---- NACK-burst window ----

void CongestionController::updateNackBurstWindow(uint32_t nackEventsTotal, uint32_t nackPktsTotal) {
    // Takes running totals, not increments; the window keeps the deltas that the log line prints.
    Lock lk(*this);
    const int64_t now = nowMs();
    // The namespace prefix is needed: inside this method the plain name finds the member, which
    // hides the free function.
    const NackBurstWindowStep step = quorvin::updateNackBurstWindow(nackWindow_, nackEventsTotal, nackPktsTotal, now);
    // A report that adds nothing still passes through the window update above, but writes no line.
    if (!step.grew) return;
    CLog("NACK-BURST-WINDOW eventsDelta=%u pktsDelta=%u fresh=%d persistent=%d weakWindows=%u weakEvents=%u "
         "weakPkts=%u windowMs=%lld",
         nackWindow_.lastDeltaEvents, nackWindow_.lastDeltaPkts, b(nackWindowFresh(nackWindow_, now)),
         b(nackWindowPersistentWeak(nackWindow_, now)), nackWindow_.weakWindows, nackWindow_.weakEvents,
         nackWindow_.weakPkts, static_cast<long long>(step.windowMs));
}

bool CongestionController::freshNackBurstWindow() const {
    Lock lk(*this);
    return nackWindowFresh(nackWindow_, nowMs());
}

bool CongestionController::persistentWeakNackEpisode() const {
    Lock lk(*this);
    return nackWindowPersistentWeak(nackWindow_, nowMs());
}

bool CongestionController::recentViewerRecoveryEvidence() const {
    Lock lk(*this);
    // A stamp of 0 means no signal yet and must not count as recent. A signal at 10000 is recent
    // up to 11999 and no longer at 12000.
    return selfHeal_.lastViewerRecoverySignalMs > 0 && nowMs() - selfHeal_.lastViewerRecoverySignalMs < kRecentViewerRecoveryMs;
}

bool CongestionController::freshNackOrFecBurst() const {
    Lock lk(*this);
    // Either sign is enough. Both callees take the lock again while it is held here, so Lock has
    // to allow nesting on one thread.
    return freshNackBurstWindow() || recentViewerRecoveryEvidence();
}

NackBurstWindow CongestionController::nackBurstWindow() const {
    Lock lk(*this);
    // Hands out a copy, so the caller can read it after the lock is released without seeing a
    // half-made update.
    return nackWindow_;
}

// ---- Sender governor ----

void CongestionController::storeSenderHealth(const SenderHealth& health) {
    // Takes no lock itself; both update methods call it with the lock held.
    senderGovernor_.lastHealth = health;
    // Capped before the cast, because a depth above INT32_MAX would otherwise turn negative:
    // 3000000000 is stored as 2147483647.
    sender_.queueDepth = static_cast<int32_t>(std::min<uint32_t>(health.queueDepth, INT32_MAX));
    // The feedback step's passive estimate reads these two directly.
    sender_.slowSendAvgUs = static_cast<double>(health.slowSendAvgUs);
    sender_.writeBlockedStreak = health.writeBlockedStreak;
}

// Enters the unhealthy state on the first round with governor pressure and leaves it after a run
// of clean ones. Scheduler pressure and slow sends are recorded and logged but do not change that
// state.
void CongestionController::updateSenderGovernorV2(const SenderGovernorInput& input) {
    Lock lk(*this);
    const int64_t now = nowMs();
    SenderGovernorState& g = senderGovernor_;
    storeSenderHealth(input.health);
    g.lastWorst = input.worst;
    g.scheduler = input.schedulerPressure != 0;
    g.recovery = input.recoveryContext != 0;
    g.recoveryScheduler = input.recoveryScheduler != 0;
    const SenderPressureEvidence& w = input.worst;
    // Null stands for "no reason given", so each log line can put in its own fallback. The pointer
    // borrows from the input and is not kept after the call.
    const char* reason = input.reason.empty() ? nullptr : input.reason.c_str();

    if (input.governorPressure != 0) {
        sender_.unhealthy = true;
        // Any pressured round restarts the count: clean, clean, pressured, clean leaves it at 1,
        // not 3.
        g.cleanRounds = 0;
        // One entry line per unhealthy spell; the mark is cleared once the sender is healthy
        // again.
        if (!g.unhealthyLogged) {
            g.unhealthyLogged = true;
            CLog("SENDER-GOVERNOR transport=1 scheduler=%d recovery=%d recoverySched=%d reason=%s slowEma=%u qDepth=%u "
                 "qAgeMs=%u wbStreak=%u sendErr=%u preSkip=%u clampAllowed=1",
                 b(g.scheduler), b(g.recovery), b(g.recoveryScheduler), reason ? reason : "transport", w.slowSendAvgUs,
                 w.pendingQueue, w.queueAgeMs, w.writeBlockedStreak, w.sendErrors, w.preEncodeSkips);
        }
        // Lets the next scheduler or slow-send line through even if it repeats the last one within
        // the relog period. It stays set until such a line is written.
        g.logDue = true;
    } else if (sender_.unhealthy) {
        // Counts before comparing, so the third clean round in a row is the one that exits; the
        // first two leave the sender unhealthy.
        if (++g.cleanRounds >= kCleanRoundsToExit) {
            sender_.unhealthy = false;
            g.cleanRounds = 0;
            g.unhealthyLogged = false;
            CLog("SENDER-GOVERNOR transport=0 scheduler=%d recovery=%d recoverySched=%d reason=healthy-exit "
                 "clampAllowed=0",
                 b(g.scheduler), b(g.recovery), b(g.recoveryScheduler));
            // Runs only on the change from unhealthy to healthy, not on every healthy round.
            resetCadenceBackoffForRecovery("sender-veto-exit");
        }
    } else {
        // The unhealthy flag is shared with other rules, so it may have been lowered without the
        // exit branch above. Clearing the mark here makes sure the next spell logs its entry line.
        g.unhealthyLogged = false;
    }

    if (g.scheduler || w.slowOnly || input.health.slowSendAvgUs >= kSlowSendUs) {
        const char* shown = reason ? reason : "scheduler-only";
        // A repeat needs the same scheduler flag, the same reason text and an earlier line less
        // than 5000 ms old. A changed reason is written at once; an unchanged one is written again
        // when 5000 ms have passed.
        const bool repeat = g.scheduler == g.lastLoggedScheduler && g.lastLoggedReason == shown && g.lastLogMs > 0 &&
                            now - g.lastLogMs < kGovernorRelogMs;
        if (g.logDue || !repeat) {
            CLog("SENDER-GOVERNOR transport=0 scheduler=%d recovery=%d recoverySched=%d reason=%s slowEma=%u qDepth=%u "
                 "qAgeMs=%u wbStreak=%u sendErr=%u preSkip=%u pacingOnly=%d clampAllowed=0",
                 b(g.scheduler), b(g.recovery), b(g.recoveryScheduler), shown, w.slowSendAvgUs, w.pendingQueue,
                 w.queueAgeMs, w.writeBlockedStreak, w.sendErrors, w.preEncodeSkips, b(w.slowOnly));
            g.lastLoggedScheduler = g.scheduler;
            // Copies the text into a string, since the pointer may refer to the input's own
            // buffer, which the next round cannot rely on.
            g.lastLoggedReason = shown;
            g.lastLogMs = now;
            g.logDue = false;
        }
    }
}

// The older rule set: it judges the raw counters itself instead of taking a verdict from the
// input. It shares the clean-round count, the log mark and the unhealthy flag with the V2 update,
// but leaves the stored worst evidence alone.
void CongestionController::updateSenderHealth(const SenderHealth& h) {
    Lock lk(*this);
    SenderGovernorState& g = senderGovernor_;
    storeSenderHealth(h);
    const uint32_t threshold = legacySlowThresholdUs(link_.rttEstimateMs);
    // One sign over its limit is enough. The limits are exclusive: 2 skipped frames pass and 3 do
    // not, and at an RTT of 10 ms an average of 25000 us passes while 25001 does not.
    const bool unhealthy = h.drops > 0 || h.preEncodeSkips > 2 || h.sendErrors > 0 || h.writeBlockedStreak > 5 ||
                           h.pendingQueue > 1 || h.nackQueue > 10 || h.slowSendAvgUs > threshold || h.probeBlocks > 0;
    if (unhealthy) {
        sender_.unhealthy = true;
        g.cleanRounds = 0;
        if (!g.unhealthyLogged) {
            g.unhealthyLogged = true;
            CLog("SENDER-UNHEALTHY drops=%u encSkip=%u pendQ=%u nackQ=%u wbStreak=%u slowEma=%uus (thr=%u)", h.drops,
                 h.preEncodeSkips, h.pendingQueue, h.nackQueue, h.writeBlockedStreak, h.slowSendAvgUs, threshold);
        }
    } else if (sender_.unhealthy) {
        if (++g.cleanRounds >= kCleanRoundsToExit) {
            sender_.unhealthy = false;
            g.unhealthyLogged = false;
            // Written before the count is cleared, because the line prints it.
            CLog("SENDER-HEALTHY (exit after %d clean cycles)", g.cleanRounds);
            g.cleanRounds = 0;
            resetCadenceBackoffForRecovery("sender-veto-exit");
        }
    } else {
        g.unhealthyLogged = false;
    }
}

bool CongestionController::senderUnhealthy() const {
    Lock lk(*this);
    return sender_.unhealthy;
}

SenderHealth CongestionController::lastSenderHealth() const {
    Lock lk(*this);
    // Filled by both update methods, whereas the worst evidence below comes from the V2 update
    // alone.
    return senderGovernor_.lastHealth;
}

SenderPressureEvidence CongestionController::lastWorstSenderEvidence() const {
    Lock lk(*this);
    return senderGovernor_.lastWorst;
}

// ---- Local presentation pressure ----

void CongestionController::noteLocalPresentationPressure(const char* reason, int64_t now) {
    Lock lk(*this);
    // Both switches must be on; with either off, no block is ever set here.
    if (!presentationSwitches_.presentationV2 || !presentationSwitches_.lanLocalPressureNoIdr) return;
    if (!viewer_presentation::isLocalPressureNoIdrReason(reason)) return;
    // The deadline only moves forward. A report at 5000 blocks until 8000; a second one at 5000
    // changes and logs nothing, while one at 5200 extends the block to 8200.
    if (sender_.localPressureBlockUntilMs >= now + kLocalPressureBlockMs) return;
    sender_.localPressureBlockUntilMs = now + kLocalPressureBlockMs;
    // Kept with the deadline so that the self-heal gate's skip and bypass lines can name the
    // cause.
    sender_.localPressureBlockReason = reason;
    CLog("SELF-HEAL-SUPPRESS-LOCAL-PRESSURE reason=%s duration=%lldms", reason,
         static_cast<long long>(kLocalPressureBlockMs));
    CLog("IDR-LOCAL-PRESSURE-BLOCK reason=%s allowed=0", reason);
}

}  // namespace quorvin
