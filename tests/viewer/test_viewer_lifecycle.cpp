// The controller's lifecycle without a peer: the fixed teardown order with the UDP socket closed
// only after its receive thread, disconnect twice, connect over a running connection, the
// renderer's failure, the once-only end-of-connection notice, callback slots replaced while they
// run, and the native cursor refresh spacing on the manual clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>

#include "base/clock.h"
#include "base/switches.h"
#include "viewer/native_cursor_refresh.h"
#include "viewer_test_support.h"

using quorvin::test::kNowhereUrl;
using quorvin::test::ProcessLog;
using quorvin::test::pumpUntil;
using quorvin::test::Recorder;
using quorvin::test::ViewerFolders;
using quorvin::test::ViewerHarness;
using quorvin::viewer::Lifeline;
using quorvin::viewer::NativeCursorRefresh;
using Peer = ViewerControllerTestPeer;

namespace {

// Signaling before the peer connection: its handlers create and wire managers, so none may run
// once the manager is closed.
const std::vector<std::string> kFullTeardown = {"clipboard", "feedback", "relay-bind", "udp-receive",
                                                "udp-socket", "dispatch", "decode",     "render",
                                                "file-send",  "signaling", "peer-connection"};

// A stand-in for a later stage's worker: runs until its flag is cleared, then records its exit.
std::thread flagWorker(std::atomic<bool>& flag, Recorder& exits, const char* name) {
    flag = true;
    return std::thread([&flag, &exits, name] {
        while (flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exits.add(name);
    });
}

int boundUdpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

ino_t inodeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Every later-stage slot of a running controller filled with a worker, as the UDP, feedback,
// clipboard and file stages will fill them. The receive worker waits in select() on the socket,
// as the real loop does, and records any wait that finds the descriptor closed.
struct FilledStages {
    Recorder exits;
    int socket = -1;
    ino_t socketInode = 0;

    void fill(ViewerController& v) {
        Peer::clipboard(v).adoptWatchForTests([&v, this] {
            while (Peer::clipboard(v).watchRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exits.add("clipboard");
        });
        v.congestionReport().adoptForTests([&v, this] {
            while (v.congestionReport().running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exits.add("feedback");
        });
        Peer::fileSend(v).thread = flagWorker(Peer::fileSend(v).running, exits, "file-send");
        socket = boundUdpSocket();
        socketInode = inodeOf(socket);
        const int fd = socket;
        v.receiver().adoptForTests(fd, [&v, this, fd] {
            while (v.receiver().running()) {
                fd_set set;
                FD_ZERO(&set);
                FD_SET(fd, &set);
                timeval wait{0, 10'000};
                if (::select(fd + 1, &set, nullptr, nullptr, &wait) < 0 || inodeOf(fd) != socketInode)
                    exits.add("receive-saw-a-closed-socket");
            }
            exits.add("udp-receive");
        });
        Peer::relay(v).adoptThreadForTests([&v, this] {
            while (v.receiver().running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            exits.add("relay-bind");
        });
        Peer::startDispatch(v);
        Peer::setChannels(v, std::make_shared<DataChannelManager>(false));
    }
};

}  // namespace

TEST(ViewerTeardown, StopsEveryStageInTheFixedOrderAndClosesTheSocketOnlyAfterItsReceiveThread) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    h.connect(kNowhereUrl, "123456789");
    ASSERT_TRUE(Peer::running(v));
    FilledStages stages;
    stages.fill(v);
    ASSERT_TRUE(Peer::dispatchThreadJoinable(v));

    v.disconnect();

    EXPECT_EQ(Peer::teardownTrace(v), kFullTeardown);
    // Each flag is cleared only once the stage before has joined, so the workers ended in order;
    // the relay-bind and receive threads share the UDP path's flag and end in either order.
    auto exits = stages.exits.events();
    ASSERT_EQ(exits.size(), 5u) << ::testing::PrintToString(exits);
    if (exits[2] == "udp-receive") std::swap(exits[2], exits[3]);
    EXPECT_EQ(exits, (std::vector<std::string>{"clipboard", "feedback", "relay-bind", "udp-receive", "file-send"}));
    EXPECT_EQ(v.receiver().descriptor(), -1);
    EXPECT_NE(inodeOf(stages.socket), stages.socketInode) << "the socket was left open";
    EXPECT_FALSE(Peer::running(v));
    EXPECT_FALSE(Peer::hasSignalingClient(v));
    EXPECT_FALSE(Peer::dispatchThreadJoinable(v));
    EXPECT_FALSE(v.decodeStage().threadRunning());
    EXPECT_FALSE(v.renderStage().threadRunning());
}

TEST(ViewerTeardown, ASecondDisconnectOnlyLogsAndChangesNothing) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    h.connect(kNowhereUrl, "123456789");
    v.disconnect();
    ASSERT_FALSE(Peer::teardownTrace(v).empty());

    ProcessLog::get().mark();
    v.disconnect();
    EXPECT_TRUE(Peer::teardownTrace(v).empty());
    EXPECT_NE(ProcessLog::get().sinceMark().find("Disconnecting (cleanup-only)"), std::string::npos);
    EXPECT_FALSE(Peer::running(v));
    EXPECT_FALSE(Peer::hasSignalingClient(v));
    // And the controller connects again afterwards as if new.
    h.connect(kNowhereUrl, "123456789");
    EXPECT_TRUE(Peer::running(v));
    EXPECT_TRUE(Peer::hasSignalingClient(v));
}

TEST(ViewerTeardown, ConnectOnARunningControllerTearsTheOldConnectionDownFirst) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    h.connect(kNowhereUrl, "123456789");
    FilledStages stages;
    stages.fill(v);

    h.connect(kNowhereUrl, "987654321");

    EXPECT_EQ(Peer::teardownTrace(v), kFullTeardown);
    EXPECT_TRUE(Peer::running(v));
    EXPECT_TRUE(Peer::hasSignalingClient(v));
    EXPECT_TRUE(v.decodeStage().threadRunning());
    EXPECT_TRUE(v.renderStage().threadRunning());
    EXPECT_FALSE(Peer::dispatchThreadJoinable(v));
    EXPECT_EQ(v.receiver().descriptor(), -1);
}

TEST(ViewerTeardown, TheRendererIsPreparedForASurfaceAndReleasedAtTheEnd) {
    ViewerFolders folders;
    int surface = 0, device = 0;
    struct Case {
        const char* what;
        bool giveDevice;
        bool initSucceeds;
    };
    for (const Case c : {Case{"no device: nothing to prepare", false, true}, Case{"prepared", true, true},
                         Case{"preparation fails", true, false}}) {
        SCOPED_TRACE(c.what);
        ViewerHarness h;
        auto& v = *h.viewer;
        Recorder renderer;
        v.updateStageHooks([&](ViewerController::StageHooks& hooks) {
            hooks.initRenderer = [&, ok = c.initSucceeds](void* s, void* d) {
                renderer.add(s == &surface && d == &device ? "init" : "init-with-wrong-handles");
                return ok;
            };
            hooks.releaseRenderer = [&] { renderer.add("release"); };
        });
        if (c.giveDevice) v.setRenderSurface(&surface, &device);
        h.connect(kNowhereUrl, "123456789");
        if (!c.initSucceeds) {
            EXPECT_EQ(h.withPrefix("error:"), std::vector<std::string>{"Renderer initialization failed"});
            EXPECT_EQ(h.withPrefix("status:"), std::vector<std::string>{"Connecting..."});
            EXPECT_FALSE(Peer::running(v));
            EXPECT_FALSE(Peer::hasSignalingClient(v));
            EXPECT_FALSE(v.decodeStage().threadRunning());
            EXPECT_FALSE(v.renderStage().threadRunning());
        } else {
            EXPECT_TRUE(Peer::running(v));
            EXPECT_TRUE(v.decodeStage().threadRunning());
        }
        v.disconnect();
        v.disconnect();
        const std::vector<std::string> expected =
            !c.giveDevice ? std::vector<std::string>{}
            : c.initSucceeds ? std::vector<std::string>{"init", "release"}
                             : std::vector<std::string>{"init"};
        EXPECT_EQ(renderer.events(), expected);
    }
}

TEST(ViewerEndOfConnection, IsRaisedOnceOnTheMainQueueWhateverEndsIt) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    std::thread::id endedOn;
    h.viewer->updateCallbacks([&](ViewerController::Callbacks& cb) {
        cb.onSessionEnded = [&](const std::string&) {
            endedOn = std::this_thread::get_id();
            h.rec.add("ended");
        };
    });
    h.connect(kNowhereUrl, "123456789");
    // The peer connection's own report, then the channel's close and the server's notice.
    std::thread engine([&] { Peer::peerState(v, "closed"); });
    engine.join();
    EXPECT_FALSE(Peer::disconnectNotified(v)) << "\"closed\" does not end the connection";
    std::thread([&] { Peer::peerState(v, "failed"); }).join();
    Peer::notifyDisconnectedAsync(v, "datachannel-close");
    Peer::notifyDisconnectedAsync(v, nullptr);
    ASSERT_TRUE(h.waitEvent("ended"));
    EXPECT_EQ(endedOn, std::this_thread::get_id()) << "not run on the main queue";
    // Nothing else is queued for it.
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.rec.count("ended"), 1u);

