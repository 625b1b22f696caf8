// The pipeline rebuild overlapping a session's own capture operation, at the seams: a session
// table without a controller, the real display-capture registry on the synthetic screen, the
// real capture start, stop and display switch, and the rebuild, each step ordered by the hooks.
// An operation that held a reference on a capture the rebuild stopped never gives back one of
// the rebuilt captures' references, so no rebuilt capture stops while its viewer watches, and a
// session that ends up on a stopped capture is rebuilt with the others.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_engine.h"
#include "host/pipeline_rebuild.h"
#include "host/session_capture_pipeline.h"
#include "host/session_display_switch.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "test_host_controller_support.h"
#include "test_seam_support.h"

using quorvin::host::DisplayCaptureRegistry;
using quorvin::host::PipelineRebuild;
using quorvin::host::SessionCapturePipeline;
using quorvin::host::SessionDisplaySwitch;

namespace {

class RebuildOverlap : public ::testing::Test {
protected:
    RebuildOverlap() {
        using quorvin::platform::headless::makeDisplay;
        displays_->set({makeDisplay(101, 320, 240, true), makeDisplay(102, 640, 480, false)});
        quorvin::platform::installDisplayInventory(displays_);
        quorvin::platform::headless::SyntheticScreen::Script script;
        script.manual = true;
        screen_->setScript(script);
        quorvin::platform::installScreenSource(screen_);
        capture_.stun = {};
        modes_.rebuildSettleMs.store(0);
    }
    ~RebuildOverlap() override {
        if (rebuildThread_.joinable()) rebuildThread_.join();
        registry_.drain();
        quorvin::platform::installScreenSource(nullptr);
        quorvin::platform::installDisplayInventory(nullptr);
    }

    ViewerSession& addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->channels = std::make_unique<DataChannelManager>(true);
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    // A session streaming from its display's shared capture, as a viewer's start leaves it.
    ViewerSession& startStreaming(const std::string& id) {
        ViewerSession& s = addSession(id);
        pipeline_.start(id);
        return s;
    }
    template <class Fn>
    auto locked(Fn fn) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return fn();
    }
    // The session streams from the display's running capture, with its own target in it.
    void expectWatching(const std::string& id, int display) {
        SCOPED_TRACE(id);
        const int running = registry_.captureIdOf(display);
        ASSERT_GE(running, 0) << "display " << display << " has no capture";
        locked([&] {
            const ViewerSession& s = *table_.byId.at(id);
            EXPECT_TRUE(s.streaming.load());
            EXPECT_FALSE(s.captureOpInFlight);
            EXPECT_EQ(s.displayIndex, display);
            EXPECT_EQ(s.captureId, running);
        });
        EXPECT_TRUE(CaptureGetTargetInfo(running, id).found);
    }
    // Starts the rebuild on a thread of its own and returns once `reached` holds (the rebuild
    // waits for operations still in flight before it ends, so it cannot run inside one).
    void rebuildUntil(const std::function<bool()>& reached) {
        rebuildThread_ = std::thread([this] { rebuild_.run(""); });
        EXPECT_TRUE(quorvin::test::waitUntil(reached));
    }
    int refsOf(int display) {
        const auto entry = registry_.entry(display);
        return entry ? entry->refCount : 0;
    }

    SessionCapturePipeline::Hooks pipelineHooks() {
        SessionCapturePipeline::Hooks h;
        h.displays = [this] { return displays_->activeDisplays(); };
        h.acquire = [this](int display) {
            DisplayCaptureRegistry::Acquired acquired = registry_.acquire(display);
            if (auto step = std::exchange(afterStartAcquire_, nullptr)) step();
            return acquired;
        };
        h.release = [this](int display, int captureId, const std::function<void(int)>& stopping) {
            registry_.release(display, captureId, stopping);
        };
        h.captureIdOf = [this](int display) { return registry_.captureIdOf(display); };
        h.error = [](const std::string&) {};
        h.startCursor = [] {};
        h.stopCursor = [] {};
        h.resyncCursor = [](const std::string&, const std::string&) {};
        h.attachAudio = [](const std::string&) {};
        h.dropAudioLocked = [](const std::string&) {};
        h.startWorkers = [](const std::string&) {};
        h.stopExtraDisplays = [](const std::string&) {};
        h.disableProtectionLocked = [] {};
        h.probeLater = [](int64_t, const std::string&) {};
        h.resolutionStateLocked = [](const std::string&) { return quorvin::host::FallbackResolutionState{}; };
        return h;
    }
    SessionDisplaySwitch::Hooks switchHooks() {
        SessionDisplaySwitch::Hooks h;
        // The switch reads the displays again only once its target is in the new capture.
        h.displays = [this] {
            if (switchAcquired_.exchange(false))
                if (auto step = std::exchange(beforeSwitchCommit_, nullptr)) step();
            return displays_->activeDisplays();
        };
        h.acquire = [this](int display) {
            switchAcquired_ = true;
            return registry_.acquire(display);
        };
        h.releaseReference = [this](int display, int captureId) {
            if (auto step = std::exchange(beforeSwitchRelease_, nullptr)) step();
            return pipeline_.releaseReference(display, captureId);
        };
        h.setSharedCaptureLocked = [this](int captureId, int display) { pipeline_.setSharedCaptureLocked(captureId, display); };
        h.discoverPublicEndpoint = [](int, const std::string&) { return quorvin::host::PublicEndpoint{}; };
        h.error = [](const std::string&) {};
        h.stopExtraDisplays = [](const std::string&) {};
        h.startExtraDisplays = [](const std::string&) {};
        h.startWorkers = [](const std::string&) {};
        h.dropAudioLocked = [](const std::string&) { return false; };
        h.attachAudio = [](const std::string&) {};
        h.stopUnheardAudioLocked = [] {};
        h.pointInjectorLocked = [](int32_t, int32_t, int32_t, int32_t) {};
        h.setDefaultDisplay = [](int) {};
        return h;
    }
    PipelineRebuild::Hooks rebuildHooks() {
        PipelineRebuild::Hooks h;
        h.displays = [this] { return displays_->activeDisplays(); };
        h.forgetInputDisplayLocked = [] {};
        h.invalidateInputGeometry = [] {};
        h.audioListenersLocked = [] { return std::optional<std::vector<std::string>>(); };
        h.stopAudioLocked = [](const char*) {};
        h.followAudioLocked = [](ViewerSession&) {};
        h.attachAudio = [](const std::string&) {};
        h.dropAudioLocked = [](const std::string&) {};
        h.stopExtraDisplays = [](const std::string&) {};
        h.startExtraDisplays = [](const std::string&) {};
        h.primaryCaptureCallbacks = [] { return CaptureCallbacks{}; };
        h.setSharedCaptureLocked = [this](int captureId, int display) { pipeline_.setSharedCaptureLocked(captureId, display); };
        h.releaseReference = [this](int display, int captureId) { return pipeline_.releaseReference(display, captureId); };
        h.discoverPublicEndpoint = [](int, const std::string&) { return quorvin::host::PublicEndpoint{}; };
        h.initialTargetSettingsLocked = [](const ViewerSession& s) {
            return SessionCapturePipeline::initialTargetSettings(s.congestion);
        };
        h.resyncCursor = [](const std::string&, const std::string&) {};
        h.setDefaultDisplay = [](int) {};
        h.stopWorkers = [](const std::string&) {};
        h.ownerNameLocked = [] { return std::string(); };
        return h;
    }

