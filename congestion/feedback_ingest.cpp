// Report ingestion: the feedback history, the 1 s and 5 s losses, the late-packet average, the
// jitter baseline and the sender queue age of the round. The counts are the viewer's, so they go
// through the clamps first and are summed in 64 bits.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cstdint>

#include "congestion/feedback_report.h"

namespace quorvin {

namespace {
// Longest window any loss rule looks at, plus margin.
constexpr int64_t kFeedbackHistoryMs = 10000;
// The jitter baseline learns from the first reports only, so a later jitter rise stays visible.
constexpr int32_t kJitterBaselineSamples = 20;
}  // namespace

void CongestionController::ingestFeedbackCommon(const CongestionFeedback& raw, int64_t now) {
    Lock lk(*this);
    const CongestionFeedback fb = sanitizeFeedback(raw);
    link_.feedbackHistory.push_back(FeedbackEntry{fb.fecFails, fb.fecRecovers, fb.framesOK, now});
    while (!link_.feedbackHistory.empty() && link_.feedbackHistory.front().timeMs < now - kFeedbackHistoryMs) {
        link_.feedbackHistory.pop_front();
    }
    link_.loss1s = windowLoss(link_.feedbackHistory, now, 1000);
    link_.loss5s = windowLoss(link_.feedbackHistory, now, 5000);

    if (fb.totalPackets > 0) {
        link_.lateAverage = clampUnitRatio(0.7 * link_.lateAverage + 0.3 * lateRatio(fb.latePackets, fb.totalPackets));
    }
    // The sender queue age the LAN rules read is the one of the session's worst sender, as the
    // host handed it over with this round's sender evidence (just before this report).
    sender_.queueAgeMs = static_cast<int32_t>(std::min<uint32_t>(senderGovernor_.lastWorst.queueAgeMs, INT32_MAX));

    if (fb.jitter > 0.0 && link_.jitterSamples < kJitterBaselineSamples) {
        link_.jitterBaseline = link_.jitterSamples == 0 ? fb.jitter : 0.8 * link_.jitterBaseline + 0.2 * fb.jitter;
        ++link_.jitterSamples;
    }
}

}  // namespace quorvin
