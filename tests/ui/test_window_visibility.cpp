// When a viewer window counts as out of sight: the plain rule over its facts and the desktop
// placement, then real windows on a private X server (no window manager): a window wholly
// covered by another is occluded until uncovered, moves and resizes are transitions, a desktop
// switch away from the window's desktop occludes it and arms "space-change", a window put on
// every desktop stays in sight; the connection window's engine hears its window being covered
// and reports its presentation entry to the host; extra windows register their pressure and
// hear theirs.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/linux/linux_platform.h"
#include "platform/window_desktop.h"
#include "support/private_xserver.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "ui/extra_display_windows.h"
#include "ui/video_view.h"
#include "ui/viewer_window.h"
#include "ui/window_visibility.h"
#include "viewer/display_presentation_report.h"
#include "viewer/presentation_pressure.h"
#include "viewer/viewer_controller.h"
#include "gtk_support.h"

// Last: Xlib's macros would rename the project's own words.
#include <gdk/gdkx.h>

using quorvin::test::haveGtk;
using quorvin::test::loopUntil;

using namespace quorvin;
using quorvin::test::PrivateXServer;
using nlohmann::json;

TEST(WindowVisibility, AnyFactHidesTheWindowAndOnlyTheFirstAndLastChangeIt) {
    WindowVisibility v;
    EXPECT_FALSE(v.occluded());
    EXPECT_TRUE(v.set(WindowVisibility::FullyObscured, true));
    EXPECT_FALSE(v.set(WindowVisibility::OffDesktop, true));  // already out of sight
    EXPECT_FALSE(v.set(WindowVisibility::FullyObscured, false));
    EXPECT_TRUE(v.occluded());
    EXPECT_TRUE(v.set(WindowVisibility::OffDesktop, false));
    EXPECT_FALSE(v.set(WindowVisibility::Withdrawn, false));  // clearing a clear fact changes nothing
    EXPECT_TRUE(v.set(WindowVisibility::Iconified, true));
    EXPECT_EQ(v.facts(), WindowVisibility::Iconified);
}

TEST(WindowVisibility, ADesktopPlacementIsSeenUnlessItNamesAnotherDesktop) {
    using P = platform::DesktopPlacement;
    struct Case {
        P placement;
        bool seen;
    };
    for (const Case& c : {Case{P{}, true}, Case{P{0, std::nullopt}, true}, Case{P{std::nullopt, 3}, true},
                          Case{P{2, 2}, true}, Case{P{2, 0}, false},
                          Case{P{5, platform::kEveryDesktop}, true}}) {
        EXPECT_EQ(platform::onCurrentDesktop(c.placement), c.seen)
            << c.placement.current.value_or(99) << "/" << c.placement.window.value_or(99);
    }
}

namespace {

void setCardinal(GdkWindow* window, const char* property, unsigned long value) {
    gdk_property_change(window, gdk_atom_intern(property, FALSE), gdk_atom_intern("CARDINAL", FALSE), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&value), 1);
    gdk_display_flush(gdk_window_get_display(window));
}

std::optional<unsigned long> readCardinal(GdkWindow* window, const char* property) {
    GdkAtom type = nullptr;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    std::optional<unsigned long> out;
    if (gdk_property_get(window, gdk_atom_intern(property, FALSE), gdk_atom_intern("CARDINAL", FALSE), 0, 4, FALSE,
                         &type, &format, &length, &data) &&
        data != nullptr && format == 32 && length >= static_cast<gint>(sizeof(long))) {
        out = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul;  // Xlib widens 32-bit values with their sign
    }
    g_free(data);
    return out;
}

