// The session greeting at its own seam: a session table without a controller, displays the
// test hands out, and every hook and message recorded in one sequence. What a viewer is told in
// which order before its capture starts, and what a session torn down halfway, or one without
// a peer connection, still gets. (The greeting through the controller: test_session_greeting.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/pipeline_probe.h"
#include "host/session_greeting.h"
#include "host/session_table.h"

using nlohmann::json;
using quorvin::host::SessionGreeting;

namespace {

// A display on the left and the main display on the right.
std::vector<DisplayIdentity> mainOnTheRight() {
    DisplayIdentity left = quorvin::platform::headless::makeDisplay(1, 1280, 1024, false);
    left.boundsX = -1280;
    // The main display is second in the list, so a greeting that simply took the first one would
    // report 1280x1024 and fail the 1600x900 checks.
    DisplayIdentity main = quorvin::platform::headless::makeDisplay(2, 1600, 900, true);
    main.index = 1;
    // A non-zero top edge makes the vertical offset visible in the recorded injector event, which
    // ends in "@0,40".
    main.boundsY = 40;
    return {left, main};
}

class SessionGreetingSeam : public ::testing::Test {
protected:
    // The members, greeting_ included, are built before this body runs, so the probe is in place
    // before a test can greet anyone. Messages pass through note() like the hooks, which makes
    // their relative order comparable.
    SessionGreetingSeam() {
        quorvin::host::PipelineProbe tap;
        tap.onViewerMessage = [this](const std::string& sid, const json& m) {
            const std::string type = m.value("type", "");
            // Whether a sound server answers depends on the machine, not on the greeting.
            if (type != "audio-devices") note(sid + ":" + type);
        };
        quorvin::host::setPipelineProbe(std::move(tap));
    }
    // The probe's callback captures this fixture, so it is replaced by an empty one before the
    // fixture goes away.
    ~SessionGreetingSeam() override { quorvin::host::setPipelineProbe({}); }

    ViewerSession& addSession(const std::string& id, bool withChannel, bool hasInput) {
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        if (withChannel) session->channels = std::make_unique<DataChannelManager>(true);
        session->hasInput = hasInput;
        // Taken before the move below empties the pointer. The session itself stays where it is on
        // the heap, so the reference holds until its record is erased from the table.
        ViewerSession& s = *session;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return s;
    }
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Returns a copy made under the lock, so a test can compare it while note() stays free to
    // append.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Runs while greeting_ is being initialised, so the lambdas only capture this and read members
    // such as onDisplays_ when they are called.
    SessionGreeting::Hooks hooks() {
        SessionGreeting::Hooks h;
        h.viewerConnected = [this](const std::string& sid) { note("connected:" + sid); };
        h.statusChanged = [this](const std::string& text) { note("status:" + text); };
        h.startClipboardWatch = [this] { note("clipboard"); };
        // Not noted, so reading the displays leaves no entry in the expected sequences. The test's
        // callback runs before the list is returned, which places a teardown between the state
        // messages and the screen messages.
        h.displays = [this] {
            if (onDisplays_) onDisplays_();
            return mainOnTheRight();
        };
        h.localInputUntilMs = [] { return int64_t{0}; };
        h.nextOverrideSeq = [] { return 1; };
        h.pointInjector = [this](int32_t w, int32_t hgt, int32_t x, int32_t y) {
            note("injector:" + std::to_string(w) + "x" + std::to_string(hgt) + "@" + std::to_string(x) + "," +
                 std::to_string(y));
        };
        h.startCapture = [this](const std::string& sid) { note("capture:" + sid); };
        return h;
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
    std::function<void()> onDisplays_;
    quorvin::host::SessionTable table_;
    // Declared last: it works on table_ and its hooks use the members above, so it must be built
    // after them and destroyed first.
    SessionGreeting greeting_{table_, hooks()};
};

}  // namespace

TEST_F(SessionGreetingSeam, TheViewerHearsEverythingInOrderBeforeItsCaptureStarts) {
    ViewerSession& s = addSession("s", true, true);
    // Muting is what adds "audio-stopped" to the sequence; the unmuted sessions of the next test
    // go without it.
    s.audioMuted.store(true);
    greeting_.greet("s");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "connected:s", "status:Connected — streaming", "clipboard", "s:host-capabilities",
                            "s:input-control", "s:view-paused", "s:audio-stopped", "s:file-transfer-permission",
                            "s:screen-info", "s:display-list", "injector:1600x900@0,40", "capture:s"}));
    EXPECT_EQ(s.screenWidth, 1600) << "the main display's size is what the viewer was told";
    EXPECT_EQ(s.screenHeight, 900);
}

TEST_F(SessionGreetingSeam, WhatASessionGetsDependsOnWhatIsLeftOfIt) {
    struct Case {
        const char* name;
        bool withChannel;
        bool hasInput;
        bool removedBeforeTheScreens;  // a teardown takes the record while the displays are read
        std::vector<std::string> expected;
    };
    const std::vector<std::string> opening = {"connected:v", "status:Connected — streaming", "clipboard"};
    const std::vector<std::string> states = {"v:host-capabilities", "v:input-control", "v:view-paused",
                                             "v:file-transfer-permission"};
    // Takes the first list by value, so opening and states stay unchanged for the other cases.
    // Joining both gives 3 + 4 = 7 events, the whole expectation of the torn-down case.
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The flags are withChannel, hasInput and removedBeforeTheScreens, in that order. The second
    // case has input but no channel, and still expects no injector event.
    const Case cases[] = {
        {"view-only: the injector is left alone", true, false, false,
         join(join(opening, states), {"v:screen-info", "v:display-list", "capture:v"})},
        {"no peer connection: nothing is sent, the capture still starts", false, true, false,
         join(opening, {"capture:v"})},
        {"torn down meanwhile: no screens, no capture", true, true, true, join(opening, states)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block drops the lock before greet() runs: note() takes the same
            // non-recursive mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.clear();
        }
        addSession("v", c.withChannel, c.hasInput);
        // Set anew on each pass before greet(), because it refers to that pass's case.
        onDisplays_ = [this, &c] {
            if (!c.removedBeforeTheScreens) return;
            std::lock_guard<std::recursive_mutex> lock(table_.mutex);
            table_.byId.erase("v");
        };
        greeting_.greet("v");
        EXPECT_EQ(events(), c.expected);
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        // The next case reuses the id "v" and starts from an empty table.
        table_.byId.clear();
    }
}

TEST_F(SessionGreetingSeam, AnUnknownSessionStillReachesTheInterfaceAndNothingElse) {
    greeting_.greet("gone");
    // The missing capture event sets this apart from a known session without a channel, whose
    // capture still starts.
    EXPECT_EQ(events(), (std::vector<std::string>{"connected:gone", "status:Connected — streaming", "clipboard"}));
}
