// The application frame on GTK: launch in its fixed order, the main window, the menu bar, and
// termination through the orderly two-step shutdown.
#pragma once

#include <memory>

#include "app/main_window_controller.h"
#include "app/shutdown_coordinator.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace quorvin {

class MainViewWidget;

// Main thread only.
class AppDelegate {
public:
    AppDelegate();
    ~AppDelegate();

    // GLib's table of value transforms takes no lock, and the toolkit adds to it the first time
    // its rectangle type is made (the first widget), while the peer connection engine adds to it
    // as it starts on the warm-up thread: two threads growing it at once corrupt the heap. Makes
    // the toolkit's part now, so it is done before any other thread starts.
    static void registerValueTypesBeforeThreads();

    // Runs the application's event loop; returns when the application terminates.
    int run();
    // True when termination was granted while the host's stop was still running.
    bool terminatedByWatchdog() const { return shutdown_ && shutdown_->forcedByWatchdog(); }

    GtkWidget* mainWindow() const { return mainWindow_; }
    void setMainWindow(GtkWidget* w) { mainWindow_ = w; }

    // The platform's termination request (quit command, closing the main window).
    void applicationShouldTerminate();

private:
    static void onActivate(GtkApplication* app, void* self);
    static void onWindowAdded(GtkApplication* app, GtkWindow* window, void* self);

    void applicationDidFinishLaunching();
    bool windowShouldClose(GtkWidget* window);
    void windowDidBecomeKey(GtkWidget* window);
    void applicationWillTerminate();
    void installMenuBar();

    GtkApplication* app_ = nullptr;
    GtkWidget* mainWindow_ = nullptr;
    bool launched_ = false;
    std::unique_ptr<MainWindowController> controller_;
    // Declared after the controller: it goes first, before the view it shows.
    std::unique_ptr<MainViewWidget> viewWidget_;
    std::unique_ptr<ShutdownCoordinator> shutdown_;
};

namespace theme {
// Registers the program's fonts (Inter Regular/SemiBold/Bold, JetBrains Mono Bold) for this
// process; returns how many were registered. Missing files are skipped.
int RegisterBundleFonts();
}  // namespace theme

}  // namespace quorvin
