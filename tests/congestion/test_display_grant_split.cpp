// The split of a session grant between its displays: the shares of every layout the host meets,
// the focus a recovering display gets, the fields that are divided and those copied, the bound
// that keeps the displays within the session's grant, and the switches that choose the
// multi-display behaviour.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/display_grant_split.h"

namespace quorvin {
namespace {

using P = DisplayRuntimePressure;

// Every field set here is nonzero and the four divided rates all differ, so a field that is
// dropped, swapped with another or divided by mistake changes a value the tests compare.
EncoderOutput sessionGrant() {
    EncoderOutput g;
    g.bitrate = 10'000'000;
    g.fps = 60;
    g.linkBitrate = 12'000'000;
    g.fecPercent = 15;
    g.light = 1;
    g.crfMode = 1;
    g.vbvKbit = 400;
    g.encoderCeiling = 20'000'000;
    g.containBudget = 11'000'000;
    g.policy = 2;
    g.preserve = 1;
    g.cap = 1;
    g.deadline = 1;
    g.deadlineRatio = 80;
    g.deadlineClass = 1;
    g.strictDeadline = 1;
    return g;
}

// The braces fill index, primary, active, recovering and signal time in that order, so these
// helpers depend on the field order of the struct.
P primary(bool recovering = false) { return {0, true, true, recovering, recovering ? 100 : 0}; }
// The signal time counts where several displays recover at once: the latest one picks the focus.
P secondary(uint8_t index, bool recovering = false, int64_t signalMs = 0) {
    return {index, false, true, recovering, signalMs};
}

TEST(DisplayGrantSplitTest, SharesFollowTheLayoutAndTheDisplayBeingRepaired) {
    struct Case {
        const char* name;
        std::vector<P> displays;
        std::vector<int> shares;
    };
    // Whole percentages that add up to 100 whenever a display is active. Three active displays
    // start at 100 / 3 = 33 and the primary takes the leftover point, 34. With a focus, each
    // healthy secondary gives up part of its share: 33 - 24 = 9 with three displays, 25 - 18 = 7
    // with four. A recovering primary thus reaches 34 + 9 + 9 = 52 and a recovering secondary 33 +
    // 9 = 42, while a healthy primary gives up nothing. An inactive display stays at 0 even when
    // it is marked recovering.
    const std::vector<Case> cases = {
        {"one display", {primary()}, {100}},
        {"primary and one secondary", {primary(), secondary(1)}, {50, 50}},
        {"primary and two secondaries", {primary(), secondary(1), secondary(2)}, {34, 33, 33}},
        {"primary recovering", {primary(true), secondary(1), secondary(2)}, {52, 24, 24}},
        {"second secondary recovering", {primary(), secondary(1), secondary(2, true, 50)}, {34, 24, 42}},
        // Of two recovering secondaries the one signalled last is the focus; neither gives up
        // anything, the healthy one does.
        {"latest signal is the focus",
         {primary(), secondary(1, true, 10), secondary(2, true, 20), secondary(3)},
         {25, 25, 32, 18}},
        {"equal signals: the first wins",
         {primary(), secondary(1, true, 20), secondary(2, true, 20), secondary(3)},
         {25, 32, 25, 18}},
        {"an inactive display gets nothing", {primary(), {1, false, false, false, 0}}, {100, 0}},
        {"nothing active", {{0, true, false, false, 0}, {1, false, false, true, 5}}, {0, 0}},
    };
    for (const auto& c : cases) {
        // There is one share per display in input order, inactive ones included, so the vectors
        // compare position by position.
        EXPECT_EQ(displayGrantShares(c.displays), c.shares) << c.name;
    }
}

TEST(DisplayGrantSplitTest, OnlyTheFourBudgetFieldsAreDividedEverythingElseIsCopied) {
    const EncoderOutput session = sessionGrant();
    // Index 4 in third place shows that a grant carries the display's own index and not its
    // position in the list.
    const auto grants = splitSessionGrantAcrossDisplays(session, {primary(true), secondary(1), secondary(4)});
    ASSERT_EQ(grants.size(), 3u);
    const std::vector<int> shares = {52, 24, 24};
    for (size_t i = 0; i < grants.size(); ++i) {
        const EncoderOutput& g = grants[i].grant;
        // Rounds down: 24 % of 11,000,000 is 2,640,000. The product is taken in 64 bits because a
        // rate times 100 passes 32 bits from about 42.9 Mbit/s on.
        const auto part = [&](uint32_t v) { return static_cast<uint32_t>(uint64_t{v} * shares[i] / 100); };
        EXPECT_EQ(g.bitrate, part(session.bitrate)) << i;
        EXPECT_EQ(g.linkBitrate, part(session.linkBitrate)) << i;
        EXPECT_EQ(g.encoderCeiling, part(session.encoderCeiling)) << i;
        EXPECT_EQ(g.containBudget, part(session.containBudget)) << i;
        // With the session's four rates put back, the copy must equal the session, so one
        // comparison covers the remaining fields without listing them.
        EncoderOutput rest = g;
        rest.bitrate = session.bitrate;
        rest.linkBitrate = session.linkBitrate;
        rest.encoderCeiling = session.encoderCeiling;
        rest.containBudget = session.containBudget;
        EXPECT_EQ(rest, session) << i;
    }
    EXPECT_EQ(grants[0].displayIndex, 0);
    EXPECT_TRUE(grants[0].primary);
    EXPECT_EQ(grants[2].displayIndex, 4);
    EXPECT_FALSE(grants[2].primary);

    // One display keeps the whole grant; a session value of 0 stays 0.
    EncoderOutput zeroLink = session;
    zeroLink.linkBitrate = 0;
    const auto one = splitSessionGrantAcrossDisplays(zeroLink, {primary()});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].grant, zeroLink);

