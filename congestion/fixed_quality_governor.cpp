// The fixed-quality governor of a settled WAN session, its runtime tier moves and the floor
// tier's heartbeat with its forced re-probe.
//
// Once startup has settled, the tier's quality is fixed: a constant rate factor at a fixed
// bitrate. The governor watches the viewer's reports, the sender's evidence and the RTT, and
// acts only in three ways: it forces a re-probe while the session sits on the floor tier (so a
// recovered link is noticed), it re-applies the grant when the deadline-pacing decision
// changes, and it moves the tier softly, one or two rows down on distress or one row up after a
// clean window. A soft move keeps the encoder running: no structural reset, no keyframe.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/switches.h"
#include "congestion/congestion_controller.h"
#include "congestion/feedback_report.h"
#include "congestion/governor_rules.h"
#include "congestion/loss_containment.h"

namespace quorvin {

using governor::kManagedGraceMs;
using governor::kMoveDwellMs;
using governor::kNoProgressMs;
using governor::kTrustedProbeConfidence;
using governor::within;

namespace {

// The floor tier reports that it is still there this often.
constexpr int64_t kFloorHeartbeatMs = 5000;
// A distressed report keeps the recovery hold open this long, so the viewer's repair requests
// may still break through its gates while the session recovers.
constexpr int64_t kDistressHoldMs = 15000;
// A re-probe this confident may lift the frame rate of a soft move up.
constexpr double kReprobeUpliftConfidence = 0.9;
// The same upgrade block is logged once per this period.
constexpr int64_t kBlockRelogMs = 5000;
// A clean path that still runs below its tier's frame rate is reported after this long, and
// again at most this often.
constexpr int64_t kFpsMissReportMs = 9999;
// The two periods are compared differently on purpose of the same spacing: the report test waits
// while the age is <= 9999, so the first line can come at 10000 ms, and the repeat test waits
// while the age is < 10000, so the next can come 10000 ms after that.
constexpr int64_t kFpsMissRelogMs = 10000;

double mbps(double bps) { return bps / 1e6; }
int b(bool v) { return v ? 1 : 0; }
// Fits a signed 64-bit value to the %u of the log formats. A plain cast would wrap, so -1 would
// print as 4294967295; here it prints as 0, and anything above the uint32 range prints as its
// maximum.
unsigned u(int64_t v) { return static_cast<unsigned>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max())); }

}  // namespace

CongestionController::GovernorSwitches CongestionController::processGovernorSwitches() {
    // Read once in the program; again after a test changed an override.
    static const switches::CachedSnapshot<GovernorSwitches> s([] {
        GovernorSwitches g;
        g.fastCleanTierUpgrade = switches::onUnlessZero(switches::read({}, "QUORVIN_FAST_CLEAN_TIER_UPGRADE"));
        g.cleanUpgradeFpsRebase = switches::onUnlessZero(switches::read({}, "QUORVIN_CLEAN_UPGRADE_FPS_REBASE"));
        return g;
    });
    return s.get();
}

// ---- Floor heartbeat and forced floor re-probe ----

// The feedback step runs this for a floor session that has not settled; the decision step turns
// the request into an ordinary re-probe.
void CongestionController::runFloorHeartbeat(int64_t now) { runFloorHeartbeatAndReprobe(now, kProbeStatePending); }

