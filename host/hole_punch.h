// Where a session's media should go once the viewer has told the host its public and local
// UDP endpoints: a first guess from the addresses alone (is the viewer on one of the host's
// subnets?), then a short exchange on the media socket that opens NAT mappings on both sides and
// shows which of the viewer's endpoints actually answers: each round the host sends each endpoint
// a fresh random challenge of its own, and only the viewer, which holds the session's media key,
// can send back the sealed answer to it (transport/media_seal.h). An answer proves the port its
// challenge went to when it comes back from that port; a copy of it from anywhere else proves
// nothing. The viewer's own 4-byte "QVHP" punches open its NAT but answer nothing.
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
    // Rounds a proven moved port waits for an answer from the exact announced port before it is
    // taken (or until the rounds run out, whichever is first), counted from the round its port
    // was first seen. Two rounds are 400 ms: the exact port still goes first when the viewer's
    // NAT keeps the port, and it is short against the rounds a NAT that does move the port waits
    // for its stream.
    static constexpr int kMovedPortGraceRounds = 2;
    // Ports of the viewer's addresses other than the announced ones that are challenged at once.
    // More wait until one proves or gives its place up: a stranger sending copies from many
    // ports costs at most these challenges a round, never a list that grows.
    static constexpr size_t kMaxMovedPorts = 4;
    // Rounds a moved port is challenged without answering from itself before it gives its place
    // up; such a port is not taken again in this run (up to kMaxFailedPorts of them).
    static constexpr int kMovedPortProofRounds = 2;
    static constexpr size_t kMaxFailedPorts = 4 * kMaxMovedPorts;

    // `isLan` says whether a responder's address (host byte order) counts as a LAN answer; the
    // production rule is "private and on a host subnet".
    HolePunchDecision(int initialClass, UdpEndpoint localEndpoint, UdpEndpoint publicEndpoint,
                      std::function<bool(uint32_t)> isLan);

    // The endpoints this round's challenges go to, each its own: the local endpoint, then the
    // public one (each only when usable), then the moved ports waiting for their proof.
    const std::vector<UdpEndpoint>& targets() const { return targets_; }

    // Whether `from` may answer at all: the address of the local or the public endpoint, any
    // port. Any other address answers nothing.
    bool acceptsResponder(const UdpEndpoint& from) const;
    // The announced local or public endpoint itself, port included.
    bool exactEndpoint(const UdpEndpoint& from) const;

    enum class Response {
        Credited,    // the answer to `challenged`'s own challenge, from `challenged`
        Challenged,  // from a port of the viewer's addresses first seen now: it is challenged
        Unproven,    // from another port of the viewer's addresses, known or not taken
        Refused,     // a stranger's address, or the route is settled
    };
    // A sealed answer of this run (the runner has opened it) to the challenge that went to
    // `challenged`, read from `from`. It counts for `from` only when `from` is `challenged`:
    // anyone on the path, or behind the viewer's carrier NAT, can send a copy of the viewer's
    // answer from a port of its own, so an answer from elsewhere proves nothing about where it
    // came from. Many NATs do map the viewer's datagrams to the host on another port than the
    // one the server saw; such a port gets a fresh challenge of its own from the next round on
    // (Challenged, room permitting), and only the viewer's answer to that one, from that port,
    // confirms the route there.
    Response noteResponse(const UdpEndpoint& from, const UdpEndpoint& challenged);

    enum class RoundResult { Continue, Confirmed };
    // Evaluates the round that just ended and starts the next one. A LAN answer comes before a
    // WAN one and, of each, the exact endpoint before a moved port. An answer from the exact
    // endpoint confirms at once (a public one only once no private port still waits for its
    // proof); a proven moved port only when no exact answer has come kMovedPortGraceRounds
    // rounds after its port was first seen, or when the rounds run out.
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
    // A port of the viewer's addresses an answer came from that was not the port challenged.
    struct MovedPort {
        UdpEndpoint endpoint;
        int since = 0;  // the first round it is challenged in
        bool lan = false;
        bool proven = false;  // it answered its own challenge
    };

    int initial_;
    UdpEndpoint local_;
    UdpEndpoint public_;
    std::function<bool(uint32_t)> isLan_;
    std::vector<UdpEndpoint> targets_;
    int round_ = 0;
    // Keeps `from` in `slot` unless the slot holds the exact endpoint, or both are moved ports
    // (the first proven stays).
    void keepPreferred(std::optional<UdpEndpoint>& slot, const UdpEndpoint& from) const;
    // A moved port's answer, once its grace is over or the rounds are.
    bool movedPortDue(std::optional<int> since) const;
    MovedPort* movedPort(const UdpEndpoint& endpoint);
    // Takes `from` for a challenge of its own, room permitting; true when it was taken now.
    bool challengeMovedPort(const UdpEndpoint& from);
    // Drops the unproven ports whose proof rounds are over; rebuilds the targets.
    void retireMovedPorts();

    std::optional<UdpEndpoint> roundLan_;  // this round's credited answers, the exact port first
    std::optional<UdpEndpoint> roundWan_;
    std::optional<UdpEndpoint> lastWan_;  // the public answer for the fallback, the exact port first
    std::optional<UdpEndpoint> movedLan_;  // a proven private moved port, waiting its grace
    std::optional<int> movedLanSince_;     // the round its port was first challenged
    std::optional<int> movedWanSince_;     // the same for a proven public moved port
    std::vector<MovedPort> moved_;         // oldest first; at most kMaxMovedPorts unproven
    std::vector<UdpEndpoint> failed_;      // moved ports that never proved, oldest first
    std::optional<Outcome> confirmed_;
};

