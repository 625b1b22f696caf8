// A viewer controller and a real host controller meet through quorvin-server on 127.0.0.1: the
// viewer joins, waits for approval, re-joins, answers the offer and reaches "Connected"; the
// host's greeting is handled in its order on the dispatch thread and the viewer's opening
// messages reach the host; a saved password is tried once before the user is asked; a second
// offer replaces the manager without a second dispatch thread; and connections come and go
// without leaving threads, sockets or peer connections behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "app/identity.h"
#include "host/control_route_probe.h"
#include "signaling/peer_connection.h"
#include "support/server_process.h"
#include "viewer_test_support.h"

using nlohmann::json;
using quorvin::test::HostSide;
using quorvin::test::pumpUntil;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using Peer = ViewerControllerTestPeer;

namespace {

// The order in which the host greets a viewer; the entries it leaves out depend on its state.
const std::vector<std::string> kGreetingOrder = {
    "host-capabilities", "input-control",   "host-local-input-override", "view-paused", "audio-stopped",
    "file-transfer-permission", "audio-devices", "screen-info", "display-list"};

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
    Recorder rec;
};

// Every host message the dispatch thread handles, with the thread that handled it.
class HostMessageLog {
public:
    void attach(ViewerController& v) {
        v.updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.hostMessageObserver = [this](const json& m) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    threads_.insert(std::this_thread::get_id());
                }
                rec.add(m.value("type", ""));
            };
        });
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    Recorder rec;

private:
    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

struct FixedScreen : ViewerAnchor {
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1280, 800, 2.0}; }
};

class ViewerWithHost : public ::testing::Test {
protected:
    void SetUp() override {
        DataChannelManager::overrideIceConfiguration(quorvin::test::loopbackConfiguration());
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { DataChannelManager::overrideIceConfiguration(std::nullopt); }

    // The host user approves the nth request (video and sound off: nothing to capture here).
    static void approve(HostSide& host, size_t nth = 1) {
        const std::string rid = host.waitRequestId(nth);
        ASSERT_FALSE(rid.empty());
        quorvin::SessionPermissions permissions;
        permissions.audio = false;
        permissions.video = false;
        host.host->approveConnection(rid, permissions);
    }

    ViewerFolders folders;
    quorvin::test::ServerProcess server;
};

}  // namespace

TEST_F(ViewerWithHost, AnApprovedViewerIsConnectedAndHandlesTheGreetingInOrderOnTheDispatchThread) {
    HostRoutes routes;
    HostSide host(server.url(), "viewer-e2e-host");
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);

    ViewerHarness h;
    auto& v = *h.viewer;
    auto view = std::make_shared<FixedScreen>();
    v.setMainViewerAnchor(view);
    HostMessageLog log;
    log.attach(v);
    h.connect(server.url(), code, "Vera");
    // Text copied before the clipboard channel exists waits for its opening.
    Peer::clipboard(v).park("copied before the channel opened");
    approve(host);

    ASSERT_TRUE(h.waitEvent("status:Connected"));
    EXPECT_EQ(h.withPrefix("status:"),
              (std::vector<std::string>{"Connecting...", "Joining room...", "Waiting for host...", "Waiting for approval...",
                                        "Approved — joining...", "Waiting for host...", "Connected"}));
    EXPECT_EQ(h.withPrefix("identity:"), std::vector<std::string>{"Test Host|"});
    EXPECT_EQ(h.rec.count("connected"), 1u);
    EXPECT_TRUE(h.withPrefix("error:").empty());
    EXPECT_TRUE(Peer::dcConnected(v));
    const std::string sid = host.waitValue("connected:");
    EXPECT_FALSE(sid.empty());

    // The greeting, in the host's order, on the one dispatch thread: the messages every host
    // sends, with those that depend on its state (sound, the host user's input) in their places.
    ASSERT_TRUE(log.rec.waitFor(
        [](const auto& ev) { return std::find(ev.begin(), ev.end(), "display-list") != ev.end(); },
        quorvin::test::kViewerWait));
    const auto received = log.rec.events();
    std::vector<std::string> greeting;
    for (const auto& type : received)
        if (std::find(kGreetingOrder.begin(), kGreetingOrder.end(), type) != kGreetingOrder.end()) greeting.push_back(type);
    std::vector<std::string> always;
    for (const auto& type : greeting)
        if (type != "host-local-input-override" && type != "audio-stopped" && type != "audio-devices") always.push_back(type);
    EXPECT_EQ(always, (std::vector<std::string>{"host-capabilities", "input-control", "view-paused",
                                                "file-transfer-permission", "screen-info", "display-list"}))
        << ::testing::PrintToString(received);
    auto rank = [](const std::string& type) { return std::find(kGreetingOrder.begin(), kGreetingOrder.end(), type); };
    EXPECT_TRUE(std::is_sorted(greeting.begin(), greeting.end(),
                               [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); }))
        << ::testing::PrintToString(received);
    EXPECT_EQ(log.threads(), std::set<std::thread::id>{Peer::dispatchThreadId(v)});
    EXPECT_EQ(Peer::dispatchStarts(v), 1u);
    // The greeting granted input and file transfer.
    ASSERT_TRUE(h.waitEvent("input-usable:1"));
    EXPECT_TRUE(v.hostMessages().canUseRemoteInputTools());
    EXPECT_TRUE(v.hostMessages().fileTransferAllowed());

    // The viewer's opening messages reached the host's dispatcher.
    EXPECT_TRUE(routes.rec.waitForEvent(
        "applyViewerRequestedResolution:" + json({{"width", 1280}, {"height", 800}, {"match", false}}).dump()));
    EXPECT_TRUE(routes.rec.waitForEvent("sendCursorResync:" + json({{"reason", "capability-on"}}).dump()));
    EXPECT_TRUE(routes.rec.waitForEvent("sendCursorResync:" + json({{"reason", "toggle-cursor-on"}}).dump()));
    const std::string parked = "copied before the channel opened";
    EXPECT_TRUE(routes.rec.waitForEvent("pasteboardWrite:" + json({{"bytes", parked.size()}}).dump()));
    EXPECT_EQ(Peer::clipboard(v).texts().lastSent, parked);
    EXPECT_FALSE(Peer::clipboard(v).texts().parkedPending);

    // The viewer leaves: the host tears its session down; a second disconnect finds nothing.
    v.disconnect();
    const auto trace = Peer::teardownTrace(v);
    EXPECT_EQ(trace, (std::vector<std::string>{"dispatch", "decode", "render", "signaling", "peer-connection"}));
    EXPECT_TRUE(host.ui.waitForEvent("disconnected:" + sid, 1, quorvin::test::kViewerWait));
    v.disconnect();
    EXPECT_TRUE(Peer::teardownTrace(v).empty());
    EXPECT_EQ(h.rec.count("ended"), 0u) << "a disconnect of the viewer's own is no end-of-connection notice";
}

TEST_F(ViewerWithHost, ASavedPasswordIsTriedOnceThenTheTypedOneGetsIn) {
    {
        AppSettings settings;
        settings.unattendedEnabled = true;
        settings.unattendedPassword = "open sesame";
        ASSERT_TRUE(settings.save());
    }
    HostSide host(server.url(), "viewer-password-host");
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);

    ViewerHarness h;
    auto& v = *h.viewer;
    v.setSavedPasswordHash(quorvin::accessPasswordHash("an old password"));
    // Without a name of its own the viewer announces the computer's name.
    h.connect(server.url(), code, "");
    ASSERT_TRUE(h.waitEvent("password-failed"));
    EXPECT_EQ(h.rec.count("status:Authenticating..."), 1u);
    EXPECT_EQ(h.rec.count("prompt"), 0u);

    // Asked again, the viewer does not repeat the saved hash: it asks the user.
    ASSERT_TRUE(Peer::receive(v, json{{"type", "password-required"}}));
    EXPECT_EQ(h.rec.count("prompt"), 1u);
    EXPECT_EQ(h.rec.count("status:Authenticating..."), 1u);

    // The main view sends the hash of what the user typed through this connection.
    ASSERT_TRUE(v.sendPasswordAttempt(quorvin::accessPasswordHash("open sesame")));
    ASSERT_TRUE(h.waitEvent("status:Connected"));
    // The server answers in order: a repeated saved hash would have been rejected again first.
    EXPECT_EQ(h.rec.count("password-failed"), 1u);
    EXPECT_EQ(h.rec.count("status:Approved — joining..."), 1u);
    char computer[256] = {};
    ASSERT_EQ(::gethostname(computer, sizeof(computer) - 1), 0);
    std::string expectedName(computer);
    expectedName = expectedName.substr(0, expectedName.find(".local"));
    EXPECT_EQ(host.ui.count("request:" + host.waitRequestId() + "|" + expectedName), 1u);
    EXPECT_FALSE(host.waitValue("resolved:").empty()) << "the server settled the request, not the host user";
}

