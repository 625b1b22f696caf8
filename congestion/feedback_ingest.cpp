// Report ingestion: the feedback history, the 1 s and 5 s losses, the late-packet average and
// the jitter baseline. The counts are the viewer's, so they go through the clamps first.
#include "congestion/congestion_controller.h"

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
    feedbackHistory_.push_back(FeedbackEntry{fb.fecFails, fb.fecRecovers, fb.framesOK, now});
    while (!feedbackHistory_.empty() && feedbackHistory_.front().timeMs < now - kFeedbackHistoryMs) {
        feedbackHistory_.pop_front();
    }
    loss1s_ = windowLoss(feedbackHistory_, now, 1000);
    loss5s_ = windowLoss(feedbackHistory_, now, 5000);

    if (fb.totalPackets > 0) {
        lateAverage_ = clampUnitRatio(0.7 * lateAverage_ + 0.3 * lateRatio(fb.latePackets, fb.totalPackets));
    }
    if (fb.jitter > 0.0 && jitterSamples_ < kJitterBaselineSamples) {
        jitterBaseline_ = jitterSamples_ == 0 ? fb.jitter : 0.8 * jitterBaseline_ + 0.2 * fb.jitter;
        ++jitterSamples_;
    }
}

}  // namespace quorvin
