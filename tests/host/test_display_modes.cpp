// Viewer-requested display modes on the host: who may change the host's modes and who owns
// them, what every viewer is told at each step, the rebuild of the streaming sessions after a
// change (references, endpoints, fallbacks, sessions leaving meanwhile), and the handler of
// changes made outside the program. The displays and their modes are scripted; the captures
// run on the synthetic screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/external_display_change.h"
#include "platform/display_events.h"
#include "platform/display_modes.h"
#include "test_capture_pipeline_support.h"
#include "test_display_modes_support.h"

using nlohmann::json;
using quorvin::platform::headless::makeMode;

namespace quorvin::test {
namespace {

using Peer = DisplayModesTestPeer;

// Display 0 (id 101, 320 x 240) offers 4:3 and 16:9 modes; display 1 (id 102, 256 x 192) only
// its own 4:3 mode, so a 16:9 request changes one display and leaves the other unsupported.
class DisplayModesTest : public CapturePipelineTest {
public:
    void SetUp() override {
        CapturePipelineTest::SetUp();
        modes->script(101, {makeMode(320, 240), makeMode(256, 144), makeMode(400, 300)}, 0);
        modes->script(102, {makeMode(256, 192)}, 0);
        platform::installDisplayModes(modes);
        Peer::state(*host).rebuildSettleMs.store(0);
    }
    void TearDown() override {
        CapturePipelineTest::TearDown();
        platform::installDisplayModes(nullptr);
    }

    // The "resolution-state" messages a viewer received, in order.
    std::vector<json> states(const std::string& id) const {
        std::vector<json> out;
        for (const auto& m : sent.of(id)) {
            if (m.value("type", "") == "resolution-state") out.push_back(m);
        }
        return out;
    }
    json lastState(const std::string& id) const {
        auto all = states(id);
        return all.empty() ? json::object() : all.back();
    }
    std::string owner() {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        auto& s = Peer::state(*host);
        return s.changed ? s.ownerId : std::string();
    }
    int width(uint32_t displayId) { return modes->currentMode(displayId)->width; }

