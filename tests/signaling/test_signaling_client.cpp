// SignalingClient against a scripted WebSocket server: dispatch and session pre-handling, the
// terminal-error rule, the requested close, and resumption on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "base/clock.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_messages.h"
#include "signaling/websocket.h"
#include "support/server_process.h"
#include "test_signaling_net.h"

using nlohmann::json;
using quorvin::test::signaling_net::arrived;
using quorvin::test::signaling_net::Recorder;
using quorvin::test::signaling_net::ScriptedWsServer;

namespace {

constexpr int kWaitMs = quorvin::test::signaling_net::kWaitMs;
// The long-outage tests run many attempts in a row: each wait gets a loaded machine's bound.
constexpr int kOutageWaitMs = 30000;


// Takes the next message a client sent to the server and stores the number of its connection in
// `conn`. A time-out returns a discarded value instead of throwing, so callers pass the result to
// arrived() before they read a field. Text that is not JSON makes json::parse throw, which fails
// the test.
json nextJson(ScriptedWsServer& server, int& conn, int timeoutMs = kWaitMs) {
    std::string text;
    if (!server.next(conn, text, timeoutMs)) return json(json::value_t::discarded);
    return json::parse(text);
}

// Delay tasks the test runs by hand, with the delays they asked for.
struct ManualScheduler {
    // Guards `tasks`, which the client fills through fn() while the test thread takes entries out.
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::function<void()>>> tasks;
    SignalingClient::DelayScheduler fn() {
        // The function captures `this`, so the scheduler has to outlive the client it is given to.
        // The tests declare it before the client, which is therefore destroyed first.
        return [this](int64_t d, std::function<void()> t) {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.emplace_back(d, std::move(t));
        };
    }
    // Runs the oldest waiting task whose delay is not the per-attempt time-out.
    bool runNextBackoff(int64_t& delay) {
        // The task is moved out under the lock but run after it is released: an attempt that
        // schedules its own time-out comes back through fn(), which takes the same non-recursive
        // mutex and would deadlock.
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = tasks.begin(); it != tasks.end(); ++it) {
                // Time-out entries are told apart by their delay alone and stay in the list
                // without being run. This holds only while the constant differs from every delay
                // of the backoff schedule.
                if (it->first == SignalingClient::kReconnectAttemptTimeoutMs) continue;
                delay = it->first;
                task = std::move(it->second);
                tasks.erase(it);
                break;
            }
        }
        // There is no waiting here: with no backoff in the list the result is false and `delay`
        // keeps its old value. Callers therefore wait for "reconnecting" first and rely on the
        // delay having been scheduled by then.
        if (!task) return false;
        task();
        return true;
    }
};

// A client connected to `server` as a host holding session "S1" in room "111222333". The
// recorder is declared first so the client (whose handlers use it) goes first.
struct Host {
    std::unique_ptr<Recorder> rec;
    std::unique_ptr<SignalingClient> client;
};
// Drives a new client up to the point where it holds a session. If a step times out the result is
// an empty Host, so callers check `client` for null before using either member. `types` has to
// include "open" and "room-created", since both are waited for here.
Host hostWithSession(ScriptedWsServer& server, int conn, std::initializer_list<const char*> types) {
    Host h;
    h.client = std::make_unique<SignalingClient>(server.url());
    // The recorder is attached before connect(), so that the "open" event cannot be raised before
    // there is a handler for it.
    h.rec = std::make_unique<Recorder>(*h.client, types);
    h.client->connect();
    // Both ends have to be ready before the server sends. It addresses sockets by number from
    // zero, so connection 0 needs a count of at least 1.
    if (!arrived(h.rec->waitFor("open")) || !server.waitConnections(conn + 1)) return {};
    server.send(conn, R"({"type":"room-created","sessionId":"S1","code":"111222333"})");
    if (!arrived(h.rec->waitFor("room-created"))) return {};
    return h;
}

// The same host after the server dropped its socket, once the client reported it is resuming.
Host droppedHost(ScriptedWsServer& server, std::initializer_list<const char*> types) {
    // `types` also has to include "reconnecting". That first event is consumed here, so a test
    // that waits for "reconnecting" again gets the one for attempt 2.
    Host h = hostWithSession(server, 0, types);
    if (!h.client) return h;
    server.drop(0);
    if (!arrived(h.rec->waitFor("reconnecting"))) return {};
    return h;
}

