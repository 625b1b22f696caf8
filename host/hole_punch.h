// Where a session's media should go once the viewer has told the host its public and local
// UDP endpoints: a first guess from the addresses alone (is the viewer on one of the host's
// subnets?), then a short exchange on the media socket that opens NAT mappings on both sides and
// shows which of the viewer's endpoints actually answers: each round the host sends a fresh
// random challenge, and only the viewer, which holds the session's media key, can send back the
// sealed answer to it (transport/media_seal.h). The viewer's own 4-byte "QVHP" punches open its
// NAT but answer nothing.
//
// HolePunchDecision is the pure part (no sockets, no clock): it is told the responders of each
// round and says when the route is settled and where it goes. HolePunchRunner drives it on a
// socket, one round per wait on the dispatch clock, off the thread that asked for it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "transport/media_seal.h"

namespace quorvin::host {

// A session's route class, as stored in ViewerSession::routeClass.
enum RouteClass : int {
    kRoutePending = 0,
    kRouteCandidateLan = 1,
    kRouteCandidateWan = 2,
    kRouteConfirmedLan = 3,
    kRouteConfirmedWan = 4,
};
const char* routeClassName(int routeClass);

// One usable local IPv4 interface; both numbers in host byte order.
struct InterfaceInfo {
    std::string ipText;
    uint32_t ip = 0;
    uint32_t netmask = 0;
};

// The machine's interfaces a viewer on the same network could be reached through (see
// offerableInterface in transport/local_address.h), with their netmasks (255.255.255.0 when the system
// reports none).
std::vector<InterfaceInfo> localInterfaces();

// 10/8, 172.16/12, 192.168/16. Host byte order.
bool isPrivateIpv4(uint32_t ip);
// Some interface with a non-zero netmask has the address in its subnet.
bool onHostSubnet(uint32_t ip, const std::vector<InterfaceInfo>& interfaces);
// The number of leading one bits of a netmask.
int prefixLength(uint32_t netmask);

struct UdpEndpoint {
    std::string ip;
    uint16_t port = 0;
    bool usable() const { return !ip.empty() && port != 0; }
    bool operator==(const UdpEndpoint&) const = default;
};
std::string endpointText(const UdpEndpoint& endpoint);
UdpEndpoint endpointOf(const sockaddr_in& address);

// The first guess, from the viewer's announced endpoints alone.
struct RouteCandidate {
    int routeClass = kRouteCandidateWan;
    UdpEndpoint target;      // where the media would go if nothing answers
    const char* rule = "";   // which rule decided: "lan-subnet", "lan-ice-match", "wan"
};
// viewerLocal private, on a host subnet and with a port: LAN to the local endpoint; else the
// ICE remote address equal to a private viewer local with a port: LAN as well; else WAN to the
// public endpoint.
RouteCandidate classifyRoute(const UdpEndpoint& publicEndpoint, const UdpEndpoint& localEndpoint,
                             const std::string& iceRemoteIp, const std::vector<InterfaceInfo>& interfaces);

// True for exactly the 4 bytes "QVHP".
bool isHolePunchDatagram(const uint8_t* data, size_t length);

class HolePunchDecision {
public:
    static constexpr int kRounds = 15;
    // Rounds an answer from a moved port waits for one from the exact announced port before it
    // is taken (or until the rounds run out, whichever is first). Two rounds are 400 ms: enough
    // for the viewer's own answer to the next challenge to come from the exact port when its NAT
    // keeps the port, so a copy of its answer that a neighbour behind the same NAT sends from
    // another port does not win; and short against the rounds a NAT that does move the port
    // waits for its stream.
    static constexpr int kMovedPortGraceRounds = 2;

    // `isLan` says whether a responder's address (host byte order) counts as a LAN answer; the
    // production rule is "private and on a host subnet".
    HolePunchDecision(int initialClass, UdpEndpoint localEndpoint, UdpEndpoint publicEndpoint,
                      std::function<bool(uint32_t)> isLan);

    // The punch targets in the order they are punched: the local endpoint, then the public
    // one, each only when usable.
    const std::vector<UdpEndpoint>& targets() const { return targets_; }

    // Whether `from` may answer at all: the address of the local or the public endpoint, any
    // port. Many NATs map the viewer's datagrams to the host on another port than the one the
    // server saw; the answer itself proves who wrote it (it opens under the session's key and
    // carries a challenge of this run, which the runner checks before it gets here), so an answer
    // from a moved port confirms the route to exactly that address and port, and the stream goes
    // there. Any other address answers nothing.
    bool acceptsResponder(const UdpEndpoint& from) const;
    // The announced local or public endpoint itself, port included.
    bool exactEndpoint(const UdpEndpoint& from) const;
    // A hole-punch answer of this round; false (and ignored) for a stranger.
    bool noteResponse(const UdpEndpoint& from);

