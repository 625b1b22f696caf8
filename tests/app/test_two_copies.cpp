// Two copies of the program on one desktop, as a user meets them: each registers with the local
// signaling server and shows its code; the second types the first one's code into its main
// window and presses Connect; the first approves in its dialog; the host shows the session as
// streaming and the viewer opens its connection window with the host's picture. Both then end
// through their orderly shutdown with the session still up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

namespace {

void click(const std::string& window, int x, int y) { quorvin::test::app::click("", window, x, y); }

}  // namespace

TEST(TwoCopies, OneConnectsToTheOtherByCodeAndTheHostApprovesInItsDialog) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    if (run("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    ServerProcess server;
    ASSERT_TRUE(server.start());

    Copy host(server.port());
    Copy viewer(server.port());
    host.start();
    ASSERT_TRUE(waitFor([&] { return !host.code().empty() && !host.mainWindow().empty(); }))
        << "the host copy did not register:\n" << host.output();
    viewer.start();
    ASSERT_TRUE(waitFor([&] { return !viewer.code().empty() && !viewer.mainWindow().empty(); }))
        << "the viewer copy did not register:\n" << viewer.output();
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

    // The host brings its window to the front with the approval dialog; Accept.
    ASSERT_TRUE(waitFor([&] { return host.printed("[UI] Presenting approval:"); })) << host.output();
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
