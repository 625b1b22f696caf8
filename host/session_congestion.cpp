// The session's congestion controller decides; this carries its decisions out. Four controller
// callbacks are installed when a session record is created: the apply callback splits a session
// grant across the session's displays and hands each share to that display's capture target,
// the keyframe-request callback asks every target for a keyframe under the single-flight rule,
// the rate-control callback logs the encoder's mode, and the profile callback announces the
// session's tier to the viewer ("profile-info") and to the host's interface.
//
// Every callback holds the controller's core weakly and a copy of the session id, never the
// record: each call enters the core and looks the session up again under sessions.mutex. The
// controller delivers its callbacks after releasing its own lock (host_controller.h, the
// controller rule), so taking sessions.mutex here never inverts the lock order.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/log_text.h"
#include "base/logger.h"
#include "congestion/display_grant_split.h"
#include "congestion/recovery_policy.h"
#include "congestion/stream_config.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/host_controller.h"
#include "base/clock.h"

namespace {

constexpr const char* kTag = "Host";

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

// Frame rate a multi-display session's displays are pinned to when nothing else names one.
constexpr uint32_t kDefaultProtectFps = 60;
// The first grant above this frame rate is the session's healthy rate.
constexpr uint32_t kNominalFpsPinAbove = 44;
// Republishing thresholds of the profile status.
constexpr double kRepublishMbpsStep = 0.05;
constexpr int kRepublishRttStepMs = 5;
constexpr int64_t kRepublishRttMinGapMs = 1000;

// One capture target of the session, as the apply callback works through them.
struct Target {
    int32_t captureId = -1;
    std::string targetName;
    uint8_t displayIndex = 0;
    bool primary = false;
    uint8_t contentClass = 0;
};

// Whether a display counts as recovering for this grant, ageing its window: a display stays
// recovering for two grants after its hold ran out, and the window closes at the second.
bool ageRecoveryWindow(quorvin::TargetRecoveryState& t, int64_t now) {
    if (t.recoveryUntilMs > now) {
        t.recoveryGrantCount = 0;
        return true;
    }
    if (t.recoveryStartMs <= 0) return false;
    const int32_t before = t.recoveryGrantCount++;
    if (before >= 1) {
        t.recoveryStartMs = 0;
        t.recoveryUntilMs = 0;
        t.recoveryGrantCount = 0;
    }
    return true;
}

// Deadline-pacing mode of a grant: 1 on, else -1 without a ratio and 0 with one.
int deadlinePacingMode(const quorvin::EncoderOutput& g) {
    if (g.deadline) return 1;
    return g.deadlineRatio == 0 ? -1 : 0;
}

// Tier level shown to people: 10 for "WAN-10" (index 0) down to 1 for "WAN-1"; 0 for none.
int tierLevel(int index) {
    return index >= 0 && index < quorvin::AdaptiveStreamingConfig::kTierCount ? 10 - index : 0;
}

bool isTierIndex(int index) { return index >= 0 && index < quorvin::AdaptiveStreamingConfig::kTierCount; }

int roundedPositiveMs(double ms) { return ms > 0 ? static_cast<int>(std::lround(ms)) : 0; }

nlohmann::json profileInfoMessage(const std::string& name, int level, double mbps, int rttMs, bool isWan) {
    return {{"type", "profile-info"}, {"profileName", name}, {"profileTier", level}, {"profileMbps", mbps},
            {"rttMs", rttMs},         {"signalLevel", level}, {"isWan", isWan}};
}

}  // namespace

