// A host that stands still for fifteen seconds, the way a loaded machine, a suspended laptop or a
// network blip leaves it: the host copy runs on one X display and the viewer copy on another,
// with the local signaling server between them. Once the session streams, the host process is
// stopped (SIGSTOP) for fifteen seconds and then continued (SIGCONT). Meanwhile the viewer's
// window keeps the last picture and says it is reconnecting; afterwards the notice goes, the
// session is the same one, a new picture on the host's display reaches the viewer's window and
// a click in that window reaches the host's display.
#include <gtest/gtest.h>

#include <signal.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "app/ppm_picture.h"
#include "app/program_copy.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::app::Copy;
using quorvin::test::app::Picture;
using quorvin::test::app::Rgb;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;
namespace app = quorvin::test::app;

namespace {

// A window over the whole of a display in one solid colour, which it can change; it counts the
// pointer presses it receives.
class ColourWindow {
public:
    ColourWindow(const std::string& display, const Rgb& colour) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) return;
        const int screen = DefaultScreen(d_);
        XSetWindowAttributes a{};
        a.event_mask = ButtonPressMask | ExposureMask;
        a.background_pixel = pixel(colour);
        a.override_redirect = True;
        window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(DisplayWidth(d_, screen)),
                                static_cast<unsigned>(DisplayHeight(d_, screen)), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask | CWBackPixel | CWOverrideRedirect, &a);
        XMapRaised(d_, window_);
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~ColourWindow() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

    bool ok() const { return d_ != nullptr; }
    int presses() const { return presses_.load(); }
    // Paints the whole window in `colour` and puts it on top again.
    void paint(const Rgb& colour) {
        std::lock_guard<std::mutex> lock(mutex_);
        XSetWindowBackground(d_, window_, pixel(colour));
        XRaiseWindow(d_, window_);
        XClearWindow(d_, window_);
        XSync(d_, False);
    }

private:
    unsigned long pixel(const Rgb& c) const {
        // A TrueColor visual of 24 bits, as the test servers run.
        return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
               static_cast<unsigned long>(c.b);
    }
    void loop() {
        while (running_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                while (XPending(d_) > 0) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.type == ButtonPress) ++presses_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    Display* d_ = nullptr;
    Window window_ = 0;
    std::mutex mutex_;
    std::atomic<bool> running_{true};
    std::atomic<int> presses_{0};
    std::thread thread_;
};

constexpr Rgb kBefore{30, 190, 50};
constexpr Rgb kAfter{200, 40, 200};

class SilentHost : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "import"})
            if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(hostX.ok()) << hostX.startError();
        ASSERT_TRUE(viewerX.ok()) << viewerX.startError();
        ASSERT_TRUE(server.start(withStun()));
    }

    // The colour the viewer's connection window shows now at a sixth of its width and half its
    // height: inside the host's screen, clear of a notice centred over the window.
    bool middleOf(const std::string& window, Rgb& out) {
        const std::string file = dir / "viewer-window.ppm";
        run("DISPLAY=" + viewerX.name() + " import -window " + window + " -depth 8 ppm:" + file + " 2>/dev/null");
        Picture p;
        if (!app::readPpm(file, p)) return false;
        out = p.at(p.width / 6, p.height / 2);
        return true;
    }
    bool shows(const std::string& window, const Rgb& colour) {
        return middleOf(window, seen) && app::near(seen, colour);
    }
    Rgb seen;  // what the viewer's window showed there last

    PrivateXServer hostX;
    PrivateXServer viewerX;
    ServerProcess server;
    TempDir dir;
};

bool printedEither(const Copy& copy, const std::string& english, const std::string& turkish) {
    return copy.printed(english) || copy.printed(turkish);
}

}  // namespace

TEST_F(SilentHost, AHostStoppedForFifteenSecondsResumesItsSession) {
    ColourWindow screen(hostX.name(), kBefore);
    ASSERT_TRUE(screen.ok());

    Copy host(server, hostX.name());
    Copy viewer(server, viewerX.name());
    // ---- connect by code, approve in the dialog ----
    std::string failure;
    const std::string window = app::startAndConnectByCode(host, viewer, failure);
    ASSERT_FALSE(window.empty()) << failure;
    // The host's display is the solid colour again, above the approval's windows.
    screen.paint(kBefore);
    ASSERT_TRUE(waitFor([&] { return shows(window, kBefore); })) << app::text(seen) << "\n" << viewer.output();

    // ---- the host stands still for fifteen seconds ----
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(host.pid(), SIGSTOP), 0);
    const bool noticed = waitFor([&] {
        return printedEither(viewer, "[Viewer] Showing notice: Reconnecting…", "[Viewer] Showing notice: Yeniden bağlanılıyor…");
    });
    // The length of the stop is what this test is about, not a wait for something to happen:
    // past the silence time-out, well inside the grace.
    std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(15));
    ASSERT_EQ(::kill(host.pid(), SIGCONT), 0);
    ASSERT_TRUE(noticed) << "the viewer never said it was reconnecting:\n" << viewer.output();
    EXPECT_TRUE(shows(window, kBefore)) << "the last picture stays while the host is silent: " << app::text(seen);

    // ---- heard again: the notice goes, the same session goes on ----
    ASSERT_TRUE(waitFor([&] {
        return printedEither(viewer, "[Viewer] Clearing notice: Reconnecting…", "[Viewer] Clearing notice: Yeniden bağlanılıyor…");
    })) << viewer.output();
    EXPECT_NE(viewer.log().find("Peer heard again after a silence"), std::string::npos) << viewer.log();

    // A new picture on the host's display reaches the viewer's window.
    screen.paint(kAfter);
    EXPECT_TRUE(waitFor([&] { return shows(window, kAfter); })) << app::text(seen) << "\n" << viewer.output();
    // And a click in that window reaches the host's display. The host may hold remote input
    // back for a while after its own user's input (the test's clicks count as such): the click
    // is repeated until it lands.
    run(viewer.env() + "xdotool windowraise " + window + " windowfocus " + window);
    const int before = screen.presses();
    EXPECT_TRUE(waitFor([&] {
        app::click(viewer.env(), window, 200, 200);
        return waitFor([&] { return screen.presses() > before; }, 3);
    })) << "no click arrived on the host's display:\n" << host.output();

    EXPECT_EQ(viewer.connectionWindow(), window);
    EXPECT_FALSE(printedEither(viewer, "[Viewer] Showing why the session ended", "[Viewer] Disconnected ("))
        << viewer.output();
    EXPECT_EQ(host.log().find("Session disconnected:"), std::string::npos) << host.log();

    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}