    // Nothing active: the budget fields are 0, the rest is the session grant.
    const auto none = splitSessionGrantAcrossDisplays(session, {{0, true, false, false, 0}});
    // An inactive display still gets its entry, whereas an empty list gives an empty result.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].grant.bitrate, 0u);
    EXPECT_EQ(none[0].grant.containBudget, 0u);
    EXPECT_EQ(none[0].grant.fps, session.fps);
    EXPECT_TRUE(splitSessionGrantAcrossDisplays(session, {}).empty());
}

TEST(DisplayGrantSplitTest, TheDisplaysNeverReceiveMoreThanTheSessionHas) {
    // Several entries marked primary overshoot 100 %: the first primary's leftover goes
    // negative, so it gets nothing, and the others are scaled back into the session's budget.
    const std::vector<P> displays = {primary(), {1, true, true, false, 0}, {2, true, true, false, 0}, secondary(3)};
    // The other three take 25 + 25 + 75 = 125, which leaves the first primary 100 - 125 = -25. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(displayGrantShares(displays), (std::vector<int>{-25, 25, 25, 75}));
    const EncoderOutput session = sessionGrant();
    const auto grants = splitSessionGrantAcrossDisplays(session, displays);
    ASSERT_EQ(grants.size(), 4u);
    // The negative share has to become 0 before it reaches an unsigned rate, where it would wrap
    // to a huge value.
    EXPECT_EQ(grants[0].grant.bitrate, 0u);
    // Summed in 64 bits, so that grants beyond the session's rate cannot wrap round and pass the
    // bound.
    uint64_t bitrate = 0, link = 0;
    for (const auto& g : grants) {
        bitrate += g.grant.bitrate;
        link += g.grant.linkBitrate;
    }
    EXPECT_LE(bitrate, session.bitrate);
    EXPECT_LE(link, session.linkBitrate);
    EXPECT_GT(bitrate, session.bitrate * 99ull / 100);  // scaled, not dropped
    // 25 : 25 : 75 of 125 % scaled to the session's 10 Mbit/s.
    EXPECT_EQ(grants[3].grant.bitrate, 6'000'000u);
}

