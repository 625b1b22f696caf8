// The host controller's lifecycle, queries, detached work and the handlers of its standing with
// the signaling server, fed directly where the local server never produces the case.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/identity.h"
#include "base/clock.h"
#include "base/paths.h"
#include "support/numbered.h"
#include "platform/display_events.h"
#include "support/process_log.h"
#include "test_host_controller_support.h"

using json = nlohmann::json;
using quorvin::test::HostHarness;
using quorvin::test::HostTestFolders;
using Peer = HostControllerTestPeer;

namespace {

// A URL nothing listens on: the client exists but never connects.
const char* kDeadUrl = "ws://127.0.0.1:9";

}  // namespace

// Two live sessions and a client are set up so that the first stop has something to tear down. The
// second stop and the destructor then have to add no event to the recorder.
TEST(HostControllerLifecycle, StopTwiceAndDestructorAfterStopAreQuiet) {
    // Declared before the harness, so it is destroyed after it: locals go in reverse order, and
    // the host's teardown still finds it in place.
    HostTestFolders folders;
    HostHarness h;
    h.host->init(kDeadUrl, "dev-1", "", 0);
    // With a client present, an approval creates a session even though no connection request with
    // that id came first; the count of 2 below relies on this.
    h.host->approveConnection("req-a", quorvin::SessionPermissions{});
    h.host->approveConnection("req-b", quorvin::SessionPermissions{});
    ASSERT_EQ(HostControllerTestPeer::sessionCount(*h.host), 2u);
    // The dead URL's connection attempt reports its standing ("status:", "error:") from the
    // client's thread whenever an attempt fails, so those may land at any moment until stop()
    // has destroyed the client; stop itself raises nothing.
    const auto raisedByStop = [&h] {
        size_t n = 0;
        // rfind with position 0 can match only at the start, so it is a prefix test. The whole
        // condition is a bool that adds 1 for an event with neither prefix: "status:Connecting..."
        // adds 0, "disconnected:req-a" adds 1.
        for (const auto& e : h.rec.events()) n += e.rfind("status:", 0) != 0 && e.rfind("error:", 0) != 0;
        return n;
    };
    // Taken after the approvals, so whatever they raised is part of the baseline and only events
    // from stop can change the count.
    const size_t before = raisedByStop();

    // Stopping with sessions: no callback, nothing left, no client.
    h.host->stop();
    EXPECT_EQ(raisedByStop(), before);
    const size_t afterStop = h.rec.size();  // no client any more: nothing else can arrive
    EXPECT_EQ(HostControllerTestPeer::sessionCount(*h.host), 0u);
    EXPECT_EQ(h.host->roomCode(), "");
    EXPECT_FALSE(h.host->isConnected());
    EXPECT_EQ(HostControllerTestPeer::signalingClient(*h.host), nullptr);
    EXPECT_TRUE(HostControllerTestPeer::stopped(*h.host));
    // The flag is read through the stopped host, so stop itself must have cleared it; the
    // destructor has not run yet.
    EXPECT_FALSE(HostControllerTestPeer::alive(*h.host)->load());

    // The comparison can now use the full recorder size: with the client gone, no connection
    // attempt can add an event between the two readings.
    h.host->stop();
    EXPECT_EQ(h.rec.size(), afterStop);
    h.host.reset();  // the destructor's stop does nothing more
    EXPECT_EQ(h.rec.size(), afterStop);
}

TEST(HostControllerLifecycle, InitRegistersDisplayCallbackAndStopRemovesIt) {
    HostTestFolders folders;
    // The registration count belongs to the platform layer, not to one host, so the test compares
    // against the value found here instead of assuming zero.
    const int base = quorvin::platform::displayReconfigurationRegistrationCount();
    {
        HostHarness h;
        h.host->init(kDeadUrl, "dev-1", "proxy.example", 0);  // port 0: no proxy, direct
        EXPECT_TRUE(HostControllerTestPeer::resolution(*h.host).displayCallbackRegistered);
        EXPECT_EQ(quorvin::platform::displayReconfigurationRegistrationCount(), base + 1);
        // Raised while the callback is registered, so the host receives one display change before
        // it is stopped.
        quorvin::platform::simulateDisplayReconfiguration(1, quorvin::platform::kDisplaySetMode);
        h.host->stop();
        EXPECT_FALSE(HostControllerTestPeer::resolution(*h.host).displayCallbackRegistered);
        // Checked while the harness is still in scope, which shows that stop removes the
        // registration and does not leave it to the destructor.
        EXPECT_EQ(quorvin::platform::displayReconfigurationRegistrationCount(), base);
    }
    // The first status is "Connecting...".
}

