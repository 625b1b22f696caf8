// The main window described to the input guard; see main_window_guard.h.
#include "ui/main_window_guard.h"

#include <gtk/gtk.h>

#include "input/own_window_guard.h"
#include "ui/main_view_widget.h"

// Last: the X headers' macros ("None", "Status") would break the names of the headers above.
#include <gdk/gdkx.h>

namespace quorvin {

void guardAsMainWindow(MainViewWidget& widget) {
    widget.onMinimizeButtonPlaced = [](const MainViewWidget::MinimizeButtonFrame& f) {
        own_window_guard::describeMainWindow(f.windowId, f.left, f.top, f.right, f.bottom);
        // The snapshot the guard reads carries the button: published again now, not at the
        // window's next move.
        own_window_guard::republishFromMainThread();
    };
}

uint64_t nativeWindowId(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
    return static_cast<uint64_t>(gdk_x11_window_get_xid(gdk));
}

}  // namespace quorvin
