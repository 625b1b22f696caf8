// Test-only access to the feedback step's state of a congestion controller: the stamps that the
// probe, sender-evidence and keyframe-confirmation stages would normally write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "congestion/congestion_controller.h"

namespace quorvin {

class LanControllerTestPeer {
public:
    explicit LanControllerTestPeer(CongestionController& c) : c_(c) {}

    void setLastConfirmedIdrMs(int64_t ms) { with([&] { c_.lastConfirmedIdrMs_ = ms; }); }
    void setPipelineGraceUntil(int64_t ms) { with([&] { c_.pipelineResetUntilMs_ = ms; }); }
    void setStepRunning(bool v) { with([&] { c_.stepRunning_ = v; }); }
    void sendIdr(const std::string& reason) { with([&] { c_.sendIdr(reason); }); }
    void setEstimateBeforeProbe(double bps) { with([&] { c_.probeAccuracy_.estimateBeforeProbeBps = bps; }); }
    void setProbeDone() { c_.probeState_.store(kProbeStateDone); }
    // What the RTT echoes would have built: the trend, the ratio and the recent samples.
    void setRttEchoes(double trendMs, double ratio, const std::vector<double>& history) {
        with([&] {
            c_.rttTrend_ = trendMs;
            c_.rttRatio_ = ratio;
            c_.rttHistory_.assign(history.begin(), history.end());
        });
    }
    double effectiveRttRatio() {
        CongestionController::Lock lk(c_);
        return c_.effectiveRttRatio();
    }
    double rttBase() const { return c_.rttBase_; }
    double rttRatio() const { return c_.rttRatio_; }
    size_t rttHistorySize() const { return c_.rttHistory_.size(); }
    size_t rttSampleCount() const { return c_.rttSamples_.size(); }

    bool idrCaptured() const { return c_.idrCaptured_; }
    size_t feedbackHistorySize() const { return c_.feedbackHistory_.size(); }
    int32_t encodeFpsCap() const { return c_.encodeFpsCap_; }
    int32_t queueCapFps() const { return c_.queueCapFps_; }
    int64_t queueCapHoldUntilMs() const { return c_.queueCapHoldUntilMs_; }
    int64_t cadenceNextDueMs() const { return c_.cadenceNextDueMs_; }
    const ProbeAccuracyRecord& probeAccuracy() const { return c_.probeAccuracy_; }

private:
    template <typename F>
    void with(F&& f) {
        CongestionController::Lock lk(c_);
        f();
    }
    CongestionController& c_;
};

}  // namespace quorvin
