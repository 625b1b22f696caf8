// The render side of an extra-display window, without its thread: the bounded render queue with
// its stale and gate drops, and the render pass (present, last-good re-present, the freeze-exit
// report, the paused feed) driven at chosen times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "viewer/sub_display_render.h"

using quorvin::platform::I420Picture;
using quorvin::viewer::SubDisplayHooks;
using quorvin::viewer::SubDisplayStats;
using quorvin::viewer::SubRenderFrame;
using quorvin::viewer::SubRenderQueue;
using quorvin::viewer::SubRenderWorker;

namespace {

constexpr int64_t kStart = 1'000'000;

SubRenderFrame picture(uint8_t luma, int64_t decodedAtMs, bool keyframe = false) {
    auto p = std::make_shared<I420Picture>(16, 16);
    p->fill(luma, 128, 128);
    SubRenderFrame f;
    f.picture = p;
    f.width = 16;
    f.height = 16;
    f.decodedAtMs = decodedAtMs;
    f.displayIndex = 3;
    f.keyframe = keyframe;
    f.wireSeq = luma;
    return f;
}

uint8_t lumaOf(const SubRenderFrame& f) { return f.picture->y()[0]; }

// A render pass fixture: a fake presenter recording the lumas it was given.
struct RenderFixture {
    struct FreezeExit {
        int display;
        std::string target;
        int64_t holdMs;
        std::string reason;
    };
    SubDisplayStats stats;
    SubDisplayHooks hooks;
    std::vector<uint8_t> shown;
    bool presentOk = true;
    std::vector<FreezeExit> exits;
    int notes = 0;
    std::vector<int64_t> watchdog;
    std::unique_ptr<SubRenderWorker> worker;

    explicit RenderFixture(bool connection = true) {
        stats.resetForStart(kStart);
        if (connection) {
            hooks.notifyViewerFreezeExit = [this](int d, const char* t, int64_t hold, const char* r) {
                exits.push_back({d, t, hold, r});
            };
            hooks.noteCleanKeyframePresented = [this](int, const char*) { ++notes; };
        }
        hooks.evaluateSubNoProgress = [this](int64_t now) { watchdog.push_back(now); };
        worker = std::make_unique<SubRenderWorker>(3, stats, hooks, [this](const I420Picture& p, int, int) {
            if (!presentOk) return false;
            shown.push_back(p.y()[0]);
            return true;
        });
    }
};

}  // namespace

TEST(SubRenderQueue, HoldsTheNewestFourAndDropsStaleAndGatedPictures) {
    SubRenderQueue q;
    for (uint8_t i = 1; i <= 4; ++i) {
        const auto pushed = q.push(picture(i, kStart));
        EXPECT_EQ(pushed.dropped, 0u);
        EXPECT_EQ(pushed.depth, i);
    }
    // A fifth while the render thread is blocked: the oldest gives way.
    const auto fifth = q.push(picture(5, kStart));
    EXPECT_EQ(fifth.depthBefore, 4u);
    EXPECT_EQ(fifth.dropped, 1u);
    EXPECT_EQ(fifth.depth, 4u);
    auto taken = q.take(kStart + 120, false);
    ASSERT_TRUE(taken.frame);
    EXPECT_EQ(lumaOf(*taken.frame), 2) << "exactly 120 ms old is still shown";
    EXPECT_EQ(taken.stale, 0u);

    // Older than 120 ms: never shown, all of them may go.
    taken = q.take(kStart + 121, false);
    EXPECT_FALSE(taken.frame);
    EXPECT_EQ(taken.stale, 3u);
    EXPECT_EQ(q.size(), 0u);

    // The stability gate keeps only the newest waiting picture, after the stale ones went.
    q.push(picture(10, kStart));
    for (uint8_t i = 11; i <= 13; ++i) q.push(picture(i, kStart + 200));
    taken = q.take(kStart + 250, true);
    ASSERT_TRUE(taken.frame);
    EXPECT_EQ(lumaOf(*taken.frame), 13);
    EXPECT_EQ(taken.stale, 1u);
    EXPECT_EQ(taken.gateTrim, 2u);
    // One picture alone is not trimmed.
    q.push(picture(14, kStart + 250));
    taken = q.take(kStart + 260, true);
    ASSERT_TRUE(taken.frame);
    EXPECT_EQ(taken.gateTrim, 0u);
}