    std::shared_ptr<platform::headless::ScriptedDisplayModes> modes =
        std::make_shared<platform::headless::ScriptedDisplayModes>(displays);
};

TEST_F(DisplayModesTest, OneSessionOwnsTheModesUntilItRestores) {
    addViewer("A");
    addViewer("B");
    host->setAllowRemoteResolutionChange(true);
    EXPECT_EQ(lastState("A")["reason"], "policy-enabled");
    EXPECT_TRUE(lastState("B")["canControlResolution"].get<bool>());

    // A takes the modes: both hear of it, only A may restore.
    Peer::match(*host, "A", 400, 300);
    EXPECT_EQ(owner(), "A");
    EXPECT_EQ(width(101), 400);
    json a = lastState("A"), b = lastState("B");
    EXPECT_EQ(a["reason"], "applied");
    EXPECT_TRUE(a["ownerSession"].get<bool>());
    EXPECT_TRUE(a["canRestoreResolution"].get<bool>());
    EXPECT_EQ(a["currentWidth"], 400);
    EXPECT_FALSE(b["ownerSession"].get<bool>());
    EXPECT_FALSE(b["canControlResolution"].get<bool>());
    EXPECT_EQ(b["ownerViewerName"], "Viewer A");

    // B is refused with A's name, and cannot restore A's change.
    Peer::match(*host, "B", 256, 144);
    EXPECT_EQ(lastState("B")["reason"], "ignored-active-owner");
    EXPECT_EQ(lastState("B")["ownerViewerName"], "Viewer A");
    Peer::restore(*host, "B");
    EXPECT_EQ(lastState("B")["reason"], "ignored-non-owner");
    EXPECT_EQ(width(101), 400);
    EXPECT_EQ(owner(), "A");

    // A restores: every viewer may ask again, and B's next request makes B the owner.
    Peer::restore(*host, "A");
    EXPECT_EQ(width(101), 320);
    for (const char* id : {"A", "B"}) {
        EXPECT_EQ(lastState(id)["reason"], "restored") << id;
        EXPECT_TRUE(lastState(id)["canControlResolution"].get<bool>()) << id;
        EXPECT_FALSE(lastState(id)["ownerSession"].get<bool>()) << id;
    }
    EXPECT_EQ(owner(), "");
    Peer::match(*host, "B", 256, 144);
    EXPECT_EQ(owner(), "B");
    EXPECT_EQ(lastState("B")["reason"], "partial-apply");
    EXPECT_TRUE(lastState("B")["partialApply"].get<bool>());

    // Restoring while nobody owns answers only the asker.
    Peer::restore(*host, "B");
    Peer::restore(*host, "A");
    EXPECT_EQ(lastState("A")["reason"], "already-matching");
    EXPECT_TRUE(lastState("A")["canControlResolution"].get<bool>());
}

// A viewer's report of its screen asked while its match still waits in the session's lane is
// answered after that match, with the state the match left, never with the state before it.
TEST_F(DisplayModesTest, AReportAskedWhileAMatchWaitsAnswersAfterTheMatch) {
    addViewer("A");
    host->setAllowRemoteResolutionChange(true);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    const auto screen = [&](int w, int h, bool match) {
        HostControllerTestPeer::controlMessage(
            *host, "A", {{"type", "viewer-screen"}, {"width", w}, {"height", h}, {"matchRequested", match}});
    };
    // The position of the last state answering a request of that width (-1: none).
    const auto answerTo = [&](int requestedWidth) {
        const auto all = states("A");
        int at = -1;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].value("requestedWidth", 0) == requestedWidth) at = static_cast<int>(i);
        }
        return at;
    };
    screen(400, 300, true);  // runs at once: the lane was free
    ASSERT_EQ(width(101), 400);
    screen(256, 144, true);  // within the interval after it: waits
    screen(640, 480, false);
    EXPECT_EQ(width(101), 400);
    EXPECT_EQ(answerTo(640), -1) << "the report was answered before the match waiting ahead of it";

    ASSERT_TRUE(eventually([&] {
        clock->advanceMs(quorvin::host::laneTraits(quorvin::host::PeerLane::Display).intervalMs);
        return answerTo(640) >= 0;
    }));
    ASSERT_GE(answerTo(256), 0) << "the waiting match was never answered";
    EXPECT_GT(answerTo(640), answerTo(256));
    EXPECT_EQ(width(101), 256);
    const json report = states("A")[static_cast<size_t>(answerTo(640))];
    EXPECT_TRUE(report["applied"].get<bool>()) << report.dump();
    EXPECT_EQ(owner(), "A");
}

TEST_F(DisplayModesTest, WithThePolicyOffNothingChangesAndSwitchingItOffRestores) {
    addViewer("A");
    addViewer("B");
    Peer::match(*host, "A", 400, 300);
    EXPECT_EQ(lastState("A")["reason"], "host-policy-disabled");
    EXPECT_FALSE(lastState("A")["canControlResolution"].get<bool>());
    EXPECT_TRUE(modes->changes().empty());
    Peer::restore(*host, "A");
    EXPECT_EQ(lastState("A")["reason"], "host-policy-disabled");
    EXPECT_FALSE(lastState("A")["canControlResolution"].get<bool>());

    host->setAllowRemoteResolutionChange(true);
    Peer::match(*host, "A", 400, 300);
    ASSERT_EQ(owner(), "A");
    sent.clear();
    host->setAllowRemoteResolutionChange(false);
    EXPECT_EQ(width(101), 320);
    EXPECT_EQ(owner(), "");
    for (const char* id : {"A", "B"}) {
        const auto got = states(id);
        ASSERT_EQ(got.size(), 2u) << id;
        for (const auto& m : got) {
            EXPECT_EQ(m["reason"], "host-policy-disabled") << id;
            EXPECT_FALSE(m["canControlResolution"].get<bool>()) << id;
        }
    }
}

