// Remote input admission and its neighbours on the manual clock, with the platform's recording
// backends: the admission table, every event on its own display, what a session held released
// when it ends, untrusted pointers without a display dropped, the 33 ms hint, move coalescing
// and bursts, the host user's priority (our injections never count, the user's input does),
// block-input and blank-screen in arrival order with their permission rules, blank-screen
// refused to the viewer where the screens cannot be turned off and kept dark on the manual
// clock until it ends, and the priority monitor's start and stop from racing threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/remote_input.h"
#include "input/host_gui_guard.h"
#include "platform/blank_screen.h"
#include "base/clock.h"
#include "base/log_rate_limiter.h"
#include "platform/dispatch.h"
#include "platform/input_blocker.h"
#include "platform/input_injector.h"
#include "platform/local_input_monitor.h"
#include "support/process_log.h"

using namespace quorvin;
using namespace quorvin::host;
using input::InputEventType;
using platform::InjectedInput;
using platform::LocalInputKind;
using json = nlohmann::json;

// ---- pure decisions ----------------------------------------------------------------------------

TEST(RemoteInputAdmission, DecidesPermissionPriorityGuardAndGeometryInOrder) {
    // These two answers are picked so that a skipped question shows. The first two trusted rows
    // carry a refusing mouse answer and a refusing keyboard answer, so Inject there can only mean
    // that neither was consulted.
    constexpr int kRefuse = HostGuiGuard::kInside;
    constexpr int kPass = HostGuiGuard::kAllow;
    struct Case {
        const char* what;
        InputEventType type;
        bool found, hasInput, trusted, priority, geometry;
        bool keyboardAllowed;
        int mouse;
        InputVerdict verdict;
        // Whether a guard had to be consulted for the verdict. It is compared with a flag set
        // inside the callbacks and with the decision's own guardAsked, so the reported value
        // cannot drift from what was really called.
        bool guardAsked;
    };
    const auto M = InputEventType::MouseDown, K = InputEventType::KeyDown;
    // Read the rows as a chain of gates: session, permission, host user, trust, geometry, guard.
    // An untrusted pointer without geometry is refused with the guard not asked, so geometry comes
    // first. Untrusted keys reach the guard with geometry false, so they need no display, and the
    // last row passes although the mouse answer refuses, because a key consults only the keyboard
    // answer.
    const Case cases[] = {
        {"no session", M, false, true, true, false, true, true, kPass, InputVerdict::NoSession, false},
        {"no permission", M, true, false, true, false, true, true, kPass, InputVerdict::NoPermission, false},
        {"host user holds input, even trusted", M, true, true, true, true, true, true, kPass,
         InputVerdict::HostUserPriority, false},
        {"trusted skips the guard", M, true, true, true, false, true, false, kRefuse, InputVerdict::Inject, false},
        {"trusted keys skip it too", K, true, true, true, false, false, false, kRefuse, InputVerdict::Inject, false},
        {"trusted pointer without a display", M, true, true, true, false, false, true, kPass, InputVerdict::Inject,
         false},
        {"untrusted pointer without a display", M, true, true, false, false, false, true, kPass,
         InputVerdict::NoGeometry, false},
        {"untrusted click the guard passes", M, true, true, false, false, true, true, kPass, InputVerdict::Inject,
         true},
        {"untrusted click on our window", M, true, true, false, false, true, true, kRefuse, InputVerdict::MouseGuard,
         true},
        {"untrusted key while we hold the focus", K, true, true, false, false, false, false, kPass,
         InputVerdict::KeyboardGuard, true},
        {"untrusted key otherwise", K, true, true, false, false, false, true, kRefuse, InputVerdict::Inject, true},
    };
    for (const Case& c : cases) {
        AdmissionFacts f;
        f.type = c.type;
        f.sessionFound = c.found;
        f.hasInput = c.hasInput;
        f.trusted = c.trusted;
        // Priority is expressed through time, not a flag: a deadline of 11'000 seen at 10'000
        // leaves the host user 1000 ms of hold, and a deadline of 0 means no hold at all.
        f.nowMs = 10'000;
        f.hostDeadlineMs = c.priority ? 11'000 : 0;
        f.geometryKnown = c.geometry;
        bool asked = false;
        GuardQueries g;
        g.allowKeyboard = [&] {
            asked = true;
            return c.keyboardAllowed;
        };
        g.decideMouse = [&] {
            asked = true;
            return c.mouse;
        };
        const auto d = decideAdmission(f, g);
        EXPECT_EQ(d.verdict, c.verdict) << c.what;
        EXPECT_EQ(asked, c.guardAsked) << c.what;
        EXPECT_EQ(d.guardAsked, c.guardAsked) << c.what;
    }
}

TEST(RemoteInputAdmission, AReleaseOfWhatTheSessionHoldsPassesEveryGateInPlace) {
    struct Case {
        const char* what;
        InputEventType type;
        bool found, hasInput, priority, geometry, keyboardAllowed;
        int mouse;
        // Each row closes one gate, except the last, which closes none and serves as the control.
        InputVerdict refusedAs;  // the verdict of the same event when it holds nothing
    };
    const auto U = InputEventType::MouseUp, K = InputEventType::KeyUp;
    const Case cases[] = {
        {"gone from the table", K, false, true, false, true, true, HostGuiGuard::kAllow, InputVerdict::NoSession},
        {"input withdrawn", U, true, false, false, true, true, HostGuiGuard::kAllow, InputVerdict::NoPermission},
        {"the host user holds input", K, true, true, true, true, true, HostGuiGuard::kAllow,
         InputVerdict::HostUserPriority},
        {"our window has the focus", K, true, true, false, true, false, HostGuiGuard::kAllow,
         InputVerdict::KeyboardGuard},
        {"the pointer is on our window", U, true, true, false, true, true, HostGuiGuard::kInside,
         InputVerdict::MouseGuard},
        {"its display is gone", U, true, true, false, false, true, HostGuiGuard::kAllow, InputVerdict::NoGeometry},
        {"no gate refuses", U, true, true, false, true, true, HostGuiGuard::kAllow, InputVerdict::Inject},
    };
    for (const Case& c : cases) {
        // Every row runs twice with identical facts except releasesHeld, so a change of verdict
        // can come only from the session holding what the event releases.
        for (const bool held : {false, true}) {
            AdmissionFacts f;
            f.type = c.type;
            f.sessionFound = c.found;
            f.hasInput = c.hasInput;
            f.nowMs = 10'000;
            f.hostDeadlineMs = c.priority ? 11'000 : 0;
            f.geometryKnown = c.geometry;
            f.releasesHeld = held;
            GuardQueries g;
            g.allowKeyboard = [&] { return c.keyboardAllowed; };
            g.decideMouse = [&] { return c.mouse; };
            const auto d = decideAdmission(f, g);
            const bool refused = c.refusedAs != InputVerdict::Inject;
            EXPECT_EQ(d.verdict, held ? InputVerdict::Inject : c.refusedAs) << c.what << " held=" << held;
            // releaseInPlace marks a release that got through only because it was held. In the
            // control row the verdict is Inject either way and the flag stays false, so an
            // ordinary release still goes to the position it names.
            EXPECT_EQ(d.releaseInPlace, held && refused) << c.what << " held=" << held;
        }
    }
}

