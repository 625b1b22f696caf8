// The controller record: construction, reset, the lock with its deferred callbacks, the small
// getters, the path-family setter with its startup states, and the decision step.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/logger.h"
#include "congestion/feedback_report.h"
#include "platform/clock.h"

namespace quorvin {

namespace {

// A startup state entered by a tier choice or a rebind must settle within this time; the
// keyframe confirmation reports how much of it was used.
constexpr int64_t kStartupDeadlineMs = 20000;
// A deferred keyframe waits this long behind the probe that displaced it.
constexpr int64_t kDeferredIdrDelayMs = 500;
// After a post-settle path flip the new stream needs a moment before self-heal may judge it.
constexpr int64_t kRebindSelfHealSuppressMs = 5000;
// reset() during a running pipeline grace restarts it so the new stream's first reports are ignored.
constexpr int64_t kPipelineGraceRefreshMs = 5000;

void invokeSafely(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        Logger::log(1, "CongCtrl", "controller callback threw: %s", e.what());
    } catch (...) {
        Logger::log(1, "CongCtrl", "controller callback threw a non-standard exception");
    }
}

}  // namespace

std::string formatControllerLogLine(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf);
}

void CongestionController::CLog(const char* format, ...) {
    if (!Logger::instance().enabled(2)) return;
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    Logger::log(2, "CongCtrl", "%s", buf);
}

// ---- Lock and deferred callbacks ----

CongestionController::Lock::Lock(const CongestionController& controller) : c_(controller) {
    c_.mutex_.lock();
    ++c_.lockDepth_;
}

CongestionController::Lock::~Lock() {
    if (--c_.lockDepth_ > 0) {
        c_.mutex_.unlock();
        return;
    }
    std::vector<std::function<void()>> calls;
    calls.swap(c_.pendingCalls_);
    std::deque<std::pair<int32_t, std::string>> notices;
    notices.swap(c_.startupNotices_);
    StartupNoticeCallback noticeCb = notices.empty() ? StartupNoticeCallback{} : c_.startupNoticeCb_;
    c_.mutex_.unlock();

    for (const auto& call : calls) invokeSafely(call);
    if (noticeCb) {
        for (const auto& notice : notices) {
            invokeSafely([&] { noticeCb(notice.first, notice.second); });
        }
    }
}

void CongestionController::raiseCallback(std::function<void()> call) {
    pendingCalls_.push_back(std::move(call));
}

void CongestionController::queueStartupNotice(int32_t state, const char* reason) {
    if (startupNotices_.size() >= kMaxStartupNotices) startupNotices_.pop_front();
    startupNotices_.emplace_back(state, reason ? reason : "");
}

// ---- Construction ----

CongestionController::CongestionController() : CongestionController(congestionSwitches()) {}

CongestionController::CongestionController(const CongestionSwitches& switches) : switches_(switches) {
    reset();
}

CongestionController::~CongestionController() = default;

void CongestionController::setApplyCallback(ApplyCallback cb) {
    Lock lk(*this);
    applyCb_ = std::move(cb);
}
void CongestionController::setKeyframeCallback(KeyframeCallback cb) {
    Lock lk(*this);
    keyframeCb_ = std::move(cb);
}
void CongestionController::setRateControlCallback(RateControlCallback cb) {
    Lock lk(*this);
    rateControlCb_ = std::move(cb);
}
void CongestionController::setProfileCallback(ProfileCallback cb) {
    Lock lk(*this);
    profileCb_ = std::move(cb);
}
void CongestionController::setStartupNoticeCallback(StartupNoticeCallback cb) {
    Lock lk(*this);
    startupNoticeCb_ = std::move(cb);
}

void CongestionController::callApplyCallback(const EncoderOutput& grant, const std::string& reason) {
    ApplyCallback cb;
    {
        Lock lk(*this);
        cb = applyCb_;
    }
    if (cb) invokeSafely([&] { cb(grant, reason); });
}

void CongestionController::callKeyframeCallback(const std::string& reason) {
    KeyframeCallback cb;
    {
        Lock lk(*this);
        cb = keyframeCb_;
    }
    if (cb) invokeSafely([&] { cb(reason); });
}

int64_t CongestionController::nowMs() { return platform::clock().steadyMs(); }

const QualityTier* CongestionController::tierRow(int index) const {
    if (index < 0 || index >= AdaptiveStreamingConfig::kTierCount) return nullptr;
    return &table().tiers[static_cast<size_t>(index)];
}

// ---- reset ----

