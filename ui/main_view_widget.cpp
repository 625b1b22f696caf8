/*
 * Joins one view to a GTK window made of two drawing areas that share the view's coordinate
 * system. Signal handlers convert pointer events to that system and pass them on, while keys go to
 * the view directly or through an input-method context, whose text comes back in signals of its
 * own. In the other direction the view, holding this object as its window host, asks for window
 * operations here. Handlers carry the widget as a raw pointer and must be disconnected before it
 * dies; clipboard answers check a weak pointer instead.
 */
#include "ui/main_view_widget.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "ui/main_window_guard.h"
#include "ui/quorvin_main_view.h"

namespace quorvin {

namespace {

MainViewWidget* self(void* p) { return static_cast<MainViewWidget*>(p); }

// Physical key positions on X servers with evdev key codes (every current Linux server).
PhysicalKey physicalKey(guint16 hardwareKeycode) {
    // The codes name positions, not letters, so a shortcut stays on the same key under any layout:
    // with a Cyrillic layout active, code 54 still gives PhysicalKey::C.
    switch (hardwareKeycode) {
        case 38: return PhysicalKey::A;
        case 54: return PhysicalKey::C;
        case 55: return PhysicalKey::V;
        case 53: return PhysicalKey::X;
        default: return PhysicalKey::None;
    }
}

std::string keyvalText(guint keyval) {
    const gunichar c = gdk_keyval_to_unicode(keyval);
    // Keys without a character, such as a lone Shift, give an empty string, which translateKey and
    // keyPress both test for.
    if (c == 0) return {};
    char buf[8] = {};
    // g_unichar_to_utf8 writes no terminator, so the string is built from the returned byte count.
    const int n = g_unichar_to_utf8(c, buf);
    return std::string(buf, static_cast<size_t>(n));
}

KeyEvent translateKey(const GdkEventKey* e) {
    KeyEvent k;
    k.command = (e->state & GDK_CONTROL_MASK) != 0;
    k.shift = (e->state & GDK_SHIFT_MASK) != 0;
    k.physical = physicalKey(e->hardware_keycode);
    switch (e->keyval) {
        case GDK_KEY_Return: k.key = Key::Return; break;
        case GDK_KEY_KP_Enter: k.key = Key::KeypadEnter; break;
        // Shift+Tab usually arrives as ISO_Left_Tab; mapping it to Tab lets the shift flag alone
        // tell the two directions apart.
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab:
        case GDK_KEY_KP_Tab: k.key = Key::Tab; break;
        case GDK_KEY_BackSpace: k.key = Key::Backspace; break;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete: k.key = Key::ForwardDelete; break;
        case GDK_KEY_Escape: k.key = Key::Escape; break;
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left: k.key = Key::Left; break;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right: k.key = Key::Right; break;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home: k.key = Key::Home; break;
        case GDK_KEY_End:
        case GDK_KEY_KP_End: k.key = Key::End; break;
        default:
            // Control does not stop a key from being a Character. Ctrl+C gives characters "c" with
            // command set, so callers have to look at both.
            k.characters = keyvalText(e->keyval);
            k.key = k.characters.empty() ? Key::Other : Key::Character;
            break;
    }
    return k;
}

// GTK calls these from C: an exception must end here, never unwind through the toolkit.
template <auto Fn>
struct Guarded;
// The handler is a template argument, so each one gets its own plain function with the same
// signature, which GTK can call without any extra data.
template <class R, class... A, R (*Fn)(A...)>
struct Guarded<Fn> {
    static R call(A... a) noexcept {
        try {
            return Fn(a...);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[UI] event handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[UI] event handler failed\n");
        }
        // After an exception an int handler returns 0, which GTK reads as FALSE: the event counts
        // as not handled.
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

// Travels through GTK as a raw data pointer until the clipboard answers. The weak pointer is typed
// void because Alive is a private type of the widget; it tells whether the widget still exists
// without prolonging its life.
struct ClipboardRequest {
    std::weak_ptr<void> alive;
    std::function<void(std::optional<std::string>)> done;
};

}  // namespace

MainViewWidget::MainViewWidget(QuorvinMainView& view, GtkWindow* window) : view_(view), window_(window) {
    alive_ = std::make_shared<Alive>(Alive{this});
    const int events = GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                       GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK;
    band_ = gtk_drawing_area_new();
    // A new widget has only a floating reference. Sinking it gives this object a reference of its
    // own, so both areas stay valid until the destructor even if the window destroys its children
    // earlier.
    g_object_ref_sink(band_);
    gtk_widget_set_size_request(band_, -1, kBandHeight);
    content_ = gtk_drawing_area_new();
    g_object_ref_sink(content_);
    gtk_widget_set_hexpand(content_, TRUE);
    gtk_widget_set_vexpand(content_, TRUE);
    // Drawing areas do not accept the focus by default, and without it the key handlers below
    // would get nothing.
    gtk_widget_set_can_focus(content_, TRUE);
    for (GtkWidget* w : {band_, content_}) {
        gtk_widget_add_events(w, events);
        g_signal_connect(w, "draw", G_CALLBACK(&Guarded<&MainViewWidget::onDraw>::call), this);
        g_signal_connect(w, "button-press-event", G_CALLBACK(&Guarded<&MainViewWidget::onButton>::call), this);
        // Press and release share one handler, which tells them apart by event type; double
        // presses also arrive through the press signal.
        g_signal_connect(w, "button-release-event", G_CALLBACK(&Guarded<&MainViewWidget::onButton>::call), this);
        g_signal_connect(w, "motion-notify-event", G_CALLBACK(&Guarded<&MainViewWidget::onMotion>::call), this);
        g_signal_connect(w, "leave-notify-event", G_CALLBACK(&Guarded<&MainViewWidget::onLeave>::call), this);
        g_signal_connect(w, "scroll-event", G_CALLBACK(&Guarded<&MainViewWidget::onScroll>::call), this);
    }
    // Only the content area takes keys and focus; the band handles the pointer alone.
    gtk_widget_add_events(content_, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(content_, "key-press-event", G_CALLBACK(&Guarded<&MainViewWidget::onKeyPress>::call), this);
    g_signal_connect(content_, "key-release-event", G_CALLBACK(&Guarded<&MainViewWidget::onKeyRelease>::call), this);
    g_signal_connect(content_, "focus-in-event", G_CALLBACK(&Guarded<&MainViewWidget::onFocus>::call), this);
    g_signal_connect(content_, "focus-out-event", G_CALLBACK(&Guarded<&MainViewWidget::onFocus>::call), this);
    g_signal_connect(content_, "realize", G_CALLBACK(&Guarded<&MainViewWidget::onRealize>::call), this);

    im_ = gtk_im_multicontext_new();
    gtk_im_context_set_use_preedit(im_, TRUE);
    g_signal_connect(im_, "commit", G_CALLBACK(&Guarded<&MainViewWidget::onCommit>::call), this);
    g_signal_connect(im_, "preedit-changed", G_CALLBACK(&Guarded<&MainViewWidget::onPreeditChanged>::call), this);

    // The band is the window's title bar, so the title is never shown twice and the window
    // manager draws no frame of its own. Without a compositor GTK would put a solid frame
    // around it; the window is edge to edge instead (its edges still resize it, see onButton).
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window_));
    gtk_style_context_add_class(style, "quorvin-main");
    // One provider serves the whole process and is built on first use. Its rule matches only
    // windows with the class added above, so other windows keep their decoration.
    static GtkCssProvider* css = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            p, "window.quorvin-main.solid-csd decoration { margin: 0; padding: 0; border-width: 0; box-shadow: none; }",
            -1, nullptr);
        return p;
    }();
    if (GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_))) {
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_window_set_titlebar(window_, band_);
    gtk_container_add(GTK_CONTAINER(window_), content_);
    // The realize signal fires only at the moment of realization, so content that is already
    // realized by now gets its input-method client window here.
    if (gtk_widget_get_realized(content_)) onRealize(content_, this);
    view_.setWindowHost(this);
}