// Returns true only when a re-probe has just been requested. floorEntryMs doubles as the "on the
// floor" flag, with 0 meaning the session is not there. The caller picks the probe state to leave
// behind: the unsettled path passes kProbeStatePending, while the governor passes
// kProbeStateRequested and fills in its ControllerDecision itself.
bool CongestionController::runFloorHeartbeatAndReprobe(int64_t now, int32_t probeStateAfter) {
    if (wan_.floorEntryMs == 0) return false;
    const AdaptiveStreamingConfig& s = table();
    const int64_t floorAge = now - wan_.floorEntryMs;
    const long long lastForcedAge = wan_.floorReprobeMs != 0 ? static_cast<long long>(now - wan_.floorReprobeMs) : -1;
    // The heartbeat comes before the probe gates, so the line keeps appearing while a probe runs
    // or the cooldown holds. A zero stamp makes the first call on the floor log at once.
    if (wan_.floorHeartbeatMs == 0 || now - wan_.floorHeartbeatMs >= kFloorHeartbeatMs) {
        wan_.floorHeartbeatMs = now;
        CLog("WAN-FLOOR-HEARTBEAT tier=%s floorAgeMs=%lld wanStableSince=%lld forcedReprobeCount=%u lastForcedAgeMs=%lld "
             "reprobeActive=%d",
             profile_.name.c_str(), static_cast<long long>(floorAge), static_cast<long long>(wan_.stableSinceMs),
             u(wan_.floorReprobeCount), lastForcedAge, b(wan_.reprobeActive));
    }

    // Only between probes: a running probe already measures the link.
    if (probeState_.load(std::memory_order_acquire) != kProbeStateDone || wan_.reprobeActive) return false;
    // The first forced probe of a floor stay waits only for the minimum age. Later ones must also
    // wait out the cooldown, counted from the previous forced probe, whose stamp is 0 until there
    // has been one.
    if (floorAge < s.floorReprobeMinAgeMs) return false;
    if (wan_.floorReprobeMs != 0 && now - wan_.floorReprobeMs < s.floorReprobeCooldownMs) return false;

    // Logged before the bookkeeping below changes, so cooldownAgeMs is the age of the previous
    // forced probe, or -1 for the first, and the count is written as +1 to give this probe's own
    // number.
    CLog("WAN FLOOR FORCED REPROBE: floorAgeMs=%lld cooldownAgeMs=%lld wanStableSince=%lld count=%u",
         static_cast<long long>(floorAge), lastForcedAge, static_cast<long long>(wan_.stableSinceMs),
         u(wan_.floorReprobeCount + 1));
    probe_.lastStartMs = now;
    wanPath_.lastReprobeMs = now;
    wan_.floorReprobeMs = now;
    // The shadow cadence starts its period over from this probe.
    cadence_.nextDueMs = 0;
    cadence_.backoffMs = 0;
    // Keeps the passive estimate as it stood before the probe.
    probe_.accuracy.estimateBeforeProbeBps = cadence_.estimateBps;
    ++wan_.floorReprobeCount;
    wan_.reprobeActive = true;
    probe_.requested = true;
    // The state is stored last and with release order. A thread that reads this value with an
    // acquire load also sees the stamps, the request flag and reprobeActive written above; storing
    // it earlier would lose that guarantee.
    probeState_.store(probeStateAfter, std::memory_order_release);
    return true;
}

// ---- Shared tests of the governor ----

int64_t CongestionController::lastProbeAgeMs() const {
    Lock lk(*this);
    return probe_.lastResultMs != 0 ? nowMs() - probe_.lastResultMs : -1;
}

// The strictest reading of a healthy path, shared by three users: the short clean window of an
// upgrade, the frame rate uplift of a soft move and the low frame rate report. All the conditions
// must hold together, so one queued item or one skipped frame before encoding is enough to fail
// it. An RTT estimate of 0 or less fails too, since the range starts at 1 ms.
bool CongestionController::strictCleanPathForFastUpgrade() const {
    // Callers such as the governor step and the soft move already hold this lock on the same
    // thread, so the lock has to allow nesting.
    Lock lk(*this);
    const int64_t now = nowMs();
    const int32_t rtt = link_.rttEstimateMs;
    return rtt >= 1 && rtt <= 20 && link_.loss5s < 0.001 && !sender_.unhealthy && !senderGovernor_.scheduler &&
           !within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs) && !nackWindowFresh(nackWindow_, now) &&
           sender_.queueAgeMs <= 5 && sender_.queueDepth == 0 && senderGovernor_.lastHealth.preEncodeSkips == 0 &&
           sender_.writeBlockedStreak == 0;
}

// Decides whether the last probe can vouch for a tier that the passive estimate does not reach.
// The probe may fall 5% short: a row with a minimum bitrate of 10 Mbps needs at least 9.5 Mbps
// probed. A row whose minimum bitrate is 0 is judged by its sustained rate instead.
bool CongestionController::cleanUpgradeProbeSupportsTarget(int tierIndex) const {
    Lock lk(*this);
    const QualityTier* row = tierRow(tierIndex);
    // Sanitizing turns NaN, infinities and negative rates into 0, which the test below then
    // rejects as no usable probe.
    const double probed = sanitizeProbedRate(profile_.probedBps);
    if (row == nullptr || !(probed > 0.0) || profile_.probeConfidence < kTrustedProbeConfidence) return false;
    const double need = row->minBitrateBps != 0 ? row->minBitrateBps : row->minSustainedBps;
    return probed >= 0.95 * need;
}

