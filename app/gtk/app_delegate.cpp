#include "app/gtk/app_delegate.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_menu_controller.h"
#include "app/app_settings.h"
#include "app/identity.h"
#include "app/main_window_placement.h"
#include "base/home_path.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/swallowed_exception.h"
#include "base/switches.h"
#include "base/clock.h"
#include "capture/capture_recording.h"
#include "input/own_window_guard.h"
#include "platform/dispatch.h"
#include "ui/host_controller_adapter.h"
#include "ui/main_view_widget.h"
#include "ui/main_window_guard.h"
#include "ui/menu_model_gtk.h"
#include "ui/problem_report_flow.h"
#include "ui/quorvin_main_view.h"
#include "ui/viewer_window_opener.h"
#include "updates/auto_updater.h"

namespace quorvin {

namespace {

constexpr int kMainWidth = 1000;
constexpr int kMainHeight = 800;

AppDelegate* self(void* p) { return static_cast<AppDelegate*>(p); }

// The view owns the process's one host controller and starts its signaling connection before
// the window is first shown.
std::unique_ptr<MainViewInterface> makeMainView() {
    auto view = std::make_unique<QuorvinMainView>(kMainWidth, kMainHeight);
    view->startHost(std::make_unique<HostControllerAdapter>());
    return view;
}

// The update prompts as GTK message dialogs (modal, answered on the main loop), the orderly
// termination an install asks for, and the updater's start with its first check 5 s later.
void wireUpdatePrompts(QuorvinMainView& view, GtkWindow* parent, std::function<void()> terminate) {
    view.actions().showAlert = [parent](const AlertRequest& alert, std::function<void(int)> done) {
        GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   alert.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_NONE, "%s", alert.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
        for (size_t i = 0; i < alert.buttons.size(); ++i) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
        }
        auto* slot = new std::function<void(int)>(std::move(done));
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                                  auto* f = static_cast<std::function<void(int)>*>(p);
                                  gtk_widget_destroy(GTK_WIDGET(d));
                                  // Closed without a button (Escape, window close): the last one.
                                  if (*f) (*f)(response >= 0 ? response : -1);
                              }),
                              slot, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(int)>*>(p); },
                              GConnectFlags(0));
        gtk_widget_show_all(dialog);
    };
    view.actions().terminateApplication = std::move(terminate);
    view.startAutoUpdater();
}

// A recording whose program ended without closing it (killed, crashed, power lost) is finished
// from the journal beside it, in the folder recordings go to. Off the main thread (a long
// recording's sound is rewritten); it touches only those files, and one cut short by the
// program's end is finished by the next start.
void finishInterruptedRecordings(const std::string& savePath) {
    std::thread([savePath] {
        try {
            RecoverInterruptedRecordings(paths::recordingFolder(savePath));
        } catch (...) {
            logSwallowed("App", "finishing interrupted recordings");
        }
    }).detach();
}

void releaseUpdater() {
    if (g_updater) {
        g_updater->stopAutoCheck();
        g_updater.reset();
    }
}

}  // namespace

AppDelegate::AppDelegate() : alive_(std::make_shared<AppDelegate*>(this)) {}

void AppDelegate::registerValueTypesBeforeThreads() {
    // The toolkit's only value types with transforms of their own (GDK's rectangle, to and from
    // cairo's); the rest of the toolkit only reads the table.
    (void)gdk_rectangle_get_type();
}
AppDelegate::~AppDelegate() {
    alive_.reset();
    if (app_) g_object_unref(app_);
}

