// The per-session congestion controller: turns viewer reports, probe results and sender evidence
// into grants for the session's encoders and senders, tier moves and keyframe requests.
//
// Thread-safety: any thread may call any public operation. Every public operation holds the
// controller's recursive lock for its whole run. Callbacks raised while the lock is held are
// queued and delivered by the thread that raised them right after it releases the outermost
// lock, so a callback may take the host's session-table lock without inverting the host's
// order (session table first, controller second). The viewer-freeze mask has its own mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "congestion/congestion_switches.h"
#include "congestion/congestion_types.h"
#include "congestion/lan_state_machine.h"
#include "congestion/loss_containment.h"
#include "congestion/passive_estimate.h"
#include "congestion/presentation_pressure.h"
#include "congestion/probe_cadence.h"
#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"
#include "congestion/stream_config.h"

namespace quorvin {

// Formats one controller log line the way CLog does: at most 511 characters, cut, never overrun.
std::string formatControllerLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

class CongestionController {
public:
    using ApplyCallback = std::function<void(const EncoderOutput& grant, const std::string& reason)>;
    using KeyframeCallback = std::function<void(const std::string& reason)>;
    using RateControlCallback = std::function<void(const std::string& mode, int32_t crf)>;
    using ProfileCallback = std::function<void(const std::string& tierName)>;
    using StartupNoticeCallback = std::function<void(int32_t startupState, const std::string& reason)>;

    using FeedbackEntry = quorvin::FeedbackEntry;
    struct RttSample {
        double rttMs = 0.0;
        int64_t wallMs = 0;
    };

    // Holds the controller lock. Callbacks raised while any Lock is held are delivered when the
    // outermost one on this thread is released. Host code that must read or write controller
    // state under its lock (the stats poller, the probe sender) uses this, never a raw mutex.
    class Lock {
    public:
        explicit Lock(const CongestionController& controller);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const CongestionController& c_;
    };

    CongestionController();
    // Switches supplied by the caller instead of the process-wide cached ones (tests, replay).
    explicit CongestionController(const CongestionSwitches& switches);
    ~CongestionController();
    CongestionController(const CongestionController&) = delete;
    CongestionController& operator=(const CongestionController&) = delete;

    // Callback slots; each is copied under the lock and called outside it.
    void setApplyCallback(ApplyCallback cb);
    void setKeyframeCallback(KeyframeCallback cb);
    void setRateControlCallback(RateControlCallback cb);
    void setProfileCallback(ProfileCallback cb);
    void setStartupNoticeCallback(StartupNoticeCallback cb);
    // Carry out a decision's apply or keyframe through the installed slot. The slot is copied
    // under the lock and called after it; call these without holding a Lock.
    void callApplyCallback(const EncoderOutput& grant, const std::string& reason);
    void callKeyframeCallback(const std::string& reason);

    // Start of a new stream for the session (the capture starts or restarts).
    void reset();

    int32_t getLastVbvBufKbits() const;      // the tier's VBV, 600 without a tier
    int32_t getLastScrollVbvKbits() const;   // the tier's scroll VBV, 0 without a tier
    int32_t effectiveFps() const;            // the smaller of the congestion and encode caps

    void setPathFamily(PathFamily family);
    void updateDdaStats(const DdaStats& stats);

    // One controller step for one viewer report.
    ControllerDecision handleFeedbackAndBuildDecision(const CongestionFeedback& feedback);

    // Startup tier choice from a probe result: a tier index 0..9. Logs only.
    int selectProfile(double rttMs, double sustainedBps, double burstBps);
    int computeWanStartupBandwidthCandidate(double sustainedBps, double burstBps) const;
    int applyWanStartupRttClamp(int candidate, double rttMs);
    void emitStartupWanDecision(int candidate, int finalTier, double rttMs, double sustainedBps,
                                double burstBps, const char* reason) const;
    // Makes a tier current (structural change); the grant follows from applyToEncoder or
    // wanApplyCurrentTier.
    void applyProfile(int tierIndex, double probedBps);
    void wanApplyCurrentTier(const std::string& reason);
    void applyToEncoder(const std::string& reason);
    LiveBudget computeLiveBudget() const;
    void setRecoveryApplyCooldown(const std::string& reason);
    // Makes a tier current without a structural reset, keyframe or grant; the caller applies one.
    void applySoftTransition(int tierIndex, double probedBps);

