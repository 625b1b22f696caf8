// The adaptive FEC rule of the LAN path, and the controller step that applies it.
#include "congestion/adaptive_fec.h"

#include <algorithm>
#include <cmath>

#include "congestion/congestion_controller.h"

namespace quorvin {

namespace {
// A loss we cannot read (NaN) gets the middle row: enough parity to repair a moderate loss
// without doubling the stream.
constexpr int32_t kUnreadableLossPercent = 33;
// Lateness raises no parity while the real frame loss stays under this: late packets are a
// queueing symptom, and parity adds to the queue.
constexpr double kLateFilterMaxLoss = 0.02;
constexpr double kLateFilterMinLate = 0.05;
}  // namespace

FecDecision decideAdaptiveFec(const FecInputs& in, const AdaptiveStreamingConfig& s) {
    FecDecision d;
    if (std::isnan(in.loss5s)) {
        d.tableTarget = kUnreadableLossPercent;
    } else {
        for (size_t i = 0; i < s.fecRows.size(); ++i) {
            if (s.fecRows[i].lossBelow > in.loss5s) {
                d.tableIndex = static_cast<int32_t>(i);
                d.tableTarget = s.fecRows[i].fecPercent;
                break;
            }
        }
        if (d.tableIndex < 0) d.tableTarget = s.fecRows.back().fecPercent;
    }
    d.target = d.tableTarget;
    d.congestedCapped = in.congested;
    if (d.congestedCapped) d.target = std::min(d.target, s.fecCongestedCap);
    d.lateFiltered = in.loss5s < kLateFilterMaxLoss && in.lateAverage > kLateFilterMinLate;
    if (d.lateFiltered) d.target = std::min(d.target, in.currentPercent);

    d.newPercent = in.currentPercent;
    d.newLowerHoldUntilMs = in.lowerHoldUntilMs;
    if (d.target > in.currentPercent) {
        d.newPercent = d.target;
        d.newLowerHoldUntilMs = 0;
    } else if (d.target < in.currentPercent) {
        if (in.lowerHoldUntilMs == 0) {
            d.newLowerHoldUntilMs = in.nowMs + static_cast<int64_t>(s.fecLowerHoldS) * 1000;
        } else if (in.nowMs > in.lowerHoldUntilMs) {
            d.newPercent = d.target;
            d.newLowerHoldUntilMs = 0;
        }
    } else {
        d.newLowerHoldUntilMs = 0;
    }
    return d;
}

void CongestionController::updateAdaptiveFec() {
    Lock lk(*this);
    FecInputs in;
    in.loss5s = loss5s_;
    in.lateAverage = lateAverage_;
    in.congested = netState_ == CONGESTED;
    in.currentPercent = currentFecPercent_;
    in.lowerHoldUntilMs = fecLowerHoldUntilMs_;
    in.nowMs = nowMs();
    const FecDecision d = decideAdaptiveFec(in, table());
    if (d.target != currentFecPercent_) {
        CLog("DIAG FEC: loss5s=%.3f tableIdx=%d tableTarget=%d%% congestedCap=%s lateFilter=%d(ratio=%.3f) → "
             "target=%d%% current=%d%%",
             loss5s_, d.tableIndex, d.tableTarget, d.congestedCapped ? "yes" : "no", d.lateFiltered ? 1 : 0,
             lateAverage_, d.target, currentFecPercent_);
    }
    const int32_t old = currentFecPercent_;
    currentFecPercent_ = d.newPercent;
    fecLowerHoldUntilMs_ = d.newLowerHoldUntilMs;
    if (old != currentFecPercent_) {
        CLog("FEC %d%% → %d%% loss5s=%.1f%% target=%d%%", old, currentFecPercent_, loss5s_ * 100.0, d.target);
    }
}

}  // namespace quorvin
