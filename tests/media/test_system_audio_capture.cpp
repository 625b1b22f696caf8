// The system-sound capture on the scripted source: what it asks the source for, its bounded
// start on the manual clock (and what a completion after the give-up may still do), the 20 ms
// framing and stereo conversion, pitch kept for a source at another rate, and start and stop
// around two listening targets.
#include <gtest/gtest.h>

#include <future>

#include "audio_test_support.h"
#include "media/audio_capture.h"
#include "media/pcm_resampler.h"
#include "base/clock.h"
#include "platform/system_audio_source.h"
#include "transport/media_datagram.h"

using namespace quorvin;
using namespace quorvin::test::audio;
using platform::AudioFormat;
using platform::headless::ScriptedAudioSource;

namespace {

// The fixture keeps its own pointer to the installed source, so a test can script it, feed it
// sound and ask how many recordings still run while the capture uses it.
struct CaptureTest : ::testing::Test {
    std::shared_ptr<ScriptedAudioSource> source = std::make_shared<ScriptedAudioSource>();
    void SetUp() override { platform::installSystemAudioSource(source); }
    // The source is installed for the whole process, so it is taken out again before the next
    // test.
    void TearDown() override { platform::installSystemAudioSource(nullptr); }

    // The 48 kHz stereo the capture hands its encoder, one 20 ms frame per call.
    struct Tapped {
        std::mutex mutex;
        std::vector<float> pcm;
        // Counts tap calls, that is 20 ms frames, unlike the tap's frames argument, which counts
        // sample pairs. The tests read it straight after deliver() without waiting, so the tap has
        // to run within that call.
        int frames = 0;
    };
    void tap(SystemAudioCapture& capture, Tapped& into) {
        capture.setPcmTap([&into](const float* pcm, uint32_t frames) {
            std::lock_guard<std::mutex> lock(into.mutex);
            // The samples are interleaved stereo, hence two floats for each frame.
            into.pcm.insert(into.pcm.end(), pcm, pcm + frames * 2);
            ++into.frames;
        });
    }
    // Feeds a long signal in blocks, as a sound server would. Positions count frames and are
    // multiplied by the channel count to index floats; the last block may be shorter.
    void deliver(const std::vector<float>& pcm, const AudioFormat& format, size_t chunkFrames) {
        const size_t frames = pcm.size() / static_cast<size_t>(format.channels);
        for (size_t at = 0; at < frames; at += chunkFrames) {
            const size_t n = std::min(chunkFrames, frames - at);
            source->deliver(pcm.data() + at * static_cast<size_t>(format.channels), static_cast<uint32_t>(n), format);
        }
    }
};

}  // namespace

TEST_F(CaptureTest, AsksTheSourceFor48kHzStereoOfTheSystemSoundWithoutOurOwn) {
    SystemAudioCapture capture;
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(capture.isRunning());
    EXPECT_TRUE(capture.start()) << "a start while running is a no-op";
    const auto requests = source->requests();
    ASSERT_EQ(requests.size(), 1u) << "the second start must not ask again";
    EXPECT_EQ(requests[0].format, (AudioFormat{48000, 2}));
    EXPECT_TRUE(requests[0].device.empty());
    EXPECT_TRUE(requests[0].excludeOwnSound);
    capture.stop();
    EXPECT_FALSE(capture.isRunning());
    // Checked right after stop() without waiting: the recording must have ended by the time stop()
    // returns.
    EXPECT_EQ(source->recordingsRunning(), 0);
}

TEST_F(CaptureTest, AFailedStartLeavesNothingRunning) {
    ScriptedAudioSource::Script script;
    // The script lets the source refuse the request, so start() has to return false without
    // waiting for the timeout.
    script.failWith = "no sound server";
    source->setScript(script);
    SystemAudioCapture capture;
    EXPECT_FALSE(capture.start());
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(source->recordingsRunning(), 0);
}

// ---- The bounded start --------------------------------------------------------------------

struct BoundedStartTest : CaptureTest {
    platform::ScopedManualClock clock;
    void SetUp() override {
        CaptureTest::SetUp();
        ScriptedAudioSource::Script script;
        // Each start stays pending until the test calls completeStart(), so a test decides whether
        // the answer or the timeout comes first.
        script.manualStart = true;
        source->setScript(script);
    }
    // start() on a thread of its own, once the source has the request (and the timer runs).
    std::future<bool> startAsync(SystemAudioCapture& capture) {
        // start() blocks until the source answers or the time is up, so it needs a thread of its
        // own while the test moves the clock and plays the source.
        auto started = std::async(std::launch::async, [&capture] { return capture.start(); });
        // Without this wait the clock could be advanced before start() had set its deadline, and
        // the timeout would never come.
        EXPECT_TRUE(eventually([&] { return source->pendingStarts() == 1; }));
        return started;
    }
};