MainViewWidget::~MainViewWidget() {
    // Comes first, so that the view has no host left to call while the members below are released.
    view_.setWindowHost(nullptr);
    // This is the only strong reference: from here on, pending clipboard answers find their weak
    // pointer expired and drop the result.
    alive_.reset();
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    // onButton frees its copy itself unless mouseDown throws; a copy left behind that way is
    // released here.
    if (currentPress_) gdk_event_free(currentPress_);
    g_signal_handlers_disconnect_by_data(im_, this);
    gtk_im_context_set_client_window(im_, nullptr);
    g_object_unref(im_);
    for (GtkWidget* w : {band_, content_}) {
        // Dropping our reference may not end the widget, since the window can hold one too. Its
        // signals must therefore be cut before this object goes.
        g_signal_handlers_disconnect_by_data(w, this);
        g_object_unref(w);
    }
    for (GdkCursor* c : cursors_) {
        if (c) g_object_unref(c);
    }
}

// The view's origin is the band's top-left corner. With a band 36 high, y 10 in the content area
// is y 46 in the view.
Point MainViewWidget::toView(GtkWidget* w, double x, double y) const {
    return {x, w == content_ ? y + gtk_widget_get_allocated_height(band_) : y};
}

int MainViewWidget::onDraw(GtkWidget* w, void* crp, void* d) {
    MainViewWidget* me = self(d);
    auto* cr = static_cast<cairo_t*>(crp);
    const double bandHeight = gtk_widget_get_allocated_height(me->band_);
    const double width = gtk_widget_get_allocated_width(w);
    // Both calls pass the same full height: a band of 36 over content of 400 makes a view of 436,
    // and the content area shifts the drawing up by 36 to show its part.
    const double height = bandHeight + gtk_widget_get_allocated_height(me->content_);
    // Both areas paint the whole view, each showing its own part of it.
    if (w == me->content_) cairo_translate(cr, 0, -bandHeight);
    me->view_.drawRect(cr, width, height);
    // The caret and the minimize button are looked up after drawRect, so the positions passed on
    // are those in force once the view has painted.
    if (w == me->content_) {
        ++me->paints_;
        me->updateCaretLocation();
    } else {
        me->noteMinimizeButton();
    }
    return TRUE;
}

