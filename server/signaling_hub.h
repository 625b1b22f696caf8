// The signaling server's state and rules, without any network code: device codes, rooms,
// connection requests and their approval or password, the relay of offers, answers and
// candidates between host and viewer, presence, and sessions that outlive their socket for a
// while so a client can resume them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/password_limiter.h"
#include "server/rate_buckets.h"
#include "server/state_writer.h"
#include "server/udp_relay.h"

namespace quorvin::server {

using ConnId = uint64_t;

struct HubOptions {
    // How long a session waits for its client to come back after the socket closed. The client
    // keeps trying for about three minutes; 0 ends a session as soon as its socket closes.
    int64_t sessionTtlMs = 300'000;
    // Where devices, rooms and sessions are kept across restarts; empty: memory only.
    std::string statePath;
    // Changes that need not be on disk before their answer are written at most this long
    // after they happened, many changes in one write.
    int64_t saveDelayMs = 200;
    // Writes of the state file are at least this far apart: a burst of registrations is one
    // write (their answers wait for it), not one rewrite of the whole file each.
    int64_t minWriteIntervalMs = 1000;

    // Bounds on what anonymous clients can make the server hold; beyond them the server
    // answers "error" with reason "server-full" or "too-many-sessions".
    size_t maxSessions = 20'000;
    size_t maxRooms = 5'000;
    size_t maxDevices = 100'000;
    // Sessions (hosts and viewers, attached or waiting to be resumed) created from one address.
    size_t maxSessionsPerSource = 64;
    // Requests that wait in one room, and those of one address over all rooms ("rate-limited"
    // beyond). A request whose viewer's socket closed no longer counts; it may still resume.
    size_t maxRequestsPerRoom = 32;
    size_t maxPendingPerSource = 4;
    // In a room with a password, requests the host has not been shown yet (no right password
    // so far) count apart, so that idle ones cannot keep the owner out of the room's bound.
    size_t maxUnshownRequestsPerRoom = 256;
    // Of the attempts a room's lock-out lets through per window, those kept for addresses
    // that have not failed in the room.
    int lockPassesReserved = 5;
    // Messages kept for all detached sessions together (each has its own bound as well).
    size_t maxOutboxBytesTotal = 64u << 20;

    // New device codes: `registerBurst` per address at once, one more every `registerRefillMs`
    // ("rate-limited" beyond); a connection registers at most `devicesPerConnection` device
    // ids. A code whose device never opened a room within `unusedCodeTtlMs` is given up.
    size_t registerBurst = 50;
    int64_t registerRefillMs = 60'000;
    size_t devicesPerConnection = 4;
    int64_t unusedCodeTtlMs = 600'000;
    // Join requests, per room and per address: a burst, then one more every so often.
    size_t joinBurstPerRoom = 64;
    int64_t joinRefillPerRoomMs = 250;
    size_t joinBurstPerSource = 20;
    int64_t joinRefillPerSourceMs = 1000;
    // A viewer never approved whose socket closed may resume only this long, and such sessions
    // count apart from the others (at most `maxUnapprovedDetached`, the oldest ended first).
    int64_t unapprovedTtlMs = 15'000;
    size_t maxUnapprovedDetached = 5'000;
    // A host that does not read its messages: above the first backlog its requests come
    // without the viewer's picture, above the second new requests are refused ("host-busy")
    // rather than queued until the host's connection is dropped.
    size_t hostBacklogNoAvatarBytes = 1u << 20;
    size_t hostBacklogMaxBytes = 4u << 20;
    // Viewer pictures above this reach the host without the picture.
    size_t maxAvatarBytes = 768u << 10;
    // ICE candidates each side of a session may have relayed: `candidateBurst` at once, one more
    // every `candidateRefillMs`, and `maxCandidatesPerSession` over the session's life; beyond
    // them a candidate is dropped (and counted in one log line per side). An honest gathering,
    // even on a machine with many addresses and several renegotiations, stays far below.
    size_t candidateBurst = 64;
    int64_t candidateRefillMs = 100;
    size_t maxCandidatesPerSession = 1024;

    // The UDP relay the server offers to hosts and viewers that cannot reach each other (null:
    // none; relay requests are answered "relay-unavailable"), and the address peers send to.
    RelayCore* relay = nullptr;
    std::string relayAddress;
    uint16_t relayPort = 0;
    int keepaliveIntervalMs = 12'000;
};

// Not thread-safe: the server calls every method from its one I/O thread. Times are steady
// milliseconds supplied by the caller.
class SignalingHub {
public:
    using SendFn = std::function<void(ConnId, const std::string& text)>;
    using CloseFn = std::function<void(ConnId)>;
    // Runs `task` on the hub's thread once `delayMs` have passed; callable from any thread. It
    // must not run a task after the hub is gone. Without one the state file is written on the
    // calling thread at the end of every event that changed it.
    using DeferFn = std::function<void(int64_t delayMs, std::function<void()> task)>;

