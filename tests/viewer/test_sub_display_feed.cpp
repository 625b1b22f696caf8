// An extra display's window queue on the manual clock: the keyframe wait with its spaced
// retries, the hard backlog's flush (one request) or trim to the newest keyframe (no request),
// the soft backlog's local pressure, the host's pause and resume, and the routing map.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "viewer/sub_display_feed.h"

using quorvin::platform::ScopedManualClock;
using quorvin::viewer::SubDisplayFeed;
using quorvin::viewer::SubDisplayRoutes;

namespace {

class SubDisplayFeedTest : public ::testing::Test {
public:
    SubDisplayFeedTest() {
        SubDisplayFeed::Hooks h;
        h.requestKeyframe = [this](int display, const char* reason) { requests.emplace_back(display, reason); };
        h.suppressKeyframeLocked = [this](int, const char*) { return suppress; };
        h.showPause = [this] { ++shows; };
        h.hidePause = [this] { ++hides; };
        feed = std::make_shared<SubDisplayFeed>(2, h);
        feed->start();
    }
    void push(bool keyframe, int n = 1) {
        const uint8_t bytes[] = {0, 0, 0, 1, static_cast<uint8_t>(keyframe ? 0x65 : 0x41)};
        for (int i = 0; i < n; ++i) feed->enqueue(bytes, sizeof(bytes), keyframe, 64, 48, seq++, 0.0);
    }
    std::vector<bool> queuedKinds() const {
        std::vector<bool> out;
        for (const auto& f : feed->snapshot()) out.push_back(f.keyframe);
        return out;
    }

    ScopedManualClock clock;
    std::vector<std::pair<int, std::string>> requests;
    bool suppress = false;
    int shows = 0, hides = 0;
    uint16_t seq = 0;
    std::shared_ptr<SubDisplayFeed> feed;
};

using Requests = std::vector<std::pair<int, std::string>>;

}  // namespace

TEST_F(SubDisplayFeedTest, PFramesBeforeTheFirstKeyframeAreDroppedAndRetriesAreSpaced) {
    push(false);
    EXPECT_EQ(feed->queued(), 0u);
    EXPECT_TRUE(requests.empty()) << "the start counts as a request";
    clock->advanceMs(1500);
    push(false);
    EXPECT_TRUE(requests.empty());
    clock->advanceMs(1);
    push(false);
    EXPECT_EQ(requests, (Requests{{2, "fec"}}));
    push(false);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(feed->skippedPFrames(), 4);

    // A recovery keyframe still being repaired holds the retry back, and it counts as one.
    suppress = true;
    clock->advanceMs(1501);
    push(false);
    suppress = false;
    push(false);
    EXPECT_EQ(requests.size(), 1u);

    push(true);
    feed->keyframeDecoded();
    push(false);
    EXPECT_EQ(queuedKinds(), (std::vector<bool>{true, false}));
}

TEST_F(SubDisplayFeedTest, AHardBacklogFlushesOrTrimsToTheNewestKeyframe) {
    struct Case {
        const char* name;
        int keyframeAt;           // position among the 30 frames, -1: none
        int64_t sinceRequestMs;   // time since the last request when the backlog hits
        size_t requestsExpected;
        size_t queuedAfter;
        bool awaiting;
    };
    const Case cases[] = {
        {"no keyframe: flush and one request", -1, 1501, 1, 0, true},
        {"no keyframe, request too recent: flush only", -1, 1000, 0, 0, true},
        {"a keyframe: trim to it, poison, no request", 20, 5000, 0, 11, false},
    };
    for (const Case& c : cases) {
        requests.clear();
        feed->start();
        push(true);  // leaves the start's keyframe wait; the decode thread takes it
        ASSERT_TRUE(feed->pop(std::chrono::milliseconds(0))) << c.name;
        feed->keyframeDecoded();
        clock->advanceMs(c.sinceRequestMs);
        for (int i = 1; i <= 30; ++i) push(i == c.keyframeAt);
        EXPECT_EQ(requests.size(), c.requestsExpected) << c.name;
        if (c.requestsExpected) {
            EXPECT_EQ(requests[0].second, "viewer-h264-backlog-hard") << c.name;
        }
        EXPECT_EQ(feed->queued(), c.queuedAfter) << c.name;
        EXPECT_TRUE(feed->decoderPoisoned()) << c.name;
        EXPECT_EQ(feed->awaitingKeyframe(), c.awaiting) << c.name;
        if (c.keyframeAt >= 0) {
            EXPECT_TRUE(queuedKinds().front()) << c.name;
        }
        EXPECT_GT(feed->localPressureUntilMs(), clock->steadyMs()) << c.name;
    }
}

TEST_F(SubDisplayFeedTest, ASoftBacklogOnlyMarksLocalPressure) {
    push(true);
    feed->keyframeDecoded();
    push(false, 10);
    EXPECT_EQ(feed->localPressureUntilMs(), 0);
    push(false);  // the twelfth
    const int64_t now = clock->steadyMs();
    EXPECT_EQ(feed->localPressureUntilMs(), now + 1500);
    EXPECT_EQ(feed->queued(), 12u);
    EXPECT_EQ(feed->droppedFrames(), 0);
    // An old oldest frame is a soft backlog too.
    feed->start();
    push(true);
    feed->keyframeDecoded();
    clock->advanceMs(200);
    push(false);
    EXPECT_EQ(feed->localPressureUntilMs(), clock->steadyMs() + 1500);
    EXPECT_TRUE(requests.empty());
}

TEST_F(SubDisplayFeedTest, PauseAndResumeAreIdempotentAndAFrameEndsAPause) {
    feed->applyFeedState("resumed", "x");
    EXPECT_EQ(hides, 0);
    feed->applyFeedState("paused", "idle");
    feed->applyFeedState("paused", "idle");
    EXPECT_TRUE(feed->feedPaused());
    EXPECT_EQ(shows, 2);
    feed->applyFeedState("resumed", "back");
    feed->applyFeedState("resumed", "back");
    EXPECT_FALSE(feed->feedPaused());
    EXPECT_EQ(hides, 1);
    feed->applyFeedState("paused", "idle");
    push(true);
    EXPECT_FALSE(feed->feedPaused());
    EXPECT_EQ(hides, 2);
    feed->applyFeedState("weird\n\x01", "r");
    EXPECT_FALSE(feed->feedPaused());
}

TEST_F(SubDisplayFeedTest, FramesReachOnlyTheRegisteredRunningWindow) {
    SubDisplayRoutes routes;
    const uint8_t key[] = {0, 0, 1, 0x65};
    routes.route(2, key, sizeof(key), true, 64, 48, 1, 0.0);  // nobody registered: dropped
    EXPECT_EQ(routes.routedFrames(), 0u);
    routes.registerFeed(2, feed);
    routes.route(2, key, sizeof(key), true, 64, 48, 1, 0.0);
    routes.route(3, key, sizeof(key), true, 64, 48, 1, 0.0);
    EXPECT_EQ(feed->queued(), 1u);
    feed->stop();
    routes.route(2, key, sizeof(key), true, 64, 48, 2, 0.0);
    EXPECT_EQ(feed->queued(), 0u);
    EXPECT_EQ(routes.unregisterAll(), (std::vector<int>{2}));
    EXPECT_FALSE(routes.find(2));
    // The map does not keep a window alive.
    routes.registerFeed(2, feed);
    feed.reset();
    EXPECT_FALSE(routes.find(2));
}