void MainViewWidget::noteMinimizeButton() {
    if (!onMinimizeButtonPlaced) return;
    MinimizeButtonFrame frame;
    frame.windowId = nativeWindowId(window_);
    // Without a window id nothing is recorded, so a later painting still makes the first report.
    if (frame.windowId == 0) return;
    int bandX = 0, bandY = 0;
    const auto button = view_.hitRects().rectOf(HitID::WindowMinimize);
    // The band's own coordinates are the view's; where the band sits in the window (under a
    // decoration's shadow, say) is the toolkit's to say.
    if (button && gtk_widget_translate_coordinates(band_, GTK_WIDGET(window_), 0, 0, &bandX, &bandY)) {
        // GTK measures in logical units, the frame in device pixels. With the band at 10, the
        // button at 700 and a scale factor of 2, left becomes 1420.
        const double scale = gtk_widget_get_scale_factor(band_);
        frame.left = static_cast<int32_t>((bandX + button->x) * scale);
        frame.top = static_cast<int32_t>((bandY + button->y) * scale);
        frame.right = static_cast<int32_t>((bandX + button->maxX()) * scale);
        frame.bottom = static_cast<int32_t>((bandY + button->maxY()) * scale);
    }
    // minimizePlaced_ starts empty and so equals no frame, which makes the first painting with an
    // id always report. If the button is missing, the edges stay 0 beside a valid id, and the
    // listener learns that it is gone.
    if (minimizePlaced_ == frame) return;
    minimizePlaced_ = frame;
    onMinimizeButtonPlaced(frame);
}

