// NACK-burst containment caps, their tail, the settings read from the environment, and the
// session's NACK-burst window with its fresh and persistent marks.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "congestion/loss_containment.h"

namespace quorvin {
namespace {

// Feeds hand-made sender totals and clock values into the containment update, its tail extension,
// the settings reader and the NACK window, then checks the results. Totals are cumulative, so a
// burst is the growth since the previous call, and the state object a test passes along carries
// the baseline, cap, hold end and log time. The order of calls within a test therefore matters:
// dropping or moving one changes later growth and ages. Times are offsets from one base instant,
// which keeps hold ends and ages readable as plain differences.
constexpr int64_t kT = 1'000'000;

LossContainmentSettings defaults() { return LossContainmentSettings{}; }

// One state goes through a whole cap life: set, held through a milder burst, held through silence,
// then cleared. With the hold ending at kT + 4500, the later calls are timed to fall inside it,
// exactly on its end and after it.
TEST(LossContainmentTest, ExtremeBurstHoldsThenCleanExpires) {
    LossContainmentState s;
    s.lastEvents = 100;  // the sender's totals at the previous report
    s.lastPkts = 100;
    // 20 new NACK events at 60 fps.
    LossContainmentUpdate u = updateLossContainment(s, 120, 104, 60, kT, defaults());
    EXPECT_EQ(u.deltaEvents, 20u);
    EXPECT_EQ(u.deltaPkts, 4u);
    EXPECT_EQ(u.oldCap, 0u);
    // A quarter of the frame rate: 20 events reach the extreme threshold of 16, so 60 / 4 = 15.
    EXPECT_EQ(u.newCap, 15u);
    EXPECT_EQ(u.holdMs, 4500);
    EXPECT_STREQ(u.reason, "extreme-nack-burst");
    EXPECT_TRUE(u.active);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(s.lastBurstMs, kT);

    // A moderate burst 1 s later keeps the tighter cap and the longer hold; nothing to re-log.
    u = updateLossContainment(s, 124, 104, 60, kT + 1000, defaults());
    EXPECT_EQ(u.newCap, 15u);
    EXPECT_EQ(u.oldCap, 15u);
    // This is the time left, not the moderate burst's own 3000 ms. The old hold ends at kT + 4500
    // and the new one would end at kT + 4000, so the later end stays: 4500 - 1000 = 3500.
    EXPECT_EQ(u.holdMs, 3500);
    EXPECT_STREQ(u.reason, "nack-burst");
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(s.lastLogMs, kT) << "an unchanged result leaves the log time";

    // Quiet while held: reported as "hold", not logged again within 5 s.
    u = updateLossContainment(s, 124, 104, 60, kT + 2000, defaults());
    EXPECT_STREQ(u.reason, "hold");
    EXPECT_TRUE(u.active);
    EXPECT_FALSE(u.changed);

    // The first report after the hold without growth clears it.
    u = updateLossContainment(s, 124, 104, 60, kT + 4500, defaults());
    EXPECT_STREQ(u.reason, "clean-expired");
    EXPECT_TRUE(u.changed);
    EXPECT_FALSE(u.active);
    EXPECT_EQ(u.newCap, 0u);
    EXPECT_EQ(s.cap, 0u);
    EXPECT_EQ(s.holdUntilMs, 0);

    u = updateLossContainment(s, 124, 104, 60, kT + 5000, defaults());
    EXPECT_FALSE(u.changed) << "no burst and no cap: nothing to say";
}

// The expected caps fit a quarter of the frame rate for extreme bursts, a third for severe and
// half for moderate, with a floor of 3. For example, 30 fps with 8 events gives 30 / 3 = 10, while
// 8 fps with 16 events gives 2, lifted to 3.
TEST(LossContainmentTest, BurstCapsByFrameRate) {
    struct Case {
        uint32_t fps;
        uint32_t events;
        uint32_t cap;
        int64_t hold;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {30, 8, 10, 3500, "severe-nack-burst"},
        {8, 16, 3, 4500, "extreme-nack-burst"},
        {8, 8, 3, 3500, "severe-nack-burst"},
        {8, 3, 4, 3000, "nack-burst"},
        {0, 3, 30, 3000, "nack-burst"},  // no grant reads as 60 fps
        {60, 2, 0, 0, "hold"},           // below every threshold
        {2, 16, 3, 4500, "extreme-nack-burst"},  // the floor of 3 applies even above the frame rate
        {5, 3, 3, 3000, "nack-burst"},
    };
    for (const Case& c : cases) {
        LossContainmentState s;
        // A new state per case starts from zero totals, so the event count passed in is itself the
        // growth and no earlier cap can interfere.
        const LossContainmentUpdate u = updateLossContainment(s, c.events, 0, c.fps, kT, defaults());
        EXPECT_EQ(u.newCap, c.cap) << c.fps << " fps, " << c.events << " events";
        EXPECT_EQ(u.holdMs, c.hold) << c.fps << " fps, " << c.events << " events";
        EXPECT_STREQ(u.reason, c.reason) << c.fps << " fps, " << c.events << " events";
    }
    // Packets alone reach the same thresholds.
    LossContainmentState s;
    EXPECT_STREQ(updateLossContainment(s, 0, 16, 60, kT, defaults()).reason, "extreme-nack-burst");
}

TEST(LossContainmentTest, TighterBurstsLowerAHeldCapMilderOnesNeverRaiseIt) {
    LossContainmentState s;
    LossContainmentUpdate u = updateLossContainment(s, 3, 0, 60, kT, defaults());
    EXPECT_EQ(u.newCap, 30u);
    // The totals grow from 3 to 11, which is 8 new events and a severe burst, so the cap falls to
    // 60 / 3 = 20. This change also sets the log time to kT + 100, which the last step relies on.
    u = updateLossContainment(s, 11, 0, 60, kT + 100, defaults());
    EXPECT_EQ(u.newCap, 20u);
    EXPECT_TRUE(u.changed) << "a tighter cap is news";
    // Three more events are a moderate burst that alone would give 30, but the held 20 is tighter
    // and stays.
    u = updateLossContainment(s, 14, 0, 60, kT + 200, defaults());
    EXPECT_EQ(u.newCap, 20u);
    EXPECT_FALSE(u.changed);
    u = updateLossContainment(s, 17, 0, 60, kT + 3000, defaults());  // extends the hold to kT + 6000
    EXPECT_EQ(u.newCap, 20u);
    EXPECT_EQ(u.holdMs, 3000);
    EXPECT_FALSE(u.changed);
    // Re-logged once 5 s have passed since the last log, even with the same cap.
    u = updateLossContainment(s, 20, 0, 60, kT + 5100, defaults());
    EXPECT_EQ(u.newCap, 20u);
    EXPECT_TRUE(u.changed);
}

TEST(LossContainmentTest, CountersThatGoBackwardsAreNoBurst) {
    LossContainmentState s;
    s.lastEvents = 500;
    s.lastPkts = 900;
    const LossContainmentUpdate u = updateLossContainment(s, 4, 4, 60, kT + 500, defaults());
    EXPECT_EQ(u.deltaEvents, 0u);
    EXPECT_EQ(u.deltaPkts, 0u);
    EXPECT_EQ(s.lastEvents, 4u) << "the restarted totals become the new baseline";
    // Growth is now counted from the restarted total: 7 - 4 = 3 events, a moderate burst with cap
    // 30. Had the baseline stayed at 500, this burst would be missed.
    EXPECT_EQ(updateLossContainment(s, 7, 4, 60, kT + 600, defaults()).newCap, 30u);
}

TEST(LossContainmentTest, DisabledClearsACapInForce) {
    LossContainmentState s;
    updateLossContainment(s, 20, 0, 60, kT, defaults());
    ASSERT_EQ(s.cap, 15u);
    LossContainmentSettings off;
    off.enabled = false;
    const int64_t lastLog = s.lastLogMs;
    // Twenty more events would be an extreme burst, yet the disabled switch wins. The totals are
    // still taken over, so growth seen while disabled is not counted as a burst later.
    LossContainmentUpdate u = updateLossContainment(s, 40, 0, 60, kT + 100, off);
    EXPECT_STREQ(u.reason, "disabled");
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.oldCap, 15u);
    EXPECT_EQ(u.newCap, 0u);
    EXPECT_EQ(s.cap, 0u);
    EXPECT_EQ(s.holdUntilMs, 0);
    EXPECT_EQ(s.lastLogMs, lastLog);
    EXPECT_EQ(s.lastEvents, 40u);
    u = updateLossContainment(s, 60, 0, 60, kT + 200, off);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(s.cap, 0u);
}

TEST(LossContainmentTest, TailExtendsARecentBurst) {
    LossContainmentSettings st = defaults();
    LossContainmentState s;
    EXPECT_FALSE(extendLossContainmentTail(s, 60, kT, nullptr, st).changed) << "no burst yet";

    updateLossContainment(s, 1, 0, 60, kT, st);  // growth below every threshold still stamps the burst time
    ASSERT_EQ(s.cap, 0u);
    // The tail can set a cap where none was held: half the frame rate, held 2500 ms from this
    // call, to kT + 3500. Without a reason from the caller, the default label is used.
    LossContainmentUpdate u = extendLossContainmentTail(s, 60, kT + 1000, nullptr, st);
    EXPECT_EQ(u.newCap, 30u);
    EXPECT_EQ(u.holdMs, 2500);
    EXPECT_STREQ(u.reason, "fresh-nack-tail");
    EXPECT_TRUE(u.changed);
    EXPECT_TRUE(u.active);

    // The hold end moves to kT + 2000 + 2500 while the cap stays 30, so there is nothing new to
    // log.
    u = extendLossContainmentTail(s, 60, kT + 2000, "fresh-nack-window-tail", st);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(s.holdUntilMs, kT + 4500);
    EXPECT_STREQ(u.reason, "fresh-nack-window-tail");

    // The age counts from the burst at kT, not from the tail calls in between. If a tail renewed
    // the burst time, repeated tails could keep a cap alive without new loss.
    EXPECT_FALSE(extendLossContainmentTail(s, 60, kT + 5001, nullptr, st).active) << "burst too old";

    // Never above a tighter cap still held.
    LossContainmentState h;
    updateLossContainment(h, 20, 0, 60, kT, st);
    // The tail alone would give 30, but the extreme burst's 15 is held until kT + 4500 and wins.
    // Its hold is prolonged to kT + 4000 + 2500.
    u = extendLossContainmentTail(h, 60, kT + 4000, nullptr, st);
    EXPECT_EQ(u.newCap, 15u);
    EXPECT_EQ(h.holdUntilMs, kT + 6500);

    st.enabled = false;
    EXPECT_FALSE(extendLossContainmentTail(h, 60, kT + 4100, nullptr, st).active);
}

TEST(LossContainmentTest, SettingsFromTheEnvironment) {
    const auto read = [](std::map<std::string, std::string> env) {
        // The lookup returns nullptr for an unset name. The lambda owns a copy of the map, so the
        // returned character pointers stay valid while the settings are read.
        return readLossContainmentSettings([env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    const LossContainmentSettings d = read({});
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.extremeEvents, 16u);
    EXPECT_EQ(d.tailHoldMs, 2500);

    EXPECT_FALSE(read({{"QUORVIN_LOSS_CONTAINMENT", "0"}}).enabled);
    EXPECT_FALSE(read({{"QUORVIN_LOSS_CONTAINMENT", "off"}}).enabled) << "no digits reads as 0";
    EXPECT_TRUE(read({{"QUORVIN_LOSS_CONTAINMENT", "1"}}).enabled);

    struct Case {
        const char* name;
        const char* value;
        int64_t expected;
        // Exactly one of the two member pointers is set per case, because holds and event counts
        // have different types; the other is nullptr and selects the branch below.
        int64_t LossContainmentSettings::*holdField;
        uint32_t LossContainmentSettings::*eventField;
    };
    using S = LossContainmentSettings;
    // Zero, negative and non-numeric values give the default, while positive ones are clamped to
    // the setting's range. So for the extreme threshold "0" reads as 16, but "2" is raised to 4
    // and "9999" lowered to 300.
    const std::vector<Case> cases = {
        {"QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS", "0", 16, nullptr, &S::extremeEvents},
        {"QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS", "2", 4, nullptr, &S::extremeEvents},
        {"QUORVIN_LOSS_CONTAINMENT_EXTREME_EVENTS", "9999", 300, nullptr, &S::extremeEvents},
        {"QUORVIN_LOSS_CONTAINMENT_SEVERE_EVENTS", "1", 2, nullptr, &S::severeEvents},
        {"QUORVIN_LOSS_CONTAINMENT_SEVERE_EVENTS", "500", 200, nullptr, &S::severeEvents},
        {"QUORVIN_LOSS_CONTAINMENT_MOD_EVENTS", "1", 1, nullptr, &S::moderateEvents},
        {"QUORVIN_LOSS_CONTAINMENT_MOD_EVENTS", "-3", 3, nullptr, &S::moderateEvents},
        {"QUORVIN_LOSS_CONTAINMENT_EXTREME_HOLD_MS", "10", 750, &S::extremeHoldMs, nullptr},
        {"QUORVIN_LOSS_CONTAINMENT_SEVERE_HOLD_MS", "0", 3500, &S::severeHoldMs, nullptr},
        {"QUORVIN_LOSS_CONTAINMENT_MOD_HOLD_MS", "99999", 10000, &S::moderateHoldMs, nullptr},
        {"QUORVIN_LOSS_CONTAINMENT_TAIL_RECENT_MS", "5", 1000, &S::tailRecentMs, nullptr},
        {"QUORVIN_LOSS_CONTAINMENT_TAIL_HOLD_MS", "x", 2500, &S::tailHoldMs, nullptr},
    };
    for (const Case& c : cases) {
        const S s = read({{c.name, c.value}});
        const int64_t got = c.holdField ? s.*(c.holdField) : static_cast<int64_t>(s.*(c.eventField));
        EXPECT_EQ(got, c.expected) << c.name << "=" << c.value;
    }
}

// ---- NACK-burst window ----

TEST(NackBurstWindowTest, WeakWindowsBecomePersistentOnlyWhenBothSumsReach18) {
    struct Series {
        uint32_t eventsPerWindow;
        uint32_t pktsPerWindow;
        bool persistentAtFourth;
    };
    // After four windows the first series has 12 events and 20 packets, so the events fall short
    // of 18. The second has 20 of both, and its 15 after three windows explains why the mark
    // appears at the fourth.
    for (const Series& series : {Series{3, 5, false}, Series{5, 5, true}}) {
        NackBurstWindow w;
        uint32_t events = 0, pkts = 0;
        updateNackBurstWindow(w, events, pkts, kT);  // primes
        for (int i = 1; i <= 4; ++i) {
            events += series.eventsPerWindow;
            pkts += series.pktsPerWindow;
            const NackBurstWindowStep step = updateNackBurstWindow(w, events, pkts, kT + 5000 * i);
            EXPECT_TRUE(step.evaluated);
            EXPECT_TRUE(nackWindowFresh(w, kT + 5000 * i)) << "two or more events make a window fresh";
            const bool persistent = nackWindowPersistentWeak(w, kT + 5000 * i);
            EXPECT_EQ(persistent, i == 4 && series.persistentAtFourth)
                << series.eventsPerWindow << "/" << series.pktsPerWindow << " window " << i;
        }
        EXPECT_EQ(w.weakWindows, 4u);
        EXPECT_EQ(w.weakEvents, 4 * series.eventsPerWindow);
        EXPECT_EQ(w.weakPkts, 4 * series.pktsPerWindow);
    }
}

TEST(NackBurstWindowTest, CadenceSeriesAgeAndStrongWindows) {
    NackBurstWindow w;
    EXPECT_FALSE(updateNackBurstWindow(w, 10, 10, kT).evaluated) << "the first call only stores the totals";
    // A call that comes too early leaves the stored totals at 10. Otherwise the growth it saw
    // would be lost to the next evaluated window.
    EXPECT_FALSE(updateNackBurstWindow(w, 20, 20, kT + 4999).evaluated) << "less than 5000 ms since the last";
    EXPECT_EQ(w.lastEvents, 10u);

    NackBurstWindowStep step = updateNackBurstWindow(w, 14, 15, kT + 5000);  // weak: 4 events, 5 packets
    EXPECT_TRUE(step.grew);
    EXPECT_EQ(step.windowMs, 5000);
    EXPECT_EQ(w.weakWindows, 1u);
    EXPECT_EQ(w.weakSeriesStartMs, kT + 5000);
    // A weak window more than 20 s after the series began starts a new series.
    updateNackBurstWindow(w, 18, 20, kT + 25001);
    EXPECT_EQ(w.weakWindows, 1u);
    EXPECT_EQ(w.weakSeriesStartMs, kT + 25001);
    // Exactly 20 s still counts.
    updateNackBurstWindow(w, 22, 25, kT + 45001);
    EXPECT_EQ(w.weakWindows, 2u);

    // A strong window ends the weak series and the persistent mark.
    w.persistentUntilMs = kT + 60000;
    updateNackBurstWindow(w, 22, 40, kT + 50001);  // 0 events, 15 packets
    EXPECT_EQ(w.weakWindows, 0u);
    EXPECT_EQ(w.weakSeriesStartMs, 0);
    EXPECT_FALSE(nackWindowPersistentWeak(w, kT + 50001));
    EXPECT_EQ(w.lastDeltaPkts, 15u);

    // Fresh by packets alone; marks end 5000 ms later.
    updateNackBurstWindow(w, 22, 60, kT + 55001);
    EXPECT_TRUE(nackWindowFresh(w, kT + 60000));
    EXPECT_FALSE(nackWindowFresh(w, kT + 60001));

    // Counters that went down give no growth.
    step = updateNackBurstWindow(w, 1, 1, kT + 65001);
    EXPECT_FALSE(step.grew);
    EXPECT_EQ(w.lastDeltaEvents, 0u);
}

}  // namespace
}  // namespace quorvin
