// The display cadence policy applied to a session's capture targets; see display_cadence.h.
#include "host/display_cadence.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/logger.h"
#include "capture/dynamic_fps_policy.h"
#include "congestion/presentation_pressure.h"
#include "congestion/sender_pressure.h"
#include "congestion/stream_config.h"
#include "host/session_directory.h"
#include "host/session_stats_poller.h"
#include "host/viewer_session.h"
#include "base/clock.h"

namespace quorvin::host {

// gatherCadenceRun takes its switches from the session's cadenceSwitches and does not call this,
// so a changed setting reaches a run only through that field.
DisplayCadenceSwitches displayCadenceSwitches() {
    DisplayCadenceSwitches s;
    s.dynamicPolicy = dynamicFpsEnabled();
    s.perDisplaySenderPressure = senderPressureV2Enabled();
    s.viewerPresentationCaps = viewer_presentation::localPressureFeedbackEnabled();
    s.safeBaseline = safeBaselineEnabled();
    return s;
}

// Yields two rates: `cadence` goes to the capture, while `appliedFps` is what the records show as
// the policy's share. A policy rate of 0 stands for no policy in force.
TargetCadence decideTargetCadence(bool safeBaseline, bool policyInForce, uint32_t decidedFps, bool active,
                                  uint32_t viewerCap, CadenceTierRules tierRules) {
    TargetCadence out;
    out.policyFps = policyInForce ? decidedFps : 0;
    if (safeBaseline) {
        // The safe baseline keeps only the viewer's own presentation caps.
        out.cadence = viewerCap;
        // Kept for the records only: with a decision of 15 and a viewer cap of 30, the capture is
        // given 30 and the record shows 15.
        out.appliedFps = out.policyFps;
        return out;
    }
    const CadenceApplication a = applyCadenceRules(out.policyFps, active, viewerCap, tierRules);
    out.cadence = a.cadence;
    out.appliedFps = a.appliedFps;
    out.floorRaised = a.floorRaised;
    out.snapshot = a.snapshot;
    return out;
}

// Due for the first record, for a rate other than the last one logged, or once the last record has
// reached the refresh age.
bool viewerCapRecordDue(const DisplayCadenceRecord& rec, uint32_t cadence, int64_t nowMs) {
    return !rec.applyLogged || rec.lastApplyFps != cadence || nowMs - rec.lastApplyLogMs >= kCadenceRecordRefreshMs;
}

bool cadenceRecordDue(const DisplayCadenceRecord& rec, uint32_t cadence, bool active, int tier, int64_t nowMs) {
    // In whole milliseconds this means an age below kCadenceRecordRefreshMs, so a record exactly
    // that old is due again, as in viewerCapRecordDue.
    const bool unchanged = cadence == rec.lastAppliedFps && active == rec.lastActive && tier == rec.lastTier &&
                           rec.lastLogMs >= nowMs - (kCadenceRecordRefreshMs - 1);
    return !unchanged;
}

// Against a profile of 10 Mbps, a highest display rate of 9.4 reads as "debug-split" and 9.6 as
// "clone". A highest rate of 0 also reads as "clone", since there is no rate to compare.
const char* qualityCloneMode(bool split, double maxDisplayBps, double profileBps) {
    if (split) return "split";
    return maxDisplayBps > 0.0 && maxDisplayBps < 0.95 * profileBps ? "debug-split" : "clone";
}

namespace {

constexpr const char* kTag = "Host";
// The active-protect rate when neither the session nor the environment names one.
constexpr uint32_t kDefaultProtectFps = 60;
// Takes the place of a grant without a rate, which keeps the division in writeDisplayRecords away
// from zero.
constexpr uint32_t kDefaultNominalFps = 60;

// One display target of the session as this run sees it.
struct TargetRun {
    int captureId = -1;
    std::string name;
    bool primary = false;
    EncoderOutput grant;
    uint32_t viewerCap = 0;
    // Filled by the apply step.
    uint32_t cadence = 0;
    // The rate after any floor or snapshot rule, not the raw decision.
    uint32_t policyFps = 0;
};

// Everything one run gathers under the table lock and hands on to the apply and record steps.
struct CadenceRun {
    // Index 0 is the primary and the secondaries follow in the order of secondaryCaptures. The
    // decisions are read by the same index, and so is the write-back of the pressure starts.
    std::vector<TargetRun> targets;
    std::vector<CadenceTarget> inputs;  // the policy's view of `targets`, in the same order
    EncoderOutput sessionGrant;
    double profileBps = 0.0;  // the tier's rate, 0: no tier
    CadenceTierRules tierRules;
    CadencePolicyInputs policy;
    DisplayCadenceSwitches switches;
    bool split = false;
    CadencePressureTier sessionTier = CadencePressureTier::Healthy;
    // One steady-clock reading for the whole run, so that holds, activity and record ages are
    // judged at the same instant.
    int64_t now = 0;
};

// The session's controller as the run needs it: the path, its health and the tier's rules.
struct ControllerView {
    bool lan = true;
    bool unhealthy = false;
};

// What one pass over the display records wrote, for the session's summary.
struct RecordTally {
    size_t written = 0;
    int active = 0;
    int inactive = 0;
    // Sum over the displays of the rate in effect divided by the nominal rate: one display at 60
    // of 60 and one at 15 of 60 give 1.25.
    double fpsEq = 0.0;
};

double mbit(double bps) { return bps / 1e6; }

// Runs with the table lock held and takes the controller's lock inside it, so code holding the
// controller's lock must not wait for the table lock.
ControllerView readControllerView(CongestionController& congestion, CadenceRun& run) {
    ControllerView view;
    int tierIndex = -1;
    {
        CongestionController::Lock controllerLock(congestion);
        // Every path family other than Wan is treated as LAN.
        view.lan = congestion.pathFamily() != PathFamily::Wan;
        view.unhealthy = congestion.lanStatus().netState != HEALTHY;
        tierIndex = congestion.currentTierIndex();
    }
    // An index outside the table, such as -1, leaves profileBps at 0 and the tier rules at their
    // defaults.
    if (tierIndex >= 0 && tierIndex < AdaptiveStreamingConfig::kTierCount) {
        const QualityTier& row = cfg().stream.tiers[static_cast<size_t>(tierIndex)];
        run.profileBps = row.bitrateBps;
        run.tierRules.floorFps = row.cadenceFloorFps;
        run.tierRules.passiveSnapshot = row.passiveSnapshot;
    }
    return view;
}

// The viewer's presentation cap of `display` while it holds, 0: none.
uint32_t viewerCapOf(const ViewerSession& s, const CadenceRun& run, int display) {
    if (!run.switches.viewerPresentationCaps) return 0;
    auto p = s.displayPressure.find(display);
    // A hold that ends exactly now has already lapsed. The sign is tested before the cast below,
    // which would turn -1 into 4294967295.
    if (p == s.displayPressure.end() || p->second.holdUntilMs <= run.now || p->second.suggestedFps <= 0) return 0;
    return static_cast<uint32_t>(p->second.suggestedFps);
}

// A display without an activity entry is inactive, and so is one whose activeUntilMs equals `now`.
bool displayActiveNow(const ViewerSession& s, int display, int64_t now) {
    auto a = s.displayActivity.find(display);
    return a != s.displayActivity.end() && a->second.activeUntilMs > now;
}

// Appends exactly one entry to both vectors, which keeps their indices in step. Needs
// run.switches, run.sessionGrant and run.now to be set already.
void addTarget(CadenceRun& run, const ViewerSession& s, const ControllerView& view, int captureId,
               const std::string& name, bool primary, int display, const TargetRecoveryState& target,
               int64_t pressureSinceMs) {
    TargetRun t;
    t.captureId = captureId;
    t.name = name;
    t.primary = primary;
    // The display's own grant counts only once it has a rate; until then the target runs on the
    // session's grant.
    t.grant = target.lastDisplayGrant.fps > 0 ? target.lastDisplayGrant : run.sessionGrant;
    t.viewerCap = viewerCapOf(s, run, display);
    CadenceTarget in;
    // The policy's display number is one byte. Clamping before the cast turns 300 into 255, where
    // the cast alone would wrap it to 44.
    in.display = static_cast<uint8_t>(std::clamp(display, 0, 255));
    in.primary = primary;
    in.active = displayActiveNow(s, display, run.now);
    in.lan = view.lan;
    in.grantFps = t.grant.fps;
    in.content = static_cast<ContentClass>(target.contentClass);
    in.senderPressure = target.pacingPressure;
    in.pressureSinceMs = pressureSinceMs;
    // `t` is moved from here, so its grant has to be read into `in` before this.
    run.targets.push_back(std::move(t));
    run.inputs.push_back(in);
}

CadencePolicyInputs policyInputsOf(const ViewerSession& s, const CadenceRun& run) {
    CadencePolicyInputs policy;
    // A split session runs without the cadence policy even when its switch is on. run.split must
    // therefore be set before this is called.
    policy.policyInForce = s.grantSwitches.cadencePolicy && !run.split;
    policy.dynamicPolicy = run.switches.dynamicPolicy;
    policy.rates.lan = s.grantSwitches.lanInactiveFps;
    policy.rates.wan = s.grantSwitches.wanInactiveFps;
    // The session's pin wins, then the configured protect rate, then 60. With a pin of 0 and a
    // configured 45 the result is 45. Without active priority, protectFps keeps its default.
    if (s.grantSwitches.activePriority) {
        uint32_t protect = s.nominalFpsPin;
        if (protect == 0) protect = s.grantSwitches.activeProtectFps;
        if (protect == 0) protect = kDefaultProtectFps;
        policy.protectFps = protect;
    }
    return policy;
}

// The run's inputs: the grants, activity, viewer caps and sender pressure of every target, the
// session's pressure tier (whose episode starts are written back) and the policy's switches.
// False when there is nothing to decide from: unbound, or no grant applied yet.
bool gatherCadenceRun(ViewerSession& s, const std::string& sessionId, CadenceRun& run) {
    // Returns before anything in the session is changed, so an unbound session keeps its pressure
    // episodes as they were.
    if (s.captureId < 0 || s.lastSessionGrant.fps == 0) return false;
    run.switches = s.cadenceSwitches;
    run.split = s.grantSwitches.split;
    run.sessionGrant = s.lastSessionGrant;
    run.now = platform::clock().steadyMs();
    const ControllerView view = readControllerView(s.congestion, run);

    // The primary goes in first and unconditionally, which is what makes inputs[0] below valid. A
    // display index of -1 is taken as display 0.
    addTarget(run, s, view, s.captureId, sessionId, true, std::max(s.displayIndex, 0), s.target,
              s.primarySenderPressureSinceMs);
    for (const ViewerSession::SecondaryCapture& sec : s.secondaryCaptures) {
        addTarget(run, s, view, sec.captureId, sec.targetName, false, sec.displayIndex, sec.target,
                  sec.senderPressureSinceMs);
    }

    // Judges the session as a whole, so every target must have been added. The per-target starts
    // are copied back only after this call.
    run.sessionTier = assessCadencePressure(run.inputs, run.switches.perDisplaySenderPressure, view.unhealthy, run.now,
                                            s.pressureSinceMs);
    s.primarySenderPressureSinceMs = run.inputs[0].pressureSinceMs;
    // The offset of one skips the primary: with two secondaries there are three inputs, and
    // secondaryCaptures[1] takes its start from inputs[2].
    for (size_t i = 0; i < s.secondaryCaptures.size() && i + 1 < run.inputs.size(); ++i) {
        s.secondaryCaptures[i].senderPressureSinceMs = run.inputs[i + 1].pressureSinceMs;
    }
    run.policy = policyInputsOf(s, run);
    return true;
}

// Tells the capture one target's cadence (the capture engine takes its own lock). True when the
// viewer's cap shaped it and its "DISPLAY-CADENCE-APPLY" record is to be looked at.
bool applyTargetCadence(const std::string& sessionId, const CadenceRun& run, TargetRun& t, const CadenceDecision& d) {
    // Fills in the target's cadence and policyFps, which writeDisplayRecords reads later. It must
    // therefore run for every target before the records are written.
    const TargetCadence c = decideTargetCadence(run.switches.safeBaseline, run.policy.policyInForce, d.fps, d.active,
                                                t.viewerCap, run.tierRules);
    t.cadence = c.cadence;
    t.policyFps = c.appliedFps;
    if (run.switches.safeBaseline) {
        // Sent even when there is no cap: the cadence is then 0, which replaces a cap given by an
        // earlier run.
        CaptureSetTargetCadenceFps(t.captureId, t.name, t.cadence);
        if (t.viewerCap != 0) {
            sessionRecord(1, kTag,
                          "SAFE-BASELINE-VIEWER-CAP-APPLIED sid=%s display=%d fpsCap=%u "
                          "reason=viewer-local-presentation",
                          sessionId.c_str(), static_cast<int>(d.display), t.viewerCap);
        }
        // The baseline writes its own record above, so the caller is told to skip the
        // "DISPLAY-CADENCE-APPLY" one.
        return false;
    }
    if (c.floorRaised) {
        sessionRecord(1, kTag, "DEEP-STRESS-CADENCE-FLOOR sid=%s display=%u policyFps=%u floor=%d -> appliedFps=%d",
                      sessionId.c_str(), static_cast<unsigned>(d.display), c.policyFps, run.tierRules.floorFps,
                      static_cast<int>(c.appliedFps));
    }
    if (c.snapshot) {
        sessionRecord(1, kTag, "DEEP-STRESS-PASSIVE-SNAPSHOT sid=%s display=%u policyFps=%u snapshotFps=%u -> appliedFps=%u",
                      sessionId.c_str(), static_cast<unsigned>(d.display), c.policyFps, 1u, c.appliedFps);
    }
    CaptureSetTargetCadenceFps(t.captureId, t.name, t.cadence);
    // A cap in force is enough here; whether a line is really due is left to recordViewerCapApply.
    return t.viewerCap != 0;
}

void recordViewerCapApply(DisplayCadenceRecord& rec, const std::string& sessionId, const TargetRun& t,
                          const CadenceDecision& d, int64_t now) {
    // The fields below change only when a line is written, so both the age and the rate are
    // compared with the last logged line, not with the last run.
    if (!viewerCapRecordDue(rec, t.cadence, now)) return;
    sessionRecord(1, kTag, "DISPLAY-CADENCE-APPLY sid=%s display=%d policyFps=%u viewerCap=%u emittedFps=%u",
                  sessionId.c_str(), static_cast<int>(d.display), t.policyFps, t.viewerCap, t.cadence);
    rec.applyLogged = true;
    rec.lastApplyLogMs = now;
    rec.lastApplyFps = t.cadence;
}

// Per display: the record on a change or after about 5 s, and what the session's summary counts.
RecordTally writeDisplayRecords(ViewerSession& s, const CadenceRun& run, const std::vector<CadenceDecision>& decisions,
                                const std::string& sessionId, const char* trigger) {
    RecordTally tally;
    const int64_t now = run.now;
    for (size_t i = 0; i < run.targets.size(); ++i) {
        const TargetRun& t = run.targets[i];
        const CadenceDecision& d = decisions[i];
        const uint32_t nominal = t.grant.fps > 0 ? t.grant.fps : kDefaultNominalFps;
        // A cadence of 0 means no limit was set, so the display counts at its nominal rate.
        const uint32_t effective = t.cadence != 0 ? t.cadence : nominal;
        const CadenceRecordMode mode = cadenceRecordMode(run.policy.policyInForce, t.cadence, nominal);
        // A display without recorded activity gets an entry here, so that the hold time below can
        // be read from it.
        auto [activity, inserted] = s.displayActivity.try_emplace(d.display);
        if (inserted) activity->second.displayIndex = d.display;
        DisplayCadenceRecord& rec = s.cadenceRecords[d.display];
        const int tier = static_cast<int>(d.tier);
        // Compares with the values of the previous run, so it has to come before the assignments
        // at the end of the loop that overwrite them.
        if (cadenceRecordDue(rec, t.cadence, d.active, tier, now)) {
            // Time left of the activity: 200 when it lasts until 1200 and now is 1000, and 0
            // rather than a negative number once it has passed.
            const long long holdMs = std::max<long long>(activity->second.activeUntilMs - now, 0);
            sessionRecord(1, kTag,
                          "[DISPLAY-CADENCE sid=%s trigger=%s] disp=%s physical=%u state=%s appliedFps=%u mode=%s "
                          "policyFps=%u qualityBr=%.2fMbps link=%.2fMbps reason=%s tier=%s holdMs=%lld policy=%d",
                          sessionId.c_str(), trigger, t.primary ? "primary" : "secondary",
                          static_cast<unsigned>(d.display), d.active ? "active" : "inactive", mode.loggedFps, mode.mode,
                          t.policyFps, mbit(t.grant.bitrate), mbit(t.grant.linkBitrate), d.reason,
                          cadencePressureTierName(d.tier), holdMs, run.policy.policyInForce ? 1 : 0);
            // Set only when a record is written, unlike the fields below, which follow every run.
            // The refresh age thus counts from the last line in the log.
            rec.lastLogMs = now;
            ++tally.written;
        }
        rec.lastEvalMs = now;
        rec.lastAppliedFps = t.cadence;
        rec.lastActive = d.active;
        rec.lastTier = tier;
        (d.active ? tally.active : tally.inactive)++;
        tally.fpsEq += static_cast<double>(effective) / static_cast<double>(nominal);
    }
    return tally;
}

void logCadenceSummary(const CadenceRun& run, const RecordTally& tally, const std::string& sessionId,
                       const char* trigger) {
    const EncoderOutput& g = run.sessionGrant;
    sessionRecord(1, kTag,
                  "[DISPLAY-CADENCE-SUM sid=%s trigger=%s] displays=%zu active=%d inactive=%d fpsEq=%.2f tier=%s "
                  "qualityClone=%d session[br=%.2fMbps link=%.2fMbps fps=%u] splitter=%d policy=%d",
                  sessionId.c_str(), trigger, run.targets.size(), tally.active, tally.inactive, tally.fpsEq,
                  cadencePressureTierName(run.sessionTier), run.split ? 0 : 1, mbit(g.bitrate), mbit(g.linkBitrate),
                  g.fps, run.split ? 1 : 0, run.policy.policyInForce ? 1 : 0);
}

void logQualityCloneCheck(const CadenceRun& run, const std::string& sessionId) {
    // Without a valid tier there is no profile rate, so the session's grant is the yardstick for
    // the clone check.
    const double profileBr = run.profileBps > 0.0 ? run.profileBps : static_cast<double>(run.sessionGrant.bitrate);
    double minBr = std::numeric_limits<double>::infinity();
    double maxBr = 0.0;
    for (const TargetRun& t : run.targets) {
        minBr = std::min(minBr, static_cast<double>(t.grant.bitrate));
        maxBr = std::max(maxBr, static_cast<double>(t.grant.bitrate));
    }
    // With no targets the minimum would still be infinity; it is logged as 0 instead.
    if (!std::isfinite(minBr)) minBr = 0.0;
    sessionRecord(1, kTag,
                  "[QUALITY-CLONE-CHECK sid=%s] displays=%zu splitter=%d qualityClone=%d profileBr=%.2fMbps "
                  "grantBr=%.2fMbps perDisplayQualityBrMin=%.2fMbps perDisplayQualityBrMax=%.2fMbps mode=%s",
                  sessionId.c_str(), run.targets.size(), run.split ? 1 : 0, run.split ? 0 : 1, mbit(profileBr),
                  mbit(run.sessionGrant.bitrate), mbit(minBr), mbit(maxBr),
                  qualityCloneMode(run.split, maxBr, profileBr));
}

}  // namespace

}  // namespace quorvin::host

