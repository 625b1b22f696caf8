// The desktop's windows for the input guard, from the X11 window tree and EWMH.
//
// With a window manager, _NET_CLIENT_LIST_STACKING gives the managed windows bottom to top;
// override-redirect windows (menus, tooltips, notifications) lie above all of them and come
// from the root's children. Without one, the root's children in stacking order are the list.
// A window's owner is its _NET_WM_PID (or a registered own id); dock, desktop, menu and other
// non-application types, and override-redirect windows, get a layer other than 0. Our blank-
// screen covers take no input and are left out. Owner pid and type are kept per window id, so
// a refresh costs two requests per window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr int32_t kOverlayLayer = 1;   // above application windows: docks, popups, notifications
constexpr int32_t kDesktopLayer = -1;  // below them: the desktop window

class X11WindowList final : public WindowList {
public:
    explicit X11WindowList(std::string displayName) : displayName_(std::move(displayName)), selfPid_(::getpid()) {}

    std::vector<SystemWindow> onScreenFrontToBack() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SystemWindow> out;
        Display* d = display();
        if (!d) return out;
        for (const Entry& e : enumerate(d)) {
            if (!e.viewable) continue;
            SystemWindow w;
            w.id = e.id;
            w.pid = e.pid;
            w.x = e.x;
            w.y = e.y;
            w.width = e.width;
            w.height = e.height;
            w.layer = e.layer;
            out.push_back(w);
        }
        return out;
    }

    std::vector<OwnWindow> ownWindows() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<OwnWindow> out;
        Display* d = display();
        if (!d) return out;
        const Window focus = focusedTopLevel(d);
        for (const Entry& e : enumerate(d)) {
            if (!isOwn(e)) continue;
            OwnWindow w;
            w.id = e.id;
            w.left = e.x;
            w.top = e.y;
            w.right = e.x + e.width;
            w.bottom = e.y + e.height;
            w.hasTitle = hasTitle(d, e.id);
            w.visible = e.viewable;
            w.minimized = isMinimized(d, e.id);
            w.key = focus != 0 && focus == e.id;
            out.push_back(w);
        }
        return out;
    }

    int32_t selfPid() const override { return selfPid_; }
    const char* sourceName() const override { return "X11"; }

private:
    struct Entry {
        Window id = 0;
        int32_t pid = 0;
        int32_t x = 0, y = 0, width = 0, height = 0;
        int32_t layer = 0;
        bool viewable = false;
    };
    struct Known {
        int32_t pid = 0;
        int32_t layer = 0;
    };

    bool isOwn(const Entry& e) const { return e.pid == selfPid_ || isRegisteredOwnWindowId(e.id); }

    Display* display() {
        if (conn_ && !conn_->broken()) return conn_->get();
        if (conn_) conn_.reset();
        std::string error;
        conn_ = XlibConnection::open(displayName_, &error);
        known_.clear();
        return conn_ ? conn_->get() : nullptr;
    }

    Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

    // A property of 32-bit items; empty when absent.
    std::vector<unsigned long> cardinals(Display* d, Window w, Atom property, Atom type) {
        std::vector<unsigned long> out;
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &items, &after, &data) ==
                Success &&
            data && format == 32) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            out.assign(values, values + items);
        }
        if (data) XFree(data);
        return out;
    }

    // Front to back, pass-through windows left out.
    std::vector<Entry> enumerate(Display* d) {
        const Window root = DefaultRootWindow(d);
        std::vector<Window> bottomToTop;
        std::vector<Window> overlays;  // override-redirect children of the root
        {
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(d, root, &r, &parent, &children, &count) && children) {
                bottomToTop.assign(children, children + count);
                XFree(children);
            }
        }
        const auto managed = cardinals(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        if (!managed.empty()) {
            // The root's children are frames then; keep only the override-redirect ones and put
            // them above the managed list.
            for (Window w : bottomToTop) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, w, &a) && a.override_redirect && a.map_state == IsViewable)
                    overlays.push_back(w);
            }
            bottomToTop.assign(managed.begin(), managed.end());
            bottomToTop.insert(bottomToTop.end(), overlays.begin(), overlays.end());
        }
        std::map<Window, Known> seen;
        std::vector<Entry> out;
        for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
            const Window w = *it;
            if (isPassThroughWindow(w)) continue;
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, w, &a)) continue;
            if (a.c_class == InputOnly) continue;
            Entry e;
            e.id = w;
            e.viewable = a.map_state == IsViewable;
            e.width = a.width;
            e.height = a.height;
            int rx = 0, ry = 0;
            Window child = 0;
            if (XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) {
                e.x = rx;
                e.y = ry;
            }
            Known k;
            if (auto known = known_.find(w); known != known_.end()) {
                k = known->second;
            } else {
                const auto pid = cardinals(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
                k.pid = pid.empty() ? 0 : static_cast<int32_t>(pid.front());
                k.layer = layerOf(d, w, a.override_redirect);
            }
            seen[w] = k;
            e.pid = k.pid;
            e.layer = k.layer;
            out.push_back(e);
        }
        known_ = std::move(seen);
        return out;
    }

    int32_t layerOf(Display* d, Window w, bool overrideRedirect) {
        if (overrideRedirect) return kOverlayLayer;
        const auto types = cardinals(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
        if (types.empty()) return 0;
        const Atom type = static_cast<Atom>(types.front());
        if (type == atom(d, "_NET_WM_WINDOW_TYPE_NORMAL") || type == atom(d, "_NET_WM_WINDOW_TYPE_DIALOG") ||
            type == atom(d, "_NET_WM_WINDOW_TYPE_UTILITY"))
            return 0;
        if (type == atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) return kDesktopLayer;
        return kOverlayLayer;
    }

    bool hasTitle(Display* d, Window w) {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool title = false;
        if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 1, False, AnyPropertyType, &actual, &format, &items,
                               &after, &data) == Success &&
            items > 0)
            title = true;
        if (data) XFree(data);
        if (title) return true;
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            title = name[0] != '\0';
            XFree(name);
        }
        return title;
    }

    bool isMinimized(Display* d, Window w) {
        const Atom hidden = atom(d, "_NET_WM_STATE_HIDDEN");
        for (unsigned long s : cardinals(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM)) {
            if (static_cast<Atom>(s) == hidden) return true;
        }
        const Atom wmState = atom(d, "WM_STATE");
        const auto state = cardinals(d, w, wmState, wmState);
        return !state.empty() && state.front() == IconicState;
    }

    // The top-level window that holds the keyboard focus: the window manager's active window,
    // or, without one, the root child the focus window lies in.
    Window focusedTopLevel(Display* d) {
        const Window root = DefaultRootWindow(d);
        const auto active = cardinals(d, root, atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        if (!active.empty() && active.front() != 0) return static_cast<Window>(active.front());
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot) return 0;
        for (int depth = 0; depth < 64 && focus != 0; ++depth) {
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, focus, &r, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root) return focus;
            focus = parent;
        }
        return 0;
    }

    const std::string displayName_;
    const int32_t selfPid_;
    std::mutex mutex_;  // the connection and the per-window cache
    std::unique_ptr<XlibConnection> conn_;
    std::map<Window, Known> known_;
};

}  // namespace

std::shared_ptr<WindowList> makeWindowList(const std::string& displayName) {
    return std::make_shared<X11WindowList>(displayName);
}

}  // namespace quorvin::platform::linux_backend