void HostController::setupSessionCongestion(const std::string& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    session->grantSwitches = quorvin::displayGrantSwitches();
    session->recoverySingleFlight = quorvin::recoveryIdrSingleFlightEnabled();
    session->recoveryProtectV2 = quorvin::recoveryProtectV2Enabled();

    const auto weak = weakCore();
    // Each callback enters the core for its call; nothing it throws reaches the controller.
    const auto guarded = [weak, sessionId](const char* what, auto body) {
        return [weak, sessionId, what, body](const auto&... args) {
            auto pass = quorvin::host::ControllerCore::enter(weak);
            if (!pass) return;
            try {
                body(pass.controller(), sessionId, args...);
            } catch (const std::exception& e) {
                Logger::log(LogLevel::Basic, kTag, "%s callback failed [%s]: %s", what, sessionId.c_str(), e.what());
            } catch (...) {
                Logger::log(LogLevel::Basic, kTag, "%s callback failed [%s]", what, sessionId.c_str());
            }
        };
    };
    auto& controller = session->congestion;
    controller.setApplyCallback(guarded("apply", [](HostController& c, const std::string& sid,
                                                    const quorvin::EncoderOutput& grant, const std::string& reason) {
        c.applySessionGrant(sid, grant, reason);
    }));
    controller.setKeyframeCallback(guarded("keyframe", [](HostController& c, const std::string& sid,
                                                          const std::string& reason) {
        c.requestSessionKeyframes(sid, reason);
    }));
    controller.setRateControlCallback(guarded("rate-control", [](HostController&, const std::string& sid,
                                                                 const std::string& mode, int32_t crf) {
        Logger::log(LogLevel::Basic, kTag, "RC mode [%s]: %s crf=%d (per-viewer x264)", sid.c_str(), mode.c_str(),
                    crf);
    }));
    controller.setProfileCallback(guarded("profile", [](HostController& c, const std::string& sid,
                                                        const std::string& name) { c.applySessionProfile(sid, name); }));
}

void HostController::applySessionGrant(const std::string& sessionId, const quorvin::EncoderOutput& grant,
                                       const std::string&) {
    std::vector<quorvin::DisplayRuntimePressure> pressures;
    std::vector<Target> targets;
    quorvin::DisplayGrantSwitches sw;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session || session->captureId < 0) return;
        sw = session->grantSwitches;
        const int64_t now = nowMs();
        session->lastSessionGrant = grant;
        if (session->nominalFpsPin == 0 && grant.fps > kNominalFpsPinAbove) {
            session->nominalFpsPin = grant.fps;
            session->nominalFpsPinnedAtMs = now;
            Logger::log(LogLevel::Basic, kTag, "[NOMINAL-FPS-PIN sid=%s] pinned=%u (from healthy grant)",
                        sessionId.c_str(), grant.fps);
        }
        const auto add = [&](quorvin::TargetRecoveryState& state, int32_t captureId, const std::string& name,
                             uint8_t display, bool primary) {
            const bool recovering = ageRecoveryWindow(state, now);
            pressures.push_back({display, primary, true, recovering, state.lastRecoverySignalMs});
            targets.push_back({captureId, name, display, primary, state.contentClass});
        };
        add(session->target, session->captureId, sessionId,
            static_cast<uint8_t>(std::max(0, session->displayIndex)), true);
        for (auto& sc : session->secondaryCaptures) add(sc.target, sc.captureId, sc.targetName, sc.displayIndex, false);
    }

    std::vector<quorvin::DisplayGrant> grants;
    if (sw.split) {
        grants = quorvin::splitSessionGrantAcrossDisplays(grant, pressures);
    } else {
        for (const auto& p : pressures) grants.push_back({p.displayIndex, p.primary, grant});
    }

    uint32_t protectFps = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session && sw.activePriority) {
            protectFps = session->nominalFpsPin;
            if (protectFps == 0) protectFps = sw.activeProtectFps;
            if (protectFps == 0) protectFps = kDefaultProtectFps;
        }
    }
    const bool pinned = targets.size() >= 2 && sw.cadencePolicy && protectFps != 0 && !sw.split;

    // The setters take the capture engine's own locks; none of ours is held.
    uint64_t sumBitrate = 0;
    uint64_t sumLink = 0;
    for (size_t i = 0; i < targets.size() && i < grants.size(); ++i) {
        const Target& t = targets[i];
        const quorvin::EncoderOutput& g = grants[i].grant;
        const uint32_t fps = pinned ? protectFps : g.fps;
        CaptureSetTargetLinkBitrate(t.captureId, t.targetName, g.linkBitrate);
        CaptureSetTargetFecOverhead(t.captureId, t.targetName, g.fecPercent);
        CaptureSetTargetBitrate(t.captureId, t.targetName, g.bitrate);
        CaptureSetTargetFps(t.captureId, t.targetName, fps);
        CaptureSetTargetVbv(t.captureId, t.targetName, static_cast<int>(g.vbvKbit));
        CaptureSetTargetContentClass(t.captureId, t.targetName, t.contentClass);
        CaptureSetTargetDeadlinePacing(t.captureId, t.targetName, deadlinePacingMode(g), g.deadlineRatio);
        sumBitrate += g.bitrate;
        sumLink += g.linkBitrate;
        Logger::log(LogLevel::Basic, kTag,
                    "[DISPLAY-GRANT sid=%s] disp=%s physical=%u recovering=%d grant[br=%.2fMbps link=%.2fMbps fps=%d "
                    "vbv=%d fec=%d] split=%d",
                    sessionId.c_str(), t.primary ? "primary" : "secondary", static_cast<unsigned>(t.displayIndex),
                    pressures[i].recovering ? 1 : 0, g.bitrate / 1e6, g.linkBitrate / 1e6, static_cast<int>(fps),
                    static_cast<int>(g.vbvKbit), static_cast<int>(g.fecPercent), sw.split ? 1 : 0);
    }
    const bool oversubscribed = sumBitrate > grant.bitrate || sumLink > grant.linkBitrate;
    Logger::log(LogLevel::Basic, kTag,
                "[DISPLAY-GRANT-SUM sid=%s] displays=%zu split=%d sum[br=%.2fMbps link=%.2fMbps] "
                "session[br=%.2fMbps link=%.2fMbps]%s",
                sessionId.c_str(), targets.size(), sw.split ? 1 : 0, static_cast<double>(sumBitrate) / 1e6,
                static_cast<double>(sumLink) / 1e6, grant.bitrate / 1e6, grant.linkBitrate / 1e6,
                oversubscribed ? " !!OVERSUBSCRIBED" : "");

    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (session) {
            for (size_t i = 0; i < targets.size() && i < grants.size(); ++i) {
                const Target& t = targets[i];
                if (t.primary) {
                    session->target.lastDisplayGrant = grants[i].grant;
                    continue;
                }
                for (auto& sc : session->secondaryCaptures) {
                    if (sc.captureId == t.captureId && sc.targetName == t.targetName) {
                        sc.target.lastDisplayGrant = grants[i].grant;
                        break;
                    }
                }
            }
        }
    }
    applyCadenceForSession(sessionId, "grant");
}

