// The signaling server's message handling. Identifiers: a session id is the bearer token that
// resumes a session, so it is long, random and told only to its own client; the request id
// names a viewer towards the host (and is the host's session id for that viewer).
#include "server/signaling_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/checked_json.h"
#include "server/message_parser.h"
#include "server/server_log.h"
#include "server/source_key.h"

namespace quorvin::server {

namespace {

// A session id is 128 random bits; request ids 64 (they only ever name a viewer to its host).
constexpr size_t kSessionIdBytes = 16;
constexpr size_t kRequestIdBytes = 8;
// Messages kept for a detached session until it resumes (oldest dropped first).
constexpr size_t kOutboxMaxMessages = 64;
constexpr size_t kOutboxMaxBytes = 2u << 20;
// Expired session ids are remembered this long to answer "session-expired" rather than
// "session-not-found"; the table is bounded as well.
constexpr int64_t kTombstoneMs = 3'600'000;
constexpr size_t kMaxTombstones = 10'000;
constexpr size_t kMaxPresenceCodes = 1000;
constexpr size_t kMaxIdLen = 256;
constexpr size_t kMaxNameLen = 1024;

bool isDeviceCode(const std::string& s) {
    if (s.size() != 9) return false;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
    }
    return true;
}

bool equalHashes(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string serialize(const nlohmann::json& m) { return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Member `key` of a state-file object when it has the JSON type `type`, else an empty value of
// that type: a list of the wrong type restores nothing instead of failing the whole file.
nlohmann::json memberOfType(const nlohmann::json& object, const char* key, nlohmann::json::value_t type) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end() && it->type() == type) return *it;
    }
    return nlohmann::json(type);
}

}  // namespace

SignalingHub::SignalingHub(HubOptions options, SendFn send, CloseFn close, DeferFn defer)
    : options_(std::move(options)),
      send_(std::move(send)),
      close_(std::move(close)),
      defer_(std::move(defer)),
      registerBuckets_(options_.registerBurst, options_.registerRefillMs),
      joinRoomBuckets_(options_.joinBurstPerRoom, options_.joinRefillPerRoomMs),
      joinSourceBuckets_(options_.joinBurstPerSource, options_.joinRefillPerSourceMs),
      candidateBuckets_(options_.candidateBurst, options_.candidateRefillMs) {
    if (!options_.statePath.empty() && defer_) {
        // The writer reports from its own thread; the report is handled on the hub's.
        writer_ = std::make_unique<StateWriter>(options_.statePath, [this](uint64_t generation) {
            defer_(0, [this, generation] { stateWritten(generation); });
        });
    }
}

SignalingHub::~SignalingHub() {
    if (writer_ && dirty_) writer_->submit(snapshot());
    writer_.reset();  // writes what is waiting before the members it reports through go
}

// ---- connections ----

void SignalingHub::onConnect(ConnId conn, const std::string& remoteIp) {
    Connection& c = conns_[conn];
    c.ip = remoteIp;
    c.source = sourceKey(remoteIp);
}

void SignalingHub::onMessage(ConnId conn, const std::string& text, int64_t nowMs) {
    now_ = nowMs;
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    ParsedMessage p = parseClientMessage(text);
    if (!p.ok) {
        serverLog("conn %llu: refused message (%s, %zu bytes)", static_cast<unsigned long long>(conn),
                  p.errorReason.c_str(), text.size());
        replyError(conn, p.errorMessage, p.errorReason);
        finish();
        return;
    }
    try {
        handle(conn, it->second, p.type, p.body, nowMs);
    } catch (const BadField& f) {
        replyError(conn, "Invalid field: " + f.key, "invalid-message");
    } catch (const std::exception& e) {
        serverLog("conn %llu: %s failed: %s", static_cast<unsigned long long>(conn), p.type.c_str(), e.what());
        replyError(conn, "Internal error", "internal-error");
    }
    finish();
}

void SignalingHub::onDisconnect(ConnId conn, int64_t nowMs) {
    now_ = nowMs;
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    const std::string sid = it->second.sessionId;
    conns_.erase(it);
    auto s = sessions_.find(sid);
    if (s == sessions_.end() || s->second.conn != conn) return;
    Session& session = s->second;
    session.conn = 0;
    session.detachedAtMs = nowMs;
    // A detached session keeps only what its resumption needs: no avatars.
    std::string().swap(session.viewerAvatar);
    if (session.role == Role::Host) {
        auto room = rooms_.find(session.code);
        if (room != rooms_.end() && room->second.hostSessionId == sid) std::string().swap(room->second.hostAvatar);
    } else if (!session.everApproved) {
        markUnapprovedDetached(session);
    }
    if (options_.sessionTtlMs <= 0) endSession(sid, "session-expired");
    finish();
}

void SignalingHub::sweep(int64_t nowMs) {
    now_ = nowMs;
    std::vector<std::string> expired;
    for (const auto& [id, s] : sessions_) {
        if (s.conn == 0 && nowMs - s.detachedAtMs >= options_.sessionTtlMs) expired.push_back(id);
    }
    // A viewer that never got in and left holds nothing worth keeping for long.
    for (const auto& [at, id] : unapprovedDetached_) {
        if (nowMs - at < options_.unapprovedTtlMs) break;
        expired.push_back(id);
    }
    for (const auto& id : expired) endSession(id, "session-expired");
    for (auto it = tombstones_.begin(); it != tombstones_.end();) {
        it = nowMs - it->second >= kTombstoneMs ? tombstones_.erase(it) : std::next(it);
    }
    for (auto it = lockPasses_.begin(); it != lockPasses_.end();) {
        it = nowMs - it->second >= PasswordAttemptLimiter::kPerSource.windowMs ? lockPasses_.erase(it) : std::next(it);
    }
    for (auto it = roomPasses_.begin(); it != roomPasses_.end();) {
        it = nowMs - it->second.since >= PasswordAttemptLimiter::kPerSource.windowMs ? roomPasses_.erase(it) : std::next(it);
    }
    expireUnusedCodes(nowMs);
    limiter_.prune(nowMs);
    roomLimiter_.prune(nowMs);
    finish();
}

// ---- dispatch ----