TEST_F(DisplayModesTest, AlreadyMatchingDisplaysMakeTheOwnerWithoutARebuild) {
    startAndReadMediaPort("A");
    addViewer("B");
    host->setAllowRemoteResolutionChange(true);
    sent.clear();
    // 300 x 225 is 4:3; both displays' closest 4:3 modes are their current ones.
    Peer::match(*host, "A", 300, 225);
    EXPECT_EQ(owner(), "A");
    EXPECT_TRUE(modes->changes().empty());
    EXPECT_EQ(lastState("A")["reason"], "already-matching");
    EXPECT_TRUE(lastState("A")["canRestoreResolution"].get<bool>());
    EXPECT_EQ(lastState("B")["reason"], "ignored-active-owner");
    for (const auto& t : sent.typesOf("A")) EXPECT_NE(t, "pipeline-reset");
}

// The keys of "resolution-state" from each kind of sender.
TEST_F(DisplayModesTest, EachSenderUsesTheSameLayout) {
    const std::set<std::string> base = {"type", "enabled", "applied", "restorable", "ownerSession",
                                        "canControlResolution", "canRestoreResolution", "ownerViewerName",
                                        "hostPlatform", "currentWidth", "currentHeight", "currentUnits",
                                        "requestedWidth", "requestedHeight", "requestedUnits", "reason", "error"};
    auto keys = [](const json& m) {
        std::set<std::string> out;
        for (const auto& [k, v] : m.items()) out.insert(k);
        return out;
    };
    std::set<std::string> withDisplays = base;
    withDisplays.insert({"displays", "partialApply", "allApplied"});
    std::set<std::string> withRestoreFlag = withDisplays;
    withRestoreFlag.insert("partialRestore");

    addViewer("A");
    addViewer("B");
    Peer::match(*host, "A", 400, 300, false);  // a report
    EXPECT_EQ(keys(lastState("A")), base);
    EXPECT_EQ(lastState("A")["requestedWidth"], 400);
    host->setAllowRemoteResolutionChange(true);  // the policy switch
    EXPECT_EQ(keys(lastState("B")), base);
    Peer::match(*host, "A", 5000, 10);  // refused with per-display outcomes
    EXPECT_EQ(lastState("A")["reason"], "unsupported");
    EXPECT_EQ(lastState("A")["error"], "no acceptable host mode for requested aspect");
    EXPECT_EQ(keys(lastState("A")), withRestoreFlag);
    Peer::match(*host, "A", 400, 300);  // the owner broadcast
    EXPECT_EQ(keys(lastState("A")), withDisplays);
    EXPECT_EQ(keys(lastState("B")), withDisplays);
    EXPECT_EQ(lastState("B")["currentUnits"], "logical-points");
    EXPECT_EQ(lastState("B")["requestedUnits"], "logical-points");
    Peer::restore(*host, "A");  // the restore
    EXPECT_EQ(keys(lastState("B")), base);
    EXPECT_EQ(lastState("B")["requestedUnits"], "");
    EXPECT_EQ(lastState("B")["hostPlatform"], "mac");
}

TEST_F(DisplayModesTest, AnAppliedModeRebuildsTheStreamAndTheOwnersLeavingPutsItBack) {
    startAndReadMediaPort("A");
    uint32_t epoch = 0;
    withSession(*host, "A", [&](ViewerSession& s) { epoch = s.transportEpoch; });
    host->setAllowRemoteResolutionChange(true);
    sent.clear();
    Peer::match(*host, "A", 400, 300);

    std::vector<std::string> types;
    for (const auto& t : sent.typesOf("A")) {
        if (t == "pipeline-reset" || t == "udp-endpoint" || t == "screen-info" || t == "use-encoded-video" ||
            t == "display-list" || t == "screen-switched" || t == "resolution-state")
            types.push_back(t);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"pipeline-reset", "udp-endpoint", "screen-info", "use-encoded-video",
                                               "display-list", "resolution-state"}));
    for (const auto& m : sent.of("A")) {
        if (m["type"] == "udp-endpoint") {
            EXPECT_EQ(m["transportEpoch"], epoch + 1);
        }
        if (m["type"] == "screen-info") {
            EXPECT_EQ(m["width"], 400);
        }
        if (m["type"] == "use-encoded-video") {
            EXPECT_EQ(m["height"], 300);
        }
    }
    const int captureId = captureOf("A");
    EXPECT_TRUE(hasTarget(captureId, "A"));
    EXPECT_EQ(sharedCaptureId(), captureId);
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_EQ(entry(0)->width, 400);

    // Another viewer joins the display; then the owner leaves as a teardown does: the modes go
    // back and the others are rebuilt without it before its stream stops.
    startAndReadMediaPort("B");
    ASSERT_EQ(entry(0)->refCount, 2);
    Peer::ownerLeft(*host, "A");
    HostControllerTestPeer::pipeline(*host).stop("A");
    EXPECT_EQ(width(101), 320);
    EXPECT_EQ(owner(), "");
    EXPECT_EQ(lastState("B")["reason"], "restored");
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 1);  // the leaver's stop took none of the rebuilt capture's
    EXPECT_EQ(entry(0)->width, 320);
    EXPECT_TRUE(hasTarget(captureOf("B"), "B"));
    HostControllerTestPeer::pipeline(*host).stop("B");
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}