// init is not called here, so there is no client. The same call that creates a session in the test
// above must then leave no session, no stored permissions and no event.
TEST(HostControllerLifecycle, ApproveWithoutClientRecordsNothing) {
    HostHarness h;
    h.host->approveConnection("req-1", quorvin::SessionPermissions{});
    EXPECT_EQ(HostControllerTestPeer::sessionCount(*h.host), 0u);
    EXPECT_TRUE(Peer::pendingPermissions(*h.host).empty());
    EXPECT_EQ(h.rec.size(), 0u);
}

TEST(HostControllerLifecycle, ConnectionRouteWithoutClientStillReachesTheInterface) {
    HostHarness h;
    HostControllerTestPeer::notifyConnectionRoute(*h.host, "s1", "Relay");
    EXPECT_EQ(h.rec.events(), std::vector<std::string>{"route:s1|Relay"});
}

TEST(HostControllerLifecycle, ClearedCallbacksAreNotCalled) {
    HostHarness h;
    // The next two calls each raise an event while callbacks are set, as other tests here show, so
    // an empty recorder means the cleared callbacks were respected.
    h.host->clearUiCallbacks();
    HostControllerTestPeer::notifyConnectionRoute(*h.host, "s1", "Direct");
    Peer::error(*h.host, json{{"type", "error"}});
    EXPECT_EQ(h.rec.size(), 0u);
}

TEST(HostControllerLifecycle, GetSessionHandsOutACopy) {
    HostTestFolders folders;
    HostHarness h;
    h.host->init(kDeadUrl, "dev-1", "", 0);
    EXPECT_FALSE(h.host->getSession("nope").has_value());
    // The request has to come before the approval: the session takes the viewer's name, code and
    // avatar from the pending entry stored under the same id.
    Peer::connectionRequest(*h.host, json{{"requestId", "r1"}, {"viewerName", "Ann"}, {"viewerCode", "123"},
                                          {"viewerAvatar", "A"}});
    h.host->approveConnection("r1", quorvin::SessionPermissions{});
    auto snap = h.host->getSession("r1");
    ASSERT_TRUE(snap.has_value());
    h.host->stop();  // the record is gone; the copy stays valid
    EXPECT_EQ(snap->viewerName, "Ann");
    EXPECT_EQ(snap->viewerCode, "123");
    EXPECT_EQ(snap->viewerAvatar, "A");
    EXPECT_FALSE(h.host->getSession("r1").has_value());
}

// The task is held inside the host by a handshake over one mutex: "entered" tells the test the
// task has begun, "release" lets it go on. sawStopReturned stays -1 if the task does not get that
// far, becomes 0 if stop was still waiting, and 1 if stop had already returned.
TEST(HostControllerDetachedWork, StopWaitsForATaskInsideAndRefusesNewOnes) {
    HostHarness h;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> stopReturned{false};
    std::atomic<int> sawStopReturned{-1};

    ASSERT_TRUE(HostControllerTestPeer::runDetached(*h.host, "test task", [&](HostController&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        // The wait gives up the mutex while it sleeps; otherwise the test thread could neither see
        // "entered" nor set "release".
        cv.wait(lock, [&] { return release; });
        sawStopReturned = stopReturned.load() ? 1 : 0;
    }));
    {
        // Stop must not start before the task is inside, or it could refuse the task and the wait
        // would go untested.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // Stop runs on its own thread because it blocks until the task ends, and the task ends only
    // when this thread releases it.
    std::thread stopper([&] {
        h.host->stop();
        stopReturned = true;
    });
    // Holding a strong reference keeps the core valid for the polling below while the other thread
    // is stopping the host.
    auto core = HostControllerTestPeer::weakCore(*h.host).lock();
    ASSERT_TRUE(core);
    // The task is released only once stop has closed the core. Released earlier, it could finish
    // before stop began, and the result 0 would prove nothing about waiting.
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return core->closed(); }));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // After the join stop has returned, so the late task below meets a fully stopped host, and the
    // locals captured by reference are no longer used by the thread.
    stopper.join();
    EXPECT_EQ(sawStopReturned.load(), 0);
    EXPECT_FALSE(HostControllerTestPeer::runDetached(*h.host, "late task", [](HostController&) { ADD_FAILURE() << "ran after stop"; }));
}

