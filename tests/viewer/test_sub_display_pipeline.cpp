// An extra-display window's picture: its queued frames decoded through the platform decoder and
// presented through the platform presenter on the window's own surface; the decoder session is
// kept for a keyframe with the same parameter sets and size and re-opened for another size; a
// chain cut by the queue's trim shows no P-frame until a keyframe decodes; a stop asked on the
// render thread itself ends the pipeline without a self-join, and it starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/display_presentation_report.h"
#include "viewer/presentation_pressure.h"
#include "viewer/sub_display_pipeline.h"
#include "support/wait_for.h"
#include "viewer/x264_test_stream.h"

using quorvin::platform::headless::RecordingPresenter;
using quorvin::platform::headless::ScriptedVideoDecoder;
using quorvin::test::waitFor;
using quorvin::viewer::SubDisplayFeed;
using quorvin::viewer::SubDisplayPipeline;

namespace {

}  // namespace

TEST(SubDisplayPipeline, FramesAreDecodedAndPresentedAndTheSessionFollowsTheParameterSets) {
    // Time stands still: no picture ever grows stale, however slowly the machine runs.
    quorvin::platform::ScopedManualClock clock;
    auto decoder = std::make_shared<ScriptedVideoDecoder>();
    auto presenter = std::make_shared<RecordingPresenter>();
    quorvin::platform::installVideoDecoder(decoder);
    quorvin::platform::installVideoPresenter(presenter);
    {
        auto feed = std::make_shared<SubDisplayFeed>(1, SubDisplayFeed::Hooks{});
        feed->start();
        int surface = 0, device = 0;
        SubDisplayPipeline pipeline(feed, &surface, &device);
        pipeline.setViewSize(320, 240);
        pipeline.start();
        quorvin::test::X264Stream small(64, 48, 1000);
        auto push = [&](const quorvin::test::EncodedFrame& f, int w, int h) {
            feed->enqueue(f.annexB.data(), f.annexB.size(), f.keyframe, w, h, 0, 0.0);
        };
        push(small.encodeBars(0, true), 64, 48);
        // P-frames are refused until the keyframe has decoded.
        ASSERT_TRUE(waitFor([&] { return !feed->awaitingKeyframe(); }));
        for (int i = 1; i <= 3; ++i) push(small.encodeBars(i * 2), 64, 48);
        ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() == 4; }));
        EXPECT_FALSE(feed->awaitingKeyframe());
        EXPECT_EQ(decoder->sessionsOpened(), 1u);
        EXPECT_EQ(presenter->openedOn().at(0), std::make_pair(static_cast<void*>(&surface), static_cast<void*>(&device)));

        // Another keyframe of the same stream keeps the session; one of another size re-opens it.
        push(small.encodeBars(8, true), 64, 48);
        ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() == 5; }));
        EXPECT_EQ(decoder->sessionsOpened(), 1u);
        quorvin::test::X264Stream large(128, 96, 1000);
        push(large.encodeBars(0, true), 128, 96);
        ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() == 6; }));
        EXPECT_EQ(decoder->sessionsOpened(), 2u);
        EXPECT_EQ(decoder->opened().back().width, 128);
        EXPECT_EQ(pipeline.decodedFrames(), 6);
        pipeline.stop();
    }
    EXPECT_EQ(presenter->surfacesAlive(), 0);
    quorvin::platform::installVideoDecoder(nullptr);
    quorvin::platform::installVideoPresenter(nullptr);
}

namespace {

// The scripted decoder and the recording presenter installed for one test, on a still clock.
struct PipelineFixture {
    quorvin::platform::ScopedManualClock clock;
    std::shared_ptr<ScriptedVideoDecoder> decoder = std::make_shared<ScriptedVideoDecoder>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::shared_ptr<SubDisplayFeed> feed = std::make_shared<SubDisplayFeed>(2, SubDisplayFeed::Hooks{});
    quorvin::test::X264Stream stream{64, 48, 1000};
    PipelineFixture() {
        quorvin::platform::installVideoDecoder(decoder);
        quorvin::platform::installVideoPresenter(presenter);
        feed->start();
    }
    ~PipelineFixture() {
        quorvin::platform::installVideoDecoder(nullptr);
        quorvin::platform::installVideoPresenter(nullptr);
    }
    void push(int index, bool keyframe = false) {
        const auto f = stream.encodeBars(index, keyframe);
        feed->enqueue(f.annexB.data(), f.annexB.size(), f.keyframe, 64, 48, static_cast<uint16_t>(index), 0.0);
    }
};

}  // namespace