int AppDelegate::run() {
    platform::bindMainQueueToGLib(nullptr);
    // Several copies may run at once (a viewer of a viewer), and tests run without a session
    // bus: no single-instance registration.
    app_ = gtk_application_new("io.quorvin.Viewer", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(&AppDelegate::onActivate), this);
    g_signal_connect(app_, "window-added", G_CALLBACK(&AppDelegate::onWindowAdded), this);
    int status = 0;
    // Ctrl+C in a terminal and a session manager's SIGTERM end the program the way Ctrl+Q does,
    // so a running session is stopped in order instead of dying with the process. The signal is
    // taken off the main thread the moment it arrives, which arms the quit's deadline there, and
    // the quit goes to the main thread in front of any work waiting there: a main thread that is
    // busy, or stuck, cannot hold the end of the process up.
    std::weak_ptr<AppDelegate*> weak = alive_;
    watchTerminationSignals([weak](int signo, int64_t deadlineNs) {
        platform::urgentMainQueue().async([weak, signo, deadlineNs] {
            if (auto self = weak.lock()) (*self)->onTerminationSignal(signo, deadlineNs);
        });
    });
    status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The loop is gone: a signal from now on is only logged, and its deadline ends the rest of
    // the exit if that is still running then.
    watchTerminationSignals(nullptr);
    platform::unbindMainQueue();
    return status;
}

void AppDelegate::onTerminationSignal(int signo, int64_t deadlineNs) {
    (void)signo;
    // A later signal is answered by the signal thread itself (it ends the process at once).
    if (signalHandled_) return;
    signalHandled_ = true;
    quitDeadlineNs_ = deadlineNs;
    if (shutdown_) shutdown_->setDeadline(deadlineNs);
    applicationShouldTerminate();
}

void AppDelegate::holdMainThreadIfAsked() {
    // A debug switch: a main thread stuck in a task, the case the termination signals' deadline
    // is for, made on purpose.
    if (!switches::optIn(switches::read(switches::processEnv(), "QUORVIN_DEBUG_HOLD_MAIN_THREAD"))) return;
    platform::mainQueue().async([] {
        std::fprintf(stderr, "[App] Main thread held (QUORVIN_DEBUG_HOLD_MAIN_THREAD)\n");
        Logger::log(LogLevel::Basic, "App", "Main thread held (QUORVIN_DEBUG_HOLD_MAIN_THREAD)");
        for (;;) ::pause();
    });
}

void AppDelegate::onActivate(GtkApplication*, void* p) {
    if (self(p)->launched_) {
        if (self(p)->mainWindow_) gtk_window_present(GTK_WINDOW(self(p)->mainWindow_));
        return;
    }
    self(p)->launched_ = true;
    self(p)->applicationDidFinishLaunching();
}

void AppDelegate::onWindowAdded(GtkApplication*, GtkWindow* window, void* p) {
    // Moving, resizing, (de)miniaturising and focusing any of our windows refreshes the input
    // guard's picture of them.
    auto republish = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
        own_window_guard::republishFromMainThread();
        return FALSE;
    };
    g_signal_connect(window, "configure-event", G_CALLBACK(republish), nullptr);
    g_signal_connect(window, "window-state-event", G_CALLBACK(republish), nullptr);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer d) {
                         own_window_guard::republishFromMainThread();
                         if (gtk_window_is_active(GTK_WINDOW(w))) self(d)->windowDidBecomeKey(GTK_WIDGET(w));
                     }),
                     p);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer d) -> gboolean {
                         return self(d)->windowShouldClose(w) ? FALSE : TRUE;
                     }),
                     p);
}

