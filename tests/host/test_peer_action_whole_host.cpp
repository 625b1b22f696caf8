// The whole host with a hostile approved viewer on a loopback connection, whose channels the
// host hears on the connection's one thread. The viewer floods its control channel with one mix
// of costly requests at a time; through each flood its file channel gets a listing answered,
// the main queue runs a plain task posted to it with only a bounded number of the host's own
// tasks ahead of it, and what the host did and sent (the pacer's runs, the replies on the
// reliable channel, the cursor bitmaps) is bounded by the flood's length on the manual clock,
// not by its number of messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/blank_screen.h"
#include "platform/dispatch.h"
#include "platform/input_blocker.h"
#include "test_capture_pipeline_support.h"

using json = nlohmann::json;
using quorvin::host::PeerAction;
using quorvin::host::PeerLane;
using quorvin::test::CapturePipelineTest;
using quorvin::test::eventually;
using quorvin::test::withSession;

namespace {

// What a loaded two-core machine may take to answer a listing the host promises within two
// seconds: the test asserts that the answer came, and prints how long it took.
constexpr auto kListingBound = std::chrono::seconds(30);

// The host's input and monitors are stand-ins: a flood must not grab the test display's input.
class PeerActionWholeHost : public CapturePipelineTest {
protected:
    void SetUp() override {
        CapturePipelineTest::SetUp();
        quorvin::platform::installInputBlocker(blocker);
        quorvin::platform::installScreenPower(power);
    }
    void TearDown() override {
        CapturePipelineTest::TearDown();
        quorvin::platform::pumpMainQueue();  // the blocker work the host's stop posted
        quorvin::platform::installInputBlocker(nullptr);
        quorvin::platform::installScreenPower(nullptr);
    }

    std::shared_ptr<quorvin::platform::headless::RecordedBlocker> blocker =
        std::make_shared<quorvin::platform::headless::RecordedBlocker>();
    std::shared_ptr<quorvin::platform::headless::RecordedScreenPower> power =
        std::make_shared<quorvin::platform::headless::RecordedScreenPower>();
};

struct FloodCase {
    const char* what;
    std::vector<PeerAction> actions;  // the kinds the mix asks for
    std::function<json(int)> message;
};

}  // namespace

