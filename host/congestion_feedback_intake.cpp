// The viewer's congestion report, twice a second per session, carried through on the host: the
// viewer's per-display presentation pressure becomes short frame-rate caps or refresh keyframes;
// every capture target of the session contributes its sender evidence; the recovery episodes,
// single-flight transactions and tails of the session's displays are supervised; and the
// report goes to the session's congestion controller, whose decision is carried out here (new
// rate settings, a keyframe spread over time when several sessions share the host, and a
// bandwidth probe that waits while the viewer is actively working).
//
// Locks: the presentation step has its own stretch of the table lock and calls the capture
// engine after releasing it. From the report on, the table lock is held to the decision, and
// released only around the probe start and the cadence re-evaluation (both take it themselves).
// The controller's own locks are taken inside, table first.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "congestion/loss_containment.h"
#include "congestion/presentation_pressure.h"
#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/host_controller.h"
#include "host/remote_input.h"
#include "host/target_recovery.h"
#include "base/clock.h"
#include "transport/frame_sender.h"

namespace cm = quorvin::host;

namespace {

constexpr const char* kTag = "HOST";

// A starved display's refresh keyframe also opens an input burst of at least this long, so the
// frames that follow it are not held back by the idle cadence.
constexpr uint32_t kStarvedRefreshMinBurstMs = 750;
// A viewer naming a display the session does not stream is told off at most this often.
constexpr int64_t kUnstreamedDisplayLogMs = 1000;
// Keyframes decided for different sessions are kept this far apart: a keyframe is the largest
// frame there is, and several at once would share one uplink.
constexpr int64_t kKeyframeStaggerMs = 2000;
// A probe waits while the viewer works (input within this window) ...
constexpr int64_t kProbeDeferInputMs = 500;
// ... but never longer than this, or a busy viewer would never be measured again.
constexpr int64_t kProbeDeferMaxMs = 3000;
// An open recovery episode whose last keyframe is this old, without newer stall evidence, is
// looked at: either the viewer has recovered or it is overdue.
constexpr int64_t kEpisodeSettleMs = 2500;
// A viewer recovery signal this recent still makes the round a recovery context.
constexpr int64_t kRecentRecoverySignalMs = 1999;
// NACK growth of one window from which an integrity refresh is worth its keyframe.
constexpr uint32_t kStrongNackEvents = 8;
constexpr uint32_t kStrongNackPkts = 12;
// A sender queue this old delays a refresh keyframe behind it.
constexpr uint32_t kQueueBackpressureMs = 50;
// The sender is calm below this queue age (with nothing queued or skipped).
constexpr uint32_t kCalmQueueAgeMs = 21;
// The non-recovery slow-sender line is written at most this often per thread.
constexpr int64_t kSenderPressureLogMs = 5001;
// A session without a nominal frame rate is taken to run at this one.
constexpr uint32_t kDefaultNominalFps = 60;

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }
int b(bool v) { return v ? 1 : 0; }

uint32_t saturate32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}
// Growth of a cumulative counter; a counter below its previous value belongs to a new sender.
uint64_t growth(uint64_t current, uint64_t previous) { return current >= previous ? current - previous : current; }

int primaryDisplayOf(const ViewerSession& s) { return s.displayIndex < 1 ? 0 : s.displayIndex; }

uint32_t nominalFpsOf(const ViewerSession& s) { return s.nominalFpsPin >= 1 ? s.nominalFpsPin : kDefaultNominalFps; }

// One capture target of a session as one report's round sees it. Valid while the table lock is
// held and the session's list of secondary captures is left alone.
struct Target {
    int captureId = -1;
    std::string targetId;
    const char* side = "primary";
    uint32_t display = 0;
    quorvin::TargetRecoveryState* state = nullptr;
    bool primary() const { return side[0] == 'p'; }
};

std::vector<Target> targetsOf(ViewerSession& s) {
    std::vector<Target> out;
    out.reserve(1 + s.secondaryCaptures.size());
    out.push_back({s.captureId, s.sessionId, "primary", static_cast<uint32_t>(primaryDisplayOf(s)), &s.target});
    for (auto& secondary : s.secondaryCaptures) {
        out.push_back({secondary.captureId, secondary.targetName.empty() ? s.sessionId : secondary.targetName,
                       "secondary", secondary.displayIndex, &secondary.target});
    }
    return out;
}

// The displays a session streams: its primary display and those of its secondary captures.
bool sessionStreamsDisplay(const ViewerSession& s, int display) {
    if (display == primaryDisplayOf(s)) return true;
    return std::any_of(s.secondaryCaptures.begin(), s.secondaryCaptures.end(),
                       [display](const ViewerSession::SecondaryCapture& c) { return c.displayIndex == display; });
}

void logLossContainment(const std::string& sid, const Target& t, const quorvin::LossContainmentUpdate& u) {
    Logger::log(LogLevel::Basic, kTag,
                "LOSS-CONTAINMENT sid=%s target=%s display=%u oldCap=%u newCap=%u deltaEvents=%u deltaPkts=%u "
                "holdMs=%lld reason=%s",
                sid.c_str(), t.side, t.display, u.oldCap, u.newCap, u.deltaEvents, u.deltaPkts,
                static_cast<long long>(u.holdMs), u.reason ? u.reason : "?");
}

