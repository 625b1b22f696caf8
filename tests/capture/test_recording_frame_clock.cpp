// The recording's frame grid: every picture sits at the slot of its capture time, and a picture
// whose slot is taken is dropped, so a capture faster than the grid keeps the file's length
// equal to the time recorded.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "capture/recording_frame_clock.h"

using quorvin::capture::RecordingFrameClock;

namespace {

constexpr double kPeriodMs = 1000.0 / 30;

TEST(RecordingFrameClock, StampsEachPictureAtItsOwnSlotOrDropsIt) {
    struct Case {
        const char* name;
        std::vector<double> capturedMs;
        std::vector<double> expected;  // NAN: dropped
    };
    const double n = NAN;
    const Case cases[] = {
        {"on the grid", {0, 33.4, 66.7, 100}, {0, kPeriodMs, 2 * kPeriodMs, 3 * kPeriodMs}},
        {"two in one slot: the second goes", {0, 10, 40}, {0, n, kPeriodMs}},
        {"a gap leaves slots empty", {0, 200}, {0, 6 * kPeriodMs}},
        {"before the start: the first slot, once", {-50, -5, 30}, {0, n, kPeriodMs}},
        {"a time that is not a number", {NAN, std::numeric_limits<double>::infinity(), 0}, {n, n, 0}},
        {"out of order: the late one goes", {100, 50, 140}, {3 * kPeriodMs, n, 4 * kPeriodMs}},
    };
    for (const Case& c : cases) {
        RecordingFrameClock clock(kPeriodMs);
        ASSERT_EQ(c.capturedMs.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.capturedMs.size(); ++i) {
            const auto got = clock.stamp(c.capturedMs[i]);
            if (std::isnan(c.expected[i])) {
                EXPECT_FALSE(got.has_value()) << c.name << " #" << i;
            } else {
                ASSERT_TRUE(got.has_value()) << c.name << " #" << i;
                EXPECT_NEAR(*got, c.expected[i], 1e-9) << c.name << " #" << i;
            }
        }
    }
}

// A scripted capture that delivers faster than the grid, with jitter, for ten minutes: the last
// picture's time is the time recorded, and no picture sits more than half a slot from its capture.
TEST(RecordingFrameClock, AFasterCaptureKeepsTheRecordedTimeOverTenMinutes) {
    for (const double fps : {31.0, 35.0, 60.0, 144.0}) {
        RecordingFrameClock clock(kPeriodMs);
        const double step = 1000.0 / fps;
        double lastPts = -1, worst = 0, capturedMs = 0;
        int kept = 0;
        for (int i = 0; capturedMs < 600'000.0; ++i) {
            capturedMs = i * step + ((i * 7919) % 11 - 5) * 0.4;  // ±2 ms of tick jitter
            if (const auto pts = clock.stamp(capturedMs)) {
                EXPECT_GT(*pts, lastPts);
                lastPts = *pts;
                worst = std::max(worst, std::abs(*pts - capturedMs));
                ++kept;
            }
        }
        EXPECT_NEAR(lastPts, capturedMs, 200.0) << fps << " fps";
        EXPECT_LE(worst, kPeriodMs / 2 + 1e-6) << fps << " fps";
        EXPECT_LE(kept, 600 * 30 + 1) << fps << " fps: at most one picture per slot";
        EXPECT_GE(kept, 600 * 30 * 95 / 100) << fps << " fps";
    }
}

}  // namespace
