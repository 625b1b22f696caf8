// The readings of a viewer's control messages and of the greeting's building blocks: defaults,
// numbers out of range, the NACK list bound, the primary display and the display list. Members
// of the wrong type are in test_control_messages_checked.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/control_messages.h"
#include "host/greeting_messages.h"

using nlohmann::json;
namespace cm = quorvin::host;

// The match is exact: it is case-sensitive, so "MouseMove" fails, and a bare prefix such as
// "mouse" fails too. A new input type has to be added to the first list here as well as to the
// function. "block-input" sounds like an input event but must stay outside, because the dispatcher
// gives it a route of its own instead of injecting it.
TEST(ControlMessages, InputTypesAreExactlyTheEight) {
    for (const char* t : {"mousemove", "mousedown", "mouseup", "click", "scroll", "keydown", "keyup", "text-input"})
        EXPECT_TRUE(cm::isInputEventType(t)) << t;
    for (const char* t : {"", "mouse", "keypress", "special-key", "quality-mode", "block-input", "MouseMove"})
        EXPECT_FALSE(cm::isInputEventType(t)) << t;
}

// A type that is not a string, or a message that is no object, is in
// test_control_messages_checked.cpp with the other members of the wrong type.
TEST(ControlMessages, TypeOfTheMessage) {
    // A missing type reads as the empty string, which the test above shows is no input type, so a
    // message without a type cannot pass as an input event.
    EXPECT_EQ(cm::controlMessageType(json::object()), "");
    EXPECT_EQ(cm::controlMessageType(json{{"type", "nack"}}), "nack");
}

// An empty object shows what a parser fills in by itself. The defaults are not uniformly false or
// zero, so a change to one of them changes what a viewer that leaves the member out gets.
TEST(ControlMessages, DefaultsOfAbsentMembers) {
    const json empty = json::object();
    // The two switches default in opposite directions. A block or blank message without its member
    // asks for "off", while a clipboard state without its member leaves sync on.
    EXPECT_FALSE(cm::parseSwitchEnable(empty).enable);
    EXPECT_TRUE(cm::parseClipboardState(empty).enabled);
    EXPECT_EQ(cm::parseKeyframeRequest(empty).reason, "legacy-unset");
    EXPECT_FALSE(cm::parseKeyframeRequest(empty).hasDisplayIndex);
    EXPECT_EQ(cm::parseFreezeEnter(empty).source, "viewer");
    EXPECT_EQ(cm::parseFreezeEnter(empty).cause, "unknown");
    const auto screen = cm::parseViewerScreen(empty);
    EXPECT_EQ(screen.units, "logical-points");
    EXPECT_DOUBLE_EQ(screen.viewerScaleFactor, 1.0);
    // A viewer that reports its screen without saying whether it wants a match is taken to want
    // one.
    EXPECT_TRUE(screen.matchRequested);
    // These three records carry a presence flag, so a caller can tell an absent member or echo
    // from one that was sent with the value 0.
    EXPECT_FALSE(cm::parseUdpEndpoint(empty).hasTransportEpoch);
    EXPECT_FALSE(cm::parseVideoRttEcho(empty).present);
    EXPECT_FALSE(cm::parseCongestionFeedback(empty).hasPresentation);
}