TEST_F(DisplayModesTest, ASessionWhoseDisplayVanishedMovesToTheMainOne) {
    startAndReadMediaPort("A");
    addViewer("B");
    withSession(*host, "B", [](ViewerSession& s) { s.displayIndex = 1; });
    HostControllerTestPeer::pipeline(*host).start("B");
    ASSERT_EQ(displayOf("B"), 1);
    sent.clear();
    displays->remove(102);
    Peer::rebuild(*host, "");

    EXPECT_EQ(displayOf("B"), 0);
    EXPECT_EQ(captureOf("B"), captureOf("A"));
    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 2);  // one capture for both, seeded with both references
    EXPECT_FALSE(entry(1));
    bool switched = false, fallback = false;
    for (const auto& m : sent.of("B")) {
        if (m["type"] == "screen-switched") {
            switched = true;
            EXPECT_EQ(m["reason"], "primary-display-missing");
            EXPECT_EQ(m["previousIndex"], 1);
        }
        if (m["type"] == "resolution-state") {
            fallback = true;
            EXPECT_EQ(m["reason"], "primary-display-missing-fallback");
            EXPECT_EQ(m["currentUnits"], "physical-pixels");
        }
    }
    EXPECT_TRUE(switched);
    EXPECT_TRUE(fallback);
    for (const auto& t : sent.typesOf("A")) EXPECT_NE(t, "screen-switched");

    HostControllerTestPeer::pipeline(*host).stop("A");
    HostControllerTestPeer::pipeline(*host).stop("B");
    EXPECT_EQ(registrySize(), 0u);
}

TEST_F(DisplayModesTest, ASessionLeavingDuringTheRebuildGivesItsReferenceBack) {
    startAndReadMediaPort("A");
    startAndReadMediaPort("B");
    const int before = gate->entered();
    gate->close();
    std::thread rebuild([&] { Peer::rebuild(*host, ""); });
    ASSERT_TRUE(gate->waitEntered(before + 1));  // the rebuild's capture start is in progress
    // B leaves as a teardown does: its stream stops, then its record goes.
    HostControllerTestPeer::pipeline(*host).stop("B");
    {
        std::lock_guard<std::recursive_mutex> lock(HostControllerTestPeer::sessions(*host).mutex);
        HostControllerTestPeer::sessions(*host).byId.erase("B");
    }
    gate->open();
    rebuild.join();

    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 1);
    EXPECT_TRUE(hasTarget(captureOf("A"), "A"));
    EXPECT_FALSE(hasTarget(captureOf("A"), "B"));
    HostControllerTestPeer::pipeline(*host).stop("A");
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}