class VisibleWindows : public quorvin::test::PrivateDisplayTest {
protected:
    void TearDown() override {
        if (!display) return;
        platform::installWindowDesktops(nullptr);
        for (GtkWidget* w : windows) gtk_widget_destroy(w);
        windows.clear();
        gdk_property_delete(root(), gdk_atom_intern("_NET_CURRENT_DESKTOP", FALSE));
        gdk_display_flush(display);
        PrivateDisplayTest::TearDown();
    }
    GdkWindow* root() const { return gdk_screen_get_root_window(gdk_display_get_default_screen(display)); }
    // A toplevel at (x, y) of w x h, not yet shown.
    GtkWidget* newWindow(int x, int y, int w, int h) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), w, h);
        gtk_window_move(GTK_WINDOW(window), x, y);
        windows.push_back(window);
        return window;
    }
    // Shows a window over the whole screen and waits until it is mapped.
    GtkWidget* coverScreen() {
        GtkWidget* cover = newWindow(0, 0, 1920, 1080);
        gtk_widget_show_all(cover);
        loopUntil([&] { return gtk_widget_get_mapped(cover) == TRUE; });
        return cover;
    }
    WindowVisibilityWatch::Events recorder() {
        WindowVisibilityWatch::Events e;
        e.occlusionChanged = [this](bool occluded) { changes.push_back(occluded); };
        e.transition = [this](const char* reason) { transitions.emplace_back(reason); };
        return e;
    }
    bool sawTransition(const std::string& reason) const {
        for (const auto& t : transitions)
            if (t == reason) return true;
        return false;
    }

    std::vector<GtkWidget*> windows;
    std::vector<bool> changes;
    std::vector<std::string> transitions;
};

}  // namespace

TEST_F(VisibleWindows, AWhollyCoveredWindowIsOccludedUntilUncovered) {
    GtkWidget* window = newWindow(100, 100, 200, 150);
    WindowVisibilityWatch watch(window, recorder(), true);
    gtk_widget_show_all(window);
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(window) == TRUE; }));
    EXPECT_FALSE(watch.occluded());

    // A window beside it covers nothing.
    GtkWidget* beside = newWindow(600, 100, 200, 150);
    gtk_widget_show_all(beside);
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(beside) == TRUE; }));

    GtkWidget* cover = coverScreen();
    ASSERT_TRUE(loopUntil([&] { return watch.occluded(); })) << "no VisibilityNotify reached the window";
    EXPECT_EQ(watch.state().facts(), WindowVisibility::FullyObscured);
    gtk_widget_hide(cover);
    ASSERT_TRUE(loopUntil([&] { return !watch.occluded(); }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    // Moves and resizes are transitions; the first placement was not.
    EXPECT_TRUE(transitions.empty());
    gtk_window_move(GTK_WINDOW(window), 300, 260);
    ASSERT_TRUE(loopUntil([&] { return sawTransition("window-move"); }));
    gtk_window_resize(GTK_WINDOW(window), 320, 240);
    ASSERT_TRUE(loopUntil([&] { return sawTransition("window-resize"); }));
}

TEST_F(VisibleWindows, ADesktopSwitchAwayOccludesAndEveryDesktopStaysSeen) {
    platform::installWindowDesktops(platform::linux_backend::makeWindowDesktops());
    setCardinal(root(), "_NET_CURRENT_DESKTOP", 0);
    GtkWidget* window = newWindow(100, 100, 200, 150);
    WindowVisibilityWatch watch(window, recorder(), false);
    gtk_widget_show_all(window);
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(window) == TRUE; }));
    // As a window manager does once it has placed the window (the toolkit clears the property
    // as it maps a window that is not on every desktop).
    GdkWindow* gdk = gtk_widget_get_window(window);
    setCardinal(gdk, "_NET_WM_DESKTOP", 0);
    ASSERT_TRUE(loopUntil([&] { return watch.desktop() == platform::DesktopPlacement{0, 0}; }));
    EXPECT_FALSE(watch.occluded());

    // The user switches to desktop 1: the window is on desktop 0, out of sight.
    setCardinal(root(), "_NET_CURRENT_DESKTOP", 1);
    ASSERT_TRUE(loopUntil([&] { return watch.occluded(); }));
    EXPECT_EQ(watch.state().facts(), WindowVisibility::OffDesktop);
    EXPECT_EQ(transitions, (std::vector<std::string>{"space-change"}));
    setCardinal(root(), "_NET_CURRENT_DESKTOP", 0);
    ASSERT_TRUE(loopUntil([&] { return !watch.occluded(); }));
    EXPECT_EQ(transitions.size(), 2u);

    // On every desktop it stays in sight whichever desktop the user picks.
    const uint64_t xid = gdk_x11_window_get_xid(gdk);
    ASSERT_TRUE(platform::windowDesktops()->showOnEveryDesktop(gdk_x11_display_get_xdisplay(display), xid));
    EXPECT_EQ(readCardinal(gdk, "_NET_WM_DESKTOP"), std::optional<unsigned long>(platform::kEveryDesktop));
    ASSERT_TRUE(loopUntil([&] { return watch.desktop().window == platform::kEveryDesktop; }));
    setCardinal(root(), "_NET_CURRENT_DESKTOP", 3);
    ASSERT_TRUE(loopUntil([&] { return watch.desktop().current == 3u; }));
    EXPECT_FALSE(watch.occluded());
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(VisibleWindows, TheConnectionWindowsEngineHearsItCoveredAndReportsItsPresentation) {
    auto window = ViewerWindow::create();
    bool fully = false;
    window->events.onFullyClosed = [&] { fully = true; };
    ViewerWindow::OpenArgs args;
    args.roomCode = "123456789";
    window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
    ViewerController* engine = window->controller();
    ASSERT_NE(engine, nullptr);
    GtkWidget* toplevel = gtk_widget_get_toplevel(window->videoView()->widget());
    std::thread([&] { ViewerControllerTestPeer::raise(*engine, &ViewerController::Callbacks::onVideoStart, 1280, 720); })
        .join();
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(toplevel) == TRUE; }));
    auto& presentation = engine->renderStage().presentation();
    ASSERT_TRUE(loopUntil([&] { return !presentation.occluded.load(); }));

    GtkWidget* cover = coverScreen();
    ASSERT_TRUE(loopUntil([&] { return presentation.occluded.load(); }));
    // The occlusion arms the gate, or folds into the arm of the window's first placement.
    EXPECT_GE(presentation.occlusionArms.load() + presentation.transitionCoalesced.load(), 1u);
    gtk_widget_hide(cover);
    ASSERT_TRUE(loopUntil([&] { return !presentation.occluded.load(); }));

    // The engine's report carries the window's presentation entry for the main display.
    std::mutex mutex;
    std::vector<json> sent;
    engine->updateStageHooks([&](ViewerController::StageHooks& hooks) {
        hooks.outgoingMessageTap = [&](const std::string&, const json& m) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(m);
        };
    });
    ViewerControllerTestPeer::dcConnected(*engine) = true;
    engine->renderStage().pressure().peakDrawableWaitMs = 320;
    engine->congestionReport().cycle();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].contains("displayPresentation")) << sent[0].dump();
        const json& primary = sent[0]["displayPresentation"][0];
        EXPECT_EQ(primary["displayIndex"], -1);
        EXPECT_EQ(primary["presentWaitPeakMs"], 320);
        EXPECT_EQ(primary["suggestedMaxFps"], 45);
    }
    ViewerControllerTestPeer::dcConnected(*engine) = false;
    engine->updateStageHooks([](ViewerController::StageHooks& hooks) { hooks.outgoingMessageTap = nullptr; });

    window->close();
    ASSERT_TRUE(loopUntil([&] { return fully; }));
}