// A number the integer type cannot hold (one nlohmann stores as a double, like 1e300, reaches
// the conversion's undefined behaviour, which halts the sanitised test build) counts as absent:
// the member's default, or "not present" where the record keeps presence.
TEST(ControlMessages, NumbersOutOfRangeCountAsAbsent) {
    using Reading = std::optional<int64_t>;
    using Read = std::function<Reading(const json&)>;
    const json tooLong = json::parse("99999999999999999999");  // beyond uint64: stored as a double
    // 2147483648.0 is the first value above the 32-bit int maximum, so it catches a bound that is
    // off by one. 1 << 63 is kept by nlohmann as an unsigned integer and not as a double, so the
    // list covers the integer path of the range check as well as the floating one.
    const std::vector<json> outOfInt = {1e300, -1e300, 1e10, -1e10, 2147483648.0, json(uint64_t{1} << 63), tooLong};
    // 1e10 is left out because it fits in 64 bits. 9.3e18 lies just past the int64 maximum of
    // about 9.22e18, and 1 << 63 is exactly one past it.
    const std::vector<json> outOfInt64 = {1e300, -1e300, 9.3e18, -9.3e18, json(uint64_t{1} << 63), tooLong};
    // The base list is taken by value, so the narrower ranges extend a copy and outOfInt itself
    // stays unchanged for the rows that use it directly.
    auto with = [](std::vector<json> values, std::initializer_list<json> more) {
        values.insert(values.end(), more);
        return values;
    };
    // A port must lie in 0 to 65535, so -1 and 65536 are the nearest values on either side. Both
    // fit in an int, so a parser that checked only for int would let them through.
    const std::vector<json> outOfPort = with(outOfInt, {-1, 65536});
    const std::vector<json> outOfUint16 = with(outOfInt, {-1, 65536, 1e5});
    // The same idea for 0 to 255: -1 and 256 are the closest misses. Only the NACK's display index
    // uses this range; the keyframe request's display index is held to the int range instead.
    const std::vector<json> outOfByte = with(outOfInt, {-1, 256});

    // One row per numeric member. The loop below puts its test values under `key` in a copy of
    // `message` and compares what `read` returns, so a new member needs only a new row with the
    // bad list that fits its type.
    struct Case {
        const char* name;
        json message;       // the other members of a valid message
        const char* key;    // the member under test
        Read read;          // nullopt when the record says "absent"
        Reading absent;     // the reading for an out-of-range value
        std::vector<json> bad;
    };
    // Builds a reader for a member of a nested presentation entry, so that those members can share
    // the table with the top-level ones. The field name is captured by value because the returned
    // lambda outlives this call.
    auto presentation = [](const char* field) {
        return [field](const json& m) -> Reading {
            json wrapped{{"displayPresentation", json::array({m})}};
            // The entry is copied out because the parsed report is a temporary that is gone after
            // this statement; a reference into it would dangle.
            const auto d = cm::parseCongestionFeedback(wrapped).displays.at(0);
            const std::string f = field;
            if (f == "displayIndex") return d.displayIndex;
            if (f == "presentWaitPeakMs") return d.presentWaitPeakMs;
            if (f == "suggestedMaxFps") return d.suggestedMaxFps;
            if (f == "h264QueueDepth") return d.h264QueueDepth;
            // Any name not matched above ends up here, so a new presentation field needs its own
            // branch, or its row would silently test renderQueueDepth.
            return d.renderQueueDepth;
        };
    };
    // The `absent` column follows the record: nullopt where it has a presence flag, otherwise the
    // member's default. That default is 0 except for the presentation's displayIndex, where -1
    // keeps "not given" apart from display 0. The millisecond members use the int64 list, since
    // 1e10 is a valid value for them.
    const Case cases[] = {
        {"nack displayIndex", {{"frameSeq", 1}}, "displayIndex",
         [](const json& m) -> Reading {
             // The flag is folded into the optional, so a parser that stored a default but still
             // reported the member as present would fail the comparison with nullopt.
             const auto n = cm::parseNack(m);
             return n.hasDisplayIndex ? Reading(n.displayIndex) : std::nullopt;
         },
         std::nullopt, outOfByte},
        {"nack frameSeq", json::object(), "frameSeq",
         [](const json& m) -> Reading {
             const auto n = cm::parseNack(m);
             return n.hasFrameSeq ? Reading(n.frameSeq) : std::nullopt;
         },
         std::nullopt, outOfUint16},
        {"keyframe displayIndex", json::object(), "displayIndex",
         [](const json& m) -> Reading {
             const auto k = cm::parseKeyframeRequest(m);
             return k.hasDisplayIndex ? Reading(k.displayIndex) : std::nullopt;
         },
         std::nullopt, outOfInt},
        {"freeze-exit holdMs", json::object(), "holdMs", [](const json& m) -> Reading { return cm::parseFreezeExit(m).holdMs; },
         0, outOfInt64},
        {"freeze-exit displayId", json::object(), "displayId",
         [](const json& m) -> Reading { return cm::parseFreezeExit(m).displayId; }, 0, outOfInt},
        {"freeze-enter displayId", json::object(), "displayId",
         [](const json& m) -> Reading { return cm::parseFreezeEnter(m).displayId; }, 0, outOfInt},
        {"freeze-enter enteredAtMs", json::object(), "enteredAtMs",
         [](const json& m) -> Reading { return cm::parseFreezeEnter(m).enteredAtMs; }, 0, outOfInt64},
        {"switch-screen displayIndex", json::object(), "displayIndex",
         [](const json& m) -> Reading { return cm::parseSwitchScreen(m).displayIndex; }, 0, outOfInt},
        {"viewer-screen width", {{"height", 800}}, "width",
         [](const json& m) -> Reading { return cm::parseViewerScreen(m).width; }, 0, outOfInt},
        {"viewer-screen height", {{"width", 1280}}, "height",
         [](const json& m) -> Reading { return cm::parseViewerScreen(m).height; }, 0, outOfInt},
        {"feedback fecFails", json::object(), "fecFails",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).fecFails; }, 0, outOfInt},
        {"feedback fecRecovers", json::object(), "fecRecovers",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).fecRecovers; }, 0, outOfInt},
        {"feedback framesOK", json::object(), "framesOK",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).framesOK; }, 0, outOfInt},
        {"feedback latePackets", json::object(), "latePackets",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).latePackets; }, 0, outOfInt},
        {"feedback totalPackets", json::object(), "totalPackets",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).totalPackets; }, 0, outOfInt},
        {"feedback frameDrops", json::object(), "frameDrops",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).frameDrops; }, 0, outOfInt},
        {"feedback decodeQueueDepth", json::object(), "decodeQueueDepth",
         [](const json& m) -> Reading { return cm::parseCongestionFeedback(m).decodeQueueDepth; }, 0, outOfInt},
        {"presentation displayIndex", json::object(), "displayIndex", presentation("displayIndex"), -1, outOfInt},
        {"presentation presentWaitPeakMs", json::object(), "presentWaitPeakMs", presentation("presentWaitPeakMs"), 0,
         outOfInt64},
        {"presentation suggestedMaxFps", json::object(), "suggestedMaxFps", presentation("suggestedMaxFps"), 0,
         outOfInt},
        {"presentation h264QueueDepth", json::object(), "h264QueueDepth", presentation("h264QueueDepth"), 0, outOfInt},
        {"presentation renderQueueDepth", json::object(), "renderQueueDepth", presentation("renderQueueDepth"), 0,
         outOfInt},
        {"probe packets", {{"burstBps", 1e6}}, "packets",
         [](const json& m) -> Reading { return cm::parseProbeResponse(m).packets; }, 0, outOfInt},
        {"udp-endpoint port", {{"address", "192.0.2.1"}}, "port",
         [](const json& m) -> Reading { return cm::parseUdpEndpoint(m).port; }, 0, outOfPort},
        {"udp-endpoint localPort", {{"localAddress", "10.0.0.2"}}, "localPort",
         [](const json& m) -> Reading { return cm::parseUdpEndpoint(m).localPort; }, 0, outOfPort},
        {"udp-endpoint transportEpoch", json::object(), "transportEpoch",
         [](const json& m) -> Reading {
             const auto e = cm::parseUdpEndpoint(m);
             return e.hasTransportEpoch ? Reading(e.transportEpoch) : std::nullopt;
         },
         std::nullopt, outOfInt},
        {"udp-ready port", {{"ip", "192.0.2.1"}}, "port",
         [](const json& m) -> Reading { return cm::parseUdpReady(m).port; }, 0, outOfPort},
    };
    for (const auto& c : cases) {
        // The failure messages below print only the value, and many rows share the same values, so
        // the trace is what names the member.
        SCOPED_TRACE(c.name);
        // In range, the value is read as it is (so the reading under test is the right one).
        json good = c.message;
        // 7 lies inside the ranges of byte, port, int and int64 alike, so one good value serves
        // the whole table.
        good[c.key] = 7;
        EXPECT_EQ(c.read(good), Reading(7));
        good[c.key] = 7.9;  // fractions truncate toward zero
        EXPECT_EQ(c.read(good), Reading(7));
        for (const auto& value : c.bad) {
            json m = c.message;
            m[c.key] = value;
            Reading got;
            // The variable is declared outside because the assignment happens inside the macro. A
            // throw here ends the whole test, so the rows after it are not run.
            ASSERT_NO_THROW(got = c.read(m)) << value.dump();
            // Optionals are compared, so nullopt and 0 are different results: a row that expects
            // "absent" does not accept a member that is present with the value 0.
            EXPECT_EQ(got, c.absent) << value.dump();
        }
    }
}

