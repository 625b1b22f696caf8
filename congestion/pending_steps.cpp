// Stand-ins for controller steps that later stages fill in. Each keeps the decision step sound
// by changing nothing: no grant, no keyframe, no probe. Replace this file piece by piece as the
// real steps arrive.
#include "congestion/congestion_controller.h"

namespace quorvin {

// pending: filled by the fixed-quality governor, which steers a settled WAN session.
void CongestionController::handleFeedbackFixedQualityGovernor(const CongestionFeedback& /*feedback*/,
                                                              ControllerDecision& /*decision*/) {}

// pending: filled by the deadline-pacing step; until then every grant carries deadline pacing off.
void CongestionController::updateDeadlinePacingDecision() {}

// pending: filled by the WAN feedback path (tier moves, frame-rate buckets and re-probes of an
// unsettled WAN tier); the feedback step already runs its common part and the self-heal check.
void CongestionController::handleFeedbackWan(const CongestionFeedback& /*feedback*/, double /*effRttRatio*/,
                                             int64_t /*now*/, bool /*logThisStep*/) {}

// pending: filled by the fixed-quality governor's floor heartbeat and forced floor re-probe,
// which the feedback step also runs for an unsettled session on the floor tier.
void CongestionController::runFloorHeartbeat(int64_t /*now*/) {}

}  // namespace quorvin
