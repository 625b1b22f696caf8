// The content classification rule on its own: the grace, the ways out of static, the suspect
// promotion, the far-link ramp, the decay into static and the policy switch.
#include <algorithm>

#include <gtest/gtest.h>

#include "congestion/content_classification.h"
#include "congestion/stream_config.h"

namespace quorvin {
namespace {

// Checks classifyContent as a step from memory, inputs and stream settings to a decision. The
// fixture builds a memory in a given mode and the inputs for one moment, and a test then compares
// the mode, transition, frame-rate cap and reason that come back. Tests that span several steps
// pass d.next in as the following memory and copy the decided cap into the inputs, because that is
// how state travels between calls. Periods and rates come mostly from the settings, so
// expectations move with them.
constexpr int64_t kStart = 100000;
constexpr int32_t kTarget = 30;

class ContentClassificationTest : public testing::Test {
protected:
    // This is a reference to the shared settings, so the expectations and the rule read the same
    // values.
    const AdaptiveStreamingConfig& s = cfg().stream;

    // A time well past the grace of a classification that started at kStart.
    int64_t afterGrace() const { return kStart + s.contentGraceMs + 1000; }

    ContentMemory memory(ContentMode mode) const {
        ContentMemory m;
        m.mode = mode;
        // A start that is already set keeps the first call from opening a new grace. Fields not
        // named here keep their defaults, so a test sets those it wants to see cleared.
        m.startMs = kStart;
        return m;
    }
    ContentInputs inputs(int64_t nowMs, double dirty) const {
        ContentInputs in;
        in.nowMs = nowMs;
        in.targetFps = kTarget;
        in.encodeFpsCap = kTarget;
        // The average and the last reading get the same value, so a case need not care which of
        // them a threshold looks at.
        in.dirtyAverage = dirty;
        in.lastDirtyFraction = dirty;
        return in;
    }
};

TEST_F(ContentClassificationTest, GraceStartsAtTheFirstStepAndSuppressesEveryJudgement) {
    ContentMemory m;  // never classified
    ContentInputs in = inputs(kStart, 0.0);
    // 12 differs from the target of 30, so a cap restored during the grace would fail the check
    // below.
    in.encodeFpsCap = 12;
    ContentDecision d = classifyContent(m, in, s);
    EXPECT_TRUE(d.graceStarted);
    EXPECT_TRUE(d.inGrace);
    EXPECT_EQ(d.next.startMs, kStart);
    EXPECT_EQ(d.encodeFpsCap, 12);  // untouched, even though the content is quiet
    EXPECT_EQ(d.next.staticSinceMs, 0);

    // The three calls walk the edges of the grace: it opens at kStart, still holds one millisecond
    // before its length is up, and is over at exactly its length. Passing d.next on matters,
    // because the empty memory would open the grace again.
    in.nowMs = kStart + s.contentGraceMs - 1;
    d = classifyContent(d.next, in, s);
    EXPECT_FALSE(d.graceStarted);
    EXPECT_TRUE(d.inGrace);
    EXPECT_EQ(d.graceElapsedMs, s.contentGraceMs - 1);

    in.nowMs = kStart + s.contentGraceMs;
    d = classifyContent(d.next, in, s);
    EXPECT_FALSE(d.inGrace);
    EXPECT_EQ(d.next.staticSinceMs, in.nowMs);  // the quiet time starts counting now
}

TEST_F(ContentClassificationTest, LeavingStaticDependsOnHowClearTheMotionIs) {
    struct Case {
        const char* name;
        double dirty;
        bool userInput;
        ContentMode mode;
        ContentTransition transition;
        int32_t fps;
        const char* reason;
    };
    // The second row has no screen change at all, so user input alone must account for the move.
    // The third has a change too small to count as clear motion, which leads to a suspicion at a
    // reduced rate.
    const Case cases[] = {
        {"clear motion", kInstantActiveDirty, false, ContentMode::RealActive, ContentTransition::StaticToRealActive,
         kTarget, "CONTENT_REAL_ACTIVE_INSTANT"},
        {"user input", 0.0, true, ContentMode::RealActive, ContentTransition::StaticToRealActive, kTarget,
         "CONTENT_REAL_ACTIVE_INSTANT"},
        {"a little change", 0.02, false, ContentMode::SuspectActive, ContentTransition::StaticToSuspect, kSuspectFps,
         "CONTENT_SUSPECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentMemory m = memory(ContentMode::Static);
        // A nonzero quiet start makes the later check for 0 prove that leaving static clears it.
        m.staticSinceMs = kStart;
        ContentInputs in = inputs(afterGrace(), c.dirty);
        // Starting from the static rate shows the cap being raised in the same call that changes
        // the mode.
        in.encodeFpsCap = s.staticFps;
        if (c.userInput) in.lastUserInputMs = in.nowMs - 10;
        const ContentDecision d = classifyContent(m, in, s);
        EXPECT_TRUE(d.active);
        EXPECT_EQ(d.next.mode, c.mode);
        EXPECT_EQ(d.transition, c.transition);
        EXPECT_EQ(d.encodeFpsCap, c.fps);
        EXPECT_STREQ(d.reason, c.reason);
        EXPECT_EQ(d.next.staticSinceMs, 0);
        // Real motion on a near link has the link judged afresh; a suspicion does not.
        EXPECT_EQ(d.resetLanModel, c.mode == ContentMode::RealActive);
    }
}

TEST_F(ContentClassificationTest, SuspectIsPromotedBySustainedClearOrUserDrivenReadings) {
    struct Case {
        int32_t ticksBefore;
        double dirty;
        bool userInput;
        bool promote;
    };
    // The step counts its own reading before judging: one earlier reading makes 2, which is not
    // enough for faint motion, and two make 3, which is. The last two rows also reach just 2, so
    // it is their evidence and not the count that promotes them.
    const Case cases[] = {
        {1, 0.02, false, false},               // second reading, faint: still suspect
        {2, 0.02, false, true},                // third reading: sustained
        {1, kInstantActiveDirty, false, true}, // clearly real at once
        {1, 0.0, true, true},                  // someone is working
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ticks=" << c.ticksBefore << " dirty=" << c.dirty << " input=" << c.userInput);
        ContentMemory m = memory(ContentMode::SuspectActive);
        m.suspectTicks = c.ticksBefore;
        m.suspectSinceMs = kStart;
        ContentInputs in = inputs(afterGrace(), c.dirty);
        in.encodeFpsCap = kSuspectFps;
        if (c.userInput) in.lastUserInputMs = in.nowMs - 10;
        const ContentDecision d = classifyContent(m, in, s);
        // The decision reports the reading just counted even when the promotion clears the stored
        // count. With two readings before, suspectTick is 3 while next.suspectTicks is 0.
        EXPECT_EQ(d.suspectTick, c.ticksBefore + 1);
        if (c.promote) {
            EXPECT_EQ(d.transition, ContentTransition::SuspectToRealActive);
            EXPECT_EQ(d.next.mode, ContentMode::RealActive);
            EXPECT_EQ(d.next.suspectTicks, 0);
            EXPECT_EQ(d.next.suspectSinceMs, 0);
            EXPECT_EQ(d.encodeFpsCap, kTarget);
            EXPECT_STREQ(d.reason, "CONTENT_REAL_ACTIVE");
        } else {
            EXPECT_EQ(d.transition, ContentTransition::SuspectTick);
            EXPECT_EQ(d.next.mode, ContentMode::SuspectActive);
            EXPECT_EQ(d.next.suspectTicks, c.ticksBefore + 1);
            EXPECT_EQ(d.encodeFpsCap, kSuspectFps);
            // A tick that leaves the cap alone carries a null reason, hence the pointer comparison
            // in place of a string one.
            EXPECT_EQ(d.reason, nullptr);
        }
    }
}

TEST_F(ContentClassificationTest, FarLinkRampsUpToTheTargetWithoutResettingTheLink) {
    ContentMemory m = memory(ContentMode::Static);
    ContentInputs in = inputs(afterGrace(), kInstantActiveDirty);
    in.farLink = true;
    in.encodeFpsCap = s.staticFps;
    ContentDecision d = classifyContent(m, in, s);
    EXPECT_EQ(d.next.mode, ContentMode::RealActive);
    EXPECT_EQ(d.encodeFpsCap, s.wanActiveStartFps);
    // The timer holds the moment the ramp began. It is not moved forward with each call, as the
    // unchanged value one step later shows.
    EXPECT_EQ(d.next.fpsRampTimerMs, in.nowMs);
    EXPECT_FALSE(d.resetLanModel);

    // Within the first ramp period the cap stays at the start rate and the ramp runs on.
    const int64_t rampStart = in.nowMs;
    // One millisecond short of a full interval counts as no completed step, so nothing is added to
    // the start rate yet.
    in.nowMs = rampStart + s.fpsRampIntervalMs - 1;
    in.encodeFpsCap = d.encodeFpsCap;
    d = classifyContent(d.next, in, s);
    EXPECT_EQ(d.encodeFpsCap, s.wanActiveStartFps);
    EXPECT_EQ(d.next.fpsRampTimerMs, rampStart);
    EXPECT_EQ(d.reason, nullptr);  // a running ramp is no new reason

    // Once the steps add up to the target: the target, and the ramp ends.
    const int32_t periods = (kTarget - s.wanActiveStartFps + s.fpsRampStep - 1) / s.fpsRampStep;
    // The period count is rounded up so that the steps cover the whole gap. For example, from 15
    // to 30 in steps of 4 gives (15 + 3) / 4 = 4 periods, and 15 + 16 = 31 is held to 30. No calls
    // are made for the periods in between, so the cap has to follow from the time since rampStart
    // and not from the number of calls.
    in.nowMs = rampStart + static_cast<int64_t>(periods) * s.fpsRampIntervalMs;
    in.encodeFpsCap = d.encodeFpsCap;
    d = classifyContent(d.next, in, s);
    EXPECT_EQ(d.encodeFpsCap, kTarget);
    EXPECT_EQ(d.next.fpsRampTimerMs, 0);
}

TEST_F(ContentClassificationTest, NearLinkRestoresALoweredCapAtOnce) {
    // The inputs leave farLink at its default, so the cap goes from 10 to 30 in one call without a
    // ramp.
    ContentInputs in = inputs(afterGrace(), 0.4);
    in.encodeFpsCap = 10;
    const ContentDecision d = classifyContent(memory(ContentMode::RealActive), in, s);
    EXPECT_EQ(d.encodeFpsCap, kTarget);
    EXPECT_STREQ(d.reason, "CONTENT_FPS_RESTORE");
    // The mode was already RealActive, so the reason reports a change of cap alone and no
    // transition goes with it.
    EXPECT_EQ(d.transition, ContentTransition::None);
}

TEST_F(ContentClassificationTest, QuietContentDecaysAndThenTurnsStatic) {
    ContentMemory m = memory(ContentMode::SuspectActive);
    // The count is nonzero so that the check for 0 below shows the suspicion being dropped.
    m.suspectTicks = 2;
    const int64_t quietFrom = afterGrace();
    ContentInputs in = inputs(quietFrom, 0.0);
    ContentDecision d = classifyContent(m, in, s);
    // A suspicion ends with the motion and decays like real motion, from the full rate.
    EXPECT_EQ(d.next.mode, ContentMode::RealActive);
    EXPECT_EQ(d.next.suspectTicks, 0);
    EXPECT_EQ(d.next.staticSinceMs, quietFrom);
    EXPECT_EQ(d.encodeFpsCap, kTarget);

    in.nowMs = quietFrom + s.fpsDecayIntervalMs;
    in.encodeFpsCap = d.encodeFpsCap;
    d = classifyContent(d.next, in, s);
    // One interval takes off one step, with staticFps as the floor. With a step of 5 and a floor
    // of 10, for example, 30 would become 25.
    EXPECT_EQ(d.encodeFpsCap, std::max(kTarget - s.fpsDecayStep, s.staticFps));
    EXPECT_EQ(d.transition, ContentTransition::None);

    // Quiet time is still measured from quietFrom, so staticForMs equals staticAfterMs exactly.
    // The check on fpsBeforeStatic also relies on settings that let the decay reach staticFps
    // within that time; a slower decay or a shorter wait would break it.
    in.nowMs = quietFrom + s.staticAfterMs;
    in.encodeFpsCap = d.encodeFpsCap;
    d = classifyContent(d.next, in, s);
    EXPECT_EQ(d.transition, ContentTransition::ToStatic);
    EXPECT_EQ(d.next.mode, ContentMode::Static);
    EXPECT_EQ(d.staticForMs, s.staticAfterMs);
    EXPECT_EQ(d.fpsBeforeStatic, s.staticFps);  // fully decayed by then
    EXPECT_EQ(d.encodeFpsCap, s.staticFps);
    EXPECT_STREQ(d.reason, "CONTENT_STATIC");

    // Static stays static without a new reason.
    in.nowMs += 1000;
    in.encodeFpsCap = d.encodeFpsCap;
    d = classifyContent(d.next, in, s);
    EXPECT_EQ(d.next.mode, ContentMode::Static);
    EXPECT_EQ(d.transition, ContentTransition::None);
    EXPECT_EQ(d.reason, nullptr);
}

TEST_F(ContentClassificationTest, PolicyOffClearsTheClassificationButKeepsTheGraceStart) {
    ContentMemory m = memory(ContentMode::SuspectActive);
    // Each field that the switch-off should clear starts out nonzero, so a field left behind would
    // show.
    m.staticSinceMs = kStart;
    m.fpsRampTimerMs = kStart;
    m.suspectSinceMs = kStart;
    m.suspectTicks = 2;
    ContentInputs in = inputs(afterGrace(), 0.0);
    in.policyEnabled = false;
    in.encodeFpsCap = kSuspectFps;
    ContentDecision d = classifyContent(m, in, s);
    EXPECT_TRUE(d.policyOff);
    EXPECT_EQ(d.next.mode, ContentMode::Unclassified);
    EXPECT_EQ(d.next.staticSinceMs, 0);
    EXPECT_EQ(d.next.fpsRampTimerMs, 0);
    EXPECT_EQ(d.next.suspectSinceMs, 0);
    EXPECT_EQ(d.next.suspectTicks, 0);
    // Keeping the start means that turning the policy back on does not open a second grace.
    EXPECT_EQ(d.next.startMs, kStart);
    EXPECT_EQ(d.encodeFpsCap, kTarget);  // raised to the target

    // The result is the larger of the current cap and the target: kSuspectFps rises to 30, while
    // 60 stays 60.
    in.encodeFpsCap = 60;  // never lowered
    d = classifyContent(m, in, s);
    EXPECT_EQ(d.encodeFpsCap, 60);
}

}  // namespace
}  // namespace quorvin