// Reports why an upgrade is held back, without repeating itself on each report. The key joins
// reason, target, cleanliness and fast escape; a change in any of them logs at once, while an
// unchanged key waits kBlockRelogMs. Tier 0 has nothing above it and stays silent.
void CongestionController::maybeLogGovernorUpgradeBlock(const UpgradeBlock& k, int64_t now) {
    const QualityTier* target = tierRow(k.targetIndex);
    if (profile_.index <= 0 || target == nullptr) return;
    std::string key = std::string(k.reason) + "|" + target->name + (k.clean ? "|C1" : "|C0") + (k.fastEscape ? "|F1" : "|F0");
    if (key == governor_.blockKey && now - governor_.blockLogMs < kBlockRelogMs) return;
    governor_.blockKey = std::move(key);
    governor_.blockLogMs = now;
    ++governor_.blockLines;
    const int64_t probeAge = probe_.lastResultMs != 0 ? now - probe_.lastResultMs : -1;
    CLog("GOVERNOR-UPGRADE-BLOCK profile=%s target=%s clean=%d cleanMs=%lld windowMs=%lld dwell=%d estimateBlock=%d "
         "est=%.1fMbps nextMin=%.1fMbps rttClean=%d rtt=%dms ratio=%.2f inDistress=%d senderUnhealthy=%d "
         "recentRecovery=%d storm=%d nack=%d loss5s=%.3f qAge=%u qDepth=%u preSkip=%u fastEscape=%d reason=%s "
         "probeDesignCap=%d probeAgeMs=%lld probedBW=%.1fMbps designedSustained=%.1fMbps validationPending=%d "
         "validationAttempts=%d",
         profile_.name.c_str(), target->name, b(k.clean), static_cast<long long>(k.cleanMs),
         static_cast<long long>(k.windowMs), b(k.dwellOk), b(k.estimateBlock), mbps(cadence_.estimateBps),
         mbps(k.nextMinBps), b(k.rttClean), link_.rttEstimateMs, link_.rttRatio, b(k.inDistress), b(sender_.unhealthy),
         b(k.noProgress), b(k.storm), b(k.nackBurst), link_.loss5s, u(sender_.queueAgeMs), u(sender_.queueDepth),
         senderGovernor_.lastHealth.preEncodeSkips, b(k.fastEscape), k.reason, 0, static_cast<long long>(probeAge),
         mbps(profile_.probedBps), 0.0, 0, 0);
}

// Applies the current grant on the governor's behalf. governorApplyAllowed_ is raised just around
// the applyToEncoder call, so the permission does not outlast it.
void CongestionController::applyGovernorGrant(const std::string& reason, ControllerDecision& decision) {
    governorApplyAllowed_ = true;
    applyToEncoder(reason);
    governorApplyAllowed_ = false;
    // Inside a running step, the grant waiting in capture_ is copied into the decision so that the
    // caller of the step can carry it out. Outside a step the decision is left as it was.
    if (stepRunning_ && capture_.hasPendingApply) {
        decision.apply = true;
        decision.grant = capture_.grant;
        decision.applyReason = capture_.applyReason;
    }
}

// ---- Runtime tier moves ----

