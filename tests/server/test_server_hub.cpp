// The signaling server's rules, driven directly (no sockets): registration, rooms, requests,
// approval and passwords, routing, presence, leaving, resumption and its limits.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "server/message_parser.h"
#include "server/password_limiter.h"
#include "server/signaling_hub.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::server::ConnId;
using quorvin::server::HubOptions;
using quorvin::server::PasswordAttemptLimiter;
using quorvin::server::SignalingHub;

namespace {

class Harness {
public:
    explicit Harness(HubOptions options = {})
        : hub(std::move(options), [this](ConnId c, const std::string& t) { out[c].push_back(json::parse(t)); },
              [this](ConnId c) { closed.push_back(c); }) {}

    void connect(ConnId c, const std::string& ip = "127.0.0.1") { hub.onConnect(c, ip); }
    void send(ConnId c, const json& m) { hub.onMessage(c, m.dump(), now); }
    void sendText(ConnId c, const std::string& text) { hub.onMessage(c, text, now); }
    // The oldest message sent to `c` not yet taken; a discarded value when there is none.
    json pop(ConnId c) {
        auto& q = out[c];
        if (q.empty()) return json(json::value_t::discarded);
        json m = q.front();
        q.pop_front();
        return m;
    }
    size_t pending(ConnId c) { return out[c].size(); }

    // A registered host with a room on `c`; returns its code.
    std::string host(ConnId c, const std::string& deviceId, const std::string& passwordHash = "") {
        connect(c);
        send(c, {{"type", "register-device"}, {"deviceId", deviceId}, {"platform", "macos"}});
        std::string code = pop(c)["code"];
        json room = {{"type", "create-room"}, {"code", code}, {"hostName", "Host"}};
        if (!passwordHash.empty()) room["passwordHash"] = passwordHash;
        send(c, room);
        hostSession[c] = pop(c)["sessionId"];
        return code;
    }
    // A viewer on `c` that asked to join `code`; returns the request id the host saw.
    std::string join(ConnId c, ConnId hostConn, const std::string& code, const std::string& ip = "127.0.0.1") {
        connect(c, ip);
        send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "Vera"}, {"skipApproval", false}, {"viewerCode", "987654321"}});
        viewerSession[c] = pop(c)["sessionId"];
        pop(c);  // waiting-approval or password-required
        return pop(hostConn)["requestId"];
    }

    int64_t now = 1'000'000;
    std::map<ConnId, std::deque<json>> out;
    std::vector<ConnId> closed;
    std::map<ConnId, std::string> hostSession, viewerSession;
    SignalingHub hub;
};

bool isError(const json& m, const char* reason) { return m.is_object() && m["type"] == "error" && m["reason"] == reason; }

}  // namespace

TEST(ServerHub, DeviceCodesAreStableNineDigitCodes) {
    Harness h;
    h.connect(1);
    h.connect(2);
    h.send(1, {{"type", "register-device"}, {"deviceId", "A"}});
    h.send(2, {{"type", "register-device"}, {"deviceId", "B"}});
    h.send(2, {{"type", "register-device"}, {"deviceId", "A"}});
    json a = h.pop(1), b = h.pop(2), a2 = h.pop(2);
    EXPECT_EQ(a["type"], "device-registered");
    std::string code = a["code"];
    EXPECT_EQ(code.size(), 9u);
    EXPECT_NE(code[0], '0');
    EXPECT_NE(b["code"], a["code"]);
    EXPECT_EQ(a2["code"], a["code"]);
    h.send(1, {{"type", "register-device"}});
    EXPECT_TRUE(isError(h.pop(1), "invalid-message"));
}

