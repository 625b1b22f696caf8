// The session's relay route through the signaling server's UDP relay: the allocation request
// and answer, the host's binding at the relay (hellos from the media socket until the relay
// acknowledges), the relay's control datagrams, the activation request and the switch of every
// capture target of the session to the relay. Each route change is announced with
// the route-changed hook. When the media socket's address changed under a binding (the target's
// socket was replaced), the relay asks the new address to echo a nonce before it moves the
// host's end (kRelayStatusEcho); the echo goes out from the session's media socket.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>

#include "base/checked_json.h"
#include "base/logger.h"
#include "base/switches.h"
#include "capture/capture_engine.h"
#include "host/media_route.h"
#include "host/session_directory.h"
#include "host/viewer_session.h"
#include "base/clock.h"
#include "signaling/signaling_messages.h"
#include "transport/media_datagram.h"

namespace checked = quorvin::checked;
using quorvin::host::SessionMediaRoute;
using quorvin::host::UdpRelayMode;

namespace {

constexpr const char* kTag = "Host";
// Together with kHelloSpacingMs this bounds one bind loop: 30 hellos go out at 0, 200, ... 5800
// ms, and the call for attempt 31, at about 6 s, ends the loop.
constexpr int kBindAttempts = 30;
constexpr int64_t kHelloSpacingMs = 200;
// Least time between two refreshes of an already active relay route when viewer-bound messages
// arrive in quick succession.
constexpr int64_t kViewerRebindRefreshMs = 750;
constexpr size_t kRelayReadBytes = 128;

// Steady time, so a change of the wall clock moves no deadline. The grace deadline and the rebind
// spacing are both stored and compared on this clock.
int64_t nowMs() { return quorvin::platform::clock().steadyMs(); }

// An environment number read with atoi semantics (no number reads as 0), clamped; unset or
// empty gives the default.
int64_t envMs(const char* name, int64_t fallback, int64_t lo, int64_t hi) {
    const char* value = quorvin::switches::read({}, name);
    if (value == nullptr || *value == '\0') return fallback;
    // Out-of-range values are pulled to the nearest bound rather than replaced by the default:
    // with bounds 500 and 30000, "100" gives 500, and so does "abc", which atoi reads as 0.
    return std::clamp<int64_t>(std::atoi(value), lo, hi);
}

// Empty when the conversion fails; onRelayAllocation then falls back to the address text the
// server sent.
std::string dotted(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text))) return {};
    return text;
}

// The session id a server message is about: "sessionId", else the other id member.
std::string messageSessionId(const nlohmann::json& message, const char* otherKey) {
    // An empty "sessionId" counts as missing. The other key depends on the message:
    // "targetViewerId" for answers to this host's requests, "fromViewerId" for viewer-bound.
    std::string sid = checked::textOr(message, "sessionId", "");
    return sid.empty() ? checked::textOr(message, otherKey, "") : sid;
}

}  // namespace

// ---- switches and readers ------------------------------------------------------------------

UdpRelayMode SessionMediaRoute::relayMode() {
    // Read again on each call. A session keeps the mode it found at allocation time in forceMode
    // and autoMode, so a later change of the switch does not alter a relay attempt under way.
    const char* value = quorvin::switches::read({}, "QUORVIN_UDP_RELAY_MODE");
    if (value == nullptr) return UdpRelayMode::Off;
    std::string mode(value);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (mode == "1" || mode == "auto" || mode == "true" || mode == "on") return UdpRelayMode::Auto;
    if (mode == "force" || mode == "forced") return UdpRelayMode::Force;
    // Any other text, the empty string included, leaves the relay off, so a misspelt mode does not
    // turn it on.
    return UdpRelayMode::Off;
}

int64_t SessionMediaRoute::directGraceMs() { return envMs("QUORVIN_UDP_RELAY_DIRECT_GRACE_MS", 4500, 500, 30000); }

// Added on top of the direct grace: with both defaults the activation deadline lies 4500 + 2000 =
// 6500 ms after the request. Zero is allowed here, unlike for the grace itself.
int64_t SessionMediaRoute::activateExtraWaitMs() {
    return envMs("QUORVIN_UDP_RELAY_ACTIVATE_EXTRA_WAIT_MS", 2000, 0, 30000);
}

