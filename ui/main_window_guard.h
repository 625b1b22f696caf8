// The program's main window as the input guard knows it: its window id and where its minimize
// button lies, so that a remote left click on that button passes while every other remote click
// on the window is refused.
#pragma once

#include <cstdint>

typedef struct _GtkWindow GtkWindow;

namespace quorvin {

class MainViewWidget;

// From now on the guard knows `widget`'s window as the main window, with its minimize button
// where the band last drew it. Main thread.
void guardAsMainWindow(MainViewWidget& widget);

// The window system's id of a realized top-level window; 0 when it has none (not realized, or
// not an X window).
uint64_t nativeWindowId(GtkWindow* window);

}  // namespace quorvin
