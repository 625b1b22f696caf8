// Recording a capture into an MP4 file on the synthetic screen and the scripted system sound:
// the file plays back through libavformat with both tracks, keyframes are forced until the file
// holds one, failures leave no recording and no file, detach and attach keep one file, every
// way of ending (stop, CaptureStop, the exit's last resort) leaves a finished file, and one whose
// program died is finished from its journal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/logger.h"
#include "capture/capture_test_support.h"
#include "media/mp4_journal.h"
#include "media/mp4_reader.h"
#include "media/video_encoder.h"
#include "platform/system_audio_source.h"
#include "support/process_log.h"
#include "support/temp_dir.h"

using quorvin::test::SyntheticDesktop;
using quorvin::test::TempDir;
using quorvin::test::waitUntil;
namespace media = quorvin::media;
namespace mp4 = quorvin::test::mp4;
namespace headless = quorvin::platform::headless;

namespace {

constexpr int kW = 320, kH = 180;

int startCapture() {
    CaptureStartOpts opts;
    opts.fps = 30;
    return CaptureStart(opts);
}

// The scripted system sound for the test: `feed` hands it a 1 kHz tone in 20 ms chunks.
struct ScriptedSound {
    std::shared_ptr<headless::ScriptedAudioSource> source = std::make_shared<headless::ScriptedAudioSource>();
    uint64_t sent = 0;
    ScriptedSound() { quorvin::platform::installSystemAudioSource(source); }
    ~ScriptedSound() { quorvin::platform::installSystemAudioSource(nullptr); }
    void feed(int chunks) {
        std::vector<float> pcm(960 * 2);
        for (int c = 0; c < chunks; ++c, sent += 960) {
            for (int i = 0; i < 960; ++i)
                pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000.0 * (sent + i) / 48000.0));
            source->deliver(pcm.data(), 960, {48000, 2});
        }
    }
};

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Records until the file holds `frames` video samples and some sound, feeding sound meanwhile.
bool recordFor(int id, ScriptedSound* sound, uint32_t frames) {
    return waitUntil([&] {
        if (sound) sound->feed(5);
        const auto t = CaptureGetRecordingTelemetry(id);
        return t.videoSamplesMuxed >= frames && (!sound || t.audioSamplesMuxed >= 4);
    });
}

TEST(CaptureRecordingPath, ExtensionOfTheFileNameOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/rec/session", "/rec/session.mp4"},
        {"/rec/session.mov", "/rec/session.mp4"},
        {"/rec/session.mp4", "/rec/session.mp4"},
        {"/a.b/rec", "/a.b/rec.mp4"},
        {"/a.b/rec.x.y", "/a.b/rec.x.mp4"},
        {"rec", "rec.mp4"},
        {"/rec/.hidden", "/rec/.hidden.mp4"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RecordingFilePath(in), out) << in;
}

TEST(CaptureRecording, UnknownOrIdleCapturesHaveNoRecording) {
    SyntheticDesktop desktop(kW, kH);
    TempDir dir;
    EXPECT_FALSE(CaptureStartRecording(987654, dir / "x.mp4"));
    EXPECT_FALSE(exists(dir / "x.mp4"));
    const int id = startCapture();
    ASSERT_GT(id, 0);
    EXPECT_FALSE(CaptureIsRecording(id));
    const CaptureRecordingTelemetry t = CaptureGetRecordingTelemetry(id);
    EXPECT_FALSE(t.active);
    EXPECT_FALSE(t.paused);
    EXPECT_EQ(t.videoFramesCaptured, 0u);
    EXPECT_EQ(t.videoSamplesMuxed, 0u);
    EXPECT_EQ(t.audioSamplesMuxed, 0u);
    EXPECT_EQ(t.audioToVideoDelayMs, 0);
    EXPECT_EQ(t.audioSkippedBeforeKeyframe, 0u);
    EXPECT_FALSE(t.writeFailed);
    EXPECT_EQ(CaptureDetachRecording(id), nullptr);
    CaptureStopRecording(id);  // nothing to stop
    CaptureStop(id);
}

