// Sharing a host's extra displays: which displays a session is offered under which logical ids
// (pure), and the real capture engine behind it: one shared capture per extra display across
// sessions, every logical display leaving from the session's main socket, a rebuild on a repeat
// request, and nothing left running for a display that could not be set up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/media_route.h"
#include "host/multi_monitor.h"
#include "support/loopback_udp.h"
#include "test_capture_pipeline_support.h"
#include "test_host_controller_support.h"
#include "transport/frame_sender.h"
#include "transport/media_datagram.h"
#include "support/media_seal_support.h"

using json = nlohmann::json;
using quorvin::host::SharedDisplay;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;
using quorvin::test::GatedScreen;
using quorvin::test::withSession;

namespace {

// Display i gets index i, width 100 + i and height 50 + i, so a count of 3 ends with a display of
// 102 by 52. The sizes differ so that a mixed-up entry shows in the message test.
std::vector<DisplayIdentity> inventoryOf(int count) {
    std::vector<DisplayIdentity> out;
    for (int i = 0; i < count; ++i) {
        DisplayIdentity d;
        d.index = i;
        d.width = 100 + i;
        d.height = 50 + i;
        out.push_back(d);
    }
    return out;
}

// display index -> logical id of a plan.
std::map<int, int> logicalIds(const std::vector<SharedDisplay>& plan) {
    // The map drops the order of the plan, which the message test checks instead. A display that
    // was left out of the plan has no key here, so comparing whole maps also catches one offered
    // by mistake.
    std::map<int, int> out;
    for (const auto& d : plan) out[d.displayIndex] = d.logicalId;
    return out;
}

}  // namespace

