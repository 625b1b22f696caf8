#include "ui/extra_display_windows.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/app_menu_controller.h"
#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "platform/dispatch.h"
#include "ui/extra_display_plan.h"
#include "ui/native_cursor.h"
#include "ui/strings.h"
#include "ui/video_view.h"
#include "ui/viewer_focus.h"
#include "ui/window_visibility.h"
#include "viewer/display_presentation_report.h"
#include "viewer/presentation_pressure.h"
#include "viewer/sub_display_engine.h"
#include "viewer/sub_display_pipeline.h"
#include "viewer/viewer_controller.h"

namespace quorvin {

namespace {
constexpr const char* kTag = "Viewer";
}  // namespace

// The host cursor over one window's picture. The picture belongs to the renderer's native
// surface, which draws over anything its own toolkit window would paint, so the cursor is a
// small borderless window of its own above it, shaped like the image it shows (the host's
// bitmap for the display, or the built-in arrow until one arrives), that every click passes
// through and that never takes the keyboard. Made at the first visible state.
class CursorOverlay {
public:
    ~CursorOverlay() {
        if (popup_) {
            gtk_widget_destroy(popup_);
            g_object_unref(popup_);
        }
        if (bitmap_) cairo_surface_destroy(bitmap_);
    }

    // A state in pixels of the display's frame, placed on the `view` of the `owner` window;
    // `engine` (may be null) holds the display's committed bitmap.
    void update(const ui::RemoteCursorEntry& state, GtkWidget* owner, GtkWidget* view, int remoteW, int remoteH,
                ViewerController* engine, int displayIndex) {
        if (!state.visible) {
            hide();
            return;
        }
        if (remoteW <= 0 || remoteH <= 0 || !gtk_widget_get_visible(owner)) return;
        if (engine) takeBitmap(*engine, displayIndex);
        const ui::OverlayFrame f = ui::placeOverlay(state.x, state.y, true, remoteW, remoteH,
                                                    static_cast<float>(gtk_widget_get_allocated_width(view)),
                                                    static_cast<float>(gtk_widget_get_allocated_height(view)),
                                                    image_);
        GdkWindow* area = gtk_widget_get_window(view);
        if (!f.shown || area == nullptr) {
            hide();
            return;
        }
        if (!popup_) create(owner);
        const int w = std::max(1, static_cast<int>(f.width + 0.5f)), h = std::max(1, static_cast<int>(f.height + 0.5f));
        if (w != width_ || h != height_ || shapedRevision_ != image_.revision || drawsBitmap_ != f.bitmap) {
            drawsBitmap_ = f.bitmap;
            reshape(w, h);
        }
        int ox = 0, oy = 0;
        gdk_window_get_origin(area, &ox, &oy);
        gtk_window_move(GTK_WINDOW(popup_), ox + static_cast<int>(f.x), oy + static_cast<int>(f.y));
        gtk_widget_show(popup_);
        frame_ = f;
        shown_ = true;
    }
    void hide() {
        if (popup_) gtk_widget_hide(popup_);
        shown_ = false;
    }
    std::optional<ui::OverlayFrame> shown() const {
        if (!shown_) return std::nullopt;
        return frame_;
    }
    const ui::OverlayImage& image() const { return image_; }

private:
    // The display's completed bitmap, converted once per revision; one that does not match its
    // size, or cannot be converted, leaves the image shown as it was.
    void takeBitmap(ViewerController& engine, int displayIndex) {
        cursor_shape::CommittedShape shape;
        if (!engine.cursor().getCommittedShape(displayIndex, shape) || shape.revision == image_.revision) return;
        cairo_surface_t* surface = ui::cursorImageSurface(shape, shape.width, shape.height);
        if (!surface) return;
        if (bitmap_) cairo_surface_destroy(bitmap_);
        bitmap_ = surface;
        image_ = {shape.revision, static_cast<int32_t>(shape.width), static_cast<int32_t>(shape.height),
                  shape.srcScale > 0.1f ? shape.srcScale : 1.0f};
    }
    void create(GtkWidget* owner) {
        popup_ = gtk_window_new(GTK_WINDOW_POPUP);
        g_object_ref_sink(popup_);
        gtk_window_set_transient_for(GTK_WINDOW(popup_), GTK_WINDOW(owner));
        gtk_window_set_accept_focus(GTK_WINDOW(popup_), FALSE);
        gtk_widget_set_app_paintable(popup_, TRUE);
        g_signal_connect(popup_, "draw", G_CALLBACK(onDraw), this);
        gtk_widget_realize(popup_);
        // Clicks go through to the picture below.
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(popup_, none);
        cairo_region_destroy(none);
    }
    // The window takes the image's size and outline.
    void reshape(int w, int h) {
        width_ = w;
        height_ = h;
        shapedRevision_ = image_.revision;
        gtk_window_resize(GTK_WINDOW(popup_), w, h);
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
        cairo_t* cr = cairo_create(mask);
        drawImage(cr);
        cairo_destroy(cr);
        cairo_region_t* outline = gdk_cairo_region_create_from_surface(mask);
        gtk_widget_shape_combine_region(popup_, outline);
        cairo_region_destroy(outline);
        cairo_surface_destroy(mask);
        gtk_widget_queue_draw(popup_);
    }
    void drawImage(cairo_t* cr) const {
        cairo_save(cr);
        if (bitmap_ && drawsBitmap_) {
            cairo_scale(cr, double(width_) / image_.width, double(height_) / image_.height);
            cairo_set_source_surface(cr, bitmap_, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            cairo_paint(cr);
        } else {
            cairo_scale(cr, width_ / 16.0, height_ / 21.0);
            ui::drawOverlayArrow(cr);
        }
        cairo_restore(cr);
    }
    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        auto* o = static_cast<CursorOverlay*>(self);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        o->drawImage(cr);
        return TRUE;
    }

