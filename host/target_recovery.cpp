// NOT YET WIRED: the single-flight transaction, the recovery tail, failed-recovery accounting,
// hard escalation and the bounded integrity refresh. Until they land each operation does the
// least that keeps a session sound: nothing is suppressed, nothing is fired.
#include "host/target_recovery.h"

namespace quorvin {

bool sf_suppressRecoveryIdrRequest(RecoveryIdrTransaction&, const std::string&, const char*, uint32_t, const char*,
                                   int64_t) {
    return false;
}
void sf_closeTransactionOnSignal(RecoveryIdrTransaction& txn, const std::string&, const char*, uint32_t, const char*,
                                 int64_t) {
    txn = RecoveryIdrTransaction{};
}
void sf_maybeCloseExpiredTransaction(RecoveryIdrTransaction&, const std::string&, const char*, uint32_t, int64_t) {}
void sf_noteKeyframeFired(RecoveryIdrTransaction&, const std::string&, const char*, uint32_t, const std::string&,
                          uint32_t, int64_t) {}
void sf_noteRecoveryNack(RecoveryIdrTransaction&, int, const std::string&, uint16_t, bool, int64_t) {}
void sf_bindTransaction(RecoveryIdrTransaction&, int, const std::string&) {}
void raiseRecoveryTransactionPriority(RecoveryIdrTransaction&, int, const std::string&) {}
void rp_noteRecoveryNoProgressOutcome(RecoveryEpisodeState*, const std::string&, const char*, uint32_t, const char*,
                                      const RecoveryIdrTransaction*, int64_t) {}
bool rp_noteRecoveryFailedOnTxnExpiry(RecoveryIdrTransaction&, RecoveryEpisodeState&, const std::string&, const char*,
                                      uint32_t, int64_t) {
    return false;
}
void escalateRecoveryHard(int64_t, const std::string&, int, const std::string&, TargetRecoveryState&, const char*,
                          uint32_t) {}
void rt_armRecoveryTail(RecoveryTailState&, int64_t, int64_t, const char*, const std::string&, const char*, uint32_t) {}
void rt_clearRecoveryTail(RecoveryTailState& tail, const char*, const std::string&, const char*, uint32_t) {
    tail = RecoveryTailState{};
}
void rt_maybeFireRecoveryTail(RecoveryTailState&, int, const std::string&, int64_t, bool, uint32_t, uint32_t, uint32_t,
                              const std::string&, const char*, uint32_t, RecoveryIdrTransaction*) {}
void runBoundedIntegrityRefresh(const IntegrityRefreshInputs&, int, const std::string&, SessionRefreshMarks&,
                                TargetRecoveryState&, const std::string&, const char*, uint32_t, int64_t) {}

}  // namespace quorvin
