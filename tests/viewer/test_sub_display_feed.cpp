// An extra display's window queue on the manual clock: the keyframe wait with its spaced
// retries, the hard backlog's flush (one request) or trim to the newest keyframe (no request),
// the soft backlog's local pressure, the host's pause and resume, the routing map, the legacy
// queue's chain cut and the queue's trace line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/switches.h"
#include "support/process_log.h"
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
    EXPECT_EQ(shows, 1) << "a pause already shown is not shown again";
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

// ---- the legacy queue ---------------------------------------------------------------------------

namespace {

// The legacy queue is the one the switches leave when the default one is turned off.
class LegacySubDisplayFeedTest : public SubDisplayFeedTest {
public:
    quorvin::switches::ScopedSwitchOverride legacy{"QUORVIN_VIEWER_H264_QUEUE_V2", "0"};

    // Frames in the queue as "K" and "P", oldest first.
    std::string kinds() const {
        std::string out;
        for (bool k : queuedKinds()) out += k ? 'K' : 'P';
        return out;
    }
    // The decode thread has taken the start's keyframe: the queue is empty and P-frames pass.
    void decodeFirstKeyframe() {
        push(true);
        ASSERT_TRUE(feed->pop(std::chrono::milliseconds(0)));
        feed->keyframeDecoded();
    }
};

}  // namespace

TEST_F(LegacySubDisplayFeedTest, ThreeFramesBehindAPFrameCutTheChainKeepingOnlyKeyframes) {
    struct Case {
        const char* queued;   // what waits before the incoming frame, oldest first
        bool incomingKey;
        int64_t sinceRequestMs;
        const char* after;    // the queue afterwards
        int dropped;
        const char* overflowLine;  // nullptr: none
        bool request;
    };
    const Case cases[] = {
        // Below three frames, or a keyframe in front: the frame is only appended.
        {"PP", false, 5000, "PPP", 0, nullptr, false},
        {"KPP", false, 5000, "KPPP", 0, nullptr, false},
        // The oldest goes, then every P-frame; a P-frame coming in goes too.
        {"PPP", false, 5000, "", 4, "flushed=2 awaiting-keyframe armed (request suppressed=0 incoming=pframe-dropped)",
         true},
        {"PKP", false, 5000, "K", 3, "flushed=1 awaiting-keyframe armed (request suppressed=0 incoming=pframe-dropped)",
         true},
        // A keyframe coming in is kept behind the queued keyframes.
        {"PPP", true, 5000, "K", 3, "flushed=2 awaiting-keyframe armed (request suppressed=0 incoming=keyframe-kept)",
         true},
        // A request less than 1501 ms before holds this one back, and the line says so.
        {"PPP", false, 1000, "", 4, "flushed=2 awaiting-keyframe armed (request suppressed=1 incoming=pframe-dropped)",
         false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.queued) + (c.incomingKey ? "+K" : "+P");
        feed->start();
        decodeFirstKeyframe();
        for (const char* k = c.queued; *k != '\0'; ++k) push(*k == 'K');
        ASSERT_EQ(kinds(), c.queued) << what;
        clock->advanceMs(c.sinceRequestMs);
        requests.clear();
        const int droppedBefore = feed->droppedFrames();
        quorvin::test::ProcessLog::get().mark();
        push(c.incomingKey);
        const std::string log = quorvin::test::ProcessLog::get().sinceMark();

        EXPECT_EQ(kinds(), c.after) << what;
        EXPECT_EQ(feed->droppedFrames() - droppedBefore, c.dropped) << what;
        EXPECT_EQ(feed->awaitingKeyframe(), c.overflowLine != nullptr) << what;
        EXPECT_EQ(requests, (c.request ? Requests{{2, "pipeline-reset"}} : Requests{})) << what;
        if (c.overflowLine) {
            EXPECT_NE(log.find(std::string("SubDisplay[2] H.264 queue overflow — encoded chain broken, ") +
                               c.overflowLine),
                      std::string::npos)
                << what << "\n" << log;
        } else {
            EXPECT_EQ(log.find("H.264 queue overflow"), std::string::npos) << what;
        }
        // This queue neither poisons the decoder nor reports local pressure.
        EXPECT_FALSE(feed->decoderPoisoned()) << what;
        EXPECT_EQ(feed->localPressureUntilMs(), 0) << what;
    }
}

