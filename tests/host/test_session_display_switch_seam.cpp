// The display switch at its own seam: a session table without a controller, a scripted display
// list, and every hook and viewer message recorded in one sequence. The switches that do not
// apply touch nothing; a switch that cannot complete leaves its session idle, gives back what
// it took, and moves the host's shared capture off the one it stopped. (A switch that completes,
// on real captures of the synthetic screen: test_capture_pipeline.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/pipeline_probe.h"
#include "host/session_display_switch.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "signaling/datachannel_manager.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::DisplayCaptureRegistry;
using quorvin::host::SessionDisplaySwitch;

namespace {

// One switch's world, built afresh for each case.
class SwitchBench {
public:
    // Three displays in list order, so the valid indexes are 0, 1 and 2. The first argument of
    // each (101 to 103) is a separate number: the cases speak only of indexes, and display 2 is
    // the 800 by 600 one.
    SwitchBench() {
        using quorvin::platform::headless::makeDisplay;
        displays_.set({makeDisplay(101, 320, 240, true), makeDisplay(102, 640, 480, false),
                       makeDisplay(103, 800, 600, false)});
    }
    // The hooks and the switch hold this object's address and references to its members, so a copy
    // would go on recording into, and changing, the original.
    SwitchBench(const SwitchBench&) = delete;
    SwitchBench& operator=(const SwitchBench&) = delete;

    // A session streaming from `captureId` on `display`.
    ViewerSession& addSession(const std::string& id, int display, int captureId, bool streaming = true) {
        return quorvin::test::addStreamingSession(table_, id, display, captureId, streaming);
    }
    // Takes the table's mutex itself. A case calls it from inside the acquire hook, which destroys
    // the session while a switch of it is still running.
    void removeSession(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId.erase(id);
    }
    // The host's shared capture is `captureId` on `display`.
    void shareCapture(int captureId, int display) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        capture_.sharedCaptureId = captureId;
        capture_.sharedDisplayIndex = display;
    }
    void note(const std::string& event) { events_.note(event); }
    std::vector<std::string> takeEvents() { return events_.take(); }

    // Each hook notes its name and main argument in one shared list, so a test can compare the
    // order across hooks and viewer messages, not just the calls. Only the display query leaves no
    // note.
    SessionDisplaySwitch::Hooks hooks() {
        SessionDisplaySwitch::Hooks h;
        h.displays = [this] { return displays_.activeDisplays(); };
        // The note comes before the case's callback, so whatever the callback does happens after
        // "acquire:N" in the sequence. The result is read last, so a callback could still change
        // it.
        h.acquire = [this](int display) {
            note("acquire:" + std::to_string(display));
            if (onAcquire_) onAcquire_();
            return acquired_;
        };
        // The answer is the case's choice: true says that the release stopped the capture, false
        // that someone else still uses it. The switch moves the shared capture only after true.
        h.releaseReference = [this](int display, int) {
            note("release:" + std::to_string(display));
            return releaseStops_;
        };
        // Must be entered with the table's mutex held, which is checked here. It also stores the
        // values, so the bench's state follows the switch as well as its event list.
        h.setSharedCaptureLocked = [this](int captureId, int display) {
            EXPECT_TRUE(heldByThisThread());
            note("shared:" + std::to_string(captureId) + "@" + std::to_string(display));
            capture_.sharedCaptureId = captureId;
            capture_.sharedDisplayIndex = display;
        };
        // No expected sequence contains "stun", so a switch that went on to ask for an endpoint
        // after failing would show up as an extra event.
        h.discoverPublicEndpoint = [this](int, const std::string&) {
            note("stun");
            return quorvin::host::PublicEndpoint{};
        };
        h.error = [this](const std::string& text) { note("error:" + text); };
        h.stopExtraDisplays = [this](const std::string& sid) { note("extra-stop:" + sid); };
        h.startExtraDisplays = [this](const std::string& sid) { note("extra-start:" + sid); };
        h.startWorkers = [this](const std::string& sid) { note("workers:" + sid); };
        h.dropAudioLocked = [this](const std::string& sid) {
            note("audio-drop:" + sid);
            return false;
        };
        h.attachAudio = [this](const std::string& sid) { note("audio-attach:" + sid); };
        h.stopUnheardAudioLocked = [this] {
            EXPECT_TRUE(heldByThisThread());
            note("audio-stop-unheard");
        };
        h.pointInjectorLocked = [this](int32_t, int32_t, int32_t, int32_t) { note("injector"); };
        h.setDefaultDisplay = [this](int display) { note("default-display:" + std::to_string(display)); };
        return h;
    }
    bool heldByThisThread() { return quorvin::test::heldByThisThread(table_.mutex); }

    quorvin::platform::headless::ScriptedDisplays displays_;
    quorvin::test::HookEvents events_;
    quorvin::test::ViewerMessagesNoted viewerMessages_{events_};
    DisplayCaptureRegistry::Acquired acquired_;  // a failed acquire unless a case sets one
    bool releaseStops_ = true;
    std::function<void()> onAcquire_;
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    // Declared last because members are built in declaration order: the switch takes references to
    // the table and capture state, and its hooks use the members above. It is also destroyed
    // first, before anything its hooks touch.
    SessionDisplaySwitch switch_{table_, capture_, hooks()};
};

}  // namespace

