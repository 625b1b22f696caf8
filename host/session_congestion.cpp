// The session congestion wiring's callbacks, profile and RTT echo (host/session_congestion.h).
// Four controller callbacks are installed when a session record is created.
//
// Every callback holds the owner's enter hook and a copy of the session id, never the record:
// each call enters the owner and looks the session up again under the table lock. The
// controller delivers its callbacks after releasing its own lock (host_controller.h, the
// controller rule), so taking the table lock here never inverts the lock order.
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
#include "host/session_congestion.h"
#include "host/session_directory.h"
#include "host/display_cadence.h"
#include "host/viewer_session.h"
#include "base/clock.h"

namespace {

constexpr const char* kTag = "Host";

// Steady milliseconds, the scale of the recovery windows, the frame-rate pin time and the publish
// times, so a wall-clock change cannot stretch or shorten them. A value from another clock must
// not be stored in those fields.
int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

// Frame rate a multi-display session's displays are pinned to when nothing else names one.
constexpr uint32_t kDefaultProtectFps = 60;
// The first grant above this frame rate is the session's healthy rate.
constexpr uint32_t kNominalFpsPinAbove = 44;
// Republishing thresholds of the profile status.
constexpr double kRepublishMbpsStep = 0.05;
// Measured against the last published value: after 40 ms was published, 44 ms is too small a move
// and 45 ms is enough.
constexpr int kRepublishRttStepMs = 5;
// Holds back only the round-trip movement test. A new name, level or bitrate step goes out without
// waiting for it.
constexpr int64_t kRepublishRttMinGapMs = 1000;

// One capture target of the session, as the apply callback works through them.
struct Target {
    int32_t captureId = -1;
    // The session id for the primary display, the secondary capture's own name otherwise. Together
    // with captureId it finds the secondary's record again after the unlocked stretch.
    std::string targetName;
    uint8_t displayIndex = 0;
    bool primary = false;
    // Copied from the display's recovery state under the lock, so the engine can be given it later
    // without touching the record.
    uint8_t contentClass = 0;
};

// Whether a display counts as recovering for this grant, ageing its window: a display stays
// recovering for two grants after its hold ran out, and the window closes at the second.
bool ageRecoveryWindow(quorvin::TargetRecoveryState& t, int64_t now) {
    // Traced with recoveryUntilMs 1000: a grant at 900 is inside the hold and keeps the count at
    // 0. A grant at 1000 is past it, raises the count to 1 and still answers true. The next one
    // finds 1, clears the window and answers true a last time; the one after that finds no start
    // and answers false.
    if (t.recoveryUntilMs > now) {
        t.recoveryGrantCount = 0;
        return true;
    }
    // A start of 0 means no window is open, so a display that is not recovering leaves its count
    // untouched.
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
    // The flag wins whatever the ratio is; the ratio only decides between the two "off" values.
    // The caller passes it to the engine beside this mode.
    if (g.deadline) return 1;
    return g.deadlineRatio == 0 ? -1 : 0;
}

// Tier level shown to people: 10 for "WAN-10" (index 0) down to 1 for "WAN-1"; 0 for none.
int tierLevel(int index) {
    return index >= 0 && index < quorvin::AdaptiveStreamingConfig::kTierCount ? 10 - index : 0;
}

// Must hold before the index is used on the configured tiers. The same answer is sent to the
// viewer as isWan.
bool isTierIndex(int index) { return index >= 0 && index < quorvin::AdaptiveStreamingConfig::kTierCount; }

// Zero, negative and NaN input all give 0, which the profile code reads as "no round trip known".
// A positive value below one half, such as 0.4, also rounds to 0.
int roundedPositiveMs(double ms) { return ms > 0 ? static_cast<int>(std::lround(ms)) : 0; }

// The level is sent twice, as profileTier and as signalLevel, so both fields of a message agree.
nlohmann::json profileInfoMessage(const std::string& name, int level, double mbps, int rttMs, bool isWan) {
    return {{"type", "profile-info"}, {"profileName", name}, {"profileTier", level}, {"profileMbps", mbps},
            {"rttMs", rttMs},         {"signalLevel", level}, {"isWan", isWan}};
}

}  // namespace

