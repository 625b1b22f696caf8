// The desktop's windows for the input guard, from the X11 window tree and EWMH.
//
// With a window manager, _NET_CLIENT_LIST_STACKING gives the managed windows bottom to top;
// override-redirect windows (menus, tooltips, notifications) lie above all of them and come
// from the root's children. Without one, the root's children in stacking order are the list.
// A window's owner is its _NET_WM_PID (or a registered own id); dock, desktop, menu and other
// non-application types, and override-redirect windows, get a layer other than 0. Our blank-
// screen covers take no input and are left out. Owner pid and type are kept per window id, so
// a refresh costs two requests per window.
//
// The keyboard focus is the X server's own (XGetInputFocus), taken up to its top-level window:
// the window manager's _NET_ACTIVE_WINDOW is only its claim and may lag behind or run ahead of
// where keys go. A focus watch follows it on a thread and connection of its own: FocusIn and
// FocusOut on our top-level windows (which tell every move to or from one of them, also between
// a window's children), and changes of the root's _NET_ACTIVE_WINDOW and client list.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "HostGui";
constexpr int32_t kOverlayLayer = 1;   // above application windows: docks, popups, notifications
constexpr int32_t kDesktopLayer = -1;  // below them: the desktop window
// Events handled per wake-up of the focus watch before its stop flag is looked at again.
constexpr int kMaxFocusEventsPerWake = 256;

class X11WindowList final : public WindowList, public std::enable_shared_from_this<X11WindowList> {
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

    uint64_t focusedTopLevel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        Display* d = display();
        return d ? focusedTopLevel(d) : 0;
    }

    std::unique_ptr<FocusWatch> watchFocus(FocusChanged changed) override;

    // The ids of this process's top-level windows (the focus watch selects their focus events).
    std::vector<Window> ownWindowIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Window> out;
        Display* d = display();
        if (!d) return out;
        for (const Entry& e : enumerate(d)) {
            if (isOwn(e)) out.push_back(e.id);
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

    // The top-level window that holds the keyboard focus: the window the server sends keys to
    // (with the focus at PointerRoot, the one under the pointer), taken up to the managed client
    // window it lies in, or without a window manager to the root's child. 0 when the focus is on
    // no window or on the root.
    Window focusedTopLevel(Display* d) {
        const Window root = DefaultRootWindow(d);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == static_cast<Window>(PointerRoot)) {
            Window r = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            focus = XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) ? child : 0;
        }
        if (focus == None || focus == root) return 0;
        const auto clients = cardinals(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        const std::set<Window> managed(clients.begin(), clients.end());
        for (int depth = 0; depth < 64 && focus != 0; ++depth) {
            if (managed.count(focus)) return focus;
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, focus, &r, &parent, &children, &count)) return 0;
            if (children) XFree(children);
            if (parent == root) {
                // With the focus on a window manager's frame itself, the client inside it is the
                // window the lists name.
                return managed.empty() ? focus : clientInFrame(d, focus, managed);
            }
            focus = parent;
        }
        return 0;
    }

    // The managed client inside the frame `frame` (the frame itself when it holds none).
    Window clientInFrame(Display* d, Window frame, const std::set<Window>& managed) {
        std::vector<Window> pending{frame};
        for (int visited = 0; !pending.empty() && visited < 64; ++visited) {
            const Window w = pending.back();
            pending.pop_back();
            if (managed.count(w)) return w;
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &r, &parent, &children, &count)) continue;
            if (children) {
                pending.insert(pending.end(), children, children + count);
                XFree(children);
            }
        }
        return frame;
    }

    const std::string displayName_;
    const int32_t selfPid_;
    std::mutex mutex_;  // the connection and the per-window cache
    std::unique_ptr<XlibConnection> conn_;
    std::map<Window, Known> known_;
};

