// The bandwidth probe of a viewer session: round-trip pings on the "input" channel, then a
// burst and a paced sustained phase of probe datagrams on the session's media socket, the
// viewer's "probe-response" (or its absence) handed to the session's congestion controller.
// The sizing arithmetic and the datagrams are the pure functions of bandwidth_probe.h.
#include "host/bandwidth_probe.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/switches.h"
#include "congestion/feedback_report.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/rtt_probe.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "base/clock.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"

namespace quorvin::host {

bool startupProbeMinCapacityEnabled() {
    return switches::onUnlessZero(switches::read({}, "QUORVIN_STARTUP_PROBE_MIN_CAPACITY"));
}

ProbePlan planProbeBytes(int probeBytes, int payloadBytes, int durationMs) {
    ProbePlan p;
    p.probeBytes = std::max(0, probeBytes);
    p.payloadBytes = std::max(1, payloadBytes);
    p.durationMs = durationMs;
    p.packets = (p.probeBytes + p.payloadBytes - 1) / p.payloadBytes;
    // A fifth of the probe back to back, but a burst of fewer than five datagrams says nothing,
    // and a burst can never hold more datagrams than the probe has.
    p.burst = std::min(std::max(static_cast<int>(p.packets * 0.2), kMinProbeBurst), p.packets);
    p.sustained = std::max(0, p.packets - p.burst);
    if (durationMs > 0) {
        const double bytes = p.payloadBytes + 32.0;
        p.designedTotalBps = bytes * p.packets * 8.0 * 1000.0 / durationMs;
        p.designedSustainedBps = bytes * p.sustained * 8.0 * 1000.0 / durationMs;
    }
    return p;
}

ProbePlan planProbe(double rttMs, ProbePhase phase, bool minCapacity, const AdaptiveStreamingConfig& config) {
    int bytes = 102400;
    const char* reason = "rtt-size-table";
    if (minCapacity && phase == ProbePhase::Startup) {
        bytes = kMinCapacityProbeBytes;
        reason = "fixed-quality-startup-min-capacity";
    } else if (minCapacity && phase == ProbePhase::ValidationReprobe) {
        bytes = kMinCapacityProbeBytes;
        reason = "fixed-quality-validation-min-capacity";
    } else {
        for (const auto& row : config.probeSizes) {
            if (static_cast<double>(row.maxMedianRttMs) > rttMs) {
                bytes = row.probeBytes;
                break;
            }
        }
    }
    ProbePlan p = planProbeBytes(bytes, config.probePacketBytes, config.probeSustainedDurationMs);
    p.reason = reason;
    return p;
}

int64_t sustainedDueUs(const ProbePlan& plan, int k) {
    if (k <= 0) return 0;
    if (plan.durationMs <= 0 || plan.sustained < 2) return static_cast<int64_t>(k) * 1000;
    return static_cast<int64_t>(k) * plan.durationMs * 1000 / plan.sustained;
}

int sustainedDueBy(const ProbePlan& plan, int64_t elapsedUs) {
    if (plan.sustained <= 0 || elapsedUs < 0) return 0;
    int64_t count = elapsedUs / 1000 + 1;
    if (plan.durationMs > 0 && plan.sustained >= 2) {
        // k is due when floor(k * d / n) <= elapsed, that is when k < (elapsed + 1) * n / d.
        const int64_t d = plan.durationMs * 1000LL;
        count = ((elapsedUs + 1) * plan.sustained + d - 1) / d;
    }
    return static_cast<int>(std::min<int64_t>(plan.sustained, count));
}

std::vector<uint8_t> probeDatagram(const ProbePlan& plan, int index, uint8_t typeByte) {
    ProbeHeader h;
    h.magic = typeByte;
    h.phase = index < plan.burst ? kProbePhaseBurst : kProbePhaseSustained;
    h.index = static_cast<uint16_t>(index);
    h.total = static_cast<uint16_t>(plan.packets);
    h.burstCount = static_cast<uint16_t>(plan.burst);
    return buildProbeDatagram(h, static_cast<size_t>(plan.payloadBytes));
}

int sendProbeDatagrams(MediaSealer& sealer, int socket, const sockaddr_in& destination, const ProbePlan& plan,
                       int from, int to, int spacingMs, uint8_t typeByte) {
    int sent = 0;
    std::array<uint8_t, kMaxMediaDatagramBytes + kSealOverheadBytes> sealed{};
    for (int i = std::max(0, from); i < std::min(to, plan.packets); ++i) {
        if (spacingMs > 0 && i > from) std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
        const auto d = probeDatagram(plan, i, typeByte);
        const size_t n = sealer.seal(d, sealed);
        if (n == 0) break;
        if (::sendto(socket, sealed.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof(destination)) == static_cast<ssize_t>(n)) {
            ++sent;
        }
    }
    return sent;
}

}  // namespace quorvin::host

