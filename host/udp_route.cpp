// Where a session's media goes: the viewer answers the host's "udp-endpoint" with the endpoints
// its UDP receiver has ("udp-endpoint-ack": public and local), says when it is ready
// ("udp-viewer-ready"), or, as older viewers do, names one endpoint ("udp-ready"). An endpoint
// becomes the destination of the session's targets only when it is an address this viewer is
// known by (see media_destination.h); anything else is refused with a log line and the
// previous destination stays.
//
// NOT YET WIRED: hole punching, the LAN/WAN route classes and the relay fallback arrive with
// the UDP route work; until then the endpoint is applied directly, the local one when the
// viewer's ICE remote address is its local address, the public one otherwise.
#include <string>
#include <utility>

#include "base/logger.h"
#include "host/control_messages.h"
#include "host/control_route_probe.h"
#include "host/host_controller.h"
#include "host/media_destination.h"

namespace cm = quorvin::host;

namespace {

constexpr const char* kTag = "Host";

quorvin::host::KnownViewerAddresses knownAddressesLocked(const ViewerSession& session) {
    quorvin::host::KnownViewerAddresses known;
    if (session.channels) known.iceRemote = session.channels->remoteAddress();
    known.serverSeen = session.serverSeenAddress;
    if (session.relay.bound || session.relay.activated) known.relay = session.relay.relayHost;
    return known;
}

}  // namespace

bool HostController::applyViewerTargetLocked(ViewerSession& session) {
    if (session.captureId < 0 || session.udpTargetHost.empty() || session.udpTargetPort == 0) return false;
    // Checked again here, not only when announced: what the session is known by can change
    // (a new ICE pair), and the stored endpoint must still be one of them.
    const auto decision =
        cm::checkMediaDestination(session.udpTargetHost, session.udpTargetPort, knownAddressesLocked(session));
    if (!decision.accepted) {
        Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s:%u (%s)", session.sessionId.c_str(),
                    session.udpTargetHost.c_str(), static_cast<unsigned>(session.udpTargetPort), decision.reason);
        return false;
    }
    session.udpRouteApplied = true;
    CaptureSetUdpTargetAddr(session.captureId, session.sessionId, session.udpTargetHost, session.udpTargetPort);
    for (const auto& secondary : session.secondaryCaptures) {
        CaptureSetUdpTargetAddr(secondary.captureId, secondary.targetName, session.udpTargetHost, session.udpTargetPort);
        CaptureRequestTargetKeyframe(secondary.captureId, secondary.targetName, "");
    }
    return true;
}

void HostController::handleUdpEndpoint(const std::string& sessionId, const json& message) {
    const auto endpoint = cm::parseUdpEndpoint(message);
    Logger::log(LogLevel::Basic, kTag, "Viewer UDP [%s]: local=%s:%d pub=%s:%d", sessionId.c_str(),
                endpoint.localAddress.c_str(), endpoint.localPort, endpoint.address.c_str(), endpoint.port);
    cm::noteControlRoute(sessionId, "handleUdpEndpoint",
                         {{"address", endpoint.address}, {"port", endpoint.port}, {"localPort", endpoint.localPort}});
    bool applied = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        if (endpoint.hasTransportEpoch && static_cast<uint32_t>(endpoint.transportEpoch) != session->transportEpoch) {
            Logger::log(LogLevel::Basic, kTag, "Viewer UDP [%s]: REJECTED stale ack (epoch=%u, current=%u)",
                        sessionId.c_str(), static_cast<unsigned>(endpoint.transportEpoch), session->transportEpoch);
            return;
        }
        const cm::KnownViewerAddresses known = knownAddressesLocked(*session);
        // The local endpoint first when the peer connection already runs over that address
        // (same network), the public one otherwise; the first one the session is known by wins.
        std::pair<std::string, int> candidates[2] = {{endpoint.address, endpoint.port},
                                                     {endpoint.localAddress, endpoint.localPort}};
        if (!endpoint.localAddress.empty() && cm::addressPart(known.iceRemote) == endpoint.localAddress) {
            std::swap(candidates[0], candidates[1]);
        }
        const char* refusal = nullptr;
        for (const auto& [address, port] : candidates) {
            if (address.empty()) continue;
            const auto decision = cm::checkMediaDestination(address, port, known);
            if (!decision.accepted) {
                Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s:%d (%s)", sessionId.c_str(),
                            address.c_str(), port, decision.reason);
                refusal = decision.reason;
                continue;
            }
            session->udpTargetHost = address;
            session->udpTargetPort = static_cast<uint16_t>(port);
            refusal = nullptr;
            break;
        }
        if (refusal) return;
        applied = applyViewerTargetLocked(*session);
    }
    if (applied) notifyConnectionRoute(sessionId, "Direct");
}

void HostController::handleUdpViewerReady(const std::string& sessionId, const json&) {
    bool applied = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        cm::noteControlRoute(sessionId, "handleUdpViewerReady");
        applied = applyViewerTargetLocked(*session);
        session->viewerUdpReady = true;
        if (session->streaming.load()) scheduleStartupProbeLocked(*session);
    }
    if (applied) notifyConnectionRoute(sessionId, "Direct");
}

void HostController::handleUdpReady(const std::string& sessionId, const json& message) {
    const auto ready = cm::parseUdpReady(message);
    bool applied = false;
    {
        std::lock_guard<std::recursive_mutex> lock(sessions.mutex);
        ViewerSession* session = findSessionLocked(sessionId);
        if (!session) return;
        cm::noteControlRoute(sessionId, "handleUdpReady", {{"ip", ready.ip}, {"port", ready.port}});
        if (session->relay.activated) {
            Logger::log(LogLevel::Basic, kTag,
                        "UDP-RELAY preserve active route sid=%s ignoring legacy udp-ready endpoint=%s:%d current=%s:%u",
                        sessionId.c_str(), ready.ip.c_str(), ready.port, session->udpTargetHost.c_str(),
                        static_cast<unsigned>(session->udpTargetPort));
        } else {
            const auto decision = cm::checkMediaDestination(ready.ip, ready.port, knownAddressesLocked(*session));
            if (decision.accepted) {
                session->udpTargetHost = ready.ip;
                session->udpTargetPort = static_cast<uint16_t>(ready.port);
            } else {
                Logger::log(LogLevel::Basic, kTag, "Media destination refused [%s]: %s:%d (%s)", sessionId.c_str(),
                            ready.ip.c_str(), ready.port, decision.reason);
            }
        }
        applied = applyViewerTargetLocked(*session);
        session->viewerUdpReady = true;
    }
    if (applied) notifyConnectionRoute(sessionId, "Direct");
}