TEST_F(ViewerWithHost, ASecondOfferReplacesTheManagerAndKeepsTheOneDispatchThread) {
    HostSide host(server.url(), "viewer-reoffer-host");
    const std::string code = host.waitCode();
    ViewerHarness h;
    auto& v = *h.viewer;
    HostMessageLog log;
    log.attach(v);
    h.connect(server.url(), code, "Vera");
    approve(host);
    ASSERT_TRUE(h.waitEvent("status:Connected"));
    // "Connected" is raised first; the dispatch thread starts once the opening messages are out.
    ASSERT_TRUE(pumpUntil([&] { return Peer::dispatchThreadJoinable(v); }));
    const auto dispatchThread = Peer::dispatchThreadId(v);

    // A sender's copy, as the feedback or dispatch thread holds one for the length of a send.
    auto held = Peer::channels(v);
    ASSERT_TRUE(held);
    std::weak_ptr<DataChannelManager> first = held;

    // Another offer, from an offerer of the test's own.
    Recorder offers;
    std::mutex sdpMutex;
    std::string sdp;
    DataChannelManager offerer(true);
    offerer.onLocalSdp = [&](const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(sdpMutex);
            sdp = text;
        }
        offers.add("sdp");
    };
    offerer.init();
    ASSERT_TRUE(offers.waitForEvent("sdp"));
    {
        std::lock_guard<std::mutex> lock(sdpMutex);
        ASSERT_TRUE(Peer::receive(v, json{{"type", "offer"}, {"sdp", sdp}}));
    }

    const auto replacement = Peer::channels(v);
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, held);
    // The replaced manager is closed, yet whole for the sender that still holds it.
    EXPECT_FALSE(held->isConnected());
    held->sendMessage({{"type", "quality-mode"}, {"mode", "auto"}});
    EXPECT_FALSE(held->sendClipboardMessage({{"type", "clipboard-sync"}, {"content", "x"}}));
    held.reset();
    EXPECT_TRUE(first.expired()) << "the controller kept the replaced manager";

    // Still the one dispatch thread, and it still hands messages over.
    EXPECT_EQ(Peer::dispatchStarts(v), 1u);
    EXPECT_EQ(Peer::dispatchThreadId(v), dispatchThread);
    EXPECT_TRUE(Peer::dispatchRunning(v));
    Peer::enqueue(v, {{"type", "probe-ack"}});
    EXPECT_TRUE(log.rec.waitForEvent("probe-ack"));
    EXPECT_EQ(log.threads(), std::set<std::thread::id>{dispatchThread});

    v.disconnect();
    EXPECT_EQ(Peer::teardownTrace(v),
              (std::vector<std::string>{"dispatch", "decode", "render", "signaling", "peer-connection"}));
    offerer.close();
}

