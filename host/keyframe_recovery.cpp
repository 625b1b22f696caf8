// The viewer's keyframe requests and freeze reports, and the staggered keyframe of a session.
//
// A request is not simply obeyed: the addressed display's recovery episode, its single-flight
// transaction and the session's congestion controller each may hold it back, and what passes
// goes to the capture engine with the priority its family deserves. The freeze reports feed the
// controller's freeze mask and the episodes (an exit is the viewer's proof of progress).
// Everything runs under the session-table lock, the capture engine's target calls included.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/log_text.h"
#include "base/logger.h"
#include "congestion/presentation_pressure.h"
#include "congestion/recovery_policy.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/host_controller.h"
#include "host/target_recovery.h"
#include "base/clock.h"

namespace cm = quorvin::host;

namespace {

// How much of a viewer's own text a log line quotes.
constexpr size_t kLoggedPeerTextBytes = 64;

int64_t steadyNowMs() { return quorvin::platform::clock().steadyMs(); }

// What one request or freeze report addresses: a display's recovery records with the capture
// target they belong to.
struct AddressedTarget {
    // Points into the session's own records, so it is for use under the table lock and must not be
    // kept afterwards. It stays null when a request names a secondary display that has no record.
    quorvin::TargetRecoveryState* state = nullptr;
    // Negative means there is no capture to call; the recovery records can still be judged and
    // closed without one.
    int captureId = -1;
    std::string targetId;
};

AddressedTarget primaryTarget(ViewerSession& session) {
    return {&session.target, session.captureId, session.sessionId};
}

// A secondary without a target name of its own is addressed by the session id, as the primary is;
// its capture id then tells the two apart.
AddressedTarget secondaryTarget(ViewerSession& session, ViewerSession::SecondaryCapture& secondary) {
    return {&secondary.target, secondary.captureId,
            secondary.targetName.empty() ? session.sessionId : secondary.targetName};
}

// The first secondary entry on `display`, compared as the one byte the record keeps.
ViewerSession::SecondaryCapture* findSecondary(ViewerSession& session, int display) {
    const auto byte = static_cast<uint8_t>(display);
    for (auto& secondary : session.secondaryCaptures) {
        if (secondary.displayIndex == byte) return &secondary;
    }
    return nullptr;
}

// A freeze exit on one display: the viewer shows progress, so its episode, tail, transaction and
// the capture's recovery protection end. Returns the fires of an episode that was open (0 else).
int32_t closeOnFreezeExit(const AddressedTarget& t, const std::string& sessionId, const char* side, uint32_t display,
                          int64_t now) {
    quorvin::TargetRecoveryState& state = *t.state;
    // Taken before the episode is closed, since the caller wants the count of the episode this
    // exit ends.
    const int32_t fires = state.episode.active ? state.episode.fires : 0;
    quorvin::closeRecoveryEpisode(state.episode);
    quorvin::rt_clearRecoveryTail(state.tail, "freeze-exit", sessionId, side, display);
    quorvin::sf_closeTransactionOnSignal(state.transaction, sessionId, side, display, "viewer-progress", now);
    // The episode, tail and transaction above are closed whether or not a capture exists; the
    // engine is called just for a target that has one.
    if (t.captureId >= 0) CaptureClearTargetRecoveryProtect(t.captureId, t.targetId, "viewer-progress");
    return fires;
}


// What a keyframe request asks for, read and cleaned once.
struct KeyframeAsk {
    bool secondary = false;
    const char* side = "primary";
    int display = 0;
    uint32_t displayU = 0;
    std::string viewerReason;  // as the log quotes it
    std::string policyReason;  // as the policy and the capture see it
    quorvin::RecoveryReasonFamily family{};
    bool fecFamily = false;
    int32_t tier = 0;
    int64_t now = 0;  // read once the request is logged
};

// Fills everything except `now`, which the caller sets before the ask goes to the gates. The tier
// is the one the session's congestion controller holds at this moment.
KeyframeAsk readKeyframeAsk(const cm::KeyframeRequest& request, const ViewerSession& session) {
    KeyframeAsk a;
    a.secondary = request.hasDisplayIndex;
    a.side = a.secondary ? "secondary" : "primary";
    a.display = request.displayIndex;
    a.displayU = static_cast<uint32_t>(a.display);
    // The viewer's reason becomes the capture's keyframe reason and lands in records: cleaned and
    // cut like every record's reason. Every reason the programs send fits unchanged.
    a.viewerReason = quorvin::printableForLog(request.reason, kLoggedPeerTextBytes);
    // Built from the viewer's original text, not from the copy shortened for the log, so the log's
    // limit has no influence on policy. The family is classified from this cleaned result, which
    // is also what the capture engine receives, so both act on the same words.
    a.policyReason = quorvin::sanitizeReasonText(
        quorvin::viewerRequestPolicyReason(request.reason,
                                           quorvin::viewer_presentation::viewerReasonPassthroughEnabled()),
        quorvin::kRecoveryReasonMaxChars);
    a.family = quorvin::classifyRecoveryReason(a.policyReason);
    a.fecFamily = a.family == quorvin::RecoveryReasonFamily::FecRecovery;
    a.tier = quorvin::recoveryTierLevel(session.congestion.currentTierIndex());
    return a;
}

// Whether the display's recovery episode and its single-flight transaction let the request
// through, and the episode's verdict.
struct EpisodeGate {
    // The defaults let a request through with an untouched verdict; they stand when the addressed
    // display has no recovery record to judge by.
    bool pass = true;
    quorvin::RecoveryFireVerdict verdict;
};

// Asks the episode first and the transaction second. A refusal by the episode returns at once, so
// the transaction is not consulted about a request that will not go out. An episode's rescue
// verdict does not bypass the transaction, which may still hold the request back.
EpisodeGate gateByEpisode(quorvin::TargetRecoveryState& state, const KeyframeAsk& a, const std::string& sessionId) {
    const char* sid = sessionId.c_str();
    const char* policy = a.policyReason.c_str();
    EpisodeGate gate;
    quorvin::RecoveryEpisodeState& episode = state.episode;
    gate.verdict = quorvin::judgeRecoveryRequest(episode, a.family, a.tier, a.now);
    const quorvin::RecoveryFireVerdict& verdict = gate.verdict;
    if (!verdict.allow) {
        Logger::log(LogLevel::Basic, "Host",
                    "RECOVERY-EPISODE suppress [%s] target=%s display=%d family=%s viewerReason=%s gate=%s "
                    "remainingMs=%lld fires=%d rescues=%d suppress=%d requests=%d tier=%d",
                    sid, a.side, a.display, quorvin::recoveryReasonFamilyName(a.family), a.viewerReason.c_str(),
                    verdict.gate, static_cast<long long>(verdict.waitMs), episode.fires, episode.rescues,
                    episode.suppressed, episode.requests, a.tier);
        // A refused loss-recovery request is not simply forgotten: it arms the tail for the
        // remaining wait, but for at least 250 ms. A wait of 40 ms gives a tail until now + 250,
        // one of 900 ms until now + 900. The string_view makes the comparison one of text rather
        // than of pointers.
        if (a.fecFamily && std::string_view(verdict.gate) == "pending-progress") {
            quorvin::rt_armRecoveryTail(state.tail, a.now, a.now + std::max<int64_t>(verdict.waitMs, 250),
                                        "pending-progress", sessionId, a.side, a.displayU);
        }
        gate.pass = false;
        return gate;
    }
    if (verdict.rescue) {
        // A last fire time of 0 means none is recorded; the log then shows 0 instead of the whole
        // clock reading.
        const long long noProgressMs =
            episode.lastFireMs > 0 ? static_cast<long long>(a.now - episode.lastFireMs) : 0;
        Logger::log(LogLevel::Basic, "Host",
                    "RECOVERY-EPISODE rescue allow [%s] target=%s display=%d family=%s noProgressMs=%lld fires=%d "
                    "rescues=%d tier=%d",
                    sid, a.side, a.display, quorvin::recoveryReasonFamilyName(a.family), noProgressMs, episode.fires,
                    episode.rescues, a.tier);
    }
    // The switch is tested first, so with single flight turned off the transaction is neither
    // asked nor able to refuse.
    if (quorvin::recoveryIdrSingleFlightEnabled() &&
        quorvin::sf_suppressRecoveryIdrRequest(state.transaction, sessionId, a.side, a.displayU, policy, a.now)) {
        // A refusal is noted in the episode just for loss recovery and the single-flight reasons.
        // Other requests are held back all the same, without that note.
        if (a.fecFamily || quorvin::isSingleFlightRecoveryReason(a.policyReason)) {
            quorvin::rp_noteRecoveryNoProgressOutcome(&episode, sessionId, a.side, a.displayU,
                                                      "single-flight-suppressed", &state.transaction, a.now);
        }
        gate.pass = false;
    }
    return gate;
}

// The keyframe goes out on the addressed target, and the display's recovery records note it.
void fireRequestedKeyframe(const AddressedTarget& target, const KeyframeAsk& a, const EpisodeGate& gate,
                           const std::string& sessionId) {
    const char* sid = sessionId.c_str();
    const char* policy = a.policyReason.c_str();
    quorvin::TargetRecoveryState* state = target.state;
    const uint32_t durationMs = static_cast<uint32_t>(quorvin::recoveryIdrPriorityMs(quorvin::recoveryProtectV2Enabled()));
    const bool priority = quorvin::isRecoveryFamily(a.family);
    // Set ahead of the keyframe request, so the priority is already in place when the engine
    // receives it. Families outside recovery send the plain request without it.
    if (priority) CaptureSetTargetRecoveryIdrPriority(target.captureId, target.targetId, durationMs);
    CaptureRequestTargetKeyframe(target.captureId, target.targetId, a.policyReason);
    Logger::log(LogLevel::Basic, "Host", "Viewer recovery IDR [%s] target=%s display=%d viewer-reason=%s", sid, a.side,
                a.display, a.viewerReason.c_str());
    if (priority) {
        Logger::log(LogLevel::Basic, "Host", "RECOVERY-IDR-PRIORITY [%s] target=%s display=%d reason=%s active=1 durationMs=%u",
                    sid, a.side, a.display, a.viewerReason.c_str(), durationMs);
    }

    // The verdict from the gate is passed on, so that a fire allowed as a rescue is also recorded
    // as one. Without this call the next request would be judged as if this keyframe had not gone
    // out.
    quorvin::noteRecoveryFired(state->episode, gate.verdict.rescue, a.now);
    // The tail covers the next 1800 ms: a fire at 10000 arms it until 11800. A request that itself
    // carries the tail's clean-keyframe reason is left out, so it does not arm a new tail each
    // time it fires.
    if ((a.fecFamily || a.family == quorvin::RecoveryReasonFamily::DecoderIntegrity) &&
        a.policyReason != "recovery-tail-clean-idr") {
        quorvin::rt_armRecoveryTail(state->tail, a.now, a.now + 1800, "viewer-idr-fired", sessionId, a.side, a.displayU);
    }
    // The window's times and grant count live in the addressed display's record, so a recovery on
    // one display does not extend the window of another.
    quorvin::openOrExtendDisplayRecoveryWindow(state->recoveryStartMs, state->recoveryUntilMs,
                                               state->lastRecoverySignalMs, state->recoveryGrantCount, a.now);
    if (a.secondary) {
        Logger::log(LogLevel::Basic, "Host", "[DISPLAY-RECOVERY sid=%s] disp=secondary physical=%d cause=%s active=1", sid,
                    a.display, policy);
    } else {
        Logger::log(LogLevel::Basic, "Host", "[DISPLAY-RECOVERY sid=%s] disp=primary cause=%s active=1", sid, policy);
    }
}

}  // namespace