    GtkWidget* popup_ = nullptr;
    int width_ = 0, height_ = 0;
    // The image shown: the arrow (revision 0) until the display's bitmap arrives.
    ui::OverlayImage image_;
    cairo_surface_t* bitmap_ = nullptr;
    uint64_t shapedRevision_ = 0;
    // The window shows the bitmap, not the arrow (a bitmap too large on screen shows the arrow).
    bool drawsBitmap_ = false;
    ui::OverlayFrame frame_;
    bool shown_ = false;
};

struct ExtraDisplayWindows::Window {
    // The window as the engine's table of extra windows knows it; it forgets the window when
    // the window goes.
    class EngineLink : public viewer::SubViewerWindow {
    public:
        explicit EngineLink(Window* window) : window_(window) {}
        void detach() { window_ = nullptr; }
        int32_t subDisplayIndex() const override { return window_ ? window_->displayIndex : -1; }
        bool refreshNativeCursor() override { return window_ && window_->refreshNativeCursor(false); }
        void rebuildRemoteCursorOverlayIfNeeded() override {
            if (window_) window_->showCursorAtLivePosition();
        }
        void releaseNativeCursor() override {
            if (window_ && window_->nativeCursor) window_->nativeCursor->release();
        }

    private:
        Window* window_;
    };

    // The window as the menu arbiter sees it: an extra-display window, which has no menu bar of
    // its own and shows its connection window's.
    class MenuOwner final : public ViewerMenuOwner {
    public:
        explicit MenuOwner(std::weak_ptr<ViewerMenuOwner> main) : main_(std::move(main)) {}
        bool isSubViewer() const override { return true; }
        std::shared_ptr<ViewerMenuOwner> mainViewerController() const override { return main_.lock(); }
        MenuBarPtr viewerMenuBar() const override { return nullptr; }
        void rebuildViewerMenu() override {
            if (auto main = main_.lock()) main->rebuildViewerMenu();
        }

    private:
        std::weak_ptr<ViewerMenuOwner> main_;
    };
    // The host paused this display's feed: set on the main queue from the feed's hooks, which
    // hold it weakly.
    struct PauseState {
        bool feedPaused = false;
    };

    ExtraDisplayWindows* owner = nullptr;
    int displayIndex = 0;
    ViewerController* engine = nullptr;
    GtkWidget* window = nullptr;
    std::shared_ptr<MenuOwner> menuOwner;
    std::shared_ptr<PauseState> pause = std::make_shared<PauseState>();
    VideoView view;
    std::shared_ptr<viewer::SubDisplayFeed> feed;
    std::shared_ptr<viewer::SubDisplayPresentation> presentation;
    std::unique_ptr<viewer::SubDisplayPipeline> pipeline;
    CursorOverlay cursor;
    // The host's cursor shape as the local pointer over the picture (null without an engine).
    std::unique_ptr<ui::NativeCursor> nativeCursor;
    std::shared_ptr<EngineLink> link;

