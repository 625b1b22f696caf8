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

#include "base/log_text.h"
#include "base/logger.h"
#include "congestion/feedback_report.h"
#include "base/clock.h"

namespace quorvin {

namespace {

// Fresh evidence keeps a self-heal episode open this long; a repair keyframe needs an open one.
constexpr int64_t kSelfHealEpisodeTtlMs = 4000;
// After a viewer-reported recovery the link shows the repair burst; loss in it is not new loss.
constexpr int64_t kStormGuardQuietMs = 2000;
// Measured back from the last viewer recovery signal, while the storm guard's own deadline is a
// stored end time. Either one marks a recovery window in decideLossBypass.
constexpr int64_t kViewerRecoveryWindowMs = 2000;
// A storm-guard sample this small cannot tell a recovery burst's loss from real loss.
constexpr int32_t kStormGuardMaxPackets = 79;
// The longer average must also be nearly loss-free. At 1 % or more over the long window the loss
// has lasted, and the burst explanation no longer holds.
constexpr double kStormGuardMaxLoss5s = 0.01;
// More frames than this waiting in the viewer's decode queue is back-pressure from the viewer.
constexpr int32_t kDecodeBackpressureDepth = 2;
// Before any probe the link is unknown: stay at a rate any LAN or decent WAN carries.
constexpr double kPreProbeCapBps = 1500000.0;
// Without a tier the frame rate aims at this.
constexpr int32_t kNoTierTargetFps = 30;
// Slow encoder: each step gives back this many frames per second until the encoder keeps up.
constexpr int32_t kSlowEncoderFpsStep = 5;
// Stands in for 1000 / fps when the frame rate is below 1, so the slow-encoder check does not
// divide by zero.
constexpr double kDefaultFrameIntervalMs = 16.7;
// Network-type change: one change per this period; samples arrive at about 18 per second.
constexpr int64_t kNetChangeHoldMs = 5000;
// Converts the table's window in milliseconds to a number of samples. 1000 / 55 gives about 18
// samples per second, so this value and kRttSamplesPerSecond have to change together.
constexpr double kRttSampleIntervalMs = 55.0;
// Below this many samples the network-type test does not run at all, because a level change cannot
// be told from the first few readings.
constexpr size_t kNetChangeMinHistory = 10;
// Lower bound of the averaging window, so that a short configured window still yields a usable
// spread.
constexpr size_t kNetChangeMinWindow = 5;
constexpr int32_t kRttSamplesPerSecond = 18;
// Viewer decode-queue cap: depths, the time a backlog must persist, the caps and their holds.
constexpr int32_t kQueueCapDepth = 3;
// Depths 3 to 7 take the milder cap of 50 fps, and depth 8 and above the deeper one of 45 fps.
constexpr int32_t kQueueCapDeepDepth = 8;
// Compared with a strict greater-than on whole milliseconds, so the backlog has to last 200 ms
// before a cap is set.
constexpr int64_t kQueueCapOverMs = 199;
constexpr int32_t kQueueCapFps = 50;
constexpr int32_t kQueueCapDeepFps = 45;
// The hold is renewed by each report that still shows the backlog, so it counts from the last such
// report and not from the cap's start.
constexpr int64_t kQueueCapHoldMs = 1000;
constexpr int64_t kQueueCapDeepHoldMs = 1500;
// Also compared with a strict greater-than: the queue has to stay at depth 1 or 0 for 1000 ms
// before the cap may go.
constexpr int64_t kQueueCapClearMs = 999;
constexpr int64_t kQueueCapLogIntervalMs = 5000;

double mbps(double bps) { return bps / 1e6; }
bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }
// A stamp of 0 means the event has not happened and shows as -1 in the log, which keeps it apart
// from an age of 0 ms.
long long ageOrNone(int64_t stamp, int64_t now) { return stamp != 0 ? static_cast<long long>(now - stamp) : -1; }

}  // namespace

// ---- The step ----

void CongestionController::handleFeedback(const CongestionFeedback& fb) {
    // Held for the whole step. Helpers such as sendIdr and checkNetworkTypeChange construct the
    // same Lock again underneath it, so the lock has to be re-entrant.
    Lock lk(*this);
    const int64_t now = nowMs();
    if (wan_.tierActive && profile_.index == AdaptiveStreamingConfig::kFloorTierIndex) runFloorHeartbeat(now);

    if (stepCounter_ == 0) {
        CLog("v4.2 controller active: br=%.1fMbps [%.1f-%.1f] state=%s fec=%d%% profile=%s [FIXED-QUALITY start — "
             "unified P-tier ladder, observation-only governor]",
             mbps(rate_.bitrate), mbps(rate_.minBitrate), mbps(rate_.maxBitrate), networkStateName(lan_.netState),
             rate_.fecPercent, profile_.name.empty() ? "none" : profile_.name.c_str());
    }
    // The counter also paces diagnostics in effectiveRttRatio and checkNetworkTypeChange. It
    // advances before they run, so all detailed lines of one step appear together on every tenth
    // report.
    ++stepCounter_;
    const bool logThisStep = stepCounter_ % 10 == 0;
    // The gate fields describe one step only and show up in lanStatus. Clearing them here keeps a
    // report that skips the self-heal check from showing the previous report's gate.
    selfHeal_.lastGate = "";
    selfHeal_.lastGateRemainingMs = 0;

    // A delayed keyframe is sent by the first report at or after its due time, because no timer
    // runs here. It goes before the common part, so even a report that ends there early can
    // release it.
    if (idr_.pending && now >= idr_.pendingDueMs) {
        if (now < quiet_.postProbeUntilMs) {
            // During the quiet time after a probe the keyframe is postponed to the end of that
            // time, not dropped: it stays pending and a later report sends it.
            idr_.pendingDueMs = quiet_.postProbeUntilMs;
        } else {
            idr_.pending = false;
            // A step keeps the first keyframe cause it records. The kind is derived from the
            // reason text, so renaming a reason string changes the kind that is stored here.
            if (idr_.stepKind == 0) {
                idr_.stepKind = contains(idr_.pendingReason, "startup-initial") ? 7
                    : (contains(idr_.pendingReason, "structural") || contains(idr_.pendingReason, "reprobe")) ? 6
                                                                                                            : 4;
            }
            sendIdr(idr_.pendingReason);
        }
    }
    selfHeal_.suppressedThisStep = false;

    // False means the report carries nothing to judge: a pipeline grace or no frames at all.
    // Neither the WAN governor nor the LAN controller sees such a report.
    if (!runFeedbackCommon(fb, now, logThisStep)) return;

    // With a tier active the governor owns rate and frame rate, so none of the LAN rules below
    // run. Self-heal is still checked, after the governor has acted on the report.
    if (wan_.tierActive) {
        handleFeedbackWan(fb, effectiveRttRatio(), now, logThisStep);
        if (logThisStep) logSelfHealTimer(now);
        runSelfHealCheck(fb, now, logThisStep);
        return;
    }
    // A detected network change ends the step. Its newly chosen rate is granted as it stands, and
    // the LAN rules start judging the new path with the next report.
    if (checkNetworkTypeChange()) {
        applyToEncoder("NET_TYPE_CHANGE");
        return;
    }
    runLanController(fb, now, logThisStep);
}

