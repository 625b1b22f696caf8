// The screens' power control on X11, on a private Xvfb: Xvfb has no DPMS, so there is no power
// control, blanking is refused, and the picture a root-window grab reads and the window tree
// stay as they were.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

#include "platform/blank_screen.h"
#include "platform/dispatch.h"
#include "platform/linux/linux_platform.h"
#include "tests/platform/x11_test_server.h"

using namespace quorvin::platform;
using Result = ScreenBlanker::Result;

namespace {

uint32_t rootPixel(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xdeadbeef;
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

unsigned rootChildren(Display* d) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return ~0u;
    if (children) XFree(children);
    return count;
}

TEST(X11ScreenPower, XvfbHasNoPowerControlSoBlankingIsRefusedAndThePictureStays) {
    auto& server = quorvin::test::PrivateXServer::shared();
    ASSERT_TRUE(server.ok()) << server.startError();
    quorvin::test::TestXClient painter(server.name());
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 1920, 1080, 0x3366cc);
    Display* d = XOpenDisplay(server.name().c_str());
    ASSERT_NE(d, nullptr);
    const unsigned windowsBefore = rootChildren(d);
    ASSERT_EQ(rootPixel(d, 960, 540), 0x3366ccu);

    auto power = linux_backend::makeScreenPower(server.name());
    EXPECT_STREQ(power->sourceName(), "DPMS");
    EXPECT_FALSE(power->query());
    EXPECT_FALSE(power->setEnabled(true));
    EXPECT_FALSE(power->forceLevel(PowerLevel::Off));
    {
        ScreenBlanker blanker(power, inlineQueue());
        EXPECT_EQ(blanker.blank(), Result::Unsupported);
        EXPECT_FALSE(blanker.blanked());
        // What a root-window grab reads is still the desktop, and nothing was put over it.
        EXPECT_EQ(rootPixel(d, 960, 540), 0x3366ccu);
        EXPECT_EQ(rootPixel(d, 10, 10), 0x3366ccu);
        EXPECT_EQ(rootChildren(d), windowsBefore);
    }
    XCloseDisplay(d);
}

}  // namespace