TEST(RemoteInputAdmission, ThePrioritySwitchAndTheDeadlineDecideTheHostUsersHold) {
    // The arguments are the switch, the present time and the deadline. The deadline itself is
    // already outside the hold: 999 against 1000 has priority, 1000 against 1000 does not. A
    // deadline of 0 gives none at any time.
    EXPECT_TRUE(hostUserHasPriority(true, 999, 1000));
    EXPECT_FALSE(hostUserHasPriority(true, 1000, 1000));
    EXPECT_FALSE(hostUserHasPriority(false, 999, 1000));
    EXPECT_FALSE(hostUserHasPriority(true, 999, 0));
}

TEST(RemoteInputAdmission, TheGuardPointIsClampedToTheDisplayBeforeConversion) {
    // A display to the right of a 1920-wide one, so a result that forgot the origin would stand
    // out. Its columns run from 1920 to 1920 + 1279 = 3199 and its rows from 0 to 1023.
    const input::TargetGeometry g{1920, 0, 1280, 1024};
    auto point = [&](double nx, double ny) {
        input::InputEvent e;
        e.normalX = nx;
        e.normalY = ny;
        return guardPointFor(e, g);
    };
    // Far outside any integer range: clamped, never converted as is.
    EXPECT_EQ(point(1e300, -1e300).x, 1920 + 1279);
    EXPECT_EQ(point(1e300, -1e300).y, 0);
    // Half of 1280 is 640, so x is 1920 + 640 = 2560. A y of exactly 1.0 must land on the last
    // row, 1023, since row 1024 is already off the display.
    EXPECT_EQ(point(0.5, 1.0).x, 2560);
    EXPECT_EQ(point(0.5, 1.0).y, 1023);
    // An event that carries only x and y is taken as it stands: 12 comes back as 12, with neither
    // the display's origin added nor a clamp into 1920..3199.
    input::InputEvent legacy;
    legacy.x = 12;
    legacy.y = 34;
    EXPECT_EQ(guardPointFor(legacy, g).x, 12);
}

TEST(RemoteInputAdmission, SwitchValuesReadAsDocumented) {
    struct Hold {
        const char* value;
        int64_t ms;
    };
    // The hold is kept between 500 and 10000 ms. 200 is raised to 500, 20000 is cut to 10000, text
    // that is no number ends at the lower bound, and a number too long for any integer type ends
    // at the upper one instead of wrapping. Only an unset variable gives the default of 1500.
    for (const Hold& h : {Hold{nullptr, 1500}, Hold{"200", 500}, Hold{"500", 500}, Hold{"20000", 10000},
                          Hold{"abc", 500}, Hold{"", 500}, Hold{"99999999999999999999999", 10000}}) {
        EXPECT_EQ(localInputHoldMsFrom(h.value), h.ms) << (h.value ? h.value : "(unset)");
    }
    struct Burst {
        const char* value;
        int ms;
    };
    // The burst has other limits, 0 to 5000 ms, so here -3 and a non-number give 0, which the hold
    // would never allow. Unset gives 220.
    for (const Burst& b :
         {Burst{nullptr, 220}, Burst{"", 220}, Burst{"7000", 5000}, Burst{"-3", 0}, Burst{"300", 300}, Burst{"x", 0}}) {
        EXPECT_EQ(inputBurstMsFrom(b.value), b.ms) << (b.value ? b.value : "(unset)");
    }
}

TEST(RemoteInputActivity, MovesOnTheActiveDisplayCoalesceForFiftyMilliseconds) {
    std::unordered_map<int, DisplayActivityState> displays;
    int lastActive = -1;
    int64_t lastMove = 0;
    SessionTargets t;
    t.displayIndex = 0;
    t.captureId = 5;
    t.primaryTargetId = "s1";
    // The planner gets references to the session's state and writes its results back through them.
    // The same refs must be passed to all three calls below, because the time of the last move is
    // what the coalescing compares with.
    SessionActivityRefs refs{displays, lastActive, lastMove};
    const auto first = planInputActivity(InputEventType::MouseMove, -1, t, refs, 1000);
    EXPECT_FALSE(first.coalesced);
    EXPECT_TRUE(first.activityChanged);
    EXPECT_TRUE(first.burstCaptureIds.empty()) << "moves never burst";
    // 49 ms after the move at 1000 this one is swallowed, and it does not restart the window: the
    // move at 1050 comes only 1 ms after it but exactly 50 ms after the first, and goes through.
    EXPECT_TRUE(planInputActivity(InputEventType::MouseMove, -1, t, refs, 1049).coalesced);
    const auto later = planInputActivity(InputEventType::MouseMove, -1, t, refs, 1050);
    EXPECT_FALSE(later.coalesced);
    EXPECT_FALSE(later.activityChanged) << "the display stayed active";
    // The hold on the display is renewed from the move that went through, at 1050, even though
    // activityChanged is false: the flag reports a change of active display, not an extension of
    // its time.
    EXPECT_EQ(displays[0].activeUntilMs, 1050 + kDisplayActivityHoldMs);
    EXPECT_STREQ(displays[0].reason, "mouse-move");
}

