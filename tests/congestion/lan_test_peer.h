// Test-only access to the feedback step's state of a congestion controller: the stamps that the
// probe, sender-evidence and keyframe-confirmation stages would normally write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "congestion/congestion_controller.h"

namespace quorvin {

// Lets a test plant and read private state of a CongestionController without driving the stages
// that would produce it. The plain-field setters and sendIdr go through with(), which holds the
// controller's Lock while the change is made. The one-line getters read without the lock, so they
// suit moments when no other thread is stepping the controller. The peer keeps a reference, so the
// controller must outlive it.
class LanControllerTestPeer {
public:
    explicit LanControllerTestPeer(CongestionController& c) : c_(c) {}

    void setLastConfirmedIdrMs(int64_t ms) { with([&] { c_.idr_.lastConfirmedMs = ms; }); }
    void setPipelineGraceUntil(int64_t ms) { with([&] { c_.pipelineResetUntilMs_ = ms; }); }
    void setStepRunning(bool v) { with([&] { c_.stepRunning_ = v; }); }
    void sendIdr(const std::string& reason) { with([&] { c_.sendIdr(reason); }); }
    void setEstimateBeforeProbe(double bps) { with([&] { c_.probe_.accuracy.estimateBeforeProbeBps = bps; }); }
    // The probe state is written with store() and so goes without the Lock that the plain fields
    // need.
    void setProbeDone() { c_.probeState_.store(kProbeStateDone); }
    // What the RTT echoes would have built: the trend, the ratio and the recent samples.
    void setRttEchoes(double trendMs, double ratio, const std::vector<double>& history) {
        // One lock covers the three writes, so a step never sees a new trend beside an old ratio.
        // assign() replaces the history instead of adding to it, and an empty vector clears it.
        with([&] {
            c_.link_.rttTrend = trendMs;
            c_.link_.rttRatio = ratio;
            c_.link_.rttHistory.assign(history.begin(), history.end());
        });
    }
    double effectiveRttRatio() {
        CongestionController::Lock lk(c_);
        return c_.effectiveRttRatio();
    }
    double rttBase() const { return c_.link_.rttBase; }
    double rttRatio() const { return c_.link_.rttRatio; }
    size_t rttHistorySize() const { return c_.link_.rttHistory.size(); }
    size_t rttSampleCount() const { return c_.link_.rttSamples.size(); }

    bool idrCaptured() const { return c_.capture_.idrCaptured; }
    size_t feedbackHistorySize() const { return c_.link_.feedbackHistory.size(); }
    int32_t encodeFpsCap() const { return c_.rate_.encodeFpsCap; }
    int32_t queueCapFps() const { return c_.queue_.capFps; }
    int64_t queueCapHoldUntilMs() const { return c_.queue_.capHoldUntilMs; }
    int64_t cadenceNextDueMs() const { return c_.cadence_.nextDueMs; }
    const ProbeAccuracyRecord& probeAccuracy() const { return c_.probe_.accuracy; }

private:
    template <typename F>
    void with(F&& f) {
        CongestionController::Lock lk(c_);
        f();
    }
    CongestionController& c_;
};

}  // namespace quorvin
