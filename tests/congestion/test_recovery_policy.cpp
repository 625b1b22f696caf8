// The keyframe-recovery policy's pure rules: reason families, the episode gate with its
// cooldowns and rescue, episode bookkeeping, viewer-message addressing and the switches.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/recovery_policy.h"

namespace quorvin {
namespace {

// Checks the recovery rules on hand-built episode states and explicit times, so nothing here waits
// on a real clock. Reason text maps to a family. The family, the tier level and the episode state
// then decide whether a keyframe may fire, and the bookkeeping calls carry the result into the
// next decision. One gate table judges prepared states directly, while the sequence tests run
// request, verdict and fire in order, noting each granted fire before the next request. The
// remaining tests cover which display a viewer message addresses, the recovery window and the
// parsing of switches.
constexpr int64_t kT = 1'000'000;  // an arbitrary steady time well past 0

TEST(RecoveryReasonTest, FamiliesFollowTheTableExactly) {
    // Near misses sit beside the real names: a trailing space, another case or an extra suffix
    // must all fall to Unknown, so prefix matching or trimming would fail here.
    const std::vector<std::pair<const char*, RecoveryReasonFamily>> cases = {
        {"fec", RecoveryReasonFamily::FecRecovery},
        {"sub-hard-budget", RecoveryReasonFamily::FecRecovery},
        {"viewer-soft-resync", RecoveryReasonFamily::FecRecovery},
        {"local-pipeline-reset", RecoveryReasonFamily::PipelineReset},
        {"topology", RecoveryReasonFamily::DisplayTopology},
        {"same-resolution-reannounce", RecoveryReasonFamily::StartupBootstrap},
        {"initial-probe", RecoveryReasonFamily::StartupBootstrap},
        {"recovery-tail-clean-idr", RecoveryReasonFamily::DecoderIntegrity},
        {"operator-resync", RecoveryReasonFamily::ManualOrOperator},
        {"FEC", RecoveryReasonFamily::Unknown},         // exact, case-sensitive
        {"fec ", RecoveryReasonFamily::Unknown},
        {"startup-initial-x", RecoveryReasonFamily::Unknown},
        {"", RecoveryReasonFamily::Unknown},
    };
    for (const auto& [reason, family] : cases) {
        EXPECT_EQ(classifyRecoveryReason(reason), family) << reason;
    }
    // An absent reason arrives as a null pointer and must classify like the empty string.
    EXPECT_EQ(classifyRecoveryReason(static_cast<const char*>(nullptr)), RecoveryReasonFamily::Unknown);

    EXPECT_STREQ(recoveryReasonFamilyName(RecoveryReasonFamily::DecoderIntegrity), "decoder-integrity");
    // Plain integers are accepted too, since an episode stores its family as a number. 7 is one
    // past Unknown (6), and -1 is below the range.
    EXPECT_STREQ(recoveryReasonFamilyName(7), "unknown");
    EXPECT_STREQ(recoveryReasonFamilyName(-1), "unknown");

    std::map<RecoveryReasonFamily, bool> recovery;
    // Walks the numeric values 0 to 6, so a family added at 7 would need this bound raised to be
    // covered.
    for (int f = 0; f <= 6; ++f) recovery[static_cast<RecoveryReasonFamily>(f)] = isRecoveryFamily(static_cast<RecoveryReasonFamily>(f));
    EXPECT_EQ(recovery, (std::map<RecoveryReasonFamily, bool>{{RecoveryReasonFamily::FecRecovery, true},
                                                              {RecoveryReasonFamily::PipelineReset, false},
                                                              {RecoveryReasonFamily::DisplayTopology, false},
                                                              {RecoveryReasonFamily::StartupBootstrap, false},
                                                              {RecoveryReasonFamily::DecoderIntegrity, true},
                                                              {RecoveryReasonFamily::ManualOrOperator, true},
                                                              {RecoveryReasonFamily::Unknown, false}}));
}

// Single flight does not follow the family: "viewer-soft-resync" is in the fec family yet is not
// single flight, while "recovery-tail-clean-idr" is a decoder-integrity reason and is.
TEST(RecoveryReasonTest, SingleFlightReasons) {
    for (const char* r : {"fec", "fec-on-idr", "bounded-no-progress", "akf-retry", "sub-akf-retry", "pending-progress",
                          "recovery-tail-clean-idr", "viewer-idr-fired"}) {
        EXPECT_TRUE(isSingleFlightRecoveryReason(r)) << r;
    }
    for (const char* r : {"viewer-soft-resync", "sub-soft-budget", "decoder-error", "pipeline-reset", ""}) {
        EXPECT_FALSE(isSingleFlightRecoveryReason(r)) << r;
    }
    EXPECT_FALSE(isSingleFlightRecoveryReason(static_cast<const char*>(nullptr)));
}

TEST(RecoveryReasonTest, PeerReasonsAreCleanedAndCut) {
    // A line break in peer text would start a second log line, so it becomes one '?' and the rest
    // stays readable on the same line.
    EXPECT_EQ(sanitizeReasonText("fec\n2026-01-01 [1] Host: forged"), "fec?2026-01-01 [1] Host: forged");
    // The literal is split after \x7f because the following c would otherwise be read as another
    // hex digit. Replacement works per byte: the tab and 0x7f give one '?' each, and the two-byte
    // é gives two.
    EXPECT_EQ(sanitizeReasonText("a\tb\x7f" "c\xc3\xa9"), "a?b?c??");
    // With the record limit, 31 of the 100 characters remain. Without a second argument the longer
    // text is cut at kLoggedReasonMaxChars.
    EXPECT_EQ(sanitizeReasonText(std::string(100, 'x'), kRecordReasonMaxChars), std::string(31, 'x'));
    EXPECT_EQ(sanitizeReasonText(std::string(100, 'x')).size(), kLoggedReasonMaxChars);
    EXPECT_EQ(sanitizeReasonText(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(sanitizeReasonText("viewer-h264-backlog-hard"), "viewer-h264-backlog-hard");
}

// ---- The episode gate ----

RecoveryEpisodeState openEpisode(int64_t lastFireAgo, int32_t rescues = 0, int64_t noProgressAgo = -1) {
    // Arguments are ages before kT: openEpisode(3000, 0, 3500) fires at kT - 3000 with no-progress
    // evidence at kT - 3500, which is older than the fire. A negative noProgressAgo leaves
    // lastNoProgressMs at 0, meaning no evidence.
    RecoveryEpisodeState e;
    e.active = true;
    // Differs from the closed state's 6, so a test can see an Unknown request overwrite it.
    e.family = 0;
    // Ages passed in should stay below 20000, or the fire would predate the episode's start.
    e.startMs = kT - 20000;
    e.fires = 1;
    e.lastFireMs = kT - lastFireAgo;
    e.rescues = rescues;
    if (noProgressAgo >= 0) e.lastNoProgressMs = kT - noProgressAgo;
    return e;
}

// Calls the gate without the request bookkeeping, so evidence and last-request times must already
// be in the state. This is what separates the rule itself from the updates that
// judgeRecoveryRequest makes around it.
TEST(RecoveryGateTest, GateTable) {
    struct Case {
        const char* name;
        RecoveryEpisodeState episode;
        RecoveryReasonFamily family;
        int32_t level;
        bool allow;
        bool rescue;
        const char* gate;
        int64_t wait;
    };
    // The duplicate window is 50 ms: a request 30 ms after the last one waits 20, and one 49 ms
    // after it waits 1.
    RecoveryEpisodeState tick;
    tick.lastRequestMs = kT - 30;
    RecoveryEpisodeState tickActive = openEpisode(100);
    tickActive.lastRequestMs = kT - 49;

    // Waits are the cooldown minus the age of the last fire: level 5 gives 7000 - 5000 = 2000, and
    // at exactly the cooldown the request passes. "blind-duplicate" therefore marks an allowed
    // repeat, not a refusal. A rescue may skip the cooldown once the fire is 2000 ms old, provided
    // evidence is newer than the fire and no rescue was used. At 1500 ms such a request waits only
    // 500, not the full 3500.
    const std::vector<Case> cases = {
        {"duplicate tick 30 ms", tick, RecoveryReasonFamily::PipelineReset, 8, false, false, "duplicate-tick", 20},
        {"duplicate tick applies to every family", tickActive, RecoveryReasonFamily::DisplayTopology, 8, false, false,
         "duplicate-tick", 1},
        {"closed episode", RecoveryEpisodeState{}, RecoveryReasonFamily::FecRecovery, 8, true, false, "ok", 0},
        {"pipeline reset never held", openEpisode(100), RecoveryReasonFamily::PipelineReset, 8, true, false, "ok", 0},
        {"display switch never held", openEpisode(100), RecoveryReasonFamily::DisplayTopology, 2, true, false, "ok", 0},
        {"decoder integrity never held", openEpisode(100), RecoveryReasonFamily::DecoderIntegrity, 2, true, false, "ok",
         0},
        {"level 8 cooldown over", openEpisode(5000, 1), RecoveryReasonFamily::FecRecovery, 8, true, false,
         "blind-duplicate", 0},
        {"level 5 cooldown 7000", openEpisode(5000, 1), RecoveryReasonFamily::FecRecovery, 5, false, false,
         "rescue-cooldown", 2000},
        {"level 2 cooldown 10000 not yet", openEpisode(9999, 1), RecoveryReasonFamily::FecRecovery, 2, false, false,
         "rescue-cooldown", 1},
        {"level 2 cooldown 10000 over", openEpisode(10000, 1), RecoveryReasonFamily::FecRecovery, 2, true, false,
         "blind-duplicate", 0},
        {"level 0 uses 5000", openEpisode(5000, 1), RecoveryReasonFamily::Unknown, 0, true, false, "blind-duplicate", 0},
        {"rescue with no-progress after the fire", openEpisode(3000, 0, 0), RecoveryReasonFamily::FecRecovery, 8, true,
         true, "rescue-idr", 0},
        {"no rescue without no-progress", openEpisode(3000), RecoveryReasonFamily::Unknown, 8, false, false,
         "episode-structural-cooldown", 2000},
        {"no rescue when no-progress predates the fire", openEpisode(3000, 0, 3500), RecoveryReasonFamily::FecRecovery,
         8, false, false, "episode-structural-cooldown", 2000},
        {"pending progress", openEpisode(1500, 0, 0), RecoveryReasonFamily::FecRecovery, 8, false, false,
         "pending-progress", 500},
        {"rescue used", openEpisode(3000, 1, 0), RecoveryReasonFamily::FecRecovery, 8, false, false, "rescue-cooldown",
         2000},
    };
    for (const Case& c : cases) {
        const RecoveryFireVerdict v = shouldAllowRecoveryFire(c.episode, c.family, c.level, kT);
        EXPECT_EQ(v.allow, c.allow) << c.name;
        EXPECT_EQ(v.rescue, c.rescue) << c.name;
        EXPECT_STREQ(v.gate, c.gate) << c.name;
        EXPECT_EQ(v.waitMs, c.wait) << c.name;
    }
}

TEST(RecoveryGateTest, TierLevelsAndCooldowns) {
    // A tier index from 0 to 9 maps to 10 minus the index. Anything outside that range gives level
    // 0, which has its own cooldown rather than the low-tier one.
    EXPECT_EQ(recoveryTierLevel(0), 10);
    EXPECT_EQ(recoveryTierLevel(9), 1);
    EXPECT_EQ(recoveryTierLevel(-1), 0);
    EXPECT_EQ(recoveryTierLevel(10), 0);
    // The pairs sit on the band edges: 7 and up waits 5000 ms, 4 to 6 waits 7000, 1 to 3 waits
    // 10000, and level 0 falls back to 5000.
    const std::vector<std::pair<int32_t, int64_t>> cooldowns = {{10, 5000}, {7, 5000}, {6, 7000}, {4, 7000},
                                                                {3, 10000}, {1, 10000}, {0, 5000}};
    for (const auto& [level, ms] : cooldowns) EXPECT_EQ(recoveryCooldownMs(level), ms) << level;
}

TEST(RecoveryGateTest, RescueThenRescueCooldownThenStructuralCooldown) {
    // Level 8, an open episode whose keyframe fired 3000 ms ago.
    RecoveryEpisodeState e = openEpisode(3000);
    // The request is recorded before it is judged: the evidence is stamped at kT, later than the
    // fire at kT - 3000, and the 3000 ms age exceeds the 2000 ms a rescue needs.
    RecoveryFireVerdict v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 8, kT);
    EXPECT_TRUE(v.allow);
    EXPECT_TRUE(v.rescue) << "the repeated fec request is itself the no-progress evidence";
    EXPECT_STREQ(v.gate, "rescue-idr");
    EXPECT_EQ(e.lastNoProgressMs, kT);
    // A verdict alone does not count as a fire. This call moves the last fire to kT and spends the
    // rescue, and later waits are measured from here.
    noteRecoveryFired(e, v.rescue, kT);
    EXPECT_EQ(e.rescues, 1);
    EXPECT_EQ(e.fires, 2);

    // This request is also fresh evidence, but the rescue is spent, so the full cooldown applies:
    // 5000 - 1000 = 4000.
    v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 8, kT + 1000);
    EXPECT_FALSE(v.allow);
    EXPECT_STREQ(v.gate, "rescue-cooldown");
    EXPECT_EQ(v.waitMs, 4000);
    // Refusals count in suppressed, while requests counts the granted one as well, hence 1 and 2.
    EXPECT_EQ(e.suppressed, 1);
    EXPECT_EQ(e.requests, 2);

    // An unknown-family request is no evidence: without a rescue it waits for the cooldown.
    RecoveryEpisodeState f = openEpisode(3000);
    v = judgeRecoveryRequest(f, RecoveryReasonFamily::Unknown, 8, kT);
    EXPECT_FALSE(v.allow);
    EXPECT_STREQ(v.gate, "episode-structural-cooldown");
    EXPECT_EQ(v.waitMs, 2000);
    EXPECT_EQ(f.lastNoProgressMs, 0);
    EXPECT_EQ(f.family, 6) << "the open episode records the request's family";
}

TEST(RecoveryGateTest, LowTierRefusesUntilTheLongCooldownEnds) {
    RecoveryEpisodeState e = openEpisode(3000);
    RecoveryFireVerdict v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 2, kT);
    // The rescue is open to low tiers too, at 3000 ms here despite the 10000 ms cooldown. The rest
    // of the test needs it to have been granted, so a failure stops here.
    ASSERT_TRUE(v.rescue);
    noteRecoveryFired(e, true, kT);
    // Steps of 1000 ms stay clear of the 50 ms duplicate window, so each refusal comes from the
    // cooldown. The waits shrink from 9000 to 1000, which shows that refused requests do not
    // restart it.
    for (int64_t dt = 1000; dt < 10000; dt += 1000) {
        v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 2, kT + dt);
        EXPECT_FALSE(v.allow) << dt;
        EXPECT_STREQ(v.gate, "rescue-cooldown") << dt;
        EXPECT_EQ(v.waitMs, 10000 - dt) << dt;
    }
    // The cooldown's end admits an ordinary fire. The episode's rescue stays used, so rescue is
    // false.
    v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 2, kT + 10000);
    EXPECT_TRUE(v.allow);
    EXPECT_FALSE(v.rescue);
    EXPECT_STREQ(v.gate, "blind-duplicate");
}