// Time is moved by hand. At 150 ms the 100 ms task is due and the 200 ms one is not; the later
// advance brings the clock to 650 ms, well past both, when the host is already gone.
TEST(HostControllerDetachedWork, DeferredTaskDoesNotRunAfterStopOrDestruction) {
    quorvin::platform::ScopedManualClock clock;
    std::atomic<int> runs{0};
    {
        // The inner scope destroys the host before the clock moves again, while the counter and
        // the clock outlive it.
        HostHarness h;
        HostControllerTestPeer::runAfter(*h.host, 100, [&](HostController&) { runs++; });
        HostControllerTestPeer::runAfter(*h.host, 200, [&](HostController&) { runs++; });
        clock->advanceMs(150);
        // Waiting for the first task before stopping fixes the expected total at 1; a stop that
        // came sooner could drop this task as well.
        ASSERT_TRUE(quorvin::test::waitUntil([&] { return runs.load() == 1; }));
        h.host->stop();
    }
    clock->advanceMs(500);
    quorvin::platform::globalQueue().async([] {});
    EXPECT_EQ(runs.load(), 1);
}

// ---- handlers fed directly ------------------------------------------------------------------

TEST(HostControllerRequests, ViewerCodeFallsBackToDeviceCodeAndLaterRequestReplacesEarlier) {
    HostTestFolders folders;
    HostHarness h;
    // There is no viewerCode, so 999 is taken from deviceCode. The second request carries both,
    // and viewerCode 777 wins over deviceCode 1.
    Peer::connectionRequest(*h.host, json{{"requestId", "r1"}, {"viewerName", "Ann"}, {"deviceCode", "999"}});
    Peer::connectionRequest(*h.host,
                            json{{"requestId", "r1"}, {"viewerName", "Bob"}, {"viewerCode", "777"}, {"deviceCode", "1"}});
    // Both requests are shown to the interface, but they share an id, so the pending map keeps one
    // entry holding the later values.
    EXPECT_EQ(h.withPrefix("request:"), (std::vector<std::string>{"request:r1|Ann|999|", "request:r1|Bob|777|"}));
    auto pending = Peer::pendingViewers(*h.host);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending["r1"].viewerName, "Bob");
    EXPECT_EQ(pending["r1"].viewerCode, "777");
}

TEST(HostControllerRequests, SponsoredContentIsReadByType) {
    HostTestFolders folders;
    struct Case {
        json ad;
        std::string title;
        int32_t duration;
    };
    // A numeric duration is cut toward zero (7.9 gives 7, -3.7 gives -3) and held within the int32
    // range. A member of the wrong type reads as absent without spoiling the other one: title 5
    // gives an empty title while the duration 12 is kept. The 20-digit number exceeds uint64, so
    // the JSON parser holds it as a double.
    const Case kCases[] = {
        {json{{"id", "x"}, {"title", "T"}, {"durationSec", 7.9}}, "T", 7},
        {json{{"durationSec", "7"}}, "", 0},
        {json{{"title", 5}, {"durationSec", 12}}, "", 12},
        {json{{"durationSec", -3.7}}, "", -3},
        {json{{"durationSec", 1e30}}, "", INT32_MAX},
        {json{{"durationSec", -1e300}}, "", INT32_MIN},
        {json{{"durationSec", uint64_t{1} << 63}}, "", INT32_MAX},
        {json{{"durationSec", json::parse("99999999999999999999")}}, "", INT32_MAX},
        {json::array({1, 2}), "", 0},  // not an object: ignored
        {json("text"), "", 0},
    };
    for (const auto& c : kCases) {
        // A new harness for each case, so an ad left from the previous case cannot satisfy the
        // checks.
        HostHarness h;
        Peer::connectionRequest(*h.host, json{{"requestId", "r"}, {"ad", c.ad}});
        EXPECT_EQ(h.lastAd.title, c.title) << c.ad.dump();
        EXPECT_EQ(h.lastAd.durationSec, c.duration) << c.ad.dump();
    }
}

