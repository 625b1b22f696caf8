// The viewer's video view and its input capture; see video_view.h.
#include "ui/video_view.h"

#include <gtk/gtk.h>

#include <cmath>

#include "base/swallowed_exception.h"
#include "input/key_table.h"
#include "input/viewer_input_writers.h"
#include "viewer/viewer_controller.h"

// Last, for the native window of the drawing area: Xlib's macros (None, Bool, ...) must not
// reach the headers above.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace quorvin {

static_assert(input::gdk_state::kShift == GDK_SHIFT_MASK && input::gdk_state::kLock == GDK_LOCK_MASK &&
              input::gdk_state::kControl == GDK_CONTROL_MASK && input::gdk_state::kMod1 == GDK_MOD1_MASK &&
              input::gdk_state::kMod4 == GDK_MOD4_MASK && input::gdk_state::kMod5 == GDK_MOD5_MASK &&
              input::gdk_state::kSuper == GDK_SUPER_MASK);

namespace {

using input::ModifierKey;

// The X keycode of a web code name's physical key; 0 when the host's table has none.
uint32_t keycodeOf(std::string_view code) {
    auto evdev = input::evdevCodeForWebCode(code);
    return evdev ? *evdev + 8 : 0;
}

// A key's text travels only when it starts with a printable character (no control character,
// no DEL): Return, Tab, Escape and Control combinations produce none.
bool printable(const std::string& characters) {
    if (characters.empty()) return false;
    const auto first = static_cast<unsigned char>(characters[0]);
    return first >= 0x20 && first != 0x7F;
}

}  // namespace

void deliverInputCall(ViewerController& engine, const ViewerInputCall& c) {
    using Kind = ViewerInputCall::Kind;
    switch (c.kind) {
        case Kind::MouseMove:
            engine.input().sendMouseMove(c.x, c.y, c.screenWidth, c.screenHeight, c.displayIndex);
            break;
        case Kind::MouseDown:
            engine.input().sendMouseDown(c.button, c.x, c.y, c.displayIndex);
            break;
        case Kind::MouseUp:
            engine.input().sendMouseUp(c.button, c.x, c.y, c.displayIndex);
            break;
        case Kind::Wheel:
            engine.input().sendMouseWheel(c.deltaX, c.deltaY, c.x, c.y, c.displayIndex);
            break;
        case Kind::KeyDown:
            engine.input().sendKeyDown(c.keyCode, c.code, c.key, c.shift, c.ctrl, c.alt, c.meta, c.displayIndex);
            break;
        case Kind::KeyUp:
            engine.input().sendKeyUp(c.keyCode, c.code, c.key, c.shift, c.ctrl, c.alt, c.meta, c.displayIndex);
            break;
    }
}

// ---- VideoViewInput ------------------------------------------------------------------------

void VideoViewInput::setRemoteSize(int width, int height) {
    const uint64_t packed = (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) | static_cast<uint32_t>(height);
    remoteSize_.store(packed, std::memory_order_release);
}

std::pair<int, int> VideoViewInput::remoteSize() const {
    const uint64_t packed = remoteSize_.load(std::memory_order_acquire);
    return {static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)), static_cast<int32_t>(static_cast<uint32_t>(packed))};
}

void VideoViewInput::setSubDisplay(bool isSub, int displayIndex) {
    isSub_ = isSub;
    subIndex_ = displayIndex;
}

std::optional<ViewerInputCall> VideoViewInput::pointer(ViewerInputCall::Kind kind, double x, double y,
                                                       double viewWidth, double viewHeight) const {
    const auto [rw, rh] = remoteSize();
    const auto point = input::normalizedPoint(x, y, viewWidth, viewHeight, rw, rh);
    if (!point) return std::nullopt;
    ViewerInputCall call;
    call.kind = kind;
    call.x = point->x;
    call.y = point->y;
    call.screenWidth = rw;
    call.screenHeight = rh;
    call.displayIndex = activeDisplayIndex();
    return call;
}

std::optional<ViewerInputCall> VideoViewInput::motion(double x, double y, double viewWidth, double viewHeight) const {
    return pointer(ViewerInputCall::Kind::MouseMove, x, y, viewWidth, viewHeight);
}