    // After disconnect, a late notice is ignored; a new connection may end again, once.
    v.disconnect();
    Peer::notifyDisconnectedAsync(v, "webrtc-disconnected");
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.rec.count("ended"), 1u);
    h.connect(kNowhereUrl, "123456789");
    std::thread([&] { Peer::peerState(v, "disconnected"); }).join();
    std::thread([&] { Peer::peerState(v, "failed"); }).join();
    ASSERT_TRUE(h.waitEvent("ended", 2));
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(h.rec.count("ended"), 2u);
}

TEST(ViewerEndOfConnection, ANoticeForADestroyedControllerRunsNothing) {
    ViewerFolders folders;
    Recorder rec;
    {
        ViewerController v;
        v.updateCallbacks([&](ViewerController::Callbacks& cb) { cb.onSessionEnded = [&](const std::string&) { rec.add("ended"); }; });
        ViewerController::ConnectOptions options;
        options.signalingUrl = kNowhereUrl;
        options.roomCode = "123456789";
        options.viewerName = "Vera";
        v.connect(options);
        Peer::notifyDisconnectedAsync(v, "peer-disconnected");
    }
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(rec.size(), 0u);
}

// The window replaces or empties the slots on the main thread while engine threads raise them:
// a slot being called is a copy, so its captured state lives until the call returns.
TEST(ViewerCallbacks, ASlotEmptiedWhileItRunsFinishesWithItsOwnState) {
    ViewerFolders folders;
    ViewerHarness h;
    auto& v = *h.viewer;
    h.connect(kNowhereUrl, "123456789");
    std::latch entered(1), release(1);
    std::atomic<size_t> seen{0};
    v.updateCallbacks([&](ViewerController::Callbacks& cb) {
        cb.onStatus = [&, payload = std::string(200, 'x')](const std::string& text) {
            if (text != "Waiting for host...") return;
            entered.count_down();
            release.wait();
            seen = payload.size();  // the capture must still be there
        };
    });
    std::thread signaling([&] { Peer::receive(v, nlohmann::json{{"type", "room-joined"}}); });
    entered.wait();
    v.clearCallbacks();
    release.count_down();
    signaling.join();
    EXPECT_EQ(seen.load(), 200u);

    // Emptied means silent.
    const size_t before = h.rec.size();
    Peer::receive(v, nlohmann::json{{"type", "connection-rejected"}});
    EXPECT_EQ(h.rec.size(), before);
}

