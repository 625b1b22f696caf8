// The primary decode stage: the decode queue's thresholds and trims, the await-keyframe rules,
// parameter-set extraction, resync after repeated failures and the render queue's bound, with a
// real x264 stream and the scripted headless decoder; and the whole road from pushFrame to the
// presenter on the controller's own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/video_decoder.h"
#include "platform/video_presenter.h"
#include "viewer/video_pipeline.h"
#include "viewer/viewer_controller.h"
#include "viewer/viewer_test_support.h"
#include "viewer/x264_test_stream.h"

namespace {

using quorvin::platform::ScopedManualClock;
using quorvin::platform::headless::RecordingPresenter;
using quorvin::platform::headless::ScriptedVideoDecoder;
using quorvin::test::EncodedFrame;
using quorvin::test::X264Stream;
namespace vv = quorvin::viewer_video;

// A short real stream: a keyframe, then P frames.
struct Stream {
    std::vector<EncodedFrame> frames;
    Stream(int count, int w = 64, int h = 48) {
        X264Stream enc(w, h, 1000);
        for (int i = 0; i < count; ++i) frames.push_back(enc.encodeBars(i * 2, i == 0));
    }
};

const Stream& stream() {
    static const Stream s(12);
    return s;
}

// An unconnected controller on the manual clock with the scripted decoder, its keyframe
// requests recorded.
class DecodeStage : public ::testing::Test {
protected:
    void SetUp() override {
        quorvin::platform::installVideoDecoder(decoder);
        viewer.updateStageHooks([this](ViewerController::StageHooks& hooks) {
            hooks.outgoingMessageTap = [this](const std::string&, const nlohmann::json& m) {
                std::lock_guard<std::mutex> lock(mutex);
                if (m.value("type", "") == "request-keyframe") requests.push_back(m.value("reason", ""));
            };
        });
        viewer.dcConnected = true;
        viewer.running = true;
    }
    void TearDown() override {
        viewer.running = false;
        quorvin::platform::installVideoDecoder(nullptr);
    }
    std::vector<std::string> keyframeRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    void push(const EncodedFrame& f, uint16_t seq = 0, int w = 64, int h = 48) {
        auto copy = f.annexB;
        viewer.pushFrame(std::move(copy), f.keyframe, w, h, seq, 0.0);
    }
    ViewerController::DecodeFrame frameOf(const EncodedFrame& f, int w = 64, int h = 48) {
        ViewerController::DecodeFrame d;
        d.data = f.annexB;
        d.keyframe = f.keyframe;
        d.width = w;
        d.height = h;
        d.enqueuedMs = clock->steadyMs();
        return d;
    }
    size_t queued() {
        std::lock_guard<std::mutex> lock(viewer.decode.mutex);
        return viewer.decodeQueue.size();
    }
    size_t rendered() {
        std::lock_guard<std::mutex> lock(viewer.render.mutex);
        return viewer.renderQueue.size();
    }

