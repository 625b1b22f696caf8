// The primary decode stage at its own seam, with a real x264 stream and the scripted headless
// decoder: the queue's thresholds and trims, the await-keyframe rules, resync after repeated
// failures, the pictures it hands on, and its thread's start, pause picture and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "viewer/decode_stage.h"
#include "viewer/media_counters.h"
#include "viewer/x264_test_stream.h"

namespace {

using quorvin::platform::ScopedManualClock;
using quorvin::platform::headless::ScriptedVideoDecoder;
using quorvin::test::EncodedFrame;
using quorvin::test::X264Stream;
using quorvin::viewer::DecodeStage;

// Generous for a loaded 2-core machine; the waits end as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(20);

using Stream = quorvin::test::BarsStream;
// The tests that use this stream take frames[0] as the keyframe and the later indices as P frames.
const Stream& stream() { return quorvin::test::shortBarsStream(); }

// A stage on the manual clock with the scripted decoder; its keyframe requests, pictures and
// the rest of its hook calls are recorded.
class DecodeStageSeam : public ::testing::Test {
protected:
    // One call of the picture hook, flattened so a test can check it after the picture itself is
    // gone. A call with a null picture is recorded too, with hasPicture false and luma -1.
    struct Picture {
        int32_t width = 0;
        int32_t height = 0;
        bool keyframe = false;
        uint16_t wireSeq = 0;
        bool hasPicture = false;
        int luma = -1;  // the picture's first luma byte
    };

    // The scripted decoder goes in before the stage exists, so that the first session the stage
    // opens is already a scripted one. The hooks only record what the stage asks for and hand back
    // nothing but the paused flag and a constant false for a pending recovery keyframe.
    void SetUp() override {
        quorvin::platform::installVideoDecoder(decoder);
        DecodeStage::Hooks hooks;
        hooks.requestKeyframe = [this](const char* reason) {
            std::lock_guard<std::mutex> lock(mutex);
            requests.emplace_back(reason);
        };
        hooks.recoveryKeyframePending = [](const char*) { return false; };
        hooks.paused = [this] { return paused.load(); };
        hooks.drawPaused = [this] {
            {
                // The count is atomic, yet it is raised under the mutex: a waiter in waitFor tests
                // its condition under the same mutex, so the change cannot fall between its check
                // and its sleep and leave it without a wakeup.
                std::lock_guard<std::mutex> lock(mutex);
                ++pauseDraws;
            }
            cv.notify_all();
        };
        hooks.localPressure = [this](int64_t untilMs) { localPressureUntilMs = untilMs; };
        hooks.freezeExitPending = [this](int64_t sinceMs) { freezeExitPendingSinceMs = sinceMs; };
        // Runs on the stage's own thread after start(), and on the test's thread when a test calls
        // decodeOne directly, so the record is written under the mutex in both cases.
        hooks.picture = [this](const DecodeStage::Frame& f, quorvin::platform::PicturePtr p, double) {
            std::lock_guard<std::mutex> lock(mutex);
            pictures.push_back({f.width, f.height, f.keyframe, f.wireSeq, p != nullptr, p ? p->y()[0] : -1});
            cv.notify_all();
        };
        stage = std::make_unique<DecodeStage>(counters, std::move(hooks));
    }
    // The stage goes first because its hooks capture this fixture and its sessions come from the
    // installed decoder; only then is the decoder taken out, so the next test does not inherit it.
    void TearDown() override {
        stage.reset();
        quorvin::platform::installVideoDecoder(nullptr);
    }
    std::vector<std::string> keyframeRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    // Empties the two recorded lists only. The counters, the pressure mark and the await state
    // carry over from one table case to the next unless the case resets them itself.
    void clearRecords() {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
        pictures.clear();
    }
    // The stream is shared between tests and the stage takes the bytes by move, so a copy is
    // handed over. Pushed frames pass the queue's rules, unlike those given to decodeOne.
    void push(const EncodedFrame& f, uint16_t seq = 0, int w = 64, int h = 48) {
        auto copy = f.annexB;
        stage->push(std::move(copy), f.keyframe, w, h, seq, 0.0);
    }
    // Builds a frame for decodeOne, which skips the queue and its push rules and decodes on the
    // calling thread. The width and height are whatever the test says, independent of the encoded
    // bytes.
    DecodeStage::Frame frameOf(const EncodedFrame& f, int w = 64, int h = 48) {
        DecodeStage::Frame d;
        d.data = f.annexB;
        d.keyframe = f.keyframe;
        d.width = w;
        d.height = h;
        d.enqueuedMs = clock->steadyMs();
        return d;
    }
    size_t rendered() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }
    Picture lastPicture() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.empty() ? Picture{} : pictures.back();
    }
    // The condition runs with the mutex held, so it may read pictures directly but must not call
    // rendered(), lastPicture() or another helper that locks: the mutex is not recursive and the
    // test would hang. The timeout is real time, not the manual clock's.
    bool waitFor(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, pred);
    }

    ScopedManualClock clock;
    std::shared_ptr<ScriptedVideoDecoder> decoder = std::make_shared<ScriptedVideoDecoder>();
    quorvin::viewer::MediaCounters counters;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> requests;  // under mutex
    std::vector<Picture> pictures;      // under mutex
    std::atomic<bool> paused{false};
    std::atomic<int> pauseDraws{0};
    std::atomic<int64_t> localPressureUntilMs{0};
    std::atomic<int64_t> freezeExitPendingSinceMs{0};
    // Declared last, so it is destroyed before the counters, the mutex and the records that it and
    // its hooks refer to, even if TearDown did not run.
    std::unique_ptr<DecodeStage> stage;
};