TEST(HostControllerRequests, AllowListScreensTheViewerAddress) {
    HostTestFolders folders;
    struct Case {
        const char* list;
        const char* ip;
        bool admitted;
    };
    const Case kCases[] = {
        {"", "", true},  // no list: not screened, even without an address
        {"", "203.0.113.1", true},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "", false},  // empty address rejected whenever a list exists
        {"10.0.0.0/8", "192.0.2.1", false},
        {",,,", "192.0.2.1", false},
    };
    for (const auto& c : kCases) {
        folders.writeSettings([&](AppSettings& s) { s.ipWhitelist = c.list; });
        HostHarness h;
        Peer::connectionRequest(*h.host, json{{"requestId", "r"}, {"viewerIp", c.ip}});
        // A refused request must leave no trace on either side: no event for the interface and no
        // pending entry that could be approved later.
        EXPECT_EQ(h.withPrefix("request:").size(), c.admitted ? 1u : 0u) << c.list << " / " << c.ip;
        EXPECT_EQ(Peer::pendingViewers(*h.host).size(), c.admitted ? 1u : 0u);
    }
}

// A settings file cut short while the host runs (no backup beside it) leaves the allow-list the
// user saved: a request it refused before is still refused, one it admitted still admitted.
TEST(HostControllerRequests, ASettingsFileCutWhileRunningLeavesTheAllowListScreening) {
    HostTestFolders folders;
    folders.writeSettings([](AppSettings& s) { s.ipWhitelist = "10.0.0.0/8"; });
    HostHarness h;
    Peer::connectionRequest(*h.host, json{{"requestId", "before"}, {"viewerIp", "192.0.2.1"}});
    // Shows that the list was in force before the file is damaged, so the refusal afterwards can
    // be compared with it.
    ASSERT_TRUE(h.withPrefix("request:").empty());

    std::string text;
    ASSERT_TRUE(quorvin::paths::readFile(AppSettings::settingsPath(), text));
    // With the backup gone, the saved list cannot be recovered from there and has to come from
    // what the running host holds.
    std::filesystem::remove(AppSettings::settingsPath() + ".bak");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
    // next request meets the shortened file.
    std::ofstream(AppSettings::settingsPath(), std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 3);

    Peer::connectionRequest(*h.host, json{{"requestId", "after"}, {"viewerIp", "192.0.2.1"}});
    Peer::connectionRequest(*h.host, json{{"requestId", "inside"}, {"viewerIp", "10.1.2.3"}});
    EXPECT_EQ(h.withPrefix("request:"), std::vector<std::string>{"request:inside|||"});
    EXPECT_EQ(AppSettings().ipWhitelist, "10.0.0.0/8") << "and the file holds it again";
}