TEST(RecoveryGateTest, PendingProgressAndDuplicateTicksThroughTheBookkeeping) {
    RecoveryEpisodeState e = openEpisode(1500);
    RecoveryFireVerdict v = judgeRecoveryRequest(e, RecoveryReasonFamily::FecRecovery, 8, kT);
    EXPECT_STREQ(v.gate, "pending-progress");
    EXPECT_EQ(v.waitMs, 500);
    // A pipeline reset skips the cooldowns but not the duplicate check, which comes first: 50 - 30
    // = 20 ms left.
    v = judgeRecoveryRequest(e, RecoveryReasonFamily::PipelineReset, 8, kT + 30);
    EXPECT_STREQ(v.gate, "duplicate-tick");
    EXPECT_EQ(v.waitMs, 20);
    EXPECT_EQ(e.lastRequestMs, kT + 30) << "a refused tick still counts as the last request";
    // Both kinds of refusal count: the pending-progress one and the duplicate tick.
    EXPECT_EQ(e.suppressed, 2);
}

TEST(RecoveryGateTest, FreezeEntryGrantsTheRescueToAnUnknownRequest) {
    RecoveryEpisodeState e = openEpisode(2500);
    // An Unknown request brings no evidence of its own, so the freeze must supply it. It lands at
    // kT - 100, after the fire at kT - 2500, and that fire is already past the 2000 ms rescue age.
    noteFreezeEntryNoProgress(e, kT - 100);
    const RecoveryFireVerdict v = judgeRecoveryRequest(e, RecoveryReasonFamily::Unknown, 8, kT);
    EXPECT_TRUE(v.allow);
    EXPECT_STREQ(v.gate, "rescue-idr");

    RecoveryEpisodeState closed;
    noteFreezeEntryNoProgress(closed, kT);
    EXPECT_EQ(closed, RecoveryEpisodeState{}) << "a closed episode takes no evidence";
}