    // Also reached from the toolkit's size handler: nothing the host sent throws out of it.
    void updateCursor(const ui::RemoteCursorEntry& state) noexcept {
        try {
            const auto [remoteW, remoteH] = view.input().remoteSize();
            cursor.update(state, window, view.widget(), remoteW, remoteH, engine, displayIndex);
        } catch (...) {
            logSwallowed(kTag, "CursorOverlay::update");
            cursor.hide();
        }
    }
    // The overlay redrawn where the display's cursor is now, bypassing the queue's table: after
    // the window's size or the display's cursor shape changed.
    void showCursorAtLivePosition() {
        if (!engine || !engine->commands().choices().showRemoteCursor.load()) return;
        int x = 0, y = 0;
        bool visible = false;
        if (engine->cursor().getLiveCursorState(displayIndex, x, y, visible) && visible) {
            updateCursor({x, y, true});
        }
    }
    // The picture's rectangle in drawable pixels handed to the native cursor, then the cursor
    // chosen again (always when `force`, else when its inputs changed).
    bool refreshNativeCursor(bool force) {
        if (!nativeCursor || !view.widget()) return false;
        const int scale = std::max(1, gtk_widget_get_scale_factor(view.widget()));
        const auto [remoteW, remoteH] = view.input().remoteSize();
        int contentW = 0, contentH = 0;
        if (const auto rect =
                ui::pictureRectIn(float(gtk_widget_get_allocated_width(view.widget()) * scale),
                                  float(gtk_widget_get_allocated_height(view.widget()) * scale), remoteW, remoteH)) {
            contentW = int(std::lround(rect->width));
            contentH = int(std::lround(rect->height));
        }
        nativeCursor->setPicture(contentW, contentH, remoteW, remoteH);
        return nativeCursor->refresh(force);
    }
    void viewResized() {
        refreshNativeCursor(true);
        showCursorAtLivePosition();
    }
    std::unique_ptr<WindowVisibilityWatch> visibility;

    ~Window() {
        if (link) link->detach();
        visibility.reset();
        if (feed) feed->stop();
        // The pipeline presents into the window's surface: it is joined before the window goes.
        pipeline.reset();
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
            g_object_unref(window);
        }
    }
    // The user closes one extra window: it goes off screen and its feed ignores later frames;
    // the connection keeps it until the next announcement or its own close.
    static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* w = static_cast<Window*>(self);
        if (w->menuOwner) AppMenuController::shared().viewerWillClose(w->menuOwner);
        if (w->feed) w->feed->stop();
        w->cursor.hide();
        gtk_widget_hide(widget);
        return TRUE;
    }
    static void onActive(GObject*, GParamSpec*, gpointer self) {
        auto* w = static_cast<Window*>(self);
        w->owner->windowFocusChanged(w->displayIndex, gtk_window_is_active(GTK_WINDOW(w->window)) == TRUE);
    }
};

ExtraDisplayWindows::ExtraDisplayWindows() = default;
ExtraDisplayWindows::~ExtraDisplayWindows() = default;

ExtraDisplayWindows::Window* ExtraDisplayWindows::find(int displayIndex) const {
    for (const auto& w : windows_) {
        if (w->displayIndex == displayIndex) return w.get();
    }
    return nullptr;
}

std::set<int> ExtraDisplayWindows::displays() const {
    std::set<int> out;
    for (const auto& w : windows_) out.insert(w->displayIndex);
    return out;
}

std::string ExtraDisplayWindows::title(int displayIndex) const {
    const Window* w = find(displayIndex);
    const char* t = w ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
    return t ? t : "";
}

GtkWidget* ExtraDisplayWindows::toplevel(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->window : nullptr;
}

VideoView* ExtraDisplayWindows::view(int displayIndex) const {
    Window* w = find(displayIndex);
    return w ? &w->view : nullptr;
}

viewer::SubDisplayPipeline* ExtraDisplayWindows::pipeline(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->pipeline.get() : nullptr;
}

