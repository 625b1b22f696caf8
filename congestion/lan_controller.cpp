// The controller step for one viewer report until the fixed-quality governor takes over: the
// common part (pending keyframe, pipeline grace, intake, zero frames, self-heal evidence) and
// the pre-tier LAN controller with its state model, rate cuts, frame-rate caps, FEC and keyframe
// checks. Also the controller's own keyframe request, the soft tier change, the network-type
// change test and the viewer-recovery signal.
#include "congestion/congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/logger.h"
#include "congestion/feedback_report.h"
#include "platform/clock.h"

namespace quorvin {

namespace {

// Fresh evidence keeps a self-heal episode open this long; a repair keyframe needs an open one.
constexpr int64_t kSelfHealEpisodeTtlMs = 4000;
// After a viewer-reported recovery the link shows the repair burst; loss in it is not new loss.
constexpr int64_t kStormGuardQuietMs = 2000;
constexpr int64_t kViewerRecoveryWindowMs = 2000;
// A storm-guard sample this small cannot tell a recovery burst's loss from real loss.
constexpr int32_t kStormGuardMaxPackets = 79;
constexpr double kStormGuardMaxLoss5s = 0.01;
// More frames than this waiting in the viewer's decode queue is back-pressure from the viewer.
constexpr int32_t kDecodeBackpressureDepth = 2;
// Before any probe the link is unknown: stay at a rate any LAN or decent WAN carries.
constexpr double kPreProbeCapBps = 1500000.0;
// Without a tier the frame rate aims at this.
constexpr int32_t kNoTierTargetFps = 30;
// Input this recent means someone is watching and working: the content counts as active.
constexpr int64_t kUserInputActiveMs = 2000;
// A capture this dirty is real motion at once, not a cursor blink.
constexpr double kInstantActiveDirty = 0.05;
constexpr int32_t kSuspectFps = 15;
// Slow encoder: each step gives back this many frames per second until the encoder keeps up.
constexpr int32_t kSlowEncoderFpsStep = 5;
constexpr double kDefaultFrameIntervalMs = 16.7;
// Network-type change: one change per this period; samples arrive at about 18 per second.
constexpr int64_t kNetChangeHoldMs = 5000;
constexpr double kRttSampleIntervalMs = 55.0;
constexpr size_t kNetChangeMinHistory = 10;
constexpr size_t kNetChangeMinWindow = 5;
constexpr int32_t kRttSamplesPerSecond = 18;
// Viewer decode-queue cap: depths, the time a backlog must persist, the caps and their holds.
constexpr int32_t kQueueCapDepth = 3;
constexpr int32_t kQueueCapDeepDepth = 8;
constexpr int64_t kQueueCapOverMs = 199;
constexpr int32_t kQueueCapFps = 50;
constexpr int32_t kQueueCapDeepFps = 45;
constexpr int64_t kQueueCapHoldMs = 1000;
constexpr int64_t kQueueCapDeepHoldMs = 1500;
constexpr int64_t kQueueCapClearMs = 999;
constexpr int64_t kQueueCapLogIntervalMs = 5000;

double mbps(double bps) { return bps / 1e6; }
bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }
long long ageOrNone(int64_t stamp, int64_t now) { return stamp != 0 ? static_cast<long long>(now - stamp) : -1; }

}  // namespace

// ---- The step ----

void CongestionController::handleFeedback(const CongestionFeedback& fb) {
    Lock lk(*this);
    const int64_t now = nowMs();
    if (wanTierActive_ && tierIndex_ == AdaptiveStreamingConfig::kFloorTierIndex) runFloorHeartbeat(now);

    if (stepCounter_ == 0) {
        CLog("v4.2 controller active: br=%.1fMbps [%.1f-%.1f] state=%s fec=%d%% profile=%s [FIXED-QUALITY start — "
             "unified P-tier ladder, observation-only governor]",
             mbps(currentBitrate_), mbps(minBitrate_), mbps(maxBitrate_), networkStateName(netState_),
             currentFecPercent_, tierName_.empty() ? "none" : tierName_.c_str());
    }
    ++stepCounter_;
    const bool logThisStep = stepCounter_ % 10 == 0;
    lastSelfHealGate_ = "";
    lastSelfHealGateRemainingMs_ = 0;

    if (pendingIdr_ && now >= pendingIdrDueMs_) {
        if (now < postProbeQuietUntilMs_) {
            pendingIdrDueMs_ = postProbeQuietUntilMs_;
        } else {
            pendingIdr_ = false;
            if (stepIdrKind_ == 0) {
                stepIdrKind_ = contains(pendingIdrReason_, "startup-initial") ? 7
                    : (contains(pendingIdrReason_, "structural") || contains(pendingIdrReason_, "reprobe")) ? 6
                                                                                                            : 4;
            }
            sendIdr(pendingIdrReason_);
        }
    }
    selfHealSuppressedThisStep_ = false;

    if (!runFeedbackCommon(fb, now, logThisStep)) return;

    if (wanTierActive_) {
        handleFeedbackWan(fb, effectiveRttRatio(), now, logThisStep);
        if (logThisStep) logSelfHealTimer(now);
        runSelfHealCheck(fb, now, logThisStep);
        return;
    }
    if (checkNetworkTypeChange()) {
        applyToEncoder("NET_TYPE_CHANGE");
        return;
    }
    runLanController(fb, now, logThisStep);
}