// Lets the first resumption delay pass and reads the trial socket's first message; the
// connection's number is stored in `conn`.
json firstAttempt(ScriptedWsServer& server, quorvin::platform::ManualClock& clock, int& conn) {
    // The delay before attempt 1 is 1000 ms. The caller has to have the manual clock in place
    // before the client starts to wait, and the message read here is normally the "reconnect"
    // request.
    clock.advanceMs(1000);
    return nextJson(server, conn);
}

}  // namespace

// Messages on one socket are handled in order. The test uses this throughout: once a later valid
// message has arrived, the bad ones sent before it have been dealt with too, and the counts can be
// trusted.
TEST(SignalingClient, DispatchAndSessionIdentity) {
    ScriptedWsServer server;
    SignalingClient client(server.url());
    Recorder rec(client, {"open", "room-created", "room-joined", "reconnected", "custom"});
    int firstCalls = 0;
    client.on("custom", [&](const json&) { ++firstCalls; });
    Recorder replacing(client, {"custom"});  // replaces the handler above
    client.connect();
    json open = rec.waitFor("open");
    ASSERT_TRUE(arrived(open));
    // The client's own "open" event carries a null argument, not an object.
    EXPECT_TRUE(open.is_null());
    EXPECT_TRUE(client.isConnected());
    ASSERT_TRUE(server.waitConnections(1));

    server.send(0, R"({"type":"room-created","sessionId":"S1"})");  // no code
    ASSERT_TRUE(arrived(rec.waitFor("room-created")));
    EXPECT_EQ(client.sessionId(), "S1");
    // The session is taken over although the code is missing; the room code then reads as an empty
    // string.
    EXPECT_EQ(client.roomCode(), "");
    EXPECT_EQ(client.role(), "host");

    // A second room-created replaces the first session and supplies the code "123" that the later
    // checks expect to survive.
    server.send(0, R"({"type":"room-created","sessionId":"S2","code":"123"})");
    server.send(0, "not json");
    server.send(0, R"({"type":"room-joined","sessionId":5})");  // wrong type: dropped whole
    server.send(0, "[1,2]");
    server.send(0, R"({"type":"room-joined","sessionId":"V1"})");
    ASSERT_TRUE(arrived(rec.waitFor("room-joined")));
    EXPECT_EQ(client.sessionId(), "V1");
    EXPECT_EQ(client.roomCode(), "123") << "room-joined never changes the room code";
    EXPECT_EQ(client.role(), "viewer");
    // Two room-joined messages were sent. A count of 1 shows that the one with the numeric
    // sessionId was not dispatched either, besides leaving the session alone.
    EXPECT_EQ(rec.count("room-joined"), 1);

    server.send(0, R"({"type":"custom"})", 0x2);  // bytes: ignored
    // This message has neither role nor code, so both keep their earlier values: "viewer" and
    // "123".
    server.send(0, R"({"type":"reconnected"})");
    ASSERT_TRUE(arrived(rec.waitFor("reconnected")));
    EXPECT_EQ(client.role(), "viewer");
    EXPECT_EQ(client.roomCode(), "123");
    server.send(0, R"({"type":"custom"})");
    ASSERT_TRUE(arrived(replacing.waitFor("custom")));
    EXPECT_EQ(firstCalls, 0);
    // The binary frame with the same type went out before the text one, so a count of 1 means it
    // was not dispatched.
    EXPECT_EQ(replacing.count("custom"), 1);
}