namespace quorvin::host {

// An unknown session id installs nothing. The callbacks keep a plain pointer to this object and
// follow it only inside the enter hook.
void SessionCongestion::install(const std::string& sessionId) {
    const auto enter = hooks_.enter;
    // Each callback enters the owner for its call; nothing it throws reaches the controller.
    const auto guarded = [this, enter, sessionId](const char* what, auto body) {
        // The generic arguments let one wrapper fit all four callback signatures. The inner
        // function captures them by reference, so the enter hook has to run it before returning;
        // running it later would read arguments that are gone.
        return [self = this, enter, sessionId, what, body](const auto&... args) {
            enter([&] {
                try {
                    body(*self, sessionId, args...);
                } catch (const std::exception& e) {
                    Logger::log(LogLevel::Basic, kTag, "%s callback failed [%s]: %s", what, sessionId.c_str(),
                                e.what());
                } catch (...) {
                    Logger::log(LogLevel::Basic, kTag, "%s callback failed [%s]", what, sessionId.c_str());
                }
            });
        };
    };
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // These switches are stored on the record here, and applyGrant and requestKeyframes read
        // the stored values, so within this wiring a session keeps the behaviour it was created
        // with.
        session.grantSwitches = quorvin::displayGrantSwitches();
        session.recoverySingleFlight = quorvin::recoveryIdrSingleFlightEnabled();
        session.recoveryProtectV2 = quorvin::recoveryProtectV2Enabled();

        auto& controller = session.congestion;
        controller.setApplyCallback(guarded("apply", [](SessionCongestion& c, const std::string& sid,
                                                        const quorvin::EncoderOutput& grant,
                                                        const std::string& reason) {
            c.applyGrant(sid, grant, reason);
        }));
        controller.setKeyframeCallback(guarded("keyframe", [](SessionCongestion& c, const std::string& sid,
                                                              const std::string& reason) {
            c.requestKeyframes(sid, reason);
        }));
        // The mode is only logged: this callback looks up no session and calls no capture setter.
        controller.setRateControlCallback(guarded("rate-control", [](SessionCongestion&, const std::string& sid,
                                                                     const std::string& mode, int32_t crf) {
            Logger::log(LogLevel::Basic, kTag, "RC mode [%s]: %s crf=%d (per-viewer x264)", sid.c_str(), mode.c_str(),
                        crf);
        }));
        controller.setProfileCallback(guarded("profile", [](SessionCongestion& c, const std::string& sid,
                                                            const std::string& name) { c.applyProfile(sid, name); }));
    });
}

