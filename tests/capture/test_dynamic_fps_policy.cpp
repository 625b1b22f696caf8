// Switch parsing, dirty-area demand and content admission, driven tick by tick on a manual clock.
#include "capture/dynamic_fps_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

using quorvin::ContentFpsReason;
using quorvin::DynamicFpsSwitches;
using quorvin::platform::ManualClock;

namespace {

using Env = std::map<std::string, std::string>;

// The lookup holds a reference to the map and hands out pointers into its strings, so the map must
// outlive the lookup and stay unmodified while a returned pointer is in use. An absent name gives
// nullptr, which keeps "not set" apart from "set to something".
quorvin::switches::EnvLookup lookupIn(const Env& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// A temporary map passed here lives until the full expression ends, which covers the parse. The
// lookup itself must not be kept beyond this call.
DynamicFpsSwitches switchesFrom(const Env& env) { return quorvin::parseDynamicFpsSwitches(lookupIn(env)); }

// ---------------------------------------------------------------------------------------------
// The policy's switches

TEST(DynamicFpsSwitches, DefaultsWithEmptyEnvironment) {
    // These defaults are the base for the later tables: cases with an empty environment count on
    // idle 3, floor 3, ceiling 60, interactive 30, a 500 ms hold and a threshold of 32 pixels.
    const auto s = switchesFrom({});
    EXPECT_TRUE(s.policyEnabled);
    EXPECT_TRUE(s.dirtyControllerEnabled);
    EXPECT_FALSE(s.safeBaseline);
    EXPECT_FALSE(s.debug1s);
    EXPECT_EQ(s.idleFps, 3u);
    EXPECT_DOUBLE_EQ(s.noiseFloor, 0.003);
    EXPECT_DOUBLE_EQ(s.fullMotion, 0.18);
    EXPECT_DOUBLE_EQ(s.emaAlpha, 0.25);
    EXPECT_DOUBLE_EQ(s.demandAlpha, 0.3);
    EXPECT_EQ(s.idleHoldNs, 500'000'000);
    EXPECT_EQ(s.contentChangedPixels, 32u);
    EXPECT_EQ(s.minFps, 3u);
    EXPECT_EQ(s.maxFps, 60u);
    EXPECT_EQ(s.interactiveFps, 30u);
}

struct SwitchCase {
    const char* name;
    const char* value;
    // A plain function pointer, so the lambdas in the table must capture nothing. Reading every
    // field as a double lets one table cover flags, counts and ratios.
    double (*read)(const DynamicFpsSwitches&);
    double expected;
};

TEST(DynamicFpsSwitches, EachSwitchParsesAndClampsTable) {
    // On/off switches differ in what they accept: "false" leaves the policy on and "true" does not
    // turn the safe baseline on, while "yes" does turn the debug switch on. Numbers are held to a
    // range, so 45 idle fps becomes 30. Unreadable text ends at the low end of the range and not
    // at the default: "abc" gives an interactive rate of 1, not 30.
    const SwitchCase cases[] = {
        {"QUORVIN_DYNAMIC_FPS_POLICY", "0", [](const DynamicFpsSwitches& s) { return double(s.policyEnabled); }, 0},
        {"QUORVIN_DYNAMIC_FPS_POLICY", "false", [](const DynamicFpsSwitches& s) { return double(s.policyEnabled); }, 1},
        {"QUORVIN_DYNAMIC_DIRTY_CONTROLLER", "0", [](const DynamicFpsSwitches& s) { return double(s.dirtyControllerEnabled); }, 0},
        {"QUORVIN_SAFE_BASELINE", "1", [](const DynamicFpsSwitches& s) { return double(s.safeBaseline); }, 1},
        {"QUORVIN_SAFE_BASELINE", "true", [](const DynamicFpsSwitches& s) { return double(s.safeBaseline); }, 0},
        {"QUORVIN_DYNAMIC_FPS_DEBUG_1S", "yes", [](const DynamicFpsSwitches& s) { return double(s.debug1s); }, 1},
        {"QUORVIN_DYNAMIC_FPS_DEBUG_1S", "0", [](const DynamicFpsSwitches& s) { return double(s.debug1s); }, 0},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "0", [](const DynamicFpsSwitches& s) { return double(s.idleFps); }, 0},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "45", [](const DynamicFpsSwitches& s) { return double(s.idleFps); }, 30},
        {"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "", [](const DynamicFpsSwitches& s) { return double(s.idleFps); }, 3},
        {"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", "0.9", [](const DynamicFpsSwitches& s) { return s.noiseFloor; }, 0.5},
        {"QUORVIN_DYNAMIC_DIRTY_NOISE_FLOOR", "junk", [](const DynamicFpsSwitches& s) { return s.noiseFloor; }, 0.0},
        {"QUORVIN_DYNAMIC_DIRTY_FULL_MOTION", "0", [](const DynamicFpsSwitches& s) { return s.fullMotion; }, 0.01},
        {"QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA", "nan", [](const DynamicFpsSwitches& s) { return s.emaAlpha; }, 0.01},
        {"QUORVIN_DYNAMIC_DIRTY_DEMAND_ALPHA", "2", [](const DynamicFpsSwitches& s) { return s.demandAlpha; }, 1.0},
        {"QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS", "9000", [](const DynamicFpsSwitches& s) { return double(s.idleHoldNs); }, 5e9},
        {"QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS", "0", [](const DynamicFpsSwitches& s) { return double(s.idleHoldNs); }, 0},
        {"QUORVIN_DYNAMIC_DIRTY_CONTENT_CHANGED_PIXELS", "2000000", [](const DynamicFpsSwitches& s) { return double(s.contentChangedPixels); }, 1048576},
        {"QUORVIN_DYNAMIC_DIRTY_MIN_FPS", "0", [](const DynamicFpsSwitches& s) { return double(s.minFps); }, 1},
        {"QUORVIN_DYNAMIC_DIRTY_MAX_FPS", "2", [](const DynamicFpsSwitches& s) { return double(s.maxFps); }, 5},
        {"QUORVIN_DYNAMIC_DIRTY_MAX_FPS", "500", [](const DynamicFpsSwitches& s) { return double(s.maxFps); }, 240},
        {"QUORVIN_DYNAMIC_DIRTY_INTERACTIVE_FPS", "abc", [](const DynamicFpsSwitches& s) { return double(s.interactiveFps); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
        EXPECT_DOUBLE_EQ(c.read(switchesFrom({{c.name, c.value}})), c.expected);
    }
}

// The readers keep what they read first, whatever the environment says later.
TEST(DynamicFpsSwitches, CachedReaderKeepsItsFirstValue) {
    const char* name = "QUORVIN_DYNAMIC_FPS_IDLE_FPS";
    const char* before = std::getenv(name);
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has changed the variable.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // Another test in the same process may have filled the cache already, so no fixed value is
    // expected here. The variable is then set to something that differs from this result, 8 if it
    // was 7 and otherwise 7, so a reader that looked again would be caught.
    const uint32_t first = quorvin::dynamicIdleFps();
    ::setenv(name, first == 7 ? "8" : "7", 1);
    EXPECT_EQ(quorvin::dynamicIdleFps(), first);
    // The environment belongs to the whole process, so it is put back for later tests; a variable
    // that was absent is removed again, not left empty.
    if (saved) ::setenv(name, saved->c_str(), 1); else ::unsetenv(name);
}

// ---------------------------------------------------------------------------------------------
// Dirty-area demand

struct DemandStep {
    int64_t afterMs;  // clock advance before this tick
    double dirty;
    uint32_t expectedFps;
    bool contentChanged = false;
    bool inputBurst = false;
    // When false, the dirty value of the step must have no effect: 0.9 from an invalid source
    // still demands 3 fps.
    bool valid = true;
};

struct DemandCase {
    const char* name;
    Env env;
    uint32_t nominalFps;
    uint32_t capFps;
    std::vector<DemandStep> steps;
};

TEST(DirtyDemand, ScriptedTicksTable) {
    // 2,073,600 pixels. The ratio 0.00001 is then about 21 pixels, under the threshold of 32, so
    // that step stays at the floor even though its content changed.
    const uint32_t kFullHd = 1920 * 1080;
    // With an EMA weight of 1 the averages follow the input at once, which isolates the hold.
    const Env instant = {{"QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA", "1"}};
    // In the hold case the drop from 0.5 to 0.0 on the second tick restarts the hold. The next
    // ticks come 16 ms and 499 ms after it and keep 60 fps; at exactly 500 ms the hold is over and
    // the demand is 3. With a hold of 0 the drop still earns its own tick at 60, and the tick
    // after it falls to the floor.
    const DemandCase cases[] = {
        {"still picture demands the floor rate", {}, 60, 60,
         {{16, 0.0, 3}, {16, 0.0, 3}, {1000, 0.0, 3}}},
        {"unknown new content at start counts as active", {}, 60, 60,
         {{16, 0.12, 60}, {16, 0.12, 60}}},
        {"active rate is the base rate", {}, 60, 30, {{16, 0.12, 30}}},
        {"active rate stops at the ceiling", {}, 120, 120, {{8, 0.5, 60}}},
        {"invalid source counts as no change", {}, 60, 60, {{16, 0.9, 3, false, false, false}}},
        {"activity is held for the idle hold, then drops to the floor", instant, 60, 60,
         {{16, 0.5, 60}, {16, 0.0, 60} /* the delta itself is activity */, {16, 0.0, 60},
          {483, 0.0, 60} /* 499 ms after the last activity */, {1, 0.0, 3}}},
        {"no idle hold when switched to 0", {{"QUORVIN_DYNAMIC_DIRTY_EMA_ALPHA", "1"}, {"QUORVIN_DYNAMIC_DIRTY_IDLE_HOLD_MS", "0"}}, 60, 60,
         {{16, 0.5, 60}, {16, 0.0, 60}, {16, 0.0, 3}}},
        // 0.0001 of a full-HD picture is about 207 pixels: below the noise floor, above 32 pixels.
        {"small change outside an input burst demands the interactive rate", {}, 60, 60,
         {{16, 0.0001, 30, true}}},
        {"small change inside an input burst demands the full rate", {}, 60, 60,
         {{16, 0.0001, 60, true, true}}},
        {"small change is capped by the cadence", {}, 60, 20, {{16, 0.0001, 20, true}}},
        {"tiny change below the pixel threshold stays at the floor", {}, 60, 60,
         {{16, 0.00001, 3, true}}},
        {"the floor rate is not capped", {{"QUORVIN_DYNAMIC_DIRTY_MIN_FPS", "10"}}, 60, 5, {{16, 0.0, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sw = switchesFrom(c.env);
        ManualClock clock;
        // One state runs through all steps of a case, since the averages and the time of the last
        // activity carry over from tick to tick. Each case starts with a new one.
        quorvin::DirtyFpsDemandState state;
        int i = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("tick " + std::to_string(i++));
            // The clock moves before the source is built, so afterMs is the gap between this
            // tick's timestamp and the previous one.
            clock.advanceMs(step.afterMs);
            quorvin::DirtyFpsSource src;
            src.dirty = step.dirty;
            src.valid = step.valid;
            src.inputBurst = step.inputBurst;
            src.contentChanged = step.contentChanged;
            src.nominalFps = c.nominalFps;
            src.capFps = c.capFps;
            src.nowNs = clock.steadyNs();
            src.pixels = kFullHd;
            // Each call folds the sample into the averages in the state, so it must run once per
            // tick; the checks below read the state it leaves behind.
            EXPECT_EQ(quorvin::decideDirtyDemandFps(state, src, sw), step.expectedFps);
            EXPECT_EQ(state.lastDemandFps, step.expectedFps);
            EXPECT_EQ(state.lastDemandFpsCopy, step.expectedFps);
            EXPECT_EQ(state.lastSampleNs, src.nowNs);
        }
    }
}

TEST(DirtyDemand, SmoothingAndLastInputFields) {
    const auto sw = switchesFrom({});
    ManualClock clock;
    quorvin::DirtyFpsDemandState state;
    quorvin::DirtyFpsSource src;
    src.valid = true;
    src.nominalFps = 60;
    src.capFps = 60;

    src.dirty = 0.12;
    src.nowNs = clock.steadyNs();
    quorvin::decideDirtyDemandFps(state, src, sw);
    EXPECT_DOUBLE_EQ(state.ema, 0.03);       // 0.25 x 0.12
    EXPECT_DOUBLE_EQ(state.deltaEma, 0.03);  // the jump from 0 is the first delta
    // One step from 0 with the default weight of 0.3 towards a full demand of 1. The table above
    // shows that the returned rate does not wait for this average: the same 0.12 gives 60 fps on
    // the first tick.
    EXPECT_DOUBLE_EQ(state.demandEma, 0.3);
    EXPECT_EQ(state.lastActiveNs, src.nowNs);
    EXPECT_GT(state.activityScore, 0.0);

    clock.advanceMs(16);
    src.dirty = 3.0;  // out of range: counts as the whole picture
    src.nowNs = clock.steadyNs();
    quorvin::decideDirtyDemandFps(state, src, sw);
    EXPECT_DOUBLE_EQ(state.lastDirtyInput, 1.0);
    EXPECT_DOUBLE_EQ(state.prevDirty, 1.0);
    // The clamped input of 1.0 enters the average, not the raw 3.0: 0.0225 + 0.25 = 0.2725.
    EXPECT_DOUBLE_EQ(state.ema, 0.75 * 0.03 + 0.25);
    EXPECT_TRUE(state.lastValid);
    EXPECT_EQ(state.idleTicks, 0u);

    // A still picture from a fresh state counts idle ticks.
    quorvin::DirtyFpsDemandState idle;
    src.dirty = 0.0;
    for (int i = 0; i < 4; ++i) {
        clock.advanceMs(16);
        src.nowNs = clock.steadyNs();
        quorvin::decideDirtyDemandFps(idle, src, sw);
    }
    EXPECT_EQ(idle.idleTicks, 4u);
    // Zero here means no activity has been seen yet; four still ticks must not set it, or a
    // picture that never moved would start an idle hold.
    EXPECT_EQ(idle.lastActiveNs, 0);
}

// ---------------------------------------------------------------------------------------------
// Content admission

struct ContentStep {
    int64_t afterNs;  // clock advance before this tick
    // Moves the sequence by one before the decision. A step without it can still have a picture
    // waiting if an earlier one was skipped.
    bool newContent;  // the capture's content sequence moved
    bool admit;
    ContentFpsReason reason;
    bool forceIdr = false;
};

struct ContentCase {
    const char* name;
    Env env;
    uint32_t nominalFps;
    unsigned int capFps;
    std::vector<ContentStep> steps;
    // Totals over all steps of the case, checked once after the last one.
    uint64_t capSkips, duplicateSkips, fullRatePasses;
};

constexpr int64_t kMs = 1'000'000;

// What the tick does after an encode the decision admitted.
void recordEncode(quorvin::ContentFpsTargetState& state, const quorvin::ContentFpsSourceState& src,
                  ContentFpsReason reason) {
    // Both the cap and the keepalive interval are measured from this time, so it has to be set
    // after every admitted encode, keyframes included. The decision only reads it; without this
    // step the spacing checks in the tables would not hold.
    state.lastEncodeNs = src.nowNs;
    // Sequence 0 carries no content identity, so it leaves the last sent picture as it was.
    if (src.contentSeq != 0) state.lastEncodedSeq = src.contentSeq;
    if (reason == ContentFpsReason::Keyframe) state.keyframeBypasses += 1;
    if (reason == ContentFpsReason::Content) state.contentEncodes += 1;
    if (reason == ContentFpsReason::IdleKeepalive) {
        state.lastKeepaliveNs = src.nowNs;
        state.idleKeepalives += 1;
    }
}

TEST(ContentDynamicFps, ScriptedTicksTable) {
    using R = ContentFpsReason;
    const int64_t keepalive = 1'000'000'000 / 3;   // 333,333,333 ns
    const int64_t at30 = 1'000'000'000 / 30;       // 33,333,333 ns
    // A twentieth of the interval, 1,666,666 ns in integer arithmetic. At 30 fps a new frame is
    // therefore admitted from 31,666,667 ns after the last encode, and one nanosecond earlier it
    // is a cap skip.
    const int64_t slack30 = at30 / 20;             // 1/600 s
    // The slack is a twentieth of the interval but at least 1 ms. At 50 fps both are 1 ms, so
    // admission starts at 19 ms; at 55 fps a twentieth would be 909,090 ns, so the 1 ms applies
    // and admission starts at 17,181,818 ns. Full-rate passes count new frames admitted with no
    // cap below the nominal rate, which is why the capped cases expect 0 of them.
    const ContentCase cases[] = {
        {"still picture is re-encoded only as a keepalive every 333 ms", {}, 60, 3,
         {{0, false, true, R::IdleKeepalive},
          {keepalive - 1, false, false, R::DuplicateSkip},
          {1, false, true, R::IdleKeepalive},
          {16 * kMs, false, false, R::DuplicateSkip}},
         0, 2, 0},
        {"keepalive counts from the last content encode", {}, 60, 60,
         {{0, true, true, R::Content},
          {300 * kMs, false, false, R::DuplicateSkip},
          {keepalive - 300 * kMs, false, true, R::IdleKeepalive}},
         0, 1, 1},
        {"idle fps 0 stops keepalives", {{"QUORVIN_DYNAMIC_FPS_IDLE_FPS", "0"}}, 60, 60,
         {{0, false, false, R::DuplicateSkip}, {5000 * kMs, false, false, R::DuplicateSkip}},
         0, 2, 0},
        {"no cap in force passes every new frame", {}, 60, 60,
         {{0, true, true, R::Content}, {1 * kMs, true, true, R::Content}},
         0, 0, 2},
        {"cadence 0 means the nominal rate", {}, 60, 0, {{0, true, true, R::Content}}, 0, 0, 1},
        {"nominal 0 means 60", {}, 0, 60, {{0, true, true, R::Content}}, 0, 0, 1},
        {"cadence 30 at 60 admits 1/30 s minus 1/600 s after the last encode", {}, 60, 30,
         {{0, true, true, R::Content},
          {at30 - slack30 - 1, true, false, R::CapSkip},
          {1, true, true, R::Content},
          {16 * kMs, true, false, R::CapSkip}},
         2, 0, 0},
        {"cadence 50 has a slack of 1 ms", {}, 60, 50,
         {{0, true, true, R::Content},
          {19 * kMs - 1, true, false, R::CapSkip},
          {1, true, true, R::Content}},
         1, 0, 0},
        {"above 50 the slack stays 1 ms", {}, 60, 55,
         {{0, true, true, R::Content},
          {1'000'000'000 / 55 - 1 * kMs - 1, true, false, R::CapSkip},
          {1, true, true, R::Content}},
         1, 0, 0},
        {"a keyframe passes the cap and is not content", {}, 60, 30,
         {{0, true, true, R::Content},
          {1 * kMs, true, true, R::Keyframe, true},
          {1 * kMs, false, true, R::Keyframe, true}},
         0, 0, 0},
        {"policy off admits everything", {{"QUORVIN_DYNAMIC_FPS_POLICY", "0"}}, 60, 30,
         {{0, false, true, R::Disabled}, {1, true, true, R::Disabled}},
         0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sw = switchesFrom(c.env);
        ManualClock clock;
        quorvin::ContentFpsTargetState state;
        // Starts at 1 because recordEncode ignores sequence 0.
        uint64_t seq = 1;
        state.lastEncodedSeq = seq;  // the picture on screen at the start was already sent
        int i = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE("tick " + std::to_string(i++));
            clock.advanceNs(step.afterNs);
            if (step.newContent) ++seq;
            quorvin::ContentFpsSourceState src;
            src.contentSeq = seq;
            src.nowNs = clock.steadyNs();
            // Compares with the last encoded sequence, not with the previous tick. A picture held
            // back by the cap therefore stays pending until an encode catches up with it.
            src.contentChanged = seq != state.lastEncodedSeq;
            src.nominalFps = c.nominalFps;
            const auto d = quorvin::decideContentDynamicFps(state, src, c.capFps, step.forceIdr, sw);
            EXPECT_EQ(d.admit, step.admit);
            // Comparing names makes a failure print the reason as text. It is as strict as
            // comparing the values, because each reason has a name of its own.
            EXPECT_STREQ(quorvin::contentFpsReasonName(d.reason), quorvin::contentFpsReasonName(step.reason));
            // Skips are counted by the decision itself, while encodes are recorded here, after it
            // and only when it admitted the tick.
            if (d.admit) recordEncode(state, src, d.reason);
        }
        EXPECT_EQ(state.capSkips, c.capSkips);
        // Each cap skip in the table happens with a cadence below the nominal rate, so this
        // counter equals the total and the full-rate one stays at 0.
        EXPECT_EQ(state.capSkipsSubNominal, c.capSkips);
        EXPECT_EQ(state.duplicateSkips, c.duplicateSkips);
        EXPECT_EQ(state.fullRatePasses, c.fullRatePasses);
        EXPECT_EQ(state.capSkipsFullRate, 0u);
    }
}

TEST(ContentDynamicFps, ReasonNames) {
    const std::pair<uint32_t, const char*> names[] = {
        {0, "disabled"}, {1, "keyframe"}, {2, "content"}, {3, "idle-keepalive"},
        {4, "cap-skip"}, {5, "duplicate-skip"}, {6, "?"},
    };
    for (const auto& [value, name] : names) {
        EXPECT_STREQ(quorvin::contentFpsReasonName(static_cast<ContentFpsReason>(value)), name);
    }
}

// The two decisions in the order the tick runs them: a still picture after a burst of motion
// falls back from the full rate to keepalives at 3 fps.
TEST(ContentDynamicFps, StillPictureAfterMotionFallsBackToKeepalives) {
    const auto sw = switchesFrom({});
    ManualClock clock;
    quorvin::DirtyFpsDemandState demand;
    quorvin::ContentFpsTargetState content;
    uint64_t seq = 1;
    std::vector<int64_t> encodeMs;
    const int64_t startNs = clock.steadyNs();
    for (int tick = 0; tick < 180; ++tick) {  // 3 s at 60 fps
        clock.advanceNs(16'666'667);
        // The first 30 ticks, half a second, bring a new picture each; the other 150 repeat the
        // last one.
        const bool moving = tick < 30;
        if (moving) ++seq;
        quorvin::DirtyFpsSource ds;
        ds.dirty = moving ? 0.4 : 0.0;
        ds.valid = true;
        ds.contentChanged = seq != content.lastEncodedSeq;
        ds.nominalFps = 60;
        ds.capFps = 60;
        ds.nowNs = clock.steadyNs();
        ds.pixels = 1920 * 1080;
        // The demand can only lower the cadence, never raise it. It has to be worked out first,
        // because the admission below takes the result as its cap.
        const uint32_t cap = std::min(ds.capFps, quorvin::decideDirtyDemandFps(demand, ds, sw));
        // Filled by position, so the values must follow the field order of the struct: sequence,
        // time, content changed, nominal rate.
        const quorvin::ContentFpsSourceState src{seq, ds.nowNs, ds.contentChanged, 60};
        const auto d = quorvin::decideContentDynamicFps(content, src, cap, false, sw);
        if (d.admit) {
            recordEncode(content, src, d.reason);
            encodeMs.push_back((ds.nowNs - startNs) / kMs);
        }
    }
    // Every moving tick must be encoded, as the cap stays at 60 during motion. The loop over the
    // gaps also relies on this count, since it takes the first 30 entries of encodeMs to be the
    // content encodes.
    EXPECT_EQ(content.contentEncodes, 30u);
    // After the motion stops the picture is only refreshed every third of a second.
    ASSERT_GE(content.idleKeepalives, 5u);
    // Starting at 30 compares the first keepalive with the last content encode, so the change from
    // motion to stillness is covered too. The times are cut to whole milliseconds, so a gap of
    // 333.33 ms shows as 333 or 334.
    for (size_t i = 30; i < encodeMs.size(); ++i) EXPECT_GE(encodeMs[i] - encodeMs[i - 1], 333);
    // Twenty ticks last 333,333,340 ns, just over the keepalive interval of 333,333,333 ns, so one
    // keepalive falls on every 20th still tick. The 150 still ticks hold 7 of them, inside the
    // bounds of 5 and 8.
    EXPECT_LE(content.idleKeepalives, 8u);
}

}  // namespace