TEST(SignalingClient, AThrowingHandlerDoesNotStopTheSocket) {
    ScriptedWsServer server;
    SignalingClient client(server.url());
    // at() throws for a key that is absent, so the exception leaves the handler in the middle of
    // dispatch. The "after" message on the same socket then shows that reading went on.
    client.on("boom", [](const json& m) { (void)m.at("missing").get<int>(); });
    Recorder rec(client, {"open", "after"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    ASSERT_TRUE(server.waitConnections(1));
    server.send(0, R"({"type":"boom"})");
    server.send(0, R"({"type":"after"})");
    EXPECT_TRUE(arrived(rec.waitFor("after")));
    EXPECT_TRUE(client.isConnected());
}

// On an established connection `sessionExpired` decides whether an error is terminal, not the
// reason text: "room-closed" and "session-not-found" alone are passed on as ordinary errors. The
// reason reported is the message's `reason`, else its `message`, else "terminal-error".
TEST(SignalingClient, TerminalErrorsReplaceTheErrorEvent) {
    struct Case {
        const char* error;
        bool terminal;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"type":"error","sessionExpired":true,"reason":"x"})", true, "x"},
        {R"({"type":"error","sessionExpired":true})", true, "terminal-error"},
        {R"({"type":"error","sessionExpired":true,"message":"m"})", true, "m"},
        {R"({"type":"error","reason":"room-closed"})", false, nullptr},
        {R"({"type":"error","message":"session-not-found"})", false, nullptr},
    };
    for (const auto& c : cases) {
        ScriptedWsServer server;
        auto h = hostWithSession(server, 0, {"open", "room-created", "error", "reconnect-failed"});
        ASSERT_TRUE(h.client) << c.error;
        auto& client = h.client;
        auto& rec = h.rec;
        server.send(0, c.error);
        // A plain error sent second shows what became of the first. If the case was terminal, the
        // first "error" event recorded is this marker; otherwise it is the case's own message.
        server.send(0, R"({"type":"error","reason":"marker"})");
        json err = rec->waitFor("error");
        ASSERT_TRUE(arrived(err));
        if (c.terminal) {
            EXPECT_EQ(err["reason"], "marker") << c.error;
            // No waiting is needed: the terminal message was sent before the marker, and the
            // marker has already been recorded.
            json failed = rec->waitFor("reconnect-failed", 0);
            ASSERT_TRUE(arrived(failed)) << c.error;
            EXPECT_EQ(failed, json({{"reason", c.reason}})) << c.error;
            EXPECT_EQ(client->sessionId(), "");
            EXPECT_EQ(client->roomCode(), "");
        } else {
            // The last case has no `reason` at all. Indexing the non-const value then yields null,
            // which also differs from "marker".
            EXPECT_NE(err["reason"], "marker") << c.error;
            EXPECT_EQ(rec->count("reconnect-failed"), 0);
            EXPECT_EQ(client->sessionId(), "S1");
        }
    }
}

TEST(SignalingClient, SessionExpiredClearsThenDispatches) {
    ScriptedWsServer server;
    auto h = hostWithSession(server, 0, {"open", "room-created", "session-expired"});
    ASSERT_TRUE(h.client);
    auto& client = h.client;
    auto& rec = h.rec;
    server.send(0, R"({"type":"session-expired"})");
    ASSERT_TRUE(arrived(rec->waitFor("session-expired")));
    // The fields are read only once the handler has been called, so the session has to be cleared
    // before the event is dispatched.
    EXPECT_EQ(client->sessionId(), "");
    EXPECT_EQ(client->roomCode(), "");
    EXPECT_EQ(client->role(), "host");
}

// connect() is not called, so there is no socket: send() reports false, and disconnect() has to be
// harmless both without a connection and when repeated.
TEST(SignalingClient, SendDropsWhileNotOpen) {
    SignalingClient client("ws://127.0.0.1:1");
    EXPECT_FALSE(client.send(json{{"type", "x"}}));
    client.queryPresence({"1"});  // silently dropped
    client.disconnect();
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
}

TEST(SignalingClient, LeaveRoomOnlyForAViewerWithASession) {
    struct Case {
        const char* name;
        const char* roomMessage;  // nullptr: no session
        bool leaves;
    };
    const Case cases[] = {
        {"viewer with session", R"({"type":"room-joined","sessionId":"V7"})", true},
        {"host with session", R"({"type":"room-created","sessionId":"H7","code":"1"})", false},
        {"no session", nullptr, false},
    };
    for (const auto& c : cases) {
        ScriptedWsServer server;
        SignalingClient client(server.url());
        Recorder rec(client, {"open", "room-joined", "room-created", "disconnected", "reconnecting"});
        client.connect();
        ASSERT_TRUE(arrived(rec.waitFor("open"))) << c.name;
        ASSERT_TRUE(server.waitConnections(1));
        if (c.roomMessage) {
            server.send(0, c.roomMessage);
            ASSERT_TRUE(arrived(rec.waitFor(json::parse(c.roomMessage)["type"].get<std::string>()))) << c.name;
        }
        client.disconnect();
        EXPECT_EQ(client.sessionId(), "");
        // Waiting for the close first makes the zero time-out below sufficient: whatever the
        // client sent before closing has reached the server by then. Reading earlier could miss a
        // leave-room still on its way.
        ASSERT_TRUE(server.waitClosed(0)) << c.name;
        std::vector<json> got;
        int conn;
        std::string text;
        while (server.next(conn, text, 0)) got.push_back(json::parse(text));
        if (c.leaves) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            // The expected text has its keys in alphabetical order because nlohmann's default
            // object type is a sorted map.
            EXPECT_EQ(quorvin::signaling::serializeMessage(got[0]),
                      R"({"reason":"client-disconnect","sessionId":"V7","type":"leave-room"})");
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
        }
        // A close the owner asked for raises neither event, unlike a drop by the server.
        EXPECT_EQ(rec.count("disconnected"), 0) << c.name;
        EXPECT_EQ(rec.count("reconnecting"), 0) << c.name;
    }
}