void SignalingHub::handle(ConnId conn, Connection& c, const std::string& type, const json& body, int64_t nowMs) {
    if (type == "register-device") return onRegisterDevice(conn, c, body);
    if (type == "create-room") return onCreateRoom(conn, c, body);
    if (type == "join-room") return onJoinRoom(conn, c, body);
    if (type == "password-attempt") return onPasswordAttempt(conn, c, body, nowMs);
    if (type == "reconnect") return onReconnect(conn, c, body);
    if (type == "leave-room") return onLeaveRoom(conn, c, body);
    if (type == "query-presence") return onQueryPresence(conn, body);
    if (type == "approve-connection" || type == "reject-connection" || type == "update-password" ||
        type == "update-language" || type == "update-host-info" || type == "offer" || type == "disconnect-viewer") {
        return onHostMessage(conn, c, type, body);
    }
    if (type == "answer") return onViewerMessage(conn, c, type, body);
    if (type == "ice-candidate") {
        Session* s = sessionOf(c);
        if (s && s->role == Role::Host) return onHostMessage(conn, c, type, body);
        return onViewerMessage(conn, c, type, body);
    }
    if (type == "viewer-transport-route") return;  // a route announcement; nothing to do without a relay
    if (type == "relay-allocate" || type == "udp-relay-activate" || type == "udp-relay-bound" ||
        type == "udp-relay-release") {
        if (!options_.relay) return replyError(conn, "Relay not available", "relay-unavailable");
        return onRelayMessage(conn, c, type, body);
    }
    replyError(conn, "Unknown message type", "unknown-type");
}

// ---- registration and rooms ----

std::string SignalingHub::codeFor(const std::string& deviceId) {
    auto it = deviceCodes_.find(deviceId);
    if (it != deviceCodes_.end()) return it->second;
    if (deviceCodes_.size() >= options_.maxDevices) return {};
    unusedDevices_[deviceId] = now_;
    unusedOrder_.emplace_back(now_, deviceId);
    std::string code;
    do {
        uint32_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) throw std::runtime_error("no randomness");
        code = std::to_string(100'000'000u + v % 900'000'000u);
    } while (codeOwners_.count(code));
    deviceCodes_[deviceId] = code;
    codeOwners_[code] = deviceId;
    dirty_ = true;
    durable_ = true;
    return code;
}

void SignalingHub::onRegisterDevice(ConnId conn, Connection& c, const json& body) {
    const std::string deviceId = requiredText(body, "deviceId", kMaxIdLen);
    textField(body, "deviceName", {}, kMaxNameLen);
    // A device that has its code already gets it again for free (every start re-registers);
    // only new codes are bounded, per connection and per address, so one party cannot take
    // the whole code space.
    if (!deviceCodes_.count(deviceId)) {
        if (!c.deviceIds.count(deviceId) && c.deviceIds.size() >= options_.devicesPerConnection) {
            return replyError(conn, "Too many devices on this connection", "rate-limited");
        }
        if (!registerBuckets_.take(c.source, now_)) {
            serverLog("conn %llu: registration refused (rate limit)", static_cast<unsigned long long>(conn));
            return reply(conn, {{"type", "error"},
                                {"message", "Too many new devices from this address"},
                                {"reason", "rate-limited"},
                                {"retryAfterMs", registerBuckets_.retryAfterMs(c.source, now_)}});
        }
    }
    std::string code = codeFor(deviceId);
    if (code.empty()) return replyError(conn, "Server is full", "server-full");
    c.deviceIds.insert(deviceId);
    c.deviceId = deviceId;
    c.deviceCode = std::move(code);
    serverLog("conn %llu: device registered, code %s", static_cast<unsigned long long>(conn), c.deviceCode.c_str());
    reply(conn, {{"type", "device-registered"}, {"code", c.deviceCode}});
}

void SignalingHub::onCreateRoom(ConnId conn, Connection& c, const json& body) {
    if (c.deviceCode.empty()) return replyError(conn, "Register the device first", "not-registered");
    const std::string code = textField(body, "code", c.deviceCode, 16);
    // Only the device the code was given to may open its room.
    if (code != c.deviceCode) return replyError(conn, "Code does not belong to this device", "code-mismatch");
    Session* existing = sessionOf(c);
    if (existing && existing->role == Role::Viewer) return replyError(conn, "Connection is a viewer", "invalid-role");

    auto roomIt = rooms_.find(code);
    const bool sameHost = existing && roomIt != rooms_.end() && roomIt->second.hostSessionId == existing->id;
    // A new session, unless it replaces this connection's or the room's old one.
    if (!sameHost && !existing && roomIt == rooms_.end()) {
        if (rooms_.size() >= options_.maxRooms) return replyError(conn, "Server is full", "server-full");
        if (!admitSession(conn, c.source)) return;
    }

    Room fresh;
    fresh.code = code;
    fresh.passwordHash = textField(body, "passwordHash", {}, kMaxNameLen);
    fresh.language = textField(body, "language", {}, 64);
    fresh.hostName = textField(body, "hostName", {}, kMaxNameLen);
    fresh.hostAvatar = textField(body, "hostAvatar");

    if (sameHost) {
        // The same host again (every "device-registered" repeats "create-room"): refresh it.
        Room& r = roomIt->second;
        r.passwordHash = fresh.passwordHash;
        r.language = fresh.language;
        r.hostName = fresh.hostName;
        r.hostAvatar = fresh.hostAvatar;
    } else {
        if (roomIt != rooms_.end()) {
            // A new process of the same device takes its room over; the old one's session ends.
            const std::string oldHost = roomIt->second.hostSessionId;
            closeRoom(code);
            auto old = sessions_.find(oldHost);
            if (old != sessions_.end()) {
                if (old->second.conn != 0) reply(old->second.conn, {{"type", "session-expired"}});
                endSession(oldHost, "room-closed");
            }
        }
        if (existing) endSession(existing->id, "room-closed");
        Session s;
        s.id = newId(kSessionIdBytes);
        s.role = Role::Host;
        s.code = code;
        s.conn = conn;
        s.ip = c.ip;
        s.source = c.source;
        const std::string id = s.id;
        c.sessionId = id;
        fresh.hostSessionId = id;
        addSession(std::move(s));
        rooms_[code] = std::move(fresh);
        durable_ = true;
    }
    // The code is in use now: it stays however long the device is away.
    if (unusedDevices_.erase(c.deviceId)) dirty_ = true;
    dirty_ = true;
    serverLog("conn %llu: room %s ready", static_cast<unsigned long long>(conn), code.c_str());
    reply(conn, {{"type", "room-created"}, {"sessionId", c.sessionId}, {"code", code}});
}

void SignalingHub::onQueryPresence(ConnId conn, const json& body) {
    auto it = body.find("codes");
    if (it == body.end() || !it->is_array() || it->size() > kMaxPresenceCodes) throw BadField{"codes"};
    json presence = json::object();
    for (const auto& code : *it) {
        if (!code.is_string()) throw BadField{"codes"};
        const std::string& text = code.get_ref<const std::string&>();
        if (text.size() > 64) throw BadField{"codes"};
        auto room = rooms_.find(text);
        presence[text] = room != rooms_.end() && hostOnline(room->second);
    }
    reply(conn, {{"type", "presence-result"}, {"presence", std::move(presence)}});
}

// ---- viewers joining ----