TEST(SubDisplayPipeline, APoisonedChainShowsNoPFrameUntilAKeyframeDecodes) {
    PipelineFixture f;
    std::atomic<bool> failKeyframes{true};
    f.decoder->setFailureScript([&](const ScriptedVideoDecoder::Fed& fed) {
        return fed.idr && failKeyframes.load() ? quorvin::platform::kDecodeStatusFailed : 0;
    });
    // 30 frames queued before the pipeline runs: the hard backlog trims to the newest keyframe
    // and marks the chain poisoned.
    f.push(0, true);
    f.feed->keyframeDecoded();  // as if decoded: the feed takes P-frames
    for (int i = 1; i <= 10; ++i) f.push(i);
    f.push(11, true);
    for (int i = 12; i <= 29; ++i) f.push(i);
    ASSERT_TRUE(f.feed->decoderPoisoned());
    ASSERT_EQ(f.feed->queued(), 19u);

    SubDisplayPipeline pipeline(f.feed, nullptr, nullptr);
    pipeline.start();
    // The keyframe fails to decode: the 18 P-frames behind it decode but are never shown.
    ASSERT_TRUE(waitFor([&] { return pipeline.stats().renderFrameDrops.load() == 18; }));
    EXPECT_EQ(f.presenter->presentedCount(), 0u);
    EXPECT_EQ(pipeline.decodedFrames(), 0);
    EXPECT_TRUE(f.feed->decoderPoisoned());

    failKeyframes = false;
    f.push(30, true);
    ASSERT_TRUE(waitFor([&] { return f.presenter->presentedCount() == 1; }));
    EXPECT_FALSE(f.feed->decoderPoisoned());
    f.push(31);
    ASSERT_TRUE(waitFor([&] { return f.presenter->presentedCount() == 2; }));
    EXPECT_EQ(pipeline.decodedFrames(), 2);
    // Both keyframes came while the chain was poisoned: each re-opened the session.
    EXPECT_EQ(pipeline.decoderSessionsOpened(), 2u);
    pipeline.stop();
    EXPECT_EQ(pipeline.renderQueued(), 0u);
}

TEST(SubDisplayPipeline, AStopAskedOnTheRenderThreadNeverJoinsItAndThePipelineStartsAgain) {
    PipelineFixture f;
    std::atomic<SubDisplayPipeline*> self{nullptr};
    std::atomic<int> sizes{0};
    quorvin::viewer::SubDisplayHooks hooks;
    // Called on the render thread after each presentation.
    hooks.setRemoteSize = [&](int w, int h) {
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        if (++sizes == 1) self.load()->stop();
    };
    {
        SubDisplayPipeline pipeline(f.feed, nullptr, nullptr, hooks);
        self = &pipeline;
        pipeline.start();
        f.push(0, true);
        ASSERT_TRUE(waitFor([&] { return !pipeline.running() && f.presenter->surfacesAlive() == 0; }));
        pipeline.stop();  // the owner joins what the render thread could not
        EXPECT_EQ(sizes.load(), 1);

        // Started again: counters from zero, frozen until the next picture, which shows.
        f.feed->start();
        pipeline.start();
        EXPECT_EQ(pipeline.presentedFrames(), 0);
        f.push(1, true);
        ASSERT_TRUE(waitFor([&] { return pipeline.presentedFrames() == 1; }));
        EXPECT_EQ(sizes.load(), 2);
    }
    EXPECT_EQ(f.presenter->surfacesAlive(), 0);
}

TEST(SubDisplayPipeline, PicturesDecodedWhileTheRenderThreadIsBlockedKeepTheNewestFour) {
    PipelineFixture f;
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool release = false;
    std::vector<uint16_t> presentedSeqs;  // render thread writes, read after the stop
    quorvin::viewer::SubDisplayHooks hooks;
    hooks.framePresented = [&](uint16_t seq, int64_t) { presentedSeqs.push_back(seq); };
    // The render thread stops inside its first presentation until the test lets it go.
    hooks.setRemoteSize = [&](int, int) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCv.wait(lock, [&] { return release; });
    };
    SubDisplayPipeline pipeline(f.feed, nullptr, nullptr, hooks);
    pipeline.start();
    f.push(0, true);
    ASSERT_TRUE(waitFor([&] { return f.presenter->presentedCount() == 1; }));
    for (int i = 1; i <= 5; ++i) f.push(i);
    ASSERT_TRUE(waitFor([&] { return pipeline.decodedFrames() == 6; }));
    const auto& stats = pipeline.stats();
    EXPECT_EQ(pipeline.renderQueued(), 4u);
    EXPECT_EQ(stats.renderQueueOverflowDelta.load(), 1u);
    EXPECT_EQ(stats.renderQueueDropDelta.load(), 1u);
    EXPECT_EQ(stats.renderQueuePeakDepth.load(), 4u);
    EXPECT_EQ(stats.renderFrameDrops.load(), 1);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateCv.notify_all();
    // The four that stayed are shown in order, the oldest of the five gone.
    ASSERT_TRUE(waitFor([&] { return f.presenter->presentedCount() == 5; }));
    pipeline.stop();
    EXPECT_EQ(presentedSeqs, (std::vector<uint16_t>{0, 2, 3, 4, 5}));
}