bool CongestionController::runFeedbackCommon(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const StreamConfig& c = cfg();
    // The first operand is widened, so the whole sum is computed in 64 bits and large counts
    // cannot overflow an int. A total of 0 means the viewer saw no frame in this period, good or
    // bad.
    const int64_t total = static_cast<int64_t>(fb.fecFails) + fb.fecRecovers + fb.framesOK;

    // A deadline of 0 means no reset is in progress. Until the deadline passes each report stops
    // here, before it can touch the zero-frame count, the loss averages or the self-heal evidence.
    if (pipelineResetUntilMs_ != 0 && pipelineResetUntilMs_ > now) {
        const long long remaining = static_cast<long long>(pipelineResetUntilMs_ - now);
        if (total > 0) {
            // The old stream's last reports describe frames the new pipeline never sent.
            link_.feedbackHistory.clear();
            // The averages go together with the history they came from. Otherwise the first report
            // after the grace would be judged by the old stream's loss.
            link_.loss1s = link_.loss5s = 0.0;
            CLog("Pipeline reset grace: ignoring feedback (total=%lld fails=%d recovers=%d ok=%d remaining=%lldms)",
                 static_cast<long long>(total), fb.fecFails, fb.fecRecovers, fb.framesOK, remaining);
        } else {
            CLog("Pipeline reset grace: zero-frame (remaining=%lldms)", remaining);
        }
        return false;
    }

    if (total == 0) {
        if (wan_.tierActive) {
            // A new tier restarts the encoder; a silent report right after it is expected.
            const char* excuse = nullptr;
            // End of the excuse that applied, used only for the remaining time in the log. The
            // excuses are tested in order, so when several overlap the log names the first and not
            // the longest.
            int64_t until = 0;
            if (now < wan_.graceUntilMs) {
                excuse = "wan-grace";
                until = wan_.graceUntilMs;
            } else if (now < quiet_.recoveryCooldownUntilMs) {
                excuse = "recent-recovery";
                until = quiet_.recoveryCooldownUntilMs;
            } else if (now - profile_.appliedMs < c.stream.contentGraceMs) {
                excuse = "content-reinit";
                until = profile_.appliedMs + c.stream.contentGraceMs;
            }
            if (excuse != nullptr) {
                // An excused silence also clears the count, so the run of zero reports that leads
                // to a keyframe starts only after the excuse has ended.
                idr_.zeroFrameCount = 0;
                if (logThisStep) {
                    CLog("ZERO-FRAMES-GUARD reason=%s remaining=%lldms", excuse, static_cast<long long>(until - now));
                }
                return false;
            }
        }
        // Counts consecutive silent reports: one report with frames, or an excused one, sets it
        // back to 0.
        ++idr_.zeroFrameCount;
        selfHeal_.zeroFrameEvidenceMs = now;
        openSelfHealEpisode("zero-frames", now);
        CLog("SELF-HEAL-EVIDENCE add reason=zero-frames");
        // From this count on each silent report may ask for a keyframe, unless a recovery is still
        // cooling down or this step already has a keyframe cause. sendIdr applies the minimum
        // interval on top, so repeated requests are thinned out there.
        if (idr_.zeroFrameCount >= c.zeroFrameIdrPeriods && now >= quiet_.recoveryCooldownUntilMs && idr_.stepKind == 0) {
            idr_.stepKind = 2;
            sendIdr("zero-frames");
        }
        if (idr_.zeroFrameCount >= c.zeroFrameResetPeriods) {
            CLog("Zero frames #%d — sending IDR", idr_.zeroFrameCount);
            idr_.zeroFrameCount = 0;
        }
        // Silent reports do not reach the intake, so they leave the loss averages as they were.
        return false;
    }

    if (idr_.zeroFrameCount > 0) {
        CLog("Frames recovered after %d zero periods", idr_.zeroFrameCount);
        idr_.zeroFrameCount = 0;
    }
    // Runs before the diagnostics and the controllers because they read the link's averages, which
    // should already include this report.
    ingestFeedbackCommon(fb, now);
    if (logThisStep) {
        CLog("DIAG feedback: fails=%d recovers=%d ok=%d total=%lld jitter=%.1f lateP=%d/%d drops=%d | loss1s=%.3f "
             "loss5s=%.3f histSize=%d",
             fb.fecFails, fb.fecRecovers, fb.framesOK, static_cast<long long>(total), fb.jitter, fb.latePackets,
             fb.totalPackets, fb.frameDrops, link_.loss1s, link_.loss5s, static_cast<int>(link_.feedbackHistory.size()));
    }

    // A dropped frame opens or extends the self-heal episode for both kinds of session. In a LAN
    // session updateHealthyTickEvidence later ends the clean run for the same drop.
    if (fb.frameDrops > 0) {
        selfHeal_.correlatedEvidenceMs = now;
        openSelfHealEpisode("frameDrops", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "frameDrops");
    }
    // Limited to tier sessions because runLanController records the same evidence through
    // noteDecodeBackpressure. Without the condition a LAN report would log and extend the episode
    // twice.
    if (wan_.tierActive && fb.decodeQueueDepth > kDecodeBackpressureDepth) {
        selfHeal_.correlatedEvidenceMs = now;
        openSelfHealEpisode("decode-backpressure", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "decode-backpressure");
    }
    return true;
}

// ---- The LAN controller ----

void CongestionController::runLanController(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    // The order of this method matters. The state model is stepped on a copy and written back,
    // then the healthy evidence and the rate rule read the new state, and the follow-on rules
    // adjust the caps before the grant goes to the encoder.
    noteDecodeBackpressure(fb, now);
    // Taken before any rule runs, so the status line can compare the whole step's effect on the
    // bitrate.
    const double startBitrate = rate_.bitrate;
    std::string reason;

    const LanSignalInputs in = gatherLanInputs(fb);
    const LanSignals sig = computeLanSignals(in, lan_.signalMemory, table());
    // The cut count travels with the streaks because the state model may change it too.
    // writeLanState copies all five values back.
    LanStateMachine sm{lan_.netState, lan_.healthyStreak, lan_.stressStreak, lan_.congestionStreak, lan_.stressedCutCount};
    const LanTransition t = stepLanStateModel(sm, sig, fb, in.effRttRatio, now, logThisStep);
    // The transition offers its reason first and so wins over the rate rule's reason. Rules that
    // follow fill the text only while it is still empty.
    offerReason(reason, t.reason);
    writeLanState(sm, t, in.effRttRatio, now);
    updateHealthyTickEvidence(fb, now);
    offerReason(reason, applyLanRateRule(in.effRttRatio, logThisStep));

    runLanFollowOnRules(fb, now, logThisStep, reason);
    logLanStatusLine(startBitrate, reason, in.effRttRatio, now);
}

void CongestionController::offerReason(std::string& reason, const char* candidate) {
    // First reason wins. A null candidate, as from a step without a transition, is skipped, so the
    // string is not built from a null pointer.
    if (reason.empty() && candidate != nullptr) reason = candidate;
}

// A viewer whose decode queue backs up is evidence for self-heal even before the link shows it.
void CongestionController::noteDecodeBackpressure(const CongestionFeedback& fb, int64_t now) {
    // Depths up to 2 are normal buffering. From 3 on, the report counts as evidence and keeps the
    // episode open for another 4 seconds.
    if (fb.decodeQueueDepth <= kDecodeBackpressureDepth) return;
    selfHeal_.correlatedEvidenceMs = now;
    openSelfHealEpisode("decode-backpressure", now);
    CLog("SELF-HEAL-EVIDENCE add reason=%s", "decode-backpressure");
}