void SignalingHub::onJoinRoom(ConnId conn, Connection& c, const json& body) {
    const std::string code = textField(body, "code", {}, 64);
    const std::string viewerName = textField(body, "viewerName", {}, kMaxNameLen);
    const bool skipApproval = boolField(body, "skipApproval");
    const std::string requestId = textField(body, "requestId", {}, kMaxIdLen);
    std::string viewerAvatar = textField(body, "viewerAvatar");
    const std::string viewerCode = textField(body, "viewerCode", {}, 64);
    // A picture too large to be worth the host's queue is left out; the request still goes.
    if (viewerAvatar.size() > options_.maxAvatarBytes) std::string().swap(viewerAvatar);

    auto roomIt = isDeviceCode(code) ? rooms_.find(code) : rooms_.end();
    if (roomIt == rooms_.end()) return replyError(conn, "Room not found", "room-not-found");
    Room& room = roomIt->second;
    if (!hostOnline(room)) return replyError(conn, "Host is offline", "host-offline");

    Session* viewer = sessionOf(c);
    if (viewer && viewer->role == Role::Host) return replyError(conn, "Connection is a host", "invalid-role");

    if (skipApproval) {
        // The re-join after approval: only the viewer the request belongs to, once approved.
        if (!viewer || requestId.empty() || viewer->requestId != requestId || viewer->code != code ||
            (viewer->stage != Stage::Approved && viewer->stage != Stage::Joined)) {
            return replyError(conn, "Connection not approved", "not-approved");
        }
        viewer->stage = Stage::Joined;
        reply(conn, {{"type", "room-joined"}, {"sessionId", viewer->id}});
        toHost(room, {{"type", "peer-joined"}, {"requestId", requestId}});
        dirty_ = true;
        return;
    }

    if (viewer && !viewer->requestId.empty()) dropRequest(*viewer, true);
    // A request in a room with a password waits unshown until its password was right: it
    // counts against a bound of its own, so waiting without ever trying does not fill the room.
    const bool unshown = !room.passwordHash.empty();
    if (waitingIn(room, !unshown) >= (unshown ? options_.maxUnshownRequestsPerRoom : options_.maxRequestsPerRoom)) {
        return replyError(conn, "Too many waiting requests", "rate-limited");
    }
    if (pendingFrom(c.source) >= options_.maxPendingPerSource) {
        return replyError(conn, "Too many waiting requests from this address", "rate-limited");
    }
    // Joining and leaving in a loop must not bury the host in requests: each address, and each
    // room over all addresses, gets a burst and then a steady trickle.
    if (joinSourceBuckets_.retryAfterMs(c.source, now_) > 0 || !joinRoomBuckets_.take(code, now_) ||
        !joinSourceBuckets_.take(c.source, now_)) {
        const int64_t wait =
            std::max(joinSourceBuckets_.retryAfterMs(c.source, now_), joinRoomBuckets_.retryAfterMs(code, now_));
        return reply(conn, {{"type", "error"},
                            {"message", "Too many join requests"},
                            {"reason", "rate-limited"},
                            {"retryAfterMs", wait}});
    }
    // A host that does not read is not sent more requests: refused here, the request waits
    // with the viewer (it retries) instead of in a queue that would end the host's connection.
    if (backlogOf(room) > options_.hostBacklogMaxBytes) {
        serverLog("conn %llu: join request for room %s refused (host not reading)", static_cast<unsigned long long>(conn),
                  code.c_str());
        return replyError(conn, "The host is busy", "rate-limited");
    }
    if (!viewer) {
        if (!admitSession(conn, c.source)) return;
        Session s;
        s.id = newId(kSessionIdBytes);
        s.role = Role::Viewer;
        s.conn = conn;
        s.ip = c.ip;
        s.source = c.source;
        const std::string id = s.id;
        c.sessionId = id;
        addSession(std::move(s));
        viewer = &sessions_[id];
        durable_ = true;
    }
    viewer->code = code;
    viewer->requestId = newId(kRequestIdBytes);
    viewer->stage = Stage::Pending;
    viewer->viewerName = viewerName;
    viewer->viewerAvatar = viewerAvatar;
    viewer->viewerCode = viewerCode;
    viewer->announced = false;
    room.requests[viewer->requestId] = viewer->id;
    dirty_ = true;

    serverLog("conn %llu: join request %s for room %s", static_cast<unsigned long long>(conn),
              viewer->requestId.c_str(), code.c_str());
    reply(conn, {{"type", "room-joined"}, {"sessionId", viewer->id}});
    if (!room.passwordHash.empty()) {
        reply(conn, {{"type", "password-required"}});
    } else {
        json waiting = {{"type", "waiting-approval"}};
        if (!room.hostName.empty()) waiting["hostName"] = room.hostName;
        if (!room.hostAvatar.empty()) waiting["hostAvatar"] = room.hostAvatar;
        reply(conn, waiting);
    }
    // In a room with a password the host hears of the request only once the password was
    // right: anyone may know a device code, and guessing must not raise dialogs on the host.
    if (room.passwordHash.empty()) announce(room, *viewer, c.ip);
}

void SignalingHub::announce(Room& room, Session& viewer, const std::string& ip) {
    if (viewer.announced) return;
    viewer.announced = true;
    // Behind a backlog the host gets the request without the picture: the decision matters,
    // the picture does not.
    const bool withAvatar = backlogOf(room) <= options_.hostBacklogNoAvatarBytes;
    toHost(room, {{"type", "connection-request"},
                  {"requestId", viewer.requestId},
                  {"viewerName", viewer.viewerName},
                  {"viewerCode", viewer.viewerCode},
                  {"deviceCode", viewer.viewerCode},
                  {"viewerAvatar", withAvatar ? viewer.viewerAvatar : std::string()},
                  {"viewerIp", ip}});
    std::string().swap(viewer.viewerAvatar);  // the host has it now
    dirty_ = true;
}

