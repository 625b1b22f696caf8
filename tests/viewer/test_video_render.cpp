// The primary render path's pure parts: the drawable-wait classes and the summary's p95
// estimate, the overlay cursor's placement by its hotspot, and the await state being atomics.
// The render stage itself is tested at its seam (test_render_stage.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>

#include "platform/video_presenter.h"
#include "viewer/decode_stage.h"
#include "viewer/video_pipeline.h"

namespace {

using quorvin::platform::OverlayCursorImage;
using quorvin::platform::RectF;
namespace vv = quorvin::viewer_video;

TEST(VideoPresentationMath, P95EstimateFromTheBuckets) {
    struct Case {
        const char* what;
        std::array<uint32_t, 6> buckets;
        int64_t p95;
    };
    const Case cases[] = {
        {"no waits", {0, 0, 0, 0, 0, 0}, 0},
        {"96 fast, 4 of 250 ms: t = 5 is not reached by the slow ones", {96, 0, 0, 0, 4, 0}, 2},
        {"95 fast, 5 of 250 ms", {95, 0, 0, 0, 5, 0}, 600},
        {"one wait of a second", {0, 0, 0, 0, 0, 1}, 1500},
        {"a single fast wait", {1, 0, 0, 0, 0, 0}, 2},
        {"t rounds up: 21 waits need 2", {19, 1, 1, 0, 0, 0}, 10},
        {"all in the middle", {0, 0, 7, 0, 0, 0}, 33},
        {"120 ms class", {50, 0, 0, 3, 0, 0}, 125},
    };
    for (const auto& c : cases) EXPECT_EQ(vv::p95ApproxMs(c.buckets), c.p95) << c.what;
}

TEST(VideoPresentationMath, WaitBucketsAndClasses) {
    struct Case {
        int64_t waitNs;
        int bucket;
        bool pressure, suspend, severe;
        int64_t hold;
    };
    const Case cases[] = {
        {4'999'999, 0, false, false, false, 0},     {5'000'000, 1, false, false, false, 0},
        {15'999'999, 1, false, false, false, 0},    {31'999'999, 2, false, false, false, 0},
        {32'000'000, 2, true, false, false, 0},     {120'000'000, 3, true, true, false, 0},
        {499'999'999, 4, true, true, false, 0},     {600'000'000, 4, true, true, true, 1500},
        {3'500'000'000, 5, true, true, true, 5000}, {3'000'000'000, 5, true, true, true, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitNs);
        EXPECT_EQ(vv::waitBucket(c.waitNs), c.bucket);
        const auto w = vv::classifyDrawableWait(c.waitNs);
        EXPECT_EQ(w.pressure, c.pressure);
        EXPECT_EQ(w.suspend, c.suspend);
        EXPECT_EQ(w.severe, c.severe);
        EXPECT_EQ(w.stabilityHoldMs, c.hold);
    }
}

TEST(VideoOverlayCursor, TheHotspotSitsAtThePointerAtAnyScale) {
    // A 1920 x 1080 frame in a 960 x 540 drawable: scale 0.5, no bars.
    const RectF video = quorvin::platform::videoRect(1920, 1080, 960, 540);
    EXPECT_FLOAT_EQ(video.width, 960);
    EXPECT_FLOAT_EQ(video.y, 0);
    struct Case {
        const char* what;
        OverlayCursorImage image;
        float x, y, w, h;
    };
    OverlayCursorImage arrow{12, 16, 0, 0, 1.0f, {}};
    OverlayCursorImage ibeam{9, 18, 4, 9, 1.0f, {}};
    OverlayCursorImage hidpi{32, 32, 8, 16, 2.0f, {}};
    OverlayCursorImage empty{0, 0, 0, 0, 0.05f, {}};
    const Case cases[] = {
        {"arrow: hotspot 0, unchanged", arrow, 500, 250, 6, 8},
        {"I-beam: hotspot (4, 9) scaled by 0.5", ibeam, 498, 245.5f, 4.5f, 9},
        {"HiDPI shape: half its pixels, hotspot halved too", hidpi, 498, 246, 8, 8},
        {"no size: 16 x 21, tiny source scale counts as 1", empty, 500, 250, 8, 10.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RectF r = quorvin::platform::overlaySpriteRect(video, 1920, 1080, c.image, {true, 1000, 500});
        EXPECT_FLOAT_EQ(r.x, c.x);
        EXPECT_FLOAT_EQ(r.y, c.y);
        EXPECT_FLOAT_EQ(r.width, c.w);
        EXPECT_FLOAT_EQ(r.height, c.h);
    }
    // Letterboxed: a 4:3 frame in a 16:9 drawable is offset by its bar.
    const RectF boxed = quorvin::platform::videoRect(800, 600, 1600, 600);
    EXPECT_FLOAT_EQ(boxed.x, 400);
    const RectF r = quorvin::platform::overlaySpriteRect(boxed, 800, 600, ibeam, {true, 0, 0});
    EXPECT_FLOAT_EQ(r.x, 400 - 4);
    EXPECT_FLOAT_EQ(r.y, -9);
}

// The decode thread writes these while the receive and dispatch threads read them: plain fields
// would be data races. (The presentation's fields: test_render_stage.cpp.)
TEST(VideoPresentationState, AwaitStateSharedAcrossThreadsIsAtomic) {
    static_assert(std::is_same_v<decltype(quorvin::viewer::AwaitKeyframe::decoderPoisoned), std::atomic<bool>>);
    static_assert(std::is_same_v<decltype(quorvin::viewer::AwaitKeyframe::softResyncActive), std::atomic<bool>>);
}

}  // namespace
