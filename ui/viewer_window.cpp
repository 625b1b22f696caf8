// The viewer connection window and its staged close; see viewer_window.h.
#include "ui/viewer_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <utility>

#include "app/app_menu_controller.h"
#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "platform/dispatch.h"
#include "ui/file_transfer_window.h"
#include "ui/menu_model_gtk.h"
#include "ui/native_cursor.h"
#include "ui/problem_report_flow.h"
#include "ui/theme.h"
#include "ui/strings.h"
#include "ui/video_view.h"
#include "ui/viewer_focus.h"
#include "ui/window_visibility.h"
#include "viewer/sub_display_engine.h"

namespace quorvin {

namespace {

constexpr const char* kTag = "Viewer";

// A line of the window's that the program's output also carries (its launcher and tests follow
// the session's steps there), held back with the log line when the window's budget is spent.
void logAndPrint(const char* text, const std::string& detail) {
    // The text and detail go in as arguments of a "%s%s" format, so a percent sign in a host's
    // words is printed as it stands. The log call comes first, because the question about
    // held-back lines below is meant for this very line.
    Logger::log(LogLevel::Basic, kTag, "%s%s", text, detail.c_str());
    if (!Logger::linesHeldBack()) std::fprintf(stderr, "[Viewer] %s%s\n", text, detail.c_str());
}

// Runs `task` on the main thread and waits for it; false when the main queue refused it.
// Only for threads the main thread never waits for.
bool runOnMainAndWait(const std::function<void()>& task) {
    // On the main thread the task has to run here: posting it and then waiting would block the one
    // thread that could carry it out.
    if (platform::isMainThread()) {
        task();
        return true;
    }
    // The posted block shares ownership of the promise, so the promise outlives set_value() even
    // when the waiting thread wakes and returns at once. The task is captured by reference, which
    // holds because this function does not return before the task is done.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!platform::mainQueue().async([&task, done] {
            task();
            done->set_value();
        })) {
        // A refused block will never fulfil the promise, so waiting for it would never end. The
        // task has not run in this case.
        return false;
    }
    finished.wait();
    return true;
}

// What the engine's connect() is given for the window's arguments.
ViewerController::ConnectOptions connectOptionsOf(const ViewerWindow::OpenArgs& args) {
    // The unattended password hash is not among the options: open() hands it to the engine
    // separately, before the connection starts. A custom Connector gets the OpenArgs themselves
    // and does not pass through here.
    ViewerController::ConnectOptions options;
    options.signalingUrl = args.signalingUrl;
    options.roomCode = args.roomCode;
    options.viewerName = args.viewerName;
    options.viewerAvatar = args.viewerAvatar;
    options.viewerCode = args.viewerCode;
    options.matchRemoteResolution = args.matchRemoteResolution;
    options.multiMonitorSeparate = args.multiMonitorSeparate;
    options.clipboardSync = args.clipboardSync;
    options.blockInput = args.blockInput;
    options.blankScreen = args.blankScreen;
    options.showRemoteCursor = args.showRemoteCursor;
    options.proxyHost = args.proxyHost;
    options.proxyPort = args.proxyPort;
    return options;
}

// The engine callbacks the staged close empties before it waits for the main thread: every one
// that reaches the window or its extra windows. Only the presentation feedback stays (the
// engine's report thread reads it, holding the report weakly) until the engine is destroyed.
void clearEngineCallbacks(ViewerController& engine) {
    // Every slot that installEngineCallbacks and installDisplayCallbacks fill is named here, along
    // with others, such as the directory and download ones, that those two do not fill. A callback
    // added there needs its line here as well, or the engine can go on calling it during the
    // close.
    engine.updateCallbacks([](ViewerController::Callbacks& c) {
        c.onStatus = nullptr;
        c.onConnected = nullptr;
        c.onSessionEnded = nullptr;
        c.onConnectionInterrupted = nullptr;
        c.onMediaUnsecured = nullptr;
        c.onError = nullptr;
        c.onVideoStart = nullptr;
        c.onDisplayList = nullptr;
        c.onHostIdentity = nullptr;
        c.onPasswordPrompt = nullptr;
        c.onPasswordFailed = nullptr;
        c.onRemoteCursor = nullptr;
        c.onVideoPaused = nullptr;
        c.onBlankScreenRefused = nullptr;
        c.onResolutionState = nullptr;
        c.onSubDisplays = nullptr;
        c.onSubDisplayFrame = nullptr;
        c.onAudioDevices = nullptr;
        c.onAudioPlaying = nullptr;
        c.onDirListing = nullptr;
        c.onFileOffer = nullptr;
        c.onDownloadProgress = nullptr;
        c.onDownloadComplete = nullptr;
        c.onUploadProgress = nullptr;
        c.onTransferError = nullptr;
        c.onFileConflict = nullptr;
        c.onDisplayFeedState = nullptr;
        c.onFileTransferAllowed = nullptr;
        c.onRemoteInputUsable = nullptr;
    });
}

// ---- the GTK window ------------------------------------------------------------------------

