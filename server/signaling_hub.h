// The signaling server's state and rules, without any network code: device codes, rooms,
// connection requests and their approval or password, the relay of offers, answers and
// candidates between host and viewer, presence, and sessions that outlive their socket for a
// while so a client can resume them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/password_limiter.h"

namespace quorvin::server {

using ConnId = uint64_t;

struct HubOptions {
    // How long a session waits for its client to come back after the socket closed. The client
    // keeps trying for about three minutes; 0 ends a session as soon as its socket closes.
    int64_t sessionTtlMs = 300'000;
    // Where devices, rooms and sessions are kept across restarts; empty: memory only.
    std::string statePath;
};

// Not thread-safe: the server calls every method from its one I/O thread. Times are steady
// milliseconds supplied by the caller.
class SignalingHub {
public:
    using SendFn = std::function<void(ConnId, const std::string& text)>;
    using CloseFn = std::function<void(ConnId)>;

    SignalingHub(HubOptions options, SendFn send, CloseFn close);

    void onConnect(ConnId conn, const std::string& remoteIp);
    void onMessage(ConnId conn, const std::string& text, int64_t nowMs);
    void onDisconnect(ConnId conn, int64_t nowMs);
    // Ends sessions whose socket has been gone longer than the TTL.
    void sweep(int64_t nowMs);

    // Reads the state file (when one is configured); every loaded session starts detached.
    bool loadState(int64_t nowMs);

    size_t sessionCount() const { return sessions_.size(); }
    size_t roomCount() const { return rooms_.size(); }

private:
    enum class Role { Host, Viewer };
    enum class Stage { None, Pending, Approved, Joined };

    struct Connection {
        std::string ip;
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
        std::deque<std::string> outbox;  // messages for a detached session, sent on resumption
        size_t outboxBytes = 0;
        // Viewer only.
        std::string requestId;
        Stage stage = Stage::None;
        std::string viewerName, viewerAvatar, viewerCode;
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

    Session* sessionOf(const Connection& c);
    Room* hostRoomOf(const Connection& c);
    Session* viewerOfRequest(Room& room, const std::string& requestId);
    Session* routeTarget(ConnId conn, Room& room, const json& body);
    bool hostOnline(const Room& room) const;

    void reply(ConnId conn, const json& message);
    void emit(ConnId conn, std::string text);
    void finish();  // end of an event: save the state, then hand over what it sends
    void replyError(ConnId conn, const std::string& message, const std::string& reason);
    void toSession(const std::string& sessionId, const json& message);
    void toHost(const Room& room, const json& message);

    void dropRequest(Session& viewer, bool notifyHost);
    void endSession(const std::string& sessionId, const char* tombstoneReason);
    void closeRoom(const std::string& code);
    std::string newId(size_t bytes) const;
    std::string codeFor(const std::string& deviceId);

    void saveState();

    HubOptions options_;
    SendFn send_;
    CloseFn close_;
    std::unordered_map<ConnId, Connection> conns_;
    std::unordered_map<std::string, Session> sessions_;
    std::map<std::string, Room> rooms_;
    std::unordered_map<std::string, std::string> deviceCodes_;  // device id → code
    std::unordered_map<std::string, std::string> codeOwners_;   // code → device id
    std::unordered_map<std::string, int64_t> tombstones_;       // expired session id → when
    PasswordAttemptLimiter limiter_;
    bool dirty_ = false;
    int64_t now_ = 0;  // time of the event being handled
    std::vector<std::pair<ConnId, std::string>> outgoing_;
};

}  // namespace quorvin::server
