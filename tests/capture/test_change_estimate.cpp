// The 16 x 16 luma-grid change estimate.
#include <gtest/gtest.h>

#include <vector>

#include "capture/change_estimate.h"

using quorvin::capture::LumaChangeEstimate;

namespace {

// A plane whose sample rows (multiples of h / 17) below `changedRows` sample rows get `delta`.
std::vector<uint8_t> plane(int w, int h, int changedSampleRows, int delta) {
    // A base of 100 leaves room for each delta in the table, from -9 to 50, without wrapping the
    // byte.
    std::vector<uint8_t> p(static_cast<size_t>(w) * h, 100);
    // For h = 360 the step is 21, so the changed rows sit at 21, 42 and so on up to 336 for r =
    // 16.
    const int sy = h / 17;
    for (int r = 1; r <= changedSampleRows; ++r)
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(r * sy) * w + x] = static_cast<uint8_t>(100 + delta);
    return p;
}

}  // namespace

TEST(LumaChangeEstimate, FirstFramePrimesSecondMeasuresTheShareThatMovedByNineOrMore) {
    struct Case {
        int changedRows;
        int delta;
        float expected;
    };
    // The expected share is changedRows / 16, as a changed row alters all its 16 samples: 4 rows
    // make 64 of 256, or 0.25. The deltas 9, 8 and -9 pin the threshold as inclusive and blind to
    // sign.
    const Case cases[] = {{0, 50, 0.0f}, {4, 50, 0.25f}, {16, 50, 1.0f}, {8, 9, 0.5f}, {8, 8, 0.0f}, {8, -9, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.changedRows << " rows by " << c.delta);
        LumaChangeEstimate e;
        EXPECT_FLOAT_EQ(e.policyDirty(), 0.12f);
        const auto base = plane(640, 360, 0, 0);
        ASSERT_TRUE(e.measure(base.data(), 640, 640, 360));
        EXPECT_FLOAT_EQ(e.dirtyRatio(), 0.0f);
        const auto next = plane(640, 360, c.changedRows, c.delta);
        ASSERT_TRUE(e.measure(next.data(), 640, 640, 360));
        EXPECT_FLOAT_EQ(e.dirtyRatio(), c.expected);
        EXPECT_FLOAT_EQ(e.policyDirty(), c.expected);
    }
}

TEST(LumaChangeEstimate, SmallPlanesAreNeverMeasuredAndIdleOrUnmeasuredFramesSetTheirValues) {
    LumaChangeEstimate e;
    // The same 12,600 bytes serve both shapes, so each call falls short in one dimension only.
    const std::vector<uint8_t> tiny(63 * 200, 0);
    EXPECT_FALSE(e.measure(tiny.data(), 63, 63, 200));
    EXPECT_FALSE(e.measure(tiny.data(), 200, 200, 63));
    EXPECT_FALSE(e.primed());
    EXPECT_FLOAT_EQ(e.dirtyRatio(), 0.0f);
    EXPECT_FLOAT_EQ(e.policyDirty(), 0.12f);
    e.markIdle();
    EXPECT_FLOAT_EQ(e.policyDirty(), 0.0f);
    // An unmeasured frame brings back 0.12 for the policy, while an idle one reports 0.
    e.markUnmeasured();
    EXPECT_FLOAT_EQ(e.dirtyRatio(), 0.0f);
    EXPECT_FLOAT_EQ(e.policyDirty(), 0.12f);
}
