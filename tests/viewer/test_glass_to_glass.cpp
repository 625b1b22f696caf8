// The viewer's glass-to-glass meter: which host stamps it trusts, how it maps a frame's media
// stamp onto the host's wall clock through the send stamps, and what its window keeps and
// reports. Every time is given explicitly, so nothing here depends on the real clocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "viewer/glass_to_glass.h"

using Meter = quorvin::viewer::GlassToGlassMeter;

namespace {

// The host's clocks: its wall clock runs this far ahead of its media clock.
constexpr double kHostOffsetMs = 1'767'225'000'000.0;
// This machine's wall clock at steady time 0 (the same wall clock as the host's: one machine).
constexpr int64_t kLocalWallAtZero = 1'767'225'000'000 + 40'000;

Meter::LocalTime at(int64_t steadyMs) { return {steadyMs, kLocalWallAtZero + steadyMs}; }
// The host's media stamp of a frame encoded at local steady time t (the host's media clock here
// equals its wall clock minus kHostOffsetMs, and its wall clock is ours).
double mediaAt(double steadyMs) { return static_cast<double>(kLocalWallAtZero) + steadyMs - kHostOffsetMs; }
uint64_t wallAt(double steadyMs) { return static_cast<uint64_t>(static_cast<double>(kLocalWallAtZero) + steadyMs); }

// A meter that has seen one send stamp sent `sendLagMs` after its frame was encoded at `t`.
void learnClock(Meter& m, int64_t t, double sendLagMs = 0) {
    ASSERT_TRUE(m.noteHostClock(wallAt(t + sendLagMs), mediaAt(static_cast<double>(t)), at(t)));
}

}  // namespace