TEST(CaptureRecording, RecordsVideoAndSoundIntoAPlayableFile) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedSound sound;
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    const std::string path = dir / "session.mp4";
    ASSERT_TRUE(CaptureStartRecording(id, dir / "session"));
    EXPECT_TRUE(CaptureIsRecording(id));
    EXPECT_FALSE(CaptureStartRecording(id, dir / "second.mp4")) << "a capture records once at a time";
    EXPECT_FALSE(exists(dir / "second.mp4"));
    ASSERT_TRUE(recordFor(id, &sound, 40));
    const auto t = CaptureGetRecordingTelemetry(id);
    EXPECT_TRUE(t.active);
    EXPECT_FALSE(t.writeFailed);
    EXPECT_GE(t.videoFramesCaptured, 40u);
    CaptureStopRecording(id);
    EXPECT_FALSE(CaptureIsRecording(id));
    CaptureStop(id);

    const auto f = mp4::File::load(path);
    ASSERT_TRUE(f.ok);
    ASSERT_NE(f.find("moov"), nullptr);
    const auto* stss = f.find("moov/trak[0]/mdia/minf/stbl/stss");
    ASSERT_NE(stss, nullptr);
    EXPECT_EQ(mp4::listEntries(*stss).front(), 1u) << "the first sample is a keyframe";
    const auto r = mp4::play(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoStreams, 1);
    EXPECT_EQ(r.audioStreams, 1);
    EXPECT_EQ(r.videoCodec, "h264");
    EXPECT_EQ(r.audioCodec, "aac");
    EXPECT_EQ(r.width, kW);
    EXPECT_EQ(r.height, kH);
    EXPECT_GE(r.videoFrames, 40);
    EXPECT_GT(r.audioSamples, 4 * 1024);
    EXPECT_EQ(r.decodeErrors, 0);
    // The picture is the synthetic screen's (below its moving band it never changes).
    ASSERT_EQ(r.firstLuma.size(), static_cast<size_t>(kW * kH));
    double err = 0;
    int n = 0;
    for (int y = kH / 4 + 16; y < kH; y += 7)
        for (int x = 0; x < kW; x += 5, ++n)
            err += std::abs(int(r.firstLuma[y * kW + x]) - int(headless::SyntheticScreen::lumaAt(x, y, 0, kW, kH, 0.25)));
    EXPECT_LT(err / n, 4.0);
}

TEST(CaptureRecording, WithoutSoundTheFileHasVideoOnly) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedSound sound;
    headless::ScriptedAudioSource::Script script;
    script.failWith = "no sound server";
    sound.source->setScript(script);
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(CaptureStartRecording(id, dir / "v.mp4"));
    ASSERT_TRUE(recordFor(id, nullptr, 10));
    CaptureStop(id);  // ends the recording too
    const auto r = mp4::play(dir / "v.mp4");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoStreams, 1);
    EXPECT_EQ(r.audioStreams, 0);
    EXPECT_GE(r.videoFrames, 10);
    EXPECT_EQ(r.decodeErrors, 0);
}

TEST(CaptureRecording, UnwritableFolderGivesAFailureAndNoRecording) {
    SyntheticDesktop desktop(kW, kH);
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    EXPECT_FALSE(CaptureStartRecording(id, dir / "missing/folder/rec.mp4"));
    EXPECT_FALSE(CaptureIsRecording(id));
    EXPECT_FALSE(CaptureGetRecordingTelemetry(id).active);
    // The capture can still record once the path is right.
    EXPECT_TRUE(CaptureStartRecording(id, dir / "rec.mp4"));
    CaptureStop(id);
}

// Encoders whose behaviour the test scripts: `refuse` fails the open; otherwise the first
// `loseFirst` encodes return nothing, and keyframes carry SPS and PPS.
struct ScriptedEncoders {
    struct Log {
        std::mutex mutex;
        std::vector<bool> keyframeAsked;
        std::vector<media::VideoEncoderConfig> opens;
    };
    class Encoder final : public media::VideoEncoder {
    public:
        Encoder(std::shared_ptr<Log> log, bool refuse, int loseFirst) : log_(log), refuse_(refuse), lose_(loseFirst) {}
        const char* name() const override { return "scripted"; }
        media::VideoEncoderOpenResult open(const media::VideoEncoderConfig& c) override {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->opens.push_back(c);
            return refuse_ ? media::VideoEncoderOpenResult{false, "scripted refusal"} : media::VideoEncoderOpenResult{true, ""};
        }
        media::EncodedUnit encode(const media::Nv12Input& in) override {
            {
                std::lock_guard<std::mutex> lock(log_->mutex);
                log_->keyframeAsked.push_back(in.keyframe);
            }
            if (lose_ > 0) {
                --lose_;
                return {};
            }
            unit_.clear();
            if (in.keyframe) unit_ = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0, 0, 0, 1, 0x65, 0x88};
            else unit_ = {0, 0, 0, 1, 0x41, 0x9A};
            unit_.resize(unit_.size() + 32, 0x5A);
            return {unit_.data(), unit_.size(), 21.0f};
        }
        int reconfigure(const media::VideoRateChange&) override { return 0; }
        media::VideoEncoderSettings settings() const override { return {}; }
        void close() override {}

