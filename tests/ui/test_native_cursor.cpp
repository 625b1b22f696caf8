// The host cursor on the viewer's screen: theme cursors chosen per kind and resize detail, the
// bitmap scaled to the picture, the picture rectangle, the native cursor of a window (on the
// test display: its image following the picture's size and scale, a switch of the shown
// display), and the extra displays' overlay: its place and size, and the queue that
// coalesces the host's states on the manual clock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "input/cursor_model.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "ui/native_cursor.h"
#include "ui/remote_cursor_overlay.h"
#include "viewer/viewer_controller.h"

namespace cs = quorvin::cursor_shape;
namespace qu = quorvin::ui;
using json = nlohmann::json;

namespace {

bool allThemeNames(const char*) { return true; }

TEST(NativeCursorChoice, ThemeNamesPerKindAndDetail) {
    using K = cs::CursorKind;
    struct Case {
        K kind;
        cs::ResizeDetail detail;
        const char* name;  // nullptr: the bitmap
    };
    const Case cases[] = {
        {K::Arrow, {}, "default"},
        {K::IBeam, {}, "text"},
        {K::PointingHand, {}, "pointer"},
        {K::ResizeEW, {}, "col-resize"},
        {K::ResizeNS, {}, "row-resize"},
        {K::ResizeNWSE, {}, "nwse-resize"},
        {K::NotAllowed, {}, "not-allowed"},
        {K::Custom, {}, nullptr},
        {K::Wait, {}, nullptr},
        {K::Unknown, {}, nullptr},
        // Frame top-left: outward gives the corner cursor, all four the two-way one.
        {K::ResizeNWSE, {cs::kRoleFrame, cs::kPosTopLeft, cs::kDirLeft | cs::kDirUp}, "nw-resize"},
        {K::ResizeNWSE, {cs::kRoleFrame, cs::kPosTopLeft, 0x0F}, "nwse-resize"},
        // Left only matches no set: the plain table without its diagonals, so the bitmap.
        {K::ResizeNWSE, {cs::kRoleFrame, cs::kPosTopLeft, cs::kDirLeft}, nullptr},
        // Inward has no theme cursor: the plain kind.
        {K::ResizeNS, {cs::kRoleFrame, cs::kPosTop, cs::kDirDown}, "row-resize"},
        {K::ResizeEW, {cs::kRoleColumn, 0, cs::kDirRight}, "e-resize"},
        {K::ResizeEW, {cs::kRoleColumn, 0, cs::kDirLeft | cs::kDirRight}, "col-resize"},
        {K::ResizeNS, {cs::kRoleRow, 0, cs::kDirUp}, "n-resize"},
    };
    for (const auto& c : cases) {
        const char* got = qu::systemCursorNameFor(c.kind, c.detail, allThemeNames);
        EXPECT_STREQ(got, c.name) << cs::CursorKindName(c.kind) << " role " << int(c.detail.role);
    }
    // A theme without column cursors falls back to the left-right one; without that, the bitmap.
    auto noColumn = [](const char* n) { return std::string(n) != "col-resize"; };
    EXPECT_STREQ(qu::systemCursorNameFor(K::ResizeEW, {}, noColumn), "ew-resize");
    auto none = [](const char*) { return false; };
    EXPECT_EQ(qu::systemCursorNameFor(K::Arrow, {}, none), nullptr);
}

TEST(NativeCursorChoice, PictureRectAndMetrics) {
    const auto wide = qu::pictureRectIn(1000, 1000, 1920, 1080);
    ASSERT_TRUE(wide);
    EXPECT_FLOAT_EQ(wide->x, 0);
    EXPECT_FLOAT_EQ(wide->y, 218.75f);
    EXPECT_FLOAT_EQ(wide->width, 1000);
    const auto tall = qu::pictureRectIn(1000, 500, 1000, 1000);
    ASSERT_TRUE(tall);
    EXPECT_FLOAT_EQ(tall->x, 250);
    EXPECT_FLOAT_EQ(tall->width, 500);
    EXPECT_FALSE(qu::pictureRectIn(0, 100, 10, 10));

    // A 32 x 32 bitmap at source scale 2 is 16 host points; a 1920-wide picture drawn 960 wide.
    const auto m = qu::computeCursorMetrics(16, 16, 8, 8, 1920, 1080, 960, 540);
    EXPECT_FLOAT_EQ(m.scaleX, 0.5f);
    EXPECT_EQ(m.rasterWidth, 8u);
    EXPECT_EQ(m.rasterHeight, 8u);
    EXPECT_EQ(m.hotspotX, 4u);
    // The hot spot stays on the raster.
    EXPECT_EQ(qu::computeCursorMetrics(4, 4, 4, 4, 10, 10, 10, 10).hotspotX, 3u);
    EXPECT_EQ(qu::computeCursorMetrics(4, 4, 0, 0, 0, 10, 10, 10).rasterWidth, 0u);
}

// A host announcing a display of a few pixels scales its bitmap by the picture's size over that:
// the drawn size is bounded, beyond the bound there is no raster at all (the standard cursor),
// whatever the numbers.
TEST(NativeCursorChoice, ABitmapDrawnBeyondTheBoundHasNoRaster) {
    struct Case {
        const char* what;
        int bitmap, srcW, srcH, dstW, dstH;
        uint32_t raster;  // 0: none, oversized
    };
    const Case cases[] = {
        {"512 px on a display announced as 16 x 9 in a 1280 x 720 picture", 512, 16, 9, 1280, 720, 0},
        {"1 px on a 1 x 1 display in a huge picture", 1, 1, 1, 1 << 30, 1 << 30, 0},
        {"the largest numbers", 512, 1, 1, INT32_MAX, INT32_MAX, 0},
        {"exactly the bound", 256, 1920, 1080, 1920, 1080, qu::kMaxCursorRasterSide},
        {"one past it", 257, 1920, 1080, 1920, 1080, 0},
        {"512 px halved by the picture", 512, 1920, 1080, 960, 540, 256},
        {"an ordinary cursor", 32, 1920, 1080, 1280, 720, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto m = qu::computeCursorMetrics(c.bitmap, c.bitmap, c.bitmap / 2, c.bitmap / 2, c.srcW, c.srcH,
                                                c.dstW, c.dstH);
        EXPECT_EQ(m.rasterWidth, c.raster);
        EXPECT_EQ(m.rasterHeight, c.raster);
        EXPECT_EQ(m.oversized, c.raster == 0);
        EXPECT_LE(m.rasterWidth, qu::kMaxCursorRasterSide);
    }
}

// ---- the window's cursor, on the test display ------------------------------------------------

bool gtkReady() {
    static const bool ready = [] {
        const char* display = std::getenv("DISPLAY");
        return display && *display && gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ready;
}

class NativeCursorWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtkReady()) GTEST_SKIP() << "no display";
    }
    void sendShape(int display, uint64_t revision, uint32_t w, uint32_t h, float scale) {
        std::vector<std::byte> px(size_t(w) * h * 4, std::byte{0x80});
        controller.cursor().assembleShapeJson(cs::BuildBeginMessage(display, revision, w, h, 2, 2, scale));
        const uint32_t count = cs::ChunkCountFor(uint32_t(px.size()));
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = size_t(i) * cs::kChunkBytes;
            const uint32_t bytes = uint32_t(std::min<size_t>(cs::kChunkBytes, px.size() - at));
            controller.cursor().assembleShapeJson(cs::BuildChunkHeader(display, revision, i, bytes, count));
            controller.cursor().assembleShapeBinary(px.data() + at, bytes);
        }
    }
    void kind(int display, const char* name, uint64_t revision) {
        controller.cursor().handleCursorStateSync(
            {{"states", {{{"displayIndex", display}, {"cursorKind", name}, {"cursorKindRevision", revision}}}}});
    }
    quorvin::platform::ScopedManualClock clock;
    ViewerController controller;
};