TEST_F(VisibleWindows, ExtraWindowsRegisterTheirPressureAndHearTheirOcclusion) {
    viewer::SubDisplayRoutes routes;
    auto report = std::make_shared<viewer::DisplayPresentationReport>();
    ExtraDisplayWindows extra;
    ExtraDisplayWindows::Context context;
    context.routes = &routes;
    context.presentation = report;
    extra.apply({{1, 1280, 720}, {2, 1280, 720}}, context);
    EXPECT_EQ(report->windows(), 2u);
    // Both open at the same place: display 2's window, opened last, is the one on top.
    const auto p2 = extra.presentation(2);
    ASSERT_NE(p2, nullptr);
    const json entries = report->build(nullptr);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1]["displayIndex"], 1);
    EXPECT_EQ(entries[1]["reason"], "fec");  // a new window waits for its first keyframe
    EXPECT_EQ(entries[1]["suggestedMaxFps"], 30);

    GtkWidget* cover = coverScreen();
    ASSERT_TRUE(loopUntil([&] { return p2->windowOccluded(); }));
    const auto arms = p2->gate().counters();
    EXPECT_GE(arms.occlusionArms + arms.transitionCoalescedArms, 1u);
    gtk_widget_hide(cover);
    ASSERT_TRUE(loopUntil([&] { return !p2->windowOccluded(); }));

    extra.closeAll(&routes);
    EXPECT_EQ(report->windows(), 0u);
}