TEST(ViewerCallbacks, ClearingKeepsOnlyThePresentationReport) {
    ViewerController v;
    ViewerController::Callbacks cb;
    cb.onStatus = [](const std::string&) {};
    cb.presentationReportProvider = [] { return nlohmann::json::array({1}); };
    v.setCallbacks(cb);
    v.clearCallbacks();
    const auto copy = [&] {
        ViewerController::Callbacks out;
        v.updateCallbacks([&](ViewerController::Callbacks& current) { out = current; });
        return out;
    }();
    EXPECT_FALSE(copy.onStatus);
    ASSERT_TRUE(copy.presentationReportProvider);
    EXPECT_EQ(copy.presentationReportProvider(), nlohmann::json::array({1}));
}

// A refresh of one window that counts the refreshes and always chooses the cursor again.
std::function<uint64_t()> countingRefresh(int& applied) {
    return [&applied]() -> uint64_t {
        ++applied;
        return 0;
    };
}

TEST(ViewerNativeCursor, RefreshesAreSpacedAndAPendingOneRunsOnceMore) {
    quorvin::platform::ScopedManualClock clock;
    auto owner = std::make_shared<Lifeline>();
    int applied = 0;
    NativeCursorRefresh v({countingRefresh(applied), nullptr}, owner);
    auto pump = [] { quorvin::platform::pumpMainQueue(); };

    v.request("first");
    pump();
    EXPECT_EQ(applied, 1) << "the first refresh runs at once";

    v.request("soon after");
    pump();
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(v.deferred(), 1u);
    clock->advanceMs(32);
    pump();
    EXPECT_EQ(applied, 1);
    clock->advanceMs(1);
    pump();
    EXPECT_EQ(applied, 2) << "deferred to 33 ms after the last one";

    // Requests while one is pending re-arm it: exactly one more refresh, 33 ms after.
    v.request("a");
    v.request("b");
    v.request("c");
    clock->advanceMs(33);
    pump();
    EXPECT_EQ(applied, 3);
    clock->advanceMs(33);
    pump();
    EXPECT_EQ(applied, 4);
    clock->advanceMs(200);
    pump();
    EXPECT_EQ(applied, 4);
    EXPECT_EQ(v.requests(), 5u) << "the re-armed refresh is no request of its own";
    EXPECT_EQ(v.rearmed(), 1u);
    EXPECT_EQ(v.applied(), 4u);
    owner->end();
}