bool CongestionController::runFeedbackCommon(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const StreamConfig& c = cfg();
    const int64_t total = static_cast<int64_t>(fb.fecFails) + fb.fecRecovers + fb.framesOK;

    if (pipelineResetUntilMs_ != 0 && pipelineResetUntilMs_ > now) {
        const long long remaining = static_cast<long long>(pipelineResetUntilMs_ - now);
        if (total > 0) {
            // The old stream's last reports describe frames the new pipeline never sent.
            feedbackHistory_.clear();
            loss1s_ = loss5s_ = 0.0;
            CLog("Pipeline reset grace: ignoring feedback (total=%lld fails=%d recovers=%d ok=%d remaining=%lldms)",
                 static_cast<long long>(total), fb.fecFails, fb.fecRecovers, fb.framesOK, remaining);
        } else {
            CLog("Pipeline reset grace: zero-frame (remaining=%lldms)", remaining);
        }
        return false;
    }

    if (total == 0) {
        if (wanTierActive_) {
            // A new tier restarts the encoder; a silent report right after it is expected.
            const char* excuse = nullptr;
            int64_t until = 0;
            if (now < wanGraceUntilMs_) {
                excuse = "wan-grace";
                until = wanGraceUntilMs_;
            } else if (now < recoveryApplyCooldownUntilMs_) {
                excuse = "recent-recovery";
                until = recoveryApplyCooldownUntilMs_;
            } else if (now - tierAppliedMs_ < c.stream.contentGraceMs) {
                excuse = "content-reinit";
                until = tierAppliedMs_ + c.stream.contentGraceMs;
            }
            if (excuse != nullptr) {
                zeroFrameCount_ = 0;
                if (logThisStep) {
                    CLog("ZERO-FRAMES-GUARD reason=%s remaining=%lldms", excuse, static_cast<long long>(until - now));
                }
                return false;
            }
        }
        ++zeroFrameCount_;
        zeroFrameEvidenceMs_ = now;
        openSelfHealEpisode("zero-frames", now);
        CLog("SELF-HEAL-EVIDENCE add reason=zero-frames");
        if (zeroFrameCount_ >= c.zeroFrameIdrPeriods && now >= recoveryApplyCooldownUntilMs_ && stepIdrKind_ == 0) {
            stepIdrKind_ = 2;
            sendIdr("zero-frames");
        }
        if (zeroFrameCount_ >= c.zeroFrameResetPeriods) {
            CLog("Zero frames #%d — sending IDR", zeroFrameCount_);
            zeroFrameCount_ = 0;
        }
        return false;
    }

    if (zeroFrameCount_ > 0) {
        CLog("Frames recovered after %d zero periods", zeroFrameCount_);
        zeroFrameCount_ = 0;
    }
    ingestFeedbackCommon(fb, now);
    if (logThisStep) {
        CLog("DIAG feedback: fails=%d recovers=%d ok=%d total=%lld jitter=%.1f lateP=%d/%d drops=%d | loss1s=%.3f "
             "loss5s=%.3f histSize=%d",
             fb.fecFails, fb.fecRecovers, fb.framesOK, static_cast<long long>(total), fb.jitter, fb.latePackets,
             fb.totalPackets, fb.frameDrops, loss1s_, loss5s_, static_cast<int>(feedbackHistory_.size()));
    }

    if (fb.frameDrops > 0) {
        correlatedEvidenceMs_ = now;
        openSelfHealEpisode("frameDrops", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "frameDrops");
    }
    if (wanTierActive_ && fb.decodeQueueDepth > kDecodeBackpressureDepth) {
        correlatedEvidenceMs_ = now;
        openSelfHealEpisode("decode-backpressure", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "decode-backpressure");
    }
    return true;
}

// ---- The LAN controller ----

