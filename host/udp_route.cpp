// Where a session's media goes. The viewer answers the host's "udp-endpoint" with the public
// and local endpoints of its UDP receiver ("udp-endpoint-ack"); the host guesses a route class
// from the addresses (the local endpoint when the viewer is on one of the host's subnets, the
// public one otherwise), then punches holes from the media socket towards both endpoints and
// lets the answers decide. With the relay in automatic mode, a direct route that gets no
// answer falls back to the relay; in forced mode the relay alone carries the media.
//
// The punch rounds and the relay wait run on the dispatch layer's timers: the channel that
// delivered the report goes on with its next message meanwhile. A newer report moves the
// session's route-decision generation, and a run of an older one then ends without touching
// the route.
//
// The stream goes only to an endpoint that answered (see media_destination.h): the one whose
// hole-punch answer came back, the ICE pair's own, or the relay. A punch that nobody answers
// leaves the route unconfirmed: nothing is streamed to the announced port, the relay takes
// over in automatic mode, and otherwise the session's route watchdog asks the viewer again.
// "udp-ready" (older viewers) and "udp-viewer-ready" may re-apply the destination but never
// name an unanswered one.
#include <string>
#include <utility>

#include "base/logger.h"
#include "capture/capture_engine.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/media_destination.h"
#include "host/media_route.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "base/clock.h"
#include "platform/dispatch.h"

namespace cm = quorvin::host;
using quorvin::host::SessionMediaRoute;
using quorvin::host::UdpRelayMode;

namespace {

constexpr const char* kTag = "Host";
constexpr int64_t kRelayFallbackPollMs = 100;

cm::KnownViewerAddresses knownAddressesLocked(const ViewerSession& session) {
    cm::KnownViewerAddresses known;
    if (session.channels) known.iceRemote = session.channels->remoteAddress();
    known.serverSeen = session.serverSeenAddress;
    if (session.relay.hostBound || session.relay.activated) known.relay = session.relay.relayIp;
    if (!session.punchAnsweredIp.empty() && session.punchAnsweredPort != 0)
        known.answered = session.punchAnsweredIp + ":" + std::to_string(session.punchAnsweredPort);
    return known;
}

const char* routeTextLocked(const ViewerSession& session) { return session.relay.activated ? "Relay" : "Direct"; }

int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

}  // namespace


bool SessionMediaRoute::destinationAllowedLocked(const ViewerSession& session, const std::string& ip, int port,
                                                 const char** reason) {
    const auto decision = cm::checkStreamDestination(ip, port, knownAddressesLocked(session));
    if (reason) *reason = decision.reason;
    return decision.accepted;
}

bool SessionMediaRoute::applyTargetLocked(ViewerSession& session) {
    if (session.captureId < 0 || session.udpTargetHost.empty() || session.udpTargetPort == 0) return false;
    // Checked again here, not only when announced: what the session is known by can change
    // (a new ICE pair), and the stored endpoint must still be one of them.
    const char* reason = nullptr;
    if (!destinationAllowedLocked(session, session.udpTargetHost, session.udpTargetPort, &reason)) {
        Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s:%u (%s)", session.sessionId.c_str(),
                    session.udpTargetHost.c_str(), static_cast<unsigned>(session.udpTargetPort), reason);
        return false;
    }
    session.udpRouteApplied = true;
    // Keyed before aimed: nothing of the stream ever leaves unsealed.
    const auto sealing = session.mediaSealingLocked();
    CaptureSetUdpTargetSealing(session.captureId, session.sessionId, sealing);
    CaptureSetUdpTargetAddr(session.captureId, session.sessionId, session.udpTargetHost, session.udpTargetPort);
    for (const auto& secondary : session.secondaryCaptures) {
        CaptureSetUdpTargetSealing(secondary.captureId, secondary.targetName, sealing);
        CaptureSetUdpTargetAddr(secondary.captureId, secondary.targetName, session.udpTargetHost, session.udpTargetPort);
        CaptureRequestTargetKeyframe(secondary.captureId, secondary.targetName, "");
    }
    return true;
}

// ---- the endpoint report ---------------------------------------------------------------------

