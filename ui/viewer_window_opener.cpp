#include "ui/viewer_window_opener.h"

#include <algorithm>
#include <vector>

#include "platform/dispatch.h"
#include "viewer/viewer_controller.h"

namespace quorvin {

namespace {

// Main thread only: the windows between open and their last close step. A window the view has
// stopped caring about still finishes its staged close, so it must not be freed before.
std::vector<std::shared_ptr<ViewerWindow>>& liveWindows() {
    static std::vector<std::shared_ptr<ViewerWindow>> windows;
    return windows;
}

void forget(const ViewerWindow* window) {
    auto& windows = liveWindows();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [window](const auto& w) { return w.get() == window; }),
                  windows.end());
}

class WindowLink final : public ViewerWindowLink {
public:
    explicit WindowLink(std::weak_ptr<ViewerWindow> window) : window_(std::move(window)) {}
    void close() override {
        if (auto window = window_.lock()) window->close();
    }
    bool sendPasswordAttempt(const std::string& passwordHash) override {
        auto window = window_.lock();
        ViewerController* engine = window ? window->controller() : nullptr;
        return engine != nullptr && engine->sendPasswordAttempt(passwordHash);
    }

private:
    std::weak_ptr<ViewerWindow> window_;
};

// Calls the view's block as it is now, when it is set.
template <class Member, class... Args>
void forward(const std::shared_ptr<ViewerWindowEvents>& events, Member member, Args&&... args) {
    if (!events) return;
    auto block = (*events).*member;
    if (block) block(std::forward<Args>(args)...);
}

}  // namespace

ViewerWindow::OpenArgs viewerOpenArgs(const ViewerWindowRequest& request) {
    ViewerWindow::OpenArgs args;
    args.signalingUrl = request.signalingUrl;
    args.roomCode = request.roomCode;
    args.viewerName = request.viewerName;
    args.viewerAvatar = request.viewerAvatar.value_or("");
    args.matchRemoteResolution = request.options.matchRemoteResolution;
    args.multiMonitorSeparate = request.options.multiMonitorSeparate;
    args.clipboardSync = request.options.clipboardSync;
    args.blockInput = request.options.blockInput;
    args.blankScreen = request.options.blankScreen;
    args.showRemoteCursor = request.options.showRemoteCursor;
    args.unattendedPasswordHash = request.passwordHash.value_or("");
    args.proxyHost = request.proxyHost.value_or("");
    args.proxyPort = request.proxyPort;
    args.viewerCode = request.viewerCode.value_or("");
    return args;
}

OpenViewerWindow makeViewerWindowOpener(ViewerWindow::ChromeFactory chrome, ViewerWindow::Connector connector) {
    return [chrome, connector](const ViewerWindowRequest& request,
                               std::shared_ptr<ViewerWindowEvents> events) -> std::shared_ptr<ViewerWindowLink> {
        auto window = ViewerWindow::create(chrome);
        window->lang = request.lang;
        window->keyboardMode = request.keyboardMode;
        const ViewerWindow* key = window.get();
        auto& e = window->events;
        e.onStatusUpdate = [events](const std::string& text) { forward(events, &ViewerWindowEvents::onStatusUpdate, text); };
        e.onConnectionReady = [events] { forward(events, &ViewerWindowEvents::onConnectionReady); };
        std::weak_ptr<ViewerWindow> weakWindow = window;
        e.onConnectionFailed = [events, weakWindow](const std::string& text) {
            if (events && events->onConnectionFailed) return forward(events, &ViewerWindowEvents::onConnectionFailed, text);
            // The view no longer follows this attempt (the session runs, or it gave up): the
            // window itself tells the user, when it is on screen.
            if (auto w = weakWindow.lock()) w->showConnectionError(text);
        };
        e.onDisconnected = [events] { forward(events, &ViewerWindowEvents::onDisconnected); };
        e.onFullyClosed = [events, key] {
            forward(events, &ViewerWindowEvents::onFullyClosed);
            // Not here: the window is still inside its own close step. Its last reference goes
            // in a later main-queue task.
            platform::mainQueue().async([key] { forget(key); });
        };
        e.onHostIdentityReceived = [events](const std::optional<std::string>& name,
                                            const std::optional<std::string>& avatar) {
            forward(events, &ViewerWindowEvents::onHostIdentityReceived, name, avatar);
        };
        e.onPasswordPromptRequested = [events] { forward(events, &ViewerWindowEvents::onPasswordPromptRequested); };
        e.onPasswordRejected = [events] { forward(events, &ViewerWindowEvents::onPasswordRejected); };
        liveWindows().push_back(window);
        window->open(viewerOpenArgs(request), connector);
        return std::make_shared<WindowLink>(window);
    };
}

size_t openViewerWindowCount() { return liveWindows().size(); }

void closeAllViewerWindows() {
    // A copy: a close may finish and forget its window while we go through the list.
    const auto windows = liveWindows();
    for (const auto& window : windows) window->close();
}

}  // namespace quorvin
