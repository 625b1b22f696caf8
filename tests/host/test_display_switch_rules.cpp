// The display switch's decisions at their seam: whether a switch may claim its session, and
// whether the session's sound and the host's shared capture follow it.
#include <vector>

#include <gtest/gtest.h>

#include "host/display_switch.h"

namespace quorvin::host {
namespace {

TEST(DisplaySwitchRulesTest, OnlyAStreamingSessionOnAnotherDisplayWithNothingRunningIsClaimed) {
    struct Case {
        const char* name;
        DisplaySwitchGateInputs in;
        DisplaySwitchGate want;
    };
    const std::vector<Case> cases = {
        {"go", {true, true, 0, 1, false}, DisplaySwitchGate::Go},
        {"gone", {false, true, 0, 1, false}, DisplaySwitchGate::Gone},
        {"not streaming comes before the display", {true, false, 1, 1, true}, DisplaySwitchGate::NotStreaming},
        {"same display comes before busy", {true, true, 1, 1, true}, DisplaySwitchGate::SameDisplay},
        {"busy", {true, true, 0, 1, true}, DisplaySwitchGate::Busy},
        {"an unbound session may switch", {true, true, -1, 0, false}, DisplaySwitchGate::Go},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decideDisplaySwitchGate(c.in), c.want) << c.name;
    }
}

TEST(DisplaySwitchRulesTest, SoundAndTheSharedCaptureFollowOnlyWhereTheyBelong) {
    // Sound: listening or asked for, never when the host user muted the session.
    EXPECT_TRUE(displaySwitchKeepsAudio(true, false, false));
    EXPECT_TRUE(displaySwitchKeepsAudio(false, true, false));
    EXPECT_FALSE(displaySwitchKeepsAudio(false, false, false));
    EXPECT_FALSE(displaySwitchKeepsAudio(true, true, true));
    // The shared capture: the one the switch stopped, or none left.
    EXPECT_TRUE(sharedCaptureFollowsSwitch(true, 0, 0, 5));
    EXPECT_FALSE(sharedCaptureFollowsSwitch(false, 0, 0, 5));
    EXPECT_FALSE(sharedCaptureFollowsSwitch(true, 1, 0, 5));
    EXPECT_TRUE(sharedCaptureFollowsSwitch(false, 1, 0, -1));
}

}  // namespace
}  // namespace quorvin::host