// A viewer starting while the rebuild starts its capture makes the display's entry first (its
// start holds the registry while it starts its own capture): the rebuild's capture is then
// surplus and stops, and the rebuilt session joins the starting viewer's capture.
TEST_F(DisplayModesTest, ASessionStartingDuringTheRebuildSharesItsCaptureWithTheRebuiltOnes) {
    startAndReadMediaPort("A");
    addViewer("C");
    sent.clear();
    const int before = gate->entered();
    gate->close();
    std::thread rebuild([&] { Peer::rebuild(*host, ""); });
    ASSERT_TRUE(gate->waitEntered(before + 1));  // the rebuild's capture start is in progress
    std::thread starting([&] { HostControllerTestPeer::pipeline(*host).start("C"); });
    ASSERT_TRUE(gate->waitEntered(before + 2));  // so is C's, with the display's entry to come
    gate->open();
    starting.join();
    rebuild.join();

    ASSERT_TRUE(entry(0));
    EXPECT_EQ(entry(0)->refCount, 2);
    EXPECT_EQ(captureOf("A"), entry(0)->captureId);
    EXPECT_EQ(captureOf("C"), entry(0)->captureId);
    EXPECT_EQ(displayOf("A"), 0);
    EXPECT_TRUE(streaming("A"));
    EXPECT_TRUE(hasTarget(captureOf("A"), "A"));
    EXPECT_TRUE(hasTarget(captureOf("A"), "C"));
    // A was told where its stream now comes from.
    bool endpoint = false;
    for (const auto& t : sent.typesOf("A")) endpoint = endpoint || t == "udp-endpoint";
    EXPECT_TRUE(endpoint);
    EXPECT_TRUE(capturesRunning(1));  // the surplus capture stopped

    HostControllerTestPeer::pipeline(*host).stop("A");
    EXPECT_EQ(entry(0)->refCount, 1);
    HostControllerTestPeer::pipeline(*host).stop("C");
    EXPECT_EQ(registrySize(), 0u);
    EXPECT_TRUE(capturesRunning(0));
}

TEST_F(DisplayModesTest, AnOwnerWhoLeavesDuringItsRebuildGetsNoBroadcast) {
    startAndReadMediaPort("A");
    addViewer("B");
    host->setAllowRemoteResolutionChange(true);
    sent.clear();
    const int before = gate->entered();
    gate->close();
    std::thread request([&] { Peer::match(*host, "A", 400, 300); });
    ASSERT_TRUE(gate->waitEntered(before + 1));
    // The owner's departure ends the ownership at once; its own rebuild waits for this one.
    std::thread leaving([&] { Peer::ownerLeft(*host, "A"); });
    ASSERT_TRUE(eventually([&] { return owner().empty(); }));
    gate->open();
    request.join();
    leaving.join();
    for (const char* id : {"A", "B"}) {
        for (const auto& m : states(id)) EXPECT_NE(m["reason"], "applied") << id;
    }
    EXPECT_EQ(lastState("B")["reason"], "restored");
    EXPECT_EQ(width(101), 320);
}

TEST_F(DisplayModesTest, AnOutsideChangeRebuildsAndReportsButTheHostsOwnEchoIsDropped) {
    startAndReadMediaPort("A");
    Peer::registerDisplayEvents(*host);
    host->setAllowRemoteResolutionChange(true);
    sent.clear();
    // The host's own change raises a "set mode" event while it runs: an echo, no second rebuild.
    Peer::match(*host, "A", 400, 300);
    EXPECT_FALSE(Peer::state(*host).externalChange->scheduled());
    size_t resets = 0;
    for (const auto& t : sent.typesOf("A")) resets += t == "pipeline-reset";
    EXPECT_EQ(resets, 1u);

    // Someone else changes the mode.
    sent.clear();
    displays->setMode(101, 256, 144);
    ASSERT_TRUE(eventually([&] { return lastState("A").value("reason", "") == "external-display-change"; }));
    const auto types = sent.typesOf("A");
    EXPECT_EQ(types.front(), "pipeline-reset");
    EXPECT_EQ(types.back(), "resolution-state");
    for (const auto& m : sent.of("A")) {
        if (m["type"] == "use-encoded-video") {
            EXPECT_EQ(m["width"], 256);
        }
    }
    EXPECT_TRUE(lastState("A")["ownerSession"].get<bool>());
    ASSERT_TRUE(eventually([&] { return !Peer::state(*host).externalChange->scheduled(); }));
    Peer::unregisterDisplayEvents(*host);
}

