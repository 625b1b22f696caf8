// Test-only access to the keyframe-recovery and sender state of a congestion controller, for
// setting up what the feedback step, the probe and the capture engine would normally leave.
#pragma once

#include <mutex>
#include <string>

#include "congestion/congestion_controller.h"

namespace quorvin {

// Plants and reads the keyframe, self-heal, cadence, startup and sender state that recovery
// decisions depend on. Writes go through with() under the controller's Lock, while the freeze
// record has a mutex of its own that its two getters take. The other getters read without a lock,
// so a test should call them when no other thread is stepping the controller. Strings come back as
// copies and stay valid after later steps.
class RecoveryControllerTestPeer {
public:
    explicit RecoveryControllerTestPeer(CongestionController& c) : c_(c) {}

    void setRecoverySwitches(const RecoverySwitches& s) { with([&] { c_.recoverySwitches_ = s; }); }
    void setPresentationSwitches(const viewer_presentation::PresentationSwitches& s) {
        with([&] { c_.presentationSwitches_ = s; });
    }
    void setStormGuard(bool on) { with([&] { c_.switches_.recoveryStormGuard = on; }); }
    void setStartupState(int32_t s) { with([&] { c_.startup_.state = s; }); }
    void setWanTierActive(bool v) { with([&] { c_.wan_.tierActive = v; }); }
    // The flag, due time and reason describe one deferred keyframe, so they change under a single
    // lock. The due time is a point on the controller's clock and not a delay: at 10000, a
    // keyframe wanted 500 ms later needs 10500. Passing false still overwrites the other two
    // fields.
    void setPendingIdr(bool pending, int64_t dueMs, const std::string& reason) {
        with([&] {
            c_.idr_.pending = pending;
            c_.idr_.pendingDueMs = dueMs;
            c_.idr_.pendingReason = reason;
        });
    }
    // The feedback step's keyframe check ends a keyframe's flight; tests do it by hand.
    void clearIdrInFlight() { with([&] { c_.idr_.sentMs = 0; }); }
    void setRecoveryApplyCooldownUntil(int64_t ms) { with([&] { c_.quiet_.recoveryCooldownUntilMs = ms; }); }
    // Neither value is derived from the other here, so the test has to pass a level and a delay
    // that belong together.
    void setCadenceBackoff(int32_t level, int64_t ms) {
        with([&] {
            c_.cadence_.backoffLevel = level;
            c_.cadence_.backoffMs = ms;
        });
    }
    void setSelfHealEvidence(int64_t ms, const std::string& reason) {
        with([&] {
            c_.selfHeal_.evidenceMs = ms;
            c_.selfHeal_.evidenceReason = reason;
        });
    }
    void setStartupDeadline(int64_t ms) { with([&] { c_.startup_.deadlineMs = ms; }); }
    void setZeroFrameCount(int32_t n) { with([&] { c_.idr_.zeroFrameCount = n; }); }
    void setRttEstimate(int32_t ms) { with([&] { c_.link_.rttEstimateMs = ms; }); }

    int64_t lastConfirmedIdrMs() const { return c_.idr_.lastConfirmedMs; }
    int64_t idrSentMs() const { return c_.idr_.sentMs; }
    int32_t idrFailCount() const { return c_.idr_.failCount; }
    int64_t recoveryApplyCooldownUntilMs() const { return c_.quiet_.recoveryCooldownUntilMs; }
    int64_t selfHealSuppressUntilMs() const { return c_.selfHeal_.suppressUntilMs; }
    std::string selfHealSuppressReason() const { return c_.selfHeal_.suppressReason; }
    int64_t selfHealEpisodeStartMs() const { return c_.selfHeal_.episodeStartMs; }
    int64_t selfHealEpisodeEndMs() const { return c_.selfHeal_.episodeEndMs; }
    int64_t lastSelfHealMs() const { return c_.selfHeal_.lastFiredMs; }
    int64_t selfHealEvidenceMs() const { return c_.selfHeal_.evidenceMs; }
    std::string selfHealEvidenceReason() const { return c_.selfHeal_.evidenceReason; }
    int32_t cadenceBackoffLevel() const { return c_.cadence_.backoffLevel; }
    int64_t cadenceBackoffMs() const { return c_.cadence_.backoffMs; }
    int64_t recoveryHoldUntilMs() const { return c_.recovery_.holdUntilMs; }
    int32_t recoveryHoldOverrides() const { return c_.recovery_.holdOverrides; }
    int64_t pipelineResetUntilMs() const { return c_.pipelineResetUntilMs_; }
    size_t feedbackHistorySize() const { return c_.link_.feedbackHistory.size(); }
    double loss5s() const { return c_.link_.loss5s; }
    int32_t zeroFrameCount() const { return c_.idr_.zeroFrameCount; }
    bool startupIdrFired() const { return c_.startup_.idrFired; }
    int64_t localPressureBlockUntilMs() const { return c_.sender_.localPressureBlockUntilMs; }
    std::string localPressureBlockReason() const { return c_.sender_.localPressureBlockReason; }
    int32_t senderQueueDepth() const { return c_.sender_.queueDepth; }
    std::string freezeSource() const {
        // The freeze record is guarded by freezeMutex_ and not by the controller's Lock. The
        // returned copy is made before the guard lets go.
        std::lock_guard<std::mutex> lk(c_.freezeMutex_);
        return c_.freeze_.source;
    }
    // This locks separately from freezeSource(), so if another thread writes between the two
    // calls, the source and the cause can belong to different freezes.
    std::string freezeCause() const {
        std::lock_guard<std::mutex> lk(c_.freezeMutex_);
        return c_.freeze_.cause;
    }

private:
    // The callable runs before with() returns, which is why the setters' lambdas may capture their
    // arguments by reference. The guard also releases the lock if the callable throws.
    template <typename F>
    void with(F&& f) {
        CongestionController::Lock lk(c_);
        f();
    }
    CongestionController& c_;
};

}  // namespace quorvin