bool CongestionController::applyRuntimeTierTransitionNonStructural(int tierIndex, const std::string& reason,
                                                                   ControllerDecision& decision) {
    Lock lk(*this);
    if (tierIndex < 0 || tierIndex >= AdaptiveStreamingConfig::kTierCount) return false;
    const int rowIndex = std::min(tierIndex, AdaptiveStreamingConfig::kFloorTierIndex);
    // Indexes past the floor row have been folded onto it, so a move to such an index while on the
    // floor ends here too. False means that nothing changed; the governor's callers restart the
    // dwell clock only on true.
    if (rowIndex == profile_.index) return false;
    const int64_t now = nowMs();
    const QualityTier& row = table().tiers[static_cast<size_t>(rowIndex)];

    const std::string oldName = profile_.name.empty() ? "none" : profile_.name;
    const int oldIndex = profile_.index;
    // Both caps are saved before applySoftTransition and put back further down unless an uplift is
    // granted. Reading them after that call could pick up the new tier's values instead.
    const int32_t oldCongestionFps = rate_.congestionFpsCap;
    const int32_t oldEncodeFps = rate_.encodeFpsCap;
    // Must be read before lastManagedTransitionMs is set to now below. Taken afterwards, it would
    // see this very move as the recent one and rule out the fast uplift.
    const bool managedRecently = within(governor_.lastManagedTransitionMs, now, kManagedGraceMs);
    wan_.fpsBucket = 0;
    wan_.fpsBucketCandidate = 0;
    wan_.fpsBucketCandidateMs = 0;
    wan_.rttFpsFloor = 0;
    applySoftTransition(rowIndex, profile_.probedBps);
    governor_.lastManagedTransitionMs = now;

    // A soft move changes the bitrate, not the frame rate, unless the link has shown it can
    // carry the new tier's rate: a strictly clean upgrade, or a confident re-probe.
    const bool up = oldIndex >= 0 && rowIndex < oldIndex;
    const bool belowRowFps = oldEncodeFps < row.fps;
    const bool strictClean = strictCleanPathForFastUpgrade();
    // The reason text is part of the logic here, not only of the log: actOnGovernorUpgrade passes
    // "clean-upgrade" for this branch, and "reprobe-runtime" selects the next one. Rewording
    // either string at the caller would quietly turn its uplift off.
    const bool fast = reason == "clean-upgrade" && up && belowRowFps && strictClean &&
                      startup_.state == kStartupSettled && !managedRecently && governorSwitches_.cleanUpgradeFpsRebase;
    // The probe route does not ask for a strictly clean path; it relies on the probe having
    // reached the row's sustained rate at high confidence. A probe RTT of 0 or less counts as
    // unknown and does not block the uplift, while a known one must be within the row's limit.
    const bool reprobeUplift = reason == "reprobe-runtime" && up && profile_.probeConfidence >= kReprobeUpliftConfidence &&
                               belowRowFps && sanitizeProbedRate(profile_.probedBps) >= row.minSustainedBps &&
                               (profile_.probeRttMs <= 0 || profile_.probeRttMs <= row.maxRttMs);
    if (fast || reprobeUplift) {
        CLog("P-TIER-FPS-UPLIFT oldFps=%u newFps=%d oldTier=%d newTier=%d reason=%s clean=%d rtt=%dms qAge=%u qDepth=%u "
             "loss5s=%.3f nack=%d recovery=%d preSkip=%u probeRtt=%dms probedBW=%.1fMbps conf=%.0f%% source=%s",
             u(oldEncodeFps), row.fps, oldIndex, rowIndex, reason.c_str(), b(strictClean), link_.rttEstimateMs,
             u(sender_.queueAgeMs), u(sender_.queueDepth), link_.loss5s, b(nackWindowFresh(nackWindow_, now)),
             b(within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs)),
             senderGovernor_.lastHealth.preEncodeSkips, profile_.probeRttMs, mbps(profile_.probedBps),
             profile_.probeConfidence * 100.0, fast ? "clean-startup-recovery" : "reprobe-runtime");
    } else {
        rate_.congestionFpsCap = oldCongestionFps;
        rate_.encodeFpsCap = oldEncodeFps;
    }

    if (rowIndex == AdaptiveStreamingConfig::kFloorTierIndex) {
        // An entry time that is already set is kept, so the floor age runs from the first arrival.
        // On leaving, all four floor fields go back to 0, which gives the next stay an immediate
        // heartbeat, a fresh age and no cooldown left over from this one.
        if (wan_.tierActive && wan_.floorEntryMs == 0) {
            wan_.floorEntryMs = now;
            CLog("WAN FLOOR ENTRY: tier=%s t=%lld (runtime)", row.name, static_cast<long long>(now));
        }
    } else if (wan_.floorEntryMs != 0) {
        CLog("WAN FLOOR EXIT: tier=%s ageMs=%lld (runtime)", row.name, static_cast<long long>(now - wan_.floorEntryMs));
        wan_.floorEntryMs = 0;
        wan_.floorHeartbeatMs = 0;
        wan_.floorReprobeMs = 0;
        wan_.floorReprobeCount = 0;
    }

    // The grant is applied only now, when the tier, the frame rate caps and the floor state have
    // their final values for this move.
    applyGovernorGrant(reason.empty() ? "P-TIER-MOVE" : reason, decision);
    CLog("P-TIER-MOVE old=%s new=%s reason=%s structural=0 idr=0", oldName.c_str(), row.name,
         reason.empty() ? "P-TIER-MOVE" : reason.c_str());
    return true;
}

// ---- The governor step ----

void CongestionController::handleFeedbackFixedQualityGovernor(const CongestionFeedback& fb, ControllerDecision& decision) {
    Lock lk(*this);
    if (!wan_.tierActive) return;
    const int64_t now = nowMs();

    // 1. The floor tier keeps probing for a way up.
    if (profile_.index == AdaptiveStreamingConfig::kFloorTierIndex &&
        runFloorHeartbeatAndReprobe(now, kProbeStateRequested)) {
        decision.probe = true;
        decision.probePhase = static_cast<int32_t>(ProbePhase::ForcedFloorReprobe);
    }

    // 2. Intake.
    const ViewerFreezeSnapshot freeze = ingestGovernorReport(fb, now);

    // 3. Distress: the first that applies, and the recovery hold it keeps open.
    const char* distress = classifyGovernorDistress(governorDistressInputs(freeze, now));
    // The verdict is a C string, so it is compared by content; comparing the pointer with a
    // literal would not be reliable.
    const bool inDistress = std::string_view(distress) != "none";
    if (inDistress) holdRecoveryForDistress(now);

    // 4. Observation line, on what changed.
    logGovernorObservation(freeze, distress, inDistress, now);

    // 5. A changed deadline-pacing decision reaches the sender at once.
    reapplyChangedDeadlinePacing(decision);

    // 6. Runtime tier moves.
    if (!wanSwitches_.runtimeTierGovernor) {
        // Turning the tier governor off stops only the moves. The floor re-probe, the report
        // intake, the recovery hold and the deadline pacing above have already run.
        governor_.lastVerdict = "governor-disabled";
        return;
    }
    const GovernorInputs in = gatherGovernorInputs(freeze, distress, now);
    // Taken before any move, because step 10 runs after the upgrade path and compares the frame
    // rate cap with the tier this report was measured on.
    const QualityTier* tierBefore = profile_.tier;

    // 7. Distress score.
    const GovernorScore score = scoreGovernorDistress(in);
    logGovernorRttScore(in, score);

    // 8. Downgrade path.
    if (score.callsForDowngrade()) {
        // A report that calls for a downgrade ends the step here even when the rule decides to
        // hold or skip, so one report cannot lead to both a downgrade and an upgrade.
        actOnGovernorDowngrade(in, score, decideGovernorDowngrade(in, score), decision);
        return;
    }

    // 9. Upgrade path.
    actOnGovernorUpgrade(in, score, decideGovernorUpgrade(in), decision);

    // 10. A clean path on a top tier that still runs below the tier's frame rate is worth a line.
    noteFpsUpliftMiss(tierBefore, in.rttMs, now);
}

CongestionController::ViewerFreezeSnapshot CongestionController::ingestGovernorReport(const CongestionFeedback& fb,
                                                                                      int64_t now) {
    ingestFeedbackCommon(fb, now);
    computePassiveEstimateShadow(now);
    // This stamp feeds the "recent-viewer-drop" verdict, so intake has to run before distress is
    // classified or a drop in this report would count only from the next one.
    if (fb.frameDrops > 0) queue_.lastFrameDropMs = now;
    queue_.lastDepth = fb.decodeQueueDepth;
    return viewerFreezeSnapshot();
}

GovernorDistressInputs CongestionController::governorDistressInputs(const ViewerFreezeSnapshot& freeze,
                                                                    int64_t now) const {
    GovernorDistressInputs in;
    in.nowMs = now;
    in.frozen = freeze.mask != 0;
    in.freezeEnterMs = freeze.enterMs;
    in.freezeExitMs = freeze.exitMs;
    in.episodeEndMs = selfHeal_.episodeEndMs;
    in.lastViewerRecoverySignalMs = selfHeal_.lastViewerRecoverySignalMs;
    in.lastFrameDropMs = queue_.lastFrameDropMs;
    return in;
}

// Opens or extends the hold. Distress at 100000 ms holds until 115000; another report at 110000
// moves the end to 125000 but keeps the start and the override count. If the hold has run out, a
// new one begins with the count at 0. The max keeps a later end that is already set.
void CongestionController::holdRecoveryForDistress(int64_t now) {
    if (recovery_.holdUntilMs <= now) {
        recovery_.holdStartMs = now;
        recovery_.holdOverrides = 0;
    }
    recovery_.holdUntilMs = std::max(recovery_.holdUntilMs, now + kDistressHoldMs);
}

void CongestionController::logGovernorObservation(const ViewerFreezeSnapshot& freeze, const char* distress,
                                                  bool inDistress, int64_t now) {
    const bool senderUnhealthy = sender_.unhealthy;
    const bool first = !governor_.observed;
    const bool senderFlip = !first && senderUnhealthy != governor_.lastSenderUnhealthy;
    const bool maskChange = !first && freeze.mask != governor_.lastFreezeMask;
    const bool distressFlip = !first && inDistress != governor_.lastDistress;
    // Returning without storing is correct because the three remembered values equal the current
    // ones here. The distress text itself is not compared: going from "recent-viewer-recovery" to
    // "recent-viewer-drop" with nothing else changed logs no line.
    if (!first && !senderFlip && !maskChange && !distressFlip) return;
    CLog("GOVERNOR-OBS: profile=%s est=%.1fMbps conf=%.2f senderOK=%d frozenMask=0x%x distress=%s%s%s%s%s",
         profile_.name.c_str(), mbps(cadence_.estimateBps), cadence_.estimateConfidence, b(!senderUnhealthy), freeze.mask,
         distress, senderFlip ? " [sender-flip]" : "", maskChange ? " [mask-change]" : "",
         distressFlip ? " [distress-flip]" : "", first ? " [first]" : "");
    if (first) governor_.firstObservationMs = now;
    governor_.observed = true;
    governor_.lastSenderUnhealthy = senderUnhealthy;
    governor_.lastFreezeMask = freeze.mask;
    governor_.lastDistress = inDistress;
}

