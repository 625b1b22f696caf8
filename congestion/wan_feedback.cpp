// The feedback step of a session on a WAN tier until its startup settles: two samples per
// evaluation window, emergency cuts at once, judged downgrades and upgrades once per window,
// the re-probe after a long stable stretch, screen content and frame-rate buckets, the keyframe
// success check and the status line. Also the deadline-pacing decision put into every grant.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/deadline_pacing_rules.h"
#include "congestion/feedback_report.h"
#include "congestion/wan_rules.h"

namespace quorvin {

namespace {

// A decode queue this deep is back-pressure from the viewer.
constexpr int32_t kDecodeBackpressureDepth = 3;
// Real motion at once rather than a cursor blink.
constexpr double kStrongDirtyFraction = 0.05;
// Compared with a strict less-than, so input exactly 2000 ms old no longer counts. A stamp of 0
// means no input has been seen.
constexpr int64_t kRecentInputMs = 2000;
// The low frame-rate bucket, and how long a bucket candidate must last before it commits.
constexpr int32_t kWanLowBucketFps = 30;
// Stands in for the tier's frame rate while profile_.tier is null, so the caps and log lines have
// a value before a tier is applied.
constexpr int32_t kNoTierFps = 30;
// A move to the low bucket must last twice as long as a move to the high one, so short pauses do
// not cost frames while returning motion is served sooner.
constexpr int64_t kLowBucketDwellMs = 3000;
constexpr int64_t kHighBucketDwellMs = 1500;
// The high bucket has no rate of its own: it stands for the rate of the current tier. Only the low
// bucket has a fixed rate, kWanLowBucketFps.
constexpr int32_t kBucketHigh = 0;
constexpr int32_t kBucketLow = 1;
constexpr uint64_t kProbeCadenceLineEvery = 20;

// Deadline pacing (the rules: deadline_pacing_rules.h): a viewer recovery signal this recent is
// critical pressure, and an unchanged enabled state is logged this often.
constexpr int64_t kPacingRecoverySignalMs = 2000;
constexpr int64_t kPacingLogIntervalMs = 5000;

// For log text only; decisions stay in bits per second.
double mbps(double bps) { return bps / 1e6; }
const char* wanContentName(ContentMode mode) {
    switch (mode) {
    case ContentMode::Static: return "STATIC";
    case ContentMode::SuspectActive: return "SUSPECT";
    case ContentMode::RealActive: return "REAL_ACTIVE";
    default: return "ACTIVE";
    }
}
const char* bucketName(int32_t bucket) { return bucket == kBucketLow ? "LOW" : "HIGH"; }
const char* probeNeedName(ProbeNeed need) {
    switch (need) {
    case ProbeNeed::None: return "None";
    case ProbeNeed::Low: return "Low";
    case ProbeNeed::Med: return "Med";
    case ProbeNeed::High: return "High";
    }
    return "?";
}

}  // namespace

// Replaces the whole set under the lock. The step and the pacing decision read these fields on
// each run, so a change applies from the next one without a restart.
void CongestionController::setWanSwitches(const WanSwitches& switches) {
    Lock lk(*this);
    wanSwitches_ = switches;
}

// While no tier is active, the samples and the stamps of the last move, evaluation, re-probe and
// status line are cleared, so a later WAN stretch does not inherit them. The caller holds the
// lock; wan_ itself is left alone.
void CongestionController::syncWanStreamState() {
    if (!wan_.tierActive) wanPath_ = {};
}

// ---- One WAN step ----

void CongestionController::handleFeedbackWan(const CongestionFeedback& fb, double effRttR, int64_t now,
                                             bool logThisStep) {
    // Held for the whole step. wanChangeTier takes the same lock further down this call chain, so
    // it has to stay re-entrant.
    Lock lk(*this);
    syncWanStreamState();

    // 1. The sample: the window's first report, else its newest.
    const WanSample& sample = recordWanSample(fb, effRttR, now, logThisStep);

    // 2. Passive estimate and probe recommendation.
    computePassiveEstimateShadow(now);
    shouldStartIntrusiveProbeShadow(now);

    // 3. Self-heal evidence.
    noteWanSelfHealEvidence(fb, now);

    // 4. The probe-cadence line.
    if (stepCounter_ % kProbeCadenceLineEvery == 0 && !profile_.postSelectionSettle && profile_.tier != nullptr) {
        logWanProbeCadence(now);
    }

    // 5. to 10. The step's tier move, if any, then always the tier in force.
    decideWanTierMove(sample, effRttR, now, logThisStep);

    // 11.
    wanUpdateContentAndIdr(fb, now, logThisStep);
}

// Slot 0 keeps the first report of a window and slot 1 is overwritten by each later one: after
// four reports the slots hold reports 1 and 4, and wan_.samples is 4. The returned reference
// points into wanPath_.samples, so it shows whatever that slot holds later.
const WanSample& CongestionController::recordWanSample(const CongestionFeedback& fb, double effRttR, int64_t now,
                                                      bool logThisStep) {
    const int slot = wan_.samples == 0 ? 0 : 1;
    WanSample& sample = wanPath_.samples[static_cast<size_t>(slot)];
    sample.rttRatio = effRttR;
    sample.loss = link_.loss1s;
    sample.late = link_.lateAverage;
    // A negative count becomes 0 before the cast; -1 would otherwise turn into about 4.29 billion
    // drops and reach the emergency rule as a huge loss of frames.
    sample.drops = static_cast<uint32_t>(std::max(fb.frameDrops, 0));
    ++wan_.samples;
    if (logThisStep) {
        CLog("DIAG WAN sample[%d]: rttR=%.2f loss=%.3f late=%.3f(abs=%d/%d) drops=%d | tier=%s idx=%d graceLeft=%lldms",
             slot, sample.rttRatio, sample.loss, sample.late, fb.latePackets, fb.totalPackets, fb.frameDrops,
             profile_.name.empty() ? "none" : profile_.name.c_str(), profile_.index,
             static_cast<long long>(std::max<int64_t>(wan_.graceUntilMs - now, 0)));
    }
    return sample;
}

void CongestionController::noteWanSelfHealEvidence(const CongestionFeedback& fb, int64_t now) {
    // The reset comes first, so whatever it clears, the stamp and the episode of this drop are
    // recorded afterwards and survive it.
    if (fb.frameDrops > 0) {
        resetSelfHealEvidence("wan-frameDrops", now);
        selfHeal_.correlatedEvidenceMs = now;
        openSelfHealEpisode("wan-frameDrops", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "wan-frameDrops");
    }
    // Tested independently of the drops. A deep queue adds evidence but, unlike a drop, does not
    // reset what was gathered before.
    if (fb.decodeQueueDepth >= kDecodeBackpressureDepth) {
        selfHeal_.correlatedEvidenceMs = now;
        openSelfHealEpisode("wan-decode-backpressure", now);
        CLog("SELF-HEAL-EVIDENCE add reason=%s", "wan-decode-backpressure");
    }
    // Seeds only when no evidence exists, so an older start time is never moved forward here. The
    // local-pressure block ends at its stamp: at exactly that millisecond seeding is allowed
    // again.
    if (selfHeal_.evidenceMs == 0 && lan_.netState == HEALTHY && fb.frameDrops == 0 &&
        !(now < sender_.localPressureBlockUntilMs)) {
        selfHeal_.evidenceMs = now;
        selfHeal_.evidenceReason = "clean-healthy-tick";
        CLog("SELF-HEAL-EVIDENCE seed reason=clean-healthy-tick");
    }
}

// Reads state and logs it, changing nothing. A floor that was never measured (stamp 0) shows age 0
// instead of the time since the clock began; utilisation and error are fractions printed as
// percentages.
void CongestionController::logWanProbeCadence(int64_t now) const {
    const int32_t level = cadence_.backoffLevel;
    const ProbeAccuracyRecord& acc = probe_.accuracy;
    CLog("[PROBE-CADENCE] backoff=%d/%ds | est=%.1fMbps(op=%.1f floor=%.1f age=%llds) conf=%.2f stab=%d | "
         "rttEma=%.2f util=%.0f%% lossEma=%.3f slowUs=%.0f | need=%s(%s) errEma=%.0f%% probes=%d up=%d dn=%d",
         level, cadenceBackoffSeconds(level), mbps(cadence_.estimateBps), mbps(passive_.passiveBps), mbps(acc.floorBps),
         static_cast<long long>(acc.floorMs != 0 ? (now - acc.floorMs) / 1000 : 0), cadence_.estimateConfidence,
         passive_.highConfidenceStreak, passive_.rttAverage, passive_.utilisation * 100.0, passive_.lossAverage,
         passive_.slowSendAvgUs, probeNeedName(cadence_.probeNeed), passive_.needReason ? passive_.needReason : "",
         acc.errorAverage * 100.0, acc.count, passive_.upgradeHint ? 1 : 0, passive_.downgradeHint ? 1 : 0);
}

// Checks run from strongest to weakest: pin, emergency, hold, window evaluation, re-probe. The
// first that applies ends the step. Each path applies the current tier once, here or inside
// wanChangeTier, except when that method defers a move because of a recovery cooldown.
void CongestionController::decideWanTierMove(const WanSample& sample, double effRttR, int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    // 5. Tier moves are spaced.
    const bool canChange = wanPath_.lastTierChangeMs == 0 || now - wanPath_.lastTierChangeMs >= s.wanEmergencyIntervalMs;

    // 6. A pinned tier does not move.
    const bool forced = switches_.forceTier >= 1 && switches_.forceTier <= 10;
    // Only 1 to 10 pins a tier; other values count as no pin. The return comes before the
    // emergency check, so a pinned session keeps its tier even under heavy loss.
    if (forced || !wanSwitches_.runtimeTierGovernor) {
        if (logThisStep) {
            CLog("DIAG WAN: tier movement pinned reason=%s forcedTier=%d profile=%s",
                 forced ? "force-tier" : "runtime-governor-disabled", switches_.forceTier,
                 profile_.name.empty() ? "none" : profile_.name.c_str());
        }
        wanApplyCurrentTier(forced ? "WAN_FORCE_TIER_PIN" : "WAN_GOV_DISABLED");
        return;
    }

    // 7. Emergency: the newest report alone is enough.
    const bool atFloor = profile_.index == AdaptiveStreamingConfig::kFloorTierIndex;
    // Grace does not block emergencies. It is passed to the emergency rule, combined with an
    // active re-probe, and also holds back the ordinary evaluation below.
    const bool grace = now < wan_.graceUntilMs;
    // The minimum spacing of 5000 ms binds emergencies too. At the floor there is no lower row to
    // move to, so the rule is not asked.
    if (canChange && !atFloor) {
        if (const char* reason = wanEmergencyReason(sample, grace || wan_.reprobeActive, s)) {
            CLog("WAN EMERGENCY %s: rttR=%.2f loss=%.3f drops=%d late=%.3f → downgrade (grace=%d reprobe=%d)", reason,
                 sample.rttRatio, sample.loss, static_cast<int>(sample.drops), sample.late, grace ? 1 : 0,
                 wan_.reprobeActive ? 1 : 0);
            // Row 0 is the best tier, so +1 steps down in quality and -1 steps up. The return
            // leaves wan_.samples and lastEvalMs as they are: an emergency does not close the
            // window here.
            wanChangeTier(+1, now, reason);
            return;
        }
    }

    // 8. Holds.
    const WanHoldInputs holdIn{grace, wan_.reprobeActive, wan_.samples, now - wanPath_.lastEvalMs};
    // A null result means the window may be judged. On a hold the sample count and lastEvalMs stay
    // untouched, so the same window goes on collecting and slot 1 keeps being refreshed.
    if (const char* hold = wanEvaluationHold(holdIn, s)) {
        // The hold names are matched as text. Renaming one in the WAN rules without changing it
        // here would silence its log line, though the hold itself would still work.
        if (logThisStep && std::strcmp(hold, "WAN_GRACE") == 0) CLog("DIAG WAN: grace period — skipping normal eval");
        if (logThisStep && std::strcmp(hold, "WAN_REPROBE_HOLD") == 0) {
            CLog("DIAG WAN: reprobe active — normal decisions frozen");
        }
        wanApplyCurrentTier(hold);
        return;
    }

    // 9. Evaluation of the window.
    wanPath_.lastEvalMs = now;
    // Only the count is reset, so the next report opens a new window in slot 0. The stored samples
    // remain, and evaluateWanWindow still reads both.
    wan_.samples = 0;
    // True means wanChangeTier was called, even if it deferred the move or met a limit. Continuing
    // would apply the tier a second time under another reason.
    if (evaluateWanWindow(canChange, atFloor, now, logThisStep)) return;

    // A long clean stretch: measure again, the link may carry a better tier now.
    maybeStartWanReprobe(effRttR, now);
    // This reason means only that no move was made. It is also passed after a window that was not
    // clean.
    wanApplyCurrentTier("WAN_STABLE");
}

// Judges the two stored samples, with downgrade tested before the clean streak. A window that
// calls for a downgrade but may not move, because of spacing or the floor, goes on to the clean
// test and loses the streak if it fails there.
bool CongestionController::evaluateWanWindow(bool canChange, bool atFloor, int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    const WanSample& s0 = wanPath_.samples[0];
    const WanSample& s1 = wanPath_.samples[1];

    // 10. The two judges.
    const WanWindowVerdict v = judgeWanWindow(s0, s1, link_.rttEstimateMs, switches_.legacyRawRttRatioTierGate, s);
    if (canChange && !atFloor && v.downgrade()) {
        CLog("WAN DOWNGRADE reason=[%s]+[%s]: s0[rttR=%.2f loss=%.3f late=%.3f drops=%d] s1[rttR=%.2f loss=%.3f "
             "late=%.3f drops=%d]",
             v.bad0, v.bad1, s0.rttRatio, s0.loss, s0.late, static_cast<int>(s0.drops), s1.rttRatio, s1.loss, s1.late,
             static_cast<int>(s1.drops));
        // Delay-only trouble gets a reason of its own because wanChangeTier compares that text to
        // decide whether to preserve the frame rate. The two strings must stay in step.
        wanChangeTier(+1, now, v.rttOnly() ? "WAN_DOWNGRADE_RTT" : "WAN_DOWNGRADE");
        return true;
    }
    if (!v.clean()) {
        if (logThisStep && wan_.stableSinceMs != 0) {
            CLog("DIAG WAN: stable streak broken (s0 clean=%d s1 clean=%d)", v.clean0 ? 1 : 0, v.clean1 ? 1 : 0);
        }
        // One unclean window discards the entire streak, however long it was; the next clean
        // window starts again from zero.
        wan_.stableSinceMs = 0;
        return false;
    }
    // The streak starts at the time of the first clean evaluation, not at its first sample. With a
    // need of 20000 ms, a streak begun at 5000 qualifies from 25000 on.
    if (wan_.stableSinceMs == 0) wan_.stableSinceMs = now;
    const int64_t stable = now - wan_.stableSinceMs;
    const int32_t need = wanUpgradeStableMs(profile_.index, s);
    // If only the spacing blocks the upgrade, the streak keeps its start time, so the move can
    // follow at the first clean evaluation after the spacing has passed.
    if (stable >= need && canChange) {
        CLog("WAN UPGRADE: stable %lldms (>=%dms) s1[rttR=%.2f loss=%.3f late=%.3f]", static_cast<long long>(stable),
             need, s1.rttRatio, s1.loss, s1.late);
        wanChangeTier(-1, now, "WAN_UPGRADE");
        return true;
    }
    if (logThisStep) {
        CLog("DIAG WAN: stable %lldms / %dms — waiting (canChange=%d)", static_cast<long long>(stable), need,
             canChange ? 1 : 0);
    }
    return false;
}

void CongestionController::maybeStartWanReprobe(double effRttR, int64_t now) {
    WanReprobeInputs in;
    in.nowMs = now;
    // Starting a re-probe below sets the state to pending, so this input stays false until the
    // state is done again.
    in.probeDone = probeState() == kProbeStateDone;
    in.stableSinceMs = wan_.stableSinceMs;
    in.lastReprobeMs = wanPath_.lastReprobeMs;
    in.settleStartMs = profile_.postSelectionSettleStartMs;
    in.tierIndex = profile_.index;
    in.effRttRatio = effRttR;
    const WanReprobeDecision d = decideWanReprobe(in, table());
    if (!d.start) return;
    CLog("WAN reprobe: stable %lldms, last probe %llds ago", static_cast<long long>(now - wan_.stableSinceMs),
         static_cast<long long>(d.sinceProbeMs / 1000));
    // The estimate is saved before the probe can alter it, so the probe's result can be compared
    // with what was believed beforehand.
    probe_.accuracy.lastProbeMs = now;
    probe_.accuracy.estimateBeforeProbeBps = cadence_.estimateBps;
    cadence_.nextDueMs = 0;
    wanPath_.lastReprobeMs = now;
    // From here the evaluation reports a hold and the frame-rate bucket stops committing while the
    // flag is set. Emergencies are still checked, with the flag passed to their rule.
    wan_.reprobeActive = true;
    // Release ordering makes the writes above visible to a thread that loads this state with
    // acquire and sees it pending. Moving those writes below the store would lose that guarantee.
    probeState_.store(kProbeStatePending, std::memory_order_release);
    probe_.requested = true;
}

// ---- Tier move ----

void CongestionController::wanChangeTier(int step, int64_t now, const char* reason) {
    Lock lk(*this);
    // A deferred move is not queued. This return skips both the apply and the lastTierChangeMs
    // stamp, so the spacing does not restart and a later step may ask again if the conditions
    // still hold.
    if (now < quiet_.recoveryCooldownUntilMs) {
        CLog("WAN tier change DEFERRED %s — recovery cooldown (%lldms left)", reason,
             static_cast<long long>(quiet_.recoveryCooldownUntilMs - now));
        return;
    }
    const int current = profile_.index;
    const int unclamped = current + step;
    // Targets stay within 0 to 8. From row 8 a step of +1 gives 9, clamped to 8, which equals the
    // current row and is logged as the floor; from row 0 a step of -1 gives -1, clamped to 0, the
    // ceiling.
    const int target = std::clamp(unclamped, 0, AdaptiveStreamingConfig::kFloorTierIndex);
    if (target == current) {
        CLog("WAN tier at %s limit — no change (%s) [quality-floor=%s]", step > 0 ? "floor" : "ceiling", reason,
             step > 0 && unclamped >= AdaptiveStreamingConfig::kFloorTierIndex ? "active" : "n/a");
    } else {
        // The old row and the rate to preserve are taken before applyProfile, which replaces the
        // profile they are derived from.
        const QualityTier* oldRow = profile_.tier;
        const QualityTier* newRow = tierRow(target);
        const int32_t oldTierFps = oldRow != nullptr ? oldRow->fps : kNoTierFps;
        // With the high bucket and no earlier floor, a move from WAN-7 (45 fps) to WAN-6 (30)
        // gives 45. A following delay-only move to WAN-5 (30) still gives 45, because the earlier
        // floor takes part in the maximum. In the low bucket the value is 30.
        const int32_t preserve = wan_.fpsBucket == kBucketLow ? kWanLowBucketFps : std::max(oldTierFps, wan_.rttFpsFloor);
        CLog("WAN TIER CHANGE: %s → %s (%s) videoBr=%.1f→%.1fMbps fps=%d→%d fec=%d→%d%%",
             oldRow != nullptr ? oldRow->name : "none", newRow->name, reason,
             mbps(oldRow != nullptr ? oldRow->bitrateBps : rate_.bitrate), mbps(newRow->bitrateBps), oldTierFps,
             newRow->fps, oldRow != nullptr ? oldRow->fecPercent : rate_.fecPercent, newRow->fecPercent);
        applyProfile(target, profile_.probedBps);
        // Both strings are a contract: the first is passed by evaluateWanWindow and the second has
        // to match the emergency rule's text. A reason that matches neither lets the frame rate
        // follow the new tier.
        const bool delayOnly = std::strcmp(reason, "WAN_DOWNGRADE_RTT") == 0 || std::strcmp(reason, "EMERGENCY_RTT") == 0;
        if (step > 0 && delayOnly && newRow->fps < preserve) {
            // Delay alone: a lower bitrate drains the queue; fewer frames would only look worse.
            wan_.rttFpsFloor = preserve;
            // Both caps are set right after applyProfile, so the tier applied below already sees
            // them. wanUpdateContentAndIdr derives its caps from rttFpsFloor on each step, which
            // is why the floor is stored as well.
            rate_.congestionFpsCap = rate_.encodeFpsCap = preserve;
            CLog("WAN RTT FPS-FLOOR preserve=%d tier=%s reason=%s", preserve, newRow->name, reason);
        }
        // Stamped only when the row really changed. A request that met a limit does not use up the
        // spacing and so cannot delay a later move.
        wanPath_.lastTierChangeMs = now;
    }
    wanApplyCurrentTier(reason);
}

// ---- Content, frame rate, keyframe check and status ----

bool CongestionController::wanScreenActive(int64_t now) const {
    const AdaptiveStreamingConfig& s = table();
    const bool inputRecent = lastUserInputMs_ != 0 && now - lastUserInputMs_ < kRecentInputMs;
    // The average keeps the screen active for a while after motion ends, and the last fraction
    // catches the first moving frame before the average has risen. An average of 0.004 with a last
    // fraction of 0.02 is active, since either may reach 0.01.
    return inputRecent || content_.dirtyAverage >= s.activeDirtyThreshold ||
           content_.lastDirtyFraction >= s.activeDirtyThreshold;
}

void CongestionController::wanUpdateContentAndIdr(const CongestionFeedback& fb, int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    const StreamConfig& c = cfg();

    // 1. Content mode, once the new tier's first frames are behind us.
    if (profile_.appliedMs == 0) profile_.appliedMs = now;
    // The content mode is frozen until more than 5000 ms have passed since the profile was
    // applied. If there was no stamp, the line above sets it to now, so the wait starts with this
    // step.
    if (now - profile_.appliedMs > s.contentGraceMs) {
        const bool inputRecent = lastUserInputMs_ != 0 && now - lastUserInputMs_ < kRecentInputMs;
        const bool strong = inputRecent || content_.lastDirtyFraction >= kStrongDirtyFraction;
        ContentMode& mode = content_.mode;
        if (wanScreenActive(now)) {
            content_.staticSinceMs = 0;
            // Activity changes the mode only from Static or SuspectActive; other modes are already
            // active and stay as they are.
            if (mode == ContentMode::Static) {
                if (strong) {
                    mode = ContentMode::RealActive;
                    content_.suspectTicks = 0;
                    wanPath_.realActiveMs = now;
                } else {
                    // Weak activity, a dirty fraction from 0.01 up to 0.05 without recent input,
                    // is only suspected at first. The count starts at 1, the second active step
                    // makes it 2, and the third finds 2 in `before` and confirms real activity. A
                    // strong step confirms at once.
                    mode = ContentMode::SuspectActive;
                    content_.suspectSinceMs = now;
                    content_.suspectTicks = 1;
                }
            } else if (mode == ContentMode::SuspectActive) {
                const int32_t before = content_.suspectTicks++;
                if (before >= 2 || strong) {
                    mode = ContentMode::RealActive;
                    content_.suspectTicks = 0;
                    wanPath_.realActiveMs = now;
                }
            }
        } else {
            // The quiet period starts at the first inactive step, and any active step clears it.
            // Quiet since 1000 turns Static at 6000, not before.
            if (content_.staticSinceMs == 0) content_.staticSinceMs = now;
            if (mode == ContentMode::SuspectActive) {
                mode = ContentMode::RealActive;
                content_.suspectTicks = 0;
                wanPath_.realActiveMs = now;
            }
            const int64_t staticFor = now - content_.staticSinceMs;
            if (mode != ContentMode::Static && staticFor >= s.staticAfterMs) {
                CLog("WAN content: → STATIC (staticDur=%lldms)", static_cast<long long>(staticFor));
                mode = ContentMode::Static;
            }
        }
    }

    // 2. and 3. The frame-rate bucket and both frame-rate slots.
    maybeCommitWanFpsBucket(now, logThisStep);
    const int32_t tierFps = profile_.tier != nullptr ? profile_.tier->fps : kNoTierFps;
    // The delay floor counts only in the high bucket: WAN-6 (30 fps) with a floor of 45 runs at
    // 45, while the low bucket gives 30 whatever the floor is.
    const int32_t fps = wan_.fpsBucket == kBucketLow ? kWanLowBucketFps : std::max(tierFps, wan_.rttFpsFloor);
    // Written on each step, after the bucket decision, so a commit takes effect at once and a
    // value placed in either slot elsewhere lasts only until the next WAN step.
    rate_.congestionFpsCap = rate_.encodeFpsCap = fps;

    // 4. Viewer back-pressure keeps real motion fresh.
    if (fb.frameDrops > 0) queue_.lastFrameDropMs = now;
    queue_.lastDepth = fb.decodeQueueDepth;
    const int64_t windowMs = static_cast<int64_t>(s.viewerBackpressureWindowS) * 1000;
    const bool recentDrop = queue_.lastFrameDropMs != 0 && now - queue_.lastFrameDropMs < windowMs;
    // Only refreshes an existing stamp. If real activity has never been seen (0), a struggling
    // viewer does not create it.
    if ((recentDrop || fb.decodeQueueDepth >= kDecodeBackpressureDepth) && wanPath_.realActiveMs != 0) {
        wanPath_.realActiveMs = now;
    }

    // 5. Keyframe check: each controller keyframe is judged once, then its stamp is gone, so a
    // viewer's repair request is never held back by a keyframe that is long over.
    if (idr_.sentMs != 0) {
        // On a quiet screen the frame count may stand still for lack of new content, which says
        // nothing about the keyframe. The stamp is dropped without a verdict and the failure count
        // is kept.
        if (content_.mode == ContentMode::Static || content_.mode == ContentMode::SuspectActive) {
            idr_.sentMs = 0;
        } else if (now - idr_.sentMs > s.idrCheckDelayMs) {
            // A frame count above the one noted at sending is a success and ends the run of
            // failures. An equal or lower count is a failure, and three without a success between
            // them request a keyframe.
            if (fb.framesOK > idr_.framesOkAtSend) {
                idr_.failCount = 0;
            } else {
                ++idr_.failCount;
                CLog("WAN IDR FAIL #%d", idr_.failCount);
                if (idr_.failCount >= s.idrFailLimit) {
                    idr_.failCount = 0;
                    CLog("WAN IDR 3 fails — requesting keyframe (no bitrate floor in tier mode)");
                    // A kind already set is not overwritten.
                    if (idr_.stepKind == 0) idr_.stepKind = 5;
                    sendIdr("wan-idr-fail-recovery");
                }
            }
            idr_.sentMs = 0;
        }
    }

    // 6. Status line.
    if (wanPath_.statusLineMs == 0 || now - wanPath_.statusLineMs >= c.statusIntervalMs) {
        // The first step after the path state was cleared prints at once because the stamp is 0.
        // The bitrate shown is the tier's nominal one, or rate_.bitrate without a tier.
        wanPath_.statusLineMs = now;
        const int32_t shownFps = effectiveFps();
        CLog("WAN %s br=%.1fMbps fps=%d fec=%d%% rttR=%.2f rtt=%dms loss=%.1f%% late=%.1f%% tier=%s",
             networkStateName(lan_.netState), mbps(profile_.tier != nullptr ? profile_.tier->bitrateBps : rate_.bitrate),
             shownFps, rate_.fecPercent, effectiveRttRatio(), link_.rttEstimateMs, link_.loss1s * 100.0,
             link_.lateAverage * 100.0, profile_.name.empty() ? "none" : profile_.name.c_str());
    }
}

// ---- Frame-rate bucket ----

int32_t CongestionController::computeWanFpsBucketCandidate(int64_t now, bool logThisStep) {
    // Decided by screen activity alone; the content mode appears in the log line but has no
    // influence on the bucket.
    const int32_t bucket = wanScreenActive(now) ? kBucketHigh : kBucketLow;
    if (logThisStep) {
        const bool inputRecent = lastUserInputMs_ != 0 && now - lastUserInputMs_ < kRecentInputMs;
        CLog("WAN-FPS-CANDIDATE bucket=%s mode=%s dirtyEma=%.3f dirtyFrac=%.3f inputRecent=%d cursor=%d",
             bucketName(bucket), wanContentName(content_.mode), content_.dirtyAverage, content_.lastDirtyFraction,
             inputRecent ? 1 : 0, 0);
    }
    return bucket;
}

// Returns true only when the bucket changed. A different bucket must first outlast its dwell time,
// and each hold clears the candidate's start time so that time spent under a hold does not count.
bool CongestionController::maybeCommitWanFpsBucket(int64_t now, bool logThisStep) {
    const AdaptiveStreamingConfig& s = table();
    if (now - profile_.appliedMs < s.contentGraceMs) {
        wan_.fpsBucketCandidateMs = 0;
        if (logThisStep) CLog("WAN-FPS-HOLD reason=content-grace");
        return false;
    }
    // The first matching hold is the one reported; others may apply at the same time.
    const char* hold = nullptr;
    if (now < wan_.graceUntilMs) {
        hold = "wan-grace";
    } else if (wan_.reprobeActive) {
        hold = "wan-reprobe";
    } else if (wan_.samples < 2) {
        hold = "wan-collecting";
    } else if (now - wanPath_.lastEvalMs < s.wanEvalIntervalMs) {
        hold = "wan-wait";
    }
    if (hold != nullptr) {
        wan_.fpsBucketCandidateMs = 0;
        if (logThisStep) CLog("WAN-FPS-HOLD reason=%s", hold);
        return false;
    }

    const int32_t candidate = computeWanFpsBucketCandidate(now, logThisStep);
    // A hold forgets how long the candidate lasted: it starts over.
    if (candidate != wan_.fpsBucketCandidate || wan_.fpsBucketCandidateMs == 0) {
        wan_.fpsBucketCandidate = candidate;
        wan_.fpsBucketCandidateMs = now;
    }
    // The screen agrees with the bucket in force, so there is nothing to commit. The start time
    // recorded above moves again as soon as the candidate flips.
    if (candidate == wan_.fpsBucket) return false;
    const int64_t need = candidate == kBucketLow ? kLowBucketDwellMs : kHighBucketDwellMs;
    const int64_t age = now - wan_.fpsBucketCandidateMs;
    // With no hold in between, a low candidate first seen at 10000 can commit from 13000 and a
    // high one from 11500.
    if (age < need) {
        if (logThisStep) {
            CLog("WAN-FPS-HOLD candidate=%s age=%lldms need=%lldms", bucketName(candidate), static_cast<long long>(age),
                 static_cast<long long>(need));
        }
        return false;
    }
    const int32_t tierFps = profile_.tier != nullptr ? profile_.tier->fps : kNoTierFps;
    // Used for the log line only. It leaves out rttFpsFloor, so the rate logged for the high
    // bucket can be below the cap actually set.
    const auto bucketFps = [tierFps](int32_t bucket) { return bucket == kBucketLow ? kWanLowBucketFps : tierFps; };
    CLog("WAN-FPS-COMMIT from=%d to=%d reason=%s sustainMs=%lld", bucketFps(wan_.fpsBucket), bucketFps(candidate),
         candidate == kBucketLow ? "sustained-static" : "sustained-active", static_cast<long long>(age));
    wan_.fpsBucket = candidate;
    return true;
}

int32_t CongestionController::wanFpsBucket() const {
    Lock lk(*this);
    return wan_.fpsBucket;
}

// ---- Deadline pacing ----

void CongestionController::updateDeadlinePacingDecision() {
    Lock lk(*this);
    const int64_t now = nowMs();
    // A snapshot of the grant before it is overwritten. The rules receive it as the current
    // setting, and the change test at the end compares against it.
    const DeadlinePacingSetting current{grant_.deadlineEnabled, grant_.deadlineRatio, grant_.deadlineClass};
    // The rules work on this copy, and the first three clocks are stored back below. The
    // last-change time is not: it moves only when the setting really differs.
    DeadlinePacingClocks clocks{pacing_.sessionStartMs, pacing_.cleanSinceMs, pacing_.softSinceMs, pacing_.lastChangeMs};

    // 1. Only a WAN session on one of the two best tiers qualifies.
    DeadlinePacingDecision d = qualifyDeadlinePacing(
        wanSwitches_.adaptiveDeadlinePacing, pathFamily_ == PathFamily::Wan && profile_.tier != nullptr, profile_.index,
        clocks);
    // 2. to 8. The pressure rules of a session that qualifies.
    if (!d.earlyExit) {
        const SenderHealth& health = senderGovernor_.lastHealth;
        const SenderPressureEvidence& worst = senderGovernor_.lastWorst;
        DeadlinePacingEvidence in;
        in.nowMs = now;
        // The sender may report pressure through either source, so the worse value is used here
        // and in the lines below. A negative local queue age becomes 0 before the cast to
        // unsigned, where it would look enormous.
        in.queueAgeMs = std::max(worst.queueAgeMs, static_cast<uint32_t>(std::max(sender_.queueAgeMs, 0)));
        in.slowSendEmaUs = std::max(health.slowSendAvgUs, worst.slowSendAvgUs);
        in.preEncodeSkips = std::max(health.preEncodeSkips, worst.preEncodeSkips);
        const bool writeBlocked = std::max(health.writeBlockedStreak, worst.writeBlockedStreak) > 0;
        in.rttMs = link_.rttEstimateMs;
        in.rttRatio = link_.rttRatio;
        in.loss5s = link_.loss5s;
        const bool recentRecovery = selfHeal_.lastViewerRecoverySignalMs != 0 &&
                                    now - selfHeal_.lastViewerRecoverySignalMs < kPacingRecoverySignalMs;
        // In this order: the freeze mask is read (and its stale bits lapse) only when the loss and
        // the NACK window have not already decided.
        in.critical = in.loss5s >= deadline_pacing::kCriticalLoss || freshNackBurstWindow() || viewerFreezeMask() != 0 ||
                      recentRecovery || sender_.unhealthy || in.queueAgeMs > 50 || in.preEncodeSkips > 2 ||
                      writeBlocked || in.rttMs > 99 || (in.rttMs >= 50 && in.rttRatio > 1.35);
        // The limits behind the critical flag are exclusive for queue age: 50 ms passes, 51 does
        // not. An RTT of 100 ms is critical alone; 60 ms is critical only with a ratio above 1.35;
        // 40 ms is not critical through RTT at any ratio.
        d = decideDeadlinePacing(in, current, clocks);
    }

    // 9. The setting goes into the grant; a change is stamped and logged at once.
    pacing_.sessionStartMs = clocks.sessionStartMs;
    pacing_.cleanSinceMs = clocks.cleanSinceMs;
    pacing_.softSinceMs = clocks.softSinceMs;
    // Written on early exits too, so a session that stops qualifying does not keep an older
    // setting in its grant.
    grant_.deadlineEnabled = d.setting.enabled;
    grant_.deadlineRatio = d.setting.ratio;
    grant_.deadlineClass = d.setting.cls;
    pacing_.reason = d.reason;
    const bool changed = grant_.deadlineEnabled != current.enabled || grant_.deadlineRatio != current.ratio ||
                         grant_.deadlineClass != current.cls;
    // Stamped after the rules have run, so they judged by the time of the previous change.
    if (changed) pacing_.lastChangeMs = now;
    if (d.earlyExit) {
        // The early exits are logged at once only when they turn pacing off.
        if (current.enabled) emitDeadlinePacingLog(now, true);
    } else if (changed) {
        emitDeadlinePacingLog(now, true);
    } else if (grant_.deadlineEnabled) {
        emitDeadlinePacingLog(now, false);
    }
}

// A forced line ignores the interval but still restarts it, so a change is not followed at once by
// a periodic repeat. Callers hold the lock.
void CongestionController::emitDeadlinePacingLog(int64_t now, bool force) {
    if (!force && pacing_.lastLogMs != 0 && now - pacing_.lastLogMs < kPacingLogIntervalMs) return;
    pacing_.lastLogMs = now;
    const SenderHealth& health = senderGovernor_.lastHealth;
    const SenderPressureEvidence& worst = senderGovernor_.lastWorst;
    CLog("WAN-DEADLINE-PACING profile=%s enabled=%d ratio=%u class=%d rtt=%d rttR=%.2f loss=%.4f qAge=%u slowEma=%u "
         "preSkip=%u shadow=%d reason=%s",
         profile_.name.empty() ? "none" : profile_.name.c_str(), grant_.deadlineEnabled ? 1 : 0, grant_.deadlineRatio,
         static_cast<int>(grant_.deadlineClass), link_.rttEstimateMs, link_.rttRatio, link_.loss5s,
         std::max(worst.queueAgeMs, static_cast<uint32_t>(std::max(sender_.queueAgeMs, 0))),
         std::max(health.slowSendAvgUs, worst.slowSendAvgUs), std::max(health.preEncodeSkips, worst.preEncodeSkips),
         switches_.wanDeadlinePacingShadow ? 1 : 0, pacing_.reason.empty() ? "?" : pacing_.reason.c_str());
}

CongestionController::DeadlinePacingStatus CongestionController::deadlinePacing() const {
    // The four values are copied under one lock, so the caller gets a setting and a reason that
    // belong together, and later decisions do not alter the copy.
    Lock lk(*this);
    return DeadlinePacingStatus{grant_.deadlineEnabled, grant_.deadlineRatio, grant_.deadlineClass, pacing_.reason};
}

}  // namespace quorvin