TEST(RecoveryGateTest, OpeningAndClosingEpisodes) {
    RecoveryEpisodeState e;
    // Judging a request on a closed episode opens it at the request's time and takes over its
    // family, before any fire is noted.
    RecoveryFireVerdict v = judgeRecoveryRequest(e, RecoveryReasonFamily::DecoderIntegrity, 8, kT);
    EXPECT_TRUE(v.allow);
    EXPECT_TRUE(e.active);
    EXPECT_EQ(e.startMs, kT);
    EXPECT_EQ(e.family, 4);
    EXPECT_EQ(e.lastNoProgressMs, 0) << "the first fec-family request of a closed episode is not evidence";

    // A fire noted without an earlier request must open the episode as well, or the cooldowns
    // would have no active episode to act on.
    RecoveryEpisodeState fired;
    noteRecoveryFired(fired, false, kT);
    EXPECT_TRUE(fired.active);
    EXPECT_EQ(fired.startMs, kT);
    EXPECT_EQ(fired.fires, 1);

    // Closing returns every compared field to its default, including the family, which goes back
    // to Unknown (6).
    closeRecoveryEpisode(e);
    EXPECT_EQ(e, RecoveryEpisodeState{});
    EXPECT_EQ(e.family, 6);
}

TEST(RecoveryGateTest, FreshRecovery) {
    struct Case {
        const char* name;
        RecoveryEpisodeState e;
        bool fresh;
    };
    RecoveryEpisodeState closedButRecent;
    closedButRecent.lastFireMs = kT - 10;
    // A recovery is fresh within 5000 ms of the fire or 3000 ms of the evidence, both limits
    // exclusive. The evidence rows use a fire 9000 ms old so that the fire limit cannot decide
    // them, and the closed row shows that a recent fire alone is not enough.
    const std::vector<Case> cases = {
        {"fired 4999 ms ago", openEpisode(4999), true},
        {"fired 5000 ms ago", openEpisode(5000), false},
        {"no progress 2999 ms ago", openEpisode(9000, 0, 2999), true},
        {"no progress 3000 ms ago", openEpisode(9000, 0, 3000), false},
        {"closed", closedButRecent, false},
    };
    for (const Case& c : cases) EXPECT_EQ(episodeIsFreshRecovery(c.e, kT), c.fresh) << c.name;
}

