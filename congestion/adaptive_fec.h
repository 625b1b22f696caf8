// The LAN path's FEC share from the five-second frame loss: raised at once when loss grows,
// lowered only after the lower wish has held for a while, capped while CONGESTED (parity on a
// full link only adds to the queue) and never raised for lateness alone.
#pragma once

#include <cstdint>

#include "congestion/stream_config.h"

namespace quorvin {

struct FecInputs {
    double loss5s = 0.0;
    double lateAverage = 0.0;
    bool congested = false;
    int32_t currentPercent = 0;
    int64_t lowerHoldUntilMs = 0;  // 0: no lowering wish is being held
    int64_t nowMs = 0;
};

struct FecDecision {
    int32_t tableIndex = -1;   // first row whose bound is above the loss; -1 beyond the table
    int32_t tableTarget = 0;
    bool congestedCapped = false;  // the CONGESTED cap applied
    bool lateFiltered = false;     // lateness without real loss: no raise
    int32_t target = 0;
    int32_t newPercent = 0;
    int64_t newLowerHoldUntilMs = 0;
};

FecDecision decideAdaptiveFec(const FecInputs& in, const AdaptiveStreamingConfig& s);

}  // namespace quorvin