std::optional<uint64_t> SessionMediaRoute::parseAllocationId(const json& message) {
    return quorvin::signaling::readAllocationId(message);
}

// Accepts exactly 32 hex digits in either case, two per byte with the high half first; anything
// else gives no token. "a7" becomes 10 << 4 | 7 = 167.
std::optional<std::array<uint8_t, 16>> SessionMediaRoute::decodeToken(const std::string& hex) {
    if (hex.size() != 32) return std::nullopt;
    const auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::array<uint8_t, 16> token{};
    for (size_t i = 0; i < token.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        // One bad digit rejects the whole token, so a partly filled array is not returned.
        if (hi < 0 || lo < 0) return std::nullopt;
        token[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return token;
}

// Fills `out` with family, port and address in network byte order. On false, `out` may already be
// partly written, so use it only after true. A host name goes through a blocking lookup; keep the
// call out of withSession.
bool SessionMediaRoute::resolveIpv4(const std::string& host, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (host.empty()) return false;
    // A dotted address is taken as it is, without asking the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type in the hints keeps getaddrinfo from listing the same address once for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    // The first result is used. The cast holds because the hints allow AF_INET results only, and
    // the address must be copied out before the list is freed.
    out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return out.sin_addr.s_addr != 0;
}

// ---- allocation ----------------------------------------------------------------------------

void SessionMediaRoute::requestRelayAllocation(const std::string& sessionId, const std::string& reason) {
    const UdpRelayMode mode = relayMode();
    if (mode == UdpRelayMode::Off) return;
    uint32_t epoch = 0;
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        // Epoch 0 stands for "not set": onRelayAllocation rejects it, so a session must have a
        // nonzero epoch before it asks.
        if (s->transportEpoch == 0) s->transportEpoch = 1;
        auto& r = s->relay;
        // An allocation already held for this epoch is kept. One held for an earlier epoch does
        // not stop the request: it is reset below and asked for anew.
        if ((r.allocated || r.allocationId != 0) && r.transportEpoch == s->transportEpoch) return;
        // The reset comes first, so that the epoch, mode and deadlines written next belong to the
        // new attempt.
        r.reset();
        r.transportEpoch = s->transportEpoch;
        r.forceMode = mode == UdpRelayMode::Force;
        r.autoMode = mode == UdpRelayMode::Auto;
        // In auto mode maybeRequestRelayActivation holds back until this time, to give the direct
        // route its chance. With the default, a request at 10000 ms sets 14500 here and 16500 as
        // the activation deadline.
        r.directGraceDeadlineMs = nowMs() + directGraceMs();
        r.activationDeadlineMs = r.directGraceDeadlineMs + activateExtraWaitMs();
        epoch = r.transportEpoch;
        found = true;
    });
    // Nothing is sent for an unknown session or one whose allocation still stands.
    if (!found) return;
    if (!hooks_.sendToServer(json{{"type", "relay-allocate"},
                                  {"targetViewerId", sessionId},
                                  {"sessionId", sessionId},
                                  {"transportEpoch", epoch},
                                  {"reason", reason}})) {
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY signaling allocate sid=%s epoch=%u reason=%s", sessionId.c_str(),
                epoch, reason.c_str());
}