std::shared_ptr<viewer::SubDisplayPresentation> ExtraDisplayWindows::presentation(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->presentation : nullptr;
}

std::shared_ptr<viewer::SubDisplayFeed> ExtraDisplayWindows::feed(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->feed : nullptr;
}

std::shared_ptr<ViewerMenuOwner> ExtraDisplayWindows::menuOwner(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->menuOwner : nullptr;
}

bool ExtraDisplayWindows::pauseShown(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w != nullptr && (videoPaused_ || w->pause->feedPaused);
}

void ExtraDisplayWindows::retitle(const std::string& hostName, int lang) {
    // Every window already carries these names.
    if (hostName == hostName_ && lang == lang_) return;
    hostName_ = hostName;
    lang_ = lang;
    for (const auto& w : windows_) {
        gtk_window_set_title(GTK_WINDOW(w->window), ui::extraWindowTitle(hostName_, w->displayIndex, lang_).c_str());
        if (w->pipeline) w->pipeline->setPauseText(Strings::videoPausedByHost(lang_));
    }
}

void ExtraDisplayWindows::setVideoPaused(bool paused) {
    if (paused == videoPaused_) return;
    videoPaused_ = paused;
    for (const auto& w : windows_) {
        if (w->pipeline) w->pipeline->setHostPaused(paused);
    }
}

void ExtraDisplayWindows::windowFocusChanged(int displayIndex, bool active) {
    Window* w = find(displayIndex);
    if (w == nullptr) return;
    if (active) {
        // The connection's engine: its reports go on while the user works in this window.
        ui::viewerWindowBecameKey(w->engine, true, displayIndex);
        AppMenuController::shared().activateViewerMenu(w->menuOwner);
    } else {
        ui::viewerWindowResignedKey(w->engine, true, displayIndex);
    }
}

void ExtraDisplayWindows::closeAll(viewer::SubDisplayRoutes* routes, ui::RemoteCursorOverlayQueue* cursors) {
    // The routes and the engine's table forget the windows before they go.
    if (routes) routes->unregisterAll();
    if (engine_) {
        for (const auto& w : windows_) engine_->unregisterSubViewerWindow(w->displayIndex);
        engine_ = nullptr;
    }
    if (cursors) cursors->forgetAll();
    if (auto report = presentation_.lock()) {
        for (const auto& w : windows_) report->unregisterWindow(w->displayIndex);
    }
    // An extra window never owns the menu bar: its closing leaves the bar as it is.
    for (const auto& w : windows_) {
        if (w->menuOwner) AppMenuController::shared().viewerWillClose(w->menuOwner);
    }
    windows_.clear();
}

std::vector<ui::RemoteCursorOverlayQueue::Window> ExtraDisplayWindows::cursorWindows() const {
    std::vector<ui::RemoteCursorOverlayQueue::Window> out;
    for (const auto& w : windows_) {
        Window* window = w.get();
        out.push_back({window->displayIndex, [window](const ui::RemoteCursorEntry& state) { window->updateCursor(state); }});
    }
    return out;
}

void ExtraDisplayWindows::hideCursors() {
    for (const auto& w : windows_) w->cursor.hide();
}

std::optional<ui::OverlayFrame> ExtraDisplayWindows::cursorShown(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->cursor.shown() : std::nullopt;
}

ui::OverlayImage ExtraDisplayWindows::cursorImage(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->cursor.image() : ui::OverlayImage{};
}

const ui::NativeCursor* ExtraDisplayWindows::nativeCursor(int displayIndex) const {
    const Window* w = find(displayIndex);
    return w ? w->nativeCursor.get() : nullptr;
}

