// A moving test pattern for a host's display: a window filling the screen with eight colour bars
// and a block that sweeps across them, redrawn at a steady rate, so a viewer of that display
// always has something changing to stream and something known to look at.
// Usage: quorvin-test-pattern [--fps N]   (DISPLAY chooses the screen; SIGTERM or SIGINT ends it)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// White, yellow, cyan, green, magenta, red, blue, black: the classic bars, full intensity.
constexpr unsigned long kBars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
constexpr int kBarCount = sizeof(kBars) / sizeof(kBars[0]);

void sleepFor(long ns) {
    timespec t{ns / 1'000'000'000L, ns % 1'000'000'000L};
    while (nanosleep(&t, &t) != 0 && !stopRequested) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int fps = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
            fps = std::clamp(std::atoi(argv[++i]), 1, 240);
        } else {
            std::fprintf(stderr, "usage: %s [--fps N]\n", argv[0]);
            return 2;
        }
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "test-pattern: cannot open display %s\n", XDisplayName(nullptr));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen);
    const int height = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d, screen);
    const Window w = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                   CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
    XStoreName(d, w, "Quorvin Test Pattern");
    XSizeHints hints{};
    hints.flags = PPosition | PSize;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d, w, &hints);
    XMapWindow(d, w);
    // Below every other window, so the program's own windows stay in front of it.
    XLowerWindow(d, w);

    // Drawn into a back buffer and copied whole, so a capture never sees half a picture.
    const Pixmap back = XCreatePixmap(d, w, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(DefaultDepth(d, screen)));
    const GC gc = XCreateGC(d, back, 0, nullptr);
    std::printf("test-pattern: window 0x%lx %dx%d at %d fps\n", w, width, height, fps);
    std::fflush(stdout);

    const int block = std::max(16, height / 6);
    const int barWidth = (width + kBarCount - 1) / kBarCount;
    const long frameNs = 1'000'000'000L / fps;
    unsigned long frame = 0;
    while (!stopRequested) {
        for (int b = 0; b < kBarCount; ++b) {
            XSetForeground(d, gc, kBars[b]);
            XFillRectangle(d, back, gc, b * barWidth, 0, static_cast<unsigned>(barWidth), static_cast<unsigned>(height));
        }
        // The block sweeps left to right, one screen width in four seconds, on the middle band;
        // it alternates grey levels so it stands out on every bar.
        const long travel = std::max(1, width - block);
        const long step = std::max(1L, static_cast<long>(width) / (4L * fps));
        const long pos = static_cast<long>((frame * static_cast<unsigned long>(step)) % static_cast<unsigned long>(2 * travel));
        const int x = static_cast<int>(pos < travel ? pos : 2 * travel - pos);
        XSetForeground(d, gc, (frame / static_cast<unsigned long>(fps)) % 2 ? 0x202020 : 0xE0E0E0);
        XFillRectangle(d, back, gc, x, (height - block) / 2, static_cast<unsigned>(block), static_cast<unsigned>(block));
        XCopyArea(d, back, w, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
        XFlush(d);
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        ++frame;
        sleepFor(frameNs);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, back);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return 0;
}
