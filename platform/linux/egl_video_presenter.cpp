// The Linux video presenter: for each surface, the way its pictures reach the screen, chosen
// from what the driver reports (platform/present_path.h), and logged; the drawing itself is
// gl_picture_surface.cpp's. See platform/video_presenter.h.
#include <optional>

#include "base/log_text.h"
#include "base/logger.h"
#include "platform/linux/gl_target.h"
#include "platform/present_path.h"
#include "platform/video_presenter.h"

namespace quorvin::platform {

namespace {

// Opens a presentation surface by picking an OpenGL target and wrapping it in the shared picture
// drawing. Without a window the target is offscreen. With one, EGL is opened first and its
// renderer name feeds choosePresentPath; if that reports a software renderer, GLX is probed and
// the choice is made again with the added facts. A presenter held to one path skips the choice and
// refuses requests that do not fit the path.
constexpr const char* kTag = "Presenter";

void logPath(PresentPath path, const std::string& renderer, const char* reason) {
    Logger::log(LogLevel::Basic, kTag, "Presenter path %s (%s; renderer \"%s\")", presentPathName(path), reason,
                printableForLog(renderer, 120).c_str());
}

class GlVideoPresenter final : public VideoPresenter {
public:
    // An empty held means the path is chosen anew at each open; a value pins it.
    explicit GlVideoPresenter(std::optional<PresentPath> held) : held_(held) {}

    std::unique_ptr<PresentationSurface> open(void* surface, void* device, std::string* error) override {
        if ((surface == nullptr) != (device == nullptr)) {
            if (error) *error = "a window needs its display connection";
            return nullptr;
        }
        // openTarget may return null with its reason already in error; makeGlPictureSurface
        // accepts the null and keeps that text.
        return linux_backend::makeGlPictureSurface(openTarget(surface, device, error), error);
    }
    const char* presenterName() const override { return "egl"; }

private:
    std::unique_ptr<linux_backend::GlTarget> openTarget(void* window, void* device, std::string* error) {
        if (!window) {
            if (held_ && *held_ != PresentPath::Offscreen) return refuse(error, "that path needs a window");
            return linux_backend::openEglTarget(nullptr, nullptr, error);
        }
        // An empty held_ compares unequal to every path, so an unpinned presenter passes this test
        // and the next.
        if (held_ == PresentPath::Offscreen) return refuse(error, "the offscreen path takes no window");
        if (held_ == PresentPath::GlxWindow) return openGlx(window, device, error);
        // EGL is opened even where GLX may win: its renderer name is needed for the choice, and it
        // is the fallback if GLX fails.
        auto egl = linux_backend::openEglTarget(window, device, error);
        if (!egl) return nullptr;
        if (held_ == PresentPath::EglWindow) {
            logPath(PresentPath::EglWindow, egl->renderer(), "held to this path");
            return egl;
        }
        DriverReport report;
        report.window = true;
        report.glRenderer = egl->renderer();
        report.hardwareEglDevices = linux_backend::hardwareEglDeviceCount();
        PresentPathChoice choice = choosePresentPath(report);
        if (choice.software) {
            // Only a software renderer needs GLX's answers (asked on the connection the
            // display's GLX surfaces share).
            std::string why;
            // Failures here go to why and not to error, because the call can still succeed with
            // the EGL target.
            auto probe = linux_backend::probeGlx(static_cast<Display*>(device), &why);
            if (probe) {
                report.glxCoreProfile = probe->coreProfile;
                report.mitShm = probe->mitShm;
                choice = choosePresentPath(report);
            }
            if (choice.path == PresentPath::GlxWindow) {
                auto glx = linux_backend::openGlxTarget(*probe, reinterpret_cast<uintptr_t>(window), &why);
                if (glx) {
                    logPath(PresentPath::GlxWindow, glx->renderer(), choice.reason);
                    // Returning here destroys the local egl target, so the window is left with the
                    // GLX one.
                    return glx;
                }
                Logger::log(LogLevel::Basic, kTag, "Presenter GLX window failed (%s): staying on EGL", why.c_str());
            }
        }
        logPath(PresentPath::EglWindow, egl->renderer(), choice.reason);
        return egl;
    }

    std::unique_ptr<linux_backend::GlTarget> openGlx(void* window, void* device, std::string* error) {
        auto probe = linux_backend::probeGlx(static_cast<Display*>(device), error);
        if (!probe) return nullptr;
        // A held path has no fallback: when GLX cannot be opened the caller gets null and the
        // reason in error.
        auto glx = linux_backend::openGlxTarget(*probe, reinterpret_cast<uintptr_t>(window), error);
        if (glx) logPath(PresentPath::GlxWindow, glx->renderer(), "held to this path");
        return glx;
    }

    static std::unique_ptr<linux_backend::GlTarget> refuse(std::string* error, const char* why) {
        if (error) *error = why;
        return nullptr;
    }

    const std::optional<PresentPath> held_;
};

}  // namespace

namespace linux_backend {
std::shared_ptr<VideoPresenter> makeEglVideoPresenter() { return std::make_shared<GlVideoPresenter>(std::nullopt); }
std::shared_ptr<VideoPresenter> makeVideoPresenterOnPath(PresentPath path) {
    return std::make_shared<GlVideoPresenter>(path);
}
}  // namespace linux_backend

}  // namespace quorvin::platform