void CongestionController::runLanController(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const StreamConfig& c = cfg();
    const AdaptiveStreamingConfig& s = c.stream;

    if (fb.decodeQueueDepth > kDecodeBackpressureDepth) {
        correlatedEvidenceMs_ = now;
        openSelfHealEpisode("decode-backpressure", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "decode-backpressure");
    }

    const double startBitrate = currentBitrate_;
    std::string reason;
    auto setReason = [&reason](const char* r) {
        if (reason.empty() && r != nullptr) reason = r;
    };

    LanSignalInputs in;
    in.effRttRatio = effectiveRttRatio();
    in.rttTrendMs = rttTrend_;
    in.rttBaseMs = rttBase_;
    in.loss1s = loss1s_;
    in.loss5s = loss5s_;
    in.lateAverage = lateAverage_;
    in.senderQueueAgeMs = senderQueueAgeMs_;
    in.senderUnhealthy = senderUnhealthy_;
    in.utilisation = maxBitrate_ > 0.0 ? sentRateBps_ / maxBitrate_ : 0.0;
    in.owdValid = owdValid_;
    in.owdTrendMs = owdTrend_;
    in.jitterMs = fb.jitter;
    in.jitterBaselineMs = jitterBaseline_;
    in.rttV2 = switches_.lanRttV2;
    const double effRttR = in.effRttRatio;
    const LanSignals sig = computeLanSignals(in, lanSignalMemory_, s);

    const bool recoveryWindow = now < stormGuardUntilMs_ || now < recoveryApplyCooldownUntilMs_ ||
                                (lastViewerRecoverySignalMs_ != 0 && now - lastViewerRecoverySignalMs_ < kViewerRecoveryWindowMs);
    const bool quiet = now < postProbeQuietUntilMs_;

    LanStateMachine sm{netState_, healthyStreak_, stressStreak_, congestionStreak_, stressedCutCount_};
    LanTransition t;
    bool bypassed = false;
    if (loss1s_ > s.lossBypassThreshold) {
        const bool stormGuard = switches_.recoveryStormGuard && fb.totalPackets >= 1 &&
                                fb.totalPackets <= kStormGuardMaxPackets && (quiet || recoveryWindow) &&
                                loss5s_ < kStormGuardMaxLoss5s;
        if (stormGuard) {
            const int64_t quietEnd = std::max({postProbeQuietUntilMs_, stormGuardUntilMs_, recoveryApplyCooldownUntilMs_});
            CLog("RECOVERY-STORM-GUARD suppress-loss-bypass samplePkts=%d loss1s=%.3f loss5s=%.3f quietLeftMs=%lld",
                 fb.totalPackets, loss1s_, loss5s_, static_cast<long long>(std::max<int64_t>(quietEnd - now, 0)));
        } else {
            bypassed = true;
            t = applyLossBypass(sm);
            if (logThisStep) {
                CLog("DIAG SM: CONGESTION_BYPASS lossRate=%.3f > threshold=%.3f", loss1s_, s.lossBypassThreshold);
            }
        }
    }
    if (logThisStep) {
        CLog("DIAG SM: state=%s effRttR=%.3f rttInc=%.1fms rttAboveMin=%d | congSig=%d stressSig=%d healthySig=%d "
             "jitterHigh=%d owdStress=%d owdHealthy=%d | streaks H=%d S=%d C=%d | rttTrend=%.1f baseline=%.1f "
             "loss=%.3f jitter=%.1f jitterThr=%.1f owdTrend=%.1f",
             networkStateName(sm.state), effRttR, sig.rttIncMs, sig.rttAboveMin, sig.congestion, sig.stress,
             sig.healthy, sig.jitterRise, sig.owdStress, sig.owdHealthy, sm.healthyStreak, sm.stressStreak,
             sm.congestionStreak, rttTrend_, rttBase_, loss1s_, fb.jitter, sig.jitterThreshold, owdTrend_);
    }
    if (!bypassed) t = stepLanStateMachine(sm, sig, loss1s_, s);
    setReason(t.reason);
    netState_ = sm.state;
    healthyStreak_ = sm.healthyStreak;
    stressStreak_ = sm.stressStreak;
    congestionStreak_ = sm.congestionStreak;
    stressedCutCount_ = sm.cutCount;
    if (t.enteredStressed && congestionCeiling_ <= 0.0) {
        congestionCeiling_ = c.congestionCeilingFactor * currentBitrate_;
        CLog("Congestion ceiling set: %.1fMbps (from %.1fMbps)", mbps(congestionCeiling_), mbps(currentBitrate_));
    }
    if (t.changed) {
        CLog("SM: %s → %s reason=%s effRttR=%.2f loss=%.1f%% fec=%d%%", networkStateName(t.from),
             networkStateName(t.to), t.reason ? t.reason : "", effRttR, loss1s_ * 100.0, currentFecPercent_);
        if (netState_ != HEALTHY) resetSelfHealEvidence("left-HEALTHY", now);
    }

    if (fb.frameDrops > 0) {
        resetSelfHealEvidence("frameDrops", now);
    } else if (selfHealEvidenceMs_ == 0 && netState_ == HEALTHY && !(pipelineResetUntilMs_ > now)) {
        selfHealEvidenceMs_ = now;
        selfHealEvidenceReason_ = "clean-healthy-tick";
        CLog("SELF-HEAL-EVIDENCE seed reason=clean-healthy-tick");
    }

    const bool lanZeroLoss = rttEstimateMs_ < c.lanRttThresholdMs && loss1s_ == 0.0 && loss5s_ == 0.0;
    if (logThisStep) {
        CLog("DIAG BR: state=%s isLanZeroLoss=%d (rtt=%d<%d loss=%.3f loss5s=%.3f) br=%.1fMbps [%.1f-%.1f] "
             "fpsCap=%d/%d content=%d",
             networkStateName(netState_), lanZeroLoss, rttEstimateMs_, c.lanRttThresholdMs, loss1s_, loss5s_,
             mbps(currentBitrate_), mbps(minBitrate_), mbps(maxBitrate_), congestionFpsCap_, encodeFpsCap_,
             contentMode_);
    }

    switch (netState_) {
    case STRESSED: {
        const bool rttRecovered = effRttR < s.healthyRttRatio && loss1s_ < s.healthyLossThreshold;
        if (lanZeroLoss) {
            CLog("DIAG BR: STRESSED but isLanZeroLoss=true — NO CUT");
        } else if (stressedCutCount_ <= 4 && !rttRecovered) {
            const double before = currentBitrate_;
            currentBitrate_ = std::max(currentBitrate_ * s.stressedCutFactor, minBitrate_);
            ++stressedCutCount_;
            if (logThisStep) {
                CLog("DIAG BR: STRESSED cut %.1fMbps → %.1fMbps (mult=%.2f cut#%d)", mbps(before), mbps(currentBitrate_),
                     s.stressedCutFactor, stressedCutCount_);
            }
        } else if (logThisStep) {
            CLog("DIAG BR: STRESSED drain-hold — no cut (reason=%s effRttR=%.2f thr=%.2f streak=%d/%d cuts=%d)",
                 stressedCutCount_ > 4 ? "maxCuts" : "rttRecovered", effRttR, s.healthyRttRatio, healthyStreak_,
                 s.stressedToHealthyCycles, stressedCutCount_);
        }
        setReason("CONGESTION_RTT");
        break;
    }
    case CONGESTED: {
        if (lanZeroLoss) {
            CLog("DIAG BR: CONGESTED but isLanZeroLoss=true — NO CUT");
        } else {
            const double before = currentBitrate_;
            currentBitrate_ = std::max(currentBitrate_ * s.congestedCutFactor, minBitrate_);
            if (logThisStep) {
                CLog("DIAG BR: CONGESTED cut %.1fMbps → %.1fMbps (mult=%.2f)", mbps(before), mbps(currentBitrate_),
                     s.congestedCutFactor);
            }
        }
        int32_t step = 0;
        if (contentMode_ == 2 || contentMode_ == 3) {
            step = s.activeFpsStep;
        } else if (contentMode_ == 0) {
            step = s.idleFpsStep;
        }
        congestionFpsCap_ = std::max(congestionFpsCap_ - step, std::min(c.minFps, congestionFpsCap_));
        setReason("CONGESTION_RTT");
        break;
    }
    default: {
        congestionFpsCap_ = kNoTierTargetFps;
        if (currentBitrate_ > kPreProbeCapBps) {
            CLog("Pre-probe cap: %.1fMbps → %.1fMbps", mbps(currentBitrate_), mbps(kPreProbeCapBps));
            currentBitrate_ = kPreProbeCapBps;
        }
        if (logThisStep) {
            CLog("PRE_PROBE apply: profile=null congestionFpsCap=%d encodeFpsCap=%d finalFps=%d br=%.1fMbps",
                 congestionFpsCap_, encodeFpsCap_, std::min(congestionFpsCap_, encodeFpsCap_), mbps(currentBitrate_));
        }
        setReason("RECOVERY_INCREASE");
        break;
    }
    }

    runContentClassification(now, logThisStep, reason);
    runDecodeQueueCap(fb.decodeQueueDepth, now);
    runSlowEncoderCheck(logThisStep, reason);
    runViewerBackpressure(fb, now, reason);
    updateAdaptiveFec();
    runKeyframeSuccessCheck(fb, now, logThisStep);
    computePassiveEstimateShadow(now);
    shouldStartIntrusiveProbeShadow(now);

    if (logThisStep) logSelfHealTimer(now);
    if (contentMode_ != 1) runSelfHealCheck(fb, now, logThisStep);
    applyToEncoder(reason);

    if (std::fabs(currentBitrate_ - startBitrate) > c.statusBitrateDeltaBps || now - statusLineMs_ > c.statusIntervalMs) {
        CLog("%s br=%.1fMbps fps=%d %s loss=%.1f%% rttR=%.2f rtt=%dms fec=%d%% %s", networkStateName(netState_),
             mbps(currentBitrate_), std::min(congestionFpsCap_, encodeFpsCap_), reason.c_str(), loss1s_ * 100.0, effRttR,
             rttEstimateMs_, currentFecPercent_, tierName_.empty() ? "none" : tierName_.c_str());
        statusLineMs_ = now;
    }
}

