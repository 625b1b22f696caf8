// Where a presentation surface's OpenGL 3.3 core context draws and how its pictures reach the
// screen: an EGL window surface, a surfaceless EGL context with an offscreen framebuffer, or a
// GLX window on a connection of its own. The drawing itself (gl_picture_surface.cpp) is the same
// on each.
//
// Not thread-safe: the surface that owns a target calls it under its own lock only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/present_path.h"
#include "platform/linux/x11_errors.h"
#include "platform/video_presenter.h"

namespace quorvin::platform::linux_backend {

class GlTarget {
public:
    virtual ~GlTarget() = default;
    virtual bool makeCurrent() = 0;
    virtual void releaseCurrent() = 0;
    // Whether the default framebuffer is a window's back buffer (else an offscreen framebuffer
    // is drawn into).
    virtual bool window() const = 0;
    // The window's current size in pixels; 0 x 0 offscreen. With the context current.
    virtual ViewSize windowSize() const = 0;
    // Hands the back buffer to the display (offscreen: flushes). With the context current.
    virtual void swap() = 0;
    virtual PresentPath path() const = 0;
    // GL_RENDERER of the context, read when it was made.
    virtual std::string renderer() const = 0;
};

// An EGL context on X display connection `device` drawing into X window `window`, or, both
// null, a surfaceless one. Null with `error` set when it cannot be made.
std::unique_ptr<GlTarget> openEglTarget(void* window, void* device, std::string* error);
// EGL devices that are not software renderers; empty when the driver cannot enumerate devices.
std::optional<int> hardwareEglDeviceCount();

// What GLX offers on the display that `device` is connected to. Each Xlib connection of a
// process brings a screen of the GL driver's own (a software renderer's: its worker threads and
// compiled state, which the driver never wholly gives back when the connection closes), so the
// GLX targets of one display share one connection, opened by the first and closed after the
// last has gone; GLX is asked on that connection as it opens, and a probe made while the
// answers are known opens none.
struct GlxProbe {
    std::string displayName;
    // The shared connection when this probe asked on it (empty: the answers were known).
    std::shared_ptr<XlibConnection> connection;
    bool coreProfile = false;  // GLX 1.3 or later with OpenGL 3.3 core contexts
    bool mitShm = false;       // the server offers MIT-SHM to this process's connections
};
// Null with `error` set when no connection opens.
std::unique_ptr<GlxProbe> probeGlx(Display* device, std::string* error);
// A GLX window on X window `window`, on the display's shared connection (held while the target
// lives). Null with `error` set when it cannot be made.
std::unique_ptr<GlTarget> openGlxTarget(GlxProbe& probe, unsigned long window, std::string* error);

// The picture drawing on `target`; null with `error` set when the shaders do not build.
std::unique_ptr<PresentationSurface> makeGlPictureSurface(std::unique_ptr<GlTarget> target, std::string* error);

}  // namespace quorvin::platform::linux_backend
