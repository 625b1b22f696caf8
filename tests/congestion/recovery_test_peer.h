// Test-only access to the keyframe-recovery and sender state of a congestion controller, for
// setting up what the feedback step, the probe and the capture engine would normally leave.
#pragma once

#include <mutex>
#include <string>

#include "congestion/congestion_controller.h"

namespace quorvin {

class RecoveryControllerTestPeer {
public:
    explicit RecoveryControllerTestPeer(CongestionController& c) : c_(c) {}

    void setRecoverySwitches(const RecoverySwitches& s) { with([&] { c_.recoverySwitches_ = s; }); }
    void setPresentationSwitches(const viewer_presentation::PresentationSwitches& s) {
        with([&] { c_.presentationSwitches_ = s; });
    }
    void setStormGuard(bool on) { with([&] { c_.switches_.recoveryStormGuard = on; }); }
    void setStartupState(int32_t s) { with([&] { c_.startupState_ = s; }); }
    void setWanTierActive(bool v) { with([&] { c_.wanTierActive_ = v; }); }
    void setPendingIdr(bool pending, int64_t dueMs, const std::string& reason) {
        with([&] {
            c_.pendingIdr_ = pending;
            c_.pendingIdrDueMs_ = dueMs;
            c_.pendingIdrReason_ = reason;
        });
    }
    // The feedback step's keyframe check ends a keyframe's flight; tests do it by hand.
    void clearIdrInFlight() { with([&] { c_.idrSentMs_ = 0; }); }
    void setRecoveryApplyCooldownUntil(int64_t ms) { with([&] { c_.recoveryApplyCooldownUntilMs_ = ms; }); }
    void setCadenceBackoff(int32_t level, int64_t ms) {
        with([&] {
            c_.cadenceBackoffLevel_ = level;
            c_.cadenceBackoffMs_ = ms;
        });
    }
    void setSelfHealEvidence(int64_t ms, const std::string& reason) {
        with([&] {
            c_.selfHealEvidenceMs_ = ms;
            c_.selfHealEvidenceReason_ = reason;
        });
    }
    void setStartupDeadline(int64_t ms) { with([&] { c_.startupDeadlineMs_ = ms; }); }
    void setZeroFrameCount(int32_t n) { with([&] { c_.zeroFrameCount_ = n; }); }
    void setRttEstimate(int32_t ms) { with([&] { c_.rttEstimateMs_ = ms; }); }

    int64_t lastConfirmedIdrMs() const { return c_.lastConfirmedIdrMs_; }
    int64_t idrSentMs() const { return c_.idrSentMs_; }
    int32_t idrFailCount() const { return c_.idrFailCount_; }
    int64_t recoveryApplyCooldownUntilMs() const { return c_.recoveryApplyCooldownUntilMs_; }
    int64_t selfHealSuppressUntilMs() const { return c_.selfHealSuppressUntilMs_; }
    std::string selfHealSuppressReason() const { return c_.selfHealSuppressReason_; }
    int64_t selfHealEpisodeStartMs() const { return c_.selfHealEpisodeStartMs_; }
    int64_t selfHealEpisodeEndMs() const { return c_.selfHealEpisodeEndMs_; }
    int64_t lastSelfHealMs() const { return c_.lastSelfHealMs_; }
    int64_t selfHealEvidenceMs() const { return c_.selfHealEvidenceMs_; }
    std::string selfHealEvidenceReason() const { return c_.selfHealEvidenceReason_; }
    int32_t cadenceBackoffLevel() const { return c_.cadenceBackoffLevel_; }
    int64_t cadenceBackoffMs() const { return c_.cadenceBackoffMs_; }
    int64_t recoveryHoldUntilMs() const { return c_.recoveryHoldUntilMs_; }
    int32_t recoveryHoldOverrides() const { return c_.recoveryHoldOverrides_; }
    int64_t pipelineResetUntilMs() const { return c_.pipelineResetUntilMs_; }
    size_t feedbackHistorySize() const { return c_.feedbackHistory_.size(); }
    double loss5s() const { return c_.loss5s_; }
    int32_t zeroFrameCount() const { return c_.zeroFrameCount_; }
    bool startupIdrFired() const { return c_.startupIdrFired_; }
    int64_t localPressureBlockUntilMs() const { return c_.localPressureBlockUntilMs_; }
    std::string localPressureBlockReason() const { return c_.localPressureBlockReason_; }
    int32_t senderQueueDepth() const { return c_.senderQueueDepth_; }
    std::string freezeSource() const {
        std::lock_guard<std::mutex> lk(c_.freezeMutex_);
        return c_.freezeSource_;
    }
    std::string freezeCause() const {
        std::lock_guard<std::mutex> lk(c_.freezeMutex_);
        return c_.freezeCause_;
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
