// NOT YET WIRED: the WAN feedback path and the deadline-pacing decision. Until they land, each
// step changes nothing, so a decision carries only what the built rules produce.
#include "congestion/congestion_controller.h"

namespace quorvin {

// pending: the deadline-pacing step; until then every grant carries deadline pacing off.
void CongestionController::updateDeadlinePacingDecision() {}

// pending: the WAN feedback path (tier moves, frame-rate buckets and re-probes of an unsettled
// WAN tier); the feedback step already runs its common part and the self-heal check.
void CongestionController::handleFeedbackWan(const CongestionFeedback& /*feedback*/, double /*effRttRatio*/,
                                             int64_t /*now*/, bool /*logThisStep*/) {}

}  // namespace quorvin