TEST(MultiMonitorPlan, LogicalIdsFollowTheInventoryAndSkipWhatCannotBeShown) {
    struct Case {
        const char* name;
        int displays;
        int main;
        std::set<int> failing;  // displays whose capture or target cannot be set up
        std::map<int, int> expected;
    };
    // With four displays, main 0 and display 1 failing, id 1 is not used up: display 2 gets it and
    // display 3 gets 2. With main 4 of five, displays 0, 1 and 2 take ids 1 to 3, display 3 is
    // left out, and the main display keeps id 0 although it comes last.
    const Case cases[] = {
        {"session on the middle display", 3, 1, {}, {{0, 1}, {1, 0}, {2, 2}}},
        {"a fifth display is never offered", 5, 0, {}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"no fourth extra display", 5, 4, {}, {{0, 1}, {1, 2}, {2, 3}, {4, 0}}},
        {"a failed display spends no id", 4, 0, {1}, {{0, 0}, {2, 1}, {3, 2}}},
        {"every extra display fails", 3, 0, {1, 2}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        // Records each display the plan tries to set up, since a display that is tried and then
        // dropped would not show in the plan itself.
        std::vector<int> asked;
        const auto plan = quorvin::host::planSharedDisplays(inventoryOf(c.displays), c.main, "s",
                                                            [&](const DisplayIdentity& d, uint8_t logical) {
                                                                asked.push_back(d.index);
                                                                // EXPECT rather than ASSERT, because a fatal
                                                                // assertion returns without a value and this lambda
                                                                // must return a bool. The lower bound also shows
                                                                // that the main display, whose id is 0, is never
                                                                // passed to this callback.
                                                                EXPECT_GE(logical, 1) << c.name;
                                                                EXPECT_LE(logical, 3) << c.name;
                                                                // False stands for a capture or target that could
                                                                // not be set up; the plan must then omit the display
                                                                // and offer the same id to the next one.
                                                                return c.failing.count(d.index) == 0;
                                                            });
        EXPECT_EQ(logicalIds(plan), c.expected) << c.name;
        for (int d : asked) EXPECT_LE(d, 3) << c.name << ": display " << d << " must not even be started";
    }
}

TEST(MultiMonitorPlan, TheMessageListsTheDisplaysInInventoryOrder) {
    // Main display 1 makes the ids run 1, 0, 2 in the list, so a list sorted by logical id would
    // fail. Names count from one while indexes count from zero: display 0 is "Screen 1".
    const auto plan = quorvin::host::planSharedDisplays(inventoryOf(3), 1, "s",
                                                        [](const DisplayIdentity&, uint8_t) { return true; });
    EXPECT_EQ(quorvin::host::multiMonitorActiveMessage(plan, 1),
              json({{"type", "multimonitor-active"},
                    {"displays",
                     {{{"displayIndex", 0}, {"logicalId", 1}, {"name", "Screen 1"}, {"width", 100}, {"height", 50}},
                      {{"displayIndex", 1}, {"logicalId", 0}, {"name", "Screen 2"}, {"width", 101}, {"height", 51}},
                      {{"displayIndex", 2}, {"logicalId", 2}, {"name", "Screen 3"}, {"width", 102}, {"height", 52}}}},
                    {"mainDisplayIndex", 1}}));
}

// ---- the real capture engine ------------------------------------------------------------------

class MultiMonitorTest : public CapturePipelineTest {
public:
    // Replaces the base fixture's display list with three displays, so a session on one of them
    // has two extras. This must come before a test starts a session.
    void SetUp() override {
        CapturePipelineTest::SetUp();
        displays->set({quorvin::platform::headless::makeDisplay(101, kWidth0, kHeight0, true),
                       quorvin::platform::headless::makeDisplay(102, kWidth1, kHeight1, false),
                       quorvin::platform::headless::makeDisplay(103, 128, 96, false)});
    }
    // Returns a copy taken under the session table's lock, so a test can keep the list and compare
    // it after a stop or a rebuild has changed the record.
    std::vector<ViewerSession::SecondaryCapture> secondaries(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return record(id).secondaryCaptures;
    }
    // Maps display index to the id of the capture that sessions share for it. The main display's
    // capture is not in this map, so three displays with one session on one of them give two
    // entries.
    std::map<int, int> sharedSecondaries() {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        return HostControllerTestPeer::capture(*host).secondaryDisplayCaptures;
    }
    // Keeps the order of sending, and its size tells how many times a set was announced. The
    // default for a missing type lets other messages pass through without an exception.
    std::vector<json> multiMonitorMessages(const std::string& id) {
        std::vector<json> out;
        for (const auto& m : sent.of(id)) {
            if (m.value("type", "") == "multimonitor-active") out.push_back(m);
        }
        return out;
    }
    // The display is chosen before the pipeline starts, so the main capture begins on it. A failed
    // assertion returns from this helper only; the calling test is marked failed but goes on.
    void start(const std::string& id, int display) {
        addViewer(id);
        withSession(*host, id, [&](ViewerSession& s) { s.displayIndex = display; });
        HostControllerTestPeer::pipeline(*host).start(id);
        ASSERT_TRUE(streaming(id));
    }
};

TEST_F(MultiMonitorTest, ASessionOnTheMiddleDisplayIsOfferedTheOtherTwo) {
    start("a", 1);
    HostControllerTestPeer::startMultiMonitor(*host, "a");

    const auto messages = multiMonitorMessages("a");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].value("mainDisplayIndex", -1), 1);
    std::vector<std::pair<int, int>> listed;
    // A missing field reads as -1, which no expected pair holds, so it shows up as a mismatch in
    // the comparison below.
    for (const auto& d : messages[0].at("displays")) listed.emplace_back(d.value("displayIndex", -1), d.value("logicalId", -1));
    EXPECT_EQ(listed, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {2, 2}}));

    const auto list = secondaries("a");
    ASSERT_EQ(list.size(), 2u);
    const auto shared = sharedSecondaries();
    EXPECT_EQ(shared.size(), 2u);
    const int mainSocket = CaptureGetUdpTargetSocket(captureOf("a"), "a");
    // Without this check, a missing main socket and a missing extra socket could compare equal in
    // the loop below.
    ASSERT_GE(mainSocket, 0);
    for (const auto& sc : list) {
        // The session's own entry and the host-wide map must name the same capture; at() throws,
        // and so fails the test, if the display is not in the map.
        EXPECT_EQ(shared.at(sc.displayIndex), sc.captureId);
        EXPECT_NE(sc.captureId, captureOf("a"));
        EXPECT_EQ(sc.targetName, "a");
        EXPECT_EQ(CaptureGetUdpTargetSocket(sc.captureId, "a"), mainSocket);
        const auto target = CaptureGetUdpTarget(sc.captureId, "a");
        ASSERT_TRUE(target);
        // The target carries the logical id, not the display index: display 0 sends as 1 here
        // because the session's main display is 1.
        EXPECT_EQ(target->sendState.displayId.load(), sc.logicalId);
    }
    EXPECT_EQ(list[0].displayIndex, 0);
    EXPECT_EQ(list[0].logicalId, 1);
    EXPECT_EQ(list[1].displayIndex, 2);
    EXPECT_EQ(list[1].logicalId, 2);
}