    // The controller's logging operation: 512-byte line, level 2, tag "CongCtrl".
    static void CLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Small host-facing accessors (each takes the lock).
    void setSessionId(const std::string& sessionId);
    std::string sessionId() const;
    void setSentRateBps(double bps);
    void setLastUserInputMs(int64_t ms);
    // The median ping round-trip time measured before a probe: the RTT estimate and probe RTT.
    void setRttEstimateMs(int32_t ms);
    int32_t rttEstimateMs() const;
    double rttTrendMs() const;
    int currentTierIndex() const;
    std::string currentTierName() const;
    double currentBitrate() const;
    int32_t startupState() const;
    PathFamily pathFamily() const;
    bool wanTierActive() const;
    int32_t probeState() const { return probeState_.load(std::memory_order_acquire); }
    EncoderOutput lastAppliedGrant() const;
    LiveBudget lastLiveBudget() const;
    int32_t currentFecPercent() const;

    // The viewer reported a recovery: stamp the evidence and arm the storm-guard quiet window.
    void noteViewerRecoverySignal(const std::string& reason);
    // One probe's measured rate (0: no answer) against the passive estimate before it.
    void shadowRecordProbeAccuracy(double actualBps);
    LanStatus lanStatus() const;

    // ---- Keyframe recovery (recovery_controller.cpp) ----
    // Whether a viewer's repair keyframe may be fired now (null or empty: "viewer-soft-resync").
    bool authorizeExternalRecoveryIdr(const char* reason);
    // A viewer request's reason: recovery families count as viewer recovery evidence.
    void recordExternalRecoveryEvidence(const char* reason);
    // A repair keyframe of a recovery family reached the viewer: self-heal episode, suppression
    // and storm guard.
    void recordViewerRecoverySignal(const char* reason, int64_t nowMs);
    // A keyframe of the session's primary display was encoded (null: only the timestamps).
    void confirmIdrFired(const char* reason);
    // The viewer's freeze messages; indexes outside 0..31 use bit 0. Freeze mutex only.
    void notifyViewerFreezeEnter(const char* source, const char* cause, int32_t displayIndex);
    void notifyViewerFreezeExit(int32_t displayIndex);
    // After a capture pipeline restart: feedback grace, cleared evidence, cleared freeze mask.
    void notifyPipelineReset();
    struct ViewerFreezeSnapshot {
        uint32_t mask = 0;
        int64_t enterMs = 0;
        int64_t exitMs = 0;
        int32_t lastDisplay = 0;
    };
    // Readers of the freeze mask. A bit whose freeze was entered more than the viewer-progress
    // time-out ago without an exit lapses here. Freeze mutex only; never call with it held.
    ViewerFreezeSnapshot viewerFreezeSnapshot();
    uint32_t viewerFreezeMask();
    bool viewerDisplayFrozen(int32_t displayIndex);
    int64_t lastViewerRecoverySignalMs() const;
    int64_t stormGuardUntilMs() const;

    // ---- Loss and sender pressure (sender_governor.cpp) ----
    void updateNackBurstWindow(uint32_t nackEventsTotal, uint32_t nackPktsTotal);
    bool freshNackBurstWindow() const;
    bool persistentWeakNackEpisode() const;
    bool recentViewerRecoveryEvidence() const;
    bool freshNackOrFecBurst() const;
    NackBurstWindow nackBurstWindow() const;
    void updateSenderGovernorV2(const SenderGovernorInput& input);
    // The legacy sender-health veto (sender-pressure V2 off).
    void updateSenderHealth(const SenderHealth& health);
    bool senderUnhealthy() const;
    SenderHealth lastSenderHealth() const;
    SenderPressureEvidence lastWorstSenderEvidence() const;
    // A viewer display reported presentation pressure: no self-heal keyframe for a while.
    void noteLocalPresentationPressure(const char* reason, int64_t nowMs);

private:
    friend class CongestionControllerTestPeer;
    friend class LanControllerTestPeer;
    friend class RecoveryControllerTestPeer;

