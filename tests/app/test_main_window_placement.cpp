// Where the main window opens: how the position switch reads, and that a refused value leaves
// the window centred.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/main_window_placement.h"
#include "base/switches.h"

using quorvin::app::parseWindowPosition;

// The table pins both edges of the accepted range: 32767 is taken for either coordinate and 32768
// is refused. The text must be two bare numbers around one comma, so a sign, a space or a trailing
// comma each yields no position.
TEST(MainWindowPlacement, ReadsXCommaYAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> expected;
    };
    const std::vector<Case> cases = {
        {"0,0", std::pair{0, 0}},
        {"1000,40", std::pair{1000, 40}},
        {"32767,32767", std::pair{32767, 32767}},
        {"32768,0", std::nullopt},
        {"-5,0", std::nullopt},
        {"+5,0", std::nullopt},
        {"5, 0", std::nullopt},
        {"5,0,", std::nullopt},
        {"5,", std::nullopt},
        {",5", std::nullopt},
        {"5", std::nullopt},
        {"5x0", std::nullopt},
        {"99999999999,0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseWindowPosition(c.text);
        // An assertion, because the lines below dereference both optionals; one mismatch ends the
        // whole test, and later rows do not run.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->x, c.expected->first);
        EXPECT_EQ(parsed->y, c.expected->second);
    }
}

TEST(MainWindowPlacement, TheSwitchPlacesTheWindowAndARefusedValueCentresIt) {
    struct Case {
        const char* value;
        bool placed;
    };
    // A null value and an empty one are separate rows, and both must leave the window unplaced, as
    // must the wrong separator in "10;20".
    for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"10,20", true}, Case{"10;20", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        quorvin::switches::ScopedSwitchOverride position("QUORVIN_MAIN_WINDOW_POSITION", c.value);
        const auto configured = quorvin::app::configuredMainWindowPosition();
        ASSERT_EQ(configured.has_value(), c.placed);
        if (!configured) continue;
        // Only the "10,20" row gets this far, which is why the numbers can be fixed here; a second
        // placed row would need its expected position in Case.
        EXPECT_EQ(std::pair(configured->x, configured->y), std::pair(10, 20));
    }
}