    enum class RoundResult { Continue, Confirmed };
    // Evaluates the round that just ended and starts the next one. Within a round a LAN answer
    // comes before a WAN one and, of each, the exact endpoint before a moved port. An answer
    // from the exact endpoint confirms at once; one from a moved port only when no exact one has
    // come kMovedPortGraceRounds rounds later, or when the rounds run out.
    RoundResult endRound();
    int round() const { return round_; }
    bool exhausted() const { return round_ >= kRounds; }

    struct Outcome {
        int routeClass = kRouteConfirmedWan;
        UdpEndpoint target;
        bool answered = false;         // the target answered a punch
        bool settledInRounds = false;  // an answer settled it before the rounds ran out
        std::string why;               // the log line's explanation
    };
    // After Confirmed: the confirmed route; after the last round: the fallback.
    Outcome outcome() const;

private:
    int initial_;
    UdpEndpoint local_;
    UdpEndpoint public_;
    std::function<bool(uint32_t)> isLan_;
    std::vector<UdpEndpoint> targets_;
    int round_ = 0;
    // Keeps `from` in `slot` unless the slot holds the exact endpoint and `from` is a moved port.
    void keepPreferred(std::optional<UdpEndpoint>& slot, const UdpEndpoint& from) const;
    // A moved port's answer, once its grace is over or the rounds are.
    bool movedPortDue(std::optional<int> since) const;

    std::optional<UdpEndpoint> roundLan_;
    std::optional<UdpEndpoint> roundWan_;
    std::optional<UdpEndpoint> lastWan_;  // the public answer for the fallback, the exact port first
    std::optional<UdpEndpoint> movedLan_;  // a private answer from a moved port, waiting its grace
    std::optional<int> movedLanSince_;     // the round count when the first came
    std::optional<int> movedWanSince_;     // the same for a public answer from a moved port
    std::optional<Outcome> confirmed_;
};

// Runs the rounds of a HolePunchDecision on a non-blocking UDP socket: each round sends a
// challenge with fresh random bytes to every target, waits `roundWaitMs` on the dispatch clock,
// then drains what arrived in batches, each a task of its own on `queue`.
// Every datagram goes to `relayControl` first (true: it was the relay's, skip it). An answer
// counts only when it opens under `key` as the answer to a challenge of this run and comes from
// a target's address (any port: see acceptsResponder); everything else (plain punches, echoes of the challenge, replays, strangers) is
// counted and ignored, with one log line per run. A byte-for-byte copy of an answer already read in
// this run counts as that answer from where the copy came (the opener refuses it as a replay):
// the viewer's own answer from the exact port still counts when a neighbour behind the same NAT
// sent a copy of it first. Without a key nothing can answer and the
// rounds run out. `stillWanted` is asked before every round (false: the run ends without
// `done`); `done` gets the outcome once. Tasks run on `queue`.
class HolePunchRunner : public std::enable_shared_from_this<HolePunchRunner> {
public:
    struct Hooks {
        std::function<bool(const uint8_t* data, size_t length)> relayControl;
        std::function<bool()> stillWanted;
        std::function<void(const HolePunchDecision::Outcome& outcome)> done;
        // The challenges' random bytes; the system's generator when empty.
        RandomFill random;
    };

    static std::shared_ptr<HolePunchRunner> start(std::string sessionId, int socket, HolePunchDecision decision,
                                                  std::optional<MediaKey> key, Hooks hooks, platform::Queue& queue,
                                                  int64_t roundWaitMs = 200);

    HolePunchRunner(std::string sessionId, int socket, HolePunchDecision decision, std::optional<MediaKey> key,
                    Hooks hooks, platform::Queue& queue, int64_t roundWaitMs);

    // Datagrams that were no answer of this run (diagnostics and tests).
    uint64_t ignored() const { return ignored_.load(); }

private:
    void sendRound();
    void finishRound();
    void drainPass(int pass);
    bool drain();  // one batch; true when it was full
    void endRound();
    void ignore(const char* what, const UdpEndpoint& from);
    // The challenge of an answer read earlier in this run with exactly these bytes.
    std::optional<PunchChallenge> earlierAnswer(std::span<const uint8_t> bytes) const;
    void keepAnswer(std::span<const uint8_t> bytes, const PunchChallenge& challenge);

    // Answers kept for their copies: a genuine answer per round and a few more. More (a viewer
    // answering each challenge many times) push the oldest out, so no peer grows the list.
    static constexpr size_t kKeptAnswers = 2 * HolePunchDecision::kRounds;
    struct KeptAnswer {
        std::vector<uint8_t> bytes;
        PunchChallenge challenge{};
    };

    std::string sessionId_;
    int socket_;
    HolePunchDecision decision_;
    Hooks hooks_;
    platform::Queue& queue_;
    int64_t roundWaitMs_;
    std::unique_ptr<MediaOpener> opener_;  // the viewer's answers, under the session's key
    std::vector<PunchChallenge> issued_;   // one per round sent
    std::vector<KeptAnswer> answers_;      // oldest first, at most kKeptAnswers
    std::atomic<uint64_t> ignored_{0};
};

}  // namespace quorvin::host
