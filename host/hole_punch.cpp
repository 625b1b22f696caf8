// The route guess and the hole-punch rounds; see hole_punch.h.
#include "host/hole_punch.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "host/media_destination.h"
#include "transport/local_address.h"
#include "transport/media_datagram.h"
#include "transport/media_seal.h"
#include "transport/udp_socket.h"

namespace quorvin::host {

namespace {

constexpr const char* kTag = "Host";
constexpr size_t kPunchReadBytes = 64;
// Drain passes of one batch each at the end of a round: enough to read a full default receive
// buffer of small datagrams (about 280) several times over, so a backlog never hides an answer;
// fewer only matter to a sustained flood, which would otherwise keep the round open for good.
constexpr int kDrainPassesPerRound = 64;

uint32_t ipOf(const std::string& text) { return parseDottedIpv4(text).value_or(0); }

}  // namespace

const char* routeClassName(int routeClass) {
    switch (routeClass) {
        case kRoutePending: return "PENDING";
        case kRouteCandidateLan: return "CANDIDATE_LAN";
        case kRouteCandidateWan: return "CANDIDATE_WAN";
        case kRouteConfirmedLan: return "CONFIRMED_LAN";
        case kRouteConfirmedWan: return "CONFIRMED_WAN";
        default: return "UNKNOWN";
    }
}

std::vector<InterfaceInfo> localInterfaces() {
    std::vector<InterfaceInfo> out;
    // Only link-local 169.254/16 is skipped among the 169.x addresses: the rest are public.
    for (const auto& entry : hostLocalInterfaces()) {
        out.push_back({formatIpv4(entry.address), entry.address, entry.netmask.value_or(0xFFFFFF00u)});
    }
    return out;
}

bool isPrivateIpv4(uint32_t ip) {
    const uint32_t a = ip >> 24, b = (ip >> 16) & 0xFF;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool onHostSubnet(uint32_t ip, const std::vector<InterfaceInfo>& interfaces) {
    for (const auto& i : interfaces) {
        if (i.netmask != 0 && ((i.ip ^ ip) & i.netmask) == 0) return true;
    }
    return false;
}

int prefixLength(uint32_t netmask) {
    int n = 0;
    while (n < 32 && (netmask & (0x80000000u >> n))) ++n;
    return n;
}

std::string endpointText(const UdpEndpoint& e) { return e.ip + ":" + std::to_string(e.port); }

UdpEndpoint endpointOf(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return {text, ntohs(address.sin_port)};
}

RouteCandidate classifyRoute(const UdpEndpoint& publicEndpoint, const UdpEndpoint& localEndpoint,
                             const std::string& iceRemoteIp, const std::vector<InterfaceInfo>& interfaces) {
    const uint32_t local = ipOf(localEndpoint.ip);
    const bool priv = local != 0 && isPrivateIpv4(local);
    if (priv && localEndpoint.port >= 1 && onHostSubnet(local, interfaces)) {
        return {kRouteCandidateLan, localEndpoint, "lan-subnet"};
    }
    if (!iceRemoteIp.empty() && iceRemoteIp == localEndpoint.ip && priv && localEndpoint.port >= 1) {
        return {kRouteCandidateLan, localEndpoint, "lan-ice-match"};
    }
    return {kRouteCandidateWan, publicEndpoint, "wan"};
}

bool isHolePunchDatagram(const uint8_t* data, size_t length) {
    return data != nullptr && length == kHolePunchBytes &&
           std::memcmp(data, kHolePunchDatagram.data(), kHolePunchBytes) == 0;
}

// ---- the decision --------------------------------------------------------------------------

HolePunchDecision::HolePunchDecision(int initialClass, UdpEndpoint localEndpoint, UdpEndpoint publicEndpoint,
                                     std::function<bool(uint32_t)> isLan)
    : initial_(initialClass), local_(std::move(localEndpoint)), public_(std::move(publicEndpoint)),
      isLan_(std::move(isLan)) {
    retireMovedPorts();
}

bool HolePunchDecision::acceptsResponder(const UdpEndpoint& from) const {
    if (ipOf(from.ip) == 0 || from.port == 0) return false;
    return (local_.usable() && from.ip == local_.ip) || (public_.usable() && from.ip == public_.ip);
}

bool HolePunchDecision::exactEndpoint(const UdpEndpoint& from) const {
    return (local_.usable() && from == local_) || (public_.usable() && from == public_);
}

void HolePunchDecision::keepPreferred(std::optional<UdpEndpoint>& slot, const UdpEndpoint& from) const {
    if (slot && (exactEndpoint(*slot) || !exactEndpoint(from))) return;
    slot = from;
}

HolePunchDecision::MovedPort* HolePunchDecision::movedPort(const UdpEndpoint& endpoint) {
    for (MovedPort& port : moved_) {
        if (port.endpoint == endpoint) return &port;
    }
    return nullptr;
}

bool HolePunchDecision::challengeMovedPort(const UdpEndpoint& from) {
    if (movedPort(from) || std::find(failed_.begin(), failed_.end(), from) != failed_.end()) return false;
    const auto waiting = std::count_if(moved_.begin(), moved_.end(), [](const MovedPort& p) { return !p.proven; });
    if (static_cast<size_t>(waiting) >= kMaxMovedPorts) return false;
    // Read in this round: its own challenge goes out with the next one.
    moved_.push_back({from, round_ + 1, isLan_ && isLan_(ipOf(from.ip)), false});
    return true;
}

void HolePunchDecision::retireMovedPorts() {
    for (auto it = moved_.begin(); it != moved_.end();) {
        if (it->proven || round_ - it->since < kMovedPortProofRounds) {
            ++it;
            continue;
        }
        if (failed_.size() >= kMaxFailedPorts) failed_.erase(failed_.begin());
        failed_.push_back(it->endpoint);
        it = moved_.erase(it);
    }
    targets_.clear();
    if (local_.usable()) targets_.push_back(local_);
    if (public_.usable()) targets_.push_back(public_);
    for (const MovedPort& port : moved_) {
        if (!port.proven) targets_.push_back(port.endpoint);
    }
}

HolePunchDecision::Response HolePunchDecision::noteResponse(const UdpEndpoint& from, const UdpEndpoint& challenged) {
    if (confirmed_ || exhausted() || !acceptsResponder(from)) return Response::Refused;
    if (!(from == challenged)) {
        // The announced endpoints have challenges of their own every round.
        if (exactEndpoint(from)) return Response::Unproven;
        return challengeMovedPort(from) ? Response::Challenged : Response::Unproven;
    }
    const bool lan = isLan_ && isLan_(ipOf(from.ip));
    if (!exactEndpoint(from)) {
        if (MovedPort* port = movedPort(from)) {
            port->proven = true;
        } else {
            // The answer to a challenge its port had before it gave its place up.
            moved_.push_back({from, round_, lan, true});
        }
    }
    keepPreferred(lan ? roundLan_ : roundWan_, from);
    return Response::Credited;
}

bool HolePunchDecision::movedPortDue(std::optional<int> since) const {
    return since && (round_ - *since >= kMovedPortGraceRounds || exhausted());
}

HolePunchDecision::RoundResult HolePunchDecision::endRound() {
    if (confirmed_) return RoundResult::Confirmed;
    if (exhausted()) return RoundResult::Continue;
    const auto lan = std::exchange(roundLan_, std::nullopt);
    const auto wan = std::exchange(roundWan_, std::nullopt);
    ++round_;
    if (lan && exactEndpoint(*lan)) {
        confirmed_ = Outcome{kRouteConfirmedLan, *lan, true, true, "private subnet response"};
        return RoundResult::Confirmed;
    }
    // A credited moved port is one of moved_, proven; the first proven stays.
    if (lan && !movedLan_) {
        movedLan_ = lan;
        movedLanSince_ = movedPort(*lan)->since;
    }
    if (wan) {
        keepPreferred(lastWan_, *wan);
        if (!exactEndpoint(*wan) && !movedWanSince_) movedWanSince_ = movedPort(*wan)->since;
    }
    retireMovedPorts();
    // A private answer, even from a moved port, goes before any public one ...
    if (movedLan_) {
        if (!movedPortDue(movedLanSince_)) return RoundResult::Continue;
        confirmed_ = Outcome{kRouteConfirmedLan, *movedLan_, true, true, "private subnet response from a moved port"};
        return RoundResult::Confirmed;
    }
    // ... and so does a private port still waiting for the answer to its own challenge.
    const bool lanWaiting =
        std::any_of(moved_.begin(), moved_.end(), [](const MovedPort& p) { return p.lan && !p.proven; });
    // A LAN guess waits for its private answer; the public one is kept for the fallback.
    if (lanWaiting || initial_ == kRouteCandidateLan || !lastWan_) return RoundResult::Continue;
    if (exactEndpoint(*lastWan_)) {
        confirmed_ = Outcome{kRouteConfirmedWan, *lastWan_, true, true, "public response"};
        return RoundResult::Confirmed;
    }
    if (!movedPortDue(movedWanSince_)) return RoundResult::Continue;
    confirmed_ = Outcome{kRouteConfirmedWan, *lastWan_, true, true, "public response from a moved port"};
    return RoundResult::Confirmed;
}

HolePunchDecision::Outcome HolePunchDecision::outcome() const {
    if (confirmed_) return *confirmed_;
    if (initial_ == kRouteCandidateLan && lastWan_) {
        return {kRouteConfirmedWan, *lastWan_, true, false, "exhausted rounds, only public responses"};
    }
    if (lastWan_) return {kRouteConfirmedWan, *lastWan_, true, false, "exhausted rounds, only public responses"};
    // Nobody answered: the guess stays a guess. The target is what was announced, for the log;
    // no stream goes there (see media_destination.h).
    if (initial_ == kRouteCandidateLan && local_.usable()) {
        return {kRouteCandidateLan, local_, false, false, "no response, unconfirmed local endpoint"};
    }
    return {initial_ == kRouteCandidateLan ? kRouteCandidateLan : kRouteCandidateWan, public_, false, false,
            "no response, unconfirmed public endpoint"};
}

// ---- the runner ----------------------------------------------------------------------------

std::shared_ptr<HolePunchRunner> HolePunchRunner::start(std::string sessionId, int socket, HolePunchDecision decision,
                                                        std::optional<MediaKey> key, Hooks hooks,
                                                        platform::Queue& queue, int64_t roundWaitMs) {
    auto runner = std::make_shared<HolePunchRunner>(std::move(sessionId), socket, std::move(decision), std::move(key),
                                                    std::move(hooks), queue, roundWaitMs);
    // The first round goes out from the queue as well, so the caller's thread never sends.
    auto self = runner;
    if (!queue.async([self] { self->sendRound(); })) return nullptr;
    return runner;
}

HolePunchRunner::HolePunchRunner(std::string sessionId, int socket, HolePunchDecision decision,
                                 std::optional<MediaKey> key, Hooks hooks, platform::Queue& queue, int64_t roundWaitMs)
    : sessionId_(std::move(sessionId)), socket_(socket), decision_(std::move(decision)), hooks_(std::move(hooks)),
      queue_(queue), roundWaitMs_(roundWaitMs) {
    if (!hooks_.random) hooks_.random = systemRandom();
    if (key) {
        opener_ = std::make_unique<MediaOpener>(*key, SealDirection::ViewerToHost);
    } else {
        Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: no media key for the route, no answer can count",
                    sessionId_.c_str());
    }
    issued_.reserve(kMaxIssued);
}

void HolePunchRunner::ignore(const char* what, const UdpEndpoint& from) {
    // One line per run: a flood at the media port costs a count, not the log.
    if (ignored_.fetch_add(1) == 0) {
        Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: ignored %s from %s (no sealed answer of this route)",
                    sessionId_.c_str(), what, endpointText(from).c_str());
    }
}