class GtkViewerChrome final : public ViewerWindowChrome {
public:
    // Needs an owner that a shared_ptr already holds, otherwise weak_from_this() is empty and
    // every window event below is dropped without a word. create() therefore makes the window
    // first and its chrome second.
    explicit GtkViewerChrome(ViewerWindow& owner) : owner_(owner.weak_from_this()) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Takes a reference of our own beside the one GTK keeps for a toplevel, so the pointer
        // stays valid after gtk_widget_destroy() until the destructor gives the reference back.
        g_object_ref_sink(window_);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 720);
        GdkGeometry hints{};
        hints.min_width = 640;
        hints.min_height = 480;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        // The connection's own menu bar above the picture; its commands are the window's
        // "win." actions, carried out after the menu has closed.
        std::weak_ptr<ViewerWindow> weak = owner_;
        actions_ = std::make_unique<ui::MenuActionGroup>("win", [weak](const std::string& action, std::optional<int32_t> target) {
            platform::mainQueue().async([weak, action, target] {
                if (auto owner = weak.lock()) owner->activateMenuItem(action, target);
            });
        });
        gtk_widget_insert_action_group(window_, "win", actions_->group());
        // The model starts empty. The first setMenuBar() fills it, because shownMenu_ holds
        // nothing yet to compare a shape with.
        menuModel_ = g_menu_new();
        menuBar_ = gtk_menu_bar_new_from_model(G_MENU_MODEL(menuModel_));
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), menuBar_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), view_.widget(), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window_), box);
        // Its accelerators are the application's; a window of the running program belongs to it.
        if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
            gtk_window_set_application(GTK_WINDOW(window_), GTK_APPLICATION(app));
        }
        // Handlers connected this way run before the window's own key handling. That is what lets
        // onKeyFirst give a key to the picture and, by returning TRUE, keep it from the menu's
        // accelerators.
        g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyFirst), this);
        g_signal_connect(window_, "key-release-event", G_CALLBACK(onKeyFirst), this);
        // A modal sheet holds this window only, never the main window or another connection.
        group_ = gtk_window_group_new();
        gtk_window_group_add_window(group_, GTK_WINDOW(window_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
        g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
        // Out of sight (minimised, withdrawn, wholly covered, on another desktop) and desktop
        // switches; the moves and resizes above are the window's own.
        WindowVisibilityWatch::Events seen;
        seen.occlusionChanged = [weak](bool occluded) {
            if (auto owner = weak.lock()) owner->windowDidChangeOcclusion(occluded);
        };
        seen.transition = [weak](const char* reason) {
            if (auto owner = weak.lock()) owner->windowDidTransition(reason);
        };
        visibility_ = std::make_unique<WindowVisibilityWatch>(window_, std::move(seen), false);
        applyJoinAllDesktops(window_, "primary");
    }

    // The order matters. The visibility watch goes while its window still exists, and the dialogs
    // go before the window, which would otherwise destroy them as its children and leave sheet_
    // and notice_ pointing at freed widgets. The handlers are cut before the destroy, so no late
    // event reaches an object that is half gone. After a staged close hide() has done part of this
    // already, and those steps find nothing left to do.
    ~GtkViewerChrome() override {
        visibility_.reset();
        dropDialog(sheet_);
        dropDialog(notice_);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_insert_action_group(window_, "win", nullptr);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        g_object_unref(group_);
        g_object_unref(menuModel_);
    }

    void setMenuBar(const MenuBar& bar) override {
        // Marks and usable states change in place; only a new shape redraws the menus.
        if (!shownMenu_ || !ui::sameMenuShape(shownMenu_->menus, bar.menus)) ui::refillGMenu(menuModel_, bar.menus);
        // Runs on every call, also when the shape is unchanged and the model was left alone: a
        // mark that flips, such as the one on blank screen, reaches the drawn menu through the
        // action states.
        actions_->sync(bar.menus);
        if (GtkApplication* app = gtk_window_get_application(GTK_WINDOW(window_))) ui::setMenuAccels(app, bar.menus);
        shownMenu_ = bar;
    }

    // Only asks the window manager. fullscreen_ changes when the window-state event arrives, so a
    // second call before that event makes the same request again instead of the opposite one.
    void toggleFullscreen() override {
        if (fullscreen_) {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        } else {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        }
    }

    GtkWidget* menuBarWidget() const { return menuBar_; }

    bool isVisible() const override { return gtk_widget_get_visible(window_) == TRUE; }
    void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
    // GTK answers null for a window that was never given a title, and a std::string must not be
    // built from null.
    std::string title() const override {
        const char* t = gtk_window_get_title(GTK_WINDOW(window_));
        return t ? t : "";
    }

    // The window is placed before it is shown, and an unmapped window has no monitor of its own,
    // so currentMonitor() answers with the primary one. Without a monitor the default size and
    // centred position stay. The focus goes to the picture, which onKeyFirst requires before it
    // passes keys on.
    void showOnScreen() override {
        if (GdkMonitor* monitor = currentMonitor()) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            gtk_window_move(GTK_WINDOW(window_), area.x, area.y);
            gtk_window_resize(GTK_WINDOW(window_), area.width, area.height);
        }
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(view_.widget());
    }

    bool isFullscreen() const override { return fullscreen_; }
    // The answer comes later, through onWindowState, which then calls windowDidExitFullScreen(). A
    // window manager that never answers is covered by the timeout in close().
    void leaveFullscreen() override { gtk_window_unfullscreen(GTK_WINDOW(window_)); }

    void hide() override {
        // The window keeps its full-screen exit signal until then: a close waiting for it is
        // completed before hide() runs.
        g_signal_handlers_disconnect_by_data(window_, this);
        // What the window said goes with it; an unanswered sheet is answered by the close.
        sheetDismissed_ = nullptr;
        dropDialog(sheet_);
        dropDialog(notice_);
        gtk_widget_hide(window_);
    }

    void showErrorSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) override {
        showSheet(GTK_MESSAGE_ERROR, sheet, std::move(dismissed));
    }

    void showEndedSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) override {
        showSheet(GTK_MESSAGE_INFO, sheet, std::move(dismissed));
    }

    // There is at most one notice dialog. If the reconnecting notice is up and the unsecured-media
    // notice arrives, the same dialog changes its words and noticeShown_ follows, so a later
    // withdrawal of the first notice no longer matches and the second stays up.
    void showNotice(const ViewerWindowMessage& notice) override {
        if (notice_ != nullptr) {
            // The notice up says it already, or is told the new words in place: a host that
            // keeps changing its mind costs no new window each time.
            if (!(noticeShown_ == notice)) retell(notice_, notice);
            noticeShown_ = notice;
            return;
        }
        notice_ = messageDialog(GTK_MESSAGE_INFO, notice);
        noticeShown_ = notice;
        // The keyboard stays with the picture: a focus change would release the user's held
        // keys on the host and pause the connection's reports.
        gtk_window_set_focus_on_map(GTK_WINDOW(notice_), FALSE);
        g_signal_connect(notice_, "response", G_CALLBACK(onNoticeResponse), this);
        gtk_widget_show(notice_);
    }

    // Matches the whole message by value. A notice the user has dismissed, or one whose dialog has
    // since been given other words, is left alone.
    void withdrawNotice(const ViewerWindowMessage& notice) override {
        if (notice_ != nullptr && noticeShown_ == notice) dropDialog(notice_);
    }

    std::optional<ViewerWorkArea> workArea() const override {
        GdkMonitor* monitor = currentMonitor();
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        return ViewerWorkArea{area.x, area.y, area.width, area.height};
    }

    struct _GActionGroup* menuActions() override { return actions_->group(); }

    // The full monitor, unlike workArea(), which leaves out panels and docks. GDK gives the size
    // in logical pixels with the scale beside it, so a 3840x2160 monitor at scale 2 is reported as
    // 1920, 1080 and 2.0.
    std::optional<ViewerScreenMetrics> screen() const override {
        GdkMonitor* monitor = currentMonitor();
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        return ViewerScreenMetrics{geometry.width, geometry.height,
                                   static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
    }

    VideoView* videoView() override { return &view_; }

private:
    // A new sheet replaces the one that is up, and the old sheet's callback is dropped without
    // being called. An empty callback is allowed: answering such a sheet just takes it down.
    void showSheet(GtkMessageType type, const ViewerWindowMessage& sheet, std::function<void()> dismissed) {
        dropDialog(sheet_);
        sheet_ = messageDialog(type, sheet);
        gtk_window_set_modal(GTK_WINDOW(sheet_), TRUE);
        sheetDismissed_ = std::move(dismissed);
        g_signal_connect(sheet_, "response", G_CALLBACK(onSheetResponse), this);
        gtk_widget_show(sheet_);
    }
    // The heading and detail can carry text from the host, so they are passed through "%s" and
    // never used as a format. Joining the window's group is what limits a modal sheet to this
    // connection.
    GtkWidget* messageDialog(GtkMessageType type, const ViewerWindowMessage& m) {
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                   GTK_BUTTONS_NONE, "%s", m.heading.c_str());
        if (!m.detail.empty()) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", m.detail.c_str());
        }
        gtk_window_group_add_window(group_, GTK_WINDOW(dialog));
        gtk_dialog_add_button(GTK_DIALOG(dialog), m.button.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return dialog;
    }
    // The detail is set to null when it is empty, so a notice without one does not keep the detail
    // of the notice it replaces.
    static void retell(GtkWidget* dialog, const ViewerWindowMessage& m) {
        g_object_set(dialog, "text", m.heading.c_str(), nullptr);
        g_object_set(dialog, "secondary-text", m.detail.empty() ? nullptr : m.detail.c_str(), nullptr);
        if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)) {
            gtk_button_set_label(GTK_BUTTON(button), m.button.c_str());
        }
    }
    // Does nothing for a dialog that is not there. The handlers go first, so a dialog being
    // destroyed cannot call back into this object, and the member is cleared before the destroy,
    // so code that runs during it finds no dialog to use.
    void dropDialog(GtkWidget*& dialog) {
        if (dialog == nullptr) return;
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_widget_destroy(std::exchange(dialog, nullptr));
    }
    static void onSheetResponse(GtkDialog*, gint, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        // Moved out of the member before it is called. The callback may close the window, and
        // hide() then empties sheetDismissed_, which would destroy the function while it is still
        // running. The response id is ignored, so closing the sheet from its title bar counts as
        // an answer too.
        auto dismissed = std::exchange(self->sheetDismissed_, nullptr);
        self->dropDialog(self->sheet_);
        // Last: it may begin the window's close.
        if (dismissed) dismissed();
    }
    static void onNoticeResponse(GtkDialog*, gint, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        self->dropDialog(self->notice_);
    }

    // Prefers the monitor the window is really on, which is known only once it is mapped, then the
    // primary monitor, then the first one. It returns null when the display has no monitors, and
    // callers have to allow for that.
    GdkMonitor* currentMonitor() const {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gdkWindow = gtk_widget_get_window(window_);
        if (gdkWindow != nullptr && gtk_widget_get_mapped(window_)) {
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdkWindow)) return m;
        }
        if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
        return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        // The close is ours: the window is hidden by the staged close and freed after it.
        if (auto owner = static_cast<GtkViewerChrome*>(self)->owner_.lock()) owner->windowWillClose();
        return TRUE;
    }
    // fullscreen_ is brought up to date even when the owner is gone. The owner hears only of the
    // step out of full screen, since that is what a deferred close waits for. The mask is checked
    // first, so an event about some other state is not taken for a minimise or a restore.
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* e, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        const bool wasFullscreen = self->fullscreen_;
        self->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        auto owner = self->owner_.lock();
        if (!owner) return FALSE;
        if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
            owner->windowDidTransition((e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0 ? "miniaturize"
                                                                                              : "deminiaturize");
        }
        if (wasFullscreen && !self->fullscreen_) owner->windowDidExitFullScreen();
        return FALSE;
    }
    static void onActive(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        auto owner = self->owner_.lock();
        if (!owner) return;
        if (gtk_window_is_active(GTK_WINDOW(self->window_))) {
            owner->windowDidBecomeKey();
        } else {
            owner->windowDidResignKey();
        }
    }
    // Compares the event with the last known place, size and monitor, and reports just what
    // differs: a drag from x 0 to x 40 at the same size gives "window-move" alone. The new values
    // are stored before the owner is told. lastMonitor_ starts as null, so the first event with a
    // known monitor counts as a screen change. Returning FALSE lets GTK do its own work with the
    // event.
    static gboolean onConfigure(GtkWidget*, GdkEvent* e, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        auto owner = self->owner_.lock();
        if (!owner) return FALSE;
        const GdkEventConfigure& c = e->configure;
        const bool moved = c.x != self->lastX_ || c.y != self->lastY_;
        const bool resized = c.width != self->lastWidth_ || c.height != self->lastHeight_;
        self->lastX_ = c.x;
        self->lastY_ = c.y;
        self->lastWidth_ = c.width;
        self->lastHeight_ = c.height;
        GdkMonitor* monitor = self->currentMonitor();
        const bool newScreen = monitor != self->lastMonitor_;
        self->lastMonitor_ = monitor;
        if (resized) owner->windowDidTransition("window-resize");
        if (moved) owner->windowDidTransition("window-move");
        if (newScreen) {
            owner->windowDidTransition("screen-change");
            owner->windowDidChangeScreen();
        }
        return FALSE;
    }

    // With "Send Key Combinations" every key over the picture is the host's: the picture hears
    // it before the window's accelerators do.
    static gboolean onKeyFirst(GtkWidget*, GdkEventKey* e, gpointer data) {
        auto* self = static_cast<GtkViewerChrome*>(data);
        auto owner = self->owner_.lock();
        // Mode 1 is the one that sends key combinations to the host. In the other mode GTK handles
        // the key in its usual order, with the window's accelerators first.
        if (!owner || owner->keyboardMode != 1) return FALSE;
        // With the focus elsewhere, for example in the menu bar, the key is not meant for the
        // picture and stays with GTK.
        if (gtk_window_get_focus(GTK_WINDOW(self->window_)) != self->view_.widget()) return FALSE;
        // TRUE means the picture used the key and the accelerators do not see it. FALSE lets the
        // window carry on as if this handler were not there.
        return gtk_window_propagate_key_event(GTK_WINDOW(self->window_), e);
    }

    // Weak because the window owns this chrome: a shared pointer back would keep the two alive for
    // ever.
    std::weak_ptr<ViewerWindow> owner_;
    GtkWidget* window_ = nullptr;
    GMenu* menuModel_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    std::unique_ptr<ui::MenuActionGroup> actions_;
    // The bar last handed to setMenuBar(), kept to tell a change of shape from a change of marks.
    std::optional<MenuBar> shownMenu_;
    GtkWindowGroup* group_ = nullptr;
    int lastX_ = 0, lastY_ = 0, lastWidth_ = 0, lastHeight_ = 0;
    // Compared by address and never dereferenced, so it does no harm if that monitor has been
    // unplugged since.
    GdkMonitor* lastMonitor_ = nullptr;
    std::unique_ptr<WindowVisibilityWatch> visibility_;
    VideoView view_;
    // What the last window-state event said, not what was last asked for.
    bool fullscreen_ = false;
    GtkWidget* sheet_ = nullptr;
    std::function<void()> sheetDismissed_;
    GtkWidget* notice_ = nullptr;
    ViewerWindowMessage noticeShown_;  // what notice_ says
};

}  // namespace

