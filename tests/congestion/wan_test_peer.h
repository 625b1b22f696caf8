// Test-only access to the WAN path's state, for situations that the RTT echoes, the sender and
// the startup sequence would otherwise need many steps to build.
#pragma once

#include <cstdint>

#include "congestion/congestion_controller.h"

namespace quorvin {

class WanPathTestPeer {
public:
    explicit WanPathTestPeer(CongestionController& c) : c_(c) {}

    void setRtt(int32_t rttMs, double ratio) {
        CongestionController::Lock lk(c_);
        c_.link_.rttEstimateMs = rttMs;
        c_.link_.rttRatio = ratio;
    }
    void setStartupState(int32_t state) {
        CongestionController::Lock lk(c_);
        c_.startup_.state = state;
    }
    void setSenderUnhealthy(bool v) {
        CongestionController::Lock lk(c_);
        c_.sender_.unhealthy = v;
    }
    void setLoss(double loss1s, double loss5s) {
        CongestionController::Lock lk(c_);
        c_.link_.loss1s = loss1s;
        c_.link_.loss5s = loss5s;
    }
    // A WAN re-probe the decision step has asked the host for.
    void setReprobeRequested() {
        CongestionController::Lock lk(c_);
        c_.wan_.reprobeActive = true;
        c_.probe_.requested = true;
        c_.probeState_.store(kProbeStateRequested);
    }
    int64_t keyframeInFlightMs() const {
        CongestionController::Lock lk(c_);
        return c_.idr_.sentMs;
    }
    int32_t idrFailCount() const {
        CongestionController::Lock lk(c_);
        return c_.idr_.failCount;
    }
    int64_t postProbeQuietUntilMs() const {
        CongestionController::Lock lk(c_);
        return c_.quiet_.postProbeUntilMs;
    }
    double probedBandwidth() const {
        CongestionController::Lock lk(c_);
        return c_.profile_.probedBps;
    }
    double rttBase() const {
        CongestionController::Lock lk(c_);
        return c_.link_.rttBase;
    }
    int32_t rttFpsFloor() const {
        CongestionController::Lock lk(c_);
        return c_.wan_.rttFpsFloor;
    }
    int32_t congestionFpsCap() const {
        CongestionController::Lock lk(c_);
        return c_.rate_.congestionFpsCap;
    }
    bool designCapped() const {
        CongestionController::Lock lk(c_);
        return c_.probeResult_.designCapped;
    }
    // The WAN step alone, as the feedback step hands it a report.
    void wanStep(const CongestionFeedback& fb, double effRttRatio, int64_t nowMs) {
        CongestionController::Lock lk(c_);
        c_.ingestFeedbackCommon(fb, nowMs);
        c_.handleFeedbackWan(fb, effRttRatio, nowMs, false);
    }
    void changeTier(int step, int64_t nowMs, const char* reason) {
        CongestionController::Lock lk(c_);
        c_.wanChangeTier(step, nowMs, reason);
    }

private:
    CongestionController& c_;
};

}  // namespace quorvin