// Lets the input method place its candidate window beside the caret. The context's client window
// is the content area's, so the band height is taken off again, the reverse of toView: a caret at
// y 136 under a band of 36 is sent as 100.
void MainViewWidget::updateCaretLocation() {
    const auto caret = view_.caretRect();
    if (!caret) return;
    const double bandHeight = gtk_widget_get_allocated_height(band_);
    GdkRectangle r{static_cast<int>(caret->x), static_cast<int>(caret->y - bandHeight), static_cast<int>(caret->width),
                   static_cast<int>(caret->height)};
    gtk_im_context_set_cursor_location(im_, &r);
}

int MainViewWidget::onButton(GtkWidget* w, GdkEvent* e, void* d) {
    MainViewWidget* me = self(d);
    const GdkEventButton* b = &e->button;
    if (b->button != GDK_BUTTON_PRIMARY) return FALSE;
    const Point p = me->toView(w, b->x, b->y);
    if (b->type == GDK_BUTTON_RELEASE) {
        // A release before the drag threshold disarms the pending move, so a plain click on the
        // band never moves the window.
        me->pendingDrag_.reset();
        me->view_.mouseUp(p);
        return TRUE;
    }
    // GDK sends the second press as an ordinary GDK_BUTTON_PRESS first and this event after it, so
    // the view can see two presses with count 1 before the one with count 2.
    if (b->type == GDK_2BUTTON_PRESS) {
        me->view_.mouseDown({p, 2, true});
        return TRUE;
    }
    // What remains here is the triple press; it is swallowed, as its third ordinary press has
    // already been handled.
    if (b->type != GDK_BUTTON_PRESS) return TRUE;
    // Tested before the view is told anything, so a press that starts a resize is never also a
    // click.
    if (me->beginEdgeResize(p, b)) return TRUE;
    // The sidebar acts on the entry the pointer last moved over; a press without a movement
    // before it (a touch, a synthetic click) counts as one there.
    if (!me->lastMotion_ || me->lastMotion_->x != p.x || me->lastMotion_->y != p.y) {
        me->lastMotion_ = p;
        me->view_.mouseMoved(p);
    }
    if (me->currentPress_) gdk_event_free(me->currentPress_);
    // beginWindowDrag reads the button, root position and time from this copy. It exists only
    // while mouseDown runs, so a drag can be armed only from within that call.
    me->currentPress_ = gdk_event_copy(e);
    me->view_.mouseDown({p, 1, false});
    gdk_event_free(me->currentPress_);
    me->currentPress_ = nullptr;
    return TRUE;
}

bool MainViewWidget::beginEdgeResize(Point p, const GdkEventButton* b) {
    if (gtk_window_is_maximized(window_) || !gtk_window_get_resizable(window_)) return false;
    const double width = gtk_widget_get_allocated_width(content_);
    const double height = gtk_widget_get_allocated_height(band_) + gtk_widget_get_allocated_height(content_);
    // The ranges are half-open: at width 800 the left edge is x below 3 and the right edge x from
    // 797. A point can lie on two edges at once, which the choice below turns into a corner.
    const bool left = p.x < kResizeEdge, right = p.x >= width - kResizeEdge;
    const bool top = p.y < kResizeEdge, bottom = p.y >= height - kResizeEdge;
    if (!left && !right && !top && !bottom) return false;
    GdkWindowEdge edge = GDK_WINDOW_EDGE_NORTH;
    if (top) edge = left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
    else if (bottom) edge = left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
    else edge = left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
    // The window manager takes over the pointer from here, which is why it needs the button, the
    // time and the position relative to the screen's root.
    gtk_window_begin_resize_drag(window_, edge, static_cast<int>(b->button), static_cast<int>(b->x_root),
                                 static_cast<int>(b->y_root), b->time);
    return true;
}