// The engine reads the screen of the main view from its own threads; the window refreshes this
// copy on the main thread whenever the window may have moved.
class ViewerWindow::Anchor final : public ViewerAnchor {
public:
    // Returns a copy taken under the lock, so the calling engine thread holds nothing that
    // update() could change meanwhile. An empty value means the window knows of no monitor.
    std::optional<ViewerScreenMetrics> screen() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return metrics_;
    }
    void update(std::optional<ViewerScreenMetrics> metrics) {
        std::lock_guard<std::mutex> lock(mutex_);
        metrics_ = metrics;
    }

private:
    mutable std::mutex mutex_;
    std::optional<ViewerScreenMetrics> metrics_;
};

// ---- creation and open -----------------------------------------------------------------------

std::shared_ptr<ViewerWindow> ViewerWindow::create(ChromeFactory chrome) {
    // The shared_ptr has to exist before the chrome is made, since the GTK chrome takes a weak
    // pointer to its owner in its constructor. With a factory given, the menu links below stay
    // unset, and activateMenuItem and reportProblem then log the command instead of opening
    // anything.
    std::shared_ptr<ViewerWindow> window(new ViewerWindow());
    window->chrome_ = chrome ? chrome(*window) : std::make_unique<GtkViewerChrome>(*window);
    if (!chrome) {
        // The toolkit window's report: the prompt and the result as dialogs over it.
        window->menuLinks.openFileTransfer = [](ViewerWindow& w) { w.openFileTransferWindow(); };
        window->menuLinks.reportProblem = [](ViewerWindow& w, const ui::ProblemReportRequest& r) {
            VideoView* view = w.videoView();
            // gtk_widget_get_toplevel() returns the topmost ancestor even when that is not a
            // window, so the type is checked before the cast. The report then opens without a
            // parent.
            GtkWidget* top = view && view->widget() ? gtk_widget_get_toplevel(view->widget()) : nullptr;
            openProblemReportFromViewerWindow(top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, r.route,
                                              r.profileTier, r.bitrateMbps, r.rttMs);
        };
    }
    return window;
}

ViewerWindow::~ViewerWindow() {
    // The menu adapter holds a reference to the engine, so it goes before the engine does.
    engineMenu_.reset();
    // Its widgets go on the main thread, whichever thread lets go of this window last.
    if (fileTransferWindow_) {
        // The transfer window must let go of the engine's file client now: its widgets may wait on
        // the main queue until after the engine has been freed below. The posted block is empty on
        // purpose, since dropping what it captured is the whole work.
        fileTransferWindow_->forgetClient();
        platform::mainQueue().async([w = std::move(fileTransferWindow_)] {});
    }
    // A window dropped without its staged close still takes its engine down (on this thread).
    std::unique_ptr<ViewerController> engine;
    {
        // After a staged close the engine is already gone and the rest is skipped. Otherwise
        // taking it out under the lock makes controller() answer null from here on.
        std::lock_guard<std::mutex> lock(engineMutex_);
        engine = std::move(engine_);
    }
    nativeCursor_.reset();
    if (engine) {
        // The view forgets the engine and the callbacks are emptied before the disconnect, so
        // nothing the engine says while it stops reaches a window whose destructor is running.
        if (VideoView* view = videoView()) view->setController(nullptr);
        clearEngineCallbacks(*engine);
        engine->disconnect();
        engine.reset();
    }
}

// The lock covers reading the pointer, not using it. Code on the main thread may use the result
// until its block ends, because cleanupController() first takes the engine out and then waits for
// a step of its own on the main thread before freeing it. The answer is null before open() and
// once the close has taken the engine.
ViewerController* ViewerWindow::controller() const {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return engine_.get();
}

// Stages are added from the main thread and from the background queue of the close, hence a lock
// of its own.
void ViewerWindow::trace(const char* stage) {
    std::lock_guard<std::mutex> lock(traceMutex_);
    closeTrace_.emplace_back(stage);
}

std::vector<std::string> ViewerWindow::closeTrace() const {
    std::lock_guard<std::mutex> lock(traceMutex_);
    return closeTrace_;
}

void ViewerWindow::open(const OpenArgs& args, Connector connector) {
    // A window serves one connection. A second call is ignored, and closing does not clear the
    // flag, so another connection needs another window.
    if (opened_) return;
    opened_ = true;
    if (chrome_) chrome_->setTitle("Quorvin Viewer \u2014 " + args.roomCode);

    auto engine = std::make_unique<ViewerController>();
    ViewerController* raw = engine.get();
    {
        // Stored before the rest of the setup, because installEngineCallbacks() fetches the engine
        // through controller() and would do nothing without it.
        std::lock_guard<std::mutex> lock(engineMutex_);
        engine_ = std::move(engine);
    }

    if (VideoView* view = videoView()) {
        view->setController(raw);
        view->input().setKeyboardMode(keyboardMode);
        // The renderer presents into the drawing area's own X window.
        if (view->realizeNative()) {
            raw->setRenderSurface(reinterpret_cast<void*>(static_cast<uintptr_t>(view->nativeWindow())),
                                  view->nativeDisplay());
        }
        // The callbacks belong to the view, which this window owns through its chrome, so a strong
        // capture would be a cycle. They also ask controller() each time instead of keeping the
        // raw pointer, since the view outlives the engine during the close.
        std::weak_ptr<ViewerWindow> weak = weak_from_this();
        view->onSizeChanged = [weak](int widthPx, int heightPx, double scale) {
            auto self = weak.lock();
            if (!self) return;
            if (ViewerController* engine = self->controller()) {
                engine->renderStage().setRenderViewSize(widthPx, heightPx, scale);
            }
            self->updateNativeCursorPicture();
        };
        view->onExposed = [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (ViewerController* engine = self->controller()) engine->renderStage().presentLastAgain();
        };
        // The drawing area has no GdkWindow until it is realized, and without one there is no
        // native cursor and no hooks for it.
        if (GdkWindow* area = gtk_widget_get_window(view->widget())) {
            // The cursor keeps a reference to the engine, so both ways of closing reset it before
            // the engine is freed.
            nativeCursor_ = std::make_unique<ui::NativeCursor>(area, *raw);
            raw->updateStageHooks([weak](ViewerController::StageHooks& hooks) {
                hooks.applyNativeCursorRefresh = [weak] {
                    auto self = weak.lock();
                    // With the window or its cursor gone there is nothing to refresh, and the
                    // answer is true, so the engine does not see it as a refresh that failed.
                    return !self || !self->nativeCursor_ || self->nativeCursor_->refresh();
                };
                hooks.releaseNativeCursorCache = [weak] {
                    auto self = weak.lock();
                    if (self && self->nativeCursor_) self->nativeCursor_->release();
                };
            });
        }
    }
    // Filled in before the engine receives it, so the engine's first question already finds the
    // screen when a monitor is known.
    anchor_ = std::make_shared<Anchor>();
    if (chrome_) anchor_->update(chrome_->screen());
    raw->setMainViewerAnchor(anchor_);
    // The window is hidden until the first picture, but that picture must be presented to
    // arrive: the engine's occluded flag stays clear until the shown window reports otherwise.

    installEngineCallbacks();

    // Given before the connection starts, as the callbacks above are, so neither the hash nor a
    // first event can come too late for the session.
    if (!args.unattendedPasswordHash.empty()) raw->setSavedPasswordHash(args.unattendedPasswordHash);
    if (connector) {
        connector(*raw, args);
    } else {
        raw->connect(connectOptionsOf(args));
    }
}

// The mode is kept here as well as in the view: onKeyFirst and the menu read this field, and
// open() passes it on again. The menu's mark is not refreshed here, so a caller that wants it
// rebuilds the menu, as activateWindowItem() does.
void ViewerWindow::setKeyboardMode(int mode) {
    keyboardMode = mode;
    if (VideoView* view = videoView()) view->input().setKeyboardMode(mode);
}

// Each reaction runs on the main queue while the window lives; the engine's threads only copy
// their arguments into the posted block.
ViewerWindow::Poster ViewerWindow::mainQueuePoster() {
    // Every reaction posted here runs, in contrast to refreshPoster(), where a newer one takes the
    // place of one still waiting. That is why errors, password prompts and the end of the session
    // go this way. A window that is gone by then drops the reaction.
    std::weak_ptr<ViewerWindow> weak = weak_from_this();
    return [weak](Reaction reaction) {
        platform::mainQueue().async([weak, reaction = std::move(reaction)] {
            if (auto self = weak.lock()) self->runBudgeted("event", reaction);
        });
    };
}

