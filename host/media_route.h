// Where a session's media goes on the host: the server relay (allocation, the host's binding at
// the relay, activation and the switch of the media path) and the route decision with its hole
// punching (the bandwidth probe with its round-trip pings is a class of its own,
// host/bandwidth_probe.h). Split over host/relay_route.cpp and host/udp_route.cpp; every step
// finds the session again by id through the session directory and never holds the table lock
// while it sends a signaling message, a datagram, or calls into the capture engine's blocking
// operations.
//
// Waits (hole-punch rounds, the relay bind's hello spacing, the relay activation wait) are
// timers of the owner on the dispatch layer, so they never hold the data channel's callback
// thread and follow the process clock (a manual one in tests). No lock of its own but its lanes'
// leaf lock.
//
// The viewer's set-up messages are paced as the viewer paces its own endpoint set-up: one that
// changes nothing (its current endpoint report again while a decision owns it or the route
// stands, a readiness already taken) starts no hole punch, asks for no keyframe and tells the
// server nothing; one that changes something is taken at once, then at most once per
// kSetupSpacingMs per session and kind, the newest waiting the one taken. The route is told to
// the server and the interface only when it changed.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/control_messages.h"
#include "host/hole_punch.h"
#include "host/peer_action_pacer.h"

class ViewerSession;

namespace quorvin {
struct RelayControlPacket;
}

namespace quorvin::host {

class SessionDirectory;

enum class UdpRelayMode { Off, Auto, Force };

class SessionMediaRoute {
public:
    using json = nlohmann::json;

    // How the route reaches its owner. Every hook may be called from any thread.
    struct Hooks {
        // Runs `work` for the call while the owner is running; false, with `work` not run, once
        // it is stopping. Work that outlives the call (the hole punch's callbacks) goes through it.
        std::function<bool(const std::function<void()>& work)> enter;
        // Runs `work` on the global queue after `delayMs`, while the owner is still running then.
        std::function<void(int64_t delayMs, std::function<void()> work)> after;
        // Sends a relay control message to the signaling server; false when there is no client.
        std::function<bool(const json& message)> sendToServer;
        // The session's media now takes `route` ("Direct" or "Relay"): the server and the UI hear of it.
        std::function<void(const std::string& sessionId, const std::string& route)> routeChanged;
        // The viewer's receiver is ready: a streaming session's start-up probe is due. Table lock held.
        std::function<void(ViewerSession& session)> startupProbeLocked;
    };

    SessionMediaRoute(SessionDirectory& sessions, Hooks hooks) : sessions_(sessions), hooks_(std::move(hooks)) {}
    SessionMediaRoute(const SessionMediaRoute&) = delete;
    SessionMediaRoute& operator=(const SessionMediaRoute&) = delete;

    // ---- switches and readers (host/relay_route.cpp) ----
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

    // ---- relay (host/relay_route.cpp) ----
    void requestRelayAllocation(const std::string& sessionId, const std::string& reason);
    // The server's "relay-allocation", "udp-relay-bound" and "udp-relay-activate-result".
    void onRelayAllocation(const json& message);
    void onViewerBound(const json& message);
    void onActivateResult(const json& message);
    void startRelayHostBind(const std::string& sessionId);
    // True when the datagram is a relay control datagram (the caller then drops it).
    bool handleRelayControlPacket(const std::string& sessionId, const uint8_t* data, size_t length);
    bool maybeRequestRelayActivation(const std::string& sessionId, const std::string& reason);
    // Moves the media to the relay. A relay allocation whose key the viewer does not hold yet
    // first gets one: it goes out in "media-key" on the control channel and the switch waits
    // for the viewer's "media-key-ack" (onMediaKeyAck), so the first datagram under the new key
    // leaves only once the viewer can open it, and what the earlier route sent never opens.
    bool activateRelayRouteNow(const std::string& sessionId, const std::string& reason);
    // The viewer's "media-key-ack": the relay key it names is adopted and the switch made. Its
    // "media-key-refused" (the same fields, same route): the pending key is dropped, the media
    // stays on the key in force, and a fresh key goes out, at most kMaxRelayKeyRefusals times
    // per allocation.
    void onMediaKeyAck(const std::string& sessionId, const json& message);
    static constexpr int kMaxRelayKeyRefusals = 2;

