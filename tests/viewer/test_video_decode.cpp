// The primary video path around the decode stage: parameter-set extraction, the backlog
// thresholds, the render queue's bound as the decode stage fills it, the whole road from the
// decode stage's push to the presenter on the controller's own threads, with a real x264 stream,
// and one video start for the window whether the host's announcement or the first picture comes
// first.
// The stage's own rules are tested at its seam (test_decode_stage.cpp).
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
using quorvin::viewer::DecodeStage;
namespace vv = quorvin::viewer_video;

using Stream = quorvin::test::BarsStream;
const Stream& stream() { return quorvin::test::shortBarsStream(); }

TEST(VideoNal, ParameterSetsOfARealKeyframeAreFoundAndAnIdrSliceIsLeftToDecode) {
    const auto& key = stream().frames[0];
    ASSERT_TRUE(key.keyframe);
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    ASSERT_TRUE(DecodeStage::extractParameterSets(key.annexB.data(), key.annexB.size(), &sps, &spsSize, &pps, &ppsSize));
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(pps[0] & 0x1F, 8);
    EXPECT_GT(spsSize, 3u);
    // Pointers into the unit itself, start codes excluded.
    EXPECT_TRUE(sps > key.annexB.data() && sps < key.annexB.data() + key.annexB.size());
    EXPECT_EQ(sps[-1], 1);

    EXPECT_TRUE(vv::hasNalBesidesParameterSets(key.annexB.data(), key.annexB.size()));
    bool idr = false;
    quorvin::platform::forEachAnnexBUnit(key.annexB.data(), key.annexB.size(), [&](size_t, size_t begin, size_t) {
        idr = idr || (key.annexB[begin] & 0x1F) == 5;
        return true;
    });
    EXPECT_TRUE(idr);
    // A P frame has no parameter sets.
    const auto& p = stream().frames[1];
    EXPECT_FALSE(p.keyframe);
    EXPECT_FALSE(DecodeStage::extractParameterSets(p.annexB.data(), p.annexB.size(), &sps, &spsSize, &pps, &ppsSize));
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
        EXPECT_EQ(DecodeStage::extractParameterSets(c.bytes.data(), c.bytes.size(), &sps, &s, &pps, &p), c.found);
        if (c.found) {
            EXPECT_EQ(s, 3u);
            EXPECT_EQ(p, 2u);
        }
    }
}