TEST(GlassToGlassStamps, ThePeersStampsAreCheckedBeforeUse) {
    const Meter::Limits limits;
    const int64_t now = 1'767'225'600'000;
    struct Case {
        uint64_t stamp;
        bool usable;
    } cases[] = {
        {0, false},
        {static_cast<uint64_t>(now), true},
        {static_cast<uint64_t>(now + 2'900), true},    // a little ahead: clocks of two machines
        {static_cast<uint64_t>(now + 3'100), false},   // further in the future
        {static_cast<uint64_t>(now - 59'000), true},
        {static_cast<uint64_t>(now - 61'000), false},  // older than a minute
        {std::numeric_limits<uint64_t>::max(), false},
        {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Meter::wallStampUsable(c.stamp, now, limits), c.usable) << c.stamp;
    }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -5.0, 0.0, 1e300}) {
        EXPECT_FALSE(Meter::mediaStampUsable(bad)) << bad;
    }
    EXPECT_TRUE(Meter::mediaStampUsable(123'456.75));

    // A refused stamp teaches the meter nothing: the frame presented after it gives no sample.
    Meter m;
    EXPECT_FALSE(m.noteHostClock(wallAt(1000) + 10'000, mediaAt(1000), at(1000)));  // 10 s ahead
    EXPECT_FALSE(m.noteHostClock(wallAt(1000) - 120'000, mediaAt(1000), at(1000)));  // 2 min old
    EXPECT_FALSE(m.noteHostClock(wallAt(1000), std::nan(""), at(1000)));
    m.noteFrame(7, mediaAt(1000), 1000, at(1001));
    EXPECT_FALSE(m.notePresented(7, at(1020)));
    // A frame whose own media stamp is not a number gives none either, once the clock is known.
    learnClock(m, 1030);
    m.noteFrame(8, std::numeric_limits<double>::infinity(), 1000, at(1031));
    EXPECT_FALSE(m.notePresented(8, at(1040)));
}

TEST(GlassToGlassMapping, EachPresentedFrameIsMeasuredFromItsHostStampThroughTheClosestSendStamp) {
    Meter m;
    // Send stamps leave 4, 1 and 6 ms after their frames: the 1 ms one is the closest mapping.
    learnClock(m, 1000, 4);
    learnClock(m, 1100, 1);
    learnClock(m, 1200, 6);
    // A frame encoded at 1300, presented 20 ms later: measured as 19 (the mapping's 1 ms).
    m.noteFrame(42, mediaAt(1300), 5000, at(1305));
    const auto sample = m.notePresented(42, at(1320));
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(*sample, 19.0);
    // Presented once is measured once; a frame never received, or one that only shares its
    // slot (512 sequence numbers later), gives no sample.
    EXPECT_FALSE(m.notePresented(42, at(1321)));
    EXPECT_FALSE(m.notePresented(43, at(1322)));
    m.noteFrame(44, mediaAt(1310), 5000, at(1315));
    EXPECT_FALSE(m.notePresented(44 + 512, at(1330)));
    EXPECT_TRUE(m.notePresented(44, at(1331)));

    // A stamp sent exactly at its frame's encode makes the mapping exact.
    learnClock(m, 1400, 0);
    m.noteFrame(45, mediaAt(1500), 5000, at(1505));
    EXPECT_DOUBLE_EQ(*m.notePresented(45, at(1533)), 33.0);

    // The machine's wall clock steps 500 ms forward (both ends read it). Host clock pairs older
    // than the offset memory no longer count, so the new pair alone maps the next frame; with
    // the old pairs still in, the frame would read 500 ms too late.
    const int64_t later = 1400 + Meter::Limits{}.offsetMemoryMs + 1000;
    auto stepped = [](int64_t t) { return Meter::LocalTime{t, kLocalWallAtZero + t + 500}; };
    ASSERT_TRUE(m.noteHostClock(wallAt(static_cast<double>(later)) + 500, mediaAt(static_cast<double>(later)),
                                stepped(later)));
    m.noteFrame(46, mediaAt(static_cast<double>(later) + 10), 5000, stepped(later + 12));
    EXPECT_DOUBLE_EQ(*m.notePresented(46, stepped(later + 30)), 20.0);
}

TEST(GlassToGlassWindow, ReportsPercentilesRateAndBitrateOverTheLastFiveSecondsOnly) {
    Meter m;
    learnClock(m, 100);
    // Ten seconds at 50 fps, 12500 bytes a frame (5 Mbit/s). The first five seconds' frames take
    // 500 ms each; of the last five's 250, 100 take 10 ms, 100 take 20, 40 take 30 and 10 take 90.
    int64_t t = 1000;
    for (int i = 0; i < 500; ++i, t += 20) {
        const auto seq = static_cast<uint16_t>(i);
        const int k = i - 250;
        const double glass = k < 0 ? 500.0 : k < 100 ? 10.0 : k < 200 ? 20.0 : k < 240 ? 30.0 : 90.0;
        m.noteFrame(seq, mediaAt(static_cast<double>(t) - glass), 12'500, at(t));
        ASSERT_TRUE(m.notePresented(seq, at(t)));
    }
    // Just before the 251st newest frame would fall in: exactly the last 250.
    const Meter::Report r = m.report(t - 20 + 19);
    EXPECT_EQ(r.frames, 250u);
    EXPECT_DOUBLE_EQ(r.p50Ms, 20.0);
    EXPECT_DOUBLE_EQ(r.p95Ms, 30.0);
    EXPECT_DOUBLE_EQ(r.fps, 50.0);
    EXPECT_DOUBLE_EQ(r.mbps, 5.0);

    // Five seconds without a frame: the window is empty, nothing from before is reported.
    const Meter::Report empty = m.report(t + 6000);
    EXPECT_EQ(empty.frames, 0u);
    EXPECT_EQ(empty.fps, 0.0);
    EXPECT_EQ(empty.mbps, 0.0);
}

TEST(GlassToGlassWindow, HoldsAtMostItsSampleBoundAndReportsEveryFiveSeconds) {
    Meter::Limits limits;
    limits.maxSamples = 64;
    Meter m(limits);
    learnClock(m, 100);
    EXPECT_FALSE(m.reportIfDue(100'000)) << "nothing presented yet";
    // 200 frames within one second: only the newest 64 are kept (10 ms each; the older 30 ms).
    for (int i = 0; i < 200; ++i) {
        const int64_t t = 1000 + i * 5;
        m.noteFrame(static_cast<uint16_t>(i), mediaAt(static_cast<double>(t) - (i < 136 ? 30 : 10)), 100, at(t));
        m.notePresented(static_cast<uint16_t>(i), at(t));
    }
    const Meter::Report r = m.report(2000);
    EXPECT_EQ(r.frames, 64u);
    EXPECT_DOUBLE_EQ(r.p95Ms, 10.0);

    EXPECT_FALSE(m.reportIfDue(5999)) << "the first line comes 5 s after the first presentation";
    EXPECT_TRUE(m.reportIfDue(6000));
    EXPECT_FALSE(m.reportIfDue(10'999));
    EXPECT_TRUE(m.reportIfDue(11'000));

    // A new connection starts from nothing: no clock, no frames, no schedule.
    m.reset();
    EXPECT_EQ(m.report(11'001).frames, 0u);
    EXPECT_FALSE(m.reportIfDue(20'000));
    m.noteFrame(1, mediaAt(20'000), 100, at(20'001));
    EXPECT_FALSE(m.notePresented(1, at(20'010))) << "the old clock pairs are gone";
}

TEST(GlassToGlassMapping, TheObserverSeesEverySampleWithItsHostStamp) {
    Meter m;
    std::vector<Meter::Sample> seen;
    m.setSampleObserver([&](const Meter::Sample& s) { seen.push_back(s); });
    learnClock(m, 100);
    m.noteFrame(9, mediaAt(200), 100, at(201));
    m.notePresented(9, at(216));
    m.notePresented(10, at(217));  // never received: no sample
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wireSeq, 9u);
    EXPECT_DOUBLE_EQ(seen[0].hostMediaMs, mediaAt(200));
    EXPECT_DOUBLE_EQ(seen[0].glassMs, 16.0);
}

// Every frame the viewer presents is timed, re-draws aside. The host stamps its wall clock on
// about every 100th data datagram, so at a low bitrate the first stamp comes seconds into the
// stream; the frames presented before it are timed when it comes.
TEST(GlassToGlassCoverage, EveryFramePresentedIsTimedOnceTheHostsClockIsKnown) {
    Meter m;
    std::vector<Meter::Sample> seen;
    m.setSampleObserver([&](const Meter::Sample& s) { seen.push_back(s); });
    // Two seconds at 25 fps, each frame taking 30 ms from its host stamp to its presentation;
    // the host's first clock stamp rides on frame 60's datagram.
    int64_t t = 1000;
    for (uint16_t seq = 0; seq < 50; ++seq, t += 40) {
        m.noteFrame(seq, mediaAt(static_cast<double>(t) - 30), 300, at(t - 5));
        if (seq == 30) {
            const Meter::Report before = m.report(t - 1);
            EXPECT_EQ(before.frames, 0u);
            EXPECT_EQ(before.presented, 30u);
            EXPECT_EQ(before.awaitingClock, 30u) << "presented before the host's clock was known";
        }
        if (seq == 40) learnClock(m, t - 30, 2);
        const auto sample = m.notePresented(seq, at(t));
        EXPECT_EQ(sample.has_value(), seq >= 40) << "frame " << seq;
        // The same picture drawn again (its cursor moved): nothing new was presented.
        EXPECT_FALSE(m.notePresented(seq, at(t + 20)));
    }
    const Meter::Report r = m.report(t);
    EXPECT_EQ(r.presented, 50u) << "re-draws are not presentations";
    EXPECT_EQ(r.frames, 50u) << "every presented frame has its sample";
    EXPECT_EQ(r.awaitingClock, 0u);
    EXPECT_DOUBLE_EQ(r.fps, 25.0);
    EXPECT_DOUBLE_EQ(r.p50Ms, 28.0);  // the send stamp went out 2 ms after the encoder returned
    ASSERT_EQ(seen.size(), 50u);
    std::vector<uint16_t> seqs;
    for (const auto& s : seen) seqs.push_back(s.wireSeq);
    for (uint16_t seq = 0; seq < 50; ++seq) EXPECT_EQ(seqs[seq], seq) << "each frame once, in order";

    // A window whose host clock never came says so: presented, not timed, waiting for it.
    Meter late;
    for (uint16_t seq = 0; seq < 10; ++seq) {
        late.noteFrame(seq, mediaAt(1000.0 + seq * 40), 300, at(1005 + seq * 40));
        late.notePresented(seq, at(1030 + seq * 40));
    }
    const Meter::Report waiting = late.report(1500);
    EXPECT_EQ(waiting.presented, 10u);
    EXPECT_EQ(waiting.frames, 0u);
    EXPECT_EQ(waiting.awaitingClock, 10u);
    // Frames presented longer than the window ago are not timed late: they left the window.
    learnClock(late, 7000);
    EXPECT_EQ(late.report(7000).frames, 0u);
}

// A meter whose limits keep no host clock pair (a negative offset memory drops each pair as it
// comes) meets the first stamp with frames waiting for it: they stay untimed and waiting,
// nothing is mapped through a pair it does not have, and a later frame is not timed either.
TEST(GlassToGlassCoverage, FramesWaitingForTheClockStayWaitingWhenTheLimitsKeepNoClockPair) {
    Meter::Limits limits;
    limits.offsetMemoryMs = -1;
    Meter m(limits);
    std::vector<Meter::Sample> seen;
    m.setSampleObserver([&](const Meter::Sample& s) { seen.push_back(s); });
    for (uint16_t seq = 0; seq < 5; ++seq) {
        m.noteFrame(seq, mediaAt(1000.0 + seq * 40), 300, at(1005 + seq * 40));
        EXPECT_FALSE(m.notePresented(seq, at(1030 + seq * 40)));
    }
    EXPECT_TRUE(m.noteHostClock(wallAt(1200), mediaAt(1200), at(1200)));
    m.noteFrame(5, mediaAt(1200), 300, at(1205));
    EXPECT_FALSE(m.notePresented(5, at(1230)));
    const Meter::Report r = m.report(1300);
    EXPECT_EQ(r.presented, 6u);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.awaitingClock, 6u);
    EXPECT_TRUE(seen.empty());
}