TEST_F(PeerActionWholeHost, TheFileChannelAndTheMainQueueAnswerThroughEachFloodAndTheWorkStaysBounded) {
    using quorvin::test::LoopbackChannels;
    std::atomic<uint64_t> handledControl{0};
    LoopbackChannels loop(quorvin::test::countedSessionEnd(*host, "v", handledControl));
    std::mutex answersMutex;
    std::condition_variable answersCv;
    std::vector<std::string> listings;  // the request ids of the listings answered
    std::atomic<uint64_t> replies{0}, replyBytes{0}, cursorShapes{0};
    loop.viewerEnd().onFileMessage = [&](const json& m) {
        if (m.value("type", "") != "dir-response") return;
        {
            std::lock_guard<std::mutex> lock(answersMutex);
            listings.push_back(m.value("requestId", ""));
        }
        answersCv.notify_all();
    };
    loop.viewerEnd().onControlMessage = [&](const json& m) {
        replies.fetch_add(1);
        replyBytes.fetch_add(m.dump().size());
    };
    loop.viewerEnd().onCursorShapeMessage = [&](const json&) { cursorShapes.fetch_add(1); };
    // Sends a listing request and waits for its answer; false when none came within the bound.
    const auto listingAnswered = [&](const std::string& id) {
        const auto sentAt = std::chrono::steady_clock::now();
        loop.viewerEnd().sendFileMessage({{"type", "dir-request"}, {"path", dir.path()}, {"requestId", id}});
        std::unique_lock<std::mutex> lock(answersMutex);
        const bool came = answersCv.wait_for(lock, kListingBound, [&] {
            return std::find(listings.begin(), listings.end(), id) != listings.end();
        });
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count();
        std::printf("listing %-24s %s after %lld ms\n", id.c_str(), came ? "answered" : "NOT answered",
                    static_cast<long long>(tookMs));
        return came;
    };

    ASSERT_TRUE(loop.waitOpen());
    ASSERT_TRUE(loop.waitFileOpen());
    quorvin::test::addSession(*host, "v");
    withSession(*host, "v", [&](ViewerSession& s) {
        s.channels = loop.takeHostEnd();
        s.serverSeenAddress = "127.0.0.1";
        s.fileTransferEnabled = true;
        s.hasInput = true;
    });
    HostControllerTestPeer::greet(*host, "v");
    ASSERT_TRUE(eventually([&] { return streaming("v"); }));
    ASSERT_TRUE(listingAnswered("before"));

    const FloodCase cases[] = {
        {"cursor shapes on and the cursor shown, in turn",
         {PeerAction::CursorResync},
         [](int i) {
             return i % 2 ? json{{"type", "toggle-cursor"}, {"show", true}}
                          : json{{"type", "viewer-capabilities"}, {"cursorShapeV1", true}};
         }},
        // Shapes and cursor repeated on cost one resync each: only a change asks for one. The
        // same two turned off and on again ask for one every other message.
        {"cursor shapes and the cursor turned off and on, in turn",
         {PeerAction::CursorResync},
         [](int i) {
             return json{{"type", i % 4 < 2 ? "viewer-capabilities" : "toggle-cursor"},
                         {i % 4 < 2 ? "cursorShapeV1" : "show", i % 2 == 1}};
         }},
        {"input blocked and the screens blanked, each on and off in turn",
         {PeerAction::InputBlock, PeerAction::ScreenBlank},
         [](int i) {
             return json{{"type", i % 2 ? "blank-screen" : "block-input"}, {"enable", (i / 2) % 2 == 0}};
         }},
        {"extra displays asked for and cancelled, in turn",
         {PeerAction::MultiMonitor},
         [](int i) { return json{{"type", i % 2 ? "cancel-multimonitor" : "request-multimonitor"}}; }},
    };
    auto& pacer = HostControllerTestPeer::pacer(*host);
    quorvin::platform::ScopedManualClock clock(quorvin::platform::clock().steadyMs());
    constexpr int kMessages = 4000;
    constexpr int kPerStep = 200;     // then the clock moves one step on:
    constexpr int64_t kStepMs = 50;  // a second in all
    for (const FloodCase& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t interval = 0;
        for (PeerAction a : c.actions) {
            interval = std::max(interval, quorvin::host::laneTraits(quorvin::host::actionTraits(a).lane).intervalMs);
        }
        // A fresh lane: the last case's interval is over.
        clock->advanceMs(interval);
        std::vector<uint64_t> ranBefore;
        for (PeerAction a : c.actions) ranBefore.push_back(pacer.ran(a));
        const uint64_t repliesBefore = replies.load(), bytesBefore = replyBytes.load();
        const uint64_t shapesBefore = cursorShapes.load(), handledBefore = handledControl.load();
        const int64_t startMs = clock->steadyMs();

        size_t mostWaitingOnMain = 0;
        int plainRan = 0, plainPosted = 0;
        bool answeredDuring = false;
        for (int i = 0; i < kMessages; ++i) {
            loop.viewerEnd().sendControlMessage(c.message(i));
            if ((i + 1) % kPerStep != 0) continue;
            clock->advanceMs(kStepMs);
            // The main thread's turn: a plain task goes in behind what the host queued there.
            ++plainPosted;
            ASSERT_TRUE(quorvin::platform::mainQueue().async([&plainRan] { ++plainRan; }));
            mostWaitingOnMain = std::max(mostWaitingOnMain, quorvin::platform::mainQueueStats().waiting);
            quorvin::platform::pumpMainQueue();
            EXPECT_EQ(plainRan, plainPosted) << "the plain task did not run";
            if (i + 1 == kMessages / 2) answeredDuring = listingAnswered(std::string("during ") + c.what);
        }
        EXPECT_TRUE(answeredDuring) << "the file channel stalled behind the flood";
        ASSERT_TRUE(eventually([&] { return handledControl.load() - handledBefore == kMessages; }))
            << "the control channel stalled behind the flood";
        // Time goes on until what waits has run.
        ASSERT_TRUE(eventually([&] {
            clock->advanceMs(interval);
            HostControllerTestPeer::drainDisplayWork(*host);
            quorvin::platform::pumpMainQueue();
            for (PeerAction a : c.actions) {
                if (!pacer.idle("v", quorvin::host::actionTraits(a).lane)) return false;
            }
            return true;
        }));
        EXPECT_TRUE(listingAnswered(std::string("after ") + c.what)) << "the file channel stalled after the flood";

        const int64_t floodMs = clock->steadyMs() - startMs;
        uint64_t ranInAll = 0;
        uint64_t allowed = 0;  // the runs the flood's time allows, every kind of the mix together
        for (size_t k = 0; k < c.actions.size(); ++k) {
            const PeerAction a = c.actions[k];
            const int64_t laneInterval = quorvin::host::laneTraits(quorvin::host::actionTraits(a).lane).intervalMs;
            const uint64_t ran = pacer.ran(a) - ranBefore[k];
            const auto allowedOfKind = static_cast<uint64_t>(floodMs / laneInterval + 2);
            ranInAll += ran;
            allowed += allowedOfKind;
            EXPECT_GE(ran, 1u) << quorvin::host::actionTraits(a).name;
            EXPECT_LE(ran, allowedOfKind) << quorvin::host::actionTraits(a).name
                                          << ": more work than the flood's time allows";
        }
        // What went back to the viewer: a few lines a run, whatever the flood's number of messages.
        const uint64_t sentBack = replies.load() - repliesBefore;
        const uint64_t shapes = cursorShapes.load() - shapesBefore;
        std::printf("%s: %d messages over %lld ms: %llu runs, %llu replies (%llu bytes), %llu cursor bitmaps, "
                    "at most %zu tasks waiting on the main queue\n",
                    c.what, kMessages, static_cast<long long>(floodMs), static_cast<unsigned long long>(ranInAll),
                    static_cast<unsigned long long>(sentBack),
                    static_cast<unsigned long long>(replyBytes.load() - bytesBefore),
                    static_cast<unsigned long long>(shapes), mostWaitingOnMain);
        constexpr uint64_t kRepliesPerRun = 8;
        EXPECT_LE(sentBack, kRepliesPerRun * allowed) << "replies beyond what the flood's time allows";
        // Up to four bitmaps a display and two displays, per resync.
        EXPECT_LE(shapes, 8 * allowed) << "cursor bitmaps beyond what the flood's time allows";
        EXPECT_LE(mostWaitingOnMain, static_cast<size_t>(2 * allowed + 16))
            << "the main queue grew with the flood's messages";
    }
    // The last of each mix asked for the host's input and screens back.
    quorvin::platform::pumpMainQueue();
    EXPECT_FALSE(HostControllerTestPeer::input(*host).remote->inputBlocked());
    EXPECT_FALSE(HostControllerTestPeer::input(*host).remote->screenBlanked());
    EXPECT_FALSE(blocker->blocked());
}