void SignalingHub::onPasswordAttempt(ConnId conn, Connection& c, const json& body, int64_t nowMs) {
    const std::string hash = textField(body, "passwordHash", {}, kMaxNameLen);
    Session* viewer = sessionOf(c);
    if (!viewer || viewer->role != Role::Viewer || viewer->stage != Stage::Pending) {
        return replyError(conn, "No request is waiting", "no-pending-request");
    }
    auto roomIt = rooms_.find(viewer->code);
    if (roomIt == rooms_.end()) return replyError(conn, "Room not found", "room-not-found");
    Room& room = roomIt->second;
    if (room.passwordHash.empty()) return replyError(conn, "The host has no password", "password-not-required");

    const std::string key = room.code + "|" + c.source;
    auto verdict = limiter_.check(key, nowMs);
    const auto roomVerdict = roomLimiter_.check(room.code, nowMs);
    // The room's own lock-out slows guessers spread over many addresses, but must not lock the
    // owner out for as long as someone keeps guessing: each address still gets one attempt
    // through it per window (its own bound applies as before).
    // The room's budget still holds for those: at most as many such attempts per window as
    // the room allows failures before its lock-out starts.
    const bool throughLock = verdict.allowed && !roomVerdict.allowed && passThroughLock(room.code, key, nowMs);
    if (!roomVerdict.allowed && !throughLock && roomVerdict.retryAfterMs > verdict.retryAfterMs) verdict = roomVerdict;
    if (!verdict.allowed) {
        serverLog("conn %llu: password attempt for room %s refused (rate limit)", static_cast<unsigned long long>(conn),
                  room.code.c_str());
        json err = {{"type", "error"},
                    {"message", "Too many password attempts"},
                    {"reason", "rate-limited"},
                    {"retryAfterMs", verdict.retryAfterMs}};
        return reply(conn, err);
    }
    if (!equalHashes(hash, room.passwordHash)) {
        limiter_.recordFailure(key, nowMs);
        roomLimiter_.recordFailure(room.code, nowMs);
        return reply(conn, {{"type", "password-rejected"}});
    }
    // The right password restarts both counts: the escalation of the room's lock-outs is there
    // for guessers, not for the users who come after them.
    limiter_.recordSuccess(key);
    roomLimiter_.recordSuccess(room.code);
    lockPasses_.erase(key);
    approve(*viewer);
    // Let in by the password, the viewer never saw "waiting-approval": the host's name and
    // picture come with the approval instead, to the viewer who knew the password only.
    json approved = {{"type", "connection-approved"}, {"requestId", viewer->requestId}};
    if (!room.hostName.empty()) approved["hostName"] = room.hostName;
    if (!room.hostAvatar.empty()) approved["hostAvatar"] = room.hostAvatar;
    reply(conn, approved);
    announce(room, *viewer, c.ip);
    toHost(room, {{"type", "pending-resolved"}, {"requestId", viewer->requestId}});
}

bool SignalingHub::passThroughLock(const std::string& roomCode, const std::string& key, int64_t nowMs) {
    const int64_t window = PasswordAttemptLimiter::kPerSource.windowMs;
    auto pass = lockPasses_.find(key);
    if (pass != lockPasses_.end() && nowMs - pass->second < window) return false;
    RoomPasses& passes = roomPasses_[roomCode];
    if (nowMs - passes.since >= window) passes = {nowMs, 0, 0};
    const int reserved = std::clamp(options_.lockPassesReserved, 0, PasswordAttemptLimiter::kPerRoom.freeFailures);
    // An address that failed in this room (a guesser) takes only from the open share; one
    // that did not (an owner, a user who typed it right the first time) may use the kept one.
    if (passes.used < PasswordAttemptLimiter::kPerRoom.freeFailures - reserved) {
        ++passes.used;
    } else if (!limiter_.hasFailed(key) && passes.usedReserved < reserved) {
        ++passes.usedReserved;
    } else {
        return false;
    }
    lockPasses_[key] = nowMs;
    return true;
}

// ---- host messages ----

void SignalingHub::onHostMessage(ConnId conn, Connection& c, const std::string& type, const json& body) {
    Room* room = hostRoomOf(c);
    if (!room) return replyError(conn, "No room for this connection", "no-room");

    if (type == "update-password") {
        room->passwordHash = textField(body, "passwordHash", {}, kMaxNameLen);
        dirty_ = true;
        if (room->passwordHash.empty()) {
            // Without a password every waiting request is the host's to decide.
            for (const auto& [rid, sid] : room->requests) {
                auto v = sessions_.find(sid);
                if (v != sessions_.end() && !v->second.announced) announce(*room, v->second, v->second.ip);
            }
        }
        return;
    }
    if (type == "update-language") {
        room->language = textField(body, "language", {}, 64);
        dirty_ = true;
        return;
    }
    if (type == "update-host-info") {
        room->hostName = textField(body, "hostName", {}, kMaxNameLen);
        room->hostAvatar = textField(body, "hostAvatar");
        dirty_ = true;
        return;
    }
    if (type == "approve-connection" || type == "reject-connection") {
        const std::string requestId = requiredText(body, "requestId", kMaxIdLen);
        Session* viewer = viewerOfRequest(*room, requestId);
        if (!viewer) return replyError(conn, "Unknown request", "request-not-found");
        if (type == "approve-connection") {
            if (viewer->stage == Stage::Pending) approve(*viewer);
            toSession(viewer->id, {{"type", "connection-approved"}, {"requestId", requestId}});
        } else {
            toSession(viewer->id, {{"type", "connection-rejected"}});
            dropRequest(*viewer, false);
        }
        dirty_ = true;
        return;
    }
    Session* viewer = routeTarget(conn, *room, body);
    if (!viewer) return;
    if (type == "offer") {
        toSession(viewer->id, {{"type", "offer"}, {"sdp", requiredText(body, "sdp")}});
    } else if (type == "ice-candidate") {
        auto cand = body.find("candidate");
        if (cand == body.end()) throw BadField{"candidate"};
        if (!admitCandidate(conn, *viewer, true)) return;
        toSession(viewer->id, {{"type", "ice-candidate"}, {"candidate", *cand}});
    } else if (type == "disconnect-viewer") {
        toSession(viewer->id, {{"type", "peer-disconnected"}});
        dropRequest(*viewer, false);
        dirty_ = true;
    }
}

SignalingHub::Session* SignalingHub::routeTarget(ConnId conn, Room& room, const json& body) {
    const std::string target = textField(body, "targetViewerId", {}, kMaxIdLen);
    if (!target.empty()) {
        Session* v = viewerOfRequest(room, target);
        if (!v) replyError(conn, "Unknown viewer", "viewer-not-found");
        return v;
    }
    // Without a target only an unambiguous one will do.
    Session* only = nullptr;
    for (const auto& [rid, sid] : room.requests) {
        auto s = sessions_.find(sid);
        if (s == sessions_.end() || s->second.stage != Stage::Joined) continue;
        if (only) {
            replyError(conn, "targetViewerId required", "target-required");
            return nullptr;
        }
        only = &s->second;
    }
    if (!only) replyError(conn, "Unknown viewer", "viewer-not-found");
    return only;
}

// ---- UDP relay ----

namespace {

// An allocation id as peers send it: decimal text or an unsigned number; 0 and anything else
// count as missing.
uint64_t allocationIdOf(const json& body) {
    auto it = body.find("allocationId");
    if (it == body.end()) throw BadField{"allocationId"};
    uint64_t id = 0;
    if (it->is_string()) {
        const std::string& t = it->get_ref<const std::string&>();
        if (t.empty() || t.size() > 20) throw BadField{"allocationId"};
        for (char ch : t) {
            if (ch < '0' || ch > '9') throw BadField{"allocationId"};
        }
        errno = 0;
        const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
        if (errno == ERANGE) throw BadField{"allocationId"};
        id = v;
    } else if (it->is_number_unsigned()) {
        id = it->get<uint64_t>();
    }
    if (id == 0) throw BadField{"allocationId"};
    return id;
}

uint32_t epochOf(const json& body) {
    const auto epoch = checked::numberIn<uint32_t>(body, "transportEpoch", 1u, UINT32_MAX);
    if (!epoch) throw BadField{"transportEpoch"};
    return *epoch;
}

}  // namespace

