// The pipeline rebuild at its own seam: a session table without a controller, a scripted display
// list, and every hook and viewer message recorded in one sequence. The stop step resets only the
// sessions that are its to rebuild; sessions the new inventory has no place for are dropped with
// everything the rebuild took given back, and the sound comes back only for sessions still
// streaming. (A rebuild that re-attaches, on real captures of the synthetic screen:
// test_display_modes.cpp.)
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/pipeline_probe.h"
#include "host/pipeline_rebuild.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "signaling/datachannel_manager.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::DisplayCaptureRegistry;
using quorvin::host::PipelineRebuild;

namespace {

// A capture id no engine instance has: stopping it is a no-op.
constexpr int kFakeCapture = 900000;

// One rebuild's world, built afresh for each case.
class RebuildBench {
public:
    RebuildBench() {
        modes_.rebuildSettleMs.store(0);
        modes_.rebuildOperationWaitMs.store(0);  // a session left claimed stays so
    }
    RebuildBench(const RebuildBench&) = delete;
    RebuildBench& operator=(const RebuildBench&) = delete;

    // A session streaming from `captureId` on `display`, its viewer reached at 192.0.2.1:5000.
    ViewerSession& addSession(const std::string& id, int display, int captureId, bool streaming = true) {
        ViewerSession& s = quorvin::test::addStreamingSession(table_, id, display, captureId, streaming);
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        s.udpTargetHost = "192.0.2.1";
        s.udpTargetPort = 5000;
        s.viewerUdpReady = true;
        return s;
    }
    void note(const std::string& event) { events_.note(event); }
    std::vector<std::string> takeEvents() { return events_.take(); }
    bool heldByThisThread() { return quorvin::test::heldByThisThread(table_.mutex); }

    PipelineRebuild::Hooks hooks() {
        PipelineRebuild::Hooks h;
        h.displays = [this] { return displays_.activeDisplays(); };
        h.forgetInputDisplayLocked = [this] {
            EXPECT_TRUE(heldByThisThread());
            note("input-display-forgotten");
        };
        h.invalidateInputGeometry = [this] { note("input-geometry"); };
        h.audioListenersLocked = [this] { return listeners_; };
        h.stopAudioLocked = [this](const char* reason) {
            EXPECT_TRUE(heldByThisThread());
            note(std::string("audio-stop:") + reason);
        };
        h.followAudioLocked = [this](ViewerSession& s) { note("audio-follow:" + s.sessionId); };
        h.attachAudio = [this](const std::string& sid) { note("audio-attach:" + sid); };
        h.dropAudioLocked = [this](const std::string& sid) {
            EXPECT_TRUE(heldByThisThread());
            note("audio-drop:" + sid);
        };
        h.stopExtraDisplays = [this](const std::string& sid) { note("extra-stop:" + sid); };
        h.startExtraDisplays = [this](const std::string& sid) { note("extra-start:" + sid); };
        h.primaryCaptureCallbacks = [this] {
            note("capture-start");
            return CaptureCallbacks{};
        };
        h.setSharedCaptureLocked = [this](int captureId, int display) {
            EXPECT_TRUE(heldByThisThread());
            note("shared:" + std::to_string(captureId) + "@" + std::to_string(display));
            capture_.sharedCaptureId = captureId;
            capture_.sharedDisplayIndex = display;
        };
        h.releaseReference = [this](int display, int) {
            note("release:" + std::to_string(display));
            return true;
        };
        h.discoverPublicEndpoint = [this](int, const std::string&) {
            note("stun");
            return quorvin::host::PublicEndpoint{};
        };
        h.initialTargetSettingsLocked = [](const ViewerSession&) { return quorvin::host::TargetSettings{}; };
        h.resyncCursor = [this](const std::string& sid, const std::string& reason) {
            note("cursor:" + sid + ":" + reason);
        };
        h.setDefaultDisplay = [this](int display) { note("default-display:" + std::to_string(display)); };
        h.stopWorkers = [this](const std::string& sid) {
            EXPECT_FALSE(heldByThisThread());  // a worker may be waiting for the table
            note("workers-stop:" + sid);
        };
        h.ownerNameLocked = [] { return std::string(); };
        return h;
    }

    quorvin::platform::headless::ScriptedDisplays displays_;  // empty unless a case sets some
    std::optional<std::vector<std::string>> listeners_;       // no sound capture unless set
    quorvin::test::HookEvents events_;
    quorvin::test::ViewerMessagesNoted viewerMessages_{events_};
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    DisplayCaptureRegistry registry_{{[this] { return displays_.activeDisplays(); }, [](int) { return CaptureCallbacks{}; }}};
    quorvin::host::DisplayModeState modes_;
    PipelineRebuild rebuild_{table_, capture_, registry_, modes_, hooks()};
};

}  // namespace