TEST_F(MultiMonitorTest, SessionsShareAnExtraDisplaysCaptureUntilTheLastOneCancels) {
    start("a", 0);
    start("b", 0);
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    HostControllerTestPeer::startMultiMonitor(*host, "b");
    const auto a = secondaries("a");
    const auto b = secondaries("b");
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0].captureId, b[0].captureId);
    EXPECT_EQ(a[1].captureId, b[1].captureId);
    // One capture for display 0, which both sessions watch, and one for each of the two extras.
    // Without sharing, two sessions on three displays would need six.
    EXPECT_TRUE(capturesRunning(3));

    HostControllerTestPeer::stopMultiMonitor(*host, "a");
    EXPECT_TRUE(secondaries("a").empty());
    // The first session's stop removes its own targets only. The map keeps both entries because
    // "b" still uses these captures.
    EXPECT_EQ(sharedSecondaries().size(), 2u);
    EXPECT_FALSE(hasTarget(b[0].captureId, "a"));
    EXPECT_TRUE(hasTarget(b[0].captureId, "b"));
    EXPECT_TRUE(capturesRunning(3));

    HostControllerTestPeer::stopMultiMonitor(*host, "b");
    EXPECT_TRUE(sharedSecondaries().empty());
    // What remains is the capture of display 0, which both sessions still stream from.
    EXPECT_TRUE(capturesRunning(1));
    // The main display's capture and both main targets are untouched.
    EXPECT_TRUE(hasTarget(captureOf("a"), "a"));
    EXPECT_TRUE(hasTarget(captureOf("b"), "b"));
}

TEST_F(MultiMonitorTest, ARepeatedRequestRebuildsTheSetAndAStopTakesItAway) {
    start("a", 0);
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    const auto first = secondaries("a");
    ASSERT_EQ(first.size(), 2u);
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    const auto second = secondaries("a");
    ASSERT_EQ(second.size(), 2u);
    // The old targets went first (their captures with them), so nothing is doubled.
    for (const auto& sc : first) EXPECT_FALSE(hasTarget(sc.captureId, "a"));
    EXPECT_EQ(sharedSecondaries().size(), 2u);
    // The main capture and two extras; had the first set been left running, there would be five.
    EXPECT_TRUE(capturesRunning(3));
    EXPECT_EQ(multiMonitorMessages("a").size(), 2u);

    // The session's own stop takes the extra displays with it.
    HostControllerTestPeer::pipeline(*host).stop("a");
    EXPECT_TRUE(secondaries("a").empty());
    EXPECT_TRUE(sharedSecondaries().empty());
    // The main capture ends too, as "a" was its only session.
    EXPECT_TRUE(capturesRunning(0));
}

TEST_F(MultiMonitorTest, ADisplayWhoseCaptureCannotStartIsNotAnnouncedAndLeavesNothing) {
    start("a", 0);
    // The failure is switched on after the session has started, so it hits the extra displays and
    // not the main capture. The script is copied and changed in one field to keep its other
    // settings.
    auto script = synthetic->script();
    script.failStart = true;
    synthetic->setScript(script);
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    const auto messages = multiMonitorMessages("a");
    ASSERT_EQ(messages.size(), 1u);
    // The message is still sent when no extra display could be set up, and then lists the main
    // display alone under id 0.
    ASSERT_EQ(messages[0].at("displays").size(), 1u);
    EXPECT_EQ(messages[0].at("displays")[0].value("logicalId", -1), 0);
    EXPECT_TRUE(secondaries("a").empty());
    EXPECT_TRUE(sharedSecondaries().empty());
    EXPECT_TRUE(capturesRunning(1));
}