int MainViewWidget::onMotion(GtkWidget* w, GdkEvent* e, void* d) {
    MainViewWidget* me = self(d);
    const GdkEventMotion* m = &e->motion;
    const Point p = me->toView(w, m->x, m->y);
    // With the button held, motion is either a pending window move or a drag inside the view,
    // never hovering, so lastMotion_ stays untouched.
    if (m->state & GDK_BUTTON1_MASK) {
        if (me->pendingDrag_) {
            // Used only if the setting cannot be read. With 8, a move of 5 and 6 (distance 7.8)
            // does not start the drag, while 6 and 6 (8.5) does.
            int threshold = 8;
            g_object_get(gtk_widget_get_settings(w), "gtk-dnd-drag-threshold", &threshold, nullptr);
            if (std::hypot(m->x_root - me->pendingDrag_->rootX, m->y_root - me->pendingDrag_->rootY) >= threshold) {
                // Disarmed before the handover so that later motions cannot start a second move.
                // The press's own position and time are passed, so the window follows from the
                // point where it was grabbed.
                const PendingDrag drag = *me->pendingDrag_;
                me->pendingDrag_.reset();
                gtk_window_begin_move_drag(me->window_, drag.button, static_cast<int>(drag.rootX),
                                           static_cast<int>(drag.rootY), drag.time);
            }
            return TRUE;
        }
        me->view_.mouseDragged(p);
        return TRUE;
    }
    me->lastMotion_ = p;
    me->view_.mouseMoved(p);
    return TRUE;
}

int MainViewWidget::onLeave(GtkWidget*, GdkEvent* e, void* d) {
    const GdkEventCrossing* c = &e->crossing;
    // Grabs and ungrabs also produce leave events, though the pointer has not moved away; only
    // real crossings end the hover.
    if (c->mode != GDK_CROSSING_NORMAL) return FALSE;
    self(d)->view_.mouseExited();
    return FALSE;
}

int MainViewWidget::onScroll(GtkWidget* w, GdkEvent* e, void* d) {
    MainViewWidget* me = self(d);
    const GdkEventScroll* s = &e->scroll;
    const Point p = me->toView(w, s->x, s->y);
    double delta = 0;
    if (s->direction == GDK_SCROLL_SMOOTH) {
        // GDK counts downward scrolling as positive, the view upward: a delta_y of 1.5 becomes
        // -30.
        delta = -s->delta_y * kWheelStep;
    } else if (s->direction == GDK_SCROLL_UP) {
        delta = kWheelStep;
    } else if (s->direction == GDK_SCROLL_DOWN) {
        delta = -kWheelStep;
    }
    // Purely horizontal scrolling leaves delta at 0 and is consumed without reaching the view.
    if (delta != 0) me->view_.scrollWheel(p, delta);
    return TRUE;
}

int MainViewWidget::onKeyPress(GtkWidget*, GdkEventKey* e, void* d) { return self(d)->keyPress(e) ? TRUE : FALSE; }

int MainViewWidget::onKeyRelease(GtkWidget*, GdkEventKey* e, void* d) {
    // Releases go only to the input method, which may track both halves of a keystroke; the view
    // gets none.
    return gtk_im_context_filter_keypress(self(d)->im_, e);
}