TEST(RemoteInputActivity, InputBurstsTheTargetsOfItsDisplay) {
    SessionTargets t;
    t.displayIndex = 0;
    t.captureId = 5;
    t.primaryTargetId = "s1";
    // Capture 7 shows display 1, while the entry for display 2 has capture id -1, so it has
    // nothing that could burst. This is what the row asking for display 2 relies on.
    t.secondaries = {{7, 1, "s1"}, {-1, 2, "s1"}};
    struct Case {
        const char* what;
        InputEventType type;
        int requested;
        int lastActiveBefore;
        std::vector<int> bursts;
        size_t scrolls;
    };
    // The display is chosen in steps: the one the event names, else the last active one, else the
    // primary. If the chosen display has no usable capture, the burst widens to the session's
    // valid captures, so display 2 gives 5 and 7 and leaves out the -1.
    const Case cases[] = {
        {"a key on display 1 bursts its secondary", InputEventType::KeyDown, 1, -1, {7}, 0},
        {"a key naming no display bursts the last active one", InputEventType::KeyDown, -1, 1, {7}, 0},
        {"nothing active yet: the primary display", InputEventType::KeyDown, -1, -1, {5}, 0},
        {"a display without a target bursts every target", InputEventType::KeyDown, 2, -1, {5, 7}, 0},
        {"a scroll also marks scroll intent", InputEventType::Scroll, 0, -1, {5}, 1},
    };
    for (const Case& c : cases) {
        // State is built anew for each row, since planning an event changes the active display and
        // would otherwise decide the next row that names none.
        std::unordered_map<int, DisplayActivityState> displays;
        int lastActive = c.lastActiveBefore;
        int64_t lastMove = 0;
        const auto plan =
            planInputActivity(c.type, c.requested, t, SessionActivityRefs{displays, lastActive, lastMove}, 5000);
        EXPECT_EQ(plan.burstCaptureIds, c.bursts) << c.what;
        EXPECT_EQ(plan.scrollTargets.size(), c.scrolls) << c.what;
    }
}

TEST(RemoteInputPriority, TheUsersMovesBelowThreePointsAreJitter) {
    HostUserActivity a;
    auto move = [](int x, int y) {
        platform::LocalInputEvent e;
        e.kind = LocalInputKind::PointerMove;
        e.hasPosition = true;
        e.x = x;
        e.y = y;
        return e;
    };
    EXPECT_EQ(a.onLocalEvent(move(100, 100), true, 1500, 0), 1500) << "the first move always counts";
    EXPECT_FALSE(a.onLocalEvent(move(101, 101), true, 1500, 10)) << "distance 2";
    // The distance is the sum of both axes, not the straight line: from (101, 101) to (103, 102)
    // is 2 + 1 = 3, which reaches the threshold, while the straight line is about 2.24. The
    // returned value is the new deadline, the event's time plus the hold: 20 + 1500 = 1520.
    EXPECT_EQ(a.onLocalEvent(move(103, 102), true, 1500, 20), 1520) << "distance 3";
    platform::LocalInputEvent key;
    key.kind = LocalInputKind::Key;
    // A key has no position, so the jitter rule does not apply and it extends the hold on its own.
    // The two calls after it return nothing, so the caller keeps the deadline it has.
    EXPECT_EQ(a.onLocalEvent(key, true, 1500, 30), 1530);
    EXPECT_FALSE(a.onLocalEvent(key, false, 1500, 40)) << "switch off";
    key.ours = true;
    EXPECT_FALSE(a.onLocalEvent(key, true, 1500, 50)) << "our own injection";
}

TEST(RemoteInputPriority, PublicationsFollowChangesAndRefreshes) {
    OverridePublisher p;
    EXPECT_FALSE(p.step(true, 0, 1000, false)) << "inactive from the start: nothing to say";
    // The arguments are the switch, the deadline, the present time and whether to publish
    // regardless. The publisher remembers what it last sent, so the order of these calls is part
    // of the test.
    EXPECT_EQ(p.step(true, 2500, 1000, false), (OverridePublication{true, 2500}));
    EXPECT_FALSE(p.step(true, 2999, 1100, false)) << "moved less than 500 ms";
    // The comparison is with the last published deadline, 2500, not with the last one seen. 2999
    // is 499 ms further and stays silent; 3000 is 500 ms further and goes out. Comparing with 2999
    // would see a step of 1 ms, and a slowly growing hold would never be refreshed.
    EXPECT_EQ(p.step(true, 3000, 1200, false), (OverridePublication{true, 3000}));
    // At 3000 the deadline of 3000 is reached, so the hold is over and one inactive message goes
    // out. The same state 50 ms later is silent, and only the forced step repeats it.
    EXPECT_EQ(p.step(true, 3000, 3000, false), (OverridePublication{false, 0}));
    EXPECT_FALSE(p.step(true, 3000, 3050, false));
    EXPECT_EQ(p.step(true, 3000, 3100, true), (OverridePublication{false, 0})) << "forced";
    EXPECT_EQ(p.step(true, 9000, 3100, false), (OverridePublication{true, 9000}));
    // The deadline of 9000 is still far ahead, but turning the switch off ends the hold at once
    // and has to be announced like an expiry.
    EXPECT_EQ(p.step(false, 9000, 3150, false), (OverridePublication{false, 0})) << "switched off";
}

// ---- RemoteInput with a scripted session table ----------------------------------------------------

