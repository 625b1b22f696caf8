// The presentation path is decided from the driver's and the X server's answers alone; and when
// a picture counts as shown 1:1 (its luma taps then read unfiltered).
#include <gtest/gtest.h>

#include "platform/present_path.h"

namespace {

using quorvin::platform::DriverReport;
using quorvin::platform::PresentPath;
using quorvin::platform::choosePresentPath;
using quorvin::platform::presentPathName;
using quorvin::platform::shownOneToOne;

// Both this string and the GPU one below contain "LLVM 15.0.6", so a check that looked for "LLVM"
// alone would take the GPU for a software renderer.
constexpr const char* kLlvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)";
constexpr const char* kGpu = "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)";

TEST(PresentPathChoice, FollowsTheRendererTheDevicesAndWhatTheServerOffers) {
    struct Case {
        const char* what;
        // Filled by position in the rows: whether there is a window, the renderer string, the
        // number of hardware devices (nullopt when they can't be enumerated), GLX core contexts,
        // MIT-SHM.
        DriverReport report;
        PresentPath path;
        // Checked apart from the path, because software rendering doesn't always mean GlxWindow:
        // without a window, GLX core contexts or MIT-SHM it takes another path.
        bool software;
    };
    // Zero devices makes even "Some Renderer" software, but nullopt settles nothing: with it
    // "softpipe" is software and the Radeon is not. A known software name wins over a device count
    // of 1, while an empty name with one device counts as hardware.
    const Case cases[] = {
        {"no window, software", {false, kLlvmpipe, 0, true, true}, PresentPath::Offscreen, true},
        {"no window, GPU", {false, kGpu, 1, true, true}, PresentPath::Offscreen, false},
        {"GPU keeps its EGL window surface", {true, kGpu, 1, true, true}, PresentPath::EglWindow, false},
        {"GPU, devices not enumerable", {true, kGpu, std::nullopt, true, true}, PresentPath::EglWindow, false},
        {"llvmpipe with GLX and MIT-SHM", {true, kLlvmpipe, 0, true, true}, PresentPath::GlxWindow, true},
        {"softpipe", {true, "softpipe", std::nullopt, true, true}, PresentPath::GlxWindow, true},
        {"classic software rasterizer", {true, "Mesa X11 Software Rasterizer", 1, true, true},
         PresentPath::GlxWindow, true},
        {"an unknown name but no hardware device", {true, "Some Renderer", 0, true, true}, PresentPath::GlxWindow,
         true},
        {"llvmpipe beside a GPU device is still software", {true, kLlvmpipe, 1, true, true}, PresentPath::GlxWindow,
         true},
        {"software without GLX core contexts", {true, kLlvmpipe, 0, false, true}, PresentPath::EglWindow, true},
        {"software without MIT-SHM (a remote server)", {true, kLlvmpipe, 0, true, false}, PresentPath::EglWindow,
         true},
        {"an empty renderer with a hardware device", {true, "", 1, true, true}, PresentPath::EglWindow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto choice = choosePresentPath(c.report);
        EXPECT_EQ(choice.path, c.path) << presentPathName(choice.path);
        EXPECT_EQ(choice.software, c.software);
        // Only a non-empty reason is required, so its wording can change without touching this
        // test.
        EXPECT_STRNE(choice.reason, "");
    }
}

TEST(PresentPathChoice, NamesEveryPath) {
    EXPECT_STREQ(presentPathName(PresentPath::Offscreen), "offscreen");
    EXPECT_STREQ(presentPathName(PresentPath::EglWindow), "egl-window");
    EXPECT_STREQ(presentPathName(PresentPath::GlxWindow), "glx-window");
}

TEST(PresentPathChoice, OnlyAViewportOfThePicturesOwnSizeIsOneToOne) {
    struct Case {
        int pw, ph, vw, vh;
        bool oneToOne;
    };
    // One pixel off in either direction is enough to fail, as is the same aspect at another scale
    // (1280x720 in 1920x1080). Equal sizes alone don't suffice: 0x0 in 0x0 is false.
    const Case cases[] = {
        {1920, 1080, 1920, 1080, true},  {1920, 1080, 1920, 1081, false}, {1920, 1080, 1919, 1080, false},
        {1280, 720, 1920, 1080, false},  {1920, 1080, 960, 540, false},   {0, 0, 0, 0, false},
        {2, 2, 2, 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownOneToOne(c.pw, c.ph, c.vw, c.vh), c.oneToOne) << c.pw << "x" << c.ph << " in " << c.vw << "x" << c.vh;
}

}  // namespace