// The checks run in a fixed order: episode, transaction, congestion controller, then whether there
// is a capture to ask. The first refusal ends the request, and a later check is not consulted.
// Only a request that passes them all reaches fireRequestedKeyframe, where the fire is recorded.
void HostController::handleKeyframeRequest(const std::string& sessionId, const json& message) {
    // Parsing needs nothing from the session, so it is done before the table lock is taken.
    const auto request = cm::parseKeyframeRequest(message);
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    auto it = sessions.byId.find(sessionId);
    // An unknown session, or an entry whose pointer is empty, ends here before the route is noted;
    // the freeze handlers note theirs before the lookup.
    if (it == sessions.byId.end() || !it->second) return;
    ViewerSession& session = *it->second;
    const char* sid = sessionId.c_str();
    cm::noteControlRoute(sessionId, "handleKeyframeRequest",
                         {{"hasDisplayIndex", request.hasDisplayIndex},
                          {"displayIndex", request.displayIndex},
                          {"reason", request.reason}});

    KeyframeAsk a = readKeyframeAsk(request, session);
    // Points into a.policyReason, so that string must not be changed while this pointer is in use.
    const char* policy = a.policyReason.c_str();
    Logger::log(LogLevel::Basic, "Host", "REQUEST-KEYFRAME-RX [%s] target=%s display=%d viewerReason=%s policyReason=%s",
                sid, a.side, a.display, a.viewerReason.c_str(), policy);
    // One reading serves the gates, the tail and the recovery window, so their times for this
    // request agree with each other.
    a.now = steadyNowMs();
    // Comes before the gates, so a request that is held back below still counts as evidence for
    // the congestion controller.
    session.congestion.recordExternalRecoveryEvidence(policy);

    ViewerSession::SecondaryCapture* secondaryRecord = a.secondary ? findSecondary(session, a.display) : nullptr;
    AddressedTarget target;
    if (!a.secondary) {
        target = primaryTarget(session);
    } else if (secondaryRecord != nullptr) {
        target = secondaryTarget(session, *secondaryRecord);
    }

    EpisodeGate gate;
    // The primary always has a record; a secondary display the session does not know has none.
    // Such a request skips this gate and is turned away by the capture check further down.
    if (target.state != nullptr) {
        gate = gateByEpisode(*target.state, a, sessionId);
        if (!gate.pass) return;
    }

    // Asked after the episode and transaction, so a request they have already refused does not ask
    // the controller for permission.
    if (!session.congestion.authorizeExternalRecoveryIdr(policy)) {
        Logger::log(LogLevel::Basic, "Host", "Viewer recovery IDR suppressed [%s] target=%s display=%d viewer-reason=%s",
                    sid, a.side, a.display, a.viewerReason.c_str());
        return;
    }
    // Logs only. The next check covers the same cases and does the return, so an unregistered
    // secondary leaves both lines, while a primary without a capture leaves just the second.
    if (a.secondary && (secondaryRecord == nullptr || secondaryRecord->captureId < 0)) {
        Logger::log(LogLevel::Basic, "Host",
                    "REQUEST-KEYFRAME-DROP [%s] secondary display=%d not registered for this session reason=%s", sid,
                    a.display, a.viewerReason.c_str());
    }
    if (target.state == nullptr || target.captureId < 0) {
        Logger::log(LogLevel::Basic, "Host",
                    "Viewer recovery IDR ignored [%s] target=%s display=%d viewer-reason=%s (no matching target)", sid,
                    a.side, a.display, a.viewerReason.c_str());
        return;
    }
    fireRequestedKeyframe(target, a, gate, sessionId);
}

