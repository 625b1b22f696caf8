// A GLX window on a view's X window, on an Xlib connection of the target's own: what a software
// renderer draws through, since Mesa's GLX swap puts the picture through MIT-SHM where its EGL
// X11 swap writes it through the socket; see gl_target.h.
//
// The connection is our own rather than the toolkit's: the toolkit treats an X error on its
// connection (a window gone before its surface) as fatal, ours only counts it (x11_errors.h).
// It is one per display, shared by the targets' render threads (Xlib locks it per request):
// a connection per target made the driver build, and leave behind, a screen per window.
#include <epoxy/gl.h>
#include <epoxy/glx.h>
// After GLX's, which bring Xlib in.
#include <X11/extensions/XShm.h>

#include <map>
#include <mutex>

#include "platform/linux/gl_target.h"
#include "platform/linux/x11_errors.h"

namespace quorvin::platform::linux_backend {

namespace {

class GlxTarget final : public GlTarget {
public:
    explicit GlxTarget(std::shared_ptr<XlibConnection> connection) : connection_(std::move(connection)) {}

    ~GlxTarget() override {
        Display* d = connection_->get();
        glXMakeContextCurrent(d, 0, 0, nullptr);
        if (glxWindow_) glXDestroyWindow(d, glxWindow_);
        if (context_) glXDestroyContext(d, context_);
        XSync(d, False);
    }

    bool init(Window window, std::string* error) {
        auto fail = [&](const char* why) {
            if (error) *error = why;
            return false;
        };
        Display* d = connection_->get();
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, window, &attrs)) return fail("the window is gone");
        GLXFBConfig config = configFor(d, XScreenNumberOfScreen(attrs.screen), XVisualIDFromVisual(attrs.visual));
        if (!config) return fail("no GLX framebuffer configuration for the window's visual");
        const int contextAttribs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                      3,
                                      GLX_CONTEXT_MINOR_VERSION_ARB,
                                      3,
                                      GLX_CONTEXT_PROFILE_MASK_ARB,
                                      GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                      0};
        context_ = glXCreateContextAttribsARB(d, config, nullptr, True, contextAttribs);
        XSync(d, False);
        if (!context_) return fail("no OpenGL 3.3 core context through GLX");
        glxWindow_ = glXCreateWindow(d, config, window, nullptr);
        XSync(d, False);
        if (!glxWindow_) return fail("no GLX window");
        if (!makeCurrent()) return fail("glXMakeContextCurrent failed");
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        renderer_ = renderer ? renderer : "";
        // Software swaps have no vertical blank to wait for; a driver that has one must not
        // hold the render thread on it.
        if (epoxy_has_glx_extension(d, DefaultScreen(d), "GLX_EXT_swap_control"))
            glXSwapIntervalEXT(d, glxWindow_, 0);
        else if (epoxy_has_glx_extension(d, DefaultScreen(d), "GLX_MESA_swap_control"))
            glXSwapIntervalMESA(0);
        releaseCurrent();
        return true;
    }

    bool makeCurrent() override {
        return glXMakeContextCurrent(connection_->get(), glxWindow_, glxWindow_, context_) == True;
    }
    void releaseCurrent() override { glXMakeContextCurrent(connection_->get(), 0, 0, nullptr); }
    bool window() const override { return true; }
    ViewSize windowSize() const override {
        unsigned int w = 0, h = 0;
        glXQueryDrawable(connection_->get(), glxWindow_, GLX_WIDTH, &w);
        glXQueryDrawable(connection_->get(), glxWindow_, GLX_HEIGHT, &h);
        return {static_cast<int>(w), static_cast<int>(h)};
    }
    void swap() override { glXSwapBuffers(connection_->get(), glxWindow_); }
    PresentPath path() const override { return PresentPath::GlxWindow; }
    std::string renderer() const override { return renderer_; }

