// The main view with the process's real host controller against quorvin-server on 127.0.0.1:
// the own code arrives, a viewer's request appears in the approval dialog, and approving with
// two switches turned off grants exactly the chosen permissions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/host_controller.h"
#include "signaling/signaling_client.h"
#include "support/server_process.h"
#include "ui/host_controller_adapter.h"
#include "ui/text_format.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

class MainViewWithHost : public DataDirTest {
protected:
    void TearDown() override {
        view.reset();
        platform::pumpMainQueue();
        DataDirTest::TearDown();
    }
    // Pumps the main queue until `done` holds; false after a generous bound.
    template <class F>
    bool pumpUntil(F done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::pumpMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void clickControl(HitId id) {
        Canvas c(1000, 800);
        view->drawRect(c.cr(), 1000, 800);
        const auto r = view->hitRects().rectOf(id);
        ASSERT_TRUE(r) << id;
        const Point p{r->x + r->width / 2, r->y + r->height / 2};
        view->mouseMoved(p);
        view->mouseDown({p, 1, false});
        view->mouseUp(p);
    }

    FakeWindow window;
    std::unique_ptr<QuorvinMainView> view;
};

TEST_F(MainViewWithHost, AnIncomingRequestIsApprovedWithTheChosenPermissions) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    {
        AppSettings s;
        s.serverHost = "127.0.0.1";
        s.serverPort = std::to_string(server.port());
        s.language = "en";
        ASSERT_TRUE(s.save());
    }
    view = std::make_unique<QuorvinMainView>(1000, 800);
    view->setWindowHost(&window);
    auto adapter = std::make_unique<HostControllerAdapter>();
    HostController& controller = adapter->controller();
    controller.capture.stun.host.clear();  // no STUN server on the internet
    view->startHost(std::move(adapter));
    ASSERT_TRUE(pumpUntil([&] { return !view->state().deviceCode.empty(); }));
    EXPECT_EQ(view->state().hostStatus, "Ready for connection");
    const std::string code = codeWithoutBlanks(view->state().deviceCode);
    ASSERT_EQ(code.size(), 9u);

    SignalingClient viewer(server.url());
    std::atomic<bool> open{false}, approved{false};
    viewer.onEvent(SignalingClient::Event::Open, [&](const nlohmann::json&) { open = true; });
    viewer.on("connection-approved", [&](const nlohmann::json&) { approved = true; });
    viewer.connect();
    ASSERT_TRUE(pumpUntil([&] { return open.load(); }));
    viewer.joinRoom(code, "Vera", false, "", "", "111222333");

    ASSERT_TRUE(pumpUntil([&] { return view->state().showApproval; }));
    EXPECT_EQ(view->state().pendingViewerName, "Vera");
    const std::string requestId = view->state().pendingRequestId;
    ASSERT_FALSE(requestId.empty());

    clickControl(HitID::ApprovalToggleAudio);
    clickControl(HitID::ApprovalToggleFileTransfer);
    clickControl(HitID::ApprovalAccept);
    EXPECT_FALSE(view->state().showApproval);
    ASSERT_TRUE(pumpUntil([&] { return approved.load(); }));

    const auto session = controller.getSession(requestId);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->viewerName, "Vera");
    EXPECT_TRUE(session->hasInput);
    EXPECT_FALSE(session->videoPaused);
    EXPECT_TRUE(session->audioMuted);
    EXPECT_FALSE(session->fileTransferEnabled);
    EXPECT_FALSE(session->trusted);
    viewer.disconnect();
}

}  // namespace
}  // namespace quorvin::test
