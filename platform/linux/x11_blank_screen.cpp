// Blank screen on X11: a black override-redirect window over each display, raised above
// everything. Its input shape is empty, so clicks and keys go to the windows beneath (viewers'
// injected input keeps working) and the guard's window list looks through it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_input_support.h"

namespace quorvin::platform::linux_backend {
namespace {

constexpr const char* kTag = "Host";

class X11BlankScreen final : public BlankScreen {
public:
    explicit X11BlankScreen(std::string displayName) : displayName_(std::move(displayName)) {}
    ~X11BlankScreen() override { hide(); }

    void show(const std::vector<ScreenRect>& displays) override {
        std::lock_guard<std::mutex> lock(mutex_);
        destroyAll();
        Display* d = display();
        if (!d) return;
        int shapeEvent = 0, shapeError = 0;
        const bool shape = XShapeQueryExtension(d, &shapeEvent, &shapeError);
        for (const ScreenRect& r : displays) {
            if (r.width <= 0 || r.height <= 0) continue;
            XSetWindowAttributes attrs{};
            attrs.override_redirect = True;
            attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
            const Window w = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, static_cast<unsigned>(r.width),
                                           static_cast<unsigned>(r.height), 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
            if (!w) continue;
            if (shape) XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            XStoreName(d, w, "Quorvin blank screen");
            addPassThroughWindow(w);
            XMapRaised(d, w);
            windows_.push_back(w);
        }
        XSync(d, False);
        Logger::log(LogLevel::Basic, kTag, "Blank screen enabled (%zu displays)", windows_.size());
    }

    void hide() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (windows_.empty()) return;
        destroyAll();
        Logger::log(LogLevel::Basic, kTag, "Blank screen disabled");
    }

    size_t shownCount() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return windows_.size();
    }

    const char* sourceName() const override { return "X11"; }

private:
    Display* display() {
        if (conn_ && !conn_->broken()) return conn_->get();
        std::string error;
        conn_ = XlibConnection::open(displayName_, &error);
        if (!conn_) Logger::log(LogLevel::Basic, kTag, "Blank screen unavailable: %s", error.c_str());
        return conn_ ? conn_->get() : nullptr;
    }

    void destroyAll() {
        if (windows_.empty()) return;
        if (conn_ && !conn_->broken()) {
            for (Window w : windows_) XDestroyWindow(conn_->get(), w);
            XSync(conn_->get(), False);
        }
        for (Window w : windows_) removePassThroughWindow(w);
        windows_.clear();
    }

    const std::string displayName_;
    mutable std::mutex mutex_;  // the connection and the windows
    std::unique_ptr<XlibConnection> conn_;
    std::vector<Window> windows_;
};

}  // namespace

std::shared_ptr<BlankScreen> makeBlankScreen(const std::string& displayName) {
    return std::make_shared<X11BlankScreen>(displayName);
}

}  // namespace quorvin::platform::linux_backend