namespace {

// One row of the scripted session table. Admission reads facts; the planActivity hook uses targets
// and hands the planner references to the remaining members, so activity carries over from event
// to event within a test.
struct FakeSession {
    RemoteInput::SessionFacts facts;
    SessionTargets targets;
    std::unordered_map<int, DisplayActivityState> activity;
    int lastActive = -1;
    int64_t lastMove = 0;
};

// Drives a real RemoteInput between a scripted session table and recording platform backends. An
// event enters through handleInputEvent, asks the hooks for facts, and ends in the recorder, which
// take() drains. Session A sits on display 0 and B on display 1, both untrusted with input. Work
// posted to the main queue runs only when a test pumps it.
class RemoteInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With both variables unset, priority is on and the hold is 1500 ms, which the expected
        // deadlines below count on. A value inherited from the shell would shift them.
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_HOLD_MS");
        platform::installInputInjector(recorder);
        platform::installLocalInputMonitor(monitor);
        platform::installInputBlocker(blocker);
        platform::installScreenPower(power);
        // The ledger and the main queue outlive a single test. A leftover ledger entry could make
        // a fed event pass for our own injection, and a leftover task would run against this
        // test's backends.
        platform::injectionLedger().clear();
        platform::pumpMainQueue();
        displays = {display(0, 0, 0, 1920, 1080), display(1, 1920, 0, 1280, 1024)};
        addSession("A", true, false, 0);
        addSession("B", true, false, 1);
        input = std::make_unique<RemoteInput>(injector, deadline, hooks(), &platform::inlineQueue());
    }
    void TearDown() override {
        // The order matters: destroying RemoteInput can still act on the platform, for example
        // turning blanked screens back on, and may leave work on the main queue. Both must happen
        // while the recording backends are installed and the members the hooks capture are alive.
        input.reset();
        platform::pumpMainQueue();
        platform::installInputInjector(nullptr);
        platform::installLocalInputMonitor(nullptr);
        platform::installInputBlocker(nullptr);
        platform::installScreenPower(nullptr);
        unsetenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY");
    }

    static DisplayIdentity display(int index, double x, double y, double w, double h) {
        DisplayIdentity d;
        d.index = index;
        d.displayId = static_cast<uint32_t>(index + 1);
        d.boundsX = x;
        d.boundsY = y;
        d.boundsWidth = w;
        d.boundsHeight = h;
        d.width = static_cast<int32_t>(w);
        d.height = static_cast<int32_t>(h);
        d.primary = index == 0;
        return d;
    }
    // Adds the session or replaces its facts and targets. The capture id is 10 plus the display
    // index, so A has 10 and B has 11, which is how bursts are recognised later. It locks the
    // mutex, so a test must not call it while holding that lock.
    void addSession(const std::string& id, bool hasInput, bool trusted, int displayIndex) {
        std::lock_guard<std::mutex> lock(mutex);
        FakeSession& s = sessions[id];
        s.facts = {hasInput, trusted, displayIndex};
        s.targets.displayIndex = displayIndex;
        s.targets.captureId = 10 + displayIndex;
        s.targets.primaryTargetId = id;
    }

    // The hooks that touch shared state lock the fixture's mutex for themselves. The mutex is not
    // recursive, so a test has to let go of it before calling into input, or the first hook would
    // lock it a second time. The two guard answers are atomics and need no lock.
    RemoteInput::Hooks hooks() {
        RemoteInput::Hooks h;
        h.sessionFacts = [this](const std::string& id) -> std::optional<RemoteInput::SessionFacts> {
            // An id missing from the table gives an empty optional, which admission turns into
            // NoSession.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return std::nullopt;
            return it->second.facts;
        };
        h.displays = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            // Counts how often the inventory is really fetched, which is the only way to see from
            // outside that geometry is cached.
            ++inventoryReads;
            return displays;
        };
        h.currentDisplayIndex = [] { return 0; };
        h.sessionCaptureId = [this](const std::string& id) {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = sessions.find(id);
            return it == sessions.end() ? -1 : it->second.targets.captureId;
        };
        h.frameSize = [](int) { return std::make_pair(1920, 1080); };
        h.send = [this](const std::string& id, const json& m) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(id, m);
        };
        h.planActivity = [this](const std::string& id, InputEventType type,
                                int requested) -> std::optional<ActivityPlan> {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = sessions.find(id);
            if (it == sessions.end()) return std::nullopt;
            FakeSession& s = it->second;
            // Planning takes its time from the platform clock, which the fixture has replaced, so
            // the coalescing window moves only when a test advances the clock.
            return planInputActivity(type, requested, s.targets,
                                     SessionActivityRefs{s.activity, s.lastActive, s.lastMove},
                                     platform::clock().steadyMs());
        };
        h.setInputBurst = [this](int captureId, uint32_t ms) {
            std::lock_guard<std::mutex> lock(mutex);
            bursts.emplace_back(captureId, ms);
        };
        h.setScrollIntent = [this](int captureId, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            scrollIntents.push_back(captureId);
        };
        h.applyCadence = [this](const std::string&, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++cadences;
        };
        h.broadcastOverride = [this](bool active, int64_t until) {
            std::lock_guard<std::mutex> lock(mutex);
            overrides.push_back({active, until});
        };
        h.allowKeyboard = [this] { return keyboardAllowed.load(); };
        h.decideMouse = [this](int, int, bool) { return mouseDecision.load(); };
        return h;
    }

    // Returns what was injected since the last call and empties the recorder. Tests also call it
    // just to discard the presses, so that the next comparison sees only the releases.
    std::vector<InjectedInput> take() {
        auto out = recorder->events();
        recorder->clear();
        return out;
    }
    static InjectedInput move(int x, int y) {
        InjectedInput e;
        e.kind = InjectedInput::Kind::Move;
        e.x = x;
        e.y = y;
        return e;
    }
    static json at(const char* type, double nx, double ny) {
        return {{"type", type}, {"normalX", nx}, {"normalY", ny}};
    }

    // Declared first, so the manual clock is in place before the other members are built and is
    // removed after they are gone.
    platform::ScopedManualClock clock;
    std::shared_ptr<platform::headless::RecordingInjector> recorder =
        std::make_shared<platform::headless::RecordingInjector>();
    std::shared_ptr<platform::headless::RecordedLocalInput> monitor =
        std::make_shared<platform::headless::RecordedLocalInput>();
    std::shared_ptr<platform::headless::RecordedBlocker> blocker =
        std::make_shared<platform::headless::RecordedBlocker>();
    std::shared_ptr<platform::headless::RecordedScreenPower> power =
        std::make_shared<platform::headless::RecordedScreenPower>();

    std::mutex mutex;
    std::map<std::string, FakeSession> sessions;
    std::vector<DisplayIdentity> displays;
    int inventoryReads = 0;
    std::vector<std::pair<std::string, json>> sent;
    std::vector<std::pair<int, uint32_t>> bursts;
    std::vector<int> scrollIntents;
    int cadences = 0;
    std::vector<OverridePublication> overrides;
    std::atomic<bool> keyboardAllowed{true};
    std::atomic<int> mouseDecision{HostGuiGuard::kAllow};

    // The injector and the deadline are shared with RemoteInput, and tests look into both
    // directly. They are declared before input so that they are destroyed after it.
    input::InputSimulator injector;
    std::atomic<int64_t> deadline{0};
    std::unique_ptr<RemoteInput> input;
};

}  // namespace

TEST_F(RemoteInputTest, SessionsOnDifferentDisplaysNeverBorrowEachOthersGeometry) {
    input->handleInputEvent("A", at("mousemove", 0.5, 0.5));
    input->handleInputEvent("B", at("mousemove", 0.5, 0.5));
    input->handleInputEvent("A", at("mousemove", 0.25, 0.25));
    // A's display starts at 0: half of 1920 by 1080 is (960, 540) and a quarter is (480, 270). B's
    // starts at 1920 and is 1280 by 1024, so its half is (2560, 512). Interleaving the two would
    // expose a geometry kept for the injector as a whole instead of per event.
    EXPECT_EQ(take(), (std::vector<InjectedInput>{move(960, 540), move(2560, 512), move(480, 270)}));
    // A display named in the event wins over the session's.
    json onB = at("mousemove", 0.0, 0.0);
    onB["displayIndex"] = 1;
    input->handleInputEvent("A", onB);
    EXPECT_EQ(take(), std::vector<InjectedInput>{move(1920, 0)});
}