// A retransmission list keeps its in-range entries and the whole-frame mark (-1); one that no
// shard index can be is skipped.
TEST(ControlMessages, NackListSkipsEntriesOutOfRange) {
    const json tooLong = json::parse("99999999999999999999");
    const json message{{"frameSeq", 5},
                       {"dataIndices", {1, 1e300, -2, 2, 1e10, json(uint64_t{1} << 63), tooLong, 3.5}},
                       {"fecIndices", {-1e300, 0, -7}}};
    // Traced through the data list: 1 and 2 stay, 3.5 truncates to 3, and 1e300, -2, 1e10, 1 << 63
    // and the twenty-digit number are dropped. In the FEC list only 0 survives, as -7 is negative
    // without being the whole-frame mark.
    const auto nack = cm::parseNack(message);
    EXPECT_EQ(nack.dataIndices, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(nack.fecIndices, (std::vector<int>{0}));
    // The counts are taken before filtering, so they can exceed the size of the lists and must not
    // be used as a bound when indexing them.
    EXPECT_EQ(nack.dataCount, 8u);  // as received
    EXPECT_EQ(nack.fecCount, 3u);

    // The viewer asks for a frame it never saw a shard of with -1 in both lists.
    const auto whole = cm::parseNack(json{{"frameSeq", 6}, {"dataIndices", {-1}}, {"fecIndices", {-1}}});
    EXPECT_EQ(whole.dataIndices, (std::vector<int>{-1}));
    EXPECT_EQ(whole.fecIndices, (std::vector<int>{-1}));
}

TEST(ControlMessages, NackReadsPresenceAndBoundsItsLists) {
    // 65535 is the largest frame number the 16-bit range allows, the counterpart to 65536 being
    // refused in the table above.
    const auto primary = cm::parseNack(json{{"frameSeq", 65535}, {"dataIndices", {1, 2, 3}}});
    EXPECT_FALSE(primary.hasDisplayIndex);
    EXPECT_TRUE(primary.hasFrameSeq);
    EXPECT_EQ(primary.frameSeq, 65535);
    EXPECT_EQ(primary.dataIndices, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(primary.fecIndices.empty());
    EXPECT_EQ(primary.fecCount, 0u);

    // A NACK without a frame number still parses. Refusing it is left to the caller, which has to
    // check hasFrameSeq; the dispatcher then hands nothing over.
    const auto secondary = cm::parseNack(json{{"displayIndex", 1}});
    EXPECT_TRUE(secondary.hasDisplayIndex);
    EXPECT_EQ(secondary.displayIndex, 1);
    EXPECT_FALSE(secondary.hasFrameSeq);

    json huge{{"frameSeq", 9}, {"dataIndices", json::array()}, {"fecIndices", json::array()}};
    for (int i = 0; i < 5000; ++i) huge["dataIndices"].push_back(i);
    // 1025 entries are one more than the bound, which the last index kept (1023, counting from 0)
    // shows to be 1024. The 5000 above test a list far beyond it.
    for (int i = 0; i < 1025; ++i) huge["fecIndices"].push_back(i);
    const auto bounded = cm::parseNack(huge);
    EXPECT_EQ(bounded.dataIndices.size(), cm::kMaxNackIndices);
    EXPECT_EQ(bounded.fecIndices.size(), cm::kMaxNackIndices);
    EXPECT_EQ(bounded.dataCount, 5000u);
    EXPECT_EQ(bounded.fecCount, 1025u);
    EXPECT_EQ(bounded.dataIndices.front(), 0);
    // The list is cut at its end: the first 1024 entries are kept in the order received.
    EXPECT_EQ(bounded.dataIndices.back(), 1023);
}

TEST(ControlMessages, FeedbackSkipsNonObjectPresentationEntries) {
    const auto report = cm::parseCongestionFeedback(
        json{{"framesOK", 30}, {"jitter", 2.5}, {"displayPresentation", {7, {{"displayIndex", 1}}, "x"}}});
    EXPECT_EQ(report.framesOK, 30);
    EXPECT_DOUBLE_EQ(report.jitter, 2.5);
    ASSERT_TRUE(report.hasPresentation);
    // The 7 and the "x" are dropped and the object moves up to position 0. A position in
    // `displays` is therefore not the position in the message, and a display has to be identified
    // by its displayIndex.
    ASSERT_EQ(report.displays.size(), 1u);
    EXPECT_EQ(report.displays[0].displayIndex, 1);
    EXPECT_EQ(report.displays[0].reason, "none");
}

// ---- greeting building blocks ---------------------------------------------------------------

namespace {

// Bounds and plain size get the same w and h whatever the scale, so an expected width does not
// depend on which of the two a function reads. The origin is a double so that a test can place a
// display at a fractional coordinate.
DisplayIdentity display(int index, double x, double y, int w, int h, bool primary, double scale = 1.0) {
    DisplayIdentity d;
    d.index = index;
    d.boundsX = x;
    d.boundsY = y;
    d.boundsWidth = w;
    d.boundsHeight = h;
    d.width = w;
    d.height = h;
    d.primary = primary;
    d.backingScale = scale;
    return d;
}

}  // namespace

TEST(GreetingMessages, PrimaryDisplaySelection) {
    struct Case {
        const char* name;
        std::vector<DisplayIdentity> inventory;
        int index, width, height, scale;
    };
    // The flag decides and not the position, and without a flag the first entry is taken. An empty
    // inventory gives a zero size but still a scale of 1. The scale is a whole number, so 1.5 is
    // reported as 1.
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, 1},
        {"no primary flag", {display(0, 0, 0, 1280, 720, false), display(1, 1280, 0, 800, 600, false)}, 0, 1280, 720, 1},
        {"second is primary",
         {display(0, -1920, 0, 1920, 1080, false), display(1, 0, 0, 2560, 1440, true, 2.0)}, 1, 2560, 1440, 2},
        {"scale 1.5 truncates", {display(0, 0, 0, 1440, 900, true, 1.5)}, 0, 1440, 900, 1},
    };
    for (const auto& c : cases) {
        const auto p = cm::primaryDisplayOf(c.inventory);
        EXPECT_EQ(p.index, c.index) << c.name;
        EXPECT_EQ(p.width, c.width) << c.name;
        EXPECT_EQ(p.height, c.height) << c.name;
        EXPECT_EQ(p.scaleFactor, c.scale) << c.name;
    }
}