// Gathering inputs: what the signal rules read from the link, the sender and this report.
LanSignalInputs CongestionController::gatherLanInputs(const CongestionFeedback& fb) const {
    LanSignalInputs in;
    // The weighted ratio, not the raw one, so an RTT rise under our own light load counts less
    // towards stress.
    in.effRttRatio = effectiveRttRatio();
    in.rttTrendMs = link_.rttTrend;
    in.rttBaseMs = link_.rttBase;
    in.loss1s = link_.loss1s;
    in.loss5s = link_.loss5s;
    in.lateAverage = link_.lateAverage;
    in.senderQueueAgeMs = sender_.queueAgeMs;
    in.senderUnhealthy = sender_.unhealthy;
    // Share of the maximum rate that is really being sent. With no maximum set it is 0, which
    // avoids a division by zero.
    in.utilisation = rate_.maxBitrate > 0.0 ? sender_.sentRateBps / rate_.maxBitrate : 0.0;
    in.owdValid = link_.owdValid;
    in.owdTrendMs = link_.owdTrend;
    in.jitterMs = fb.jitter;
    in.jitterBaselineMs = link_.jitterBaseline;
    in.rttV2 = switches_.lanRttV2;
    return in;
}

// The storm decision: heavy loss normally jumps straight to CONGESTED, but a small sample taken
// while a probe or a repair keyframe floods the link shows that burst, not new loss.
CongestionController::LossBypass CongestionController::decideLossBypass(const CongestionFeedback& fb, int64_t now) const {
    // Written as a negated greater-than, so a loss value that is not a number also ends here and
    // triggers no bypass.
    if (!(link_.loss1s > table().lossBypassThreshold)) return LossBypass::NotNeeded;
    const bool recoveryWindow = now < quiet_.stormGuardUntilMs || now < quiet_.recoveryCooldownUntilMs ||
                                (selfHeal_.lastViewerRecoverySignalMs != 0 &&
                                 now - selfHeal_.lastViewerRecoverySignalMs < kViewerRecoveryWindowMs);
    // Loss right after a probe may be the probe's own doing. This is kept apart from the recovery
    // window, but either of them is enough for the guard.
    const bool quiet = now < quiet_.postProbeUntilMs;
    // All conditions must hold. At least one packet is needed because an empty report is no
    // sample, and 79 is the limit because in so few packets a single loss already makes about 1.3
    // %.
    const bool stormGuard = switches_.recoveryStormGuard && fb.totalPackets >= 1 &&
                            fb.totalPackets <= kStormGuardMaxPackets && (quiet || recoveryWindow) &&
                            link_.loss5s < kStormGuardMaxLoss5s;
    if (!stormGuard) return LossBypass::Apply;
    // Only for the log. The viewer-signal window is not part of this maximum, so the time left can
    // read 0 while that window alone holds the guard.
    const int64_t quietEnd = std::max({quiet_.postProbeUntilMs, quiet_.stormGuardUntilMs, quiet_.recoveryCooldownUntilMs});
    CLog("RECOVERY-STORM-GUARD suppress-loss-bypass samplePkts=%d loss1s=%.3f loss5s=%.3f quietLeftMs=%lld",
         fb.totalPackets, link_.loss1s, link_.loss5s, static_cast<long long>(std::max<int64_t>(quietEnd - now, 0)));
    return LossBypass::StormGuarded;
}

// One step of the state model on a copy of it: the loss bypass when it applies, else the
// signal rules.
LanTransition CongestionController::stepLanStateModel(LanStateMachine& sm, const LanSignals& sig,
                                                      const CongestionFeedback& fb, double effRttR, int64_t now,
                                                      bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    // Both NotNeeded and StormGuarded leave the decision to the normal signal rules. The guard
    // removes only the direct jump; loss can still move the state through the streaks.
    const bool bypassed = decideLossBypass(fb, now) == LossBypass::Apply;
    LanTransition t;
    if (bypassed) {
        t = applyLossBypass(sm);
        if (logThisStep) {
            CLog("DIAG SM: CONGESTION_BYPASS lossRate=%.3f > threshold=%.3f", link_.loss1s, s.lossBypassThreshold);
        }
    }
    // Logged between the bypass and the normal step. The line therefore shows the state before the
    // normal rules act, but after a bypass has acted.
    if (logThisStep) {
        CLog("DIAG SM: state=%s effRttR=%.3f rttInc=%.1fms rttAboveMin=%d | congSig=%d stressSig=%d healthySig=%d "
             "jitterHigh=%d owdStress=%d owdHealthy=%d | streaks H=%d S=%d C=%d | rttTrend=%.1f baseline=%.1f "
             "loss=%.3f jitter=%.1f jitterThr=%.1f owdTrend=%.1f",
             networkStateName(sm.state), effRttR, sig.rttIncMs, sig.rttAboveMin, sig.congestion, sig.stress,
             sig.healthy, sig.jitterRise, sig.owdStress, sig.owdHealthy, sm.healthyStreak, sm.stressStreak,
             sm.congestionStreak, link_.rttTrend, link_.rttBase, link_.loss1s, fb.jitter, sig.jitterThreshold, link_.owdTrend);
    }
    // After a bypass the normal rules are skipped, so one report cannot move the model twice.
    if (!bypassed) t = stepLanStateMachine(sm, sig, link_.loss1s, s);
    return t;
}

// Writing state: the stepped model becomes the controller's; entering STRESSED fixes the
// ceiling, and leaving HEALTHY ends the clean run self-heal counts on.
void CongestionController::writeLanState(const LanStateMachine& sm, const LanTransition& t, double effRttR, int64_t now) {
    // From here on the rest of the step sees the new state; the rate rule cuts in the same report
    // in which the state was entered.
    lan_.netState = sm.state;
    lan_.healthyStreak = sm.healthyStreak;
    lan_.stressStreak = sm.stressStreak;
    lan_.congestionStreak = sm.congestionStreak;
    lan_.stressedCutCount = sm.cutCount;
    // The ceiling is set from the bitrate before this step's cut, because the rate rule runs
    // later. With a factor of 0.9 and 10 Mbps it becomes 9 Mbps. A ceiling already set is kept, so
    // re-entering STRESSED does not lower it again from an already reduced rate.
    if (t.enteredStressed && rate_.ceiling <= 0.0) {
        rate_.ceiling = cfg().congestionCeilingFactor * rate_.bitrate;
        CLog("Congestion ceiling set: %.1fMbps (from %.1fMbps)", mbps(rate_.ceiling), mbps(rate_.bitrate));
    }
    if (t.changed) {
        CLog("SM: %s → %s reason=%s effRttR=%.2f loss=%.1f%% fec=%d%%", networkStateName(t.from),
             networkStateName(t.to), t.reason ? t.reason : "", effRttR, link_.loss1s * 100.0, rate_.fecPercent);
        // The clean run counts only unbroken HEALTHY time. It has to be cleared here because
        // updateHealthyTickEvidence starts a new run only when the stamp is 0.
        if (lan_.netState != HEALTHY) resetSelfHealEvidence("left-HEALTHY", now);
    }
}

// A dropped frame ends the clean run; the first clean HEALTHY report outside the pipeline grace
// starts one.
void CongestionController::updateHealthyTickEvidence(const CongestionFeedback& fb, int64_t now) {
    // The drop is tested first, so a report with a dropped frame cannot start a clean run even
    // when the state is HEALTHY. The next report without drops may.
    if (fb.frameDrops > 0) {
        resetSelfHealEvidence("frameDrops", now);
    } else if (selfHeal_.evidenceMs == 0 && lan_.netState == HEALTHY && !(pipelineResetUntilMs_ > now)) {
        selfHeal_.evidenceMs = now;
        selfHeal_.evidenceReason = "clean-healthy-tick";
        CLog("SELF-HEAL-EVIDENCE seed reason=clean-healthy-tick");
    }
}