// Handles the server's answer in three stages: check the fields, resolve the relay's address, then
// store everything under the session's lock-protected callback. Binding starts only after that
// callback has returned.
void SessionMediaRoute::onRelayAllocation(const json& message) {
    const std::string sid = messageSessionId(message, "targetViewerId");
    const bool ok = checked::flagOr(message, "ok", false);
    const std::string reason = checked::textOr(message, "reason", "");
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY allocation signaling sid=%s ok=%d reason=%s", sid.c_str(), ok ? 1 : 0,
                reason.c_str());
    if (sid.empty()) return;
    const auto id = parseAllocationId(message);
    // Both are needed: a positive answer without a readable allocation id counts as failed.
    if (!ok || !id) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY allocation failed sid=%s reason=%s detail=%s", sid.c_str(),
                    reason.c_str(), checked::textOr(message, "detail", "").c_str());
        return;
    }
    const uint32_t epoch = checked::numberOr<uint32_t>(message, "transportEpoch", 0);
    // Read as int so that the range check below sees the real value. Cast to uint16_t first, 70000
    // would pass as 4464.
    const int port = checked::numberOr<int>(message, "relayPort", 0);
    const std::string address = checked::textOr(message, "relayAddress", "");
    const std::string tokenHex = checked::textOr(message, "hostTokenHex", "");
    const auto token = decodeToken(tokenHex);
    sockaddr_in relayAddr{};
    // Missing fields arrive as 0 or empty and fail here. The address is resolved last, so a lookup
    // is made only when the other fields are good, and outside the session callback because it can
    // block.
    if (epoch == 0 || port < 1 || port > 65535 || address.empty() || !token ||
        !resolveIpv4(address, static_cast<uint16_t>(port), relayAddr)) {
        // The token itself is never logged, only its length.
        Logger::log(LogLevel::Basic, kTag,
                    "UDP-RELAY allocation ignored sid=%s alloc=%llu epoch=%u invalid-fields relay=%s:%d tokenLen=%zu",
                    sid.c_str(), static_cast<unsigned long long>(*id), epoch, address.c_str(), port, tokenHex.size());
        return;
    }
    std::string relayIp = dotted(relayAddr);
    // The dotted form is what the capture targets are aimed at later; the server's text stands in
    // if it cannot be produced.
    if (relayIp.empty()) relayIp = address;
    bool found = false;
    sessions_.withSession(sid, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        // The epoch may have moved on while the request was under way. An answer for epoch 3 is
        // dropped when the session is at 4, because its binding would belong to a route already
        // given up.
        if (epoch != s->transportEpoch) {
            Logger::log(LogLevel::Basic, kTag, "UDP-RELAY allocation stale sid=%s alloc=%llu epoch=%u current=%u",
                        sid.c_str(), static_cast<unsigned long long>(*id), epoch, s->transportEpoch);
            return;
        }
        auto& r = s->relay;
        r.allocated = true;
        r.allocationId = *id;
        r.relayHost = address;
        r.relayIp = relayIp;
        r.relayPort = static_cast<uint16_t>(port);
        r.hostToken = *token;
        r.relayAddr = relayAddr;
        // The mode flags come from requestRelayAllocation. If neither is set, no relay attempt was
        // armed for this session and no binding starts.
        if (!r.forceMode && !r.autoMode) {
            Logger::log(LogLevel::Basic, kTag, "UDP-RELAY allocation ignored sid=%s alloc=%llu reason=mode-not-armed",
                        sid.c_str(), static_cast<unsigned long long>(*id));
            return;
        }
        found = true;
    });
    if (!found) return;
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY allocation-ready sid=%s alloc=%llu epoch=%u relay=%s:%d", sid.c_str(),
                static_cast<unsigned long long>(*id), epoch, address.c_str(), port);
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY relay-resolved sid=%s alloc=%llu relayHost=%s relayIp=%s:%d",
                sid.c_str(), static_cast<unsigned long long>(*id), address.c_str(), relayIp.c_str(), port);
    // Called after withSession has returned, since it enters withSession itself.
    startRelayHostBind(sid);
}

// ---- the host's binding at the relay ---------------------------------------------------------

void SessionMediaRoute::startRelayHostBind(const std::string& sessionId) {
    uint64_t id = 0;
    uint32_t epoch = 0;
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        if (!s->relay.allocated || s->relay.hostBound) return;
        id = s->relay.allocationId;
        epoch = s->relay.transportEpoch;
        found = true;
    });
    if (!found) return;
    const std::string sid = sessionId;
    // The first attempt goes through the same timer hook as the later ones, with no delay, instead
    // of running inside the caller.
    hooks_.after(0, [this, sid, id, epoch] { relayBindAttempt(sid, id, epoch, 1); });
}