// ---- Self-heal ----

void CongestionController::openSelfHealEpisode(const char* reason, int64_t now) {
    if (selfHealEpisodeEndMs_ < now) {
        selfHealEpisodeStartMs_ = now;
        CLog("SELF-HEAL-EPISODE open reason=%s ttl=%lldms", reason, static_cast<long long>(kSelfHealEpisodeTtlMs));
    } else {
        CLog("SELF-HEAL-EPISODE extend reason=%s ttl=%lldms", reason, static_cast<long long>(kSelfHealEpisodeTtlMs));
    }
    selfHealEpisodeEndMs_ = now + kSelfHealEpisodeTtlMs;
}

void CongestionController::resetSelfHealEvidence(const char* reason, int64_t now) {
    if (selfHealEvidenceMs_ != 0) {
        CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", reason, networkStateName(netState_),
             static_cast<long long>((now - selfHealEvidenceMs_) / 1000));
    }
    selfHealEvidenceMs_ = 0;
    selfHealEvidenceReason_ = reason;
}

void CongestionController::logSelfHealTimer(int64_t now) const {
    const bool active = selfHealEpisodeEndMs_ >= now;
    CLog("SELF-HEAL-TIMER sinceLast=%llds episode=%s age=%lldms remain=%lldms suppress=%lldms "
         "ev=[corr=%lldms vrec=%lldms zf=%lldms]",
         lastSelfHealMs_ != 0 ? static_cast<long long>((now - lastSelfHealMs_) / 1000) : 0LL, active ? "ACTIVE" : "none",
         active ? static_cast<long long>(now - selfHealEpisodeStartMs_) : -1LL,
         active ? static_cast<long long>(selfHealEpisodeEndMs_ - now) : 0LL,
         static_cast<long long>(std::max<int64_t>(selfHealSuppressUntilMs_ - now, 0)), ageOrNone(correlatedEvidenceMs_, now),
         ageOrNone(lastViewerRecoverySignalMs_, now), ageOrNone(zeroFrameEvidenceMs_, now));
}

void CongestionController::runSelfHealCheck(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    if (!shouldFireSelfHeal(now, fb, logThisStep)) return;
    if (stepIdrKind_ == 0) stepIdrKind_ = 1;
    sendIdr("self-heal");
}

void CongestionController::noteViewerRecoverySignal(const std::string& reason) {
    Lock lk(*this);
    if (!switches_.recoveryStormGuard) return;
    const int64_t now = nowMs();
    lastViewerRecoverySignalMs_ = now;
    stormGuardUntilMs_ = std::max(stormGuardUntilMs_, now + kStormGuardQuietMs);
    CLog("RECOVERY-STORM-GUARD arm reason=%s quietMs=%lld", reason.empty() ? "?" : reason.c_str(),
         static_cast<long long>(kStormGuardQuietMs));
}

// ---- Content, queue, encoder and viewer rules ----

