// Multi-monitor sharing at its own seam: a session table without a controller, a scripted
// display list and recorded hooks. A build that cannot apply touches nothing or only removes
// the previous set; removing a session's extra displays stops a display's capture only once no
// session uses it. (Builds on real captures of the synthetic screen: test_multi_monitor.cpp.)
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/multi_monitor_sharing.h"
#include "host/pipeline_probe.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "signaling/datachannel_manager.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::MultiMonitorSharing;

namespace {

// A capture id no engine instance has: removing its targets and stopping it are no-ops.
constexpr int kFakeCapture = 900000;

class SharingBench {
public:
    SharingBench() {
        using quorvin::platform::headless::makeDisplay;
        displays_.set({makeDisplay(101, 320, 240, true), makeDisplay(102, 640, 480, false)});
    }
    SharingBench(const SharingBench&) = delete;
    SharingBench& operator=(const SharingBench&) = delete;

    // A session on display 0 with an extra display 1 on the shared capture `secondary`.
    ViewerSession& addSession(const std::string& id, int captureId, bool streaming, int secondary) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->channels = std::make_unique<DataChannelManager>(true);
        session->displayIndex = 0;
        session->captureId = captureId;
        session->streaming = streaming;
        if (secondary >= 0) {
            ViewerSession::SecondaryCapture sc;
            sc.captureId = secondary;
            sc.displayIndex = 1;
            sc.logicalId = 1;
            sc.targetName = id;
            session->secondaryCaptures.push_back(std::move(sc));
        }
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        capture_.secondaryDisplayCaptures[1] = kFakeCapture + 1;
        return s;
    }
    uint64_t generation(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return table_.byId.at(id)->multiMonitorGeneration;
    }
    size_t extraDisplays(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return table_.byId.at(id)->secondaryCaptures.size();
    }
    bool displayCaptureKept() {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return capture_.secondaryDisplayCaptures.count(1) != 0;
    }

    MultiMonitorSharing::Hooks hooks() {
        MultiMonitorSharing::Hooks h;
        h.displays = [this] { return displays_.activeDisplays(); };
        h.defaultDisplayLocked = [] { return 0; };
        h.displayCaptureCallbacks = [this](int display) {
            events_.note("capture-start:" + std::to_string(display));
            return CaptureCallbacks{};
        };
        h.applyCadenceLocked = [this](const std::string& sid, const std::string& trigger) {
            events_.note("cadence:" + sid + ":" + trigger);
        };
        return h;
    }

    quorvin::platform::headless::ScriptedDisplays displays_;
    quorvin::test::HookEvents events_;
    quorvin::test::ViewerMessagesNoted viewerMessages_{events_};
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    MultiMonitorSharing sharing_{table_, capture_, hooks()};
};

}  // namespace

TEST(MultiMonitorSharingSeam, ADisplaysCaptureStopsOnlyWhenNoSessionUsesIt) {
    SharingBench t;
    t.addSession("a", kFakeCapture, true, kFakeCapture + 1);
    t.addSession("b", kFakeCapture, true, kFakeCapture + 1);
    t.sharing_.stop("a");
    EXPECT_EQ(t.extraDisplays("a"), 0u);
    EXPECT_EQ(t.generation("a"), 1u);  // a build in progress for "a" gives back what it takes
    EXPECT_TRUE(t.displayCaptureKept());  // "b" still shows display 1
    t.sharing_.stop("b");
    EXPECT_FALSE(t.displayCaptureKept());
    t.sharing_.stop("nobody");
    EXPECT_EQ(t.events_.take(), std::vector<std::string>{});
}

TEST(MultiMonitorSharingSeam, BuildsThatCannotApplyBuildNothing) {
    struct Case {
        const char* name;
        int displays;
        bool streaming;
        int primaryCapture;
        bool previousSetRemoved;
    };
    const Case cases[] = {
        {"one display only", 1, true, kFakeCapture, false},
        {"not streaming", 2, false, kFakeCapture, false},
        {"no main target to send from", 2, true, -1, true},
        {"a main capture without the session's target", 2, true, kFakeCapture, true},
    };
    for (const auto& c : cases) {
        SharingBench t;
        if (c.displays == 1) t.displays_.set({quorvin::platform::headless::makeDisplay(101, 320, 240, true)});
        t.addSession("a", c.primaryCapture, c.streaming, kFakeCapture + 1);
        t.sharing_.start("a");
        EXPECT_EQ(t.events_.take(), std::vector<std::string>{}) << c.name;  // no capture, no viewer message
        EXPECT_EQ(t.extraDisplays("a"), c.previousSetRemoved ? 0u : 1u) << c.name;
        EXPECT_EQ(t.generation("a"), c.previousSetRemoved ? 1u : 0u) << c.name;
    }
}