// One hello per attempt, 200 ms apart on the dispatch clock. While the direct route has
// precedence the socket is left to the hole punch, which hands relay datagrams over; after
// that each attempt reads what arrived itself.
void SessionMediaRoute::relayBindAttempt(const std::string& sessionId, uint64_t id, uint32_t epoch, int attempt) {
    std::array<uint8_t, 16> token{};
    sockaddr_in relayAddr{};
    int captureId = -1;
    bool direct = true;
    bool bound = false;
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        // A new allocation or epoch ends this loop quietly; the newer allocation runs its own.
        if (s->relay.allocationId != id || s->relay.transportEpoch != epoch) return;
        bound = s->relay.hostBound;
        token = s->relay.hostToken;
        relayAddr = s->relay.relayAddr;
        captureId = s->captureId;
        direct = !s->relay.forceMode;
        found = true;
    });
    if (!found) return;
    // Two ways out: the relay has acknowledged, or all hellos were sent in vain. Attempt 31 sends
    // nothing and serves only to end the loop.
    if (bound || attempt > kBindAttempts) {
        if (!bound) {
            Logger::log(LogLevel::Basic, kTag, "UDP-RELAY host-bind-timeout sid=%s alloc=%llu epoch=%u attempts=%d force=%d",
                        sessionId.c_str(), static_cast<unsigned long long>(id), epoch, kBindAttempts, direct ? 0 : 1);
        }
        // Also runs after an acknowledgement that has already asked for activation;
        // activationPending then stops a second request. After a timeout it does nothing while
        // hostBound is still false.
        maybeRequestRelayActivation(sessionId, direct ? "host-bind-loop-done" : "force-host-bound");
        return;
    }
    if (captureId < 0) return;
    // Looked up for each attempt, because the target's socket can be replaced between two hellos.
    // Without a capture or socket the loop ends, as no further attempt is scheduled.
    const int fd = CaptureGetUdpTargetSocket(captureId, sessionId);
    if (fd < 0) return;
    const auto hello = quorvin::serializeRelayControl(quorvin::makeRelayControlPacket(
        quorvin::RelayPacketType::Hello, quorvin::RelayRole::Host, epoch, id, token, 0));
    // Sent from the media socket, so the source address the relay sees is the one the media will
    // come from. The call does not wait; a hello that could not be sent is made up for by the next
    // attempt.
    const ssize_t sent = ::sendto(fd, hello.data(), hello.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&relayAddr), sizeof(relayAddr));
    // Taken before the logging below, which could change errno.
    const int err = sent == static_cast<ssize_t>(hello.size()) ? 0 : errno;
    Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY host-hello sid=%s alloc=%llu epoch=%u attempt=%d sent=%zd err=%d",
                sessionId.c_str(), static_cast<unsigned long long>(id), epoch, attempt, sent, err);
    const std::string sid = sessionId;
    hooks_.after(kHelloSpacingMs, [this, sid, id, epoch, attempt, captureId, fd] {
        bool readSocket = true;
        bool found = false;
        sessions_.withSession(sid, [&](ViewerSession& record) {
            ViewerSession* s = &record;
            const int64_t grace = s->relay.directGraceDeadlineMs;
            // The socket is read here in force mode, or once a set grace deadline has been
            // reached. With a deadline of 14500, 14499 leaves the socket to the hole punch and
            // 14500 reads it. A deadline of 0 means none was set and also leaves it alone.
            readSocket = s->relay.forceMode || !(grace == 0 || grace > nowMs());
            found = true;
        });
        if (!found) return;
        // The socket must still be this target's: a removed target's descriptor may be reused.
        if (readSocket && CaptureGetUdpTargetSocket(captureId, sid) == fd) {
            uint8_t buf[kRelayReadBytes];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                // With MSG_DONTWAIT an empty queue also returns a negative value, which is the
                // normal end of this drain.
                if (n < 0) break;
                // An empty datagram is skipped without ending the drain. Whatever is not relay
                // control is read and dropped, since the return value is ignored.
                if (n > 0) handleRelayControlPacket(sid, buf, static_cast<size_t>(n));
            }
        }
        // Runs after the drain, so an acknowledgement just read has already set hostBound and the
        // next call ends the loop without another hello.
        relayBindAttempt(sid, id, epoch, attempt + 1);
    });
}