void CongestionController::runContentClassification(int64_t now, bool logThisStep, std::string& reason) {
    const AdaptiveStreamingConfig& s = table();
    auto setReason = [&reason](const char* r) {
        if (reason.empty()) reason = r;
    };
    const int32_t target = kNoTierTargetFps;

    if (!switches_.contentFpsPolicy) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            Logger::log(1, "CongCtrl", "CONGCTRL-CONTENT-FPS policy=0 legacyContentLadder=disabled");
        });
        contentMode_ = 0;
        staticSinceMs_ = 0;
        fpsRampTimerMs_ = 0;
        suspectSinceMs_ = 0;
        suspectTicks_ = 0;
        encodeFpsCap_ = std::max(encodeFpsCap_, target);
        return;
    }

    const bool farLink = rttEstimateMs_ >= cfg().lanRttThresholdMs;
    if (contentStartMs_ == 0) {
        contentStartMs_ = now;
        CLog("Content-aware init: grace=%dms starts now", s.contentGraceMs);
    }
    if (now - contentStartMs_ < s.contentGraceMs) {
        if (logThisStep) {
            CLog("DIAG content: grace active (%lldms / %dms) — STATIC detection suppressed",
                 static_cast<long long>(now - contentStartMs_), s.contentGraceMs);
        }
        return;
    }

    const bool userInput = lastUserInputMs_ != 0 && now - lastUserInputMs_ < kUserInputActiveMs;
    const bool emaActive = dirtyAverage_ >= s.activeDirtyThreshold;
    const bool fracActive = lastDirtyFraction_ >= s.activeDirtyThreshold;
    const bool active = emaActive || fracActive || userInput;
    if (logThisStep) {
        CLog("DIAG content: mode=%d dirtyEma=%.4f dirtyFrac=%.4f threshold=%.4f | emaAct=%d fracAct=%d cursor=%d "
             "userInput=%d → isActive=%d | staticSince=%lldms encodeFps=%d fpsRampTimer=%lld",
             contentMode_, dirtyAverage_, lastDirtyFraction_, s.activeDirtyThreshold, emaActive, fracActive, 0,
             userInput, active, static_cast<long long>(staticSinceMs_ != 0 ? now - staticSinceMs_ : 0), encodeFpsCap_,
             static_cast<long long>(fpsRampTimerMs_));
    }

    auto activate = [&] {
        if (farLink) {
            // A far link cannot take the full rate at once: ramp up from a modest start.
            encodeFpsCap_ = s.wanActiveStartFps;
            fpsRampTimerMs_ = now;
        } else {
            encodeFpsCap_ = target;
            fpsRampTimerMs_ = 0;
            idrFailCount_ = 0;
            netState_ = HEALTHY;
            healthyStreak_ = stressStreak_ = congestionStreak_ = 0;
        }
    };

    if (active) {
        staticSinceMs_ = 0;
        if (contentMode_ == 2) {
            const int32_t ticksBefore = suspectTicks_++;
            const bool highFrac = lastDirtyFraction_ >= kInstantActiveDirty;
            const bool promote = ticksBefore > 1 || userInput || highFrac;
            CLog("DIAG content: SUSPECT tick=%d highFrac=%d sustained=%d userInput=%d veto=%d avgFs=%.1fKB → promote=%d",
                 suspectTicks_, highFrac, ticksBefore > 1, userInput, 0, 0.0, promote);
            if (promote) {
                CLog("DIAG content: SUSPECT → REAL_ACTIVE");
                contentMode_ = 3;
                suspectTicks_ = 0;
                suspectSinceMs_ = 0;
                activate();
                setReason("CONTENT_REAL_ACTIVE");
            }
        } else if (contentMode_ == 1) {
            if (lastDirtyFraction_ >= kInstantActiveDirty || userInput) {
                CLog("DIAG content: STATIC → REAL_ACTIVE instant (dirtyFrac=%.4f >= %.4f || userInput=%d)",
                     lastDirtyFraction_, kInstantActiveDirty, userInput);
                contentMode_ = 3;
                activate();
                setReason("CONTENT_REAL_ACTIVE_INSTANT");
            } else {
                CLog("DIAG content: STATIC → SUSPECT_ACTIVE (dirtyFrac=%.4f < %.4f, no userInput)", lastDirtyFraction_,
                     kInstantActiveDirty);
                contentMode_ = 2;
                suspectSinceMs_ = now;
                suspectTicks_ = 1;
                encodeFpsCap_ = kSuspectFps;
                fpsRampTimerMs_ = 0;
                setReason("CONTENT_SUSPECT");
            }
        } else {
            if (encodeFpsCap_ < target && fpsRampTimerMs_ == 0) {
                if (farLink) {
                    fpsRampTimerMs_ = now;
                } else {
                    encodeFpsCap_ = target;
                }
                setReason("CONTENT_FPS_RESTORE");
            }
            if (fpsRampTimerMs_ != 0) {
                const int64_t periods = (now - fpsRampTimerMs_) / std::max(s.fpsRampIntervalMs, 1);
                const int64_t cap = s.wanActiveStartFps + static_cast<int64_t>(s.fpsRampStep) * periods;
                if (cap >= target) {
                    encodeFpsCap_ = target;
                    fpsRampTimerMs_ = 0;
                } else {
                    encodeFpsCap_ = static_cast<int32_t>(cap);
                }
            }
        }
        return;
    }

    if (staticSinceMs_ == 0) staticSinceMs_ = now;
    if (contentMode_ == 2) {
        contentMode_ = 3;
        suspectTicks_ = 0;
        suspectSinceMs_ = 0;
    }
    if ((contentMode_ == 0 || contentMode_ == 3) && encodeFpsCap_ > s.staticFps) {
        const int64_t periods = (now - staticSinceMs_) / std::max(s.fpsDecayIntervalMs, 1);
        const int64_t decayed = target - static_cast<int64_t>(s.fpsDecayStep) * periods;
        encodeFpsCap_ = static_cast<int32_t>(std::max<int64_t>(decayed, s.staticFps));
        fpsRampTimerMs_ = 0;
    }
    if (contentMode_ != 1 && now - staticSinceMs_ >= s.staticAfterMs) {
        CLog("DIAG content: → STATIC (staticDur=%lldms >= %dms) fps %d → %d",
             static_cast<long long>(now - staticSinceMs_), s.staticAfterMs, encodeFpsCap_, s.staticFps);
        contentMode_ = 1;
        encodeFpsCap_ = s.staticFps;
        fpsRampTimerMs_ = 0;
        suspectTicks_ = 0;
        suspectSinceMs_ = 0;
        setReason("CONTENT_STATIC");
    }
}

