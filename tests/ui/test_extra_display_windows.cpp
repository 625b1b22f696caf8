// The extra-display windows: their first size, title and place, clamped host numbers, and (in
// GTK) that the same displays announced again only refresh the open windows while another set
// replaces them, each window's input going to its own display and its feed registered, and the
// host cursor over each window's picture, hidden from the menu, starting afresh in a new window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "ui/extra_display_plan.h"
#include "ui/extra_display_windows.h"
#include "ui/video_view.h"
#include "gtk_support.h"

using quorvin::test::haveGtk;
using quorvin::test::loopUntil;
using quorvin::test::privateGtkDisplay;

using namespace quorvin;
using namespace quorvin::ui;

TEST(ExtraDisplayPlan, SizeTitleAndPlaceFollowTheDisplay) {
    struct SizeCase {
        int w, h;
        ExtraWindowSize expected;
    };
    for (const SizeCase& c : {SizeCase{3840, 2160, {1920, 1080}}, SizeCase{1024, 768, {640, 480}},
                              SizeCase{-5, 0, {640, 480}}, SizeCase{1 << 30, 1 << 30, {8192, 8192}}}) {
        EXPECT_EQ(extraWindowContentSize(c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
    EXPECT_EQ(extraWindowTitle("office", 1, 1), "Quorvin Viewer - office - Screen 2");
    EXPECT_EQ(extraWindowTitle("", 2, 0), "Quorvin Viewer - Ekran 3");
    EXPECT_EQ(extraWindowTitle("", 400, 1), "Quorvin Viewer - Screen 4");  // index clamped to 3

    const ExtraWindowFrame area{0, 0, 1920, 1080};
    EXPECT_EQ(extraWindowFrame(area, 2), (ExtraWindowFrame{60, 60, 1860, 1020}));
    // A host's huge index never pushes the window off a small work area.
    const ExtraWindowFrame tiny{10, 20, 50, 40};
    EXPECT_EQ(extraWindowFrame(tiny, 1'000'000), (ExtraWindowFrame{100, 110, 1, 1}));
}

TEST(ExtraDisplayPlan, TheSameSetRefreshesAnyOtherRebuilds) {
    using C = ExtraWindowsChange;
    const std::vector<RemoteDisplayDescription> d12{{1, 10, 10}, {2, 10, 10}}, d13{{1, 10, 10}, {3, 10, 10}};
    EXPECT_EQ(planExtraWindows({1, 2}, d12), C::RefreshOnly);
    EXPECT_EQ(planExtraWindows({1, 2}, d13), C::Rebuild);
    EXPECT_EQ(planExtraWindows({}, {}), C::Rebuild);  // nothing to close, nothing to open
    EXPECT_EQ(planExtraWindows({1}, {}), C::Rebuild);

    for (const char* v : {"", "0"}) {
        ::setenv("QUORVIN_TEST_FLAG", v, 1);
        EXPECT_FALSE(envFlagDefaultOff("QUORVIN_TEST_FLAG")) << '"' << v << '"';
    }
    for (const char* v : {"1", "00", "false"}) {
        ::setenv("QUORVIN_TEST_FLAG", v, 1);
        EXPECT_TRUE(envFlagDefaultOff("QUORVIN_TEST_FLAG")) << v;
    }
    ::unsetenv("QUORVIN_TEST_FLAG");
    EXPECT_FALSE(envFlagDefaultOff("QUORVIN_TEST_FLAG"));
}


TEST(ExtraDisplayWindowsGtk, RefreshKeepsTheWindowsAnotherSetReplacesThem) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    viewer::SubDisplayRoutes routes;
    ExtraDisplayWindows windows;
    ExtraDisplayWindows::Context context;
    context.routes = &routes;
    context.hostName = "office";
    context.lang = 1;

    windows.apply({{1, 1920, 1080}, {2, 1280, 720}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{1, 2}));
    EXPECT_EQ(routes.displays(), (std::vector<int>{1, 2}));
    EXPECT_EQ(windows.title(2), "Quorvin Viewer - office - Screen 3");
    VideoView* view1 = windows.view(1);
    ASSERT_NE(view1, nullptr);
    EXPECT_EQ(view1->input().activeDisplayIndex(), 1);
    EXPECT_EQ(view1->input().remoteSize(), std::make_pair(1920, 1080));
    const auto feed1 = windows.feed(1);
    ASSERT_TRUE(feed1);
    EXPECT_TRUE(feed1->running());

    // The same set: sizes only, the same windows.
    windows.apply({{1, 2560, 1440}, {2, 1280, 720}}, context);
    EXPECT_EQ(windows.view(1), view1);
    EXPECT_EQ(windows.feed(1), feed1);
    EXPECT_EQ(view1->input().remoteSize(), std::make_pair(2560, 1440));

    // Another set: all replaced; the old feed is stopped and no longer routed to.
    windows.apply({{1, 800, 600}, {3, 800, 600}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{1, 3}));
    EXPECT_NE(windows.feed(1), feed1);
    EXPECT_FALSE(feed1->running());
    EXPECT_EQ(routes.displays(), (std::vector<int>{1, 3}));

    // A host's out-of-range index lands on display 3 at most; an empty list closes everything.
    windows.apply({{9, 0, 0}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{3}));
    windows.apply({}, context);
    EXPECT_EQ(windows.count(), 0u);
    EXPECT_TRUE(routes.displays().empty());
}

TEST(ExtraDisplayWindowsGtk, TheHostCursorShowsOverItsOwnDisplaysWindowAndEachNewWindowStartsAfresh) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    platform::ScopedManualClock clock;
    ExtraDisplayWindows windows;
    bool show = true;
    ui::RemoteCursorOverlayQueue cursors([&] { return windows.cursorWindows(); }, [&] { return show; });
    ExtraDisplayWindows::Context context;
    context.cursors = &cursors;
    const auto settle = [] {
        for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration();
    };
    // One state, applied the way the engine's thread hands it over.
    const auto state = [&](int x, int y, bool visible, int display) {
        clock->advanceMs(ui::RemoteCursorOverlayQueue::kApplySpacingMs);
        cursors.queue(x, y, visible, display);
        platform::pumpMainQueue();
    };

    windows.apply({{1, 1920, 1080}, {2, 1280, 720}}, context);
    settle();
    state(960, 540, true, 1);
    const auto shown = windows.cursorShown(1);
    ASSERT_TRUE(shown) << "the state of display 1 over its window";
    EXPECT_GT(shown->width, 0);
    EXPECT_FALSE(windows.cursorShown(2)) << "display 2 has no state yet";
    state(-5000, 0, true, 1);
    EXPECT_FALSE(windows.cursorShown(1)) << "wholly outside the picture";
    state(960, 540, true, 1);
    EXPECT_TRUE(windows.cursorShown(1));

    // Switched off from the menu: gone at once. The unchanged state does not bring it back,
    // the next move does.
    windows.hideCursors();
    EXPECT_FALSE(windows.cursorShown(1));
    state(960, 540, true, 1);
    EXPECT_FALSE(windows.cursorShown(1));
    state(961, 540, true, 1);
    EXPECT_TRUE(windows.cursorShown(1));

    // A new window for display 1 remembers nothing of the old one's: the same state shows on it.
    windows.apply({{1, 1920, 1080}, {3, 800, 600}}, context);
    settle();
    EXPECT_FALSE(windows.cursorShown(1));
    state(961, 540, true, 1);
    EXPECT_TRUE(windows.cursorShown(1)) << "the new window's table entry was not cleared";

    // The option off: every apply hides the cursor whatever the state.
    show = false;
    state(100, 100, true, 1);
    EXPECT_FALSE(windows.cursorShown(1));
    windows.closeAll(nullptr, &cursors);
}