TEST(GreetingMessages, DisplayListNamesAndPlacesEveryDisplay) {
    // The fractional left edge tests the rounding: -1920.7 has to become -1920, toward zero, where
    // rounding down would give -1921.
    const std::vector<DisplayIdentity> inventory = {display(0, -1920.7, 0, 1920, 1080, false),
                                                    display(1, 0, 0, 2560, 1440, true)};
    const json list = cm::displayListMessage(inventory, 1);
    const json expected = {
        {"type", "display-list"},
        {"activeIndex", 1},
        {"displays",
         {{{"index", 0}, {"name", "Screen 1"}, {"width", 1920}, {"height", 1080}, {"left", -1920}, {"top", 0},
           {"primary", false}, {"isPrimary", false}},
          {{"index", 1}, {"name", "Screen 2"}, {"width", 2560}, {"height", 1440}, {"left", 0}, {"top", 0},
           {"primary", true}, {"isPrimary", true}}}}};
    // The whole message is compared, so an added, renamed or missing member fails here too. The
    // names count from 1 while the index counts from 0, and the primary flag is sent under two
    // keys that must agree.
    EXPECT_EQ(list, expected);
    // With no displays the member is still an empty array, not null or missing, so a reader can
    // loop over it without a special case.
    EXPECT_EQ(cm::displayListMessage({}, 0)["displays"], json::array());
    EXPECT_EQ(cm::screenInfoMessage(cm::primaryDisplayOf(inventory)),
              json({{"type", "screen-info"}, {"width", 2560}, {"height", 1440}, {"scaleFactor", 1}, {"platform", "mac"}}));
}