const char* realPressureReason(const quorvin::SenderPressureEvidence& e, bool v2) {
    if (!v2) return "legacy-slow-or-skip";
    if (e.socket) return "socket";
    if (e.transport && e.backlog) return "transport+backlog";
    if (e.transport && e.admission) return "transport+admission";
    if (e.admission && e.backlog) return "admission+backlog";
    return "real";
}

// A starved viewer display gets a refresh keyframe instead of a cap; the capture calls wait
// until the table lock is released.
struct StarvedRefresh {
    int captureId = -1;
    std::string targetId;
    const char* targetName = "primary";
    int wireDisplay = -1;
    int physicalDisplay = 0;
    std::string reason;
};

// What the sender-evidence round of one report found.
struct EvidenceRound {
    quorvin::SenderHealth health;
    quorvin::SenderPressureEvidence worst;
    bool anyEvidence = false;
    bool real = false;
    bool pacing = false;
    uint32_t nackEvents = 0;
    uint32_t nackPkts = 0;
    bool lossContainmentChanged = false;
};

}  // namespace

// The steps of the intake, with the controller's private parts in reach.
struct FeedbackIntake {
    static void presentationStep(HostController& c, const std::string& sid, const cm::FeedbackReport& report);
    static EvidenceRound senderEvidence(ViewerSession& s, std::vector<Target>& targets, int64_t now);
    static void evidenceToController(ViewerSession& s, std::vector<Target>& targets, EvidenceRound& round,
                                     int64_t now);
    // The steps of evidenceToController, in its order.
    static void extendFreshNackTails(ViewerSession& s, std::vector<Target>& targets, EvidenceRound& round,
                                     int64_t now);
    static void settleRecoveryEpisodes(const std::string& sid, std::vector<Target>& targets, uint32_t freezeMask,
                                       int64_t now);
    static void governSender(ViewerSession& s, const std::vector<Target>& targets, const EvidenceRound& round,
                             uint32_t freezeMask, int64_t now);
    static void integrityRefreshStep(ViewerSession& s, std::vector<Target>& targets, const EvidenceRound& round,
                                     int64_t now);
    static void recoveryTransactions(ViewerSession& s, std::vector<Target>& targets, const EvidenceRound& round,
                                     int64_t now);
    static void logDecision(const std::string& sid, const quorvin::ControllerDecision& d);
    // False when the handler ends here (a deferred probe was resumed).
    static bool probeHandling(HostController& c, std::unique_lock<std::recursive_mutex>& lock, const std::string& sid,
                              const quorvin::ControllerDecision& d);
    static bool startProbeUnlocked(HostController& c, std::unique_lock<std::recursive_mutex>& lock,
                                   const std::string& sid, quorvin::ProbePhase phase);
    static void cancelProbe(ViewerSession& s, const char* reason);
};

// ---- step 1: the viewer's presentation pressure ----------------------------------------------

