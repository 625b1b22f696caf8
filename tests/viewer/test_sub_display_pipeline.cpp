// An extra-display window's picture: its queued frames decoded through the platform decoder and
// presented through the platform presenter on the window's own surface; the decoder session is
// kept for a keyframe with the same parameter sets and size and re-opened for another size.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/sub_display_pipeline.h"
#include "viewer/x264_test_stream.h"

using quorvin::platform::headless::RecordingPresenter;
using quorvin::platform::headless::ScriptedVideoDecoder;
using quorvin::viewer::SubDisplayFeed;
using quorvin::viewer::SubDisplayPipeline;

namespace {

// Waits (generously, for a loaded machine) for `done`.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(SubDisplayPipeline, FramesAreDecodedAndPresentedAndTheSessionFollowsTheParameterSets) {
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
