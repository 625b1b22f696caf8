// One display's recovery bookkeeping after a keyframe was asked for: the single-flight keyframe
// transaction, failed-recovery accounting and its hard escalation, the clean-keyframe tail and
// the bounded integrity refresh. Every function runs under the host's session-table lock; the
// capture engine calls made here take only the engine's own locks.
#include "host/target_recovery.h"

#include <algorithm>
#include <string_view>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "transport/frame_sender.h"

namespace quorvin {

namespace {

// A recovery keyframe has this long to show an effect before more of its kind are allowed.
constexpr int64_t kTransactionTtlMs = 2500;
constexpr int64_t kSuppressLogSpacingMs = 500;
// Two failed recoveries this close together escalate; escalations are spaced at least this far.
constexpr int64_t kFailureWindowMs = 15000;
constexpr int64_t kEscalationSpacingMs = 5000;
constexpr uint32_t kEscalationPriorityMs = 2500;

// A tail gives up this long after arming: by then the stream has either healed or been reset.
constexpr int64_t kTailMaxAgeMs = 6000;
constexpr int64_t kTailFireSpacingMs = 2000;
constexpr int32_t kTailMaxFires = 2;
constexpr int64_t kTailDeferLogSpacingMs = 1000;
constexpr uint32_t kTailPriorityMs = 1200;

// Integrity refresh: how long a strong burst must stay clean (or may stay dirty) before a
// refresh, the spacing between refreshes of a session and of a display, and the sender limits.
constexpr int64_t kRefreshCleanDwellMs = 350;
constexpr int64_t kRefreshMaxDeferMs = 750;
constexpr int64_t kRefreshSessionSpacingMs = 2500;
constexpr int64_t kRefreshPersistentSpacingMs = 15000;
constexpr int64_t kRefreshFireCooldownMs = 2000;
constexpr int64_t kRefreshRequestSpacingMs = 1500;
constexpr uint32_t kRefreshStrongEvents = 8;
constexpr uint32_t kRefreshStrongPkts = 12;
constexpr uint32_t kStrongMaxQAgeMs = 25;
constexpr uint32_t kStrongMaxSlowEma = 9000;
constexpr uint32_t kPersistentMaxQAgeMs = 20;
constexpr uint32_t kPersistentMaxSlowEma = 8000;
constexpr uint32_t kRefreshPriorityMs = 500;

const char* sideName(const char* target) { return target != nullptr && *target != '\0' ? target : "primary"; }

long long ll(int64_t v) { return static_cast<long long>(v); }

long long ttlLeft(const RecoveryIdrTransaction& txn, int64_t nowMs) {
    return ll(std::max<int64_t>(0, txn.expiresAtMs - nowMs));
}

const char* orUnset(const std::string& reason) { return reason.empty() ? "(unset)" : reason.c_str(); }

// The sequence of the target's last recovery keyframe when it was sent at or after `sinceMs`;
// 0 when there is none (or no such target).
uint16_t recoveryKeyframeSentSince(int captureId, const std::string& targetId, int64_t sinceMs) {
    if (captureId < 0) return 0;
    const CaptureTargetHandle link = CaptureGetUdpTarget(captureId, targetId);
    if (link == nullptr) return 0;
    const UdpFecState* state = &link->sendState;
    const uint16_t seq = state->lastRecoveryKeyframeSeq();
    if (seq == 0 || state->lastRecoveryKeyframeMs() < sinceMs) return 0;
    return seq;
}

}  // namespace

// ---- Single-flight transaction ----

bool sf_suppressRecoveryIdrRequest(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                   uint32_t display, const char* reason, int64_t nowMs) {
    if (!txn.active || nowMs >= txn.expiresAtMs || !isSingleFlightRecoveryReason(reason)) return false;
    ++txn.suppressed;
    if (nowMs - txn.lastSuppressLogMs >= kSuppressLogSpacingMs) {
        txn.lastSuppressLogMs = nowMs;
        const std::string shown = sanitizeReasonText(reason, kRecoveryReasonMaxChars);
        Logger::log(LogLevel::Basic, "FEC",
                    "REQUEST-KEYFRAME-SUPPRESS-SINGLE-FLIGHT sid=%s target=%s display=%u reason=%s activeSeq=%u "
                    "ttlLeftMs=%lld ageMs=%lld suppress=%u",
                    sessionId.c_str(), sideName(target), display, shown.c_str(), static_cast<unsigned>(txn.seq),
                    ttlLeft(txn, nowMs), ll(nowMs - txn.openedAtMs), txn.suppressed);
    }
    return true;
}

void sf_closeTransactionOnSignal(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                 uint32_t display, const char* reason, int64_t nowMs) {
    if (!txn.active) return;
    Logger::log(LogLevel::Basic, "FEC",
                "RECOVERY-IDR-TXN exit sid=%s target=%s display=%u reason=%s ageMs=%lld suppress=%u repairs=%u/%u",
                sessionId.c_str(), sideName(target), display, reason != nullptr ? reason : "unknown",
                ll(nowMs - txn.openedAtMs), txn.suppressed, txn.servedRepairs, txn.missedRepairs);
    txn = RecoveryIdrTransaction{};
}

void sf_maybeCloseExpiredTransaction(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                     uint32_t display, int64_t nowMs) {
    if (txn.active && nowMs >= txn.expiresAtMs) sf_closeTransactionOnSignal(txn, sessionId, target, display, "expired", nowMs);
}

void sf_noteKeyframeFired(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                          uint32_t display, const std::string& reason, uint32_t bytes, int64_t nowMs) {
    if (!recoveryIdrSingleFlightEnabled()) return;
    const bool singleFlight = isSingleFlightRecoveryReason(reason);
    if (singleFlight && !txn.active) {
        txn = RecoveryIdrTransaction{};
        txn.active = true;
        txn.openedAtMs = nowMs;
        txn.expiresAtMs = nowMs + kTransactionTtlMs;
        txn.reason = sanitizeReasonText(reason, kRecoveryReasonMaxChars);
        Logger::log(LogLevel::Basic, "FEC", "RECOVERY-IDR-TXN enter sid=%s target=%s display=%u reason=%s ttlMs=%lld bytes=%u",
                    sessionId.c_str(), sideName(target), display, txn.reason.c_str(), ll(kTransactionTtlMs), bytes);
    } else if (singleFlight) {
        const std::string shown = sanitizeReasonText(reason, kRecoveryReasonMaxChars);
        Logger::log(LogLevel::Basic, "FEC",
                    "RECOVERY-IDR-TXN duplicate-fire-bypass sid=%s target=%s display=%u reason=%s activeSeq=%u ageMs=%lld "
                    "ttlLeftMs=%lld bytes=%u suppress=%u",
                    sessionId.c_str(), sideName(target), display, shown.c_str(), static_cast<unsigned>(txn.seq),
                    ll(nowMs - txn.openedAtMs), ttlLeft(txn, nowMs), bytes, txn.suppressed);
    } else if (txn.active) {
        // A structural keyframe (display switch, reset, startup) repairs whatever the recovery
        // keyframe was for: the transaction has nothing left to wait for.
        sf_closeTransactionOnSignal(txn, sessionId, target, display, "structural-reset", nowMs);
    }
}

void sf_noteRecoveryNack(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId, uint16_t frameSeq,
                         bool served, int64_t nowMs) {
    if (!recoveryIdrSingleFlightEnabled() || !txn.active) return;
    if (txn.seq == 0 && frameSeq != 0 && recoveryKeyframeSentSince(captureId, targetId, txn.openedAtMs) == frameSeq) {
        txn.seq = frameSeq;
    }
    // An unbound transaction does not know its keyframe yet: a NACK cannot be counted for it.
    if (txn.seq == 0 || txn.seq != frameSeq) return;
    if (served) {
        ++txn.servedRepairs;
    } else {
        ++txn.missedRepairs;
    }
    txn.lastRepairMs = nowMs;
}

void sf_bindTransaction(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId) {
    if (!txn.active || txn.seq != 0) return;
    const uint16_t seq = recoveryKeyframeSentSince(captureId, targetId, txn.openedAtMs);
    if (seq != 0) txn.seq = seq;
}

void raiseRecoveryTransactionPriority(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId) {
    // The sender's record of the recovery keyframe it actually sent is what ties the viewer's
    // later repairs to this transaction.
    sf_bindTransaction(txn, captureId, targetId);
}

// ---- Outcomes and escalation ----

void rp_noteRecoveryNoProgressOutcome(RecoveryEpisodeState* episode, const std::string& sessionId, const char* target,
                                      uint32_t display, const char* outcome, const RecoveryIdrTransaction* txn,
                                      int64_t nowMs) {
    if (!recoveryRequireViewerProgressEnabled() || episode == nullptr) return;
    if (!episode->active) {
        episode->active = true;
        episode->startMs = nowMs;
    }
    episode->lastNoProgressMs = nowMs;
    Logger::log(LogLevel::Basic, "Capture",
                "RECOVERY-OUTCOME sid=%s target=%s display=%u state=no-progress reason=%s activeSeq=%u suppress=%u "
                "repairs=%u/%u",
                sessionId.c_str(), sideName(target), display, outcome != nullptr ? outcome : "no-progress",
                txn != nullptr ? static_cast<unsigned>(txn->seq) : 0u, txn != nullptr ? txn->suppressed : 0u,
                txn != nullptr ? txn->servedRepairs : 0u, txn != nullptr ? txn->missedRepairs : 0u);
}

bool rp_noteRecoveryFailedOnTxnExpiry(RecoveryIdrTransaction& txn, RecoveryEpisodeState& episode,
                                      const std::string& sessionId, const char* target, uint32_t display,
                                      int64_t nowMs) {
    if (!recoveryRequireViewerProgressEnabled() || !txn.active || nowMs < txn.expiresAtMs) return false;
    if (!episode.active) {
        episode.active = true;
        episode.startMs = nowMs;
    }
    episode.lastNoProgressMs = nowMs;
    const bool recentFailure = episode.lastFailureMs > 0 && nowMs - episode.lastFailureMs <= kFailureWindowMs;
    episode.failures = recentFailure ? episode.failures + 1 : 1;
    episode.lastFailureMs = nowMs;
    const bool escalate = recoveryHardEscalationEnabled() && episode.failures >= 2 &&
                          (episode.lastEscalationMs <= 0 || nowMs - episode.lastEscalationMs >= kEscalationSpacingMs);
    Logger::log(LogLevel::Basic, "Capture",
                "RECOVERY-OUTCOME sid=%s target=%s display=%u state=failed-recovery reason=txn-expired activeSeq=%u "
                "suppress=%u repairs=%u/%u ageMs=%lld failures=%d escalate=%d",
                sessionId.c_str(), sideName(target), display, static_cast<unsigned>(txn.seq), txn.suppressed,
                txn.servedRepairs, txn.missedRepairs, ll(nowMs - txn.openedAtMs), episode.failures, escalate ? 1 : 0);
    return escalate;
}

void escalateRecoveryHard(int64_t nowMs, const std::string& sessionId, int captureId, const std::string& targetId,
                          TargetRecoveryState& state, const char* target, uint32_t display) {
    RecoveryEpisodeState& episode = state.episode;
    if (episode.active) {
        ++episode.fires;
        episode.lastFireMs = nowMs;
        episode.lastNoProgressMs = nowMs;
        episode.rescues = 0;
        episode.failures = 0;
        episode.lastFailureMs = 0;
        ++episode.escalations;
        episode.lastEscalationMs = nowMs;
    }
    rt_clearRecoveryTail(state.tail, "hard-escalation", sessionId, target, display);
    sf_closeTransactionOnSignal(state.transaction, sessionId, target, display, "hard-escalation", nowMs);
    if (captureId < 0) return;
    CaptureSetTargetRecoveryIdrPriority(captureId, targetId, kEscalationPriorityMs);
    CaptureRequestTargetKeyframe(captureId, targetId, "pipeline-reset");
}

// ---- Recovery tail ----

void rt_armRecoveryTail(RecoveryTailState& tail, int64_t nowMs, int64_t dueMs, const char* reason,
                        const std::string& sessionId, const char* target, uint32_t display) {
    if (!recoveryTailCleanIdrEnabled()) return;
    const std::string_view why = reason != nullptr ? reason : "";
    if (why == "viewer-idr-fired") {
        // A new repair keyframe starts the tail afresh: the old one's clean keyframe would be
        // older than the damage the new one repairs.
        if (tail.armedAtMs != 0) {
            Logger::log(LogLevel::Basic, "Capture",
                        "RECOVERY-TAIL-IDR reset-stale sid=%s target=%s display=%u oldAgeMs=%lld reason=new-viewer-idr",
                        sessionId.c_str(), sideName(target), display, ll(nowMs - tail.armedAtMs));
            tail = RecoveryTailState{};
        }
        tail.armedAtMs = nowMs;
    } else if (tail.armedAtMs == 0) {
        tail.armedAtMs = nowMs;
    }
    tail.dueAtMs = std::max(tail.dueAtMs, dueMs);
    if (!why.empty()) tail.reason = sanitizeReasonText(reason, kRecoveryReasonMaxChars);
    Logger::log(LogLevel::Basic, "Capture", "RECOVERY-TAIL-IDR arm sid=%s target=%s display=%u reason=%s dueMs=%lld",
                sessionId.c_str(), sideName(target), display, orUnset(tail.reason), ll(tail.dueAtMs));
}

void rt_clearRecoveryTail(RecoveryTailState& tail, const char* reason, const std::string& sessionId,
                          const char* target, uint32_t display) {
    if (!recoveryTailCleanIdrEnabled() || tail.armedAtMs == 0) return;
    Logger::log(LogLevel::Basic, "Capture", "RECOVERY-TAIL-IDR clear sid=%s target=%s display=%u reason=%s",
                sessionId.c_str(), sideName(target), display, reason != nullptr ? reason : "unknown");
    tail = RecoveryTailState{};
}

void rt_maybeFireRecoveryTail(RecoveryTailState& tail, int captureId, const std::string& targetId, int64_t nowMs,
                              bool senderClean, uint32_t queueAgeMs, uint32_t pendingQueue, uint32_t preEncodeSkips,
                              const std::string& sessionId, const char* target, uint32_t display,
                              RecoveryIdrTransaction* txn) {
    if (!recoveryTailCleanIdrEnabled() || tail.armedAtMs == 0 || captureId < 0) return;
    const int64_t age = nowMs - tail.armedAtMs;
    if (age > kTailMaxAgeMs) {
        Logger::log(LogLevel::Basic, "Capture",
                    "RECOVERY-TAIL-IDR abandon sid=%s target=%s display=%u reason=max-age ageMs=%lld", sessionId.c_str(),
                    sideName(target), display, ll(age));
        tail = RecoveryTailState{};
        return;
    }
    if (nowMs < tail.dueAtMs || tail.fires >= kTailMaxFires) return;
    if (tail.lastFireMs > 0 && nowMs - tail.lastFireMs < kTailFireSpacingMs) return;
    if (!senderClean) {
        // A keyframe into a dirty sender would be damaged like the one it is meant to replace.
        if (nowMs - tail.lastDeferLogMs >= kTailDeferLogSpacingMs) {
            tail.lastDeferLogMs = nowMs;
            Logger::log(LogLevel::Basic, "Capture",
                        "RECOVERY-TAIL-IDR defer sid=%s target=%s display=%u reason=sender-not-clean qAgeMs=%u "
                        "qDepth=%u preSkip=%u",
                        sessionId.c_str(), sideName(target), display, queueAgeMs, pendingQueue, preEncodeSkips);
        }
        return;
    }
    if (recoveryIdrSingleFlightEnabled() && txn != nullptr && txn->active && nowMs < txn->expiresAtMs) {
        ++txn->suppressed;
        if (nowMs - txn->lastSuppressLogMs >= kSuppressLogSpacingMs) {
            txn->lastSuppressLogMs = nowMs;
            Logger::log(LogLevel::Basic, "FEC",
                        "RECOVERY-TAIL-IDR suppress-single-flight sid=%s target=%s display=%u activeSeq=%u reason=%s "
                        "ttlLeftMs=%lld",
                        sessionId.c_str(), sideName(target), display, static_cast<unsigned>(txn->seq),
                        orUnset(tail.reason), ttlLeft(*txn, nowMs));
        }
        return;
    }
    CaptureSetTargetRecoveryIdrPriority(captureId, targetId, kTailPriorityMs);
    CaptureRequestTargetKeyframe(captureId, targetId, "recovery-tail-clean-idr");
    tail.lastFireMs = nowMs;
    ++tail.fires;
    tail.dueAtMs = nowMs + kTailFireSpacingMs;
    Logger::log(LogLevel::Basic, "Capture",
                "RECOVERY-TAIL-IDR fire sid=%s target=%s display=%u reason=%s ageMs=%lld fires=%d qAgeMs=%u",
                sessionId.c_str(), sideName(target), display, orUnset(tail.reason), ll(age), tail.fires, queueAgeMs);
}

// ---- Bounded integrity refresh ----

namespace {

// Who a refresh line is about.
struct RefreshLogIds {
    const char* sid;
    const char* side;
    uint32_t display;
};

// A strong burst waits for a clean sender, and then for the clean spell to last; a sender that
// stays unclean is waited for only so long. True when the refresh is deferred.
bool strongBurstDeferred(const IntegrityRefreshInputs& in, SessionRefreshMarks& session, const RefreshLogIds& ids,
                         int64_t nowMs) {
    const char* sid = ids.sid;
    const char* side = ids.side;
    const uint32_t display = ids.display;
    const uint32_t qAge = in.queueAgeMs;
    const uint32_t slowEma = in.slowSendAvgUs;
    if (qAge >= kStrongMaxQAgeMs || slowEma >= kStrongMaxSlowEma) {
        session.refreshCleanSinceMs = 0;
        if (session.refreshDeferSinceMs == 0) session.refreshDeferSinceMs = nowMs;
        const int64_t deferAge = nowMs - session.refreshDeferSinceMs;
        if (deferAge < kRefreshMaxDeferMs) {
            Logger::log(LogLevel::Basic, "Host",
                        "INTEGRITY-REFRESH-DEFER sid=%s target=%s display=%u reason=strong-burst-sender-not-clean "
                        "qAgeMs=%u slowEma=%u maxQAgeMs=%u maxSlowEma=%u deferAgeMs=%lld maxDeferMs=%lld "
                        "deltaEvents=%u deltaPkts=%u",
                        sid, side, display, qAge, slowEma, kStrongMaxQAgeMs, kStrongMaxSlowEma, ll(deferAge),
                        ll(kRefreshMaxDeferMs), in.deltaEvents, in.deltaPkts);
            return true;
        }
    } else {
        session.refreshDeferSinceMs = 0;
        if (session.refreshCleanSinceMs == 0) session.refreshCleanSinceMs = nowMs;
        const int64_t cleanAge = nowMs - session.refreshCleanSinceMs;
        if (cleanAge < kRefreshCleanDwellMs) {
            Logger::log(LogLevel::Basic, "Host",
                        "INTEGRITY-REFRESH-DEFER sid=%s target=%s display=%u reason=strong-burst-clean-dwell "
                        "qAgeMs=%u slowEma=%u cleanAgeMs=%lld cleanDwellMs=%lld deltaEvents=%u deltaPkts=%u",
                        sid, side, display, qAge, slowEma, ll(cleanAge), ll(kRefreshCleanDwellMs), in.deltaEvents,
                        in.deltaPkts);
            return true;
        }
    }
    return false;
}

// The session's spacing between refreshes, this display's cooldown after one fired and its
// spacing between requests. True when one of them holds the refresh back.
bool refreshSpacingHolds(const IntegrityRefreshInputs& in, const SessionRefreshMarks& session,
                         const TargetRecoveryState& state, const RefreshLogIds& ids, int64_t nowMs) {
    const char* sid = ids.sid;
    const char* side = ids.side;
    const uint32_t display = ids.display;
    const int64_t sessionAge = nowMs - session.lastSessionRefreshMs;
    if (session.lastSessionRefreshMs > 0) {
        if (in.persistent && sessionAge < kRefreshPersistentSpacingMs) {
            Logger::log(LogLevel::Basic, "Host",
                        "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=persistent-weak-spacing "
                        "requestAgeMs=%lld spacingMs=%lld weakWindows=%u weakEvents=%u weakPkts=%u",
                        sid, side, display, ll(sessionAge), ll(kRefreshPersistentSpacingMs), in.weakWindows,
                        in.weakEvents, in.weakPkts);
            return true;
        }
        if (sessionAge < kRefreshSessionSpacingMs) {
            Logger::log(LogLevel::Basic, "Host",
                        "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=session-spacing requestAgeMs=%lld "
                        "spacingMs=%lld",
                        sid, side, display, ll(sessionAge), ll(kRefreshSessionSpacingMs));
            return true;
        }
    }
    if (state.lastIntegrityRefreshFireMs > 0 && nowMs - state.lastIntegrityRefreshFireMs < kRefreshFireCooldownMs) {
        Logger::log(LogLevel::Basic, "Host", "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=cooldown fireAgeMs=%lld",
                    sid, side, display, ll(nowMs - state.lastIntegrityRefreshFireMs));
        return true;
    }
    if (state.lastIntegrityRefreshRequestMs > 0 &&
        nowMs - state.lastIntegrityRefreshRequestMs < kRefreshRequestSpacingMs) {
        Logger::log(LogLevel::Basic, "Host",
                    "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=request-spam requestAgeMs=%lld", sid, side,
                    display, ll(nowMs - state.lastIntegrityRefreshRequestMs));
        return true;
    }
    return false;
}

// The viewer already repairing, or a sender that is not clean enough to take a keyframe. True
// when the refresh is skipped or deferred.
bool refreshSenderHolds(const IntegrityRefreshInputs& in, const RefreshLogIds& ids) {
    const char* sid = ids.sid;
    const char* side = ids.side;
    const uint32_t display = ids.display;
    const uint32_t qAge = in.queueAgeMs;
    const uint32_t slowEma = in.slowSendAvgUs;
    if (in.recentViewerEvidence) {
        // The viewer's own repair requests are already on their way; a refresh would double them.
        Logger::log(LogLevel::Basic, "Host", "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=viewer-recovery-coalesce",
                    sid, side, display);
        return true;
    }
    if (in.persistent && (qAge >= kPersistentMaxQAgeMs || slowEma >= kPersistentMaxSlowEma)) {
        Logger::log(LogLevel::Basic, "Host",
                    "INTEGRITY-REFRESH-DEFER sid=%s target=%s display=%u reason=persistent-weak-sender-not-clean "
                    "qAgeMs=%u slowEma=%u maxQAgeMs=%u maxSlowEma=%u weakWindows=%u weakEvents=%u weakPkts=%u",
                    sid, side, display, qAge, slowEma, kPersistentMaxQAgeMs, kPersistentMaxSlowEma, in.weakWindows,
                    in.weakEvents, in.weakPkts);
        return true;
    }
    if (in.queueBackpressure || qAge >= 50) {
        Logger::log(LogLevel::Basic, "Host", "INTEGRITY-REFRESH-DEFER sid=%s target=%s display=%u reason=sender-backpressure qAgeMs=%u",
                    sid, side, display, qAge);
        return true;
    }
    return false;
}

}  // namespace

void runBoundedIntegrityRefresh(const IntegrityRefreshInputs& in, int captureId, const std::string& targetId,
                                SessionRefreshMarks& session, TargetRecoveryState& state,
                                const std::string& sessionId, const char* target, uint32_t display, int64_t nowMs) {
    const char* side = sideName(target);
    const char* sid = sessionId.c_str();
    const RefreshLogIds ids{sid, side, display};
    // The primary display opens every round, so its turn starts the round's one-refresh budget.
    if (std::string_view(side) == "primary") session.staggered = false;

    const bool weakDelta = in.deltaEvents < kRefreshStrongEvents && in.deltaPkts < kRefreshStrongPkts;
    const bool strongBurst = !weakDelta && !in.persistent;
    // The round's gates (a weak burst, refreshes on NACK evidence alone switched off) belong to
    // the caller; they are kept here too so that no caller can make this fire outside them.
    if (weakDelta && !in.persistent) return;
    if (!in.recentViewerEvidence && !boundedIntegrityRefreshNackOnlyEnabled()) return;
    if (captureId < 0) return;

    // Another display of this session already got this round's refresh. Checked before the
    // dwell and spacing rules, which that refresh has just reset or armed: the reason to tell is
    // that the round's one refresh was taken.
    if (session.staggered) {
        Logger::log(LogLevel::Basic, "Host", "INTEGRITY-REFRESH-SKIP sid=%s target=%s display=%u reason=session-stagger", sid,
                    side, display);
        return;
    }
    if (strongBurst && strongBurstDeferred(in, session, ids, nowMs)) return;
    if (refreshSpacingHolds(in, session, state, ids, nowMs)) return;
    if (refreshSenderHolds(in, ids)) return;

    CaptureSetTargetRecoveryIdrPriority(captureId, targetId, kRefreshPriorityMs);
    CaptureRequestTargetKeyframe(captureId, targetId, "bounded-integrity-refresh");
    state.lastIntegrityRefreshRequestMs = nowMs;
    session.lastSessionRefreshMs = nowMs;
    session.refreshDeferSinceMs = 0;
    session.refreshCleanSinceMs = 0;
    session.staggered = true;
    Logger::log(LogLevel::Basic, "Host",
                "INTEGRITY-REFRESH-REQUEST sid=%s target=%s display=%u reason=%s deltaEvents=%u deltaPkts=%u "
                "weakWindows=%u weakEvents=%u weakPkts=%u",
                sid, side, display, in.persistent ? "persistent-weak-nack" : "nack-burst", in.deltaEvents, in.deltaPkts,
                in.weakWindows, in.weakEvents, in.weakPkts);
}

}  // namespace quorvin