// Keyed by this window, so two connections' refreshes never replace each other's.
ViewerWindow::RefreshPoster ViewerWindow::refreshPoster() {
    std::weak_ptr<ViewerWindow> weak = weak_from_this();
    const void* owner = this;
    // The kind is kept as a bare pointer until the block runs, so it has to be a string literal or
    // live as long. Two callbacks that use the same kind share one waiting slot, so a kind should
    // be reused only where the later reaction makes the earlier one pointless.
    return [weak, owner](const char* kind, Reaction reaction) {
        platform::postMainCoalesced(owner, kind, [weak, kind, reaction = std::move(reaction)] {
            auto self = weak.lock();
            // A closing window shows nothing more of the session's state.
            if (!self || self->isClosing_) return;
            self->runBudgeted(kind, reaction);
        });
    };
}

void ViewerWindow::runBudgeted(const char* kind, const Reaction& reaction) {
    // The scope lasts for the whole reaction, so whatever the reaction logs is charged to this
    // window's budget under its kind.
    const LogBudgetScope budget(*logBudget_, "viewer-window", kind);
    reaction(*this);
}

// The bar is built once the window is shown; until then there is nothing to bring up to date.
void ViewerWindow::refreshMenuIfBuilt(ViewerWindow& w) {
    if (w.viewerMenuBar_) w.rebuildViewerMenu();
}

// Shares the "menu" kind with the refresh in onRemoteInputUsable. When the audio devices and the
// playing state change one right after the other, a single rebuild can cover both, and it reads
// the window's values only when it runs.
void ViewerWindow::scheduleMenuRefresh() { refreshPoster()("menu", &ViewerWindow::refreshMenuIfBuilt); }

ViewerWindow::WorkCounts ViewerWindow::workCounts() const {
    WorkCounts counts = work_;
    counts.extraRebuilds = extraWindows_.rebuilds();
    return counts;
}

// The host's displays: its list, the active one, its extra displays and the video's pause.
void ViewerWindow::installDisplayCallbacks(ViewerController& engine, const RefreshPoster& refresh) {
    engine.updateCallbacks([refresh](ViewerController::Callbacks& c) {
        c.onSubDisplays = [refresh](const std::vector<ViewerController::SubDisplayInfo>& list) {
            std::vector<RemoteDisplayDescription> displays;
            for (const auto& d : list) displays.push_back({d.displayIndex, d.width, d.height});
            refresh("extra-displays", [displays](ViewerWindow& w) {
                Logger::log(LogLevel::Basic, kTag, "Multi-monitor active (Option 2): %zu sub-displays", displays.size());
                w.onSubDisplays(displays);
            });
        };
        c.onDisplayList = [refresh](const nlohmann::json& message, int) {
            std::vector<RemoteDisplayDescription> displays;
            // A message with no "displays", or with something that is not a list, gives an empty
            // list. That is still passed on and replaces the displays known before.
            const nlohmann::json list = message.contains("displays") ? message.at("displays") : nlohmann::json::array();
            if (list.is_array()) {
                for (const nlohmann::json& d : list) {
                    // An entry without a usable index cannot be addressed and is skipped, while a
                    // missing size becomes 0. So index 256 is dropped, and an entry holding only
                    // index 1 is kept as 1, 0, 0.
                    const auto index = checked::numberIn<int32_t>(d, "index", 0, 255);
                    if (!index) continue;
                    displays.push_back({*index, checked::numberOr<int32_t>(d, "width", 0),
                                        checked::numberOr<int32_t>(d, "height", 0)});
                }
            }
            refresh("display-list", [displays](ViewerWindow& w) mutable { w.onDisplayList(std::move(displays)); });
        };
        c.onResolutionState = [refresh] { refresh("monitors-menu", [](ViewerWindow& w) { w.updateMonitorsMenu(); }); };
        c.onVideoPaused = [refresh](bool paused) {
            refresh("video-paused", [paused](ViewerWindow& w) { w.onVideoPaused(paused); });
        };
    });
}

void ViewerWindow::installEngineCallbacks() {
    ViewerController* engine = controller();
    if (engine == nullptr) return;
    std::weak_ptr<ViewerWindow> weak = weak_from_this();
    const auto onMain = mainQueuePoster();
    const auto refresh = refreshPoster();
    // Made once and kept. The engine's cursor callback shares ownership of the queue, so the queue
    // may outlive the window. Both of its questions therefore hold the window weakly: a gone
    // window has no cursor windows, and without an engine the cursor counts as shown.
    if (!remoteCursors_) {
        remoteCursors_ = std::make_shared<ui::RemoteCursorOverlayQueue>(
            [weak] {
                auto self = weak.lock();
                return self ? self->extraWindows_.cursorWindows() : std::vector<ui::RemoteCursorOverlayQueue::Window>{};
            },
            [weak] {
                auto self = weak.lock();
                ViewerController* e = self ? self->controller() : nullptr;
                return e == nullptr || e->commands().choices().showRemoteCursor.load();
            });
    }
    viewer::installPresentationReport(*engine, presentationReport_);
    // Cursor positions and extra-display frames do not go through the posters: the callbacks own
    // shares of the routes and the cursor queue, and call them on the engine's thread. They need
    // no window and do not wait for the main thread.
    engine->updateCallbacks([onMain, refresh, routes = subRoutes_, cursors = remoteCursors_](ViewerController::Callbacks& c) {
        c.onRemoteCursor = [cursors](int x, int y, bool visible, int displayIndex) {
            cursors->queue(x, y, visible, displayIndex);
        };
        // The frame's bytes are passed on as a pointer and a length, with no copy made here, so
        // they must be used or copied within the call to route().
        c.onSubDisplayFrame = [routes](int displayIndex, const uint8_t* data, unsigned length, bool keyframe, int width,
                                       int height, uint16_t sequence, double hostTimeMs) {
            routes->route(displayIndex, data, length, keyframe, width, height, sequence, hostTimeMs);
        };
        c.onDisplayFeedState = [routes](int displayIndex, const std::string& state, const std::string& reason) {
            routes->routeFeedState(displayIndex, state, reason);
        };
        // The main view shows one status line: the newest text is the one it needs.
        c.onStatus = [refresh](const std::string& text) {
            refresh("status", [text](ViewerWindow& w) { w.status(text); });
        };
        c.onVideoStart = [refresh](int width, int height) {
            refresh("video-start", [width, height](ViewerWindow& w) { w.onVideoStart(width, height); });
        };
        c.onConnected = [refresh] {
            // Uses the same kind as onStatus, so a newer status text may replace "Connected"
            // before it is shown, and this log line then goes with it.
            refresh("status", [](ViewerWindow& w) {
                Logger::log(LogLevel::Basic, kTag, "Connected (DataChannel open) — transport ready, waiting for first video");
                w.status("Connected");
            });
        };
        c.onError = [onMain](const std::string& text) { onMain([text](ViewerWindow& w) { w.onError(text); }); };
        c.onPasswordPrompt = [onMain] {
            onMain([](ViewerWindow& w) {
                if (w.events.onPasswordPromptRequested) w.events.onPasswordPromptRequested();
            });
        };
        c.onPasswordFailed = [onMain] {
            onMain([](ViewerWindow& w) {
                if (w.events.onPasswordRejected) {
                    // Whoever listens asks for the password again. Without a listener the failure
                    // appears as a plain status text, so it does not pass unseen.
                    w.events.onPasswordRejected();
                } else {
                    w.status("Wrong password");
                }
            });
        };
        c.onSessionEnded = [onMain](const std::string& reason) {
            onMain([reason](ViewerWindow& w) { w.onSessionEnded(reason); });
        };
        // The engine says these once per change of its own (the host falling silent and heard
        // again, the media opening or not), never per host message; the user sees each one.
        c.onConnectionInterrupted = [onMain](bool interrupted) {
            onMain([interrupted](ViewerWindow& w) { w.onConnectionInterrupted(interrupted); });
        };
        c.onMediaUnsecured = [onMain](bool unsecured) {
            onMain([unsecured](ViewerWindow& w) { w.onMediaUnsecured(unsecured); });
        };
        c.onHostIdentity = [refresh](const std::string& name, const std::string& avatar) {
            refresh("host-identity", [name, avatar](ViewerWindow& w) { w.onHostIdentity(name, avatar); });
        };
        c.onAudioDevices = [refresh](const std::vector<AudioDeviceInfo>& devices) {
            refresh("audio-devices", [devices](ViewerWindow& w) { w.onAudioDevices(devices); });
        };
        c.onAudioPlaying = [refresh](bool playing) {
            refresh("audio-playing", [playing](ViewerWindow& w) { w.onAudioPlaying(playing); });
        };
        c.onBlankScreenRefused = [refresh](const std::string& reason) {
            refresh("blank-screen-notice", [reason](ViewerWindow& w) { w.onBlankScreenRefused(reason); });
        };
        c.onRemoteInputUsable = [refresh](bool, const std::string& cause) {
            // Only the host's grant is news to the user; the host user's brief priority is not.
            // Either way the menu's usable commands follow.
            if (cause == "input-revoked" || cause == "input-granted") {
                const bool revoked = cause == "input-revoked";
                // Both outcomes use one kind, so a revocation followed at once by a grant leaves
                // only the grant. onInputGrant() then finds it equal to what it knew before and
                // shows nothing.
                refresh("input-notice", [revoked](ViewerWindow& w) { w.onInputGrant(revoked); });
            }
            refresh("menu", &ViewerWindow::refreshMenuIfBuilt);
        };
        c.onFileTransferAllowed = [refresh](bool allowed) {
            refresh("file-transfer-permission", [allowed](ViewerWindow& w) { w.onFileTransferAllowed(allowed); });
        };
    });
    installDisplayCallbacks(*engine, refresh);
}

// ---- engine events (main thread) -----------------------------------------------------------

void ViewerWindow::status(const std::string& text) {
    if (events.onStatusUpdate) events.onStatusUpdate(text);
}

