// The host controller against the local signaling server on 127.0.0.1: registration, a
// scripted viewer's request, approval and rejection, the address filter, a request settled by
// password, the fresh start after the server went away, the resumption after a crash, and
// stop() against a handler in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/identity.h"
#include "base/logger.h"
#include "base/clock.h"
#include "support/server_process.h"
#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::test::HostHarness;
using quorvin::test::HostTestFolders;
using quorvin::test::ScriptedViewer;
using quorvin::test::ServerProcess;
using Peer = HostControllerTestPeer;

namespace {

bool isNineDigits(const std::string& code) {
    return code.size() == 9 && code.find_first_not_of("0123456789") == std::string::npos;
}

// Advances the manual clock a second at a time until `done` holds (network work in between
// happens in real time), for at most `maxSeconds` of simulated time.
bool advanceUntil(quorvin::platform::ManualClock& clock, const std::function<bool()>& done, int maxSeconds = 240) {
    for (int i = 0; i < maxSeconds; ++i) {
        if (quorvin::test::waitUntil(done, std::chrono::milliseconds(150))) return true;
        clock.advanceMs(1000);
    }
    return done();
}

}  // namespace

TEST(HostControllerServer, RegistersAndReportsItsCode) {
    HostTestFolders folders;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    HostHarness h;
    h.host->hostName = "Office";
    h.host->init(server.url(), "device-register-1", "", 0);
    const std::string code = h.waitRoomCode();
    ASSERT_TRUE(isNineDigits(code)) << code;
    ASSERT_TRUE(h.rec.waitForEvent("status:Ready for connection"));
    EXPECT_EQ(h.withPrefix("status:"),
              (std::vector<std::string>{"status:Connecting...", "status:Ready for connection"}));
    EXPECT_EQ(HostControllerTestPeer::currentDeviceCode(*h.host), code);
    EXPECT_EQ(h.host->roomCode(), code);
    EXPECT_TRUE(h.host->isConnected());

    // Presence of its own code, through the pass-through.
    h.host->queryPresence({code, "000000000"});
    ASSERT_TRUE(h.rec.waitFor([](const auto& ev) { return HostHarness::countPrefix(ev, "presence:") >= 1; }));
    EXPECT_EQ(h.withPrefix("presence:"), std::vector<std::string>{"presence:000000000=0;" + code + "=1;"});
}

TEST(HostControllerServer, ViewerRequestApprovalAndRejection) {
    HostTestFolders folders;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    HostHarness h;
    h.host->init(server.url(), "device-approve-1", "", 0);
    const std::string code = h.waitRoomCode();
    ASSERT_FALSE(code.empty());

    // Approve with chosen permissions.
    {
        ScriptedViewer viewer(server.url(), code, "Alice", "111222333", "AV");
        const std::string requestId = h.waitRequestId();
        ASSERT_FALSE(requestId.empty());
        EXPECT_EQ(h.withPrefix("request:"), std::vector<std::string>{"request:" + requestId + "|Alice|111222333|AV"});
        EXPECT_TRUE(h.lastAd.id.empty());

        h.host->approveConnection(requestId, quorvin::SessionPermissions{false, true, false, false, false});
        ASSERT_TRUE(viewer.waitFor("connection-approved"));
        auto session = h.host->getSession(requestId);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->viewerName, "Alice");
        EXPECT_EQ(session->viewerCode, "111222333");
        EXPECT_EQ(session->viewerAvatar, "AV");
        EXPECT_TRUE(session->hasInput);
        EXPECT_TRUE(session->videoPaused);
        EXPECT_TRUE(session->audioMuted);
        EXPECT_FALSE(session->fileTransferEnabled);
        EXPECT_FALSE(session->trusted);
        EXPECT_EQ(h.withPrefix("perm:" + requestId), std::vector<std::string>{"perm:" + requestId + "|1110"});
        EXPECT_EQ(Peer::pendingPermissions(*h.host).at(requestId),
                  (quorvin::SessionPermissions{false, true, false, false, false}));
    }

    // Reject: the viewer is told, the pending entry is forgotten.
    {
        ScriptedViewer viewer(server.url(), code, "Bob", "444555666", "");
        ASSERT_TRUE(h.rec.waitFor([](const auto& ev) { return HostHarness::countPrefix(ev, "request:") >= 2; }));
        std::string requestId;
        for (const auto& [id, info] : Peer::pendingViewers(*h.host))
            if (info.viewerName == "Bob") requestId = id;
        ASSERT_FALSE(requestId.empty());
        h.host->rejectConnection(requestId);
        ASSERT_TRUE(viewer.waitFor("connection-rejected"));
        EXPECT_EQ(Peer::pendingViewers(*h.host).count(requestId), 0u);
        EXPECT_FALSE(h.host->getSession(requestId).has_value());
    }
}

