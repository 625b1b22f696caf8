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
    in.loss5s = link_.loss5s;
    in.lateAverage = link_.lateAverage;
    in.congested = lan_.netState == CONGESTED;
    in.currentPercent = rate_.fecPercent;
    in.lowerHoldUntilMs = rate_.fecLowerHoldUntilMs;
    in.nowMs = nowMs();
    const FecDecision d = decideAdaptiveFec(in, table());
    if (d.target != rate_.fecPercent) {
        CLog("DIAG FEC: loss5s=%.3f tableIdx=%d tableTarget=%d%% congestedCap=%s lateFilter=%d(ratio=%.3f) → "
             "target=%d%% current=%d%%",
             link_.loss5s, d.tableIndex, d.tableTarget, d.congestedCapped ? "yes" : "no", d.lateFiltered ? 1 : 0,
             link_.lateAverage, d.target, rate_.fecPercent);
    }
    const int32_t old = rate_.fecPercent;
    rate_.fecPercent = d.newPercent;
    rate_.fecLowerHoldUntilMs = d.newLowerHoldUntilMs;
    if (old != rate_.fecPercent) {
        CLog("FEC %d%% → %d%% loss5s=%.1f%% target=%d%%", old, rate_.fecPercent, link_.loss5s * 100.0, d.target);
    }
}

}  // namespace quorvin