// No thread is started here, so nothing leaves the queue except through the rules under test. At
// one ms apart the front frame is at most 29 ms old, so the length alone decides and not the age
// limit of the next test.
TEST_F(DecodeStageSeam, TheQueueMarksPressureTrimsToTheNewestKeyframeOrFlushes) {
    const auto& key = stream().frames[0];
    const auto& p = stream().frames[1];
    struct Case {
        const char* what;
        int frames;          // pushed, one ms apart
        int keyAt;           // index of the one keyframe, -1 none
        size_t left;         // queued afterwards
        uint32_t dropped;
        bool pressure;
        bool poisoned;
        std::vector<std::string> requests;
    };
    // For example, with 30 frames and the keyframe at index 20, frames 0 to 19 go (20 dropped) and
    // 20 to 29 stay (10 left). No request is expected there, as a keyframe is already queued; only
    // the flush without one has to ask.
    const Case cases[] = {
        {"11 frames: nothing", 11, -1, 11, 0, false, false, {}},
        {"12th frame: pressure, no drop", 12, -1, 12, 0, true, false, {}},
        {"30th frame with a keyframe at 20: trim to it", 30, 20, 10, 20, true, true, {}},
        {"30 P frames: flush and ask", 30, -1, 0, 30, true, true, {"viewer-h264-backlog-hard"}},
        {"the 30th is itself a keyframe: everything before it goes", 30, 29, 1, 29, true, true, {}},
    };
    auto& akf = stage->awaitKeyframe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one stage, so each starts from an empty queue, zeroed marks and no
        // earlier retry time. Awaiting must be off, or the P frames would be dropped at the push
        // and never fill the queue.
        stage->clearQueue();
        counters.framesDropped = 0;
        localPressureUntilMs = 0;
        akf.awaiting = false;
        akf.decoderPoisoned = false;
        akf.lastRetryMs = 0;
        clearRecords();
        for (int i = 0; i < c.frames; ++i) {
            push(i == c.keyAt ? key : p, static_cast<uint16_t>(i));
            // The clock stands still after the last push, so the checks below can compare the
            // pressure mark and the await start with the exact time of that push.
            if (i + 1 < c.frames) clock->advanceMs(1);
        }
        EXPECT_EQ(stage->queued(), c.left);
        EXPECT_EQ(counters.framesDropped.load(), c.dropped);
        EXPECT_EQ(counters.decodeQueueDepth.load(), c.left);
        EXPECT_EQ(localPressureUntilMs.load(), c.pressure ? clock->steadyMs() + 1500 : 0);
        EXPECT_EQ(akf.decoderPoisoned.load(), c.poisoned);
        // Both the trim and the flush lose frames that later P frames refer to, so either one
        // leaves the stage awaiting a keyframe, with reason 7 and the episode starting now.
        if (c.poisoned) {
            EXPECT_TRUE(akf.awaiting.load());
            EXPECT_EQ(akf.reason.load(), 7);
            EXPECT_EQ(akf.startMs.load(), clock->steadyMs());
        }
        EXPECT_EQ(keyframeRequests(), c.requests);
        if (c.keyAt >= 0 && c.left > 0) {
            const auto front = stage->front();
            ASSERT_TRUE(front.has_value());
            EXPECT_TRUE(front->keyframe);
            // Frames are pushed with their index as the sequence number, so the front's number
            // shows that the cut fell exactly at the keyframe: 20 in the third case, 29 in the
            // last.
            EXPECT_EQ(front->wireSeq, c.keyAt);
        }
    }
}