void HolePunchRunner::sendRound() {
    try {
        if (hooks_.stillWanted && !hooks_.stillWanted()) return;
        // Each target a challenge of its own, so an answer shows which port its challenge reached.
        for (const auto& target : decision_.targets()) {
            const auto ip = parseDottedIpv4(target.ip);
            if (!ip || issued_.size() >= kMaxIssued) continue;
            PunchChallenge challenge{};
            hooks_.random(challenge);
            issued_.push_back({challenge, target});
            const auto punch = buildPunchChallenge(challenge);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(target.port);
            to.sin_addr.s_addr = htonl(*ip);
            // A send error is not fatal: the next round tries again.
            (void)::sendto(socket_, punch.data(), punch.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                           sizeof(to));
        }
        auto self = shared_from_this();
        platform::after(roundWaitMs_, queue_, [self] { self->finishRound(); });
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: round failed: %s", sessionId_.c_str(), e.what());
    }
}

bool HolePunchRunner::drain() {
    uint8_t buf[kPunchReadBytes];
    const DrainResult result = drainDatagrams(socket_, buf, [this](const ReceivedDatagram& datagram) {
        const uint8_t* data = datagram.bytes.data();
        const size_t size = datagram.bytes.size();
        if (size == 0) return;
        if (hooks_.relayControl && hooks_.relayControl(data, size)) return;
        const sockaddr_in* from = datagram.fromIpv4();
        if (!from) return;
        const UdpEndpoint responder = endpointOf(*from);
        // The viewer's own punches open its NAT; they are expected and prove nothing.
        if (isHolePunchDatagram(data, size)) return;
        auto challenge = opener_ ? openPunchAnswer(*opener_, datagram.bytes) : std::nullopt;
        const bool copy = !challenge && opener_;
        if (copy) challenge = earlierAnswer(datagram.bytes);
        const UdpEndpoint* challenged = challenge ? challengedAt(*challenge) : nullptr;
        if (!challenged) {
            ignore(looksSealed(datagram.bytes) ? "a datagram that is no answer" : "a plain datagram", responder);
            return;
        }
        if (!copy) keepAnswer(datagram.bytes, *challenge);
        switch (decision_.noteResponse(responder, *challenged)) {
            case HolePunchDecision::Response::Credited:
                logCredited(responder, copy);
                break;
            case HolePunchDecision::Response::Challenged:
                Logger::log(LogLevel::Basic, kTag,
                            "HolePunch [%s]: %s sent the answer to the challenge sent to %s (round %d): its port "
                            "counts only once it answers a challenge of its own",
                            sessionId_.c_str(), endpointText(responder).c_str(), endpointText(*challenged).c_str(),
                            decision_.round());
                break;
            case HolePunchDecision::Response::Unproven:
                break;
            case HolePunchDecision::Response::Refused:
                ignore("an answer that is no punch target's", responder);
                break;
        }
    });
    return result.full;
}