    // Bytes queued for a connection and not yet taken by its client.
    using BacklogFn = std::function<size_t(ConnId)>;

    SignalingHub(HubOptions options, SendFn send, CloseFn close, DeferFn defer = {});
    // Writes the state that is still waiting for its delayed write.
    ~SignalingHub();
    SignalingHub(const SignalingHub&) = delete;
    SignalingHub& operator=(const SignalingHub&) = delete;

    void onConnect(ConnId conn, const std::string& remoteIp);
    void onMessage(ConnId conn, const std::string& text, int64_t nowMs);
    void onDisconnect(ConnId conn, int64_t nowMs);
    // Ends sessions whose socket has been gone longer than the TTL.
    void sweep(int64_t nowMs);

    void setBacklog(BacklogFn backlog) { backlog_ = std::move(backlog); }

    // Reads the state file (when one is configured); every loaded session starts detached.
    bool loadState(int64_t nowMs);

    size_t sessionCount() const { return sessions_.size(); }
    size_t roomCount() const { return rooms_.size(); }
    size_t deviceCount() const { return deviceCodes_.size(); }
    // Bytes of client-supplied text the hub holds (names, avatars, queued messages).
    size_t heldBytes() const;
    // State files written by the background writer so far (0 without one).
    uint64_t stateWrites() const { return writer_ ? writer_->writes() : 0; }

private:
    enum class Role { Host, Viewer };
    enum class Stage { None, Pending, Approved, Joined };

    struct Connection {
        std::string ip;
        std::string source;  // the key of the per-address bounds
        std::unordered_set<std::string> deviceIds;  // registered through this connection
        std::string deviceId;
        std::string deviceCode;
        std::string sessionId;
    };
    struct Session {
        std::string id;
        Role role = Role::Host;
        std::string code;  // the host's room, or the room a viewer asked to join
        ConnId conn = 0;   // 0 while detached
        int64_t detachedAtMs = 0;
        std::string ip;      // the address that created it
        std::string source;  // its key for the per-address bounds
        std::deque<std::string> outbox;  // messages for a detached session, sent on resumption
        size_t outboxBytes = 0;
        // Viewer only.
        std::string requestId;
        Stage stage = Stage::None;
        std::string viewerName, viewerCode;
        // Kept only while the viewer is attached and its host has not seen the request yet (a
        // password room tells the host once the password was right).
        std::string viewerAvatar;
        bool announced = false;  // the host got its "connection-request"
        bool everApproved = false;
    };
    struct Room {
        std::string code;
        std::string hostSessionId;
        std::string passwordHash, language, hostName, hostAvatar;
        std::map<std::string, std::string> requests;  // request id → viewer session id
    };
    using json = nlohmann::json;

    void handle(ConnId conn, Connection& c, const std::string& type, const json& body, int64_t nowMs);
    void onRegisterDevice(ConnId conn, Connection& c, const json& body);
    void onCreateRoom(ConnId conn, Connection& c, const json& body);
    void onJoinRoom(ConnId conn, Connection& c, const json& body);
    void onPasswordAttempt(ConnId conn, Connection& c, const json& body, int64_t nowMs);
    void onReconnect(ConnId conn, Connection& c, const json& body);
    void onLeaveRoom(ConnId conn, Connection& c, const json& body);
    void onQueryPresence(ConnId conn, const json& body);
    void onHostMessage(ConnId conn, Connection& c, const std::string& type, const json& body);
    void onViewerMessage(ConnId conn, Connection& c, const std::string& type, const json& body);
    void onRelayMessage(ConnId conn, Connection& c, const std::string& type, const json& body);

    Session* sessionOf(const Connection& c);
    Room* hostRoomOf(const Connection& c);
    Session* viewerOfRequest(Room& room, const std::string& requestId);
    Session* routeTarget(ConnId conn, Room& room, const json& body);
    bool hostOnline(const Room& room) const;

    bool admitSession(ConnId conn, const std::string& source);
    // Waiting requests of attached viewers: those the host was shown, or those it was not.
    size_t waitingIn(const Room& room, bool announced) const;
    size_t pendingFrom(const std::string& source) const;
    void announce(Room& room, Session& viewer, const std::string& ip);
    void addSession(Session s);
    void approve(Session& viewer);
    size_t backlogOf(const Room& room) const;
    // Never-approved viewers whose socket closed: kept apart, and briefly.
    void markUnapprovedDetached(Session& s);
    void unmarkUnapprovedDetached(const Session& s);
    void expireUnusedCodes(int64_t nowMs);

