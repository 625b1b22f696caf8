// The extra-display windows: their first size, title and place, clamped host numbers, and (in
// GTK) that the same displays announced again only refresh the open windows while another set
// replaces them, each window's input going to its own display and its feed registered, and the
// host cursor over each window's picture, hidden from the menu, starting afresh in a new window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "input/cursor_model.h"
#include "platform/dispatch.h"
#include "app/app_menu_controller.h"
#include "platform/video_presenter.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "ui/extra_display_plan.h"
#include "ui/extra_display_windows.h"
#include "ui/native_cursor.h"
#include "ui/strings.h"
#include "ui/video_view.h"
#include "viewer/viewer_controller.h"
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
    // The host's own display index, however high, names the window.
    EXPECT_EQ(extraWindowTitle("", 5, 1), "Quorvin Viewer - Screen 6");
    EXPECT_EQ(extraWindowTitle("", 31, 1), "Quorvin Viewer - Screen 32");
    for (int index : {0, 3, 4, 5, 31}) EXPECT_TRUE(validExtraDisplayIndex(index)) << index;
    for (int index : {-1, 32, 1'000'000}) EXPECT_FALSE(validExtraDisplayIndex(index)) << index;

    const ExtraWindowFrame area{0, 0, 1920, 1080};
    EXPECT_EQ(extraWindowFrame(area, 2), (ExtraWindowFrame{60, 60, 1860, 1020}));
    // The work area of a monitor right of the first, under a 30-point top panel: the window
    // stays on that monitor, within its work area.
    const ExtraWindowFrame second{1920, 30, 1920, 1050};
    EXPECT_EQ(extraWindowFrame(second, 1), (ExtraWindowFrame{1950, 60, 1890, 1020}));
    EXPECT_EQ(extraWindowFrame(second, 5), (ExtraWindowFrame{2070, 180, 1770, 900}));
    // A high index never pushes the window's corner off a small work area.
    const ExtraWindowFrame tiny{10, 20, 50, 40};
    EXPECT_EQ(extraWindowFrame(tiny, 31), (ExtraWindowFrame{49, 59, 11, 1}));
    EXPECT_EQ(extraWindowFrame(tiny, 1'000'000), (ExtraWindowFrame{49, 59, 11, 1}));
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

    // The host's display 9 has a window of its own; an index outside the host's 0..31 gets
    // none; an empty list closes everything.
    windows.apply({{9, 0, 0}, {32, 800, 600}, {-1, 800, 600}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{9}));
    EXPECT_EQ(windows.title(9), "Quorvin Viewer - office - Screen 10");
    // However many displays the host names, each has one window and at most three open.
    windows.apply({{1, 800, 600}, {1, 800, 600}, {2, 800, 600}, {4, 800, 600}, {5, 800, 600}, {6, 800, 600}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{1, 2, 4}));
    EXPECT_EQ(routes.displays(), (std::vector<int>{1, 2, 4}));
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

namespace {

// One pixel of the screen, as red, green, blue.
struct Rgb {
    int r = -1, g = -1, b = -1;
};
Rgb screenPixel(int x, int y) {
    Rgb out;
    GdkWindow* root = gdk_get_default_root_window();
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, x, y, 1, 1)) {
        const guchar* p = gdk_pixbuf_get_pixels(pb);
        out = {p[0], p[1], p[2]};
        g_object_unref(pb);
    }
    return out;
}

// Runs the toolkit's and the main queue's work until `done` holds; generously bounded.
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::pumpMainQueue();
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The centre of the overlay of a display's window, on the screen.
std::pair<int, int> overlayCentre(const ExtraDisplayWindows& windows, int display) {
    const auto f = windows.cursorShown(display);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(windows.view(display)->widget()), &ox, &oy);
    return {ox + int(f->x + f->width / 2), oy + int(f->y + f->height / 2)};
}

}  // namespace