void CongestionController::runDecodeQueueCap(int32_t depth, int64_t now) {
    if (!switches_.viewerQueueBacklogCap) return;
    if (depth >= kQueueCapDepth) {
        if (queueCapActiveSinceMs_ == 0) queueCapActiveSinceMs_ = now;
        queueCapClearSinceMs_ = 0;
        if (now - queueCapActiveSinceMs_ > kQueueCapOverMs) {
            const int32_t wanted = depth < kQueueCapDeepDepth ? kQueueCapFps : kQueueCapDeepFps;
            const int32_t old = queueCapFps_;
            // Keep the lower cap: a shallower queue now does not mean the deep one has drained.
            if (queueCapFps_ == 0 || wanted < queueCapFps_) queueCapFps_ = wanted;
            const int64_t hold = queueCapFps_ == kQueueCapDeepFps ? kQueueCapDeepHoldMs : kQueueCapHoldMs;
            queueCapHoldUntilMs_ = now + hold;
            if (old == 0) {
                Logger::log(1, "CongCtrl", "QUEUE-BACKLOG-CAP entered decodeQ=%d cap=%dfps holdMs=%lld reason=decode-backpressure",
                            depth, queueCapFps_, static_cast<long long>(hold));
                queueCapLastLogMs_ = now;
            } else if (old != queueCapFps_) {
                Logger::log(1, "CongCtrl", "QUEUE-BACKLOG-CAP escalated decodeQ=%d cap=%d->%dfps holdMs=%lld", depth, old,
                            queueCapFps_, static_cast<long long>(hold));
            }
        }
    } else if (depth == kQueueCapDepth - 1) {
        queueCapActiveSinceMs_ = 0;
        queueCapClearSinceMs_ = 0;
    } else {
        if (queueCapClearSinceMs_ == 0) queueCapClearSinceMs_ = now;
        if (now - queueCapClearSinceMs_ > kQueueCapClearMs && now >= queueCapHoldUntilMs_ && queueCapFps_ != 0) {
            Logger::log(1, "CongCtrl", "QUEUE-BACKLOG-CAP exited decodeQ=%d sustainedClearMs=%lld", depth,
                        static_cast<long long>(now - queueCapClearSinceMs_));
            queueCapFps_ = 0;
            queueCapActiveSinceMs_ = queueCapClearSinceMs_ = queueCapHoldUntilMs_ = queueCapLastLogMs_ = 0;
        }
    }
    if (queueCapFps_ != 0) {
        encodeFpsCap_ = std::min(encodeFpsCap_, queueCapFps_);
        if (now - queueCapLastLogMs_ >= kQueueCapLogIntervalMs) {
            Logger::log(1, "CongCtrl", "QUEUE-BACKLOG-CAP active decodeQ=%d cap=%dfps holdLeftMs=%lld", depth, queueCapFps_,
                        static_cast<long long>(std::max<int64_t>(queueCapHoldUntilMs_ - now, 0)));
            queueCapLastLogMs_ = now;
        }
    }
}

void CongestionController::runSlowEncoderCheck(bool logThisStep, std::string& reason) {
    if (!ddaStatsValid_) return;
    const StreamConfig& c = cfg();
    const int32_t fps = std::min(congestionFpsCap_, encodeFpsCap_);
    const double intervalMs = fps < 1 ? kDefaultFrameIntervalMs : 1000.0 / fps;
    const double deadlineMs = table().encodeDeadlineRatio * intervalMs;
    if (!(ddaStats_.encodeMs > deadlineMs)) return;
    if (logThisStep) {
        CLog("DIAG telemetry: encoderBr=%u targetBr=%.0f ratio=%.2f | encodeMs=%.1f deadline=%.1f | bottleneck=%d slow=%d",
             lastApplied_.bitrate, currentBitrate_, ddaStats_.encodeMs / intervalMs, ddaStats_.encodeMs, deadlineMs, 1, 1);
    }
    if (encodeFpsCap_ > c.minFps) {
        const int32_t old = encodeFpsCap_;
        encodeFpsCap_ = std::max(encodeFpsCap_ - kSlowEncoderFpsStep, c.minFps);
        CLog("DIAG telemetry: encode slow fps %d → %d", old, encodeFpsCap_);
        if (reason.empty()) reason = "ENCODER_CPU_LIMIT";
    }
}