    static int64_t nowMs();
    const AdaptiveStreamingConfig& table() const { return cfg().stream; }
    const QualityTier* tierRow(int index) const;
    // Every callback invocation raised under the lock goes through here (lock held); the
    // outermost Lock delivers them in order once the mutex is released.
    void raiseCallback(std::function<void()> call);
    void queueStartupNotice(int32_t state, const char* reason);  // lock held
    void enterStartupState(int32_t state, const char* logLine, const char* reason);  // lock held
    void suppressSelfHeal(int64_t untilMs, const char* reason);  // lock held
    void resetCadenceBackoffForRecovery(const char* reason);     // lock held
    void storeSenderHealth(const SenderHealth& health);          // lock held
    void lapseStaleFreezeBits(int64_t nowMs);                    // freeze mutex held
    void finishDecisionStep(ControllerDecision& decision);  // lock held
    void runFeedbackStep(const CongestionFeedback& feedback);  // lock held
    // Report ingestion into the feedback history, losses, late average and jitter baseline.
    void ingestFeedbackCommon(const CongestionFeedback& feedback, int64_t nowMs);

    // The feedback step for one report while the fixed-quality governor is not in charge.
    void handleFeedback(const CongestionFeedback& feedback);
    // Steps that later stages of the controller fill in (pending_steps.cpp); each currently
    // changes nothing, so a decision carries only what the built rules produce.
    void handleFeedbackFixedQualityGovernor(const CongestionFeedback& feedback, ControllerDecision& decision);
    void updateDeadlinePacingDecision();
    void handleFeedbackWan(const CongestionFeedback& feedback, double effRttRatio, int64_t now, bool logThisStep);
    void runFloorHeartbeat(int64_t now);