// Tells the congestion controller first, then closes the recovery state of each display the report
// addresses. An unknown session changes nothing, but its exit is still logged at the end.
void HostController::handleViewerFreezeExit(const std::string& sessionId, const json& message) {
    const auto freeze = cm::parseFreezeExit(message);
    cm::noteControlRoute(sessionId, "handleViewerFreezeExit",
                         {{"holdMs", freeze.holdMs}, {"displayId", freeze.displayId}, {"target", freeze.target}});
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    const std::string target = quorvin::printableForLog(freeze.target, kLoggedPeerTextBytes);
    auto it = sessions.byId.find(sessionId);
    if (it != sessions.byId.end() && it->second) {
        ViewerSession& session = *it->second;
        const int64_t now = steadyNowMs();
        const auto display = static_cast<uint32_t>(freeze.displayId);
        session.congestion.notifyViewerFreezeExit(freeze.displayId);
        // One report may address the primary and secondaries together, hence two separate tests
        // below rather than an either-or.
        const quorvin::ViewerFreezeAddress address =
            quorvin::addressViewerFreeze(freeze.target, freeze.displayId, session.displayIndex);
        int32_t fires = 0;
        if (address.primary) {
            fires = closeOnFreezeExit(primaryTarget(session), sessionId, "primary", display, now);
        }
        if (address.secondaries) {
            const auto byte = static_cast<uint8_t>(address.secondaryIndex);
            for (auto& secondary : session.secondaryCaptures) {
                // Goes on through the whole list, so every entry with this display index is
                // closed, where a keyframe request takes just the first.
                if (secondary.displayIndex != byte) continue;
                // The largest count is kept, not the sum: 2 fires on the primary and 3 on a
                // secondary are logged as 3.
                fires = std::max(fires, closeOnFreezeExit(secondaryTarget(session, secondary), sessionId, "secondary",
                                                          display, now));
            }
        }
        // The close line is written only if an episode that was open had fired at least once;
        // otherwise the general exit line below is the sole record.
        if (fires >= 1) {
            const char* shownTarget = !target.empty() ? target.c_str() : (address.primary ? "primary" : "secondary");
            Logger::log(LogLevel::Basic, "Host",
                        "RECOVERY-EPISODE close [%s] target=%s display=%d reason=freeze-exit fires=%d holdMs=%lld",
                        sessionId.c_str(), shownTarget, freeze.displayId, fires, static_cast<long long>(freeze.holdMs));
        }
    }
    Logger::log(LogLevel::Basic, "Host", "Viewer freeze EXIT [%s] target=%s display=%d holdMs=%lld", sessionId.c_str(),
                target.empty() ? "(legacy)" : target.c_str(), freeze.displayId, static_cast<long long>(freeze.holdMs));
}