// The rate rule: what the state allows the bitrate and the congestion frame-rate cap. A LAN
// with no loss at all is never cut, whatever the RTT says. Returns the step's reason.
const char* CongestionController::applyLanRateRule(double effRttR, bool logThisStep) {
    const StreamConfig& c = cfg();
    // Both averages must be exactly 0: a single loss inside the longer window makes cuts possible
    // again for as long as it stays in that average.
    const bool lanZeroLoss = link_.rttEstimateMs < c.lanRttThresholdMs && link_.loss1s == 0.0 && link_.loss5s == 0.0;
    if (logThisStep) {
        CLog("DIAG BR: state=%s isLanZeroLoss=%d (rtt=%d<%d loss=%.3f loss5s=%.3f) br=%.1fMbps [%.1f-%.1f] "
             "fpsCap=%d/%d content=%d",
             networkStateName(lan_.netState), lanZeroLoss, link_.rttEstimateMs, c.lanRttThresholdMs, link_.loss1s, link_.loss5s,
             mbps(rate_.bitrate), mbps(rate_.minBitrate), mbps(rate_.maxBitrate), rate_.congestionFpsCap, rate_.encodeFpsCap,
             contentModeNumber(content_.mode));
    }
    // One state, one action per report. The result is only the reason text; bitrate and frame-rate
    // cap are changed in place by the called method.
    switch (lan_.netState) {
    case STRESSED:
        cutForStressed(lanZeroLoss, effRttR, logThisStep);
        return "CONGESTION_RTT";
    case CONGESTED:
        cutForCongested(lanZeroLoss, logThisStep);
        return "CONGESTION_RTT";
    default:
        holdPreProbeRate(logThisStep);
        return "RECOVERY_INCREASE";
    }
}

// STRESSED: a few multiplicative cuts, then hold and let the queue drain; none once the RTT
// has recovered.
void CongestionController::cutForStressed(bool lanZeroLoss, double effRttR, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    // Both the RTT ratio and the loss must be back in the healthy range. The state may still read
    // STRESSED then, because the model waits for a streak of healthy reports.
    const bool rttRecovered = effRttR < s.healthyRttRatio && link_.loss1s < s.healthyLossThreshold;
    if (lanZeroLoss) {
        // A skipped cut does not use up the cut count, so the full allowance is still there if
        // loss appears later.
        CLog("DIAG BR: STRESSED but isLanZeroLoss=true — NO CUT");
    } else if (lan_.stressedCutCount <= 4 && !rttRecovered) {
        const double before = rate_.bitrate;
        // The product is limited from below by the minimum bitrate. With a factor of 0.8 and a
        // minimum of 3 Mbps, 5 Mbps goes to 4, then 3.2, then stays at 3.
        rate_.bitrate = std::max(rate_.bitrate * s.stressedCutFactor, rate_.minBitrate);
        // Cuts are made while the count reads 0 to 4, so starting from 0 there are five. The count
        // goes back into the state model with the next report.
        ++lan_.stressedCutCount;
        if (logThisStep) {
            CLog("DIAG BR: STRESSED cut %.1fMbps → %.1fMbps (mult=%.2f cut#%d)", mbps(before), mbps(rate_.bitrate),
                 s.stressedCutFactor, lan_.stressedCutCount);
        }
    } else if (logThisStep) {
        CLog("DIAG BR: STRESSED drain-hold — no cut (reason=%s effRttR=%.2f thr=%.2f streak=%d/%d cuts=%d)",
             lan_.stressedCutCount > 4 ? "maxCuts" : "rttRecovered", effRttR, s.healthyRttRatio, lan_.healthyStreak,
             s.stressedToHealthyCycles, lan_.stressedCutCount);
    }
}

// CONGESTED: a deeper cut every report, and fewer frames, faster for moving content.
void CongestionController::cutForCongested(bool lanZeroLoss, bool logThisStep) {
    const StreamConfig& c = cfg();
    const AdaptiveStreamingConfig& s = c.stream;
    if (lanZeroLoss) {
        CLog("DIAG BR: CONGESTED but isLanZeroLoss=true — NO CUT");
    } else {
        const double before = rate_.bitrate;
        // Unlike in STRESSED there is no cut count here. The rate falls with each CONGESTED report
        // until it reaches the minimum bitrate.
        rate_.bitrate = std::max(rate_.bitrate * s.congestedCutFactor, rate_.minBitrate);
        if (logThisStep) {
            CLog("DIAG BR: CONGESTED cut %.1fMbps → %.1fMbps (mult=%.2f)", mbps(before), mbps(rate_.bitrate),
                 s.congestedCutFactor);
        }
    }
    // Stays 0 for static content, which already runs at a low frame rate, so the cap is left
    // unchanged there.
    int32_t step = 0;
    if (content_.mode == ContentMode::SuspectActive || content_.mode == ContentMode::RealActive) {
        step = s.activeFpsStep;
    } else if (content_.mode == ContentMode::Unclassified) {
        step = s.idleFpsStep;
    }
    // The inner minimum keeps this from raising a cap that is already below minFps. With minFps 15
    // and a step of 5, 30 becomes 25 and 17 becomes 15, while 10 stays 10.
    rate_.congestionFpsCap = std::max(rate_.congestionFpsCap - step, std::min(c.minFps, rate_.congestionFpsCap));
}

// HEALTHY without a tier: the no-tier frame rate and the pre-probe rate cap.
void CongestionController::holdPreProbeRate(bool logThisStep) {
    // Restores in one step what the CONGESTED reports took from the cap, so no ramp is needed once
    // the state is HEALTHY again.
    rate_.congestionFpsCap = kNoTierTargetFps;
    // Only lowers: a rate cut below 1.5 Mbps during congestion is not raised here.
    if (rate_.bitrate > kPreProbeCapBps) {
        CLog("Pre-probe cap: %.1fMbps → %.1fMbps", mbps(rate_.bitrate), mbps(kPreProbeCapBps));
        rate_.bitrate = kPreProbeCapBps;
    }
    if (logThisStep) {
        CLog("PRE_PROBE apply: profile=null congestionFpsCap=%d encodeFpsCap=%d finalFps=%d br=%.1fMbps",
             rate_.congestionFpsCap, rate_.encodeFpsCap, std::min(rate_.congestionFpsCap, rate_.encodeFpsCap),
             mbps(rate_.bitrate));
    }
}

// The rules that follow the rate rule, in order, and the grant they end in.
void CongestionController::runLanFollowOnRules(const CongestionFeedback& fb, int64_t now, bool logThisStep,
                                               std::string& reason) {
    // Classification goes first because it assigns the encoder's frame-rate cap outright. The
    // queue cap and the slow-encoder check after it only lower that value, and would be
    // overwritten if they ran before it.
    runContentClassification(now, logThisStep, reason);
    runDecodeQueueCap(fb.decodeQueueDepth, now);
    runSlowEncoderCheck(logThisStep, reason);
    runViewerBackpressure(fb, now, reason);
    updateAdaptiveFec();
    // Runs before the grant because repeated keyframe failures set the bitrate to the minimum, and
    // this step's grant should already carry that.
    runKeyframeSuccessCheck(fb, now, logThisStep);
    computePassiveEstimateShadow(now);
    shouldStartIntrusiveProbeShadow(now);

    if (logThisStep) logSelfHealTimer(now);
    // Static content sends few frames, so missing progress there says little about a broken
    // picture.
    if (content_.mode != ContentMode::Static) runSelfHealCheck(fb, now, logThisStep);
    // Last on purpose: the encoder gets one grant with the combined result of all rules, not a
    // separate change for each of them.
    applyToEncoder(reason);
}

