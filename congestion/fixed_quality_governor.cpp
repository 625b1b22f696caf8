// NOT YET WIRED: the fixed-quality governor and its floor heartbeat. Until they land, each step
// changes nothing: no grant, no keyframe, no probe.
#include "congestion/congestion_controller.h"

namespace quorvin {

// pending: the fixed-quality governor, which steers a settled WAN session.
void CongestionController::handleFeedbackFixedQualityGovernor(const CongestionFeedback& /*feedback*/,
                                                              ControllerDecision& /*decision*/) {}

// pending: the governor's floor heartbeat and forced floor re-probe, which the feedback step also
// runs for an unsettled session on the floor tier.
void CongestionController::runFloorHeartbeat(int64_t /*now*/) {}

}  // namespace quorvin
