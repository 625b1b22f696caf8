// The wire text of every client message, the relay filter and the resumption rules.
#include <gtest/gtest.h>

#include "signaling/signaling_messages.h"
#include "signaling/websocket.h"

using namespace quorvin::signaling;

// Members come out in sorted key order, whatever order a builder sets them in. The rows also pin
// how an empty argument is treated, which differs by message: create-room leaves the field out,
// join-room still sends an empty viewerName but drops an empty requestId, update-password sends
// null, and update-host-info sends empty strings.
TEST(SignalingMessages, BuildersProduceExactWireText) {
    const json candidate = {{"candidate", "candidate:1 1 UDP 2122 127.0.0.1 5000 typ host"}, {"sdpMid", "0"}};
    struct Case {
        const char* name;
        json message;
        const char* wire;
    };
    const Case cases[] = {
        {"register-device named", buildRegisterDevice("dev-1", "Studio"),
         R"({"deviceId":"dev-1","deviceName":"Studio","platform":"macos","type":"register-device"})"},
        {"create-room all empty", buildCreateRoom("", "", "", "", ""), R"({"type":"create-room"})"},
        {"create-room full", buildCreateRoom("123456789", "ab12", "tr", "Ayşe", "QUJD"),
         R"({"code":"123456789","hostAvatar":"QUJD","hostName":"Ayşe","language":"tr","passwordHash":"ab12","type":"create-room"})"},
        {"join-room minimal", buildJoinRoom("123456789", "Bob", false, "", "", ""),
         R"({"code":"123456789","platform":"macos","skipApproval":false,"type":"join-room","viewerName":"Bob"})"},
        {"join-room empty name still sent", buildJoinRoom("1", "", true, "r1", "AV", "987654321"),
         R"({"code":"1","platform":"macos","requestId":"r1","skipApproval":true,"type":"join-room","viewerAvatar":"AV","viewerCode":"987654321","viewerName":""})"},
        {"query-presence empty", buildQueryPresence({}), R"({"codes":[],"type":"query-presence"})"},
        {"query-presence keeps order", buildQueryPresence({"2", "1"}), R"({"codes":["2","1"],"type":"query-presence"})"},
        {"approve", buildApproveConnection("r"), R"({"requestId":"r","type":"approve-connection"})"},
        {"reject", buildRejectConnection(""), R"({"requestId":"","type":"reject-connection"})"},
        {"password-attempt", buildPasswordAttempt("h"), R"({"passwordHash":"h","type":"password-attempt"})"},
        {"update-password set", buildUpdatePassword("h"), R"({"passwordHash":"h","type":"update-password"})"},
        {"update-password cleared is null", buildUpdatePassword(""), R"({"passwordHash":null,"type":"update-password"})"},
        {"update-language", buildUpdateLanguage(""), R"({"language":"","type":"update-language"})"},
        {"update-host-info", buildUpdateHostInfo("", ""), R"({"hostAvatar":"","hostName":"","type":"update-host-info"})"},
        {"offer with target", buildOffer("v=0", "r1"), R"({"sdp":"v=0","targetViewerId":"r1","type":"offer"})"},
        {"offer without target", buildOffer("v=0", ""), R"({"sdp":"v=0","type":"offer"})"},
        {"answer", buildAnswer(""), R"({"sdp":"","type":"answer"})"},
        {"ice-candidate without target", buildIceCandidate(candidate, ""),
         R"({"candidate":{"candidate":"candidate:1 1 UDP 2122 127.0.0.1 5000 typ host","sdpMid":"0"},"type":"ice-candidate"})"},
        {"ice-candidate with target", buildIceCandidate(json{{"sdpMid", "0"}}, "r9"),
         R"({"candidate":{"sdpMid":"0"},"targetViewerId":"r9","type":"ice-candidate"})"},
        {"leave-room", buildLeaveRoom("s1"), R"({"reason":"client-disconnect","sessionId":"s1","type":"leave-room"})"},
        {"reconnect", buildReconnect("s1"), R"({"sessionId":"s1","type":"reconnect"})"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
    // tells which message broke.
    for (const auto& c : cases) EXPECT_EQ(serializeMessage(c.message), c.wire) << c.name;
}

// The expected name is worked out from the machine's own host name, so the test holds on any
// machine.
TEST(SignalingMessages, RegisterDeviceFallsBackToTheHostName) {
    std::string host;
    ASSERT_TRUE(readHostName(host));
    json m = buildRegisterDevice("d", "");
    const std::string expected = trimLocalSuffix(host);
    // An empty name must leave deviceName out of the message altogether, not send it as an empty
    // string.
    if (expected.empty()) {
        EXPECT_FALSE(m.contains("deviceName"));
    } else {
        EXPECT_EQ(m["deviceName"], expected);
    }
}

// The suffix is cut just at the very end and just when something remains before it: "a.local"
// gives "a", while ".local" stays whole and "studio.localx" does not match.
TEST(SignalingMessages, LocalSuffixTrimming) {
    const std::pair<const char*, const char*> cases[] = {
        {"studio.local", "studio"}, {"a.local", "a"},           {".local", ".local"},
        {"studio", "studio"},       {"studio.localx", "studio.localx"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trimLocalSuffix(in), out) << in;
}

// Neither 0xff nor 0xfe can occur in UTF-8, so each becomes its own U+FFFD, the three bytes EF BF
// BD. The literals are split before "b" because b is a hex digit and would otherwise be read as
// part of the escape.
TEST(SignalingMessages, InvalidUtf8IsReplacedNotThrown) {
    json m = {{"type", "answer"}, {"sdp", std::string("a\xff\xfe" "b")}};
    std::string text;
    ASSERT_NO_THROW(text = serializeMessage(m));
    EXPECT_EQ(text, "{\"sdp\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\",\"type\":\"answer\"}");
}

// The order is by raw byte and not alphabetical: Z is 0x5A, _ is 0x5F, a is 0x61, t is 0x74, and
// the accented letter starts with 0xC3, so it comes last.
TEST(SignalingMessages, MembersAreInAscendingByteOrder) {
    json m = {{"type", "x"}, {"Zeta", 1}, {"alpha", 2}, {"_u", 3}, {"\xc3\xa9", 4}};
    EXPECT_EQ(serializeMessage(m), "{\"Zeta\":1,\"_u\":3,\"alpha\":2,\"type\":\"x\",\"\xc3\xa9\":4}");
}

// The match is on the exact text. A longer word with the same beginning, another letter case or a
// trailing space is not a relay control type.
TEST(SignalingMessages, RelayControlFilter) {
    for (const char* t : {"relay-allocate", "udp-relay-activate", "viewer-transport-route", "disconnect-viewer",
                          "udp-relay-bound", "udp-relay-release"}) {
        EXPECT_TRUE(isRelayControlType(t)) << t;
    }
    for (const char* t : {"relay-allocation", "offer", "", "RELAY-ALLOCATE", "udp-relay-bound "}) {
        EXPECT_FALSE(isRelayControlType(t)) << t;
    }
}

// Attempts count from 1 and the delay doubles from one second: attempt 5 waits 16000 ms, and
// attempt 6 would reach 32000 but is capped at 30000. The table has ten entries, so raising
// kMaxReconnectAttempts means extending it as well.
TEST(SignalingMessages, ReconnectDelaySchedule) {
    const int64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000};
    int64_t total = 0;
    for (int n = 1; n <= kMaxReconnectAttempts; ++n) {
        EXPECT_EQ(reconnectDelayMs(n), expected[n - 1]) << n;
        total += reconnectDelayMs(n);
    }
    // The first five delays add up to 31000 and the five capped ones to 150000. The sum also fails
    // if the number of attempts shrinks, which the loop alone would not notice.
    EXPECT_EQ(total, 181000);
    // An attempt number far past the limit must still give the cap.
    EXPECT_EQ(reconnectDelayMs(40), 30000);
}

// A true sessionExpired is terminal in either state, whereas the listed reasons are terminal only
// during a reconnect: room-closed appears with both outcomes. The reported text is the reason,
// else the message, else "terminal-error". A message standing in for a missing reason also decides
// the verdict, but a reason that is present and empty blocks that fallback, as the row with
// message "x" shows.
TEST(SignalingMessages, TerminalErrorMatrix) {
    struct Case {
        const char* message;
        bool inReconnect;
        bool terminal;
        const char* failedReason;
    };
    const Case cases[] = {
        {R"({"sessionExpired":true,"reason":"whatever"})", false, true, "whatever"},
        {R"({"sessionExpired":true})", false, true, "terminal-error"},
        {R"({"sessionExpired":true,"message":"gone"})", false, true, "gone"},
        {R"({"reason":"room-closed"})", false, false, "room-closed"},
        {R"({"reason":"room-closed"})", true, true, "room-closed"},
        {R"({"reason":"session-not-found"})", true, true, "session-not-found"},
        {R"({"reason":"session-expired"})", true, true, "session-expired"},
        {R"({"reason":"room-not-found"})", true, true, "room-not-found"},
        {R"({"reason":"room-not-found"})", false, false, "room-not-found"},
        {R"({"reason":"auth-rejected"})", true, true, "auth-rejected"},
        {R"({"reason":"rate-limited"})", true, false, "rate-limited"},
        {R"({"message":"session-not-found"})", true, true, "session-not-found"},
        {R"({"message":"x","reason":""})", true, false, "terminal-error"},
        {R"({"sessionExpired":false,"reason":"auth-rejected"})", false, false, "auth-rejected"},
    };
    for (const auto& c : cases) {
        ErrorVerdict v = classifyServerError(json::parse(c.message), c.inReconnect);
        EXPECT_EQ(v.terminal, c.terminal) << c.message << " inReconnect=" << c.inReconnect;
        EXPECT_EQ(v.failedReason, c.failedReason) << c.message;
    }
    // A field of the wrong JSON type is not coerced or ignored but throws, so code that passes on
    // server input has to expect json::type_error.
    EXPECT_THROW(classifyServerError(json::parse(R"({"sessionExpired":"yes"})"), false), json::type_error);
    EXPECT_THROW(classifyServerError(json::parse(R"({"reason":5})"), false), json::type_error);
}

// The order of choice is reason, then message, then a text derived from the event type given as
// second argument. There "error" becomes "reconnect-error", while "session-expired" is used as it
// is.
TEST(SignalingMessages, ResumptionRefusalReason) {
    EXPECT_EQ(resumptionRefusalReason(json::parse(R"({"reason":"session-not-found","message":"m"})"), "error"),
              "session-not-found");
    EXPECT_EQ(resumptionRefusalReason(json::parse(R"({"message":"m"})"), "error"), "m");
    EXPECT_EQ(resumptionRefusalReason(json::object(), "error"), "reconnect-error");
    EXPECT_EQ(resumptionRefusalReason(json::object(), "session-expired"), "session-expired");
}

// Accepted rows show the defaults: port 80 for ws and 443 for wss, a target of "/" when no path is
// given, and a slash put before a bare query. The scheme ignores letter case, and the brackets of
// an IPv6 host are removed. Rejected rows cover a foreign scheme, an empty host, ports outside 1
// to 65535, user information and an unclosed bracket.
TEST(WebSocketUrl, Parsing) {
    using quorvin::net::WebSocketUrl;
    struct Case {
        const char* url;
        bool ok;
        bool secure;
        const char* host;
        uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8443", true, false, "127.0.0.1", 8443, "/"},
        {"wss://example.org", true, true, "example.org", 443, "/"},
        {"WS://h:1/p?q=1", true, false, "h", 1, "/p?q=1"},
        {"ws://[::1]:9000", true, false, "::1", 9000, "/"},
        {"ws://h?x", true, false, "h", 80, "/?x"},
        {"http://h:1", false, false, "", 0, ""},
        {"ws://:80", false, false, "", 0, ""},
        {"ws://h:", false, false, "", 0, ""},
        {"ws://h:0", false, false, "", 0, ""},
        {"ws://h:65536", false, false, "", 0, ""},
        {"ws://user@h:1", false, false, "", 0, ""},
        {"ws://[::1", false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        WebSocketUrl u;
        ASSERT_EQ(quorvin::net::parseWebSocketUrl(c.url, u), c.ok) << c.url;
        // For a rejected URL the remaining columns are fillers; what the parser leaves in u is not
        // checked.
        if (!c.ok) continue;
        EXPECT_EQ(u.secure, c.secure) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
}