// ---- the external-change handler on its own, on the manual clock ----

class ExternalChangeHandlerTest : public ::testing::Test {
protected:
    quorvin::host::ExternalDisplayChange::Hooks hooks() {
        return {[this] { return depth.load(); }, [this] { return streaming.load(); },
                [this] {
                    ++runs;
                    if (duringRun) duringRun();
                }};
    }
    platform::ScopedManualClock clock;
    std::atomic<int> depth{0};
    std::atomic<bool> streaming{true};
    std::atomic<int> runs{0};
    std::function<void()> duringRun;
};

TEST_F(ExternalChangeHandlerTest, OnlyModeAndLayoutChangesMatter) {
    using namespace quorvin::platform;
    struct Case {
        uint32_t flags;
        bool relevant;
    } cases[] = {{kDisplayBeginConfiguration, false},
                 {kDisplayMoved, false},
                 {kDisplayBeginConfiguration | kDisplaySetMode, false},
                 {kDisplaySetMain, false},
                 {kDisplaySetMode, true},
                 {kDisplayAdded, true},
                 {kDisplayRemoved, true},
                 {kDisplayMoved | kDisplayDesktopShapeChanged, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(quorvin::host::ExternalDisplayChange::relevant(c.flags), c.relevant) << std::hex << c.flags;
        quorvin::host::ExternalDisplayChange handler(hooks());
        handler.onNotice(1, c.flags);
        EXPECT_EQ(handler.scheduled(), c.relevant) << std::hex << c.flags;
    }
}

TEST_F(ExternalChangeHandlerTest, NoticesDuringTheSettleGiveOneRun) {
    quorvin::host::ExternalDisplayChange handler(hooks());
    handler.onNotice(1, platform::kDisplaySetMode);
    clock->advanceMs(50);
    handler.onNotice(2, platform::kDisplayAdded);
    clock->advanceMs(150);
    ASSERT_TRUE(eventually([&] { return !handler.scheduled(); }));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(ExternalChangeHandlerTest, TheHostsOwnChangesAreNotActedOn) {
    quorvin::host::ExternalDisplayChange handler(hooks());
    depth = 1;
    handler.onNotice(1, platform::kDisplaySetMode);
    EXPECT_FALSE(handler.scheduled());
    // A change of the host's own that starts during the settle drops the handler too.
    depth = 0;
    handler.onNotice(1, platform::kDisplaySetMode);
    depth = 1;
    clock->advanceMs(200);
    ASSERT_TRUE(eventually([&] { return !handler.scheduled(); }));
    // And nobody streaming means nothing to rebuild.
    depth = 0;
    streaming = false;
    handler.onNotice(1, platform::kDisplaySetMode);
    clock->advanceMs(200);
    ASSERT_TRUE(eventually([&] { return !handler.scheduled(); }));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ExternalChangeHandlerTest, AStopDuringTheSettleTouchesNothing) {
    auto handler = std::make_unique<quorvin::host::ExternalDisplayChange>(hooks());
    handler->onNotice(1, platform::kDisplayRemoved);
    handler->stop();
    clock->advanceMs(1000);
    handler->onNotice(1, platform::kDisplayRemoved);
    EXPECT_FALSE(handler->scheduled());
    handler.reset();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(ExternalChangeHandlerTest, AChangeDuringTheRunRunsOnceMore) {
    quorvin::host::ExternalDisplayChange* self = nullptr;
    duringRun = [&] {
        // Arrives after the rebuild read the displays: the handler must look again.
        if (runs.load() == 1) self->onNotice(3, platform::kDisplayAdded);
    };
    quorvin::host::ExternalDisplayChange handler(hooks());
    self = &handler;
    handler.onNotice(1, platform::kDisplaySetMode);
    clock->advanceMs(200);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(handler.scheduled());
    // The second run waits for a settle of its own, armed once the first run is over.
    ASSERT_TRUE(eventually([&] {
        clock->advanceMs(200);
        return runs.load() == 2 && !handler.scheduled();
    }));
}

}  // namespace
}  // namespace quorvin::test