namespace quorvin::host {

namespace qh = quorvin::host;

namespace {

constexpr const char* kTag = "HOST";
constexpr int64_t kProbeQuietMs = 200;
constexpr int64_t kBurstToSustainedMs = 50;
constexpr double kDefaultRttMs = 50.0;

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }
int64_t nowUs() { return quorvin::platform::clock().steadyUs(); }

const char* phaseName(quorvin::ProbePhase phase) { return quorvin::probePhaseName(static_cast<int32_t>(phase)); }

// Carries out what a probe step decided: the grant and the keyframe through the controller's
// slots, right away (a probe's keyframe is not staggered). Table lock held, controller lock not.
void carryOutProbeDecisionLocked(ViewerSession& s, const quorvin::ControllerDecision& d, const char* src) {
    if (!d.apply && !d.idr) return;
    Logger::log(LogLevel::Basic, kTag, "[ACTION-SUMMARY sid=%s src=%s] apply=%d(%s) idr=%d(%s)", s.sessionId.c_str(), src,
                d.apply ? 1 : 0, d.applyReason.c_str(), d.idr ? 1 : 0, d.idrReason.c_str());
    if (d.apply) s.congestion.callApplyCallback(d.grant, d.applyReason);
    if (d.idr) s.congestion.callKeyframeCallback(d.idrReason);
}

// The probe ended without an answer ("probe-timeout") or could not be sent ("probe-fallback"):
// the controller's time-out step or an all-zero result, then a failed probe for the cadence
// record. Rates other than 0 are handed over as an answer without packet counts.
void handProbeResultLocked(ViewerSession& s, double burstBps, double sustainedBps, const char* src) {
    auto& controller = s.congestion;
    const double burst = quorvin::sanitizeProbedRate(burstBps);
    const double sustained = quorvin::sanitizeProbedRate(sustainedBps);
    const bool timeout = std::strcmp(src, "probe-timeout") == 0;
    quorvin::ControllerDecision d;
    if (timeout && sustained == 0.0 && burst == 0.0) {
        d = controller.handleProbeTimeoutAndBuildDecision();
    } else {
        d = controller.handleProbeResponseAndBuildDecision(burst, sustained, 0, 0, 0.0);
    }
    {
        quorvin::CongestionController::Lock lk(controller);
        controller.shadowRecordProbeAccuracy(sustained);
    }
    s.lastProbeBurstBps = burst;
    s.lastProbeSustainedBps = sustained;
    carryOutProbeDecisionLocked(s, d, src);
    Logger::log(LogLevel::Basic, kTag, "[PROBE-RESULT sid=%s src=%s] burst=%.1fMbps sustained=%.1fMbps tier=%s",
                s.sessionId.c_str(), src, burst / 1e6, sustained / 1e6, controller.currentTierName().c_str());
}

}  // namespace

// ---- RTT phase -----------------------------------------------------------------------------------

bool SessionBandwidthProbe::start(const std::string& sessionId, quorvin::ProbePhase phase) {
    bool started = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        if (!s->channels) return;
        s->rttSamples.clear();
        ++s->probesStarted;
        Logger::log(LogLevel::Basic, kTag, "Probe [%s]: starting RTT ping phase=%s", sessionId.c_str(), phaseName(phase));
        started = true;
    });
    if (!started) return false;
    const std::string sid = sessionId;
    hooks_.after(0, [this, sid, phase] { rttPing(sid, 0, phase); });
    return true;
}

