// Helpers of the tests that open real GTK windows: whether GTK can start here, a GTK display on
// a private X server of its own, and a main-loop wait that is bounded rather than timed.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/dispatch.h"
#include "support/private_xserver.h"

namespace quorvin::test {

// GTK on the test's X display (DISPLAY is set by the test services).
inline bool haveGtk() {
    const char* display = std::getenv("DISPLAY");
    return display && *display && gtk_init_check(nullptr, nullptr) == TRUE;
}

// GTK on a display of its own, so that no other program's windows cover ours, our synthetic
// input reaches nobody else's windows, and theirs none of ours. One for the whole test program.
inline GdkDisplay* privateGtkDisplay() {
    static GdkDisplay* display = []() -> GdkDisplay* {
        auto& server = PrivateXServer::shared();
        if (!server.ok()) return nullptr;
        if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) {
            if (!gtk_init_check(nullptr, nullptr)) return nullptr;
        } else {
            std::string arg0 = "quorvin_ui_tests", flag = "--display", name = server.name();
            char* argv[] = {arg0.data(), flag.data(), name.data(), nullptr};
            char** argvp = argv;
            int argc = 3;
            if (!gtk_init_check(&argc, &argvp)) return nullptr;
        }
        return gdk_display_open(server.name().c_str());
    }();
    return display;
}

// Runs the GLib main loop until `done`, for at most `limit` (generous for a loaded machine).
inline bool loopUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The tick only wakes the loop so that `done` is looked at again; it must never outrank the
    // work being waited for. A check slower than the tick (a screenshot on a loaded machine)
    // would find it due at every iteration, and GLib runs only the most urgent of the ready
    // sources: at the default priority it would starve GTK's relayout and redraw for good.
    const guint tick = g_timeout_add_full(G_PRIORITY_LOW, 10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                          nullptr, nullptr);
    // The answer is the last look's: a condition met once may not hold at a second look.
    bool met = false;
    while (!(met = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return met;
}

// A test on the private display, made GDK's default for its duration, with the main queue run
// by GLib. A fixture closes its own windows in its TearDown, then calls this one's.
class PrivateDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        display = privateGtkDisplay();
        if (!display) GTEST_SKIP() << "no private X server";
        previousDefault = gdk_display_get_default();
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
        platform::bindMainQueueToGLib(nullptr);
    }
    void TearDown() override {
        if (!display) return;
        loopUntil([] { return !g_main_context_pending(nullptr); });
        platform::unbindMainQueue();
        if (previousDefault) gdk_display_manager_set_default_display(gdk_display_manager_get(), previousDefault);
    }

    GdkDisplay* display = nullptr;
    GdkDisplay* previousDefault = nullptr;
};

}  // namespace quorvin::test