// ---- Addressing ----

TEST(RecoveryAddressingTest, PassthroughOffJudgesEveryRequestAsSoftResync) {
    // With passthrough off, the viewer's own reason is replaced before classification. The request
    // is then judged in the fec family, which the cooldowns can hold and whose repeats count as
    // no-progress evidence.
    const std::string off = viewerRequestPolicyReason("decoder-error", false);
    EXPECT_EQ(off, "viewer-soft-resync");
    EXPECT_EQ(classifyRecoveryReason(off), RecoveryReasonFamily::FecRecovery);
    EXPECT_EQ(viewerRequestPolicyReason("decoder-error", true), "decoder-error");
    EXPECT_EQ(viewerRequestPolicyReason("legacy-unset", false), "viewer-soft-resync");
}

TEST(RecoveryAddressingTest, FreezeAddressingTable) {
    struct Case {
        const char* target;
        int32_t displayId;
        bool primary;
        bool secondaries;
        int32_t secondaryIndex;
        int32_t enterIndex;
    };
    // Not 0, so that index 0 is an ordinary secondary and a mix-up between the primary's index and
    // zero shows.
    constexpr int32_t kPrimaryIndex = 2;
    // A named target wins over the id: "primary" with id 5 still enters at index 2. With an empty
    // target the id decides: a negative id or the primary's index means primary, and 1 means
    // secondary 1. An unrecognised name, including "Primary" in the wrong case, addresses neither,
    // though its enter index still follows the id.
    const std::vector<Case> cases = {
        {"primary", 5, true, false, -1, kPrimaryIndex},
        {"secondary", 0, false, true, 0, 0},
        {"secondary", 2, false, true, 2, 2},  // explicit: even the primary's index means secondaries
        {"", -1, true, false, -1, -1},
        {"", 2, true, false, -1, 2},
        {"", 1, false, true, 1, 1},
        {"extra", 1, false, false, -1, 1},
        {"Primary", 2, false, false, -1, 2},
    };
    for (const Case& c : cases) {
        const ViewerFreezeAddress a = addressViewerFreeze(c.target, c.displayId, kPrimaryIndex);
        const std::string label = std::string("'") + c.target + "' " + std::to_string(c.displayId);
        EXPECT_EQ(a.primary, c.primary) << label;
        EXPECT_EQ(a.secondaries, c.secondaries) << label;
        EXPECT_EQ(a.secondaryIndex, c.secondaryIndex) << label;
        EXPECT_EQ(viewerFreezeEnterIndex(c.target, c.displayId, kPrimaryIndex), c.enterIndex) << label;
    }
}