    private:
        std::shared_ptr<Log> log_;
        bool refuse_;
        int lose_;
        std::vector<uint8_t> unit_;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    ScriptedEncoders(bool refuse, int loseFirst) {
        media::installVideoEncoderFactory(
            [log = log, refuse, loseFirst] { return std::make_unique<Encoder>(log, refuse, loseFirst); });
    }
    ~ScriptedEncoders() { media::installVideoEncoderFactory(nullptr); }
    std::vector<bool> asked() {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->keyframeAsked;
    }
};

TEST(CaptureRecording, KeyframesAreAskedForUntilTheFileHoldsOneThenEveryTwoSeconds) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedEncoders encoders(false, /*loseFirst=*/2);
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(CaptureStartRecording(id, dir / "k.mp4"));
    ASSERT_TRUE(waitUntil([&] { return CaptureGetRecordingTelemetry(id).videoSamplesMuxed >= 5; }));
    CaptureStopRecording(id);
    CaptureStop(id);
    const auto asked = encoders.asked();
    ASSERT_GE(asked.size(), 7u);
    // Two lost pictures, the keyframe that reached the file, then ordinary pictures.
    EXPECT_EQ(std::vector<bool>(asked.begin(), asked.begin() + 4), (std::vector<bool>{true, true, true, false}));
    EXPECT_TRUE(std::none_of(asked.begin() + 3, asked.end(), [](bool k) { return k; }));
    std::lock_guard<std::mutex> lock(encoders.log->mutex);
    ASSERT_EQ(encoders.log->opens.size(), 1u);
    EXPECT_EQ(encoders.log->opens[0].keyintMax, 60u) << "2 s at 30 frames per second";
    EXPECT_TRUE(encoders.log->opens[0].quality);
    EXPECT_EQ(encoders.log->opens[0].width, kW);
}

TEST(CaptureRecording, AnEncoderThatCannotOpenGivesTheRecordingUpAndLeavesNoFile) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedEncoders encoders(true, 0);
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    EXPECT_FALSE(CaptureStartRecording(id, dir / "none.mp4"));
    EXPECT_FALSE(CaptureIsRecording(id));
    EXPECT_FALSE(exists(dir / "none.mp4"));
    CaptureStop(id);
}

TEST(CaptureRecording, DetachAndAttachMoveTheRecordingToAnotherCaptureInOneFile) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedSound sound;
    TempDir dir;
    const int a = startCapture(), b = startCapture();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(CaptureStartRecording(a, dir / "switch.mp4"));
    ASSERT_TRUE(recordFor(a, &sound, 10));
    RecordingStatePtr state = CaptureDetachRecording(a);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(CaptureIsRecording(a));
    ASSERT_TRUE(CaptureAttachRecording(b, std::move(state)));
    EXPECT_TRUE(CaptureIsRecording(b));
    const uint32_t before = CaptureGetRecordingTelemetry(b).videoSamplesMuxed;
    EXPECT_GE(before, 10u);
    ASSERT_TRUE(recordFor(b, &sound, before + 10));
    CaptureStop(a);
    CaptureStop(b);
    // One file, all of it, playable.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
    const auto r = mp4::play(dir / "switch.mp4");
    ASSERT_TRUE(r.opened);
    EXPECT_GE(r.videoFrames, static_cast<int>(before + 10));
    EXPECT_EQ(r.audioStreams, 1);
    EXPECT_EQ(r.decodeErrors, 0);
    const auto f = mp4::File::load(dir / "switch.mp4");
    EXPECT_GE(mp4::listEntries(*f.find("moov/trak[0]/mdia/minf/stbl/stss")).size(), 2u)
        << "the attached encoder starts with a keyframe";
}