    // ---- route decision (host/udp_route.cpp) ----
    // The spacing of the viewer's set-up changes of one kind, the viewer's own for its endpoint.
    static constexpr int64_t kSetupSpacingMs = laneTraits(PeerLane::MediaEndpoint).intervalMs;
    static constexpr int64_t kRouteRerunMs = 3000;
    static constexpr int kMaxRouteReruns = 10;
    // The viewer's "udp-endpoint" / "udp-endpoint-ack", "udp-viewer-ready" and "udp-ready",
    // paced as above. The current report again is taken only while nothing decides its route and
    // the route is unconfirmed.
    void onEndpoint(const std::string& sessionId, const json& message);
    void onViewerReady(const std::string& sessionId);
    void onUdpReady(const std::string& sessionId, const json& message);
    // Whether media may go to ip:port: an address the session is known by (ICE remote,
    // server-seen, the bound relay) or one a hole-punch answer came from. Table lock held.
    static bool destinationAllowedLocked(const ViewerSession& session, const std::string& ip, int port,
                                         const char** reason = nullptr);
    // Points every capture target of the session at its udpTargetHost:udpTargetPort when that
    // is allowed; false (logged) otherwise. Table lock held.
    static bool applyTargetLocked(ViewerSession& session);

private:
    // The viewer's refusal of the relay key of epoch `epoch` and allocation `id`.
    void onMediaKeyRefused(const std::string& sessionId, std::optional<int64_t> epoch, std::optional<uint64_t> id);
    // Tells the server and the interface the session's route, unless it is the one told last.
    void announceRoute(const std::string& sessionId, const std::string& route);
    // The lanes' time and timers.
    PeerActionPacer::Driver laneDriver();
    // What a set-up message would change: nothing for a report of another transport, one that
    // repeats the current report while a decision owns it or the route stands (`arriving`: and
    // no other report waits for its turn), or a readiness that is taken already and has nothing
    // left to apply.
    bool endpointChangesNothing(const std::string& sessionId, const json& message, bool arriving);
    bool viewerReadyChangesNothing(const std::string& sessionId);
    bool udpReadyChangesNothing(const std::string& sessionId, const UdpReady& ready);
    // The readiness messages' work, once a lane lets it run.
    void applyViewerReady(const std::string& sessionId);
    void applyUdpReady(const std::string& sessionId, const UdpReady& ready);
    // The steps of an endpoint report, in their order.
    // The report is for the session's current transport: a new route decision begins.
    bool acceptEndpointReport(const std::string& sessionId, const UdpEndpointReport& endpoint, const json& message,
                              bool rerun);
    // An endpoint report from the viewer, or (`rerun`) the last one again.
    void runEndpoint(const std::string& sessionId, const json& message, bool rerun);
    // A route decision that ended with nothing answered runs again after kRouteRerunMs, at
    // most kMaxRouteReruns times per report, while the session streams and nothing else
    // (a newer report, the relay) has taken over.
    void scheduleRouteRerun(const std::string& sessionId, uint64_t generation);
    void rerunRoute(const std::string& sessionId, uint64_t generation);
    // Asks the relay for an allocation when relaying is on; true when forced relaying leaves
    // the direct route out.
    bool relayTakesOver(const std::string& sessionId, UdpRelayMode mode);
    // What the route decision found under the table lock: the route class and target, the
    // target's socket (-1: none, no punch), and whether the target was taken at once.
    struct InitialRoute {
        bool found = false;  // the session was still there
        UdpEndpoint pub;
        UdpEndpoint local;
        RouteCandidate candidate;
        int socket = -1;
        std::optional<quorvin::MediaKey> key;  // the epoch's media key, when it was announced
        uint64_t generation = 0;
        bool applied = false;
        std::string route = "Direct";
    };
    InitialRoute decideInitialRoute(const std::string& sessionId, const UdpEndpointReport& endpoint,
                                    UdpRelayMode mode, const std::vector<InterfaceInfo>& interfaces);
    void startHolePunch(const std::string& sessionId, const InitialRoute& route,
                        const std::vector<InterfaceInfo>& interfaces);
    void relayBindAttempt(const std::string& sessionId, uint64_t allocationId, uint32_t epoch, int attempt);
    // The relay asks the media socket's new address to echo its nonce before it moves the
    // host's end there: the echo, from the session's media socket.
    void echoRelayNonce(const std::string& sessionId, const quorvin::RelayControlPacket& request);
    void punchFinished(const std::string& sessionId, uint64_t generation, const HolePunchDecision::Outcome& outcome);
    void relayFallbackWait(const std::string& sessionId, uint64_t generation);
    void finishRouteDecision(const std::string& sessionId, uint64_t generation);

    SessionDirectory& sessions_;
    const Hooks hooks_;
    // One lane per session and kind of set-up message.
    PeerActionPacer lanes_;
};

}  // namespace quorvin::host