std::optional<ViewerInputCall> VideoViewInput::button(bool press, unsigned gdkButton, double x, double y,
                                                      double viewWidth, double viewHeight) const {
    int wire = 0;
    if (gdkButton == 1) {
        wire = 0;
    } else if (gdkButton == 3) {
        wire = 2;
    } else {
        return std::nullopt;  // the middle and further buttons are not captured
    }
    auto call = pointer(press ? ViewerInputCall::Kind::MouseDown : ViewerInputCall::Kind::MouseUp, x, y, viewWidth,
                        viewHeight);
    if (call) call->button = wire;
    return call;
}

std::optional<ViewerInputCall> VideoViewInput::scroll(double scrollingDeltaX, double scrollingDeltaY, double x,
                                                      double y, double viewWidth, double viewHeight) const {
    auto call = pointer(ViewerInputCall::Kind::Wheel, x, y, viewWidth, viewHeight);
    if (!call) return std::nullopt;
    call->deltaX = -scrollingDeltaX;
    call->deltaY = -scrollingDeltaY;
    if (!std::isfinite(call->deltaX) || !std::isfinite(call->deltaY)) return std::nullopt;
    return call;
}

void VideoViewInput::forgetHeldKeys() { heldKeys_.clear(); }

std::optional<ViewerInputCall> VideoViewInput::key(const LocalKeyEvent& event) {
    const std::string code(input::webCodeForX11Keycode(event.keycode));
    const ModifierKey which = input::modifierKeyForWebCode(code);
    if (which != ModifierKey::None) return modifierChange(event, which, code);

    bool repeat = false;
    if (event.press) {
        repeat = !heldKeys_.insert(event.keycode).second;
    } else {
        heldKeys_.erase(event.keycode);
    }
    // A held lock key does not toggle again and again; a held letter does repeat.
    if (repeat && (code == "NumLock" || code == "ScrollLock")) return std::nullopt;

    const input::LocalModifiers m = input::modifiersFromGdkState(event.state);
    const bool optionText = m.option && !m.command && !m.control && !event.characters.empty() &&
                            !event.charactersIgnoringModifiers.empty() &&
                            event.characters != event.charactersIgnoringModifiers;
    // A release carries its text whatever the mode; a press in the combination mode only for
    // keys the host cannot name, or for a character Option composed.
    const bool fill = !event.press || keyboardMode_ == kKeyboardModeTranslate || code.empty() ||
                      code == "Unidentified" || optionText;

    ViewerInputCall call;
    call.kind = event.press ? ViewerInputCall::Kind::KeyDown : ViewerInputCall::Kind::KeyUp;
    call.keyCode = input::legacyKeyCodeForWebCode(code);
    call.code = code;
    if (fill && printable(event.characters)) call.key = event.characters;
    call.shift = m.shift;
    call.ctrl = m.command || m.control;
    // When Option composed the character that travels as the key, the host must type it rather
    // than press an Option combination.
    call.alt = optionText ? (m.option && call.key.empty()) : m.option;
    call.meta = false;
    call.displayIndex = activeDisplayIndex();
    return call;
}