// The displays all went: every session the rebuild took is reset, finds no display and is
// dropped; the sessions it must leave alone keep what they have.
TEST(PipelineRebuildSeam, WithNoDisplayLeftItsSessionsAreDroppedAndTheOthersLeftAlone) {
    RebuildBench t;
    t.addSession("a", 0, kFakeCapture).secondaryCaptures.push_back({});
    t.addSession("busy", 0, kFakeCapture).captureOpInFlight = true;
    t.addSession("idle", 1, -1, false);
    t.addSession("owner", 0, kFakeCapture);
    t.listeners_ = std::vector<std::string>{"a", "owner"};
    {
        std::lock_guard<std::recursive_mutex> lock(t.table_.mutex);
        t.capture_.sharedCaptureId = kFakeCapture;
        t.capture_.secondaryDisplayCaptures[1] = kFakeCapture + 1;
    }
    ASSERT_TRUE(t.registry_.seed(0, kFakeCapture, 320, 240, 3));

    t.rebuild_.run("owner");

    const std::vector<std::string> expected{
        "input-display-forgotten", "input-geometry", "audio-stop:resolution restart",
        // stop: only "a" is the rebuild's
        "viewer:a:pipeline-reset", "extra-stop:a", "shared:-1@0",
        // nowhere to go
        "audio-drop:a", "workers-stop:a",
        // announce: the extra displays come back, the sound only for a session still streaming
        "extra-start:a", "cursor:a:resolution-rebuild-phase-h"};
    EXPECT_EQ(t.takeEvents(), expected);
    EXPECT_FALSE(t.registry_.entry(0).has_value());  // the old display's capture was stopped
    std::lock_guard<std::recursive_mutex> lock(t.table_.mutex);
    EXPECT_TRUE(t.capture_.secondaryDisplayCaptures.empty());
    const ViewerSession& a = *t.table_.byId.at("a");
    EXPECT_FALSE(a.streaming.load());
    EXPECT_FALSE(a.captureOpInFlight);
    EXPECT_EQ(a.displayIndex, -1);
    EXPECT_EQ(a.captureId, -1);
    EXPECT_TRUE(a.udpTargetHost.empty());
    EXPECT_FALSE(a.viewerUdpReady);
    EXPECT_EQ(a.transportEpoch, 2u);  // the viewer announces its endpoint again
    const ViewerSession& busy = *t.table_.byId.at("busy");
    EXPECT_TRUE(busy.captureOpInFlight);  // the other operation's claim stays
    EXPECT_EQ(busy.displayIndex, 0);
    EXPECT_EQ(busy.transportEpoch, 1u);
    EXPECT_EQ(t.table_.byId.at("idle")->displayIndex, 1);  // kept across its stop
    // The departing owner is not rebuilt, but loses its binding to the stopped capture.
    const ViewerSession& owner = *t.table_.byId.at("owner");
    EXPECT_TRUE(owner.streaming.load());
    EXPECT_EQ(owner.displayIndex, -1);
    EXPECT_EQ(owner.captureId, -1);
    EXPECT_TRUE(owner.udpTargetName.empty());
    EXPECT_EQ(owner.transportEpoch, 1u);
}

TEST(PipelineRebuildSeam, NoSessionToRebuildStopsNothingButTheSound) {
    RebuildBench t;
    t.addSession("idle", 0, -1, false);
    t.listeners_ = std::vector<std::string>{};
    t.rebuild_.run("");
    const std::vector<std::string> expected{"input-display-forgotten", "input-geometry", "audio-stop:resolution restart"};
    EXPECT_EQ(t.takeEvents(), expected);
}

TEST(PipelineRebuildSeam, StreamingWithSharedCaptureNeedsBoth) {
    struct Case {
        const char* name;
        int sharedCaptureId;
        bool streaming;
        bool expected;
    };
    const Case cases[] = {
        {"no shared capture", -1, true, false},
        {"nobody streams", kFakeCapture, false, false},
        {"both", kFakeCapture, true, true},
    };
    for (const auto& c : cases) {
        RebuildBench t;
        t.addSession("idle", 0, -1, false);
        t.addSession("a", 0, c.sharedCaptureId, c.streaming);
        t.capture_.sharedCaptureId = c.sharedCaptureId;
        EXPECT_EQ(t.rebuild_.streamingWithSharedCapture(), c.expected) << c.name;
    }
}

TEST(PipelineRebuildSeam, FallbackDisplaysGoToTheMainOneOrNowhere) {
    using quorvin::platform::headless::makeDisplay;
    auto inventory = [](std::vector<bool> primaries) {
        std::vector<DisplayIdentity> out;
        for (size_t i = 0; i < primaries.size(); ++i) {
            DisplayIdentity d = makeDisplay(static_cast<uint32_t>(100 + i), 640, 480, primaries[i]);
            d.index = static_cast<int>(i);
            out.push_back(d);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::set<int> oldDisplays;
        std::vector<DisplayIdentity> inventory;
        std::map<int, int> expected;
    };
    const Case cases[] = {
        {"displays that remain keep their sessions", {0, 1}, inventory({true, false}), {{0, 0}, {1, 1}}},
        {"a vanished display goes to the one marked primary", {0, 2}, inventory({false, true}), {{0, 0}, {2, 1}}},
        {"with none marked primary, the first", {3}, inventory({false, false}), {{3, 0}}},
        {"with no display at all, nowhere", {0, 1}, {}, {{0, -1}, {1, -1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quorvin::host::rebuildFallbackDisplays(c.oldDisplays, c.inventory), c.expected) << c.name;
    }
}