void ExtraDisplayWindows::apply(const std::vector<RemoteDisplayDescription>& announced, const Context& context) {
    Logger::log(LogLevel::Basic, kTag, "Extra displays announced: %zu", announced.size());
    std::vector<RemoteDisplayDescription> displays;
    for (RemoteDisplayDescription d : announced) {
        if (!ui::validExtraDisplayIndex(d.displayIndex)) {
            Logger::log(LogLevel::Basic, kTag, "Extra display ignored: index %d outside 0..%d", d.displayIndex,
                        ui::kMaxHostDisplayIndex);
            continue;
        }
        const bool named = std::any_of(displays.begin(), displays.end(), [&](const RemoteDisplayDescription& o) {
            return o.displayIndex == d.displayIndex;
        });
        if (named) continue;  // the host named it twice
        if (displays.size() >= size_t(ui::kMaxExtraDisplayWindows)) {
            Logger::log(LogLevel::Basic, kTag, "Extra display ignored: display %d beyond %d extra windows",
                        d.displayIndex, ui::kMaxExtraDisplayWindows);
            continue;
        }
        d.width = ui::clampExtraDisplayDimension(d.width);
        d.height = ui::clampExtraDisplayDimension(d.height);
        displays.push_back(d);
    }
    hostName_ = context.hostName;
    lang_ = context.lang;
    videoPaused_ = context.videoPaused;
    if (ui::planExtraWindows(this->displays(), displays) == ui::ExtraWindowsChange::RefreshOnly) {
        for (const auto& d : displays) {
            if (VideoView* v = view(d.displayIndex)) v->input().setRemoteSize(d.width, d.height);
        }
        Logger::log(LogLevel::Basic, kTag, "Multi-monitor topology unchanged — refreshed %zu sub-window content sizes only",
                    displays.size());
        return;
    }
    ++rebuilds_;
    closeAll(context.routes, context.cursors);
    engine_ = context.engine;
    presentation_ = context.presentation;
    for (const auto& d : displays) {
        auto w = open(d, context);
        startPicture(*w, context);
        if (context.routes) context.routes->registerFeed(d.displayIndex, w->feed);
        if (context.cursors) context.cursors->forgetDisplay(d.displayIndex);
        Logger::log(LogLevel::Basic, kTag, "Sub-viewer window created for display %d (%dx%d)", d.displayIndex, d.width,
                    d.height);
        windows_.push_back(std::move(w));
    }
}

// The toolkit window of one display, on screen, with its view taking input for the display.
std::unique_ptr<ExtraDisplayWindows::Window> ExtraDisplayWindows::open(const RemoteDisplayDescription& d,
                                                                     const Context& context) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->displayIndex = d.displayIndex;
    w->menuOwner = std::make_shared<Window::MenuOwner>(context.mainViewer);
    const ui::ExtraWindowSize size = ui::extraWindowContentSize(d.width, d.height);
    // A window of the application, as the connection window is: it shows the application's menu
    // bar, which is its connection window's while it has the keyboard, and the bar's commands
    // reach the connection window's actions.
    w->window = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "show-menubar", TRUE, nullptr));
    g_object_ref_sink(w->window);
    if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
        gtk_window_set_application(GTK_WINDOW(w->window), GTK_APPLICATION(app));
    }
    if (context.menuActions) gtk_widget_insert_action_group(w->window, "win", G_ACTION_GROUP(context.menuActions));
    gtk_window_set_default_size(GTK_WINDOW(w->window), size.width, size.height);
    GdkGeometry hints{};
    hints.min_width = 640;
    hints.min_height = 480;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_title(GTK_WINDOW(w->window), ui::extraWindowTitle(hostName_, d.displayIndex, lang_).c_str());
    gtk_container_add(GTK_CONTAINER(w->window), w->view.widget());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(Window::onDelete), w.get());
    g_signal_connect(w->window, "notify::is-active", G_CALLBACK(Window::onActive), w.get());
    applyJoinAllDesktops(w->window, ("sub" + std::to_string(d.displayIndex)).c_str());

    w->view.setMainController(context.engine);
    w->engine = context.engine;
    w->view.input().setSubDisplay(true, d.displayIndex);
    w->view.input().setRemoteSize(d.width, d.height);

    if (context.areaWidth > 0 && context.areaHeight > 0) {
        const ui::ExtraWindowFrame f = ui::extraWindowFrame(
            {context.areaX, context.areaY, context.areaWidth, context.areaHeight}, d.displayIndex);
        gtk_window_move(GTK_WINDOW(w->window), f.x, f.y);
        gtk_window_resize(GTK_WINDOW(w->window), f.width, f.height);
    }
    // On screen without taking the keyboard from the connection window.
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_widget_show_all(w->window);
    return w;
}