// The status line: on a notable bitrate change, else once per status interval.
void CongestionController::logLanStatusLine(double startBitrate, const std::string& reason, double effRttR, int64_t now) {
    const StreamConfig& c = cfg();
    // The difference is taken over the whole step, so a cut that another rule undoes prints
    // nothing. The interval counts from the last printed line, whichever condition printed it.
    if (std::fabs(rate_.bitrate - startBitrate) > c.statusBitrateDeltaBps || now - statusLineMs_ > c.statusIntervalMs) {
        CLog("%s br=%.1fMbps fps=%d %s loss=%.1f%% rttR=%.2f rtt=%dms fec=%d%% %s", networkStateName(lan_.netState),
             mbps(rate_.bitrate), std::min(rate_.congestionFpsCap, rate_.encodeFpsCap), reason.c_str(), link_.loss1s * 100.0, effRttR,
             link_.rttEstimateMs, rate_.fecPercent, profile_.name.empty() ? "none" : profile_.name.c_str());
        statusLineMs_ = now;
    }
}

// ---- Self-heal ----

void CongestionController::openSelfHealEpisode(const char* reason, int64_t now) {
    // An episode still counts as open at its exact end time, matching the test in
    // logSelfHealTimer. Extending moves only the end and keeps the start, so the logged age covers
    // the whole episode.
    if (selfHeal_.episodeEndMs < now) {
        selfHeal_.episodeStartMs = now;
        CLog("SELF-HEAL-EPISODE open reason=%s ttl=%lldms", reason, static_cast<long long>(kSelfHealEpisodeTtlMs));
    } else {
        CLog("SELF-HEAL-EPISODE extend reason=%s ttl=%lldms", reason, static_cast<long long>(kSelfHealEpisodeTtlMs));
    }
    selfHeal_.episodeEndMs = now + kSelfHealEpisodeTtlMs;
}

// The reason is stored even when no run was active; only the log line depends on one. Zero stamps
// are what lets the next clean HEALTHY report start a new run.
void CongestionController::resetSelfHealEvidence(const char* reason, int64_t now) {
    if (selfHeal_.evidenceMs != 0) {
        CLog("SELF-HEAL-EVIDENCE reset reason=%s state=%s age=%llds", reason, networkStateName(lan_.netState),
             static_cast<long long>((now - selfHeal_.evidenceMs) / 1000));
    }
    selfHeal_.evidenceMs = 0;
    selfHeal_.evidenceReason = reason;
}

// Evidence that has not occurred shows as -1 and so does the age without an open episode, while
// the remaining times show 0 once they have passed.
void CongestionController::logSelfHealTimer(int64_t now) const {
    const bool active = selfHeal_.episodeEndMs >= now;
    CLog("SELF-HEAL-TIMER sinceLast=%llds episode=%s age=%lldms remain=%lldms suppress=%lldms "
         "ev=[corr=%lldms vrec=%lldms zf=%lldms]",
         selfHeal_.lastFiredMs != 0 ? static_cast<long long>((now - selfHeal_.lastFiredMs) / 1000) : 0LL, active ? "ACTIVE" : "none",
         active ? static_cast<long long>(now - selfHeal_.episodeStartMs) : -1LL,
         active ? static_cast<long long>(selfHeal_.episodeEndMs - now) : 0LL,
         static_cast<long long>(std::max<int64_t>(selfHeal_.suppressUntilMs - now, 0)), ageOrNone(selfHeal_.correlatedEvidenceMs, now),
         ageOrNone(selfHeal_.lastViewerRecoverySignalMs, now), ageOrNone(selfHeal_.zeroFrameEvidenceMs, now));
}

void CongestionController::runSelfHealCheck(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    if (!shouldFireSelfHeal(now, fb, logThisStep)) return;
    // An earlier cause in the same step keeps its kind. The request is still made, and sendIdr
    // decides whether it goes out.
    if (idr_.stepKind == 0) idr_.stepKind = 1;
    sendIdr("self-heal");
}

// Enters the controller from outside a feedback step, so it takes the lock itself. It only records
// times; the effect comes with the next report, when decideLossBypass reads them.
void CongestionController::noteViewerRecoverySignal(const std::string& reason) {
    Lock lk(*this);
    if (!switches_.recoveryStormGuard) return;
    const int64_t now = nowMs();
    selfHeal_.lastViewerRecoverySignalMs = now;
    // The maximum keeps a longer quiet time that is already set, so a new signal can extend it but
    // not shorten it.
    quiet_.stormGuardUntilMs = std::max(quiet_.stormGuardUntilMs, now + kStormGuardQuietMs);
    // The reason may be the viewer's own text.
    const std::string shown = reason.empty() ? "?" : quorvin::printableForLog(reason, 31);
    CLog("RECOVERY-STORM-GUARD arm reason=%s quietMs=%lld", shown.c_str(), static_cast<long long>(kStormGuardQuietMs));
}

// ---- Content, queue, encoder and viewer rules ----

void CongestionController::runContentClassification(int64_t now, bool logThisStep, std::string& reason) {
    const AdaptiveStreamingConfig& s = table();
    ContentInputs in;
    in.nowMs = now;
    in.policyEnabled = switches_.contentFpsPolicy;
    // A link at or above the LAN threshold counts as far. applyLanRateRule uses the same threshold
    // the other way round, so a link falls on one side or the other in both places.
    in.farLink = link_.rttEstimateMs >= cfg().lanRttThresholdMs;
    in.targetFps = kNoTierTargetFps;
    in.encodeFpsCap = rate_.encodeFpsCap;
    in.dirtyAverage = content_.dirtyAverage;
    in.lastDirtyFraction = content_.lastDirtyFraction;
    in.lastUserInputMs = lastUserInputMs_;
    // The classifier returns its decision and the next memory as a value. This method then applies
    // them, which leaves the old state readable for the log in between.
    const ContentDecision d = classifyContent(content_, in, s);

    // Has to come before the assignment below, because its lines show the mode, the static time
    // and the ramp timer from before the step.
    logContentDecision(d, now, logThisStep);
    // Assigning through the ContentMemory reference replaces just that part of content_, with the
    // memory the classifier worked out for the next report.
    static_cast<ContentMemory&>(content_) = d.next;
    rate_.encodeFpsCap = d.encodeFpsCap;
    // When the classifier asks for it, the model starts again from HEALTHY with empty streaks and
    // no counted keyframe failures, so evidence gathered under the old content mode does not carry
    // over.
    if (d.resetLanModel) {
        idr_.failCount = 0;
        lan_.netState = HEALTHY;
        lan_.healthyStreak = lan_.stressStreak = lan_.congestionStreak = 0;
    }
    if (d.reason != nullptr && reason.empty()) reason = d.reason;
}

