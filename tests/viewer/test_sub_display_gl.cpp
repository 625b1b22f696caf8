// An extra-display window's pipeline on the real backends: an x264 stream decoded by libavcodec
// and presented by EGL + OpenGL into an X11 window on the test display, its pixels read back;
// resizing the window changes the presentation geometry once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/sub_display_pipeline.h"
#include "support/egl_test_window.h"
#include "support/wait_for.h"
#include "viewer/x264_test_stream.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using quorvin::test::kBarsRgb;
using quorvin::test::waitFor;
using quorvin::viewer::SubDisplayFeed;
using quorvin::viewer::SubDisplayPipeline;

namespace {

constexpr int kTolerance = 14;

}  // namespace

TEST(SubDisplayGl, AnExtraWindowShowsItsDisplayLetterboxedAndAResizeChangesTheGeometryOnce) {
    const char* name = std::getenv("DISPLAY");
    ASSERT_TRUE(name && *name) << "the window tests run under Xvfb";
    Display* dpy = quorvin::test::eglTestConnection(name);
    ASSERT_NE(dpy, nullptr);
    constexpr int kW = 200, kH = 200;
    const Window win = quorvin::test::mappedTestWindow(dpy, 20, 20, kW, kH);

    // Time stands still for the pipeline: no picture grows stale on a slow machine.
    quorvin::platform::ScopedManualClock clock;
    quorvin::platform::installVideoDecoder(quorvin::platform::linux_backend::makeAvcodecVideoDecoder(1));
    quorvin::platform::installVideoPresenter(quorvin::platform::linux_backend::makeEglVideoPresenter());
    {
        auto feed = std::make_shared<SubDisplayFeed>(1, SubDisplayFeed::Hooks{});
        feed->start();
        std::atomic<uint64_t> remote{0};
        quorvin::viewer::SubDisplayHooks hooks;
        hooks.setRemoteSize = [&](int w, int h) { remote = (static_cast<uint64_t>(w) << 32) | static_cast<uint32_t>(h); };
        SubDisplayPipeline pipeline(feed, reinterpret_cast<void*>(static_cast<uintptr_t>(win)), dpy, hooks);
        pipeline.setKeepLastPicture(true);
        pipeline.setViewSize(kW, kH);
        pipeline.start();

        // A 16:9 picture of colour bars in a square window.
        quorvin::test::X264Stream stream(320, 180, 1000);
        auto push = [&](bool keyframe) {
            const auto f = stream.encodeBars(0, keyframe);
            feed->enqueue(f.annexB.data(), f.annexB.size(), f.keyframe, 320, 180, 0, 0.0);
        };
        push(true);
        ASSERT_TRUE(waitFor([&] { return pipeline.presentedFrames() >= 1; }));
        EXPECT_EQ(remote.load(), (uint64_t{320} << 32) | 180u) << "the view learns the picture's size";

        std::vector<uint8_t> rgba;
        int w = 0, h = 0;
        ASSERT_TRUE(pipeline.lastPicture(&rgba, &w, &h));
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);
        auto px = [&](int x, int y) { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; };
        for (int bar = 0; bar < 8; ++bar) {
            const uint8_t* p = px((2 * bar + 1) * kW / 16, kH / 2);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], kBarsRgb[bar][c], kTolerance) << "bar " << bar;
        }
        // The picture is 112.5 pixels high, centred: black above and below it.
        for (int y : {5, 40, 160, 195})
            for (int c = 0; c < 3; ++c) EXPECT_LE(px(100, y)[c], 4) << "row " << y;
        for (int y : {47, 152}) EXPECT_GE(px(kW / 16, y)[0], 200) << "the white bar reaches row " << y;
        const uint32_t changesBefore = pipeline.stats().geometryChanges.load();

        // The window is resized: the next presentation changes the geometry, later ones do not.
        XResizeWindow(dpy, win, 320, 200);
        XSync(dpy, False);
        pipeline.setViewSize(320, 200);
        push(false);
        ASSERT_TRUE(waitFor([&] { return pipeline.presentedFrames() >= 2; }));
        push(false);
        ASSERT_TRUE(waitFor([&] { return pipeline.presentedFrames() >= 3; }));
        EXPECT_EQ(pipeline.stats().geometryChanges.load(), changesBefore + 1);
        ASSERT_TRUE(pipeline.lastPicture(&rgba, &w, &h));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 200);
        const uint8_t* centre = &rgba[(static_cast<size_t>(100) * w + 20) * 4];
        EXPECT_GE(centre[0], 200) << "the white bar fills the left of the wider window";
        pipeline.stop();
    }
    quorvin::platform::installVideoDecoder(nullptr);
    quorvin::platform::installVideoPresenter(nullptr);
    XDestroyWindow(dpy, win);
}