namespace {

// The upstream-starved refresh of one display, when its target is known; logged when not.
std::optional<StarvedRefresh> starvedRefreshFor(ViewerSession& s, const std::string& sid,
                                                const cm::PresentationReport& e, int wire, int physical,
                                                int primaryDisplay, int64_t now) {
    auto& pressure = s.displayPressure[physical];
    if (!quorvin::upstreamStarvedRefreshDue(pressure.lastStarvedRefreshMs, now)) return std::nullopt;
    StarvedRefresh r;
    r.wireDisplay = wire;
    r.physicalDisplay = physical;
    r.reason = e.reason;
    if (physical == primaryDisplay) {
        r.captureId = s.captureId;
        r.targetId = s.sessionId;
    } else {
        for (const auto& secondary : s.secondaryCaptures) {
            if (secondary.displayIndex != physical) continue;
            r.captureId = secondary.captureId;
            r.targetId = secondary.targetName.empty() ? s.sessionId : secondary.targetName;
            r.targetName = "secondary";
            break;
        }
    }
    if (r.captureId >= 0 && !r.targetId.empty()) {
        pressure.lastStarvedRefreshMs = now;
        return r;
    }
    Logger::log(LogLevel::Basic, kTag,
                "HOST-UPSTREAM-STARVED-REFRESH-SKIP sid=%s wireDisplay=%d physicalDisplay=%d "
                "reason=no-target",
                sid.c_str(), wire, physical);
    return std::nullopt;
}

// A pressure the viewer reports on a display: noted with the controller, and a cap that holds
// for a while when the decision calls for one.
void takeLocalPressure(ViewerSession& s, const std::string& sid, const cm::PresentationReport& e,
                       const quorvin::PresentationDecision& d, int wire, int physical, int64_t now) {
    if (d.noteLocalPressure) s.congestion.noteLocalPresentationPressure(e.reason.c_str(), now);
    if (d.action == quorvin::PresentationAction::Subfloor) {
        Logger::log(LogLevel::Verbose, kTag,
                    "HOST-VIEWER-PRESSURE-SUBFLOOR sid=%s wireDisplay=%d physicalDisplay=%d reason=%s "
                    "peakWaitMs=%lld suggestedMaxFps=%d floorMs=%lld",
                    sid.c_str(), wire, physical, e.reason.c_str(), static_cast<long long>(e.presentWaitPeakMs),
                    e.suggestedMaxFps, static_cast<long long>(quorvin::viewer_presentation::kPressureFloorMs));
        return;
    }
    if (d.action != quorvin::PresentationAction::Cap || d.fpsCap < 1 || d.holdMs < 1) return;
    auto& pressure = s.displayPressure[physical];
    pressure.suggestedFps = d.fpsCap;
    pressure.holdUntilMs = now + d.holdMs;
    pressure.reason = e.reason;
    pressure.peakPresentWaitMs = e.presentWaitPeakMs;
    pressure.lastReportMs = now;
    Logger::log(LogLevel::Basic, kTag,
                "HOST-VIEWER-PRESSURE-RX sid=%s wireDisplay=%d physicalDisplay=%d reason=%s "
                "peakWaitMs=%lld suggestedMaxFps=%d fpsCap=%u holdMs=%lld",
                sid.c_str(), wire, physical, e.reason.c_str(), static_cast<long long>(e.presentWaitPeakMs),
                e.suggestedMaxFps, static_cast<unsigned>(pressure.suggestedFps), static_cast<long long>(d.holdMs));
}

// One display entry of a report, table lock held: the refresh it calls for, if any.
std::optional<StarvedRefresh> takePresentationEntry(ViewerSession& s, const std::string& sid,
                                                    const cm::PresentationReport& e, int primaryDisplay,
                                                    int64_t now) {
    const int wire = e.displayIndex;
    const int physical = quorvin::presentationPhysicalDisplay(wire, primaryDisplay);
    if (!sessionStreamsDisplay(s, physical)) {
        // Any index a viewer names would otherwise become an entry of its own.
        if (s.lastUnstreamedPressureLogMs == 0 || now - s.lastUnstreamedPressureLogMs >= kUnstreamedDisplayLogMs) {
            s.lastUnstreamedPressureLogMs = now;
            Logger::log(LogLevel::Basic, kTag,
                        "HOST-VIEWER-PRESSURE-IGNORED sid=%s wireDisplay=%d physicalDisplay=%d "
                        "reason=display-not-streamed",
                        sid.c_str(), wire, physical);
        }
        return std::nullopt;
    }
    const quorvin::PresentationDecision d = quorvin::decidePresentationPressure(e);
    switch (d.action) {
        case quorvin::PresentationAction::UpstreamStarved:
            Logger::log(LogLevel::Verbose, kTag,
                        "HOST-VIEWER-PRESSURE-IGNORED sid=%s wireDisplay=%d physicalDisplay=%d reason=%s "
                        "upstreamStarvedTrue=1 (host cadence intentionally not capped)",
                        sid.c_str(), wire, physical, e.reason.c_str());
            return starvedRefreshFor(s, sid, e, wire, physical, primaryDisplay, now);
        case quorvin::PresentationAction::InvariantViolation:
            Logger::log(LogLevel::Verbose, kTag,
                        "HOST-VIEWER-PRESSURE-IGNORED sid=%s wireDisplay=%d physicalDisplay=%d "
                        "reason=invariant-violation localPressure=1 actionable=0",
                        sid.c_str(), wire, physical);
            return std::nullopt;
        default:
            takeLocalPressure(s, sid, e, d, wire, physical, now);
            return std::nullopt;
    }
}

// The refreshes go out with the table lock released: each clears the target's recovery
// protection, opens an input burst and asks for a keyframe.
void sendStarvedRefreshes(const std::string& sid, const std::vector<StarvedRefresh>& refreshes) {
    const uint32_t burstMs = std::max<uint32_t>(static_cast<uint32_t>(std::max(quorvin::envInputBurstMs(), 0)),
                                                kStarvedRefreshMinBurstMs);
    for (const auto& r : refreshes) {
        CaptureClearTargetRecoveryProtect(r.captureId, r.targetId, "upstream-starved-refresh");
        CaptureSetInputBurst(r.captureId, burstMs);
        CaptureRequestTargetKeyframe(r.captureId, r.targetId, "upstream-starved-refresh");
        Logger::log(LogLevel::Basic, kTag,
                    "HOST-UPSTREAM-STARVED-REFRESH sid=%s target=%s wireDisplay=%d physicalDisplay=%d capture=%d "
                    "minMs=%lld reason=%s",
                    sid.c_str(), r.targetName, r.wireDisplay, r.physicalDisplay, r.captureId,
                    static_cast<long long>(quorvin::kUpstreamStarvedRefreshSpacingMs), r.reason.c_str());
    }
}

}  // namespace

void FeedbackIntake::presentationStep(HostController& c, const std::string& sid, const cm::FeedbackReport& report) {
    if (!quorvin::viewer_presentation::localPressureFeedbackEnabled() || !report.hasPresentation) return;
    std::vector<StarvedRefresh> refreshes;
    {
        std::lock_guard<std::recursive_mutex> lock(c.sessions.mutex);
        ViewerSession* s = c.findSessionLocked(sid);
        if (!s) return;
        const int primaryDisplay = primaryDisplayOf(*s);
        const int64_t now = nowMs();
        // Entries of displays the session no longer streams go: the map holds streamed ones only.
        for (auto it = s->displayPressure.begin(); it != s->displayPressure.end();) {
            it = sessionStreamsDisplay(*s, it->first) ? std::next(it) : s->displayPressure.erase(it);
        }
        for (const auto& e : report.displays) {
            if (auto refresh = takePresentationEntry(*s, sid, e, primaryDisplay, now)) {
                refreshes.push_back(std::move(*refresh));
            }
        }
    }
    sendStarvedRefreshes(sid, refreshes);
}

