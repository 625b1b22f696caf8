// The signaling server's rules, driven directly (no sockets): registration, rooms, requests,
// approval and passwords, routing, presence, leaving, resumption and its limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "server/message_parser.h"
#include "server/password_limiter.h"
#include "server/signaling_hub.h"
#include "support/numbered.h"
#include "server/source_key.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorvin::server::ConnId;
using quorvin::server::HubOptions;
using quorvin::server::PasswordAttemptLimiter;
using quorvin::server::SignalingHub;

namespace {

class Harness {
public:
    explicit Harness(HubOptions options = {}, SignalingHub::DeferFn defer = {})
        : hub(std::move(options), [this](ConnId c, const std::string& t) { out[c].push_back(json::parse(t)); },
              [this](ConnId c) { closed.push_back(c); }, std::move(defer)) {}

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
    // The client on `c` takes nothing from here on: what was sent to it stays queued, as in a
    // socket, and is its backlog (every other connection's is empty).
    void readsNothing(ConnId c) {
        hub.setBacklog([this, c, counted = size_t{0}, bytes = size_t{0}](ConnId conn) mutable {
            if (conn != c) return size_t{0};
            auto& q = out[c];
            for (; counted < q.size(); ++counted) bytes += q[counted].dump().size();
            return bytes;
        });
    }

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
    // A viewer on `c` that asked to join `code`; returns the request id the host saw (empty
    // in a room with a password, whose host hears of it only after the password).
    std::string join(ConnId c, ConnId hostConn, const std::string& code, const std::string& ip = "127.0.0.1",
                     const std::string& avatar = "") {
        connect(c, ip);
        send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "Vera"}, {"skipApproval", false},
                 {"viewerCode", "987654321"}, {"viewerAvatar", avatar}});
        viewerSession[c] = pop(c)["sessionId"];
        pop(c);  // waiting-approval or password-required
        json request = pop(hostConn);
        return request.is_object() ? request.value("requestId", "") : "";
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
    EXPECT_EQ(h.pending(1), 0u) << "the host hears of the request only once the password was right";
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
    h.send(3, {{"type", "password-attempt"}, {"passwordHash", "bad"}});
    EXPECT_EQ(h.pop(3), json({{"type", "password-rejected"}}));
    // After the lock-out the right hash passes and settles the request on both ends.
    EXPECT_EQ(h.pending(1), 0u);
    h.now += limited["retryAfterMs"].get<int64_t>();
    h.send(2, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
    json approved = h.pop(2);
    EXPECT_EQ(approved["type"], "connection-approved");
    // Let in by the password, the viewer learns the host's name only now, with the approval.
    EXPECT_EQ(approved.value("hostName", ""), "Host");
    const std::string rid = approved["requestId"];
    // Now the host sees the request, already settled.
    json request = h.pop(1);
    EXPECT_EQ(request["type"], "connection-request");
    EXPECT_EQ(request["requestId"], rid);
    EXPECT_EQ(request["viewerName"], "V");
    EXPECT_EQ(request["viewerIp"], "10.0.0.9");
    EXPECT_EQ(h.pop(1), json({{"type", "pending-resolved"}, {"requestId", rid}}));
    h.send(2, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
    EXPECT_TRUE(isError(h.pop(2), "no-pending-request"));
    // Clearing the password hands the request still waiting to the host, and later ones are
    // decided by approval.
    h.send(1, {{"type", "update-password"}, {"passwordHash", nullptr}});
    json waiting = h.pop(1);
    EXPECT_EQ(waiting["type"], "connection-request");
    EXPECT_EQ(waiting["viewerName"], "W");
    EXPECT_FALSE(h.join(4, 1, code).empty());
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

// ---- hostile input and limits ----

namespace {

std::string nested(int depth, const std::string& core = "1") {
    return std::string(static_cast<size_t>(depth), '[') + core + std::string(static_cast<size_t>(depth), ']');
}

// A host on 1 and a viewer on 2 (from `ip`) that it approved and that joined.
struct JoinedPair {
    explicit JoinedPair(Harness& h) : h(h) {
        code = h.host(1, "H");
        rid = h.join(2, 1, code, "10.9.9.9");
        h.send(1, {{"type", "approve-connection"}, {"requestId", rid}});
        h.pop(2);
        h.send(2, {{"type", "join-room"}, {"code", code}, {"skipApproval", true}, {"requestId", rid}});
        h.pop(2);
        h.pop(1);
    }
    Harness& h;
    std::string code, rid;
};

}  // namespace

TEST(ServerHub, EachSideOfASessionRelaysCandidatesAtABoundedRateAndABoundedTotal) {
    const HubOptions limits;
    for (const bool fromHost : {false, true}) {
        SCOPED_TRACE(fromHost ? "host to viewer" : "viewer to host");
        Harness h;
        JoinedPair pair(h);
        const ConnId from = fromHost ? 1 : 2;
        const ConnId to = fromHost ? 2 : 1;
        json candidate = {{"type", "ice-candidate"}, {"candidate", {{"candidate", "candidate:1"}, {"sdpMid", "0"}}}};
        if (fromHost) candidate["targetViewerId"] = pair.rid;
        auto relayed = [&](size_t sent) {
            for (size_t i = 0; i < sent; ++i) h.send(from, candidate);
            size_t n = 0;
            while (h.pending(to) > 0) {
                // The type read out as a string first: GCC 12 at -O3 reads the inlined comparison
                // of a JSON value with a literal as an out-of-bounds one.
                const std::string type = h.pop(to).value("type", std::string());
                if (type == "ice-candidate") ++n;
            }
            EXPECT_EQ(h.pending(from), 0u) << "a dropped candidate gets no answer";
            return n;
        };
        // A burst at once, then one a refill.
        EXPECT_EQ(relayed(limits.candidateBurst * 4), limits.candidateBurst);
        h.now += limits.candidateRefillMs;
        EXPECT_EQ(relayed(10), 1u);
        // The other way is counted apart.
        json back = {{"type", "ice-candidate"}, {"candidate", {{"candidate", "candidate:2"}, {"sdpMid", "0"}}}};
        if (!fromHost) back["targetViewerId"] = pair.rid;
        h.send(to, back);
        EXPECT_EQ(h.pop(from)["type"], "ice-candidate");
        // However slowly they come, the session relays at most its total.
        size_t total = limits.candidateBurst + 1;
        for (int round = 0; round < 100; ++round) {
            h.now += limits.candidateBurst * limits.candidateRefillMs;
            total += relayed(limits.candidateBurst);
        }
        EXPECT_EQ(total, limits.maxCandidatesPerSession);
    }
}

TEST(ServerHub, DeeplyNestedJsonIsRefusedBeforeAnythingCopiesIt) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The message itself is one level; its candidate adds the rest.
    const Case cases[] = {
        {"at the bound", R"({"type":"ice-candidate","candidate":)" + nested(63) + "}", true},
        {"one past the bound", R"({"type":"ice-candidate","candidate":)" + nested(64) + "}", false},
        {"60,000 levels in 120 KB", R"({"type":"ice-candidate","candidate":)" + nested(60'000) + "}", false},
        {"deep objects", R"({"type":"ice-candidate","candidate":)" + [] {
             std::string t;
             for (int i = 0; i < 70; ++i) t += R"({"a":)";
             return t + "1" + std::string(70, '}');
         }() + "}", false},
        {"brackets inside a string do not count", R"({"type":"ice-candidate","candidate":")" + std::string(100'000, '[') + "\"}", true},
    };
    for (const auto& c : cases) {
        Harness h;
        JoinedPair pair(h);
        h.sendText(2, c.text);
        if (c.accepted) {
            EXPECT_EQ(h.pop(1)["type"], "ice-candidate") << c.name;
            EXPECT_EQ(h.pending(2), 0u) << c.name;
        } else {
            EXPECT_TRUE(isError(h.pop(2), "invalid-message")) << c.name;
            EXPECT_EQ(h.pending(1), 0u) << c.name;
            // The same from the host's side, which relays towards the viewer.
            h.sendText(1, R"({"type":"ice-candidate","targetViewerId":")" + pair.rid + R"(","candidate":)" +
                              c.text.substr(c.text.find(":", 25) + 1));
            EXPECT_TRUE(isError(h.pop(1), "invalid-message")) << c.name;
            EXPECT_EQ(h.pending(2), 0u) << c.name;
        }
        // Still serving.
        h.send(2, {{"type", "answer"}, {"sdp", "v=0"}});
        EXPECT_EQ(h.pop(1)["type"], "answer") << c.name;
    }
}

TEST(ServerHub, RequestsOfClosedSocketsNoLongerFillARoom) {
    Harness h;
    const std::string code = h.host(1, "H");
    // Viewers from many addresses join and close at once, more than a room holds.
    ConnId c = 10;
    for (size_t i = 0; i < HubOptions{}.maxRequestsPerRoom + 4; ++i, ++c) {
        ASSERT_FALSE(h.join(c, 1, code, "10.1.0." + std::to_string(i)).empty()) << i;
        h.hub.onDisconnect(c, h.now);
    }
    const ConnId lastClosed = c - 1;
    // Someone else still gets through to the host.
    EXPECT_FALSE(h.join(100, 1, code, "10.2.0.1").empty());
    // A closed viewer may still resume its request within the lifetime, and be approved.
    h.connect(101, "10.1.0.99");
    h.send(101, {{"type", "reconnect"}, {"sessionId", h.viewerSession[lastClosed]}});
    EXPECT_EQ(h.pop(101)["type"], "reconnected");
}

TEST(ServerHub, PendingRequestsAreCappedPerSourceAddress) {
    Harness h;
    const std::string code = h.host(1, "H");
    const std::string otherCode = h.host(2, "H2");
    const size_t cap = HubOptions{}.maxPendingPerSource;
    // The cap spans rooms: one address cannot queue more, wherever it asks.
    for (ConnId c = 10; c < 10 + cap; ++c) {
        ASSERT_FALSE(h.join(c, c % 2 ? 1 : 2, c % 2 ? code : otherCode, "10.3.3.3").empty()) << c;
    }
    h.connect(50, "10.3.3.3");
    h.send(50, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_TRUE(isError(h.pop(50), "rate-limited"));
    EXPECT_EQ(h.pending(1), 0u);
    // Another address is not held back by this one.
    EXPECT_FALSE(h.join(51, 1, code, "10.4.4.4").empty());
    // Once one of the waiting sockets closes, the address may ask again.
    h.hub.onDisconnect(10, h.now);
    h.send(50, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_EQ(h.pop(50)["type"], "room-joined");
}

TEST(ServerHub, DetachedSessionsDropTheirAvatars) {
    Harness h;
    // Large enough that 32 of them stand out against everything else the hub holds.
    const std::string avatar(200'000, 'A');
    h.connect(1);
    h.send(1, {{"type", "register-device"}, {"deviceId", "H"}});
    const std::string code = h.pop(1)["code"];
    h.send(1, {{"type", "create-room"}, {"code", code}, {"hostName", "Host"}, {"hostAvatar", avatar}});
    h.pop(1);
    // A room's worth of viewers with large pictures that join and vanish.
    for (ConnId c = 10; c < 42; ++c) {
        ASSERT_FALSE(h.join(c, 1, code, "10.5.0." + std::to_string(c), avatar).empty()) << c;
        h.hub.onDisconnect(c, h.now);
    }
    EXPECT_EQ(h.hub.sessionCount(), 33u) << "the sessions wait to be resumed";
    EXPECT_LT(h.hub.heldBytes(), 250'000u) << "only the attached host's picture is held";
    h.hub.onDisconnect(1, h.now);
    EXPECT_LT(h.hub.heldBytes(), 64'000u);
}

TEST(ServerHub, SessionsAreBoundedPerSourceAndInTotal) {
    HubOptions opts;
    opts.maxSessionsPerSource = 5;
    opts.maxSessions = 12;
    opts.maxRooms = 3;
    Harness h(opts);
    const std::string code = h.host(1, "H");  // one session from 127.0.0.1
    // Viewers the host let in, whose sockets then closed: their sessions wait to be resumed.
    auto joinAndClose = [&](ConnId c, const std::string& ip) {
        h.connect(c, ip);
        h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
        json first = h.pop(c);
        json request = h.pop(1);
        if (request.is_object() && request["type"] == "connection-request") {
            h.send(1, {{"type", "approve-connection"}, {"requestId", request["requestId"]}});
        }
        h.out[c].clear();
        h.out[1].clear();
        h.hub.onDisconnect(c, h.now);
        return first;
    };
    ConnId c = 10;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(joinAndClose(c++, "10.6.0.1")["type"], "room-joined") << i;
    EXPECT_TRUE(isError(joinAndClose(c++, "10.6.0.1"), "too-many-sessions"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(joinAndClose(c++, "10.6.0.2")["type"], "room-joined") << i;
    ASSERT_EQ(joinAndClose(c++, "10.6.0.3")["type"], "room-joined");
    EXPECT_EQ(h.hub.sessionCount(), 12u);
    EXPECT_TRUE(isError(joinAndClose(c++, "10.6.0.4"), "server-full"));
    // Rooms are bounded too (before the session count is: here the sessions ran out first).
    h.connect(200, "10.7.0.1");
    h.send(200, {{"type", "register-device"}, {"deviceId", "H2"}});
    const std::string code2 = h.pop(200)["code"];
    h.send(200, {{"type", "create-room"}, {"code", code2}});
    EXPECT_TRUE(isError(h.pop(200), "server-full"));
    // Expired sessions make room again.
    h.now += opts.sessionTtlMs;
    h.hub.sweep(h.now);
    EXPECT_EQ(joinAndClose(c++, "10.6.0.1")["type"], "room-joined");
}

TEST(ServerHub, PasswordGuessesFromManyAddressesShareTheRoomsLimit) {
    HubOptions opts;
    opts.joinBurstPerRoom = 1000;  // this test is about passwords, not about joining often
    Harness h(opts);
    const std::string code = h.host(1, "H", "goodhash");
    const auto policy = PasswordAttemptLimiter::kPerRoom;
    ConnId c = 10;
    auto guess = [&](const std::string& hash) {
        // A fresh address for every guess: the per-address limit never starts.
        const ConnId conn = c++;
        h.connect(conn, "10.8." + std::to_string(conn / 256) + "." + std::to_string(conn % 256));
        h.send(conn, {{"type", "join-room"}, {"code", code}, {"viewerName", "G"}, {"skipApproval", false}});
        h.pop(conn);
        h.pop(conn);
        h.send(conn, {{"type", "password-attempt"}, {"passwordHash", hash}});
        json answer = h.pop(conn);
        h.hub.onDisconnect(conn, h.now);
        return answer;
    };
    for (int i = 0; i < policy.freeFailures; ++i) {
        if (i > 0) h.now += 100;
        ASSERT_EQ(guess("bad"), json({{"type", "password-rejected"}})) << i;
    }
    // The room is locked now, with doubling waits, for a guesser who keeps one address...
    ConnId guesser = c++;
    h.connect(guesser, "10.9.9.9");
    h.send(guesser, {{"type", "join-room"}, {"code", code}, {"viewerName", "G"}, {"skipApproval", false}});
    h.out[guesser].clear();
    auto guessAgain = [&](const std::string& hash) {
        h.send(guesser, {{"type", "password-attempt"}, {"passwordHash", hash}});
        return h.pop(guesser);
    };
    ASSERT_EQ(guessAgain("bad"), json({{"type", "password-rejected"}})) << "its one attempt through the lock";
    for (int i = 0; i < 5; ++i) {
        const json limited = guessAgain("bad");
        ASSERT_TRUE(isError(limited, "rate-limited")) << i;
        EXPECT_GT(limited["retryAfterMs"].get<int64_t>(), 0) << i;
        h.now += 1000;
    }
    EXPECT_EQ(h.pending(1), 0u) << "no guess raised a request on the host";
    // ...but the owner, from an address of its own, gets in with the right password at once.
    EXPECT_EQ(guess("goodhash")["type"], "connection-approved");
    EXPECT_EQ(h.pop(1)["type"], "connection-request");
    EXPECT_EQ(h.pop(1)["type"], "pending-resolved");
    // The room's own budget still holds: after the owner's success its free failures, then
    // only as many attempts through the lock per window, however many addresses guess.
    h.now += 1;
    int through = 0;
    for (int i = 0; i < 4 * policy.freeFailures; ++i) through += guess("bad")["type"] == "password-rejected";
    EXPECT_LE(through, 2 * policy.freeFailures);
    EXPECT_TRUE(isError(guess("goodhash"), "rate-limited"));
    // Another room is not locked by this one.
    const std::string other = h.host(3, "H3", "pw3");
    h.connect(500, "10.8.9.9");
    h.send(500, {{"type", "join-room"}, {"code", other}, {"viewerName", "V"}, {"skipApproval", false}});
    h.out[500].clear();
    h.send(500, {{"type", "password-attempt"}, {"passwordHash", "pw3"}});
    EXPECT_EQ(h.pop(500)["type"], "connection-approved");
}

// The owner of a password room, trying the right password every 2 s, is in within 10 s of
// the manual clock: with the room full of requests that wait and never try, and with guessers
// on 24 addresses that retry 50 ms after every answer and have locked the room long before.
TEST(ServerHub, TheOwnerGetsIntoAPasswordRoomUnderIdleWaitersAndFastGuessers) {
    constexpr int64_t kOwnerBoundMs = 10'000;
    HubOptions opts;
    Harness h(opts);
    const std::string code = h.host(1, "H", "goodhash");
    auto joinFrom = [&](ConnId conn, const std::string& ip) {
        h.connect(conn, ip);
        h.send(conn, {{"type", "join-room"}, {"code", code}, {"viewerName", "G"}, {"skipApproval", false}});
        const json joined = h.pop(conn);
        h.out[conn].clear();
        return joined;
    };
    // Idle waiters: as many as the per-address bound lets each of 8 addresses hold.
    ConnId c = 10;
    for (int source = 0; source < 8; ++source) {
        for (size_t i = 0; i < opts.maxPendingPerSource; ++i) {
            ASSERT_EQ(joinFrom(c++, "10.40.0." + std::to_string(source))["type"], "room-joined");
        }
        h.now += 1000;
    }
    // Guessers on 24 addresses.
    struct Guesser {
        ConnId conn;
        int64_t nextMs;
    };
    std::vector<Guesser> guessers;
    for (int i = 0; i < 24; ++i) {
        guessers.push_back({c, h.now});
        ASSERT_EQ(joinFrom(c++, "10.41.0." + std::to_string(i))["type"], "room-joined") << i;
    }
    EXPECT_EQ(h.pending(1), 0u) << "the host is shown none of them";
    auto runGuessers = [&](int64_t untilMs, const std::function<bool()>& stop) {
        for (; h.now < untilMs && !stop(); h.now += 50) {
            for (auto& g : guessers) {
                if (g.nextMs > h.now) continue;
                h.send(g.conn, {{"type", "password-attempt"}, {"passwordHash", "bad"}});
                h.out[g.conn].clear();
                g.nextMs = h.now + 50;
            }
            if (h.now % 1000 == 0) h.hub.sweep(h.now);
        }
    };
    runGuessers(h.now + 120'000, [] { return false; });

    // The owner joins (the room is not full for it) and tries every 2 s.
    const json joined = joinFrom(c, "10.42.0.1");
    ASSERT_EQ(joined["type"], "room-joined") << joined.dump();
    const ConnId owner = c;
    const int64_t start = h.now;
    int64_t ownerNext = h.now;
    bool in = false;
    runGuessers(start + kOwnerBoundMs + 1, [&] {
        if (h.now >= ownerNext) {
            h.send(owner, {{"type", "password-attempt"}, {"passwordHash", "goodhash"}});
            in = h.pop(owner)["type"] == "connection-approved";
            ownerNext = h.now + 2000;
        }
        return in;
    });
    EXPECT_TRUE(in) << "the owner was refused for " << (h.now - start) << " ms";
}

TEST(ServerHub, AViewerWhoLeavesAPasswordRoomUnheardLeavesNoTraceOnTheHost) {
    HubOptions opts;
    opts.sessionTtlMs = 0;
    Harness h(opts);
    const std::string code = h.host(1, "H", "pw");
    EXPECT_TRUE(h.join(2, 1, code).empty());
    h.send(2, {{"type", "leave-room"}});
    EXPECT_TRUE(h.join(3, 1, code).empty());
    h.hub.onDisconnect(3, h.now);  // the session ends with its socket (TTL 0)
    EXPECT_EQ(h.pending(1), 0u) << "no pending-cancelled for a request the host never saw";
    // A viewer still waiting unheard learns that the room is gone with its host.
    EXPECT_TRUE(h.join(4, 1, code).empty());
    h.hub.onDisconnect(1, h.now);
    EXPECT_EQ(h.pop(4), json({{"type", "peer-disconnected"}}));
}

// ---- the state file ----

namespace {

// The hub's deferred tasks, run by the test: the writer's reports arrive from its thread.
class ManualDefer {
public:
    SignalingHub::DeferFn fn() {
        return [this](int64_t delayMs, std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back({delayMs, std::move(task)});
            cv_.notify_all();
        };
    }
    // Runs queued tasks with a delay of at most `maxDelayMs` until `done()` holds; false when it
    // did not within a generous bound.
    bool runUntil(const std::function<bool()>& done, int64_t maxDelayMs = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                auto ready = [&] {
                    for (auto& t : tasks_) if (t.delayMs <= maxDelayMs) return true;
                    return false;
                };
                if (!cv_.wait_until(lock, deadline, ready)) return done();
                for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
                    if (it->delayMs <= maxDelayMs) {
                        task = std::move(it->task);
                        tasks_.erase(it);
                        break;
                    }
                }
            }
            task();
        }
        return true;
    }
    size_t delayed() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (auto& t : tasks_) n += t.delayMs > 0;
        return n;
    }

private:
    struct Task {
        int64_t delayMs;
        std::function<void()> task;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
};

}  // namespace

TEST(ServerHub, StateFileKeepsNoAvatarsAndIsPrivate) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    Harness h(opts);
    const std::string avatar(500'000, 'B');
    h.connect(1);
    h.send(1, {{"type", "register-device"}, {"deviceId", "H"}});
    const std::string code = h.pop(1)["code"];
    h.send(1, {{"type", "create-room"}, {"code", code}, {"hostName", "Host"}, {"hostAvatar", avatar}});
    h.pop(1);
    h.join(2, 1, code, "10.0.0.2", avatar);
    const std::string text = quorvin::test::readText(opts.statePath);
    EXPECT_LT(text.size(), 4096u);
    EXPECT_EQ(text.find("BBBB"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(opts.statePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerHub, OldStateFilesWithAvatarsStillLoad) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    const json old = {
        {"version", 1},
        {"devices", {{"H", "123456789"}}},
        {"rooms", {{{"code", "123456789"}, {"hostSessionId", "hs"}, {"passwordHash", "pw"}, {"language", "en"},
                    {"hostName", "Host"}, {"hostAvatar", std::string(10'000, 'C')}, {"requests", {{"r1", "vs"}}}}}},
        {"sessions", {{{"id", "hs"}, {"role", "host"}, {"code", "123456789"}, {"requestId", ""}, {"stage", 0},
                       {"viewerName", ""}, {"viewerAvatar", ""}, {"viewerCode", ""}},
                      {{"id", "vs"}, {"role", "viewer"}, {"code", "123456789"}, {"requestId", "r1"}, {"stage", 1},
                       {"viewerName", "Vera"}, {"viewerAvatar", std::string(10'000, 'D')}, {"viewerCode", "1"}}}}};
    ASSERT_TRUE(quorvin::test::writeText(opts.statePath, old.dump()));
    Harness h(opts);
    ASSERT_TRUE(h.hub.loadState(h.now));
    EXPECT_EQ(h.hub.sessionCount(), 2u);
    EXPECT_LT(h.hub.heldBytes(), 1000u);
    h.connect(1);
    h.send(1, {{"type", "reconnect"}, {"sessionId", "hs"}});
    EXPECT_EQ(h.pop(1), json({{"type", "reconnected"}, {"role", "host"}, {"code", "123456789"}}));
    h.connect(2);
    h.send(2, {{"type", "reconnect"}, {"sessionId", "vs"}});
    EXPECT_EQ(h.pop(2)["type"], "reconnected");
    // The old viewer was told to its host before: its leaving is announced.
    h.send(2, {{"type", "leave-room"}});
    EXPECT_EQ(h.pop(1), json({{"type", "pending-cancelled"}, {"requestId", "r1"}}));
    EXPECT_EQ(quorvin::test::readText(opts.statePath).find("CCCC"), std::string::npos) << "rewritten without avatars";
}

// A state file whose optional members have the wrong type, or numbers out of range, loads
// with those members' defaults instead of being thrown away whole (which also dropped every
// other device, room and session in it).
TEST(ServerHub, WrongTypedStateMembersReadAsAbsent) {
    const json base = {
        {"version", 1},
        {"devices", {{"H", "123456789"}}},
        {"rooms", {{{"code", "123456789"}, {"hostSessionId", "hs"}, {"passwordHash", "pw"}, {"language", "en"},
                    {"hostName", "Host"}, {"requests", {{"r1", "vs"}}}}}},
        {"sessions", {{{"id", "hs"}, {"role", "host"}, {"code", "123456789"}, {"requestId", ""}, {"stage", 0},
                       {"viewerName", ""}, {"viewerCode", ""}},
                      {{"id", "vs"}, {"role", "viewer"}, {"code", "123456789"}, {"requestId", "r1"}, {"stage", 1},
                       {"viewerName", "Vera"}, {"viewerCode", "1"}, {"announced", true}}}}};
    struct Case {
        const char* name;
        json::json_pointer member;
        json value;
        size_t rooms, sessions;
        std::function<void(Harness&)> check;  // what the default looks like; may be empty
    };
    // The host's answer to resuming "hs", and what a viewer joining its room hears once the
    // host is back.
    const auto hostResumes = [](const json& expected) {
        return [expected](Harness& h) {
            h.connect(1);
            h.send(1, {{"type", "reconnect"}, {"sessionId", "hs"}});
            EXPECT_EQ(h.pop(1), expected);
        };
    };
    const auto joinHears = [](const char* type) {
        return [type](Harness& h) {
            h.connect(1);
            h.send(1, {{"type", "reconnect"}, {"sessionId", "hs"}});
            ASSERT_EQ(h.pop(1)["type"], "reconnected");
            h.connect(3);
            h.send(3, {{"type", "join-room"}, {"code", "123456789"}, {"viewerName", "V"}, {"skipApproval", false}});
            h.pop(3);  // the session id
            EXPECT_EQ(h.pop(3)["type"], type);
        };
    };
    const json hostAnswer = {{"type", "reconnected"}, {"role", "host"}, {"code", "123456789"}};
    const Case cases[] = {
        {"password hash as number", json::json_pointer("/rooms/0/passwordHash"), 5, 1, 2, joinHears("waiting-approval")},
        {"password hash as object", json::json_pointer("/rooms/0/passwordHash"), {{"a", 1}}, 1, 2,
         joinHears("waiting-approval")},
        {"host name as array", json::json_pointer("/rooms/0/hostName"), {1, 2}, 1, 2, hostResumes(hostAnswer)},
        {"language as huge number", json::json_pointer("/rooms/0/language"), 1e300, 1, 2, hostResumes(hostAnswer)},
        {"requests as text", json::json_pointer("/rooms/0/requests"), "r1", 1, 2, hostResumes(hostAnswer)},
        {"role as number", json::json_pointer("/sessions/0/role"), 7, 1, 2,
         hostResumes({{"type", "reconnected"}, {"role", "viewer"}})},
        {"code as number", json::json_pointer("/sessions/0/code"), 123456789, 1, 2,
         hostResumes({{"type", "error"}, {"message", "Room closed"}, {"reason", "room-closed"}})},
        {"stage as text", json::json_pointer("/sessions/1/stage"), "1", 1, 2, hostResumes(hostAnswer)},
        {"stage beyond int", json::json_pointer("/sessions/1/stage"), 1e300, 1, 2, hostResumes(hostAnswer)},
        {"stage too long for int64", json::json_pointer("/sessions/1/stage"), json::parse("99999999999999999999"), 1, 2,
         hostResumes(hostAnswer)},
        {"announced as text", json::json_pointer("/sessions/1/announced"), "no", 1, 2, hostResumes(hostAnswer)},
        {"viewer name as boolean", json::json_pointer("/sessions/1/viewerName"), true, 1, 2, hostResumes(hostAnswer)},
        {"viewer code as number", json::json_pointer("/sessions/1/viewerCode"), 1, 1, 2, hostResumes(hostAnswer)},
        {"request id as null", json::json_pointer("/sessions/1/requestId"), nullptr, 1, 2, hostResumes(hostAnswer)},
        {"devices as array", json::json_pointer("/devices"), {"H"}, 1, 2, nullptr},
        {"rooms as text", json::json_pointer("/rooms"), "123456789", 0, 2,
         hostResumes({{"type", "error"}, {"message", "Room closed"}, {"reason", "room-closed"}})},
        {"sessions as object", json::json_pointer("/sessions"), {{"id", "hs"}}, 1, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quorvin::test::TempDir dir;
        HubOptions opts;
        opts.statePath = dir / "state.json";
        json state = base;
        state[c.member] = c.value;
        ASSERT_TRUE(quorvin::test::writeText(opts.statePath, state.dump()));
        Harness h(opts);
        ASSERT_TRUE(h.hub.loadState(h.now)) << state.dump();
        EXPECT_EQ(h.hub.roomCount(), c.rooms);
        EXPECT_EQ(h.hub.sessionCount(), c.sessions);
        if (c.check) c.check(h);
    }
    // The same file as written loads as before: the password still holds.
    {
        quorvin::test::TempDir dir;
        HubOptions opts;
        opts.statePath = dir / "state.json";
        ASSERT_TRUE(quorvin::test::writeText(opts.statePath, base.dump()));
        Harness h(opts);
        ASSERT_TRUE(h.hub.loadState(h.now));
        joinHears("password-required")(h);
    }
}

TEST(ServerHub, StateIsWrittenInTheBackgroundAndCoalesced) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    ManualDefer defer;
    std::string code;
    {
        Harness h(opts, defer.fn());
        ASSERT_TRUE(h.hub.loadState(h.now));
        // A device code is on disk before its client hears of it.
        h.connect(1);
        h.send(1, {{"type", "register-device"}, {"deviceId", "H"}});
        EXPECT_EQ(h.pending(1), 0u) << "held until written";
        ASSERT_TRUE(defer.runUntil([&] { return h.pending(1) > 0; }));
        code = h.pop(1)["code"];
        EXPECT_NE(quorvin::test::readText(opts.statePath).find(code), std::string::npos);
        h.send(1, {{"type", "create-room"}, {"code", code}, {"hostName", "Host"}});
        ASSERT_TRUE(defer.runUntil([&] { return h.pending(1) > 0; }, opts.minWriteIntervalMs));
        EXPECT_EQ(h.pop(1)["type"], "room-created");
        const uint64_t writes = h.hub.stateWrites();

        // Everyday changes: answered at once, written once, later.
        for (int i = 0; i < 50; ++i) h.send(1, {{"type", "update-language"}, {"language", quorvin::test::numbered("l", i)}});
        EXPECT_EQ(h.hub.stateWrites(), writes);
        EXPECT_EQ(defer.delayed(), 1u) << "one delayed write for all of them";
        ASSERT_TRUE(defer.runUntil([&] { return h.hub.stateWrites() > writes; }, std::numeric_limits<int64_t>::max()));
        EXPECT_EQ(h.hub.stateWrites(), writes + 1);
        EXPECT_NE(quorvin::test::readText(opts.statePath).find("\"l49\""), std::string::npos);

        // A change still waiting for its delayed write is written when the hub goes.
        h.send(1, {{"type", "update-language"}, {"language", "last"}});
    }
    EXPECT_NE(quorvin::test::readText(opts.statePath).find("\"last\""), std::string::npos);
}

// ---- bounds on what anonymous parties can make the server do ----

TEST(ServerHub, JoinLeaveLoopsWithLargePicturesNeverBuryTheHost) {
    // The host's client does not read: what was sent to it stays queued, as in a socket. The
    // bounds are scaled down from the server's, which keeps the pictures small.
    HubOptions opts;
    opts.maxAvatarBytes = 64 << 10;
    opts.hostBacklogNoAvatarBytes = 100 << 10;
    opts.hostBacklogMaxBytes = 400 << 10;
    Harness h(opts);
    h.readsNothing(1);
    const std::string code = h.host(1, "H");
    const std::string picture(60'000, 'P');  // below the cap on pictures: each one is sent
    ConnId c = 10;
    int refused = 0;
    for (int i = 0; i < 100; ++i, ++c) {
        h.connect(c, "10.20." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false},
                   {"viewerAvatar", picture}});
        refused += isError(h.pop(c), "rate-limited");
        h.send(c, {{"type", "leave-room"}});
        h.hub.onDisconnect(c, h.now);
        h.now += 10;
    }
    EXPECT_TRUE(h.closed.empty()) << "the host keeps its connection";
    h.hub.setBacklog({});
    size_t queued = 0;
    for (const auto& m : h.out[1]) queued += m.dump().size();
    EXPECT_LT(queued, opts.hostBacklogMaxBytes + 2 * picture.size()) << "the host's queue stays bounded";
    EXPECT_GT(refused, 0);

    // Once the host has read its queue, requests come through again, with their picture.
    h.out[1].clear();
    h.now += 60'000;
    h.hub.setBacklog([&](ConnId) { return size_t{0}; });
    ASSERT_FALSE(h.join(1000, 1, code, "10.30.0.1", picture).empty());
    h.connect(1001, "10.30.0.2");
    h.send(1001, {{"type", "join-room"}, {"code", code}, {"viewerName", "W"}, {"skipApproval", false},
                  {"viewerAvatar", picture}});
    h.pop(1001);
    h.pop(1001);
    EXPECT_EQ(h.pop(1)["viewerAvatar"], picture);
    // A picture far too large for anyone's queue is left out; the request itself still goes.
    h.connect(1002, "10.30.0.3");
    h.send(1002, {{"type", "join-room"}, {"code", code}, {"viewerName", "X"}, {"skipApproval", false},
                  {"viewerAvatar", std::string(opts.maxAvatarBytes + 1, 'Q')}});
    const json request = h.pop(1);
    EXPECT_EQ(request["type"], "connection-request");
    EXPECT_EQ(request["viewerAvatar"], "");
}

// With a state file, a join's answers wait for the next write, and so does everything sent to
// the host behind them: what waits counts as the host's backlog, or a loop of joins with large
// pictures would pile up far past what the host's connection may hold, handed over at once.
TEST(ServerHub, AnswersHeldForTheStateFileCountInTheHostsBacklog) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    ManualDefer defer;
    Harness h(opts, defer.fn());
    ASSERT_TRUE(h.hub.loadState(h.now));
    h.readsNothing(1);
    h.connect(1);
    h.send(1, {{"type", "register-device"}, {"deviceId", "H"}});
    ASSERT_TRUE(defer.runUntil([&] { return h.pending(1) > 0; }));
    const std::string code = h.pop(1)["code"];
    h.send(1, {{"type", "create-room"}, {"code", code}, {"hostName", "Host"}});
    ASSERT_TRUE(defer.runUntil([&] { return h.pending(1) > 0; }, std::numeric_limits<int64_t>::max()));
    ASSERT_EQ(h.pop(1)["type"], "room-created");

    // The host reads nothing from here on; no write of the state file happens during the loop.
    const std::string picture(700'000, 'P');
    constexpr size_t kConnectionLimit = 8u << 20;  // what the server's socket layer lets wait
    ConnId c = 10;
    for (int i = 0; i < 30; ++i, ++c) {  // 21 MB of pictures, were they all queued
        h.connect(c, "10.21." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false},
                   {"viewerAvatar", picture}});
        h.send(c, {{"type", "leave-room"}});
        h.hub.onDisconnect(c, h.now);
        h.now += 10;
    }
    // The first viewer's answers and all that came after them wait for the same write.
    EXPECT_EQ(h.pending(10), 0u);
    ASSERT_TRUE(defer.runUntil([&] { return h.pending(10) > 0; }, std::numeric_limits<int64_t>::max()));
    size_t queued = 0, withPicture = 0;
    for (const auto& m : h.out[1]) {
        queued += m.dump().size();
        withPicture += m.value("viewerAvatar", "") == picture;
    }
    EXPECT_LT(queued, kConnectionLimit) << "the host's connection would have been dropped";
    EXPECT_LE(withPicture, 2u) << "pictures stop once 1 MB waits for the host";
    EXPECT_GT(withPicture, 0u);
}

// A host that drops its password is shown every request that waited unshown, in one event:
// the pictures among them stop once 1 MB waits for it, as for requests one by one.
TEST(ServerHub, RequestsShownAtOnceWhenAPasswordGoesKeepToTheHostsBacklog) {
    Harness h;
    const std::string code = h.host(1, "H", "pw");
    const std::string picture(700'000, 'P');
    ConnId c = 10;
    for (int source = 0; source < 4; ++source) {  // 11 MB of pictures, were they all queued
        for (int i = 0; i < 4; ++i, ++c) ASSERT_TRUE(h.join(c, 1, code, "10.22.0." + std::to_string(source), picture).empty());
    }
    h.hub.setBacklog([](ConnId) { return size_t{0}; });  // nothing was read yet, nothing else queued
    h.send(1, {{"type", "update-password"}, {"passwordHash", ""}});
    size_t queued = 0, requests = 0;
    for (const auto& m : h.out[1]) {
        queued += m.dump().size();
        requests += m["type"] == "connection-request";
    }
    EXPECT_EQ(requests, 16u) << "every waiting request is the host's to decide now";
    EXPECT_LT(queued, (1u << 20) + picture.size() + 64 * 1024);
}

TEST(ServerHub, JoinsAreRateLimitedPerAddress) {
    Harness h;
    const std::string code = h.host(1, "H");
    const HubOptions opts;
    ConnId c = 10;
    int joined = 0;
    for (size_t i = 0; i < opts.joinBurstPerSource + 5; ++i, ++c) {
        h.connect(c, "10.21.0.1");
        h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
        const json first = h.pop(c);
        joined += first["type"] == "room-joined";
        if (first["type"] == "error") {
            EXPECT_EQ(first["reason"], "rate-limited");
            EXPECT_GT(first["retryAfterMs"].get<int64_t>(), 0);
        }
        h.send(c, {{"type", "leave-room"}});
    }
    EXPECT_EQ(joined, static_cast<int>(opts.joinBurstPerSource));
    EXPECT_FALSE(h.join(c++, 1, code, "10.21.0.2").empty()) << "another address is not held back";
    h.now += opts.joinRefillPerSourceMs;
    h.connect(c, "10.21.0.1");
    h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
    EXPECT_EQ(h.pop(c)["type"], "room-joined") << "the address may join again after a while";
}

TEST(ServerHub, NewDeviceCodesAreBoundedPerAddressAndConnection) {
    HubOptions opts;
    opts.registerBurst = 8;
    Harness h(opts);
    auto registerOn = [&](ConnId c, const std::string& ip, const std::string& deviceId) {
        h.connect(c, ip);
        h.send(c, {{"type", "register-device"}, {"deviceId", deviceId}});
        return h.pop(c);
    };
    // A flood from one address, a new connection for every device.
    ConnId c = 10;
    int given = 0;
    for (int i = 0; i < 100; ++i) given += registerOn(c++, "10.22.0.1", "flood-" + std::to_string(i))["type"] == "device-registered";
    EXPECT_EQ(given, 8);
    const json refused = registerOn(c++, "10.22.0.1", "flood-x");
    EXPECT_TRUE(isError(refused, "rate-limited"));
    EXPECT_GT(refused["retryAfterMs"].get<int64_t>(), 0);
    // Another address registers; a device that has its code gets it again from anywhere.
    EXPECT_EQ(registerOn(c++, "10.22.0.2", "other")["type"], "device-registered");
    EXPECT_EQ(registerOn(c++, "10.22.0.1", "flood-0")["type"], "device-registered");
    // One connection registers only a few device ids, whatever its address's budget.
    h.connect(500, "10.22.0.3");
    int onOne = 0;
    for (int i = 0; i < 10; ++i) {
        h.send(500, {{"type", "register-device"}, {"deviceId", "conn-" + std::to_string(i)}});
        onOne += h.pop(500)["type"] == "device-registered";
    }
    EXPECT_EQ(onOne, static_cast<int>(opts.devicesPerConnection));
    EXPECT_EQ(h.hub.deviceCount(), 8u + 1 + opts.devicesPerConnection);
}

TEST(ServerHub, CodesThatNeverOpenedARoomAreGivenUp) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    std::string kept;
    {
        Harness h(opts);
        ASSERT_TRUE(h.hub.loadState(h.now));
        kept = h.host(1, "with-room");
        h.connect(2);
        h.send(2, {{"type", "register-device"}, {"deviceId", "still-connected"}});
        h.pop(2);
        for (int i = 0; i < 5; ++i) {
            h.connect(10 + i, "10.23.0.1");
            h.send(10 + i, {{"type", "register-device"}, {"deviceId", "idle-" + std::to_string(i)}});
            h.pop(10 + i);
            h.hub.onDisconnect(10 + i, h.now);
        }
        EXPECT_EQ(h.hub.deviceCount(), 7u);
        h.now += opts.unusedCodeTtlMs - 1;
        h.hub.sweep(h.now);
        EXPECT_EQ(h.hub.deviceCount(), 7u) << "not before the time-out";
        h.now += 1;
        h.hub.sweep(h.now);
        EXPECT_EQ(h.hub.deviceCount(), 2u) << "the device with a room and the connected one keep theirs";
        h.connect(30, "10.23.0.1");
        h.send(30, {{"type", "register-device"}, {"deviceId", "with-room"}});
        EXPECT_EQ(h.pop(30)["code"], kept);
        h.hub.onDisconnect(2, h.now);
    }
    // After a restart, a code that was still unused counts from the start of the new process.
    Harness h(opts);
    ASSERT_TRUE(h.hub.loadState(h.now));
    EXPECT_EQ(h.hub.deviceCount(), 2u);
    h.now += opts.unusedCodeTtlMs;
    h.hub.sweep(h.now);
    EXPECT_EQ(h.hub.deviceCount(), 1u);
}

TEST(ServerHub, ViewersNeverLetInThatCloseDoNotFillTheServer) {
    HubOptions opts;
    opts.maxSessions = 50;
    opts.joinBurstPerRoom = 10'000;
    Harness h(opts);
    const std::string code = h.host(1, "H");
    // Join-and-close from many addresses, far more than the server's sessions.
    ConnId c = 10;
    for (int i = 0; i < 300; ++i, ++c) {
        h.connect(c, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
        h.send(c, {{"type", "join-room"}, {"code", code}, {"viewerName", "V"}, {"skipApproval", false}});
        ASSERT_EQ(h.pop(c)["type"], "room-joined") << i;
        h.hub.onDisconnect(c, h.now);
    }
    h.out[1].clear();
    // A real host still registers and opens its room; a real viewer still gets in.
    const std::string other = h.host(2, "real-host");
    EXPECT_EQ(other.size(), 9u);
    const std::string letIn = h.join(3, 1, code, "10.24.0.1");
    EXPECT_FALSE(letIn.empty());
    // A whole office behind one address is not locked out by its own closed attempts either.
    HubOptions small;
    small.maxSessionsPerSource = 4;
    Harness office(small);
    const std::string room = office.host(1, "H", "");
    for (ConnId v = 10; v < 25; ++v) {
        office.connect(v, "10.25.0.1");
        office.send(v, {{"type", "join-room"}, {"code", room}, {"viewerName", "V"}, {"skipApproval", false}});
        ASSERT_EQ(office.pop(v)["type"], "room-joined") << v;
        office.hub.onDisconnect(v, office.now);
    }
    EXPECT_FALSE(office.join(40, 1, room, "10.25.0.1").empty());
    // They are gone within seconds; a viewer that was let in keeps its session for resuming.
    h.send(1, {{"type", "approve-connection"}, {"requestId", letIn}});
    h.hub.onDisconnect(3, h.now);
    const size_t before = h.hub.sessionCount();
    EXPECT_GE(before, 300u);
    h.now += opts.unapprovedTtlMs;
    h.hub.sweep(h.now);
    EXPECT_EQ(h.hub.sessionCount(), 3u) << "both hosts and the approved viewer";
}

TEST(ServerHub, IPv6SourcesCountByTheirSlash64) {
    HubOptions opts;
    opts.maxSessionsPerSource = 1;
    Harness h(opts);
    auto openRoom = [&](ConnId c, const std::string& ip, const std::string& deviceId) {
        h.connect(c, ip);
        h.send(c, {{"type", "register-device"}, {"deviceId", deviceId}});
        const std::string code = h.pop(c)["code"];
        h.send(c, {{"type", "create-room"}, {"code", code}});
        return h.pop(c);
    };
    EXPECT_EQ(openRoom(1, "2001:db8:1:2::1", "A")["type"], "room-created");
    EXPECT_TRUE(isError(openRoom(2, "2001:db8:1:2:ffff::9", "B"), "too-many-sessions"));
    EXPECT_EQ(openRoom(3, "2001:db8:1:3::1", "C")["type"], "room-created");
    EXPECT_EQ(openRoom(4, "10.26.0.1", "D")["type"], "room-created");
    EXPECT_EQ(quorvin::server::sourceKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(quorvin::server::sourceKey("10.26.0.1"), "10.26.0.1");
    EXPECT_EQ(quorvin::server::sourceKey("not an address"), "not an address");
}

TEST(ServerHub, TheRelayIsOnlyForViewersLetInAndStillThere) {
    quorvin::server::RelayCore relay;
    HubOptions opts;
    opts.relay = &relay;
    opts.relayAddress = "127.0.0.1";
    opts.relayPort = 3478;
    Harness h(opts);
    const std::string code = h.host(1, "H");
    const std::string pending = h.join(2, 1, code, "10.27.0.1");
    auto allocate = [&](const std::string& rid) {
        h.send(1, {{"type", "relay-allocate"}, {"targetViewerId", rid}, {"transportEpoch", 1}});
        return h.pop(1);
    };
    json refused = allocate(pending);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["reason"], "viewer-not-approved");
    EXPECT_EQ(relay.allocationCount(), 0u);
    EXPECT_EQ(h.pending(2), 0u) << "the viewer is offered nothing";

    h.send(1, {{"type", "approve-connection"}, {"requestId", pending}});
    h.out[2].clear();
    EXPECT_EQ(allocate(pending)["ok"], true);
    EXPECT_EQ(relay.allocationCount(), 1u);
    // An approved viewer whose socket closed gets no new allocation while it is away.
    h.hub.onDisconnect(2, h.now);
    EXPECT_EQ(allocate(pending)["reason"], "viewer-not-approved");
}

TEST(ServerHub, DurableAnswersAreWrittenInGroupsAndHoldUpNobodyElse) {
    quorvin::test::TempDir dir;
    HubOptions opts;
    opts.statePath = dir / "state.json";
    opts.registerBurst = 1000;
    ManualDefer defer;
    Harness h(opts, defer.fn());
    ASSERT_TRUE(h.hub.loadState(h.now));
    h.connect(2, "10.28.0.1");
    // A burst of new devices: each answer waits for the state file...
    for (int i = 0; i < 200; ++i) {
        h.connect(100 + i, "10.28.1." + std::to_string(i % 250));
        h.send(100 + i, {{"type", "register-device"}, {"deviceId", "dev-" + std::to_string(i)}});
    }
    EXPECT_EQ(h.pending(100), 0u);
    // ...while a client that asks nothing durable is answered at once.
    h.send(2, {{"type", "query-presence"}, {"codes", {"123456789"}}});
    EXPECT_EQ(h.pop(2)["type"], "presence-result");
    ASSERT_TRUE(defer.runUntil([&] { return h.pending(299) > 0; }, opts.minWriteIntervalMs));
    EXPECT_EQ(h.hub.stateWrites(), 1u) << "one write for the whole burst";
    for (int i = 0; i < 200; ++i) EXPECT_EQ(h.pop(100 + i)["type"], "device-registered") << i;
    const std::string text = quorvin::test::readText(opts.statePath);
    EXPECT_NE(text.find("dev-199"), std::string::npos);
    // A connection's own order holds: a later answer never overtakes a held one.
    h.send(100, {{"type", "register-device"}, {"deviceId", "dev-late"}});
    h.send(100, {{"type", "query-presence"}, {"codes", {"123456789"}}});
    EXPECT_EQ(h.pending(100), 0u);
    ASSERT_TRUE(defer.runUntil([&] { return h.pending(100) >= 2; }, opts.minWriteIntervalMs));
    EXPECT_EQ(h.pop(100)["type"], "device-registered");
    EXPECT_EQ(h.pop(100)["type"], "presence-result");
}
