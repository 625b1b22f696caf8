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
#include "congestion/content_classification.h"
#include "congestion/governor_rules.h"
#include "congestion/lan_state_machine.h"
#include "congestion/loss_containment.h"
#include "congestion/passive_estimate.h"
#include "congestion/presentation_pressure.h"
#include "congestion/probe_cadence.h"
#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"
#include "congestion/stream_config.h"
#include "congestion/wan_rules.h"
#include "congestion/wan_switches.h"  // WAN path, probe and RTT results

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

    // ---- WAN tier path, probe and RTT results (wan_feedback.cpp, probe_results.cpp) ----
    // Switches supplied by the caller instead of the process-wide cached ones (tests, replay).
    void setWanSwitches(const WanSwitches& switches);
    // The viewer's "probe-response" as a decision step: burst and sustained rate (bit/s), the
    // datagrams it received, the datagrams the probe sent and the probe's designed sustained
    // rate. A rate that is not a finite non-negative number counts as nothing measured, a
    // larger one is capped below "no cap"; negative counts read as 0. Settles the probe.
    ControllerDecision handleProbeResponseAndBuildDecision(double burstBps, double sustainedBps, int32_t packetsReceived,
                                                           int32_t packetsExpected, double designedSustainedBps);
    // No answer came within the probe's wait: a re-probe keeps the tier, a start-up probe picks
    // the top tier.
    ControllerDecision handleProbeTimeoutAndBuildDecision();
    // An answered probe's sustained rate for the probe-cadence accuracy record.
    void notifyShadowProbeResult(double sustainedBps);
    // A wanted probe did not start (or its ping phase stopped): the re-probe is off and the
    // probe counts as settled (null reason: "?").
    void notifyProbeDeferredOrCancelled(const char* reason);
    // "video-rtt-echo": the host's wall-clock stamp echoed back, and the viewer's own stamp
    // (0: none). Keeps the RTT trend, its minimum base and their ratio.
    void handleVideoRttEcho(int64_t hostTimestampMs, int64_t viewerTimestampMs);
    // The host's probe datagrams are on the link.
    void setProbeInFlight(bool inFlight);
    bool probeRequested() const;   // a WAN re-probe is outstanding
    bool reprobeActive() const;    // tier moves wait for a re-probe's answer
    double rttRatio() const;
    int32_t probeRttMs() const;
    double probeConfidence() const;
    int32_t wanFpsBucket() const;  // 0 the tier's rate, 1 the low rate
    struct DeadlinePacingStatus {
        bool enabled = false;
        uint32_t ratio = 0;
        uint32_t deadlineClass = 0;
        std::string reason;
    };
    DeadlinePacingStatus deadlinePacing() const;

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
    void beginDecisionStep();                                // lock held
    void finishDecisionStep(ControllerDecision& decision);  // lock held
    void runFeedbackStep(const CongestionFeedback& feedback);  // lock held
    // Report ingestion into the feedback history, losses, late average and jitter baseline.
    void ingestFeedbackCommon(const CongestionFeedback& feedback, int64_t nowMs);

    // The feedback step for one report while the fixed-quality governor is not in charge.
    void handleFeedback(const CongestionFeedback& feedback);
    // The settled WAN session's step (fixed_quality_governor.cpp), the deadline-pacing decision
    // and the unsettled WAN tier's step (wan_feedback.cpp), the floor heartbeat (governor).
    void handleFeedbackFixedQualityGovernor(const CongestionFeedback& feedback, ControllerDecision& decision);
    void updateDeadlinePacingDecision();
    void handleFeedbackWan(const CongestionFeedback& feedback, double effRttRatio, int64_t now, bool logThisStep);
    // The WAN step's stages, in the order it runs them; the rules they ask are the pure functions
    // of wan_rules.h.
    const WanSample& recordWanSample(const CongestionFeedback& feedback, double effRttRatio, int64_t now,
                                     bool logThisStep);
    void noteWanSelfHealEvidence(const CongestionFeedback& feedback, int64_t now);
    void logWanProbeCadence(int64_t now) const;
    void decideWanTierMove(const WanSample& sample, double effRttRatio, int64_t now, bool logThisStep);
    // The judged downgrade or upgrade of the window's two samples; true when the tier moved.
    bool evaluateWanWindow(bool canChange, bool atFloor, int64_t now, bool logThisStep);
    void maybeStartWanReprobe(double effRttRatio, int64_t now);
    void runFloorHeartbeat(int64_t now);

    // ---- Fixed-quality governor and runtime tier moves (fixed_quality_governor.cpp) ----
    // A settled WAN session keeps its tier's fixed quality; the governor only watches, forces a
    // re-probe while the session sits on the floor tier, re-applies the grant when deadline
    // pacing changes, and moves the tier softly (no structural reset, no keyframe) on distress
    // or after a clean period. All with the lock held.
    friend class GovernorTestPeer;
    // Soft tier move to `tierIndex` (0..9; 9 means row 8); true when the tier changed. Inside a
    // decision step the grant goes into `decision`.
    bool applyRuntimeTierTransitionNonStructural(int tierIndex, const std::string& reason, ControllerDecision& decision);
    // The path is clean enough for the short upgrade window and a frame-rate uplift.
    bool strictCleanPathForFastUpgrade() const;
    // The last probe is trusted and measured enough for tier `tierIndex`.
    bool cleanUpgradeProbeSupportsTarget(int tierIndex) const;
    // Age of the last probe result, -1 when none.
    int64_t lastProbeAgeMs() const;
    struct UpgradeBlock {
        const char* reason = "";
        int targetIndex = -1;
        bool clean = false;
        int64_t cleanMs = 0;
        int64_t windowMs = 0;
        bool dwellOk = false;
        bool estimateBlock = false;
        double nextMinBps = 0.0;
        bool rttClean = false;
        bool inDistress = false;
        bool noProgress = false;
        bool storm = false;
        bool nackBurst = false;
        bool fastEscape = false;
    };
    // The throttled "GOVERNOR-UPGRADE-BLOCK" line: one per reason, target and flags per 5 s.
    void maybeLogGovernorUpgradeBlock(const UpgradeBlock& block, int64_t now);
    // The floor tier's heartbeat line and its forced re-probe; true when a re-probe was started,
    // leaving the probe state at `probeStateAfter`.
    bool runFloorHeartbeatAndReprobe(int64_t now, int32_t probeStateAfter);
    // applyToEncoder with the governor's permission; a captured grant goes into `decision`.
    void applyGovernorGrant(const std::string& reason, ControllerDecision& decision);
    // The governor step's stages, in the order it runs them; the rules they ask are the pure
    // functions of governor_rules.h.
    ViewerFreezeSnapshot ingestGovernorReport(const CongestionFeedback& feedback, int64_t now);
    GovernorDistressInputs governorDistressInputs(const ViewerFreezeSnapshot& freeze, int64_t now) const;
    void holdRecoveryForDistress(int64_t now);
    void logGovernorObservation(const ViewerFreezeSnapshot& freeze, const char* distress, bool inDistress, int64_t now);
    void reapplyChangedDeadlinePacing(ControllerDecision& decision);
    GovernorInputs gatherGovernorInputs(const ViewerFreezeSnapshot& freeze, const char* distress, int64_t now) const;
    static void logGovernorRttScore(const GovernorInputs& in, const GovernorScore& score);
    void actOnGovernorDowngrade(const GovernorInputs& in, const GovernorScore& score, const GovernorDowngradeDecision& d,
                                ControllerDecision& decision);
    void actOnGovernorUpgrade(const GovernorInputs& in, const GovernorScore& score, const GovernorUpgradeDecision& d,
                              ControllerDecision& decision);
    // The "FPS-UPLIFT-MISS" line; `tier` is the row the step started on.
    void noteFpsUpliftMiss(const QualityTier* tier, int32_t rtt, int64_t now);

    // Switches of the governor, read once per process (tests replace the copy). Whether tiers
    // move at all is the WAN switches' QUORVIN_RUNTIME_TIER_GOVERNOR.
    struct GovernorSwitches {
        bool fastCleanTierUpgrade = true;   // QUORVIN_FAST_CLEAN_TIER_UPGRADE
        bool cleanUpgradeFpsRebase = true;  // QUORVIN_CLEAN_UPGRADE_FPS_REBASE
    };
    static GovernorSwitches processGovernorSwitches();

    // What the governor remembers between reports. A structural tier choice (applyProfile)
    // starts it over, so every takeover after a reset or a path rebind begins clean.
    struct GovernorState {
        bool observed = false;
        bool lastDistress = false;
        bool lastSenderUnhealthy = false;
        uint32_t lastFreezeMask = 0;
        int64_t firstObservationMs = 0;
        int64_t lastMoveMs = 0;
        int64_t lastManagedTransitionMs = 0;  // any runtime tier move, the re-probe's included
        int64_t cleanSinceMs = 0;
        int64_t stormBypassMs = 0;
        int64_t fpsMissSinceMs = 0;
        int64_t fpsMissLogMs = 0;
        std::string blockKey;
        int64_t blockLogMs = 0;
        uint32_t blockLines = 0;
        const char* lastVerdict = "";  // what the last step decided, for status and tests
    };
    GovernorSwitches governorSwitches_ = processGovernorSwitches();
    GovernorState governor_;

    // The feedback step (lan_controller.cpp) and the rules it calls; all with the lock held.
    bool runFeedbackCommon(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void runLanController(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    // The LAN controller's steps, in the order it runs them.
    enum class LossBypass { NotNeeded, StormGuarded, Apply };
    static void offerReason(std::string& reason, const char* candidate);  // the first reason wins
    void noteDecodeBackpressure(const CongestionFeedback& feedback, int64_t now);
    LanSignalInputs gatherLanInputs(const CongestionFeedback& feedback) const;
    LossBypass decideLossBypass(const CongestionFeedback& feedback, int64_t now) const;
    LanTransition stepLanStateModel(LanStateMachine& sm, const LanSignals& sig, const CongestionFeedback& feedback,
                                    double effRttR, int64_t now, bool logThisStep);
    void writeLanState(const LanStateMachine& sm, const LanTransition& t, double effRttR, int64_t now);
    void updateHealthyTickEvidence(const CongestionFeedback& feedback, int64_t now);
    const char* applyLanRateRule(double effRttR, bool logThisStep);
    void cutForStressed(bool lanZeroLoss, double effRttR, bool logThisStep);
    void cutForCongested(bool lanZeroLoss, bool logThisStep);
    void holdPreProbeRate(bool logThisStep);
    void runLanFollowOnRules(const CongestionFeedback& feedback, int64_t now, bool logThisStep, std::string& reason);
    void logLanStatusLine(double startBitrate, const std::string& reason, double effRttR, int64_t now);
    void runSelfHealCheck(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void logSelfHealTimer(int64_t now) const;
    void runContentClassification(int64_t now, bool logThisStep, std::string& reason);
    void logContentDecision(const ContentDecision& d, int64_t now, bool logThisStep) const;
    void runDecodeQueueCap(int32_t depth, int64_t now);
    void runSlowEncoderCheck(bool logThisStep, std::string& reason);
    void runViewerBackpressure(const CongestionFeedback& feedback, int64_t now, std::string& reason);
    void runKeyframeSuccessCheck(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    void openSelfHealEpisode(const char* reason, int64_t now);
    void resetSelfHealEvidence(const char* reason, int64_t now);
    double effectiveRttRatio() const;
    bool checkNetworkTypeChange();
    void sendIdr(const std::string& reason);
    bool shouldFireSelfHeal(int64_t now, const CongestionFeedback& feedback, bool logThisStep);
    void updateAdaptiveFec();
    void shouldStartIntrusiveProbeShadow(int64_t now);
    void computePassiveEstimateShadow(int64_t now);

    // ---- State ----
    // Grouped by concern. The groups up to `passive_` describe one stream: reset() puts each back
    // to its defaults, so a default here is what a new stream starts with. The groups after them
    // live for the whole session and survive reset().

    // The tier in force and the probe result it was chosen from.
    struct ProfileState {
        const QualityTier* tier = nullptr;
        int index = -1;
        std::string name;
        int64_t appliedMs = 0;  // when the tier was last made current
        double probedBps = 0.0;
        double probeConfidence = 0.0;
        double probeSustainedBps = 0.0;
        double probeBurstBps = 0.0;
        int32_t probeRttMs = 0;
        bool postSelectionSettle = true;
        int64_t postSelectionSettleStartMs = 0;
    };

    // The rates the controller grants: bitrate with its bounds, the two frame-rate caps, FEC and
    // the congestion ceiling.
    struct RateState {
        double bitrate = 0.0;     // reset() starts it at the first tier's rate
        double minBitrate = 0.0;  // ... and the configured initial bounds
        double maxBitrate = 0.0;
        int32_t congestionFpsCap = 30;
        int32_t encodeFpsCap = 30;
        int32_t fecPercent = 15;
        int64_t fecLowerHoldUntilMs = 0;
        double ceiling = 0.0;  // the congestion cap of the grant; a structural tier choice clears it
    };

    // The LAN controller's state model and the memories of its signal rules.
    struct LanStepState {
        int32_t netState = HEALTHY;
        int32_t healthyStreak = 0;
        int32_t stressStreak = 0;
        int32_t congestionStreak = 0;
        int32_t stressedCutCount = 0;
        LanSignalMemory signalMemory;
        bool netChanged = false;
        int64_t netChangedMs = 0;
    };

    // What the reports and RTT echoes say about the link.
    struct LinkState {
        double rttTrend = 0.0;
        double rttBase = 0.0;
        double rttRatio = 1.0;
        double owdTrend = 0.0;
        bool owdValid = false;
        std::deque<RttSample> rttSamples;
        std::deque<double> rttHistory;
        int32_t rttEstimateMs = 80;  // reset() starts it at the configured initial RTT
        std::deque<FeedbackEntry> feedbackHistory;
        double loss1s = 0.0;
        double loss5s = 0.0;
        double lateAverage = 0.0;
        double jitterBaseline = 0.0;
        int32_t jitterSamples = 0;
    };

    // The controller's own keyframes: the one in flight, the deferred one, zero-frame periods.
    struct KeyframeState {
        int32_t failCount = 0;
        int32_t framesOkAtSend = 0;
        int64_t sentMs = 0;
        int64_t lastConfirmedMs = 0;
        bool pending = false;
        int64_t pendingDueMs = 0;
        std::string pendingReason = "quality-refresh";
        int32_t stepKind = 0;  // what raised this step's keyframe, 0 = none yet
        int32_t zeroFrameCount = 0;
    };

    // Self-heal: its evidence, episode, suppression and the gate the last check stopped at.
    struct SelfHealState {
        int64_t lastFiredMs = 0;
        int64_t correlatedEvidenceMs = 0;
        int64_t lastViewerRecoverySignalMs = 0;
        int64_t zeroFrameEvidenceMs = 0;
        int64_t episodeStartMs = 0;
        int64_t episodeEndMs = 0;
        int64_t suppressUntilMs = 0;
        std::string suppressReason;
        bool suppressedThisStep = false;
        int64_t evidenceMs = 0;
        std::string evidenceReason;
        const char* lastGate = "";
        int64_t lastGateRemainingMs = 0;
    };

    // Windows in which the link shows a probe's or a repair's burst rather than new congestion.
    struct QuietWindows {
        int64_t postProbeUntilMs = 0;
        int64_t recoveryCooldownUntilMs = 0;
        int64_t stormGuardUntilMs = 0;
    };

    // The viewer's decode queue and frame drops, and the queue-backlog cap.
    struct ViewerQueueState {
        int64_t lastFrameDropMs = 0;
        int32_t lastDepth = 0;
        int64_t capClearSinceMs = 0;
        int64_t capActiveSinceMs = 0;
        int64_t capHoldUntilMs = 0;
        int32_t capFps = 0;
        int64_t capLastLogMs = 0;
    };

    // Content classification: its memory (mode and timers) and the dirty statistics it reads.
    struct ContentState : ContentMemory {
        double dirtyAverage = 0.5;
        double lastDirtyFraction = 0.0;
        std::deque<double> dirtyHistory;
    };

    // The WAN tier's evaluation: samples, grace, the floor tier's re-probes, frame-rate buckets.
    struct WanState {
        bool tierActive = false;
        int32_t samples = 0;
        int64_t graceUntilMs = 0;
        int64_t stableSinceMs = 0;
        int64_t floorEntryMs = 0;
        int64_t floorReprobeMs = 0;
        int32_t floorReprobeCount = 0;
        bool reprobeActive = false;
        int64_t floorHeartbeatMs = 0;
        int32_t fpsBucket = 0;
        int32_t fpsBucketCandidate = 0;
        int64_t fpsBucketCandidateMs = 0;
        int32_t rttFpsFloor = 0;
    };

    // What a decision step captured instead of calling out: its apply and keyframe, and the grant
    // in force before it (restored when a probe takes the step over).
    struct StepCapture {
        bool applyCaptured = false;
        std::string applyCapturedReason;
        bool idrCaptured = false;
        std::string idrCapturedReason;
        bool hasPendingApply = false;
        EncoderOutput grant;
        std::string applyReason;
        bool snapshotTaken = false;
        EncoderOutput lastAppliedSnapshot;
        int64_t recoveryCooldownSnapshot = 0;
    };

    // The last grant handed out, its budget and the deadline-pacing state put into every grant.
    struct GrantState {
        EncoderOutput lastApplied;
        LiveBudget lastBudget;
        bool deadlineEnabled = false;
        uint32_t deadlineRatio = 0;
        uint32_t deadlineClass = 0;
    };

    // The startup sequence (session-long).
    struct StartupState {
        int32_t state = kStartupProbeRunning;
        int64_t deadlineMs = 0;
        std::string settleCause;
        bool idrFired = false;
    };

    // The probe cadence shadow and the passive estimate it reads (session-long).
    struct CadenceState {
        int32_t backoffLevel = 0;
        int64_t backoffMs = 0;
        int64_t nextDueMs = 0;
        int32_t trigger = 0;
        bool wantsProbe = false;
        bool deferred = false;
        std::string deferReason;
        double estimateBps = 0.0;
        double estimateConfidence = 0.0;
        ProbeNeed probeNeed = ProbeNeed::None;
    };

    // Probe activity written by the probe stage and read by the feedback step (session-long).
    struct ProbeActivity {
        bool requested = false;
        bool sending = false;
        double lastResultBps = 0.0;
        int64_t lastResultMs = 0;
        int64_t lastStartMs = 0;
        ProbeAccuracyRecord accuracy;
    };

    // Sender evidence and local presentation pressure (session-long).
    struct SenderEvidence {
        double sentRateBps = 0.0;
        bool unhealthy = false;
        int32_t queueDepth = 0;
        int32_t queueAgeMs = 0;
        double slowSendAvgUs = 0.0;
        uint32_t writeBlockedStreak = 0;
        int64_t localPressureBlockUntilMs = 0;
        std::string localPressureBlockReason;
    };

    // The keyframe-recovery hold with its distress overrides (session-long).
    struct RecoveryHoldState {
        int64_t holdUntilMs = 0;
        int64_t holdStartMs = 0;
        int32_t holdOverrides = 0;
        int64_t lastDistressOverrideMs = 0;
        std::deque<int64_t> distressTimes;
    };

    // The viewer freeze mask; guarded by freezeMutex_, not the controller lock.
    struct ViewerFreezeState {
        uint32_t mask = 0;
        std::string source;
        std::string cause;
        int64_t enterMs = 0;
        int64_t exitMs = 0;
        int32_t lastDisplay = 0;
        std::array<int64_t, 32> bitEnterMs{};  // per bit, for the lapse
    };

    // Callbacks.
    ApplyCallback applyCb_;
    KeyframeCallback keyframeCb_;
    RateControlCallback rateControlCb_;
    ProfileCallback profileCb_;
    StartupNoticeCallback startupNoticeCb_;

    CongestionSwitches switches_;
    RecoverySwitches recoverySwitches_ = recoverySwitches();
    viewer_presentation::PresentationSwitches presentationSwitches_ = viewer_presentation::presentationSwitches();
    std::string sessionId_;

    // Per stream (reset() clears these).
    ProfileState profile_;
    RateState rate_;
    LanStepState lan_;
    LinkState link_;
    KeyframeState idr_;
    SelfHealState selfHeal_;
    QuietWindows quiet_;
    ViewerQueueState queue_;
    ContentState content_;
    WanState wan_;
    StepCapture capture_;
    GrantState grant_;
    PassiveEstimateState passive_;
    std::atomic<int32_t> probeState_{kProbeStatePending};

    // Per session (reset() keeps these).
    StartupState startup_;
    PathFamily pathFamily_ = PathFamily::Unset;
    CadenceState cadence_;
    ProbeActivity probe_;
    SenderEvidence sender_;
    SenderGovernorState senderGovernor_;
    NackBurstWindow nackWindow_;
    RecoveryHoldState recovery_;
    int64_t lastUserInputMs_ = 0;
    DdaStats ddaStats_;
    bool ddaStatsValid_ = false;

    // The decision step's own bookkeeping (reset() keeps these; reset() refreshes a running
    // pipeline grace instead of clearing it).
    bool stepRunning_ = false;
    bool governorApplyAllowed_ = false;
    uint64_t stepCounter_ = 0;
    int64_t statusLineMs_ = 0;
    int64_t pipelineResetUntilMs_ = 0;

    // Viewer freeze mask (its own plain mutex).
    mutable std::mutex freezeMutex_;
    ViewerFreezeState freeze_;
    // Test-only seam: replaces the feedback step inside handleFeedbackAndBuildDecision.
    std::function<void(const CongestionFeedback&)> feedbackStepForTest_;

    // The controller lock and the callbacks waiting for its outermost release.
    static constexpr size_t kMaxStartupNotices = 4;
    mutable std::recursive_mutex mutex_;
    mutable int lockDepth_ = 0;
    mutable std::vector<std::function<void()>> pendingCalls_;
    mutable std::deque<std::pair<int32_t, std::string>> startupNotices_;  // at most kMaxStartupNotices

    // ---- WAN tier path, probe and RTT results (wan_feedback.cpp, probe_results.cpp) ----
    friend class WanPathTestPeer;

    // The WAN evaluation beyond WanState: the window's two samples, its clocks and the content
    // and status bookkeeping. Means nothing without a tier, so it is cleared whenever none is
    // current (syncWanStreamState), which also covers reset().
    struct WanPathState {
        std::array<WanSample, 2> samples{};  // congestion/wan_rules.h
        int64_t lastEvalMs = 0;
        int64_t lastTierChangeMs = 0;
        int64_t lastReprobeMs = 0;
        int64_t realActiveMs = 0;
        int64_t statusLineMs = 0;
        int32_t reprobeUpgradeStreak = 0;
    };
    // The deadline-pacing decision's memory; the decision itself lives in grant_.
    struct DeadlinePacingMemory {
        std::string reason;
        int64_t sessionStartMs = 0;
        int64_t cleanSinceMs = 0;
        int64_t softSinceMs = 0;
        int64_t lastChangeMs = 0;
        int64_t lastLogMs = 0;
    };
    // The last probe result beyond ProfileState, the echo bookkeeping and the start-up keyframe
    // a probe answer armed.
    struct ProbeResultState {
        double designedSustainedBps = 0.0;
        bool designCapped = false;
        int64_t resultMs = 0;
        int32_t echoes = 0;
        double owdBaseMs = 0.0;
        double owdDeltaMs = 0.0;
        bool startupIdrArmed = false;
    };

    WanSwitches wanSwitches_ = wanSwitches();
    WanPathState wanPath_;
    DeadlinePacingMemory pacing_;
    ProbeResultState probeResult_;

    // All with the lock held.
    void syncWanStreamState();
    void wanChangeTier(int step, int64_t now, const char* reason);
    void wanUpdateContentAndIdr(const CongestionFeedback& feedback, int64_t now, bool logThisStep);
    bool maybeCommitWanFpsBucket(int64_t now, bool logThisStep);
    int32_t computeWanFpsBucketCandidate(int64_t now, bool logThisStep);
    bool wanScreenActive(int64_t now) const;
    void emitDeadlinePacingLog(int64_t now, bool force);
    void computeProbeResultCommon(int32_t received, int32_t expected, double sustainedBps, double designedBps,
                                  double burstBps);
    void handleProbeResponse(double burstBps, double sustainedBps, int32_t received, int32_t expected,
                             double designedBps);
    void wanHandleReprobeResult(int suggestion);
    bool reprobeDistressEvidenceAvailable() const;
    void runStartupKeyframeDecision(const char* source, bool normalAnswer);
};

}  // namespace quorvin
