// The display-mode ownership at its own seam: a session table without a controller, scripted
// displays and modes, the rebuild a recorded hook, and every viewer's "resolution-state" read
// from what it was sent. One viewer owns a match, the others are told so and refused; the
// rebuild runs with the table lock released and leaves the departing owner out; the policy
// switched off puts the modes back. (On a whole controller with real captures:
// test_display_modes.cpp.)
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/display_mode_ownership.h"
#include "host/pipeline_probe.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "platform/display_modes.h"
#include "signaling/datachannel_manager.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::DisplayModeOwnership;
using quorvin::platform::headless::makeMode;

namespace {

// One ownership's world, built afresh for each case: display 101 (320 x 240) also offers
// 400 x 300, so a 4:3 request of that size changes it.
class OwnershipBench {
public:
    OwnershipBench() {
        using quorvin::platform::headless::makeDisplay;
        displays_->set({makeDisplay(101, 320, 240, true)});
        modes_->script(101, {makeMode(320, 240), makeMode(400, 300)}, 0);
        quorvin::platform::installDisplayModes(modes_);
        quorvin::host::PipelineProbe tap;
        tap.onViewerMessage = [this](const std::string& sid, const json& m) {
            if (m.value("type", "") != "resolution-state") return;
            std::lock_guard<std::mutex> lock(mutex_);
            states_[sid].push_back(m);
        };
        quorvin::host::setPipelineProbe(std::move(tap));
        capture_.sharedCaptureId = 900000;
        state_.allowRemoteChange.store(true);
    }
    ~OwnershipBench() {
        quorvin::host::setPipelineProbe({});
        quorvin::platform::installDisplayModes(nullptr);
    }
    OwnershipBench(const OwnershipBench&) = delete;
    OwnershipBench& operator=(const OwnershipBench&) = delete;

    void addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->viewerName = "viewer " + id;
        session->channels = std::make_unique<DataChannelManager>(true);
        session->screenWidth = 320;
        session->screenHeight = 240;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
    }
    // The reason of the last "resolution-state" the viewer got, empty when none.
    std::string lastReason(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& all = states_[id];
        return all.empty() ? std::string() : all.back().value("reason", "");
    }
    json lastState(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& all = states_[id];
        return all.empty() ? json::object() : all.back();
    }
    std::string owner() {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return state_.changed ? state_.ownerId : std::string();
    }
    void match(const std::string& id, int w, int h) {
        ownership_.applyViewerRequest(id, ResolutionRequest{w, h, "logical-points", 1.0, "mac"}, true);
    }

    DisplayModeOwnership::Hooks hooks() {
        DisplayModeOwnership::Hooks h;
        h.displays = [this] { return displays_->activeDisplays(); };
        h.rebuildPipelines = [this](const std::string& excluded) {
            EXPECT_FALSE(quorvin::test::heldByThisThread(table_.mutex));  // the rebuild takes it step by step
            events_.note("rebuild:" + excluded);
        };
        return h;
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::ScriptedDisplayModes> modes_ =
        std::make_shared<quorvin::platform::headless::ScriptedDisplayModes>(displays_);
    std::mutex mutex_;
    std::map<std::string, std::vector<json>> states_;
    quorvin::test::HookEvents events_;
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    quorvin::host::DisplayModeState state_;
    DisplayModeOwnership ownership_{table_, capture_, state_, hooks()};
};

}  // namespace

TEST(DisplayModeOwnershipSeam, OneViewerOwnsAMatchUntilItLeaves) {
    OwnershipBench t;
    t.addSession("a");
    t.addSession("b");
    t.match("a", 400, 300);
    EXPECT_EQ(t.owner(), "a");
    EXPECT_EQ(t.events_.take(), std::vector<std::string>{"rebuild:"});
    EXPECT_TRUE(t.lastState("a").value("ownerSession", false));
    EXPECT_FALSE(t.lastState("b").value("ownerSession", true));
    EXPECT_EQ(t.lastState("b").value("ownerViewerName", ""), "viewer a");

    // Another viewer's match is refused while "a" owns the modes, and nothing is rebuilt.
    t.match("b", 320, 240);
    EXPECT_EQ(t.lastReason("b"), "ignored-active-owner");
    EXPECT_EQ(t.owner(), "a");
    // Nor may it restore them.
    t.ownership_.restoreIfOwnedBy("b");
    EXPECT_EQ(t.lastReason("b"), "ignored-non-owner");
    EXPECT_EQ(t.events_.take(), std::vector<std::string>{});

    // The owner leaves: the modes go back, the rebuild leaves it out, the others hear of it.
    t.ownership_.restoreOwnedBy("a");
    EXPECT_EQ(t.owner(), "");
    EXPECT_EQ(t.events_.take(), std::vector<std::string>{"rebuild:a"});
    EXPECT_EQ(t.lastReason("b"), "restored");
    EXPECT_EQ(t.modes_->currentMode(101)->width, 320);
}

TEST(DisplayModeOwnershipSeam, RequestsTheOwnershipRefusesChangeNothing) {
    struct Case {
        const char* name;
        bool allow;
        bool matchRequested;
        const char* reason;
    };
    const Case cases[] = {
        {"policy off", false, true, "host-policy-disabled"},
        {"only a report, policy on", true, false, "already-matching"},
        {"only a report, policy off", false, false, "host-policy-disabled"},
    };
    for (const auto& c : cases) {
        OwnershipBench t;
        t.addSession("a");
        t.state_.allowRemoteChange.store(c.allow);
        t.ownership_.applyViewerRequest("a", ResolutionRequest{400, 300, "logical-points", 1.0, "mac"},
                                        c.matchRequested);
        EXPECT_EQ(t.lastReason("a"), c.reason) << c.name;
        EXPECT_EQ(t.owner(), "") << c.name;
        EXPECT_EQ(t.events_.take(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(t.modes_->currentMode(101)->width, 320) << c.name;
    }
}

TEST(DisplayModeOwnershipSeam, SwitchingThePolicyOffPutsTheOwnersModesBack) {
    OwnershipBench t;
    t.addSession("a");
    t.match("a", 400, 300);
    ASSERT_EQ(t.owner(), "a");
    t.events_.take();
    t.ownership_.setAllowRemoteChange(false);
    EXPECT_EQ(t.owner(), "");
    EXPECT_EQ(t.modes_->currentMode(101)->width, 320);
    EXPECT_EQ(t.events_.take(), std::vector<std::string>{"rebuild:"});
    EXPECT_EQ(t.lastReason("a"), "host-policy-disabled");
}