// At most four frames are queued, far below the 12 and 30 of the length rules, so only the front
// frame's age can act. Frame 0 is 199, 200 and then 500 ms old at the three later pushes.
TEST_F(DecodeStageSeam, AnOldFrontFrameCountsLikeALongQueue) {
    stage->awaitKeyframe().awaiting = false;
    const auto& p = stream().frames[1];
    push(p, 0);
    clock->advanceMs(199);
    push(p, 1);
    EXPECT_EQ(localPressureUntilMs.load(), 0);
    clock->advanceMs(1);
    push(p, 2);
    EXPECT_EQ(localPressureUntilMs.load(), clock->steadyMs() + 1500) << "200 ms: soft";
    EXPECT_EQ(stage->queued(), 3u);
    clock->advanceMs(300);
    push(p, 3);
    EXPECT_EQ(stage->queued(), 0u) << "500 ms: hard, no keyframe queued, flushed";
    // The frame whose push found the queue too old is flushed with the others: three queued and
    // one new make four.
    EXPECT_EQ(counters.framesDropped.load(), 4u);
}

// The pushes fall at 0, 1500 and 1501 ms, and only the first and the last ask. All three count as
// skipped, whether or not a request went out.
TEST_F(DecodeStageSeam, WhileAwaitingPFramesAreDroppedAtPushAndRequestsAreSpacedBeyond1500Ms) {
    const auto& p = stream().frames[1];
    auto& akf = stage->awaitKeyframe();
    ASSERT_TRUE(akf.awaiting.load());
    akf.reason = 0;
    push(p);  // the first request is never held back; reason 0 reads "manual"
    clock->advanceMs(1500);
    push(p);  // exactly 1500: held back
    clock->advanceMs(1);
    // The reason changes only before the third push, so the second recorded name proves that this
    // push asked and not the one at exactly 1500 ms.
    akf.reason = 5;
    push(p);
    EXPECT_EQ(keyframeRequests(), (std::vector<std::string>{"manual", "display-switch"}));
    EXPECT_EQ(akf.skippedP.load(), 3);
    EXPECT_EQ(stage->queued(), 0u);
    push(stream().frames[0]);
    EXPECT_EQ(stage->queued(), 1u) << "a keyframe is queued while awaiting";
}

TEST_F(DecodeStageSeam, AwaitRulesTakeTheDecoderFromTheFirstKeyframeAndThroughSizeChanges) {
    const auto& key = stream().frames[0];
    const auto& p = stream().frames[1];
    auto& akf = stage->awaitKeyframe();
    // The clock does not move in this test, so the 700 ms tell the start of the episode from the
    // moment the keyframe decodes; the freeze-exit hook must get the former.
    akf.startMs = clock->steadyMs() - 700;  // as connect leaves it
    stage->decodeOne(frameOf(p));
    EXPECT_EQ(rendered(), 0u) << "a P frame before any keyframe";
    EXPECT_EQ(akf.skippedP.load(), 1);
    EXPECT_EQ(decoder->sessionsOpened(), 0u);

    stage->decodeOne(frameOf(key));
    EXPECT_EQ(rendered(), 1u);
    EXPECT_FALSE(akf.awaiting.load()) << "V2: cleared once the keyframe decoded";
    EXPECT_EQ(akf.reason.load(), 0);
    EXPECT_EQ(freezeExitPendingSinceMs.load(), clock->steadyMs() - 700) << "pending since the episode start";
    EXPECT_EQ(akf.startMs.load(), 0);
    stage->decodeOne(frameOf(p));
    EXPECT_EQ(rendered(), 2u);

    // A new size without a keyframe: P frames are dropped until a keyframe of that size.
    stage->decodeOne(frameOf(p, 128, 96));
    EXPECT_EQ(rendered(), 2u);
    EXPECT_TRUE(akf.awaiting.load());
    stage->decodeOne(frameOf(p));
    EXPECT_EQ(rendered(), 2u) << "still awaiting";
    // The same keyframe bytes serve both sizes: the stage compares the size fields of the frame,
    // not the content. The new size needs a second session, and from here the count goes from 2 to
    // 3, then to 5 with two P frames.
    stage->decodeOne(frameOf(key, 128, 96));
    EXPECT_EQ(decoder->sessionsOpened(), 2u);
    EXPECT_EQ(stage->decoderWidth(), 128);
    stage->decodeOne(frameOf(p, 128, 96));
    stage->decodeOne(frameOf(p, 128, 96));
    EXPECT_EQ(rendered(), 5u);
    EXPECT_EQ(lastPicture().width, 128);
    EXPECT_TRUE(lastPicture().hasPicture);
}

