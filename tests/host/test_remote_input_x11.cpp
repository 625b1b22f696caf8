// Remote keys after the approval, on a real X server: the approval leaves the host's main window
// with the keyboard focus, so remote keys are refused; once the focus moves to another window
// (the viewer clicks into it, or the host's user picks it) the keys the viewer types arrive
// there. Admission, the guard and the injector run as on the host, with the X11 window list and
// XTest on a private Xvfb (no window manager: the clicked window takes the focus itself).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/remote_input.h"
#include "input/host_gui_guard.h"
#include "input/own_window_guard.h"
#include "platform/linux/linux_platform.h"
#include "support/private_xserver.h"

// After the project headers, whose names the X headers' macros ("None", "Status") would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace quorvin;
using namespace quorvin::host;
using json = nlohmann::json;
using quorvin::test::PrivateXServer;

namespace {

// Generous: a sanitizer build on two loaded cores.
constexpr auto kWait = std::chrono::seconds(60);

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Another application's window on the host: it records the text of the keys it receives and,
// when asked, takes the keyboard focus when clicked, as many applications do without a window
// manager. Its own connection and event thread.
class OtherApplication {
public:
    OtherApplication(const std::string& display, bool takesFocusOnClick) : takesFocus_(takesFocusOnClick) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        XSetWindowAttributes a{};
        a.event_mask = KeyPressMask | ButtonPressMask;
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), 1300, 100, 400, 300, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask, &a);
        XStoreName(d_, window_, "editor");
        XMapRaised(d_, window_);
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~OtherApplication() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    unsigned long window() const { return window_; }
    std::string typed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return typed_;
    }

private:
    void loop() {
        while (running_) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == ButtonPress && takesFocus_) {
                    XSetInputFocus(d_, window_, RevertToParent, e.xbutton.time);
                    XFlush(d_);
                } else if (e.type == KeyPress) {
                    char text[8] = {};
                    KeySym sym = 0;
                    const int n = XLookupString(&e.xkey, text, sizeof(text) - 1, &sym, nullptr);
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (n > 0) typed_.append(text, static_cast<size_t>(n));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    Display* d_ = nullptr;
    Window window_ = 0;
    const bool takesFocus_;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::mutex mutex_;
    std::string typed_;
};

enum class FocusMove { ViewerClickWindowTakesFocus, HostUserPicksWindow };

struct Case {
    const char* what;
    FocusMove move;
};

class RemoteKeysAfterApproval : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!server.ok()) GTEST_SKIP() << "no private Xvfb: " << server.startError();
        d = XOpenDisplay(server.name().c_str());
        ASSERT_NE(d, nullptr);
        list = platform::linux_backend::makeWindowList(server.name());
        platform::installWindowList(list);
        platform::installInputInjector(platform::linux_backend::makeInputInjector(server.name()));
    }
    void TearDown() override {
        own_window_guard::publishSnapshot(nullptr, 0);
        HostGuiGuard::resetWindowListCache();
        platform::installWindowList(nullptr);
        platform::installInputInjector(nullptr);
        if (d) {
            if (mainWindow) XDestroyWindow(d, mainWindow);
            XCloseDisplay(d);
        }
    }

    // This process's main window, as the toolkit makes it: titled, with our pid, focused.
    void showMainWindow() {
        mainWindow = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 200, 800, 600, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(d, mainWindow, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(d, mainWindow, "Quorvin Viewer");
        XMapRaised(d, mainWindow);
        XSync(d, False);
    }
    bool focusIsOn(unsigned long window) { return list->focusedTopLevel() == window; }
    void focus(Window w) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    // The centre of `w` on the root window, as the viewer's normalised position on 1920 x 1080.
    json pressAt(const char* type, Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
        return {{"type", type}, {"button", 0}, {"normalX", (x + 0.5) / 1920.0}, {"normalY", (y + 0.5) / 1080.0}};
    }
    RemoteInput::Hooks hooks() {
        RemoteInput::Hooks h;
        h.sessionFacts = [](const std::string&) -> std::optional<RemoteInput::SessionFacts> {
            return RemoteInput::SessionFacts{true, false, 0};
        };
        h.displays = [] {
            DisplayIdentity screen = platform::headless::makeDisplay(1, 1920, 1080, true);
            screen.index = 0;
            return std::vector<DisplayIdentity>{screen};
        };
        h.currentDisplayIndex = [] { return 0; };
        return h;
    }
    void type(RemoteInput& input, const std::string& word) {
        for (char c : word) {
            const std::string code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
            input.handleInputEvent("viewer", json{{"type", "keydown"}, {"code", code}, {"key", std::string(1, c)}});
            input.handleInputEvent("viewer", json{{"type", "keyup"}, {"code", code}, {"key", std::string(1, c)}});
        }
    }

    PrivateXServer server;
    Display* d = nullptr;
    Window mainWindow = 0;
    std::shared_ptr<platform::WindowList> list;
};

}  // namespace

TEST_P(RemoteKeysAfterApproval, TypedTextArrivesInTheWindowTheFocusMovedTo) {
    const Case& c = GetParam();
    OtherApplication other(server.name(), c.move == FocusMove::ViewerClickWindowTakesFocus);
    ASSERT_TRUE(other.ok());
    showMainWindow();
    focus(mainWindow);
    ASSERT_TRUE(eventually([&] { return focusIsOn(mainWindow); }));
    // What the approval leaves: our main window described as the key window.
    own_window_guard::republishFromMainThread();
    HostGuiGuard::resetWindowListCache();
    ASSERT_FALSE(HostGuiGuard::shared().allowKeyboard(false)) << "keys go to our main window";

    input::InputSimulator injector;
    std::atomic<int64_t> deadline{0};
    RemoteInput input(injector, deadline, hooks());

    if (c.move == FocusMove::HostUserPicksWindow) {
        focus(other.window());
        // Nothing republishes the snapshot: the guard learns of the move from the window system.
        ASSERT_TRUE(eventually([] { return HostGuiGuard::shared().allowKeyboard(false); }))
            << "the guard still holds the keys for our main window";
    } else {
        EXPECT_EQ(input.handleInputEvent("viewer", pressAt("mousedown", other.window())), InputVerdict::Inject);
        EXPECT_EQ(input.handleInputEvent("viewer", pressAt("mouseup", other.window())), InputVerdict::Inject);
        ASSERT_TRUE(eventually([&] { return focusIsOn(other.window()); })) << "the click did not move the focus";
    }
    type(input, "quorvin");
    EXPECT_TRUE(eventually([&] { return other.typed() == "quorvin"; })) << "typed: \"" << other.typed() << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    FocusMoves, RemoteKeysAfterApproval,
    ::testing::Values(Case{"ViewerClickWindowTakesFocus", FocusMove::ViewerClickWindowTakesFocus},
                      Case{"HostUserPicksWindow", FocusMove::HostUserPicksWindow}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });
