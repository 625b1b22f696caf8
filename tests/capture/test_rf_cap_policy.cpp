// Rate-factor cap policy, user-interface coalescing and the stable pressure gate, driven by
// scripted ticks on a manual clock the way the capture tick calls them.
#include "capture/rf_cap_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/dynamic_fps_policy.h"
#include "base/clock.h"

namespace rf = quorvin::rf_cap;
using quorvin::platform::ManualClock;

namespace {

using Env = std::map<std::string, std::string>;
// Nanoseconds in one millisecond. Scripts give times in whole milliseconds, while the policy state
// and its limits are kept in nanoseconds, so every conversion goes through this factor.
constexpr int64_t kMs = 1'000'000;

// Builds the switches from a map instead of the process environment, so a test can state its
// settings without touching what other tests read. The default picture quality of 26 gives a
// stable cap of 27 and, with no motion setting, a motion cap of 30; most expected caps below rest
// on that.
rf::RfCapSwitches switchesFrom(const Env& env, int visualCrf = 26) {
    return rf::parseRfCapSwitches(
        [&env](const char* name) -> const char* {
            auto it = env.find(name);
            // A missing name must come back as nullptr and not as "", because the tables tell an
            // unset switch from an empty one. The pointer leads into the map's own string, so it
            // holds while env lives and is not changed.
            return it == env.end() ? nullptr : it->second.c_str();
        },
        visualCrf);
}

const Env kDual = {{"QUORVIN_DUAL_BUDGET_SHARPNESS", "1"}};

// Takes base by value, so the shared kDual constant stays as it is. An entry in more replaces one
// of the same name in the copy, and new names are added.
Env with(Env base, const Env& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

// A target's policy state on a manual clock, with the tick's side of the contract: a changed cap
// above 0 becomes the encoder's cap and stamps the time of the change.
struct Target {
    // Starts the encoder's cap at the stable cap, 27 with default switches. Without this the state
    // would not match an encoder running in stable mode, and the checks that the cap is still 27
    // after a script would mean nothing.
    explicit Target(const rf::RfCapSwitches& s) : sw(s) { state.crfMax = sw.stableCrfMax; }

    // Moves the clock to an absolute time since t0 and returns that time. The advance is the
    // distance from now: after at(100), at(350) advances by 250 ms, and a second at(350) by 0.
    // Scripts therefore list their steps in ascending time; an earlier one would ask for a
    // negative advance.
    int64_t at(int64_t ms) {
        clock.advanceNs(t0 + ms * kMs - clock.steadyNs());
        return clock.steadyNs();
    }
    // Has a side effect: building the input moves the clock to ms. Build inputs in the order the
    // ticks happen, and don't prepare several ahead of their use.
    rf::RfCapInput input(int64_t ms, double dirty, double ema, double deltaEma, bool scroll) {
        return {dirty, ema, deltaEma, at(ms), scroll};
    }
    // Runs the policy on one tick and commits its decision. The stamp matters to later ticks: in
    // the table below a cap changed at 350 ms still blocks the transition exit at 440 ms and lets
    // it through at 450 ms, 100 ms after the change.
    rf::RfCapDecision update(const rf::RfCapInput& in) {
        const auto d = rf::updateRfCap(state, in, sw);
        if (d.changed && d.crfMax > 0) {
            state.crfMax = d.crfMax;
            state.lastCapChangeNs = in.nowNs;
        }
        return d;
    }

    rf::RfCapSwitches sw;
    rf::RfCapState state;
    ManualClock clock;
    // Must stay declared after clock: members are initialized in declaration order, and this one
    // reads the clock.
    const int64_t t0 = clock.steadyNs();
};

// ---------------------------------------------------------------------------------------------
// Caps and switches

struct CapCase {
    int visualCrf;
    const char* stable;  // nullptr: unset
    const char* motion;
    int expectedStable;
    int expectedMotion;
};

// Unset, the stable cap is the picture quality plus one, kept within 27 to 30: 18 gives 27, 27
// gives 28. A set value obeys the same floor and ceiling, so "20" at quality 29 gives 30 and "45"
// gives 30. The motion cap is 30 when unset, and a set value is raised to the stable cap and
// limited to 51. Text that is not a number ends at the floor: "abc" over a stable cap of 29 gives
// 29, not 30.
TEST(RfCapSwitches, StableAndMotionCapsTable) {
    const CapCase cases[] = {
        {26, nullptr, nullptr, 27, 30}, {18, nullptr, nullptr, 27, 30}, {27, nullptr, nullptr, 28, 30},
        {29, nullptr, nullptr, 30, 30}, {26, "", "", 27, 30},           {26, "25", nullptr, 27, 30},
        {26, "26", nullptr, 27, 30},    {26, "28", nullptr, 28, 30},    {26, "45", nullptr, 30, 30},
        {26, "abc", nullptr, 27, 30},   {29, "20", nullptr, 30, 30},    {26, nullptr, "20", 27, 27},
        {26, nullptr, "40", 27, 40},    {26, nullptr, "70", 27, 51},    {26, "29", "abc", 29, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("crf=" + std::to_string(c.visualCrf) + " stable=" + (c.stable ? c.stable : "unset") +
                     " motion=" + (c.motion ? c.motion : "unset"));
        const int stable = rf::computeStableCrfMax(c.visualCrf, c.stable);
        EXPECT_EQ(stable, c.expectedStable);
        // The motion cap is worked out from the stable cap just computed, so a wrong stable value
        // can fail both checks of a row.
        EXPECT_EQ(rf::computeMotionCrfMax(stable, c.motion), c.expectedMotion);
    }
    EXPECT_EQ(switchesFrom({}, 28).stableCrfMax, 29);
    // The floor for motion is the parsed stable cap: 10 is raised to the 29 set beside it, not to
    // the default 27.
    EXPECT_EQ(switchesFrom({{"QUORVIN_RF_CAP_STABLE", "29"}, {"QUORVIN_RF_CAP_MOTION", "10"}}).motionCrfMax, 29);
}

struct RfSwitchCase {
    const char* name;
    Env env;
    // A plain function pointer, so the rows can use lambdas without captures. Returning double
    // lets flags, byte counts, ratios and times share one table.
    double (*read)(const rf::RfCapSwitches&);
    double expected;
};

// Divides as double, so a window that is not a whole number of milliseconds would show in the
// comparison instead of being cut off.
double toMs(int64_t ns) { return static_cast<double>(ns) / kMs; }

// Besides defaults and limits, the rows fix how switches depend on one another. Turning the policy
// off also turns the dual budget off; coalescing and the gate follow the dual budget until they
// are set themselves, and an empty coalescing value counts as unset. The hard limit cannot fall
// below the window: 500 ms with a hard limit of 100 gives 500. A scroll window of "abc" gives the
// lower limit of 100 ms, not the default of 650.
TEST(RfCapSwitches, ParseAndClampTable) {
    const Env dualOff = {{"QUORVIN_DUAL_BUDGET_SHARPNESS", "1"}, {"QUORVIN_RF_CAP_POLICY", "0"}};
    const RfSwitchCase cases[] = {
        {"policy on by default", {}, [](const rf::RfCapSwitches& s) { return double(s.enabled); }, 1},
        {"policy off only for 0", {{"QUORVIN_RF_CAP_POLICY", "0"}}, [](const rf::RfCapSwitches& s) { return double(s.enabled); }, 0},
        {"dual budget off by default", {}, [](const rf::RfCapSwitches& s) { return double(s.dualBudget); }, 0},
        {"dual budget on", kDual, [](const rf::RfCapSwitches& s) { return double(s.dualBudget); }, 1},
        {"dual budget 0", {{"QUORVIN_DUAL_BUDGET_SHARPNESS", "0"}}, [](const rf::RfCapSwitches& s) { return double(s.dualBudget); }, 0},
        {"dual budget needs the policy", dualOff, [](const rf::RfCapSwitches& s) { return double(s.dualBudget); }, 0},
        {"coalescing follows dual budget", kDual, [](const rf::RfCapSwitches& s) { return double(s.stableUiCoalesce); }, 1},
        {"coalescing off without dual budget", {}, [](const rf::RfCapSwitches& s) { return double(s.stableUiCoalesce); }, 0},
        {"coalescing switched on alone", {{"QUORVIN_RF_CAP_UI_COALESCE", "1"}}, [](const rf::RfCapSwitches& s) { return double(s.stableUiCoalesce); }, 1},
        {"coalescing switched off under dual", with(kDual, {{"QUORVIN_RF_CAP_UI_COALESCE", "0"}}), [](const rf::RfCapSwitches& s) { return double(s.stableUiCoalesce); }, 0},
        {"coalescing empty follows dual", with(kDual, {{"QUORVIN_RF_CAP_UI_COALESCE", ""}}), [](const rf::RfCapSwitches& s) { return double(s.stableUiCoalesce); }, 1},
        {"gate follows dual budget", kDual, [](const rf::RfCapSwitches& s) { return double(s.stablePressureGate); }, 1},
        {"gate off without dual budget", {}, [](const rf::RfCapSwitches& s) { return double(s.stablePressureGate); }, 0},
        {"gate switched on alone", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_GATE", "yes"}}, [](const rf::RfCapSwitches& s) { return double(s.stablePressureGate); }, 1},
        {"window 350 ms", {}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceMaxNs); }, 350},
        {"window 140 ms under dual", kDual, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceMaxNs); }, 140},
        {"window clamped high", {{"QUORVIN_RF_CAP_UI_COALESCE_MS", "5000"}}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceMaxNs); }, 1000},
        {"window clamped low", {{"QUORVIN_RF_CAP_UI_COALESCE_MS", "-3"}}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceMaxNs); }, 0},
        {"hard limit is the window", {{"QUORVIN_RF_CAP_UI_COALESCE_MS", "500"}}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceHardMaxNs); }, 500},
        {"hard limit 220 ms under dual", kDual, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceHardMaxNs); }, 220},
        {"hard limit raised to the window", {{"QUORVIN_RF_CAP_UI_COALESCE_MS", "500"}, {"QUORVIN_RF_CAP_UI_COALESCE_HARD_MS", "100"}}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceHardMaxNs); }, 500},
        {"hard limit clamped high", {{"QUORVIN_RF_CAP_UI_COALESCE_HARD_MS", "9000"}}, [](const rf::RfCapSwitches& s) { return toMs(s.stableUiCoalesceHardMaxNs); }, 3000},
        {"settle keyframe off", {}, [](const rf::RfCapSwitches& s) { return double(s.stableUiSettleIdr); }, 0},
        {"settle keyframe on", {{"QUORVIN_RF_CAP_SETTLE_IDR", "1"}}, [](const rf::RfCapSwitches& s) { return double(s.stableUiSettleIdr); }, 1},
        {"snapshot keyframe 0", {{"QUORVIN_RF_CAP_SNAPSHOT_IDR", "0"}}, [](const rf::RfCapSwitches& s) { return double(s.stableUiSnapshotIdr); }, 0},
        {"fast exit on", {}, [](const rf::RfCapSwitches& s) { return double(s.uiSettleFastExit); }, 1},
        {"fast exit off", {{"QUORVIN_RF_CAP_UI_SETTLE_FAST_EXIT", "0"}}, [](const rf::RfCapSwitches& s) { return double(s.uiSettleFastExit); }, 0},
        {"large frame bytes", {}, [](const rf::RfCapSwitches& s) { return double(s.pressureLargeFrameBytes); }, 32000},
        {"large frame bytes low", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", "1"}}, [](const rf::RfCapSwitches& s) { return double(s.pressureLargeFrameBytes); }, 12000},
        {"large frame bytes high", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_BYTES", "999999"}}, [](const rf::RfCapSwitches& s) { return double(s.pressureLargeFrameBytes); }, 160000},
        {"gate dirty", {}, [](const rf::RfCapSwitches& s) { return s.pressureDirtyRaw; }, 0.18},
        {"gate dirty low", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_DIRTY", "0"}}, [](const rf::RfCapSwitches& s) { return s.pressureDirtyRaw; }, 0.03},
        {"queue age low", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_QAGE_MS", "1"}}, [](const rf::RfCapSwitches& s) { return double(s.pressureQueueAgeMs); }, 5},
        {"slow send low", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_SLOW_US", "0"}}, [](const rf::RfCapSwitches& s) { return double(s.pressureSlowEmaUs); }, 3000},
        {"in-flight age high", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_INFLIGHT_MS", "1000"}}, [](const rf::RfCapSwitches& s) { return double(s.pressureInflightAgeMs); }, 500},
        {"gate window", {}, [](const rf::RfCapSwitches& s) { return toMs(s.pressureMaxNs); }, 180},
        {"gate window low", {{"QUORVIN_RF_CAP_STABLE_PRESSURE_MS", "10"}}, [](const rf::RfCapSwitches& s) { return toMs(s.pressureMaxNs); }, 50},
        {"scroll window", {}, [](const rf::RfCapSwitches& s) { return toMs(s.explicitScrollIntentNs); }, 650},
        {"scroll window not a number", {{"QUORVIN_RF_CAP_SCROLL_INTENT_MS", "abc"}}, [](const rf::RfCapSwitches& s) { return toMs(s.explicitScrollIntentNs); }, 100},
        {"scroll window high", {{"QUORVIN_RF_CAP_SCROLL_INTENT_MS", "2500"}}, [](const rf::RfCapSwitches& s) { return toMs(s.explicitScrollIntentNs); }, 2000},
        {"encoder diagnostics", {{"QUORVIN_ENC_DIAG", "on"}}, [](const rf::RfCapSwitches& s) { return double(s.encDiag); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.read(switchesFrom(c.env)), c.expected);
    }
}

// The reader keeps its value for the whole process, and an earlier call may already have fixed it.
// The test therefore assumes no particular value: it reads once, sets the variable to something
// different, and expects the first answer again. Both 300 and 400 lie inside the accepted range,
// so a fresh read would be seen.
TEST(RfCapSwitches, CachedReaderKeepsItsFirstValue) {
    const char* name = "QUORVIN_RF_CAP_SCROLL_INTENT_MS";
    const char* before = std::getenv(name);
    // Copied into a string because setenv may invalidate the pointer getenv returned. The optional
    // keeps "was not set" apart from "was set to an empty text".
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    const int64_t first = rf::explicitScrollIntentNs();
    ::setenv(name, first == 300 * kMs ? "400" : "300", 1);
    // Stays an EXPECT: a failing ASSERT would return here and leave the changed variable behind
    // for later tests.
    EXPECT_EQ(rf::explicitScrollIntentNs(), first);
    if (saved) ::setenv(name, saved->c_str(), 1); else ::unsetenv(name);
}

// ---------------------------------------------------------------------------------------------
// Cap policy

struct CapStep {
    // Steps of one script share a state, so the time of a step matters relative to the ones before
    // it.
    int64_t atMs;  // since the start of the case
    double dirty, ema, deltaEma;
    const char* reason;
    uint8_t mode;
    // A row with a nonzero cap also expects the decision to be marked as changed, and a row with 0
    // expects it not to be.
    int crfMax = 0;  // the decision's cap; 0 = unchanged
    bool scroll = false;
};

struct CapScenario {
    const char* name;
    Env env;
    std::vector<CapStep> steps;
    // May lie ahead of the first steps. It is written into the state before the script starts,
    // which places a cap change at a chosen moment without needing the ticks that would cause one.
    std::optional<int64_t> capChangedAtMs = std::nullopt;  // a change applied before the script
    // Looks at state the decisions don't show. It gets t0 because the state holds absolute times,
    // so a step at 350 ms appears as t0 + 350 ms.
    std::function<void(const rf::RfCapState&, int64_t t0)> check = nullptr;
};

// Inputs: continuous scrolling (dirty above the threshold, EMA trending), a quiet picture, and one
// large user-interface frame without a trend.
CapStep evidence(int64_t at, const char* reason, uint8_t mode, int cap = 0, bool scroll = false) {
    // Satisfies both halves of the evidence rule with default switches. The table shows the edges:
    // dirty 0.1 counts and 0.09 does not, however high the averages; dirty 0.2 with an average of
    // 0.05 and a delta of 0.04 lacks a trend, while a delta of 0.05 is enough by itself.
    return {at, 0.15, 0.09, 0.0, reason, mode, cap, scroll};
}
CapStep quiet(int64_t at, const char* reason, uint8_t mode, int cap = 0) { return {at, 0.0, 0.0, 0.0, reason, mode, cap}; }
// Dirty is far above the evidence threshold, but both averages are 0, so the frame opens a
// transition window without starting a motion proof.
CapStep largeFrame(int64_t at, const char* reason, uint8_t mode) { return {at, 0.5, 0.0, 0.0, reason, mode}; }

// Entry needs enough ticks and enough time together. Ticks at 0, 100, 200 and 349 ms are four but
// too early, so entry comes at 350; ticks at 0 and 400 are late enough but only two, so entry
// comes at 450. With the dual budget, two scrolling ticks 120 ms apart do: 50 and 170. On the way
// out, calm must last 600 ms without a break: a tick of 0.1 at 900 restarts it, so the quiet run
// from 910 exits at 1510.
TEST(RfCapPolicy, ScriptedTicksTable) {
    const uint8_t S = rf::kModeStable;
    const uint8_t M = rf::kModeMotion;
    const CapScenario cases[] = {
        {"sustained motion needs three evidence ticks over 350 ms", {},
         {evidence(0, "motion-proof-start", S), evidence(100, "motion-proof-wait", S),
          evidence(200, "motion-proof-wait", S), evidence(349, "motion-proof-wait", S),
          evidence(350, "sustained-motion-enter", M, 30)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t t0) {
             EXPECT_EQ(s.motionEntries, 1u);
             // The entry time is that of the tick that completed the proof, not of the one that
             // began it.
             EXPECT_EQ(s.motionEnterNs, t0 + 350 * kMs);
             // Zero means no proof is running. Entering motion clears it, so a later entry has to
             // gather fresh evidence.
             EXPECT_EQ(s.proofStartNs, 0);
             EXPECT_EQ(s.crfMax, 30);
         }},
        {"350 ms are not enough with two ticks", {},
         {evidence(0, "motion-proof-start", S), evidence(400, "motion-proof-wait", S),
          evidence(450, "sustained-motion-enter", M, 30)}},
        {"the explicit scroll window names the entry", {},
         {evidence(0, "motion-proof-start", S, 0, true), evidence(200, "motion-proof-wait", S, 0, true),
          evidence(350, "explicit-scroll-enter", M, 30, true)}},
        {"a tick without evidence restarts the proof", {},
         {evidence(0, "motion-proof-start", S), evidence(200, "motion-proof-wait", S), quiet(300, "stable", S),
          evidence(350, "motion-proof-start", S), evidence(500, "motion-proof-wait", S),
          evidence(699, "motion-proof-wait", S), evidence(700, "sustained-motion-enter", M, 30)}},
        {"dirty above the threshold without a trend is no evidence", {},
         {{0, 0.2, 0.05, 0.04, "stable", S}, {50, 0.09, 0.2, 0.2, "stable", S}, {100, 0.1, 0.0, 0.05, "motion-proof-start", S}}},
        {"dual budget counts only scrolling, and proves it in 2 ticks over 120 ms", kDual,
         {{0, 0.07, 0.09, 0.0, "stable", S}, {50, 0.07, 0.09, 0.0, "motion-proof-start", S, 0, true},
          {169, 0.07, 0.09, 0.0, "motion-proof-wait", S, 0, true},
          {170, 0.07, 0.09, 0.0, "explicit-scroll-enter", M, 30, true}}},
        {"a recent cap change blocks motion entry", {},
         {evidence(0, "motion-proof-start", S), evidence(100, "motion-proof-wait", S),
          evidence(350, "motion-proof-wait", S), evidence(399, "motion-proof-wait", S),
          evidence(400, "sustained-motion-enter", M, 30)},
         300},
        {"motion ends after 600 ms of calm and never within 250 ms of entry", {},
         {evidence(0, "motion-proof-start", S), evidence(200, "motion-proof-wait", S),
          evidence(350, "sustained-motion-enter", M, 30), quiet(360, "motion", M), quiet(450, "motion", M),
          quiet(599, "motion", M), quiet(959, "motion", M), quiet(960, "motion-exit", S, 27)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t) {
             EXPECT_EQ(s.motionExits, 1u);
             // An exit after plain calm sets no stable hold. The exits caused by a large change
             // do, as the cases further down show.
             EXPECT_EQ(s.stableHoldUntilNs, 0);
             EXPECT_EQ(s.crfMax, 27);
         }},
        {"high dirty holds motion and restarts the calm period", {},
         {evidence(0, "motion-proof-start", S), evidence(200, "motion-proof-wait", S),
          evidence(350, "sustained-motion-enter", M, 30), quiet(400, "motion", M),
          {700, 0.3, 0.0, 0.0, "motion-hold", M}, quiet(710, "motion", M), {900, 0.1, 0.05, 0.0, "motion", M},
          quiet(910, "motion", M), quiet(1509, "motion", M), quiet(1510, "motion-exit", S, 27)}},
        {"a recent cap change blocks the transition exit", {},
         {evidence(0, "motion-proof-start", S), evidence(200, "motion-proof-wait", S),
          evidence(350, "sustained-motion-enter", M, 30), largeFrame(360, "motion-hold", M),
          quiet(440, "motion", M), quiet(450, "ui-transition-preserve", S, 27),
          evidence(460, "ui-transition-motion-proof-start", S)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t t0) {
             // The transition window outlives the exit, and the trend it leaves is held off.
             EXPECT_TRUE(s.bigDirtySeen);
             // The large frame came at 360 ms and the window is 900 ms, which makes 1260. The exit
             // at 450 ms leaves it running, which is why the evidence at 460 ms is still reported
             // as part of a transition.
             EXPECT_EQ(s.uiTransitionUntilNs, t0 + 1260 * kMs);
             // The hold runs 500 ms from the exit: 450 + 500.
             EXPECT_EQ(s.stableHoldUntilNs, t0 + 950 * kMs);
             EXPECT_EQ(s.motionExits, 1u);
         }},
        {"motion ends at once when a large change has settled", {},
         {largeFrame(0, "stable", S), evidence(700, "ui-transition-motion-proof-start", S),
          evidence(800, "ui-transition-motion-proof-wait", S), evidence(1000, "motion-proof-wait", S),
          evidence(1050, "sustained-motion-enter", M, 30), {1100, 0.0, 0.05, 0.0, "motion", M},
          {1151, 0.0, 0.05, 0.0, "ui-settle-fast-exit", S, 27}},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t t0) {
             // Unlike the preserving exit above, this one takes the large change as settled and
             // forgets it along with its window.
             EXPECT_FALSE(s.bigDirtySeen);
             EXPECT_EQ(s.uiTransitionUntilNs, 0);
             // Exit at 1151 ms plus the 500 ms hold. The proof before it began at 700 ms, inside
             // the window that closed at 900, so its reason changes at 1000 ms while its start
             // stays, and entry comes at 700 + 350.
             EXPECT_EQ(s.stableHoldUntilNs, t0 + 1651 * kMs);
         }},
        {"evidence inside the transition window is real motion", {},
         {largeFrame(0, "stable", S), evidence(100, "ui-transition-motion-proof-start", S),
          evidence(300, "ui-transition-motion-proof-wait", S),
          evidence(450, "scroll-proof-override", M, 30), quiet(460, "motion", M)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t) {
             // Proof begun at 100 ms completes at 450, well before the window would close at 900.
             // Taking the change as motion drops the pending large change and its window together.
             EXPECT_FALSE(s.bigDirtySeen);
             EXPECT_EQ(s.uiTransitionUntilNs, 0);
         }},
        {"a settled large change in stable mode starts the stable hold", {},
         {largeFrame(0, "stable", S), quiet(119, "stable", S), quiet(120, "stable", S)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t t0) {
             // The reason is "stable" on both quiet ticks, so only the state reveals the settling.
             // The hold ends at 620 = 120 + 500, which places it on the tick at 120 ms and not on
             // the one at 119.
             EXPECT_FALSE(s.bigDirtySeen);
             EXPECT_EQ(s.uiTransitionUntilNs, 0);
             EXPECT_EQ(s.stableHoldUntilNs, t0 + 620 * kMs);
         }},
        {"without the fast exit a large change opens no window", {{"QUORVIN_RF_CAP_UI_SETTLE_FAST_EXIT", "0"}},
         {largeFrame(0, "stable", S), evidence(100, "motion-proof-start", S), quiet(300, "stable", S)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t) { EXPECT_TRUE(s.bigDirtySeen); }},
        {"policy off never changes the cap", {{"QUORVIN_RF_CAP_POLICY", "0"}},
         {evidence(0, "disabled", S), evidence(200, "disabled", S, 0, true), evidence(400, "disabled", S),
          evidence(800, "disabled", S)},
         std::nullopt,
         [](const rf::RfCapState& s, int64_t) { EXPECT_EQ(s.crfMax, 27); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state and clock for each scenario, so no proof, window or cap carries over from
        // the row before.
        Target t(switchesFrom(c.env));
        // In the case that uses it the change sits at 300 ms. The proof is complete at 350 ms, but
        // entry waits until 400, when the change is 100 ms old.
        if (c.capChangedAtMs) t.state.lastCapChangeNs = t.t0 + *c.capChangedAtMs * kMs;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const auto d = t.update(t.input(step.atMs, step.dirty, step.ema, step.deltaEma, step.scroll));
            // Reasons are C strings, so the text is compared; EXPECT_EQ would compare addresses.
            EXPECT_STREQ(d.reason, step.reason);
            EXPECT_EQ(d.mode, step.mode);
            EXPECT_EQ(d.crfMax, step.crfMax);
            EXPECT_EQ(d.changed, step.crfMax != 0);
            // The mode in the decision and the mode left in the state must agree, since the next
            // tick starts from the state.
            EXPECT_EQ(t.state.mode, step.mode);
        }
        if (c.check) c.check(t.state, t.t0);
    }
}

// The window is 900 ms by default and 250 ms with the dual budget.
TEST(RfCapPolicy, LargeFrameOpensTransitionWindowWithoutProof) {
    const std::pair<Env, int64_t> cases[] = {{{}, 900}, {kDual, 250}};
    for (const auto& [env, windowMs] : cases) {
        SCOPED_TRACE(windowMs);
        Target t(switchesFrom(env));
        const auto d = t.update(t.input(0, 0.5, 0.0, 0.0, false));
        EXPECT_STREQ(d.reason, "stable");
        EXPECT_TRUE(t.state.bigDirtySeen);
        EXPECT_EQ(t.state.uiTransitionUntilNs, t.t0 + windowMs * kMs);
        EXPECT_EQ(t.state.proofStartNs, 0);
        // A second large frame leaves the window where the first put it.
        t.update(t.input(50, 0.5, 0.0, 0.0, false));
        // The end of the window stays at 900 (or 250) ms although the second frame came at 50. If
        // large frames could push it on, a steady run of them would keep the window open for as
        // long as it lasted.
        EXPECT_EQ(t.state.uiTransitionUntilNs, t.t0 + windowMs * kMs);
        // The time of the last large frame does move, so the two fields are not interchangeable.
        EXPECT_EQ(t.state.bigDirtyLastNs, t.t0 + 50 * kMs);
    }
}

// The scrolling edge case as the tick runs it: dirty 0.15 on every tick, the EMAs computed by the
// demand policy of the same tick, ticks every 50 ms.
TEST(RfCapPolicy, ScrollingAtFifteenPercentEntersMotionAfterProof) {
    for (bool scroll : {false, true}) {
        SCOPED_TRACE(scroll ? "scroll window open" : "no scroll window");
        Target t(switchesFrom({}));
        // Answers nullptr for each name, so the demand policy runs on its defaults whatever the
        // environment holds.
        const auto demandSwitches = quorvin::parseDynamicFpsSwitches([](const char*) -> const char* { return nullptr; });
        quorvin::DirtyFpsDemandState demand;
        std::vector<std::string> reasons;
        for (int tick = 0; tick < 12; ++tick) {
            quorvin::DirtyFpsSource src;
            src.dirty = 0.15;
            src.valid = true;
            // 20 frames per second matches the 50 ms between ticks.
            src.nominalFps = 20;
            src.capFps = 20;
            // Sets the clock for this tick. The input built below asks for the same millisecond
            // and advances by 0, so both policies see one time.
            src.nowNs = t.at(tick * 50);
            // Has to run before the input is built, which reads the averages this call has just
            // updated.
            quorvin::decideDirtyDemandFps(demand, src, demandSwitches);
            reasons.push_back(t.update(t.input(tick * 50, 0.15, demand.ema, demand.deltaEma, scroll)).reason);
        }
        // The EMA passes 0.08 on the third tick; the proof starts there and needs 350 ms.
        const std::vector<std::string> expected = {
            "stable", "stable", "motion-proof-start", "motion-proof-wait", "motion-proof-wait",
            "motion-proof-wait", "motion-proof-wait", "motion-proof-wait", "motion-proof-wait",
            scroll ? "explicit-scroll-enter" : "sustained-motion-enter", "motion-hold", "motion-hold"};
        // The proof starts on tick 2, at 100 ms, and 100 + 350 = 450 ms is tick 9. The scroll flag
        // changes only the name of the entry: without the dual budget it neither shortens the
        // proof nor is needed for it.
        EXPECT_EQ(reasons, expected);
        EXPECT_EQ(t.state.crfMax, 30);
    }
}

// ---------------------------------------------------------------------------------------------
// User-interface coalescing

struct CoalesceStep {
    int64_t atMs;
    double dirty;
    const char* reason;
    bool hold;
    // Frames held in the current run. The tick that releases a run still reports the total without
    // adding itself: held at 0, 20 and 139 ms, the release at 140 says 3. Outside a run it is 0.
    uint32_t count;
    // True on the first held tick of a run, so a run is logged once and not on each tick.
    bool logFirst = false;
    bool requestIdr = false;
    bool scroll = false;
};

struct CoalesceScenario {
    const char* name;
    Env env;
    std::vector<CoalesceStep> steps;
};

// With the dual budget the window is 140 ms and the hard limit 220. At 140 ms a dirty value of
// 0.04 counts as settled and is released, while 0.3 is still moving and is held until 220. After
// the hard limit the run stays expired: 0.3 at 240 ms is not held again, and a quiet tick has to
// come first before a large frame can open a new run. Setting only the window moves both limits
// together, which is why 350 ms is final when coalescing is on alone.
TEST(StableUiCoalesce, ScriptedTicksTable) {
    const Env settleIdr = with(kDual, {{"QUORVIN_RF_CAP_SETTLE_IDR", "1"}});
    const Env snapshotIdr = with(kDual, {{"QUORVIN_RF_CAP_SNAPSHOT_IDR", "1"}});
    const CoalesceScenario cases[] = {
        {"a large change is held for the window and settles with a keyframe", settleIdr,
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {20, 0.4, "stable-ui-coalesce", true, 2},
          {139, 0.04, "stable-ui-coalesce", true, 3}, {140, 0.04, "stable-ui-settle-idr", false, 3, false, true},
          {160, 0.04, "not-large-ui", false, 0}}},
        {"without the settle keyframe the settled frame is simply released", kDual,
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {140, 0.05, "stable-ui-settled-release", false, 1}}},
        {"a change still moving waits for the hard limit, then sends a snapshot", snapshotIdr,
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {100, 0.3, "stable-ui-coalesce", true, 2},
          {140, 0.3, "stable-ui-wait-settle", true, 3}, {219, 0.3, "stable-ui-wait-settle", true, 4},
          {220, 0.3, "stable-ui-snapshot-idr", false, 4, false, true}, {240, 0.3, "deadline-expired", false, 0},
          // A quiet picture settles the change, which ends the expired run.
          {260, 0.01, "settled", false, 0}, {280, 0.5, "stable-ui-coalesce", true, 1, true}}},
        {"without the snapshot keyframe the hard limit only releases", kDual,
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {219, 0.3, "stable-ui-wait-settle", true, 2},
          {220, 0.3, "deadline-expired", false, 2}}},
        {"coalescing alone uses the 350 ms window as its hard limit", {{"QUORVIN_RF_CAP_UI_COALESCE", "1"}},
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {349, 0.3, "stable-ui-coalesce", true, 2},
          {350, 0.3, "deadline-expired", false, 2}}},
        {"dual budget off holds nothing", {},
         {{0, 0.5, "disabled", false, 0}, {20, 0.5, "disabled", false, 0}}},
        {"a window of 0 holds nothing", with(kDual, {{"QUORVIN_RF_CAP_UI_COALESCE_MS", "0"}}),
         {{0, 0.5, "disabled", false, 0}}},
        {"the scroll window ends the run", kDual,
         {{0, 0.5, "stable-ui-coalesce", true, 1, true}, {20, 0.5, "explicit-scroll", false, 0, false, false, true},
          {40, 0.5, "stable-ui-coalesce", true, 1, true}}},
        {"small changes are not coalesced", kDual,
         {{0, 0.1, "not-large-ui", false, 0}, {16, 0.01, "settled", false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t(switchesFrom(c.env));
        for (const auto& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            // Both averages are 0, so no motion proof can start and the mode stays stable through
            // the script.
            const auto in = t.input(step.atMs, step.dirty, 0.0, 0.0, step.scroll);
            // One input serves both calls, with the cap policy first. Coalescing then works on the
            // state that policy has just left, and swapping the two would let it decide on the
            // previous tick's state.
            t.update(in);
            const auto d = rf::decideStableUiCoalesce(t.state, in, t.sw);
            EXPECT_STREQ(d.reason, step.reason);
            EXPECT_EQ(d.hold, step.hold);
            EXPECT_EQ(d.count, step.count);
            EXPECT_EQ(d.logFirst, step.logFirst);
            EXPECT_EQ(d.requestIdr, step.requestIdr);
        }
    }
}

// The first tick opens a run at 0 ms; its decision is ignored. The second comes at 150 ms, past
// the 140 ms window, with a dirty value low enough to count as settled.
TEST(StableUiCoalesce, SettleClearsTheLargeChangeAndReportsAge) {
    Target t(switchesFrom(kDual));
    auto in = t.input(0, 0.5, 0.0, 0.0, false);
    t.update(in);
    rf::decideStableUiCoalesce(t.state, in, t.sw);
    in = t.input(150, 0.03, 0.0, 0.0, false);
    t.update(in);
    const auto d = rf::decideStableUiCoalesce(t.state, in, t.sw);
    EXPECT_STREQ(d.reason, "stable-ui-settled-release");
    // The age is counted from the start of the run, in milliseconds and not in the state's
    // nanoseconds.
    EXPECT_EQ(d.ageMs, 150u);
    EXPECT_FALSE(t.state.bigDirtySeen);
    EXPECT_EQ(t.state.uiTransitionUntilNs, 0);
    EXPECT_EQ(t.state.coalesceStartNs, 0);
    // The settling tick at 150 ms plus the 500 ms stable hold.
    EXPECT_EQ(t.state.stableHoldUntilNs, t.t0 + 650 * kMs);

    // In motion nothing is coalesced.
    t.state.mode = rf::kModeMotion;
    // Puts a running start time back. The release above left it at 0, so without this line the
    // last check would pass even if motion mode cleared nothing.
    t.state.coalesceStartNs = in.nowNs;
    EXPECT_STREQ(rf::decideStableUiCoalesce(t.state, in, t.sw).reason, "not-stable");
    EXPECT_EQ(t.state.coalesceStartNs, 0);
}

// ---------------------------------------------------------------------------------------------
// Stable pressure gate

struct GateCase {
    const char* name;
    double dirty;
    // Ages are in milliseconds but the average send time is in microseconds, so 15000 here is 15
    // ms.
    unsigned queueDepth, queueAgeMs, slowEmaUs;
    bool inFlight;
    unsigned inFlightAgeMs, inFlightBytes, lastFrameBytes;
    const char* reason;
    bool hold;
    bool scroll = false;
    uint8_t mode = rf::kModeStable;
};

// Neighbouring rows sit on both sides of a limit: queue age 29 and 30 ms, send time 14999 and
// 15000 µs, in-flight age 79 and 80 ms, frame size 31999 and 32000 bytes. Dirty 0.18 is large by
// itself; 0.07 is large only beside a large frame, sent last or in flight; 0.05 is not large even
// beside one. Mode and scroll outrank them: both last rows have a large change under heavy
// pressure and still hold nothing.
TEST(StablePressureGate, ReasonPrecedenceTable) {
    const GateCase cases[] = {
        {"clean comes first", 0.01, 0, 0, 0, false, 0, 0, 0, "clean", false},
        {"a queued frame is not clean, small content is not large", 0.01, 1, 0, 0, false, 0, 0, 0, "not-large", false},
        {"an old queue is not clean", 0.01, 0, 30, 0, false, 0, 0, 0, "not-large", false},
        {"a moderate change with small frames is not large", 0.1, 1, 0, 0, false, 0, 31999, 31999, "not-large", false},
        {"a moderate change after a large frame is large", 0.07, 1, 0, 0, false, 0, 0, 32000, "recent-large-pressure", true},
        {"a moderate change behind a large frame in flight is large", 0.07, 1, 0, 0, true, 0, 32000, 0, "recent-large-pressure", true},
        {"below the moderate level nothing is large", 0.05, 1, 0, 0, false, 0, 99999, 99999, "not-large", false},
        {"a large change without pressure", 0.2, 0, 29, 14999, true, 79, 0, 0, "no-pressure", false},
        {"in-flight age counts only with a frame in flight", 0.2, 0, 0, 0, false, 500, 0, 0, "no-pressure", false},
        {"a queued frame is pressure", 0.18, 1, 0, 0, false, 0, 0, 0, "dirty-pressure", true},
        {"an old queue is pressure", 0.2, 0, 30, 0, false, 0, 0, 0, "dirty-pressure", true},
        {"slow sending is pressure", 0.2, 0, 0, 15000, false, 0, 0, 0, "dirty-pressure", true},
        {"a frame long in flight is pressure", 0.2, 0, 0, 0, true, 80, 0, 0, "dirty-pressure", true},
        {"the scroll window opens the gate", 0.5, 1, 100, 20000, false, 0, 0, 0, "explicit-scroll", false, true},
        {"motion mode opens the gate", 0.5, 1, 100, 20000, false, 0, 0, 0, "disabled", false, false, rf::kModeMotion},
    };
    const auto sw = switchesFrom(kDual);
    ManualClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state per row. A run left over from the row before would alter the first-hold
        // flag, and no time passes between rows to end it.
        rf::RfCapState state;
        state.mode = c.mode;
        const rf::RfCapInput in{c.dirty, 0.0, 0.0, clock.steadyNs(), c.scroll};
        const auto d = rf::decideStablePressureGate(state, in, c.queueDepth, c.queueAgeMs, c.slowEmaUs, c.inFlight,
                                                    c.inFlightAgeMs, c.inFlightBytes, c.lastFrameBytes, sw);
        EXPECT_STREQ(d.reason, c.reason);
        EXPECT_EQ(d.hold, c.hold);
        // With a fresh state a held row is the first tick of its run, so the two flags are equal
        // here. The run test at the end shows them apart.
        EXPECT_EQ(d.logFirst, c.hold);
    }
}

// Covers the gate's own switch against the two above it: set to 1 it works without the dual
// budget, set to 0 it wins over the dual budget, and with the policy off it stays off even when
// set to 1.
TEST(StablePressureGate, SwitchedOffWithoutDualBudgetUnlessExplicit) {
    const std::pair<Env, const char*> cases[] = {
        {{}, "disabled"},
        {{{"QUORVIN_RF_CAP_STABLE_PRESSURE_GATE", "1"}}, "dirty-pressure"},
        {with(kDual, {{"QUORVIN_RF_CAP_STABLE_PRESSURE_GATE", "0"}}), "disabled"},
        {{{"QUORVIN_RF_CAP_POLICY", "0"}, {"QUORVIN_RF_CAP_STABLE_PRESSURE_GATE", "1"}}, "disabled"},
    };
    for (const auto& [env, reason] : cases) {
        SCOPED_TRACE(reason);
        rf::RfCapState state;
        const rf::RfCapInput in{0.5, 0.0, 0.0, 1, false};
        // Every kind of pressure is far past its limit: depth 2, age 50 ms, send time 20000 µs,
        // 100 ms in flight. "disabled" can therefore come only from the switches.
        EXPECT_STREQ(rf::decideStablePressureGate(state, in, 2, 50, 20000, true, 100, 0, 0, switchesFrom(env)).reason,
                     reason);
    }
}

// The gate window is 180 ms: held at 179, released at 180. The releasing tick still reports the
// run's 3 held frames and its age; the one at 200 ms reports 0 for both, though the pressure goes
// on. The clean tick at 220 ms ends the expired state, so at 240 a new run starts with count 1 and
// age 0.
TEST(StablePressureGate, RunLastsTheGateWindowThenStaysExpiredUntilReset) {
    struct Step {
        int64_t atMs;
        unsigned queueDepth;
        double dirty;
        const char* reason;
        bool hold, logFirst;
        uint32_t count;
        uint64_t ageMs;
    };
    const Step steps[] = {
        {0, 1, 0.3, "dirty-pressure", true, true, 1, 0},
        {100, 1, 0.3, "dirty-pressure", true, false, 2, 100},
        {179, 2, 0.3, "dirty-pressure", true, false, 3, 179},
        {180, 1, 0.3, "deadline-expired", false, false, 3, 180},
        {200, 1, 0.3, "deadline-expired", false, false, 0, 0},
        {220, 0, 0.01, "clean", false, false, 0, 0},
        {240, 1, 0.3, "dirty-pressure", true, true, 1, 0},
    };
    // One target for the whole script, since the run and its expiry live in the state that passes
    // from step to step.
    Target t(switchesFrom(kDual));
    for (const auto& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.atMs) + " ms");
        const auto in = t.input(s.atMs, s.dirty, 0.0, 0.0, false);
        // The cap policy is not run here, so what the state remembers between steps comes from the
        // gate alone. Queue depth is the one source of pressure; ages, sizes and send time stay at
        // 0.
        const auto d = rf::decideStablePressureGate(t.state, in, s.queueDepth, 0, 0, false, 0, 0, 0, t.sw);
        EXPECT_STREQ(d.reason, s.reason);
        EXPECT_EQ(d.hold, s.hold);
        EXPECT_EQ(d.logFirst, s.logFirst);
        EXPECT_EQ(d.count, s.count);
        EXPECT_EQ(d.ageMs, s.ageMs);
    }
}

}  // namespace