TEST_F(LegacySubDisplayFeedTest, RecordsCarryNoTimesOrSequencesAndTheWaitAsksForFec) {
    clock->advanceMs(5000);
    const int64_t startedAt = clock->steadyMs();
    feed->start();
    push(false);  // waits for the keyframe: not offered
    EXPECT_EQ(feed->lastEnqueuedMs(), 0);
    clock->advanceMs(1501);
    quorvin::test::ProcessLog::get().mark();
    push(false);
    EXPECT_EQ(requests, (Requests{{2, "fec"}}));
    EXPECT_NE(quorvin::test::ProcessLog::get().sinceMark().find(
                  "SubDisplay[2] retry keyframe request (skipped 2 P-frames)"),
              std::string::npos);

    clock->advanceMs(10);
    push(true);
    EXPECT_EQ(feed->lastEnqueuedMs(), startedAt + 1511) << "a frame past the wait is offered";
    const auto queued = feed->snapshot();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].enqueuedMs, 0);
    EXPECT_EQ(queued[0].localSeq, 0u);
    EXPECT_EQ(queued[0].wireSeq, 0u);
    EXPECT_EQ(queued[0].sourceTimestamp, 0.0);
    EXPECT_EQ(queued[0].width, 64);
    EXPECT_EQ(queued[0].height, 48);
    ASSERT_TRUE(queued[0].data);
    EXPECT_EQ(queued[0].data->size(), 5u);
    EXPECT_EQ(feed->queueAgeMs(), 0);
}

// ---- the queue trace ----------------------------------------------------------------------------

TEST_F(SubDisplayFeedTest, TheQueueTraceNamesEachQueuedFrameWithItsDepthAgeAndBacklog) {
    quorvin::test::ProcessLog& log = quorvin::test::ProcessLog::get();
    const auto traced = [&] {
        std::vector<std::string> out;
        const std::string text = log.sinceMark();
        for (size_t at = text.find("FLT-VIEW-QUEUE "); at != std::string::npos;
             at = text.find("FLT-VIEW-QUEUE ", at + 1)) {
            out.push_back(text.substr(at, text.find('\n', at) - at));
        }
        return out;
    };
    {
        // Off by default: nothing.
        log.mark();
        push(true);
        EXPECT_TRUE(traced().empty());
    }
    quorvin::switches::ScopedSwitchOverride on("QUORVIN_FRAME_LIFECYCLE_TRACE", "1");
    feed->start();
    seq = 7;
    log.mark();
    push(false);  // held back by the keyframe wait: never queued, never traced
    push(true);
    feed->keyframeDecoded();
    clock->advanceMs(199);
    push(false);
    clock->advanceMs(1);
    push(false);  // the oldest is 200 ms old: soft
    clock->advanceMs(300);
    push(false);  // 500 ms: hard
    EXPECT_EQ(traced(), (std::vector<std::string>{
                            "FLT-VIEW-QUEUE display=secondary physical=2 wireSeq=8 localSeq=1 type=IDR bytes=5 "
                            "qDepth=1 oldestAgeMs=0 soft=0 hard=0",
                            "FLT-VIEW-QUEUE display=secondary physical=2 wireSeq=9 localSeq=2 type=P bytes=5 qDepth=2 "
                            "oldestAgeMs=199 soft=0 hard=0",
                            "FLT-VIEW-QUEUE display=secondary physical=2 wireSeq=10 localSeq=3 type=P bytes=5 "
                            "qDepth=3 oldestAgeMs=200 soft=1 hard=0",
                            "FLT-VIEW-QUEUE display=secondary physical=2 wireSeq=11 localSeq=4 type=P bytes=5 "
                            "qDepth=4 oldestAgeMs=500 soft=1 hard=1",
                        }));
    EXPECT_EQ(queuedKinds(), (std::vector<bool>{true, false, false, false})) << "trimmed to the keyframe in front";

    // The legacy queue traces the same line without sequence or age of its own.
    quorvin::switches::ScopedSwitchOverride legacy("QUORVIN_VIEWER_H264_QUEUE_V2", "0");
    feed->start();
    log.mark();
    push(true);
    EXPECT_EQ(traced(), (std::vector<std::string>{"FLT-VIEW-QUEUE display=secondary physical=2 wireSeq=12 localSeq=0 "
                                                  "type=IDR bytes=5 qDepth=1 oldestAgeMs=0 soft=0 hard=0"}));
}