std::optional<PunchChallenge> HolePunchRunner::earlierAnswer(std::span<const uint8_t> bytes) const {
    for (const KeptAnswer& kept : answers_) {
        if (kept.bytes.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), kept.bytes.begin())) {
            return kept.challenge;
        }
    }
    return std::nullopt;
}

const UdpEndpoint* HolePunchRunner::challengedAt(const PunchChallenge& challenge) const {
    for (const Issued& issued : issued_) {
        if (issued.challenge == challenge) return &issued.target;
    }
    return nullptr;
}

void HolePunchRunner::logCredited(const UdpEndpoint& from, bool copy) {
    // Once per endpoint: the same answer read again from its port (a network that duplicates,
    // or a copy) adds no line.
    if (std::find(credited_.begin(), credited_.end(), from) != credited_.end()) return;
    credited_.push_back(from);
    Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: response from %s to its own challenge (round %d%s)",
                sessionId_.c_str(), endpointText(from).c_str(), decision_.round(),
                copy ? ", read again after a copy of it from elsewhere" : "");
}

void HolePunchRunner::keepAnswer(std::span<const uint8_t> bytes, const PunchChallenge& challenge) {
    if (answers_.size() >= kKeptAnswers) answers_.erase(answers_.begin());
    answers_.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), challenge});
}

void HolePunchRunner::finishRound() { drainPass(0); }

void HolePunchRunner::drainPass(int pass) {
    try {
        if (hooks_.stillWanted && !hooks_.stillWanted()) return;
        // A full batch leaves the rest for a pass of its own, so the queue's other work runs in
        // between; the round ends once the socket is empty or the passes run out.
        if (drain() && pass + 1 < kDrainPassesPerRound) {
            auto self = shared_from_this();
            if (queue_.async([self, pass] { self->drainPass(pass + 1); })) return;
        }
        endRound();
    } catch (const std::exception& e) {
        Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: round failed: %s", sessionId_.c_str(), e.what());
    }
}

void HolePunchRunner::endRound() {
    if (decision_.endRound() == HolePunchDecision::RoundResult::Confirmed || decision_.exhausted()) {
        if (const uint64_t ignored = ignored_.load(); ignored > 1) {
            Logger::log(LogLevel::Basic, kTag, "HolePunch [%s]: %llu datagrams were no answer", sessionId_.c_str(),
                        static_cast<unsigned long long>(ignored));
        }
        if (hooks_.done) hooks_.done(decision_.outcome());
        return;
    }
    sendRound();
}

}  // namespace quorvin::host