// ---- step 3: sender evidence -------------------------------------------------------------------

namespace {

// The target's loss containment follows its sender's pre-drain NACK counters.
void updateTargetLossContainment(const std::string& sid, const Target& t, const quorvin::SenderSnapshot& snap,
                                 uint32_t fps, int64_t now, EvidenceRound& round) {
    const auto lc = quorvin::updateLossContainment(t.state->lossContainment, snap.preDrainEvents, snap.preDrainPackets,
                                                   fps, now);
    if (!lc.changed) return;
    logLossContainment(sid, t, lc);
    round.lossContainmentChanged = true;
}

// What the sender did since the last report, as the pressure classifier reads it: the growth
// of its cumulative counters (kept on the target for the next report), its queue and timing.
quorvin::SenderPressureContext senderPressureContext(const Target& t, const quorvin::CaptureTargetHandle& link,
                                                     const quorvin::SenderSnapshot& snap, uint32_t fps, int64_t now) {
    quorvin::TargetRecoveryState& st = *t.state;
    // The four cumulative counters kept per target, in this order.
    const uint64_t counters[4] = {snap.droppedFrames, snap.probeBlocked, snap.sendErrors, snap.keyframesSent};
    uint64_t delta[4];
    for (int i = 0; i < 4; ++i) {
        delta[i] = growth(counters[i], st.prevSenderCounters[i]);
        st.prevSenderCounters[i] = counters[i];
    }
    const uint32_t skips = CaptureGetTargetPreEncodeSkips(t.captureId, t.targetId);
    const uint32_t skipDelta = saturate32(growth(skips, st.prevPreEncodeSkips));
    st.prevPreEncodeSkips = skips;

    quorvin::SenderPressureContext ctx;
    ctx.health.pendingQueue = snap.pendingFrames;
    ctx.health.drops = saturate32(delta[0]);
    ctx.health.probeBlocks = saturate32(delta[1]);
    ctx.health.sendErrors = saturate32(delta[2]);
    ctx.health.preEncodeSkips = skipDelta;
    ctx.health.writeBlockedStreak = snap.wouldBlockStreak;
    ctx.health.slowSendAvgUs = snap.sendUsEma;
    ctx.health.queueDepth = snap.pendingFrames;
    ctx.queueAgeMs = snap.oldestPendingAgeMs;
    ctx.frameIntervalMs = 1000u / fps;
    ctx.lastIdrSendMs = link->sendState.lastKeyframeSentMs.load(std::memory_order_relaxed);
    ctx.lastKeyframeSendMs = link->sendState.lastRecoveryKeyframeMs();
    ctx.keyframeCountDelta = static_cast<int64_t>(std::min<uint64_t>(delta[3], INT64_MAX));
    ctx.nowMs = now;
    ctx.contentClass = st.contentClass;
    return ctx;
}

// Real sender pressure opens (or extends) the display's recovery window; an opening is logged.
void openRecoveryForSenderPressure(const std::string& sid, const Target& t, const quorvin::SenderPressureEvidence& ev,
                                   bool v2, int64_t now) {
    quorvin::TargetRecoveryState& st = *t.state;
    const bool opening = now >= st.recoveryUntilMs;
    quorvin::openOrExtendDisplayRecoveryWindow(st.recoveryStartMs, st.recoveryUntilMs, st.lastRecoverySignalMs,
                                               st.recoveryGrantCount, now);
    if (opening && t.primary()) {
        Logger::log(LogLevel::Basic, kTag,
                    "[DISPLAY-RECOVERY sid=%s] disp=primary cause=sender-pressure reason=%s slowEma=%u qDepth=%u "
                    "qAgeMs=%u wbStreak=%u sendErr=%u nonCadencePreSkip=%u idrWin=%d active=1",
                    sid.c_str(), realPressureReason(ev, v2), ev.slowSendAvgUs, ev.pendingQueue, ev.queueAgeMs,
                    ev.writeBlockedStreak, ev.sendErrors, ev.preEncodeSkips, b(ev.keyframeWindow));
    } else if (opening) {
        Logger::log(LogLevel::Basic, kTag,
                    "[DISPLAY-RECOVERY sid=%s] disp=secondary physical=%u cause=sender-pressure reason=%s "
                    "slowEma=%u qDepth=%u qAgeMs=%u wbStreak=%u sendErr=%u nonCadencePreSkip=%u idrWin=%d "
                    "active=1",
                    sid.c_str(), t.display, realPressureReason(ev, v2), ev.slowSendAvgUs, ev.pendingQueue,
                    ev.queueAgeMs, ev.writeBlockedStreak, ev.sendErrors, ev.preEncodeSkips, b(ev.keyframeWindow));
    }
}

// Slow sends alone on the primary are common and harmless; say so now and then, not twice a
// second.
void logSlowSendsAlone(const std::string& sid, const quorvin::SenderPressureEvidence& ev, bool pacing, int64_t now) {
    thread_local int64_t lastLogMs = 0;
    if (lastLogMs != 0 && now - lastLogMs < kSenderPressureLogMs) return;
    lastLogMs = now;
    const char* why = ev.keyframeWindow ? "idr-probe-window" : ev.slowOnly ? "slow-only-suppressed" : "no-evidence";
    Logger::log(LogLevel::Verbose, kTag,
                "[SENDER-PRESSURE sid=%s] disp=primary real=0 reason=%s slowEma=%u qDepth=%u qAgeMs=%u "
                "wbStreak=%u idrWin=%d pacingOnly=%d",
                sid.c_str(), why, ev.slowSendAvgUs, ev.pendingQueue, ev.queueAgeMs, ev.writeBlockedStreak,
                b(ev.keyframeWindow), b(pacing));
}

}  // namespace

