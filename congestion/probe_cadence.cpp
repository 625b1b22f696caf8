// Probe-cadence shadow rules and the controller steps that feed and record them.
#include "congestion/probe_cadence.h"

#include <algorithm>
#include <cmath>

#include "congestion/congestion_controller.h"

namespace quorvin {

namespace {
// An estimate within this of the measurement is trusted enough to probe less often.
constexpr double kAccurateError = 0.3;
// Within this of a recovery the probe would measure the repair burst, not the link.
constexpr int64_t kPostRecoveryMs = 5000;
// Counted from the end of the recovery cooldown, and shorter than the post-recovery span above.
// With a cooldown ending at 10000, a step at 12000 is suppressed, one at 14000 may probe as
// post-recovery, and one at 15000 is a plain healthy tick again.
constexpr int64_t kRecentRecoveryMs = 3000;
constexpr int64_t kRecentProbeMs = 2000;
// A probe measured over a visibly queueing path reads low; wait for the RTT to settle.
constexpr double kElevatedRttRatio = 1.8;
// Too few reports to judge the link from the viewer's side yet.
constexpr size_t kMinFeedbackReports = 4;
// Moving content keeps the link busy; a probe on top would hurt the picture and read low.
constexpr double kActiveMotionDirty = 0.15;
// This limit holds in every content mode, while the lower one above applies only in mode 3.
constexpr double kHighMotionDirty = 0.3;
// Sender cap and probe cap this far apart mean one of them is stale.
constexpr double kClampMismatchHigh = 1.5;
// The ratio is sender cap over probe cap: 20 against 40 Mbps gives 0.5 and counts as a mismatch,
// 30 against 40 gives 0.75 and does not.
constexpr double kClampMismatchLow = 0.6;
constexpr double kConfidentLowNeed = 0.6;

// Both 0 and kNoCap mean that no cap is set. Rejecting 0 also keeps the ratio below from dividing
// by zero.
bool realCap(uint32_t cap) { return cap != 0 && cap != kNoCap; }
double mbps(double bps) { return bps / 1e6; }
}  // namespace

// A negative level counts as level 0. The seconds are widened to 64 bits before the
// multiplication.
int64_t shadowProbePeriodMs(int32_t backoffLevel) {
    return static_cast<int64_t>(cadenceBackoffSeconds(std::max(backoffLevel, 0))) * 1000;
}

ProbeAccuracyOutcome recordProbeAccuracy(ProbeAccuracyRecord& r, int32_t& level, double actual, int64_t now) {
    ProbeAccuracyOutcome out;
    out.oldLevel = out.newLevel = level;
    // Without an estimate there is nothing to compare, so the record and the level stay as they
    // are and the outcome says not recorded.
    if (!(r.estimateBeforeProbeBps > 0.0)) return out;
    out.recorded = true;
    if (!(actual > 0.0) || !std::isfinite(actual)) {
        out.failed = true;
        r.lastError = 1.0;
        r.optimistic = true;
        r.lastMeasuredBps = 0.0;
        // A failed probe gives no new rate, so the floor is halved and floorMs keeps the time of
        // the last real measurement.
        r.floorBps /= 2.0;
        // A failure enters the average as an error of 1.0 with weight 0.3: an average of 0.5
        // becomes 0.65. The first probe sets the average directly.
        r.errorAverage = r.count == 0 ? 1.0 : 0.7 * r.errorAverage + 0.3;
        ++r.count;
        if (level > 0) --level;
    } else {
        r.lastMeasuredBps = actual;
        // The error is relative to the measurement. An estimate of 50 Mbps against a measured 40
        // gives 0.25, which is under 0.3 and raises the level by one; 60 against 40 gives 0.5 and
        // leaves the level alone.
        r.lastError = std::fabs(r.estimateBeforeProbeBps - actual) / actual;
        r.optimistic = actual < r.estimateBeforeProbeBps;
        r.floorBps = actual;
        r.floorMs = now;
        r.errorAverage = r.count == 0 ? r.lastError : 0.3 * r.lastError + 0.7 * r.errorAverage;
        ++r.count;
        if (r.lastError < kAccurateError) level = std::min(level + 1, kMaxCadenceBackoffLevel);
    }
    out.newLevel = level;
    return out;
}

ProbeRecommendation recommendIntrusiveProbe(const ProbeRecommendationInputs& in) {
    ProbeRecommendation r;
    // The due time is copied before the first return because the caller writes it back after each
    // call; an idle step would otherwise erase it.
    r.nextDueMs = in.nextDueMs;
    if (in.settleWindowOpen || !in.probeDone || in.netState != HEALTHY) return r;
    r.evaluated = true;
    const int64_t now = in.nowMs;

    // The difference is negative while the cooldown still runs, so that time counts as
    // post-recovery too.
    r.trigger = (in.recoveryApplyCooldownUntilMs != 0 && now - in.recoveryApplyCooldownUntilMs < kPostRecoveryMs)
        ? kCadencePostRecovery
        : kCadenceHealthyTick;
    if (realCap(in.budgetProbeCap) && realCap(in.budgetSenderCap)) {
        const double ratio = static_cast<double>(in.budgetSenderCap) / in.budgetProbeCap;
        // A cap mismatch replaces a post-recovery trigger when both hold.
        if (ratio > kClampMismatchHigh || ratio < kClampMismatchLow) r.trigger = kCadenceSenderClampMismatch;
    }
    r.triggerSet = true;

    const int64_t period = shadowProbePeriodMs(in.backoffLevel);
    if (in.lastProbeMs != 0) {
        if (r.nextDueMs == 0) r.nextDueMs = in.lastProbeMs + period;
        // Inside the period the result is evaluated but neither suppressed nor a wish to probe.
        // With no earlier time known, this gate is skipped.
        if (now - in.lastProbeMs <= period) return r;
    }

    // The first matching reason is the one reported, so the order of the checks below decides what
    // the caller sees.
    auto suppress = [&r](const char* reason) {
        r.suppressed = true;
        r.suppressReason = reason;
        return r;
    };
    if (in.effRttRatio >= kElevatedRttRatio) return suppress("rtt-elevated");
    // The comparison includes the limit, so at least five reports are needed.
    if (in.feedbackHistorySize <= kMinFeedbackReports) return suppress("no-feedback");
    if ((in.ddaValid && in.contentMode == 3 && in.dirtyFraction > kActiveMotionDirty) || in.scrollBurstActive ||
        (in.ddaValid && in.dirtyFraction > kHighMotionDirty)) {
        return suppress("high-motion");
    }
    if (in.recoveryApplyCooldownUntilMs != 0 && now - in.recoveryApplyCooldownUntilMs < kRecentRecoveryMs) {
        return suppress("recent-recovery");
    }
    // This adds to the quiet window itself: an answer at 20000 sets quiet until 22000, and probes
    // stay suppressed until 24000.
    if (in.postProbeQuietUntilMs != 0 && now - in.postProbeQuietUntilMs < kRecentProbeMs) {
        return suppress("recent-probe");
    }

    // A recovery or a cap mismatch is reason enough to probe; only the periodic tick has to show a
    // need.
    if (r.trigger != kCadenceHealthyTick) {
        r.wouldProbe = true;
    } else if (in.need == ProbeNeed::None) {
        return suppress("no-probe-need");
    } else if (in.need == ProbeNeed::Low && in.confidence >= kConfidentLowNeed) {
        return suppress("low-need-confident");
    } else {
        r.wouldProbe = true;
    }
    return r;
}

// Copies controller state into plain inputs under the lock, lets the pure rule decide, and stores
// the answer in cadence_. It starts no probe.
void CongestionController::shouldStartIntrusiveProbeShadow(int64_t now) {
    Lock lk(*this);
    cadence_.wantsProbe = false;
    cadence_.deferred = false;
    cadence_.deferReason.clear();

    ProbeRecommendationInputs in;
    in.nowMs = now;
    in.settleWindowOpen = profile_.postSelectionSettle;
    in.probeDone = probeState_.load(std::memory_order_acquire) == kProbeStateDone;
    in.netState = lan_.netState;
    in.recoveryApplyCooldownUntilMs = quiet_.recoveryCooldownUntilMs;
    in.postProbeQuietUntilMs = quiet_.postProbeUntilMs;
    in.budgetProbeCap = grant_.lastBudget.probeCap;
    in.budgetSenderCap = grant_.lastBudget.senderCap;
    // Until the shadow has a probe time of its own, the period counts from the last tier
    // selection.
    in.lastProbeMs = probe_.accuracy.lastProbeMs != 0 ? probe_.accuracy.lastProbeMs : profile_.postSelectionSettleStartMs;
    in.backoffLevel = cadence_.backoffLevel;
    in.nextDueMs = cadence_.nextDueMs;
    in.effRttRatio = effectiveRttRatio();
    in.feedbackHistorySize = link_.feedbackHistory.size();
    in.ddaValid = ddaStatsValid_;
    in.contentMode = contentModeNumber(content_.mode);
    in.dirtyFraction = ddaStats_.dirtyFraction;
    in.scrollBurstActive = false;  // no scroll-burst detector feeds the controller yet
    in.need = cadence_.probeNeed;
    in.confidence = cadence_.estimateConfidence;

    const ProbeRecommendation r = recommendIntrusiveProbe(in);
    // An idle step sets no trigger, so the previous one stays visible.
    if (r.triggerSet) cadence_.trigger = r.trigger;
    cadence_.nextDueMs = r.nextDueMs;
    cadence_.wantsProbe = r.wouldProbe;
    cadence_.deferred = r.suppressed;
    cadence_.deferReason = r.suppressReason;
}

// The backoff level is passed by reference and moved by the rule itself; the rest of this step
// only logs the outcome.
void CongestionController::shadowRecordProbeAccuracy(double actualBps) {
    Lock lk(*this);
    const ProbeAccuracyOutcome o = recordProbeAccuracy(probe_.accuracy, cadence_.backoffLevel, actualBps, nowMs());
    if (!o.recorded) return;
    const ProbeAccuracyRecord& r = probe_.accuracy;
    if (o.failed) {
        if (o.newLevel != o.oldLevel) {
            CLog("CADENCE: backoff decreased %d→%d (probe failed)", o.oldLevel, o.newLevel);
        }
        CLog("[SHADOW-ACCURACY] est=%.1fMbps actual=TIMEOUT err=100%% ema=%.0f%% count=%d backoff=%d floor=%.1fMbps",
             mbps(r.estimateBeforeProbeBps), r.errorAverage * 100.0, r.count, cadence_.backoffLevel, mbps(r.floorBps));
        return;
    }
    CLog("[SHADOW-ACCURACY] est=%.1fMbps actual=%.1fMbps err=%.0f%% ema=%.0f%% optimistic=%d count=%d backoff=%d "
         "floor=%.1fMbps",
         mbps(r.estimateBeforeProbeBps), mbps(r.lastMeasuredBps), r.lastError * 100.0, r.errorAverage * 100.0,
         r.optimistic ? 1 : 0, r.count, cadence_.backoffLevel, mbps(r.floorBps));
}

}  // namespace quorvin
