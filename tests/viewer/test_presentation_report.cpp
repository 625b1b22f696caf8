// The "displayPresentation" array on the manual clock: a golden of the primary entry and two
// extra-display windows (one starved of frames, one waiting for its first keyframe), the window
// cases through the reason codes, classes and cadence tiers, the peak taken by each report, the
// registry's order and its forgetting of windows that are gone, the figures read off a real
// H.264 queue, the engine's provider reading its own render stage, and the congestion report
// carrying the array only while its switch is on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/switches.h"
#include "viewer/congestion_report.h"
#include "viewer/display_presentation_report.h"
#include "viewer/sub_display_engine.h"
#include "viewer/sub_display_feed.h"
#include "viewer/viewer_controller.h"

using nlohmann::json;
using quorvin::platform::ScopedManualClock;
using quorvin::switches::ScopedSwitchOverride;
using quorvin::viewer::DisplayPresentationReport;
using quorvin::viewer::PrimaryPresentationSource;
using quorvin::viewer::SubDisplayPresentation;

namespace {

// The figures of one extra-display window, set by the test.
struct FakeWindow {
    size_t h264Q = 0, renderQ = 0;
    int64_t ageMs = 0;
    int32_t dropped = 0, decoded = 0, presented = 0, renderDropped = 0;
    bool awaiting = false;
    int32_t awaitReason = 0;
    int64_t lastH264 = 0, lastDecode = 0, lastPresent = 0, queuePressureUntil = 0;

    // The lambdas capture this, so the FakeWindow must stay in place and outlive the presentation
    // made from it. They read the fields at call time, so a test may change a figure after make()
    // and the next report sees the change.
    std::shared_ptr<SubDisplayPresentation> make(int displayIndex) {
        SubDisplayPresentation::Sources s;
        s.h264QueueLength = [this] { return h264Q; };
        s.renderQueueLength = [this] { return renderQ; };
        s.h264QueueAgeMs = [this] { return ageMs; };
        s.h264Dropped = [this] { return dropped; };
        s.decodedFrames = [this] { return decoded; };
        s.presentedFrames = [this] { return presented; };
        s.renderDropped = [this] { return renderDropped; };
        s.awaitingKeyframe = [this] { return awaiting; };
        s.awaitReason = [this] { return awaitReason; };
        s.lastH264EnqueuedMs = [this] { return lastH264; };
        s.lastDecodeOutputMs = [this] { return lastDecode; };
        s.lastPresentOkMs = [this] { return lastPresent; };
        s.queuePressureUntilMs = [this] { return queuePressureUntil; };
        return std::make_shared<SubDisplayPresentation>(displayIndex, s, SubDisplayPresentation::Actions{});
    }
};

// Stands in for the primary display's figures. Its source reads the peak with exchange(0), so
// reading takes it, while the pressure deadline and the blocked count are only loaded and stay as
// set. The source points back at this object, which must outlive it.
struct FakePrimary {
    std::atomic<int64_t> peak{0};
    std::atomic<int64_t> pressureUntil{0};
    std::atomic<uint64_t> blocked{0};
    PrimaryPresentationSource source() {
        // The initialisers go by position: peak, pressure deadline, blocked count. Two of the
        // three return int64_t, so swapping them would still compile.
        return {[this] { return peak.exchange(0); }, [this] { return pressureUntil.load(); },
                [this] { return blocked.load(); }};
    }
};

// The primary entry has ten keys. It lacks the decodedFrames, presentedFrames and renderDropped of
// a window entry, and its queue figures are expected to be 0 in each test here. JSON equality
// compares the whole object, so a key added to the entry must be added here too.
json primaryGolden(bool pressure, const char* reason, int64_t peak, uint64_t blocked, int fps) {
    return {{"displayIndex", -1},      {"localPressure", pressure}, {"reason", reason},
            {"presentWaitPeakMs", peak}, {"h264QueueDepth", 0},    {"h264QueueAgeMs", 0},
            {"h264Dropped", 0},          {"presentBlocked", blocked}, {"renderQueueDepth", 0},
            {"suggestedMaxFps", fps}};
}

}  // namespace