EvidenceRound FeedbackIntake::senderEvidence(ViewerSession& s, std::vector<Target>& targets, int64_t now) {
    EvidenceRound round;
    const bool v2 = quorvin::senderPressureV2Enabled();
    const uint32_t fps = nominalFpsOf(s);
    for (Target& t : targets) {
        if (t.captureId < 0) continue;
        const quorvin::CaptureTargetHandle link = CaptureGetUdpTarget(t.captureId, t.targetId);
        if (!link) continue;  // a target without a sender contributes nothing
        const quorvin::SenderSnapshot snap = link->sender.snapshotNonDestructive();

        updateTargetLossContainment(s.sessionId, t, snap, fps, now, round);
        const quorvin::SenderPressureContext ctx = senderPressureContext(t, link, snap, fps, now);
        const quorvin::SenderPressureEvidence ev = quorvin::classifySenderPressure(ctx);

        const bool slow = snap.sendUsEma >= quorvin::kSlowSendUs;
        const bool real = v2 ? quorvin::realSenderPressureForRecovery(ev) : slow;
        const bool pacing = v2 ? (ev.socket || ev.admission || (ev.backlog && ev.transport))
                               : (slow || ctx.health.preEncodeSkips != 0);
        t.state->pacingPressure = pacing;

        round.worst = round.anyEvidence ? quorvin::chooseWorstSenderEvidence(round.worst, ev) : ev;
        round.anyEvidence = true;
        quorvin::foldSenderHealth(round.health, ctx.health);
        if (t.primary()) round.health.queueDepth = snap.pendingFrames;

        if (real) {
            openRecoveryForSenderPressure(s.sessionId, t, ev, v2, now);
        } else if (t.primary() && slow) {
            logSlowSendsAlone(s.sessionId, ev, pacing, now);
        }

        round.nackEvents = saturate32(uint64_t{round.nackEvents} + snap.preDrainEvents);
        round.nackPkts = saturate32(uint64_t{round.nackPkts} + snap.preDrainPackets);
        round.real = round.real || real;
        round.pacing = round.pacing || pacing;
    }
    return round;
}

// ---- step 4: evidence to the controller ----------------------------------------------------------

// A fresh NACK burst window extends every target's loss-containment tail.
void FeedbackIntake::extendFreshNackTails(ViewerSession& s, std::vector<Target>& targets, EvidenceRound& round,
                                          int64_t now) {
    auto& cc = s.congestion;
    const std::string& sid = s.sessionId;
    cc.updateNackBurstWindow(round.nackEvents, round.nackPkts);
    const uint32_t fps = nominalFpsOf(s);
    if (cc.freshNackBurstWindow()) {
        for (Target& t : targets) {
            const auto u = quorvin::extendLossContainmentTail(t.state->lossContainment, fps, now, "fresh-nack-window-tail");
            if (!u.changed) continue;
            logLossContainment(sid, t, u);
            round.lossContainmentChanged = true;
        }
    }
}

// Episodes whose keyframe has had its time: settled, overdue, or still waiting for the viewer.
void FeedbackIntake::settleRecoveryEpisodes(const std::string& sid, std::vector<Target>& targets,
                                            uint32_t freezeMask, int64_t now) {
    const bool requireProgress = quorvin::recoveryRequireViewerProgressEnabled();
    const int64_t timeoutMs = quorvin::recoveryViewerProgressTimeoutMs();
    for (Target& t : targets) {
        if (t.display < 32 && (freezeMask >> t.display) & 1u) continue;
        quorvin::RecoveryEpisodeState& ep = t.state->episode;
        if (!ep.active || ep.lastFireMs <= 0 || now - ep.lastFireMs < kEpisodeSettleMs) continue;
        if (ep.lastNoProgressMs > 0 && now - ep.lastNoProgressMs < kEpisodeSettleMs) continue;
        const int64_t ageMs = now - ep.lastFireMs;
        const int fires = ep.fires;
        if (requireProgress && ageMs >= timeoutMs) {
            quorvin::closeRecoveryEpisode(ep);
            Logger::log(LogLevel::Basic, "Host",
                        "RECOVERY-EPISODE close [%s] target=%s display=%u reason=viewer-progress-timeout fires=%d "
                        "ageMs=%lld timeoutMs=%lld",
                        sid.c_str(), t.side, t.display, fires, static_cast<long long>(ageMs),
                        static_cast<long long>(timeoutMs));
        } else if (requireProgress) {
            Logger::log(LogLevel::Verbose, "RECOVERY",
                        "RECOVERY-EPISODE stale-open [%s] target=%s display=%u reason=awaiting-viewer-progress "
                        "fires=%d ageMs=%lld timeoutMs=%lld",
                        sid.c_str(), t.side, t.display, fires, static_cast<long long>(ageMs),
                        static_cast<long long>(timeoutMs));
        } else {
            quorvin::closeRecoveryEpisode(ep);
            Logger::log(LogLevel::Basic, "Host",
                        "RECOVERY-EPISODE close [%s] target=%s display=%u reason=idr-settled fires=%d ageMs=%lld",
                        sid.c_str(), t.side, t.display, fires, static_cast<long long>(ageMs));
        }
    }
}