bool SessionMediaRoute::acceptEndpointReport(const std::string& sessionId, const cm::UdpEndpointReport& endpoint,
                                             const json& message, bool rerun) {
    // Scoped to the directory call: every exit, the stale-epoch refusal included, releases the table.
    bool accepted = false;
    sessions_.withSession(sessionId, [&](ViewerSession& session) {
        if (endpoint.hasTransportEpoch && static_cast<uint32_t>(endpoint.transportEpoch) != session.transportEpoch) {
            Logger::log(LogLevel::Basic, kTag, "Viewer UDP [%s]: REJECTED stale ack (epoch=%u, current=%u)",
                        sessionId.c_str(), static_cast<unsigned>(endpoint.transportEpoch), session.transportEpoch);
            return;
        }
        if (!rerun) {
            if (session.routeDecisionInFlight && message == session.lastEndpointReport) {
                Logger::log(LogLevel::Verbose, kTag, "Viewer UDP [%s]: the same report while its route is decided",
                            sessionId.c_str());
                return;
            }
            session.lastEndpointReport = message;
            session.routeReruns = 0;
        }
        // Whatever decision was running is for an older report now. What answered it stays
        // good only when this report names the same endpoint again (the same socket, reported
        // once more); otherwise it was the viewer's previous socket.
        ++session.routeDecisionGeneration;
        session.routeDecisionInFlight = false;
        session.routeRerunArmed = false;  // a rerun still armed is for the older decision
        const auto names = [&](const std::string& ip, int port) {
            return ip == session.punchAnsweredIp && port == session.punchAnsweredPort;
        };
        if (!names(endpoint.address, endpoint.port) && !names(endpoint.localAddress, endpoint.localPort)) {
            session.punchAnsweredIp.clear();
            session.punchAnsweredPort = 0;
        }
        accepted = true;
    });
    return accepted;
}

bool SessionMediaRoute::relayTakesOver(const std::string& sessionId, UdpRelayMode mode) {
    if (mode == UdpRelayMode::Off) return false;
    requestRelayAllocation(sessionId, mode == UdpRelayMode::Force ? "force-relay" : "auto-standby");
    if (mode != UdpRelayMode::Force) return false;
    uint32_t epoch = 0;
    sessions_.withSession(sessionId, [&](ViewerSession& s) { epoch = s.transportEpoch; });
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY force mode: direct hole-punch skipped sid=%s epoch=%u",
                sessionId.c_str(), epoch);
    return true;
}

SessionMediaRoute::InitialRoute SessionMediaRoute::decideInitialRoute(const std::string& sessionId,
                                                                      const cm::UdpEndpointReport& endpoint,
                                                                      UdpRelayMode mode,
                                                                      const std::vector<cm::InterfaceInfo>& interfaces) {
    InitialRoute r;
    r.pub = cm::UdpEndpoint{endpoint.address, static_cast<uint16_t>(endpoint.port)};
    r.local = cm::UdpEndpoint{endpoint.localAddress, static_cast<uint16_t>(endpoint.localPort)};
    const cm::UdpEndpoint& pub = r.pub;
    const cm::UdpEndpoint& local = r.local;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        ViewerSession* session = &s;
        r.found = true;
        const std::string iceRemote = session->channels ? cm::addressPart(session->channels->remoteAddress()) : "";
        for (const auto& i : interfaces) {
            Logger::log(LogLevel::Verbose, kTag, "UdpRoute [%s]: host interface %s/%d", sessionId.c_str(),
                        i.ipText.c_str(), cm::prefixLength(i.netmask));
        }
        Logger::log(LogLevel::Basic, kTag, "UdpRoute [%s]: iceRemoteIp=%s viewerLocal=%s:%d viewerPub=%s:%d",
                    sessionId.c_str(), iceRemote.c_str(), local.ip.c_str(), local.port, pub.ip.c_str(), pub.port);
        r.candidate = cm::classifyRoute(pub, local, iceRemote, interfaces);
        const cm::RouteCandidate& candidate = r.candidate;
        const uint32_t localIp = cm::parseDottedIpv4(local.ip).value_or(0);
        Logger::log(LogLevel::Basic, kTag, "UdpRoute [%s]: %s (%s) viewerLocal=%s private=%d onSubnet=%d",
                    sessionId.c_str(), cm::routeClassName(candidate.routeClass), candidate.rule, local.ip.c_str(),
                    localIp && cm::isPrivateIpv4(localIp) ? 1 : 0,
                    localIp && cm::onHostSubnet(localIp, interfaces) ? 1 : 0);
        session->routeClass = candidate.routeClass;
        Logger::log(LogLevel::Basic, kTag, "UdpRoute [%s]: initial=%s target=%s", sessionId.c_str(),
                    cm::routeClassName(candidate.routeClass), cm::endpointText(candidate.target).c_str());
        r.generation = session->routeDecisionGeneration;
        if (session->captureId >= 0) r.socket = CaptureGetUdpTargetSocket(session->captureId, sessionId);
        // Only the key the viewer was given for this epoch can prove its answers.
        if (session->mediaKey && session->mediaKey->epoch == session->transportEpoch) r.key = session->mediaKey;
        // Where the viewer is already known to be, the media need not wait for the punch
        // (without a relay to fall back to, nothing else could carry it meanwhile).
        const bool takeNow = candidate.target.usable() && session->captureId >= 0 &&
                             (r.socket < 0 || mode == UdpRelayMode::Off) &&
                             destinationAllowedLocked(*session, candidate.target.ip, candidate.target.port);
        if (takeNow) {
            session->udpTargetHost = candidate.target.ip;
            session->udpTargetPort = candidate.target.port;
            r.applied = applyTargetLocked(*session);
            r.route = routeTextLocked(*session);
        } else if (r.socket < 0 && candidate.target.usable()) {
            Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s (not answered)",
                        sessionId.c_str(), cm::endpointText(candidate.target).c_str());
        }
        session->routeDecisionInFlight = r.socket >= 0;
    });
    return r;
}

