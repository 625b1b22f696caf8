// The main view with the process's real host controller against quorvin-server on 127.0.0.1:
// the own code arrives, a viewer's request appears in the approval dialog, and approving with
// two switches turned off grants exactly the chosen permissions; while the server is down the
// window says so, and once it is restarted with its state the window shows the code again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "host/host_controller.h"
#include "signaling/signaling_client.h"
#include "support/server_process.h"
#include "tests/host/host_controller_test_peer.h"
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
    bool pumpUntil(F done, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::pumpMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Pumps until `done` holds, moving the manual clock on a second at a time so the host's
    // back-off timers fall due (the network work in between happens in real time).
    template <class F>
    bool advanceUntil(platform::ManualClock& clock, F done, int maxSeconds = 240) {
        for (int i = 0; i < maxSeconds; ++i) {
            if (pumpUntil(done, std::chrono::milliseconds(150))) return true;
            clock.advanceMs(1000);
        }
        return pumpUntil(done, std::chrono::milliseconds(150));
    }
    // The view on `port` with the real host controller, started and registered.
    void startView(uint16_t port) {
        AppSettings s;
        s.serverHost = "127.0.0.1";
        s.serverPort = std::to_string(port);
        s.language = "en";
        ASSERT_TRUE(s.save());
        view = std::make_unique<QuorvinMainView>(1000, 800);
        view->setWindowHost(&window);
        auto adapter = std::make_unique<HostControllerAdapter>();
        HostControllerTestPeer::capture(adapter->controller()).stun.host.clear();  // no STUN server on the internet
        view->startHost(std::move(adapter));
        ASSERT_TRUE(pumpUntil([&] { return view->state().signalingLink == SignalingLink::Online; }));
        ASSERT_EQ(codeWithoutBlanks(view->state().deviceCode).size(), 9u);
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
    HostControllerTestPeer::capture(controller).stun.host.clear();  // no STUN server on the internet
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

// The host's back-off timers run on the manual clock, which outlives the view.
class ServerOutage : public MainViewWithHost {
protected:
    platform::ScopedManualClock clock;
};

// The server goes away under a registered host: the window stops calling the host online, and
// Connect says at once that there is no server instead of waiting out its thirty seconds.
TEST_F(ServerOutage, WhileTheServerIsDownTheWindowSaysSoAndConnectIsRefusedAtOnce) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ASSERT_NO_FATAL_FAILURE(startView(server.port()));
    EXPECT_STREQ(hostStateLabel(view->state()).text, "Online");
    std::vector<ViewerWindowRequest> opened;
    view->actions().openViewerWindow = [&](const ViewerWindowRequest& r, std::shared_ptr<ViewerWindowEvents>) {
        opened.push_back(r);
        return std::shared_ptr<ViewerWindowLink>();
    };

    server.kill();
    ASSERT_TRUE(pumpUntil([&] { return signalingDown(view->state().signalingLink); }));
    EXPECT_STREQ(hostStateLabel(view->state()).text, "Reconnecting...");
    EXPECT_EQ(view->state().hostStatus, "Reconnecting...");

    view->inputTextFor(HitID::InputPartnerCode).setText("123456789");
    clickControl(HitID::ConnectPartner);
    EXPECT_TRUE(view->state().showConnecting);
    EXPECT_TRUE(view->state().connectingError);
    EXPECT_EQ(view->state().connectingStatus, "No connection to the server");
    EXPECT_TRUE(opened.empty());
}

// Another copy's server is restarted on the same port with the same state file (stopped as its
// script stops it, or killed; at once, or after the host gave up resuming its session): the host
// resumes, or registers again, with its own code, and the window shows that code as reachable.
TEST_F(ServerOutage, AfterItsServerIsRestartedTheHostShowsItsCodeAgain) {
    struct Case {
        const char* name;
        bool killed;
        bool outlastsResumption;
    };
    const Case cases[] = {{"stopped", false, false}, {"killed", true, false}, {"stopped for long", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        ServerProcess::Options options;
        options.extraArgs = {"--state", path(std::string("state-") + c.name + ".json")};
        ASSERT_TRUE(server.start(options));
        options.port = server.port();
        ASSERT_NO_FATAL_FAILURE(startView(server.port()));
        const std::string code = view->state().deviceCode;

        if (c.killed) {
            server.kill();
        } else {
            server.stop();
        }
        ASSERT_TRUE(pumpUntil([&] { return signalingDown(view->state().signalingLink); }));
        // The client forgets its room once it stops trying to resume the session.
        if (c.outlastsResumption) {
            ASSERT_TRUE(advanceUntil(*clock, [&] { return view->host()->roomCode().empty(); }, 900));
        }
        ASSERT_TRUE(server.start(options));
        ASSERT_TRUE(advanceUntil(*clock, [&] { return view->state().signalingLink == SignalingLink::Online; }));
        EXPECT_EQ(view->state().deviceCode, code);
        EXPECT_STREQ(hostStateLabel(view->state()).text, "Online");
        EXPECT_EQ(view->state().hostStatus, "Ready for connection");
        EXPECT_EQ(view->host()->roomCode(), codeWithoutBlanks(code));
        view.reset();
        platform::pumpMainQueue();
    }
}

}  // namespace
}  // namespace quorvin::test