void CongestionController::reset() {
    Lock lk(*this);
    const StreamConfig& c = cfg();
    const int64_t now = nowMs();

    if (pipelineResetUntilMs_ != 0) {
        pipelineResetUntilMs_ = now + kPipelineGraceRefreshMs;
        CLog("reset() — refreshed pipeline grace to +5s");
    }
    CLog("reset() called — pipelineResetUntil_=%s", pipelineResetUntilMs_ != 0 ? "ACTIVE (refreshed)" : "0");

    tier_ = nullptr;
    tierIndex_ = -1;
    tierName_.clear();
    netState_ = HEALTHY;
    healthyStreak_ = stressStreak_ = congestionStreak_ = stressedCutCount_ = 0;
    probedBandwidth_ = probeConfidence_ = probeSustainedBps_ = probeBurstBps_ = 0.0;
    probeRttMs_ = 0;
    postSelectionSettle_ = true;
    postSelectionSettleStartMs_ = 0;

    currentBitrate_ = c.stream.tiers[0].bitrateBps;
    minBitrate_ = c.initialMinBitrateBps;
    maxBitrate_ = c.initialMaxBitrateBps;
    congestionFpsCap_ = encodeFpsCap_ = 30;
    contentMode_ = 0;
    rttTrend_ = rttBase_ = 0.0;
    rttRatio_ = 1.0;
    owdTrend_ = 0.0;
    owdValid_ = false;
    rttSamples_.clear();
    rttHistory_.clear();
    feedbackHistory_.clear();
    loss1s_ = loss5s_ = 0.0;
    lateAverage_ = 0.0;
    currentFecPercent_ = 15;
    fecLowerHoldUntilMs_ = 0;

    idrFailCount_ = framesOkAtIdr_ = 0;
    idrSentMs_ = lastConfirmedIdrMs_ = 0;
    pendingIdr_ = false;
    pendingIdrDueMs_ = 0;
    pendingIdrReason_ = "quality-refresh";
    lastSelfHealMs_ = correlatedEvidenceMs_ = lastViewerRecoverySignalMs_ = zeroFrameEvidenceMs_ = 0;
    selfHealEpisodeStartMs_ = selfHealEpisodeEndMs_ = 0;
    selfHealSuppressUntilMs_ = 0;
    selfHealSuppressReason_.clear();
    stepIdrKind_ = 0;
    postProbeQuietUntilMs_ = 0;
    recoveryApplyCooldownUntilMs_ = 0;
    selfHealSuppressedThisStep_ = false;
    selfHealEvidenceMs_ = 0;
    selfHealEvidenceReason_.clear();
    lastViewerFrameDropMs_ = 0;
    lastDecodeQueueDepth_ = 0;
    queueCapClearSinceMs_ = queueCapActiveSinceMs_ = queueCapHoldUntilMs_ = queueCapLastLogMs_ = 0;
    queueCapFps_ = 0;
    congestionCeiling_ = 0.0;
    congestionBudget_ = 0.0;
    jitterBaseline_ = 0.0;
    jitterSamples_ = 0;
    netChanged_ = false;
    netChangedMs_ = 0;
    zeroFrameCount_ = 0;
    resetFeedbackStepState();
    probeState_.store(kProbeStatePending, std::memory_order_release);

    wanSamples_ = 0;
    wanGraceUntilMs_ = wanStableSinceMs_ = 0;
    floorEntryMs_ = floorReprobeMs_ = floorHeartbeatMs_ = 0;
    floorReprobeCount_ = 0;
    reprobeActive_ = false;
    wanFpsBucket_ = wanFpsBucketCandidate_ = wanRttFpsFloor_ = 0;
    wanFpsBucketCandidateMs_ = 0;

    dirtyAverage_ = 0.5;
    lastDirtyFraction_ = 0.0;
    dirtyHistory_.clear();
    staticSinceMs_ = fpsRampTimerMs_ = tierAppliedMs_ = suspectSinceMs_ = 0;
    suspectTicks_ = 0;
    rttEstimateMs_ = c.initialRttMs;

    applyCaptured_ = idrCaptured_ = stepHasPendingApply_ = stepSnapshotTaken_ = false;
    applyCapturedReason_.clear();
    idrCapturedReason_.clear();
    capturedApplyReason_.clear();
    capturedGrant_ = {};
    lastApplied_ = {};
    lastAppliedSnapshot_ = {};
    recoveryApplyCooldownSnapshot_ = 0;
    lastBudget_ = {};
    deadlineEnabled_ = false;
    deadlineRatio_ = 0;
    deadlineClass_ = 0;

    {
        std::lock_guard<std::mutex> freeze(freezeMutex_);
        viewerFreezeMask_ = 0;
        freezeSource_.clear();
        freezeCause_.clear();
    }
    wanTierActive_ = false;
}

// ---- Getters and host accessors ----