// Logs a classification step; reads the state from before the step, so call it before acting.
void CongestionController::logContentDecision(const ContentDecision& d, int64_t now, bool logThisStep) const {
    const AdaptiveStreamingConfig& s = table();
    if (d.policyOff) {
        // A function-local static is shared by all controllers in the process, so the line appears
        // once per process and not once per session.
        static std::once_flag logged;
        std::call_once(logged, [] {
            Logger::log(LogLevel::Basic, "CongCtrl", "CONGCTRL-CONTENT-FPS policy=0 legacyContentLadder=disabled");
        });
        return;
    }
    if (d.graceStarted) CLog("Content-aware init: grace=%dms starts now", s.contentGraceMs);
    if (d.inGrace) {
        if (logThisStep) {
            CLog("DIAG content: grace active (%lldms / %dms) — STATIC detection suppressed",
                 static_cast<long long>(d.graceElapsedMs), s.contentGraceMs);
        }
        return;
    }
    if (logThisStep) {
        CLog("DIAG content: mode=%d dirtyEma=%.4f dirtyFrac=%.4f threshold=%.4f | emaAct=%d fracAct=%d cursor=%d "
             "userInput=%d → isActive=%d | staticSince=%lldms encodeFps=%d fpsRampTimer=%lld",
             contentModeNumber(content_.mode), content_.dirtyAverage, content_.lastDirtyFraction,
             s.activeDirtyThreshold, d.emaActive, d.fracActive, 0, d.userInput, d.active,
             static_cast<long long>(content_.staticSinceMs != 0 ? now - content_.staticSinceMs : 0),
             rate_.encodeFpsCap, static_cast<long long>(content_.fpsRampTimerMs));
    }
    switch (d.transition) {
    case ContentTransition::SuspectTick:
    case ContentTransition::SuspectToRealActive: {
        // Both transitions share one log line. The flag only selects whether the promotion is
        // added.
        const bool promote = d.transition == ContentTransition::SuspectToRealActive;
        CLog("DIAG content: SUSPECT tick=%d highFrac=%d sustained=%d userInput=%d veto=%d avgFs=%.1fKB → promote=%d",
             d.suspectTick, d.suspectHighFrac, d.suspectSustained, d.userInput, 0, 0.0, promote);
        if (promote) CLog("DIAG content: SUSPECT → REAL_ACTIVE");
        break;
    }
    case ContentTransition::StaticToRealActive:
        CLog("DIAG content: STATIC → REAL_ACTIVE instant (dirtyFrac=%.4f >= %.4f || userInput=%d)",
             content_.lastDirtyFraction, kInstantActiveDirty, d.userInput);
        break;
    case ContentTransition::StaticToSuspect:
        CLog("DIAG content: STATIC → SUSPECT_ACTIVE (dirtyFrac=%.4f < %.4f, no userInput)", content_.lastDirtyFraction,
             kInstantActiveDirty);
        break;
    case ContentTransition::ToStatic:
        CLog("DIAG content: → STATIC (staticDur=%lldms >= %dms) fps %d → %d", static_cast<long long>(d.staticForMs),
             s.staticAfterMs, d.fpsBeforeStatic, s.staticFps);
        break;
    case ContentTransition::None:
        break;
    }
}

void CongestionController::runDecodeQueueCap(int32_t depth, int64_t now) {
    // Off means no new cap and no release either; the cap fields stay as they are.
    if (!switches_.viewerQueueBacklogCap) return;
    if (depth >= kQueueCapDepth) {
        // Set only at the start of a backlog, so the time below measures its full length and not
        // the time since the last report.
        if (queue_.capActiveSinceMs == 0) queue_.capActiveSinceMs = now;
        queue_.capClearSinceMs = 0;
        // Example: depth 3 first seen at t = 0 sets no cap at t = 199 ms. At t = 200 ms the cap
        // becomes 50 fps and is held until at least t = 1200 ms.
        if (now - queue_.capActiveSinceMs > kQueueCapOverMs) {
            const int32_t wanted = depth < kQueueCapDeepDepth ? kQueueCapFps : kQueueCapDeepFps;
            const int32_t old = queue_.capFps;
            // Keep the lower cap: a shallower queue now does not mean the deep one has drained.
            if (queue_.capFps == 0 || wanted < queue_.capFps) queue_.capFps = wanted;
            // The hold follows the cap in force, not the depth just reported. A cap at 45 fps
            // keeps its 1500 ms even when the queue is now only 3 deep.
            const int64_t hold = queue_.capFps == kQueueCapDeepFps ? kQueueCapDeepHoldMs : kQueueCapHoldMs;
            queue_.capHoldUntilMs = now + hold;
            if (old == 0) {
                Logger::log(LogLevel::Basic, "CongCtrl", "QUEUE-BACKLOG-CAP entered decodeQ=%d cap=%dfps holdMs=%lld reason=decode-backpressure",
                            depth, queue_.capFps, static_cast<long long>(hold));
                queue_.capLastLogMs = now;
            } else if (old != queue_.capFps) {
                Logger::log(LogLevel::Basic, "CongCtrl", "QUEUE-BACKLOG-CAP escalated decodeQ=%d cap=%d->%dfps holdMs=%lld", depth, old,
                            queue_.capFps, static_cast<long long>(hold));
            }
        }
    } else if (depth == kQueueCapDepth - 1) {
        // Depth 2 is a neutral band between backlog and clear. It stops both timers, so a queue
        // swinging around the limit neither sets a cap nor releases one.
        queue_.capActiveSinceMs = 0;
        queue_.capClearSinceMs = 0;
    } else {
        if (queue_.capClearSinceMs == 0) queue_.capClearSinceMs = now;
        // Release needs a full second at depth 0 or 1 and an expired hold. When the deep hold of
        // 1500 ms is the longer of the two, it decides.
        if (now - queue_.capClearSinceMs > kQueueCapClearMs && now >= queue_.capHoldUntilMs && queue_.capFps != 0) {
            Logger::log(LogLevel::Basic, "CongCtrl", "QUEUE-BACKLOG-CAP exited decodeQ=%d sustainedClearMs=%lld", depth,
                        static_cast<long long>(now - queue_.capClearSinceMs));
            queue_.capFps = 0;
            queue_.capActiveSinceMs = queue_.capClearSinceMs = queue_.capHoldUntilMs = queue_.capLastLogMs = 0;
        }
    }
    if (queue_.capFps != 0) {
        // Applied again on each report while the cap is set, because the content classification
        // before it assigns encodeFpsCap anew.
        rate_.encodeFpsCap = std::min(rate_.encodeFpsCap, queue_.capFps);
        if (now - queue_.capLastLogMs >= kQueueCapLogIntervalMs) {
            Logger::log(LogLevel::Basic, "CongCtrl", "QUEUE-BACKLOG-CAP active decodeQ=%d cap=%dfps holdLeftMs=%lld", depth, queue_.capFps,
                        static_cast<long long>(std::max<int64_t>(queue_.capHoldUntilMs - now, 0)));
            queue_.capLastLogMs = now;
        }
    }
}

void CongestionController::runSlowEncoderCheck(bool logThisStep, std::string& reason) {
    // Without encoder statistics there is nothing to compare, so the frame rate stays untouched.
    if (!ddaStatsValid_) return;
    const StreamConfig& c = cfg();
    // The encoder works at the lower of the two caps, so that one sets the time available per
    // frame.
    const int32_t fps = std::min(rate_.congestionFpsCap, rate_.encodeFpsCap);
    const double intervalMs = fps < 1 ? kDefaultFrameIntervalMs : 1000.0 / fps;
    // At 25 fps a frame has 40 ms; with a ratio of 0.9 the deadline is 36 ms. A lower frame rate
    // lengthens the deadline, so the steps end once the encoder fits into it.
    const double deadlineMs = table().encodeDeadlineRatio * intervalMs;
    if (!(ddaStats_.encodeMs > deadlineMs)) return;
    if (logThisStep) {
        CLog("DIAG telemetry: encoderBr=%u targetBr=%.0f ratio=%.2f | encodeMs=%.1f deadline=%.1f | bottleneck=%d slow=%d",
             grant_.lastApplied.bitrate, rate_.bitrate, ddaStats_.encodeMs / intervalMs, ddaStats_.encodeMs, deadlineMs, 1, 1);
    }
    if (rate_.encodeFpsCap > c.minFps) {
        const int32_t old = rate_.encodeFpsCap;
        // Never goes below minFps: with minFps 15, a cap of 17 becomes 15 and not 12. The
        // reduction takes effect through this step's grant.
        rate_.encodeFpsCap = std::max(rate_.encodeFpsCap - kSlowEncoderFpsStep, c.minFps);
        CLog("DIAG telemetry: encode slow fps %d → %d", old, rate_.encodeFpsCap);
        if (reason.empty()) reason = "ENCODER_CPU_LIMIT";
    }
}

