// The main view's "open a viewer window" slot filled with the real window: the request becomes
// the window's opening arguments, the window's reports reach the view's blocks as they are when
// they fire, and the window lives until its staged close has finished.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "ui/viewer_window_opener.h"
#include "viewer/viewer_controller.h"

namespace quorvin::test {
namespace {

bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (platform::pumpMainQueue(64) == 0) std::this_thread::yield();
    }
    return true;
}

class QuietChrome final : public ViewerWindowChrome {
public:
    bool isVisible() const override { return visible; }
    void setTitle(const std::string& t) override { title_ = t; }
    std::string title() const override { return title_; }
    void showOnScreen() override { visible = true; }
    bool isFullscreen() const override { return false; }
    void leaveFullscreen() override {}
    void hide() override { visible = false; }
    void showErrorSheet(const ViewerWindowMessage& sheet, std::function<void()>) override { sheets.push_back(sheet.detail); }
    void showNotice(const ViewerWindowMessage&) override {}
    void withdrawNotice(const ViewerWindowMessage&) override {}
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1280, 720, 1.0}; }
    VideoView* videoView() override { return nullptr; }
    bool visible = false;
    std::vector<std::string> sheets;

private:
    std::string title_;
};

TEST(ViewerWindowOpener, ARequestOpensAWindowWhoseReportsReachTheViewUntilItIsFullyClosed) {
    ViewerWindow* opened = nullptr;
    QuietChrome* chrome = nullptr;
    std::vector<ViewerWindow::OpenArgs> connected;
    auto open = makeViewerWindowOpener(
        [&](ViewerWindow& owner) {
            opened = &owner;
            auto c = std::make_unique<QuietChrome>();
            chrome = c.get();
            return c;
        },
        [&](ViewerController&, const ViewerWindow::OpenArgs& args) { connected.push_back(args); });

    ViewerWindowRequest request;
    request.signalingUrl = "ws://127.0.0.1:1/ws";
    request.roomCode = "123456789";
    request.viewerName = "Desk";
    request.viewerAvatar = "QUJD";
    request.options.multiMonitorSeparate = true;
    request.options.clipboardSync = false;
    request.options.showRemoteCursor = true;
    request.passwordHash = "feed";
    request.proxyHost = "proxy.example";
    request.proxyPort = 8080;
    request.viewerCode = "987654321";
    request.lang = 1;
    request.keyboardMode = 1;

    auto events = std::make_shared<ViewerWindowEvents>();
    std::vector<std::string> seen;
    events->onStatusUpdate = [&](const std::string& text) { seen.push_back("status:" + text); };
    events->onDisconnected = [&] { seen.push_back("disconnected"); };
    events->onFullyClosed = [&] { seen.push_back("fully-closed"); };

    const size_t before = openViewerWindowCount();
    auto link = open(request, events);
    ASSERT_NE(link, nullptr);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(openViewerWindowCount(), before + 1);
    EXPECT_EQ(opened->lang, 1);
    EXPECT_EQ(opened->keyboardMode, 1);

    ASSERT_EQ(connected.size(), 1u);
    const auto& a = connected[0];
    EXPECT_EQ(a.signalingUrl, request.signalingUrl);
    EXPECT_EQ(a.roomCode, "123456789");
    EXPECT_EQ(a.viewerName, "Desk");
    EXPECT_EQ(a.viewerAvatar, "QUJD");
    EXPECT_TRUE(a.multiMonitorSeparate);
    EXPECT_FALSE(a.clipboardSync);
    EXPECT_TRUE(a.showRemoteCursor);
    EXPECT_FALSE(a.matchRemoteResolution);
    EXPECT_EQ(a.unattendedPasswordHash, "feed");
    EXPECT_EQ(a.proxyHost, "proxy.example");
    EXPECT_EQ(a.proxyPort, 8080);
    EXPECT_EQ(a.viewerCode, "987654321");

    // The window's report goes to the view's block as it is at that moment: once the view has
    // emptied it, nothing is called.
    opened->events.onStatusUpdate("Connecting...");
    events->onStatusUpdate = nullptr;
    opened->events.onStatusUpdate("Joining...");
    EXPECT_EQ(seen, std::vector<std::string>{"status:Connecting..."});

    // An error the view no longer takes is the window's own to show, on screen only.
    events->onConnectionFailed = [&](const std::string& text) { seen.push_back("failed:" + text); };
    opened->events.onConnectionFailed("room-not-found");
    events->onConnectionFailed = nullptr;
    opened->events.onConnectionFailed("hidden");
    chrome->visible = true;
    opened->events.onConnectionFailed("Connection rejected");
    EXPECT_EQ(seen.back(), "failed:room-not-found");
    EXPECT_EQ(chrome->sheets, std::vector<std::string>{"The host declined the connection"});
    chrome->visible = false;

    // No signaling client behind a connection that never started.
    EXPECT_FALSE(link->sendPasswordAttempt("abc"));

    // The view may drop its link at once; the window still finishes its close.
    link->close();
    link.reset();
    ASSERT_TRUE(pumpUntil([&] { return openViewerWindowCount() == before; }));
    EXPECT_EQ(seen.back(), "fully-closed");
}

TEST(ViewerWindowOpener, AbsentOptionalFieldsBecomeEmptyArguments) {
    ViewerWindowRequest request;
    request.roomCode = "111222333";
    const auto args = viewerOpenArgs(request);
    EXPECT_EQ(args.viewerAvatar, "");
    EXPECT_EQ(args.unattendedPasswordHash, "");
    EXPECT_EQ(args.proxyHost, "");
    EXPECT_EQ(args.proxyPort, 0);
    EXPECT_EQ(args.viewerCode, "");
    EXPECT_TRUE(args.clipboardSync);
}

}  // namespace
}  // namespace quorvin::test