void CongestionController::runViewerBackpressure(const CongestionFeedback& fb, int64_t now, std::string& reason) {
    if (fb.frameDrops > 0) lastViewerFrameDropMs_ = now;
    lastDecodeQueueDepth_ = fb.decodeQueueDepth;
    const int64_t windowMs = static_cast<int64_t>(table().viewerBackpressureWindowS) * 1000;
    const bool recentDrop = lastViewerFrameDropMs_ != 0 && now - lastViewerFrameDropMs_ < windowMs;
    if (fpsRampTimerMs_ != 0 && (fb.decodeQueueDepth > kDecodeBackpressureDepth || recentDrop)) {
        // The viewer cannot keep up with the ramp: start it over instead of pushing on.
        fpsRampTimerMs_ = now;
        if (reason.empty()) reason = "VIEWER_BACKPRESSURE";
    }
}

void CongestionController::runKeyframeSuccessCheck(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    if (contentMode_ == 1 || contentMode_ == 2) {
        // Static or barely moving content sends too few frames to judge a keyframe by.
        if (idrSentMs_ != 0 && logThisStep) CLog("DIAG IDR: clearing idrSentAt (content mode=%d)", contentMode_);
        idrSentMs_ = 0;
        return;
    }
    if (idrSentMs_ == 0 || now - idrSentMs_ <= s.idrCheckDelayMs) return;
    if (logThisStep) {
        CLog("DIAG IDR: timeout check framesOK=%d lastIdrFramesOK=%d (elapsed=%lldms)", fb.framesOK, framesOkAtIdr_,
             static_cast<long long>(now - idrSentMs_));
    }
    if (fb.framesOK > framesOkAtIdr_) {
        idrFailCount_ = 0;
    } else {
        ++idrFailCount_;
        CLog("IDR FAIL #%d", idrFailCount_);
        if (idrFailCount_ >= s.idrFailLimit) {
            // Keyframes keep failing at this rate: the link cannot carry them, drop to the floor.
            currentBitrate_ = minBitrate_;
            idrFailCount_ = 0;
            CLog("IDR 3 fails → floor %.1fMbps", mbps(currentBitrate_));
        }
    }
    idrSentMs_ = 0;
}

// ---- RTT ratio and network-type change ----

double CongestionController::effectiveRttRatio() const {
    const double raw = rttRatio_;
    const double probed = sanitizeProbedRate(probedBandwidth_);
    if (probed <= 0.0) return raw;
    const AdaptiveStreamingConfig& s = table();
    const double load = (std::isfinite(sentRateBps_) ? std::max(sentRateBps_, 0.0) : 0.0) / probed;
    double weight = 1.0;
    if (load < s.selfInflictedLoadLow) {
        weight = s.selfInflictedMinWeight;
    } else if (load < s.selfInflictedLoadHigh) {
        weight = std::max((load - s.selfInflictedLoadLow) / (s.selfInflictedLoadHigh - s.selfInflictedLoadLow),
                          s.selfInflictedMinWeight);
    }
    // Our own light load cannot have queued the path: an RTT rise then is mostly someone else's.
    const double effective = (raw - 1.0) * weight + 1.0;
    if (weight < 0.99 && raw > 1.1 && stepCounter_ % 10 == 0) {
        CLog("DIAG selfInflicted: rawRttR=%.3f loadRatio=%.3f rttWeight=%.3f → effRttR=%.3f (sentBps=%.0f probedBW=%.0f)",
             raw, load, weight, effective, sentRateBps_, probed);
    }
    return effective;
}

bool CongestionController::checkNetworkTypeChange() {
    Lock lk(*this);
    const int64_t now = nowMs();
    const AdaptiveStreamingConfig& s = table();
    if (netChangedMs_ != 0 && now - netChangedMs_ < kNetChangeHoldMs) return false;
    if (rttRatio_ <= s.netChangeRttRatio || loss1s_ > s.netChangeMaxLoss || rttHistory_.size() < kNetChangeMinHistory) {
        return false;
    }
    if (stepCounter_ % 10 == 0) {
        CLog("DIAG netChange: checking rttR=%.2f(>%.1f) loss=%.3f(<%.3f) history=%d", rttRatio_, s.netChangeRttRatio,
             loss1s_, s.netChangeMaxLoss, static_cast<int>(rttHistory_.size()));
    }

    const size_t wanted = std::max<size_t>(kNetChangeMinWindow,
                                           static_cast<size_t>(std::lround(s.netChangeWindowMs / kRttSampleIntervalMs)));
    const size_t n = std::min(wanted, rttHistory_.size());
    if (n < kNetChangeMinWindow) return false;
    double sum = 0.0;
    for (size_t i = rttHistory_.size() - n; i < rttHistory_.size(); ++i) sum += rttHistory_[i];
    const double mean = sum / static_cast<double>(n);
    if (!(mean > 0.0)) return false;
    double var = 0.0;
    for (size_t i = rttHistory_.size() - n; i < rttHistory_.size(); ++i) {
        var += (rttHistory_[i] - mean) * (rttHistory_[i] - mean);
    }
    const double spread = std::sqrt(var / static_cast<double>(n)) / mean;
    if (!(spread <= s.netChangeMaxSpread)) return false;  // still moving, not a new level yet

    netChanged_ = true;
    netChangedMs_ = now;
    const size_t keep = static_cast<size_t>(std::max(s.netChangeKeepS, 1)) * kRttSamplesPerSecond;
    while (rttHistory_.size() > keep) rttHistory_.pop_front();
    rttSamples_.clear();
    const int64_t wall = platform::clock().wallMs();
    double smallest = rttHistory_.front();
    for (double v : rttHistory_) {
        rttSamples_.push_back(RttSample{v, wall});
        smallest = std::min(smallest, v);
    }
    rttBase_ = std::max(1.0, smallest);
    rttRatio_ = rttTrend_ / rttBase_;

    const std::string oldName = tierName_.empty() ? "none" : tierName_;
    const int oldIndex = tierIndex_;
    const double oldBitrate = currentBitrate_;
    const uint8_t oldCrf = lastApplied_.crfMode;
    const double probed = probedBandwidth_ > 0.0 ? probedBandwidth_ : 1e8;
    applyProfile(selectProfile(rttTrend_, probed, 0.0), probed);
    if (tier_ != nullptr) {
        const bool movingUp = oldIndex >= 0 && tierIndex_ < oldIndex;
        const double tierRate = tier_->bitrateBps;
        currentBitrate_ = movingUp ? std::max(tierRate, oldBitrate) : std::min(tierRate, oldBitrate);
        const uint8_t newCrf = tier_->crfMode ? 1 : 0;
        if (newCrf != oldCrf && rateControlCb_) {
            raiseCallback([cb = rateControlCb_, mode = std::string(newCrf ? "crf" : "abr"), crf = tier_->crf] {
                cb(mode, crf);
            });
        }
    }

    queueCapFps_ = 0;
    queueCapActiveSinceMs_ = queueCapClearSinceMs_ = queueCapHoldUntilMs_ = queueCapLastLogMs_ = 0;
    netState_ = HEALTHY;
    healthyStreak_ = stressStreak_ = congestionStreak_ = 0;
    CLog("NetChange: %s → %s rtt=%.1fms baseline=%.1fms rttR=%.2f", oldName.c_str(),
         tierName_.empty() ? "none" : tierName_.c_str(), rttTrend_, rttBase_, rttRatio_);
    return true;
}

