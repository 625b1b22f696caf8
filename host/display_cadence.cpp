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
#include "host/host_controller.h"
#include "host/session_stats_poller.h"
#include "base/clock.h"

namespace quorvin::host {

DisplayCadenceSwitches displayCadenceSwitches() {
    DisplayCadenceSwitches s;
    s.dynamicPolicy = dynamicFpsEnabled();
    s.perDisplaySenderPressure = senderPressureV2Enabled();
    s.viewerPresentationCaps = viewer_presentation::localPressureFeedbackEnabled();
    s.safeBaseline = safeBaselineEnabled();
    return s;
}

namespace {

constexpr const char* kTag = "Host";
// The active-protect rate when neither the session nor the environment names one.
constexpr uint32_t kDefaultProtectFps = 60;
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
    uint32_t policyFps = 0;
};

double mbit(double bps) { return bps / 1e6; }

}  // namespace

}  // namespace quorvin::host

namespace quorvin {

void warmAllDisplays(std::unordered_map<int, DisplayActivityState>& activity, int& focusedDisplay,
                     const std::vector<int>& displays, int primaryDisplay, long long holdMs) {
    const int64_t now = platform::clock().steadyMs();
    for (int id : displays) {
        if (id < 0) continue;
        DisplayActivityState& entry = activity[id];
        entry.displayIndex = static_cast<uint8_t>(std::min(id, 255));
        entry.primary = id == primaryDisplay;
        entry.lastInputMs = now;
        entry.activeUntilMs = now + holdMs;
        entry.reason = "startup-warm";
    }
    if (primaryDisplay >= 0) focusedDisplay = primaryDisplay;
}

}  // namespace quorvin