TEST_F(MultiMonitorTest, NothingIsBuiltForASessionThatDoesNotStreamOrAHostWithOneDisplay) {
    // This session has a viewer but its pipeline was never started, so it fails the streaming
    // condition while the host still has three displays. The second half reverses this: a
    // streaming session on a host with one display.
    addViewer("idle");
    HostControllerTestPeer::startMultiMonitor(*host, "idle");
    EXPECT_TRUE(multiMonitorMessages("idle").empty());
    displays->set({quorvin::platform::headless::makeDisplay(101, kWidth0, kHeight0, true)});
    start("a", 0);
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    EXPECT_TRUE(multiMonitorMessages("a").empty());
    EXPECT_TRUE(sharedSecondaries().empty());
}

TEST_F(MultiMonitorTest, EveryLogicalDisplayArrivesFromTheMainPortWithItsOwnDisplayBits) {
    uint16_t viewerPort = 0;
    const int fd = quorvin::test::openStampedLoopbackSocket(viewerPort, 1 << 21);
    ASSERT_GE(fd, 0);
    // Closes the socket on every way out, including the early return of a failed ASSERT.
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    start("a", 1);
    // The address is set in two places: in the session record, and on the main target, which
    // already exists because the capture is running. The extra displays are requested only
    // afterwards.
    withSession(*host, "a", [&](ViewerSession& s) {
        s.udpTargetHost = "127.0.0.1";
        s.udpTargetPort = viewerPort;
        CaptureSetUdpTargetAddr(s.captureId, "a", "127.0.0.1", viewerPort);
    });
    HostControllerTestPeer::startMultiMonitor(*host, "a");
    ASSERT_EQ(secondaries("a").size(), 2u);
    sockaddr_in mainLocal{};
    socklen_t len = sizeof(mainLocal);
    // The local port of the main socket is the source port that datagrams of all three displays
    // must show.
    ASSERT_EQ(::getsockname(CaptureGetUdpTargetSocket(captureOf("a"), "a"), reinterpret_cast<sockaddr*>(&mainLocal), &len), 0);

    std::set<unsigned> seenDisplays;
    std::set<uint16_t> sourcePorts;
    std::vector<uint8_t> buf(2048);
    // Every display's sender seals under the session's one sending side: all of it opens, and
    // none of it as a replay of another display's sequence.
    std::optional<quorvin::MediaKey> key;
    withSession(*host, "a", [&](ViewerSession& s) { key = s.mediaKey; });
    ASSERT_TRUE(key);
    // One opener serves all displays, so two senders that used the same sequence number under this
    // key would be counted as a replay.
    quorvin::test::Opener viewer(*key);
    // The limit only bounds a failing run; the loop ends as soon as all three displays have been
    // seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seenDisplays.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        // A new frame is delivered on every round, so a display whose datagrams have not arrived
        // yet gets another chance after the 50 ms wait.
        synthetic->deliver();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // Empties the socket before the next frame; MSG_DONTWAIT makes recvfrom fail instead of
        // block when nothing is left.
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) break;
            const auto plain = viewer.open({buf.data(), static_cast<size_t>(n)});
            if (!plain || plain->size() <= 32 || (*plain)[0] == 0xFE) continue;  // media datagrams only
            sourcePorts.insert(ntohs(from.sin_port));
            // The shift drops the lower flag bits and leaves the logical display id, here 0, 1 or
            // 2.
            seenDisplays.insert((*plain)[quorvin::media_wire::kFlags] >> quorvin::kMediaFlagDisplayShift);
        }
    }
    EXPECT_EQ(seenDisplays, (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(sourcePorts, (std::set<uint16_t>{ntohs(mainLocal.sin_port)}));
    EXPECT_EQ(viewer.counters().replayed.load(), 0u);
    EXPECT_EQ(viewer.counters().forged.load(), 0u);
}

TEST_F(MultiMonitorTest, ARouteSettledWhileAnExtraDisplayStartsReachesItsTarget) {
    start("a", 0);
    // Sets the target and the answered punch address to the same port, then applies the route
    // while the session is held, and returns whether it was applied.
    const auto routeTo = [&](uint16_t port) {
        bool applied = false;
        withSession(*host, "a", [&](ViewerSession& s) {
            s.udpTargetHost = "127.0.0.1";
            s.udpTargetPort = port;
            s.punchAnsweredIp = "127.0.0.1";
            s.punchAnsweredPort = port;
            applied = quorvin::host::SessionMediaRoute::applyTargetLocked(s);
        });
        return applied;
    };
    ASSERT_TRUE(routeTo(41001));

    // The extra displays' captures wait in their start while the hole punch settles elsewhere.
    gate->close();
    // Read before the build thread starts, so that waiting for one more entry means a start made
    // by the build and not the main display's earlier one.
    const int before = gate->entered();
    std::thread build([&] { HostControllerTestPeer::startMultiMonitor(*host, "a"); });
    // If an assertion returns early, the gate must open before the join or the build would wait on
    // it, and destroying a joinable thread would end the process. Being declared after the thread,
    // this object is destroyed first.
    struct Release {
        GatedScreen& gate;
        std::thread& build;
        ~Release() {
            gate.open();
            if (build.joinable()) build.join();
        }
    } release{*gate, build};
    ASSERT_TRUE(gate->waitEntered(before + 1));
    // The build is now held inside a capture start, so the route changes from port 41001 to 41002
    // while the extra displays are only partly set up.
    ASSERT_TRUE(routeTo(41002));
    gate->open();
    build.join();

    const auto list = secondaries("a");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& sc : list) {
        const auto target = CaptureGetUdpTarget(sc.captureId, "a");
        ASSERT_TRUE(target);
        // Port 41001 here would mean that a target kept the address from before the build was
        // held. The port is stored in network byte order, hence the conversion.
        EXPECT_EQ(ntohs(target->sendState.destination().sin_port), 41002) << "display " << int(sc.displayIndex);
    }
}