    std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ =
        std::make_shared<quorvin::platform::headless::ScriptedDisplays>();
    std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen_ =
        std::make_shared<quorvin::platform::headless::SyntheticScreen>();
    DisplayCaptureRegistry registry_{{[this] { return displays_->activeDisplays(); }, nullptr}};
    // Steps run once, at the named point of an operation.
    std::function<void()> afterStartAcquire_;
    std::function<void()> beforeSwitchRelease_;
    std::function<void()> beforeSwitchCommit_;
    std::atomic<bool> switchAcquired_{false};
    std::thread rebuildThread_;
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    quorvin::host::DisplayModeState modes_;
    SessionCapturePipeline pipeline_{table_, capture_, pipelineHooks()};
    SessionDisplaySwitch switch_{table_, capture_, switchHooks()};
    PipelineRebuild rebuild_{table_, capture_, registry_, modes_, rebuildHooks()};
};

}  // namespace

// A switch off display 0 gives back its old reference only after the rebuild stopped display
// 0's capture and started a new one for the session it rebuilt there.
TEST_F(RebuildOverlap, ASwitchsLateReleaseOfItsOldDisplayLeavesTheRebuiltCaptureRunning) {
    startStreaming("a");
    startStreaming("s");
    const int old = registry_.captureIdOf(0);
    ASSERT_GE(old, 0);
    ASSERT_EQ(refsOf(0), 2);
    beforeSwitchRelease_ = [this, old] {
        rebuildUntil([&] { return registry_.captureIdOf(0) >= 0 && registry_.captureIdOf(0) != old; });
    };

    switch_.run("s", 1);
    rebuildThread_.join();

    EXPECT_NE(registry_.captureIdOf(0), old) << "the rebuild started display 0 over";
    expectWatching("a", 0);
    EXPECT_EQ(refsOf(0), 1);
    expectWatching("s", 1);
    EXPECT_EQ(refsOf(1), 1);
}

// A start took a reference on display 0's capture just before the rebuild stopped it: the
// start's target cannot join the stopped capture, and what the start gives back is its own.
TEST_F(RebuildOverlap, AStartHoldingTheStoppedCaptureTakesNoRebuiltReferenceAndJoinsTheNewCapture) {
    startStreaming("a");
    ASSERT_EQ(refsOf(0), 1);
    addSession("u");
    const int old = registry_.captureIdOf(0);
    afterStartAcquire_ = [this, old] { rebuildUntil([&] { return registry_.captureIdOf(0) != old; }); };

    pipeline_.start("u");
    rebuildThread_.join();

    expectWatching("a", 0);
    expectWatching("u", 0);
    EXPECT_EQ(refsOf(0), 2);
}

// A switch onto display 0 added its target to display 0's capture, and the rebuild stopped that
// capture before the switch committed: the session is rebuilt onto the new capture with the
// others, once the switch is done.
TEST_F(RebuildOverlap, ASwitchThatCommitsOntoAStoppedCaptureIsRebuiltWithTheOthers) {
    startStreaming("a");
    startStreaming("s");
    const int old = registry_.captureIdOf(0);
    switch_.run("s", 1);
    expectWatching("s", 1);
    ASSERT_EQ(refsOf(0), 1);
    beforeSwitchCommit_ = [this, old] { rebuildUntil([&] { return registry_.captureIdOf(0) != old; }); };

    switch_.run("s", 0);
    rebuildThread_.join();

    expectWatching("a", 0);
    expectWatching("s", 0);
    EXPECT_EQ(refsOf(0), 2);
    EXPECT_FALSE(registry_.entry(1).has_value()) << "display 1's capture stopped with its last viewer";
}