TEST(CaptureRecording, TheExitsLastResortFinishesTheFileWhileTheRecordingStillRuns) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedSound sound;
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(CaptureStartRecording(id, dir / "exit.mp4"));
    ASSERT_TRUE(recordFor(id, &sound, 10));
    CaptureCloseRecordingFiles();
    // What a forced exit leaves behind is already a finished file.
    const auto r = mp4::play(dir / "exit.mp4");
    ASSERT_TRUE(r.opened);
    EXPECT_GE(r.videoFrames, 10);
    EXPECT_EQ(r.decodeErrors, 0);
    const auto size = std::filesystem::file_size(dir / "exit.mp4");
    // Frames and sound that still come find the file closed; the stop after it changes nothing.
    sound.feed(10);
    CaptureStopRecording(id);
    CaptureStop(id);
    EXPECT_EQ(std::filesystem::file_size(dir / "exit.mp4"), size);
}

}  // namespace

namespace {

// The journal's entries so far, as a finishing pass would read them with the file as it is.
size_t journalEntries(const std::string& mp4Path) {
    const std::vector<uint8_t> bytes = [&] {
        std::ifstream in(media::mp4JournalPath(mp4Path), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    std::error_code ec;
    const auto size = std::filesystem::file_size(mp4Path, ec);
    const auto index = media::parseMp4Journal(bytes.data(), bytes.size(), ec ? 0 : size, nullptr);
    return index ? index->checkpoints : 0;
}

}  // namespace

// A recording keeps its journal while it runs; the copy of both files taken meanwhile is what a
// killed program leaves. The finishing pass completes that one and leaves the running one alone,
// whose stop then removes its journal.
TEST(CaptureRecording, AnInterruptedRecordingIsFinishedAndARunningOneLeftAlone) {
    SyntheticDesktop desktop(kW, kH);
    ScriptedSound sound;
    TempDir dir;
    const int id = startCapture();
    ASSERT_GT(id, 0);
    const std::string live = dir / "live.mp4", dead = dir / "dead.mp4";
    ASSERT_TRUE(CaptureStartRecording(id, live));
    EXPECT_TRUE(exists(media::mp4JournalPath(live)));
    // An entry is taken every 2 s of recording.
    ASSERT_TRUE(waitUntil([&] {
        sound.feed(5);
        return journalEntries(live) >= 1;
    }));
    // The journal first: the file then holds at least the video it names.
    std::filesystem::copy_file(media::mp4JournalPath(live), media::mp4JournalPath(dead));
    std::filesystem::copy_file(live, dead);
    EXPECT_EQ(mp4::File::load(dead).find("moov"), nullptr);

    // Its lines go to the process log's file as they are logged.
    (void)quorvin::test::ProcessLog::get();
    ::setenv("QUORVIN_LOG_ASYNC", "0", 1);
    Logger::init(2);
    quorvin::test::ProcessLog::get().mark();
    EXPECT_EQ(RecoverInterruptedRecordings(dir.path()), 1u);
    const std::string log = quorvin::test::ProcessLog::get().sinceMark();
    EXPECT_NE(log.find("Interrupted recording completed: " + dead), std::string::npos) << log;
    EXPECT_EQ(log.find(live), std::string::npos) << log;
    EXPECT_FALSE(exists(media::mp4JournalPath(dead)));
    EXPECT_TRUE(exists(media::mp4JournalPath(live)));
    const auto r = mp4::play(dead);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoStreams, 1);
    EXPECT_EQ(r.audioStreams, 1);
    EXPECT_GE(r.videoFrames, 1);
    EXPECT_EQ(r.decodeErrors, 0);

    ASSERT_TRUE(recordFor(id, &sound, CaptureGetRecordingTelemetry(id).videoSamplesMuxed + 5));
    CaptureStopRecording(id);
    CaptureStop(id);
    EXPECT_FALSE(exists(media::mp4JournalPath(live))) << "a normal stop leaves no journal";
    EXPECT_TRUE(mp4::play(live).opened);
    EXPECT_EQ(RecoverInterruptedRecordings(dir.path()), 0u);
}