void SignalingHub::onRelayMessage(ConnId conn, Connection& c, const std::string& type, const json& body) {
    RelayCore& relay = *options_.relay;
    Session* self = sessionOf(c);
    if (!self) return replyError(conn, "No session for this connection", "no-session");

    if (self->role == Role::Viewer) {
        if (type == "udp-relay-release") {
            const uint64_t id = allocationIdOf(body);
            if (relay.isViewerOf(id, self->id)) relay.release(id);
            return;
        }
        if (type != "udp-relay-bound") return replyError(conn, "Not allowed for a viewer", "invalid-role");
        const uint64_t id = allocationIdOf(body);
        // Only the viewer end of an allocation may tell its host it is bound.
        if (self->stage != Stage::Joined || !relay.isViewerOf(id, self->id))
            return replyError(conn, "Unknown allocation", "allocation-not-found");
        auto roomIt = rooms_.find(self->code);
        if (roomIt == rooms_.end()) return replyError(conn, "Host not found", "room-not-found");
        json out = {{"type", "udp-relay-bound"},
                    {"fromViewerId", self->requestId},
                    {"sessionId", self->requestId},
                    {"allocationId", std::to_string(id)},
                    {"transportEpoch", epochOf(body)}};
        if (auto status = checked::number<uint32_t>(body, "ackStatus")) out["ackStatus"] = *status;
        toHost(roomIt->second, out);
        return;
    }

    Room* room = hostRoomOf(c);
    if (!room) return replyError(conn, "No room for this connection", "no-room");
    if (type == "relay-allocate") {
        Session* viewer = routeTarget(conn, *room, body);
        if (!viewer) return;
        const uint32_t epoch = epochOf(body);
        json answer = {{"type", "relay-allocation"},
                       {"targetViewerId", viewer->requestId},
                       {"sessionId", viewer->requestId},
                       {"transportEpoch", epoch}};
        // The relay carries only sessions the host let in, to a viewer that is still there:
        // anything else would hold relay ports for parties nobody approved.
        if (viewer->conn == 0 || (viewer->stage != Stage::Approved && viewer->stage != Stage::Joined)) {
            answer["ok"] = false;
            answer["reason"] = "viewer-not-approved";
            return reply(conn, answer);
        }
        const auto allocation = relay.allocate(self->id, viewer->id, epoch, now_, self->source);
        if (!allocation) {
            answer["ok"] = false;
            answer["reason"] = "relay-full";
            return reply(conn, answer);
        }
        // The tokens go only to their own end; they are never logged.
        answer["ok"] = true;
        answer["allocationId"] = std::to_string(allocation->id);
        answer["relayAddress"] = options_.relayAddress;
        answer["relayPort"] = options_.relayPort;
        answer["hostTokenHex"] = toHex(allocation->hostToken);
        answer["keepaliveIntervalMs"] = options_.keepaliveIntervalMs;
        reply(conn, answer);
        toSession(viewer->id, {{"type", "udp-relay-offer"},
                               {"allocationId", std::to_string(allocation->id)},
                               {"transportEpoch", epoch},
                               {"relayAddress", options_.relayAddress},
                               {"relayPort", options_.relayPort},
                               {"viewerTokenHex", toHex(allocation->viewerToken)},
                               {"keepaliveIntervalMs", options_.keepaliveIntervalMs}});
        serverLog("conn %llu: relay allocation for viewer %s, epoch %u", static_cast<unsigned long long>(conn),
                  viewer->requestId.c_str(), epoch);
        return;
    }
    if (type == "udp-relay-activate") {
        const uint64_t id = allocationIdOf(body);
        std::string why;
        const bool ok = relay.activate(id, epochOf(body), self->id, &why);
        json answer = {{"type", "udp-relay-activate-result"}, {"ok", ok}, {"allocationId", std::to_string(id)}};
        if (!ok) answer["reason"] = why;
        if (auto viewerSession = relay.viewerSessionOf(id)) {
            auto v = sessions_.find(*viewerSession);
            if (v != sessions_.end()) {
                answer["targetViewerId"] = v->second.requestId;
                answer["sessionId"] = v->second.requestId;
            }
        }
        return reply(conn, answer);
    }
    if (type == "udp-relay-release") {
        const uint64_t id = allocationIdOf(body);
        if (relay.isHostOf(id, self->id)) relay.release(id);
        return;
    }
    replyError(conn, "Not allowed for a host", "invalid-role");
}

// ---- viewer messages ----

void SignalingHub::onViewerMessage(ConnId conn, Connection& c, const std::string& type, const json& body) {
    Session* viewer = sessionOf(c);
    if (!viewer || viewer->role != Role::Viewer || viewer->stage != Stage::Joined) {
        return replyError(conn, "Not joined to a room", "not-joined");
    }
    auto roomIt = rooms_.find(viewer->code);
    if (roomIt == rooms_.end()) return replyError(conn, "Room not found", "room-not-found");
    if (type == "answer") {
        toHost(roomIt->second, {{"type", "answer"}, {"sdp", requiredText(body, "sdp")}, {"fromViewerId", viewer->requestId}});
    } else {
        auto cand = body.find("candidate");
        if (cand == body.end()) throw BadField{"candidate"};
        if (!admitCandidate(conn, *viewer, false)) return;
        toHost(roomIt->second, {{"type", "ice-candidate"}, {"candidate", *cand}, {"fromViewerId", viewer->requestId}});
    }
}

void SignalingHub::onLeaveRoom(ConnId conn, Connection& c, const json& body) {
    const std::string sid = textField(body, "sessionId", {}, kMaxIdLen);
    Session* s = sessionOf(c);
    // Only the session of this very connection may be ended by it.
    if (!s || s->role != Role::Viewer || (!sid.empty() && sid != s->id)) {
        return replyError(conn, "Unknown session", "session-not-found");
    }
    serverLog("conn %llu: viewer left", static_cast<unsigned long long>(conn));
    endSession(s->id, nullptr);
}

// ---- resumption ----

void SignalingHub::onReconnect(ConnId conn, Connection& c, const json& body) {
    const std::string sid = requiredText(body, "sessionId", kMaxIdLen);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) {
        if (tombstones_.count(sid)) {
            json err = {{"type", "error"}, {"message", "Session expired"}, {"reason", "session-expired"}, {"sessionExpired", true}};
            return reply(conn, err);
        }
        return replyError(conn, "Session not found", "session-not-found");
    }
    Session& s = it->second;
    if (s.role == Role::Host) {
        auto room = rooms_.find(s.code);
        if (room == rooms_.end() || room->second.hostSessionId != sid) return replyError(conn, "Room closed", "room-closed");
    }
    if (!c.sessionId.empty() && c.sessionId != sid) {
        return replyError(conn, "Connection already has a session", "invalid-role");
    }
    if (s.conn != 0 && s.conn != conn) {
        // The client found its old socket dead before the server did: the new one wins.
        auto old = conns_.find(s.conn);
        if (old != conns_.end()) old->second.sessionId.clear();
        close_(s.conn);
    }
    unmarkUnapprovedDetached(s);
    s.conn = conn;
    s.detachedAtMs = 0;
    c.sessionId = sid;
    json answer = {{"type", "reconnected"}, {"role", s.role == Role::Host ? "host" : "viewer"}};
    if (s.role == Role::Host) answer["code"] = s.code;
    serverLog("conn %llu: session resumed (%s)", static_cast<unsigned long long>(conn), s.role == Role::Host ? "host" : "viewer");
    reply(conn, answer);
    while (!s.outbox.empty()) {
        emit(conn, std::move(s.outbox.front()));
        s.outbox.pop_front();
    }
    outboxBytesTotal_ -= s.outboxBytes;
    s.outboxBytes = 0;
}

