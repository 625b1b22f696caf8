// A viewer window's visibility and transitions off GTK; see window_visibility.h.
#include "ui/window_visibility.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "base/logger.h"
#include "ui/extra_display_plan.h"

namespace quorvin {

namespace {

constexpr const char* kTag = "Viewer";

// The native id and display connection of a realised toplevel on X11; {0, null} otherwise.
std::pair<uint64_t, void*> nativeOf(GtkWidget* window) {
    // The GDK window is null until the widget is realised, and the gdk_x11 calls below are valid
    // only for an X11 window. Callers take an id of 0 as "no desktop information" and skip their
    // desktop step.
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return {0, nullptr};
    return {static_cast<uint64_t>(gdk_x11_window_get_xid(gdk)),
            gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk))};
}

}  // namespace

// The return value follows the combined answer, not the single bit. With Iconified set (1), adding
// FullyObscured gives 5 and returns false; clearing Iconified leaves 4, still false; clearing
// FullyObscured gives 0 and returns true.
bool WindowVisibility::set(Fact fact, bool on) {
    const bool before = occluded();
    facts_ = static_cast<uint8_t>(on ? (facts_ | fact) : (facts_ & ~fact));
    return occluded() != before;
}

WindowVisibilityWatch::WindowVisibilityWatch(GtkWidget* window, Events events, bool reportTransitions)
    : window_(window), events_(std::move(events)), reportTransitions_(reportTransitions) {
    // The reference keeps the widget valid until the destructor has disconnected the handlers.
    g_object_ref(window_);
    // Covered windows are told only to clients that ask.
    gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(onVisibility), this);
    if (reportTransitions_) g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    // A window realised later gets its desktop watch from this signal; one that is realised
    // already will not send it now, so the next line starts the watch directly.
    g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
    if (gtk_widget_get_realized(window_)) startDesktopWatch();
}

WindowVisibilityWatch::~WindowVisibilityWatch() {
    // The desktop watch goes first because its callback captures this. The handlers go next, found
    // by the same data pointer they were connected with, and the reference is dropped last.
    desktop_.reset();
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_unref(window_);
}

platform::DesktopPlacement WindowVisibilityWatch::desktop() const { return lastPlacement_; }

void WindowVisibilityWatch::startDesktopWatch() {
    // The constructor and each realize signal may both lead here; one watch is enough.
    if (desktop_) return;
    const auto [xid, display] = nativeOf(window_);
    if (xid == 0) return;
    desktop_ = platform::windowDesktops()->watch(display, xid,
                                                 [this](const platform::DesktopPlacement& p) { desktopChanged(p); });
    if (!desktop_) return;
    lastPlacement_ = desktop_->placement();
    // The starting placement goes straight to apply(), so it raises no "space-change". It can
    // raise occlusionChanged while the constructor is still running, when the window is already
    // realised on another desktop.
    apply(WindowVisibility::OffDesktop, !platform::onCurrentDesktop(lastPlacement_));
}

void WindowVisibilityWatch::desktopChanged(const platform::DesktopPlacement& placement) {
    // Compared before lastPlacement_ is overwritten: a window moved to another desktop while the
    // user stays put is no switch.
    const bool switched = placement.current != lastPlacement_.current;
    lastPlacement_ = placement;
    // The desktop switch first, as the space change comes before the window's new occlusion.
    if (switched) transition("space-change");
    apply(WindowVisibility::OffDesktop, !platform::onCurrentDesktop(placement));
}

void WindowVisibilityWatch::apply(WindowVisibility::Fact fact, bool on) {
    // Overlapping facts collapse here: a minimised window that also becomes covered raises nothing
    // new.
    if (state_.set(fact, on) && events_.occlusionChanged) events_.occlusionChanged(state_.occluded());
}

void WindowVisibilityWatch::transition(const char* reason) {
    if (events_.transition) events_.transition(reason);
}

void WindowVisibilityWatch::onRealize(GtkWidget*, void* self) {
    static_cast<WindowVisibilityWatch*>(self)->startDesktopWatch();
}

int WindowVisibilityWatch::onWindowState(GtkWidget*, GdkEventWindowState* e, void* data) {
    auto* self = static_cast<WindowVisibilityWatch*>(data);
    const bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // The event carries the full state, so changed_mask picks out real changes; without it any
    // other state change would report "deminiaturize" again.
    if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        self->apply(WindowVisibility::Iconified, iconified);
        if (self->reportTransitions_) self->transition(iconified ? "miniaturize" : "deminiaturize");
    }
    if ((e->changed_mask & GDK_WINDOW_STATE_WITHDRAWN) != 0) {
        self->apply(WindowVisibility::Withdrawn, (e->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) != 0);
    }
    // FALSE lets the event go on to GTK's other handlers.
    return FALSE;
}

int WindowVisibilityWatch::onVisibility(GtkWidget*, GdkEventVisibility* e, void* data) {
    // Partly covered counts as seen; only full cover sets the fact.
    static_cast<WindowVisibilityWatch*>(data)->apply(WindowVisibility::FullyObscured,
                                                     e->state == GDK_VISIBILITY_FULLY_OBSCURED);
    return FALSE;
}

int WindowVisibilityWatch::onConfigure(GtkWidget* widget, GdkEvent* e, void* data) {
    auto* self = static_cast<WindowVisibilityWatch*>(data);
    const GdkEventConfigure& c = e->configure;
    // These comparisons need the previous values, so they come before the fields are updated. One
    // event can report a resize, a move and a new screen together.
    const bool first = !self->configured_;
    const bool moved = c.x != self->lastX_ || c.y != self->lastY_;
    const bool resized = c.width != self->lastWidth_ || c.height != self->lastHeight_;
    self->configured_ = true;
    self->lastX_ = c.x;
    self->lastY_ = c.y;
    self->lastWidth_ = c.width;
    self->lastHeight_ = c.height;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk) : nullptr;
    // The monitor pointer is kept only for comparing and is not dereferenced.
    const bool newScreen = monitor != self->lastMonitor_;
    self->lastMonitor_ = monitor;
    // The first placement of a new window is no transition.
    if (first) return FALSE;
    if (resized) self->transition("window-resize");
    if (moved) self->transition("window-move");
    if (newScreen) self->transition("screen-change");
    return FALSE;
}

bool joinAllDesktopsEnabled() {
    // The static is initialised at the first call, so later changes to the environment have no
    // effect.
    static const bool on = ui::envFlagDefaultOff("QUORVIN_VIEWER_JOIN_ALL_SPACES");
    return on;
}

bool applyJoinAllDesktops(GtkWidget* window, const char* which) {
    if (!joinAllDesktopsEnabled()) return false;
    // The toolkit's own sticky state as well, so its idea of the window agrees with ours.
    gtk_window_stick(GTK_WINDOW(window));
    // Realising creates the native window; before that there is no X11 id to put on every desktop.
    gtk_widget_realize(window);
    const auto [xid, display] = nativeOf(window);
    const bool asked = xid != 0 && platform::windowDesktops()->showOnEveryDesktop(display, xid);
    Logger::log(LogLevel::Basic, kTag, "VIEWER-WINDOW-CFG display=%s join-all-spaces=1 desktop=0x%x applied=%d", which,
                platform::kEveryDesktop, asked ? 1 : 0);
    return asked;
}

}  // namespace quorvin
