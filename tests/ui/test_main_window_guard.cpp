// The main window and the guard of our own windows against remote clicks, on a private X server
// with the window system's real window list: the window that describes itself as the main one
// lets a remote left click through on its minimize button only.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "gtk_support.h"
#include "input/host_gui_guard.h"
#include "input/own_window_guard.h"
#include "platform/linux/linux_platform.h"
#include "platform/window_list.h"
#include "support/temp_dir.h"
#include "ui/main_view_widget.h"
#include "ui/main_window_guard.h"
#include "ui/quorvin_main_view.h"

namespace quorvin::test {
namespace {

// Runs the main view in a real GTK window on the private display, with that server's window list
// installed, so the guard judges actual desktop positions. The window list and the guard's
// description of the main window are reached through free functions rather than through the
// fixture, so TearDown puts them back for the tests that follow.
class MainWindowGuard : public PrivateDisplayTest {
protected:
    void SetUp() override {
        PrivateDisplayTest::SetUp();
        // A return inside the base SetUp ends only that call, so this check keeps the GTK calls
        // below from running without a display.
        if (!display) return;
        platform::installWindowList(platform::linux_backend::makeWindowList(PrivateXServer::shared().name()));
        // A list cached before the installation above would not contain this window.
        HostGuiGuard::resetWindowListCache();
        view = std::make_unique<QuorvinMainView>(1000, 800);
        toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(toplevel), "Quorvin Viewer");
        widget = std::make_unique<MainViewWidget>(*view, GTK_WINDOW(toplevel));
        guardAsMainWindow(*widget);
        gtk_window_set_default_size(GTK_WINDOW(toplevel), 1000, 800 - MainViewWidget::kBandHeight);
        gtk_window_move(GTK_WINDOW(toplevel), 200, 100);
        gtk_widget_show_all(toplevel);
    }
    void TearDown() override {
        if (!display) return;
        // The widget was built on references to the view and the window, so it goes first and the
        // view last.
        widget.reset();
        if (toplevel) gtk_widget_destroy(toplevel);
        // Zero bounds and an empty snapshot leave no button for a later test to match.
        own_window_guard::describeMainWindow(0, 0, 0, 0, 0);
        own_window_guard::publishSnapshot(nullptr, 0);
        platform::installWindowList(nullptr);
        HostGuiGuard::resetWindowListCache();
        view.reset();
        PrivateDisplayTest::TearDown();
    }

    // The guard's snapshot holds the shown main window with its button at `left`, `top` on the
    // desktop.
    static bool describedAt(int left, int top) {
        const auto snapshot = own_window_guard::currentSnapshot();
        for (int i = 0; i < snapshot->count; ++i) {
            const auto& e = snapshot->entries[i];
            // An entry with an empty button rectangle does not count, even if its corner happens
            // to match.
            if (e.main && e.visible && e.minRight > e.minLeft && e.minLeft == left && e.minTop == top) return true;
        }
        return false;
    }

    TempDir data;
    // Declared after the directory because it takes its path, and so destroyed before it.
    ScopedEnv dataHome{"XDG_DATA_HOME", data.path().c_str()};
    std::unique_ptr<QuorvinMainView> view;
    GtkWidget* toplevel = nullptr;
    std::unique_ptr<MainViewWidget> widget;
};

TEST_F(MainWindowGuard, ARemoteLeftClickPassesOnTheMinimizeButtonAndNowhereElseOnTheWindow) {
    // Where the band draws the button, on the desktop.
    int left = 0, top = 0;
    std::optional<Rect> button;
    // Adds up the window's desktop origin, the band's offset in the window and the button's offset
    // in the band. It returns false until the button has a hit rectangle and the window is
    // realized.
    const auto place = [&] {
        button = view->hitRects().rectOf(HitID::WindowMinimize);
        int bandX = 0, bandY = 0, originX = 0, originY = 0;
        GdkWindow* window = gtk_widget_get_window(toplevel);
        if (!button || !window || !gtk_widget_translate_coordinates(widget->band(), toplevel, 0, 0, &bandX, &bandY))
            return false;
        gdk_window_get_origin(window, &originX, &originY);
        left = originX + bandX + int(button->x);
        top = originY + bandY + int(button->y);
        return true;
    };
    // The order matters: place() refreshes left and top on each turn before describedAt compares
    // them with the snapshot.
    ASSERT_TRUE(loopUntil([&] { return place() && describedAt(left, top); }))
        << "the main window never reached the guard with its button";

    // The right edge is exclusive: a button at 900 that is 40 wide covers 900 to 939, so 940 is
    // already outside.
    const int right = left + int(button->width), middleX = left + int(button->width) / 2;
    const int middleY = top + int(button->height) / 2;
    struct Case {
        const char* what;
        int x, y;
        bool leftClick;
        bool allowed;
    };
    const Case cases[] = {
        {"a left click on the button", middleX, middleY, true, true},
        {"a left click on its top-left point", left, top, true, true},
        {"a right click on the button", middleX, middleY, false, false},
        {"a left click one point to its right", right, middleY, true, false},
        {"a left click one point to its left", left - 1, middleY, true, false},
        {"a left click on the content", left - 400, top + 300, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostGuiGuard::resetWindowListCache();
        const int decision = HostGuiGuard::shared().decideMouse(c.x, c.y, false, c.leftClick, 0);
        EXPECT_EQ(HostGuiGuard::allowed(decision), c.allowed);
        // Every point lies on our own window, so a click can pass only through the button's
        // exception and both answers must agree.
        EXPECT_EQ(HostGuiGuard::carveOut(decision), c.allowed);
        EXPECT_TRUE(HostGuiGuard::inside(decision));
    }
}

}  // namespace
}  // namespace quorvin::test