// ---- helpers ----

SignalingHub::Session* SignalingHub::sessionOf(const Connection& c) {
    if (c.sessionId.empty()) return nullptr;
    auto it = sessions_.find(c.sessionId);
    return it == sessions_.end() ? nullptr : &it->second;
}

SignalingHub::Room* SignalingHub::hostRoomOf(const Connection& c) {
    Session* s = sessionOf(c);
    if (!s || s->role != Role::Host) return nullptr;
    auto it = rooms_.find(s->code);
    if (it == rooms_.end() || it->second.hostSessionId != s->id) return nullptr;
    return &it->second;
}

SignalingHub::Session* SignalingHub::viewerOfRequest(Room& room, const std::string& requestId) {
    auto it = room.requests.find(requestId);
    if (it == room.requests.end()) return nullptr;
    auto s = sessions_.find(it->second);
    return s == sessions_.end() ? nullptr : &s->second;
}

bool SignalingHub::hostOnline(const Room& room) const {
    auto s = sessions_.find(room.hostSessionId);
    return s != sessions_.end() && s->second.conn != 0;
}

void SignalingHub::reply(ConnId conn, const json& message) { emit(conn, serialize(message)); }

void SignalingHub::emit(ConnId conn, std::string text) { outgoing_.emplace_back(conn, std::move(text)); }

void SignalingHub::finish() {
    // State first, answers second: a client that was given a device code or a session token
    // finds it again after a server crash right behind the answer. With a background writer
    // such answers wait for the next write, which takes every change made until it starts, so
    // a burst of registrations is one write (as a database commits a group); a connection's
    // later messages wait behind its held ones, to keep its order. Other changes are written a
    // little later, many in one write, and nothing is written more often than the interval.
    uint64_t waitFor = 0;
    if (dirty_) {
        if (!writer_) {
            saveState();
        } else if (durable_) {
            waitFor = submitted_ + 1;
            scheduleSave(0);
        } else {
            scheduleSave(options_.saveDelayMs);
        }
    }
    durable_ = false;
    auto out = std::move(outgoing_);
    outgoing_.clear();
    for (auto& [conn, text] : out) {
        auto q = held_.find(conn);
        const bool behind = q != held_.end() && !q->second.items.empty();
        if (!behind && waitFor <= written_) {
            send_(conn, text);
            continue;
        }
        auto& queue = held_[conn];
        const uint64_t generation = std::max(waitFor, queue.items.empty() ? uint64_t{0} : queue.items.back().generation);
        queue.bytes += text.size();
        queue.items.push_back({generation, conn, std::move(text)});
        ++heldCount_;
    }
}

void SignalingHub::scheduleSave(int64_t delayMs) {
    const int64_t due = std::max(now_ + delayMs, lastSubmitMs_ + options_.minWriteIntervalMs);
    if (saveScheduled_ && scheduledDueMs_ <= due) return;
    saveScheduled_ = true;
    scheduledDueMs_ = due;
    defer_(std::max<int64_t>(due - now_, 0), [this, due] {
        if (!saveScheduled_ || scheduledDueMs_ != due) return;  // an earlier one took its place
        saveScheduled_ = false;
        now_ = std::max(now_, due);
        if (dirty_) saveState();
    });
}

void SignalingHub::stateWritten(uint64_t generation) {
    if (generation > written_) written_ = generation;
    for (auto it = held_.begin(); it != held_.end();) {
        auto& queue = it->second;
        while (!queue.items.empty() && queue.items.front().generation <= written_) {
            Held h = std::move(queue.items.front());
            queue.items.pop_front();
            queue.bytes -= h.text.size();
            --heldCount_;
            send_(h.conn, h.text);
        }
        it = queue.items.empty() ? held_.erase(it) : std::next(it);
    }
}

void SignalingHub::replyError(ConnId conn, const std::string& message, const std::string& reason) {
    reply(conn, {{"type", "error"}, {"message", message}, {"reason", reason}});
}

void SignalingHub::toSession(const std::string& sessionId, const json& message) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    std::string text = serialize(message);
    if (s.conn != 0) {
        emit(s.conn, std::move(text));
        return;
    }
    s.outboxBytes += text.size();
    outboxBytesTotal_ += text.size();
    s.outbox.push_back(std::move(text));
    // Oldest first, to the session's own bounds and to the budget of all sessions together.
    while (!s.outbox.empty() && (s.outbox.size() > kOutboxMaxMessages || s.outboxBytes > kOutboxMaxBytes ||
                                 outboxBytesTotal_ > options_.maxOutboxBytesTotal)) {
        s.outboxBytes -= s.outbox.front().size();
        outboxBytesTotal_ -= s.outbox.front().size();
        s.outbox.pop_front();
    }
}

bool SignalingHub::admitSession(ConnId conn, const std::string& source) {
    // Viewers that never got in and left count apart (they end within seconds, and the oldest
    // give way when there are too many), so join-and-close cannot fill the server.
    if (sessions_.size() - unapprovedDetached_.size() >= options_.maxSessions) {
        serverLog("conn %llu: refused a session (server full)", static_cast<unsigned long long>(conn));
        replyError(conn, "Server is full", "server-full");
        return false;
    }
    auto it = sessionsBySource_.find(source);
    if (it != sessionsBySource_.end()) {
        auto gone = unapprovedBySource_.find(source);
        const size_t unapproved = gone == unapprovedBySource_.end() ? 0 : gone->second;
        if (it->second.size() - unapproved >= options_.maxSessionsPerSource) {
            replyError(conn, "Too many sessions from this address", "too-many-sessions");
            return false;
        }
    }
    return true;
}

void SignalingHub::addSession(Session s) {
    if (!s.source.empty()) sessionsBySource_[s.source].insert(s.id);  // sessions loaded from a file have none
    const std::string id = s.id;
    sessions_[id] = std::move(s);
}

void SignalingHub::approve(Session& viewer) {
    viewer.stage = Stage::Approved;
    viewer.everApproved = true;
    dirty_ = true;
}