// The counterpart of the exit, but it closes nothing: it marks the freeze with the controller and
// notes the lack of progress in the episodes of the addressed displays. No keyframe is requested
// here.
void HostController::handleViewerFreezeEnter(const std::string& sessionId, const json& message) {
    const auto freeze = cm::parseFreezeEnter(message);
    cm::noteControlRoute(sessionId, "handleViewerFreezeEnter",
                         {{"source", freeze.source}, {"cause", freeze.cause}, {"displayId", freeze.displayId}});
    std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
    // The controller keeps source and cause in its freeze record: cleaned and cut like a reason.
    const std::string source = quorvin::sanitizeReasonText(freeze.source, quorvin::kRecoveryReasonMaxChars);
    const std::string cause = quorvin::sanitizeReasonText(freeze.cause, quorvin::kRecoveryReasonMaxChars);
    // This shortened copy is for the log. The addressing calls below get the target as the viewer
    // sent it, so cleaning cannot change which display is meant.
    const std::string target = quorvin::printableForLog(freeze.target, kLoggedPeerTextBytes);
    auto it = sessions.byId.find(sessionId);
    if (it != sessions.byId.end() && it->second) {
        ViewerSession& session = *it->second;
        const int64_t now = steadyNowMs();
        // An enter without an exit does not pin the bit: the controller lets it lapse after the
        // viewer-progress time-out and says so once.
        session.congestion.notifyViewerFreezeEnter(
            source.c_str(), cause.c_str(),
            quorvin::viewerFreezeEnterIndex(freeze.target, freeze.displayId, session.displayIndex));
        const quorvin::ViewerFreezeAddress address =
            quorvin::addressViewerFreeze(freeze.target, freeze.displayId, session.displayIndex);
        if (address.primary) quorvin::noteFreezeEntryNoProgress(session.target.episode, now);
        if (address.secondaries) {
            const auto byte = static_cast<uint8_t>(address.secondaryIndex);
            for (auto& secondary : session.secondaryCaptures) {
                if (secondary.displayIndex == byte) quorvin::noteFreezeEntryNoProgress(secondary.target.episode, now);
            }
        }
    }
    Logger::log(LogLevel::Basic, "Host", "Viewer freeze ENTER [%s] src=%s cause=%s target=%s display=%d",
                sessionId.c_str(), source.c_str(), cause.c_str(), target.empty() ? "(legacy)" : target.c_str(),
                freeze.displayId);
}