TEST(ViewerNativeCursor, TheSummaryCountsWhatTheRequestsCameToEachFiveSeconds) {
    quorvin::platform::ScopedManualClock clock;
    auto owner = std::make_shared<Lifeline>();
    // Two windows: one is chosen again at each refresh, the other is left alone as unchanged.
    NativeCursorRefresh v({[] { return uint64_t{1}; }, nullptr}, owner);
    auto pump = [] { quorvin::platform::pumpMainQueue(); };
    ProcessLog::get().mark();

    v.request("first");
    pump();  // the first refresh writes the first summary at once
    v.request("soon after");
    v.request("re-arms");
    clock->advanceMs(33);
    pump();
    clock->advanceMs(33);
    pump();  // the re-armed one
    clock->advanceMs(4933);
    v.request("before the five seconds");
    pump();
    clock->advanceMs(1);
    v.request("five seconds on");
    clock->advanceMs(33);
    pump();
    EXPECT_EQ(v.applied(), 5u);

    const std::string log = ProcessLog::get().sinceMark();
    const std::string first =
        "NATIVE-CURSOR-REFRESH-SUM rx=1 dispatched=1 exec=1 capDeferred=0 dedupedPerWindow=1 reArmed=0";
    // Since the first (the refresh 1 ms short of five seconds wrote none): four requests, of
    // which one re-armed the pending refresh, three refreshes held back for the spacing (one
    // the re-armed one), four refreshes that each left one window alone.
    const std::string second =
        "NATIVE-CURSOR-REFRESH-SUM rx=4 dispatched=4 exec=4 capDeferred=3 dedupedPerWindow=4 reArmed=1";
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_NE(log.find(second), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = log.find("NATIVE-CURSOR-REFRESH-SUM"); at != std::string::npos;
         at = log.find("NATIVE-CURSOR-REFRESH-SUM", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    owner->end();
}

TEST(ViewerNativeCursor, WithTheCapOffRefreshesAreNotSpacedAndTheSwitchIsReadAgain) {
    quorvin::platform::ScopedManualClock clock;
    auto owner = std::make_shared<Lifeline>();
    int applied = 0;
    NativeCursorRefresh v({countingRefresh(applied), nullptr}, owner);
    const auto twice = [&] {
        v.request("first");
        quorvin::platform::pumpMainQueue();
        v.request("at once after");
        quorvin::platform::pumpMainQueue();
    };
    for (const char* name : {"QUORVIN_VIEWER_NATIVE_CURSOR_REFRESH_CAP", "QUORVIN_VIEWER_PRESENTATION_V2"}) {
        SCOPED_TRACE(name);
        quorvin::switches::ScopedSwitchOverride off(name, "0");
        EXPECT_FALSE(quorvin::viewer_presentation::nativeCursorRefreshCapEnabled());
        const int before = applied;
        twice();
        EXPECT_EQ(applied, before + 2);
        EXPECT_EQ(v.deferred(), 0u);
        clock->advanceMs(100);
    }
    // The override gone, the cap is on again.
    EXPECT_TRUE(quorvin::viewer_presentation::nativeCursorRefreshCapEnabled());
    twice();
    EXPECT_EQ(v.deferred(), 1u);
    clock->advanceMs(33);
    quorvin::platform::pumpMainQueue();
    owner->end();
}

TEST(ViewerNativeCursor, ARefreshDueAfterTheOwnerIsGoneDoesNothing) {
    quorvin::platform::ScopedManualClock clock;
    int applied = 0;
    {
        auto owner = std::make_shared<Lifeline>();
        NativeCursorRefresh v({countingRefresh(applied), nullptr}, owner);
        v.request("first");
        quorvin::platform::pumpMainQueue();
        v.request("deferred");
        owner->end();
    }
    clock->advanceMs(100);
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(applied, 1);
}

TEST(ViewerScreen, ComesFromTheMainViewsWindowElseTheMainScreenElseZero) {
    struct View : ViewerAnchor {
        std::optional<ViewerScreenMetrics> metrics;
        std::optional<ViewerScreenMetrics> screen() const override { return metrics; }
    };
    ViewerController v;
    auto view = std::make_shared<View>();
    const ViewerScreenMetrics laptop{1440, 900, 2.0}, monitor{2560, 1440, 1.0};
    auto same = [](const ViewerScreenMetrics& a, const ViewerScreenMetrics& b) {
        return a.width == b.width && a.height == b.height && a.scale == b.scale;
    };

    EXPECT_TRUE(same(Peer::screen(v), {0, 0, 0.0})) << "no view, no main screen";
    v.updateStageHooks([&](ViewerController::StageHooks& hooks) { hooks.mainScreen = [&] { return monitor; }; });
    EXPECT_TRUE(same(Peer::screen(v), monitor));
    v.setMainViewerAnchor(view);
    EXPECT_TRUE(same(Peer::screen(v), monitor)) << "a view without a window";
    view->metrics = laptop;
    EXPECT_TRUE(same(Peer::screen(v), laptop));
    v.clearMainViewerAnchor();
    EXPECT_TRUE(same(Peer::screen(v), monitor));
    v.setMainViewerAnchor(view);
    view.reset();
    EXPECT_TRUE(same(Peer::screen(v), monitor)) << "a view that is gone";
}
