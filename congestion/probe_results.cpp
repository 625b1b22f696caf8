// What the controller does with the outcome of a bandwidth probe (an answer, a time-out, a probe
// that never started) and with the viewer's echoes of the host's video timestamps: the
// session's first tier, a WAN re-probe's tier move, a settled session's runtime move, the
// start-up keyframe, and the RTT trend, base and ratio.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/logger.h"
#include "congestion/congestion_controller.h"
#include "congestion/feedback_report.h"
#include "congestion/recovery_policy.h"
#include "base/clock.h"

namespace quorvin {

namespace {

// Keyframes and loss right after a probe show the probe's own burst; the feedback step holds
// off this long.
constexpr int64_t kPostProbeQuietMs = 2000;
// A captured keyframe of the answer step waits behind the probe's quiet window.
constexpr int64_t kCapturedIdrDelayMs = 500;
// The decision carries this delay to its caller and the arming log line prints the same value.
constexpr int32_t kStartupIdrDelayMs = 100;
constexpr const char* kStartupIdrReason = "startup-initial-idr";
// Self-heal is held back this long once the start-up keyframe question is decided, whether the
// keyframe is armed or skipped.
constexpr int64_t kStartupSelfHealQuietMs = 5000;
// Below this share of the probe's datagrams the measured rates say little.
constexpr double kLowConfidence = 0.8;
// A settled session's tier moves only when at least half of the expected datagrams arrived.
constexpr double kUsableConfidence = 0.5;
constexpr int kLowConfidenceTier = 7;  // "WAN-3"
// Design cap: the probe delivered (nearly) everything it was built to send, so its rate is the
// design's, not the link's.
constexpr double kDesignCapReceived = 0.95;
constexpr double kDesignCapRate = 0.85;
constexpr int kDesignCapTier = 2;  // below "WAN-8"'s sustained rate
// RTT echoes.
constexpr double kMaxEchoRttMs = 5000.0;
// Matches the test for more than 3 echoes in the result step: from the fourth echo on, a base
// exists and the trend can be used.
constexpr int32_t kEchoesBeforeBase = 4;
constexpr int64_t kRttWindowMs = 10000;
// Multiplied by the configured number of seconds, this bounds the echo history by count and not by
// age.
constexpr size_t kRttSamplesPerSecond = 18;
constexpr size_t kRttLogEvery = 36;
// Assumed for a near viewer before any probe has answered, so that a tier can be selected without
// a measurement.
constexpr double kFastStartBandwidthBps = 100000000.0;
// Re-probe upgrades.
constexpr int kReprobeUpgradesNeeded = 2;
// Distress that lets a settled session's re-probe lower the tier.
constexpr double kDistressLoss = 0.005;
constexpr int64_t kDistressRecoverySignalMs = 5000;

double mbps(double bps) { return bps / 1e6; }

// Casting a NaN or an out-of-range double to an integer is undefined, so non-finite input gives 0
// and the rest is clamped to a range that fits int32.
int32_t roundMs(double ms) {
    if (!std::isfinite(ms)) return 0;
    return static_cast<int32_t>(std::clamp(std::round(ms), -1e9, 1e9));
}

// Whatever a viewer reports: finite and non-negative, else nothing; capped below "no cap".
double saneRate(double bps) { return sanitizeProbedRate(bps); }
int32_t saneCount(int32_t n) { return std::max(n, 0); }

}  // namespace

// ---- Common result values ----

void CongestionController::computeProbeResultCommon(int32_t received, int32_t expected, double sustainedBps,
                                                    double designedBps, double burstBps) {
    // Shared by the settled path and the ordinary path. It leaves probedBps alone on purpose: the
    // callers decide whether a result without a rate may replace the previous bandwidth.
    const int64_t now = nowMs();
    probeState_.store(kProbeStateDone, std::memory_order_release);
    probeResult_.designedSustainedBps = designedBps;
    probeResult_.resultMs = now;
    probe_.lastResultMs = now;
    probe_.lastResultBps = sustainedBps;

    // Capped at 1.0 in case more datagrams are reported than were expected. 30 of 40 gives 0.75,
    // which the start-up path treats as low confidence. A count of zero on either side gives 0.
    profile_.probeConfidence =
        received > 0 && expected > 0 ? std::min(1.0, static_cast<double>(received) / static_cast<double>(expected)) : 0.0;
    // Rounded up, so that the share is really reached: of 50 expected datagrams, 47.5 becomes 48.
    const double receivedNeeded = std::ceil(kDesignCapReceived * static_cast<double>(expected));
    // All the conditions must hold. With a design of 40 Mbps, the measured rate must reach about
    // 34 Mbps and still lie below the sustained minimum of tier 2; above that minimum the result
    // is not marked as design-capped.
    probeResult_.designCapped = sustainedBps > 0.0 && designedBps > 0.0 && expected > 0 &&
                                static_cast<double>(received) >= receivedNeeded &&
                                sustainedBps >= kDesignCapRate * designedBps &&
                                sustainedBps < table().tiers[kDesignCapTier].minSustainedBps;

    // The sources are tried from best to weakest: the echo trend once it has a base, the value
    // measured before the probe, a trend from only a few echoes, and last the stored estimate.
    if (probeResult_.echoes > 3 && link_.rttBase > 0.0) {
        profile_.probeRttMs = roundMs(link_.rttTrend);
    } else if (profile_.probeRttMs > 0) {
        // the median ping round trip the host measured before the probe
    } else if (link_.rttTrend > 0.0) {
        profile_.probeRttMs = roundMs(link_.rttTrend);
    } else {
        profile_.probeRttMs = link_.rttEstimateMs;
    }
    profile_.probeBurstBps = burstBps;
    profile_.probeSustainedBps = sustainedBps;
}

// ---- The answer as a decision step ----

ControllerDecision CongestionController::handleProbeResponseAndBuildDecision(double burstBps, double sustainedBps,
                                                                             int32_t packetsReceived,
                                                                             int32_t packetsExpected,
                                                                             double designedSustainedBps) {
    // The lock is held for the whole step and handleProbeResponse takes it again on the same
    // thread, so it has to be re-entrant.
    Lock lk(*this);
    // Everything but the expected count comes from the viewer.
    const double burst = saneRate(burstBps);
    const double sustained = saneRate(sustainedBps);
    const double designed = saneRate(designedSustainedBps);
    const int32_t received = saneCount(packetsReceived);
    const int32_t expected = saneCount(packetsExpected);
    ControllerDecision decision;
    const int64_t start = nowMs();

    // Opens the decision step. Both ways out of this method must clear stepRunning_ again.
    beginDecisionStep();

    if (wan_.tierActive && startup_.state == kStartupSettled) {
        // A settled fixed-quality session: the answer may move the tier softly, never restart it.
        computeProbeResultCommon(received, expected, sustained, designed, burst);
        // An answer without a rate keeps the earlier bandwidth.
        if (sustained > 0.0) profile_.probedBps = sustained;
        const double confidence = profile_.probeConfidence;
        CLog("[PROBE-SUMMARY scope=session sid=%s] rtt=%dms burstBps=%.1fMbps sustainedBps=%.1fMbps confidence=%.0f%% "
             "received=%d expected=%d reprobe=%d profile=%s postProbeQuietMs=2000 path=track-rt3 designCap=%d "
             "designedSustained=%.1fMbps cappedRatio=%.2f",
             sessionId_.c_str(), profile_.probeRttMs, mbps(burst), mbps(sustained), confidence * 100.0, received,
             expected, probe_.requested ? 1 : 0, profile_.name.c_str(), probeResult_.designCapped ? 1 : 0,
             mbps(designed), designed > 0.0 ? sustained / designed : 0.0);
        if (probe_.requested || wan_.reprobeActive) {
            wan_.reprobeActive = false;
            CLog("REPROBE-ACTIVE-CLEAR reason=response path=fixed-quality profile=%s", profile_.name.c_str());
        }
        probe_.requested = false;

        // An expected count of 0 means there is no delivery share to judge, so the rate alone
        // decides. Otherwise 20 of 50 datagrams, a confidence of 0.4, is too little to move the
        // tier.
        const bool usable = expected == 0 || (received > 0 && confidence >= kUsableConfidence);
        if (sustained > 0.0 && usable) {
            const int candidate = selectProfile(link_.rttTrend, profile_.probedBps, burst);
            // The bounds are checked before the candidate is used to read a tier row, and an
            // unchanged tier needs no transition.
            if (candidate >= 0 && candidate < AdaptiveStreamingConfig::kTierCount && candidate != profile_.index) {
                const QualityTier* cand = tierRow(candidate);
                // A higher index is a lower quality tier; index 0 is the top.
                const bool worse = candidate > profile_.index;
                // A low probe alone does not lower a settled session. It takes other signs of
                // distress, or the legacy switch, which skips that check. Moves to a better tier
                // do not pass through this test.
                if (worse && !wanSwitches_.legacyReprobeDemote && !reprobeDistressEvidenceAvailable()) {
                    CLog("REPROBE-TIER-PRESERVE old=%s candidate=%s reason=no-distress sustained=%.1fMbps rtt=%dms "
                         "confidence=%.0f%% structural=0 idr=0",
                         profile_.name.c_str(), cand->name, mbps(sustained), profile_.probeRttMs, confidence * 100.0);
                } else {
                    CLog("REPROBE-RUNTIME-TIER old=%s new=%s sustained=%.1fMbps rtt=%dms confidence=%.0f%% structural=0 "
                         "idr=0",
                         profile_.name.c_str(), cand->name, mbps(sustained), profile_.probeRttMs, confidence * 100.0);
                    // The transition receives the decision object, so whatever it needs sent goes
                    // out with this step's return value.
                    applyRuntimeTierTransitionNonStructural(candidate, "reprobe-runtime", decision);
                }
            }
        } else {
            CLog("REPROBE-SKIP-RUNTIME-TIER reason=%s sustained=%.1fMbps received=%d expected=%d confidence=%.0f%% "
                 "profile=%s",
                 sustained > 0.0 ? "low-confidence" : "no-bandwidth", mbps(sustained), received, expected,
                 confidence * 100.0, profile_.name.c_str());
        }
        quiet_.postProbeUntilMs = start + kPostProbeQuietMs;
        stepRunning_ = false;
        return decision;
    }

    idr_.stepKind = 0;
    // The accuracy record needs an estimate from before the probe. An estimate already stored is
    // kept; only an empty one is filled, and that has to happen before the answer is processed
    // below.
    if (!(probe_.accuracy.estimateBeforeProbeBps > 0.0) && cadence_.estimateBps > 0.0) {
        probe_.accuracy.estimateBeforeProbeBps = cadence_.estimateBps;
    }
    // Does the real work on controller state. What it wants sent is left in capture_ and
    // probeResult_, and the blocks below move that into the decision.
    handleProbeResponse(burst, sustained, received, expected, designed);

    const int64_t now = nowMs();
    if (capture_.idrCaptured) {
        // A keyframe now would travel on top of the probe's tail; send it once that is over.
        idr_.pending = true;
        idr_.pendingDueMs = now + kCapturedIdrDelayMs;
        idr_.pendingReason = capture_.idrCapturedReason;
        capture_.idrCaptured = false;
    }
    // The flag is cleared as the grant is handed over, so a later step does not deliver the same
    // grant again.
    if (capture_.hasPendingApply) {
        decision.apply = true;
        decision.grant = capture_.grant;
        decision.applyReason = capture_.applyReason;
        capture_.hasPendingApply = false;
    }
    // Armed by runStartupKeyframeDecision during the call above. It is consumed here, so one
    // arming gives one keyframe request.
    if (probeResult_.startupIdrArmed) {
        probeResult_.startupIdrArmed = false;
        decision.idr = true;
        decision.idrDelayed = true;
        decision.idrDelayMs = kStartupIdrDelayMs;
        decision.idrReason = kStartupIdrReason;
    }
    // Measured from the time after processing, so the full window still lies ahead when the step
    // returns.
    quiet_.postProbeUntilMs = now + kPostProbeQuietMs;
    CLog("PR-5E: post-probe quiet window set (%lldms)", static_cast<long long>(kPostProbeQuietMs));
    stepRunning_ = false;
    // The queued startup notices go out when `lk` releases the lock.
    return decision;
}

void CongestionController::handleProbeResponse(double burstBps, double sustainedBps, int32_t received,
                                               int32_t expected, double designedBps) {
    Lock lk(*this);
    const double burst = saneRate(burstBps);
    const double sustained = saneRate(sustainedBps);
    const double designed = saneRate(designedBps);
    // Saved before either path below overwrites it; the logs show it as the previous bandwidth.
    const double prevBw = profile_.probedBps;
    computeProbeResultCommon(saneCount(received), saneCount(expected), sustained, designed, burst);
    const int32_t probeRtt = profile_.probeRttMs;
    CLog("[PROBE-SUMMARY scope=session sid=%s] rtt=%dms burstBps=%.1fMbps sustainedBps=%.1fMbps confidence=%.0f%% "
         "received=%d expected=%d reprobe=%d prevBW=%.1fMbps profile=%s postProbeQuietMs=2000 designCap=%d "
         "designedSustained=%.1fMbps cappedRatio=%.2f",
         sessionId_.c_str(), probeRtt, mbps(burst), mbps(sustained), profile_.probeConfidence * 100.0, received, expected,
         probe_.requested ? 1 : 0, mbps(prevBw), profile_.name.empty() ? "none" : profile_.name.c_str(),
         probeResult_.designCapped ? 1 : 0, mbps(designed), designed > 0.0 ? sustained / designed : 0.0);

    if (probe_.requested) {
        // A WAN re-probe's answer.
        probe_.requested = false;
        // The return comes before probedBps is written and before the upgrade streak is touched,
        // so an empty answer changes neither.
        if (!(sustained > 0.0)) {
            // Nothing measured says nothing about a better tier: keep the one in force.
            wan_.reprobeActive = false;
            CLog("WAN reprobe: nothing measured — keeping %s", profile_.name.empty() ? "none" : profile_.name.c_str());
            return;
        }
        profile_.probedBps = sustained;
        const int suggestion = selectProfile(static_cast<double>(probeRtt), sustained, burst);
        CLog("DIAG reprobe: oldBW=%.1fMbps newBW=%.1fMbps selIdx=%d curIdx=%d profile=%s isWan=%d", mbps(prevBw),
             mbps(sustained), suggestion, profile_.index, profile_.name.c_str(), wan_.tierActive ? 1 : 0);
        // The tier may move only inside this call, which applies its own rules on streaks and jump
        // size; the selection above is just a suggestion.
        wanHandleReprobeResult(suggestion);
        return;
    }

    // The start-up answer chooses the session's first tier.
    const int64_t now = nowMs();
    // Unlike a re-probe, the start-up answer is stored even when it is 0, because a first tier
    // must be chosen in any case.
    profile_.probedBps = sustained;
    const double confidence = profile_.probeConfidence;
    // Only a partial answer takes the fallback: 30 of 40 datagrams does. A confidence of exactly
    // 0, as after a time-out, goes on to normal selection.
    if (confidence > 0.0 && confidence < kLowConfidence) {
        const QualityTier* fallback = tierRow(kLowConfidenceTier);
        CLog("Initial probe: LOW CONFIDENCE %.0f%% (%d/%d pkts) → %s fallback + fast reprobe", confidence * 100.0, received,
             expected, fallback->name);
        emitStartupWanDecision(-1, kLowConfidenceTier, probeRtt, sustained, burst, "low-confidence");
        applyProfile(kLowConfidenceTier, profile_.probedBps);
        // The WAN path has its own way of applying a tier. The check comes after applyProfile so
        // that it sees the state as the new tier left it.
        if (wan_.tierActive) {
            wanApplyCurrentTier("LOW_CONFIDENCE_PROBE");
        } else {
            applyToEncoder("LOW_CONFIDENCE_PROBE");
        }
        runStartupKeyframeDecision("low-confidence-probe", false);
    } else {
        // Must be read before applyProfile replaces the tier. With no tier yet, the last applied
        // grant tells which mode the encoder is in.
        const bool oldCrf = profile_.tier != nullptr ? profile_.tier->crfMode : grant_.lastApplied.crfMode != 0;
        const int tier = selectProfile(static_cast<double>(probeRtt), profile_.probedBps, burst);
        applyProfile(tier, profile_.probedBps);
        // The callback is raised only when the mode really changes. The closure holds its own
        // copies of the callback, the mode and the value, so it depends on no controller field
        // when it runs.
        if (profile_.tier != nullptr && profile_.tier->crfMode != oldCrf && rateControlCb_) {
            raiseCallback([cb = rateControlCb_, mode = std::string(profile_.tier->crfMode ? "crf" : "abr"),
                           crf = profile_.tier->crf] { cb(mode, crf); });
        }
        // What the reports said before the probe describes the pre-probe rate, not this tier.
        link_.feedbackHistory.clear();
        idr_.zeroFrameCount = 0;
        // The state and its streak counters are reset together with the history; leftover streaks
        // could otherwise push the new tier down on old evidence.
        lan_.netState = HEALTHY;
        lan_.healthyStreak = lan_.stressStreak = lan_.congestionStreak = lan_.stressedCutCount = 0;
        link_.loss1s = link_.loss5s = 0.0;
        CLog("Initial probe: cleared startup feedback (state=HEALTHY)");
        if (profile_.tier != nullptr) {
            CLog("Profile: %s br=%.1fMbps [%.1f-%.1f] fps=%d probedBW=%.1fMbps rtt=%dms", profile_.name.c_str(),
                 mbps(profile_.tier->bitrateBps), mbps(rate_.minBitrate), mbps(rate_.maxBitrate), profile_.tier->fps,
                 mbps(profile_.probedBps), probeRtt);
        }
        if (wan_.tierActive) {
            wanApplyCurrentTier("PROFILE_SELECT");
        } else {
            applyToEncoder("PROFILE_SELECT");
        }
        runStartupKeyframeDecision("initial-probe", true);
    }
    // Opens the settle window, during which the probe shadow stays idle. The start time also
    // serves the shadow as its last probe time while it has none.
    profile_.postSelectionSettle = true;
    profile_.postSelectionSettleStartMs = now;
}

// ---- Start-up keyframe ----

void CongestionController::runStartupKeyframeDecision(const char* source, bool normalAnswer) {
    const int64_t now = nowMs();
    // Makes the decision a one-time matter: once the start-up state is past profile selection, a
    // later call neither arms a second keyframe nor goes back a state.
    if (startup_.state > kStartupProfileSelected) {
        CLog("STARTUP-IDR skip: already armed/settled state=%d", startup_.state);
        return;
    }
    if (startup_.state <= 3) {
        enterStartupState(kStartupProfileSelected, "STARTUP-STATE from=ProbeRunning to=ProfileSelected",
                          "profile-selected");
    }
    const QualityTier* t = profile_.tier;
    // A fresh top tier encodes exactly what the stream already is: no keyframe needed.
    const bool equivalent = normalAnswer && t != nullptr && pathFamily_ == PathFamily::Wan && profile_.index == 0 &&
                            t->crfMode && t->crf == table().tiers[0].crf && t->vbvKbit == 2400 && t->fps == 60;
    if (equivalent) {
        CLog("STARTUP-EQUIVALENCE fresh-fixed-quality-p10 → SKIP-IDR tier=%s crf=%d vbv=%d fps=%d profileFec=%d "
             "currentFec=%d",
             t->name, t->crf, t->vbvKbit, t->fps, t->fecPercent, rate_.fecPercent);
        // Goes straight to settled, because no keyframe will be sent whose arrival could complete
        // the start-up.
        startup_.state = kStartupSettled;
        startup_.settleCause = "skipped";
        suppressSelfHeal(now + kStartupSelfHealQuietMs, "startup-equivalent-settle");
        queueStartupNotice(kStartupSettled, "equivalent-bootstrap");
        CLog("STARTUP-IDR skip: equivalent-bootstrap tier=%s", t->name);
        return;
    }
    suppressSelfHeal(now + kStartupSelfHealQuietMs, "startup-initial-idr");
    // Kept in a local string because enterStartupState receives a pointer into it, which must stay
    // valid during the call.
    const std::string line = formatControllerLogLine("STARTUP-IDR state=WaitingInitialIdr reason=%s", source);
    enterStartupState(kStartupWaitingInitialIdr, line.c_str(), source);
    CLog("STARTUP-IDR arm kind=startup-initial delay=%d source=%s", kStartupIdrDelayMs, source);
    // Only sets a flag. The decision step that called in turns it into a delayed keyframe request
    // before it returns.
    probeResult_.startupIdrArmed = true;
}

// ---- WAN re-probe result ----

void CongestionController::wanHandleReprobeResult(int suggestion) {
    Lock lk(*this);
    // Cleared before the early returns, so that no outcome leaves the re-probe marked as running.
    wan_.reprobeActive = false;
    if (!wan_.tierActive) return;
    syncWanStreamState();
    const int current = profile_.index;
    const QualityTier* cur = tierRow(current);
    // A suggestion beyond the floor tier is read as the floor row, so the log names a real tier.
    const QualityTier* sug = tierRow(std::min(suggestion, AdaptiveStreamingConfig::kFloorTierIndex));
    if (cur == nullptr || sug == nullptr) return;
    // A lower index is a better tier. Upgrades need two such suggestions, while a result that is
    // equal or worse resets the streak.
    if (suggestion < current) {
        // One good measurement may be luck; two in a row are the link.
        if (++wanPath_.reprobeUpgradeStreak < kReprobeUpgradesNeeded) {
            CLog("WAN reprobe: upgrade DEFERRED %s → %s (consecutive=%d, need 2)", cur->name, sug->name,
                 wanPath_.reprobeUpgradeStreak);
            return;
        }
        wanPath_.reprobeUpgradeStreak = 0;
        const double confidence = profile_.probeConfidence;
        int maxJump = 1;
        // The further down the session is, the bigger the step it may take up: one tier below
        // index 5, two at 5 and 6, three from 7 on. A partly delivered probe keeps the limit at
        // one.
        if (!(confidence > 0.0 && confidence < kLowConfidence)) maxJump = current < 5 ? 1 : current <= 6 ? 2 : 3;
        // The larger index is the smaller jump, so the limit wins over an ambitious suggestion.
        // From tier 7 with a suggestion of 2 and a limit of 3, the target is 4.
        const int target = std::max({suggestion, current - maxJump, 0});
        if (target < current) {
            CLog("WAN reprobe: upgrade %s → %s (probe suggested %s, jump=%d max=%d conf=%.0f%%)", cur->name,
                 tierRow(target)->name, sug->name, current - target, maxJump, confidence * 100.0);
            // The step is relative and negative for an upgrade; from 7 to 4 it is -3.
            wanChangeTier(target - current, nowMs(), "WAN_REPROBE_UPGRADE");
        } else {
            CLog("WAN reprobe: no upgrade (already at suggested tier)");
        }
        return;
    }
    wanPath_.reprobeUpgradeStreak = 0;
    if (suggestion == current) {
        CLog("WAN reprobe: same tier %s — confirmed", cur->name);
    } else {
        // A worse result never lowers the tier here; it only ends the upgrade streak.
        CLog("WAN reprobe: result worse (%s vs current %s) — no change", sug->name, cur->name);
    }
}

// Any single sign is enough, and the checks stop at the first one found. It reads state and
// changes nothing, and its caller in the settled path already holds the controller lock.
bool CongestionController::reprobeDistressEvidenceAvailable() const {
    const int64_t now = nowMs();
    // The limit is a fraction, so 0.005 means half a percent, and either loss window may reach it.
    if (link_.loss1s >= kDistressLoss || link_.loss5s >= kDistressLoss) return true;
    if (nackWindowFresh(nackWindow_, now)) return true;
    if (sender_.unhealthy) return true;
    // Zero means that no recovery signal was ever seen; without that test, a small clock value
    // could make it look recent.
    if (selfHeal_.lastViewerRecoverySignalMs != 0 && now - selfHeal_.lastViewerRecoverySignalMs < kDistressRecoverySignalMs) {
        return true;
    }
    // A frozen display, counting only bits young enough not to have lapsed.
    std::lock_guard<std::mutex> freeze(freezeMutex_);
    // The freeze state has its own mutex, taken here after the controller lock. Code that holds it
    // must not wait for the controller lock, or the two threads could block each other.
    const int64_t timeout = recoverySwitches_.viewerProgressTimeoutMs;
    for (size_t bit = 0; bit < freeze_.bitEnterMs.size(); ++bit) {
        // Both the bit and its age count: a set bit older than the viewer progress timeout is
        // ignored.
        if ((freeze_.mask & (1u << bit)) != 0 && now - freeze_.bitEnterMs[bit] < timeout) return true;
    }
    return false;
}

// ---- Time-out, cancellation, shadow ----

ControllerDecision CongestionController::handleProbeTimeoutAndBuildDecision() {
    Lock lk(*this);
    // Must be tested first, because the start-up path below would choose a tier as if the session
    // were new.
    if (probe_.requested) {
        // A re-probe without an answer: the tier in force stays.
        probeState_.store(kProbeStateDone, std::memory_order_release);
        probe_.requested = false;
        wan_.reprobeActive = false;
        CLog("[PROBE-SUMMARY scope=session sid=%s] TIMEOUT reprobe=1 profile=%s — keeping current", sessionId_.c_str(),
             profile_.name.empty() ? "none" : profile_.name.c_str());
        // An unanswered probe still put its burst on the link, so the quiet window applies here as
        // well.
        quiet_.postProbeUntilMs = nowMs() + kPostProbeQuietMs;
        return ControllerDecision{};
    }
    // A start-up probe without an answer: the top tier, and the WAN path steps down if needed.
    return handleProbeResponseAndBuildDecision(0.0, 0.0, 0, 0, 0.0);
}

// Clears the request only if a re-probe was active. A cancel that arrives at another time is
// logged and leaves a start-up probe and its state alone.
void CongestionController::notifyProbeDeferredOrCancelled(const char* reason) {
    Lock lk(*this);
    const bool wasActive = wan_.reprobeActive;
    if (wasActive) {
        wan_.reprobeActive = false;
        probe_.requested = false;
        probeState_.exchange(kProbeStateDone, std::memory_order_acq_rel);
    }
    // The reason is cleaned before it reaches the log, and a null or empty one is shown as a
    // question mark.
    const std::string shown = reason != nullptr && *reason != '\0' ? sanitizeReasonText(reason) : std::string("?");
    CLog("REPROBE-CANCEL reason=%s activeWas=%d", shown.c_str(), wasActive ? 1 : 0);
}

void CongestionController::notifyShadowProbeResult(double sustainedBps) {
    Lock lk(*this);
    const double measured = saneRate(sustainedBps);
    // Only a measurement counts here; a probe without one is recorded by the time-out.
    if (measured > 0.0) shadowRecordProbeAccuracy(measured);
}

void CongestionController::setProbeInFlight(bool inFlight) {
    Lock lk(*this);
    probe_.sending = inFlight;
    // Only the start is stamped; when the probe ends, the time stays readable.
    if (inFlight) probe_.lastStartMs = nowMs();
}

// This and the getters below take the lock themselves, so each value is consistent alone, but two
// calls in a row may see different steps.
bool CongestionController::probeRequested() const {
    Lock lk(*this);
    return probe_.requested;
}
bool CongestionController::reprobeActive() const {
    Lock lk(*this);
    return wan_.reprobeActive;
}
double CongestionController::rttRatio() const {
    Lock lk(*this);
    return link_.rttRatio;
}
int32_t CongestionController::probeRttMs() const {
    Lock lk(*this);
    return profile_.probeRttMs;
}
double CongestionController::probeConfidence() const {
    Lock lk(*this);
    return profile_.probeConfidence;
}

// ---- RTT echo ----

void CongestionController::handleVideoRttEcho(int64_t hostTs, int64_t viewerTs) {
    Lock lk(*this);
    const int64_t now = nowMs();
    // The viewer's presentation is struggling: its echoes carry its own delay, not the link's.
    if (now < sender_.localPressureBlockUntilMs) return;
    // The echoed stamp is compared with the host's wall clock, while now is kept for comparing
    // with the controller's own deadlines.
    const int64_t wall = platform::clock().wallMs();
    // In double: a stamp far off must not overflow the subtraction.
    const double rtt = static_cast<double>(wall) - static_cast<double>(hostTs);
    // A stamp from the future gives a negative time and is dropped, as is anything under 1 ms or
    // over 5 s, so one odd echo cannot distort the trend or the base.
    if (!(rtt >= 1.0 && rtt <= kMaxEchoRttMs)) return;
    // A fresh link record (a new stream) starts its echo count and one-way base over.
    if (link_.rttHistory.empty()) probeResult_.echoes = 0;

    if (viewerTs > 0) {
        // The two stamps come from different clocks, so the raw delay includes their offset.
        // Subtracting the first delay removes it: a first value of 5020 and a later one of 5035
        // give a change of 15 ms.
        const double delay = static_cast<double>(viewerTs) - static_cast<double>(hostTs);
        if (!link_.owdValid) {
            probeResult_.owdBaseMs = delay;
            link_.owdValid = true;
        }
        probeResult_.owdDeltaMs = delay - probeResult_.owdBaseMs;
        // A trend of exactly 0 counts as not started, and the next change is taken over whole
        // instead of being averaged in.
        link_.owdTrend = link_.owdTrend == 0.0 ? probeResult_.owdDeltaMs
                                               : 0.3 * probeResult_.owdDeltaMs + 0.7 * link_.owdTrend;
    }

    ++probeResult_.echoes;
    const double w = table().rttTrendWeight;
    // A weighted average, seeded with the first echo so that it does not have to climb up from
    // zero.
    link_.rttTrend = link_.rttTrend == 0.0 ? rtt : w * rtt + (1.0 - w) * link_.rttTrend;
    link_.rttHistory.push_back(rtt);
    // At least one second's worth, 18 samples, is kept even if the configured length is zero or
    // negative.
    const size_t historyMax = kRttSamplesPerSecond * static_cast<size_t>(std::max(table().rttHistoryS, 1));
    while (link_.rttHistory.size() > historyMax) link_.rttHistory.pop_front();

    if (probeResult_.echoes >= kEchoesBeforeBase) {
        link_.rttSamples.push_back(RttSample{rtt, wall});
        // The base looks only at the last 10 seconds, so after a route change an old low value
        // expires and the base can rise to the new level.
        while (!link_.rttSamples.empty() && wall - link_.rttSamples.front().wallMs > kRttWindowMs) {
            link_.rttSamples.pop_front();
        }
        // Starts from the current echo, which gives a valid minimum even if the window were empty.
        double smallest = rtt;
        for (const RttSample& sample : link_.rttSamples) smallest = std::min(smallest, sample.rttMs);
        // The floor of 1 ms also bounds the division below. A trend of 30 ms over a base of 20 ms
        // gives a ratio of 1.5.
        link_.rttBase = std::max(1.0, smallest);
        link_.rttRatio = link_.rttTrend / link_.rttBase;
        if (link_.rttHistory.size() % kRttLogEvery == 0) {
            CLog("RTT: raw=%lldms trend=%.1fms minBase=%.1fms ratio=%.2f history=%d minWin=%d networkRtt=%d "
                 "owdDelta=%.1fms owdTrend=%.1fms",
                 static_cast<long long>(rtt), link_.rttTrend, link_.rttBase, link_.rttRatio,
                 static_cast<int>(link_.rttHistory.size()), static_cast<int>(link_.rttSamples.size()),
                 link_.rttEstimateMs, probeResult_.owdDeltaMs, link_.owdTrend);
        }
    }
    // Updated by each accepted echo, also before the base exists, so the probe result can fall
    // back on it.
    link_.rttEstimateMs = roundMs(link_.rttTrend);

    // A near viewer need not wait for the probe to get a sharp picture.
    if (link_.rttHistory.size() > 4 && profile_.tier == nullptr && probeState() == kProbeStatePending &&
        link_.rttTrend > 0.0 && link_.rttTrend < cfg().lanRttThresholdMs) {
        // Reached from the fifth echo on, and only while no tier is set and the probe is still
        // pending, so it does not replace a tier that is already chosen. The start-up answer can
        // still select another one later.
        applyProfile(selectProfile(link_.rttTrend, kFastStartBandwidthBps, 0.0), kFastStartBandwidthBps);
        // Opens the same settle window as the start-up answer does, so the probe shadow waits here
        // too.
        profile_.postSelectionSettle = true;
        profile_.postSelectionSettleStartMs = now;
        CLog("LOW-RTT FAST-START → %s br=%.1fMbps rtt=%.1fms", profile_.name.c_str(), mbps(rate_.bitrate),
             link_.rttTrend);
        applyToEncoder("LOW_RTT_FAST_START");
    }
}

}  // namespace quorvin