    // The feedback step (lan_controller.cpp) and the rules it calls; all with the lock held.
    bool runFeedbackCommon(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void runLanController(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void runSelfHealCheck(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void logSelfHealTimer(int64_t now) const;
    void runContentClassification(int64_t now, bool logThisStep, std::string& reason);
    void runDecodeQueueCap(int32_t depth, int64_t now);
    void runSlowEncoderCheck(bool logThisStep, std::string& reason);
    void runViewerBackpressure(const CongestionFeedback& feedback, int64_t now, std::string& reason);
    void runKeyframeSuccessCheck(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void openSelfHealEpisode(const char* reason, int64_t now);
    void resetSelfHealEvidence(const char* reason, int64_t now);
    void resetFeedbackStepState();  // the feedback step's own memories, from reset()
    double effectiveRttRatio() const;
    bool checkNetworkTypeChange();
    void sendIdr(const std::string& reason);
    bool shouldFireSelfHeal(int64_t now, const CongestionFeedback& feedback, bool logThisStep);
    void updateAdaptiveFec();
    void shouldStartIntrusiveProbeShadow(int64_t now);
    void computePassiveEstimateShadow(int64_t now);

    // 1. Callbacks.
    ApplyCallback applyCb_;
    KeyframeCallback keyframeCb_;
    RateControlCallback rateControlCb_;
    ProfileCallback profileCb_;
    StartupNoticeCallback startupNoticeCb_;

    CongestionSwitches switches_;
    std::string sessionId_;

    // LAN state.
    int32_t netState_ = HEALTHY;
    int32_t healthyStreak_ = 0;
    int32_t stressStreak_ = 0;
    int32_t congestionStreak_ = 0;
    int32_t stressedCutCount_ = 0;

    // Current tier.
    const QualityTier* tier_ = nullptr;
    int tierIndex_ = -1;
    std::string tierName_;

    // Probe result and the post-selection settle window.
    double probedBandwidth_ = 0.0;
    double probeConfidence_ = 0.0;
    double probeSustainedBps_ = 0.0;
    double probeBurstBps_ = 0.0;
    int32_t probeRttMs_ = 0;
    bool postSelectionSettle_ = true;
    int64_t postSelectionSettleStartMs_ = 0;

    // Rates.
    double currentBitrate_ = 0.0;
    double minBitrate_ = 0.0;
    double maxBitrate_ = 0.0;
    int32_t congestionFpsCap_ = 30;
    int32_t encodeFpsCap_ = 30;
    int32_t contentMode_ = 0;

    // RTT.
    double rttTrend_ = 0.0;
    double rttBase_ = 0.0;
    double rttRatio_ = 1.0;
    double owdTrend_ = 0.0;
    bool owdValid_ = false;
    std::deque<RttSample> rttSamples_;
    std::deque<double> rttHistory_;

    // Feedback history.
    std::deque<FeedbackEntry> feedbackHistory_;
    double loss1s_ = 0.0;
    double loss5s_ = 0.0;
    double sentRateBps_ = 0.0;
    int32_t currentFecPercent_ = 33;
    int64_t fecLowerHoldUntilMs_ = 0;
    double lateAverage_ = 0.0;

    // Keyframe bookkeeping.
    int32_t idrFailCount_ = 0;
    int32_t framesOkAtIdr_ = 0;
    int64_t idrSentMs_ = 0;
    int64_t lastConfirmedIdrMs_ = 0;
    bool pendingIdr_ = false;
    int64_t pendingIdrDueMs_ = 0;
    std::string pendingIdrReason_ = "quality-refresh";
    bool startupIdrFired_ = false;

    // Self-heal state.
    int64_t lastSelfHealMs_ = 0;
    int64_t correlatedEvidenceMs_ = 0;
    int64_t lastViewerRecoverySignalMs_ = 0;
    int64_t zeroFrameEvidenceMs_ = 0;
    int64_t selfHealEpisodeStartMs_ = 0;
    int64_t selfHealEpisodeEndMs_ = 0;
    int64_t selfHealSuppressUntilMs_ = 0;
    std::string selfHealSuppressReason_;
    int32_t stepIdrKind_ = 0;
    int64_t postProbeQuietUntilMs_ = 0;
    int64_t recoveryApplyCooldownUntilMs_ = 0;
    bool selfHealSuppressedThisStep_ = false;
    int64_t selfHealEvidenceMs_ = 0;
    std::string selfHealEvidenceReason_;

    // Viewer backpressure and the queue-backlog cap.
    int64_t lastViewerFrameDropMs_ = 0;
    int32_t lastDecodeQueueDepth_ = 0;
    int64_t queueCapClearSinceMs_ = 0;
    int64_t queueCapActiveSinceMs_ = 0;
    int64_t queueCapHoldUntilMs_ = 0;
    int32_t queueCapFps_ = 0;
    int64_t queueCapLastLogMs_ = 0;

    // Content.
    double dirtyAverage_ = 0.5;
    double lastDirtyFraction_ = 0.0;
    std::deque<double> dirtyHistory_;
    int64_t staticSinceMs_ = 0;
    int64_t fpsRampTimerMs_ = 0;
    int64_t tierAppliedMs_ = 0;
    int64_t suspectSinceMs_ = 0;
    int32_t suspectTicks_ = 0;
    int64_t lastUserInputMs_ = 0;

    // Ceiling and jitter.
    double congestionCeiling_ = 0.0;
    double congestionBudget_ = 0.0;
    double jitterBaseline_ = 0.0;
    int32_t jitterSamples_ = 0;
    bool netChanged_ = false;
    int64_t netChangedMs_ = 0;

    // Probe activity and sender evidence.
    std::atomic<int32_t> probeState_{kProbeStatePending};
    bool senderUnhealthy_ = false;
    int32_t senderQueueDepth_ = 0;
    int32_t senderQueueAgeMs_ = 0;

    // Decision capture.
    bool applyCaptured_ = false;
    std::string applyCapturedReason_;
    bool stepRunning_ = false;
    bool idrCaptured_ = false;
    std::string idrCapturedReason_;
    bool stepHasPendingApply_ = false;
    EncoderOutput capturedGrant_;
    std::string capturedApplyReason_;
    bool stepSnapshotTaken_ = false;
    EncoderOutput lastAppliedSnapshot_;
    int64_t recoveryApplyCooldownSnapshot_ = 0;
    bool probeRequested_ = false;
    bool governorApplyAllowed_ = false;

    // Zero frames, pipeline grace, status line, step counter, last grant.
    int32_t zeroFrameCount_ = 0;
    int64_t pipelineResetUntilMs_ = 0;
    int64_t statusLineMs_ = 0;
    uint64_t stepCounter_ = 0;
    EncoderOutput lastApplied_;
    LiveBudget lastBudget_;

    // Deadline-pacing state put into every grant.
    bool deadlineEnabled_ = false;
    uint32_t deadlineRatio_ = 0;
    uint32_t deadlineClass_ = 0;

    // Statistics.
    int32_t rttEstimateMs_ = 80;
    DdaStats ddaStats_;
    bool ddaStatsValid_ = false;

    // WAN evaluation.
    int32_t wanSamples_ = 0;
    int64_t wanGraceUntilMs_ = 0;
    int64_t wanStableSinceMs_ = 0;
    int64_t floorEntryMs_ = 0;
    int64_t floorReprobeMs_ = 0;
    int32_t floorReprobeCount_ = 0;
    bool reprobeActive_ = false;
    int64_t floorHeartbeatMs_ = 0;
    int32_t wanFpsBucket_ = 0;
    int32_t wanFpsBucketCandidate_ = 0;
    int64_t wanFpsBucketCandidateMs_ = 0;
    int32_t wanRttFpsFloor_ = 0;
    bool wanTierActive_ = false;
    PathFamily pathFamily_ = PathFamily::Unset;

    // Startup state.
    int32_t startupState_ = kStartupProbeRunning;
    int64_t startupDeadlineMs_ = 0;
    std::string startupSettleCause_;
    mutable std::deque<std::pair<int32_t, std::string>> startupNotices_;  // at most kMaxStartupNotices

    // Probe cadence shadow.
    int32_t cadenceBackoffLevel_ = 0;
    int64_t cadenceBackoffMs_ = 0;
    int64_t cadenceNextDueMs_ = 0;
    int32_t cadenceTrigger_ = 0;
    bool cadenceWantsProbe_ = false;
    bool cadenceDeferred_ = false;
    std::string cadenceDeferReason_;
    double estimateBps_ = 0.0;
    double estimateConfidence_ = 0.0;
    ProbeNeed probeNeed_ = ProbeNeed::None;

    // Feedback step memories (lan_controller.cpp).
    int64_t stormGuardUntilMs_ = 0;
    LanSignalMemory lanSignalMemory_;
    int64_t contentStartMs_ = 0;
    const char* lastSelfHealGate_ = "";
    int64_t lastSelfHealGateRemainingMs_ = 0;
    PassiveEstimateState passive_;
    ProbeAccuracyRecord probeAccuracy_;

    // Read by the feedback step, written by the probe and sender-evidence stages.
    int64_t localPressureBlockUntilMs_ = 0;
    std::string localPressureBlockReason_;
    bool probeSending_ = false;
    double lastProbeResultBps_ = 0.0;
    int64_t lastProbeResultMs_ = 0;
    int64_t lastProbeStartMs_ = 0;
    double senderSlowSendAvgUs_ = 0.0;
    uint32_t senderWriteBlockedStreak_ = 0;

    // Viewer freeze mask (its own plain mutex).
    mutable std::mutex freezeMutex_;
    uint32_t viewerFreezeMask_ = 0;
    std::string freezeSource_;
    std::string freezeCause_;
    int64_t freezeEnterMs_ = 0;
    int64_t freezeExitMs_ = 0;
    int32_t freezeLastDisplay_ = 0;
    std::array<int64_t, 32> freezeBitEnterMs_{};  // per bit, for the lapse

    // Keyframe-recovery policy: the recovery hold with its distress overrides.
    int64_t recoveryHoldUntilMs_ = 0;
    int64_t recoveryHoldStartMs_ = 0;
    int32_t recoveryHoldOverrides_ = 0;
    int64_t lastDistressOverrideMs_ = 0;
    std::deque<int64_t> distressTimes_;
    RecoverySwitches recoverySwitches_ = recoverySwitches();
    viewer_presentation::PresentationSwitches presentationSwitches_ = viewer_presentation::presentationSwitches();

    // Sender governor and the NACK-burst window.
    SenderGovernorState senderGovernor_;
    NackBurstWindow nackWindow_;

    // Test-only seam: replaces the feedback step inside handleFeedbackAndBuildDecision.
    std::function<void(const CongestionFeedback&)> feedbackStepForTest_;

    // The controller lock and the callbacks waiting for its outermost release.
    static constexpr size_t kMaxStartupNotices = 4;
    mutable std::recursive_mutex mutex_;
    mutable int lockDepth_ = 0;
    mutable std::vector<std::function<void()>> pendingCalls_;
};

}  // namespace quorvin