// What a viewer names itself with reaches the approval dialog, the pending request (and from
// there the session record and the history) and the log only in its safe form: no escape
// sequence, no line of its own, no text shown reversed, and not 10 000 characters long.
TEST(HostControllerRequests, AViewersNameAndCodeAreKeptShownAndLoggedOnlyInTheirSafeForm) {
    HostTestFolders folders;
    (void)quorvin::test::ProcessLog::get();
    HostHarness h;
    // The name joins an escape sequence, a line break, the three-byte right-to-left override
    // U+202E and a very long tail.
    const std::string hostile = "Eve\x1b[31m\nHost: forged\xE2\x80\xAEgpj.exe" + std::string(10'000, 'x');
    // Each unsafe character becomes a single question mark, the three-byte one included. The part
    // kept stands for 128 bytes of the input: 28 single bytes, 3 for U+202E and 97 of the x tail,
    // with the dots added after them.
    const std::string safeName = "Eve?[31m?Host: forged?gpj.exe" + std::string(97, 'x') + "...";
    quorvin::test::ProcessLog::get().mark();
    Peer::connectionRequest(*h.host, json{{"requestId", "r1"}, {"viewerName", hostile}, {"viewerCode", "123\n456\x1b"}});

    EXPECT_EQ(h.withPrefix("request:"), std::vector<std::string>{"request:r1|" + safeName + "|123?456?|"});
    const auto pending = Peer::pendingViewers(*h.host);
    ASSERT_EQ(pending.count("r1"), 1u);
    EXPECT_EQ(pending.at("r1").viewerName, safeName);
    EXPECT_EQ(pending.at("r1").viewerCode, "123?456?");
    const std::string log = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_NE(log.find("Connection request from " + safeName + " code=123?456? (id=r1)"), std::string::npos) << log;
    // The safe name holds only 97 x in a row, so a run of 200 in the log could only come from the
    // uncut name. The search for the line break together with "Host: forged" catches a log line
    // made up by the viewer.
    for (const std::string& raw : {std::string("\x1b"), std::string("\nHost: forged"), std::string("\xE2\x80\xAE"),
                                   std::string(200, 'x')}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << log;
    }
}

// The allow-list is screened against the controller's copy of the settings: a flood of
// requests reads the file once, and a save by the main window counts from the next request.
TEST(HostControllerRequests, AFloodOfRequestsReadsTheSettingsOnceAndASaveCountsFromTheNext) {
    HostTestFolders folders;
    folders.writeSettings([](AppSettings& s) { s.ipWhitelist = "10.0.0.0/8"; });
    HostHarness h;
    std::atomic<int> reads{0};
    // The real version check stays, so a changed file is still noticed; only the loader is
    // replaced, by one that counts how often the settings are loaded.
    Peer::settings(*h.host).setSource({&quorvin::host::SettingsSnapshot::fileVersion, [&] {
                                           ++reads;
                                           return AppSettingsData(AppSettings());
                                       }});
    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) {
        Peer::connectionRequest(*h.host, json{{"requestId", quorvin::test::numbered("r", i)}, {"viewerIp", "10.1.2.3"}});
    }
    EXPECT_EQ(h.withPrefix("request:").size(), static_cast<size_t>(kFlood));
    EXPECT_EQ(reads.load(), 1);

    folders.writeSettings([](AppSettings& s) { s.ipWhitelist = "192.0.2.0/24"; });
    // Limits the event query below to what comes after this point, leaving out the flood's 2000
    // requests.
    h.markNow();
    Peer::connectionRequest(*h.host, json{{"requestId", "late"}, {"viewerIp", "10.1.2.3"}});
    Peer::connectionRequest(*h.host, json{{"requestId", "late2"}, {"viewerIp", "192.0.2.7"}});
    EXPECT_EQ(h.withPrefix("request:"), std::vector<std::string>{"request:late2|||"});
    // One load for the flood and one for the save, although two requests followed the save.
    EXPECT_EQ(reads.load(), 2);
}

// The server's word that a request is resolved is not enough: the host grants access only if it
// saw the request itself and its own settings have unattended access on with a password set. Each
// row but the first breaks one of these conditions.
TEST(HostControllerRequests, PendingResolvedNeedsAKnownRequestAndUnattendedAccess) {
    HostTestFolders folders;
    struct Case {
        bool unattended;
        const char* password;
        bool knownRequest;
        bool honoured;
    };
    const Case kCases[] = {
        {true, "secret", true, true},
        {true, "secret", false, false},  // a request this host never saw
        {false, "secret", true, false},  // unattended access off
        {true, "", true, false},         // no password
    };
    for (const auto& c : kCases) {
        folders.writeSettings([&](AppSettings& s) {
            s.unattendedEnabled = c.unattended;
            s.unattendedPassword = c.password;
        });
        HostHarness h;
        if (c.knownRequest) Peer::connectionRequest(*h.host, json{{"requestId", "r1"}, {"viewerName", "Ann"}});
        Peer::pendingResolved(*h.host, json{{"type", "pending-resolved"}, {"requestId", "r1"}});
        auto perms = Peer::pendingPermissions(*h.host);
        // Names the failing row by its inputs; the first row reads "truesecrettrue".
        SCOPED_TRACE(testing::Message() << c.unattended << c.password << c.knownRequest);
        // The interface is told that the request is no longer pending in every case, honoured or
        // not, even for an id it was not shown.
        EXPECT_EQ(h.withPrefix("pending:"), std::vector<std::string>{"pending:r1"});
        if (c.honoured) {
            // This must be an ASSERT: the map's operator[] below would otherwise insert an empty
            // entry for a missing id.
            ASSERT_EQ(perms.count("r1"), 1u);
            EXPECT_EQ(perms["r1"], quorvin::SessionPermissions::all());
            EXPECT_EQ(Peer::pendingViewers(*h.host).count("r1"), 1u);
        } else {
            EXPECT_TRUE(perms.empty());
            EXPECT_TRUE(Peer::pendingViewers(*h.host).empty());  // dismissed like a cancellation
        }
    }
}