void CongestionController::runViewerBackpressure(const CongestionFeedback& fb, int64_t now, std::string& reason) {
    if (fb.frameDrops > 0) queue_.lastFrameDropMs = now;
    queue_.lastDepth = fb.decodeQueueDepth;
    // The table gives seconds. They are widened to 64 bits before the multiplication so that the
    // result cannot overflow an int.
    const int64_t windowMs = static_cast<int64_t>(table().viewerBackpressureWindowS) * 1000;
    const bool recentDrop = queue_.lastFrameDropMs != 0 && now - queue_.lastFrameDropMs < windowMs;
    // A timer of 0 means no frame-rate ramp is running. It must stay 0 then, since setting it
    // would start one.
    if (content_.fpsRampTimerMs != 0 && (fb.decodeQueueDepth > kDecodeBackpressureDepth || recentDrop)) {
        // The viewer cannot keep up with the ramp: start it over instead of pushing on.
        content_.fpsRampTimerMs = now;
        if (reason.empty()) reason = "VIEWER_BACKPRESSURE";
    }
}

void CongestionController::runKeyframeSuccessCheck(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    if (content_.mode == ContentMode::Static || content_.mode == ContentMode::SuspectActive) {
        // Static or barely moving content sends too few frames to judge a keyframe by.
        if (idr_.sentMs != 0 && logThisStep) CLog("DIAG IDR: clearing idrSentAt (content mode=%d)", contentModeNumber(content_.mode));
        idr_.sentMs = 0;
        return;
    }
    // Each keyframe is judged once, by the first report after the delay. Clearing the stamp at the
    // end of the method keeps later reports from counting the same keyframe again.
    if (idr_.sentMs == 0 || now - idr_.sentMs <= s.idrCheckDelayMs) return;
    if (logThisStep) {
        CLog("DIAG IDR: timeout check framesOK=%d lastIdrFramesOK=%d (elapsed=%lldms)", fb.framesOK, idr_.framesOkAtSend,
             static_cast<long long>(now - idr_.sentMs));
    }
    // Progress means this report has more good frames than the count noted when the keyframe was
    // sent. One success clears the failures, so only failures in a row add up to the limit.
    if (fb.framesOK > idr_.framesOkAtSend) {
        idr_.failCount = 0;
    } else {
        ++idr_.failCount;
        CLog("IDR FAIL #%d", idr_.failCount);
        if (idr_.failCount >= s.idrFailLimit) {
            // Keyframes keep failing at this rate: the link cannot carry them, drop to the floor.
            rate_.bitrate = rate_.minBitrate;
            idr_.failCount = 0;
            CLog("IDR 3 fails → floor %.1fMbps", mbps(rate_.bitrate));
        }
    }
    idr_.sentMs = 0;
}

// ---- RTT ratio and network-type change ----

double CongestionController::effectiveRttRatio() const {
    // Works on the part of the ratio above 1. A raw ratio of 1.5 with a weight of 0.5 becomes
    // 1.25, while a ratio of 1.0 stays 1.0 at any weight.
    const double raw = link_.rttRatio;
    const double probed = sanitizeProbedRate(profile_.probedBps);
    // Without a usable probed rate the load is unknown, so the raw ratio counts in full. This also
    // keeps the division below away from zero.
    if (probed <= 0.0) return raw;
    const AdaptiveStreamingConfig& s = table();
    // A sent rate that is negative or not finite counts as no load, so a bad sample gives the
    // lowest weight and not an invalid ratio.
    const double load = (std::isfinite(sender_.sentRateBps) ? std::max(sender_.sentRateBps, 0.0) : 0.0) / probed;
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
             raw, load, weight, effective, sender_.sentRateBps, probed);
    }
    return effective;
}

// Detects a jump to a new and steady RTT level with little loss, such as after a change from cable
// to mobile, and then restarts RTT baseline, profile and LAN state from that level. Returns true
// only when it has done so.
bool CongestionController::checkNetworkTypeChange() {
    Lock lk(*this);
    const int64_t now = nowMs();
    const AdaptiveStreamingConfig& s = table();
    // The hold applies after a detected change only. The first change of a session is not delayed
    // by it, because the stamp is still 0.
    if (lan_.netChangedMs != 0 && now - lan_.netChangedMs < kNetChangeHoldMs) return false;
    // High loss speaks for congestion and not for a longer path, so it rules out a change however
    // high the ratio is.
    if (link_.rttRatio <= s.netChangeRttRatio || link_.loss1s > s.netChangeMaxLoss || link_.rttHistory.size() < kNetChangeMinHistory) {
        return false;
    }
    if (stepCounter_ % 10 == 0) {
        CLog("DIAG netChange: checking rttR=%.2f(>%.1f) loss=%.3f(<%.3f) history=%d", link_.rttRatio, s.netChangeRttRatio,
             link_.loss1s, s.netChangeMaxLoss, static_cast<int>(link_.rttHistory.size()));
    }

    // A window of 2000 ms gives 2000 / 55, rounded to 36 samples. When the history holds fewer,
    // all of them are used.
    const size_t wanted = std::max<size_t>(kNetChangeMinWindow,
                                           static_cast<size_t>(std::lround(s.netChangeWindowMs / kRttSampleIntervalMs)));
    const size_t n = std::min(wanted, link_.rttHistory.size());
    if (n < kNetChangeMinWindow) return false;
    double sum = 0.0;
    // Starts n samples before the end, so only the newest readings form the mean and the older
    // level does not blur it.
    for (size_t i = link_.rttHistory.size() - n; i < link_.rttHistory.size(); ++i) sum += link_.rttHistory[i];
    const double mean = sum / static_cast<double>(n);
    // Guards the division by the mean below.
    if (!(mean > 0.0)) return false;
    double var = 0.0;
    for (size_t i = link_.rttHistory.size() - n; i < link_.rttHistory.size(); ++i) {
        var += (link_.rttHistory[i] - mean) * (link_.rttHistory[i] - mean);
    }
    // Standard deviation relative to the mean, so the limit means the same on short and long
    // paths: 4 ms of variation around 80 ms is 0.05.
    const double spread = std::sqrt(var / static_cast<double>(n)) / mean;
    if (!(spread <= s.netChangeMaxSpread)) return false;  // still moving, not a new level yet

    lan_.netChanged = true;
    lan_.netChangedMs = now;
    // At least one second of samples stays, so the history cannot become empty and reading its
    // front element below is valid.
    const size_t keep = static_cast<size_t>(std::max(s.netChangeKeepS, 1)) * kRttSamplesPerSecond;
    while (link_.rttHistory.size() > keep) link_.rttHistory.pop_front();
    // The sample list is rebuilt from the kept history. Older samples in it belong to the previous
    // path, and their low values would hold the baseline down.
    link_.rttSamples.clear();
    // The kept samples all get the present time, so they age together from here and none expires
    // early.
    const int64_t wall = platform::clock().wallMs();
    double smallest = link_.rttHistory.front();
    for (double v : link_.rttHistory) {
        link_.rttSamples.push_back(RttSample{v, wall});
        smallest = std::min(smallest, v);
    }
    // The baseline is at least 1 ms, which keeps the ratio below finite when the smallest sample
    // is near 0. The ratio is recomputed at once because the profile choice and the next report
    // should not see the jump again.
    link_.rttBase = std::max(1.0, smallest);
    link_.rttRatio = link_.rttTrend / link_.rttBase;

    // Old name, index, bitrate and rate-control mode are read before applyProfile replaces the
    // profile; the comparisons and the log line below need them.
    const std::string oldName = profile_.name.empty() ? "none" : profile_.name;
    const int oldIndex = profile_.index;
    const double oldBitrate = rate_.bitrate;
    const uint8_t oldCrf = grant_.lastApplied.crfMode;
    // Without a probe the choice assumes a wide link, but that assumption is no measurement: it
    // must not become the probed rate the RTT weighting and the probe cap read.
    const double assumed = profile_.probedBps > 0.0 ? profile_.probedBps : 1e8;
    applyProfile(selectProfile(link_.rttTrend, assumed, 0.0), profile_.probedBps);
    if (profile_.tier != nullptr) {
        // A smaller index is a higher tier. Coming from no tier, or staying on the same one, does
        // not count as moving up.
        const bool movingUp = oldIndex >= 0 && profile_.index < oldIndex;
        const double tierRate = profile_.tier->bitrateBps;
        // Moving up does not lower the rate, and any other move does not raise it. From 5 Mbps, a
        // higher tier of 8 gives 8, and a lower tier of 3 gives 3.
        rate_.bitrate = movingUp ? std::max(tierRate, oldBitrate) : std::min(tierRate, oldBitrate);
        const uint8_t newCrf = profile_.tier->crfMode ? 1 : 0;
        // Compared with the mode last granted to the encoder, so the callback is raised only for a
        // real switch between the two modes.
        if (newCrf != oldCrf && rateControlCb_) {
            // The callback and its arguments are captured by value, so the call does not depend on
            // controller fields that may change afterwards.
            raiseCallback([cb = rateControlCb_, mode = std::string(newCrf ? "crf" : "abr"), crf = profile_.tier->crf] {
                cb(mode, crf);
            });
        }
    }

    // Backlog and streaks were measured on the old path, so the queue cap and the LAN state start
    // over with the new profile.
    queue_.capFps = 0;
    queue_.capActiveSinceMs = queue_.capClearSinceMs = queue_.capHoldUntilMs = queue_.capLastLogMs = 0;
    lan_.netState = HEALTHY;
    lan_.healthyStreak = lan_.stressStreak = lan_.congestionStreak = 0;
    CLog("NetChange: %s → %s rtt=%.1fms baseline=%.1fms rttR=%.2f", oldName.c_str(),
         profile_.name.empty() ? "none" : profile_.name.c_str(), link_.rttTrend, link_.rttBase, link_.rttRatio);
    // The caller then grants the new rate and ends the step.
    return true;
}