std::optional<ViewerInputCall> VideoViewInput::modifierChange(const LocalKeyEvent& event, ModifierKey which,
                                                              const std::string& code) {
    bool down = event.press;
    if (which == ModifierKey::CapsLock) {
        // One event per toggle: the press that turns the lock on is a key-down, the press that
        // turns it off a key-up; releases say nothing.
        if (!event.press) return std::nullopt;
        down = (event.state & input::gdk_state::kLock) == 0;
    } else if (event.press) {
        if (!heldKeys_.insert(event.keycode).second) return std::nullopt;  // an auto-repeated modifier
    } else {
        heldKeys_.erase(event.keycode);
    }

    // The state after this change: GDK reports the one before it.
    input::LocalModifiers m = input::modifiersFromGdkState(event.state);
    auto held = [this](std::string_view name) { return heldKeys_.count(keycodeOf(name)) != 0; };
    switch (which) {
        case ModifierKey::ShiftLeft:
        case ModifierKey::ShiftRight:
            m.shift = down || held(which == ModifierKey::ShiftLeft ? "ShiftRight" : "ShiftLeft");
            break;
        case ModifierKey::ControlLeft:
        case ModifierKey::ControlRight:
            m.control = down || held(which == ModifierKey::ControlLeft ? "ControlRight" : "ControlLeft");
            break;
        case ModifierKey::OptionLeft:
        case ModifierKey::OptionRight:
            m.option = down || held(which == ModifierKey::OptionLeft ? "AltRight" : "AltLeft");
            break;
        case ModifierKey::CommandLeft:
        case ModifierKey::CommandRight:
            m.command = down || held(which == ModifierKey::CommandLeft ? "MetaRight" : "MetaLeft");
            break;
        case ModifierKey::CapsLock:
        case ModifierKey::None:
            break;
    }

    ViewerInputCall call;
    call.kind = down ? ViewerInputCall::Kind::KeyDown : ViewerInputCall::Kind::KeyUp;
    call.keyCode = input::legacyKeyCodeForWebCode(code);
    call.code = code;
    if (which == ModifierKey::CommandLeft || which == ModifierKey::CommandRight) {
        // The Command position travels as Control; its legacy code stays that of Meta.
        call.code = which == ModifierKey::CommandLeft ? "ControlLeft" : "ControlRight";
        call.ctrl = down;
    } else {
        call.ctrl = m.command || m.control;
    }
    call.shift = m.shift;
    call.alt = m.option;
    call.meta = false;
    call.displayIndex = activeDisplayIndex();
    return call;
}

// ---- VideoView -----------------------------------------------------------------------------

namespace {

std::string utf8Of(gunichar c) {
    if (c == 0) return {};
    char buffer[8] = {};
    const int n = g_unichar_to_utf8(c, buffer);
    return std::string(buffer, static_cast<size_t>(n));
}

LocalKeyEvent readKey(const GdkEventKey* e) {
    LocalKeyEvent k;
    k.press = e->type == GDK_KEY_PRESS;
    k.keycode = e->hardware_keycode;
    k.state = e->state;
    gunichar c = gdk_keyval_to_unicode(e->keyval);
    // With Control down a letter types its control character, as terminals have it, so that
    // Control combinations carry no text.
    if (c != 0 && (e->state & GDK_CONTROL_MASK) != 0 && c >= 0x40 && c < 0x80) c &= 0x1F;
    k.characters = utf8Of(c);
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
    guint plain = 0;
    if (gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode,
                                            static_cast<GdkModifierType>(e->state & (GDK_SHIFT_MASK | GDK_LOCK_MASK)),
                                            e->group, &plain, nullptr, nullptr, nullptr)) {
        k.charactersIgnoringModifiers = utf8Of(gdk_keyval_to_unicode(plain));
    }
    return k;
}

}  // namespace

VideoView::VideoView() {
    area_ = gtk_drawing_area_new();
    g_object_ref_sink(area_);
    gtk_widget_set_hexpand(area_, TRUE);
    gtk_widget_set_vexpand(area_, TRUE);
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_set_app_paintable(area_, TRUE);
    // The renderer draws into the area's window from its own thread; GTK must not paint a
    // buffered background over the picture on every expose.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(area_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                     GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(onButton), this);
    g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(onKey), this);
    g_signal_connect(area_, "key-release-event", G_CALLBACK(onKey), this);
    g_signal_connect(area_, "focus-out-event", G_CALLBACK(onFocusOut), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(onAllocate), this);
}

VideoView::~VideoView() {
    g_signal_handlers_disconnect_by_data(area_, this);
    g_object_unref(area_);
}

ViewerController* VideoView::activeController() const {
    if (input_.isSubViewer() && mainController_ != nullptr) return mainController_;
    return controller_;
}

bool VideoView::realizeNative() {
    gtk_widget_realize(area_);
    GdkWindow* window = gtk_widget_get_window(area_);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return false;
    return gdk_window_ensure_native(window) == TRUE;
}

unsigned long VideoView::nativeWindow() const {
    GdkWindow* window = gtk_widget_get_window(area_);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window) || !gdk_window_has_native(window)) return 0;
    return gdk_x11_window_get_xid(window);
}

void* VideoView::nativeDisplay() const {
    GdkDisplay* display = gtk_widget_get_display(area_);
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
}

double VideoView::viewWidth() const { return gtk_widget_get_allocated_width(area_); }
double VideoView::viewHeight() const { return gtk_widget_get_allocated_height(area_); }