// Returns whether the datagram was relay control, not whether it changed anything: stale packets,
// errors and viewer-role packets also give true. False tells the caller that the data is something
// else.
bool SessionMediaRoute::handleRelayControlPacket(const std::string& sessionId, const uint8_t* data, size_t length) {
    if (data == nullptr) return false;
    const auto packet = quorvin::parseRelayControl(std::span<const uint8_t>(data, length));
    if (!packet) return false;
    if (packet->role == static_cast<uint8_t>(quorvin::RelayRole::Viewer)) return true;
    const auto alloc = static_cast<unsigned long long>(packet->allocationId);
    // Must come before the token comparison below: in an echo request the token field holds a
    // nonce, which would not match the host token.
    if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Ack) &&
        packet->status == quorvin::kRelayStatusEcho) {
        echoRelayNonce(sessionId, *packet);
        return true;
    }
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        auto& r = s->relay;
        // Allocation, epoch and token must all match the stored ones, so a late packet from an
        // earlier allocation cannot mark the current one as bound.
        if (!r.allocated || r.allocationId != packet->allocationId || r.transportEpoch != packet->transportEpoch ||
            r.hostToken != packet->token) {
            Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY host-control stale sid=%s alloc=%llu epoch=%u type=%u",
                        sessionId.c_str(), alloc, packet->transportEpoch, packet->type);
            return;
        }
        // A relay error is only logged. The binding state stays as it is, and a running hello loop
        // goes on to its next attempt.
        if (packet->type == static_cast<uint8_t>(quorvin::RelayPacketType::Error)) {
            Logger::log(LogLevel::Basic, kTag, "UDP-RELAY host-error sid=%s alloc=%llu epoch=%u status=%u",
                        sessionId.c_str(), alloc, packet->transportEpoch, packet->status);
            return;
        }
        if (packet->type != static_cast<uint8_t>(quorvin::RelayPacketType::Ack)) return;
        r.hostBound = true;
        // Status 1 reports that the viewer is bound too. Another status does not clear the flag,
        // which onViewerBound may have set earlier.
        if (packet->status == 1) r.viewerBound = true;
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY host-ack sid=%s alloc=%llu epoch=%u status=%u viewerBound=%d",
                    sessionId.c_str(), alloc, packet->transportEpoch, packet->status, r.viewerBound ? 1 : 0);
        found = true;
    });
    if (!found) return true;
    // Either end may bind last, so this is tried here and in onViewerBound; whichever comes second
    // finds both flags set.
    maybeRequestRelayActivation(sessionId, "host-ack");
    return true;
}

// The token field of the relay's request holds the nonce; it binds nothing by itself, the
// relay's acknowledgement of the echo does.
void SessionMediaRoute::echoRelayNonce(const std::string& sessionId, const quorvin::RelayControlPacket& request) {
    const auto alloc = static_cast<unsigned long long>(request.allocationId);
    sockaddr_in relayAddr{};
    int captureId = -1;
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        const auto& r = s.relay;
        // The token is left out of this comparison because it carries the nonce; allocation and
        // epoch decide.
        if (!r.allocated || r.allocationId != request.allocationId || r.transportEpoch != request.transportEpoch) return;
        relayAddr = r.relayAddr;
        captureId = s.captureId;
        found = true;
    });
    if (!found) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY host-echo-request stale sid=%s alloc=%llu epoch=%u",
                    sessionId.c_str(), alloc, request.transportEpoch);
        return;
    }
    const int fd = captureId < 0 ? -1 : CaptureGetUdpTargetSocket(captureId, sessionId);
    if (fd < 0) return;
    // The nonce goes back unchanged in the token field, and the echo status sets this packet apart
    // from an ordinary hello.
    const auto echo = quorvin::serializeRelayControl(
        quorvin::makeRelayControlPacket(quorvin::RelayPacketType::Hello, quorvin::RelayRole::Host, request.transportEpoch,
                                        request.allocationId, request.token, quorvin::kRelayStatusEcho));
    const ssize_t sent = ::sendto(fd, echo.data(), echo.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&relayAddr), sizeof(relayAddr));
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY host-echo sid=%s alloc=%llu epoch=%u sent=%zd err=%d",
                sessionId.c_str(), alloc, request.transportEpoch, sent,
                sent == static_cast<ssize_t>(echo.size()) ? 0 : errno);
}

// ---- viewer binding and activation -------------------------------------------------------------

