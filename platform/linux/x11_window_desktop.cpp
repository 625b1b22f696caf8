// The window manager's desktops through EWMH (window_desktop.h): the root window's
// _NET_CURRENT_DESKTOP and a toplevel's _NET_WM_DESKTOP, read on the toolkit's display connection
// and followed by an event filter on its PropertyNotify events, so the changes arrive on the main
// thread with the toolkit's other window events.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <optional>

#include "platform/linux/linux_platform.h"
#include "platform/window_desktop.h"

namespace quorvin::platform::linux_backend {
namespace {

// One 32-bit CARDINAL property, or none (missing, of another type, or the window is gone).
std::optional<uint32_t> readCardinal(Display* display, Window window, Atom property) {
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status =
        XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
    std::optional<uint32_t> out;
    if (status == Success && type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
        // Format-32 data arrives as longs.
        out = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul);
    }
    if (data != nullptr) XFree(data);
    return out;
}

class X11DesktopWatch final : public DesktopWatch {
public:
    X11DesktopWatch(Display* display, Window window, std::function<void(const DesktopPlacement&)> changed)
        : display_(display),
          window_(window),
          root_(DefaultRootWindow(display)),
          currentAtom_(XInternAtom(display, "_NET_CURRENT_DESKTOP", False)),
          windowAtom_(XInternAtom(display, "_NET_WM_DESKTOP", False)),
          changed_(std::move(changed)) {
        // The root's property changes reach this client only when it asks for them; the toolkit
        // already selects them on its own toplevels.
        if (GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display)) {
            GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(gdk));
            gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
        }
        placement_ = read();
        gdk_window_add_filter(nullptr, &X11DesktopWatch::filter, this);
    }
    ~X11DesktopWatch() override { gdk_window_remove_filter(nullptr, &X11DesktopWatch::filter, this); }

    DesktopPlacement placement() const override { return placement_; }

private:
    DesktopPlacement read() const {
        return {readCardinal(display_, root_, currentAtom_), readCardinal(display_, window_, windowAtom_)};
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11DesktopWatch*>(data);
        const XEvent* e = static_cast<const XEvent*>(native);
        if (e->type != PropertyNotify || e->xany.display != self->display_) return GDK_FILTER_CONTINUE;
        const XPropertyEvent& p = e->xproperty;
        const bool ours = (p.window == self->root_ && p.atom == self->currentAtom_) ||
                          (p.window == self->window_ && p.atom == self->windowAtom_);
        if (!ours) return GDK_FILTER_CONTINUE;
        const DesktopPlacement now = self->read();
        if (now == self->placement_) return GDK_FILTER_CONTINUE;
        self->placement_ = now;
        // Last: the listener may drop this watch.
        if (self->changed_) self->changed_(now);
        return GDK_FILTER_CONTINUE;
    }

    Display* const display_;
    const Window window_;
    const Window root_;
    const Atom currentAtom_;
    const Atom windowAtom_;
    const std::function<void(const DesktopPlacement&)> changed_;
    DesktopPlacement placement_;
};

class X11WindowDesktops final : public WindowDesktops {
public:
    std::unique_ptr<DesktopWatch> watch(void* device, uint64_t window,
                                        std::function<void(const DesktopPlacement&)> changed) override {
        auto* display = static_cast<Display*>(device);
        if (display == nullptr || window == 0) return nullptr;
        return std::make_unique<X11DesktopWatch>(display, static_cast<Window>(window), std::move(changed));
    }

    bool showOnEveryDesktop(void* device, uint64_t window) override {
        auto* display = static_cast<Display*>(device);
        if (display == nullptr || window == 0) return false;
        const Window w = static_cast<Window>(window);
        const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
        GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
        if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
        // A window not yet mapped carries its wish as a property; a mapped one asks the window
        // manager through the root window, which then sets the property itself.
        const unsigned long every = kEveryDesktop;
        XChangeProperty(display, w, desktop, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&every), 1);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = desktop;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(kEveryDesktop);
        e.xclient.data.l[1] = 1;  // source indication: an application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(display);
        const bool failed = gdk != nullptr && gdk_x11_display_error_trap_pop(gdk) != 0;
        return !failed;
    }

    const char* sourceName() const override { return "EWMH"; }
};

}  // namespace

std::shared_ptr<WindowDesktops> makeWindowDesktops() { return std::make_shared<X11WindowDesktops>(); }

}  // namespace quorvin::platform::linux_backend