void CongestionController::reapplyChangedDeadlinePacing(ControllerDecision& decision) {
    updateDeadlinePacingDecision();
    // In shadow mode the decision is still computed, but it is not pushed to the encoder from
    // here.
    if (switches_.wanDeadlinePacingShadow) return;
    const EncoderOutput& last = grant_.lastApplied;
    const bool strict = grant_.deadlineEnabled && grant_.deadlineClass == 1;
    // The comparison is with what was last applied, not with the previous decision, so a change
    // that did not get through is tried again on the next report. The strict flag is derived: it
    // holds only when pacing is enabled with class 1.
    if ((last.deadline != 0) != grant_.deadlineEnabled || last.deadlineRatio != grant_.deadlineRatio ||
        last.deadlineClass != grant_.deadlineClass || (last.strictDeadline != 0) != strict) {
        applyGovernorGrant("WAN_DEADLINE_PACING", decision);
    }
}

// Collects the evidence into one record, so the rules work on a single consistent picture with one
// timestamp and need no access to the controller.
GovernorInputs CongestionController::gatherGovernorInputs(const ViewerFreezeSnapshot& freeze, const char* distress,
                                                          int64_t now) const {
    const SenderGovernorState& g = senderGovernor_;
    GovernorInputs in;
    in.nowMs = now;
    in.tierIndex = profile_.index;
    in.floorIndex = AdaptiveStreamingConfig::kFloorTierIndex;
    in.hasTier = profile_.tier != nullptr;
    in.tierMinSustainedBps = profile_.tier != nullptr ? profile_.tier->minSustainedBps : 0.0;
    in.frozen = freeze.mask != 0;
    in.distress = distress;
    in.inDistress = std::string_view(distress) != "none";
    in.noProgress = within(selfHeal_.lastViewerRecoverySignalMs, now, kNoProgressMs);
    in.senderUnhealthy = sender_.unhealthy;
    in.senderRecovery = g.recovery;
    in.senderTransport = g.lastWorst.transport;
    in.senderScheduler = g.scheduler;
    in.queueAgeMs = sender_.queueAgeMs;
    in.queueDepth = sender_.queueDepth;
    in.preEncodeSkips = g.lastHealth.preEncodeSkips;
    in.writeBlockedStreak = sender_.writeBlockedStreak;
    in.nackBurst = nackWindowFresh(nackWindow_, now);
    in.rttMs = link_.rttEstimateMs;
    in.rttBaseMs = link_.rttBase;
    in.rttRatio = link_.rttRatio;
    in.loss5s = link_.loss5s;
    in.legacyRawRttRatioGate = switches_.legacyRawRttRatioTierGate;
    in.deadlinePacing = grant_.deadlineEnabled;
    // -1 marks that no probe result exists. The quarantine rule asks for an age of at least 0, so
    // a missing probe cannot protect the tier.
    in.probeAgeMs = probe_.lastResultMs != 0 ? now - probe_.lastResultMs : -1;
    in.probeConfidence = profile_.probeConfidence;
    in.probedBps = profile_.probedBps;
    // A stamp of 0 means no move has been made yet, which leaves the first move free of the dwell.
    in.dwellOk = governor_.lastMoveMs == 0 || now - governor_.lastMoveMs > kMoveDwellMs;
    in.inManagedGrace = within(governor_.lastManagedTransitionMs, now, kManagedGraceMs);
    // The bypass lets one storm move skip the dwell. It counts as used from that move until a
    // clean report on the upgrade path clears the stamp.
    in.stormBypassUsed = governor_.stormBypassMs != 0;
    in.cleanSinceMs = governor_.cleanSinceMs;
    in.fastCleanUpgrade = governorSwitches_.fastCleanTierUpgrade;
    in.strictCleanPath = strictCleanPathForFastUpgrade();
    in.estimateBps = cadence_.estimateBps;
    const QualityTier* next = tierRow(profile_.index - 1);
    // Without a next row the minimum is 0, and the rule's test for an estimate below 0.9 times
    // that minimum cannot hold.
    in.nextTierMinBps = next != nullptr ? next->minBitrateBps : 0.0;
    in.probeSupportsNextTier = cleanUpgradeProbeSupportsTarget(profile_.index - 1);
    return in;
}