void VideoView::deliver(const std::optional<ViewerInputCall>& call) {
    ViewerController* engine = activeController();
    if (!call || engine == nullptr) return;
    // Called from the toolkit's event handlers.
    try {
        deliverInputCall(*engine, *call);
    } catch (...) {
        logSwallowed("Viewer", "VideoView input");
    }
}

int VideoView::onDraw(GtkWidget*, void* cr, void* self) {
    auto* view = static_cast<VideoView*>(self);
    if (!view->picturePresented_) {
        cairo_set_source_rgb(static_cast<cairo_t*>(cr), 0, 0, 0);
        cairo_paint(static_cast<cairo_t*>(cr));
        return TRUE;
    }
    // Streaming, the next picture would cover the damage; after the session's end, or while
    // the host is silent or paused, no next picture comes.
    try {
        if (view->onExposed) view->onExposed();
    } catch (...) {
        logSwallowed("Viewer", "VideoView draw");
    }
    return TRUE;
}

// Every handler first asks for an engine with its connection up; without one the event is
// dropped before any state of the capture changes.
bool VideoView::engineReady() const {
    ViewerController* engine = activeController();
    return engine != nullptr && engine->inputChannelOpen();
}

int VideoView::onMotion(GtkWidget*, GdkEvent* e, void* self) {
    auto* view = static_cast<VideoView*>(self);
    if (!view->engineReady()) return TRUE;
    view->deliver(view->input_.motion(e->motion.x, e->motion.y, view->viewWidth(), view->viewHeight()));
    return TRUE;
}

int VideoView::onButton(GtkWidget* w, GdkEvent* e, void* self) {
    auto* view = static_cast<VideoView*>(self);
    // GTK adds a double- and triple-press event after the plain presses; those add nothing.
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return TRUE;
    if (e->type == GDK_BUTTON_PRESS && !gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
    if (!view->engineReady()) return TRUE;
    view->deliver(view->input_.button(e->type == GDK_BUTTON_PRESS, e->button.button, e->button.x, e->button.y,
                                      view->viewWidth(), view->viewHeight()));
    return TRUE;
}

int VideoView::onScroll(GtkWidget*, GdkEvent* e, void* self) {
    auto* view = static_cast<VideoView*>(self);
    if (!view->engineReady()) return TRUE;
    // GDK counts notches positive down and right; the scrolling deltas are positive up and left.
    double dx = 0, dy = 0;
    switch (e->scroll.direction) {
        case GDK_SCROLL_UP: dy = -1; break;
        case GDK_SCROLL_DOWN: dy = 1; break;
        case GDK_SCROLL_LEFT: dx = -1; break;
        case GDK_SCROLL_RIGHT: dx = 1; break;
        case GDK_SCROLL_SMOOTH:
            dx = e->scroll.delta_x;
            dy = e->scroll.delta_y;
            break;
    }
    if (dx == 0 && dy == 0) return TRUE;
    view->deliver(view->input_.scroll(-dx * VideoViewInput::kWheelNotchPoints, -dy * VideoViewInput::kWheelNotchPoints,
                                      e->scroll.x, e->scroll.y, view->viewWidth(), view->viewHeight()));
    return TRUE;
}

int VideoView::onKey(GtkWidget*, GdkEventKey* e, void* self) {
    auto* view = static_cast<VideoView*>(self);
    if (!view->engineReady()) return TRUE;
    view->deliver(view->input_.key(readKey(e)));
    return TRUE;  // consumed whole: no text input, no focus moves on Tab
}

int VideoView::onFocusOut(GtkWidget*, GdkEvent*, void* self) {
    static_cast<VideoView*>(self)->input_.forgetHeldKeys();
    return FALSE;
}

void VideoView::onAllocate(GtkWidget* w, void* allocation, void* self) {
    auto* view = static_cast<VideoView*>(self);
    const auto* a = static_cast<const GdkRectangle*>(allocation);
    const int scale = gtk_widget_get_scale_factor(w);
    // The cursor images are built again at the new size from what the host sent: whatever
    // fails there must not unwind through the toolkit.
    try {
        if (view->onSizeChanged) view->onSizeChanged(a->width * scale, a->height * scale, scale);
    } catch (...) {
        logSwallowed("Viewer", "VideoView size-allocate");
    }
}

}  // namespace quorvin