// The sender governor's input: the round's evidence, and whether recovery is under way (a fresh
// episode, a frozen display, a recent viewer signal or a fresh burst).
void FeedbackIntake::governSender(ViewerSession& s, const std::vector<Target>& targets, const EvidenceRound& round,
                                  uint32_t freezeMask, int64_t now) {
    auto& cc = s.congestion;
    bool recoveryContext = std::any_of(targets.begin(), targets.end(), [now](const Target& t) {
        return quorvin::episodeIsFreshRecovery(t.state->episode, now);
    });
    if (!recoveryContext) recoveryContext = freezeMask != 0;
    if (!recoveryContext) {
        const int64_t lastSignal = cc.lastViewerRecoverySignalMs();
        recoveryContext = (lastSignal > 0 && now - lastSignal <= kRecentRecoverySignalMs) || cc.freshNackOrFecBurst();
    }
    const bool governorPressure =
        round.real || quorvin::recoveryContextSenderGovernorPressure(round.worst, recoveryContext);
    quorvin::SenderGovernorInput input;
    input.health = round.health;
    input.worst = round.worst;
    input.governorPressure = governorPressure ? 1 : 0;
    input.schedulerPressure = round.pacing ? 1 : 0;
    input.recoveryContext = recoveryContext ? 1 : 0;
    input.recoveryScheduler = (round.pacing && recoveryContext) ? 1 : 0;
    input.reason = quorvin::senderGovernorPressureReason(round.worst, governorPressure, recoveryContext);
    cc.updateSenderGovernorV2(input);
}

// The bounded integrity refresh: a strong or persistent NACK burst repairs with one keyframe.
void FeedbackIntake::integrityRefreshStep(ViewerSession& s, std::vector<Target>& targets, const EvidenceRound& round,
                                          int64_t now) {
    auto& cc = s.congestion;
    const std::string& sid = s.sessionId;
    if (!cc.freshNackOrFecBurst()) return;
    const quorvin::NackBurstWindow w = cc.nackBurstWindow();
    const bool strong = w.lastDeltaEvents >= kStrongNackEvents || w.lastDeltaPkts >= kStrongNackPkts;
    const bool persistent = cc.persistentWeakNackEpisode();
    const auto clearMarks = [&s] {
        s.refreshMarks.refreshDeferSinceMs = 0;
        s.refreshMarks.refreshCleanSinceMs = 0;
    };
    if (!(strong && !persistent)) clearMarks();
    if (!strong && !persistent) {
        Logger::log(LogLevel::Verbose, kTag,
                    "INTEGRITY-REFRESH-SKIP sid=%s reason=weak-nack-delta deltaEvents=%u deltaPkts=%u minEvents=%u "
                    "minPkts=%u weakWindows=%u weakEvents=%u weakPkts=%u",
                    sid.c_str(), w.lastDeltaEvents, w.lastDeltaPkts, kStrongNackEvents, kStrongNackPkts,
                    w.weakWindows, w.weakEvents, w.weakPkts);
        return;
    }
    const bool recentEvidence = cc.recentViewerRecoveryEvidence();
    if (!recentEvidence && !quorvin::boundedIntegrityRefreshNackOnlyEnabled()) {
        clearMarks();
        Logger::log(LogLevel::Verbose, kTag,
                    "INTEGRITY-REFRESH-SKIP sid=%s reason=nack-only-disabled deltaEvents=%u deltaPkts=%u persistent=%d "
                    "weakWindows=%u weakEvents=%u weakPkts=%u",
                    sid.c_str(), w.lastDeltaEvents, w.lastDeltaPkts, b(persistent), w.weakWindows, w.weakEvents,
                    w.weakPkts);
        return;
    }
    quorvin::IntegrityRefreshInputs in;
    in.slowSendAvgUs = round.worst.slowSendAvgUs;
    in.queueAgeMs = round.worst.queueAgeMs;
    in.queueBackpressure = round.worst.queueAgeMs >= kQueueBackpressureMs;
    in.deltaEvents = w.lastDeltaEvents;
    in.deltaPkts = w.lastDeltaPkts;
    in.weakWindows = w.weakWindows;
    in.weakEvents = w.weakEvents;
    in.weakPkts = w.weakPkts;
    in.persistent = persistent;
    in.recentViewerEvidence = recentEvidence;
    for (Target& t : targets) {
        quorvin::runBoundedIntegrityRefresh(in, t.captureId, t.targetId, s.refreshMarks, *t.state, sid, t.side,
                                            t.display, now);
    }
}

void FeedbackIntake::evidenceToController(ViewerSession& s, std::vector<Target>& targets, EvidenceRound& round,
                                          int64_t now) {
    auto& cc = s.congestion;
    if (!quorvin::senderPressureV2Enabled()) {
        cc.updateSenderHealth(round.health);
        return;
    }
    extendFreshNackTails(s, targets, round, now);
    const uint32_t freezeMask = cc.viewerFreezeMask();
    settleRecoveryEpisodes(s.sessionId, targets, freezeMask, now);
    governSender(s, targets, round, freezeMask, now);
    integrityRefreshStep(s, targets, round, now);
}