// Explains a high RTT ratio that may or may not have scored. If the RTT climbs from a 4 ms base to
// 12 ms and the ratio passes the limit, the 8 ms rise still scores 0 as "low-absolute-rtt", unless
// the viewer is recovering or the sender is unhealthy. An RTT of 40 ms with such a ratio scores 2.
void CongestionController::logGovernorRttScore(const GovernorInputs& in, const GovernorScore& score) {
    if (!score.rttAboveSpikeRatio) return;
    CLog("GOVERNOR-RTT-SCORE ratio=%.2f rtt=%dms base=%.0fms delta=%dms score=%d reason=%s", in.rttRatio, in.rttMs,
         in.rttBaseMs, static_cast<int>(in.rttMs - in.rttBaseMs), score.rttSpike ? 2 : 0,
         score.rttSpike ? "absolute-spike" : "low-absolute-rtt");
}

void CongestionController::actOnGovernorDowngrade(const GovernorInputs& in, const GovernorScore& score,
                                                  const GovernorDowngradeDecision& d, ControllerDecision& decision) {
    const SenderGovernorState& g = senderGovernor_;
    const char* reasonText = score.reasonText();
    // Reset for the skipped and held outcomes as well, so distress that moves nothing still makes
    // the next upgrade earn its clean window from the start.
    governor_.cleanSinceMs = 0;
    switch (d.kind) {
    case GovernorDowngradeKind::CleanPathSkip:
        governor_.lastVerdict = d.verdict;
        CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=wdp3-clean-path "
             "deadlineRatio=%u qAge=%u slowEma=%u recoveryCtx=%d inDistress=%d distressReason=%s",
             profile_.name.c_str(), reasonText, score.score, score.signals, grant_.deadlineRatio, u(in.queueAgeMs),
             g.lastHealth.slowSendAvgUs, b(in.senderRecovery), b(in.inDistress), in.distress);
        return;
    case GovernorDowngradeKind::QuarantineSkip:
        governor_.lastVerdict = d.verdict;
        CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=recovery-tier-quarantine "
             "probeAgeMs=%lld probedBW=%.1fMbps conf=%.0f%% qAge=%u qDepth=%u preSkip=%u wouldBlock=%u "
             "senderUnhealthy=%d rtt=%dms ratio=%.2f",
             profile_.name.c_str(), reasonText, score.score, score.signals, static_cast<long long>(in.probeAgeMs),
             mbps(in.probedBps), in.probeConfidence * 100.0, u(in.queueAgeMs), u(in.queueDepth), in.preEncodeSkips,
             in.writeBlockedStreak, b(in.senderUnhealthy), in.rttMs, in.rttRatio);
        return;
    case GovernorDowngradeKind::NoActionableSkip:
        governor_.lastVerdict = d.verdict;
        CLog("GOVERNOR-DOWNGRADE-SKIP profile=%s distress=%s score=%d signals=%d reason=%s", profile_.name.c_str(),
             reasonText, score.score, score.signals, d.verdict);
        return;
    // A freeze plus no progress scores 6 with two signals, which is a storm. With the bypass
    // unused, the tier drops two rows even within the dwell, for example from 2 to 4 if the floor
    // does not come first. Once the bypass is spent, the same evidence must wait for the dwell and
    // moves one row, because 6 is below the 7 points that call for two.
    case GovernorDowngradeKind::Down:
        CLog("GOVERNOR-ACTIVE profile=%s distress=%s score=%d action=down target=%s storm=%d signals=%d delta=%d "
             "bypass=%d",
             profile_.name.c_str(), reasonText, score.score, table().tiers[static_cast<size_t>(d.targetIndex)].name,
             b(d.storm), score.signals, d.targetIndex - in.tierIndex, b(d.bypass));
        if (applyRuntimeTierTransitionNonStructural(d.targetIndex, d.storm ? "recovery-storm" : "score-downgrade",
                                                    decision)) {
            governor_.lastMoveMs = in.nowMs;
            governor_.cleanSinceMs = 0;
            // The bypass is spent only when the move really took place.
            if (d.bypass) governor_.stormBypassMs = in.nowMs;
        }
        governor_.lastVerdict = d.verdict;
        return;
    case GovernorDowngradeKind::Held:
        governor_.lastVerdict = d.verdict;
        return;
    }
}