size_t SignalingHub::backlogOf(const Room& room) const {
    auto s = sessions_.find(room.hostSessionId);
    if (s == sessions_.end()) return 0;
    if (s->second.conn == 0) return s->second.outboxBytes;
    // What waits for the state file reaches the socket all at once when it is written, and
    // what this event sends (the requests a host's dropped password lets through) right after it.
    const ConnId conn = s->second.conn;
    auto held = held_.find(conn);
    size_t bytes = held == held_.end() ? 0 : held->second.bytes;
    for (const auto& [to, text] : outgoing_) bytes += to == conn ? text.size() : 0;
    return bytes + (backlog_ ? backlog_(conn) : 0);
}

void SignalingHub::markUnapprovedDetached(Session& s) {
    if (!unapprovedDetached_.emplace(s.detachedAtMs, s.id).second) return;
    if (!s.source.empty()) ++unapprovedBySource_[s.source];
    // Too many at once: the oldest give way (each is a viewer nobody let in).
    while (unapprovedDetached_.size() > options_.maxUnapprovedDetached) {
        const std::string oldest = unapprovedDetached_.begin()->second;
        endSession(oldest, "session-expired");
    }
}

void SignalingHub::unmarkUnapprovedDetached(const Session& s) {
    if (!unapprovedDetached_.erase({s.detachedAtMs, s.id})) return;
    auto it = unapprovedBySource_.find(s.source);
    if (it != unapprovedBySource_.end() && --it->second == 0) unapprovedBySource_.erase(it);
}

void SignalingHub::expireUnusedCodes(int64_t nowMs) {
    std::unordered_set<std::string> inUse;
    bool collected = false;
    while (!unusedOrder_.empty() && nowMs - unusedOrder_.front().first >= options_.unusedCodeTtlMs) {
        auto [at, deviceId] = std::move(unusedOrder_.front());
        unusedOrder_.pop_front();
        auto it = unusedDevices_.find(deviceId);
        if (it == unusedDevices_.end() || it->second != at) continue;  // opened a room, or registered again
        if (!collected) {
            for (const auto& [id, c] : conns_) inUse.insert(c.deviceId);
            collected = true;
        }
        // A device still connected may open its room any moment: it keeps its code.
        if (inUse.count(deviceId)) {
            it->second = nowMs;
            unusedOrder_.emplace_back(nowMs, deviceId);
            continue;
        }
        unusedDevices_.erase(it);
        auto code = deviceCodes_.find(deviceId);
        if (code != deviceCodes_.end()) {
            codeOwners_.erase(code->second);
            deviceCodes_.erase(code);
        }
        dirty_ = true;
    }
}

size_t SignalingHub::waitingIn(const Room& room, bool announced) const {
    size_t n = 0;
    for (const auto& [rid, sid] : room.requests) {
        auto s = sessions_.find(sid);
        if (s != sessions_.end() && s->second.conn != 0 && s->second.announced == announced) ++n;
    }
    return n;
}

size_t SignalingHub::pendingFrom(const std::string& sourceKey) const {
    auto source = sessionsBySource_.find(sourceKey);
    if (source == sessionsBySource_.end()) return 0;
    size_t n = 0;
    for (const auto& id : source->second) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        const Session& s = it->second;
        if (s.role == Role::Viewer && s.conn != 0 && (s.stage == Stage::Pending || s.stage == Stage::Approved)) ++n;
    }
    return n;
}

size_t SignalingHub::heldBytes() const {
    size_t n = outboxBytesTotal_;
    for (const auto& [id, s] : sessions_) n += s.viewerName.size() + s.viewerAvatar.size() + s.viewerCode.size();
    for (const auto& [code, r] : rooms_) n += r.hostName.size() + r.hostAvatar.size() + r.passwordHash.size();
    for (const auto& [conn, queue] : held_) n += queue.bytes;
    return n;
}

void SignalingHub::toHost(const Room& room, const json& message) { toSession(room.hostSessionId, message); }

void SignalingHub::dropRequest(Session& viewer, bool notifyHost) {
    auto roomIt = rooms_.find(viewer.code);
    if (roomIt != rooms_.end()) {
        Room& room = roomIt->second;
        if (notifyHost && !viewer.requestId.empty() && viewer.announced) {
            if (viewer.stage == Stage::Joined) {
                toHost(room, {{"type", "peer-disconnected"}, {"requestId", viewer.requestId}, {"viewerId", viewer.requestId}});
            } else {
                toHost(room, {{"type", "pending-cancelled"}, {"requestId", viewer.requestId}});
            }
        }
        room.requests.erase(viewer.requestId);
    }
    if (options_.relay) options_.relay->releaseSession(viewer.id);
    viewer.requestId.clear();
    viewer.stage = Stage::None;
    viewer.announced = false;
    std::string().swap(viewer.viewerAvatar);
    dirty_ = true;
}

void SignalingHub::closeRoom(const std::string& code) {
    auto roomIt = rooms_.find(code);
    if (roomIt == rooms_.end()) return;
    auto requests = roomIt->second.requests;
    for (const auto& [rid, sid] : requests) {
        auto v = sessions_.find(sid);
        if (v == sessions_.end()) continue;
        toSession(sid, {{"type", "peer-disconnected"}});  // heard of by the host or not, the room is gone
        v->second.requestId.clear();
        v->second.stage = Stage::None;
        v->second.announced = false;
    }
    rooms_.erase(code);
    dirty_ = true;
}

void SignalingHub::endSession(const std::string& sessionId, const char* tombstoneReason) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    Session& s = it->second;
    if (options_.relay) options_.relay->releaseSession(sessionId);
    if (s.role == Role::Host) {
        auto room = rooms_.find(s.code);
        if (room != rooms_.end() && room->second.hostSessionId == sessionId) closeRoom(s.code);
    } else if (!s.requestId.empty()) {
        dropRequest(s, true);
    }
    if (s.conn != 0) {
        auto c = conns_.find(s.conn);
        if (c != conns_.end() && c->second.sessionId == sessionId) c->second.sessionId.clear();
    }
    if (tombstoneReason) {
        if (tombstones_.size() >= kMaxTombstones) tombstones_.erase(tombstones_.begin());
        tombstones_[sessionId] = now_;
    }
    outboxBytesTotal_ -= s.outboxBytes;
    unmarkUnapprovedDetached(s);
    auto source = sessionsBySource_.find(s.source);
    if (source != sessionsBySource_.end()) {
        source->second.erase(sessionId);
        if (source->second.empty()) sessionsBySource_.erase(source);
    }
    candidateCounts_.erase("h:" + sessionId);
    candidateCounts_.erase("v:" + sessionId);
    sessions_.erase(it);
    dirty_ = true;
}

