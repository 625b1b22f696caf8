// The whole sound path on the test sound server: another program plays a tone into the default
// sink; the capture records it, encodes it and sends it through a real sender over 127.0.0.1;
// the receive side decodes it and plays it into a second null sink, whose monitor is recorded.
// The tone must come out at its pitch and level. And the capture leaves this process's own
// playback out while other programs' sound stays in.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio_test_support.h"
#include "media/audio_capture.h"
#include "media/audio_player.h"
#include "platform/linux/pulse_audio.h"
#include "tests/platform/pulse_test_server.h"

using namespace quorvin;
using namespace quorvin::test::audio;
namespace pulse = quorvin::test::pulse;

namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr size_t kSecond = 48000;

struct LoopbackTest : ::testing::Test {
    void SetUp() override {
        if (!pulse::soundServerAnswers()) GTEST_SKIP() << "no test sound server (PULSE_SERVER)";
        platform::installSystemAudioSource(platform::linux_backend::makeSystemAudioSource());
        platform::installAudioSink(platform::linux_backend::makeAudioSink());
    }
    void TearDown() override {
        platform::installSystemAudioSource(nullptr);
        platform::installAudioSink(nullptr);
    }
};

// Whether the newest second of `r` holds the tone at a level that shows it plays.
bool toneArrived(const pulse::Recorder& r, double hz) {
    if (r.frames() < 2 * kSecond) return false;
    return toneAmplitude(channelOf(r.newest(kSecond), 2, 0), hz, 48000) > 0.1;
}

}  // namespace

TEST_F(LoopbackTest, AToneCapturedSentDecodedAndPlayedKeepsItsPitchAndLevel) {
    pulse::NullSink out("quorvin_test_out_" + std::to_string(::getpid()));
    ASSERT_TRUE(out.ok());
    pulse::ToneProgram tone("ci_sink", kToneHz, kToneAmplitude);
    ASSERT_TRUE(tone.ok());

    // Viewer side: the player on the second sink, fed by the receive thread through the holder.
    AudioPlayerHolder holder;
    {
        auto player = std::make_unique<SystemAudioPlayer>(out.name());
        ASSERT_TRUE(player->start(48000, 2));
        holder.replace(std::move(player));
    }
    std::atomic<uint64_t> received{0};
    LoopbackReceiver viewer([&](const std::vector<uint8_t>& d) { received += holder.feedDatagram(d) ? 1 : 0; });
    pulse::Recorder heard;
    ASSERT_TRUE(heard.start(out.monitor(), false)) << heard.error();

    // Host side: the capture of the default sink, sending through a real sender.
    SenderTarget target(viewer.port());
    SystemAudioCapture capture;
    ASSERT_TRUE(capture.start());
    capture.addTarget("viewer", &target.sender);

    // The first read of a null sink's monitor can take 2 s; the rest is bounded generously.
    ASSERT_TRUE(eventually([&] { return toneArrived(heard, kToneHz); }, std::chrono::seconds(60)))
        << "datagrams received: " << received.load() << ", frames recorded: " << heard.frames();
    // Whole seconds, each all after the tone arrived. On a loaded machine the playback can run
    // fast for a moment while it drains the latency a stall built up; the tone must come back to
    // its pitch within the bound, and keep its level.
    std::vector<float> left, right;
    double leftHz = 0, rightHz = 0;
    const bool onPitch = eventually([&] {
        const size_t mark = heard.frames();
        if (!eventually([&] { return heard.frames() >= mark + kSecond; })) return false;
        left = channelOf(heard.newest(kSecond), 2, 0);
        right = channelOf(heard.newest(kSecond), 2, 1);
        leftHz = medianPeriodHz(left, 48000);
        rightHz = medianPeriodHz(right, 48000);
        return std::abs(leftHz - kToneHz) <= kToneHz * 0.01 && std::abs(rightHz - kToneHz) <= kToneHz * 0.01;
    });
    EXPECT_TRUE(onPitch) << "the last second's pitch: " << leftHz << " Hz left, " << rightHz << " Hz right";

    EXPECT_EQ(heard.format(), (platform::AudioFormat{48000, 2}));
    const double expected = kToneAmplitude / std::sqrt(2.0);
    EXPECT_NEAR(decibels(rms(left) / expected), 0.0, 3.0);
    EXPECT_NEAR(decibels(rms(right) / expected), 0.0, 3.0);
    EXPECT_GT(target.state.bytesSent.load(), 0u);

    capture.stop();
    holder.reset();
}

TEST_F(LoopbackTest, TheCaptureLeavesOutThisProcesssOwnPlayback) {
    constexpr double kOwnHz = 600.0;
    pulse::ToneProgram other("ci_sink", kToneHz, kToneAmplitude);
    ASSERT_TRUE(other.ok());

    // This process plays its own tone into the same (default) sink.
    platform::AudioOutputRequest own;
    own.format = platform::AudioFormat{48000, 2};
    own.device = "ci_sink";
    size_t position = 0;
    own.pull = [&position](float* out, uint32_t frames) {
        for (uint32_t i = 0; i < frames; ++i, ++position) {
            const float v = static_cast<float>(kToneAmplitude * std::sin(2.0 * kPi * kOwnHz * position / 48000.0));
            out[2 * i] = out[2 * i + 1] = v;
        }
    };
    std::string error;
    auto ownOutput = platform::audioSink()->open(std::move(own), &error);
    ASSERT_TRUE(ownOutput) << error;

    // The whole monitor carries both tones: the own one really plays there.
    pulse::Recorder whole;
    ASSERT_TRUE(whole.start("ci_sink.monitor", false)) << whole.error();
    ASSERT_TRUE(eventually([&] { return toneArrived(whole, kOwnHz) && toneArrived(whole, kToneHz); }));

    SystemAudioCapture capture;
    std::mutex mutex;
    std::vector<float> captured;
    capture.setPcmTap([&](const float* pcm, uint32_t frames) {
        std::lock_guard<std::mutex> lock(mutex);
        captured.insert(captured.end(), pcm, pcm + frames * 2);
    });
    ASSERT_TRUE(capture.start());
    auto capturedFrames = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return captured.size() / 2;
    };
    // Two seconds after the first captured sound, the newest one is judged.
    ASSERT_TRUE(eventually([&] { return capturedFrames() >= 2 * kSecond; }));
    std::vector<float> last;
    {
        std::lock_guard<std::mutex> lock(mutex);
        last.assign(captured.end() - static_cast<std::ptrdiff_t>(2 * kSecond), captured.end());
    }
    capture.stop();
    ownOutput->stop();

    const auto left = channelOf(last, 2, 0);
    // Left out, the other program's tone would sit as low as our own in every tenth of a second;
    // present, it is near full level in at least one. A loaded machine can starve the other
    // program for many of its periods, so its level over the whole two seconds says little (its
    // exact level is the business of the level test, not of this one).
    double otherLevel = 0.0;
    constexpr size_t kTenth = kSecond / 10;
    for (size_t at = 0; at + kTenth <= left.size(); at += kTenth) {
        const std::vector<float> window(left.begin() + static_cast<std::ptrdiff_t>(at),
                                        left.begin() + static_cast<std::ptrdiff_t>(at + kTenth));
        otherLevel = std::max(otherLevel, toneAmplitude(window, kToneHz, 48000));
    }
    const double ownLevel = toneAmplitude(left, kOwnHz, 48000);
    EXPECT_GT(decibels(otherLevel / kToneAmplitude), -10.0) << "the other program's sound must stay in";
    EXPECT_LT(decibels(ownLevel / kToneAmplitude), -30.0) << "our own playback must be left out";
}
