// A whole session through the user interface, the way two machines meet: the host copy runs on
// one X display and the viewer copy on another, with the local signaling server between them.
// The viewer types the host's code; the host rejects the first request, and the viewer's
// connecting dialog says so; it approves the second in its dialog, and then the session is
// checked from the outside only: the viewer's connection window shows the picture drawn on the
// host's display, a click and a typed word in that window arrive on the host's display, text
// copied on either display can be pasted on the other; the host quits and the viewer's window
// says the host ended the session; and both copies end through their orderly shutdown without
// leaving anything running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/ppm_picture.h"
#include "app/program_copy.h"
#include "app/x11_probe_window.h"
#include "support/private_xserver.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using quorvin::test::PrivateXServer;
using quorvin::test::ServerProcess;
using quorvin::test::TempDir;
using quorvin::test::app::Box;
using quorvin::test::app::Copy;
using quorvin::test::app::near;
using quorvin::test::app::Picture;
using quorvin::test::app::pictureBox;
using quorvin::test::app::readPpm;
using quorvin::test::app::text;
using quorvin::test::app::ProbeWindow;
using quorvin::test::app::Rgb;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;
namespace app = quorvin::test::app;

namespace {

// The quadrant centres of the picture compared with the probe's colours; "" when all match,
// else what was seen.
std::string compareQuadrants(const Picture& p, const Box& box) {
    std::string mismatch;
    for (int i = 0; i < 4; ++i) {
        const int x = box.left + box.width() * (1 + 2 * (i % 2)) / 4;
        const int y = box.top + box.height() * (1 + 2 * (i / 2)) / 4;
        const Rgb seen = p.at(x, y);
        if (!near(seen, ProbeWindow::kColours[static_cast<size_t>(i)]))
            mismatch += " quadrant " + std::to_string(i) + " at " + std::to_string(x) + "," + std::to_string(y) +
                        " is " + text(seen) + " not " + text(ProbeWindow::kColours[static_cast<size_t>(i)]) + ";";
    }
    return mismatch;
}

// Owns the CLIPBOARD selection of one display with `text`, as a user's copy would, until
// another client takes it over or the object goes.
class ClipboardOwner {
public:
    ClipboardOwner(const std::string& display, const std::string& text, const TempDir& dir) {
        const std::string file = dir / ("clip-" + display.substr(1) + ".txt");
        std::ofstream(file) << text;
        // Made before fork: the test has threads, the child may only make async-signal-safe calls.
        const std::string displayEnv = "DISPLAY=" + display;
        char* const argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-quiet"), const_cast<char*>("-selection"),
                              const_cast<char*>("clipboard"), const_cast<char*>("-i"), nullptr};
        char* const envp[] = {const_cast<char*>(displayEnv.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            // In the foreground (-quiet), so this pid is the owner.
            ::execve("/usr/bin/xclip", argv, envp);
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
    }
    ~ClipboardOwner() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

private:
    pid_t pid_ = -1;
};

std::string clipboardOf(const std::string& display) {
    return run("DISPLAY=" + display + " xclip -o -selection clipboard 2>/dev/null");
}

// Processes left in a copy's process group after it exited.
std::string leftInGroup(pid_t group) { return run("pgrep -g " + std::to_string(group) + " -a"); }

class TwoDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xdotool", "import", "xclip", "pgrep"})
            if (run(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(hostX.ok()) << hostX.startError();
        ASSERT_TRUE(viewerX.ok()) << viewerX.startError();
        ASSERT_NE(hostX.name(), viewerX.name());
        ASSERT_TRUE(server.start(withStun()));
    }

    // The viewer's connection window as the viewer's display shows it now.
    bool screenshot(const std::string& window, Picture& out) {
        const std::string file = dir / "viewer-window.ppm";
        run("DISPLAY=" + viewerX.name() + " import -window " + window + " -depth 8 ppm:" + file + " 2>/dev/null");
        return readPpm(file, out);
    }

    PrivateXServer hostX;
    PrivateXServer viewerX;
    ServerProcess server;
    TempDir dir;
};

}  // namespace

TEST_F(TwoDisplays, AViewerOnAnotherDisplaySeesControlsAndSharesTheClipboardOfTheHost) {
    // The host's display shows the known picture before the host copy starts.
    ProbeWindow probe(hostX.name());
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(waitFor([&] { return probe.painted(); })) << "the probe window was never exposed";

    Copy host(server, hostX.name());
    Copy viewer(server, viewerX.name());
    host.start();
    ASSERT_TRUE(waitFor([&] { return !host.code().empty() && !host.mainWindow().empty(); }))
        << "the host copy did not register:\n" << host.output();
    viewer.start();
    ASSERT_TRUE(waitFor([&] {
        return !viewer.code().empty() && !viewer.mainWindow().empty() && viewer.printed("[UI] Main window drawn: page");
    })) << "the viewer copy did not register:\n" << viewer.output();
    const std::string code = host.code();

    // ---- connect by code: rejected first, and the viewer is told ----
    const std::string viewerMain = viewer.mainWindow();
    run(viewer.env() + "xdotool windowraise " + viewerMain);
    app::click(viewer.env(), viewerMain, app::kCodeFieldX, app::kCodeFieldY);
    run(viewer.env() + "xdotool type --delay 20 " + code);
    app::click(viewer.env(), viewerMain, app::kConnectX, app::kConnectY);
    ASSERT_TRUE(waitFor([&] { return viewer.printed("[UI] Connecting to partner: " + code); })) << viewer.output();
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] Main window drawn: approval"); })) << host.output();
    const std::string hostMain = host.mainWindow();
    run(host.env() + "xdotool windowraise " + hostMain);
    app::click(host.env(), hostMain, app::kRejectX, app::kRejectY);
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] User rejected connection:"); })) << host.output();
    ASSERT_TRUE(waitFor([&] {
        return viewer.printed("[UI] Connecting dialog shows: The host declined the connection") ||
               viewer.printed("[UI] Connecting dialog shows: Uzak cihaz bağlantıyı reddetti");
    })) << viewer.output();
    EXPECT_EQ(viewer.connectionWindow(), "") << "a rejected request never shows the connection window";
    const size_t pagesBefore = app::occurrences(viewer.output(), "[UI] Main window drawn: page");
    app::click(viewer.env(), viewerMain, app::kConnectingCancelX, app::kConnectingCancelY);
    ASSERT_TRUE(waitFor([&] { return viewer.printed("[UI] User cancelled connection"); })) << viewer.output();
    // Connect takes a click again once the dashboard is painted behind the closed dialog.
    ASSERT_TRUE(waitFor([&] {
        return app::occurrences(viewer.output(), "[UI] Main window drawn: page") > pagesBefore;
    })) << viewer.output();

    // ---- connect again, approve in the dialog ----
    const size_t approvalsBefore = app::occurrences(host.output(), "[UI] Main window drawn: approval");
    app::click(viewer.env(), viewerMain, app::kConnectX, app::kConnectY);
    ASSERT_TRUE(waitFor([&] {
        return app::occurrences(host.output(), "[UI] Main window drawn: approval") > approvalsBefore;
    })) << host.output();
    run(host.env() + "xdotool windowraise " + hostMain);
    app::click(host.env(), hostMain, app::kAcceptX, app::kAcceptY);
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] User approved connection:"); })) << host.output();
    ASSERT_TRUE(waitFor([&] { return host.printed("Connected \u2014 streaming"); })) << host.output();
    std::string window;
    ASSERT_TRUE(waitFor([&] { return !(window = viewer.connectionWindow()).empty(); }))
        << "no connection window:\n" << viewer.output();

    // The probe over the host's main window again: the host's screen is the known picture.
    probe.raiseAndFocus();

    // ---- the viewer's window presents the host's screen ----
    Picture picture;
    Box box;
    std::string mismatch = "no screenshot";
    const bool presented = waitFor([&] {
        if (!screenshot(window, picture)) return false;
        box = pictureBox(picture);
        if (box.empty() || box.width() < 64 || box.height() < 36) {
            mismatch = "no probe colours in the window";
            return false;
        }
        mismatch = compareQuadrants(picture, box);
        return mismatch.empty();
    });
    run("cp " + (dir / "viewer-window.ppm") + " " + std::string(QUORVIN_BINARY_DIR) + "/two-displays-viewer.ppm");
    ASSERT_TRUE(presented) << mismatch << "\n" << viewer.output();
    // The host's 16:9 screen keeps its shape in the window, within the scaler's rounding.
    EXPECT_NEAR(static_cast<double>(box.width()) / box.height(), 16.0 / 9.0, 0.1)
        << box.width() << "x" << box.height();

    // ---- a click and a typed word reach the host's display ----
    // The host counts the test's own XTest clicks on its display (the approval) as its user's
    // input, which holds remote input back for a while: the click is repeated until it lands.
    const int clickX = box.left + box.width() / 2, clickY = box.top + box.height() / 2;
    run(viewer.env() + "xdotool windowraise " + window + " windowfocus " + window);
    EXPECT_TRUE(waitFor([&] {
        app::click(viewer.env(), window, clickX, clickY);
        return waitFor([&] { return !probe.buttonsPressed().empty(); }, 3);
    })) << "no click arrived on the host's display:\n" << host.output();
    const std::vector<int> buttons = probe.buttonsPressed();
    EXPECT_TRUE(std::find(buttons.begin(), buttons.end(), 1) != buttons.end());

    const std::string word = "quorvin";
    EXPECT_TRUE(waitFor([&] {
        run(viewer.env() + "xdotool type --delay 40 " + word);
        return waitFor([&] { return probe.typed().find(word) != std::string::npos; }, 5);
    })) << "typed on the host: \"" << probe.typed() << "\"\n" << host.output();

    // ---- clipboard text once each way ----
    {
        const std::string toViewer = "copied on the host " + code;
        ClipboardOwner owner(hostX.name(), toViewer, dir);
        EXPECT_TRUE(waitFor([&] { return clipboardOf(viewerX.name()) == toViewer; }))
            << "viewer's clipboard: \"" << clipboardOf(viewerX.name()) << "\"";
    }
    {
        const std::string toHost = "copied on the viewer " + code;
        ClipboardOwner owner(viewerX.name(), toHost, dir);
        EXPECT_TRUE(waitFor([&] { return clipboardOf(hostX.name()) == toHost; }))
            << "host's clipboard: \"" << clipboardOf(hostX.name()) << "\"";
    }

    // ---- the host quits: the viewer's window stays and says why ----
    EXPECT_EQ(host.terminate(), 0) << host.output();
    EXPECT_TRUE(waitFor([&] {
        return viewer.printed("[Viewer] Showing why the session ended: The host ended the session") ||
               viewer.printed("[Viewer] Showing why the session ended: Uzak cihaz oturumu sonlandırdı");
    })) << viewer.output();
    EXPECT_EQ(viewer.connectionWindow(), window) << "the window waits for the user to read why";

    // ---- both end in order, nothing of theirs left running ----
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_NE(host.log().find("[App] Terminated"), std::string::npos);
    EXPECT_NE(viewer.log().find("[App] Terminated"), std::string::npos);
    EXPECT_EQ(leftInGroup(viewer.group()), "");
    EXPECT_EQ(leftInGroup(host.group()), "");
}