// The host's bitmap for display 1 reaches display 1's window only: its overlay shows the
// bitmap's own pixels at the display's live position and its pointer takes the bitmap's shape,
// while display 2's window keeps the built-in arrow and has no image cursor.
TEST(ExtraDisplayWindowsGtk, TheHostsCursorImageForADisplayShowsInThatDisplaysWindowOnly) {
    // The screen's pixels are read back: on an X server of its own no other window covers ours.
    GdkDisplay* display = privateGtkDisplay();
    if (!display) GTEST_SKIP() << "no private X server";
    struct DefaultDisplay {
        GdkDisplay* previous = gdk_display_get_default();
        explicit DefaultDisplay(GdkDisplay* d) { gdk_display_manager_set_default_display(gdk_display_manager_get(), d); }
        ~DefaultDisplay() {
            if (previous) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous);
        }
    } onPrivateDisplay(display);
    platform::ScopedManualClock clock;
    ViewerController engine;
    ExtraDisplayWindows windows;
    ExtraDisplayWindows::Context context;
    context.engine = &engine;
    windows.apply({{1, 1920, 1080}, {2, 1280, 720}}, context);
    const auto realized = [&] {
        for (int d : {1, 2}) {
            GtkWidget* v = windows.view(d)->widget();
            if (!gtk_widget_get_mapped(v) || gtk_widget_get_allocated_width(v) < 100) return false;
        }
        return true;
    };
    ASSERT_TRUE(runUntil(realized));
    ASSERT_NE(windows.nativeCursor(1), nullptr);
    EXPECT_EQ(engine.subViewerWindows().windows().size(), 2u);

    // The host's cursor is on both displays: the refresh draws each at its live position.
    engine.cursor().handleCursorStateSync(
        {{"states",
          {{{"displayIndex", 1}, {"x", 960}, {"y", 540}, {"visible", true}},
           {{"displayIndex", 2}, {"x", 100}, {"y", 100}, {"visible", true}}}}});
    ASSERT_TRUE(runUntil([&] { return windows.cursorShown(1) && windows.cursorShown(2); }));
    EXPECT_EQ(windows.cursorImage(1).revision, 0u) << "the arrow until a bitmap arrives";

    // A solid red 16 x 16 bitmap for display 1 only.
    clock->advanceMs(100);
    std::vector<std::byte> px(16 * 16 * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = std::byte{0};       // blue
        px[i + 1] = std::byte{0};   // green
        px[i + 2] = std::byte{255}; // red
        px[i + 3] = std::byte{255}; // alpha
    }
    engine.cursor().assembleShapeJson(cursor_shape::BuildBeginMessage(1, 3, 16, 16, 0, 0, 1.0f));
    engine.cursor().assembleShapeJson(cursor_shape::BuildChunkHeader(1, 3, 0, uint32_t(px.size()), 1));
    engine.cursor().assembleShapeBinary(px.data(), px.size());
    ASSERT_TRUE(runUntil([&] { return windows.cursorImage(1).revision == 3; }));
    const auto f1 = windows.cursorShown(1);
    ASSERT_TRUE(f1);
    // 16 host pixels on a picture shown at half size: 8 points, at the live position.
    EXPECT_FLOAT_EQ(f1->width, 8.0f);
    EXPECT_FLOAT_EQ(f1->x, 480.0f);
    const auto [x1, y1] = overlayCentre(windows, 1);
    EXPECT_TRUE(runUntil([&] {
        const Rgb p = screenPixel(x1, y1);
        return p.r == 255 && p.g == 0 && p.b == 0;
    })) << "the bitmap's red is not on the screen over display 1's picture";
    ASSERT_NE(windows.nativeCursor(1), nullptr);
    EXPECT_EQ(windows.nativeCursor(1)->imageWidth(), 8u) << "the pointer took the bitmap, scaled to the picture";

    // Display 2's window kept the arrow, on screen, and its pointer built no image.
    EXPECT_EQ(windows.cursorImage(2).revision, 0u);
    ASSERT_TRUE(windows.cursorShown(2));
    const auto [x2, y2] = overlayCentre(windows, 2);
    const Rgb p2 = screenPixel(x2, y2);
    EXPECT_FALSE(p2.r == 255 && p2.g == 0 && p2.b == 0);
    ASSERT_NE(windows.nativeCursor(2), nullptr);
    EXPECT_EQ(windows.nativeCursor(2)->imageWidth(), 0u);

    // Switched off, a refresh of display 1's window does not bring its overlay back.
    windows.hideCursors();
    engine.commands().choices().showRemoteCursor = false;
    clock->advanceMs(100);
    engine.cursor().assembleShapeJson(cursor_shape::BuildBeginMessage(1, 4, 16, 16, 0, 0, 1.0f));
    engine.cursor().assembleShapeJson(cursor_shape::BuildChunkHeader(1, 4, 0, uint32_t(px.size()), 1));
    engine.cursor().assembleShapeBinary(px.data(), px.size());
    // The refresh was posted on this thread's main queue: it runs here.
    EXPECT_GT(platform::pumpMainQueue(), 0u);
    EXPECT_FALSE(windows.cursorShown(1));
    EXPECT_EQ(windows.cursorImage(1).revision, 3u) << "the hidden overlay was not redrawn";

    // Closed, the windows leave the engine's table.
    windows.closeAll(nullptr);
    EXPECT_TRUE(engine.subViewerWindows().windows().empty());
}