TEST_F(RemoteInputTest, TheInventoryIsReadOnlyWhenTheDisplayChanges) {
    input->handleInputEvent("A", at("mousemove", 0.1, 0.1));
    // Same display as before, so the cached geometry serves and the count stays at 1. B's event is
    // for display 1 and costs a second read; after invalidateGeometry() even the same display is
    // read again.
    input->handleInputEvent("A", at("mousemove", 0.2, 0.2));
    EXPECT_EQ(inventoryReads, 1);
    input->handleInputEvent("B", at("mousemove", 0.2, 0.2));
    EXPECT_EQ(inventoryReads, 2);
    input->invalidateGeometry();
    input->handleInputEvent("B", at("mousemove", 0.2, 0.2));
    EXPECT_EQ(inventoryReads, 3);
}

TEST_F(RemoteInputTest, AWronglyTypedMemberDropsTheEventUnread) {
    // The result is an optional: empty means the event was dropped before admission, which is
    // different from a verdict that refuses it. A number given as a string is enough for that, and
    // so is a button number of 1e300, which no integer can hold.
    EXPECT_FALSE(input->handleInputEvent("A", json{{"type", "mousemove"}, {"normalX", "0.5"}, {"normalY", 0.5}}));
    EXPECT_FALSE(input->handleInputEvent("A", json{{"type", "mousedown"}, {"button", 1e300}, {"normalX", 0.5}}));
    EXPECT_TRUE(take().empty());
    // A huge but finite position is clamped onto the display, never converted as is.
    EXPECT_EQ(input->handleInputEvent("A", at("mousemove", 1e300, 1e300)), InputVerdict::Inject);
    EXPECT_EQ(take(), std::vector<InjectedInput>{move(1919, 1079)});
}

TEST_F(RemoteInputTest, ASessionThatEndsOrLosesInputHasWhatItHeldReleased) {
    input->handleInputEvent("A", json{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.5}, {"normalY", 0.5}});
    input->handleInputEvent("B", json{{"type", "keydown"}, {"code", "ShiftLeft"}, {"shiftKey", true}});
    take();
    input->sessionEnded("A");
    // Exactly one event: ending A lets go of A's button, while the Shift that B holds stays down
    // until B itself loses input.
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, InjectedInput::Kind::Button);
    EXPECT_FALSE(events[0].down);
    input->inputWithdrawn("B");
    events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, InjectedInput::Kind::Key);
    EXPECT_FALSE(events[0].down);
}

namespace {

const json kShiftDown{{"type", "keydown"}, {"code", "ShiftLeft"}, {"key", "Shift"}, {"shiftKey", true}};
const json kShiftUp{{"type", "keyup"}, {"code", "ShiftLeft"}, {"key", "Shift"}};
const json kLeftDown{{"type", "mousedown"}, {"button", 0}, {"normalX", 0.5}, {"normalY", 0.5}};
// Released at a different place than pressed, so a pointer move before the button-up is visible in
// the record: a quarter of display 0 is (480, 270), while the press was at (960, 540).
const json kLeftUp{{"type", "mouseup"}, {"button", 0}, {"normalX", 0.25}, {"normalY", 0.25}};

InjectedInput keyEvent(uint32_t code, bool down) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Key;
    e.code = code;
    e.down = down;
    return e;
}

InjectedInput buttonEvent(bool down, int32_t clickCount = 0) {
    InjectedInput e;
    e.kind = InjectedInput::Kind::Button;
    e.button = platform::MouseButton::Left;
    e.down = down;
    e.clickCount = clickCount;
    return e;
}

// KEY_LEFTSHIFT in the Linux input event codes, which is what the recorder reports for the browser
// code ShiftLeft.
constexpr uint32_t kEvdevLeftShift = 42;

}  // namespace

TEST_F(RemoteInputTest, WhatTheSessionHoldsGoesUpThroughEveryGateAndNothingElseSlipsThrough) {
    struct Case {
        const char* what;
        std::function<void()> close;  // shuts the gate after the presses
        bool pointerMovesOnRelease;   // the mouse-up was not refused, so it keeps its place
        json refusedOnceUp;           // a release the gate refuses once nothing is held
    };
    const Case cases[] = {
        {"keyboard guard", [&] { keyboardAllowed = false; }, true, kShiftUp},
        {"mouse guard", [&] { mouseDecision = HostGuiGuard::kInside; }, false, kLeftUp},
        {"host user priority", [&] { deadline = clock->steadyMs() + 1000; }, false, kShiftUp},
        {"input withdrawn",
         [&] {
             std::lock_guard<std::mutex> lock(mutex);
             // Only the table changes here; inputWithdrawn() is deliberately not called, because
             // it would release the keys itself and leave nothing held for the releases below to
             // prove.
             sessions["A"].facts.hasInput = false;
         },
         false, kLeftUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(input->handleInputEvent("A", kShiftDown), InputVerdict::Inject);
        ASSERT_EQ(input->handleInputEvent("A", kLeftDown), InputVerdict::Inject);
        take();
        c.close();
        EXPECT_EQ(input->handleInputEvent("A", kShiftUp), InputVerdict::Inject);
        EXPECT_EQ(input->handleInputEvent("A", kLeftUp), InputVerdict::Inject);
        auto expected = std::vector<InjectedInput>{keyEvent(kEvdevLeftShift, false), buttonEvent(false)};
        // With only the keyboard guard closed, the mouse-up passes its gates normally and moves
        // the pointer first, so the move belongs between the key-up and the button-up. Where the
        // mouse-up itself is refused, the button is let go where the pointer stands.
        if (c.pointerMovesOnRelease) expected.insert(expected.begin() + 1, move(480, 270));
        EXPECT_EQ(take(), expected);
        EXPECT_FALSE(injector.holdsAnything("A"));
        // Once let go, the same releases are what they always were: refused by the gate.
        EXPECT_NE(input->handleInputEvent("A", c.refusedOnceUp), InputVerdict::Inject);
        EXPECT_TRUE(take().empty());

        // Each row expects to start with every gate open, so they are all reset here, including
        // the deadline, where 0 means no hold.
        keyboardAllowed = true;
        mouseDecision = HostGuiGuard::kAllow;
        deadline = 0;
        std::lock_guard<std::mutex> lock(mutex);
        sessions["A"].facts.hasInput = true;
    }
}

TEST_F(RemoteInputTest, TheHostUsersPriorityStartingReleasesWhatEveryViewerHolds) {
    // Without the monitor running, the fed key below would reach nobody and the presses would stay
    // held.
    input->startPriorityMonitor();
    ASSERT_EQ(input->handleInputEvent("A", kLeftDown), InputVerdict::Inject);
    ASSERT_EQ(input->handleInputEvent("B", kShiftDown), InputVerdict::Inject);
    take();
    // The host user touches the keyboard: both go up at once, before any viewer sends again.
    ASSERT_TRUE(monitor->feed(LocalInputKind::Key, false));
    auto events = take();
    // Which viewer is released first is not part of the promise, so the events are sorted by kind
    // before they are compared.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    EXPECT_EQ(events, (std::vector<InjectedInput>{buttonEvent(false), keyEvent(kEvdevLeftShift, false)}));
    EXPECT_FALSE(injector.holdsAnything("A"));
    EXPECT_FALSE(injector.holdsAnything("B"));
}

TEST_F(RemoteInputTest, TheKeyboardGuardRefusingAKeyReleasesWhatThatViewerHolds) {
    ASSERT_EQ(input->handleInputEvent("A", kShiftDown), InputVerdict::Inject);
    ASSERT_EQ(input->handleInputEvent("A", kLeftDown), InputVerdict::Inject);
    // A and B now hold the same Shift key. When A is made to let go, the key must not go up,
    // because B is still a holder; A's button has no other holder, so that is the one event
    // expected.
    ASSERT_EQ(input->handleInputEvent("B", kShiftDown), InputVerdict::Inject);
    take();
    keyboardAllowed = false;
    EXPECT_EQ(input->handleInputEvent("A", json{{"type", "keydown"}, {"code", "KeyA"}, {"key", "A"}, {"shiftKey", true}}),
              InputVerdict::KeyboardGuard);
    auto events = take();
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    // B's Shift stays down for B, the holder of its own: only A is refused here.
    EXPECT_EQ(events, std::vector<InjectedInput>{buttonEvent(false)});
    EXPECT_FALSE(injector.holdsAnything("A"));
    EXPECT_TRUE(injector.holdsAnything("B"));
}

TEST_F(RemoteInputTest, TextOutsideTheBmpIsInjectedAsWholeCodePoints) {
    input->handleInputEvent("A", json{{"type", "text-input"}, {"text", "\xF0\x9F\x98\x80"}});
    const auto events = take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, InjectedInput::Kind::Text);
    // The four UTF-8 bytes are the single code point U+1F600. Splitting it into the UTF-16 pair
    // D83D and DE00 would give two events, neither of them a character.
    EXPECT_EQ(events[0].code, 0x1F600u);
}