void SessionMediaRoute::onViewerBound(const json& message) {
    const std::string sid = messageSessionId(message, "fromViewerId");
    const auto id = parseAllocationId(message);
    if (sid.empty() || !id) return;
    const uint32_t epoch = checked::numberOr<uint32_t>(message, "transportEpoch", 0);
    bool refresh = false;
    bool found = false;
    sessions_.withSession(sid, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        auto& r = s->relay;
        if (*id != r.allocationId || epoch != r.transportEpoch) {
            Logger::log(LogLevel::Basic, kTag,
                        "UDP-RELAY viewer-bound stale sid=%s alloc=%llu epoch=%u currentAlloc=%llu currentEpoch=%u",
                        sid.c_str(), static_cast<unsigned long long>(*id), epoch,
                        static_cast<unsigned long long>(r.allocationId), r.transportEpoch);
            return;
        }
        r.viewerBound = true;
        const int64_t now = nowMs();
        // The first rebind refreshes at once, later ones at most every 750 ms. After a refresh at
        // 1000 ms, a message at 1500 does nothing and one at 1750 refreshes again.
        if (r.activated && (r.lastViewerRebindRefreshMs == 0 || now - r.lastViewerRebindRefreshMs >= kViewerRebindRefreshMs)) {
            r.lastViewerRebindRefreshMs = now;
            refresh = true;
        }
        found = true;
    });
    if (!found) return;
    const auto alloc = static_cast<unsigned long long>(*id);
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer-bound sid=%s alloc=%llu epoch=%u", sid.c_str(), alloc, epoch);
    if (!refresh) {
        // For a rebind that came too soon this has no effect either, because the route is already
        // activated.
        maybeRequestRelayActivation(sid, "viewer-bound");
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer-rebind-refresh sid=%s alloc=%llu epoch=%u reason=viewer-bound",
                sid.c_str(), alloc, epoch);
    // Aims the capture targets again and asks for new keyframes, without another activation
    // request to the server.
    if (!activateRelayRouteNow(sid, "viewer-rebind")) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY viewer-rebind-refresh failed sid=%s alloc=%llu epoch=%u",
                    sid.c_str(), alloc, epoch);
    }
}

// The common gate for all activation triggers. It may be called at any time and as often as
// wanted: it returns false until both ends are bound and nothing is pending or active. True means
// that the request went out, not that the route is in use.
bool SessionMediaRoute::maybeRequestRelayActivation(const std::string& sessionId, const std::string& reason) {
    uint64_t id = 0;
    uint32_t epoch = 0;
    bool found = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        auto& r = s->relay;
        if (!r.allocated || !r.hostBound || !r.viewerBound || r.activationPending || r.activated) return;
        if (!r.forceMode) {
            if (s->udpRouteApplied) return;  // a direct route carries the media
            // In auto mode the relay waits out the direct grace. rfind with position 0 tests the
            // prefix: "host-ack" waits until the deadline, while a reason starting with "direct-"
            // passes at once.
            if (r.autoMode && reason.rfind("direct-", 0) != 0 && nowMs() < r.directGraceDeadlineMs) return;
        }
        // Set in the same callback as the checks above, so two triggers arriving together cannot
        // both send a request.
        r.activationPending = true;
        id = r.allocationId;
        epoch = r.transportEpoch;
        found = true;
    });
    if (!found) return false;
    // The allocation id travels as text, which keeps all 64 bits; JSON readers that hold numbers
    // as doubles lose exactness above 2^53.
    if (!hooks_.sendToServer(json{{"type", "udp-relay-activate"},
                                  {"allocationId", std::to_string(id)},
                                  {"transportEpoch", epoch},
                                  {"reason", reason}})) {
        return false;
    }
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY signaling activate sid=%s alloc=%llu epoch=%u reason=%s",
                sessionId.c_str(), static_cast<unsigned long long>(id), epoch, reason.c_str());
    return true;
}