// ---- Keyframes and soft tier changes ----

void CongestionController::sendIdr(const std::string& reason) {
    Lock lk(*this);
    // A settled WAN session's keyframes belong to the governor and the recovery policy.
    if (wanTierActive_ && startupState_ == kStartupSettled) return;
    const int64_t now = nowMs();
    if (lastConfirmedIdrMs_ != 0 && now - lastConfirmedIdrMs_ < table().idrMinIntervalMs) return;
    CLog("IDR-INTEGRITY-PATH reason=%s allowed=1", reason.empty() ? "?" : reason.c_str());
    if (stepRunning_) {
        idrCaptured_ = true;
        idrCapturedReason_ = reason;
    } else if (keyframeCb_) {
        raiseCallback([cb = keyframeCb_, reason] { cb(reason); });
    }
}

void CongestionController::applySoftTransition(int tierIndex, double probedBps) {
    Lock lk(*this);
    if (tierIndex < 0 || tierIndex >= AdaptiveStreamingConfig::kTierCount) {
        CLog("applySoftTransition ignored: tier index %d out of range", tierIndex);
        return;
    }
    const int rowIndex = std::min(tierIndex, AdaptiveStreamingConfig::kFloorTierIndex);
    const QualityTier& row = table().tiers[static_cast<size_t>(rowIndex)];
    const std::string oldName = tierName_.empty() ? "none" : tierName_;
    tier_ = &row;
    tierIndex_ = rowIndex;
    tierName_ = row.name;
    currentBitrate_ = row.bitrateBps;
    minBitrate_ = row.minBitrateBps;
    maxBitrate_ = row.maxBitrateBps;
    congestionFpsCap_ = encodeFpsCap_ = row.fps;
    wanTierActive_ = true;
    wanRttFpsFloor_ = 0;
    currentFecPercent_ = row.fecPercent;
    CLog("Profile SOFT apply: %s → %s (FPS=%d, ceiling/content/grace preserved)", oldName.c_str(), row.name, row.fps);
    const double probed = sanitizeProbedRate(probedBps);
    if (probed > 0.0) probedBandwidth_ = probed;
    if (profileCb_) {
        raiseCallback([cb = profileCb_, name = std::string(row.name)] { cb(name); });
    }
}

// ---- Reset and the status snapshot ----

void CongestionController::resetFeedbackStepState() {
    stormGuardUntilMs_ = 0;
    lanSignalMemory_ = {};
    contentStartMs_ = 0;
    lastSelfHealGate_ = "";
    lastSelfHealGateRemainingMs_ = 0;
    passive_ = {};
}

LanStatus CongestionController::lanStatus() const {
    Lock lk(*this);
    LanStatus st;
    st.netState = netState_;
    st.healthyStreak = healthyStreak_;
    st.stressStreak = stressStreak_;
    st.congestionStreak = congestionStreak_;
    st.stressedCuts = stressedCutCount_;
    st.bitrate = currentBitrate_;
    st.minBitrate = minBitrate_;
    st.congestionCeiling = congestionCeiling_;
    st.congestionFpsCap = congestionFpsCap_;
    st.encodeFpsCap = encodeFpsCap_;
    st.fecPercent = currentFecPercent_;
    st.loss1s = loss1s_;
    st.loss5s = loss5s_;
    st.zeroFrameCount = zeroFrameCount_;
    st.queueCapFps = queueCapFps_;
    st.contentMode = contentMode_;
    st.idrFailCount = idrFailCount_;
    st.selfHealGate = lastSelfHealGate_;
    st.selfHealRemainingMs = lastSelfHealGateRemainingMs_;
    st.cadenceBackoff = cadenceBackoffLevel_;
    st.probeNeed = probeNeed_;
    st.probeNeedReason = passive_.needReason;
    st.estimateBps = estimateBps_;
    st.estimateConfidence = estimateConfidence_;
    return st;
}

}  // namespace quorvin