void HostController::requestSessionKeyframes(const std::string& sessionId, const std::string& reason) {
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session || session->captureId < 0) return;
    const bool recovery = quorvin::isRecoveryFamily(quorvin::classifyRecoveryReason(reason));
    const auto priorityMs = static_cast<uint32_t>(quorvin::recoveryIdrPriorityMs(session->recoveryProtectV2));
    const int64_t now = nowMs();
    // Each display is judged by its own transaction: one suppressed display leaves the others
    // their keyframes.
    const auto requestOn = [&](quorvin::TargetRecoveryState& state, int captureId, const std::string& name,
                               const char* side, uint32_t display) {
        if (session->recoverySingleFlight &&
            quorvin::sf_suppressRecoveryIdrRequest(state.transaction, sessionId, side, display, reason.c_str(), now)) {
            quorvin::rp_noteRecoveryNoProgressOutcome(&state.episode, sessionId, side, display,
                                                      "single-flight-suppressed", &state.transaction, now);
            return;
        }
        if (recovery) CaptureSetTargetRecoveryIdrPriority(captureId, name, priorityMs);
        CaptureRequestTargetKeyframe(captureId, name, reason);
    };
    requestOn(session->target, session->captureId, sessionId, "primary",
              static_cast<uint32_t>(std::max(0, session->displayIndex)));
    for (auto& sc : session->secondaryCaptures) {
        requestOn(sc.target, sc.captureId, sc.targetName, "secondary", sc.displayIndex);
    }
    const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
    Logger::log(LogLevel::Basic, kTag, "IDR requested [%s]: %s", sessionId.c_str(), shown.c_str());
}