TEST(DisplayGrantSplitTest, SwitchesReadTheirRules) {
    struct Case {
        std::map<std::string, std::string> env;
        DisplayGrantSwitches expected;
    };
    const DisplayGrantSwitches d;  // defaults: split off, cadence off, priority on, 0, 30, 15
    // Starts from the defaults, so a case names just the fields that move and the comparison also
    // checks that the others stay.
    const auto with = [&](auto edit) {
        DisplayGrantSwitches s = d;
        edit(s);
        return s;
    };
    // A nonempty QUORVIN_DISPLAY_GRANT_SPLIT decides, so its 0 beats a legacy 1; an empty one
    // leaves the choice to the legacy switch. QUORVIN_SAFE_BASELINE holds the split off with 1 but
    // not with true, and the priority goes off with 0 but not with false. The protected frame rate
    // is kept within 10 to 240, so 4 becomes 10 and 999 becomes 240, and text that is no number
    // keeps the default.
    const std::vector<Case> cases = {
        {{}, d},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", "1"}}, with([](auto& s) { s.split = true; })},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", "yes"}}, with([](auto& s) { s.split = true; })},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", "0"}, {"QUORVIN_LEGACY_QUALITY_SPLIT", "1"}}, d},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", ""}, {"QUORVIN_LEGACY_QUALITY_SPLIT", "1"}},
         with([](auto& s) { s.split = true; })},
        {{{"QUORVIN_LEGACY_QUALITY_SPLIT", "off"}}, d},
        {{{"QUORVIN_LEGACY_QUALITY_SPLIT", "false"}}, d},
        {{{"QUORVIN_LEGACY_QUALITY_SPLIT", ""}}, d},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", "1"}, {"QUORVIN_SAFE_BASELINE", "1"}}, d},
        {{{"QUORVIN_DISPLAY_GRANT_SPLIT", "1"}, {"QUORVIN_SAFE_BASELINE", "true"}},
         with([](auto& s) { s.split = true; })},
        {{{"QUORVIN_MM_CADENCE_POLICY", "1"}}, with([](auto& s) { s.cadencePolicy = true; })},
        {{{"QUORVIN_MM_CADENCE_POLICY", "0"}}, d},
        {{{"QUORVIN_MM_ACTIVE_PRIORITY", "0"}}, with([](auto& s) { s.activePriority = false; })},
        {{{"QUORVIN_MM_ACTIVE_PRIORITY", "false"}}, d},
        {{{"QUORVIN_MM_ACTIVE_PROTECT_FPS", "45"}}, with([](auto& s) { s.activeProtectFps = 45; })},
        {{{"QUORVIN_MM_ACTIVE_PROTECT_FPS", "4"}}, with([](auto& s) { s.activeProtectFps = 10; })},
        {{{"QUORVIN_MM_ACTIVE_PROTECT_FPS", "999"}}, with([](auto& s) { s.activeProtectFps = 240; })},
        {{{"QUORVIN_MM_ACTIVE_PROTECT_FPS", "fast"}}, d},
        {{{"QUORVIN_MM_INACTIVE_FPS_LAN", "2"}, {"QUORVIN_MM_INACTIVE_FPS_WAN", "300"}},
         with([](auto& s) {
             // The inactive rates have a lower floor than the protected one: 2 rises to 5, not to
             // 10.
             s.lanInactiveFps = 5;
             s.wanInactiveFps = 240;
         })},
        {{{"QUORVIN_MM_INACTIVE_FPS_LAN", "x"}, {"QUORVIN_MM_INACTIVE_FPS_WAN", "24"}},
         with([](auto& s) { s.wanInactiveFps = 24; })},
    };
    for (const auto& c : cases) {
        // Like getenv, gives nullptr for an absent name and "" for an empty value. The pointer
        // refers to the string in the case's own map, which outlives the read.
        const auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        const DisplayGrantSwitches got = readDisplayGrantSwitches(env);
        std::string label;
        for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
        EXPECT_EQ(got, c.expected) << label;
    }
}

}  // namespace
}  // namespace quorvin