void ViewerWindow::updateNativeCursorPicture() {
    VideoView* view = videoView();
    if (!nativeCursor_ || !view || !view->widget()) return;
    // GTK gives the allocation in logical pixels, while the cursor is told the picture's size in
    // device pixels: an 800x600 view at scale 2 is passed on as 1600x1200. The factor is held at 1
    // or more, so the size cannot collapse to zero through it.
    const int scale = std::max(1, gtk_widget_get_scale_factor(view->widget()));
    const auto [remoteW, remoteH] = view->input().remoteSize();
    const bool changed =
        nativeCursor_->setPicture(gtk_widget_get_allocated_width(view->widget()) * scale,
                                  gtk_widget_get_allocated_height(view->widget()) * scale, remoteW, remoteH, scale);
    // The host's cursor state may be the same while the picture's size or scale is not: the
    // image cursor is then built again at the new size. The same picture again (a host
    // repeating its video announcement) leaves the cursor as it is.
    if (changed) ++work_.cursorPictures;
    nativeCursor_->refresh(changed);
}

void ViewerWindow::onVideoStart(int width, int height) {
    if (VideoView* view = videoView()) {
        // Comes before the cursor update below, which reads the remote size back from the view's
        // input.
        view->input().setRemoteSize(width, height);
        view->setPicturePresented(true);
    }
    updateNativeCursorPicture();
    // A picture that was on its way when the close began does not bring the window back.
    if (isClosing_) return;
    // The host can announce its video again during a session. The window is already visible by
    // then, so it is not placed and shown a second time.
    if (chrome_ && !chrome_->isVisible()) {
        logAndPrint("Video start: ", std::to_string(width) + "x" + std::to_string(height) + " — showing window");
        showWindow();
    }
    // Fires once per window, after it has been shown. The flag is set before the call, so a nested
    // video start cannot fire it again.
    if (events.onConnectionReady && !didFireConnectionReady_) {
        didFireConnectionReady_ = true;
        events.onConnectionReady();
    }
}

// A listener takes over the error completely, and the window's own sheet is the fallback. The text
// may come from outside, so it is made printable before it reaches the output.
void ViewerWindow::onError(const std::string& text) {
    std::fprintf(stderr, "[Viewer] Error: %s\n", printableForLog(text).c_str());
    if (events.onConnectionFailed) {
        events.onConnectionFailed(text);
    } else {
        showConnectionError(text);
    }
}

void ViewerWindow::showConnectionError(const std::string& text) {
    // Once the session has ended, why it ended is what the user needs to read (and answer).
    if (!chrome_ || !chrome_->isVisible() || sessionEndShown_) return;
    // A failure the program knows is put in the user's language, and any other text is shown as it
    // came. The sheet gets no callback, so answering it leaves the window open, unlike the sheet
    // that tells of the session's end.
    const std::string detail = Strings::knownFailure(text, lang).value_or(text);
    std::fprintf(stderr, "[Viewer] Showing error: %s\n", printableForLog(detail).c_str());
    chrome_->showErrorSheet({Strings::connectionErrorTitle(lang), detail, Strings::okButton(lang)}, nullptr);
}

void ViewerWindow::onSessionEnded(const std::string& reason) {
    std::fprintf(stderr, "[Viewer] Disconnected (%s) — closing viewer window\n", printableForLog(reason, 64).c_str());
    // The end is told once. A later report finds the sheet up, or the close under way, and changes
    // nothing.
    if (isClosing_ || sessionEndShown_) return;
    if (!chrome_ || !chrome_->isVisible()) {
        // Still connecting: the main view's dialog is where the user looks.
        if (events.onConnectionFailed) events.onConnectionFailed(reason);
        close();
        return;
    }
    // The window stays, with the last picture and why it is the last, until the user has read
    // it. The session itself is over now, and its length ends here.
    withdrawReconnectingNotice();
    // Set before the listener is called. From here on errors, interruptions and media warnings are
    // held off, so nothing replaces the sheet that says why the session ended.
    sessionEndShown_ = true;
    // The slot is emptied as it is called. finishClose() runs the same slot when the user has
    // answered the sheet, and would otherwise report the disconnect twice.
    if (events.onDisconnected) std::exchange(events.onDisconnected, nullptr)();
    const std::string why = Strings::sessionEnded(reason, lang);
    std::fprintf(stderr, "[Viewer] Showing why the session ended: %s\n", why.c_str());
    std::weak_ptr<ViewerWindow> weak = weak_from_this();
    const ViewerWindowMessage sheet{Strings::sessionEndedTitle(reason, lang), why, Strings::okButton(lang)};
    // Holds the window weakly, because the chrome that keeps this callback belongs to the window.
    auto dismissed = [weak] {
        if (auto self = weak.lock()) self->close();
    };
    if (Strings::isDeliberateEnd(reason)) {
        chrome_->showEndedSheet(sheet, std::move(dismissed));
    } else {
        chrome_->showErrorSheet(sheet, std::move(dismissed));
    }
}

// Shows a notice over the picture now, or once the window is on screen.
void ViewerWindow::presentNotice(const ViewerWindowMessage& notice) {
    if (chrome_ && chrome_->isVisible()) {
        showNoticeNow(notice);
    } else {
        // There is one place for a waiting notice, so a newer one replaces it. showWindow() takes
        // it out and shows it.
        pendingNotice_ = notice;
    }
}

void ViewerWindow::showNoticeNow(const ViewerWindowMessage& notice) {
    if (!chrome_) return;
    logAndPrint("Showing notice: ", notice.heading);
    ++work_.notices;
    chrome_->showNotice(notice);
}

// Built the same way for showing and for withdrawing, since both pendingNotice_ and the dialog are
// matched by their words. The language therefore has to be the same at both moments for the
// withdrawal to find its notice.
ViewerWindowMessage ViewerWindow::reconnectingNotice() const {
    return {Strings::reconnectingTitle(lang), Strings::reconnectingDetail(lang), Strings::okButton(lang)};
}

void ViewerWindow::onConnectionInterrupted(bool interrupted) {
    if (isClosing_ || sessionEndShown_) return;
    const ViewerWindowMessage notice = reconnectingNotice();
    if (interrupted) {
        // One interruption gives one notice. If the user dismisses it while the host is still
        // silent, it does not come back before the connection has recovered and been lost again.
        if (reconnectingShown_) return;
        reconnectingShown_ = true;
        // The picture stays as it was; the notice says why it does not move.
        presentNotice(notice);
        return;
    }
    withdrawReconnectingNotice();
}

ViewerWindowMessage ViewerWindow::mediaUnsecuredNotice() const {
    return {Strings::mediaUnsecuredTitle(lang), Strings::mediaUnsecuredDetail(lang), Strings::okButton(lang)};
}

void ViewerWindow::onMediaUnsecured(bool unsecured) {
    if (isClosing_ || sessionEndShown_) return;
    const ViewerWindowMessage notice = mediaUnsecuredNotice();
    if (unsecured) {
        if (unsecuredShown_) return;
        unsecuredShown_ = true;
        presentNotice(notice);
        return;
    }
    if (!unsecuredShown_) return;
    unsecuredShown_ = false;
    // A warning still waiting for the window to appear is taken back as well, or showWindow()
    // would show it after the media was secured.
    if (pendingNotice_ == notice) pendingNotice_.reset();
    if (chrome_) chrome_->withdrawNotice(notice);
}

// Called on recovery and also when the session ends, so the user is not told of reconnecting
// beside the reason the session is over. The flag makes a call without a notice up do nothing.
void ViewerWindow::withdrawReconnectingNotice() {
    if (!reconnectingShown_) return;
    reconnectingShown_ = false;
    const ViewerWindowMessage notice = reconnectingNotice();
    logAndPrint("Clearing notice: ", notice.heading);
    if (pendingNotice_ == notice) pendingNotice_.reset();
    if (chrome_) chrome_->withdrawNotice(notice);
}

void ViewerWindow::onInputGrant(bool revoked) {
    // The host saying again what it said last changes nothing the user needs to read.
    if (revoked == inputRevoked_) return;
    // Stored even while the window cannot show it. showWindow() looks at it later and tells the
    // user then.
    inputRevoked_ = revoked;
    if (chrome_ && chrome_->isVisible() && !isClosing_) showRemoteInputNotice();
}

void ViewerWindow::showRemoteInputNotice() {
    // News of a grant is only worth showing after news of a revocation. Revoked shows the first
    // text and sets revocationShown_; granted then shows the second and clears it. If both came
    // before the window was on screen, neither flag is set and nothing is shown.
    if (!inputRevoked_ && !revocationShown_) return;
    revocationShown_ = inputRevoked_;
    const std::string text = inputRevoked_ ? Strings::remoteInputRevoked(lang) : Strings::remoteInputGranted(lang);
    showNoticeNow({text, "", Strings::okButton(lang)});
}

void ViewerWindow::onHostIdentity(const std::string& name, const std::string& avatar) {
    Logger::log(LogLevel::Basic, kTag, "onHostIdentity dispatch: name='%s' avatar=%zuB callback=%s",
                printableForLog(name, 64).c_str(), avatar.size(), events.onHostIdentityReceived ? "YES" : "NO");
    // An empty name does not wipe a known one: the title keeps the last name the host gave. The
    // listener still hears of the message, with an empty value for each part that is missing. Only
    // the avatar's size is logged.
    if (!name.empty()) {
        hostComputerName_ = name;
        updateWindowTitle();
    }
    if (events.onHostIdentityReceived) {
        events.onHostIdentityReceived(name.empty() ? std::nullopt : std::optional<std::string>(name),
                                      avatar.empty() ? std::nullopt : std::optional<std::string>(avatar));
    }
}

void ViewerWindow::onVideoPaused(bool paused) {
    // Repeats are ignored. The stored value also goes into the context in onSubDisplays(), so
    // extra windows opened during a pause know of it from the start.
    if (paused == videoPaused_) return;
    // This window's own picture is the engine's renderer's; the extra windows show theirs.
    videoPaused_ = paused;
    extraWindows_.setVideoPaused(paused);
}