private:
    // The double-buffered RGB configuration whose visual is the window's own: GLX draws only
    // into windows of its configuration's visual.
    static GLXFBConfig configFor(Display* d, int screen, VisualID visual) {
        const int attribs[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                               GLX_RED_SIZE,      8,              GLX_GREEN_SIZE,  8,
                               GLX_BLUE_SIZE,     8,              GLX_DOUBLEBUFFER, True,
                               0};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(d, screen, attribs, &count);
        GLXFBConfig chosen = nullptr;
        for (int i = 0; configs && i < count && !chosen; ++i) {
            int id = 0;
            if (glXGetFBConfigAttrib(d, configs[i], GLX_VISUAL_ID, &id) == Success &&
                static_cast<VisualID>(id) == visual)
                chosen = configs[i];
        }
        if (configs) XFree(configs);
        return chosen;
    }

    const std::shared_ptr<XlibConnection> connection_;
    GLXContext context_ = nullptr;
    GLXWindow glxWindow_ = 0;
    std::string renderer_;
};

// Per X display: its shared connection while a probe or target holds it, and GLX's answers,
// asked on each new connection (the same server gives the same answers to every connection of
// this process, so a probe takes the last ones without a connection of its own).
struct DisplayEntry {
    std::weak_ptr<XlibConnection> connection;
    bool asked = false;
    bool coreProfile = false;
    bool mitShm = false;
};

// Never destroyed: a render thread may open or drop a target while the process exits.
std::mutex& tableMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
DisplayEntry& entryLocked(const std::string& displayName) {
    static auto* entries = new std::map<std::string, DisplayEntry>();
    return (*entries)[displayName];
}

// The display's shared connection: the live one, or a fresh one when none is held or the held
// one broke (its targets keep it until they go). Under tableMutex().
std::shared_ptr<XlibConnection> connectionLocked(DisplayEntry& entry, const std::string& displayName,
                                                 std::string* error) {
    if (auto held = entry.connection.lock(); held && !held->broken()) return held;
    // Several render threads use the connection at once.
    XInitThreads();
    std::shared_ptr<XlibConnection> fresh = XlibConnection::open(displayName, error);
    if (!fresh) return nullptr;
    // GLX and MIT-SHM are asked here, on this thread alone, before any render thread uses the
    // connection: Xlib's extension libraries set up a connection's bookkeeping for an extension
    // at its first use, and render threads meeting it together would each set up one and leave
    // all but one behind. The answers are the display's.
    Display* d = fresh->get();
    int errorBase = 0, eventBase = 0, major = 0, minor = 0;
    entry.coreProfile = glXQueryExtension(d, &errorBase, &eventBase) && glXQueryVersion(d, &major, &minor) &&
                        (major > 1 || minor >= 3) &&
                        epoxy_has_glx_extension(d, DefaultScreen(d), "GLX_ARB_create_context_profile");
    entry.mitShm = XShmQueryExtension(d) == True;
    entry.asked = true;
    entry.connection = fresh;
    return fresh;
}

}  // namespace

std::unique_ptr<GlxProbe> probeGlx(Display* device, std::string* error) {
    if (!device) {
        if (error) *error = "no display connection";
        return nullptr;
    }
    auto probe = std::make_unique<GlxProbe>();
    probe->displayName = DisplayString(device);
    std::lock_guard<std::mutex> lock(tableMutex());
    DisplayEntry& entry = entryLocked(probe->displayName);
    if (!entry.asked) {
        // The first probe of the display opens its connection, which asks GLX.
        probe->connection = connectionLocked(entry, probe->displayName, error);
        if (!probe->connection) return nullptr;
    }
    probe->coreProfile = entry.coreProfile;
    probe->mitShm = entry.mitShm;
    return probe;
}

std::unique_ptr<GlTarget> openGlxTarget(GlxProbe& probe, unsigned long window, std::string* error) {
    if (!probe.coreProfile) {
        if (error) *error = "GLX offers no OpenGL 3.3 core contexts";
        return nullptr;
    }
    std::shared_ptr<XlibConnection> connection = std::move(probe.connection);
    if (!connection) {
        std::lock_guard<std::mutex> lock(tableMutex());
        connection = connectionLocked(entryLocked(probe.displayName), probe.displayName, error);
    }
    if (!connection) return nullptr;
    auto target = std::make_unique<GlxTarget>(std::move(connection));
    if (!target->init(static_cast<Window>(window), error)) return nullptr;
    return target;
}

}  // namespace quorvin::platform::linux_backend
