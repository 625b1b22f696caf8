// The real viewer window behind the main view's "open a viewer window" slot: each request opens
// a ViewerWindow, its reports are forwarded to the view's blocks (read when they fire, since
// the view may empty them at any time), and the window is kept alive until it is fully closed.
#pragma once

#include "ui/viewer_window.h"
#include "ui/viewer_window_link.h"

namespace quorvin {

// The window's opening arguments for a request.
ViewerWindow::OpenArgs viewerOpenArgs(const ViewerWindowRequest& request);

// Opens windows made by `create` (the GTK window by default; tests give their own chrome and
// connector).
OpenViewerWindow makeViewerWindowOpener(ViewerWindow::ChromeFactory chrome = {}, ViewerWindow::Connector connector = {});

// Windows opened and not yet fully closed (main thread).
size_t openViewerWindowCount();

// Begins the staged close of every open window (main thread). The program calls it before its
// main loop ends: the close needs the main thread for its last steps.
void closeAllViewerWindows();

}  // namespace quorvin
