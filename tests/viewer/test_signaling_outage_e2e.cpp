// A viewer controller in session with a real host controller through quorvin-server on
// 127.0.0.1, while the server goes away: killed and restarted with its state, restarted having
// forgotten everything, restarted with its sessions expired, or kept away past the ten attempts
// of the resumption. The session runs on peer to peer throughout (messages still cross the data
// channels both ways afterwards), nothing ends or warns on the viewer, and the host is registered
// again: with its own code (and, when resuming, its own session) when the server kept its state.
//
// Everything runs on the manual clock, so the outage that outlasts the resumption takes no real
// minutes. Between two steps of the clock one message crosses each way on the ordered "input"
// channel, behind the heartbeats each side sent in that step: neither side ever finds the other
// silent, however slowly the machine runs.
#include "base/clock.h"
#include "host/control_route_probe.h"
#include "support/process_log.h"
#include "support/server_process.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::HostSide;
using quorvin::test::pumpUntil;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

namespace {

// The host dispatcher's hand-overs, recorded while installed.
class HostRoutes {
public:
    HostRoutes() {
        quorvin::host::setControlRouteProbe([this](const std::string&, const std::string& route, const json& detail) {
            rec.add(route + ":" + detail.dump());
        });
    }
    ~HostRoutes() { quorvin::host::setControlRouteProbe(nullptr); }
    HostRoutes(const HostRoutes&) = delete;
    HostRoutes& operator=(const HostRoutes&) = delete;
    quorvin::test::Recorder rec;
};

enum class Outage {
    RestartedWithState,     // the client resumes its session
    RestartedWithoutState,  // "session-not-found"
    RestartedExpired,       // its state, but every session expired: "session-expired"
    KeptAwayThenRestarted,  // past the resumption's limit, then back with its state
};

class SignalingOutage : public ::testing::Test {
protected:
    void SetUp() override { DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration()); }
    void TearDown() override { DataChannelManager::overrideIceConfiguration(std::nullopt); }

    // One message each way on the input channel: the viewer's screen (a new width each time)
    // reaches the host's dispatcher, the host's file-transfer switch reaches the viewer.
    [[nodiscard]] bool exchange(ViewerHarness& h, HostSide& host, const std::string& sid) {
        const int width = 1000 + ++exchanges_;
        h.viewer->commands().sendDataChannelMessage({{"type", "viewer-screen"},
                                                     {"width", width},
                                                     {"height", 700},
                                                     {"matchRequested", false},
                                                     {"units", "logical-points"},
                                                     {"viewerScaleFactor", 1.0},
                                                     {"viewerPlatform", "mac"}});
        const std::string seen =
            "applyViewerRequestedResolution:" + json({{"width", width}, {"height", 700}, {"match", false}}).dump();
        if (!routes_.rec.waitForEvent(seen, 1, quorvin::test::kViewerWait)) return false;
        const size_t switches = h.withPrefix("file-transfer:").size();
        host.host->toggleFileTransfer(sid);
        return pumpUntil([&] { return h.withPrefix("file-transfer:").size() > switches; });
    }

    // Moves the clock on a second at a time, exchanging after each step, until `done` holds;
    // false after `maxSeconds` of the clock or when an exchange fails.
    template <class F>
    [[nodiscard]] bool advanceUntil(ViewerHarness& h, HostSide& host, const std::string& sid, F done, int maxSeconds) {
        for (int i = 0; i < maxSeconds; ++i) {
            quorvin::platform::pumpMainQueue();
            if (done()) return true;
            clock_->advanceMs(1000);
            if (!exchange(h, host, sid)) return false;
        }
        return done();
    }

    void run(Outage outage);

    quorvin::platform::ScopedManualClock clock_;  // first: it outlives every timer of the test
    ViewerFolders folders_;
    HostRoutes routes_;
    int exchanges_ = 0;
};