TEST(RecoveryAddressingTest, DisplayRecoveryWindowGrowsInStepsUpToFiveSeconds) {
    int64_t start = 0, until = 0, signal = 0;
    // Starts above zero so that the reset on opening is visible.
    int32_t grants = 4;
    // The return value tells an opening (false) from an extension (true).
    EXPECT_FALSE(openOrExtendDisplayRecoveryWindow(start, until, signal, grants, kT));
    EXPECT_EQ(start, kT);
    EXPECT_EQ(until, kT + 2000);
    EXPECT_EQ(signal, kT);
    EXPECT_EQ(grants, 0);
    // Each signal moves the end to 2000 ms after itself: 1500 + 2000 = 3500. The next, at 3400,
    // would reach 5400 and is capped at 5000.
    EXPECT_TRUE(openOrExtendDisplayRecoveryWindow(start, until, signal, grants, kT + 1500));
    EXPECT_EQ(until, kT + 3500);
    EXPECT_TRUE(openOrExtendDisplayRecoveryWindow(start, until, signal, grants, kT + 3400));
    EXPECT_EQ(until, kT + 5000) << "never beyond 5000 ms after it opened";
    // At the cap the end no longer moves, but the signal time is still recorded.
    EXPECT_TRUE(openOrExtendDisplayRecoveryWindow(start, until, signal, grants, kT + 4900));
    EXPECT_EQ(until, kT + 5000);
    EXPECT_EQ(signal, kT + 4900);
}