void SessionMediaRoute::onActivateResult(const json& message) {
    const std::string sid = messageSessionId(message, "targetViewerId");
    if (sid.empty()) return;
    const bool ok = checked::flagOr(message, "ok", false);
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY activate-result signaling sid=%s ok=%d reason=%s", sid.c_str(),
                ok ? 1 : 0, checked::textOr(message, "reason", "").c_str());
    if (ok) {
        activateRelayRouteNow(sid, "activate-result");
        return;
    }
    // A refusal without a readable id becomes 0 and so does not match a session holding a nonzero
    // allocation id.
    const uint64_t id = parseAllocationId(message).value_or(0);
    // Refused: a later trigger may ask again.
    sessions_.withSession(sid, [&](ViewerSession& s) {
        // A late refusal of an earlier allocation must not release the request pending for the
        // current one.
        if (s.relay.allocationId == id) s.relay.activationPending = false;
    });
}

// Works in up to two passes. While the media key does not belong to this allocation, it sends the
// viewer a key and returns true with the route unchanged. Once the key is confirmed, onMediaKeyAck
// calls again, and that pass switches the captures. True therefore means progress, not necessarily
// an active relay.
bool SessionMediaRoute::activateRelayRouteNow(const std::string& sessionId, const std::string& reason) {
    struct Secondary {
        int captureId;
        std::string targetName;
    };
    std::string host;
    uint16_t port = 0;
    int captureId = -1;
    int displayIndex = 0;
    uint32_t epoch = 0;
    std::string relayHost;
    std::vector<Secondary> secondaries;
    std::shared_ptr<quorvin::SealingKey> sealing;
    bool found = false;
    bool keying = false;
    sessions_.withSession(sessionId, [&](ViewerSession& record) {
        ViewerSession* s = &record;
        auto& r = s->relay;
        // Checked here as well, because the server's activate result and the key replies lead here
        // without passing the gate in maybeRequestRelayActivation.
        if (!r.allocated || !r.hostBound || !r.viewerBound || s->captureId < 0) return;
        (void)s->mediaKeyLocked();  // settles the current epoch's key first
        if (s->mediaKeyAllocation != r.allocationId) {
            // The relay route's own key, confirmed before anything is sealed under it. A
            // second trigger while the viewer has not answered sends the same key again.
            if (!s->relayKeyPending || s->relayKeyPendingAllocation != r.allocationId) {
                // Drawn only when no key is pending for this allocation. Drawing one on each
                // trigger would make the viewer's answer to the previous key refer to a key no
                // longer held.
                s->drawRelayKeyLocked(r.allocationId);
            }
            s->sendControlMessage(json{{"type", "media-key"},
                                {"transportEpoch", s->relayKeyPending->epoch},
                                {"allocationId", std::to_string(r.allocationId)},
                                {"mediaKey", quorvin::mediaKeyText(*s->relayKeyPending)}});
            epoch = r.transportEpoch;
            keying = true;
            return;
        }
        // The resolved address is preferred, so media goes to the same address the hellos were
        // sent to, without another lookup.
        host = r.relayIp.empty() ? r.relayHost : r.relayIp;
        port = r.relayPort;
        relayHost = r.relayHost;
        epoch = r.transportEpoch;
        captureId = s->captureId;
        displayIndex = std::max(0, s->displayIndex);
        // Copied, so that the capture calls below can run after the session callback has returned.
        for (const auto& sc : s->secondaryCaptures) secondaries.push_back({sc.captureId, sc.targetName});
        // The sealing key is taken in the same callback that records the route, so key and address
        // belong to the same state of the session.
        sealing = s->mediaSealingLocked();
        s->udpTargetHost = host;
        s->udpTargetPort = port;
        s->routeClass = quorvin::host::kRouteConfirmedWan;
        s->udpRouteApplied = true;
        r.activated = true;
        s->congestion.setPathFamily(quorvin::PathFamily::Wan);
        found = true;
    });
    // Waiting for the viewer's answer: media stays on its present route and no capture target is
    // touched.
    if (keying) {
        Logger::log(LogLevel::Basic, kTag, "UDP-RELAY route-key sent sid=%s epoch=%u reason=%s", sessionId.c_str(),
                    epoch, reason.c_str());
        return true;
    }
    if (!found) return false;
    // The relay forwards sealed datagrams as they are: keyed before aimed, as on a direct route.
    CaptureSetUdpTargetSealing(captureId, sessionId, sealing);
    CaptureSetUdpTargetAddr(captureId, sessionId, host, port);
    // The viewer needs a picture that does not depend on frames lost during the switch.
    CaptureRequestTargetKeyframe(captureId, sessionId, "udp-relay");
    // Each secondary capture gets the same key, host and port under its own capture id and target
    // name, and in the same order: key, address, keyframe.
    for (const auto& sc : secondaries) {
        CaptureSetUdpTargetSealing(sc.captureId, sc.targetName, sealing);
        CaptureSetUdpTargetAddr(sc.captureId, sc.targetName, host, port);
        CaptureRequestTargetKeyframe(sc.captureId, sc.targetName, "udp-relay");
    }
    Logger::log(LogLevel::Basic, kTag,
                "UDP-RELAY route-active sid=%s epoch=%u target=%s:%u relayHost=%s display=%d reason=%s",
                sessionId.c_str(), epoch, host.c_str(), static_cast<unsigned>(port), relayHost.c_str(), displayIndex,
                reason.c_str());
    announceRoute(sessionId, "Relay");
    return true;
}