namespace {

// The form of std::equal with both ends compares lengths as well, so a longer list is not taken
// for equal to its own beginning. The order counts too, because a menu item names its device by
// position.
bool sameDevices(const std::vector<AudioDeviceInfo>& a, const std::vector<AudioDeviceInfo>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AudioDeviceInfo& x, const AudioDeviceInfo& y) {
        return x.id == y.id && x.name == y.name && x.isDefault == y.isDefault;
    });
}

}  // namespace

void ViewerWindow::onAudioDevices(std::vector<AudioDeviceInfo> devices) {
    if (controller() == nullptr) return;
    if (sameDevices(devices, audioDevices_)) return;
    audioDevices_ = std::move(devices);
    // Audio may have started before any device was known. The default device then gets the mark
    // now, while a selection already made is kept. Without a default the selection stays empty.
    if (audioActive_ && selectedAudioDeviceId_.empty()) {
        for (const auto& d : audioDevices_) {
            if (d.isDefault) {
                selectedAudioDeviceId_ = d.id;
                break;
            }
        }
    }
    scheduleMenuRefresh();
}

void ViewerWindow::onAudioPlaying(bool playing) {
    // The new selection is worked out in a copy and compared before it is stored, so a repeated
    // message costs no menu refresh. For example, playing with nothing selected picks the default
    // device, or the first one when none is marked default. With an empty list it stays empty, and
    // onAudioDevices() can fill it later.
    std::string selected = selectedAudioDeviceId_;
    if (playing && selected.empty()) {
        for (const auto& d : audioDevices_) {
            if (d.isDefault) {
                selected = d.id;
                break;
            }
        }
        if (selected.empty() && !audioDevices_.empty()) selected = audioDevices_.front().id;
    } else if (!playing) {
        selected.clear();
    }
    if (playing == audioActive_ && selected == selectedAudioDeviceId_) return;
    audioActive_ = playing;
    selectedAudioDeviceId_ = std::move(selected);
    scheduleMenuRefresh();
}

void ViewerWindow::onDisplayList(std::vector<RemoteDisplayDescription> displays) {
    remoteDisplays_ = std::move(displays);
    updateMonitorsMenu();
}

void ViewerWindow::onFileTransferAllowed(bool allowed) {
    if (fileTransferAllowed_ == allowed) return;
    fileTransferAllowed_ = allowed;
    scheduleMenuRefresh();
    // The menu item only keeps the window from being opened. One that is already open has to be
    // closed here, and it gets the current language first for whatever it then tells the user.
    if (!allowed && fileTransferWindow_) {
        Logger::log(LogLevel::Basic, kTag, "Closing File Transfer window — host revoked permission");
        fileTransferWindow_->lang = lang;
        fileTransferWindow_->closeForRevokedPermission();
    }
}

void ViewerWindow::onBlankScreenRefused(const std::string& reason) {
    Logger::log(LogLevel::Basic, kTag, "Host refused blank screen: %s", printableForLog(reason, 64).c_str());
    if (isClosing_) return;
    // Just this one reason has a wording of its own. Any other, including one this program does
    // not know, gets the general text, and the log line above keeps the reason itself.
    const bool unsupported = reason == "unsupported";
    ViewerWindowMessage notice{
        Theme::L(lang, "Ekran karartma", "Blank screen"),
        unsupported ? Theme::L(lang,
                               "Uzak bilgisayar ekranını karartamıyor: ekranı uzaktan kapatılamıyor. Ekran "
                               "görünür kalıyor.",
                               "The remote computer cannot blank its screen: its display cannot be switched off "
                               "remotely. Its screen stays visible.")
                    : Theme::L(lang, "Uzak bilgisayar ekranını karartamadı. Ekran görünür kalıyor.",
                               "The remote computer could not blank its screen. Its screen stays visible."),
        Strings::okButton(lang)};
    if (chrome_ && chrome_->isVisible()) {
        showNoticeNow(notice);
    } else {
        // Asked for at connect, the answer comes before the first picture shows the window.
        pendingNotice_ = std::move(notice);
    }
}

// ---- the menu bar ----------------------------------------------------------------------------

// The session engine as the menu reaches it. Made for one engine and dropped (on the main
// thread) before that engine is freed.
class ViewerWindow::MenuEngineAdapter final : public ui::ViewerMenuEngine {
public:
    explicit MenuEngineAdapter(ViewerController& engine) : engine_(engine) {}
    // Used by menuEngine() to tell whether the adapter was made for the engine in place now.
    const ViewerController* engine() const { return &engine_; }

    // A snapshot read value by value: the engine's threads may change one between two reads, so
    // the fields need not belong to exactly the same moment. "Connected" here means that the input
    // channel is open.
    ui::ViewerMenuSession session() const override {
        ui::ViewerMenuSession s;
        s.connected = engine_.inputChannelOpen();
        const auto& choices = engine_.commands().choices();
        s.showRemoteCursor = choices.showRemoteCursor.load();
        s.blockRemoteInput = choices.blockInput.load();
        s.blankRemoteScreen = choices.blankScreen.load();
        s.matchRequested = choices.matchRequested.load();
        s.clipboardSync = engine_.clipboardSync().enabled();
        for (const auto& d : engine_.hostDisplays().remoteDisplays()) s.displays.push_back({d.name, d.width, d.height});
        const auto& host = engine_.hostMessages();
        s.activeDisplayIndex = host.state().activeDisplayIndex.load();
        const auto r = engine_.hostDisplays().resolutionState();
        // Filled by position, so the order must follow the fields of MenuResolutionState. Its five
        // flags in a row would swap places without a compile error.
        s.resolution = {r.enabled,       r.applied, r.ownerSession, r.canControlResolution, r.canRestoreResolution,
                        r.ownerViewerName, r.currentWidth};
        s.remoteToolsUsable = host.canUseRemoteInputTools();
        s.fileTransferAllowed = host.fileTransferAllowed();
        s.profileTier = host.state().profileTier.load();
        s.bitrateKbps = host.state().profileKbps.load();
        s.rttMs = host.state().profileRttMs.load();
        s.viaRelay = engine_.receiver().viaRelay();
        return s;
    }
    void switchDisplay(int index) override { engine_.commands().switchDisplay(index); }
    void toggleMatchResolution(bool on) override { engine_.commands().toggleMatchResolution(on); }
    void toggleShowRemoteCursor(bool show) override { engine_.commands().toggleShowRemoteCursor(show); }
    void toggleBlockInput(bool block) override { engine_.commands().toggleBlockInput(block); }
    void toggleBlankScreen(bool blank) override { engine_.commands().toggleBlankScreen(blank); }
    void toggleClipboardSync(bool sync) override { engine_.clipboardSync().toggle(sync); }
    void sendKey(bool down, int legacyCode, const std::string& webKey) override {
        if (down) {
            engine_.input().sendKeyDown(legacyCode, webKey, "", false, false, false, false, -1);
        } else {
            engine_.input().sendKeyUp(legacyCode, webKey, "", false, false, false, false, -1);
        }
    }
    void sendSpecialKey(const std::string& key) override { engine_.commands().sendSpecialKey(key); }
    void sendDataChannelMessage(const nlohmann::json& message) override {
        engine_.commands().sendDataChannelMessage(message);
    }

private:
    ViewerController& engine_;
};

// Returns the test engine when one is set, and otherwise an adapter for the present engine, made
// on first use and again if the engine is another one. With no engine the old adapter is dropped,
// so its reference is not kept. The pointer belongs to the window and is meant for use at once. No
// lock guards the adapter, so this is for the main thread.
ui::ViewerMenuEngine* ViewerWindow::menuEngine() const {
    if (testMenuEngine_) return testMenuEngine_.get();
    ViewerController* engine = controller();
    if (engine == nullptr) {
        engineMenu_.reset();
        return nullptr;
    }
    if (!engineMenu_ || engineMenu_->engine() != engine) engineMenu_ = std::make_unique<MenuEngineAdapter>(*engine);
    return engineMenu_.get();
}

ui::ViewerMenuState ViewerWindow::menuState() const {
    ui::ViewerMenuState s;
    s.lang = lang;
    s.keyboardMode = keyboardMode;
    s.isSubViewer = isSubViewer();
    // Extra windows count whether this window holds them or the optional link reports them. The
    // link is asked only when there are none here.
    s.hasExtraDisplayWindows =
        extraWindows_.count() > 0 || (menuLinks.hasExtraDisplayWindows && menuLinks.hasExtraDisplayWindows());
    s.audioDevices = audioDevices_;
    s.selectedAudioDeviceId = selectedAudioDeviceId_;
    s.audioActive = audioActive_;
    if (ui::ViewerMenuEngine* engine = menuEngine()) s.engine = engine->session();
    return s;
}

// ---- the host's displays ---------------------------------------------------------------------

void ViewerWindow::onSubDisplays(const std::vector<RemoteDisplayDescription>& displays) {
    if (isClosing_) return;
    // Given up from the Displays menu while the announcement was on its way here.
    if (ViewerController* engine = controller(); engine && !engine->commands().choices().extraDisplays.load()) return;
    // The pointers in the context are borrowed, and the extra windows use the engine through them,
    // which is why cleanupController() closes those windows before it frees the engine. Without a
    // known monitor the area fields keep their defaults.
    ExtraDisplayWindows::Context context;
    context.engine = controller();
    context.routes = subRoutes_.get();
    context.cursors = remoteCursors_.get();
    context.presentation = presentationReport_;
    context.hostName = hostComputerName_;
    context.lang = lang;
    context.mainViewer = weak_from_this();
    context.videoPaused = videoPaused_;
    if (chrome_) {
        // The extra windows open on the work area of the monitor this window is on.
        if (const auto area = chrome_->workArea()) {
            context.areaX = area->x;
            context.areaY = area->y;
            context.areaWidth = area->width;
            context.areaHeight = area->height;
        }
        context.menuActions = chrome_->menuActions();
    }
    extraWindows_.apply(displays, context);
    scheduleMenuRefresh();
}