// Without a session there is nothing to resume. A dropped socket then ends in "disconnected" with
// a null argument, and no attempt is scheduled.
TEST(SignalingClient, UnplannedCloseWithoutSessionRaisesDisconnected) {
    ScriptedWsServer server;
    SignalingClient client(server.url());
    Recorder rec(client, {"open", "disconnected", "reconnecting"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    ASSERT_TRUE(server.waitConnections(1));
    server.drop(0);
    json d = rec.waitFor("disconnected");
    ASSERT_TRUE(arrived(d));
    EXPECT_TRUE(d.is_null());
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isReconnecting());
    EXPECT_EQ(rec.count("reconnecting"), 0);
}

TEST(SignalingClient, GivesUpAfterTenAttemptsWithTheDelaySchedule) {
    ScriptedWsServer server;
    ManualScheduler sched;
    SignalingClient client(server.url());
    // The scheduler replaces the clock as the source of delays, so the ten attempts run one after
    // another without real waiting.
    client.setDelayScheduler(sched.fn());
    Recorder rec(client, {"open", "room-created", "reconnecting", "reconnect-failed"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    ASSERT_TRUE(server.waitConnections(1));
    server.send(0, R"({"type":"room-created","sessionId":"S1","code":"111222333"})");
    ASSERT_TRUE(arrived(rec.waitFor("room-created")));
    server.stopListening();  // every attempt is refused
    server.drop(0);

    // The delay doubles from 1000 ms and is capped at 30000. Attempt 5 waits 1000 * 2^4 = 16000
    // ms; attempt 6 would wait 32000 and gets 30000.
    const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
    for (int n = 1; n <= 10; ++n) {
        json ev = rec.waitFor("reconnecting");
        ASSERT_TRUE(arrived(ev)) << "attempt " << n;
        EXPECT_EQ(ev, json({{"attempt", n}, {"max", 10}}));
        EXPECT_TRUE(client.isReconnecting());
        int64_t delay = 0;
        // Running the backoff task makes the attempt, and its refusal raises the next
        // "reconnecting" that the loop waits for. After the tenth refusal "reconnect-failed" comes
        // instead.
        ASSERT_TRUE(sched.runNextBackoff(delay));
        EXPECT_EQ(delay, expected[n - 1]) << "attempt " << n;
    }
    json failed = rec.waitFor("reconnect-failed");
    ASSERT_TRUE(arrived(failed));
    EXPECT_EQ(failed, json({{"reason", "max-attempts-exhausted"}}));
    EXPECT_EQ(client.sessionId(), "");
    EXPECT_EQ(client.roomCode(), "");
    EXPECT_FALSE(client.isReconnecting());
    EXPECT_EQ(rec.count("reconnecting"), 10);
}

// An owner whose session needs no server (a viewer or host whose peer connection is up) keeps
// the resumption going past its ten attempts, at the longest delay and with the session kept,
// for as long as it says so; once it no longer does, the next count past the limit gives up.
TEST(SignalingClient, GoesOnPastTheLimitWhileItsOwnerAsksAndGivesUpOnceItStops) {
    ScriptedWsServer server;
    ManualScheduler sched;
    SignalingClient client(server.url());
    client.setDelayScheduler(sched.fn());
    // Both are atomic because the client may ask from a thread of its own while the test reads and
    // changes them.
    std::atomic<bool> keep{true};
    std::atomic<int> asked{0};
    client.setKeepResuming([&] {
        ++asked;
        return keep.load();
    });
    Recorder rec(client, {"open", "room-created", "reconnecting", "reconnect-failed"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    ASSERT_TRUE(server.waitConnections(1));
    server.send(0, R"({"type":"room-created","sessionId":"S1","code":"111222333"})");
    ASSERT_TRUE(arrived(rec.waitFor("room-created")));
    server.stopListening();  // every attempt is refused
    server.drop(0);

    for (int n = 1; n <= 13; ++n) {
        json ev = rec.waitFor("reconnecting", kOutageWaitMs);
        ASSERT_TRUE(arrived(ev)) << "attempt " << n;
        EXPECT_EQ(ev, json({{"attempt", n}, {"max", 10}}));
        // The question is put after an attempt fails and before the next is announced. At n = 10
        // it has not been asked; at n = 11 it has been asked once, and at n = 13 three times.
        EXPECT_EQ(asked.load(), std::max(0, n - 10)) << "asked only once the attempts are used up";
        EXPECT_EQ(client.sessionId(), "S1") << "attempt " << n;
        // Changed before attempt 13 is run, so the question that follows its failure is the first
        // to get a no.
        if (n == 13) keep = false;
        int64_t delay = 0;
        ASSERT_TRUE(sched.runNextBackoff(delay));
        // The shift gives 1000 << 4 = 16000 for n = 5; from n = 6 on the cap applies, also past
        // the tenth attempt.
        EXPECT_EQ(delay, n >= 6 ? 30000 : int64_t{1000} << (n - 1)) << "attempt " << n;
    }
    json failed = rec.waitFor("reconnect-failed", kOutageWaitMs);
    ASSERT_TRUE(arrived(failed));
    EXPECT_EQ(failed, json({{"reason", "max-attempts-exhausted"}}));
    // Asked after attempts 10, 11, 12 and 13: three times yes, then no.
    EXPECT_EQ(asked.load(), 4);
    EXPECT_EQ(rec.count("reconnecting"), 13);
    EXPECT_EQ(client.sessionId(), "");
    EXPECT_FALSE(client.isReconnecting());
}

// Past the limit a server that answers at last resumes the same session, and the count starts
// afresh; a server that refuses the session still ends the resumption at once, keep or not.
TEST(SignalingClient, PastTheLimitAServerThatAnswersResumesAndOneThatRefusesEndsIt) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedWsServer server;
    auto h = droppedHost(server, {"open", "room-created", "reconnecting", "reconnected", "reconnect-failed"});
    ASSERT_TRUE(h.client);
    auto& client = h.client;
    auto& rec = h.rec;
    client->setKeepResuming([] { return true; });
    int conn = -1;
    for (int n = 1; n <= 12; ++n) {
        // droppedHost() has already consumed the event for attempt 1, so waiting for it again
        // would take the one for attempt 2 or time out.
        if (n > 1) {
            ASSERT_TRUE(arrived(rec->waitFor("reconnecting", kOutageWaitMs))) << "attempt " << n;
        }
        // Advances by exactly this attempt's delay, after the event has shown that the client is
        // waiting.
        clock->advanceMs(quorvin::signaling::reconnectDelayMs(n));
        json reconnect = nextJson(server, conn, kOutageWaitMs);
        ASSERT_TRUE(arrived(reconnect)) << "attempt " << n;
        EXPECT_EQ(reconnect, json({{"type", "reconnect"}, {"sessionId", "S1"}}));
        // Attempts 1 to 11 lose their socket before an answer. The twelfth, two past the limit,
        // stays open so that it can be answered below.
        if (n < 12) server.drop(conn);  // the server is away: the socket under trial dies
    }
    EXPECT_EQ(rec->count("reconnect-failed"), 0);
    server.send(conn, R"({"type":"reconnected","role":"host","code":"111222333"})");
    ASSERT_TRUE(arrived(rec->waitFor("reconnected", kOutageWaitMs)));
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(client->sessionId(), "S1");
    EXPECT_EQ(client->roomCode(), "111222333");

    server.drop(conn);
    json again = rec->waitFor("reconnecting", kOutageWaitMs);
    ASSERT_TRUE(arrived(again));
    // A successful resumption resets the count: this would be 13 if it simply went on.
    EXPECT_EQ(again["attempt"], 1);
    ASSERT_TRUE(arrived(firstAttempt(server, *clock, conn)));
    // The keep-resuming callback still says yes here, but a refusal by the server settles the
    // matter without regard to it.
    server.send(conn, R"({"type":"error","reason":"session-not-found","message":"Session not found"})");
    json failed = rec->waitFor("reconnect-failed", kOutageWaitMs);
    ASSERT_TRUE(arrived(failed));
    EXPECT_EQ(failed, json({{"reason", "session-not-found"}}));
    EXPECT_EQ(client->sessionId(), "");
    EXPECT_FALSE(client->isReconnecting());
}

TEST(SignalingClient, ResumesOnTheManualClockWithoutOpen) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedWsServer server;
    std::string seenSession;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> attempts;
    // "reconnecting" is left out of the recorder's list because the test installs its own handler
    // for it below.
    auto h = hostWithSession(server, 0, {"open", "room-created", "reconnected", "reconnect-failed"});
    ASSERT_TRUE(h.client);
    auto& client = h.client;
    auto& rec = h.rec;
    // The handler calls back into the client: it must not run under the client's lock.
    client->on("reconnecting", [&](const json& ev) {
        // Written before the mutex is taken. The test reads it only after waitAttempts() has
        // locked the same mutex and seen the new entry, which makes the value visible to it.
        seenSession = client->sessionId();
        std::lock_guard<std::mutex> lock(m);
        attempts.push_back(ev["attempt"].get<int>());
        cv.notify_all();
    });
    auto waitAttempts = [&](size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return attempts.size() >= n; });
    };

    server.drop(0);
    ASSERT_TRUE(waitAttempts(1));
    EXPECT_EQ(seenSession, "S1");
    EXPECT_FALSE(client->isConnected());
    client->queryPresence({"1"});  // dropped while resuming
    // One millisecond short of the first delay: still only the original connection. The last
    // millisecond then starts the attempt.
    clock->advanceMs(999);
    EXPECT_EQ(server.connections(), 1);
    clock->advanceMs(1);
    int conn = -1;
    json reconnect = nextJson(server, conn);
    ASSERT_TRUE(arrived(reconnect));
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(reconnect, json({{"type", "reconnect"}, {"sessionId", "S1"}}));
    server.send(1, R"({"type":"reconnected","role":"host","code":"444555666"})");
    ASSERT_TRUE(arrived(rec->waitFor("reconnected")));
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->isReconnecting());
    // The code in the "reconnected" answer replaces the old "111222333".
    EXPECT_EQ(client->roomCode(), "444555666");
    EXPECT_EQ(rec->count("open"), 1) << "a resumption raises no open";

    client->queryPresence({"9"});
    json presence = nextJson(server, conn);
    ASSERT_TRUE(arrived(presence));
    EXPECT_EQ(conn, 1);
    EXPECT_EQ(presence["type"], "query-presence");

    // The count started again: the next outage waits 1000 ms once more.
    server.drop(1);
    ASSERT_TRUE(waitAttempts(2));
    EXPECT_EQ(attempts[1], 1);
    clock->advanceMs(1000);
    reconnect = nextJson(server, conn);
    ASSERT_TRUE(arrived(reconnect));
    EXPECT_EQ(conn, 2);
}