// The focus watch's thread: its own connection, polled together with an eventfd that the
// destructor writes. It asks the list (its own connection, under its lock) where the focus is.
class X11FocusWatch final : public FocusWatch {
public:
    static std::unique_ptr<FocusWatch> start(std::shared_ptr<X11WindowList> list, const std::string& displayName,
                                             WindowList::FocusChanged changed) {
        std::string error;
        auto conn = XlibConnection::open(displayName, &error);
        if (!conn) {
            Logger::log(LogLevel::Basic, kTag, "Keyboard focus not followed: %s", error.c_str());
            return nullptr;
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return nullptr;
        Display* d = conn->get();
        // Selected before the first reading, so no move after it goes unseen.
        XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask | SubstructureNotifyMask);
        XSync(d, False);
        std::unique_ptr<X11FocusWatch> watch(new X11FocusWatch(std::move(list), std::move(conn), wake));
        // The first reading goes out before this returns, so the caller's record is never one
        // from before the watch; the thread takes the connection over from here.
        watch->selectOwnWindows(d);
        const uint64_t first = watch->list_->focusedTopLevel();
        deliver(changed, first);
        try {
            watch->thread_ = std::thread(&X11FocusWatch::run, watch.get(), std::move(changed), first);
        } catch (const std::system_error&) {
            return nullptr;  // the destructor closes the eventfd
        }
        return watch;
    }

    ~X11FocusWatch() override {
        stop_.store(true);
        const uint64_t one = 1;
        ssize_t written = 0;
        do {
            written = ::write(wake_, &one, sizeof(one));
        } while (written < 0 && errno == EINTR);
        if (thread_.joinable()) thread_.join();
        ::close(wake_);
        // The display of a finished session or test may be gone by now.
        if (serverGone_.load() || conn_->broken()) conn_->abandon();
    }

private:
    X11FocusWatch(std::shared_ptr<X11WindowList> list, std::unique_ptr<XlibConnection> conn, int wake)
        : list_(std::move(list)), conn_(std::move(conn)), wake_(wake) {}

    // Our top-level windows come and go (dialogs, viewer windows): each new one is selected.
    void selectOwnWindows(Display* d) {
        for (Window w : list_->ownWindowIds()) {
            if (selected_.insert(w).second) XSelectInput(d, w, FocusChangeMask);
        }
        XFlush(d);
    }

    void run(WindowList::FocusChanged changed, uint64_t reported) {
        Display* d = conn_->get();
        const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
        const Atom clients = XInternAtom(d, "_NET_CLIENT_LIST", False);
        const Atom stacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
        const int xfd = ConnectionNumber(d);
        while (!stop_.load() && !conn_->broken()) {
            if (XPending(d) == 0) {
                pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
                const int rc = ::poll(fds, 2, -1);
                if (rc < 0 && errno != EINTR) break;
                if (fds[1].revents & POLLIN) break;
                if (fds[0].revents & (POLLERR | POLLHUP)) {
                    serverGone_.store(true);
                    break;
                }
            }
            bool reread = false, windowsChanged = false;
            for (int n = 0; n < kMaxFocusEventsPerWake && XPending(d) > 0; ++n) {
                XEvent e;
                XNextEvent(d, &e);
                switch (e.type) {
                    case FocusIn:
                    case FocusOut: reread = true; break;
                    case PropertyNotify:
                        if (e.xproperty.atom == active) reread = true;
                        if (e.xproperty.atom == clients || e.xproperty.atom == stacking) windowsChanged = true;
                        break;
                    case CreateNotify:
                    case MapNotify:
                    case ReparentNotify: windowsChanged = true; break;
                    case DestroyNotify: selected_.erase(e.xdestroywindow.window); break;
                    default: break;
                }
            }
            if (windowsChanged) selectOwnWindows(d);
            if (!reread && !windowsChanged) continue;
            const uint64_t now = list_->focusedTopLevel();
            if (now == reported) continue;
            reported = now;
            deliver(changed, now);
        }
    }

    // The callback belongs to the caller; nothing it throws may end this thread.
    static void deliver(const WindowList::FocusChanged& changed, uint64_t focused) {
        try {
            changed(focused);
        } catch (...) {
            quorvin::logSwallowed(kTag, "focus watch callback");
        }
    }

    const std::shared_ptr<X11WindowList> list_;
    const std::unique_ptr<XlibConnection> conn_;  // used only by the thread once it runs
    const int wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> serverGone_{false};
    std::set<Window> selected_;  // the thread's own
    std::thread thread_;
};

std::unique_ptr<FocusWatch> X11WindowList::watchFocus(FocusChanged changed) {
    if (!changed) return nullptr;
    return X11FocusWatch::start(shared_from_this(), displayName_, std::move(changed));
}

}  // namespace

std::shared_ptr<WindowList> makeWindowList(const std::string& displayName) {
    return std::make_shared<X11WindowList>(displayName);
}

}  // namespace quorvin::platform::linux_backend
