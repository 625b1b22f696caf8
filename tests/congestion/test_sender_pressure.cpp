// Classification of sender counters, the choice of the worst display, real and governor
// pressure with and without the scheduler-only switch, and the switches.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/recovery_policy.h"
#include "congestion/sender_pressure.h"

namespace quorvin {
namespace {

// Calls the sender-pressure functions directly on hand-built values, without a controller.
// Counters in a SenderPressureContext are classified into evidence flags, the flags give a rank by
// which the worst display is chosen, and the chosen evidence decides real pressure, governor
// pressure and the reason text. Most tests fix one of these steps; the one with a write-blocked
// secondary display follows two displays through the whole path, including the folding of their
// counters. Time enters as plain numbers relative to kT.
constexpr int64_t kT = 1'000'000;

// A quiet display at a 16 ms frame interval. The "idle" row shows that it raises no flag, so
// whatever a tweaked row reports comes from its tweak.
SenderPressureContext context() {
    SenderPressureContext c;
    c.frameIntervalMs = 16;
    c.nowMs = kT;
    return c;
}

TEST(SenderPressureTest, ClassificationTable) {
    struct Case {
        const char* name;
        SenderPressureContext ctx;
        bool socket, backlog, admission, keyframeWindow, slowOnly;
        // Socket trouble ranks 7, admission with backlog 4, backlog 3, admission 2, slow-only 1. A
        // keyframe window adds nothing to the rank.
        int rank;
    };
    std::vector<Case> cases;
    // The five booleans follow the order of the fields in Case: socket, backlog, admission,
    // keyframeWindow, slowOnly. The tweak parameter is auto because each lambda passed in has a
    // type of its own.
    const auto add = [&](const char* name, auto tweak, bool so, bool ba, bool ad, bool kw, bool sl, int rank) {
        SenderPressureContext c = context();
        tweak(c);
        cases.push_back({name, c, so, ba, ad, kw, sl, rank});
    };
    add("idle", [](SenderPressureContext&) {}, false, false, false, false, false, 0);
    add("write-blocked 2", [](SenderPressureContext& c) { c.health.writeBlockedStreak = 2; }, false, false, false, false,
        false, 0);
    add("write-blocked 3", [](SenderPressureContext& c) { c.health.writeBlockedStreak = 3; }, true, false, false, false,
        false, 7);
    add("one send error", [](SenderPressureContext& c) { c.health.sendErrors = 1; }, true, false, false, false, false, 7);
    add("two pending frames", [](SenderPressureContext& c) { c.health.pendingQueue = 2; }, false, true, false, false,
        false, 3);
    add("queue age 32 at 16 ms", [](SenderPressureContext& c) { c.queueAgeMs = 32; }, false, false, false, false, false,
        0);
    // The age limit is two frame intervals: 2 * 16 = 32 ms is still tolerated, 33 ms is a backlog.
    add("queue age 33 at 16 ms", [](SenderPressureContext& c) { c.queueAgeMs = 33; }, false, true, false, false, false,
        3);
    // With the interval read as 1 ms the limit becomes 2 ms, and an age of 3 ms exceeds it.
    add("interval 0 reads as 1", [](SenderPressureContext& c) {
        c.frameIntervalMs = 0;
        c.queueAgeMs = 3;
    }, false, true, false, false, false, 3);
    add("three skips", [](SenderPressureContext& c) { c.health.preEncodeSkips = 3; }, false, false, true, false, false,
        2);
    // The combined rank is 4, above either condition alone but not their sum.
    add("skips and backlog", [](SenderPressureContext& c) {
        c.health.preEncodeSkips = 3;
        c.health.pendingQueue = 4;
    }, false, true, true, false, false, 4);
    // The lower flags stay set beside socket; rank 7 alone says which of them matters most.
    add("socket outranks everything", [](SenderPressureContext& c) {
        c.health.writeBlockedStreak = 5;
        c.health.preEncodeSkips = 9;
        c.health.pendingQueue = 4;
    }, true, true, true, false, false, 7);
    add("slow, class 0", [](SenderPressureContext& c) { c.health.slowSendAvgUs = 3001; }, false, false, false, false,
        true, 1);
    add("slow 3000 is not slow", [](SenderPressureContext& c) { c.health.slowSendAvgUs = 3000; }, false, false, false,
        false, false, 0);
    // The slow-send limit depends on the content class: 3000 us for class 0 and 2500 us for class
    // 2, while class 1 still accepts 4500 us.
    add("class 1 tolerates 4500", [](SenderPressureContext& c) {
        c.health.slowSendAvgUs = 4500;
        c.contentClass = 1;
    }, false, false, false, false, false, 0);
    add("class 2 slow above 2500", [](SenderPressureContext& c) {
        c.health.slowSendAvgUs = 2501;
        c.contentClass = 2;
    }, false, false, false, false, true, 1);
    // The slowOnly flag means slow sends without stronger evidence, so the backlog clears it even
    // at 9000 us.
    add("slow with a backlog is not slow-only", [](SenderPressureContext& c) {
        c.health.slowSendAvgUs = 9000;
        c.health.pendingQueue = 2;
    }, false, true, false, false, false, 3);
    // The keyframe window is open at 999 ms and closed at 1000 ms. This row and the next use
    // different stamps, lastIdrSendMs and lastKeyframeSendMs.
    add("keyframe sent 999 ms ago", [](SenderPressureContext& c) { c.lastIdrSendMs = kT - 999; }, false, false, false,
        true, false, 0);
    add("keyframe sent 1000 ms ago", [](SenderPressureContext& c) { c.lastKeyframeSendMs = kT - 1000; }, false, false,
        false, false, false, 0);
    add("keyframe counter grew", [](SenderPressureContext& c) { c.keyframeCountDelta = 1; }, false, false, false, true,
        false, 0);

    for (const Case& c : cases) {
        const SenderPressureEvidence e = classifySenderPressure(c.ctx);
        EXPECT_EQ(e.socket, c.socket) << c.name;
        EXPECT_EQ(e.backlog, c.backlog) << c.name;
        EXPECT_EQ(e.admission, c.admission) << c.name;
        EXPECT_FALSE(e.transport) << c.name;
        EXPECT_EQ(e.keyframeWindow, c.keyframeWindow) << c.name;
        EXPECT_EQ(e.slowOnly, c.slowOnly) << c.name;
        EXPECT_EQ(senderEvidenceRank(e), c.rank) << c.name;
        // The raw numbers must travel with the flags, since later steps work on the evidence
        // without the context.
        EXPECT_EQ(e.writeBlockedStreak, c.ctx.health.writeBlockedStreak) << c.name;
        EXPECT_EQ(e.queueAgeMs, c.ctx.queueAgeMs) << c.name;
    }
}

TEST(SenderPressureTest, WorstEvidence) {
    SenderPressureEvidence slow;
    slow.slowOnly = true;
    slow.slowSendAvgUs = 5000;
    SenderPressureEvidence slower = slow;
    slower.slowSendAvgUs = 7000;
    SenderPressureEvidence backlog;
    backlog.backlog = true;
    // The average is kept low on purpose: rank and send time then point to different winners, and
    // the rank has to decide.
    backlog.slowSendAvgUs = 100;
    SenderPressureEvidence socket;
    socket.socket = true;

    EXPECT_EQ(chooseWorstSenderEvidence(slow, backlog), backlog) << "higher rank wins over a slower send";
    EXPECT_EQ(chooseWorstSenderEvidence(socket, backlog), socket);
    EXPECT_EQ(chooseWorstSenderEvidence(slow, slower), slower) << "a tie goes to the slower send";
    SenderPressureEvidence twin = slow;
    // The tie-break ignores pendingQueue, so swapping the arguments swaps the winner. Callers that
    // need a stable choice must pass the displays in a stable order.
    twin.pendingQueue = 1;  // same rank, same average, different otherwise
    EXPECT_EQ(chooseWorstSenderEvidence(slow, twin), slow) << "equal: the first";
    EXPECT_EQ(chooseWorstSenderEvidence(twin, slow), twin);
}

TEST(SenderPressureTest, RealAndGovernorPressureWithAndWithoutSchedulerOnly) {
    SenderPressureEvidence admissionBacklog;
    admissionBacklog.admission = true;
    admissionBacklog.backlog = true;
    SenderPressureEvidence socket;
    socket.socket = true;
    SenderPressureEvidence idr;
    idr.keyframeWindow = true;
    // Slow-only is set as well, so the reason check on this evidence also shows that the keyframe
    // window is named before the slow sends.
    idr.slowOnly = true;
    SenderPressureEvidence slow;
    slow.slowOnly = true;

    // Scheduler-only on: admission trouble is real only inside a recovery.
    EXPECT_TRUE(realSenderPressureForRecovery(socket, true));
    // The arguments here are the evidence and the scheduler-only switch. The governor variant
    // takes the recovery state between them, which is why it can answer true for the same
    // evidence.
    EXPECT_FALSE(realSenderPressureForRecovery(admissionBacklog, true));
    EXPECT_FALSE(recoveryContextSenderGovernorPressure(admissionBacklog, false, true));
    EXPECT_TRUE(recoveryContextSenderGovernorPressure(admissionBacklog, true, true));
    EXPECT_STREQ(senderGovernorPressureReason(admissionBacklog, true, true, true), "recovery+admission-backlog");
    // The reason function takes the pressure verdict as given and does not work it out again: it
    // gets true here, although the governor call without a recovery returned false.
    EXPECT_STREQ(senderGovernorPressureReason(admissionBacklog, true, false, true), "admission+backlog");

    // Off: admission with backlog is always pressure.
    EXPECT_TRUE(realSenderPressureForRecovery(admissionBacklog, false));
    EXPECT_TRUE(recoveryContextSenderGovernorPressure(admissionBacklog, false, false));
    // With the switch off, being inside a recovery no longer changes the text.
    EXPECT_STREQ(senderGovernorPressureReason(admissionBacklog, true, true, false), "admission+backlog");

    EXPECT_STREQ(senderGovernorPressureReason(socket, true, true, true), "socket");
    EXPECT_STREQ(senderGovernorPressureReason(idr, false, false, true), "idr-probe-window");
    EXPECT_STREQ(senderGovernorPressureReason(slow, false, false, true), "slow-only-suppressed");
    EXPECT_STREQ(senderGovernorPressureReason(SenderPressureEvidence{}, false, true, true), "no-evidence");
}

TEST(SenderPressureTest, WriteBlockedSecondaryBecomesTheSessionsWorstAndOpensItsWindow) {
    // Primary: slow only. Secondary: a write-blocked streak of 3.
    SenderPressureContext primary = context();
    primary.health.slowSendAvgUs = 3500;
    primary.health.queueDepth = 1;
    SenderPressureContext secondary = context();
    secondary.health.writeBlockedStreak = 3;

    const SenderPressureEvidence p = classifySenderPressure(primary);
    const SenderPressureEvidence s = classifySenderPressure(secondary);
    EXPECT_EQ(senderEvidenceRank(s), 7);
    EXPECT_TRUE(realSenderPressureForRecovery(s, true));
    EXPECT_FALSE(realSenderPressureForRecovery(p, true));

    const SenderPressureEvidence worst = chooseWorstSenderEvidence(p, s);
    EXPECT_TRUE(worst.socket);
    // No recovery is under way, yet socket evidence counts as governor pressure even with
    // scheduler-only on.
    const bool pressure = recoveryContextSenderGovernorPressure(worst, false, true);
    EXPECT_TRUE(pressure);
    EXPECT_STREQ(senderGovernorPressureReason(worst, pressure, false, true), "socket");

    // The secondary's real pressure opens its recovery window.
    int64_t start = 0, until = 0, signal = 0;
    int32_t grants = 2;
    // With until at 0 there is no earlier window to extend, so the end is set to 2000 ms after kT.
    EXPECT_FALSE(openOrExtendDisplayRecoveryWindow(start, until, signal, grants, kT));
    EXPECT_EQ(until, kT + 2000);

    SenderHealth session;
    // Folding leaves the queue depth alone, so the caller copies the primary's value; the 1 must
    // survive both folds.
    session.queueDepth = primary.health.queueDepth;
    foldSenderHealth(session, primary.health);
    foldSenderHealth(session, secondary.health);
    EXPECT_EQ(session.writeBlockedStreak, 3u);
    EXPECT_EQ(session.slowSendAvgUs, 3500u);
    EXPECT_EQ(session.queueDepth, 1u);
}

TEST(SenderPressureTest, FoldSumsGrowthAndKeepsLargest) {
    SenderHealth agg;
    // Drops, skips, probe blocks and send errors add up, for example drops 1 + 2 = 3. The pending
    // queue, streak and slow-send average keep the larger value, such as 5 from 3 and 5. The
    // depths 7 and 9 are not taken over.
    SenderHealth a{3, 0, 1, 2, 0, 1, 4, 900, 7};
    SenderHealth b{5, 0, 2, 2, 1, 0, 1, 3000, 9};
    foldSenderHealth(agg, a);
    foldSenderHealth(agg, b);
    EXPECT_EQ(agg.pendingQueue, 5u);
    EXPECT_EQ(agg.drops, 3u);
    EXPECT_EQ(agg.preEncodeSkips, 4u);
    EXPECT_EQ(agg.probeBlocks, 1u);
    EXPECT_EQ(agg.sendErrors, 1u);
    EXPECT_EQ(agg.writeBlockedStreak, 4u);
    EXPECT_EQ(agg.slowSendAvgUs, 3000u);
    EXPECT_EQ(agg.queueDepth, 0u) << "the queue depth is the primary's, set by the caller";
    // A frame rate of 0 falls back to 16 ms, which avoids a division by zero; 1000 / 30 is cut to
    // 33.
    EXPECT_EQ(senderFrameIntervalMs(0), 16u);
    EXPECT_EQ(senderFrameIntervalMs(30), 33u);
}

TEST(SenderPressureTest, Switches) {
    // The inner lambda owns a copy of the map, so the returned text pointers stay valid while the
    // switches are read. A missing name gives null, which is different from an empty text.
    const auto read = [](std::map<std::string, std::string> env) {
        return readSenderPressureSwitches([env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    EXPECT_TRUE(read({}).v2);
    EXPECT_TRUE(read({}).schedulerOnly);
    // When both names are set, the MM one decides: its "0" beats the other's "1".
    EXPECT_FALSE(read({{"QUORVIN_MM_SENDER_PRESSURE_V2", "0"}, {"QUORVIN_SENDER_PRESSURE_V2", "1"}}).v2);
    EXPECT_FALSE(read({{"QUORVIN_SENDER_PRESSURE_V2", "0"}}).v2);
    // The text "false" does not switch the feature off; "0" does.
    EXPECT_TRUE(read({{"QUORVIN_SENDER_PRESSURE_V2", "false"}}).v2);
    EXPECT_FALSE(read({{"QUORVIN_SENDER_ADMISSION_SCHEDULER_ONLY", "0"}}).schedulerOnly);
}

}  // namespace
}  // namespace quorvin