TEST_F(BoundedStartTest, ACompletionWithinTheBoundStarts) {
    SystemAudioCapture capture;
    auto started = startAsync(capture);
    // One millisecond before the limit an answer still counts; the next test advances the full
    // limit and expects a failure.
    clock->advanceMs(SystemAudioCapture::kStartTimeoutMs - 1);
    ASSERT_TRUE(source->completeStart());
    EXPECT_TRUE(started.get());
    EXPECT_EQ(source->recordingsRunning(), 1);
    capture.stop();
    EXPECT_EQ(source->recordingsRunning(), 0);
}

TEST_F(BoundedStartTest, ACompletionAfterTheGiveUpOnlyStopsWhatItStarted) {
    SystemAudioCapture capture;
    Tapped tapped;
    tap(capture, tapped);
    auto started = startAsync(capture);
    clock->advanceMs(SystemAudioCapture::kStartTimeoutMs);
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(capture.isRunning());

    // The request is still open at the source after the give-up, so it can be answered. Whoever
    // handles that answer has to stop the recording, as start() has long returned.
    ASSERT_TRUE(source->completeStart());  // the sound server answers after all
    EXPECT_EQ(source->recordingsRunning(), 0) << "the late recording must be stopped at once";
    // 4800 frames would make five 20 ms frames, so anything leaking through to the capture would
    // show in the tap and in the sequence number.
    const auto pcm = sine(440, 0.5, 48000, 2, 4800);
    EXPECT_EQ(source->deliver(pcm.data(), 4800, {48000, 2}), 0);
    EXPECT_FALSE(capture.isRunning());
    EXPECT_EQ(capture.nextSequence(), 0);
    EXPECT_EQ(tapped.frames, 0);

    // The capture is still usable: the next start runs afresh.
    auto again = startAsync(capture);
    ASSERT_TRUE(source->completeStart());
    EXPECT_TRUE(again.get());
    capture.stop();
}

TEST_F(BoundedStartTest, ACompletionAfterTheCaptureIsGoneTouchesNothingOfIt) {
    {
        // The capture is destroyed while its request is still open. The answer may use only state
        // that lives apart from the capture, and it still has to stop the recording.
        SystemAudioCapture capture;
        auto started = startAsync(capture);
        clock->advanceMs(SystemAudioCapture::kStartTimeoutMs);
        EXPECT_FALSE(started.get());
    }
    // Under ASan a completion that reached the destroyed capture would be a use after free.
    ASSERT_TRUE(source->completeStart());
    EXPECT_EQ(source->recordingsRunning(), 0);
    const auto pcm = sine(440, 0.5, 48000, 2, 1920);
    EXPECT_EQ(source->deliver(pcm.data(), 1920, {48000, 2}), 0);
}

// ---- Framing ------------------------------------------------------------------------------

TEST_F(CaptureTest, CutsIntoTwentyMillisecondFramesAndKeepsTheRest) {
    SystemAudioCapture capture;
    Tapped tapped;
    tap(capture, tapped);
    ASSERT_TRUE(capture.start());
    const auto pcm = sine(440, 0.5, 48000, 2, 2000);
    // 1000 frames are one 20 ms frame of 960 with 40 left over, which must wait for the next
    // delivery.
    source->deliver(pcm.data(), 1000, {48000, 2});
    EXPECT_EQ(tapped.frames, 1);
    EXPECT_EQ(capture.nextSequence(), 1) << "one packet, and the number advances with no listener";
    // The pointer moves by floats, so 1000 stereo frames are 2000 and the 919 after them are 1838.
    source->deliver(pcm.data() + 2000, 919, {48000, 2});  // 40 kept + 919 = one short of a frame
    EXPECT_EQ(tapped.frames, 1);
    // 959 + 1 = 960: a single sample pair completes the second frame.
    source->deliver(pcm.data() + 2000 + 1838, 1, {48000, 2});
    EXPECT_EQ(tapped.frames, 2);
    EXPECT_EQ(capture.nextSequence(), 2);
    // The encoder saw the samples in order: the tap is the input, unchanged at 48 kHz.
    ASSERT_EQ(tapped.pcm.size(), 2u * 1920u);
    // An exact comparison is possible because sound already at 48 kHz has to pass without being
    // resampled.
    EXPECT_TRUE(std::equal(tapped.pcm.begin(), tapped.pcm.end(), pcm.begin()));
}

