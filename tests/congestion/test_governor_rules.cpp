// The fixed-quality governor's decisions at their seam: the distress name, the score and the
// down and up paths, each as a table of evidence records and what the rule must decide.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/governor_rules.h"

namespace quorvin {
namespace {

// Evidence times are written as offsets from this instant. It is large enough that even kNow -
// 20000 stays positive, which keeps a stamp of 0 free to mean that no clean window is open in the
// upgrade table.
constexpr int64_t kNow = 1'000'000;

// The evidence has a fixed order of precedence, and only the first that applies is named. Boundary
// rows sit 1 ms either side of each limit, so changing a comparison from < to <= fails a row here.
TEST(GovernorRulesTest, DistressNamesTheFirstEvidenceThatApplies) {
    struct Case {
        const char* name;
        GovernorDistressInputs in;
        const char* want;
    };
    // Each row starts from default inputs with only the time set, so the "nothing" row also proves
    // that untouched defaults read as no distress at kNow.
    const auto at = [](auto edit) {
        GovernorDistressInputs in;
        in.nowMs = kNow;
        edit(in);
        return in;
    };
    const std::vector<Case> cases = {
        {"nothing", at([](auto&) {}), "none"},
        {"frozen wins over everything", at([](auto& in) {
             // The episode's end is still in the future, so it would be named if the freeze were
             // not checked first.
             in.frozen = true;
             in.episodeEndMs = kNow + 1;
         }), "viewer-frozen"},
        {"exit inside the quiet period", at([](auto& in) {
             // The entry is set as well because an exit counts only when it follows the latest
             // entry. The exit's age of 14999 ms is the last value inside the quiet period; at
             // 15000 ms the next row expects "none".
             in.freezeEnterMs = kNow - 20000;
             in.freezeExitMs = kNow - 14999;
         }), "post-freeze-quiet"},
        {"exit once the quiet period is over", at([](auto& in) {
             in.freezeEnterMs = kNow - 20000;
             in.freezeExitMs = kNow - 15000;
         }), "none"},
        {"an exit older than the last entry is no quiet period", at([](auto& in) {
             // An exit 200 ms old would fall well inside the 15 s period. Only its order decides:
             // the viewer entered a freeze 100 ms later, so that exit belongs to an earlier
             // freeze.
             in.freezeEnterMs = kNow - 100;
             in.freezeExitMs = kNow - 200;
         }), "none"},
        {"an episode ending now", at([](auto& in) { in.episodeEndMs = kNow; }), "corruption-episode"},
        {"recovery signal just inside 5 s", at([](auto& in) { in.lastViewerRecoverySignalMs = kNow - 4999; }),
         "recent-viewer-recovery"},
        {"recovery signal at 5 s", at([](auto& in) { in.lastViewerRecoverySignalMs = kNow - 5000; }), "none"},
        {"recovery before drop", at([](auto& in) {
             // Both stamps have the same age, so neither is fresher and the order of the checks
             // alone picks the name.
             in.lastViewerRecoverySignalMs = kNow - 10;
             in.lastFrameDropMs = kNow - 10;
         }), "recent-viewer-recovery"},
        {"frame drop", at([](auto& in) { in.lastFrameDropMs = kNow - 100; }), "recent-viewer-drop"},
    };
    for (const Case& c : cases) {
        // EXPECT_STREQ compares the text; EXPECT_EQ on two const char* values would compare
        // addresses.
        EXPECT_STREQ(classifyGovernorDistress(c.in), c.want) << c.name;
    }
}

// A report's evidence on a healthy, settled mid tier: nothing wrong, a trusted old move.
GovernorInputs calm() {
    GovernorInputs in;
    in.nowMs = kNow;
    // A higher index is a lower tier. Row 4 leaves room on both sides: one row up is 3, and a
    // two-row drop to 6 stays above the floor at 8.
    in.tierIndex = 4;
    in.floorIndex = 8;
    in.hasTier = true;
    // The downgrade table's probe rows use 12e6 so that the probed rate exceeds this minimum.
    in.tierMinSustainedBps = 10e6;
    in.rttMs = 30;
    in.rttBaseMs = 28.0;
    // The ratio is its own input and is not worked out from the two values above, which would give
    // about 1.07. A row that changes the RTT must set all three.
    in.rttRatio = 1.05;
    // With the dwell already served, only rows that clear this flag are held back by it.
    in.dwellOk = true;
    return in;
}

// The rows together pin the weights: a spike alone scores 2 and no-progress with a spike scores 5,
// so no-progress is worth 3; freeze with no-progress scores 6, so a freeze is worth 3 too.
// Scheduler recovery scores 2, and a burst brings it to 4.
TEST(GovernorRulesTest, ScoreWeighsTheEvidenceAndCountsAShortPathsRatioOnlyWhenItMeansAQueue) {
    struct Case {
        const char* name;
        GovernorInputs in;
        int score;
        const char* parts;
        bool spike;
        bool high;
        // Signals are counted apart from the score. Recovery with a burst scores 4 with no signal
        // and still calls for a downgrade, while an unhealthy sender has one signal but scores
        // only 2 and does not.
        int signals;
        bool downgrade;
    };
    const auto with = [](auto edit) {
        GovernorInputs in = calm();
        edit(in);
        return in;
    };
    const std::vector<Case> cases = {
        {"calm", calm(), 0, "none", false, false, 0, false},
        {"freeze and no progress", with([](auto& in) {
             in.frozen = true;
             in.noProgress = true;
         }), 6, "freeze+no-progress", false, false, 2, true},
        {"sender transport alone", with([](auto& in) { in.senderUnhealthy = true; }), 2, "sender-transport", false,
         false, 1, false},
        {"transport evidence needs no progress or the scheduler", with([](auto& in) { in.senderTransport = true; }),
         0, "none", false, false, 0, false},
        {"transport evidence with the scheduler", with([](auto& in) {
             in.senderTransport = true;
             in.senderScheduler = true;
         }), 2, "scheduler-recovery", false, false, 0, false},
        {"burst and recovery context", with([](auto& in) {
             in.senderRecovery = true;
             in.nackBurst = true;
         }), 4, "scheduler-recovery+nack-fec-burst", false, false, 0, true},
        {"short path: a high ratio on a tiny base", with([](auto& in) {
             // The RTT is only 8 ms above its base, so a ratio of 1.6 is not taken as a queue.
             in.rttMs = 20;
             in.rttBaseMs = 12.0;
             in.rttRatio = 1.6;
         }), 0, "none", false, false, 0, false},
        {"long path: a high ratio is a spike", with([](auto& in) {
             in.rttMs = 80;
             in.rttBaseMs = 40.0;
             in.rttRatio = 2.0;
         }), 2, "rtt-spike", true, true, 0, false},
        {"short path with no progress", with([](auto& in) {
             // This is the same RTT as in the short-path row above. With no progress beside it the
             // ratio does count and adds 2, yet rttHigh stays false.
             in.rttMs = 20;
             in.rttBaseMs = 12.0;
             in.rttRatio = 1.6;
             in.noProgress = true;
         }), 5, "no-progress+rtt-spike", true, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GovernorScore s = scoreGovernorDistress(c.in);
        EXPECT_EQ(s.score, c.score);
        EXPECT_STREQ(s.reasonText(), c.parts);
        EXPECT_EQ(s.rttSpike, c.spike);
        EXPECT_EQ(s.rttHigh, c.high);
        EXPECT_EQ(s.signals, c.signals);
        EXPECT_EQ(s.callsForDowngrade(), c.downgrade);
    }
}

// The order of the rules matters as much as the rules: skips for causes that a lower tier cannot
// cure come before the dwell, and the floor has the last word.
TEST(GovernorRulesTest, DowngradePathSkipsWhatTheTierCannotFixAndDropsTwoRowsOnceAStorm) {
    struct Case {
        const char* name;
        GovernorInputs in;
        GovernorDowngradeKind kind;
        const char* verdict;
        int target;
        bool bypass;
    };
    const auto with = [](auto edit) {
        GovernorInputs in = calm();
        edit(in);
        return in;
    };
    // A storm here is a freeze with no progress, which scores 6 with two signals, so every row
    // that uses it calls for a downgrade and only the path decides what follows.
    const auto stormy = [](GovernorInputs& in) {
        in.frozen = true;
        in.noProgress = true;
    };
    const std::vector<Case> cases = {
        {"deadline pacing on a clean path", with([](auto& in) {
             in.deadlinePacing = true;
             in.senderRecovery = true;
             in.nackBurst = false;
         }), GovernorDowngradeKind::CleanPathSkip, "wdp3-clean-path", -1, false},
        {"confident recent probe, healthy sender", with([&](auto& in) {
             stormy(in);
             // A probe one minute old measured 12e6 against the tier's minimum of 10e6. The link
             // can carry the tier, so even a score of 6 does not lower it, and the storm bypass is
             // not spent.
             in.probeAgeMs = 60000;
             in.probeConfidence = 0.9;
             in.probedBps = 12e6;
         }), GovernorDowngradeKind::QuarantineSkip, "recovery-tier-quarantine", -1, false},
        {"the same probe with a queueing sender", with([&](auto& in) {
             stormy(in);
             in.probeAgeMs = 60000;
             in.probeConfidence = 0.9;
             in.probedBps = 12e6;
             // A queue at the sender outweighs the good probe. As the bypass is already used, the
             // drop is a single row, from 4 to 5.
             in.queueAgeMs = 50;
             in.stormBypassUsed = true;
         }), GovernorDowngradeKind::Down, "down", 5, false},
        {"a scheduler-only score in the managed grace", with([](auto& in) {
             in.senderRecovery = true;
             in.senderUnhealthy = true;
             // The grace and the next row share one kind, so only the verdict text tells them
             // apart.
             in.inManagedGrace = true;
         }), GovernorDowngradeKind::NoActionableSkip, "managed-transition-grace", -1, false},
        {"recovery context with a calm link", with([](auto& in) {
             in.senderRecovery = true;
             in.senderTransport = true;
             in.senderScheduler = true;
         }), GovernorDowngradeKind::NoActionableSkip, "no-actionable-evidence", -1, false},
        {"the first storm drops two rows ahead of the dwell", with([&](auto& in) {
             stormy(in);
             // The dwell is not served, but the first storm may pass it: 4 + 2 gives row 6, and
             // bypass is reported so that a later storm can be made to wait.
             in.dwellOk = false;
         }), GovernorDowngradeKind::Down, "down", 6, true},
        {"a later storm waits out the dwell", with([&](auto& in) {
             stormy(in);
             in.dwellOk = false;
             in.stormBypassUsed = true;
         }), GovernorDowngradeKind::Held, "downgrade-dwell", -1, false},
        {"heavy evidence drops two rows, at most to the floor", with([&](auto& in) {
             stormy(in);
             in.nackBurst = true;
             in.stormBypassUsed = true;
             // Two rows down from 7 would be 9, past the floor, so the target is limited to 8.
             in.tierIndex = 7;
         }), GovernorDowngradeKind::Down, "down", 8, false},
        {"the floor holds", with([&](auto& in) {
             stormy(in);
             // The tier already stands on the floor, so nothing moves. The bypass is still
             // reported, because it follows from this being a first storm and not from a move
             // being made.
             in.tierIndex = 8;
         }), GovernorDowngradeKind::Held, "floor", -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The real scorer feeds the decision, so a changed weight can also fail rows in this
        // table.
        const GovernorScore score = scoreGovernorDistress(c.in);
        const GovernorDowngradeDecision d = decideGovernorDowngrade(c.in, score);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_STREQ(d.verdict, c.verdict);
        // The -1 targets in the other rows are placeholders and are not compared.
        if (c.kind == GovernorDowngradeKind::Down) {
            EXPECT_EQ(d.targetIndex, c.target);
        }
        EXPECT_EQ(d.bypass, c.bypass);
    }
}

// An upgrade needs a clean path, a window that has run its full length, a served dwell, a row
// above and an estimate that does not speak against it. The expected window length is checked on
// blocked rows too.
TEST(GovernorRulesTest, UpgradePathWaitsForItsCleanWindowAndAProbeForALowEstimate) {
    struct Case {
        const char* name;
        GovernorInputs in;
        const char* block;  // nullptr: up
        int64_t windowMs;
        const char* fastReason;
        bool lowRttLine;
    };
    const auto with = [](auto edit) {
        GovernorInputs in = calm();
        // The start lies exactly one normal window back. An age of 8000 ms passes and 7999 ms is
        // still pending, so the limit is inclusive.
        in.cleanSinceMs = kNow - 8000;
        edit(in);
        return in;
    };
    const std::vector<Case> cases = {
        {"clean for the whole window", with([](auto&) {}), nullptr, 8000, "none", false},
        {"distress is not clean", with([](auto& in) { in.inDistress = true; }), "not-clean", 8000, "none", false},
        {"no RTT estimate is not clean", with([](auto& in) { in.rttMs = 0; }), "not-clean", 8000, "none", false},
        {"window still running", with([](auto& in) { in.cleanSinceMs = kNow - 7999; }), "clean-window-pending", 8000,
         "none", false},
        {"strictly clean mid tier gets the short window", with([](auto& in) {
             in.cleanSinceMs = kNow - 5000;
             in.strictCleanPath = true;
         }), nullptr, 5000, "strict-clean-mid-high", false},
        {"... unless the switch is off", with([](auto& in) {
             in.cleanSinceMs = kNow - 5000;
             in.strictCleanPath = true;
             // The row above leaves this switch alone and gets 5000 ms, so the switch is on by
             // default.
             in.fastCleanUpgrade = false;
         }), "clean-window-pending", 8000, "none", false},
        {"low tier on a short idle path", with([](auto& in) {
             in.tierIndex = 7;
             // Row 7 gets the short window without strictCleanPath; the low tier and the short RTT
             // are enough.
             in.rttMs = 15;
             in.cleanSinceMs = kNow - 5000;
         }), nullptr, 5000, "low-tier", false},
        {"dwell", with([](auto& in) { in.dwellOk = false; }), "dwell-pending", 8000, "none", false},
        {"top tier", with([](auto& in) { in.tierIndex = 0; }), "target-invalid", 8000, "none", false},
        {"low estimate without a probe", with([](auto& in) {
             in.estimateBps = 5e6;
             // The estimate is half of what the next tier needs. The next row keeps both numbers
             // and passes only because a probe supports that tier.
             in.nextTierMinBps = 10e6;
         }), "estimate-blocked", 8000, "none", false},
        {"low estimate with a probe", with([](auto& in) {
             in.estimateBps = 5e6;
             in.nextTierMinBps = 10e6;
             in.probeSupportsNextTier = true;
         }), nullptr, 8000, "none", false},
        {"a short path opens the window despite its ratio", with([](auto& in) {
             // No window is open yet. The path counts as clean by its absolute RTT of 15 ms, so
             // the window opens at kNow with an age of 0 and is still pending.
             in.cleanSinceMs = 0;
             in.rttMs = 15;
             in.rttRatio = 1.5;
         }), "clean-window-pending", 8000, "none", true},
        {"the legacy gate judges the ratio alone", with([](auto& in) {
             // The same RTT and ratio as above now count as not clean, because this gate gives a
             // short path no allowance.
             in.legacyRawRttRatioGate = true;
             in.rttMs = 15;
             in.rttRatio = 1.5;
         }), "not-clean", 8000, "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GovernorUpgradeDecision d = decideGovernorUpgrade(c.in);
        if (c.block == nullptr) {
            // The message is evaluated only when the check fails, and then block is not null, so
            // it can be streamed.
            EXPECT_EQ(d.block, nullptr) << d.block;
            EXPECT_EQ(d.targetIndex, c.in.tierIndex - 1);
        } else {
            ASSERT_NE(d.block, nullptr);
            EXPECT_STREQ(d.block, c.block);
        }
        EXPECT_EQ(d.windowMs, c.windowMs);
        EXPECT_STREQ(d.fastReason, c.fastReason);
        EXPECT_EQ(d.lowAbsoluteRttClean, c.lowRttLine);
        // A clean report keeps the start of a running window, or opens one at kNow if it was 0;
        // any other report resets it to 0. The short-path row thus goes from 0 to 1000000, and the
        // distress row from kNow - 8000 to 0.
        EXPECT_EQ(d.cleanSinceMs, d.clean ? (c.in.cleanSinceMs == 0 ? kNow : c.in.cleanSinceMs) : 0);
    }
}

}  // namespace
}  // namespace quorvin