void SessionMediaRoute::startHolePunch(const std::string& sessionId, const InitialRoute& r,
                                       const std::vector<cm::InterfaceInfo>& interfaces) {
    const uint64_t generation = r.generation;
    const int socket = r.socket;
    Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: targets=[%s, %s] initial=%s", sessionId.c_str(),
                cm::endpointText(r.local).c_str(), cm::endpointText(r.pub).c_str(),
                cm::routeClassName(r.candidate.routeClass));
    cm::HolePunchDecision decision(r.candidate.routeClass, r.local, r.pub, [interfaces](uint32_t ip) {
        return cm::isPrivateIpv4(ip) && cm::onHostSubnet(ip, interfaces);
    });
    // The runner outlives this call: each hook holds its own copy of `enter` and touches the
    // route (a member of the owner) only inside it.
    const auto enter = hooks_.enter;
    const std::string sid = sessionId;
    cm::HolePunchRunner::Hooks hooks;
    hooks.relayControl = [this, enter, sid](const uint8_t* data, size_t length) {
        bool claimed = false;
        enter([&] { claimed = handleRelayControlPacket(sid, data, length); });
        return claimed;
    };
    hooks.stillWanted = [this, enter, sid, generation, socket] {
        bool wanted = false;
        enter([&] {
            // The socket must still be the target's: a removed target's descriptor may be reused.
            sessions_.withSession(sid, [&](ViewerSession& s) {
                wanted = s.routeDecisionGeneration == generation && s.captureId >= 0 &&
                         CaptureGetUdpTargetSocket(s.captureId, sid) == socket;
            });
        });
        return wanted;
    };
    hooks.done = [this, enter, sid, generation](const cm::HolePunchDecision::Outcome& outcome) {
        enter([&] { punchFinished(sid, generation, outcome); });
    };
    if (!cm::HolePunchRunner::start(sessionId, socket, std::move(decision), r.key, std::move(hooks),
                                    quorvin::platform::globalQueue())) {
        finishRouteDecision(sessionId, generation);
    }
}

// ---- pacing and the route's announcement -------------------------------------------------------

quorvin::host::PeerActionPacer::Driver SessionMediaRoute::laneDriver() {
    return {nowMs, [this](int64_t delayMs, quorvin::host::PeerActionPacer::Task work) { hooks_.after(delayMs, std::move(work)); }};
}

void SessionMediaRoute::announceRoute(const std::string& sessionId, const std::string& route) {
    bool changed = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        changed = s.announcedRoute != route;
        s.announcedRoute = route;
    });
    if (changed) hooks_.routeChanged(sessionId, route);
}

