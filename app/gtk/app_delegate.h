// The application frame on GTK: launch in its fixed order, the main window, the menu bar, and
// termination through the orderly two-step shutdown.
#pragma once

#include <cstdint>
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
    // The first SIGINT or SIGTERM, on the main thread: the orderly end, within the deadline the
    // signal set (steady ns of the system clock).
    void onTerminationSignal(int signo, int64_t deadlineNs);
    // Under QUORVIN_DEBUG_HOLD_MAIN_THREAD, queues a task that never returns.
    static void holdMainThreadIfAsked();
    // Turns the main loop until the viewer windows are closed, for at most `boundMs`.
    void runLoopUntilViewerWindowsClosed(int64_t boundMs);

    // How long the close of the viewer windows at exit may take: the whole orderly end of the
    // program stays within 3 s of the request when the host's stop is quick, and a connection
    // that does not close in time is cut by the process's end (its peer sees it go).
    static constexpr int64_t kCloseWindowsMs = 2000;
    // Past the close's deadline, how long a task of the loop that did not return is given
    // before the process ends underneath it.
    static constexpr int64_t kStuckCloseMarginMs = 1000;
    // A quit with a deadline: what the exit after the windows' close keeps of the time left.
    static constexpr int64_t kAfterCloseMs = 500;

    GtkApplication* app_ = nullptr;
    GtkWidget* mainWindow_ = nullptr;
    bool launched_ = false;
    std::unique_ptr<MainWindowController> controller_;
    // Declared after the controller: it goes first, before the view it shows.
    std::unique_ptr<MainViewWidget> viewWidget_;
    std::unique_ptr<ShutdownCoordinator> shutdown_;
    bool signalHandled_ = false;  // a termination signal reached the main thread
    int64_t quitDeadlineNs_ = 0;  // that signal's deadline
    // What the signal thread's tasks reach the delegate through while it lives.
    std::shared_ptr<AppDelegate*> alive_;
};

namespace theme {
// Registers the program's fonts (Inter Regular/SemiBold/Bold, JetBrains Mono Bold) for this
// process; returns how many were registered. Missing files are skipped.
int RegisterBundleFonts();
}  // namespace theme

}  // namespace quorvin
