// The display cadence's per-target decisions at their seam: what one capture target is told,
// and when its records are written again.
#include <vector>

#include <gtest/gtest.h>

#include "capture/display_cadence_policy.h"
#include "host/display_cadence.h"

namespace quorvin::host {
namespace {

// Calls the decision functions directly with plain values, so no capture or session is set up and
// the time is just a number passed in. The first test runs a table of inputs through
// decideTargetCadence and compares every field of the result. The second fills record structs by
// hand and moves one input at a time, so each expectation isolates a single reason for a record to
// be due.
TEST(DisplayCadenceRulesTest, ATargetGetsThePolicyRateAfterTheTierRulesCappedByTheViewer) {
    struct Case {
        const char* name;
        bool safeBaseline;
        bool policyInForce;
        uint32_t decided;
        bool active;
        uint32_t viewerCap;
        CadenceTierRules rules;
        uint32_t cadence;
        uint32_t policyFps;
        uint32_t appliedFps;
        bool floorRaised;
        bool snapshot;
    };
    // A cadence of 0 means no limit. The viewer cap lowers only cadence: with 45 decided and a cap
    // of 30, appliedFps stays 45. Tier rules change appliedFps itself, so 10 rises to 24 for an
    // active display, while the safe baseline skips them and leaves 10.
    const std::vector<Case> cases = {
        {"policy rate", false, true, 45, true, 0, {}, 45, 45, 45, false, false},
        {"viewer cap below it", false, true, 45, true, 30, {}, 30, 45, 45, false, false},
        {"policy off: the viewer cap alone", false, false, 45, true, 30, {}, 30, 0, 0, false, false},
        {"policy off, no cap: no limit", false, false, 45, true, 0, {}, 0, 0, 0, false, false},
        {"deep stress floor for an active display", false, true, 10, true, 0, {24, false}, 24, 10, 24, true, false},
        {"passive snapshot for an idle one", false, true, 15, false, 0, {24, true}, 1, 15, 1, false, true},
        {"safe baseline keeps only the viewer cap", true, true, 10, true, 30, {24, true}, 30, 10, 10, false, false},
        {"safe baseline without a cap", true, false, 10, false, 0, {24, true}, 0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TargetCadence t = decideTargetCadence(c.safeBaseline, c.policyInForce, c.decided, c.active, c.viewerCap,
                                                    c.rules);
        EXPECT_EQ(t.cadence, c.cadence);
        EXPECT_EQ(t.policyFps, c.policyFps);
        EXPECT_EQ(t.appliedFps, c.appliedFps);
        EXPECT_EQ(t.floorRaised, c.floorRaised);
        EXPECT_EQ(t.snapshot, c.snapshot);
    }
}

TEST(DisplayCadenceRulesTest, RecordsAreWrittenOnAChangeOrOnceTheyAreAboutFiveSecondsOld) {
    constexpr int64_t kNow = 100000;
    DisplayCadenceRecord rec;
    rec.lastAppliedFps = 30;
    rec.lastActive = true;
    rec.lastTier = 1;
    // One millisecond short of the refresh age, so in the next four checks only a changed rate,
    // activity or tier can make the record due.
    rec.lastLogMs = kNow - (kCadenceRecordRefreshMs - 1);
    EXPECT_FALSE(cadenceRecordDue(rec, 30, true, 1, kNow));
    EXPECT_TRUE(cadenceRecordDue(rec, 15, true, 1, kNow));
    EXPECT_TRUE(cadenceRecordDue(rec, 30, false, 1, kNow));
    EXPECT_TRUE(cadenceRecordDue(rec, 30, true, 2, kNow));
    // Exactly the refresh age is already due, even with nothing changed.
    rec.lastLogMs = kNow - kCadenceRecordRefreshMs;
    EXPECT_TRUE(cadenceRecordDue(rec, 30, true, 1, kNow));

    DisplayCadenceRecord cap;
    EXPECT_TRUE(viewerCapRecordDue(cap, 30, kNow));  // never written
    // The flag must be set before the rate and age count; until then the record is due whatever
    // they hold.
    cap.applyLogged = true;
    cap.lastApplyFps = 30;
    cap.lastApplyLogMs = kNow - (kCadenceRecordRefreshMs - 1);
    EXPECT_FALSE(viewerCapRecordDue(cap, 30, kNow));
    EXPECT_TRUE(viewerCapRecordDue(cap, 20, kNow));
    cap.lastApplyLogMs = kNow - kCadenceRecordRefreshMs;
    EXPECT_TRUE(viewerCapRecordDue(cap, 30, kNow));

    EXPECT_STREQ(qualityCloneMode(true, 1e6, 10e6), "split");
    // With the first argument false the ratio decides: 0.9 still splits, 0.95 clones. A zero value
    // also clones, although its ratio is lower.
    EXPECT_STREQ(qualityCloneMode(false, 9e6, 10e6), "debug-split");
    EXPECT_STREQ(qualityCloneMode(false, 9.5e6, 10e6), "clone");
    EXPECT_STREQ(qualityCloneMode(false, 0.0, 10e6), "clone");
}

}  // namespace
}  // namespace quorvin::host