// ---- step 5: recovery transactions and tails ----------------------------------------------------

void FeedbackIntake::recoveryTransactions(ViewerSession& s, std::vector<Target>& targets,
                                          const EvidenceRound& round, int64_t now) {
    const std::string& sid = s.sessionId;
    const quorvin::SenderPressureEvidence& w = round.worst;
    const bool calm = w.queueAgeMs < kCalmQueueAgeMs && w.pendingQueue == 0 && w.preEncodeSkips == 0 &&
                      !s.congestion.freshNackBurstWindow();
    if (quorvin::recoveryIdrSingleFlightEnabled()) {
        for (Target& t : targets) quorvin::raiseRecoveryTransactionPriority(t.state->transaction, t.captureId, t.targetId);
        const Target* trigger = nullptr;
        for (Target& t : targets) {
            const bool failed = quorvin::rp_noteRecoveryFailedOnTxnExpiry(t.state->transaction, t.state->episode, sid,
                                                                         t.side, t.display, now);
            quorvin::sf_maybeCloseExpiredTransaction(t.state->transaction, sid, t.side, t.display, now);
            if (failed && !trigger) trigger = &t;
        }
        if (trigger) {
            // Repairs keep failing: start the display pipelines over rather than fire more keyframes.
            s.congestion.notifyPipelineReset();
            s.sendControlMessage({{"type", "pipeline-reset"},
                           {"reason", "recovery-hard-escalation"},
                           {"triggerTarget", trigger->side},
                           {"displayIndex", trigger->display}});
            for (Target& t : targets) {
                quorvin::escalateRecoveryHard(now, sid, t.captureId, t.targetId, *t.state, t.side, t.display);
            }
            Logger::log(LogLevel::Basic, "Capture",
                        "RECOVERY-HARD-RESET fire sid=%s trigger=%s display=%u reason=failed-recovery-threshold "
                        "targets=%zu",
                        sid.c_str(), trigger->side, trigger->display, s.secondaryCaptures.size() + 1);
            return;
        }
    }
    for (Target& t : targets) {
        quorvin::rt_maybeFireRecoveryTail(t.state->tail, t.captureId, t.targetId, now, calm, w.queueAgeMs,
                                          w.pendingQueue, w.preEncodeSkips, sid, t.side, t.display,
                                          &t.state->transaction);
    }
}

// ---- step 6: the decision ------------------------------------------------------------------------

void FeedbackIntake::logDecision(const std::string& sid, const quorvin::ControllerDecision& d) {
    if (!(d.probe || d.idr || d.apply || d.deferred || d.quiet || d.cadenceProbe)) return;
    Logger::log(LogLevel::Basic, kTag,
                "[ACTION-SUMMARY sid=%s] probe=%d idr=%d(%s) deferred=%d burstSuppress=%d apply=%d(%s) quiet=%d(%s) "
                "selfHealSupp=%d | cadence: probe=%d defer=%d(%s) backoff=%d/%ds trigger=%s est=%.1fM(%.2f)",
                sid.c_str(), b(d.probe), b(d.idr), d.idrReason.c_str(), b(d.deferred), b(d.burstSuppress), b(d.apply),
                d.applyReason.c_str(), b(d.quiet), d.quietReason.c_str(), b(d.selfHealSuppressed), b(d.cadenceProbe),
                b(d.cadenceDefer), d.cadenceDeferReason.c_str(), d.cadenceBackoff, d.cadenceBackoffS,
                d.cadenceTrigger.c_str(), d.estimateBps / 1e6, d.estimateConfidence);
}

void FeedbackIntake::cancelProbe(ViewerSession& s, const char* reason) {
    s.congestion.notifyProbeDeferredOrCancelled(reason);
}

// Starts the probe with the table lock released (the probe start takes it itself); true when it
// started. The lock is held again on return.
bool FeedbackIntake::startProbeUnlocked(HostController& c, std::unique_lock<std::recursive_mutex>& lock,
                                        const std::string& sid, quorvin::ProbePhase phase) {
    uint32_t startedBefore = 0;
    if (ViewerSession* s = c.findSessionLocked(sid)) startedBefore = s->probesStarted;
    lock.unlock();
    c.probe.start(sid, phase);
    lock.lock();
    // A probe that started counted itself; one refused (no channel, session gone) did not.
    ViewerSession* s = c.findSessionLocked(sid);
    return s && s->probesStarted != startedBefore;
}

