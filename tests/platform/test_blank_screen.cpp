// Blanking by the screens' power control: the calls the blanker makes on the recorded power
// control (the power management switched on only for the blank and off again, a failed blank
// undone), and the screens forced off again on the manual clock while blanked and on at the end
// or when the blanker goes. The X11 power control: test_x11_blank_screen.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/blank_screen.h"
#include "platform/dispatch.h"

using namespace quorvin::platform;
using Calls = std::vector<std::string>;
using Result = ScreenBlanker::Result;

namespace {

TEST(ScreenBlanker, TurnsTheScreensOffAndPutsPowerManagementBackAsItWas) {
    struct Case {
        const char* what;
        PowerSettings initial;
        Calls onBlank, onRestore;
        PowerSettings after;
    };
    const Case cases[] = {
        {"managed, on", {true, PowerLevel::On}, {"query", "force-off"}, {"force-on"}, {true, PowerLevel::On}},
        {"unmanaged: switched on for the blank only",
         {false, PowerLevel::On},
         {"query", "enable", "force-off"},
         {"force-on", "disable"},
         {false, PowerLevel::On}},
        {"dimmed by the server before", {true, PowerLevel::Standby}, {"query", "force-off"}, {"force-on"},
         {true, PowerLevel::On}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedManualClock clock;  // no re-assert comes between the steps
        auto power = std::make_shared<headless::RecordedScreenPower>(true, c.initial);
        ScreenBlanker blanker(power, inlineQueue());
        EXPECT_EQ(blanker.blank(), Result::Blanked);
        EXPECT_TRUE(blanker.blanked());
        EXPECT_EQ(power->calls(), c.onBlank);
        EXPECT_EQ(power->settings().level, PowerLevel::Off);
        EXPECT_EQ(blanker.blank(), Result::Blanked) << "again while blanked";
        EXPECT_EQ(power->calls(), c.onBlank) << "nothing asked twice";

        power->clearCalls();
        blanker.restore();
        EXPECT_FALSE(blanker.blanked());
        EXPECT_EQ(power->calls(), c.onRestore);
        EXPECT_EQ(power->settings(), c.after);
        blanker.restore();
        EXPECT_EQ(power->calls(), c.onRestore) << "a second restore does nothing";
    }
}

TEST(ScreenBlanker, RefusesWithoutPowerControlAndUndoesWhatAFailedBlankChanged) {
    struct Case {
        const char* what;
        bool supported;
        PowerSettings initial;
        bool refuseForce;
        Result result;
        Calls calls;
    };
    const Case cases[] = {
        {"no power control", false, {true, PowerLevel::On}, false, Result::Unsupported, {"query"}},
        {"managed, the force refused", true, {true, PowerLevel::On}, true, Result::Failed, {"query", "force-off"}},
        {"unmanaged, the force refused",
         true,
         {false, PowerLevel::On},
         true,
         Result::Failed,
         {"query", "enable", "force-off", "disable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedManualClock clock;
        auto power = std::make_shared<headless::RecordedScreenPower>(c.supported, c.initial);
        power->refuseForce(c.refuseForce);
        {
            ScreenBlanker blanker(power, inlineQueue());
            EXPECT_EQ(blanker.blank(), c.result);
            EXPECT_FALSE(blanker.blanked());
            EXPECT_EQ(power->settings(), c.initial) << "left as found";
            clock->advanceMs(5 * ScreenBlanker::kReassertMs);
            blanker.restore();
        }
        EXPECT_EQ(power->calls(), c.calls) << "no re-assert and no restore after a refusal";
    }
}

TEST(ScreenBlanker, ForcesTheScreensOffAgainEveryHalfSecondUntilRestored) {
    ScopedManualClock clock;
    auto power = std::make_shared<headless::RecordedScreenPower>();
    ScreenBlanker blanker(power, mainQueue());
    ASSERT_EQ(blanker.blank(), Result::Blanked);
    power->clearCalls();

    clock->advanceMs(ScreenBlanker::kReassertMs - 1);
    pumpMainQueue();
    EXPECT_TRUE(power->calls().empty());
    clock->advanceMs(1);
    pumpMainQueue();
    EXPECT_EQ(power->calls(), Calls{"force-off"});

    // The host user moves the mouse: the server turns the screens on; the next tick turns them
    // off again.
    power->wake();
    EXPECT_EQ(power->settings().level, PowerLevel::On);
    clock->advanceMs(ScreenBlanker::kReassertMs);
    pumpMainQueue();
    EXPECT_EQ(power->settings().level, PowerLevel::Off);
    EXPECT_EQ(power->calls(), (Calls{"force-off", "force-off"}));

    // A tick already waiting on the queue when the blank ends turns nothing off.
    clock->advanceMs(ScreenBlanker::kReassertMs);
    blanker.restore();
    pumpMainQueue();
    clock->advanceMs(4 * ScreenBlanker::kReassertMs);
    pumpMainQueue();
    EXPECT_EQ(power->calls(), (Calls{"force-off", "force-off", "force-on"}));
    EXPECT_EQ(power->settings().level, PowerLevel::On);
}

TEST(ScreenBlanker, OneThatGoesWhileBlankedTurnsTheScreensBackOn) {
    ScopedManualClock clock;
    auto power = std::make_shared<headless::RecordedScreenPower>(true, PowerSettings{false, PowerLevel::On});
    {
        ScreenBlanker blanker(power, inlineQueue());
        ASSERT_EQ(blanker.blank(), Result::Blanked);
        power->clearCalls();
    }
    EXPECT_EQ(power->calls(), (Calls{"force-on", "disable"}));
    EXPECT_EQ(power->settings(), (PowerSettings{false, PowerLevel::On}));
    clock->advanceMs(4 * ScreenBlanker::kReassertMs);
    EXPECT_EQ(power->calls(), (Calls{"force-on", "disable"})) << "its ticks went with it";
}

}  // namespace
