// Two copies of the program on one desktop, as a user meets them: each registers with the local
// signaling server and shows its code; the second types the first one's code into its main
// window and presses Connect; the first approves in its dialog; the host shows the session as
// streaming and the viewer opens its connection window with the host's picture. Both then end
// through their orderly shutdown with the session still up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/program_copy.h"
#include "support/server_process.h"

using quorvin::test::ServerProcess;
using quorvin::test::app::Copy;
using quorvin::test::app::kAcceptX;
using quorvin::test::app::kAcceptY;
using quorvin::test::app::kCodeFieldX;
using quorvin::test::app::kCodeFieldY;
using quorvin::test::app::kConnectX;
using quorvin::test::app::kConnectY;
using quorvin::test::app::run;
using quorvin::test::app::waitFor;
using quorvin::test::app::withStun;

namespace {

void click(const std::string& window, int x, int y) { quorvin::test::app::click("", window, x, y); }

}  // namespace

TEST(TwoCopies, OneConnectsToTheOtherByCodeAndTheHostApprovesInItsDialog) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    ServerProcess server;
    ASSERT_TRUE(server.start(withStun()));

    Copy host(server);
    Copy viewer(server);
    host.start();
    ASSERT_TRUE(waitFor([&] { return !host.code().empty() && !host.mainWindow().empty(); }))
        << "the host copy did not register:\n" << host.output();
    viewer.start();
    ASSERT_TRUE(waitFor([&] {
        return !viewer.code().empty() && !viewer.mainWindow().empty() && viewer.printed("[UI] Main window drawn: page");
    })) << "the viewer copy did not register:\n" << viewer.output();
    const std::string code = host.code();
    ASSERT_NE(code, viewer.code());

    // The viewer copy's window on top, the host's code typed, Connect pressed.
    const std::string viewerWindow = viewer.mainWindow();
    run("xdotool windowraise " + viewerWindow);
    click(viewerWindow, kCodeFieldX, kCodeFieldY);
    run("xdotool type --delay 20 " + code);
    click(viewerWindow, kConnectX, kConnectY);
    ASSERT_TRUE(waitFor([&] { return viewer.printed("[UI] Connecting to partner: " + code); }))
        << viewer.output();

    // The host brings its window to the front with the approval dialog; once it is painted, Accept.
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] Main window drawn: approval"); })) << host.output();
    const std::string hostWindow = host.mainWindow();
    run("xdotool windowraise " + hostWindow);
    click(hostWindow, kAcceptX, kAcceptY);
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] User approved connection:"); })) << host.output();

    // The host streams; the viewer's connection window shows the first picture.
    EXPECT_TRUE(waitFor([&] { return host.printed("Connected \u2014 streaming"); })) << host.output();
    EXPECT_TRUE(waitFor([&] { return viewer.printed("[UI] Connection ready"); })) << viewer.output();
    EXPECT_TRUE(waitFor([&] {
        return !run("xdotool search --onlyvisible --name '^Quorvin Viewer - ' 2>/dev/null | head -1").empty();
    })) << "no connection window";
    std::system(("import -window root " + std::string(QUORVIN_BINARY_DIR) + "/two-copies.png >/dev/null 2>&1").c_str());

    // Both end through the orderly shutdown, the session still up.
    EXPECT_EQ(viewer.terminate(), 0) << viewer.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
    EXPECT_NE(host.log().find("[App] Terminated"), std::string::npos);
    EXPECT_NE(viewer.log().find("[App] Terminated"), std::string::npos);
}

// Two copies on one display can be told apart: each opens where it is told and its title names
// its nickname (a copy without either opens centred as "Quorvin Viewer", as the test above and
// the main-window tests show).
TEST(TwoCopies, EachOpensWhereItIsToldUnderItsOwnName) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    ServerProcess server;
    ASSERT_TRUE(server.start(withStun()));

    struct Placed {
        const char* nickname;
        int x, y;
    };
    const Placed placed[] = {{"Host", 16, 24}, {"Viewer", 300, 40}};
    std::vector<std::unique_ptr<Copy>> copies;
    for (const auto& p : placed) {
        copies.push_back(std::make_unique<Copy>(
            server, "", p.nickname,
            std::vector<std::string>{"QUORVIN_MAIN_WINDOW_POSITION=" + std::to_string(p.x) + "," + std::to_string(p.y)}));
        copies.back()->start();
    }
    const std::string tool = std::string(QUORVIN_BINARY_DIR) + "/tools/quorvin-x11-close";
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(placed[i].nickname);
        Copy& copy = *copies[i];
        std::string window;
        ASSERT_TRUE(waitFor([&] { return !(window = copy.mainWindow()).empty(); })) << copy.output();
        EXPECT_EQ(run(tool + " " + window + " --info"),
                  std::string("width=1000 height=800 title=Quorvin Viewer (") + placed[i].nickname + ")");
        const std::string geometry = run("xdotool getwindowgeometry " + window);
        const std::string position = "Position: " + std::to_string(placed[i].x) + "," + std::to_string(placed[i].y);
        EXPECT_NE(geometry.find(position), std::string::npos) << geometry;
    }
    for (auto& copy : copies) EXPECT_EQ(copy->terminate(), 0) << copy->output();
}
