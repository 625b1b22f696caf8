// The viewer's control messages with members of the wrong type: each such member reads as
// absent and gives the same default an absent member gives, and no parser throws, whatever the
// message is (an array, a bare string, a number where an object belongs).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/control_messages.h"

using nlohmann::json;
namespace cm = quorvin::host;

namespace {

// One reading of one message, as JSON so that every record compares the same way.
using Read = std::function<json(const json&)>;

// One row of the table. Parsers return different record types, so each row carries its own reader
// and the loop can treat them alike.
struct Case {
    const char* name;
    json message;
    Read read;
    json expected;  // what the record holds: the member's default
};

// Keeps dataCount and fecCount beside the lists because they can differ: for fecIndices of 1, "x",
// null, 2 the list keeps 1 and 2, while the count stays 4.
json nackReading(const json& m) {
    const auto n = cm::parseNack(m);
    return {{"hasDisplayIndex", n.hasDisplayIndex}, {"hasFrameSeq", n.hasFrameSeq}, {"frameSeq", n.frameSeq},
            {"data", n.dataIndices},  {"dataCount", n.dataCount},  {"fec", n.fecIndices},
            {"fecCount", n.fecCount}};
}

// Expected value for nackReading. The two must use the same keys, since an extra or absent key
// makes the objects unequal. hasDisplayIndex is fixed at false, and frameSeq is 5 whenever the
// flag is set, so a row that passes true has to send 5.
json nackWith(bool frameSeq, std::vector<int> data, size_t dataCount, std::vector<int> fec, size_t fecCount) {
    return {{"hasDisplayIndex", false}, {"hasFrameSeq", frameSeq}, {"frameSeq", frameSeq ? 5 : 0},
            {"data", data},           {"dataCount", dataCount},  {"fec", fec},
            {"fecCount", fecCount}};
}

// Absent becomes JSON null instead of 0, so a stamp wrongly read as 0 would still differ from one
// that was not read.
json echoReading(const json& m) {
    const auto e = cm::parseVideoRttEcho(m);
    return e.present ? json(e.hostTimestamp) : json();
}

// Takes one entry and wraps it in a one-element displayPresentation array, so the entry passes
// through parseCongestionFeedback like a real report.
json presentationReading(const json& entry) {
    const auto report = cm::parseCongestionFeedback(json{{"displayPresentation", json::array({entry})}});
    // The text makes a dropped entry show up as a mismatch against the expected object, and it
    // keeps the access to element 0 below within bounds. An ASSERT macro cannot be used here, as
    // the function returns a value.
    if (report.displays.size() != 1) return "no entry";
    const auto& d = report.displays[0];
    return {{"displayIndex", d.displayIndex}, {"localPressure", d.localPressure}, {"peak", d.presentWaitPeakMs},
            {"reason", d.reason}, {"fps", d.suggestedMaxFps}};
}

// Expected value for presentationReading, with the same keys. The row that uses it wants
// displayIndex -1, whereas switch-screen falls back to 0.
json presentationWith(int displayIndex, bool pressure, int64_t peak, const char* reason, int fps) {
    return {{"displayIndex", displayIndex}, {"localPressure", pressure}, {"peak", peak}, {"reason", reason},
            {"fps", fps}};
}

TEST(ControlMessagesChecked, WrongTypedMembersReadAsAbsent) {
    // The lambdas from here on reduce each record to the members under test and wrap them in JSON,
    // so a string, a flag and a whole object can share one expected column.
    const Read type = [](const json& m) { return json(cm::controlMessageType(m)); };
    const Read enable = [](const json& m) { return json(cm::parseSwitchEnable(m).enable); };
    const Read device = [](const json& m) { return json(cm::parseAudioRequest(m).deviceId); };
    // This flag defaults to true. The rows that send "no" and 0 look like a request to switch it
    // off, yet both must read as true because neither is a boolean.
    const Read clipboardOn = [](const json& m) { return json(cm::parseClipboardState(m).enabled); };
    const Read content = [](const json& m) { return json(cm::parseClipboardSync(m).content); };
    // Reports the has flag along with the index, since an index of 0 alone could not tell a
    // default from a 0 that was sent.
    const Read keyframe = [](const json& m) {
        const auto k = cm::parseKeyframeRequest(m);
        return json{{"has", k.hasDisplayIndex}, {"index", k.displayIndex}, {"reason", k.reason}};
    };
    const Read freezeExit = [](const json& m) {
        const auto f = cm::parseFreezeExit(m);
        return json{{"holdMs", f.holdMs}, {"displayId", f.displayId}, {"target", f.target}};
    };
    // The defaults here are not all empty: source falls back to "viewer" and cause to "unknown",
    // while target becomes an empty string.
    const Read freezeEnter = [](const json& m) {
        const auto f = cm::parseFreezeEnter(m);
        return json{{"source", f.source}, {"cause", f.cause}, {"displayId", f.displayId},
                    {"enteredAtMs", f.enteredAtMs}, {"target", f.target}};
    };
    const Read capabilities = [](const json& m) { return json(cm::parseViewerCapabilities(m).cursorShapeV1); };
    const Read show = [](const json& m) { return json(cm::parseToggleCursor(m).show); };
    const Read switchScreen = [](const json& m) { return json(cm::parseSwitchScreen(m).displayIndex); };
    // Covers all members at once, so a row with one bad member also shows that its neighbours keep
    // their values: width "800" gives 0 while height 600 is still read.
    const Read screen = [](const json& m) {
        const auto s = cm::parseViewerScreen(m);
        return json{{"w", s.width},  {"h", s.height}, {"units", s.units}, {"scale", s.viewerScaleFactor},
                    {"platform", s.viewerPlatform}, {"match", s.matchRequested}};
    };
    // Expected value for the screen reader. Units, platform and match are fixed at their defaults,
    // so no row may send a valid value for them. Match defaults to true, which is why the text
    // "false" must not turn it off.
    const auto screenWith = [](int w, int h, double scale) {
        return json{{"w", w}, {"h", h}, {"units", "logical-points"}, {"scale", scale}, {"platform", ""},
                    {"match", true}};
    };
    // Reads latePackets too, which its first row sends correctly as 4, to show that bad counts
    // beside it do not discard the whole report.
    const Read feedback = [](const json& m) {
        const auto f = cm::parseCongestionFeedback(m);
        return json{{"framesOK", f.framesOK}, {"jitter", f.jitter}, {"late", f.latePackets},
                    {"presentation", f.hasPresentation}};
    };
    const Read probe = [](const json& m) {
        const auto p = cm::parseProbeResponse(m);
        return json{{"burst", p.burstBps}, {"sustained", p.sustainedBps}, {"packets", p.packets}};
    };
    // Reports only whether a transport epoch was taken, so the text "1" has to leave hasEpoch
    // false.
    const Read endpoint = [](const json& m) {
        const auto e = cm::parseUdpEndpoint(m);
        return json{{"address", e.address},     {"port", e.port},
                    {"localAddress", e.localAddress}, {"localPort", e.localPort},
                    {"hasEpoch", e.hasTransportEpoch}};
    };
    const Read ready = [](const json& m) {
        const auto r = cm::parseUdpReady(m);
        return json{{"ip", r.ip}, {"port", r.port}};
    };
    // Shared by two rows: an object whose members all have wrong types and a message that is an
    // array must give the same record.
    const json noEndpoint = {{"address", ""}, {"port", 0}, {"localAddress", ""}, {"localPort", 0}, {"hasEpoch", false}};
    // Parsed from text because no integer literal can hold it. It is a number, so it shows that a
    // value out of range for suggestedMaxFps also gives the default 0, not just a value of another
    // type.
    const json tooLong = json::parse("99999999999999999999");  // beyond uint64: stored as a double

    // A braced list becomes an object when each element is a pair that starts with a string,
    // otherwise an array. So {{"0", 1}} is an object, while {1, "x", nullptr, 2} is an array; keep
    // this in mind when adding rows. The rtt echo rows expect null: the stamp is accepted only as
    // text, so the number 12345 is absent, and 20-digit texts beyond either end of int64 are
    // absent too instead of being clamped.
    const Case cases[] = {
        {"type of an array", json::array({1, 2}), type, ""},
        {"type of a bare string", json("nack"), type, ""},
        {"type as number", {{"type", 7}}, type, ""},
        {"enable as text", {{"enable", "yes"}}, enable, false},
        {"enable as number", {{"enable", 1}}, enable, false},
        {"enable of a non-object", json::array({true}), enable, false},
        {"deviceId as number", {{"deviceId", 3}}, device, ""},
        {"clipboard enabled as text", {{"enabled", "no"}}, clipboardOn, true},
        {"clipboard enabled as number", {{"enabled", 0}}, clipboardOn, true},
        {"clipboard content as object", {{"content", json::object()}}, content, ""},
        {"nack frameSeq as text", {{"frameSeq", "5"}}, nackReading, nackWith(false, {}, 0, {}, 0)},
        {"nack displayIndex as text", {{"frameSeq", 5}, {"displayIndex", "1"}}, nackReading,
         nackWith(true, {}, 0, {}, 0)},
        {"nack dataIndices as number", {{"frameSeq", 5}, {"dataIndices", 5}}, nackReading,
         nackWith(true, {}, 0, {}, 0)},
        {"nack fecIndices with text", {{"frameSeq", 5}, {"fecIndices", {1, "x", nullptr, 2}}}, nackReading,
         nackWith(true, {}, 0, {1, 2}, 4)},
        {"nack dataIndices as object", {{"frameSeq", 5}, {"dataIndices", {{"0", 1}}}}, nackReading,
         nackWith(true, {}, 0, {}, 0)},
        {"nack of a bare number", json(5), nackReading, nackWith(false, {}, 0, {}, 0)},
        {"keyframe reason as number", {{"reason", 1}}, keyframe,
         {{"has", false}, {"index", 0}, {"reason", "legacy-unset"}}},
        {"keyframe displayIndex as text", {{"displayIndex", "2"}, {"reason", "viewer"}}, keyframe,
         {{"has", false}, {"index", 0}, {"reason", "viewer"}}},
        {"freeze-exit members of other types", {{"holdMs", "5"}, {"displayId", true}, {"target", 5}}, freezeExit,
         {{"holdMs", 0}, {"displayId", 0}, {"target", ""}}},
        {"freeze-enter members of other types",
         {{"source", false}, {"cause", json::array()}, {"displayId", "1"}, {"enteredAtMs", "1"}, {"target", {1}}},
         freezeEnter,
         {{"source", "viewer"}, {"cause", "unknown"}, {"displayId", 0}, {"enteredAtMs", 0}, {"target", ""}}},
        {"capabilities flag as text", {{"cursorShapeV1", "on"}}, capabilities, false},
        {"toggle-cursor show as text", {{"show", "true"}}, show, false},
        {"switch-screen displayIndex as text", {{"displayIndex", "1"}}, switchScreen, 0},
        {"viewer-screen width as text", {{"width", "800"}, {"height", 600}}, screen, screenWith(0, 600, 1.0)},
        {"viewer-screen scale as text", {{"width", 800}, {"viewerScaleFactor", "2"}}, screen, screenWith(800, 0, 1.0)},
        {"viewer-screen texts and flag of other types",
         {{"units", 5}, {"viewerPlatform", 1}, {"matchRequested", "false"}}, screen, screenWith(0, 0, 1.0)},
        {"feedback counts and jitter as text", {{"framesOK", "3"}, {"jitter", "2.5"}, {"latePackets", 4}}, feedback,
         {{"framesOK", 0}, {"jitter", 0.0}, {"late", 4}, {"presentation", false}}},
        {"feedback presentation not an array", {{"displayPresentation", {{"displayIndex", 1}}}}, feedback,
         {{"framesOK", 0}, {"jitter", 0.0}, {"late", 0}, {"presentation", false}}},
        {"presentation members of other types",
         {{"displayIndex", "1"}, {"localPressure", "yes"}, {"presentWaitPeakMs", "9"}, {"reason", 4},
          {"suggestedMaxFps", tooLong}},
         presentationReading, presentationWith(-1, false, 0, "none", 0)},
        {"rtt echo stamp not a number", {{"hostTimestamp", "abc"}}, echoReading, nullptr},
        {"rtt echo stamp as a number", {{"hostTimestamp", 12345}}, echoReading, nullptr},
        {"rtt echo stamp beyond int64", {{"hostTimestamp", "99999999999999999999"}}, echoReading, nullptr},
        {"rtt echo stamp below int64", {{"hostTimestamp", "-99999999999999999999"}}, echoReading, nullptr},
        {"probe members as text", {{"burstBps", "1e6"}, {"sustainedBps", 2e6}, {"packets", "3"}}, probe,
         {{"burst", 0.0}, {"sustained", 2e6}, {"packets", 0}}},
        {"udp-endpoint members of other types",
         {{"address", 7}, {"port", "9"}, {"localAddress", nullptr}, {"localPort", true}, {"transportEpoch", "1"}},
         endpoint, noEndpoint},
        {"udp-endpoint of an array", json::array({"192.0.2.1", 9}), endpoint, noEndpoint},
        {"udp-ready members of other types", {{"ip", json::array()}, {"port", true}}, ready, {{"ip", ""}, {"port", 0}}},
    };
    for (const auto& c : cases) {
        // All rows fail on the same source lines, so the trace is what tells which row and message
        // it was.
        SCOPED_TRACE(std::string(c.name) + ": " + c.message.dump());
        json got;
        // The result is declared outside because the macro runs its statement in a block of its
        // own. A throw ends the whole test here, since there is no reading to compare; a plain
        // mismatch below lets the remaining rows run.
        ASSERT_NO_THROW(got = c.read(c.message));
        // JSON numbers compare by value across integer and floating types, so an expected 0
        // matches whatever numeric type the record uses.
        EXPECT_EQ(got, c.expected);
    }
}

// A stamp keeps the reading it always had where it is text that starts with a number: leading
// blanks and a sign are taken, and what follows the number is ignored.
TEST(ControlMessagesChecked, RttStampsThatStartWithANumberStillRead) {
    struct Stamp {
        const char* text;
        int64_t value;
    };
    // "  42x" gives 42: the blanks are skipped and reading stops at the x. The last stamp is
    // exactly the int64 maximum, the largest value that must still be accepted.
    for (const auto& s : {Stamp{"1767225600000", 1767225600000}, Stamp{"  42x", 42}, Stamp{"-7", -7},
                          Stamp{"+9", 9}, Stamp{"9223372036854775807", INT64_MAX}}) {
        SCOPED_TRACE(s.text);
        const auto echo = cm::parseVideoRttEcho(json{{"hostTimestamp", s.text}});
        // Checked apart from the value, because the record carries presence as its own flag.
        EXPECT_TRUE(echo.present);
        EXPECT_EQ(echo.hostTimestamp, s.value);
    }
}

}  // namespace