TEST(SubRenderWorker, TheFirstPresentReportsOneFreezeExitHeldSinceTheStart) {
    RenderFixture f;
    // Nothing to show yet: no report, the watchdog still runs.
    f.worker->pass(std::nullopt, kStart + 50, false);
    EXPECT_TRUE(f.exits.empty());
    // A presentation that fails changes nothing.
    f.presentOk = false;
    f.worker->pass(picture(1, kStart + 60, true), kStart + 60, false);
    EXPECT_TRUE(f.exits.empty());
    EXPECT_EQ(f.stats.presentedFrames.load(), 0);
    f.presentOk = true;

    f.worker->pass(picture(2, kStart + 700, true), kStart + 730, false);
    ASSERT_EQ(f.exits.size(), 1u);
    EXPECT_EQ(f.exits[0].display, 3);
    EXPECT_EQ(f.exits[0].target, "secondary");
    EXPECT_EQ(f.exits[0].holdMs, 730) << "hold = the time since the start";
    EXPECT_EQ(f.exits[0].reason, "clean-keyframe-presented");
    EXPECT_EQ(f.notes, 1) << "the clean keyframe is noted";
    EXPECT_EQ(f.stats.freezeEnteredMs.load(), 0);
    EXPECT_EQ(f.stats.lastPresentOkMs.load(), kStart + 730);

    // Later P-frames report nothing; a keyframe within 250 ms of the last report neither; one
    // after that reports progress with no hold.
    f.worker->pass(picture(3, kStart + 740), kStart + 740, false);
    f.worker->pass(picture(4, kStart + 900, true), kStart + 900, false);
    EXPECT_EQ(f.exits.size(), 1u);
    f.worker->pass(picture(5, kStart + 980, true), kStart + 980, false);
    ASSERT_EQ(f.exits.size(), 2u);
    EXPECT_EQ(f.exits[1].holdMs, 0);
    EXPECT_EQ(f.stats.presentedFrames.load(), 4) << "the failed one is not counted";
    EXPECT_EQ(f.watchdog.size(), 6u) << "every pass runs the watchdog";
}

TEST(SubRenderWorker, WithoutAConnectionTheFreezeExitIsDroppedOnce) {
    RenderFixture f(false);
    f.worker->pass(picture(1, kStart + 10, true), kStart + 10, false);
    f.worker->pass(picture(2, kStart + 400, true), kStart + 400, false);
    EXPECT_EQ(f.stats.freezeEnteredMs.load(), 0);
    EXPECT_TRUE(f.stats.freezeFirstPresentLogged.load());
    EXPECT_EQ(f.shown.size(), 2u);
}

TEST(SubRenderWorker, TheLastGoodPictureIsRepresentedAtMostEvery100msAndNotWhilePaused) {
    RenderFixture f;
    f.worker->pass(std::nullopt, kStart + 200, false);
    EXPECT_TRUE(f.shown.empty()) << "nothing good yet";
    f.worker->pass(picture(7, kStart + 1000), kStart + 1000, false);
    ASSERT_EQ(f.shown, std::vector<uint8_t>{7});

    struct Pass {
        int64_t at;
        bool paused;
        bool represented;
    };
    const Pass passes[] = {
        {1050, false, false},  // 50 ms after the fresh picture
        {1099, false, false},
        {1100, false, true},
        {1150, false, false},
        {1250, true, false},  // the host paused the feed: nothing at all
        {1260, false, true},
        {1300, false, false},
        {1360, false, true},
    };
    size_t expected = 1;
    for (const auto& p : passes) {
        SCOPED_TRACE(p.at);
        f.worker->pass(std::nullopt, kStart + p.at, p.paused);
        if (p.represented) ++expected;
        ASSERT_EQ(f.shown.size(), expected);
        EXPECT_EQ(f.shown.back(), 7);
    }
    EXPECT_EQ(f.stats.lastGoodPresents.load(), 3);
    // A paused feed shows no new picture either, and the watchdog still runs.
    const size_t watchdogBefore = f.watchdog.size();
    f.worker->pass(picture(8, kStart + 1400), kStart + 1400, true);
    EXPECT_EQ(f.shown.size(), expected);
    EXPECT_EQ(f.watchdog.size(), watchdogBefore + 1);
    // A failed re-present is tried again on the next pass.
    f.presentOk = false;
    f.worker->pass(std::nullopt, kStart + 1500, false);
    f.presentOk = true;
    f.worker->pass(std::nullopt, kStart + 1510, false);
    EXPECT_EQ(f.shown.size(), expected + 1);
}

// While the host holds the display back the window shows the paused picture, drawn again at most
// every 100 ms so it follows resizes, and the display's pictures come back with the resume.
TEST(SubRenderWorker, APausedFeedShowsThePausedPictureAndTheResumeBringsPicturesBack) {
    SubDisplayStats stats;
    stats.resetForStart(kStart);
    SubDisplayHooks hooks;
    std::vector<std::string> shown;  // "pause" or the picture's luma
    SubRenderWorker worker(
        3, stats, hooks,
        [&](const I420Picture& p, int, int) {
            shown.push_back(std::to_string(p.y()[0]));
            return true;
        },
        &quorvin::platform::clock,
        [&] {
            shown.push_back("pause");
            return true;
        });
    worker.pass(picture(7, kStart + 10), kStart + 10, false);
    struct Pass {
        int64_t at;
        bool paused;
        bool withPicture;
        const char* expected;  // what this pass drew, "" for nothing
    };
    const Pass passes[] = {
        {20, true, false, "pause"},  // at once
        {60, true, true, ""},        // neither a new picture nor the pause again yet
        {119, true, false, ""},
        {120, true, false, "pause"},  // again after 100 ms
        {130, false, true, "9"},      // resumed: the display's pictures again
        {140, true, false, "pause"},  // a new pause shows at once
    };
    for (const auto& p : passes) {
        SCOPED_TRACE(p.at);
        const size_t before = shown.size();
        worker.pass(p.withPicture ? std::optional<SubRenderFrame>(picture(9, kStart + p.at)) : std::nullopt,
                    kStart + p.at, p.paused);
        if (*p.expected == '\0') {
            EXPECT_EQ(shown.size(), before);
        } else {
            ASSERT_EQ(shown.size(), before + 1);
            EXPECT_EQ(shown.back(), p.expected);
        }
    }
}