TEST_F(RemoteInputTest, AnUntrustedPointerForADisplayWeCannotPlaceIsDropped) {
    EXPECT_EQ(input->handleInputEvent(
                  "A", json{{"type", "mousemove"}, {"normalX", 0.5}, {"normalY", 0.5}, {"displayIndex", 5}}),
              InputVerdict::NoGeometry);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Changing the list is enough, without invalidateGeometry(): no event has resolved display
        // 1 yet, so B's event makes RemoteInput read the inventory again.
        displays[1].boundsWidth = 0;  // a display of size 0
    }
    EXPECT_EQ(input->handleInputEvent("B", at("mousedown", 0.5, 0.5)), InputVerdict::NoGeometry);
    EXPECT_TRUE(take().empty());
    // Keys need no display.
    EXPECT_EQ(input->handleInputEvent("B", json{{"type", "keydown"}, {"code", "KeyA"}, {"key", "a"}}),
              InputVerdict::Inject);
    // A trusted session passes, onto the injector's shared display.
    addSession("T", true, true, 5);
    // Display 5 is not in the inventory, so the trusted session falls back on this size, and 0.5
    // by 0.5 becomes (400, 300).
    injector.setScreenSize(800, 600);
    EXPECT_EQ(input->handleInputEvent("T", at("mousemove", 0.5, 0.5)), InputVerdict::Inject);
    auto events = take();
    // The first of the two is B's key press from above, which was not taken yet; the second is the
    // move.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], move(400, 300));
}

TEST_F(RemoteInputTest, TheGuardDropsAnUntrustedClickOnAHostWindowAndHintsAtMostEvery33Ms) {
    mouseDecision = HostGuiGuard::kInside;
    EXPECT_EQ(input->handleInputEvent("A", at("mousedown", 0.5, 0.5)), InputVerdict::MouseGuard);
    EXPECT_TRUE(take().empty());
    // The refused click sent the first hint. At 32 ms the next one is still held back; 1 ms later
    // the interval of 33 is complete and a move may send again, now at x = 0.25 * 1920 = 480.
    clock->advanceMs(32);
    input->handleInputEvent("A", at("mousemove", 0.5, 0.5));
    clock->advanceMs(1);
    input->handleInputEvent("A", at("mousemove", 0.25, 0.5));
    input->handleInputEvent("A", json{{"type", "mousemove"}});  // no position: never a hint
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second["cursorKind"], "not-allowed");
    EXPECT_EQ(sent[0].second["x"], 960);
    EXPECT_EQ(sent[1].second["x"], 480);
    // The revision rises by exactly 1 although a refused move lay in between, so a hint that is
    // held back uses up no number.
    EXPECT_EQ(sent[1].second["cursorKindRevision"].get<uint64_t>(),
              sent[0].second["cursorKindRevision"].get<uint64_t>() + 1);
    EXPECT_EQ(sent[0].second["displayIndex"], 0);
}

TEST_F(RemoteInputTest, ACoalescedMoveBurstsNothingAndAKeyBurstsItsTarget) {
    input->handleInputEvent("A", at("mousemove", 0.1, 0.1));
    clock->advanceMs(10);
    input->handleInputEvent("A", at("mousemove", 0.2, 0.2));
    json key{{"type", "scroll"}, {"deltaY", 20.0}, {"displayIndex", 0}};
    input->handleInputEvent("A", key);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(cadences, 1) << "the first move made display 0 active; the rest kept it so";
    // The single burst comes from the scroll: capture 10 is A's, and 220 ms is the length used
    // when no other is configured. Neither the first move nor the coalesced one added an entry.
    EXPECT_EQ(bursts, (std::vector<std::pair<int, uint32_t>>{{10, 220u}}));
    EXPECT_EQ(scrollIntents, std::vector<int>{10});
}