TEST(SessionDisplaySwitchSeam, SwitchesThatDoNotApplyTouchNothing) {
    SwitchBench t;
    auto& table_ = t.table_;
    // The return type is spelled out because a plain lambda would deduce a value, not a reference,
    // and setting captureOpInFlight on the result below would not reach the session in the table.
    auto addSession = [&t](const std::string& id, int display, int captureId, bool streaming = true) -> ViewerSession& {
        return t.addSession(id, display, captureId, streaming);
    };
    addSession("a", 0, 900);
    addSession("idle", -1, -1, false);
    addSession("busy", 0, 900).captureOpInFlight = true;
    t.shareCapture(900, 0);
    struct Case {
        const char* name;
        const char* session;
        int display;
    };
    // With three displays, 3 is the first index past the end and -1 the first below the start, so
    // both edges of the range are covered.
    const Case cases[] = {
        {"already on that display", "a", 0}, {"no such display", "a", 3},    {"a negative display", "a", -1},
        {"not streaming", "idle", 1},         {"an unknown session", "nobody", 1}, {"a start or switch is running", "busy", 1},
    };
    for (const auto& c : cases) {
        t.switch_.run(c.session, c.display);
        EXPECT_EQ(t.takeEvents(), std::vector<std::string>{}) << c.name;
    }
    std::lock_guard<std::recursive_mutex> lock(table_.mutex);
    EXPECT_EQ(table_.byId.at("a")->displayIndex, 0);
    // A refused switch must not leave its claim behind, or later switches of this session would be
    // refused as already running.
    EXPECT_FALSE(table_.byId.at("a")->captureOpInFlight);
    EXPECT_TRUE(table_.byId.at("busy")->captureOpInFlight);  // the other operation's claim stays
    EXPECT_EQ(t.capture_.sharedCaptureId, 900);
}

TEST(SessionDisplaySwitchSeam, ASwitchThatCannotCompleteLeavesTheSessionIdleAndMovesTheSharedCapture) {
    struct Case {
        const char* name;
        // Runs once session "a" streams from capture 900 on display 0 and that capture is the
        // shared one, just before the switch to display 2.
        std::function<void(SwitchBench&)> arrange;
        bool sessionRemains;
        std::vector<std::string> events;
    };
    // In each sequence the old display is released before the new one is acquired, so a failed
    // acquire leaves nothing to fall back to. With a streaming session left, the shared capture
    // becomes that session's, 901 on display 1, and the default display follows; with none it
    // becomes -1 on display 0 and no default is set.
    const Case cases[] = {
        {"the new capture cannot start: the shared capture follows a session still streaming",
         [](SwitchBench& t) { t.addSession("b", 1, 901); }, true,
         {"viewer:a:pipeline-reset", "audio-drop:a", "release:0", "acquire:2", "error:Display switch capture failed",
          "audio-stop-unheard", "shared:901@1", "default-display:1"}},
        {"the new capture cannot start and nobody streams any more", [](SwitchBench&) {}, true,
         {"viewer:a:pipeline-reset", "audio-drop:a", "release:0", "acquire:2", "error:Display switch capture failed",
          "audio-stop-unheard", "shared:-1@0"}},
        {"another viewer keeps the old capture: the shared capture stays",
         [](SwitchBench& t) {
             // "b" streams from the same capture 900, so the release does not stop it and no
             // "shared:" event may follow.
             t.addSession("b", 0, 900);
             t.releaseStops_ = false;
         },
         true,
         {"viewer:a:pipeline-reset", "audio-drop:a", "release:0", "acquire:2", "error:Display switch capture failed",
          "audio-stop-unheard"}},
        {"the session goes while the new capture starts: its reference goes back",
         [](SwitchBench& t) {
             // Here the acquire succeeds, but its session is gone by the time it returns. The
             // switch has to look the session up again and give display 2 back, without an error,
             // since the capture itself did not fail.
             t.acquired_ = {902, 2, 800, 600};
             t.onAcquire_ = [&t] { t.removeSession("a"); };
         },
         false,
         {"viewer:a:pipeline-reset", "audio-drop:a", "release:0", "acquire:2", "release:2", "audio-stop-unheard",
          "shared:-1@0"}},
    };
    for (const auto& c : cases) {
        // A fresh bench for each case, so that one case's acquire result, callback or extra
        // session cannot leak into the next.
        SwitchBench t;
        t.addSession("a", 0, 900);
        t.shareCapture(900, 0);
        c.arrange(t);
        t.switch_.run("a", 2);
        EXPECT_EQ(t.takeEvents(), c.events) << c.name;
        std::lock_guard<std::recursive_mutex> lock(t.table_.mutex);
        // An assertion that ends the test, because the lookup below would throw if the session
        // were missing.
        ASSERT_EQ(t.table_.byId.count("a"), c.sessionRemains ? 1u : 0u) << c.name;
        if (c.sessionRemains) {
            const ViewerSession& a = *t.table_.byId.at("a");
            EXPECT_FALSE(a.streaming.load()) << c.name;
            EXPECT_EQ(a.captureId, -1) << c.name;
            EXPECT_EQ(a.displayIndex, -1) << c.name;
            EXPECT_TRUE(a.udpTargetName.empty()) << c.name;
            EXPECT_FALSE(a.captureOpInFlight) << c.name;
            EXPECT_EQ(a.transportEpoch, 2u) << c.name;  // the viewer announces its endpoint again
        }
        // Only the first and third cases add "b". Its epoch stays at 1 while that of "a" went to
        // 2, so only the switched session's transport was reset.
        if (t.table_.byId.count("b")) {  // the other viewer is not touched
            const ViewerSession& b = *t.table_.byId.at("b");
            EXPECT_TRUE(b.streaming.load()) << c.name;
            EXPECT_NE(b.captureId, -1) << c.name;
            EXPECT_EQ(b.transportEpoch, 1u) << c.name;
        }
    }
}