    ScopedManualClock clock;
    std::shared_ptr<ScriptedVideoDecoder> decoder = std::make_shared<ScriptedVideoDecoder>();
    ViewerController viewer;
    std::mutex mutex;
    std::vector<std::string> requests;
};

TEST(VideoNal, ParameterSetsOfARealKeyframeAreFoundAndTheLengthPrefixedFormDropsThem) {
    const auto& key = stream().frames[0];
    ASSERT_TRUE(key.keyframe);
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    ASSERT_TRUE(ViewerController::extractSPSPPS(key.annexB.data(), key.annexB.size(), &sps, &spsSize, &pps, &ppsSize));
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(pps[0] & 0x1F, 8);
    EXPECT_GT(spsSize, 3u);
    // Pointers into the unit itself, start codes excluded.
    EXPECT_TRUE(sps > key.annexB.data() && sps < key.annexB.data() + key.annexB.size());
    EXPECT_EQ(sps[-1], 1);

    const auto avcc = vv::annexBToAVCC(key.annexB.data(), key.annexB.size());
    size_t at = 0;
    bool idr = false;
    while (at + 4 <= avcc.size()) {
        const size_t len = size_t{avcc[at]} << 24 | size_t{avcc[at + 1]} << 16 | size_t{avcc[at + 2]} << 8 | avcc[at + 3];
        ASSERT_LE(at + 4 + len, avcc.size());
        const int type = avcc[at + 4] & 0x1F;
        EXPECT_NE(type, 7);
        EXPECT_NE(type, 8);
        idr = idr || type == 5;
        at += 4 + len;
    }
    EXPECT_EQ(at, avcc.size());
    EXPECT_TRUE(idr);
    // A P frame has no parameter sets.
    const auto& p = stream().frames[1];
    EXPECT_FALSE(p.keyframe);
    EXPECT_FALSE(ViewerController::extractSPSPPS(p.annexB.data(), p.annexB.size(), &sps, &spsSize, &pps, &ppsSize));
}

TEST(VideoNal, MalformedUnitsGiveNoParameterSets) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool found;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"shorter than 4 bytes", {0, 0, 1}, false},
        {"no start code", {0x67, 1, 2, 3, 0x68, 4}, false},
        {"SPS only", {0, 0, 0, 1, 0x67, 1, 2}, false},
        {"three-byte start codes", {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, true},
        {"start codes without payload", {0, 0, 0, 1, 0, 0, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t *sps = nullptr, *pps = nullptr;
        size_t s = 0, p = 0;
        EXPECT_EQ(ViewerController::extractSPSPPS(c.bytes.data(), c.bytes.size(), &sps, &s, &pps, &p), c.found);
        if (c.found) {
            EXPECT_EQ(s, 3u);
            EXPECT_EQ(p, 2u);
        }
    }
}

TEST(VideoDecodeQueue, BacklogThresholdsAreInclusive) {
    struct Case {
        size_t size;
        int64_t ageMs;
        vv::Backlog expected;
    };
    const Case cases[] = {
        {11, 199, vv::Backlog::None}, {12, 0, vv::Backlog::Soft},  {1, 200, vv::Backlog::Soft},
        {29, 499, vv::Backlog::Soft}, {30, 0, vv::Backlog::Hard},  {1, 500, vv::Backlog::Hard},
        {31, 0, vv::Backlog::Hard},   {0, 0, vv::Backlog::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vv::classifyBacklog(c.size, c.ageMs), c.expected) << c.size << " frames, " << c.ageMs << " ms";
    }
}

TEST_F(DecodeStage, TheQueueMarksPressureTrimsToTheNewestKeyframeOrFlushes) {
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
    const Case cases[] = {
        {"11 frames: nothing", 11, -1, 11, 0, false, false, {}},
        {"12th frame: pressure, no drop", 12, -1, 12, 0, true, false, {}},
        {"30th frame with a keyframe at 20: trim to it", 30, 20, 10, 20, true, true, {}},
        {"30 P frames: flush and ask", 30, -1, 0, 30, true, true, {"viewer-h264-backlog-hard"}},
        {"the 30th is itself a keyframe: everything before it goes", 30, 29, 1, 29, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(viewer.decode.mutex);
            viewer.decodeQueue.clear();
        }
        viewer.media.framesDropped = 0;
        viewer.localPressureUntilMs = 0;
        viewer.awaitKeyframe.awaiting = false;
        viewer.awaitKeyframe.decoderPoisoned = false;
        viewer.awaitKeyframe.lastRetryMs = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.clear();
        }
        for (int i = 0; i < c.frames; ++i) {
            push(i == c.keyAt ? key : p, static_cast<uint16_t>(i));
            if (i + 1 < c.frames) clock->advanceMs(1);
        }
        EXPECT_EQ(queued(), c.left);
        EXPECT_EQ(viewer.media.framesDropped.load(), c.dropped);
        EXPECT_EQ(viewer.media.decodeQueueDepth.load(), c.left);
        EXPECT_EQ(viewer.localPressureUntilMs.load(), c.pressure ? clock->steadyMs() + 1500 : 0);
        EXPECT_EQ(viewer.awaitKeyframe.decoderPoisoned.load(), c.poisoned);
        if (c.poisoned) {
            EXPECT_TRUE(viewer.awaitKeyframe.awaiting.load());
            EXPECT_EQ(viewer.awaitKeyframe.reason.load(), 7);
            EXPECT_EQ(viewer.awaitKeyframe.startMs.load(), clock->steadyMs());
        }
        EXPECT_EQ(keyframeRequests(), c.requests);
        if (c.keyAt >= 0 && c.left > 0) {
            std::lock_guard<std::mutex> lock(viewer.decode.mutex);
            EXPECT_TRUE(viewer.decodeQueue.front().keyframe);
            EXPECT_EQ(viewer.decodeQueue.front().wireSeq, c.keyAt);
        }
    }
}

TEST_F(DecodeStage, AnOldFrontFrameCountsLikeALongQueue) {
    viewer.awaitKeyframe.awaiting = false;
    const auto& p = stream().frames[1];
    push(p, 0);
    clock->advanceMs(199);
    push(p, 1);
    EXPECT_EQ(viewer.localPressureUntilMs.load(), 0);
    clock->advanceMs(1);
    push(p, 2);
    EXPECT_EQ(viewer.localPressureUntilMs.load(), clock->steadyMs() + 1500) << "200 ms: soft";
    EXPECT_EQ(queued(), 3u);
    clock->advanceMs(300);
    push(p, 3);
    EXPECT_EQ(queued(), 0u) << "500 ms: hard, no keyframe queued, flushed";
    EXPECT_EQ(viewer.media.framesDropped.load(), 4u);
}