TEST_F(RemoteInputTest, OurInjectionsNeverMoveTheHostUsersDeadlineButTheUsersInputDoes) {
    input->startPriorityMonitor();
    ASSERT_TRUE(monitor->running());
    // A viewer moves the pointer; the X server reports it back from its XTest device.
    input->handleInputEvent("A", at("mousemove", 0.5, 0.5));
    // The position is the one just injected for A, so the event is recognised as our own echo and
    // the deadline stays 0. Without that, each viewer's move would lock out the viewers for the
    // length of the hold.
    EXPECT_TRUE(monitor->feed(LocalInputKind::PointerMove, /*fromXTestDevice=*/true, true, 960, 540));
    EXPECT_EQ(deadline.load(), 0);
    // The host user's own mouse.
    EXPECT_TRUE(monitor->feed(LocalInputKind::PointerMove, /*fromXTestDevice=*/false, true, 10, 10));
    const int64_t now = clock->steadyMs();
    EXPECT_EQ(deadline.load(), now + 1500);
    // Another XTest client nobody here injected for counts as the user's too.
    clock->advanceMs(100);
    monitor->feed(LocalInputKind::Key, true);
    // now was read before the clock moved, hence the extra 100. The hold restarts from the newest
    // input instead of adding to the time that was left.
    EXPECT_EQ(deadline.load(), now + 100 + 1500);
    // While the user holds input, viewers' events are dropped.
    EXPECT_EQ(input->handleInputEvent("A", at("mousemove", 0.1, 0.1)), InputVerdict::HostUserPriority);
    // The switch is read again for each event, so it works in the middle of a hold: FALSE lets the
    // viewer through while the deadline is still ahead. The value off does not count as switching
    // it off, and priority applies again.
    setenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "FALSE", 1);
    EXPECT_EQ(input->handleInputEvent("A", at("mousemove", 0.1, 0.1)), InputVerdict::Inject);
    setenv("QUORVIN_HOST_LOCAL_INPUT_PRIORITY", "off", 1);
    EXPECT_EQ(input->handleInputEvent("A", at("mousemove", 0.1, 0.1)), InputVerdict::HostUserPriority);
}

TEST_F(RemoteInputTest, TheMonitorPublishesOnTheClockAndStopsWithAFinalMessage) {
    input->startPriorityMonitor();
    monitor->feed(LocalInputKind::Key, false);
    const int64_t until = clock->steadyMs() + 1500;
    // Feeding the key only sets the deadline; the message goes out when the publishing interval
    // comes round on the clock.
    clock->advanceMs(kPriorityPublishIntervalMs);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(overrides.size(), 1u);
        EXPECT_EQ(overrides[0], (OverridePublication{true, until}));
    }
    clock->advanceMs(1500);  // the hold runs out: one inactive message
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(overrides.size(), 2u);
        EXPECT_EQ(overrides[1], (OverridePublication{false, 0}));
    }
    // This key starts a new hold that no tick has published yet. Stopping sends it as a last
    // active message before the deadline is cleared to 0, and advancing a further second shows
    // that the ticking has ended.
    monitor->feed(LocalInputKind::Key, false);
    input->stopPriorityMonitor();
    EXPECT_FALSE(monitor->running());
    EXPECT_EQ(deadline.load(), 0);
    clock->advanceMs(1000);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(overrides.size(), 3u) << "stop sends the state as it stood, then nothing";
    EXPECT_TRUE(overrides[2].active);
}

TEST_F(RemoteInputTest, BlockInputOnThenOffLeavesNothingBlockedWhateverTheMainQueueDoes) {
    input->handleBlockInput("A", true);
    input->handleBlockInput("A", false);  // before the main queue ran the first request
    // inputBlocked() answers with what was last asked for, already before the main queue has
    // carried anything out.
    EXPECT_FALSE(input->inputBlocked());
    platform::pumpMainQueue();
    EXPECT_FALSE(blocker->blocked());
    EXPECT_EQ(blocker->calls(), (std::vector<bool>{true, false}));

    input->handleBlockInput("A", true);
    input->handleBlockInput("A", true);  // twice: one block
    platform::pumpMainQueue();
    // Two calls from the first round plus one: the repeated request adds no second grab.
    EXPECT_EQ(blocker->calls().size(), 3u);
    EXPECT_TRUE(blocker->blocked());
    input->liftProtection();
    platform::pumpMainQueue();
    EXPECT_FALSE(blocker->blocked());
}

TEST_F(RemoteInputTest, BlockingNeedsASessionWithInput) {
    addSession("V", false, false, 0);
    input->handleBlockInput("V", true);
    input->handleBlockInput("nobody", true);
    platform::pumpMainQueue();
    EXPECT_FALSE(input->inputBlocked());
    EXPECT_TRUE(blocker->calls().empty());
}

// The lines the main queue writes when it grabs and lets go of the host's input are the doing of
// the viewer that asked: a viewer toggling its block as fast as the host lets it writes what its
// budget allows there too, while the host's own lift still writes its line.
TEST_F(RemoteInputTest, TheMainQueuesBlockingLinesCountAgainstTheSessionsBudget) {
    // The fixture's clock stands still: one window of the budget holds the whole flood.
    LogRateLimiter::Budget budget;
    budget.linesPerKey = 3;
    RemoteInput::Hooks h = hooks();
    h.logBudget = std::make_shared<LogRateLimiter>(budget, LogRateLimiter::Report{});
    // Hooks are handed over at construction, so a limited budget needs a new RemoteInput in place
    // of the fixture's.
    input = std::make_unique<RemoteInput>(injector, deadline, std::move(h), &platform::inlineQueue());
    auto& log = test::ProcessLog::get();
    log.mark();
    constexpr int kToggles = 50;
    for (int i = 0; i < kToggles; ++i) {
        input->handleBlockInput("A", true);
        input->handleBlockInput("A", false);
        platform::pumpMainQueue();
    }
    EXPECT_EQ(blocker->calls().size(), 2u * kToggles) << "every grab and release still ran";
    const size_t written = test::occurrences(log.sinceMark(), "Host input unblocked");
    // The lower bound shows that the line is written at all, without which the upper one would
    // pass on an empty log. Of 50 releases at most 3 may leave a line.
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, budget.linesPerKey) << "the main queue's lines escaped the session's budget";

    log.mark();
    // The clock has not moved, so A's budget from the flood is still in force, and a line that
    // appears now cannot have been charged to A.
    input->handleBlockInput("A", true);
    input->liftProtection();
    platform::pumpMainQueue();
    EXPECT_EQ(test::occurrences(log.sinceMark(), "Host input unblocked"), 1u) << "the host's own lift is not a viewer's";
}

