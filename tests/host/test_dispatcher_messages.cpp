// The readings of a viewer's control messages and of the greeting's building blocks: defaults,
// wrong member types, the NACK list bound, the primary display and the display list.
#include <gtest/gtest.h>

#include <functional>

#include "host/control_messages.h"
#include "host/greeting_messages.h"

using nlohmann::json;
namespace cm = quorvin::host;

TEST(ControlMessages, InputTypesAreExactlyTheEight) {
    for (const char* t : {"mousemove", "mousedown", "mouseup", "click", "scroll", "keydown", "keyup", "text-input"})
        EXPECT_TRUE(cm::isInputEventType(t)) << t;
    for (const char* t : {"", "mouse", "keypress", "special-key", "quality-mode", "block-input", "MouseMove"})
        EXPECT_FALSE(cm::isInputEventType(t)) << t;
}

TEST(ControlMessages, TypeOfNonObjectsOrNonStringTypesThrows) {
    EXPECT_EQ(cm::controlMessageType(json::object()), "");
    EXPECT_EQ(cm::controlMessageType(json{{"type", "nack"}}), "nack");
    EXPECT_THROW(cm::controlMessageType(json::array({1, 2})), json::type_error);
    EXPECT_THROW(cm::controlMessageType(json("nack")), json::type_error);
    EXPECT_THROW(cm::controlMessageType(json{{"type", 7}}), json::type_error);
}

TEST(ControlMessages, DefaultsOfAbsentMembers) {
    const json empty = json::object();
    EXPECT_FALSE(cm::parseSwitchEnable(empty).enable);
    EXPECT_TRUE(cm::parseClipboardState(empty).enabled);
    EXPECT_EQ(cm::parseKeyframeRequest(empty).reason, "legacy-unset");
    EXPECT_FALSE(cm::parseKeyframeRequest(empty).hasDisplayIndex);
    EXPECT_EQ(cm::parseFreezeEnter(empty).source, "viewer");
    EXPECT_EQ(cm::parseFreezeEnter(empty).cause, "unknown");
    const auto screen = cm::parseViewerScreen(empty);
    EXPECT_EQ(screen.units, "logical-points");
    EXPECT_DOUBLE_EQ(screen.viewerScaleFactor, 1.0);
    EXPECT_TRUE(screen.matchRequested);
    EXPECT_FALSE(cm::parseUdpEndpoint(empty).hasTransportEpoch);
    EXPECT_FALSE(cm::parseVideoRttEcho(empty).present);
    EXPECT_FALSE(cm::parseCongestionFeedback(empty).hasPresentation);
}

// Each reading refuses a member of the wrong type instead of guessing.
TEST(ControlMessages, WrongMemberTypesThrow) {
    struct Case {
        const char* name;
        std::function<void()> parse;
    };
    const Case cases[] = {
        {"enable as text", [] { cm::parseSwitchEnable(json{{"enable", "yes"}}); }},
        {"deviceId as number", [] { cm::parseAudioRequest(json{{"deviceId", 3}}); }},
        {"clipboard content as object", [] { cm::parseClipboardSync(json{{"content", json::object()}}); }},
        {"nack frameSeq as text", [] { cm::parseNack(json{{"frameSeq", "1"}}); }},
        {"nack dataIndices as number", [] { cm::parseNack(json{{"frameSeq", 1}, {"dataIndices", 5}}); }},
        {"nack fecIndices with text", [] { cm::parseNack(json{{"frameSeq", 1}, {"fecIndices", {1, "x"}}}); }},
        {"keyframe reason as number", [] { cm::parseKeyframeRequest(json{{"reason", 1}}); }},
        {"viewer-screen width as text", [] { cm::parseViewerScreen(json{{"width", "800"}}); }},
        {"capabilities flag as text", [] { cm::parseViewerCapabilities(json{{"cursorShapeV1", "on"}}); }},
        {"udp port as text", [] { cm::parseUdpEndpoint(json{{"port", "9"}}); }},
        {"rtt echo not a number", [] { cm::parseVideoRttEcho(json{{"hostTimestamp", "abc"}}); }},
        {"feedback framesOK as text", [] { cm::parseCongestionFeedback(json{{"framesOK", "3"}}); }},
        {"presentation reason as number",
         [] { cm::parseCongestionFeedback(json{{"displayPresentation", {{{"reason", 4}}}}}); }},
    };
    for (const auto& c : cases) EXPECT_ANY_THROW(c.parse()) << c.name;
}

