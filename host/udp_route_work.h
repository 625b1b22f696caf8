// The steps of a session's UDP route on the host: the server relay (allocation, the host's
// binding at the relay, activation and the switch of the media path) and the route decision
// with its hole punching (the bandwidth probe with its round-trip pings is a class of its own,
// host/bandwidth_probe.h). Split over host/relay_route.cpp and host/udp_route.cpp; every step finds the
// session again by id under the table lock and never holds that lock while it sends a
// signaling message, a datagram, or calls into the capture engine's blocking operations.
//
// Waits (hole-punch rounds, the relay bind's hello spacing, the relay activation wait) are timers of the dispatch layer, so they never hold the
// data channel's callback thread and follow the process clock (a manual one in tests).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "congestion/congestion_types.h"
#include "host/host_controller.h"
#include "host/control_messages.h"
#include "host/hole_punch.h"

enum class UdpRelayMode { Off, Auto, Force };

struct UdpRouteWork {
    using json = nlohmann::json;

    // ---- relay (host/relay_route.cpp) ----
    // QUORVIN_UDP_RELAY_MODE, read at every use: "1", "auto", "true", "on" → auto; "force",
    // "forced" → force (any case); anything else → off.
    static UdpRelayMode relayMode();
    // QUORVIN_UDP_RELAY_DIRECT_GRACE_MS (4500, 500..30000) and
    // QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS (2000, 0..30000), read at every use.
    static int64_t directGraceMs();
    static int64_t activateExtraWaitMs();
    // "allocationId" as an unsigned number or decimal text with leading digits; 0 or anything
    // else: nullopt.
    static std::optional<uint64_t> parseAllocationId(const json& message);
    // 32 hex digits, either case, high digit first.
    static std::optional<std::array<uint8_t, 16>> decodeToken(const std::string& hex);
    // Dotted IPv4 first, else an IPv4 name lookup (first answer). False when both fail.
    static bool resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out);

    static void requestRelayAllocation(HostController& c, const std::string& sessionId, const std::string& reason);
    static void onRelayAllocation(HostController& c, const json& message);
    static void onViewerBound(HostController& c, const json& message);
    static void onActivateResult(HostController& c, const json& message);
    static void startRelayHostBind(HostController& c, const std::string& sessionId);
    // True when the datagram is a relay control datagram (the caller then drops it).
    static bool handleRelayControlPacket(HostController& c, const std::string& sessionId, const uint8_t* data,
                                         size_t length);
    static bool maybeRequestRelayActivation(HostController& c, const std::string& sessionId, const std::string& reason);
    static bool activateRelayRouteNow(HostController& c, const std::string& sessionId, const std::string& reason);

    // ---- route decision (host/udp_route.cpp) ----
    static void onEndpoint(HostController& c, const std::string& sessionId, const json& message);
    static void onViewerReady(HostController& c, const std::string& sessionId);
    static void onUdpReady(HostController& c, const std::string& sessionId, const json& message);
    // Whether media may go to ip:port: an address the session is known by (ICE remote,
    // server-seen, the bound relay) or one a hole-punch answer came from. Table lock held.
    static bool destinationAllowedLocked(const ViewerSession& session, const std::string& ip, int port,
                                         const char** reason = nullptr);
    // Points every capture target of the session at its udpTargetHost:udpTargetPort when that
    // is allowed; false (logged) otherwise. Table lock held.
    static bool applyTargetLocked(ViewerSession& session);

private:
    // The steps of an endpoint report, in their order.
    // The report is for the session's current transport: a new route decision begins.
    static bool acceptEndpointReport(HostController& c, const std::string& sessionId,
                                     const quorvin::host::UdpEndpointReport& endpoint);
    // Asks the relay for an allocation when relaying is on; true when forced relaying leaves
    // the direct route out.
    static bool relayTakesOver(HostController& c, const std::string& sessionId, UdpRelayMode mode);
    // What the route decision found under the table lock: the route class and target, the
    // target's socket (-1: none, no punch), and whether the target was taken at once.
    struct InitialRoute {
        bool found = false;  // the session was still there
        quorvin::host::UdpEndpoint pub;
        quorvin::host::UdpEndpoint local;
        quorvin::host::RouteCandidate candidate;
        int socket = -1;
        uint64_t generation = 0;
        bool applied = false;
        std::string route = "Direct";
    };
    static InitialRoute decideInitialRoute(HostController& c, const std::string& sessionId,
                                           const quorvin::host::UdpEndpointReport& endpoint, UdpRelayMode mode,
                                           const std::vector<quorvin::host::InterfaceInfo>& interfaces);
    static void startHolePunch(HostController& c, const std::string& sessionId, const InitialRoute& route,
                               const std::vector<quorvin::host::InterfaceInfo>& interfaces);
    static void relayBindAttempt(HostController& c, const std::string& sessionId, uint64_t allocationId,
                                 uint32_t epoch, int attempt);
    static void punchFinished(HostController& c, const std::string& sessionId, uint64_t generation,
                              const quorvin::host::HolePunchDecision::Outcome& outcome);
    static void relayFallbackWait(HostController& c, const std::string& sessionId, uint64_t generation);
    static void finishRouteDecision(HostController& c, const std::string& sessionId, uint64_t generation);
};
