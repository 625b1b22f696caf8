// The probe window of the end-to-end tests; see x11_probe_window.h.
#include "app/x11_probe_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

namespace quorvin::test::app {

// Fills one X display with four coloured quadrants and records the mouse buttons and text that
// reach it, so a test can check both what is shown and what input arrives. The constructor creates
// the window over its own connection, then hands that connection to a background thread running
// the event loop. The loop paints and appends to the records under a mutex; the getters return
// copies under the same mutex. Destruction stops the thread before releasing X resources.
struct ProbeWindow::Impl {
    Display* display = nullptr;
    GC gc = nullptr;
    std::array<unsigned long, 4> pixels{};
    int width = 0, height = 0;
};

namespace {

// X colour channels are 16 bits wide, so each 8-bit value is multiplied by 257: 255 becomes 65535
// and 128 becomes 32896.
unsigned long allocate(Display* d, const Rgb& c) {
    XColor colour{};
    colour.red = static_cast<unsigned short>(c.r * 257);
    colour.green = static_cast<unsigned short>(c.g * 257);
    colour.blue = static_cast<unsigned short>(c.b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour);
    return colour.pixel;
}

}  // namespace

ProbeWindow::ProbeWindow(const std::string& displayName) : impl_(std::make_unique<Impl>()), displayName_(displayName) {
    Display* d = XOpenDisplay(displayName.c_str());
    // On failure ok_ is not set and no thread starts; the destructor copes with the null display.
    if (d == nullptr) return;
    impl_->display = d;
    const int screen = DefaultScreen(d);
    impl_->width = DisplayWidth(d, screen);
    impl_->height = DisplayHeight(d, screen);
    for (size_t i = 0; i < kColours.size(); ++i) impl_->pixels[i] = allocate(d, kColours[i]);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(d, screen);
    // An ordinary application window, as a user's program on the host would be (the host's
    // input guard lets remote clicks through only where such a window covers its own). No
    // window manager runs on the test's server: the window goes where it is put.
    attributes.event_mask = ExposureMask | ButtonPressMask | KeyPressMask;
    window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(impl_->width),
                            static_cast<unsigned>(impl_->height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &attributes);
    XStoreName(d, window_, "quorvin-e2e-probe");
    // Xlib reads format 32 property data as an array of longs, so the pid is widened before its
    // address is passed.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    impl_->gc = XCreateGC(d, window_, 0, nullptr);
    XMapRaised(d, window_);
    XSync(d, False);
    ok_ = true;
    // Started last: from here on the loop uses the connection without a lock.
    thread_ = std::thread([this] { loop(); });
}

ProbeWindow::~ProbeWindow() {
    running_ = false;
    // The loop may be inside an Xlib call, so it must finish before the display is closed.
    if (thread_.joinable()) thread_.join();
    if (impl_->display != nullptr) {
        if (impl_->gc != nullptr) XFreeGC(impl_->display, impl_->gc);
        if (window_ != 0) XDestroyWindow(impl_->display, window_);
        XCloseDisplay(impl_->display);
    }
}

void ProbeWindow::raiseAndFocus() {
    // A connection of its own: the event thread owns the window's connection.
    Display* d = XOpenDisplay(displayName_.c_str());
    if (d == nullptr) return;
    // Window ids are valid across the whole server, so this second connection can name the window.
    XRaiseWindow(d, window_);
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

std::vector<int> ProbeWindow::buttonsPressed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buttons_;
}

std::vector<std::pair<int, int>> ProbeWindow::pressPositions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pressPositions_;
}

std::string ProbeWindow::typed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return typed_;
}

void ProbeWindow::loop() {
    Display* d = impl_->display;
    const int fd = ConnectionNumber(d);
    while (running_.load()) {
        // Drained before polling, because events already in Xlib's queue would not make the socket
        // readable.
        while (XPending(d) > 0) {
            XEvent event{};
            XNextEvent(d, &event);
            // A count of 0 marks the last of a series of exposures, so one full repaint covers
            // them all.
            if (event.type == Expose && event.xexpose.count == 0) {
                const int w = impl_->width / 2, h = impl_->height / 2;
                for (int i = 0; i < 4; ++i) {
                    XSetForeground(d, impl_->gc, impl_->pixels[static_cast<size_t>(i)]);
                    // On a 1280x720 screen, i = 3 fills 640x360 at 640,360, the bottom right.
                    XFillRectangle(d, window_, impl_->gc, (i % 2) * w, (i / 2) * h, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h));
                }
                XFlush(d);
                ++exposed_;
            } else if (event.type == ButtonPress) {
                std::lock_guard<std::mutex> lock(mutex_);
                buttons_.push_back(static_cast<int>(event.xbutton.button));
                pressPositions_.emplace_back(event.xbutton.x_root, event.xbutton.y_root);
            } else if (event.type == KeyPress) {
                char text[16] = {};
                KeySym sym = 0;
                const int n = XLookupString(&event.xkey, text, sizeof(text), &sym, nullptr);
                std::lock_guard<std::mutex> lock(mutex_);
                // The text is not null-terminated, so n gives its length; keys such as Shift yield
                // 0.
                if (n > 0) typed_.append(text, static_cast<size_t>(n));
            }
        }
        // The 50 ms timeout lets the loop notice a cleared running_ even when no events come.
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 50);
    }
}

}  // namespace quorvin::test::app
