// A plain X window for the EGL presenter tests, on a connection kept for the whole test program.
//
// EGL keeps one display per native connection initialised for the life of the process (the
// presenter never terminates it: other surfaces of the connection may still use it). A test
// that closed its connection would leave that display pointing at freed memory, and a later
// connection that happens to land at the same address would inherit it and crash in the
// driver. So the connection is opened once per display name and never closed.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <string>

namespace quorvin::test {

inline Display* eglTestConnection(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, Display*> connections;
    std::lock_guard<std::mutex> lock(mutex);
    Display*& dpy = connections[name];
    if (dpy == nullptr) dpy = XOpenDisplay(name.c_str());
    return dpy;
}

// An override-redirect window at (x, y), mapped and ready to draw into.
inline Window mappedTestWindow(Display* dpy, int x, int y, int width, int height) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    attrs.event_mask = StructureNotifyMask;
    const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                     &attrs);
    XMapRaised(dpy, win);
    XEvent ev;
    do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    return win;
}

}  // namespace quorvin::test