TEST(HostControllerServer, AllowListRejectsAViewerOutsideIt) {
    HostTestFolders folders;
    folders.writeSettings([](AppSettings& s) { s.ipWhitelist = "10.0.0.0/8, 192.168.1.5"; });
    ServerProcess server;
    ASSERT_TRUE(server.start());
    HostHarness h;
    h.host->init(server.url(), "device-allow-1", "", 0);
    const std::string code = h.waitRoomCode();
    ASSERT_FALSE(code.empty());

    ScriptedViewer outsider(server.url(), code);
    ASSERT_TRUE(outsider.waitFor("connection-rejected"));
    EXPECT_TRUE(h.withPrefix("request:").empty());
    EXPECT_TRUE(Peer::pendingViewers(*h.host).empty());

    // Listed: 127.0.0.1 passes.
    folders.writeSettings([](AppSettings& s) { s.ipWhitelist = "10.0.0.0/8,127.0.0.0/8"; });
    ScriptedViewer insider(server.url(), code);
    EXPECT_FALSE(h.waitRequestId().empty());
}

TEST(HostControllerServer, RequestSettledByPasswordGetsEveryPermission) {
    HostTestFolders folders;
    folders.writeSettings([](AppSettings& s) {
        s.unattendedEnabled = true;
        s.unattendedPassword = "open sesame";
    });
    ServerProcess server;
    ASSERT_TRUE(server.start());
    HostHarness h;
    h.host->init(server.url(), "device-password-1", "", 0);
    const std::string code = h.waitRoomCode();
    ASSERT_FALSE(code.empty());

    ScriptedViewer viewer(server.url(), code);
    ASSERT_TRUE(viewer.waitFor("password-required"));
    // The server tells the host of a request in a password room once the password was right.
    viewer.client->sendPasswordAttempt(quorvin::accessPasswordHash("open sesame"));
    const std::string requestId = h.waitRequestId();
    ASSERT_FALSE(requestId.empty());
    ASSERT_TRUE(h.rec.waitForEvent("pending:" + requestId));
    EXPECT_EQ(Peer::pendingPermissions(*h.host).at(requestId), quorvin::SessionPermissions::all());
}

TEST(HostControllerServer, StartsAfreshWhenTheFirstConnectionFails) {
    quorvin::platform::ScopedManualClock clock;
    HostTestFolders folders;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    const uint16_t port = server.port();
    const std::string url = server.url();
    server.stop();

    HostHarness h;
    h.host->init(url, "device-fresh-1", "", 0);
    // Refused: a fresh start is scheduled, and the status says so.
    ASSERT_TRUE(h.rec.waitForEvent("status:Reconnecting..."));
    clock->advanceMs(1000);
    ASSERT_TRUE(h.rec.waitForEvent("status:Connecting...", 2));
    ASSERT_TRUE(h.rec.waitForEvent("status:Reconnecting...", 2));

    ServerProcess::Options options;
    options.port = port;
    ASSERT_TRUE(server.start(options));
    ASSERT_TRUE(advanceUntil(*clock, [&] { return HostHarness::countPrefix(h.rec.events(), "room:") >= 1; }));
    EXPECT_TRUE(isNineDigits(h.waitRoomCode()));
    ASSERT_TRUE(h.rec.waitForEvent("status:Ready for connection"));
}

namespace {

// A host registered on a server that keeps its state in a file, for the restart tests. Members
// are destroyed host first, then the server, then the folders.
struct HostOnStatefulServer {
    HostTestFolders folders;
    std::string statePath = folders.dir() / "server-state.json";
    ServerProcess server;
    ServerProcess::Options options;
    HostHarness h;
    std::string code;

    // Starts the server, registers the host as `deviceId`; false when either fails.
    bool start(const std::string& deviceId) {
        options.extraArgs = {"--state", statePath};
        if (!server.start(options)) return false;
        options.port = server.port();
        h.host->init(server.url(), deviceId, "", 0);
        code = h.waitRoomCode();
        return isNineDigits(code);
    }
};

}  // namespace

TEST(HostControllerServer, ServerRestartedForGoodHostRegistersAgainWithItsCode) {
    quorvin::platform::ScopedManualClock clock;
    HostOnStatefulServer f;
    ASSERT_TRUE(f.start("device-restart-1"));
    auto& [folders, statePath, server, options, h, code] = f;

    server.kill();
    // The restarted server remembers the device's code but none of its sessions or rooms, so
    // the client's resumption is refused and only a fresh registration brings the host back.
    {
        json state = json::parse(quorvin::test::readText(statePath));
        state["sessions"] = json::array();
        state["rooms"] = json::array();
        ASSERT_TRUE(quorvin::test::writeText(statePath, state.dump()));
    }
    ASSERT_TRUE(server.start(options));

    ASSERT_TRUE(advanceUntil(*clock, [&] { return HostHarness::countPrefix(h.rec.events(), "room:") >= 2; }));
    EXPECT_EQ(h.waitRoomCode(2), code);
    EXPECT_EQ(h.host->roomCode(), code);
    EXPECT_GE(h.withPrefix("status:Reconnecting...").size(), 1u);
    EXPECT_EQ(h.withPrefix("status:").back(), "status:Ready for connection");
}