void SessionBandwidthProbe::rttPing(const std::string& sessionId, int seq, quorvin::ProbePhase phase) {
    const auto& tuning = quorvin::cfg().stream;
    bool sent = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        if (!s->channels || !s->streaming.load()) {
            Logger::log(LogLevel::Basic, kTag, "Probe [%s]: RTT phase aborted (probe-thread-aborted)", sessionId.c_str());
            s->congestion.notifyProbeDeferredOrCancelled("probe-thread-aborted");
            return;
        }
        s->sendMessage({{"type", "rtt-ping"}, {"seq", seq}, {"hostTime", nowMs()}});
        ++s->rttPingsSent;
        sent = true;
    });
    if (!sent) return;
    const std::string sid = sessionId;
    if (seq + 1 < tuning.rttPingCount) {
        hooks_.after(tuning.rttPingIntervalMs, [this, sid, seq, phase] { rttPing(sid, seq + 1, phase); });
    } else {
        hooks_.after(tuning.rttPingIntervalMs + tuning.rttPingSettleMs, [this, sid, phase] { rttSettled(sid, phase); });
    }
}

void SessionBandwidthProbe::onRttPong(const std::string& sessionId, const nlohmann::json& message) {
    const auto rtt = qh::rttFromPong(message, nowMs());
    if (!rtt) return;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Bounded by the pings sent: a viewer cannot grow the list by answering more often.
        if (s.rttSamples.size() >= 64) return;
        s.rttSamples.push_back(*rtt);
        ++s.rttPongsReceived;
    });
}

void SessionBandwidthProbe::rttSettled(const std::string& sessionId, quorvin::ProbePhase phase) {
    double rtt = kDefaultRttMs;
    const bool known = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        if (const auto median = qh::medianRtt(s->rttSamples)) {
            rtt = *median;
            s->congestion.setRttEstimateMs(qh::roundRttMs(rtt));
        } else {
            // No answer: the controller's smoothed RTT from the video echoes, else a typical WAN
            // round trip. (Its RTT estimate alone is only the configured starting value.)
            const double trend = s->congestion.rttTrendMs();
            if (std::isfinite(trend) && trend > 0.0 && trend < qh::kMaxRttSampleMs) rtt = trend;
            s->congestion.setRttEstimateMs(static_cast<int32_t>(rtt));
        }
        s->probeRttMs = rtt;
    });
    if (!known) return;
    fire(sessionId, rtt, phase);
}

// ---- the probe datagrams --------------------------------------------------------------------------

// What the steps of one sustained phase share: where the datagrams go and when the phase began.
struct SessionBandwidthProbe::SustainedPhase {
    std::string sessionId;
    ProbePlan plan;
    sockaddr_in destination;
    int socket;
    int captureId;
    uint32_t generation;
    uint8_t type;
    int64_t startUs;
    std::shared_ptr<MediaSealer> sealer;  // the probe's own, under the route's key
};