void ViewerWindow::switchActiveDisplay(int displayIndex) {
    if (ViewerController* engine = controller()) engine->commands().switchDisplay(displayIndex);
}

// Opens nothing itself. The windows appear when the host's list of extra displays reaches
// onSubDisplays().
void ViewerWindow::requestExtraDisplayWindows() {
    if (ViewerController* engine = controller()) engine->commands().sendDataChannelMessage({{"type", "request-multimonitor"}});
}

// The windows go at once, without waiting for the host to confirm. An announcement already on its
// way is stopped by the extraDisplays check in onSubDisplays().
void ViewerWindow::cancelExtraDisplayWindows() {
    extraWindows_.closeAll(subRoutes_.get(), remoteCursors_.get());
    if (ViewerController* engine = controller()) engine->commands().sendDataChannelMessage({{"type", "cancel-multimonitor"}});
    rebuildViewerMenu();
}

void ViewerWindow::rebuildViewerMenu() {
    // A closing window's bar is going; the application's has gone back to the default.
    if (isClosing_) return;
    const ui::ViewerMenuState state = menuState();
    // Done before the bar is compared, so the title follows a display switch even if the bar turns
    // out to be the same.
    followActiveDisplay(state);
    installMenuBar(ui::buildViewerMenuBar(state));
}

void ViewerWindow::updateMonitorsMenu() {
    // The engine check is what allows state.engine to be read below without another test. It holds
    // for the whole call, because the close sets isClosing_ on this thread before the background
    // cleanup can take the engine away.
    if (isClosing_ || menuEngine() == nullptr) return;
    if (!viewerMenuBar_) {
        Logger::log(LogLevel::Basic, kTag, "updateMonitorsMenu skipped — no local menu yet");
        return;
    }
    const ui::ViewerMenuState state = menuState();
    Logger::log(LogLevel::Basic, kTag, "updateMonitorsMenu: %zu displays, active=%d", state.engine->displays.size(),
                state.engine->activeDisplayIndex);
    followActiveDisplay(state);
    // Replaces only the items under the Displays menu and leaves the other menus as they were last
    // built. Changes elsewhere in the bar need rebuildViewerMenu().
    auto refilled = ui::withDisplaysMenu(*viewerMenuBar_, state);
    if (!refilled) {
        Logger::log(LogLevel::Basic, kTag, "Displays menu item (tag 9001) not found");
        return;
    }
    installMenuBar(std::move(*refilled));
}

void ViewerWindow::followActiveDisplay(const ui::ViewerMenuState& state) {
    // The title names the display this window shows, also after a switch to another one.
    if (!state.engine || activeDisplayIndex_ == state.engine->activeDisplayIndex) return;
    activeDisplayIndex_ = state.engine->activeDisplayIndex;
    updateWindowTitle();
}

void ViewerWindow::installMenuBar(MenuBar bar) {
    // The same bar again (a host repeating a message) is already up, here and in the
    // application's menu bar.
    if (viewerMenuBar_ && ui::sameMenuBar(*viewerMenuBar_, bar)) return;
    // Replaced as a whole and never altered in place, so anyone still holding the former bar sees
    // it unchanged. From the first call on the pointer is set, which is what lets
    // refreshMenuIfBuilt() and updateMonitorsMenu() do their work.
    viewerMenuBar_ = std::make_shared<const MenuBar>(std::move(bar));
    ++work_.menuInstalls;
    if (chrome_) chrome_->setMenuBar(*viewerMenuBar_);
    AppMenuController::shared().viewerRequestedRefresh(shared_from_this());
}

// Handles the commands that need no engine, so Disconnect still works when there is none. True
// means the action was one of these, even if nothing came of it, and activateMenuItem() then looks
// no further.
bool ViewerWindow::activateWindowItem(const std::string& action, int tag) {
    namespace act = ui::menu_action;
    if (action == act::kDisconnect) {
        close();
        return true;
    }
    if (action == act::kReportProblem) {
        reportProblem();
        return true;
    }
    if (action == act::kKeyboardMode) {
        // Only the two known modes are taken. An item that came without a target arrives here as
        // -1 and is dropped as well.
        if (tag != 0 && tag != 1) return true;
        // For this window's picture only, and for this connection only.
        setKeyboardMode(tag);
        rebuildViewerMenu();
        return true;
    }
    if (action == act::kFullscreen) {
        if (chrome_) chrome_->toggleFullscreen();
        return true;
    }
    return false;
}

void ViewerWindow::activateMenuItem(const std::string& action, std::optional<int32_t> target) {
    namespace act = ui::menu_action;
    const int tag = target.value_or(-1);
    if (activateWindowItem(action, tag)) return;
    ui::ViewerMenuEngine* engine = menuEngine();
    if (engine == nullptr) return;
    // Taken once, before anything is sent, so the tests and toggles below refer to the state the
    // user saw: each toggle sends the opposite of its value here.
    const ui::ViewerMenuSession s = engine->session();

    if (action == act::kShowExtraDisplays) {
        requestExtraDisplayWindows();
    } else if (action == act::kCloseExtraDisplays) {
        cancelExtraDisplayWindows();
    } else if (action == act::kSwitchDisplay) {
        if (tag >= 0) engine->switchDisplay(tag);
    } else if (action == act::kMatchResolution) {
        engine->toggleMatchResolution(!s.matchRequested);
        updateMonitorsMenu();
    } else if (action == act::kFileTransfer) {
        // Asked again although the menu greys the item out, because the menu follows a revocation
        // only with a queued refresh and a click can come before it. The input commands below
        // check their permission for the same reason.
        if (!s.fileTransferAllowed) {
            Logger::log(LogLevel::Basic, kTag, "File Transfer menu suppressed — host permission gate blocks open");
        } else if (menuLinks.openFileTransfer) {
            menuLinks.openFileTransfer(*this);
        } else {
            Logger::log(LogLevel::Basic, kTag, "File Transfer: no file-transfer window in this build");
        }
    } else if (action == act::kSendKey) {
        if (!s.connected) return;
        if (!s.remoteToolsUsable) {
            Logger::log(LogLevel::Basic, kTag, "Remote input command suppressed: send-key permission denied");
            return;
        }
        // A separator's tag, one out of range or a missing target gives no row, and then nothing
        // is sent. Down and up go out together, so the host is not left with a key held.
        if (const ui::SendKeyRow* row = ui::sendKeyRow(tag)) {
            engine->sendKey(true, row->legacyCode, row->webKey);
            engine->sendKey(false, row->legacyCode, row->webKey);
        }
    } else if (action == act::kSendCtrlAltDel) {
        if (!s.connected) return;
        if (!s.remoteToolsUsable) {
            Logger::log(LogLevel::Basic, kTag, "Remote input command suppressed: ctrl-alt-del permission denied");
            return;
        }
        engine->sendSpecialKey("ctrl-alt-del");
    } else if (action == act::kToggleRemoteCursor) {
        engine->toggleShowRemoteCursor(!s.showRemoteCursor);
        // Turned off: the extra windows' overlays go at once; turned on, they come back with
        // the next cursor state.
        if (s.showRemoteCursor) {
            extraWindows_.hideCursors();
            if (menuLinks.hideExtraDisplayCursors) menuLinks.hideExtraDisplayCursors();
        }
        rebuildViewerMenu();
    } else if (action == act::kToggleBlockInput) {
        if (!s.remoteToolsUsable) {
            Logger::log(LogLevel::Basic, kTag, "Remote input command suppressed: block-input permission denied");
            return;
        }
        engine->toggleBlockInput(!s.blockRemoteInput);
        rebuildViewerMenu();
    } else if (action == act::kToggleBlankScreen) {
        if (!s.remoteToolsUsable) {
            Logger::log(LogLevel::Basic, kTag, "Remote input command suppressed: blank-screen permission denied");
            return;
        }
        engine->toggleBlankScreen(!s.blankRemoteScreen);
        rebuildViewerMenu();
    } else if (action == act::kToggleClipboardSync) {
        engine->toggleClipboardSync(!s.clipboardSync);
        rebuildViewerMenu();
    } else if (action == act::kAudioDisabled) {
        if (!s.connected) return;
        // The menu shows the audio off at once, without waiting for the host. When the host's own
        // report arrives, onAudioPlaying() finds nothing changed and does no second refresh.
        engine->sendDataChannelMessage({{"type", "stop-audio"}});
        audioActive_ = false;
        selectedAudioDeviceId_.clear();
        rebuildViewerMenu();
    } else if (action == act::kAudioSelectDevice) {
        // The tag is the device's position in audioDevices_. The negative test has to come before
        // the cast: -1 turned into size_t would be a huge number, and a missing target arrives as
        // exactly that -1.
        if (!s.connected || tag < 0 || static_cast<size_t>(tag) >= audioDevices_.size()) return;
        selectedAudioDeviceId_ = audioDevices_[tag].id;
        // Assumed for now, so the mark moves as soon as the user picks a device. onAudioPlaying()
        // puts it right if the host reports that nothing is playing.
        audioActive_ = true;
        engine->sendDataChannelMessage({{"type", "request-audio"}, {"deviceId", selectedAudioDeviceId_}});
        rebuildViewerMenu();
    }
}