// The host's own display indices: display 4 and display 5 each have a window, and each window's
// feed gets its own display's frames only.
TEST(ExtraDisplayWindowsGtk, EveryHostDisplayHasItsOwnWindowAndItsOwnFrames) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    viewer::SubDisplayRoutes routes;
    ExtraDisplayWindows windows;
    ExtraDisplayWindows::Context context;
    context.routes = &routes;
    context.lang = 1;
    windows.apply({{1, 1280, 720}, {4, 1280, 720}, {5, 1280, 720}}, context);
    EXPECT_EQ(windows.displays(), (std::set<int>{1, 4, 5}));
    EXPECT_EQ(routes.displays(), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(windows.title(5), "Quorvin Viewer - Screen 6");
    // A P-frame before any keyframe is counted as skipped by the feed it reached.
    const uint8_t bytes[] = {0, 0, 0, 1, 0x41, 0x9a};
    routes.route(5, bytes, sizeof bytes, false, 1280, 720, 1, 0.0);
    EXPECT_EQ(windows.feed(5)->skippedPFrames(), 1);
    EXPECT_EQ(windows.feed(4)->skippedPFrames(), 0) << "display 5's frame reached display 4's window";
    EXPECT_EQ(windows.feed(1)->skippedPFrames(), 0);
    windows.closeAll(&routes);
}

TEST(ExtraDisplayWindowsGtk, TitlesFollowTheHostsNameWhenItArrivesLater) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    ExtraDisplayWindows windows;
    ExtraDisplayWindows::Context context;
    context.lang = 0;
    windows.apply({{1, 1280, 720}, {2, 1280, 720}}, context);
    EXPECT_EQ(windows.title(1), "Quorvin Viewer - Ekran 2");
    windows.retitle("Studio PC", 1);
    EXPECT_EQ(windows.title(1), "Quorvin Viewer - Studio PC - Screen 2");
    EXPECT_EQ(windows.title(2), "Quorvin Viewer - Studio PC - Screen 3");
    // A new announcement brings the connection window's name and language with it.
    windows.apply({{3, 1280, 720}}, context);
    EXPECT_EQ(windows.title(3), "Quorvin Viewer - Ekran 4") << "the announcement's own name and language";
    windows.closeAll(nullptr);
}

namespace {

// The connection window as the menu arbiter sees it, with a menu bar of its own.
class FakeMainViewer final : public ViewerMenuOwner {
public:
    MenuBarPtr bar = std::make_shared<MenuBar>();
    int rebuilds = 0;
    bool isSubViewer() const override { return false; }
    std::shared_ptr<ViewerMenuOwner> mainViewerController() const override { return nullptr; }
    MenuBarPtr viewerMenuBar() const override { return bar; }
    void rebuildViewerMenu() override { ++rebuilds; }
};

// The presentations of the recording presenter that were paused pictures with `text`.
size_t pausePictures(const platform::headless::RecordingPresenter& presenter, const std::string& text) {
    size_t n = 0;
    for (const auto& p : presenter.presented()) n += (p.pausePicture && p.pauseText == text) ? 1 : 0;
    return n;
}

}  // namespace