void SignalingOutage::run(Outage outage) {
    const std::string state = folders_.dir() / "server-state.json";
    quorvin::test::ServerProcess server;
    quorvin::test::ServerProcess::Options options;
    options.extraArgs = {"--state", state};
    ASSERT_TRUE(server.start(options));
    options.port = server.port();

    HostSide host(server.url(), "outage-host");
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);
    ViewerHarness h;
    h.viewer->updateCallbacks([&h](ViewerController::Callbacks& cb) {
        cb.onSessionEnded = [&h](const std::string& reason) { h.rec.add("ended:" + reason); };
    });
    h.connect(server.url(), code, "Vera");
    const std::string rid = host.waitRequestId();
    ASSERT_FALSE(rid.empty());
    quorvin::SessionPermissions permissions;
    permissions.audio = false;
    permissions.video = false;
    host.host->approveConnection(rid, permissions);
    ASSERT_TRUE(h.waitEvent("status:Connected"));
    const std::string sid = host.waitValue("connected:");
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(exchange(h, host, sid));
    const std::string hostSession = HostControllerTestPeer::signalingClient(*host.host)->sessionId();
    ASSERT_FALSE(hostSession.empty());
    const size_t statusesBefore = h.withPrefix("status:").size();

    auto& log = quorvin::test::ProcessLog::get();
    log.mark();
    server.kill();
    auto bothResuming = [&] {
        auto client = HostControllerTestPeer::signalingClient(*host.host);
        return client && client->isReconnecting() && Peer::signalingReconnecting(*h.viewer);
    };
    ASSERT_TRUE(pumpUntil(bothResuming));

    switch (outage) {
        case Outage::RestartedWithState:
            break;
        case Outage::RestartedWithoutState:
            options.extraArgs.clear();
            break;
        case Outage::RestartedExpired:
            options.extraArgs.insert(options.extraArgs.end(), {"--session-ttl-ms", "0"});
            break;
        case Outage::KeptAwayThenRestarted: {
            // Both clients have used up their ten attempts (or given up).
            auto logged = [&](const char* line) { return log.sinceMark().find(line) != std::string::npos; };
            auto pastTheLimit = [&] {
                const bool viewerDone = logged("[Viewer] Reconnecting 11...\n") || !h.withPrefix("ended:").empty();
                const bool hostDone = logged("[Host] Reconnecting 11...\n") || logged("[Host] Reconnect failed\n");
                return viewerDone && hostDone;
            };
            ASSERT_TRUE(advanceUntil(h, host, sid, pastTheLimit, 900));
            ASSERT_TRUE(h.withPrefix("ended:").empty()) << h.withPrefix("ended:").front();
            EXPECT_FALSE(logged("[Host] Reconnect failed\n")) << "a host with a live session does not give up";
            ASSERT_TRUE(bothResuming());
            break;
        }
    }
    ASSERT_TRUE(server.start(options));

    const bool resumes = outage == Outage::RestartedWithState || outage == Outage::KeptAwayThenRestarted;
    auto settled = [&] {
        auto client = HostControllerTestPeer::signalingClient(*host.host);
        if (!client || !client->isConnected() || client->roomCode().empty()) return false;
        if (resumes) return Peer::signalingConnected(*h.viewer);
        return !Peer::signalingReconnecting(*h.viewer);  // the viewer's resumption was refused
    };
    ASSERT_TRUE(advanceUntil(h, host, sid, settled, 600));

    // Messages still cross both ways, and stay crossing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange(h, host, sid));
    quorvin::platform::pumpMainQueue();
    EXPECT_TRUE(h.withPrefix("ended:").empty()) << h.withPrefix("ended:").front();
    EXPECT_TRUE(h.withPrefix("error:").empty());
    const auto statuses = h.withPrefix("status:");
    EXPECT_EQ(statuses.size(), statusesBefore) << "the viewer's window is told nothing: " << statuses.back();
    EXPECT_TRUE(Peer::running(*h.viewer));
    EXPECT_EQ(HostControllerTestPeer::sessionCount(*host.host), 1u);
    EXPECT_EQ(host.ui.count("disconnected:" + sid), 0u);
    if (outage != Outage::RestartedWithoutState) {
        EXPECT_EQ(HostControllerTestPeer::signalingClient(*host.host)->roomCode(), code) << "the host keeps its code";
    }
    if (resumes) {
        EXPECT_EQ(HostControllerTestPeer::signalingClient(*host.host)->sessionId(), hostSession)
            << "the host resumed, not registered afresh";
    }

    // The viewer leaves on purpose: the host hears of it through the peer connection.
    h.viewer->disconnect();
    EXPECT_TRUE(host.ui.waitForEvent("disconnected:" + sid, 1, quorvin::test::kViewerWait));
}

}  // namespace

TEST_F(SignalingOutage, AServerRestartedWithItsStateIsResumedWhileTheSessionStreamsOn) {
    run(Outage::RestartedWithState);
}

TEST_F(SignalingOutage, AServerThatForgotTheSessionsRefusesThemAndTheSessionStreamsOn) {
    run(Outage::RestartedWithoutState);
}

TEST_F(SignalingOutage, AServerWhoseSessionsExpiredRefusesThemAndTheHostKeepsItsCode) {
    run(Outage::RestartedExpired);
}

TEST_F(SignalingOutage, AServerAwayPastTheResumptionLimitIsResumedOnceBackAndTheSessionStreamsOn) {
    run(Outage::KeptAwayThenRestarted);
}