TEST_F(DecodeStage, WhileAwaitingPFramesAreDroppedAtPushAndRequestsAreSpacedBeyond1500Ms) {
    const auto& p = stream().frames[1];
    ASSERT_TRUE(viewer.awaitKeyframe.awaiting.load());
    viewer.awaitKeyframe.reason = 0;
    push(p);  // the first request is never held back; reason 0 reads "manual"
    clock->advanceMs(1500);
    push(p);  // exactly 1500: held back
    clock->advanceMs(1);
    viewer.awaitKeyframe.reason = 5;
    push(p);
    EXPECT_EQ(keyframeRequests(), (std::vector<std::string>{"manual", "display-switch"}));
    EXPECT_EQ(viewer.awaitKeyframe.skippedP.load(), 3);
    EXPECT_EQ(queued(), 0u);
    push(stream().frames[0]);
    EXPECT_EQ(queued(), 1u) << "a keyframe is queued while awaiting";
}

TEST_F(DecodeStage, AwaitRulesTakeTheDecoderFromTheFirstKeyframeAndThroughSizeChanges) {
    const auto& key = stream().frames[0];
    const auto& p = stream().frames[1];
    viewer.awaitKeyframe.startMs = clock->steadyMs() - 700;  // as connect leaves it
    viewer.decodeFrame(frameOf(p));
    EXPECT_EQ(rendered(), 0u) << "a P frame before any keyframe";
    EXPECT_EQ(viewer.awaitKeyframe.skippedP.load(), 1);
    EXPECT_EQ(decoder->sessionsOpened(), 0u);

    viewer.decodeFrame(frameOf(key));
    EXPECT_EQ(rendered(), 1u);
    EXPECT_FALSE(viewer.awaitKeyframe.awaiting.load()) << "V2: cleared once the keyframe decoded";
    EXPECT_EQ(viewer.awaitKeyframe.reason.load(), 0);
    EXPECT_EQ(viewer.freezeExitPendingSinceMs.load(), clock->steadyMs() - 700) << "pending since the episode start";
    EXPECT_EQ(viewer.awaitKeyframe.startMs.load(), 0);
    viewer.decodeFrame(frameOf(p));
    EXPECT_EQ(rendered(), 2u);

    // A new size without a keyframe: P frames are dropped until a keyframe of that size.
    viewer.decodeFrame(frameOf(p, 128, 96));
    EXPECT_EQ(rendered(), 2u);
    EXPECT_TRUE(viewer.awaitKeyframe.awaiting.load());
    viewer.decodeFrame(frameOf(p));
    EXPECT_EQ(rendered(), 2u) << "still awaiting";
    viewer.decodeFrame(frameOf(key, 128, 96));
    EXPECT_EQ(decoder->sessionsOpened(), 2u);
    EXPECT_EQ(viewer.decoderWidth, 128);
    // The render queue keeps at most three pictures, the newest.
    viewer.decodeFrame(frameOf(p, 128, 96));
    viewer.decodeFrame(frameOf(p, 128, 96));
    EXPECT_EQ(rendered(), 3u);
    std::lock_guard<std::mutex> lock(viewer.render.mutex);
    EXPECT_EQ(viewer.renderQueue.back().width, 128);
}

TEST_F(DecodeStage, APoisonedDecoderDropsQueuedPFramesUntilTheKeyframeDecodes) {
    viewer.decodeFrame(frameOf(stream().frames[0]));
    ASSERT_EQ(rendered(), 1u);
    viewer.awaitKeyframe.decoderPoisoned = true;
    viewer.media.framesDropped = 0;
    viewer.decodeFrame(frameOf(stream().frames[1]));
    EXPECT_EQ(viewer.media.framesDropped.load(), 1u);
    EXPECT_EQ(rendered(), 1u);
    viewer.awaitKeyframe.awaiting = true;  // as the trim leaves it
    viewer.decodeFrame(frameOf(stream().frames[0]));
    EXPECT_FALSE(viewer.awaitKeyframe.decoderPoisoned.load());
    EXPECT_EQ(decoder->sessionsOpened(), 2u) << "the keyframe after a trim gets a fresh session";
    viewer.decodeFrame(frameOf(stream().frames[1]));
    EXPECT_EQ(rendered(), 3u);
}

