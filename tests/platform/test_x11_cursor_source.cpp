// The X11 cursor source under a private Xvfb: a window defines a theme cursor, the pointer is
// moved onto it, and the source reads the cursor back by name with straight-alpha-ready
// pixels, notices the change, and reads the theme's named cursors.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/cursor_source.h"
#include "support/private_xserver.h"

// After gtest, whose "None" the X headers' macro would break.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

using quorvin::test::PrivateXServer;

namespace {

bool waitUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(X11CursorSource, ReadsTheCursorAWindowDefinesAndNoticesChanges) {
    PrivateXServer& server = PrivateXServer::shared();
    if (!server.ok()) GTEST_SKIP() << server.startError();
    Display* d = XOpenDisplay(server.name().c_str());
    ASSERT_NE(d, nullptr);
    auto source = quorvin::platform::linux_backend::makeCursorSource(server.name());

    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
    XMapRaised(d, w);
    XSync(d, False);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 150);
    const Cursor ibeam = XcursorLibraryLoadCursor(d, "xterm");
    if (ibeam == None) GTEST_SKIP() << "no cursor theme";
    const uint64_t before = source->changeCount();
    XDefineCursor(d, w, ibeam);
    XSync(d, False);

    ASSERT_TRUE(waitUntil([&] {
        const auto image = source->currentImage();
        return image && image->name == "xterm";
    }));
    EXPECT_TRUE(waitUntil([&] { return source->changeCount() != before; }));
    const auto image = source->currentImage();
    ASSERT_TRUE(image);
    EXPECT_GE(image->width, 1u);
    EXPECT_LE(image->width, 512u);
    EXPECT_EQ(image->argb.size(), size_t(image->width) * image->height);
    EXPECT_LE(image->hotspotX, image->width);
    bool opaque = false;
    for (uint32_t p : image->argb) opaque |= (p >> 24) == 0xFF;
    EXPECT_TRUE(opaque);

    const auto pointer = source->pointerLocation();
    ASSERT_TRUE(pointer);
    EXPECT_DOUBLE_EQ(pointer->x, 200);
    EXPECT_DOUBLE_EQ(pointer->y, 150);

    // The theme's image of the same name matches what the server shows.
    const auto themed = source->themeImage("xterm", source->defaultThemeSize());
    ASSERT_TRUE(themed);
    EXPECT_EQ(themed->width, image->width);
    EXPECT_EQ(themed->argb, image->argb);
    EXPECT_FALSE(source->themeImage("no-such-cursor-name", 24));

    XFreeCursor(d, ibeam);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