namespace quorvin {

// Marks each listed display active for holdMs from now, so displayActiveNow holds for it before
// any input arrives. An existing entry is overwritten, and a repeated id just gets the same values
// again.
void warmAllDisplays(std::unordered_map<int, DisplayActivityState>& activity, int& focusedDisplay,
                     const std::vector<int>& displays, int primaryDisplay, long long holdMs) {
    const int64_t now = platform::clock().steadyMs();
    for (int id : displays) {
        if (id < 0) continue;
        DisplayActivityState& entry = activity[id];
        // Only the stored number is limited to a byte; the map key remains the full id.
        entry.displayIndex = static_cast<uint8_t>(std::min(id, 255));
        entry.primary = id == primaryDisplay;
        entry.lastInputMs = now;
        entry.activeUntilMs = now + holdMs;
        entry.reason = "startup-warm";
    }
    // A negative primary leaves the focus as it was. The primary takes the focus even when it is
    // not in `displays`.
    if (primaryDisplay >= 0) focusedDisplay = primaryDisplay;
}

}  // namespace quorvin

namespace quorvin::host {

// Works in three steps: gather a copy of the inputs under the table lock, decide and apply without
// it, then record under it again. The session may end in between, so each later step looks it up
// anew instead of keeping a reference.
void applySessionCadence(SessionDirectory& sessions, const std::string& sessionId, const std::string& triggerText) {
    const char* trigger = triggerText.empty() ? "?" : triggerText.c_str();

    // Inputs, all under the table lock: the grants, activity, viewer caps and sender pressure.
    CadenceRun run;
    bool gathered = false;
    // `known` tells whether the session was found and `gathered` whether it had a binding and a
    // grant; the run needs both.
    const bool known = sessions.withSession(
        sessionId, [&](ViewerSession& s) { gathered = gatherCadenceRun(s, sessionId, run); });
    if (!known || !gathered) return;

    const std::vector<CadenceDecision> decisions = decideSessionCadence(run.inputs, run.sessionTier, run.policy);

    // Apply, outside the table lock: the capture engine takes its own.
    for (size_t i = 0; i < run.targets.size(); ++i) {
        const CadenceDecision& d = decisions[i];
        // Every target is applied, but only those with a viewer cap outside the safe baseline go
        // on to the record, which saves the others a lookup under the table lock.
        if (!applyTargetCadence(sessionId, run, run.targets[i], d)) continue;
        sessions.withSession(sessionId, [&](ViewerSession& s) {
            recordViewerCapApply(s.cadenceRecords[d.display], sessionId, run.targets[i], d, run.now);
        });
    }

    // Records: per display on a change or after about 5 s, and the session's summary after any.
    if (run.targets.empty()) return;
    sessions.withSession(sessionId, [&](ViewerSession& s) {
        const RecordTally tally = writeDisplayRecords(s, run, decisions, sessionId, trigger);
        // One display's record is enough to bring out the summary for the whole session; a run in
        // which nothing was due logs neither.
        if (tally.written == 0) return;
        logCadenceSummary(run, tally, sessionId, trigger);
        // The clone check compares rates between displays, so it is left out for a single one.
        if (run.targets.size() >= 2) logQualityCloneCheck(run, sessionId);
    });
}

}  // namespace quorvin::host
