// The bounded main-loop wait the window tests share: whatever the condition costs to look at,
// the toolkit's own work (relayout, redraw, idle handlers) still runs while it waits.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "gtk_support.h"

namespace quorvin::test {
namespace {

TEST(MainLoopWait, TheToolkitsLessUrgentWorkRunsWhileASlowConditionIsAwaited) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    struct Case {
        const char* what;
        int priority;
    };
    for (const Case& c : {Case{"relayout", GTK_PRIORITY_RESIZE}, Case{"redraw", GDK_PRIORITY_REDRAW},
                          Case{"idle handler", G_PRIORITY_DEFAULT_IDLE}}) {
        SCOPED_TRACE(c.what);
        bool ran = false;
        GSource* work = g_idle_source_new();
        g_source_set_priority(work, c.priority);
        g_source_set_callback(
            work,
            +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &ran, nullptr);
        g_source_attach(work, nullptr);
        // Each look costs longer than the wait's own wake-up interval, as a screenshot does on
        // a loaded machine.
        EXPECT_TRUE(loopUntil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            return ran;
        }));
        if (!ran) g_source_destroy(work);
        g_source_unref(work);
    }
}

}  // namespace
}  // namespace quorvin::test