TEST_F(DecodeStageSeam, APoisonedDecoderDropsQueuedPFramesUntilTheKeyframeDecodes) {
    auto& akf = stage->awaitKeyframe();
    stage->decodeOne(frameOf(stream().frames[0]));
    ASSERT_EQ(rendered(), 1u);
    // Only the poisoned flag is set, without awaiting, to show that it is enough by itself to drop
    // a P frame and that the loss is counted in framesDropped.
    akf.decoderPoisoned = true;
    counters.framesDropped = 0;
    stage->decodeOne(frameOf(stream().frames[1]));
    EXPECT_EQ(counters.framesDropped.load(), 1u);
    EXPECT_EQ(rendered(), 1u);
    akf.awaiting = true;  // as the trim leaves it
    stage->decodeOne(frameOf(stream().frames[0]));
    EXPECT_FALSE(akf.decoderPoisoned.load());
    EXPECT_EQ(decoder->sessionsOpened(), 2u) << "the keyframe after a trim gets a fresh session";
    stage->decodeOne(frameOf(stream().frames[1]));
    // The first keyframe, the second one and the P frame after it make three; the P frame decodes
    // again because the keyframe cleared the flag.
    EXPECT_EQ(rendered(), 3u);
}

TEST_F(DecodeStageSeam, FailuresResyncOnTheThirdPFrameAtOnceForReopenAndAfterOneKeyframeRetry) {
    struct Case {
        const char* what;
        // Returns the status of each unit fed to a session: 0 decodes, -5 is an ordinary failure,
        // and the needs-reopen status is the one the stage does not count up to three.
        std::function<int32_t(const ScriptedVideoDecoder::Fed&)> script;
        int pFrames;  // P frames after the keyframe
        bool resync;
        uint64_t sessions;
        size_t rendered;
    };
    // A resync closes the session without opening another, so the third case still shows one
    // opened. A failed keyframe is different: it is fed again to a second session at once, which
    // gives 2 opened, with 1 picture if that works and 0 if it fails too.
    const Case cases[] = {
        {"two failing P frames keep the session", [](const auto& f) { return f.idr ? 0 : -5; }, 2, false, 1, 1},
        {"the third resyncs", [](const auto& f) { return f.idr ? 0 : -5; }, 3, true, 1, 1},
        {"needs-reopen resyncs at once",
         [](const auto& f) { return f.idr ? 0 : quorvin::platform::kDecodeStatusNeedsReopen; }, 1, true, 1, 1},
        {"a keyframe failing once is retried with a new session",
         [](const auto& f) { return f.idr && f.session == 1 ? -5 : 0; }, 0, false, 2, 1},
        {"a keyframe failing twice resyncs", [](const auto& f) { return f.idr ? -5 : 0; }, 0, true, 2, 0},
    };
    auto& akf = stage->awaitKeyframe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new decoder for each case starts its session counts at zero. The old session must be
        // released after the swap, or the stage would go on decoding with the previous case's
        // decoder.
        auto fresh = std::make_shared<ScriptedVideoDecoder>();
        quorvin::platform::installVideoDecoder(fresh);  // looked up at the next session
        stage->releaseDecoder();
        clearRecords();
        akf.awaiting = true;
        fresh->setFailureScript(c.script);
        stage->decodeOne(frameOf(stream().frames[0]));
        for (int i = 0; i < c.pFrames; ++i) stage->decodeOne(frameOf(stream().frames[1 + i]));
        EXPECT_EQ(stage->decoderConfigured(), !c.resync);
        EXPECT_EQ(fresh->sessionsAlive(), c.resync ? 0 : 1);
        EXPECT_EQ(fresh->sessionsOpened(), c.sessions);
        EXPECT_EQ(rendered(), c.rendered);
        if (c.resync) {
            EXPECT_TRUE(akf.awaiting.load());
            // After a resync the stage awaits a keyframe with reason 3, and its error count is
            // back at 0, so old failures do not shorten the way to the next resync.
            EXPECT_EQ(akf.reason.load(), 3);
            EXPECT_EQ(stage->decoderErrors(), 0);
            EXPECT_EQ(keyframeRequests(), std::vector<std::string>{"vt-hard-resync"});
        } else {
            EXPECT_EQ(keyframeRequests(), std::vector<std::string>{});
        }
    }
}