    void reply(ConnId conn, const json& message);
    void emit(ConnId conn, std::string text);
    void finish();  // end of an event: save the state, then hand over what it sends
    void scheduleSave(int64_t delayMs);
    void replyError(ConnId conn, const std::string& message, const std::string& reason);
    void toSession(const std::string& sessionId, const json& message);
    void toHost(const Room& room, const json& message);

    void dropRequest(Session& viewer, bool notifyHost);
    void endSession(const std::string& sessionId, const char* tombstoneReason);
    void closeRoom(const std::string& code);
    std::string newId(size_t bytes) const;
    std::string codeFor(const std::string& deviceId);

    std::string snapshot() const;
    void saveState();
    void stateWritten(uint64_t generation);

    HubOptions options_;
    SendFn send_;
    CloseFn close_;
    DeferFn defer_;
    std::unordered_map<ConnId, Connection> conns_;
    std::unordered_map<std::string, Session> sessions_;
    std::map<std::string, Room> rooms_;
    std::unordered_map<std::string, std::string> deviceCodes_;  // device id → code
    std::unordered_map<std::string, std::string> codeOwners_;   // code → device id
    std::unordered_map<std::string, int64_t> tombstones_;       // expired session id → when
    std::unordered_map<std::string, std::unordered_set<std::string>> sessionsBySource_;  // address → session ids
    PasswordAttemptLimiter limiter_{PasswordAttemptLimiter::kPerSource};
    PasswordAttemptLimiter roomLimiter_{PasswordAttemptLimiter::kPerRoom};
    // Sources whose attempt went through a room's lock-out, by room and source: when.
    std::unordered_map<std::string, int64_t> lockPasses_;
    // Attempts through a room's lock-out in its current window: a share of them is kept for
    // addresses that have not failed in that room, so guessers that keep failing from a few
    // dozen addresses cannot take every attempt of the window from its owner.
    struct RoomPasses {
        int64_t since = 0;
        int used = 0;
        int usedReserved = 0;
    };
    std::unordered_map<std::string, RoomPasses> roomPasses_;
    bool passThroughLock(const std::string& roomCode, const std::string& key, int64_t nowMs);
    RateBuckets registerBuckets_;
    RateBuckets joinRoomBuckets_;
    RateBuckets joinSourceBuckets_;
    // Whether one more candidate from `fromHost`'s side of the session of `viewer` may be relayed
    // now (it came on `conn`); counts it when it may.
    bool admitCandidate(ConnId conn, const Session& viewer, bool fromHost);
    struct CandidateCount {
        size_t relayed = 0;
        uint64_t dropped = 0;
    };
    // By viewer session and side ("h:" or "v:" before the id); the session's end removes them.
    std::unordered_map<std::string, CandidateCount> candidateCounts_;
    RateBuckets candidateBuckets_;
    // Device ids whose code never opened a room, with when they were registered (and the same
    // in registration order, for the sweep).
    std::unordered_map<std::string, int64_t> unusedDevices_;
    std::deque<std::pair<int64_t, std::string>> unusedOrder_;
    // Never-approved detached viewers: (detached at, session id), and their count per source.
    std::set<std::pair<int64_t, std::string>> unapprovedDetached_;
    std::unordered_map<std::string, size_t> unapprovedBySource_;
    BacklogFn backlog_;
    size_t outboxBytesTotal_ = 0;
    bool dirty_ = false;
    // Set by an event that handed out something a client relies on after a server crash (a
    // device code, a session token): its answers wait until the state file holds it.
    bool durable_ = false;
    bool saveScheduled_ = false;
    int64_t scheduledDueMs_ = 0;
    int64_t lastSubmitMs_ = INT64_MIN / 2;
    std::unique_ptr<StateWriter> writer_;
    uint64_t submitted_ = 0;  // newest snapshot handed to the writer
    uint64_t written_ = 0;    // newest snapshot on disk
    struct Held {
        uint64_t generation;  // on disk before this goes out (0: only behind those before it)
        ConnId conn;
        std::string text;
    };
    // Per connection, in order: what waits for the state file (and what came after it), and
    // its bytes: they count in the connection's backlog, as if already queued on its socket.
    struct HeldQueue {
        std::deque<Held> items;
        size_t bytes = 0;
    };
    std::unordered_map<ConnId, HeldQueue> held_;
    size_t heldCount_ = 0;
    int64_t now_ = 0;  // time of the event being handled
    std::vector<std::pair<ConnId, std::string>> outgoing_;
};

}  // namespace quorvin::server