// Works in three stages: it copies the session's displays under the lock, splits the grant and
// drives the engine from those copies unlocked, then locks again to record what each display was
// given. Nothing in the middle stage may reach into the session record.
void SessionCongestion::applyGrant(const std::string& sessionId, const quorvin::EncoderOutput& grant,
                                   const std::string&) {
    // Filled in pairs, so index i means the same display in both vectors; the grants are matched
    // to them by the same index.
    std::vector<quorvin::DisplayRuntimePressure> pressures;
    std::vector<Target> targets;
    quorvin::DisplayGrantSwitches sw;
    bool streaming = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // A session without a capture leaves `streaming` false. Its grant is neither applied nor
        // remembered.
        if (session.captureId < 0) return;
        streaming = true;
        sw = session.grantSwitches;
        const int64_t now = nowMs();
        session.lastSessionGrant = grant;
        // Zero means not pinned yet, so only the first qualifying grant counts: 44 fps does not
        // pin, 45 does, and a later drop to 20 or rise to 60 leaves the pin at 45.
        if (session.nominalFpsPin == 0 && grant.fps > kNominalFpsPinAbove) {
            session.nominalFpsPin = grant.fps;
            session.nominalFpsPinnedAtMs = now;
            Logger::log(LogLevel::Basic, kTag, "[NOMINAL-FPS-PIN sid=%s] pinned=%u (from healthy grant)",
                        sessionId.c_str(), grant.fps);
        }
        const auto add = [&](quorvin::TargetRecoveryState& state, int32_t captureId, const std::string& name,
                             uint8_t display, bool primary) {
            // This changes the recovery state, so it must run once per display and grant. A second
            // call for the same grant would use up the two-grant tail early.
            const bool recovering = ageRecoveryWindow(state, now);
            pressures.push_back({display, primary, true, recovering, state.lastRecoverySignalMs});
            targets.push_back({captureId, name, display, primary, state.contentClass});
        };
        // An unset display index of -1 becomes 0 here; cast directly to eight bits it would turn
        // into 255.
        add(session.target, session.captureId, sessionId, static_cast<uint8_t>(std::max(0, session.displayIndex)),
            true);
        // Taken by reference, because the ageing of each window has to land in the session's own
        // record and not in a copy.
        for (auto& sc : session.secondaryCaptures) add(sc.target, sc.captureId, sc.targetName, sc.displayIndex, false);
    });
    if (!streaming) return;

    std::vector<quorvin::DisplayGrant> grants;
    if (sw.split) {
        grants = quorvin::splitSessionGrantAcrossDisplays(grant, pressures);
    } else {
        // Without the split every display gets the whole session grant, so two displays under a 10
        // Mbps grant are given 10 Mbps each.
        for (const auto& p : pressures) grants.push_back({p.displayIndex, p.primary, grant});
    }

    // The frame rate to protect is the session's pin, then the switch's value, then 60. It stays 0
    // when active priority is off or the session has gone meanwhile, and 0 rules out pinning
    // below.
    uint32_t protectFps = 0;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (!sw.activePriority) return;
        protectFps = session.nominalFpsPin;
        if (protectFps == 0) protectFps = sw.activeProtectFps;
        if (protectFps == 0) protectFps = kDefaultProtectFps;
    });
    // Pinning needs at least two displays and no split. With a split, each display keeps the frame
    // rate of its own grant.
    const bool pinned = targets.size() >= 2 && sw.cadencePolicy && protectFps != 0 && !sw.split;

    // The setters take the capture engine's own locks; none of ours is held.
    uint64_t sumBitrate = 0;
    uint64_t sumLink = 0;
    // Bounded by the shorter vector, so a split that returned fewer grants than there are targets
    // leaves the remaining displays as they were.
    for (size_t i = 0; i < targets.size() && i < grants.size(); ++i) {
        const Target& t = targets[i];
        const quorvin::EncoderOutput& g = grants[i].grant;
        // Pinning replaces only the frame rate; bitrate, link rate and buffer still come from the
        // grant.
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
    // Only marks the log line and changes no setting. Two unsplit displays on a 10 Mbps grant add
    // up to 20 and are marked.
    const bool oversubscribed = sumBitrate > grant.bitrate || sumLink > grant.linkBitrate;
    Logger::log(LogLevel::Basic, kTag,
                "[DISPLAY-GRANT-SUM sid=%s] displays=%zu split=%d sum[br=%.2fMbps link=%.2fMbps] "
                "session[br=%.2fMbps link=%.2fMbps]%s",
                sessionId.c_str(), targets.size(), sw.split ? 1 : 0, static_cast<double>(sumBitrate) / 1e6,
                static_cast<double>(sumLink) / 1e6, grant.bitrate / 1e6, grant.linkBitrate / 1e6,
                oversubscribed ? " !!OVERSUBSCRIBED" : "");

    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        for (size_t i = 0; i < targets.size() && i < grants.size(); ++i) {
            const Target& t = targets[i];
            if (t.primary) {
                session.target.lastDisplayGrant = grants[i].grant;
                continue;
            }
            // The list may have changed while the lock was free, so a secondary is matched by
            // capture and name, never by position. One that has gone is passed over.
            for (auto& sc : session.secondaryCaptures) {
                if (sc.captureId == t.captureId && sc.targetName == t.targetName) {
                    sc.target.lastDisplayGrant = grants[i].grant;
                    break;
                }
            }
        }
    });
    // Comes last, once the per-display grants are on the record and outside the look-up above.
    applySessionCadence(sessions_, sessionId, "grant");
}

