// Stand-ins for controller steps that later stages fill in. Each keeps the decision step sound
// by changing nothing: no grant, no keyframe, no probe. Replace this file piece by piece as the
// real steps arrive.
#include "congestion/congestion_controller.h"

namespace quorvin {

// pending: filled by the LAN step (report ingestion, zero-frame and self-heal handling, the
// HEALTHY/STRESSED/CONGESTED controller and the WAN feedback path).
void CongestionController::handleFeedback(const CongestionFeedback& /*feedback*/) {}

// pending: filled by the fixed-quality governor, which steers a settled WAN session.
void CongestionController::handleFeedbackFixedQualityGovernor(const CongestionFeedback& /*feedback*/,
                                                              ControllerDecision& /*decision*/) {}

// pending: filled by the deadline-pacing step; until then every grant carries deadline pacing off.
void CongestionController::updateDeadlinePacingDecision() {}

}  // namespace quorvin