bool SignalingHub::admitCandidate(ConnId conn, const Session& viewer, bool fromHost) {
    const std::string key = (fromHost ? "h:" : "v:") + viewer.id;
    CandidateCount& count = candidateCounts_[key];
    if (count.relayed < options_.maxCandidatesPerSession && candidateBuckets_.take(key, now_)) {
        ++count.relayed;
        return true;
    }
    // A line for the first dropped, then one at each power of two: the log shows the flood
    // without growing with it.
    ++count.dropped;
    if ((count.dropped & (count.dropped - 1)) == 0)
        serverLog("conn %llu: %llu ICE candidates of request %s from the %s dropped (%zu relayed; at most %zu at once, "
                  "one every %lld ms, %zu a session)",
                  static_cast<unsigned long long>(conn), static_cast<unsigned long long>(count.dropped),
                  viewer.requestId.c_str(), fromHost ? "host" : "viewer", count.relayed, options_.candidateBurst,
                  static_cast<long long>(options_.candidateRefillMs), options_.maxCandidatesPerSession);
    return false;
}

std::string SignalingHub::newId(size_t bytes) const {
    unsigned char buf[32];
    if (bytes > sizeof(buf) || RAND_bytes(buf, static_cast<int>(bytes)) != 1) throw std::runtime_error("no randomness");
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += kHex[buf[i] >> 4];
        out += kHex[buf[i] & 15];
    }
    return out;
}

// ---- persistence ----

// Only what resumption needs: no avatars (a host or viewer sends its own again) and nothing
// that can be rebuilt, so the file stays small however large the clients' pictures are.
std::string SignalingHub::snapshot() const {
    json devices = json::object();
    for (const auto& [id, code] : deviceCodes_) devices[id] = code;
    json rooms = json::array();
    for (const auto& [code, r] : rooms_) {
        json reqs = json::object();
        for (const auto& [rid, sid] : r.requests) reqs[rid] = sid;
        rooms.push_back({{"code", r.code},
                         {"hostSessionId", r.hostSessionId},
                         {"passwordHash", r.passwordHash},
                         {"language", r.language},
                         {"hostName", r.hostName},
                         {"requests", std::move(reqs)}});
    }
    json unused = json::array();
    for (const auto& [id, at] : unusedDevices_) unused.push_back(id);
    json sessions = json::array();
    for (const auto& [id, s] : sessions_) {
        sessions.push_back({{"id", s.id},
                            {"role", s.role == Role::Host ? "host" : "viewer"},
                            {"code", s.code},
                            {"requestId", s.requestId},
                            {"stage", static_cast<int>(s.stage)},
                            {"announced", s.announced},
                            {"viewerName", s.viewerName},
                            {"viewerCode", s.viewerCode}});
    }
    return serialize(json{{"version", 2},
                          {"devices", std::move(devices)},
                          {"unusedDevices", std::move(unused)},
                          {"rooms", std::move(rooms)},
                          {"sessions", std::move(sessions)}});
}

void SignalingHub::saveState() {
    dirty_ = false;
    lastSubmitMs_ = now_;
    if (options_.statePath.empty()) return;
    std::string text = snapshot();
    if (writer_) {
        submitted_ = writer_->submit(std::move(text));
    } else {
        writeFileAtomically(options_.statePath, text);
    }
}

bool SignalingHub::loadState(int64_t nowMs) {
    now_ = nowMs;
    if (options_.statePath.empty()) return true;
    std::ifstream in(options_.statePath, std::ios::binary);
    if (!in) return true;  // first start
    std::stringstream ss;
    ss << in.rdbuf();
    json state = checked::parseBounded(ss.str());
    if (state.is_discarded() || !state.is_object()) {
        serverLog("state file %s unreadable; starting empty", options_.statePath.c_str());
        return false;
    }
    try {
        // Every optional member goes through the checked readers: one of the wrong type, or a
        // number out of range, reads as absent and gives its default.
        const json devices = memberOfType(state, "devices", json::value_t::object);
        const json rooms = memberOfType(state, "rooms", json::value_t::array);
        const json sessions = memberOfType(state, "sessions", json::value_t::array);
        // Codes that had not opened a room yet; older files have none (all count as used).
        const json unused = memberOfType(state, "unusedDevices", json::value_t::array);
        for (const auto& [id, code] : devices.items()) {
            deviceCodes_[id] = code.get<std::string>();
            codeOwners_[code.get<std::string>()] = id;
        }
        for (const auto& id : unused) {
            if (!id.is_string() || !deviceCodes_.count(id.get<std::string>())) continue;
            // Their time starts again with this process: steady times do not survive it.
            if (unusedDevices_.emplace(id.get<std::string>(), nowMs).second) unusedOrder_.emplace_back(nowMs, id.get<std::string>());
        }
        for (const auto& r : rooms) {
            Room room;
            room.code = r.at("code").get<std::string>();
            room.hostSessionId = r.at("hostSessionId").get<std::string>();
            room.passwordHash = checked::textOr(r, "passwordHash", "");
            room.language = checked::textOr(r, "language", "");
            room.hostName = checked::textOr(r, "hostName", "");
            // Older files also carry "hostAvatar" and "viewerAvatar": left out, as if detached.
            const json requests = memberOfType(r, "requests", json::value_t::object);
            for (const auto& [rid, sid] : requests.items()) room.requests[rid] = sid.get<std::string>();
            rooms_[room.code] = std::move(room);
        }
        for (const auto& j : sessions) {
            Session s;
            s.id = j.at("id").get<std::string>();
            s.role = checked::textOr(j, "role", "") == "host" ? Role::Host : Role::Viewer;
            s.code = checked::textOr(j, "code", "");
            s.requestId = checked::textOr(j, "requestId", "");
            const int stage = checked::numberOr<int>(j, "stage", 0);
            s.stage = stage >= 0 && stage <= 3 ? static_cast<Stage>(stage) : Stage::None;
            s.viewerName = checked::textOr(j, "viewerName", "");
            s.viewerCode = checked::textOr(j, "viewerCode", "");
            // Files from before password rooms held requests back had told the host of all.
            s.announced = checked::flagOr(j, "announced", true);
            s.everApproved = s.role == Role::Viewer && (s.stage == Stage::Approved || s.stage == Stage::Joined);
            s.detachedAtMs = nowMs;
            const std::string id = s.id;
            const bool unapproved = s.role == Role::Viewer && !s.everApproved;
            addSession(std::move(s));
            if (unapproved) markUnapprovedDetached(sessions_[id]);
        }
    } catch (const std::exception& e) {
        serverLog("state file %s: %s; starting empty", options_.statePath.c_str(), e.what());
        conns_.clear();
        sessions_.clear();
        rooms_.clear();
        deviceCodes_.clear();
        codeOwners_.clear();
        unusedDevices_.clear();
        unusedOrder_.clear();
        unapprovedDetached_.clear();
        unapprovedBySource_.clear();
        sessionsBySource_.clear();
        return false;
    }
    serverLog("state loaded: %zu devices, %zu rooms, %zu sessions", deviceCodes_.size(), rooms_.size(), sessions_.size());
    if (options_.sessionTtlMs <= 0) sweep(nowMs);
    finish();
    return true;
}

}  // namespace quorvin::server