TEST(DisplayPresentationReport, PrimaryAndTwoWindowsGolden) {
    ScopedManualClock clock;
    // Ten seconds is more than the 3000 ms that the timestamps below reach back, which keeps them
    // apart from the fields' default of 0.
    clock->advanceMs(10'000);
    const int64_t now = clock->steadyMs();

    FakePrimary primary;
    // 150 ms lies in the 100 to 299 ms tier, hence the 50 fps in the golden. The deadline one
    // second ahead makes localPressure true.
    primary.peak = 150;
    primary.pressureUntil = now + 1000;
    primary.blocked = 3;

    // Display 1 presented 700 ms ago and has received nothing for 900 ms: starved, not slow.
    FakeWindow starved;
    starved.lastPresent = now - 700;
    starved.lastDecode = now - 700;
    starved.lastH264 = now - 900;
    starved.decoded = 120;
    starved.presented = 118;
    starved.renderDropped = 2;
    starved.queuePressureUntil = now + 500;  // even pressure from earlier is not reported
    // Display 2 waits for its first keyframe while P-frames keep coming.
    FakeWindow waiting;
    // The await reason 1 is reported as "fec". Waiting alone brings the suggestion of 30 fps: this
    // window has no peak, no backlog and no pressure in force, so localPressure stays false.
    waiting.awaiting = true;
    waiting.awaitReason = 1;
    waiting.lastH264 = now - 20;
    waiting.lastDecode = now - 3000;
    waiting.lastPresent = now - 3000;
    waiting.dropped = 9;

    DisplayPresentationReport report;
    // The test keeps both shared pointers to the end, because registering a window does not keep
    // it alive.
    auto w2 = waiting.make(2);
    auto w1 = starved.make(1);
    report.registerWindow(w2);  // registration order does not matter: display order does
    report.registerWindow(w1);
    // One refused presentation shows up as presentBlocked 1 but does not change the reason, which
    // stays "upstream-starved".
    w1->notePresentBlocked();

    // The primary entry comes first, then the windows by rising display index. Array equality is
    // ordered, so this also checks the sorting.
    const json golden = json::array(
        {primaryGolden(true, "viewer-present-blocked", 150, 3, 50),
         {{"displayIndex", 1}, {"localPressure", false}, {"reason", "upstream-starved"}, {"presentWaitPeakMs", 0},
          {"h264QueueDepth", 0}, {"h264QueueAgeMs", 0}, {"h264Dropped", 0}, {"presentBlocked", 1},
          {"decodedFrames", 120}, {"presentedFrames", 118}, {"renderDropped", 2}, {"renderQueueDepth", 0},
          {"suggestedMaxFps", 0}},
         {{"displayIndex", 2}, {"localPressure", false}, {"reason", "fec"}, {"presentWaitPeakMs", 0},
          {"h264QueueDepth", 0}, {"h264QueueAgeMs", 0}, {"h264Dropped", 9}, {"presentBlocked", 0},
          {"decodedFrames", 0}, {"presentedFrames", 0}, {"renderDropped", 0}, {"renderQueueDepth", 0},
          {"suggestedMaxFps", 30}}});
    const PrimaryPresentationSource source = primary.source();
    // The build after << runs only when the comparison fails. A passing run therefore builds once
    // here and takes the peak of 150 once, which the next step relies on.
    EXPECT_EQ(report.build(&source), golden) << report.build(&source).dump();

    // The primary's peak was taken: the next report speaks of the 500 ms since.
    const json next = report.build(&source);
    // The clock has not moved, so the pressure deadline is still ahead, yet without a peak there
    // is no cause and localPressure turns false. The blocked count is a running total and stays 3.
    EXPECT_EQ(next[0], primaryGolden(false, "none", 0, 3, 0));
    // No engine: the primary entry keeps its defaults.
    EXPECT_EQ(report.build(nullptr)[0], primaryGolden(false, "none", 0, 0, 0));
}

// Two thresholds are at work. From 32 ms a peak counts as blocked, and from 100 ms it also
// suggests a rate. So 99 gives the reason with 0 fps, and 31 gives neither, even with pressure in
// force, though the entry still carries the peak itself.
TEST(DisplayPresentationReport, PrimaryPeaksBelowTheFloorReportPressureWithoutARate) {
    ScopedManualClock clock;
    const int64_t now = clock->steadyMs();
    struct Case {
        int64_t peak;
        bool pressureInForce;
        bool localPressure;
        const char* reason;
        int fps;
    };
    for (const Case& c : {Case{31, true, false, "none", 0}, Case{32, true, true, "viewer-present-blocked", 0},
                          Case{99, false, false, "viewer-present-blocked", 0},
                          Case{450, true, true, "viewer-present-blocked", 45},
                          Case{700, false, false, "viewer-present-blocked", 30}}) {
        FakePrimary p;
        p.peak = c.peak;
        // These are the two sides of the deadline: now + 1 is still in force, while a deadline
        // equal to now has run out.
        p.pressureUntil = c.pressureInForce ? now + 1 : now;
        const PrimaryPresentationSource s = p.source();
        EXPECT_EQ(DisplayPresentationReport::primaryEntry(&s, now), primaryGolden(c.localPressure, c.reason, c.peak, 0, c.fps))
            << c.peak;
    }
}

// Each row sets one window's queue, peak and pressure and names the expected reason and rate. The
// reason is settled first; pressure in force is reported only when there is a reason for it.
TEST(DisplayPresentationReport, WindowCasesThroughReasonsAndTiers) {
    ScopedManualClock clock;
    clock->advanceMs(10'000);
    const int64_t now = clock->steadyMs();
    struct Case {
        const char* what;
        size_t h264Q;
        int64_t ageMs;
        bool awaiting;
        int64_t peak;
        bool pressureInForce;
        const char* reason;
        int fps;
        bool localPressure;
    };
    // Where two causes suggest a rate, the lower one wins: in the last row the soft backlog alone
    // would give 50 and the 350 ms peak gives 45, so 45 is reported, while the reason still names
    // the backlog. A wait for a keyframe outranks even a hard backlog as the reason.
    const Case cases[] = {
        {"healthy", 0, 0, false, 0, false, "none", 0, false},
        {"old pressure without a cause", 0, 0, false, 0, true, "none", 0, false},
        {"soft by depth", 14, 50, false, 0, true, "viewer-h264-backlog-soft", 50, true},
        {"soft by age", 2, 200, false, 0, false, "viewer-h264-backlog-soft", 50, false},
        {"hard by depth", 30, 50, false, 0, true, "viewer-h264-backlog-hard", 30, true},
        {"hard by age", 3, 500, false, 0, true, "viewer-h264-backlog-hard", 30, true},
        {"hard while awaiting keeps the await reason", 31, 600, true, 0, true, "fec", 30, true},
        {"blocked below the tiers", 1, 0, false, 40, true, "viewer-present-blocked", 0, true},
        {"blocked, first tier", 1, 0, false, 150, true, "viewer-present-blocked", 50, true},
        {"blocked, second tier", 1, 0, false, 450, false, "viewer-present-blocked", 45, false},
        {"blocked, third tier", 1, 0, false, 2500, true, "viewer-present-blocked", 30, true},
        {"an unbounded peak suggests nothing", 1, 0, false, quorvin::viewer::kUnboundedWaitMs, true,
         "viewer-present-blocked", 0, true},
        {"a soft backlog with a tier peak takes the tier", 12, 0, false, 350, true, "viewer-h264-backlog-soft", 45,
         true},
    };
    for (const Case& c : cases) {
        FakeWindow f;
        f.h264Q = c.h264Q;
        f.ageMs = c.ageMs;
        f.awaiting = c.awaiting;
        f.awaitReason = c.awaiting ? 1 : 0;
        // Activity 10 ms ago keeps the rows with an empty queue from reading as starved of frames,
        // which would replace the expected "none".
        f.lastH264 = now - 10;
        f.lastDecode = now - 10;
        f.lastPresent = now - 10;
        auto w = f.make(1);
        w->raisePresentWaitPeak(c.peak);
        // Pressure is noted on the window itself here; the fake's queuePressureUntil stays 0, so
        // it adds nothing.
        if (c.pressureInForce) w->noteLocalPressure(now + 100);
        const json e = DisplayPresentationReport::windowEntry(*w, now);
        EXPECT_EQ(e["reason"], c.reason) << c.what;
        EXPECT_EQ(e["suggestedMaxFps"], c.fps) << c.what;
        EXPECT_EQ(e["localPressure"], c.localPressure) << c.what;
        EXPECT_EQ(e["presentWaitPeakMs"], c.peak) << c.what;
        EXPECT_EQ(e["h264QueueDepth"], c.h264Q) << c.what;
        // Thirteen keys are the ten of the primary entry plus decodedFrames, presentedFrames and
        // renderDropped.
        EXPECT_EQ(e.size(), 13u) << c.what;
        // Each report takes the window's peak.
        EXPECT_EQ(w->presentWaitPeakMs(), 0) << c.what;
    }
}

TEST(DisplayPresentationReport, WindowsThatAreGoneAreSkippedAndUnregisteredOnesForgotten) {
    ScopedManualClock clock;
    DisplayPresentationReport report;
    FakeWindow a, b, c;
    auto w3 = a.make(3);
    auto w1 = b.make(1);
    report.registerWindow(w3);
    report.registerWindow(w1);
    {
        // This pointer is the window's only owner, so the window dies at the closing brace while
        // still registered. The report must then skip it without being told.
        auto gone = c.make(2);
        report.registerWindow(gone);
    }
    json out = report.build(nullptr);
    // Three entries are the primary and displays 1 and 3. The assertion stops the test before the
    // entries are indexed.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1]["displayIndex"], 1);
    EXPECT_EQ(out[2]["displayIndex"], 3);
    // Windows are unregistered by display index. Display 1 is still alive here, so only this call
    // can account for its absence from the next report.
    report.unregisterWindow(1);
    out = report.build(nullptr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["displayIndex"], 3);
    report.unregisterAll();
    EXPECT_EQ(report.build(nullptr).size(), 1u);  // the primary entry is always there
}

// The provider a connection installs: the main entry from the engine's own render stage (its
// peak taken by each report), the registered windows after it, nothing once the report is gone.
TEST(DisplayPresentationReport, TheEngineProviderReadsItsRenderStageUntilTheReportGoes) {
    ScopedManualClock clock;
    ViewerController engine;
    auto report = std::make_shared<DisplayPresentationReport>();
    quorvin::viewer::installPresentationReport(engine, report);
    // The provider is copied out of the engine's callbacks so that the test can call it directly,
    // as often as it likes and also after the report has gone.
    const auto provider = [&] {
        std::function<json()> out;
        engine.updateCallbacks([&](ViewerController::Callbacks& c) { out = c.presentationReportProvider; });
        return out;
    }();
    // Calling an empty std::function throws, so the test stops here if nothing was installed.
    ASSERT_TRUE(provider);

    auto& pressure = engine.renderStage().pressure();
    // These are the engine's own counters: the drawable wait becomes presentWaitPeakMs and the
    // skipped presentations become presentBlocked. 600 ms is the lowest peak of the 30 fps tier.
    pressure.peakDrawableWaitMs = 600;
    pressure.skippedPresentations = 4;
    pressure.localPressureUntilMs = clock->steadyMs() + 1000;
    FakeWindow fake;
    auto window = fake.make(1);
    report->registerWindow(window);
    json out = provider();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], primaryGolden(true, "viewer-present-blocked", 600, 4, 30));
    EXPECT_EQ(out[1]["displayIndex"], 1);
    EXPECT_EQ(pressure.peakDrawableWaitMs.load(), 0) << "each report takes the peak";
    EXPECT_EQ(provider()[0]["presentWaitPeakMs"], 0);

    // This drops the last owner, so the installed provider must not own the report. The result is
    // an empty array, without even the primary entry, although the window is still alive.
    report.reset();
    EXPECT_EQ(provider(), json::array()) << "the connection's report is gone: nothing to tell";
}