// The window's feed, presentation state, pipeline and cursor, joined to the connection.
void ExtraDisplayWindows::startPicture(Window& window, const Context& context) {
    Window* w = &window;
    viewer::SubDisplayFeed::Hooks hooks;
    if (ViewerController* engine = context.engine) hooks = viewer::engineFeedHooks(*engine);
    // The feed's pause comes from the control or receive thread; the window hears of it on the
    // main queue, while it lives.
    // The newest pause state waits, once per window: a host repeating its feed state queues
    // nothing more.
    const std::weak_ptr<Window::PauseState> weakPause = w->pause;
    const void* pauseKey = w->pause.get();
    const auto setFeedPaused = [weakPause, pauseKey](bool paused) {
        platform::postMainCoalesced(pauseKey, "feed-pause", [weakPause, paused] {
            if (auto p = weakPause.lock()) p->feedPaused = paused;
        });
    };
    hooks.showPause = [setFeedPaused] { setFeedPaused(true); };
    hooks.hidePause = [setFeedPaused] { setFeedPaused(false); };
    w->feed = std::make_shared<viewer::SubDisplayFeed>(w->displayIndex, std::move(hooks));
    w->feed->start();
    viewer::SubDisplayPresentation::Actions actions;
    if (ViewerController* engine = context.engine) actions = viewer::engineWatchdogActions(*engine);
    w->presentation =
        std::make_shared<viewer::SubDisplayPresentation>(w->displayIndex, viewer::feedSources(w->feed), actions);
    w->presentation->pipelineStarted();
    if (context.presentation) context.presentation->registerWindow(w->presentation);
    // Out of sight or moving: the window's presentation pauses (its gate) and the host hears.
    WindowVisibilityWatch::Events seen;
    const std::weak_ptr<viewer::SubDisplayPresentation> weakPresentation = w->presentation;
    // The watch goes before the pipeline (see ~Window), so the window is still whole here.
    seen.occlusionChanged = [weakPresentation, w](bool occluded) {
        if (auto p = weakPresentation.lock()) p->windowOcclusionChanged(occluded);
        if (w->pipeline) w->pipeline->setWindowOccluded(occluded);
    };
    seen.transition = [weakPresentation](const char* reason) {
        if (auto p = weakPresentation.lock()) p->gate().armTransition(reason);
    };
    w->visibility = std::make_unique<WindowVisibilityWatch>(w->window, std::move(seen), true);
    if (w->view.realizeNative()) {
        viewer::SubDisplayHooks pictureHooks;
        // The window's gate, pressure and watchdog.
        viewer::attachPresentation(pictureHooks, w->presentation);
        // The render thread learns the picture's size; the input mapping reads it as one word.
        VideoViewInput* input = &w->view.input();
        pictureHooks.setRemoteSize = [input](int width, int height) { input->setRemoteSize(width, height); };
        if (ViewerController* engine = context.engine) viewer::attachEngineNotes(pictureHooks, *engine);
        w->pipeline = std::make_unique<viewer::SubDisplayPipeline>(
            w->feed, reinterpret_cast<void*>(static_cast<uintptr_t>(w->view.nativeWindow())), w->view.nativeDisplay(),
            std::move(pictureHooks));
        w->pipeline->shareFiguresWith(*w->presentation);
        w->pipeline->setPauseText(Strings::videoPausedByHost(lang_));
        w->pipeline->setHostPaused(videoPaused_);
        viewer::SubDisplayPipeline* pipeline = w->pipeline.get();
        w->view.onSizeChanged = [pipeline](int widthPx, int heightPx, double scale) {
            pipeline->setViewSize(widthPx, heightPx, scale);
        };
        w->pipeline->start();
    }
    if (ViewerController* engine = context.engine) {
        // The pointer over the picture shows the display's cursor shape; the engine's cursor
        // refresh reaches it through its table, which also redraws the overlay.
        if (GdkWindow* area = gtk_widget_get_window(w->view.widget())) {
            w->nativeCursor = std::make_unique<ui::NativeCursor>(area, *engine, w->displayIndex);
        }
        w->view.onSizeChanged = [w, previous = std::move(w->view.onSizeChanged)](int widthPx, int heightPx,
                                                                                double scale) {
            if (previous) previous(widthPx, heightPx, scale);
            w->viewResized();
        };
        w->link = std::make_shared<Window::EngineLink>(w);
        engine->registerSubViewerWindow(w->displayIndex, w->link);
    }
}

}  // namespace quorvin
