// Test-only access to a congestion controller's private state, for setting up the situations
// the controller's other stages (RTT echoes, sender evidence, probes) would normally create.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "congestion/congestion_controller.h"

namespace quorvin {

class CongestionControllerTestPeer {
public:
    explicit CongestionControllerTestPeer(CongestionController& c) : c_(c) {}

    // Runs `step` inside the decision step in place of the feedback step.
    void setFeedbackStep(std::function<void(const CongestionFeedback&)> step) {
        CongestionController::Lock lk(c_);
        c_.feedbackStepForTest_ = std::move(step);
    }
    // What the controller's own keyframe request does inside a decision step.
    void captureKeyframe(const std::string& reason) {
        CongestionController::Lock lk(c_);
        c_.idrCaptured_ = true;
        c_.idrCapturedReason_ = reason;
    }
    void requestProbe() { with([&] { c_.probeRequested_ = true; }); }
    void setSenderUnhealthy(bool v) { with([&] { c_.senderUnhealthy_ = v; }); }
    void setRttState(double base, double ratio, double owdTrend) {
        with([&] {
            c_.rttBase_ = base;
            c_.rttRatio_ = ratio;
            c_.owdTrend_ = owdTrend;
        });
    }
    void setStartupState(int32_t s) { with([&] { c_.startupState_ = s; }); }
    void setProbedBandwidth(double bps) { with([&] { c_.probedBandwidth_ = bps; }); }
    void setCongestionBudget(double bps) { with([&] { c_.congestionBudget_ = bps; }); }
    void setCurrentBitrate(double bps) { with([&] { c_.currentBitrate_ = bps; }); }
    void setFpsCaps(int32_t congestion, int32_t encode) {
        with([&] {
            c_.congestionFpsCap_ = congestion;
            c_.encodeFpsCap_ = encode;
        });
    }
    void setWanTierActive(bool v) { with([&] { c_.wanTierActive_ = v; }); }
    void setPostProbeQuietUntil(int64_t ms) { with([&] { c_.postProbeQuietUntilMs_ = ms; }); }
    void setLastAppliedCrfMode(uint8_t v) { with([&] { c_.lastApplied_.crfMode = v; }); }
    void ingest(const CongestionFeedback& fb, int64_t nowMs) { c_.ingestFeedbackCommon(fb, nowMs); }

    bool pendingIdr() const { return c_.pendingIdr_; }
    int64_t pendingIdrDueMs() const { return c_.pendingIdrDueMs_; }
    std::string pendingIdrReason() const { return c_.pendingIdrReason_; }
    int64_t recoveryApplyCooldownUntilMs() const { return c_.recoveryApplyCooldownUntilMs_; }
    int64_t floorEntryMs() const { return c_.floorEntryMs_; }
    int64_t selfHealSuppressUntilMs() const { return c_.selfHealSuppressUntilMs_; }
    double loss1s() const { return c_.loss1s_; }
    double loss5s() const { return c_.loss5s_; }
    double lateAverage() const { return c_.lateAverage_; }
    double jitterBaseline() const { return c_.jitterBaseline_; }
    double dirtyAverage() const { return c_.dirtyAverage_; }
    std::deque<double> dirtyHistory() const { return c_.dirtyHistory_; }
    double probedBandwidth() const { return c_.probedBandwidth_; }

    // True when another thread could take the controller lock right now, i.e. this thread does
    // not hold it. Used inside callbacks to prove they run after the lock was released.
    bool lockFreeForOtherThreads() {
        bool free = false;
        std::thread probe([&] {
            free = c_.mutex_.try_lock();
            if (free) c_.mutex_.unlock();
        });
        probe.join();
        return free;
    }

private:
    template <typename F>
    void with(F&& f) {
        CongestionController::Lock lk(c_);
        f();
    }
    CongestionController& c_;
};

}  // namespace quorvin