TEST(SubDisplayPipeline, AnOccludedWindowEndsItsFreezeWhenAKeyframeDecodes) {
    PipelineFixture f;
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::string>> exits;
    quorvin::viewer::SubDisplayHooks hooks;
    hooks.notifyViewerFreezeExit = [&](int display, const char* target, int64_t holdMs, const char* reason) {
        EXPECT_EQ(display, 2);
        EXPECT_STREQ(target, "secondary");
        std::lock_guard<std::mutex> lock(mutex);
        exits.emplace_back(holdMs, reason);
    };
    SubDisplayPipeline pipeline(f.feed, nullptr, nullptr, hooks);
    pipeline.setWindowOccluded(true);
    pipeline.start();
    f.clock->advanceMs(700);
    f.push(0, true);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !exits.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0].first, 700) << "held since the start";
        EXPECT_EQ(exits[0].second, "clean-keyframe-decoded-occluded");
    }
    // The covered window presents nothing; every picture offered counts as dropped.
    ASSERT_TRUE(waitFor([&] { return pipeline.stats().occludedRejectCount.load() >= 1; }));
    pipeline.stop();
    EXPECT_EQ(f.presenter->presentedCount(), 0u);
    EXPECT_EQ(exits.size(), 1u) << "reported once";
}

// The window's presentation state joined to its pipeline: the feedback report reads the
// pipeline's own figures, a window transition holds presentation back (the presenter refuses and
// the refusal is counted where the feedback reads it), and the picture returns once the hold has
// run out; neither keeps the other alive.
TEST(SubDisplayPipeline, ItsPresentationStateReadsItsFiguresAndHoldsItBackAfterATransition) {
    quorvin::platform::ScopedManualClock clock;
    auto decoder = std::make_shared<ScriptedVideoDecoder>();
    auto presenter = std::make_shared<RecordingPresenter>();
    quorvin::platform::installVideoDecoder(decoder);
    quorvin::platform::installVideoPresenter(presenter);
    quorvin::viewer::DisplayPresentationReport report;
    {
        auto feed = std::make_shared<SubDisplayFeed>(1, SubDisplayFeed::Hooks{});
        feed->start();
        auto presentation = std::make_shared<quorvin::viewer::SubDisplayPresentation>(
            1, quorvin::viewer::feedSources(feed), quorvin::viewer::SubDisplayPresentation::Actions{});
        presentation->pipelineStarted();
        report.registerWindow(presentation);
        quorvin::viewer::SubDisplayHooks hooks;
        std::atomic<int> measured{0};
        hooks.framePresented = [&measured](uint16_t, int64_t) { ++measured; };
        quorvin::viewer::attachPresentation(hooks, presentation);
        int surface = 0, device = 0;
        SubDisplayPipeline pipeline(feed, &surface, &device, hooks);
        pipeline.shareFiguresWith(*presentation);
        pipeline.setViewSize(320, 240);
        pipeline.start();

        quorvin::test::X264Stream stream(64, 48, 1000);
        auto push = [&](int index, bool keyframe) {
            const auto f = stream.encodeBars(index, keyframe);
            feed->enqueue(f.annexB.data(), f.annexB.size(), f.keyframe, 64, 48, 0, 0.0);
        };
        push(0, true);
        ASSERT_TRUE(waitFor([&] { return !feed->awaitingKeyframe(); }));
        push(2, false);
        push(4, false);
        ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() == 3; }));
        auto entry = [&] { return report.build(nullptr).at(1); };
        ASSERT_TRUE(waitFor([&] { return entry()["presentedFrames"] == 3; })) << entry().dump();
        EXPECT_EQ(entry()["displayIndex"], 1);
        EXPECT_EQ(entry()["decodedFrames"], 3);
        EXPECT_EQ(entry()["presentBlocked"], 0);
        EXPECT_EQ(measured.load(), 3) << "a measurement hook set before still hears each picture";

        // The window moves: presentation is held back, the refusal counted for the feedback.
        ASSERT_TRUE(presentation->gate().armTransition("window-move"));
        push(6, false);
        ASSERT_TRUE(waitFor([&] { return presentation->presentBlocked() >= 1; }));
        EXPECT_EQ(presenter->presentedCount(), 3);
        EXPECT_GE(entry()["presentBlocked"].get<int>(), 1);
        EXPECT_GE(presentation->gate().counters().gateSkips, 1u);

        // The hold runs out: the next picture is shown.
        clock->advanceMs(quorvin::viewer::PresentationStabilityGate::kTransitionSuspendMs + 1);
        push(8, false);
        ASSERT_TRUE(waitFor([&] { return presenter->presentedCount() >= 4 && pipeline.decodedFrames() == 5; }));
        pipeline.stop();
    }
    // The window and its pipeline are gone: neither kept the other, and the report skips it.
    EXPECT_EQ(report.build(nullptr).size(), 1u);
    quorvin::platform::installVideoDecoder(nullptr);
    quorvin::platform::installVideoPresenter(nullptr);
}