TEST(ServerHub, RoomsBelongToTheirDevice) {
    Harness h;
    h.connect(1);
    h.send(1, {{"type", "create-room"}, {"code", "123456789"}});
    EXPECT_TRUE(isError(h.pop(1), "not-registered"));
    const std::string code = h.host(2, "host-device");
    h.connect(3);
    h.send(3, {{"type", "register-device"}, {"deviceId", "other"}});
    h.pop(3);
    h.send(3, {{"type", "create-room"}, {"code", code}});
    EXPECT_TRUE(isError(h.pop(3), "code-mismatch"));
    // The same host repeating create-room keeps its session.
    h.send(2, {{"type", "create-room"}, {"code", code}, {"language", "en"}});
    json again = h.pop(2);
    EXPECT_EQ(again["sessionId"], h.hostSession[2]);
    EXPECT_EQ(again["code"], code);
}

TEST(ServerHub, ApprovalFlowFromJoinToPeerJoined) {
    Harness h;
    const std::string code = h.host(1, "H");
    h.connect(2, "10.1.2.3");
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "Vera"}, {"skipApproval", false},
               {"viewerAvatar", "QVY="}, {"viewerCode", "987654321"}, {"platform", "macos"}});
    json joined = h.pop(2);
    EXPECT_EQ(joined["type"], "room-joined");
    const std::string viewerSession = joined["sessionId"];
    EXPECT_EQ(viewerSession.size(), 32u);
    json waiting = h.pop(2);
    EXPECT_EQ(waiting, json({{"type", "waiting-approval"}, {"hostName", "Host"}}));
    json request = h.pop(1);
    EXPECT_EQ(request["type"], "connection-request");
    const std::string rid = request["requestId"];
    EXPECT_NE(rid, viewerSession) << "the host never learns the viewer's resumption token";
    EXPECT_EQ(request["viewerName"], "Vera");
    EXPECT_EQ(request["viewerCode"], "987654321");
    EXPECT_EQ(request["deviceCode"], "987654321");
    EXPECT_EQ(request["viewerAvatar"], "QVY=");
    EXPECT_EQ(request["viewerIp"], "10.1.2.3");

    // Before approval the re-join is refused.
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "Vera"}, {"skipApproval", true}, {"requestId", rid}});
    EXPECT_TRUE(isError(h.pop(2), "not-approved"));
    h.send(1, {{"type", "approve-connection"}, {"requestId", "nope"}});
    EXPECT_TRUE(isError(h.pop(1), "request-not-found"));
    h.send(1, {{"type", "approve-connection"}, {"requestId", rid}});
    EXPECT_EQ(h.pop(2), json({{"type", "connection-approved"}, {"requestId", rid}}));
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "Vera"}, {"skipApproval", true}, {"requestId", rid}});
    EXPECT_EQ(h.pop(2), json({{"type", "room-joined"}, {"sessionId", viewerSession}}));
    EXPECT_EQ(h.pop(1), json({{"type", "peer-joined"}, {"requestId", rid}}));

    // Offer, answer and candidates between the two ends.
    h.send(1, {{"type", "offer"}, {"sdp", "v=0 offer"}, {"targetViewerId", rid}});
    EXPECT_EQ(h.pop(2), json({{"type", "offer"}, {"sdp", "v=0 offer"}}));
    h.send(2, {{"type", "answer"}, {"sdp", "v=0 answer"}});
    EXPECT_EQ(h.pop(1), json({{"type", "answer"}, {"sdp", "v=0 answer"}, {"fromViewerId", rid}}));
    const json cand = {{"candidate", "candidate:1"}, {"sdpMid", "0"}};
    h.send(2, {{"type", "ice-candidate"}, {"candidate", cand}});
    EXPECT_EQ(h.pop(1), json({{"type", "ice-candidate"}, {"candidate", cand}, {"fromViewerId", rid}}));
    h.send(1, {{"type", "ice-candidate"}, {"candidate", cand}, {"targetViewerId", rid}});
    EXPECT_EQ(h.pop(2), json({{"type", "ice-candidate"}, {"candidate", cand}}));
    h.send(1, {{"type", "offer"}, {"sdp", "x"}, {"targetViewerId", "someone-else"}});
    EXPECT_TRUE(isError(h.pop(1), "viewer-not-found"));

    // The viewer leaves: the host hears of it.
    h.send(2, {{"type", "leave-room"}, {"sessionId", viewerSession}, {"reason", "client-disconnect"}});
    EXPECT_EQ(h.pop(1), json({{"type", "peer-disconnected"}, {"requestId", rid}, {"viewerId", rid}}));
    EXPECT_EQ(h.pending(2), 0u);
}