TEST_F(CaptureTest, StereoComesFromTheFirstTwoChannelsAndMonoIsDoubled) {
    struct Case {
        const char* name;
        int channels;
    };
    for (const Case c : {Case{"mono", 1}, Case{"stereo", 2}, Case{"four channels", 4}}) {
        SCOPED_TRACE(c.name);
        SystemAudioCapture capture;
        Tapped tapped;
        tap(capture, tapped);
        ASSERT_TRUE(capture.start());
        // 960 frames, whatever the channel count, make exactly one frame for the tap. Each channel
        // is a ramp from 0.1, 0.2 and so on, rising by less than 0.1, so the channels never share
        // a value at the same position and a swap or a mix would be noticed.
        std::vector<float> pcm(960 * static_cast<size_t>(c.channels));
        for (size_t i = 0; i < 960; ++i)
            for (int ch = 0; ch < c.channels; ++ch)
                pcm[i * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)] =
                    static_cast<float>(ch + 1) * 0.1f + static_cast<float>(i) * 1e-4f;
        source->deliver(pcm.data(), 960, {48000, c.channels});
        ASSERT_EQ(tapped.frames, 1);
        for (size_t i = 0; i < 960; ++i) {
            const float first = 0.1f + static_cast<float>(i) * 1e-4f;
            // Mono has no second channel, so the right side must repeat the left. With four
            // channels the third and fourth are dropped, not mixed in.
            const float second = c.channels >= 2 ? 0.2f + static_cast<float>(i) * 1e-4f : first;
            ASSERT_FLOAT_EQ(tapped.pcm[i * 2], first) << i;
            ASSERT_FLOAT_EQ(tapped.pcm[i * 2 + 1], second) << i;
        }
    }
}

TEST_F(CaptureTest, ASourceAtAnotherRateKeepsItsPitchAndSpeed) {
    for (const int rate : {44100, 32000, 96000}) {
        SCOPED_TRACE(rate);
        SystemAudioCapture capture;
        Tapped tapped;
        tap(capture, tapped);
        ASSERT_TRUE(capture.start());
        const auto pcm = sine(1000, 0.5, rate, 2, static_cast<size_t>(rate));  // one second
        // Blocks of 10 ms in the source's own rate, 441 frames at 44100, so the resampler has to
        // carry its state across many calls.
        deliver(pcm, {rate, 2}, static_cast<size_t>(rate / 100));
        // One second is fifty 20 ms frames at 48 kHz, not rate / 960 of them.
        EXPECT_NEAR(tapped.frames, 50, 1);
        // Measured as 48 kHz sound. Without conversion the 44100 Hz source would come out at about
        // 1088 Hz and the 96000 Hz one at 500 Hz.
        const double hz = zeroCrossingHz(channelOf(tapped.pcm, 2, 0), 48000);
        EXPECT_NEAR(hz, 1000.0, 5.0);
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354. This looks at the right
        // channel, the pitch check at the left.
        EXPECT_NEAR(rms(channelOf(tapped.pcm, 2, 1)), 0.5 / std::sqrt(2.0), 0.01);
    }
}