// Unlike applyGrant, this calls the engine inside the session look-up, so each display's recovery
// state is judged and its request made in one step, with no change of targets between them.
void SessionCongestion::requestKeyframes(const std::string& sessionId, const std::string& reason) {
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (session.captureId < 0) return;
        const bool recovery = quorvin::isRecoveryFamily(quorvin::classifyRecoveryReason(reason));
        const auto priorityMs = static_cast<uint32_t>(quorvin::recoveryIdrPriorityMs(session.recoveryProtectV2));
        const int64_t now = nowMs();
        // Each display is judged by its own transaction: one suppressed display leaves the
        // others their keyframes.
        const auto requestOn = [&](quorvin::TargetRecoveryState& state, int captureId, const std::string& name,
                                   const char* side, uint32_t display) {
            // With single flight off, the suppression check is not called at all and every request
            // goes through.
            if (session.recoverySingleFlight &&
                quorvin::sf_suppressRecoveryIdrRequest(state.transaction, sessionId, side, display, reason.c_str(),
                                                       now)) {
                quorvin::rp_noteRecoveryNoProgressOutcome(&state.episode, sessionId, side, display,
                                                          "single-flight-suppressed", &state.transaction, now);
                // Leaves only this display's request; the loop goes on to the others.
                return;
            }
            // Set ahead of the request, so the priority is in place when the keyframe is asked
            // for. Reasons outside the recovery family leave it alone.
            if (recovery) CaptureSetTargetRecoveryIdrPriority(captureId, name, priorityMs);
            CaptureRequestTargetKeyframe(captureId, name, reason);
        };
        requestOn(session.target, session.captureId, sessionId, "primary",
                  static_cast<uint32_t>(std::max(0, session.displayIndex)));
        for (auto& sc : session.secondaryCaptures) {
            requestOn(sc.target, sc.captureId, sc.targetName, "secondary", sc.displayIndex);
        }
        // Only the log gets the shortened, printable text; the engine was handed the reason as it
        // came.
        const std::string shown = quorvin::printableForLog(reason, quorvin::kLoggedReasonMaxChars);
        Logger::log(LogLevel::Basic, kTag, "IDR requested [%s]: %s", sessionId.c_str(), shown.c_str());
    });
}

// Reads the controller and stores the values as last published under one look-up, which is what
// publishProfileStatus later compares against. The hook then runs between the two look-ups, and
// the second one copes with a session that went meanwhile.
void SessionCongestion::applyProfile(const std::string& sessionId, const std::string& profileName) {
    int index = -1;
    int level = 0;
    double mbps = 0.0;
    int rttMs = 0;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        index = session.congestion.currentTierIndex();
        // From bit/s to Mbps: 12,500,000 becomes 12.5.
        mbps = session.congestion.currentBitrate() / 1e6;
        rttMs = roundedPositiveMs(session.congestion.rttTrendMs());
        level = tierLevel(index);
        session.lastProfileName = profileName;
        session.lastProfileTier = level;
        session.lastProfileMbps = mbps;
        session.lastProfileRttMs = rttMs;
        session.lastProfilePublishMs = nowMs();
    });
    const bool isWan = isTierIndex(index);
    if (hooks_.profileChanged) hooks_.profileChanged(sessionId, profileName, level, mbps, rttMs);

    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // Without channels the viewer's message is skipped, though the hook above has already been
        // told.
        if (session.channels) session.sendControlMessage(profileInfoMessage(profileName, level, mbps, rttMs, isWan));
        if (!isTierIndex(index)) return;
        const quorvin::QualityTier& row = quorvin::cfg().stream.tiers[static_cast<size_t>(index)];
        // The detailed line is logged only for tiers that set at least one of these three values
        // above zero.
        if (row.cadenceFloorFps <= 0 && row.freezeBias <= 0 && row.frameGuard <= 0) return;
        const std::string shown = quorvin::printableForLog(profileName, quorvin::kLoggedReasonMaxChars);
        Logger::log(LogLevel::Basic, kTag,
                    "DEEP-STRESS-PROFILE [%s] tier=%d name=%s cadenceFloor=%dfps freezeBias=%d passiveSnapshot=%d "
                    "frameGuard=%d idrReserve=%d (macOS host: cadence/passive/frameGuard WIRED with AIMD; freezeBias "
                    "is viewer-side Phase 5)",
                    sessionId.c_str(), level, shown.c_str(), row.cadenceFloorFps, row.freezeBias,
                    row.passiveSnapshot ? 1 : 0, row.frameGuard, row.idrReserve);
    });
}