TEST(DisplayPresentationReport, ARealQueueFeedsTheWindowEntry) {
    ScopedManualClock clock;
    auto feed = std::make_shared<quorvin::viewer::SubDisplayFeed>(2, quorvin::viewer::SubDisplayFeed::Hooks{});
    feed->start();  // waits for a keyframe: reason "fec"
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88};
    // Queuing the keyframe does not end the wait by itself. Nothing here takes it out again, so
    // the entry below shows a depth of 1 and still the reason "fec".
    feed->enqueue(idr, sizeof idr, true, 64, 64, 7, 0.0);
    auto w = std::make_shared<SubDisplayPresentation>(2, quorvin::viewer::feedSources(feed),
                                                      SubDisplayPresentation::Actions{});
    json e = DisplayPresentationReport::windowEntry(*w, clock->steadyMs());
    EXPECT_EQ(e["reason"], "fec");
    EXPECT_EQ(e["suggestedMaxFps"], 30);
    EXPECT_EQ(e["h264QueueDepth"], 1);

    // The render side joins later, keeping the queue's figures.
    w->updateSources([](SubDisplayPresentation::Sources& s) {
        s.decodedFrames = [] { return int32_t{42}; };
        s.renderQueueLength = [] { return size_t{2}; };
    });
    e = DisplayPresentationReport::windowEntry(*w, clock->steadyMs());
    EXPECT_EQ(e["decodedFrames"], 42);
    EXPECT_EQ(e["renderQueueDepth"], 2);
    EXPECT_EQ(e["h264QueueDepth"], 1);

    // The window's feed is gone (the window closed): the entry reads an empty queue.
    feed.reset();
    // The sources do not keep the feed alive. With it gone they report depth 0 and no wait for a
    // keyframe, while the render queue still reads 2 because that function never depended on the
    // feed.
    e = DisplayPresentationReport::windowEntry(*w, clock->steadyMs());
    EXPECT_EQ(e["h264QueueDepth"], 0);
    EXPECT_EQ(e["reason"], "none");
    EXPECT_EQ(e["renderQueueDepth"], 2);
}

