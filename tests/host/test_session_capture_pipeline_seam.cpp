// The session capture pipeline at its own seam: a session table without a controller, a real
// display-capture registry on the synthetic screen, and every hook and viewer message recorded
// in one sequence. The order of a start's and a stop's steps, what a session that goes away or
// is stopped halfway gives back, and a start the owner's registry refuses. (The pipeline through
// the controller and on a STUN server: test_capture_pipeline.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "host/pipeline_probe.h"
#include "host/session_capture_pipeline.h"
#include "host/session_table.h"
#include "platform/display_inventory.h"
#include "platform/screen_source.h"
#include "test_host_controller_support.h"
#include "test_seam_support.h"

using nlohmann::json;
using quorvin::host::DisplayCaptureRegistry;
using quorvin::host::SessionCapturePipeline;

namespace {

// Runs the session capture pipeline with hooks that write each step into one event list, which the
// viewer messages also reach through a probe. A test adds a session to the table, calls start or
// stop on the pipeline, then compares the whole list taken from the fixture, so a missing, extra
// or reordered step fails. Acquire and release go on to a real registry, while the cursor, audio,
// worker and probe hooks only leave their note. The table's mutex guards the session state that
// tests set and check between calls.
class SessionCapturePipelineSeam : public ::testing::Test {
public:  // the cases of the table-driven test reach the fixture's parts
    SessionCapturePipelineSeam() {
        quorvin::host::PipelineProbe tap;
        // A message without a type is still recorded, as the session id and a bare colon, so it
        // shows up in the comparison.
        tap.onViewerMessage = [this](const std::string& sid, const json& m) { note(sid + ":" + m.value("type", "")); };
        quorvin::host::setPipelineProbe(std::move(tap));
        capture_.stun = {};  // nobody asked: the announcement carries no public address
    }
    // The probe holds a pointer to this fixture and is set through a free function, so it has to
    // be replaced before the members go. The destructor body runs while they all still exist.
    ~SessionCapturePipelineSeam() override {
        quorvin::host::setPipelineProbe({});
        registry_.drain();
    }

    // The reference stays valid after the move into the table because only the pointer moves, not
    // the session. It dangles once removeSession erases the id or another addSession replaces it.
    ViewerSession& addSession(const std::string& id) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->channels = std::make_unique<DataChannelManager>(true);
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    // Erasing destroys the session, as the table owns it. An id that is not there is ignored,
    // which the cleanup of the table-driven test relies on.
    void removeSession(const std::string& id) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId.erase(id);
    }
    // The result is built before the lock is released and returned by value, so nothing handed out
    // this way refers into the table unless fn returns a pointer.
    template <class Fn>
    auto locked(Fn fn) {
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        return fn();
    }
    void note(const std::string& event) { events_.note(event); }
    std::vector<std::string> takeEvents() { return events_.take(); }

    // Called while pipeline_ is being initialised. The lambdas capture only this and read the
    // members when they run, so a test can change refuseAcquire_ or onAcquired_ after
    // construction.
    SessionCapturePipeline::Hooks hooks() {
        SessionCapturePipeline::Hooks h;
        h.displays = [this] { return displays_->activeDisplays(); };
        h.acquire = [this](int display) {
            // Noted before the refusal is decided, so a refused start still shows "acquire:0".
            note("acquire:" + std::to_string(display));
            DisplayCaptureRegistry::Acquired acquired =
                refuseAcquire_ ? DisplayCaptureRegistry::Acquired{} : registry_.acquire(display);
            // Runs when the registry has already counted the reference but the pipeline has not
            // yet received it. This is the window in which a test removes or stops the session.
            if (onAcquired_) onAcquired_();
            return acquired;
        };
        h.release = [this](int display, int captureId, const std::function<void(int)>& stopping) {
            note("release:" + std::to_string(display));
            registry_.release(display, captureId, stopping);
        };
        h.captureIdOf = [this](int display) { return registry_.captureIdOf(display); };
        h.error = [this](const std::string& text) { note("error:" + text); };
        h.startCursor = [this] { note("cursor-start"); };
        h.stopCursor = [this] { note("cursor-stop"); };
        h.resyncCursor = [this](const std::string& sid, const std::string& reason) {
            note("resync:" + sid + ":" + reason);
        };
        h.attachAudio = [this](const std::string& id) { note("audio-attach:" + id); };
        h.dropAudioLocked = [this](const std::string& sid) { note("audio-drop:" + sid); };
        h.startWorkers = [this](const std::string& sid) { note("workers:" + sid); };
        h.stopExtraDisplays = [this](const std::string& sid) { note("extra-stop:" + sid); };
        h.disableProtectionLocked = [this] { note("protection-off"); };
        // Nothing is scheduled: the delay becomes part of the event, so 500 for session s reads
        // "probe:s@500" and the test never waits.
        h.probeLater = [this](int64_t delayMs, const std::string& sid) {
            note("probe:" + sid + "@" + std::to_string(delayMs));
        };
        h.resolutionStateLocked = [](const std::string&) { return quorvin::host::FallbackResolutionState{}; };
        return h;
    }