TEST(StereoResampler, ChunkingDoesNotChangeTheOutput) {
    const auto pcm = sine(700, 0.5, 44100, 2, 4410);
    // Two objects, because a resampler remembers where the last block ended.
    media::StereoResampler whole, pieces;
    whole.setRates(44100, 48000);
    pieces.setRates(44100, 48000);
    std::vector<float> a, b;
    whole.process(pcm.data(), 4410, a);
    // The cuts add up to 4410 and include blocks of one and two frames, where an output sample
    // needs input from more than one call.
    const size_t cuts[] = {1, 2, 439, 1000, 7, 2961};
    size_t at = 0;
    for (size_t n : cuts) {
        // process() appends to the output, so b grows to the full signal over the six calls.
        pieces.process(pcm.data() + at * 2, n, b);
        at += n;
    }
    ASSERT_EQ(at, 4410u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
    // 4410 frames at 44100 Hz are 100 ms, or 4800 frames at 48 kHz; a frame or two may be missing
    // at the ends.
    EXPECT_NEAR(static_cast<double>(a.size() / 2), 4800.0, 2.0);
}

// ---- Two listeners ------------------------------------------------------------------------

TEST_F(CaptureTest, TheCaptureServesTheSecondListenerAfterTheFirstLeavesAndStopsAfterTheLast) {
    LoopbackReceiver rxA, rxB;
    // The capture is given the address of each sender, so the targets are declared first and
    // outlive it.
    SenderTarget a(rxA.port()), b(rxB.port());
    SystemAudioCapture capture;
    ASSERT_TRUE(capture.start());
    capture.addTarget("a", &a.sender);
    capture.addTarget("b", &b.sender);
    const auto pcm = sine(1000, 0.5, 48000, 2, 960 * 40);
    // Counts in 20 ms frames of 960 sample pairs, 1920 floats each, so one call carries on where
    // the last stopped.
    auto deliverFrames = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i) source->deliver(pcm.data() + i * 1920, 960, {48000, 2});
    };

    deliverFrames(0, 2);
    // The packets cross the loopback socket, so their arrival has to be waited for, unlike the
    // tap.
    ASSERT_TRUE(eventually([&] { return rxA.count() == 2 && rxB.count() == 2; }));
    // Both listeners get the same bytes, header included: each frame is encoded once and sent to
    // both.
    EXPECT_EQ(rxA.datagrams(), rxB.datagrams());

    // The owner's rule: a leaving listener's target goes; the capture stays while one is left.
    capture.removeTarget("a");
    ASSERT_TRUE(capture.hasTargets());
    deliverFrames(2, 3);
    ASSERT_TRUE(eventually([&] { return rxB.count() == 5; }));
    EXPECT_TRUE(capture.isRunning());
    // Checked after the second receiver has all five, so packets still sent to the first would
    // have had time to arrive.
    EXPECT_EQ(rxA.count(), 2u);
    const auto got = rxB.datagrams();
    for (size_t i = 0; i < got.size(); ++i) {
        const auto parsed = parseAudioDatagram(got[i]);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->seq, i) << "sequence numbers run on across the change";
    }

    capture.removeTarget("b");
    ASSERT_FALSE(capture.hasTargets());
    // Removing the last target does not end the recording by itself; the owner checks hasTargets()
    // and calls stop().
    capture.stop();
    EXPECT_EQ(source->recordingsRunning(), 0);
    const auto before = capture.nextSequence();
    deliverFrames(5, 2);
    // After stop() a delivery must not advance the number, whereas a running capture advances it
    // even with no listener.
    EXPECT_EQ(capture.nextSequence(), before);
}

TEST_F(CaptureTest, TheEncoderRunsAtTheConfiguredBitrate) {
    // White noise uses all the bits it is given: the packets' mean size shows the rate.
    LoopbackReceiver rx;
    SenderTarget t(rx.port());
    SystemAudioCapture capture;
    ASSERT_TRUE(capture.start());
    capture.addTarget("t", &t.sender);
    std::vector<float> noise(1920);
    // A fixed start value makes the same noise on each run, so the measured rate does not vary by
    // chance.
    uint32_t x = 12345;
    constexpr int kFrames = 50;
    for (int f = 0; f < kFrames; ++f) {
        for (auto& v : noise) {
            x = x * 1664525u + 1013904223u;
            // The upper 24 bits divided by 2^24 lie in [0, 1), which becomes -0.4 to 0.4, well
            // clear of clipping.
            v = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.8f;
        }
        source->deliver(noise.data(), 960, {48000, 2});
        // One packet per frame, waited for before the next delivery, so a burst cannot overflow
        // the socket and spoil the mean.
        ASSERT_TRUE(eventually([&] { return rx.count() == static_cast<size_t>(f + 1); }));
    }
    size_t bytes = 0;
    // The datagram's header is not the encoder's output and would raise the measured rate.
    for (const auto& d : rx.datagrams()) bytes += d.size() - kMediaHeaderBytes;
    // 50 frames of 20 ms are one second, so this is simply the payload bytes times 8.
    const double bps = static_cast<double>(bytes) * 8.0 / (kFrames * 0.020);
    EXPECT_NEAR(bps, SystemAudioCapture::kBitrateBps, SystemAudioCapture::kBitrateBps * 0.25);
}