// Fifty connections on the cheapest path that still builds and tears down every thread and
// socket the controller owns today (signaling socket, decode and render threads, dispatch
// thread, a UDP socket with its receive thread), then three full ones with a peer connection.
TEST_F(ViewerWithHost, ConnectionsComeAndGoWithoutLeavingThreadsSocketsOrPeerConnections) {
    ViewerHarness h;
    auto& v = *h.viewer;
    auto cheapCycle = [&](int round) {
        const size_t opened = h.rec.count("status:Joining room...");
        h.connect(server.url(), "000000000", "Vera");
        ASSERT_TRUE(h.waitEvent("status:Joining room...", opened + 1)) << "round " << round;
        Peer::startDispatch(v);
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket, 0);
        v.receiver().adoptForTests(socket, [&v, fd = socket] {
            while (v.receiver().running()) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                timeval wait{0, 10'000};
                ::select(fd + 1, &set, nullptr, nullptr, &wait);
            }
        });
        v.disconnect();
        ASSERT_EQ(Peer::teardownTrace(v),
                  (std::vector<std::string>{"udp-receive", "udp-socket", "dispatch", "decode", "render", "signaling"}))
            << "round " << round;
    };
    cheapCycle(0);  // warms up the process-wide pools
    const size_t threads = quorvin::test::threadCount();
    const size_t descriptors = quorvin::test::descriptorCount();
    for (int round = 1; round <= 50; ++round) {
        cheapCycle(round);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(pumpUntil([&] { return quorvin::test::threadCount() <= threads; }))
        << quorvin::test::threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(pumpUntil([&] { return quorvin::test::descriptorCount() <= descriptors; }))
        << quorvin::test::descriptorCount() << " descriptors, " << descriptors << " before";

    // Full connections to a real host.
    HostSide host(server.url(), "viewer-cycle-host");
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);
    auto fullCycle = [&](size_t round) {
        const size_t connectedBefore = h.rec.count("status:Connected");
        h.connect(server.url(), code, "Vera");
        approve(host, round);
        ASSERT_TRUE(h.waitEvent("status:Connected", connectedBefore + 1)) << "round " << round;
        v.disconnect();
        ASSERT_TRUE(host.ui.waitForEvent("disconnected:" + host.waitRequestId(round), 1, quorvin::test::kViewerWait));
        ASSERT_TRUE(pumpUntil([&] { return HostControllerTestPeer::sessionCount(*host.host) == 0; }));
    };
    fullCycle(1);
    const int engines = quorvin::rtc::PeerConnection::liveEngineCount();
    const size_t fullThreads = quorvin::test::threadCount();
    const size_t fullDescriptors = quorvin::test::descriptorCount();
    for (size_t round = 2; round <= 3; ++round) {
        fullCycle(round);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(pumpUntil([&] { return quorvin::rtc::PeerConnection::liveEngineCount() <= engines; }))
        << quorvin::rtc::PeerConnection::liveEngineCount() << " peer connections, " << engines << " before";
    EXPECT_TRUE(pumpUntil([&] { return quorvin::test::threadCount() <= fullThreads; }))
        << quorvin::test::threadCount() << " threads, " << fullThreads << " before";
    EXPECT_TRUE(pumpUntil([&] { return quorvin::test::descriptorCount() <= fullDescriptors; }))
        << quorvin::test::descriptorCount() << " descriptors, " << fullDescriptors << " before";
}

// The signaling connection drops while the viewer waits for approval: the client resumes
// ("Reconnecting..."), and a server that no longer knows the session ends the connection, once.
TEST_F(ViewerWithHost, ALostSignalingConnectionResumesAndEndsWhenTheServerForgotTheSession) {
    HostSide host(server.url(), "viewer-resume-host");
    const std::string code = host.waitCode();
    ASSERT_EQ(code.size(), 9u);
    ViewerHarness h;
    h.connect(server.url(), code, "Vera");
    ASSERT_TRUE(h.waitEvent("status:Waiting for approval..."));

    const uint16_t port = server.port();
    server.kill();
    ASSERT_TRUE(h.waitEvent("status:Reconnecting..."));
    quorvin::test::ServerProcess::Options again;
    again.port = port;
    ASSERT_TRUE(server.start(again));
    ASSERT_TRUE(h.waitEvent("ended"));
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.rec.count("ended"), 1u);
    EXPECT_TRUE(Peer::disconnectNotified(*h.viewer));
}