void ViewerWindow::reportProblem() {
    if (!menuLinks.reportProblem) {
        Logger::log(LogLevel::Basic, kTag, "Report Problem: no problem reports in this build");
        return;
    }
    ui::ProblemReportRequest figures;
    // Without an engine the report still goes out, with an empty route and zeros for the figures.
    if (ui::ViewerMenuEngine* engine = menuEngine()) {
        const ui::ViewerMenuSession s = engine->session();
        figures.route = s.viaRelay ? "Relay" : "Direct";
        figures.profileTier = s.profileTier;
        // Kilobits to megabits, divided as a double so the fraction is kept: 4500 becomes 4.5.
        figures.bitrateMbps = s.bitrateKbps / 1000.0;
        figures.rttMs = s.rttMs;
    }
    menuLinks.reportProblem(*this, figures);
}

// ---- title and showing -----------------------------------------------------------------------

void ViewerWindow::updateWindowTitle() {
    // The index counts from 0 and the label from 1. With host "Atlas", index 1 and English, the
    // title is "Quorvin Viewer - Atlas - Screen 2". Without a host name the middle part is left
    // out.
    const std::string label = std::string(lang != 0 ? "Screen" : "Ekran") + " " + std::to_string(activeDisplayIndex_ + 1);
    const std::string title = hostComputerName_.empty() ? "Quorvin Viewer - " + label
                                                        : "Quorvin Viewer - " + hostComputerName_ + " - " + label;
    if (chrome_ && chrome_->title() != title) chrome_->setTitle(title);
    // Each extra window names its own display, with this window's host name and language.
    extraWindows_.retitle(hostComputerName_, lang);
}

void ViewerWindow::showWindow() {
    Logger::log(LogLevel::Basic, kTag, "showWindow — building viewer-local menu");
    // Begins with the first display. The menu build below reads the engine's active display
    // through followActiveDisplay() and corrects the title if it is another one.
    activeDisplayIndex_ = 0;
    updateWindowTitle();
    if (chrome_) chrome_->showOnScreen();
    rebuildViewerMenu();
    // The engine's copy of the screen was taken in open(), when the window was not mapped and the
    // primary monitor stood in. Now the window may have a monitor of its own.
    windowDidChangeScreen();
    if (pendingNotice_ && chrome_) {
        // Taken out before it is shown, so it appears once. If the host has also revoked input,
        // the notice that follows uses the same dialog, and the words about the revocation are the
        // ones left standing.
        const auto notice = std::exchange(pendingNotice_, std::nullopt);
        showNoticeNow(*notice);
    }
    // A revocation that came with the host's first permissions, before there was a window.
    if (inputRevoked_ && chrome_) showRemoteInputNotice();
}

// ---- window events -------------------------------------------------------------------------

void ViewerWindow::windowDidChangeScreen() {
    if (anchor_ && chrome_) anchor_->update(chrome_->screen());
}

void ViewerWindow::windowDidChangeOcclusion(bool occluded) {
    if (ViewerController* engine = controller()) engine->renderStage().setRenderOccluded(occluded);
}

void ViewerWindow::windowDidTransition(const char* reason) {
    // Presentation pauses briefly while the window moves, resizes, changes screen or is
    // minimised, so no torn or stale frame is shown meanwhile.
    if (ViewerController* engine = controller()) engine->renderStage().armPresentationStabilityGate(reason);
}

void ViewerWindow::windowDidBecomeKey() {
    ui::viewerWindowBecameKey(controller(), false, 0);
    AppMenuController::shared().activateViewerMenu(shared_from_this());
}

void ViewerWindow::windowDidResignKey() { ui::viewerWindowResignedKey(controller(), false, 0); }

// ---- the staged close ----------------------------------------------------------------------

void ViewerWindow::close() {
    // The close runs once, however it is asked for: by the menu, the window's close button, an
    // answered sheet or a failed connection.
    if (isClosing_) return;
    // Set first, because queued refreshes, notices and menu rebuilds test it, and from here on
    // they must not bring anything back to the window.
    isClosing_ = true;
    trace("close");
    auto self = shared_from_this();
    AppMenuController::shared().viewerWillClose(self);

    if (chrome_ && chrome_->isFullscreen()) {
        std::fprintf(stderr, "[Viewer] Fullscreen — exiting before hide\n");
        // Set before full screen is left, so an exit reported during that very call already
        // completes the close.
        pendingClose_ = true;
        // Keeps the window alive while it waits, even if its owner lets go of it after asking for
        // the close. Both ways out of the wait reset it.
        fullscreenCloseRetain_ = self;
        chrome_->leaveFullscreen();
        platform::after(kFullscreenExitTimeoutMs, platform::mainQueue(), [self] {
            // Whichever comes first, the exit signal or this timeout, clears the flag, and the
            // other then does nothing. finishClose() therefore runs once.
            if (!self->pendingClose_) return;
            std::fprintf(stderr, "[Viewer] Fullscreen exit timeout — forcing close\n");
            self->pendingClose_ = false;
            self->trace("fullscreen-timeout");
            self->finishClose();
            self->fullscreenCloseRetain_.reset();
        });
        return;
    }
    finishClose();
}

void ViewerWindow::windowDidExitFullScreen() {
    // Leaving full screen without a close waiting is the user's own doing and needs nothing here.
    if (!pendingClose_) return;
    std::fprintf(stderr, "[Viewer] Fullscreen exited — completing deferred close\n");
    pendingClose_ = false;
    auto self = shared_from_this();
    // The close goes on after a short wait rather than inside the window-state event, so the
    // window is not hidden while that event is still being handled.
    platform::after(kFullscreenExitSettleMs, platform::mainQueue(), [self] {
        self->finishClose();
        self->fullscreenCloseRetain_.reset();
    });
}

void ViewerWindow::finishClose() {
    trace("finish-close");
    hideAndReleaseWindow();
    if (events.onDisconnected) {
        // Emptied before the call, so it is told once. If onSessionEnded() has already told it,
        // the slot is empty and this step is skipped.
        auto disconnected = std::exchange(events.onDisconnected, nullptr);
        trace("on-disconnected");
        disconnected();
    }
    auto self = shared_from_this();
    // The cleanup leaves the main thread because it waits for a step there. The block holds the
    // window, so it lives until the engine is gone.
    platform::globalQueue().async([self] {
        self->cleanupController();
        // Posted after the block that cleanupController() posts at its end. With the queue in
        // order, afterCleanup() has released the chrome before the owner hears that the window is
        // fully closed.
        platform::mainQueue().async([self] {
            if (self->events.onFullyClosed) {
                auto fullyClosed = std::exchange(self->events.onFullyClosed, nullptr);
                self->trace("on-fully-closed");
                fullyClosed();
            }
        });
    });
}

// Hides the window but keeps the chrome, because the renderer may still present into its surface
// until the engine has stopped. afterCleanup() releases it.
void ViewerWindow::hideAndReleaseWindow() {
    if (!chrome_) return;
    chrome_->hide();
    trace("hidden");
}

void ViewerWindow::cleanupController() {
    trace("cleanup");
    std::unique_ptr<ViewerController> engine;
    {
        // From here on controller() answers null and main-thread code finds no engine, while the
        // local pointer keeps it alive through the steps below. The lock is held only for the
        // move, since the main thread needs it while this thread waits.
        std::lock_guard<std::mutex> lock(engineMutex_);
        engine = std::move(engine_);
    }
    if (engine) {
        ViewerController* raw = engine.get();
        // The engine falls silent first: its slots are emptied and the host's messages no
        // longer handed out, so a host still sending posts nothing more for this window while
        // the close waits for the main thread below, and what waits there already is a
        // refresh per kind that a closing window skips.
        clearEngineCallbacks(*raw);
        raw->stopHostMessages();
        trace("engine-silenced");
        // Nothing on the main thread reaches the engine after this step: the view forgets it
        // here, before the engine is freed below.
        runOnMainAndWait([this, raw] {
            // The extra windows' views and feeds refer to the engine: they go first.
            extraWindows_.closeAll(subRoutes_.get(), remoteCursors_.get());
            raw->clearMainViewerAnchor();
            if (VideoView* view = videoView()) view->setController(nullptr);
            // Both the cursor and the menu adapter hold references to the engine, and both belong
            // to the main thread, so they are dropped in this step and not where the engine is
            // freed.
            nativeCursor_.reset();
            engineMenu_.reset();
            // The transfer window lets go of the engine's file client before the engine goes.
            if (fileTransferWindow_) fileTransferWindow_->detach();
            trace("main-released");
        });
        // Comes only after the main thread has let go, and runs on this background thread, so a
        // slow disconnect does not hold up the user interface.
        raw->disconnect();
        trace("engine-disconnected");
        engine.reset();
        trace("engine-freed");
    }
    // Posted also when there was no engine, as for a window closed before open(), because the
    // chrome has to be released either way.
    auto self = shared_from_this();
    platform::mainQueue().async([self] { self->afterCleanup(); });
}

void ViewerWindow::afterCleanup() {
    // cleanupController() does this only when there was an engine to take down. Here it is done in
    // every case, before the view goes with the chrome.
    if (VideoView* view = videoView()) view->setController(nullptr);
    // The render thread has stopped: the window and its native surface can go now.
    chrome_.reset();
    fileTransferWindow_.reset();
    trace("view-detached");
}

// ---- the file-transfer window ---------------------------------------------------------------

void ViewerWindow::openFileTransferWindow() {
    ViewerController* engine = controller();
    if (engine == nullptr) return;
    // Made on first use and then kept, so choosing the item again brings up the same window. It
    // works through the engine's file client, which is why the close detaches it before the engine
    // goes.
    if (!fileTransferWindow_) fileTransferWindow_ = ui::FileTransferWindow::create(engine->fileTransferHandle());
    // Set at each opening, since the language may have changed since the window was made.
    fileTransferWindow_->lang = lang;
    fileTransferWindow_->showWindow();
}

}  // namespace quorvin