// ---- the shared socket --------------------------------------------------------------------------

namespace {

// Whether `fd` still names the file `was` described (a closed number may be reused at once).
bool stillOpen(int fd, const struct stat& was) {
    // The descriptor number alone proves nothing, so the inode and device are compared as well. A
    // closed descriptor makes fstat fail and gives false.
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_ino == was.st_ino && now.st_dev == was.st_dev;
}

// The struct keyword is needed because a function is also named stat. The result stays zeroed if
// fstat fails.
struct stat statOf(int fd) {
    struct stat out {};
    ::fstat(fd, &out);
    return out;
}

}  // namespace

TEST(SharedMediaSocket, TheSocketStaysOpenUntilItsLastTargetLetsGo) {
    struct Case {
        const char* name;
        bool mainFirst;
    };
    // Both orders of release are tried, since neither the main nor the extra target may be the one
    // whose release closes the shared socket early.
    for (const Case c : {Case{"main target removed first", true}, Case{"extra target removed first", false}}) {
        quorvin::UdpFecState main, extra;
        uint16_t port = 0;
        main.socket = quorvin::openMediaSocket(&port);
        ASSERT_GE(main.socket.load(), 0);
        extra.socket = quorvin::openMediaSocket(&port);
        // The number and identity of the extra target's own socket are taken before the adoption,
        // which replaces the number held in the target.
        const int own = extra.socket.load();
        const struct stat ownStat = statOf(own);
        const int fd = main.socket.load();
        const struct stat mainStat = statOf(fd);
        extra.adoptSocket(main.shareSocket());
        EXPECT_EQ(extra.socket.load(), fd) << c.name;
        EXPECT_FALSE(stillOpen(own, ownStat)) << c.name << ": the extra target's own socket is closed";
        (c.mainFirst ? main : extra).releaseSocket();
        EXPECT_TRUE(stillOpen(fd, mainStat)) << c.name << ": still in use by the other target";
        (c.mainFirst ? extra : main).releaseSocket();
        // The second release is the last one, and only now may the descriptor be closed.
        EXPECT_FALSE(stillOpen(fd, mainStat)) << c.name;
    }
}