bool MainViewWidget::keyPress(GdkEventKey* e) {
    const KeyEvent key = translateKey(e);
    const bool composing = view_.hasMarkedText();
    // Editing keys and shortcuts belong to the view, unless a composition is under way, which
    // the input method finishes or cancels with them.
    if (!composing && (key.key != Key::Character || key.command)) {
        // A key the view declines is not lost: it goes on to the input method below.
        if (view_.keyDown(key)) return true;
    }
    // Commits emitted during the filter call are collected by onCommit rather than inserted at
    // once, because only here can they be compared with the key that caused them.
    filtering_ = true;
    commits_.clear();
    const bool consumed = gtk_im_context_filter_keypress(im_, e);
    filtering_ = false;
    std::vector<std::string> commits;
    // Moved to a local list, so that nothing the view does while handling the text can alter the
    // list being walked.
    commits.swap(commits_);
    if (consumed) {
        // A key that commits just its own character was typed; anything else (a dead key's
        // accented letter, a composed or converted text) is text the input method inserts.
        const std::string own = keyvalText(e->keyval);
        for (const auto& text : commits) {
            // Pressing "a" commits "a" and stays a key press for the view. A dead acute followed
            // by "e" commits "é", which differs from "e" and goes to insertText.
            if (!own.empty() && text == own) {
                KeyEvent typed = key;
                typed.characters = text;
                view_.keyDown(typed);
            } else {
                view_.insertText(text);
            }
        }
        return true;
    }
    // During a composition the view was passed over above, so it gets the key now that the input
    // method has refused it.
    if (composing) return view_.keyDown(key);
    // Shortcuts and editing keys were already offered to the view before the filter call and are
    // not offered twice; returning false lets GTK go on with them.
    if (key.key == Key::Character && !key.command) return view_.keyDown(key);
    return false;
}

int MainViewWidget::onFocus(GtkWidget*, GdkEvent* e, void* d) {
    MainViewWidget* me = self(d);
    if (e->focus_change.in) {
        gtk_im_context_focus_in(me->im_);
    } else {
        gtk_im_context_focus_out(me->im_);
    }
    return FALSE;
}

void MainViewWidget::onRealize(GtkWidget* w, void* d) {
    // The context needs the GDK window whose keys it filters, and that exists only once the widget
    // is realized.
    gtk_im_context_set_client_window(self(d)->im_, gtk_widget_get_window(w));
}

void MainViewWidget::onCommit(GtkIMContext*, const char* text, void* d) {
    MainViewWidget* me = self(d);
    if (!text || !*text) return;
    if (me->filtering_) {
        me->commits_.emplace_back(text);
        return;
    }
    // A commit outside keyPress belongs to no key event being looked at, so it is inserted
    // directly.
    me->view_.insertText(text);
}

void MainViewWidget::onPreeditChanged(GtkIMContext* im, void* d) {
    MainViewWidget* me = self(d);
    gchar* text = nullptr;
    int cursor = 0;
    gtk_im_context_get_preedit_string(im, &text, nullptr, &cursor);
    const std::string s = text ? text : "";
    g_free(text);
    // An empty preedit string means the composition has ended, whether it was committed or
    // cancelled.
    if (s.empty()) {
        me->view_.unmarkText();
        return;
    }
    // The input method counts its cursor in characters.
    const char* at = g_utf8_offset_to_pointer(s.c_str(), std::max(0, cursor));
    // The view is given a byte offset: for "né" with the cursor at 2, the pointer lies 3 bytes in.
    me->view_.setMarkedText(s, static_cast<size_t>(at - s.c_str()));
}

void MainViewWidget::setNeedsDisplay() {
    gtk_widget_queue_draw(band_);
    gtk_widget_queue_draw(content_);
}

void MainViewWidget::setCursor(CursorKind kind) {
    const int i = static_cast<int>(kind);
    if (i == cursorShown_) return;
    GdkDisplay* display = gtk_widget_get_display(content_);
    if (!cursors_[i]) {
        // Indexed by the numeric value of CursorKind, so the order here must match that enum, and
        // cursors_ must have a slot for each name.
        static const char* const kNames[] = {"default", "pointer", "text"};
        cursors_[i] = gdk_cursor_new_from_name(display, kNames[i]);
    }
    for (GtkWidget* w : {band_, content_}) {
        // An area that is not realized yet has no GDK window and is skipped.
        if (GdkWindow* win = gtk_widget_get_window(w)) gdk_window_set_cursor(win, cursors_[i]);
    }
    cursorShown_ = i;
}