bool SessionMediaRoute::endpointChangesNothing(const std::string& sessionId, const json& message, bool arriving) {
    const auto endpoint = cm::parseUdpEndpoint(message);
    bool nothing = true;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // A report of another transport is refused at once: it never takes a lane's turn, nor
        // the place of a report of the current one waiting there. (The epoch only moves on.)
        if (endpoint.hasTransportEpoch && static_cast<uint32_t>(endpoint.transportEpoch) != s.transportEpoch) {
            Logger::log(LogLevel::Verbose, kTag, "Viewer UDP [%s]: REJECTED stale ack (epoch=%u, current=%u)",
                        sessionId.c_str(), static_cast<unsigned>(endpoint.transportEpoch), s.transportEpoch);
            return;
        }
        const bool owned = s.routeDecisionInFlight || s.routeRerunArmed || s.udpRouteApplied || s.relay.activated;
        nothing = owned && message == s.lastEndpointReport;
        // Arriving while a change waits, it is no repeat: it takes that change's place.
        if (nothing && arriving && !lanes_.idle(sessionId, quorvin::host::PeerLane::MediaEndpoint)) nothing = false;
    });
    return nothing;
}

void SessionMediaRoute::onEndpoint(const std::string& sessionId, const json& message) {
    const auto endpoint = cm::parseUdpEndpoint(message);
    cm::noteControlRoute(sessionId, "handleUdpEndpoint",
                         {{"address", endpoint.address}, {"port", endpoint.port}, {"localPort", endpoint.localPort}});
    if (endpointChangesNothing(sessionId, message, true)) {
        Logger::log(LogLevel::Verbose, kTag, "Viewer UDP [%s]: nothing changes", sessionId.c_str());
        return;
    }
    lanes_.submit(sessionId, quorvin::host::PeerAction::MediaEndpoint,
                  [this, sessionId, message] {
                      // Checked again when its turn comes: a decision may own it by now.
                      if (!endpointChangesNothing(sessionId, message, false)) runEndpoint(sessionId, message, false);
                  },
                  laneDriver());
}

void SessionMediaRoute::runEndpoint(const std::string& sessionId, const json& message, bool rerun) {
    const auto endpoint = cm::parseUdpEndpoint(message);
    Logger::log(LogLevel::Basic, kTag, "Viewer UDP [%s]: local=%s:%d pub=%s:%d", sessionId.c_str(),
                endpoint.localAddress.c_str(), endpoint.localPort, endpoint.address.c_str(), endpoint.port);
    if (!acceptEndpointReport(sessionId, endpoint, message, rerun)) return;

    const UdpRelayMode mode = relayMode();
    if (relayTakesOver(sessionId, mode)) return;

    const auto interfaces = cm::localInterfaces();
    const InitialRoute initial = decideInitialRoute(sessionId, endpoint, mode, interfaces);
    if (!initial.found) return;
    if (initial.applied) announceRoute(sessionId, initial.route);
    if (initial.socket < 0) return;
    startHolePunch(sessionId, initial, interfaces);
}

void SessionMediaRoute::punchFinished(const std::string& sessionId, uint64_t generation,
                                      const cm::HolePunchDecision::Outcome& outcome) {
    bool stale = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.routeDecisionGeneration != generation) {
            stale = true;
            return;
        }
        s.routeClass = outcome.routeClass;
        if (outcome.answered && outcome.target.usable()) {
            s.punchAnsweredIp = outcome.target.ip;
            s.punchAnsweredPort = outcome.target.port;
        }
        if (outcome.target.usable() && destinationAllowedLocked(s, outcome.target.ip, outcome.target.port)) {
            s.udpTargetHost = outcome.target.ip;
            s.udpTargetPort = outcome.target.port;
        } else if (outcome.target.usable()) {
            Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s (not answered)",
                        sessionId.c_str(), cm::endpointText(outcome.target).c_str());
        }
    });
    if (stale) return;
    Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: %s — %s %s", sessionId.c_str(),
                cm::routeClassName(outcome.routeClass), outcome.why.c_str(), cm::endpointText(outcome.target).c_str());
    // Only a route the rounds could not settle may give way to the relay.
    if (!outcome.settledInRounds && relayMode() == UdpRelayMode::Auto) {
        relayFallbackWait(sessionId, generation);
        return;
    }
    finishRouteDecision(sessionId, generation);
}