TEST(ControlMessages, NackReadsPresenceAndBoundsItsLists) {
    const auto primary = cm::parseNack(json{{"frameSeq", 65535}, {"dataIndices", {1, 2, 3}}});
    EXPECT_FALSE(primary.hasDisplayIndex);
    EXPECT_TRUE(primary.hasFrameSeq);
    EXPECT_EQ(primary.frameSeq, 65535);
    EXPECT_EQ(primary.dataIndices, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(primary.fecIndices.empty());
    EXPECT_EQ(primary.fecCount, 0u);

    const auto secondary = cm::parseNack(json{{"displayIndex", 1}});
    EXPECT_TRUE(secondary.hasDisplayIndex);
    EXPECT_EQ(secondary.displayIndex, 1);
    EXPECT_FALSE(secondary.hasFrameSeq);

    json huge{{"frameSeq", 9}, {"dataIndices", json::array()}, {"fecIndices", json::array()}};
    for (int i = 0; i < 5000; ++i) huge["dataIndices"].push_back(i);
    for (int i = 0; i < 1025; ++i) huge["fecIndices"].push_back(i);
    const auto bounded = cm::parseNack(huge);
    EXPECT_EQ(bounded.dataIndices.size(), cm::kMaxNackIndices);
    EXPECT_EQ(bounded.fecIndices.size(), cm::kMaxNackIndices);
    EXPECT_EQ(bounded.dataCount, 5000u);
    EXPECT_EQ(bounded.fecCount, 1025u);
    EXPECT_EQ(bounded.dataIndices.front(), 0);
    EXPECT_EQ(bounded.dataIndices.back(), 1023);
}

TEST(ControlMessages, FeedbackSkipsNonObjectPresentationEntries) {
    const auto report = cm::parseCongestionFeedback(
        json{{"framesOK", 30}, {"jitter", 2.5}, {"displayPresentation", {7, {{"displayIndex", 1}}, "x"}}});
    EXPECT_EQ(report.framesOK, 30);
    EXPECT_DOUBLE_EQ(report.jitter, 2.5);
    ASSERT_TRUE(report.hasPresentation);
    ASSERT_EQ(report.displays.size(), 1u);
    EXPECT_EQ(report.displays[0].displayIndex, 1);
    EXPECT_EQ(report.displays[0].reason, "none");
}

// ---- greeting building blocks ---------------------------------------------------------------

namespace {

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
    EXPECT_EQ(list, expected);
    EXPECT_EQ(cm::displayListMessage({}, 0)["displays"], json::array());
    EXPECT_EQ(cm::screenInfoMessage(cm::primaryDisplayOf(inventory)),
              json({{"type", "screen-info"}, {"width", 2560}, {"height", 1440}, {"scaleFactor", 1}, {"platform", "mac"}}));
}

TEST(GreetingMessages, HostLocalInputPrioritySwitch) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"off", true},
                          {"0", false},    {"false", false}, {"FALSE", false}, {"False", false}};
    for (const auto& c : cases) EXPECT_EQ(cm::hostLocalInputPrioritySwitchOn(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(GreetingMessages, HostLocalInputHold) {
    EXPECT_FALSE(cm::hostLocalInputHoldMs(true, 0, 1000, 1000));         // no hold
    EXPECT_FALSE(cm::hostLocalInputHoldMs(true, 1000, 1000, 1000));      // expired at this instant
    EXPECT_FALSE(cm::hostLocalInputHoldMs(false, 5000, 1000, 1000));     // switch off
    EXPECT_EQ(cm::hostLocalInputHoldMs(true, 1800, 1000, 1001), 799);
    EXPECT_EQ(cm::hostLocalInputHoldMs(true, 1001, 1000, 1005), 0);      // never negative
}
