// The capture engine on the X11 screen of the test display: a target streams the desktop, and
// its first frame decodes to a picture of the display's size.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture_test_support.h"
#include "platform/linux/linux_platform.h"

TEST(X11Capture, TheEngineStreamsTheTestDisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the tests run under Xvfb";
    quorvin::platform::installDisplayInventory(quorvin::platform::linux_backend::makeDisplayInventory());
    quorvin::platform::installScreenSource(quorvin::platform::linux_backend::makeScreenSource());
    const auto displays = CaptureListDisplays();
    ASSERT_FALSE(displays.empty());

    CaptureStartOpts opts;
    opts.fps = 30;
    // A start gives up after its own bound when the display answers too slowly (a loaded
    // machine, the X server starved beside the test), and a later start is allowed to succeed:
    // what is promised is that the display streams once a start has come up.
    int id = -1;
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return (id = CaptureStart(opts)) > 0; }, 300))
        << "no capture start came up";
    quorvin::test::StreamReceiver receiver;
    ASSERT_GT(CaptureAddUdpTarget(id, "viewer", 0, 4'000'000, 30), 0);
    ASSERT_TRUE(aimTargetAt(id, "viewer", receiver));
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return receiver.frameCount() >= 1; }));
    const auto first = receiver.frames().front();
    EXPECT_TRUE(first.isKeyframe);
    const auto luma = quorvin::test::decodeLuma(first.data);
    EXPECT_EQ(luma.width, displays[0].width & ~1);
    EXPECT_EQ(luma.height, displays[0].height & ~1);
    CaptureStop(id);
    quorvin::platform::installScreenSource(nullptr);
    quorvin::platform::installDisplayInventory(nullptr);
}