TEST(GreetingMessages, HostLocalInputPrioritySwitch) {
    struct Case {
        const char* value;
        bool on;
    };
    // A null pointer stands for an unset variable. "off" leaves the switch on, as does an empty
    // value; of the values tried here, only "0" and "false" in any letter case turn it off.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"off", true},
                          {"0", false},    {"false", false}, {"FALSE", false}, {"False", false}};
    for (const auto& c : cases) EXPECT_EQ(cm::hostLocalInputPrioritySwitchOn(c.value), c.on) << (c.value ? c.value : "(unset)");
}

// The arguments are the switch, the time the hold ends and two readings of the time. The first
// reading decides whether a hold is running, the second gives what is left of it: 1800 - 1001 =
// 799.
TEST(GreetingMessages, HostLocalInputHold) {
    EXPECT_FALSE(cm::hostLocalInputHoldMs(true, 0, 1000, 1000));         // no hold
    EXPECT_FALSE(cm::hostLocalInputHoldMs(true, 1000, 1000, 1000));      // expired at this instant
    EXPECT_FALSE(cm::hostLocalInputHoldMs(false, 5000, 1000, 1000));     // switch off
    EXPECT_EQ(cm::hostLocalInputHoldMs(true, 1800, 1000, 1001), 799);
    // The hold is still running at 1000 but has ended by the second reading, 1005. The difference
    // of -4 is raised to 0.
    EXPECT_EQ(cm::hostLocalInputHoldMs(true, 1001, 1000, 1005), 0);      // never negative
}