// ---- Keyframes and soft tier changes ----

void CongestionController::sendIdr(const std::string& reason) {
    Lock lk(*this);
    // A settled WAN session's keyframes belong to the governor and the recovery policy.
    if (wan_.tierActive && startup_.state == kStartupSettled) return;
    const int64_t now = nowMs();
    // The interval counts from the last confirmed keyframe, not from the last request. Requests
    // that come too early are dropped here and not queued.
    if (idr_.lastConfirmedMs != 0 && now - idr_.lastConfirmedMs < table().idrMinIntervalMs) return;
    CLog("IDR-INTEGRITY-PATH reason=%s allowed=1", reason.empty() ? "?" : reason.c_str());
    // During a step the request is only noted, so several causes in one step leave a single
    // request with the last reason. Outside a step the callback is raised directly.
    if (stepRunning_) {
        capture_.idrCaptured = true;
        capture_.idrCapturedReason = reason;
    } else if (keyframeCb_) {
        raiseCallback([cb = keyframeCb_, reason] { cb(reason); });
    }
}

// Moves to a tier by writing its row straight into the rate fields, without going through
// applyProfile. Rate, limits, both frame-rate caps and FEC change together, so no field still
// describes the old tier.
void CongestionController::applySoftTransition(int tierIndex, double probedBps) {
    Lock lk(*this);
    // An index outside the table is refused before anything is changed, so a bad call leaves the
    // session on its current tier.
    if (tierIndex < 0 || tierIndex >= AdaptiveStreamingConfig::kTierCount) {
        CLog("applySoftTransition ignored: tier index %d out of range", tierIndex);
        return;
    }
    // An index that is valid but lies below the floor tier is moved up to the floor, so a soft
    // change cannot go deeper than that.
    const int rowIndex = std::min(tierIndex, AdaptiveStreamingConfig::kFloorTierIndex);
    const QualityTier& row = table().tiers[static_cast<size_t>(rowIndex)];
    const std::string oldName = profile_.name.empty() ? "none" : profile_.name;
    // Points into the settings table and is not a copy, so the table has to outlive the profile
    // and keep its rows in place.
    profile_.tier = &row;
    profile_.index = rowIndex;
    profile_.name = row.name;
    rate_.bitrate = row.bitrateBps;
    rate_.minBitrate = row.minBitrateBps;
    rate_.maxBitrate = row.maxBitrateBps;
    rate_.congestionFpsCap = rate_.encodeFpsCap = row.fps;
    // From the next report on, handleFeedback takes the governor's path and the LAN rules no
    // longer run.
    wan_.tierActive = true;
    wan_.rttFpsFloor = 0;
    rate_.fecPercent = row.fecPercent;
    CLog("Profile SOFT apply: %s → %s (FPS=%d, ceiling/content/grace preserved)", oldName.c_str(), row.name, row.fps);
    const double probed = sanitizeProbedRate(probedBps);
    // Without a usable new measurement the earlier probed rate stays, because effectiveRttRatio
    // depends on it.
    if (probed > 0.0) profile_.probedBps = probed;
    if (profileCb_) {
        raiseCallback([cb = profileCb_, name = std::string(row.name)] { cb(name); });
    }
}

// ---- The status snapshot ----

LanStatus CongestionController::lanStatus() const {
    // Taken once for the whole copy, so all fields come from the same moment and not from the
    // middle of a step.
    Lock lk(*this);
    LanStatus st;
    st.netState = lan_.netState;
    st.healthyStreak = lan_.healthyStreak;
    st.stressStreak = lan_.stressStreak;
    st.congestionStreak = lan_.congestionStreak;
    st.stressedCuts = lan_.stressedCutCount;
    st.bitrate = rate_.bitrate;
    st.minBitrate = rate_.minBitrate;
    st.congestionCeiling = rate_.ceiling;
    st.congestionFpsCap = rate_.congestionFpsCap;
    st.encodeFpsCap = rate_.encodeFpsCap;
    st.fecPercent = rate_.fecPercent;
    st.loss1s = link_.loss1s;
    st.loss5s = link_.loss5s;
    st.zeroFrameCount = idr_.zeroFrameCount;
    st.queueCapFps = queue_.capFps;
    st.contentMode = contentModeNumber(content_.mode);
    st.idrFailCount = idr_.failCount;
    // Gate and remaining time belong to the latest report only, since handleFeedback clears them
    // at the start of each step.
    st.selfHealGate = selfHeal_.lastGate;
    st.selfHealRemainingMs = selfHeal_.lastGateRemainingMs;
    st.cadenceBackoff = cadence_.backoffLevel;
    st.probeNeed = cadence_.probeNeed;
    st.probeNeedReason = passive_.needReason;
    st.estimateBps = cadence_.estimateBps;
    st.estimateConfidence = cadence_.estimateConfidence;
    return st;
}

}  // namespace quorvin