void CongestionController::actOnGovernorUpgrade(const GovernorInputs& in, const GovernorScore& score,
                                                const GovernorUpgradeDecision& d, ControllerDecision& decision) {
    if (d.lowAbsoluteRttClean) {
        CLog("GOVERNOR-UPGRADE-RTT-CLEAN reason=low-absolute-rtt rtt=%dms base=%.0fms ratio=%.2f clean=1", in.rttMs,
             in.rttBaseMs, in.rttRatio);
    }
    governor_.cleanSinceMs = d.cleanSinceMs;
    // One clean report is enough to make the storm bypass available again, well before the clean
    // window is complete.
    if (d.clean) governor_.stormBypassMs = 0;
    // This row is dereferenced below only when the rule set no block. That requires a current tier
    // of at least 1, so the target index is not negative there; with a block set, the pointer is
    // not used.
    const QualityTier* next = tierRow(d.targetIndex);
    // Logged when the probe overrules a low estimate. With a next minimum of 10 Mbps, an estimate
    // of 8 Mbps is under the 9 Mbps mark and would block the move, but a trusted probe of 9.5 Mbps
    // or more lets it through. No block is set in that case, so the move up follows directly.
    if (d.estimateBypass) {
        CLog("GOVERNOR-UPGRADE-ESTIMATE-BYPASS profile=%s target=%s reason=probe-backed-demand-limited "
             "est=%.1fMbps nextMin=%.1fMbps targetSustain=%.1fMbps probedBW=%.1fMbps conf=%.0f%% probeAgeMs=%lld "
             "designCap=%d cleanMs=%lld",
             profile_.name.c_str(), next->name, mbps(in.estimateBps), mbps(in.nextTierMinBps),
             mbps(next->minSustainedBps), mbps(in.probedBps), in.probeConfidence * 100.0,
             static_cast<long long>(in.probeAgeMs), 0, static_cast<long long>(d.cleanMs));
    }
    if (d.block == nullptr) {
        CLog("GOVERNOR-ACTIVE profile=%s cleanMs=%lld windowMs=%lld fastEscape=%d fastReason=%s action=up target=%s "
             "structural=0",
             profile_.name.c_str(), static_cast<long long>(d.cleanMs), static_cast<long long>(d.windowMs),
             b(d.fastEscape), d.fastReason, next->name);
        if (applyRuntimeTierTransitionNonStructural(d.targetIndex, "clean-upgrade", decision)) {
            governor_.lastMoveMs = in.nowMs;
            // Clearing the start makes each further row up wait for a new clean window, besides
            // the dwell that restarts with lastMoveMs.
            governor_.cleanSinceMs = 0;
        }
        governor_.lastVerdict = "up";
        return;
    }
    governor_.lastVerdict = d.block;
    UpgradeBlock k;
    k.reason = d.block;
    k.targetIndex = d.targetIndex;
    k.clean = d.clean;
    k.cleanMs = d.cleanMs;
    k.windowMs = d.windowMs;
    k.dwellOk = in.dwellOk;
    k.estimateBlock = d.estimateBlock;
    k.nextMinBps = in.nextTierMinBps;
    k.rttClean = d.rttClean;
    k.inDistress = in.inDistress;
    k.noProgress = in.noProgress;
    // Uses the same two-signal limit as the downgrade rule, so both logs mean the same thing by a
    // storm.
    k.storm = score.signals >= 2;
    k.nackBurst = in.nackBurst;
    k.fastEscape = d.fastEscape;
    maybeLogGovernorUpgradeBlock(k, in.nowMs);
}

void CongestionController::noteFpsUpliftMiss(const QualityTier* tier, int32_t rtt, int64_t now) {
    // Any failing condition clears the timer, so the low frame rate must last without a break on a
    // strictly clean path. Only tiers 0 and 1 are watched, and a cap equal to the tier's rate
    // already counts as reached.
    if (tier == nullptr || !strictCleanPathForFastUpgrade() || startup_.state != kStartupSettled ||
        (profile_.index != 0 && profile_.index != 1) || rate_.encodeFpsCap >= tier->fps) {
        governor_.fpsMissSinceMs = 0;
        return;
    }
    if (governor_.fpsMissSinceMs == 0) governor_.fpsMissSinceMs = now;
    if (now - governor_.fpsMissSinceMs <= kFpsMissReportMs ||
        (governor_.fpsMissLogMs != 0 && now - governor_.fpsMissLogMs < kFpsMissRelogMs)) {
        return;
    }
    governor_.fpsMissLogMs = now;
    // cleanMs comes from the governor's clean window, not from the miss timer, so it reads 0 right
    // after a move up has reset that window.
    CLog("FPS-UPLIFT-MISS sid=%s profile=%s profileFps=%d encCap=%u congCap=%u cleanMs=%lld rtt=%dms qAge=%u "
         "qDepth=%u probedBW=%.1fMbps reason=clean-path-low-fps-contract disabledByEnv=%d",
         sessionId_.c_str(), profile_.name.c_str(), tier->fps, u(rate_.encodeFpsCap), u(rate_.congestionFpsCap),
         static_cast<long long>(governor_.cleanSinceMs != 0 ? now - governor_.cleanSinceMs : 0), rtt,
         u(sender_.queueAgeMs), u(sender_.queueDepth), mbps(profile_.probedBps),
         b(!governorSwitches_.cleanUpgradeFpsRebase));
}

}  // namespace quorvin