void AppDelegate::installMenuBar() {
    GActionEntry actions[] = {
        {"about", +[](GSimpleAction*, GVariant*, gpointer d) {
             gtk_show_about_dialog(self(d)->mainWindow_ ? GTK_WINDOW(self(d)->mainWindow_) : nullptr,
                                   "program-name", "Quorvin Viewer", "version", "Version 1.0.8 (Build 219)", nullptr);
         }, nullptr, nullptr, nullptr, {0, 0, 0}},
        {"quit", +[](GSimpleAction*, GVariant*, gpointer d) { self(d)->applicationShouldTerminate(); },
         nullptr, nullptr, nullptr, {0, 0, 0}},
        // Hiding the program minimises its windows; showing all brings them back.
        {"hide", +[](GSimpleAction*, GVariant*, gpointer d) {
             for (GList* w = gtk_application_get_windows(self(d)->app_); w != nullptr; w = w->next) {
                 gtk_window_iconify(GTK_WINDOW(w->data));
             }
         }, nullptr, nullptr, nullptr, {0, 0, 0}},
        {"show-all", +[](GSimpleAction*, GVariant*, gpointer d) {
             for (GList* w = gtk_application_get_windows(self(d)->app_); w != nullptr; w = w->next) {
                 if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_deiconify(GTK_WINDOW(w->data));
             }
         }, nullptr, nullptr, nullptr, {0, 0, 0}},
        // Other programs' windows are their window manager's to hide, not ours.
        {"hide-others", +[](GSimpleAction*, GVariant*, gpointer) {
             Logger::log(LogLevel::Basic, "App", "Hide Others: this desktop hides no other program's windows");
         }, nullptr, nullptr, nullptr, {0, 0, 0}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app_), actions, G_N_ELEMENTS(actions), this);
    GtkApplication* app = app_;
    AppMenuController::shared().setInstaller([app](const MenuBarPtr& bar) {
        if (!bar) return;
        GMenu* menu = ui::toGMenu(bar->menus);
        gtk_application_set_menubar(app, G_MENU_MODEL(menu));
        g_object_unref(menu);
        ui::setMenuAccels(app, bar->menus);
    });
}

void AppDelegate::applicationDidFinishLaunching() {
    ShutdownCoordinator::Hooks hooks;
    hooks.canPrepare = [this] { return mainWindow_ != nullptr && controller_ != nullptr; };
    hooks.prepare = [this] { controller_->prepareShutdown(); };
    hooks.execute = [this] { controller_->executeShutdown(); };
    hooks.mayTerminate = [this] { applicationWillTerminate(); };
    hooks.forceExit = [](const char* why) { exitProcessNow(0, why); };
    // The ends of the shutdown go in front of whatever waits on the main queue, and the
    // watchdog runs on the timer thread itself, which nothing on the main thread can hold up.
    shutdown_ = std::make_unique<ShutdownCoordinator>(std::move(hooks), platform::urgentMainQueue(),
                                                      platform::globalQueue(platform::Priority::Default),
                                                      platform::inlineQueue());

    // An older installation's folder is carried over before anything reads settings or the
    // identity, so the first launch after an upgrade keeps its device code and passwords.
    paths::migrateOldDataDir();
    std::string nickname;
    {
        AppSettings settings;
        Logger::init(settings.loggingLevel);
        // Read before the file log ran: a damaged file it met is written there now.
        if (!settings.damageReport().empty()) {
            Logger::log(LogLevel::Basic, "App", "%s", settings.damageReport().c_str());
        }
        nickname = settings.nickname;
        finishInterruptedRecordings(settings.recordingSavePath);
    }
    theme::RegisterBundleFonts();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    const std::string deviceId = getOrCreateDeviceId();
    // The identity is a credential: the log carries only its fingerprint.
    Logger::log(LogLevel::Basic, "App", "Device ID: %s", deviceIdFingerprint(deviceId).c_str());

    installMenuBar();
    AppMenuController::shared().installDefaultAppMenu();

    GtkWidget* window = gtk_application_window_new(app_);
    setMainWindow(window);
    gtk_window_set_title(GTK_WINDOW(window), app::mainWindowTitle(nickname).c_str());
    // The view's title band is the window's title bar, which GTK does not count in these
    // sizes: the band and the content together make the 1000 x 800 of the view.
    const int contentHeight = kMainHeight - MainViewWidget::kBandHeight;
    gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, contentHeight);
    GdkGeometry hints{};
    hints.min_width = kMainWidth;
    hints.min_height = contentHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The menu bar belongs to the application menu; the window shows none of its own so that
    // the content starts at the top, under our own title band, whose menu button opens it.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    GdkRGBA bg{0.118, 0.118, 0.18, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS

    controller_ = std::make_unique<MainWindowController>(&makeMainView, &releaseUpdater);
    controller_->loadView();
    if (auto* view = dynamic_cast<QuorvinMainView*>(controller_->view())) {
        // The view's title band becomes the window's title bar, the rest its content.
        viewWidget_ = std::make_unique<MainViewWidget>(*view, GTK_WINDOW(window));
        guardAsMainWindow(*viewWidget_);
        view->actions().bringMainWindowToFront = [window] { gtk_window_present(GTK_WINDOW(window)); };
        view->actions().openViewerWindow = makeViewerWindowOpener();
        wireUpdatePrompts(*view, GTK_WINDOW(window), [this] { applicationShouldTerminate(); });
        view->actions().sendDiagnostics = [window, view] { openProblemReportFromMainWindow(GTK_WINDOW(window), *view); };
    }

    // Centred, unless this copy was told where to open (a second copy beside the first).
    if (const auto position = app::configuredMainWindowPosition()) {
        gtk_window_move(GTK_WINDOW(window), position->x, position->y);
    } else {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    if (viewWidget_) viewWidget_->makeFirstResponder();
    own_window_guard::republishFromMainThread();
    holdMainThreadIfAsked();
}

