// An EGL context drawing into an X window's EGL surface, or surfaceless into an offscreen
// framebuffer; see gl_target.h.
#include <X11/Xlib.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstring>
#include <vector>

#include "platform/linux/gl_target.h"

namespace quorvin::platform::linux_backend {

namespace {

// Sets up a desktop OpenGL 3.3 core context through EGL, either on an X window or with no surface
// at all, and counts the EGL devices that are not software renderers. openEglTarget runs init once
// and hands the target out only if that succeeded. After init the context is current on no thread,
// so callers put their GL work and the swap between makeCurrent and releaseCurrent. An init that
// fails halfway leaves some handles set, and the destructor frees whatever was made by then.
class EglTarget final : public GlTarget {
public:
    // Unbinding comes first because EGL puts off destroying a context or surface for as long as it
    // is current.
    ~EglTarget() override {
        if (display_ == EGL_NO_DISPLAY) return;
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
        if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
        eglReleaseThread();
        // The display itself stays initialised: EGL displays are per process and per native
        // connection, and another surface of the same connection may still use it.
    }

    // The platform follows device while the surface follows window, so both must be set or both
    // null; GlVideoPresenter::open checks this before it gets here.
    bool init(void* window, void* device, std::string* error) {
        auto fail = [&](const char* why) {
            if (error) *error = why;
            return false;
        };
        window_ = window != nullptr;
        display_ = device ? eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, device, nullptr)
                          : eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY) return fail("no EGL display");
        EGLint major = 0, minor = 0;
        if (!eglInitialize(display_, &major, &minor)) {
            // Clearing the handle makes the destructor skip its EGL calls on a display that was
            // not initialised.
            display_ = EGL_NO_DISPLAY;
            return fail("eglInitialize failed");
        }
        if (!eglBindAPI(EGL_OPENGL_API)) return fail("no desktop OpenGL");
        // Without a window the surface type mask is 0, which every config matches, so configs that
        // cannot draw to windows qualify too.
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, window_ ? EGL_WINDOW_BIT : 0, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_BIT,   EGL_RED_SIZE,                 8,
                                        EGL_GREEN_SIZE,   8,                            EGL_BLUE_SIZE,
                                        8,                EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (!eglChooseConfig(display_, configAttribs, &config, 1, &count) || count < 1) return fail("no EGL config");
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                         3,
                                         EGL_CONTEXT_MINOR_VERSION,
                                         3,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttribs);
        if (context_ == EGL_NO_CONTEXT) return fail("no OpenGL 3.3 core context");
        if (window_) {
            // The X11 platform call takes a pointer to the Window id rather than the id itself,
            // hence the local variable.
            Window native = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
            surface_ = eglCreatePlatformWindowSurfaceEXT(display_, config, &native, nullptr);
            if (surface_ == EGL_NO_SURFACE) return fail("no window surface");
        }
        // glGetString and eglSwapInterval act on the current context, so it has to be bound before
        // them.
        if (!makeCurrent()) return fail("eglMakeCurrent failed");
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        renderer_ = renderer ? renderer : "";
        // Interval 0 keeps eglSwapBuffers from waiting for the vertical sync.
        if (window_) eglSwapInterval(display_, 0);
        // A context can be current on one thread at a time, so it is let go here for whichever
        // thread draws first.
        releaseCurrent();
        return true;
    }

    // Offscreen, surface_ stays EGL_NO_SURFACE: the context is bound without a default
    // framebuffer, and the caller must draw into one of its own.
    bool makeCurrent() override { return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE; }
    void releaseCurrent() override { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
    bool window() const override { return window_; }
    ViewSize windowSize() const override {
        if (!window_) return {};
        // If a query fails its zero stays, so the caller sees an empty size.
        EGLint w = 0, h = 0;
        eglQuerySurface(display_, surface_, EGL_WIDTH, &w);
        eglQuerySurface(display_, surface_, EGL_HEIGHT, &h);
        return {w, h};
    }
    void swap() override {
        if (window_) {
            eglSwapBuffers(display_, surface_);
        } else {
            glFlush();
        }
    }
    PresentPath path() const override { return window_ ? PresentPath::EglWindow : PresentPath::Offscreen; }
    std::string renderer() const override { return renderer_; }

private:
    bool window_ = false;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    EGLSurface surface_ = EGL_NO_SURFACE;
    std::string renderer_;
};

}  // namespace

std::unique_ptr<GlTarget> openEglTarget(void* window, void* device, std::string* error) {
    auto target = std::make_unique<EglTarget>();
    if (!target->init(window, device, error)) return nullptr;
    return target;
}

// No value means the driver could not be asked; 0 means it was asked and listed no hardware
// device.
std::optional<int> hardwareEglDeviceCount() {
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration") ||
        !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_query"))
        return std::nullopt;
    EGLint count = 0;
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count < 0) return std::nullopt;
    std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
    if (count > 0 && !eglQueryDevicesEXT(count, devices.data(), &count)) return std::nullopt;
    int hardware = 0;
    for (EGLint i = 0; i < count; ++i) {
        const char* extensions = eglQueryDeviceStringEXT(devices[static_cast<size_t>(i)], EGL_EXTENSIONS);
        // A device without an extension string counts as hardware. One GPU listed beside Mesa's
        // software device gives 1.
        if (!extensions || std::strstr(extensions, "EGL_MESA_device_software") == nullptr) ++hardware;
    }
    return hardware;
}

}  // namespace quorvin::platform::linux_backend