int32_t CongestionController::getLastVbvBufKbits() const {
    Lock lk(*this);
    return tier_ ? tier_->vbvKbit : 600;
}

int32_t CongestionController::getLastScrollVbvKbits() const {
    Lock lk(*this);
    return tier_ ? tier_->scrollVbvKbit : 0;
}

int32_t CongestionController::effectiveFps() const {
    Lock lk(*this);
    return std::min(congestionFpsCap_, encodeFpsCap_);
}

void CongestionController::setSessionId(const std::string& sessionId) {
    Lock lk(*this);
    sessionId_ = sessionId;
}
std::string CongestionController::sessionId() const {
    Lock lk(*this);
    return sessionId_;
}
void CongestionController::setSentRateBps(double bps) {
    Lock lk(*this);
    sentRateBps_ = bps;
}
void CongestionController::setLastUserInputMs(int64_t ms) {
    Lock lk(*this);
    lastUserInputMs_ = ms;
}
void CongestionController::setRttEstimateMs(int32_t ms) {
    Lock lk(*this);
    rttEstimateMs_ = ms;
    probeRttMs_ = ms;
}
int32_t CongestionController::rttEstimateMs() const {
    Lock lk(*this);
    return rttEstimateMs_;
}
double CongestionController::rttTrendMs() const {
    Lock lk(*this);
    return rttTrend_;
}
int CongestionController::currentTierIndex() const {
    Lock lk(*this);
    return tierIndex_;
}
std::string CongestionController::currentTierName() const {
    Lock lk(*this);
    return tierName_;
}
double CongestionController::currentBitrate() const {
    Lock lk(*this);
    return currentBitrate_;
}
int32_t CongestionController::startupState() const {
    Lock lk(*this);
    return startupState_;
}
PathFamily CongestionController::pathFamily() const {
    Lock lk(*this);
    return pathFamily_;
}
bool CongestionController::wanTierActive() const {
    Lock lk(*this);
    return wanTierActive_;
}
EncoderOutput CongestionController::lastAppliedGrant() const {
    Lock lk(*this);
    return lastApplied_;
}
LiveBudget CongestionController::lastLiveBudget() const {
    Lock lk(*this);
    return lastBudget_;
}
int32_t CongestionController::currentFecPercent() const {
    Lock lk(*this);
    return currentFecPercent_;
}

// ---- Dirty statistics ----

void CongestionController::updateDdaStats(const DdaStats& stats) {
    Lock lk(*this);
    const double w = table().dirtyEmaWeight;
    lastDirtyFraction_ = stats.dirtyFraction;
    dirtyAverage_ = w * stats.dirtyFraction + (1.0 - w) * dirtyAverage_;
    dirtyHistory_.push_back(stats.dirtyFraction);
    while (dirtyHistory_.size() > 10) dirtyHistory_.pop_front();
    ddaStats_ = stats;
    ddaStatsValid_ = true;
}

// ---- Startup states and the path family ----

void CongestionController::enterStartupState(int32_t state, const char* logLine, const char* reason) {
    startupState_ = state;
    startupDeadlineMs_ = nowMs() + kStartupDeadlineMs;
    CLog("%s", logLine);
    queueStartupNotice(state, reason);
}

void CongestionController::suppressSelfHeal(int64_t untilMs, const char* reason) {
    if (selfHealSuppressUntilMs_ >= untilMs) return;
    selfHealSuppressUntilMs_ = untilMs;
    selfHealSuppressReason_ = reason;
    CLog("SELF-HEAL-SUPPRESS reason=%s duration=%lldms", reason,
         static_cast<long long>(untilMs - nowMs()));
}

void CongestionController::setPathFamily(PathFamily family) {
    Lock lk(*this);
    const PathFamily old = pathFamily_;
    pathFamily_ = family;
    if (old == PathFamily::Unset || old == family || startupState_ != kStartupSettled) {
        CLog("PathFamily set to %s", pathFamilyName(family));
        return;
    }

    CLog("PATH-FAMILY-REBIND fixed-quality: %s → %s (post-settle flip; rebootstrapping)",
         pathFamilyName(old), pathFamilyName(family));
    startupState_ = kStartupRebootstrap;
    startupIdrFired_ = false;
    const double rtt = probeRttMs_ > 0 ? static_cast<double>(probeRttMs_) : rttTrend_;
    const double bandwidth = probedBandwidth_ > 0.0 ? probedBandwidth_ : 1e8;
    applyProfile(selectProfile(rtt, bandwidth, 0.0), probedBandwidth_);
    if (wanTierActive_) {
        wanApplyCurrentTier("PATH_FAMILY_REBIND");
    } else {
        applyToEncoder("PATH_FAMILY_REBIND");
    }

    const int64_t now = nowMs();
    if (startupState_ <= 3) {
        enterStartupState(kStartupProfileSelected, "STARTUP-STATE from=ProbeRunning to=ProfileSelected",
                          "profile-selected");
    }
    suppressSelfHeal(now + kRebindSelfHealSuppressMs, "path-family-rebind");
    if (startupState_ <= kStartupProfileSelected) {
        enterStartupState(kStartupWaitingInitialIdr, "STARTUP-IDR state=WaitingInitialIdr reason=path-family-rebind",
                          "path-family-rebind");
    }
    CLog("STARTUP-IDR arm kind=path-family-rebind source=post-settle-family-flip");
    // The queued notices go out when `lk` releases the lock.
}