// Takes both answers to a media-key message. A confirmation adopts the pending key and runs the
// second pass of activateRelayRouteNow; a refusal goes to onMediaKeyRefused.
void SessionMediaRoute::onMediaKeyAck(const std::string& sessionId, const json& message) {
    // The range lets the later cast to uint32_t keep the value: 4294967297 would otherwise turn
    // into 1 and could match a current epoch.
    const auto epoch = checked::numberIn<int64_t>(message, "transportEpoch", 0, UINT32_MAX);
    const auto id = parseAllocationId(message);
    if (checked::textOr(message, "type", "") == "media-key-refused") {
        onMediaKeyRefused(sessionId, epoch, id);
        return;
    }
    bool adopted = false;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Only the key of the current epoch and allocation, the one this host sent: an ack of
        // anything else (an older allocation, a rebuilt route) switches nothing.
        if (!epoch || !id || static_cast<uint32_t>(*epoch) != s.transportEpoch || *id != s.relay.allocationId) return;
        adopted = s.adoptRelayKeyLocked(*id);
    });
    // A repeated or outdated answer ends here, so it does not switch the route again.
    if (!adopted) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY route-key ack stale sid=%s", sessionId.c_str());
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY route-key confirmed sid=%s alloc=%llu", sessionId.c_str(),
                static_cast<unsigned long long>(*id));
    // Called outside withSession, which it enters itself. It checks the binding again, as that may
    // have changed while the viewer was answering.
    activateRelayRouteNow(sessionId, "route-key");
}

void SessionMediaRoute::onMediaKeyRefused(const std::string& sessionId, std::optional<int64_t> epoch,
                                          std::optional<uint64_t> id) {
    // Zero means that no waiting key was dropped; otherwise this is the count of refusals so far,
    // which limits the retries below.
    int refusals = 0;
    sessions_.withSession(sessionId, [&](ViewerSession& s) {
        // Only the key of the current epoch and allocation that still waits: a refusal of
        // anything else (an older allocation, a key adopted meanwhile) changes nothing.
        if (!epoch || !id || static_cast<uint32_t>(*epoch) != s.transportEpoch || *id != s.relay.allocationId) return;
        refusals = s.dropRefusedRelayKeyLocked(*id);
    });
    if (refusals == 0) {
        Logger::log(LogLevel::Verbose, kTag, "UDP-RELAY route-key refusal stale sid=%s", sessionId.c_str());
        return;
    }
    // The media stays on the route and key it has. A fresh key may be taken where the last was
    // not (one the viewer could not make a cipher for); a viewer that refuses every one is not
    // asked without end.
    if (refusals > kMaxRelayKeyRefusals) {
        Logger::log(LogLevel::Basic, kTag,
                    "UDP-RELAY route-key refused sid=%s alloc=%llu: the media stays on the route it has",
                    sessionId.c_str(), static_cast<unsigned long long>(*id));
        return;
    }
    Logger::log(LogLevel::Basic, kTag, "UDP-RELAY route-key refused sid=%s alloc=%llu: a fresh key goes out",
                sessionId.c_str(), static_cast<unsigned long long>(*id));
    // Back to the first pass: the refused key is no longer pending, so a new one is drawn and sent
    // for the same allocation.
    activateRelayRouteNow(sessionId, "route-key-refused");
}