// On a trial socket an error ends the resumption even without `sessionExpired`. The reason is the
// message's `reason`, else its `message`, else "reconnect-error"; a session-expired message gives
// its own type as the reason.
TEST(SignalingClient, RefusalOnTheTrialSocketGivesUpWithTheServersReason) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"error","reason":"session-not-found","message":"m"})", "session-not-found"},
        {R"({"type":"session-expired"})", "session-expired"},
        {R"({"type":"error"})", "reconnect-error"},
        {R"({"type":"error","message":"gone"})", "gone"},
    };
    for (const auto& [answer, reason] : cases) {
        quorvin::platform::ScopedManualClock clock;
        ScriptedWsServer server;
        auto h = droppedHost(server, {"open", "room-created", "reconnecting", "reconnect-failed"});
        ASSERT_TRUE(h.client);
        auto& client = h.client;
        auto& rec = h.rec;
        int conn;
        ASSERT_TRUE(arrived(firstAttempt(server, *clock, conn)));
        // The two messages before the answer have to leave the attempt open; if either ended it,
        // the reason reported would not be the one expected.
        server.send(conn, R"({"type":"presence-result"})");  // ignored on the trial socket
        server.send(conn, "junk");
        server.send(conn, answer);
        json failed = rec->waitFor("reconnect-failed");
        ASSERT_TRUE(arrived(failed)) << answer;
        EXPECT_EQ(failed, json({{"reason", reason}})) << answer;
        EXPECT_EQ(client->sessionId(), "");
        EXPECT_FALSE(client->isReconnecting());
        EXPECT_EQ(rec->count("reconnecting"), 1) << "the trial socket's close schedules nothing";
    }
}