// The stage decides whether a unit holds anything to decode and the decoder session decides
// which bytes it skips, each with its own walk over the start codes: both must split a unit into
// the same NAL units, malformed units included, or the session would skip other bytes than the
// stage counted on.
TEST(VideoNal, TheStageAndTheDecoderSplitUnitsAlikeAndOnlyParameterSetsLeaveNothingToDecode) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool decodable;
    };
    std::vector<Case> cases = {
        {"empty", {}, false},
        {"shorter than 4 bytes", {0, 0, 1}, false},
        {"no start code", {0x65, 1, 2, 3, 0x41, 4}, false},
        {"SPS and PPS only", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3}, false},
        {"start codes without payload", {0, 0, 0, 1, 0, 0, 0, 1}, false},
        {"a start code as the last bytes", {0, 0, 0, 1, 0x67, 1, 0, 0, 1}, false},
        {"a slice after leading bytes", {7, 7, 0, 0, 1, 0x41, 9}, true},
        {"an access unit delimiter", {0, 0, 0, 1, 0x09, 0xF0}, true},
        {"a slice after parameter sets", {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, true},
        {"zeros before a 4-byte code", {0, 0, 1, 0x41, 5, 0, 0, 0, 0, 0, 1, 0x41, 6, 0}, true},
        {"a lone header byte at the end", {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x65}, true},
    };
    for (const auto& f : stream().frames) cases.push_back({f.keyframe ? "a real keyframe" : "a real P frame", f.annexB, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<size_t, size_t>> stage, session;
        vv::forEachNal(c.bytes.data(), c.bytes.size(), [&](const uint8_t* nal, size_t length) {
            stage.emplace_back(static_cast<size_t>(nal - c.bytes.data()), length);
            return true;
        });
        quorvin::platform::forEachAnnexBUnit(c.bytes.data(), c.bytes.size(), [&](size_t code, size_t begin, size_t end) {
            EXPECT_TRUE(begin - code == 3 || begin - code == 4);
            EXPECT_EQ(c.bytes[begin - 1], 1);
            session.emplace_back(begin, end - begin);
            return true;
        });
        EXPECT_EQ(session, stage);
        EXPECT_EQ(vv::hasNalBesidesParameterSets(c.bytes.data(), c.bytes.size()), c.decodable);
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

// ---- the decode stage into the controller's render queue ------------------------------------

TEST(VideoRenderQueue, TheDecodeStageFillsTheControllersRenderQueueWhichKeepsTheNewestThree) {
    ScopedManualClock clock;
    auto decoder = std::make_shared<ScriptedVideoDecoder>();
    quorvin::platform::installVideoDecoder(decoder);
    {
        ViewerController viewer;
        auto& stage = viewer.decodeStage();
        stage.start();  // the render thread is not running: nothing drains the render queue
        const auto push = [&](int i) {
            auto copy = stream().frames[static_cast<size_t>(i)].annexB;
            stage.push(std::move(copy), i == 0, 128, 96, static_cast<uint16_t>(i), 0.0);
        };
        const auto newestQueued = [&](uint16_t seq) {
            const auto queued = viewer.renderStage().queuedPictures();
            return !queued.empty() && queued.back().wireSeq == seq;
        };
        // The keyframe first: until it has decoded, P frames are dropped at the push.
        push(0);
        ASSERT_TRUE(quorvin::test::pumpUntil([&] { return newestQueued(0); }));
        for (int i = 1; i < 6; ++i) push(i);
        ASSERT_TRUE(quorvin::test::pumpUntil([&] { return newestQueued(5); }));
        EXPECT_TRUE(stage.stop());
        const auto queued = viewer.renderStage().queuedPictures();
        EXPECT_EQ(queued.size(), 3u);
        EXPECT_EQ(queued.back().width, 128);
        EXPECT_EQ(queued.front().wireSeq, 3);
    }
    quorvin::platform::installVideoDecoder(nullptr);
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
        v.renderStage().setRenderViewSize(320, 240, 1.0);
        h.connect(quorvin::test::kNowhereUrl, "123456789");
        ASSERT_TRUE(ViewerControllerTestPeer::running(v).load());
        ASSERT_EQ(presenter->openedOn().size(), 1u);
        EXPECT_EQ(presenter->openedOn()[0], (std::pair<void*, void*>{&surface, &device}));

        X264Stream enc(64, 48, 1000);
        for (int i = 0; i < 5; ++i) {
            auto f = enc.encodeFlat(static_cast<uint8_t>(60 + 20 * i), i == 0);
            v.decodeStage().push(std::move(f.annexB), f.keyframe, 64, 48, static_cast<uint16_t>(i), 0);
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
        EXPECT_EQ(v.renderStage().freezeExitPendingSinceMs(), 0) << "the first picture sent the freeze exit";

        // Paused with nothing queued: the decode thread draws the pause picture.
        ViewerControllerTestPeer::videoPaused(v) = true;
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

TEST(VideoPipeline, TheHostsAnnouncementAndTheFirstPictureStartTheVideoOnce) {
    quorvin::test::ViewerFolders folders;
    auto presenter = std::make_shared<RecordingPresenter>();
    quorvin::platform::installVideoPresenter(presenter);
    const auto announcement = [](int w, int h) {
        return nlohmann::json{{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", w}, {"height", h}};
    };
    struct Case {
        const char* what;
        bool announcedFirst;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {"announced, then pictured", true, {"1920x1080"}},
        {"pictured, then announced", false, {"64x48"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        std::vector<std::string> starts;
        const auto started = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return starts;
        };
        quorvin::test::ViewerHarness h;
        auto& v = *h.viewer;
        v.updateCallbacks([&](ViewerController::Callbacks& cb) {
            cb.onVideoStart = [&](int w, int hh) {
                std::lock_guard<std::mutex> lock(mutex);
                starts.push_back(std::to_string(w) + "x" + std::to_string(hh));
            };
        });
        int surface = 0, device = 0;
        v.setRenderSurface(&surface, &device);
        v.renderStage().setRenderViewSize(320, 240, 1.0);
        h.connect(quorvin::test::kNowhereUrl, "123456789");
        ASSERT_TRUE(ViewerControllerTestPeer::running(v).load());

        if (c.announcedFirst) ViewerControllerTestPeer::onDataChannelMessage(v, announcement(1920, 1080));
        X264Stream enc(64, 48, 1000);
        const size_t before = presenter->presentedCount();
        for (int i = 0; i < 2; ++i) {
            auto f = enc.encodeFlat(static_cast<uint8_t>(60 + 20 * i), i == 0);
            v.decodeStage().push(std::move(f.annexB), f.keyframe, 64, 48, static_cast<uint16_t>(i), 0);
            // The render thread finished with the first picture once it presents the second.
            ASSERT_TRUE(quorvin::test::pumpUntil(
                [&] { return presenter->presentedCount() >= before + static_cast<size_t>(i + 1); }))
                << i;
        }
        if (!c.announcedFirst) ViewerControllerTestPeer::onDataChannelMessage(v, announcement(64, 48));
        EXPECT_EQ(started(), c.starts);

        // A later announcement (a display switch, a resolution restart) starts the video again
        // with its own size.
        ViewerControllerTestPeer::onDataChannelMessage(v, announcement(1280, 720));
        auto expected = c.starts;
        expected.push_back("1280x720");
        EXPECT_EQ(started(), expected);
        v.disconnect();
    }
    quorvin::platform::installVideoPresenter(nullptr);
}

}  // namespace