TEST(DisplayPresentationReport, TheCongestionReportCarriesItOnlyWhileItsSwitchIsOn) {
    ScopedManualClock clock;
    quorvin::viewer::MediaCounters counters;
    quorvin::viewer::AwaitKeyframe await;
    await.awaiting = false;
    DisplayPresentationReport presentation;
    FakeWindow f;
    // A depth of 14 is a soft backlog, whose 50 fps serves below as proof that this window's entry
    // reached the message.
    f.h264Q = 14;
    auto w = f.make(1);
    presentation.registerWindow(w);
    std::mutex mutex;
    std::vector<json> sent;
    quorvin::viewer::CongestionReport::Hooks h;
    h.hostReady = [] { return true; };
    h.send = [&](const json& m) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(m);
    };
    h.takeFecStatistics = [] { return quorvin::FecDecoderStatistics{}; };
    h.recoveryKeyframePending = [](const char*) { return false; };
    h.requestKeyframe = [](const char*) {};
    // There are two steps: the hook hands out a function, and calling that function builds the
    // array. With no primary source the primary entry keeps its defaults, so one window makes two
    // entries.
    h.presentationProvider = [&] { return std::function<json()>([&] { return presentation.build(nullptr); }); };
    quorvin::viewer::CongestionReport report(counters, await, h);

    report.cycle();
    {
        // The lock is confined to this block because send locks the same mutex, which is not
        // recursive. Holding it across the next cycle() would deadlock if send runs on this
        // thread.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].contains("displayPresentation"));
        EXPECT_EQ(sent[0]["displayPresentation"].size(), 2u);
        EXPECT_EQ(sent[0]["displayPresentation"][1]["suggestedMaxFps"], 50);
    }
    {
        // The override covers just this cycle. It is read when the report is made, so the same
        // report object changes its behaviour without being rebuilt.
        ScopedSwitchOverride off("QUORVIN_VIEWER_LOCAL_PRESSURE_FEEDBACK", "0");
        report.cycle();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The second message must still arrive: the switch removes the array from the report, not the
    // report itself.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].contains("displayPresentation"));
}