// Focus moving into an extra window: the connection's reports go on (the connection window
// paused them as it lost the keyboard) and its menu bar is the one shown; leaving it, the
// modifiers are released on the host. Closing it leaves the menu bar as it is.
TEST(ExtraDisplayWindowsGtk, AFocusedExtraWindowKeepsTheReportsGoingAndShowsItsConnectionsMenu) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    ViewerController engine;
    auto main = std::make_shared<FakeMainViewer>();
    ExtraDisplayWindows windows;
    ExtraDisplayWindows::Context context;
    context.engine = &engine;
    context.mainViewer = main;
    windows.apply({{1, 1280, 720}}, context);
    const auto owner = windows.menuOwner(1);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->isSubViewer());
    EXPECT_EQ(owner->mainViewerController(), main);
    EXPECT_EQ(owner->viewerMenuBar(), nullptr) << "an extra window has no menu bar of its own";

    AppMenuController& arbiter = AppMenuController::shared();
    arbiter.installDefaultAppMenu();
    std::vector<nlohmann::json> sent;
    ViewerControllerTestPeer::setInputSendTap(engine, [&](const nlohmann::json& e) { sent.push_back(e); });
    ViewerControllerTestPeer::setInputChannelOpen(engine, true);
    engine.congestionReport().setActive(false);  // the connection window lost the keyboard
    windows.windowFocusChanged(1, true);
    EXPECT_TRUE(engine.congestionReport().active()) << "the host's congestion control would run blind";
    EXPECT_EQ(arbiter.installedMenu(), main->bar);
    EXPECT_EQ(arbiter.activeOwner(), main);

    windows.windowFocusChanged(1, false);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent.front()["code"], "ControlLeft");
    EXPECT_EQ(sent.back()["code"], "MetaRight");
    EXPECT_FALSE(engine.congestionReport().active());

    windows.closeAll(nullptr);
    EXPECT_EQ(arbiter.installedMenu(), main->bar) << "an extra window never owns the menu bar";
    ViewerControllerTestPeer::setInputChannelOpen(engine, false);
    arbiter.installDefaultAppMenu();
}

// The host pauses one display's feed, or the whole video: the window shows the paused picture in
// the interface's language; resumed, the pictures come back.
TEST(ExtraDisplayWindowsGtk, APausedFeedShowsThePausedPictureAndTheResumeTakesItDown) {
    // On an X server of its own, so no other window covers these (a covered window draws
    // nothing).
    GdkDisplay* display = privateGtkDisplay();
    if (!display) GTEST_SKIP() << "no private X server";
    GdkDisplay* previous = gdk_display_get_default();
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    auto presenter = std::make_shared<platform::headless::RecordingPresenter>();
    platform::installVideoPresenter(presenter);
    {
        ExtraDisplayWindows windows;
        ExtraDisplayWindows::Context context;
        context.lang = 1;
        // Staggered on the work area: neither window covers the other.
        context.areaWidth = 1000;
        context.areaHeight = 700;
        windows.apply({{1, 1280, 720}, {2, 1280, 720}}, context);
        ASSERT_NE(windows.pipeline(1), nullptr) << "no native surface for the window";
        const std::string english = "Video paused by host";
        windows.feed(1)->applyFeedState("paused", "host-idle");
        ASSERT_TRUE(runUntil([&] { return windows.pauseShown(1) && pausePictures(*presenter, english) > 0; }));
        EXPECT_FALSE(windows.pauseShown(2)) << "only display 1's feed was paused";
        windows.feed(1)->applyFeedState("resumed", "host-active");
        ASSERT_TRUE(runUntil([&] { return !windows.pauseShown(1); }));

        // The host pauses the video: every window, in the window's language.
        windows.retitle("", 0);
        const std::string turkish = Strings::videoPausedByHost(0);
        windows.setVideoPaused(true);
        EXPECT_TRUE(windows.pauseShown(1));
        EXPECT_TRUE(windows.pauseShown(2));
        ASSERT_TRUE(runUntil([&] {
            std::set<uint64_t> surfaces;
            for (const auto& p : presenter->presented()) {
                if (p.pausePicture && p.pauseText == turkish) surfaces.insert(p.surface);
            }
            return surfaces.size() == 2;
        })) << "not every window showed the paused picture";
        windows.setVideoPaused(false);
        EXPECT_FALSE(windows.pauseShown(1));
        windows.closeAll(nullptr);
    }
    platform::installVideoPresenter(nullptr);
    if (previous) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous);
}