bool AppDelegate::windowShouldClose(GtkWidget* window) {
    if (window == mainWindow_) {
        applicationShouldTerminate();
        return false;  // the window stays until termination
    }
    return true;
}

void AppDelegate::windowDidBecomeKey(GtkWidget* window) {
    if (window == mainWindow_) AppMenuController::shared().installDefaultAppMenu();
}

void AppDelegate::applicationShouldTerminate() {
    if (!shutdown_) {
        if (app_) g_application_quit(G_APPLICATION(app_));
        return;
    }
    if (shutdown_->requestTermination() == ShutdownCoordinator::Reply::TerminateNow) applicationWillTerminate();
}

void AppDelegate::applicationWillTerminate() {
    if (!app_) return;
    // Open connection windows close in stages whose last steps run on this thread: run them
    // before the main loop ends, or their workers would wait for it for ever (bounded, so a
    // stuck connection cannot keep the program from ending).
    if (openViewerWindowCount() > 0) {
        Logger::log(LogLevel::Basic, "App", "Closing %zu viewer window(s)", openViewerWindowCount());
        closeAllViewerWindows();
        // A quit with a deadline leaves the rest of the exit (a recording's movie box) its time.
        int64_t boundMs = kCloseWindowsMs;
        if (quitDeadlineNs_ != 0) {
            const int64_t leftMs = (quitDeadlineNs_ - platform::SystemClock().steadyNs()) / 1'000'000 - kAfterCloseMs;
            boundMs = std::clamp<int64_t>(leftMs, 0, kCloseWindowsMs);
        }
        runLoopUntilViewerWindowsClosed(boundMs);
        if (openViewerWindowCount() > 0) Logger::log(LogLevel::Basic, "App", "Viewer windows still closing at exit");
    }
    Logger::log(LogLevel::Basic, "App", "Terminated");
    g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::runLoopUntilViewerWindowsClosed(int64_t boundMs) {
    // The loop's own wait ends at the deadline (a timeout source wakes it), and a task of the
    // loop that does not return (a close step stuck in a library) is outwaited by a timer that
    // does not run on this thread: past the deadline and a margin, the process ends.
    auto closing = std::make_shared<std::atomic<bool>>(true);
    platform::TimerHandle stuck = platform::after(boundMs + kStuckCloseMarginMs, platform::inlineQueue(), [closing] {
        if (closing->load()) exitProcessNow(0, "Closing viewer windows at exit is stuck \xE2\x80\x94 ending the process");
    });
    GSource* wake = g_timeout_source_new(static_cast<guint>(boundMs));
    g_source_set_callback(wake, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (openViewerWindowCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_destroy(wake);
    g_source_unref(wake);
    closing->store(false);
    stuck.cancel();
}

}  // namespace quorvin