// ---- The decision step ----

void CongestionController::runFeedbackStep(const CongestionFeedback& feedback) {
    if (feedbackStepForTest_) {
        feedbackStepForTest_(feedback);
    } else {
        handleFeedback(feedback);
    }
}

ControllerDecision CongestionController::handleFeedbackAndBuildDecision(const CongestionFeedback& rawFeedback) {
    Lock lk(*this);
    // The report comes from the viewer: never let a negative or huge count into the arithmetic.
    const CongestionFeedback feedback = sanitizeFeedback(rawFeedback);
    ControllerDecision decision;

    stepRunning_ = true;
    applyCaptured_ = false;
    stepHasPendingApply_ = false;
    stepSnapshotTaken_ = false;
    idrCaptured_ = false;
    idrCapturedReason_.clear();

    if (wanTierActive_ && startupState_ == kStartupSettled) {
        handleFeedbackFixedQualityGovernor(feedback, decision);
        stepRunning_ = false;
        return decision;
    }

    stepIdrKind_ = 0;
    runFeedbackStep(feedback);
    finishDecisionStep(decision);
    return decision;
}

void CongestionController::finishDecisionStep(ControllerDecision& decision) {
    const int64_t now = nowMs();

    if (probeRequested_) {
        int32_t expected = kProbeStatePending;
        if (probeState_.compare_exchange_strong(expected, kProbeStateRequested, std::memory_order_acq_rel)) {
            decision.probe = true;
            decision.probePhase = static_cast<int32_t>(ProbePhase::Reprobe);
        }
    }

    if (idrCaptured_) {
        if (decision.probe) {
            // A keyframe now would race the probe for the link; send it once the probe is over.
            pendingIdr_ = true;
            pendingIdrDueMs_ = now + kDeferredIdrDelayMs;
            pendingIdrReason_ = idrCapturedReason_;
            decision.deferred = true;
            decision.idrReason = idrCapturedReason_;
            CLog("ACTION-SCHED: IDR '%s' deferred to pending — probe starting same cycle", idrCapturedReason_.c_str());
        } else {
            decision.idr = true;
            decision.idrReason = idrCapturedReason_;
        }
    }

    if (decision.probe) {
        decision.burstSuppress = true;
        if (stepHasPendingApply_) {
            // Take the grant back so the first apply after the probe is judged against the grant
            // that was really in force before this step.
            if (stepSnapshotTaken_) {
                lastApplied_ = lastAppliedSnapshot_;
                recoveryApplyCooldownUntilMs_ = recoveryApplyCooldownSnapshot_;
            }
            CLog("ACTION-SCHED: apply '%s' suppressed — probe starting, will retry post-probe",
                 capturedApplyReason_.c_str());
            stepHasPendingApply_ = false;
        }
    } else if (stepHasPendingApply_) {
        decision.apply = true;
        decision.grant = capturedGrant_;
        decision.applyReason = capturedApplyReason_;
    }

    if (now < postProbeQuietUntilMs_) {
        decision.quiet = true;
        decision.quietReason = "post-probe";
    } else if (now < recoveryApplyCooldownUntilMs_) {
        decision.quiet = true;
        decision.quietReason = "recent-idr";
    }

    decision.selfHealSuppressed = selfHealSuppressedThisStep_;
    decision.cadenceProbe = cadenceWantsProbe_;
    decision.cadenceDefer = cadenceDeferred_;
    decision.cadenceTrigger = cadenceTriggerName(cadenceTrigger_);
    decision.cadenceDeferReason = cadenceDeferReason_;
    decision.cadenceBackoff = cadenceBackoffLevel_;
    decision.cadenceBackoffS = cadenceBackoffSeconds(cadenceBackoffLevel_);
    decision.estimateBps = estimateBps_;
    decision.estimateConfidence = estimateConfidence_;
    stepRunning_ = false;
}

}  // namespace quorvin