// Asks for a keyframe on the primary and each secondary once the delay has passed. These keyframes
// face the single-flight transaction alone, not the episode or the congestion controller, and are
// not counted as fires in the episode.
void HostController::startStaggeredKeyframe(const std::string& sessionId, int captureId, int delayMs,
                                            const std::string& reason) {
    // A negative delay counts as none: -50 becomes 0, in the timer and in the log line alike.
    const int delay = std::max(0, delayMs);
    // Everything is captured by value, because the caller's strings may be gone when the timer
    // runs. The session is looked up again by its id for the same reason.
    runAfter(delay, [sessionId, captureId, delay, reason](HostController& c) {
        // The table lock comes before anything else: the session's controller and its callbacks
        // are entered only in the one order every other thread uses.
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        auto it = c.sessions.byId.find(sessionId);
        // The session may have ended or changed its capture during the delay. A keyframe scheduled
        // for the earlier capture is then dropped rather than sent to the new one.
        if (it == c.sessions.byId.end() || !it->second || it->second->captureId != captureId) return;
        ViewerSession& session = *it->second;
        const int64_t now = steadyNowMs();
        const bool singleFlight = quorvin::recoveryIdrSingleFlightEnabled();
        // Handles one display. Its early return leaves just this lambda, so a suppressed display
        // does not keep the others from getting their keyframe. Capturing by reference is fine as
        // it is not used beyond the callback.
        const auto keyframe = [&](const AddressedTarget& t, const char* side, uint32_t display) {
            if (singleFlight && quorvin::sf_suppressRecoveryIdrRequest(t.state->transaction, sessionId, side, display,
                                                                       reason.c_str(), now)) {
                quorvin::rp_noteRecoveryNoProgressOutcome(&t.state->episode, sessionId, side, display,
                                                          "single-flight-suppressed-staggered", &t.state->transaction,
                                                          now);
                return;
            }
            if (t.captureId >= 0) CaptureRequestTargetKeyframe(t.captureId, t.targetId, reason);
        };
        // A negative display index is raised to 0 before the cast, since -1 would otherwise turn
        // into 4294967295.
        keyframe(primaryTarget(session), "primary", static_cast<uint32_t>(std::max(0, session.displayIndex)));
        for (auto& secondary : session.secondaryCaptures) {
            keyframe(secondaryTarget(session, secondary), "secondary", secondary.displayIndex);
        }
        // The engine was given the reason unchanged; cleaning and cutting apply to the log line
        // alone.
        const std::string shown = quorvin::printableForLog(reason, kLoggedPeerTextBytes);
        Logger::log(LogLevel::Basic, "Host", "IDR requested [%s] (staggered +%dms): %s", sessionId.c_str(), delay,
                    shown.c_str());
    });
}
