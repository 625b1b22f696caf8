// The deadline-pacing decision of a WAN grant at its seam: who qualifies, how pressure and a clean
// path move the setting, and the dwell that keeps a ratio change from following another at once.
#include <vector>

#include <gtest/gtest.h>

#include "congestion/deadline_pacing_rules.h"

namespace quorvin {
namespace {

using namespace deadline_pacing;

// Runs two tables of cases through the two stages of the pacing decision. qualifyDeadlinePacing
// looks at the switch, the link and the tier, and may end the decision early; decideDeadlinePacing
// weighs pressure, the current setting and how long conditions have lasted. Both can change the
// clocks passed to them, so each case works on its own set. Zero marks a clock that is not
// running, and kNow is large enough for the starting times taken from it to stay positive.
constexpr int64_t kNow = 1'000'000;

TEST(DeadlinePacingRulesTest, OnlyTheTwoBestWanTiersQualifyAndTheRestStopTheClocks) {
    struct Case {
        const char* name;
        bool adaptive;
        bool wanWithTier;
        int tier;
        bool early;
        const char* reason;
        uint32_t ratio;
        uint32_t cls;
    };
    // A qualifying tier comes back with an empty reason and no early exit, which leaves the choice
    // to the second stage. A deferred tier still carries the relaxed ratio and a class of its own
    // although pacing is off, so a ratio alone does not mean that pacing is enabled.
    const std::vector<Case> cases = {
        {"best tier", true, true, 0, false, "", 0, kClassOff},
        {"second tier", true, true, 1, false, "", 0, kClassOff},
        {"switch off", false, true, 0, true, "adaptive-disabled-env", 0, kClassOff},
        {"LAN or no tier", true, false, 0, true, "non-fixed-quality", 0, kClassOff},
        {"a lower tier is deferred", true, true, 2, true, "low-tier-deferred", kRelaxedRatio, kClassDeferred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeadlinePacingClocks clocks{kNow - 10, kNow - 10, kNow - 10, kNow - 10};
        const DeadlinePacingDecision d = qualifyDeadlinePacing(c.adaptive, c.wanWithTier, c.tier, clocks);
        EXPECT_EQ(d.earlyExit, c.early);
        EXPECT_STREQ(d.reason, c.reason);
        EXPECT_FALSE(d.setting.enabled);
        EXPECT_EQ(d.setting.ratio, c.ratio);
        EXPECT_EQ(d.setting.cls, c.cls);
        // An early exit stops the clocks, so a session that qualifies again later starts its waits
        // afresh. Tier 2 ends at 0, while tier 1 keeps 999990.
        EXPECT_EQ(clocks.sessionStartMs, c.early ? 0 : kNow - 10);
        EXPECT_EQ(clocks.cleanSinceMs, c.early ? 0 : kNow - 10);
    }
}

TEST(DeadlinePacingRulesTest, PressureAndACleanPathMoveTheSettingAfterTheSessionGrace) {
    struct Case {
        const char* name;
        DeadlinePacingEvidence in;
        DeadlinePacingSetting current;
        DeadlinePacingClocks clocks;
        const char* reason;
        bool enabled;
        uint32_t ratio;
        bool early;
    };
    // Each row starts from the same calm readings and edits just those it is about, so the edit
    // alone explains a different outcome.
    const auto evidence = [](auto edit) {
        DeadlinePacingEvidence in;
        in.nowMs = kNow;
        in.rttMs = 20;
        in.rttRatio = 1.0;
        edit(in);
        return in;
    };
    const DeadlinePacingEvidence calm = evidence([](auto&) {});
    const DeadlinePacingSetting off{};
    const DeadlinePacingSetting on{true, kCleanRatio, kClassClean};
    // Judging by the rows, the clocks are in order the session start, the start of the clean
    // spell, the start of soft pressure and the last ratio change.
    const DeadlinePacingClocks settled{kNow - 10000, kNow - 5000, 0, kNow - 10000};
    // The 1999 ms rows sit on the waiting side of two limits. A path clean for 5000 ms turns
    // pacing on and one clean for 1999 ms does not; a ratio changed 10000 ms ago may move and one
    // changed 1999 ms ago is held.
    const std::vector<Case> cases = {
        {"a new session waits out its grace", calm, off, {0, 0, 0, 0}, "session-grace", false, 0, false},
        {"clean long enough", calm, off, settled, "p10-clean", true, kCleanRatio, false},
        {"clean, but not yet long enough", calm, off, {kNow - 10000, kNow - 1999, 0, 0}, "p10-not-yet-clean", false, 0,
         false},
        {"clean and already on", calm, on, {kNow - 10000, kNow, 0, kNow - 10}, "p10-clean-keep", true, kCleanRatio,
         false},
        {"critical pressure turns it off", evidence([](auto& in) { in.critical = true; }), on, settled,
         "critical-pressure", false, kRelaxedRatio, true},
        {"hard pressure relaxes an enabled state once the dwell is over", evidence([](auto& in) { in.queueAgeMs = 30; }),
         on, settled, "hard-pressure-relax", true, kRelaxedRatio, false},
        {"... and inside the dwell keeps the old ratio", evidence([](auto& in) { in.queueAgeMs = 30; }), on,
         {kNow - 10000, 0, 0, kNow - 1999}, "ratio-dwell-hold", true, kCleanRatio, false},
        {"hard pressure never turns it on", evidence([](auto& in) {
             // A queue age of 10 counts as hard pressure here because slow sending comes with it.
             // Alone, a queue age of 20 is still soft, and 30 is hard.
             in.queueAgeMs = 10;
             in.slowSendEmaUs = 9000;
         }), off, settled, "hard-pressure-not-enabled", false, 0, false},
        {"sustained soft pressure", evidence([](auto& in) { in.queueAgeMs = 20; }), off,
         {kNow - 10000, 0, kNow - 500, 0}, "soft-pressure-not-enabled", false, 0, false},
        {"RTT drift keeps an enabled state", evidence([](auto& in) {
             in.rttMs = 40;
             in.rttRatio = 1.3;
         }), on, settled, "rtt-drift-hold", true, kCleanRatio, false},
        {"the same drift with a queue does not", evidence([](auto& in) {
             in.rttMs = 40;
             in.rttRatio = 1.3;
             // Even a small queue ends the tolerance for RTT drift, so the enabled setting is
             // dropped where the row before kept it.
             in.queueAgeMs = 3;
         }), on, settled, "p10-not-yet-clean", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is const and the decision writes to the clocks, so it gets a copy.
        DeadlinePacingClocks clocks = c.clocks;
        const DeadlinePacingDecision d = decideDeadlinePacing(c.in, c.current, clocks);
        EXPECT_STREQ(d.reason, c.reason);
        EXPECT_EQ(d.setting.enabled, c.enabled);
        EXPECT_EQ(d.setting.ratio, c.ratio);
        EXPECT_EQ(d.earlyExit, c.early);
        // The new-session row begins with this clock at 0, so the check shows that the decision
        // itself starts it.
        EXPECT_NE(clocks.sessionStartMs, 0);
    }
}

}  // namespace
}  // namespace quorvin