// Only arms the move. onMotion starts it past the threshold and a release cancels it; outside a
// press there is nothing to arm.
void MainViewWidget::beginWindowDrag() {
    if (!currentPress_) return;
    const GdkEventButton* b = &currentPress_->button;
    pendingDrag_ = PendingDrag{static_cast<int>(b->button), b->x_root, b->y_root, b->time};
}

void MainViewWidget::zoomWindow() {
    if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
    } else {
        gtk_window_maximize(window_);
    }
}

void MainViewWidget::minimizeWindow() { gtk_window_iconify(window_); }

// Goes through the window's delete-event, as the window manager's close does, so a handler there
// can still refuse.
void MainViewWidget::closeWindow() { gtk_window_close(window_); }

void MainViewWidget::showApplicationMenu(const Rect& anchor) {
    GtkApplication* app = gtk_window_get_application(window_);
    GMenuModel* model = app ? gtk_application_get_menubar(app) : nullptr;
    if (!model) return;
    // The popup call returns while the menu is still open, so each menu is kept until the next one
    // replaces it or the widget is destroyed.
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    menu_ = gtk_menu_new_from_model(model);
    g_object_ref_sink(menu_);
    // Attached to the band, the menu's "app." actions resolve through the window.
    gtk_menu_attach_to_widget(GTK_MENU(menu_), band_, nullptr);
    const GdkRectangle r{static_cast<int>(anchor.x), static_cast<int>(anchor.y), static_cast<int>(anchor.width),
                         static_cast<int>(anchor.height)};
    if (GdkWindow* win = gtk_widget_get_window(band_)) {
        // Puts the menu's top-right corner at the anchor's bottom-right corner. The anchor needs
        // no conversion, since band and view coordinates are the same.
        gtk_menu_popup_at_rect(GTK_MENU(menu_), win, &r, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST, nullptr);
    }
}

void MainViewWidget::makeFirstResponder() { gtk_widget_grab_focus(content_); }

// Abandons a half-finished composition, which would otherwise carry over into the field that now
// has the focus.
void MainViewWidget::inputFocusChanged() { gtk_im_context_reset(im_); }

void MainViewWidget::setClipboardSelectionForTesting(const char* selectionName) { clipboardSelection_ = selectionName; }

void MainViewWidget::readClipboardText(std::function<void(std::optional<std::string>)> done) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(content_, gdk_atom_intern(clipboardSelection_.c_str(), FALSE));
    // The request outlives this call; the answer checks that the widget is still there.
    auto request = std::make_unique<ClipboardRequest>(ClipboardRequest{alive_, std::move(done)});
    gtk_clipboard_request_text(
        clipboard,
        +[](GtkClipboard*, const gchar* text, gpointer data) noexcept {
            // Takes ownership back from GTK, so the request is freed on every path out of the
            // callback.
            std::unique_ptr<ClipboardRequest> req(static_cast<ClipboardRequest*>(data));
            if (req->alive.expired() || !req->done) return;
            try {
                // Null means that no text could be had and becomes nullopt, distinct from a
                // clipboard holding an empty string.
                if (text) {
                    req->done(std::string(text));
                } else {
                    req->done(std::nullopt);
                }
            } catch (...) {
                std::fprintf(stderr, "[UI] clipboard answer failed\n");
            }
        },
        request.release());
}

void MainViewWidget::writeClipboardText(const std::string& text) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(content_, gdk_atom_intern(clipboardSelection_.c_str(), FALSE));
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<int>(text.size()));
}

void MainViewWidget::openFolder(const std::string& path) {
    // Fails for a relative path, in which case nothing is opened.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    GError* error = nullptr;
    // A failed launch is dropped silently; only the error object has to be freed.
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error) && error) g_clear_error(&error);
    g_free(uri);
}

}  // namespace quorvin