TEST_F(DecodeStage, FailuresResyncOnTheThirdPFrameAtOnceForReopenAndAfterOneKeyframeRetry) {
    struct Case {
        const char* what;
        std::function<int32_t(const ScriptedVideoDecoder::Fed&)> script;
        int pFrames;  // P frames after the keyframe
        bool resync;
        uint64_t sessions;
        size_t rendered;
    };
    const Case cases[] = {
        {"two failing P frames keep the session", [](const auto& f) { return f.idr ? 0 : -5; }, 2, false, 1, 1},
        {"the third resyncs", [](const auto& f) { return f.idr ? 0 : -5; }, 3, true, 1, 1},
        {"needs-reopen resyncs at once",
         [](const auto& f) { return f.idr ? 0 : quorvin::platform::kDecodeStatusNeedsReopen; }, 1, true, 1, 1},
        {"a keyframe failing once is retried with a new session",
         [](const auto& f) { return f.idr && f.session == 1 ? -5 : 0; }, 0, false, 2, 1},
        {"a keyframe failing twice resyncs", [](const auto& f) { return f.idr ? -5 : 0; }, 0, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<ScriptedVideoDecoder>();
        quorvin::platform::installVideoDecoder(fresh);
        viewer.releaseDecoder();
        {
            std::lock_guard<std::mutex> lock(viewer.render.mutex);
            viewer.renderQueue.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.clear();
        }
        viewer.awaitKeyframe.awaiting = true;
        fresh->setFailureScript(c.script);
        viewer.decodeFrame(frameOf(stream().frames[0]));
        for (int i = 0; i < c.pFrames; ++i) viewer.decodeFrame(frameOf(stream().frames[1 + i]));
        EXPECT_EQ(viewer.decoderConfigured, !c.resync);
        EXPECT_EQ(fresh->sessionsAlive(), c.resync ? 0 : 1);
        EXPECT_EQ(fresh->sessionsOpened(), c.sessions);
        EXPECT_EQ(rendered(), c.rendered);
        if (c.resync) {
            EXPECT_TRUE(viewer.awaitKeyframe.awaiting.load());
            EXPECT_EQ(viewer.awaitKeyframe.reason.load(), 3);
            EXPECT_EQ(viewer.vtErrorCount, 0);
            EXPECT_EQ(keyframeRequests(), std::vector<std::string>{"vt-hard-resync"});
        } else {
            EXPECT_EQ(keyframeRequests(), std::vector<std::string>{});
        }
    }
}

// ---- the whole road on the controller's threads ---------------------------------------------

TEST(VideoPipeline, ARealStreamIsDecodedAndPresentedByTheRenderThreadAndThePausePictureFollows) {
    quorvin::test::ViewerFolders folders;
    auto presenter = std::make_shared<RecordingPresenter>();
    quorvin::platform::installVideoPresenter(presenter);
    std::atomic<int> started{0};
    std::atomic<int> startW{0}, startH{0};
    {
        quorvin::test::ViewerHarness h;
        auto& v = *h.viewer;
        v.updateCallbacks([&](ViewerController::Callbacks& cb) {
            cb.onVideoStart = [&](int w, int h) {
                startW = w;
                startH = h;
                ++started;
            };
        });
        int surface = 0, device = 0;
        v.setRenderSurface(&surface, &device);
        v.setRenderViewSize(320, 240, 1.0);
        h.connect(quorvin::test::kNowhereUrl, "123456789");
        ASSERT_TRUE(v.running.load());
        ASSERT_EQ(presenter->openedOn().size(), 1u);
        EXPECT_EQ(presenter->openedOn()[0], (std::pair<void*, void*>{&surface, &device}));

        X264Stream enc(64, 48, 1000);
        for (int i = 0; i < 5; ++i) {
            auto f = enc.encodeFlat(static_cast<uint8_t>(60 + 20 * i), i == 0);
            v.pushFrame(std::move(f.annexB), f.keyframe, 64, 48, static_cast<uint16_t>(i), 0);
            // One at a time, so each picture reaches the presenter (only the newest is drawn).
            ASSERT_TRUE(quorvin::test::pumpUntil([&] { return presenter->presentedCount() >= static_cast<size_t>(i + 1); }))
                << i;
        }
        const auto shown = presenter->presented();
        EXPECT_EQ(shown[0].frameWidth, 64);
        EXPECT_EQ(shown[0].view.widthPx, 320);
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(startW.load(), 64);
        EXPECT_EQ(startH.load(), 48);
        EXPECT_EQ(v.freezeExitPendingSinceMs.load(), 0) << "the first picture sent the freeze exit";

        // Paused with nothing queued: the decode thread draws the pause picture.
        v.videoPaused = true;
        ASSERT_TRUE(quorvin::test::pumpUntil([&] {
            for (const auto& p : presenter->presented())
                if (p.pausePicture) return true;
            return false;
        }));
        for (const auto& p : presenter->presented()) {
            if (p.pausePicture) {
                EXPECT_EQ(p.pauseText, "Video paused by host");
            }
        }
        v.disconnect();
        EXPECT_EQ(presenter->surfacesAlive(), 0) << "released at disconnect";
    }
    quorvin::platform::installVideoPresenter(nullptr);
}

}  // namespace