bool FeedbackIntake::probeHandling(HostController& c, std::unique_lock<std::recursive_mutex>& lock,
                                   const std::string& sid, const quorvin::ControllerDecision& d) {
    ViewerSession* s = c.findSessionLocked(sid);
    if (!s) return false;
    const int64_t now = nowMs();
    // The youngest input on any of the session's displays, or -1 without any.
    int64_t youngestInputAgeMs = -1;
    for (const auto& [display, activity] : s->displayActivity) {
        if (activity.lastInputMs <= 0) continue;
        const int64_t age = std::max<int64_t>(now - activity.lastInputMs, 0);
        if (youngestInputAgeMs < 0 || age < youngestInputAgeMs) youngestInputAgeMs = age;
    }
    const bool recentInput = youngestInputAgeMs >= 0 && youngestInputAgeMs < kProbeDeferInputMs;

    auto& deferral = s->probeDeferral;
    if (deferral.pending) {
        const int64_t waitMs = now - deferral.startMs;
        const char* reason = nullptr;
        if (!recentInput) reason = "idle-window";
        else if (waitMs >= kProbeDeferMaxMs) reason = "floor-timeout-force";
        if (!reason) return true;
        deferral.pending = false;
        const int32_t phase = static_cast<int32_t>(deferral.phase);
        if (!s->channels) {
            cancelProbe(*s, "deferred-resume-dc-down");
            Logger::log(LogLevel::Basic, kTag, "[PROBE-DEFER-RESUME] sid=%s reason=%s waitMs=%lld rollback=dc-down",
                        sid.c_str(), reason, static_cast<long long>(waitMs));
            return false;
        }
        Logger::log(LogLevel::Basic, kTag, "[PROBE-DEFER-RESUME] sid=%s reason=%s waitMs=%lld phase=%s", sid.c_str(),
                    reason, static_cast<long long>(waitMs), quorvin::probePhaseName(phase));
        if (!startProbeUnlocked(c, lock, sid, deferral.phase)) {
            if (ViewerSession* again = c.findSessionLocked(sid)) cancelProbe(*again, "probe-start-failed");
            Logger::log(LogLevel::Basic, kTag,
                        "[PROBE-DEFER-RESUME] sid=%s reason=%s waitMs=%lld rollback=probe-start-failed", sid.c_str(),
                        reason, static_cast<long long>(waitMs));
        }
        return false;
    }
    if (!d.probe) return true;
    const auto phase = static_cast<quorvin::ProbePhase>(std::clamp(d.probePhase, 0, 3));
    if (recentInput) {
        // The probe's burst would land on top of the viewer's work: wait for a quiet moment.
        deferral.startMs = now;
        deferral.pending = true;
        deferral.lastInputAgeMs = youngestInputAgeMs;
        deferral.reason = "motion-active";
        deferral.phase = phase;
        Logger::log(LogLevel::Basic, kTag, "[PROBE-DEFER] sid=%s reason=motion-active lastInputAgeMs=%lld pending=1",
                    sid.c_str(), static_cast<long long>(youngestInputAgeMs));
        return true;
    }
    if (!startProbeUnlocked(c, lock, sid, phase)) {
        if (ViewerSession* again = c.findSessionLocked(sid)) cancelProbe(*again, "probe-start-failed");
    }
    return true;
}

// ---- the handler -------------------------------------------------------------------------------------

void HostController::handleCongestionFeedback(const std::string& sessionId, const json& message) {
    // A member of the wrong type reads as absent and takes its default; the parse never throws.
    const cm::FeedbackReport report = cm::parseCongestionFeedback(message);
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        if (!findSessionLocked(sessionId)) return;
    }
    cm::noteControlRoute(sessionId, "handleCongestionFeedback",
                         {{"framesOK", report.framesOK}, {"displays", report.displays.size()}});

    FeedbackIntake::presentationStep(*this, sessionId, report);

    std::unique_lock<std::recursive_mutex> lock(sessions.mutex);
    ViewerSession* s = findSessionLocked(sessionId);
    if (!s) return;
    bool lossContainmentChanged = false;
    quorvin::ControllerDecision decision;
    {
        std::vector<Target> targets = targetsOf(*s);
        EvidenceRound round = FeedbackIntake::senderEvidence(*s, targets, nowMs());
        FeedbackIntake::evidenceToController(*s, targets, round, nowMs());
        FeedbackIntake::recoveryTransactions(*s, targets, round, nowMs());
        lossContainmentChanged = round.lossContainmentChanged;
        decision = s->congestion.handleFeedbackAndBuildDecision(report.counters());
    }
    FeedbackIntake::logDecision(sessionId, decision);

    if (decision.apply) s->congestion.callApplyCallback(decision.grant, decision.applyReason);
    // The apply callback may have taken the table lock itself; the record is looked up afresh.
    s = findSessionLocked(sessionId);
    if (!s) return;
    if (decision.idr) {
        const int64_t now = nowMs();
        const bool shared = sessions.byId.size() >= 2;
        const int64_t sinceLast = now - congestion.lastFeedbackKeyframeMs;
        if (shared && congestion.lastFeedbackKeyframeMs > 0 && sinceLast < kKeyframeStaggerMs) {
            // The last one may itself still be waiting (its time lies ahead): this one waits for
            // its turn behind it.
            const int delayMs = static_cast<int>(kKeyframeStaggerMs - sinceLast);
            Logger::log(LogLevel::Basic, kTag, "[ACTION-SUMMARY sid=%s] recovery stagger delay=%dms reason=%s (host-wide)",
                        sessionId.c_str(), delayMs, decision.idrReason.c_str());
            startStaggeredKeyframe(sessionId, s->captureId, delayMs, decision.idrReason);
            congestion.lastFeedbackKeyframeMs = now + delayMs;
        } else {
            if (shared) congestion.lastFeedbackKeyframeMs = now;
            s->congestion.callKeyframeCallback(decision.idrReason);
        }
    }

    if (!FeedbackIntake::probeHandling(*this, lock, sessionId, decision)) return;
    if (!lossContainmentChanged) return;
    lock.unlock();
    applyCadenceForSession(sessionId, "loss-containment");
}