void SessionBandwidthProbe::fire(const std::string& sessionId, double rttMs, quorvin::ProbePhase phase) {
    const auto& tuning = quorvin::cfg().stream;
    const qh::ProbePlan plan = qh::planProbe(rttMs, phase, qh::startupProbeMinCapacityEnabled(), tuning);
    Logger::log(LogLevel::Basic, kTag,
                "PROBE-SEND sid=%s phase=%s medianRtt=%.0fms selectedBytes=%d packets=%d burst=%d sustained=%d "
                "sustainedDurationMs=%d designedSustained=%.1fMbps designedTotal=%.1fMbps reason=%s",
                sessionId.c_str(), phaseName(phase), rttMs, plan.probeBytes, plan.packets, plan.burst, plan.sustained,
                plan.durationMs, plan.designedSustainedBps / 1e6, plan.designedTotalBps / 1e6, plan.reason);
    int captureId = -1;
    int socket = -1;
    std::string host;
    uint16_t port = 0;
    bool allowed = false;
    std::shared_ptr<SealingKey> sealing;
    const bool known = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        sealing = s->mediaSealingLocked();
        s->probeDesignedSustainedBps = plan.designedSustainedBps;
        s->probePhase = static_cast<int>(phase);
        captureId = s->captureId;
        if (captureId >= 0) {
            s->probeExpectedPackets = plan.packets;
            socket = CaptureGetUdpTargetSocket(captureId, sessionId);
            host = s->udpTargetHost;
            port = s->udpTargetPort;
            // The probe follows the media: only where the viewer is known to be.
            allowed = hooks_.destinationAllowed(*s, host, port);
        }
    });
    if (!known) return;
    sockaddr_in destination{};
    if (captureId < 0 || socket < 0 || host.empty() || port == 0) {
        fallback(sessionId);
        return;
    }
    // The target may be a relay's host name: resolved, never read as 0.0.0.0.
    if (!allowed || !hooks_.resolve(host, port, destination) || destination.sin_addr.s_addr == 0) {
        Logger::log(LogLevel::Basic, kTag, "PROBE-DEST unusable sid=%s target=%s:%u allowed=%d", sessionId.c_str(),
                    host.c_str(), static_cast<unsigned>(port), allowed ? 1 : 0);
        fallback(sessionId);
        return;
    }
    bool hasState = false;
    uint32_t generation = 0;
    const bool stillKnown = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        generation = ++s->probeGeneration;
        s->probeStoppedByRekey = false;
        s->probeInFlight = true;
        s->congestion.setProbeInFlight(true);
        s->probeAwaitingAnswer = true;
        s->probeStartMs = nowMs();
        s->lastProbeStartMs = s->probeStartMs;
        if (const auto link = CaptureGetUdpTarget(captureId, sessionId)) {
            link->sendState.probeActive.store(true);
            hasState = true;
        }
    });
    if (!stillKnown) return;
    const std::string sid = sessionId;
    const auto type = static_cast<uint8_t>(tuning.probeDatagramType);
    // One sealer for the probe's steps, which run one after another.
    std::string why;
    std::shared_ptr<MediaSealer> sealer = MediaSealer::make(sealing, SealStream::Probe, &why);
    if (!sealer) {
        Logger::log(LogLevel::Basic, kTag, "PROBE-SEAL failed sid=%s reason=%s: no probe goes out", sessionId.c_str(),
                    why.c_str());
        end(sessionId, generation);
        return;
    }
    hooks_.after(hasState ? kProbeQuietMs : 0, [this, sid, plan, destination, socket, captureId, generation, type,
                                                sealer] {
        // A removed target's descriptor may have been reused: send only on the target's own.
        if (CaptureGetUdpTargetSocket(captureId, sid) != socket || !stillKeyed(sid, generation, *sealer)) {
            return end(sid, generation);
        }
        qh::sendProbeDatagrams(*sealer, socket, destination, plan, 0, plan.burst, 0, type);
        hooks_.after(kBurstToSustainedMs, [this, sid, plan, destination, socket, captureId, generation, type, sealer] {
            auto phase = std::make_shared<const SustainedPhase>(
                SustainedPhase{sid, plan, destination, socket, captureId, generation, type, nowUs(), sealer});
            sustainedStep(phase, 0);
        });
    });
}

// One step of the sustained phase: the datagrams due by now go out back to back, and the next
// step waits for the next one's time. A late timer sends what it missed at once, so the phase
// keeps its designed rate and duration on average.
void SessionBandwidthProbe::sustainedStep(const std::shared_ptr<const SustainedPhase>& phase, int sent) {
    const ProbePlan& plan = phase->plan;
    if (sent >= plan.sustained || CaptureGetUdpTargetSocket(phase->captureId, phase->sessionId) != phase->socket ||
        !stillKeyed(phase->sessionId, phase->generation, *phase->sealer))
        return end(phase->sessionId, phase->generation);
    const int64_t elapsedUs = nowUs() - phase->startUs;
    const int due = std::max(sent, qh::sustainedDueBy(plan, elapsedUs));
    qh::sendProbeDatagrams(*phase->sealer, phase->socket, phase->destination, plan, plan.burst + sent,
                           plan.burst + due, 0, phase->type);
    if (due >= plan.sustained) return end(phase->sessionId, phase->generation);
    const int64_t waitUs = qh::sustainedDueUs(plan, due) - elapsedUs;
    hooks_.after(std::max<int64_t>(1, (waitUs + 999) / 1000), [this, phase, due] { sustainedStep(phase, due); });
}

bool SessionBandwidthProbe::stillKeyed(const std::string& sessionId, uint32_t generation, const MediaSealer& sealer) {
    bool keyed = true;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.probeGeneration != generation || s.mediaSealing == sealer.key()) return;
        keyed = false;
        if (!s.probeStoppedByRekey) {
            s.probeStoppedByRekey = true;
            Logger::log(LogLevel::Basic, kTag, "PROBE-STOP sid=%s reason=route-rekeyed", sessionId.c_str());
        }
    });
    return keyed;
}