void HostController::applySessionProfile(const std::string& sessionId, const std::string& profileName) {
    int index = -1;
    int level = 0;
    double mbps = 0.0;
    int rttMs = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (ViewerSession* session = findSessionLocked(sessionId)) {
            index = session->congestion.currentTierIndex();
            mbps = session->congestion.currentBitrate() / 1e6;
            rttMs = roundedPositiveMs(session->congestion.rttTrendMs());
            level = tierLevel(index);
            session->lastProfileName = profileName;
            session->lastProfileTier = level;
            session->lastProfileMbps = mbps;
            session->lastProfileRttMs = rttMs;
            session->lastProfilePublishMs = nowMs();
        }
    }
    const bool isWan = isTierIndex(index);
    raiseUi(onSessionProfile, sessionId, profileName, level, mbps, rttMs);

    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* session = findSessionLocked(sessionId);
    if (!session) return;
    if (session->channels) sendToViewerLocked(*session, profileInfoMessage(profileName, level, mbps, rttMs, isWan));
    if (!isTierIndex(index)) return;
    const quorvin::QualityTier& row = quorvin::cfg().stream.tiers[static_cast<size_t>(index)];
    if (row.cadenceFloorFps > 0 || row.freezeBias > 0 || row.frameGuard > 0) {
        const std::string shown = quorvin::printableForLog(profileName, quorvin::kLoggedReasonMaxChars);
        Logger::log(LogLevel::Basic, kTag,
                    "DEEP-STRESS-PROFILE [%s] tier=%d name=%s cadenceFloor=%dfps freezeBias=%d passiveSnapshot=%d "
                    "frameGuard=%d idrReserve=%d (macOS host: cadence/passive/frameGuard WIRED with AIMD; freezeBias "
                    "is viewer-side Phase 5)",
                    sessionId.c_str(), level, shown.c_str(), row.cadenceFloorFps, row.freezeBias,
                    row.passiveSnapshot ? 1 : 0, row.frameGuard, row.idrReserve);
    }
}

void HostController::publishSessionProfileStatus(const std::string& sessionId, const std::string& reason, bool force) {
    std::string name;
    int level = 0;
    double mbps = 0.0;
    int rttMs = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        auto& controller = session->congestion;
        const int index = controller.currentTierIndex();
        name = isTierIndex(index) ? std::string(quorvin::cfg().stream.tiers[static_cast<size_t>(index)].name)
                                  : controller.currentTierName();
        mbps = controller.currentBitrate() / 1e6;
        const int32_t estimate = controller.rttEstimateMs();
        rttMs = estimate > 0 ? estimate : roundedPositiveMs(controller.rttTrendMs());
        level = tierLevel(index);
        if (name.empty() && level == 0 && rttMs == 0) return;

        const int64_t now = nowMs();
        const bool rttMoved = rttMs > 0 && std::abs(rttMs - session->lastProfileRttMs) >= kRepublishRttStepMs &&
                              now - session->lastProfilePublishMs >= kRepublishRttMinGapMs;
        const bool changed = force || name != session->lastProfileName || level != session->lastProfileTier ||
                             std::fabs(mbps - session->lastProfileMbps) >= kRepublishMbpsStep ||
                             (rttMs > 0 && session->lastProfileRttMs <= 0) || rttMoved;
        if (!changed) return;
        session->lastProfileName = name;
        session->lastProfileTier = level;
        session->lastProfileMbps = mbps;
        session->lastProfileRttMs = rttMs;
        session->lastProfilePublishMs = now;
        if (session->channels) {
            sendToViewerLocked(*session, profileInfoMessage(name, level, mbps, rttMs, isTierIndex(index)));
        }
    }
    raiseUi(onSessionProfile, sessionId, name, level, mbps, rttMs);
    const std::string shownReason = reason.empty() ? std::string("unknown") : quorvin::printableForLog(reason, 64);
    Logger::log(LogLevel::Basic, "HOST", "DASHBOARD-PROFILE sid=%s reason=%s tier=%d mbps=%.1f rtt=%dms",
                sessionId.c_str(), shownReason.c_str(), level, mbps, rttMs);
}

// ---- the viewer's probe answer and round-trip echoes ---------------------------------------

namespace qh = quorvin::host;

void HostController::handleProbeResponse(const std::string& sessionId, const json& message) {
    probe.onResponse(sessionId, message);
}

void HostController::handleVideoRttEcho(const std::string& sessionId, const json& message) {
    // Text that is not a number throws out of the parser; the dispatcher drops the message.
    const auto echo = qh::parseVideoRttEcho(message);
    if (!echo.present) return;
    int32_t estimateMs = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* s = findSessionLocked(sessionId);
        if (!s) return;
        // The echoed stamp is the host's wall clock when a video datagram left; the viewer adds
        // no stamp of its own.
        s->congestion.handleVideoRttEcho(echo.hostTimestamp, 0);
        estimateMs = s->congestion.rttEstimateMs();
    }
    qh::noteControlRoute(sessionId, "handleVideoRttEcho", {{"hostTimestamp", echo.hostTimestamp}});
    if (estimateMs >= 1) publishSessionProfileStatus(sessionId, "video-rtt", false);
}