// No client is created, as these handlers need none. Eight calls give five events: the message
// without a presence member and the two malformed ones add nothing.
TEST(HostControllerRequests, PresenceErrorsAndReconnectingReachTheInterface) {
    HostHarness h;
    Peer::presenceResult(*h.host, json{{"type", "presence-result"}});  // no member: nothing
    Peer::presenceResult(*h.host, json{{"presence", json::object()}});
    Peer::presenceResult(*h.host, json{{"presence", {{"111", true}, {"222", false}}}});
    // A presence value must be a real boolean and the container an object. The type error leaves
    // the handler, and no partial presence event is raised before it.
    EXPECT_THROW(Peer::presenceResult(*h.host, json{{"presence", {{"333", "yes"}}}}), json::type_error);
    EXPECT_THROW(Peer::presenceResult(*h.host, json{{"presence", json::array({true})}}), json::type_error);
    Peer::error(*h.host, json{{"type", "error"}});
    Peer::error(*h.host, json{{"message", "Room not found"}});
    Peer::reconnecting(*h.host, json{{"attempt", 3}, {"max", 10}});
    EXPECT_EQ(h.rec.events(), (std::vector<std::string>{"presence:", "presence:111=1;222=0;", "error:Unknown error",
                                                        "error:Room not found", "status:Reconnecting..."}));
}

// The server's attempt count is only logged; one no int can hold reads as absent instead of
// converting with undefined behaviour (which halts the sanitised test build).
TEST(HostControllerRequests, ReconnectingWithAnAttemptOutOfRangeStillReportsIt) {
    HostHarness h;
    // The values lie beyond int in different ways: doubles too large or too small, an unsigned
    // 2^63, an integer too long for uint64 that is parsed as a double, and a string. The limit of
    // 1e300 sent along is out of range each time too.
    const json counts[] = {1e10, 1e300, -1e300, json(uint64_t{1} << 63), json::parse("99999999999999999999"), "3"};
    for (const auto& attempt : counts) {
        EXPECT_NO_THROW(Peer::reconnecting(*h.host, json{{"attempt", attempt}, {"max", 1e300}})) << attempt.dump();
    }
    EXPECT_EQ(h.rec.count("status:Reconnecting..."), std::size(counts));
}

TEST(HostControllerRequests, PendingCancelledForgetsTheRequest) {
    HostTestFolders folders;
    HostHarness h;
    Peer::connectionRequest(*h.host, json{{"requestId", "r1"}});
    Peer::pendingCancelled(*h.host, json{{"requestId", "r1"}});
    // An unknown id does no harm to the pending map but is still passed on to the interface.
    Peer::pendingCancelled(*h.host, json{{"requestId", "never"}});
    EXPECT_TRUE(Peer::pendingViewers(*h.host).empty());
    EXPECT_EQ(h.withPrefix("pending:"), (std::vector<std::string>{"pending:r1", "pending:never"}));
}

TEST(HostControllerRequests, PeerDisconnectedEndsTheNamedSessionOrEveryOne) {
    HostTestFolders folders;
    HostHarness h;
    h.host->init(kDeadUrl, "dev-peer", "", 0);
    // Sessions are created directly under the sessions lock, without approveConnection, so no
    // approval is on record when the message without ids arrives below.
    auto addSession = [&](const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*h.host).mutex);
        HostControllerTestPeer::createSession(*h.host, id, "", "");
    };
    addSession("pd-a");
    addSession("pd-b");
    addSession("pd-c");

    // Only the request id: that session ends.
    Peer::peerDisconnected(*h.host, json{{"requestId", "pd-a"}});
    ASSERT_TRUE(h.rec.waitForEvent("disconnected:pd-a"));
    // The event and the removal are awaited separately, so the test depends on neither coming
    // first.
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return HostControllerTestPeer::sessionCount(*h.host) == 2; }));
    // The ready status is raised although two sessions are still running.
    EXPECT_EQ(h.rec.count("status:Ready for connection"), 1u);

    // Neither id and no approval yet: every session ends.
    Peer::peerDisconnected(*h.host, json::object());
    ASSERT_TRUE(h.rec.waitForEvent("disconnected:pd-b"));
    ASSERT_TRUE(h.rec.waitForEvent("disconnected:pd-c"));
    ASSERT_TRUE(quorvin::test::waitUntil([&] { return HostControllerTestPeer::sessionCount(*h.host) == 0; }));
    // Only a lower bound is checked: two sessions end here, and the test accepts one status for
    // both as well as one for each.
    EXPECT_GE(h.rec.count("status:Ready for connection"), 2u);
}