// Runs the rounds of a HolePunchDecision on a non-blocking UDP socket: each round sends every
// target a challenge of its own with fresh random bytes, waits `roundWaitMs` on the dispatch
// clock, then drains what arrived in batches, each a task of its own on `queue`.
// Every datagram goes to `relayControl` first (true: it was the relay's, skip it). An answer
// counts only when it opens under `key` as the answer to a challenge of this run and comes from
// a target's address; the decision then credits it only from the port that challenge went to
// (see noteResponse). Everything else (plain punches, echoes of the challenge, replays,
// strangers) is counted and ignored, with one log line per run. A byte-for-byte copy of an
// answer already read in this run (the opener refuses it as a replay) is that same answer read
// again: it counts when it comes from the port its challenge went to, so the viewer's own answer
// still counts when a copy of it from elsewhere came first, and from anywhere else it proves
// nothing. Without a key nothing can answer and the rounds run out. `stillWanted` is asked
// before every round (false: the run ends without `done`); `done` gets the outcome once. Tasks
// run on `queue`.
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
    // Where the challenge went; null for none of this run.
    const UdpEndpoint* challengedAt(const PunchChallenge& challenge) const;
    // One line per endpoint the first time it is credited.
    void logCredited(const UdpEndpoint& from, bool copy);

    // Every challenge a run can send: one per target per round.
    static constexpr size_t kMaxIssued = (2 + HolePunchDecision::kMaxMovedPorts) * HolePunchDecision::kRounds;
    // Answers kept for their copies: as many as there are challenges. More (a viewer answering
    // each challenge many times) push the oldest out, so no peer grows the list.
    static constexpr size_t kKeptAnswers = kMaxIssued;
    struct KeptAnswer {
        std::vector<uint8_t> bytes;
        PunchChallenge challenge{};
    };
    struct Issued {
        PunchChallenge challenge{};
        UdpEndpoint target;
    };

    std::string sessionId_;
    int socket_;
    HolePunchDecision decision_;
    Hooks hooks_;
    platform::Queue& queue_;
    int64_t roundWaitMs_;
    std::unique_ptr<MediaOpener> opener_;  // the viewer's answers, under the session's key
    std::vector<Issued> issued_;           // one per target per round sent
    std::vector<KeptAnswer> answers_;      // oldest first, at most kKeptAnswers
    std::vector<UdpEndpoint> credited_;    // the endpoints whose first credit was logged
    std::atomic<uint64_t> ignored_{0};
};

}  // namespace quorvin::host