// Access units reach the session as they came, parameter sets included, and the session keeps
// those it was opened with: a keyframe's own SPS and PPS open a new session only where the stage
// opens one anyway (no session, a new size, an await, a keyframe the old session failed).
TEST_F(DecodeStageSeam, AKeyframesOwnParameterSetsOpenASessionOnlyWhereOneIsOpenedAnyway) {
    // Joins NAL units into one Annex B access unit, each behind a four-byte start code.
    const auto unit = [](std::initializer_list<std::vector<uint8_t>> nals) {
        std::vector<uint8_t> out;
        for (const auto& nal : nals) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), nal.begin(), nal.end());
        }
        return out;
    };
    const std::vector<uint8_t> spsA{0x67, 0x42, 0x00, 0x1E, 0xA1}, ppsA{0x68, 0xCE, 0x01};
    const std::vector<uint8_t> spsB{0x67, 0x64, 0x00, 0x28, 0xB2, 0x33}, ppsB{0x68, 0xEE, 0x02};
    // The last byte of each unit comes back as the luma of its scripted picture, so the list 50,
    // 70, 90 tells which units were decoded and in what order.
    const auto keyA = unit({spsA, ppsA, {0x65, 50}});
    const auto keyB = unit({spsB, ppsB, {0x65, 90}});
    const auto p = unit({{0x41, 70}});
    struct Step {
        const std::vector<uint8_t>* bytes;
        int width = 64;
        bool awaitFirst = false;  // as a hard backlog or a resync leaves the stage
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::function<int32_t(const ScriptedVideoDecoder::Fed&)> script;
        std::vector<std::pair<int, std::vector<uint8_t>>> opened;  // width and SPS of each session
        std::vector<int> lumas;
    };
    // The failure script knows keyB by its size alone. Its SPS is one byte longer than keyA's, so
    // the units are 23 and 22 bytes; test data of equal length would make the script fail the
    // wrong unit.
    const size_t keyBBytes = keyB.size();
    // In the first case keyB decodes in the session opened with spsA, so one session yields all
    // three lumas. In the last case that session refuses keyB, a second one opens with spsB, and
    // 90 appears once, as the failed attempt hands on no picture.
    const Case cases[] = {
        {"decoding on: another keyframe's parameter sets are skipped",
         {{&keyA, 64, false}, {&p, 64, false}, {&keyB, 64, false}}, nullptr, {{64, spsA}}, {50, 70, 90}},
        {"a new size: its keyframe's parameter sets", {{&keyA, 64, false}, {&keyB, 128, false}}, nullptr, {{64, spsA}, {128, spsB}}, {50, 90}},
        {"awaiting a keyframe: its parameter sets", {{&keyA, 64, false}, {&keyB, 64, true}}, nullptr, {{64, spsA}, {64, spsB}},
         {50, 90}},
        {"the old session fails the keyframe: one from its own parameter sets",
         {{&keyA, 64, false}, {&keyB, 64, false}},
         [keyBBytes](const ScriptedVideoDecoder::Fed& f) { return f.session == 1 && f.bytes == keyBBytes ? -5 : 0; },
         {{64, spsA}, {64, spsB}},
         {50, 90}},
    };
    auto& akf = stage->awaitKeyframe();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<ScriptedVideoDecoder>();
        quorvin::platform::installVideoDecoder(fresh);
        stage->releaseDecoder();
        clearRecords();
        akf.awaiting = true;
        fresh->setFailureScript(c.script);
        for (const auto& step : c.steps) {
            if (step.awaitFirst) akf.awaiting = true;
            DecodeStage::Frame frame;
            frame.data = *step.bytes;
            // Steps point at the three units above, so the address is enough to tell the P frame
            // from the keyframes.
            frame.keyframe = step.bytes != &p;
            frame.width = step.width;
            frame.height = 48;
            stage->decodeOne(std::move(frame));
        }
        std::vector<std::pair<int, std::vector<uint8_t>>> opened;
        for (const auto& o : fresh->opened()) {
            opened.emplace_back(o.width, o.sps);
            // The PPS must come from the same keyframe as the SPS; a session opened with a mixed
            // pair fails here.
            EXPECT_EQ(o.pps, o.sps == spsA ? ppsA : ppsB);
        }
        EXPECT_EQ(opened, c.opened);
        std::vector<int> lumas;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& picture : pictures) lumas.push_back(picture.luma);
        }
        EXPECT_EQ(lumas, c.lumas);
    }
}

