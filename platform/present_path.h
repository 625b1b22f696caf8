// Which way a presentation surface puts its pictures on the screen, decided from what the OpenGL
// driver and the X server report, and when the sharpening shader may read luma unfiltered.
//
// A GPU draws into an EGL window surface and swaps for next to nothing. Mesa's software renderer
// behind an EGL X11 window surface swaps by writing the whole picture through the X socket
// (tens of ms for 1080p); behind GLX its swap puts the picture through MIT-SHM instead, so on a
// software renderer a window is drawn through GLX whenever the server offers both.
#pragma once

#include <optional>
#include <string>

namespace quorvin::platform {

enum class PresentPath {
    Offscreen,  // no window: an offscreen framebuffer (tests, benchmarks, the warm-up)
    EglWindow,  // an EGL window surface on the view's window
    GlxWindow,  // a GLX window on the view's window, on a connection of the surface's own
};

// What the driver and the X server said about the view's display.
struct DriverReport {
    bool window = false;     // a window was asked for (else offscreen)
    std::string glRenderer;  // GL_RENDERER of an EGL context on the view's display
    // EGL devices that are not software renderers; empty when the driver cannot enumerate them.
    std::optional<int> hardwareEglDevices;
    bool glxCoreProfile = false;  // GLX 1.3 or later with OpenGL 3.3 core contexts on that display
    bool mitShm = false;          // the X server offers MIT-SHM to this client
};

struct PresentPathChoice {
    PresentPath path = PresentPath::Offscreen;
    bool software = false;  // the pictures are drawn by a software renderer
    const char* reason = "";
};

// llvmpipe, softpipe or Mesa's classic software rasterizer.
bool softwareRenderer(const std::string& glRenderer);
PresentPathChoice choosePresentPath(const DriverReport& report);
// "offscreen", "egl-window", "glx-window".
const char* presentPathName(PresentPath path);

// True when a picture of pictureW x pictureH fills a viewport of exactly its own size: every
// fragment then sits on a texel centre, where a linear tap returns that texel, so nearest
// filtering gives the same picture for less work.
bool shownOneToOne(int pictureW, int pictureH, int viewportW, int viewportH);

}  // namespace quorvin::platform