    // The settings (no automatic recording) come from a private folder.
    quorvin::test::HostTestFolders folders_;
    quorvin::test::ManualSyntheticScreen synthetic_;
    const std::shared_ptr<quorvin::platform::headless::ScriptedDisplays> displays_ = synthetic_.displays;
    const std::shared_ptr<quorvin::platform::headless::SyntheticScreen> screen_ = synthetic_.screen;
    // Asks the same scripted displays as the pipeline's displays hook, so one set() changes the
    // answer for both.
    DisplayCaptureRegistry registry_{{[this] { return displays_->activeDisplays(); }, nullptr}};
    quorvin::test::HookEvents events_;
    bool refuseAcquire_ = false;
    std::function<void()> onAcquired_;
    quorvin::host::SessionTable table_;
    quorvin::host::CaptureState capture_;
    // Declared last, so it is built after everything its hooks reach and destroyed before any of
    // it.
    SessionCapturePipeline pipeline_{table_, capture_, hooks()};
};

}  // namespace

TEST_F(SessionCapturePipelineSeam, AStartAndItsStopRunTheirStepsInOrderAndGiveEverythingBack) {
    ViewerSession& s = addSession("s");
    locked([&] {
        s.audioRequested = true;
        s.viewerUdpReady = true;
    });
    pipeline_.start("s");
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"acquire:0", "cursor-start", "audio-attach:s", "workers:s",
                                                      "s:udp-endpoint", "s:use-encoded-video", "s:display-list",
                                                      "probe:s@500", "resync:s:display-inventory"}));
    // The id is checked to be non-negative first, because -1 is what a session holds without a
    // capture and the comparisons below would then prove nothing.
    const int captureId = registry_.captureIdOf(0);
    ASSERT_GE(captureId, 0);
    locked([&] {
        EXPECT_TRUE(s.streaming.load());
        EXPECT_EQ(s.captureId, captureId);
        EXPECT_FALSE(s.captureOpInFlight);
        EXPECT_EQ(capture_.sharedCaptureId, captureId) << "the host's first capture is its shared one";
    });
    EXPECT_TRUE(CaptureGetTargetInfo(captureId, "s").found);

    pipeline_.start("s");
    EXPECT_EQ(takeEvents(), std::vector<std::string>{}) << "a streaming session is not started twice";

    pipeline_.stop("s");
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"audio-drop:s", "extra-stop:s", "release:0", "protection-off",
                                                      "cursor-stop"}));
    EXPECT_EQ(registry_.size(), 0u) << "the last reference stopped the display's capture";
    locked([&] {
        EXPECT_FALSE(s.streaming.load());
        EXPECT_EQ(s.captureId, -1);
        EXPECT_TRUE(s.udpTargetName.empty());
        EXPECT_FALSE(s.startupProbeScheduled) << "the next stream gets its own start-up probe";
        EXPECT_EQ(s.displayIndex, 0) << "a later start returns to the same display";
        EXPECT_EQ(capture_.sharedCaptureId, -1);
    });

    pipeline_.stop("s");
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"audio-drop:s"}) << "a second stop only drops the sound";
}

TEST_F(SessionCapturePipelineSeam, AStartThatLosesItsSessionOrItsOwnerGivesBackWhatItTook) {
    struct Case {
        const char* name;
        std::function<void(SessionCapturePipelineSeam&)> arrange;
        std::vector<std::string> expected;
    };
    // Example, stopped halfway: acquire notes "acquire:0", the nested stop adds only
    // "audio-drop:v" because the session does not hold the reference yet, and the outer start then
    // adds "release:0".
    const Case cases[] = {
        {"an unknown session: nothing at all", [](SessionCapturePipelineSeam& t) { t.removeSession("v"); }, {}},
        {"the session goes while its capture starts: the reference goes back",
         [](SessionCapturePipelineSeam& t) { t.onAcquired_ = [&t] { t.removeSession("v"); }; },
         {"acquire:0", "release:0"}},
        {"the session is stopped while its capture starts: the reference goes back",
         [](SessionCapturePipelineSeam& t) { t.onAcquired_ = [&t] { t.pipeline_.stop("v"); }; },
         {"acquire:0", "audio-drop:v", "release:0"}},
        {"no displays: reported, nothing acquired",
         [](SessionCapturePipelineSeam& t) { t.displays_->set({}); },
         {"error:No displays available"}},
        {"the owner's registry hands out nothing (it is stopping): reported",
         [](SessionCapturePipelineSeam& t) { t.refuseAcquire_ = true; },
         {"acquire:0", "error:Screen capture failed — check Screen Recording permission"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addSession("v");
        c.arrange(*this);
        pipeline_.start("v");
        EXPECT_EQ(takeEvents(), c.expected);
        EXPECT_EQ(registry_.size(), 0u) << "no capture is left running";
        locked([&] {
            EXPECT_EQ(capture_.sharedCaptureId, -1);
            auto it = table_.byId.find("v");
            // Leaves only the lambda. In the two cases that remove the session there are no flags
            // left to check.
            if (it == table_.byId.end()) return;
            EXPECT_FALSE(it->second->streaming.load());
            EXPECT_FALSE(it->second->captureOpInFlight) << "the session is free for the next start";
        });

        // What is left of the session starts normally once nothing is in its way.
        onAcquired_ = nullptr;
        refuseAcquire_ = false;
        // The case without displays emptied the list, and the restart below as well as the
        // following cases need a display again.
        displays_->set({quorvin::platform::headless::makeDisplay(101, 320, 240, true)});
        const bool stillThere = locked([&] { return table_.byId.count("v") == 1; });
        if (stillThere) {
            pipeline_.start("v");
            EXPECT_TRUE(locked([&] { return table_.byId.at("v")->streaming.load(); }));
            // Gives the capture back, since the next case expects an empty registry and a shared
            // id of -1.
            pipeline_.stop("v");
        }
        // Discards the restart's events, which would otherwise appear in the next case's
        // comparison.
        takeEvents();
        removeSession("v");
    }
}