TEST(SignalingClient, AnAttemptThatIsNeverAnsweredTimesOut) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedWsServer server;
    auto h = droppedHost(server, {"open", "room-created", "reconnecting"});
    ASSERT_TRUE(h.client);
    auto& rec = h.rec;
    server.answerHandshakes(false);  // accepts TCP, never speaks WebSocket
    clock->advanceMs(1000);
    // The attempt has to be under way before the clock moves again, since its time-out is measured
    // from its start.
    ASSERT_TRUE(server.waitConnections(2));
    // Stops one millisecond before the time-out, where attempt 1 still stands; the next
    // millisecond turns it into attempt 2.
    clock->advanceMs(SignalingClient::kReconnectAttemptTimeoutMs - 1);
    EXPECT_EQ(rec->count("reconnecting"), 1);
    clock->advanceMs(1);
    json second = rec->waitFor("reconnecting");
    ASSERT_TRUE(arrived(second));
    EXPECT_EQ(second["attempt"], 2);
}

TEST(SignalingClient, DisconnectOrDestroyDuringTheWait) {
    quorvin::platform::ScopedManualClock clock;
    {
        ScriptedWsServer server;
        auto h = droppedHost(server, {"open", "room-created", "reconnecting", "reconnect-failed"});
        ASSERT_TRUE(h.client);
        auto& client = h.client;
        auto& rec = h.rec;
        // disconnect() clears the session but the pending delay still runs out. The client then
        // finds no session, reports that as the reason and opens no socket, so the count stays at
        // 1.
        client->disconnect();
        clock->advanceMs(1000);
        json failed = rec->waitFor("reconnect-failed");
        ASSERT_TRUE(arrived(failed));
        EXPECT_EQ(failed, json({{"reason", "session-expired-during-reconnect"}}));
        EXPECT_EQ(server.connections(), 1);
    }
    {
        ScriptedWsServer server;
        auto h = droppedHost(server, {"open", "room-created", "reconnecting", "reconnect-failed"});
        ASSERT_TRUE(h.client);
        auto& client = h.client;
        auto& rec = h.rec;
        // Destroying the client has to silence the pending delay altogether. The recorder outlives
        // it, so an event raised late would be counted.
        client.reset();
        clock->advanceMs(60000);
        EXPECT_EQ(rec->count("reconnect-failed"), 0);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(SignalingClient, DestroyDuringAnOpenAttemptAbandonsIt) {
    quorvin::platform::ScopedManualClock clock;
    ScriptedWsServer server;
    auto h = droppedHost(server, {"open", "room-created", "reconnecting", "reconnect-failed"});
    ASSERT_TRUE(h.client);
    auto& client = h.client;
    auto& rec = h.rec;
    int conn;
    // Reading the "reconnect" request ensures that the trial socket is open and waiting for its
    // answer when the client is destroyed.
    ASSERT_TRUE(arrived(firstAttempt(server, *clock, conn)));
    client.reset();  // closes the socket under trial
    EXPECT_TRUE(server.waitClosed(conn));
    // Both things that could still end the attempt follow the destruction, a late answer and then
    // the time-out, and neither may raise an event.
    server.send(conn, R"({"type":"reconnected"})");
    clock->advanceMs(SignalingClient::kReconnectAttemptTimeoutMs);
    EXPECT_EQ(rec->count("reconnect-failed"), 0);
}

TEST(SignalingClient, ThroughAnHttpConnectProxy) {
    quorvin::test::ServerProcess server;
    ASSERT_TRUE(server.start());
    quorvin::test::signaling_net::ConnectProxy proxy;
    SignalingClient client(server.url());
    // The proxy is set before connect(), so the one connection made goes through it. The recorded
    // target is the server's own host and port, which the proxy is asked to reach.
    client.setProxy("127.0.0.1", proxy.port());
    Recorder rec(client, {"open", "device-registered"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    client.registerDevice("proxy-device", "Proxy");
    json reg = rec.waitFor("device-registered");
    ASSERT_TRUE(arrived(reg));
    EXPECT_EQ(reg["code"].get<std::string>().size(), 9u);
    ASSERT_EQ(proxy.targets().size(), 1u);
    EXPECT_EQ(proxy.targets()[0], "127.0.0.1:" + std::to_string(server.port()));
}

TEST(WebSocket, FailedOpenReportsErrorThenClosed) {
    ScriptedWsServer server;
    // The port is noted before the listener stops, which gives an address that was just in use and
    // now refuses connections.
    const uint16_t deadPort = server.port();
    server.stopListening();
    // Two ways to fail, a refused connection and a text that is no WebSocket address, have to end
    // in the same two callbacks in the same order.
    for (const std::string& url : {std::string("ws://127.0.0.1:") + std::to_string(deadPort), std::string("nonsense")}) {
        quorvin::net::WebSocket ws;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> order;
        ws.onError([&](const std::string&) {
            std::lock_guard<std::mutex> l(m);
            order.push_back("error");
            cv.notify_all();
        });
        ws.onClosed([&] {
            std::lock_guard<std::mutex> l(m);
            order.push_back("closed");
            cv.notify_all();
        });
        ws.open(url);
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return order.size() >= 2; })) << url;
        EXPECT_EQ(order, (std::vector<std::string>{"error", "closed"})) << url;
        EXPECT_FALSE(ws.send("x"));
    }
}

TEST(SignalingClient, ServerMessagesNamedLikeClientEventsNeverReachTheEventHandlers) {
    ScriptedWsServer server;
    SignalingClient client(server.url());
    Recorder rec(client, {"open", "disconnected", "reconnecting", "reconnect-failed", "marker"});
    client.connect();
    ASSERT_TRUE(arrived(rec.waitFor("open")));
    ASSERT_TRUE(server.waitConnections(1));
    // The type names are those of the client's own events. The marker sent after them arrives
    // last, so by then all four forged messages have been handled.
    for (const char* name : {"open", "disconnected", "reconnecting", "reconnect-failed"})
        server.send(0, json{{"type", name}, {"attempt", 99}, {"reason", "forged"}}.dump());
    server.send(0, R"({"type":"marker"})");
    ASSERT_TRUE(arrived(rec.waitFor("marker")));
    // The one "open" counted is the real one from connecting.
    EXPECT_EQ(rec.count("open"), 1);
    EXPECT_EQ(rec.count("disconnected"), 0);
    EXPECT_EQ(rec.count("reconnecting"), 0);
    EXPECT_EQ(rec.count("reconnect-failed"), 0);
    // The real event still arrives, through on() as through onEvent().
    std::atomic<int> viaOnEvent{0};
    client.onEvent(SignalingClient::Event::Disconnected, [&](const json& arg) {
        if (arg.is_null()) viaOnEvent.fetch_add(1);
    });
    Recorder after(client, {"disconnected"});  // replaces the onEvent handler again
    server.drop(0);
    ASSERT_TRUE(arrived(after.waitFor("disconnected")));
    // on() and onEvent() share one handler per event: the recorder attached last took the real
    // "disconnected", and the handler set before it was not called.
    EXPECT_EQ(viaOnEvent.load(), 0);
}

TEST(SignalingClient, DeeplyNestedMessagesAreRefusedBeforeDispatch) {
    SignalingClient client("ws://127.0.0.1:1");  // never connected: messages are fed directly
    Recorder rec(client, {"custom"});
    // The brackets are balanced, so the text is valid JSON and only its depth can be the reason
    // for refusing it.
    const std::string deep = R"({"type":"custom","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    client.receiveForTesting(deep);
    client.receiveForTesting(R"({"type":"custom","x":[[1]]})");
    json got = rec.waitFor("custom");
    ASSERT_TRUE(arrived(got));
    EXPECT_EQ(got["x"], json::parse("[[1]]"));
    // The shallow message has the same type and passes, so a count of 1 means that the deep one
    // was not dispatched.
    EXPECT_EQ(rec.count("custom"), 1);
}