void SessionBandwidthProbe::end(const std::string& sessionId, uint32_t generation) {
    bool current = false;
    const bool known = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        current = s->probeGeneration == generation;
        if (current) {
            if (s->captureId >= 0) {
                if (const auto link = CaptureGetUdpTarget(s->captureId, sessionId)) {
                    link->sender.onProbeFinish(quorvin::ProbeExitMode::KeepLatest);
                    link->sendState.probeActive.store(false);
                }
            }
            s->probeInFlight = false;
            s->congestion.setProbeInFlight(false);
            s->lastProbeDurationMs = s->probeStartMs ? nowMs() - s->probeStartMs : 0;
            s->probeStartMs = 0;
        } else {
            Logger::log(LogLevel::Basic, kTag, "PROBE-EXIT generation mismatch (expected=%u) — skip cleanup",
                        generation);
        }
    });
    if (!known) return;
    const std::string sid = sessionId;
    hooks_.after(quorvin::cfg().stream.probeAnswerWaitMs, [this, sid, generation] { answerTimeout(sid, generation); });
}

void SessionBandwidthProbe::answerTimeout(const std::string& sessionId, uint32_t) {
    // The table lock first, like every other grant path, so this grant cannot overtake or be
    // overtaken by one the dispatcher is carrying out for the same session.
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        s.probeAwaitingAnswer = false;
        // Settled meanwhile by the answer (or a cancellation): nothing to time out. A newer
        // probe's answer settles it too; the generation is not consulted.
        if (s.congestion.probeState() == quorvin::kProbeStateDone) return;
        handProbeResultLocked(s, 0.0, 0.0, "probe-timeout");
    });
}

void SessionBandwidthProbe::fallback(const std::string& sessionId) {
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        s.lastProbeDurationMs = s.probeStartMs ? nowMs() - s.probeStartMs : 0;
        s.probeStartMs = 0;
        s.probeAwaitingAnswer = false;
        handProbeResultLocked(s, 0.0, 0.0, "probe-fallback");
    });
}


void SessionBandwidthProbe::onResponse(const std::string& sessionId, const nlohmann::json& message) {
    const auto probe = qh::parseProbeResponse(message);
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        ViewerSession* s = &session;
        // Rates a viewer reports are whatever it says: anything not finite and non-negative is
        // nothing measured, anything larger is capped below "no cap" before it is stored or used.
        const double burst = quorvin::sanitizeProbedRate(probe.burstBps);
        const double sustained = quorvin::sanitizeProbedRate(probe.sustainedBps);
        const double reportedDesign = quorvin::sanitizeProbedRate(probe.designedSustainedBps);
        const int packets = std::max(probe.packets, 0);
        qh::noteControlRoute(sessionId, "handleProbeResponse",
                             {{"burstBps", burst}, {"sustainedBps", sustained}, {"packets", packets}});
        if (s->probeGeneration == 0) {
            // No probe datagram ever went to this viewer: an answer now would let it choose its own
            // tier. An answer that comes late to a probe that did go out is still a measurement.
            Logger::log(LogLevel::Basic, kTag, "PROBE-RESPONSE dropped sid=%s reason=no-probe-fired", sessionId.c_str());
            return;
        }
        if (s->probeStoppedByRekey) {
            // What it counted is the switch's loss, not the link's: no tier comes of it, and the
            // probe that ran into the switch ends as a timed-out one would.
            Logger::log(LogLevel::Basic, kTag, "PROBE-RESPONSE dropped sid=%s reason=route-rekeyed", sessionId.c_str());
            s->probeAwaitingAnswer = false;
            return;
        }
        const double designed = reportedDesign > 0 ? reportedDesign : s->probeDesignedSustainedBps;
        Logger::log(LogLevel::Basic, kTag,
                    "PROBE-RESPONSE sid=%s burst=%.1fMbps sustained=%.1fMbps packets=%d/%d designedSustained=%.1fMbps",
                    sessionId.c_str(), burst / 1e6, sustained / 1e6, packets, s->probeExpectedPackets, designed / 1e6);
        s->probeAwaitingAnswer = false;
        s->lastProbeBurstBps = burst;
        s->lastProbeSustainedBps = sustained;
        const quorvin::ControllerDecision d =
            s->congestion.handleProbeResponseAndBuildDecision(burst, sustained, packets, s->probeExpectedPackets, designed);
        if (sustained > 0) s->congestion.notifyShadowProbeResult(sustained);
        carryOutProbeDecisionLocked(*s, d, "probe-response");
        s->sendControlMessage({{"type", "probe-ack"}});
    });
}

}  // namespace quorvin::host