// ---- the stage's own thread -----------------------------------------------------------------

TEST_F(DecodeStageSeam, ItsThreadDropsDeltasBeforeAKeyframeThenEmitsEveryPictureAndStopJoinsIt) {
    stage->start();
    ASSERT_TRUE(stage->threadRunning());
    // Before any keyframe: the P frames never reach the queue and a keyframe is asked for.
    push(stream().frames[1], 100);
    push(stream().frames[2], 101);
    EXPECT_EQ(stage->queued(), 0u);
    EXPECT_EQ(stage->awaitKeyframe().skippedP.load(), 2);
    // Two P frames, but one request: the manual clock has not moved, so the second push falls
    // within the 1500 ms spacing.
    EXPECT_EQ(keyframeRequests(), std::vector<std::string>{"manual"});

    // The keyframe first: until it has decoded, P frames are still dropped at the push.
    push(stream().frames[0], 0);
    ASSERT_TRUE(waitFor([&] { return !pictures.empty(); }));
    // Five frames pushed with the clock at rest stay below both the length and the age limits, so
    // nothing is dropped however slowly the stage's thread runs.
    for (int i = 1; i < 6; ++i) push(stream().frames[static_cast<size_t>(i)], static_cast<uint16_t>(i));
    ASSERT_TRUE(waitFor([&] { return pictures.size() >= 6; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(pictures.size(), 6u);
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_EQ(pictures[i].wireSeq, i) << "in order";
            EXPECT_EQ(pictures[i].keyframe, i == 0);
            EXPECT_EQ(pictures[i].width, 64);
            EXPECT_TRUE(pictures[i].hasPicture);
        }
    }
    EXPECT_FALSE(stage->awaitKeyframe().awaiting.load());
    EXPECT_EQ(decoder->sessionsOpened(), 1u);

    EXPECT_TRUE(stage->stop()) << "the thread was joined";
    EXPECT_FALSE(stage->threadRunning());
    EXPECT_FALSE(stage->stop()) << "nothing left to join";
    // A frame decoded after the stop is not handed on.
    stage->decodeOne(frameOf(stream().frames[6]));
    EXPECT_EQ(rendered(), 6u);
}

TEST_F(DecodeStageSeam, PausedWithNothingQueuedItsThreadDrawsThePausePictureAndAStopEndsTheWait) {
    // Set before the start, so the thread finds the stage paused and the queue empty from its
    // first look.
    paused = true;
    stage->start();
    ASSERT_TRUE(waitFor([&] { return pauseDraws.load() >= 1; }));
    // The thread is idle in its paused wait here; if stop did not wake it, the join would hang the
    // test.
    EXPECT_TRUE(stage->stop());
    const int draws = pauseDraws.load();
    EXPECT_EQ(rendered(), 0u);
    EXPECT_EQ(pauseDraws.load(), draws) << "no pause picture after the join";
}

}  // namespace