void HostController::applyCadenceForSession(const std::string& sessionId, const std::string& triggerText) {
    namespace qh = quorvin::host;
    using quorvin::CadencePressureTier;
    const char* trigger = triggerText.empty() ? "?" : triggerText.c_str();

    std::vector<qh::TargetRun> targets;
    std::vector<quorvin::CadenceTarget> inputs;
    quorvin::EncoderOutput sessionGrant;
    double profileBps = 0.0;
    quorvin::CadenceTierRules tierRules;
    quorvin::CadencePolicyInputs policy;
    qh::DisplayCadenceSwitches switches;
    bool split = false;
    CadencePressureTier sessionTier = CadencePressureTier::Healthy;
    int64_t now = 0;

    // Inputs, all under the table lock: the grants, activity, viewer caps and sender pressure.
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        auto it = sessions.byId.find(sessionId);
        if (it == sessions.byId.end()) return;
        ViewerSession& s = *it->second;
        // Unbound, or no grant applied yet: nothing to decide from.
        if (s.captureId < 0 || s.lastSessionGrant.fps == 0) return;
        switches = s.cadenceSwitches;
        split = s.grantSwitches.split;
        sessionGrant = s.lastSessionGrant;
        now = quorvin::platform::clock().steadyMs();

        bool lan = true;
        bool controllerUnhealthy = false;
        int tierIndex = -1;
        {
            quorvin::CongestionController::Lock controllerLock(s.congestion);
            lan = s.congestion.pathFamily() != quorvin::PathFamily::Wan;
            controllerUnhealthy = s.congestion.lanStatus().netState != quorvin::HEALTHY;
            tierIndex = s.congestion.currentTierIndex();
        }
        if (tierIndex >= 0 && tierIndex < quorvin::AdaptiveStreamingConfig::kTierCount) {
            const quorvin::QualityTier& row = quorvin::cfg().stream.tiers[static_cast<size_t>(tierIndex)];
            profileBps = row.bitrateBps;
            tierRules.floorFps = row.cadenceFloorFps;
            tierRules.passiveSnapshot = row.passiveSnapshot;
        }

        const auto activeNow = [&](int display) {
            auto a = s.displayActivity.find(display);
            return a != s.displayActivity.end() && a->second.activeUntilMs > now;
        };
        const auto viewerCapOf = [&](int display) -> uint32_t {
            if (!switches.viewerPresentationCaps) return 0;
            auto p = s.displayPressure.find(display);
            if (p == s.displayPressure.end() || p->second.holdUntilMs <= now || p->second.suggestedFps <= 0) return 0;
            return static_cast<uint32_t>(p->second.suggestedFps);
        };
        const auto addTarget = [&](int captureId, const std::string& name, bool primary, int display,
                                   const quorvin::EncoderOutput& displayGrant, uint8_t contentClass,
                                   bool senderPressure, int64_t pressureSinceMs) {
            qh::TargetRun run;
            run.captureId = captureId;
            run.name = name;
            run.primary = primary;
            run.grant = displayGrant.fps > 0 ? displayGrant : sessionGrant;
            run.viewerCap = viewerCapOf(display);
            quorvin::CadenceTarget in;
            in.display = static_cast<uint8_t>(std::clamp(display, 0, 255));
            in.primary = primary;
            in.active = activeNow(display);
            in.lan = lan;
            in.grantFps = run.grant.fps;
            in.content = static_cast<quorvin::ContentClass>(contentClass);
            in.senderPressure = senderPressure;
            in.pressureSinceMs = pressureSinceMs;
            targets.push_back(std::move(run));
            inputs.push_back(in);
        };
        addTarget(s.captureId, sessionId, true, std::max(s.displayIndex, 0), s.target.lastDisplayGrant,
                  s.target.contentClass, s.target.pacingPressure, s.primarySenderPressureSinceMs);
        for (const ViewerSession::SecondaryCapture& sec : s.secondaryCaptures) {
            addTarget(sec.captureId, sec.targetName, false, sec.displayIndex, sec.target.lastDisplayGrant,
                      sec.target.contentClass, sec.target.pacingPressure, sec.senderPressureSinceMs);
        }

        sessionTier = quorvin::assessCadencePressure(inputs, switches.perDisplaySenderPressure, controllerUnhealthy, now,
                                                     s.pressureSinceMs);
        s.primarySenderPressureSinceMs = inputs[0].pressureSinceMs;
        for (size_t i = 0; i < s.secondaryCaptures.size() && i + 1 < inputs.size(); ++i) {
            s.secondaryCaptures[i].senderPressureSinceMs = inputs[i + 1].pressureSinceMs;
        }

        policy.policyInForce = s.grantSwitches.cadencePolicy && !split;
        policy.dynamicPolicy = switches.dynamicPolicy;
        policy.rates.lan = s.grantSwitches.lanInactiveFps;
        policy.rates.wan = s.grantSwitches.wanInactiveFps;
        if (s.grantSwitches.activePriority) {
            uint32_t protect = s.nominalFpsPin;
            if (protect == 0) protect = s.grantSwitches.activeProtectFps;
            if (protect == 0) protect = qh::kDefaultProtectFps;
            policy.protectFps = protect;
        }
    }

    const std::vector<quorvin::CadenceDecision> decisions = quorvin::decideSessionCadence(inputs, sessionTier, policy);

    // Apply, outside the table lock: the capture engine takes its own.
    for (size_t i = 0; i < targets.size(); ++i) {
        qh::TargetRun& t = targets[i];
        const quorvin::CadenceDecision& d = decisions[i];
        if (switches.safeBaseline) {
            // The safe baseline keeps only the viewer's own presentation caps.
            t.cadence = t.viewerCap;
            t.policyFps = policy.policyInForce ? d.fps : 0;
            CaptureSetTargetCadenceFps(t.captureId, t.name, t.cadence);
            if (t.viewerCap != 0) {
                qh::sessionRecord(1, qh::kTag,
                                  "SAFE-BASELINE-VIEWER-CAP-APPLIED sid=%s display=%d fpsCap=%u "
                                  "reason=viewer-local-presentation",
                                  sessionId.c_str(), static_cast<int>(d.display), t.viewerCap);
            }
            continue;
        }
        const uint32_t policyFps = policy.policyInForce ? d.fps : 0;
        const quorvin::CadenceApplication a = quorvin::applyCadenceRules(policyFps, d.active, t.viewerCap, tierRules);
        if (a.floorRaised) {
            qh::sessionRecord(1, qh::kTag, "DEEP-STRESS-CADENCE-FLOOR sid=%s display=%u policyFps=%u floor=%d -> appliedFps=%d",
                              sessionId.c_str(), static_cast<unsigned>(d.display), policyFps, tierRules.floorFps,
                              static_cast<int>(a.appliedFps));
        }
        if (a.snapshot) {
            qh::sessionRecord(1, qh::kTag,
                              "DEEP-STRESS-PASSIVE-SNAPSHOT sid=%s display=%u policyFps=%u snapshotFps=%u -> appliedFps=%u",
                              sessionId.c_str(), static_cast<unsigned>(d.display), policyFps, 1u, a.appliedFps);
        }
        t.cadence = a.cadence;
        t.policyFps = a.appliedFps;
        CaptureSetTargetCadenceFps(t.captureId, t.name, t.cadence);
        if (t.viewerCap == 0) continue;
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        auto it = sessions.byId.find(sessionId);
        if (it == sessions.byId.end()) continue;
        qh::DisplayCadenceRecord& rec = it->second->cadenceRecords[d.display];
        if (!rec.applyLogged || rec.lastApplyFps != t.cadence || now - rec.lastApplyLogMs >= qh::kCadenceRecordRefreshMs) {
            qh::sessionRecord(1, qh::kTag, "DISPLAY-CADENCE-APPLY sid=%s display=%d policyFps=%u viewerCap=%u emittedFps=%u",
                              sessionId.c_str(), static_cast<int>(d.display), t.policyFps, t.viewerCap, t.cadence);
            rec.applyLogged = true;
            rec.lastApplyLogMs = now;
            rec.lastApplyFps = t.cadence;
        }
    }

    // Records: per display on a change or after about 5 s, and the session's summary after any.
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    auto it = sessions.byId.find(sessionId);
    if (it == sessions.byId.end() || targets.empty()) return;
    ViewerSession& s = *it->second;
    size_t written = 0;
    int activeCount = 0, inactiveCount = 0;
    double fpsEq = 0.0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const qh::TargetRun& t = targets[i];
        const quorvin::CadenceDecision& d = decisions[i];
        const uint32_t nominal = t.grant.fps > 0 ? t.grant.fps : qh::kDefaultNominalFps;
        const uint32_t effective = t.cadence != 0 ? t.cadence : nominal;
        const quorvin::CadenceRecordMode mode = quorvin::cadenceRecordMode(policy.policyInForce, t.cadence, nominal);
        auto [activity, inserted] = s.displayActivity.try_emplace(d.display);
        if (inserted) activity->second.displayIndex = d.display;
        qh::DisplayCadenceRecord& rec = s.cadenceRecords[d.display];
        const int tier = static_cast<int>(d.tier);
        const bool unchanged = t.cadence == rec.lastAppliedFps && d.active == rec.lastActive && tier == rec.lastTier &&
                               rec.lastLogMs >= now - (qh::kCadenceRecordRefreshMs - 1);
        if (!unchanged) {
            const long long holdMs = std::max<long long>(activity->second.activeUntilMs - now, 0);
            qh::sessionRecord(1, qh::kTag,
                              "[DISPLAY-CADENCE sid=%s trigger=%s] disp=%s physical=%u state=%s appliedFps=%u mode=%s "
                              "policyFps=%u qualityBr=%.2fMbps link=%.2fMbps reason=%s tier=%s holdMs=%lld policy=%d",
                              sessionId.c_str(), trigger, t.primary ? "primary" : "secondary",
                              static_cast<unsigned>(d.display), d.active ? "active" : "inactive", mode.loggedFps,
                              mode.mode, t.policyFps, qh::mbit(t.grant.bitrate), qh::mbit(t.grant.linkBitrate),
                              d.reason, quorvin::cadencePressureTierName(d.tier), holdMs, policy.policyInForce ? 1 : 0);
            rec.lastLogMs = now;
            ++written;
        }
        rec.lastEvalMs = now;
        rec.lastAppliedFps = t.cadence;
        rec.lastActive = d.active;
        rec.lastTier = tier;
        (d.active ? activeCount : inactiveCount)++;
        fpsEq += static_cast<double>(effective) / static_cast<double>(nominal);
    }
    if (written == 0) return;
    qh::sessionRecord(1, qh::kTag,
                      "[DISPLAY-CADENCE-SUM sid=%s trigger=%s] displays=%zu active=%d inactive=%d fpsEq=%.2f tier=%s "
                      "qualityClone=%d session[br=%.2fMbps link=%.2fMbps fps=%u] splitter=%d policy=%d",
                      sessionId.c_str(), trigger, targets.size(), activeCount, inactiveCount, fpsEq,
                      quorvin::cadencePressureTierName(sessionTier), split ? 0 : 1, qh::mbit(sessionGrant.bitrate),
                      qh::mbit(sessionGrant.linkBitrate), sessionGrant.fps, split ? 1 : 0,
                      policy.policyInForce ? 1 : 0);
    if (targets.size() < 2) return;
    const double profileBr = profileBps > 0.0 ? profileBps : static_cast<double>(sessionGrant.bitrate);
    double minBr = std::numeric_limits<double>::infinity();
    double maxBr = 0.0;
    for (const qh::TargetRun& t : targets) {
        minBr = std::min(minBr, static_cast<double>(t.grant.bitrate));
        maxBr = std::max(maxBr, static_cast<double>(t.grant.bitrate));
    }
    if (!std::isfinite(minBr)) minBr = 0.0;
    const char* mode = split ? "split" : (maxBr > 0.0 && maxBr < 0.95 * profileBr ? "debug-split" : "clone");
    qh::sessionRecord(1, qh::kTag,
                      "[QUALITY-CLONE-CHECK sid=%s] displays=%zu splitter=%d qualityClone=%d profileBr=%.2fMbps "
                      "grantBr=%.2fMbps perDisplayQualityBrMin=%.2fMbps perDisplayQualityBrMax=%.2fMbps mode=%s",
                      sessionId.c_str(), targets.size(), split ? 1 : 0, split ? 0 : 1, qh::mbit(profileBr),
                      qh::mbit(sessionGrant.bitrate), qh::mbit(minBr), qh::mbit(maxBr), mode);
}