// Asks the relay to take over while the activation deadline lasts, every 100 ms on the
// dispatch clock; once asked, the relay's answer sets the route.
void SessionMediaRoute::relayFallbackWait(const std::string& sessionId, uint64_t generation) {
    int64_t deadline = 0;
    bool stale = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.routeDecisionGeneration != generation) {
            stale = true;
            return;
        }
        deadline = s.relay.activationDeadlineMs;
    });
    if (stale) return;
    const auto waitingFor = [&](const char* reason) {
        if (!maybeRequestRelayActivation(sessionId, reason)) return false;
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY auto fallback waiting for activate-result sid=%s reason=%s",
                    sessionId.c_str(), reason);
        sessions_.withSession(sessionId, [&](ViewerSession& s) {
            if (s.routeDecisionGeneration == generation) s.routeDecisionInFlight = false;
        });
        return true;
    };
    if (nowMs() < deadline) {
        if (waitingFor("direct-no-response")) return;
        const std::string sid = sessionId;
        hooks_.after(kRelayFallbackPollMs, [this, sid, generation] { relayFallbackWait(sid, generation); });
        return;
    }
    if (waitingFor("direct-no-response-final")) return;
    finishRouteDecision(sessionId, generation);
}

void SessionMediaRoute::finishRouteDecision(const std::string& sessionId, uint64_t generation) {
    std::string route = "Direct";
    bool stale = false;
    bool announce = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.routeDecisionGeneration != generation) {
            stale = true;
            return;
        }
        s.routeDecisionInFlight = false;
        // Every class runs the WAN profile family.
        s.congestion.setPathFamily(quorvin::PathFamily::Wan);
        Logger::log(LogLevel::Basic, kTag, "UnifiedPath [%s]: realPathClass=%s profileFamily=WAN", sessionId.c_str(),
                    cm::routeClassName(s.routeClass));
        Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: final=%s family=WAN target=%s:%u", sessionId.c_str(),
                    cm::routeClassName(s.routeClass), s.udpTargetHost.c_str(), static_cast<unsigned>(s.udpTargetPort));
        announce = s.relay.activated || applyTargetLocked(s);
        if (!announce) {
            Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: route unconfirmed — no endpoint answered, nothing is streamed",
                        sessionId.c_str());
        }
        route = routeTextLocked(s);
    });
    if (stale) return;
    if (!announce) {
        scheduleRouteRerun(sessionId, generation);
        return;
    }
    announceRoute(sessionId, route);
}

void SessionMediaRoute::scheduleRouteRerun(const std::string& sessionId, uint64_t generation) {
    bool armed = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.routeDecisionGeneration != generation || s.routeReruns >= kMaxRouteReruns) return;
        s.routeRerunArmed = true;
        armed = true;
    });
    // Spent: the next report of the viewer, even the same one, decides it again.
    if (!armed) return;
    const std::string sid = sessionId;
    hooks_.after(kRouteRerunMs, [this, sid, generation] { rerunRoute(sid, generation); });
}

void SessionMediaRoute::rerunRoute(const std::string& sessionId, uint64_t generation) {
    json report;
    int attempt = 0;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (s.routeDecisionGeneration != generation) return;
        s.routeRerunArmed = false;
        if (s.routeDecisionInFlight || s.udpRouteApplied || s.relay.activated || !s.streaming.load() ||
            s.lastEndpointReport.is_null()) {
            return;
        }
        if (s.routeReruns >= kMaxRouteReruns) {
            Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: route still unconfirmed after %d more attempts",
                        sessionId.c_str(), s.routeReruns);
            return;
        }
        attempt = ++s.routeReruns;
        report = s.lastEndpointReport;
    });
    if (attempt == 0) return;
    Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: route unconfirmed — deciding it again (%d of %d)",
                sessionId.c_str(), attempt, kMaxRouteReruns);
    runEndpoint(sessionId, report, true);
}

// ---- readiness and the older endpoint report ----------------------------------------------------