TEST_F(NativeCursorWindow, KindThenBitmapThenNotAllowed) {
    qu::NativeCursor cursor(nullptr, controller, 1);
    cursor.setPicture(960, 540, 1920, 1080);
    kind(1, "ibeam", 1);
    EXPECT_TRUE(cursor.refresh());
    EXPECT_EQ(cursor.lastName(), "text");
    EXPECT_FALSE(cursor.refresh()) << "nothing changed";

    // A custom cursor uses the bitmap, scaled to the picture: 32 px at scale 2 on a half-size
    // picture is 8 px.
    sendShape(1, 1, 32, 32, 2.0f);
    kind(1, "custom", 2);
    EXPECT_TRUE(cursor.refresh());
    EXPECT_EQ(cursor.lastName(), "");
    EXPECT_EQ(cursor.imageWidth(), 8u);
    EXPECT_EQ(cursor.imageHeight(), 8u);

    // The host user took over: not-allowed whatever the kind.
    ViewerControllerTestPeer::onDataChannelMessage(
        controller, {{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1000}});
    EXPECT_TRUE(cursor.refresh());
    EXPECT_EQ(cursor.lastName(), "not-allowed");
    cursor.release();
    quorvin::platform::pumpMainQueue();
}

TEST_F(NativeCursorWindow, TheConnectionWindowsImageFollowsThePicturesSizeAndScale) {
    qu::NativeCursor cursor(nullptr, controller);
    sendShape(0, 1, 32, 32, 2.0f);  // 16 host points
    kind(0, "custom", 1);
    struct Case {
        const char* what;
        int areaW, areaH;
        double scale;
        uint32_t raster;
    };
    // The host's display is 1920 x 1080 and the picture fills the area's width or height.
    const Case cases[] = {
        {"a half-size window", 960, 540, 1.0, 8},
        {"the same window at scale 2", 1920, 1080, 2.0, 16},
        {"resized at scale 2", 1280, 720, 2.0, 11},
        {"full screen on a square screen", 1000, 1000, 1.0, 8},
        {"back to the half-size window", 960, 540, 1.0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cursor.setPicture(c.areaW, c.areaH, 1920, 1080, c.scale);
        EXPECT_TRUE(cursor.refresh(true));
        EXPECT_EQ(cursor.lastName(), "");
        EXPECT_EQ(cursor.imageWidth(), c.raster);
        EXPECT_EQ(cursor.imageHeight(), c.raster);
        EXPECT_FALSE(cursor.refresh()) << "the host's cursor did not change";
    }
    cursor.release();
    quorvin::platform::pumpMainQueue();
}

// A 512 x 512 bitmap on a display announced as 16 x 9 would be drawn 40960 px wide: both
// windows' pointers show the standard cursor instead, and take the bitmap again once it fits.
TEST_F(NativeCursorWindow, ABitmapTooLargeOnScreenGivesTheStandardCursor) {
    for (const int sub : {-1, 1}) {
        SCOPED_TRACE(sub);
        qu::NativeCursor cursor(nullptr, controller, sub);
        const int display = sub < 0 ? 0 : sub;
        sendShape(display, 7, 512, 512, 1.0f);
        kind(display, "custom", 7);
        cursor.setPicture(1280, 720, 16, 9, 1.0);
        EXPECT_TRUE(cursor.refresh(true));
        EXPECT_FALSE(cursor.showsImage());
        EXPECT_EQ(cursor.imageWidth(), 0u) << "nothing was built";

        // An honest size: 512 px of a 2560 x 1440 display shown 1280 x 720 is 256 px.
        cursor.setPicture(1280, 720, 2560, 1440, 1.0);
        EXPECT_TRUE(cursor.refresh(true));
        EXPECT_TRUE(cursor.showsImage());
        EXPECT_EQ(cursor.imageWidth(), 256u);

        // Tiny again: not the image built for the other size either.
        cursor.setPicture(1280, 720, 16, 9, 1.0);
        EXPECT_TRUE(cursor.refresh(true));
        EXPECT_FALSE(cursor.showsImage());
        cursor.release();
    }
    quorvin::platform::pumpMainQueue();
}

TEST_F(NativeCursorWindow, SwitchingTheShownDisplayChoosesAgainWhenTheRevisionsAreEqual) {
    qu::NativeCursor cursor(nullptr, controller);
    // Both displays report their first kind: the revisions are the same numbers.
    controller.cursor().handleCursorStateSync(
        {{"states",
          {{{"displayIndex", 0}, {"cursorKind", "ibeam"}, {"cursorKindRevision", 1}},
           {{"displayIndex", 1}, {"cursorKind", "pointing-hand"}, {"cursorKindRevision", 1}}}}});
    const auto show = [&](int display) {
        ViewerControllerTestPeer::onDataChannelMessage(controller,
                                                       {{"type", "screen-switched"}, {"activeIndex", display}});
    };
    EXPECT_TRUE(cursor.refresh());
    EXPECT_EQ(cursor.lastName(), "text");
    struct Step {
        int display;
        const char* name;
    };
    for (const Step& step : {Step{1, "pointer"}, Step{0, "text"}, Step{1, "pointer"}}) {
        SCOPED_TRACE(step.display);
        show(step.display);
        EXPECT_TRUE(cursor.refresh()) << "another display's cursor is shown";
        EXPECT_EQ(cursor.lastName(), step.name);
        EXPECT_FALSE(cursor.refresh());
    }
    cursor.release();
    quorvin::platform::pumpMainQueue();
}

// ---- the extra displays' overlay ---------------------------------------------------------------

TEST(RemoteCursorOverlay, PlacementAndSize) {
    const qu::OverlayImage arrow;
    const auto centre = qu::placeOverlay(960, 540, true, 1920, 1080, 960, 540, arrow);
    ASSERT_TRUE(centre.shown);
    EXPECT_FLOAT_EQ(centre.x, 480);
    EXPECT_FLOAT_EQ(centre.y, 270);
    EXPECT_FLOAT_EQ(centre.width, 10);
    EXPECT_FLOAT_EQ(centre.height, 13);
    const auto corner = qu::placeOverlay(0, 0, true, 1920, 1080, 1000, 1000, arrow);
    EXPECT_FLOAT_EQ(corner.y, 218.75f);
    const qu::OverlayImage bitmap{5, 64, 64, 2.0f};
    const auto custom = qu::placeOverlay(0, 0, true, 2560, 1440, 1280, 720, bitmap);
    EXPECT_FLOAT_EQ(custom.width, 16);
    EXPECT_FLOAT_EQ(custom.height, 16);
    EXPECT_TRUE(custom.bitmap);
    EXPECT_FALSE(centre.bitmap);
    // A 512 px bitmap on a display announced as 16 x 9 in 1280 x 720: the arrow, at its size.
    const qu::OverlayImage huge{6, 512, 512, 1.0f};
    const auto tiny = qu::placeOverlay(8, 4, true, 16, 9, 1280, 720, huge);
    ASSERT_TRUE(tiny.shown);
    EXPECT_FALSE(tiny.bitmap);
    EXPECT_FLOAT_EQ(tiny.width, 10);
    EXPECT_FLOAT_EQ(tiny.height, 13);
    // At the bound the bitmap still shows.
    const auto bound = qu::placeOverlay(0, 0, true, 1280, 720, 1280, 720, {6, 256, 256, 1.0f});
    EXPECT_TRUE(bound.bitmap);
    EXPECT_FLOAT_EQ(bound.width, 256);
    // Left of the picture by more than its width: hidden; at the left edge: shown.
    EXPECT_FALSE(qu::placeOverlay(-100, 0, true, 1920, 1080, 960, 540, arrow).shown);
    EXPECT_TRUE(qu::placeOverlay(0, 10, true, 1920, 1080, 960, 540, arrow).shown);
    EXPECT_FALSE(qu::placeOverlay(10, 10, false, 1920, 1080, 960, 540, arrow).shown);
    EXPECT_FALSE(qu::placeOverlay(10, 10, true, 0, 0, 960, 540, arrow).shown);
}

TEST(RemoteCursorOverlay, StatesCoalesceIntoOneApplyAtLeast16msApart) {
    quorvin::platform::ScopedManualClock clock;
    std::vector<qu::RemoteCursorEntry> applied1, applied2;
    bool show = true;
    qu::RemoteCursorOverlayQueue queue(
        [&] {
            return std::vector<qu::RemoteCursorOverlayQueue::Window>{
                {1, [&](const qu::RemoteCursorEntry& e) { applied1.push_back(e); }},
                {2, [&](const qu::RemoteCursorEntry& e) { applied2.push_back(e); }}};
        },
        [&] { return show; });
    auto pump = [] { quorvin::platform::pumpMainQueue(); };

    queue.queue(1, 1, true, 1);
    pump();
    ASSERT_EQ(applied1.size(), 1u);
    EXPECT_TRUE(applied2.empty()) << "no state for display 2 yet";
    const auto base = queue.counters();

    for (int i = 0; i < 100; ++i) queue.queue(10 + i, 20, true, 1);
    pump();
    EXPECT_EQ(applied1.size(), 1u) << "the next apply waits 16 ms after the last";
    clock->advanceMs(15);
    pump();
    EXPECT_EQ(applied1.size(), 1u);
    clock->advanceMs(1);
    pump();
    ASSERT_EQ(applied1.size(), 2u);
    EXPECT_EQ(applied1.back().x, 109) << "the newest state";
    const auto after = queue.counters();
    EXPECT_EQ(after.eventsRx - base.eventsRx, 100u);
    EXPECT_EQ(after.dispatches - base.dispatches, 1u);

    // The same state again is skipped; switching the cursor off hides every overlay once.
    clock->advanceMs(100);
    queue.queue(109, 20, true, 1);
    pump();
    EXPECT_EQ(applied1.size(), 2u);
    show = false;
    clock->advanceMs(100);
    queue.queue(0, 0, true, 1);
    pump();
    ASSERT_EQ(applied1.size(), 3u);
    EXPECT_FALSE(applied1.back().visible);
    // A scheduled apply after the queue is gone does nothing.
    {
        qu::RemoteCursorOverlayQueue gone([&] { return std::vector<qu::RemoteCursorOverlayQueue::Window>{}; },
                                          [] { return true; });
        gone.queue(1, 1, true, 1);
    }
    pump();
}

}  // namespace