TEST_F(RemoteInputTest, BlankScreenNeedsASessionThatMayActAndComesOffForAnyone) {
    addSession("V", false, false, 0);  // view only
    addSession("T", false, true, 0);   // trusted without input
    struct Case {
        const char* session;
        bool shown;
    };
    // Either right is enough: A has input without trust, T has trust without input. V has neither
    // and is refused, yet V is the one that ends each blank below, since switching the screens
    // back on needs no permission.
    for (const Case& c : {Case{"nobody", false}, Case{"V", false}, Case{"A", true}, Case{"T", true}}) {
        input->handleBlankScreen(c.session, true);
        platform::pumpMainQueue();
        EXPECT_EQ(input->screenBlanked(), c.shown) << c.session;
        EXPECT_EQ(power->settings().level, c.shown ? platform::PowerLevel::Off : platform::PowerLevel::On) << c.session;
        input->handleBlankScreen("V", false);  // off: open to any session
        platform::pumpMainQueue();
        EXPECT_EQ(power->settings().level, platform::PowerLevel::On) << c.session;
        EXPECT_FALSE(input->screenBlanked());
    }
    EXPECT_TRUE(sent.empty()) << "a request without permission is refused in the log only";
}

TEST_F(RemoteInputTest, BlankScreenIsRefusedToTheViewerWhereTheScreensCannotBeTurnedOff) {
    struct Case {
        const char* what;
        bool supported;
        bool refuseForce;
        const char* reason;
        // The calls the backend should have seen. Without support it stops after the query; where
        // forcing is refused, the attempt itself is recorded too.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no power control (Xvfb, the dummy driver)", false, false, "unsupported", {"query"}},
        {"the server refuses", true, true, "failed", {"query", "force-off"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto refusing = std::make_shared<platform::headless::RecordedScreenPower>(c.supported);
        refusing->refuseForce(c.refuseForce);
        platform::installScreenPower(refusing);
        sent.clear();
        input->handleBlankScreen("B", true);
        platform::pumpMainQueue();
        EXPECT_FALSE(input->screenBlanked());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "B");
        EXPECT_EQ(sent[0].second, (json{{"type", "blank-screen-refused"}, {"reason", c.reason}}));
        // Nothing is left to keep dark or to restore.
        clock->advanceMs(4 * platform::ScreenBlanker::kReassertMs);
        input->handleBlankScreen("B", false);
        platform::pumpMainQueue();
        EXPECT_EQ(refusing->calls(), c.calls);
        EXPECT_EQ(refusing->settings().level, platform::PowerLevel::On);
        EXPECT_EQ(sent.size(), 1u);
    }
    // Where the screens can be turned off, the same request blanks them and is not answered.
    platform::installScreenPower(power);
    input->handleBlankScreen("B", true);
    // Checked without pumping the main queue: the blank takes effect within the call. The count of
    // 1 in the next check is the answer left from the last refused row.
    EXPECT_TRUE(input->screenBlanked());
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(RemoteInputTest, BlankedScreensAreKeptDarkUntilTheBlankEndsOrTheHostGoes) {
    input->handleBlankScreen("A", true);
    ASSERT_TRUE(input->screenBlanked());
    EXPECT_EQ(power->calls(), (std::vector<std::string>{"query", "force-off"}));
    power->clearCalls();
    // The host user touches the mouse and the server wakes the screens: dark again at the next
    // half second, on the main queue.
    power->wake();
    // The tick only posts its work to the main queue, so both steps are needed: the clock to make
    // it due and the pump to carry it out.
    clock->advanceMs(platform::ScreenBlanker::kReassertMs);
    platform::pumpMainQueue();
    EXPECT_EQ(power->settings().level, platform::PowerLevel::Off);
    EXPECT_EQ(power->calls(), std::vector<std::string>{"force-off"});

    // The last session leaves: on at once, and no tick turns them off again.
    input->liftProtection();
    EXPECT_EQ(power->settings().level, platform::PowerLevel::On);
    clock->advanceMs(4 * platform::ScreenBlanker::kReassertMs);
    platform::pumpMainQueue();
    // The calls since the last clearing: one force-off from the tick and one force-on from the
    // lift. A tick that outlived the lift would add another force-off.
    EXPECT_EQ(power->calls(), (std::vector<std::string>{"force-off", "force-on"}));

    // Blanked when the host goes away: the screens come back on with it.
    input->handleBlankScreen("A", true);
    ASSERT_EQ(power->settings().level, platform::PowerLevel::Off);
    // No pump follows, so the destructor itself must restore the screens; work left for the main
    // queue would come too late if the process is ending.
    input.reset();
    EXPECT_EQ(power->settings().level, platform::PowerLevel::On);
    power->clearCalls();
    clock->advanceMs(4 * platform::ScreenBlanker::kReassertMs);
    platform::pumpMainQueue();
    EXPECT_TRUE(power->calls().empty());
}

namespace {

// A monitor that notices a start while it runs, or a stop racing a start.
class OverlapDetector final : public platform::LocalInputMonitor {
public:
    bool start(Sink) override {
        // inside_ is true while some thread is between the two ends of start() or stop(). The
        // exchange sets it and returns the old value in one step, so finding it already true
        // proves that two calls ran at once.
        if (inside_.exchange(true)) overlaps_.fetch_add(1);
        const bool wasRunning = running_.exchange(true);
        // Counts a second start without a stop in between, even when the calls did not overlap in
        // time. A stop while nothing runs is not counted, since that is harmless here.
        if (wasRunning) overlaps_.fetch_add(1);
        inside_.store(false);
        return true;
    }
    void stop() override {
        if (inside_.exchange(true)) overlaps_.fetch_add(1);
        running_.store(false);
        inside_.store(false);
    }
    bool running() const override { return running_.load(); }
    const char* sourceName() const override { return "overlap-detector"; }
    int overlaps() const { return overlaps_.load(); }

private:
    std::atomic<bool> inside_{false}, running_{false};
    std::atomic<int> overlaps_{0};
};

}  // namespace

TEST_F(RemoteInputTest, StartAndStopFromRacingThreadsNeverOverlap) {
    auto detector = std::make_shared<OverlapDetector>();
    platform::installLocalInputMonitor(detector);
    std::atomic<bool> go{false};
    // One thread starts then stops, the other does the reverse, 300 times each, and both wait for
    // go so that their loops really run side by side.
    auto hammer = [&](bool startFirst) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            if (startFirst) {
                input->startPriorityMonitor();
                input->stopPriorityMonitor();
            } else {
                input->stopPriorityMonitor();
                input->startPriorityMonitor();
            }
        }
    };
    std::thread a(hammer, true), b(hammer, false);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(detector->overlaps(), 0);
    // Which thread finishes last is open: one ends on a stop, the other on a start. The test
    // therefore asks only that RemoteInput and the monitor agree, and the stop after it brings
    // both to a known state.
    EXPECT_EQ(detector->running(), input->priorityMonitorRunning());
    input->stopPriorityMonitor();
    EXPECT_FALSE(detector->running());
}