bool SessionMediaRoute::viewerReadyChangesNothing(const std::string& sessionId) {
    bool nothing = true;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Taken once; after that only a destination still to be aimed at is left to it.
        const bool aimPending = !s.routeDecisionInFlight && !s.udpRouteApplied && s.captureId >= 0 &&
                                !s.udpTargetHost.empty() && s.udpTargetPort != 0;
        nothing = s.viewerUdpReady && !aimPending;
    });
    return nothing;
}

void SessionMediaRoute::onViewerReady(const std::string& sessionId) {
    cm::noteControlRoute(sessionId, "handleUdpViewerReady");
    if (lanes_.idle(sessionId, quorvin::host::PeerLane::MediaViewerReady) && viewerReadyChangesNothing(sessionId)) return;
    lanes_.submit(sessionId, quorvin::host::PeerAction::MediaViewerReady,
                  [this, sessionId] {
                      if (!viewerReadyChangesNothing(sessionId)) applyViewerReady(sessionId);
                  },
                  laneDriver());
}

void SessionMediaRoute::applyViewerReady(const std::string& sessionId) {
    bool applied = false;
    std::string route;
    const bool found = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        // A running punch owns the destination; it applies the one it settles on.
        if (!session.routeDecisionInFlight) applied = applyTargetLocked(session);
        route = routeTextLocked(session);
        session.viewerUdpReady = true;
        if (session.streaming.load()) hooks_.startupProbeLocked(session);
    });
    if (found && applied) announceRoute(sessionId, route);
}

bool SessionMediaRoute::udpReadyChangesNothing(const std::string& sessionId, const cm::UdpReady& ready) {
    bool nothing = true;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        if (!s.viewerUdpReady) {
            nothing = false;
            return;
        }
        // Where the report would point the stream: the relay keeps it, and a refused endpoint
        // leaves the current one.
        const bool moves = !s.relay.activated && (ready.ip != s.udpTargetHost || ready.port != s.udpTargetPort) &&
                           destinationAllowedLocked(s, ready.ip, ready.port);
        const bool aimPending = !s.routeDecisionInFlight && !s.udpRouteApplied && s.captureId >= 0 &&
                                !s.udpTargetHost.empty() && s.udpTargetPort != 0;
        nothing = !moves && !aimPending;
    });
    return nothing;
}

void SessionMediaRoute::onUdpReady(const std::string& sessionId, const json& message) {
    const auto ready = cm::parseUdpReady(message);
    cm::noteControlRoute(sessionId, "handleUdpReady", {{"ip", ready.ip}, {"port", ready.port}});
    if (lanes_.idle(sessionId, quorvin::host::PeerLane::MediaReady) && udpReadyChangesNothing(sessionId, ready)) return;
    lanes_.submit(sessionId, quorvin::host::PeerAction::MediaReady,
                  [this, sessionId, ready] {
                      if (!udpReadyChangesNothing(sessionId, ready)) applyUdpReady(sessionId, ready);
                  },
                  laneDriver());
}

void SessionMediaRoute::applyUdpReady(const std::string& sessionId, const cm::UdpReady& ready) {
    bool applied = false;
    std::string route;
    const bool found = sessions_.withSession(sessionId, [&](ViewerSession& session) {
        const char* reason = nullptr;
        if (session.relay.activated) {
            Logger::log(LogLevel::Basic, kTag,
                        "UDP-RELAY preserve active route sid=%s ignoring legacy udp-ready endpoint=%s:%d current=%s:%u",
                        sessionId.c_str(), ready.ip.c_str(), ready.port, session.udpTargetHost.c_str(),
                        static_cast<unsigned>(session.udpTargetPort));
        } else if (destinationAllowedLocked(session, ready.ip, ready.port, &reason)) {
            session.udpTargetHost = ready.ip;
            session.udpTargetPort = static_cast<uint16_t>(ready.port);
        } else {
            Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s:%d (%s)", sessionId.c_str(),
                        ready.ip.c_str(), ready.port, reason);
        }
        if (!session.routeDecisionInFlight) applied = applyTargetLocked(session);
        route = routeTextLocked(session);
        session.viewerUdpReady = true;
    });
    if (found && applied) announceRoute(sessionId, route);
}
