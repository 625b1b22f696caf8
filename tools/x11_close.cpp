// Asks an X11 window to close the way a window manager does (WM_DELETE_WINDOW), and can report
// its geometry and title. Usage: quorvin-x11-close WINDOW_ID [--info]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID [--info]\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // Base 0 accepts decimal as well as hexadecimal with a 0x prefix, so 0x1a and 26 name the same
    // window.
    const Window w = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    if (argc > 2 && std::strcmp(argv[2], "--info") == 0) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, w, &a)) return 1;
        char* name = nullptr;
        // The name stays null for a window without a title, which is then printed as empty.
        XFetchName(d, w, &name);
        std::printf("width=%d height=%d title=%s\n", a.width, a.height, name ? name : "");
        if (name) XFree(name);
        XCloseDisplay(d);
        return 0;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs, matching the l array filled below.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. That client
    // decides whether to close, so status 0 only means the request was sent.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