// Publishes only what differs enough from the last published values, unless forced. The record is
// updated and the viewer told under the lock; the hook and the log follow once it is released.
void SessionCongestion::publishProfileStatus(const std::string& sessionId, const std::string& reason, bool force) {
    std::string name;
    int level = 0;
    double mbps = 0.0;
    int rttMs = 0;
    bool published = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        auto& controller = session.congestion;
        const int index = controller.currentTierIndex();
        name = isTierIndex(index) ? std::string(quorvin::cfg().stream.tiers[static_cast<size_t>(index)].name)
                                  : controller.currentTierName();
        mbps = controller.currentBitrate() / 1e6;
        const int32_t estimate = controller.rttEstimateMs();
        // The controller's estimate is preferred and the trend fills in while there is none. With
        // neither above zero the result is 0.
        rttMs = estimate > 0 ? estimate : roundedPositiveMs(controller.rttTrendMs());
        level = tierLevel(index);
        // With no name, tier or round trip there is nothing to show, so even a forced call ends
        // here.
        if (name.empty() && level == 0 && rttMs == 0) return;

        const int64_t now = nowMs();
        // With 40 ms published last, 46 ms counts after 1000 ms but not after 400 ms.
        const bool rttMoved = rttMs > 0 && std::abs(rttMs - session.lastProfileRttMs) >= kRepublishRttStepMs &&
                              now - session.lastProfilePublishMs >= kRepublishRttMinGapMs;
        // One difference is enough. The first known round trip goes out at once, without the
        // minimum gap.
        const bool changed = force || name != session.lastProfileName || level != session.lastProfileTier ||
                             std::fabs(mbps - session.lastProfileMbps) >= kRepublishMbpsStep ||
                             (rttMs > 0 && session.lastProfileRttMs <= 0) || rttMoved;
        if (!changed) return;
        published = true;
        // Stored only when publishing, so slow drift adds up: from a published 5.00 Mbps, 5.03 is
        // held back and a later 5.06 goes out, being 0.06 away from 5.00.
        session.lastProfileName = name;
        session.lastProfileTier = level;
        session.lastProfileMbps = mbps;
        session.lastProfileRttMs = rttMs;
        session.lastProfilePublishMs = now;
        if (session.channels) {
            session.sendControlMessage(profileInfoMessage(name, level, mbps, rttMs, isTierIndex(index)));
        }
    });
    // Covers a session that has gone, one with nothing to show and one whose values barely moved.
    if (!published) return;
    if (hooks_.profileChanged) hooks_.profileChanged(sessionId, name, level, mbps, rttMs);
    const std::string shownReason = reason.empty() ? std::string("unknown") : quorvin::printableForLog(reason, 64);
    Logger::log(LogLevel::Basic, "HOST", "DASHBOARD-PROFILE sid=%s reason=%s tier=%d mbps=%.1f rtt=%dms",
                sessionId.c_str(), shownReason.c_str(), level, mbps, rttMs);
}

// ---- the viewer's round-trip echoes ----------------------------------------------------------

void SessionCongestion::onVideoRttEcho(const std::string& sessionId, const nlohmann::json& message) {
    // Text that is not a number throws out of the parser; the dispatcher drops the message.
    const auto echo = parseVideoRttEcho(message);
    if (!echo.present) return;
    int32_t estimateMs = 0;
    const bool found = sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // The echoed stamp is the host's wall clock when a video datagram left; the viewer adds
        // no stamp of its own.
        s.congestion.handleVideoRttEcho(echo.hostTimestamp, 0);
        // Read in the same look-up, right after the echo was handed over, so it is the estimate as
        // that echo left it.
        estimateMs = s.congestion.rttEstimateMs();
    });
    if (!found) return;
    noteControlRoute(sessionId, "handleVideoRttEcho", {{"hostTimestamp", echo.hostTimestamp}});
    // Not forced, so frequent echoes reach the viewer only when the republishing thresholds are
    // met. An estimate below 1 ms publishes nothing.
    if (estimateMs >= 1) publishProfileStatus(sessionId, "video-rtt", false);
}

}  // namespace quorvin::host