TEST(ServerHub, RejectAndLeaveWhileWaiting) {
    Harness h;
    const std::string code = h.host(1, "H");
    std::string rid = h.join(2, 1, code);
    h.send(1, {{"type", "reject-connection"}, {"requestId", rid}});
    EXPECT_EQ(h.pop(2), json({{"type", "connection-rejected"}}));
    rid = h.join(3, 1, code);
    h.send(3, {{"type", "leave-room"}, {"sessionId", "not-mine"}});
    EXPECT_TRUE(isError(h.pop(3), "session-not-found"));
    h.send(3, {{"type", "leave-room"}, {"sessionId", h.viewerSession[3]}, {"reason", "client-disconnect"}});
    EXPECT_EQ(h.pop(1), json({{"type", "pending-cancelled"}, {"requestId", rid}}));
}

TEST(ServerHub, UnknownAndOfflineRooms) {
    Harness h;
    h.connect(2);
    h.send(2, {{"type", "join-room"}, {"code", "123456789"}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_TRUE(isError(h.pop(2), "room-not-found"));
    h.send(2, {{"type", "join-room"}, {"code", "../etc"}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_TRUE(isError(h.pop(2), "room-not-found"));
    const std::string code = h.host(1, "H");
    h.hub.onDisconnect(1, h.now);  // the host's socket is gone, its session waits
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_TRUE(isError(h.pop(2), "host-offline"));
}

TEST(ServerHub, PasswordRightWrongAndRateLimited) {
    Harness h;
    const std::string code = h.host(1, "H", "goodhash");
    h.connect(2, "10.0.0.9");
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    h.pop(2);
    EXPECT_EQ(h.pop(2), json({{"type", "password-required"}}));
    const std::string rid = h.pop(1)["requestId"];
    for (int i = 0; i < PasswordAttemptLimiter::kFreeFailures; ++i) {
        h.send(2, {{"type", "password-attempt"}, {"passwordHash", "bad"}});
        EXPECT_EQ(h.pop(2), json({{"type", "password-rejected"}})) << i;
        h.now += 1000;
    }
    // Locked out now, even for the right hash.
    h.send(2, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
    json limited = h.pop(2);
    EXPECT_TRUE(isError(limited, "rate-limited"));
    EXPECT_GT(limited["retryAfterMs"].get<int64_t>(), 0);
    // Another source is not locked out by this one.
    h.connect(3, "10.0.0.10");
    h.send(3, {{"type", "join-room"}, {"code", code}, {"viewerName", "W"}, {"skipApproval", false}});
    h.pop(3);
    h.pop(3);
    h.pop(1);
    h.send(3, {{"type", "password-attempt"}, {"passwordHash", "bad"}});
    EXPECT_EQ(h.pop(3), json({{"type", "password-rejected"}}));
    // After the lock-out the right hash passes and settles the request on both ends.
    h.now += limited["retryAfterMs"].get<int64_t>();
    h.send(2, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
    EXPECT_EQ(h.pop(2), json({{"type", "connection-approved"}, {"requestId", rid}}));
    EXPECT_EQ(h.pop(1), json({{"type", "pending-resolved"}, {"requestId", rid}}));
    h.send(2, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
    EXPECT_TRUE(isError(h.pop(2), "no-pending-request"));
    // Clearing the password makes later rooms open by approval.
    h.send(1, {{"type", "update-password"}, {"passwordHash", nullptr}});
    h.join(4, 1, code);
    EXPECT_EQ(h.pending(4), 0u);
}

TEST(ServerHub, PresenceFollowsTheHostsSocket) {
    Harness h;
    const std::string code = h.host(1, "H");
    h.connect(2);
    h.send(2, {{"type", "query-presence"}, {"codes", {code, "000000000"}}});
    EXPECT_EQ(h.pop(2), json({{"type", "presence-result"}, {"presence", {{code, true}, {"000000000", false}}}}));
    h.send(2, {{"type", "query-presence"}, {"codes", json::array()}});
    EXPECT_EQ(h.pop(2), json({{"type", "presence-result"}, {"presence", json::object()}}));
    h.hub.onDisconnect(1, h.now);
    h.send(2, {{"type", "query-presence"}, {"codes", {code}}});
    EXPECT_EQ(h.pop(2)["presence"][code], false);
    h.send(2, {{"type", "query-presence"}, {"codes", {1, 2}}});
    EXPECT_TRUE(isError(h.pop(2), "invalid-message"));
}

TEST(ServerHub, BadInputIsAnsweredAndTheServerGoesOn) {
    Harness h;
    h.connect(1);
    const std::pair<std::string, const char*> cases[] = {
        {"not json", "invalid-message"},
        {"[1,2,3]", "invalid-message"},
        {R"({"no":"type"})", "invalid-message"},
        {R"({"type":7})", "invalid-message"},
        {R"({"type":"launch-missiles"})", "unknown-type"},
        {R"({"type":"join-room","code":5})", "invalid-message"},
        {R"({"type":"join-room","code":"1","skipApproval":"yes"})", "invalid-message"},
        {R"({"type":"offer","sdp":"x"})", "no-room"},
        {R"({"type":"answer","sdp":"x"})", "not-joined"},
        {R"({"type":"relay-allocate","targetViewerId":"a"})", "relay-unavailable"},
        {R"({"type":"udp-relay-bound"})", "relay-unavailable"},
        {std::string(R"({"type":"answer","sdp":")") + std::string(quorvin::server::kMaxClientMessageBytes, 'x') + "\"}",
         "message-too-large"},
    };
    for (const auto& [text, reason] : cases) {
        h.sendText(1, text);
        EXPECT_TRUE(isError(h.pop(1), reason)) << text.substr(0, 60);
    }
    h.sendText(1, R"({"type":"viewer-transport-route","route":"Direct"})");
    EXPECT_EQ(h.pending(1), 0u);
    h.send(1, {{"type", "register-device"}, {"deviceId", "still-fine"}});
    EXPECT_EQ(h.pop(1)["type"], "device-registered");
}

TEST(ServerHub, ResumptionAnswers) {
    HubOptions opts;
    opts.sessionTtlMs = 10'000;
    Harness h(opts);
    const std::string code = h.host(1, "H");
    const std::string hostSid = h.hostSession[1];
    const std::string rid = h.join(2, 1, code);
    h.hub.onDisconnect(1, h.now);
    // While the host is away the viewer's approval waits for it... and the host's messages too.
    h.send(2, {{"type", "leave-room"}, {"sessionId", h.viewerSession[2]}});
    h.connect(3);
    h.send(3, {{"type", "reconnect"}, {"sessionId", hostSid}});
    EXPECT_EQ(h.pop(3), json({{"type", "reconnected"}, {"role", "host"}, {"code", code}}));
    EXPECT_EQ(h.pop(3), json({{"type", "pending-cancelled"}, {"requestId", rid}})) << "queued while away";
    h.connect(4);
    h.send(4, {{"type", "reconnect"}, {"sessionId", "ffff"}});
    EXPECT_TRUE(isError(h.pop(4), "session-not-found"));

    // A second resumption of a live session moves it and closes the old socket.
    h.connect(5);
    h.send(5, {{"type", "reconnect"}, {"sessionId", hostSid}});
    EXPECT_EQ(h.pop(5)["type"], "reconnected");
    EXPECT_EQ(h.closed, std::vector<ConnId>{3});

    // Expiry: the session ends once its socket has been gone for the TTL.
    h.hub.onDisconnect(5, h.now);
    h.now += opts.sessionTtlMs - 1;
    h.hub.sweep(h.now);
    EXPECT_EQ(h.hub.roomCount(), 1u);
    h.now += 1;
    h.hub.sweep(h.now);
    EXPECT_EQ(h.hub.roomCount(), 0u);
    h.connect(6);
    h.send(6, {{"type", "reconnect"}, {"sessionId", hostSid}});
    json expired = h.pop(6);
    EXPECT_TRUE(isError(expired, "session-expired"));
    EXPECT_EQ(expired["sessionExpired"], true);
}

TEST(ServerHub, ExpiredHostEndsItsViewers) {
    HubOptions opts;
    opts.sessionTtlMs = 0;
    Harness h(opts);
    const std::string code = h.host(1, "H");
    const std::string rid = h.join(2, 1, code);
    h.send(1, {{"type", "approve-connection"}, {"requestId", rid}});
    h.pop(2);
    h.hub.onDisconnect(1, h.now);
    EXPECT_EQ(h.pop(2), json({{"type", "peer-disconnected"}}));
    h.send(2, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", true}, {"requestId", rid}});
    EXPECT_TRUE(isError(h.pop(2), "room-not-found"));
}

TEST(ServerHub, StateSurvivesARestart) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    std::string code, hostSid;
    {
        Harness h(opts);
        ASSERT_TRUE(h.hub.loadState(h.now));
        code = h.host(1, "H", "pw");
        hostSid = h.hostSession[1];
    }
    Harness h(opts);
    ASSERT_TRUE(h.hub.loadState(h.now));
    h.connect(1);
    h.send(1, {{"type", "register-device"}, {"deviceId", "H"}});
    EXPECT_EQ(h.pop(1)["code"], code) << "the same device keeps its code";
    h.connect(2);
    h.send(2, {{"type", "reconnect"}, {"sessionId", hostSid}});
    EXPECT_EQ(h.pop(2)["type"], "reconnected");
    h.connect(3);
    h.send(3, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    h.pop(3);
    EXPECT_EQ(h.pop(3)["type"], "password-required");
}

TEST(PasswordLimiter, FreeFailuresThenGrowingLockouts) {
    PasswordAttemptLimiter lim;
    int64_t t = 0;
    for (int i = 0; i < PasswordAttemptLimiter::kFreeFailures - 1; ++i) {
        EXPECT_TRUE(lim.check("k", t).allowed);
        lim.recordFailure("k", t);
        t += 100;
    }
    EXPECT_TRUE(lim.check("k", t).allowed);
    lim.recordFailure("k", t);  // the fifth inside a minute
    auto v = lim.check("k", t);
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.retryAfterMs, PasswordAttemptLimiter::kFirstDelayMs);
    int64_t expectDelay = PasswordAttemptLimiter::kFirstDelayMs;
    for (int i = 0; i < 10; ++i) {
        t += v.retryAfterMs;
        ASSERT_TRUE(lim.check("k", t).allowed);
        lim.recordFailure("k", t);
        v = lim.check("k", t);
        expectDelay = std::min(expectDelay * 2, PasswordAttemptLimiter::kMaxDelayMs);
        EXPECT_EQ(v.retryAfterMs, expectDelay) << i;
    }
    EXPECT_TRUE(lim.check("other", t).allowed);
    lim.recordSuccess("k");
    EXPECT_TRUE(lim.check("k", t).allowed);
}

TEST(PasswordLimiter, SlowFailuresStayFree) {
    PasswordAttemptLimiter lim;
    for (int i = 0; i < 50; ++i) {
        const int64_t t = i * PasswordAttemptLimiter::kWindowMs / 4;
        ASSERT_TRUE(lim.check("k", t).allowed) << i;
        lim.recordFailure("k", t);
    }
}