TEST(HostControllerServer, ResumesAfterAServerCrashAndIsReadyAgain) {
    quorvin::platform::ScopedManualClock clock;
    HostOnStatefulServer f;
    ASSERT_TRUE(f.start("device-resume-1"));
    auto& [folders, statePath, server, options, h, code] = f;
    ASSERT_TRUE(h.rec.waitForEvent("status:Ready for connection"));

    // The restarted server still has the host's session and room: the client resumes them.
    server.kill();
    ASSERT_TRUE(h.rec.waitForEvent("status:Reconnecting..."));
    ASSERT_TRUE(server.start(options));
    clock->advanceMs(1000);  // the first resumption attempt's back-off
    ASSERT_TRUE(h.rec.waitForEvent("status:Ready for connection", 2));
    const auto statuses = h.withPrefix("status:");
    EXPECT_EQ(statuses.back(), "status:Ready for connection");
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "status:Connecting..."), 1) << "resumed, not started afresh";
    EXPECT_EQ(HostHarness::countPrefix(h.rec.events(), "room:"), 1u);
    EXPECT_EQ(h.host->roomCode(), code);
    EXPECT_TRUE(h.host->isConnected());
}

// A handler in progress when stop() is called, while another copy of the client is still held
// (as a pass-through's call holds one): stop() returns only after the handler has finished, and
// no handler of the controller runs once it has.
TEST(HostControllerServer, StopWaitsForARunningHandlerAndNoneRunsAfterIt) {
    HostTestFolders folders;
    ServerProcess server;
    ASSERT_TRUE(server.start());

    std::mutex m;
    std::vector<std::string> order;  // guarded by m
    std::atomic<bool> entered{false}, stopReturned{false}, sentinel{false};
    std::atomic<int> roomCalls{0};
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(what);
    };
    HostHarness h;
    const auto core = HostControllerTestPeer::weakCore(*h.host).lock();
    HostController& host = *h.host;
    h.host->onRoomCreated = [&](const std::string&) {
        if (roomCalls.fetch_add(1) != 0) return note("late room-created");
        entered = true;
        // Held until stop() waits for this handler, or (were it not to wait) has returned.
        quorvin::test::waitUntil([&] { return core->draining() || stopReturned.load(); },
                                 std::chrono::seconds(60));
        // Still the live controller: its state is there to read.
        note(HostControllerTestPeer::currentDeviceCode(host).empty() ? "handler done, no code" : "handler done");
    };
    h.host->onPresenceResult = [&](const std::map<std::string, bool>&) { note("late presence"); };
    h.host->init(server.url(), "device-stop-wait-1", "", 0);
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return entered.load(); }, std::chrono::seconds(60)));

    std::shared_ptr<SignalingClient> client = HostControllerTestPeer::signalingClient(*h.host);
    ASSERT_TRUE(client);
    std::thread stopper([&] {
        h.host->stop();
        note("stop returned");
        stopReturned = true;
    });
    stopper.join();
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(order, (std::vector<std::string>{"handler done", "stop returned"}));
    }

    // The held client connects again and draws replies the controller's handlers would act on
    // ("open" registers, "device-registered" creates a room, "presence-result" reaches the
    // interface); an unknown room's "error", now the test's own, marks the end of them.
    client->on("error", [&](const json&) { sentinel = true; });
    client->connect();
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return client->isConnected(); }, std::chrono::seconds(60)));
    client->registerDevice("device-stop-wait-1", "late");
    client->queryPresence({"000000000"});
    client->joinRoom("000000000", "nobody", false, "", "", "");
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return sentinel.load(); }, std::chrono::seconds(60)));
    client->disconnect();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"handler done", "stop returned"}));
}

TEST(HostControllerServer, ItsCodeAppearsInTheLog) {
    HostTestFolders folders;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    // Direct mode: every line is in the file when its call returns, so reading the file right
    // after the host stops neither races the worker's batch nor meets lines the busy-queue rule
    // dropped under load.
    ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
    Logger::init(1);
    ::unsetenv("QUORVIN_LOG_ASYNC");
    std::string code;
    {
        HostHarness h;
        h.host->init(server.url(), "device-log-1", "", 0);
        code = h.waitRoomCode();
    }
    Logger::instance().flushNow();
    const std::string log = quorvin::test::readText(Logger::instance().logPath(0));
    // The folder goes with this test: silence the logger and stop its worker, as the program
    // does before it exits.
    Logger::setLevel(0);
    Logger::shutdownForExit();
    ASSERT_TRUE(isNineDigits(code));
    EXPECT_NE(log.find("Device registered, code: " + code), std::string::npos) << log;
    EXPECT_NE(log.find("Room created: " + code), std::string::npos);
    EXPECT_NE(log.find("stop() complete"), std::string::npos) << log;
}