// ---- Switches ----

TEST(RecoverySwitchTest, Parsing) {
    // These exact lowercase words mean off whichever way the default points.
    for (const char* v : {"0", "false", "off"}) {
        EXPECT_FALSE(parseRecoveryDefaultOn(v)) << v;
        EXPECT_FALSE(parseRecoveryDefaultOff(v)) << v;
    }
    // Any other non-empty text tried here means on, even "OFF" and "no", so both parsers differ
    // only for unset or empty values.
    for (const char* v : {"1", "OFF", "no", "yes"}) {
        EXPECT_TRUE(parseRecoveryDefaultOn(v)) << v;
        EXPECT_TRUE(parseRecoveryDefaultOff(v)) << v;
    }
    EXPECT_TRUE(parseRecoveryDefaultOn(nullptr));
    EXPECT_TRUE(parseRecoveryDefaultOn(""));
    EXPECT_FALSE(parseRecoveryDefaultOff(nullptr));
    EXPECT_FALSE(parseRecoveryDefaultOff(""));
    // This parser recognises only "0" as off, so "false" leaves the switch on.
    EXPECT_FALSE(parseOffOnlyForZero("0"));
    EXPECT_TRUE(parseOffOnlyForZero("false"));
    EXPECT_TRUE(parseOffOnlyForZero(nullptr));

    // Leading digits are read and the rest is ignored, so "5000ms" gives 5000. The result is held
    // between 3000 and 60000: "100" is raised, and a number too large for 64 bits ends at the
    // maximum instead of wrapping.
    const std::vector<std::pair<const char*, int64_t>> timeouts = {
        {nullptr, 12000}, {"", 12000}, {"abc", 12000}, {"5000", 5000}, {"5000ms", 5000},
        {"100", 3000},    {"999999999999999999999", 60000}, {"60001", 60000},
        // A sign or a space is not a leading digit: the default, not a clamped minimum.
        {"-4", 12000}, {"-5", 12000}, {"+5000", 12000}, {" 5000", 12000}, {"-", 12000}};
    // Streaming a null const char* is undefined behaviour, so the label substitutes text for it.
    for (const auto& [v, ms] : timeouts) EXPECT_EQ(parseViewerProgressTimeoutMs(v), ms) << (v ? v : "(null)");

    const std::map<std::string, std::string> env = {{"QUORVIN_RECOVERY_IDR_SINGLE_FLIGHT", "off"},
                                                    {"QUORVIN_RECOVERY_PROTECT_V2", "0"},
                                                    {"QUORVIN_BOUNDED_REFRESH_ON_NACK_ONLY", "1"},
                                                    {"QUORVIN_RECOVERY_STORM_GUARD", "false"},
                                                    {"QUORVIN_RECOVERY_VIEWER_PROGRESS_TIMEOUT_MS", "4000"}};
    // The lookup is passed in, so the test never touches the process environment. The returned
    // pointers belong to strings in env, which outlives the call, and a missing name gives null,
    // as an unset variable would.
    const RecoverySwitches s = readRecoverySwitches([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_FALSE(s.singleFlight);
    EXPECT_FALSE(s.protectV2);
    // This switch and the next two have no entry in env, so they show the default of on.
    EXPECT_TRUE(s.tailCleanIdr);
    EXPECT_TRUE(s.requireViewerProgress);
    EXPECT_TRUE(s.hardEscalation);
    EXPECT_TRUE(s.boundedRefreshNackOnly);
    EXPECT_TRUE(s.stormGuard) << "the storm guard is off only for exactly 0";
    EXPECT_EQ(s.viewerProgressTimeoutMs, 4000);
    // The parsed switch picks the priority time: 500 ms with protectV2 off, 2500 ms with it on.
    EXPECT_EQ(recoveryIdrPriorityMs(s.protectV2), 500);
    EXPECT_EQ(recoveryIdrPriorityMs(true), 2500);
}

}  // namespace
}  // namespace quorvin
