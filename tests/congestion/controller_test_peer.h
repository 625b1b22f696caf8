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
        c_.capture_.idrCaptured = true;
        c_.capture_.idrCapturedReason = reason;
    }
    void requestProbe() { with([&] { c_.probe_.requested = true; }); }
    void setSenderUnhealthy(bool v) { with([&] { c_.sender_.unhealthy = v; }); }
    void setRttState(double base, double ratio, double owdTrend) {
        with([&] {
            c_.link_.rttBase = base;
            c_.link_.rttRatio = ratio;
            c_.link_.owdTrend = owdTrend;
        });
    }
    void setStartupState(int32_t s) { with([&] { c_.startup_.state = s; }); }
    void setProbedBandwidth(double bps) { with([&] { c_.profile_.probedBps = bps; }); }
    void setCongestionCeiling(double bps) { with([&] { c_.rate_.ceiling = bps; }); }
    void setCurrentBitrate(double bps) { with([&] { c_.rate_.bitrate = bps; }); }
    void setFpsCaps(int32_t congestion, int32_t encode) {
        with([&] {
            c_.rate_.congestionFpsCap = congestion;
            c_.rate_.encodeFpsCap = encode;
        });
    }
    void setWanTierActive(bool v) { with([&] { c_.wan_.tierActive = v; }); }
    void setPostProbeQuietUntil(int64_t ms) { with([&] { c_.quiet_.postProbeUntilMs = ms; }); }
    void setLastAppliedCrfMode(uint8_t v) { with([&] { c_.grant_.lastApplied.crfMode = v; }); }
    void ingest(const CongestionFeedback& fb, int64_t nowMs) { c_.ingestFeedbackCommon(fb, nowMs); }

    bool pendingIdr() const { return c_.idr_.pending; }
    int64_t pendingIdrDueMs() const { return c_.idr_.pendingDueMs; }
    std::string pendingIdrReason() const { return c_.idr_.pendingReason; }
    int64_t recoveryApplyCooldownUntilMs() const { return c_.quiet_.recoveryCooldownUntilMs; }
    int64_t floorEntryMs() const { return c_.wan_.floorEntryMs; }
    int64_t selfHealSuppressUntilMs() const { return c_.selfHeal_.suppressUntilMs; }
    double loss1s() const { return c_.link_.loss1s; }
    double loss5s() const { return c_.link_.loss5s; }
    double lateAverage() const { return c_.link_.lateAverage; }
    double jitterBaseline() const { return c_.link_.jitterBaseline; }
    double dirtyAverage() const { return c_.content_.dirtyAverage; }
    std::deque<double> dirtyHistory() const { return c_.content_.dirtyHistory; }
    double probedBandwidth() const { return c_.profile_.probedBps; }
    int64_t lastUserInputMs() {
        int64_t ms = 0;
        with([&] { ms = c_.lastUserInputMs_; });
        return ms;
    }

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
