// Per-display recovery and congestion state of a viewer session, and the operations that keep a
// display's recovery honest once a keyframe was asked for: the single-flight keyframe
// transaction, the clean-keyframe tail, failed-recovery accounting with its hard escalation, and
// the bounded integrity refresh.
//
// Everything here is touched only under the host's session-table lock. The operations take the
// session id, the side ("primary" or "secondary") and the display index only for their log
// lines. Those that request keyframes call the capture engine with the lock held; the engine
// takes only its own locks.
#pragma once

#include <cstdint>
#include <string>

#include "congestion/congestion_types.h"
#include "congestion/loss_containment.h"
#include "congestion/recovery_policy.h"

namespace quorvin {

// Reason texts kept in the records below are cut to this many characters.
inline constexpr size_t kRecoveryReasonMaxChars = 31;

// One display's single-flight recovery keyframe. Closing clears every field.
struct RecoveryIdrTransaction {
    bool active = false;
    uint16_t seq = 0;  // media frame sequence of the keyframe once known; 0 = not yet bound
    int64_t openedAtMs = 0;
    int64_t expiresAtMs = 0;  // openedAtMs + 2500
    int64_t lastRepairMs = 0;
    int64_t lastSuppressLogMs = 0;
    uint32_t suppressed = 0;
    uint32_t servedRepairs = 0;
    uint32_t missedRepairs = 0;
    std::string reason;  // at most kRecoveryReasonMaxChars

    bool operator==(const RecoveryIdrTransaction&) const = default;
};

// One display's clean-keyframe tail. Clearing sets every field to 0 and empties the reason.
struct RecoveryTailState {
    int64_t armedAtMs = 0;  // 0 = idle
    int64_t dueAtMs = 0;
    int64_t lastFireMs = 0;
    int64_t lastDeferLogMs = 0;
    int32_t fires = 0;
    std::string reason;  // at most kRecoveryReasonMaxChars

    bool operator==(const RecoveryTailState&) const = default;
};

// The session-wide marks of the bounded integrity refresh.
struct SessionRefreshMarks {
    int64_t lastSessionRefreshMs = 0;
    int64_t refreshDeferSinceMs = 0;
    int64_t refreshCleanSinceMs = 0;
    bool staggered = false;  // a refresh was already requested for a display this round
};

// Everything the host keeps per capture target of a session: the primary display's in the
// session record, each secondary display's in its entry.
struct TargetRecoveryState {
    // Keyframe recovery.
    RecoveryEpisodeState episode;
    RecoveryTailState tail;
    RecoveryIdrTransaction transaction;
    // The display-recovery window the grant split reads (0 when unset).
    int64_t recoveryStartMs = 0;
    int64_t recoveryUntilMs = 0;
    int64_t lastRecoverySignalMs = 0;
    int32_t recoveryGrantCount = 0;
    // Bounded integrity refresh.
    int64_t lastIntegrityRefreshFireMs = 0;
    int64_t lastIntegrityRefreshRequestMs = 0;
    // Sender evidence between two viewer reports.
    LossContainmentState lossContainment;
    uint64_t prevSenderCounters[4] = {0, 0, 0, 0};
    uint32_t prevPreEncodeSkips = 0;
    bool pacingPressure = false;
    // The grant split: the display's grant as last applied and its content class.
    EncoderOutput lastDisplayGrant;
    uint8_t contentClass = 0;
};

// What the feedback intake gathered for one round of the bounded integrity refresh.
struct IntegrityRefreshInputs {
    uint32_t slowSendAvgUs = 0;  // of the session's worst sender evidence
    uint32_t queueAgeMs = 0;
    bool queueBackpressure = false;  // queueAgeMs >= 50
    uint32_t deltaEvents = 0;        // the NACK-burst window's last deltas
    uint32_t deltaPkts = 0;
    uint32_t weakWindows = 0;
    uint32_t weakEvents = 0;
    uint32_t weakPkts = 0;
    bool persistent = false;             // persistentWeakNackEpisode
    bool recentViewerEvidence = false;   // recentViewerRecoveryEvidence
};

// ---- Single-flight transaction ----
// Suppresses a single-flight reason while the transaction is open and unexpired.
bool sf_suppressRecoveryIdrRequest(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                   uint32_t display, const char* reason, int64_t nowMs);
void sf_closeTransactionOnSignal(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                 uint32_t display, const char* reason, int64_t nowMs);
void sf_maybeCloseExpiredTransaction(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                                     uint32_t display, int64_t nowMs);
// A keyframe was reported encoded for the display: opens, reports a duplicate or closes
// ("structural-reset") the transaction.
void sf_noteKeyframeFired(RecoveryIdrTransaction& txn, const std::string& sessionId, const char* target,
                          uint32_t display, const std::string& reason, uint32_t bytes, int64_t nowMs);
// A viewer NACK of a recovery keyframe was served from the sender's cache or missed; binds the
// transaction to its keyframe's sequence when the capture's send state says so.
void sf_noteRecoveryNack(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId, uint16_t frameSeq,
                         bool served, int64_t nowMs);
// Binds an open, unbound transaction to the target's last keyframe sent since it opened.
void sf_bindTransaction(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId);
// Raises an open transaction's keyframe priority from the target's sender state.
void raiseRecoveryTransactionPriority(RecoveryIdrTransaction& txn, int captureId, const std::string& targetId);

// ---- Outcomes and escalation ----
void rp_noteRecoveryNoProgressOutcome(RecoveryEpisodeState* episode, const std::string& sessionId, const char* target,
                                      uint32_t display, const char* outcome, const RecoveryIdrTransaction* txn,
                                      int64_t nowMs);
// An expired transaction without viewer progress: a failed recovery. True when hard escalation
// is due.
bool rp_noteRecoveryFailedOnTxnExpiry(RecoveryIdrTransaction& txn, RecoveryEpisodeState& episode,
                                      const std::string& sessionId, const char* target, uint32_t display,
                                      int64_t nowMs);
// One display's part of a hard escalation: its recovery state reset and a "pipeline-reset"
// keyframe with priority.
void escalateRecoveryHard(int64_t nowMs, const std::string& sessionId, int captureId, const std::string& targetId,
                          TargetRecoveryState& state, const char* target, uint32_t display);

// ---- Recovery tail ----
void rt_armRecoveryTail(RecoveryTailState& tail, int64_t nowMs, int64_t dueMs, const char* reason,
                        const std::string& sessionId, const char* target, uint32_t display);
void rt_clearRecoveryTail(RecoveryTailState& tail, const char* reason, const std::string& sessionId,
                          const char* target, uint32_t display);
void rt_maybeFireRecoveryTail(RecoveryTailState& tail, int captureId, const std::string& targetId, int64_t nowMs,
                              bool senderClean, uint32_t queueAgeMs, uint32_t pendingQueue, uint32_t preEncodeSkips,
                              const std::string& sessionId, const char* target, uint32_t display,
                              RecoveryIdrTransaction* txn);

// ---- Bounded integrity refresh ----
// One display's turn in a round; may request a "bounded-integrity-refresh" keyframe.
void runBoundedIntegrityRefresh(const IntegrityRefreshInputs& in, int captureId, const std::string& targetId,
                                SessionRefreshMarks& session, TargetRecoveryState& state,
                                const std::string& sessionId, const char* target, uint32_t display, int64_t nowMs);

}  // namespace quorvin
