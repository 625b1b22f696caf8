// The audio roles of the platform: the scripted headless source and sink that the sound tests
// drive, and the libpulse backends against the test sound server (skipped without one): what a
// recording delivers, what fails and how, and a recording stopped by its own start handler.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/audio_sink.h"
#include "platform/linux/pulse_audio.h"
#include "platform/system_audio_source.h"
#include "tests/platform/pulse_test_server.h"

using namespace quorvin::platform;
namespace pulse = quorvin::test::pulse;

namespace {

// Collects what a recording reports through its callbacks, which may run on an audio thread, so
// the fields share one mutex. Both handlers capture `this`, so the object must outlive every
// callback that can still arrive.
struct StartResult {
    std::mutex mutex;
    std::condition_variable cv;
    bool told = false;
    std::unique_ptr<AudioRecording> recording;
    std::string error;
    int chunks = 0;
    AudioFormat chunkFormat;

    // Sets the recording, the error and `told` under one lock, so a waiter that sees `told` also
    // sees the outcome. A null recording with an error text means the start failed.
    AudioStartHandler handler() {
        return [this](std::unique_ptr<AudioRecording> r, const std::string& e) {
            std::lock_guard<std::mutex> lock(mutex);
            recording = std::move(r);
            error = e;
            told = true;
            cv.notify_all();
        };
    }
    // Ignores the samples: the tests only need to know that chunks came and which format the
    // latest one had.
    AudioChunkHandler chunkHandler() {
        return [this](const float*, uint32_t, const AudioFormat& f) {
            std::lock_guard<std::mutex> lock(mutex);
            ++chunks;
            chunkFormat = f;
            cv.notify_all();
        };
    }
    // Runs `pred` with the mutex held, so it may read the fields directly but must not lock the
    // mutex itself. Returns false if the condition still does not hold when the bound runs out.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, bound, [&] { return pred(); });
    }
    // Takes the recording out under the lock but stops it after releasing it: a chunk handler in
    // progress needs the same mutex, and a stop that waited for it would hang. A second call finds
    // null and does nothing.
    void stop() {
        std::unique_ptr<AudioRecording> r;
        {
            std::lock_guard<std::mutex> lock(mutex);
            r = std::move(recording);
        }
        if (r) r->stop();
    }
};

AudioRecordingRequest requestFor(StartResult& result, const std::string& device, AudioFormat format = {}) {
    AudioRecordingRequest request;
    request.format = format;
    request.device = device;
    request.excludeOwnSound = false;
    request.onChunk = result.chunkHandler();
    return request;
}

}  // namespace

// ---- Headless -----------------------------------------------------------------------------

TEST(HeadlessAudioSource, ChunksReachOnlyRecordingsThatRun) {
    headless::ScriptedAudioSource source;
    headless::ScriptedAudioSource::Script script;
    // Holds the start back until completeStart(), so the test can deliver a chunk while the
    // recording is still pending.
    script.manualStart = true;
    source.setScript(script);
    StartResult a;
    source.startRecording(requestFor(a, ""), a.handler());
    const float pcm[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(source.deliver(pcm, 2, {}), 0) << "not started yet";
    ASSERT_TRUE(source.completeStart());
    ASSERT_TRUE(a.recording);
    // deliver() returns how many recordings took the chunk: 0 while pending, 1 here, 0 once
    // stopped. The four floats are two stereo frames, and the format the handler sees is the one
    // passed here.
    EXPECT_EQ(source.deliver(pcm, 2, {44100, 2}), 1);
    EXPECT_EQ(a.chunkFormat, (AudioFormat{44100, 2}));
    a.recording->stop();
    EXPECT_EQ(source.deliver(pcm, 2, {}), 0);
    EXPECT_EQ(source.recordingsRunning(), 0);
    EXPECT_FALSE(source.completeStart()) << "nothing waits any more";

    StartResult failed;
    source.startRecording(requestFor(failed, ""), failed.handler());
    // With an error text the pending start is completed as a failure: the handler gets no
    // recording, only the text.
    ASSERT_TRUE(source.completeStart("refused"));
    EXPECT_FALSE(failed.recording);
    EXPECT_EQ(failed.error, "refused");
    EXPECT_EQ(source.devices().size(), 1u);
    EXPECT_EQ(source.devices()[0].id, "system");
}

TEST(HeadlessAudioSink, PullsReachTheNewestOpenOutputOnly) {
    headless::ScriptedAudioSink sink;
    int pulledFrom = 0;
    // Each output fills its buffer with its own tag, so the samples returned by pull() show which
    // output was asked.
    auto openTagged = [&](int tag) {
        AudioOutputRequest r;
        r.format = {48000, 1};
        r.pull = [&pulledFrom, tag](float* out, uint32_t frames) {
            pulledFrom = tag;
            std::fill(out, out + frames, static_cast<float>(tag));
        };
        std::string error;
        return sink.open(std::move(r), &error);
    };
    auto first = openTagged(1);
    auto second = openTagged(2);
    EXPECT_EQ(sink.pull(4), std::vector<float>(4, 2.0f));
    // Stopping the newest output hands pulls back to the older one, although `second` still holds
    // its object.
    second->stop();
    EXPECT_EQ(sink.pull(4), std::vector<float>(4, 1.0f));
    // Destroying an output without stop() closes it too. With none left, pull() returns an empty
    // vector rather than four zeros.
    first.reset();
    EXPECT_TRUE(sink.pull(4).empty());
    EXPECT_EQ(sink.outputsOpen(), 0);
}

// ---- libpulse -----------------------------------------------------------------------------

struct PulseBackendTest : ::testing::Test {
    std::shared_ptr<SystemAudioSource> source;
    std::shared_ptr<AudioSink> sink;
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests never use the null source
        // and sink.
        if (!pulse::soundServerAnswers()) GTEST_SKIP() << "no test sound server (PULSE_SERVER)";
        source = linux_backend::makeSystemAudioSource();
        sink = linux_backend::makeAudioSink();
    }
};

TEST_F(PulseBackendTest, OffersTheSystemDeviceWhileTheServerAnswers) {
    const auto devices = source->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "system");
    EXPECT_EQ(devices[0].name, "System Audio");
    EXPECT_TRUE(devices[0].isDefault);
}

TEST_F(PulseBackendTest, TheServerDeliversTheFormatAskedFor) {
    struct Case {
        const char* name;
        std::string device;
        AudioFormat format;
    };
    const Case cases[] = {
        {"default monitor, 48 kHz stereo", "", {48000, 2}},
        {"named monitor, converted to 44.1 kHz mono", "ci_sink.monitor", {44100, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartResult r;
        source->startRecording(requestFor(r, c.device, c.format), r.handler());
        ASSERT_TRUE(r.waitFor([&] { return r.told; }));
        ASSERT_TRUE(r.recording) << r.error;
        EXPECT_EQ(r.recording->format(), c.format);
        // The first read of a null sink's monitor can take about 2 s.
        ASSERT_TRUE(r.waitFor([&] { return r.chunks >= 3; }, std::chrono::seconds(60)));
        EXPECT_EQ(r.chunkFormat, c.format);
        r.stop();
        // The lambda confines the lock to reading the count. Holding it any longer would deadlock,
        // since r.stop() locks the same mutex.
        const int after = [&] {
            std::lock_guard<std::mutex> lock(r.mutex);
            return r.chunks;
        }();
        // Stopped means no further chunk; a second stop is harmless.
        r.stop();
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_EQ(r.chunks, after);
    }
}

TEST_F(PulseBackendTest, AnAbsentDeviceFailsWithAReason) {
    StartResult r;
    source->startRecording(requestFor(r, "no_such_source_here"), r.handler());
    ASSERT_TRUE(r.waitFor([&] { return r.told; }));
    EXPECT_FALSE(r.recording);
    EXPECT_FALSE(r.error.empty());

    // An output reports failure differently from a recording: open() itself returns null and fills
    // in the error, with no handler to wait for.
    AudioOutputRequest out;
    out.device = "no_such_sink_here";
    out.pull = [](float* o, uint32_t frames) { std::fill(o, o + frames * 2, 0.0f); };
    std::string error;
    EXPECT_FALSE(sink->open(std::move(out), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(PulseBackendTest, AStartHandlerMayStopTheRecordingItIsHanded) {
    // What a capture that gave up does with a late recording: stop it at once, on the audio thread.
    StartResult r;
    std::mutex m;
    std::condition_variable cv;
    bool stoppedInHandler = false;
    // This handler replaces r.handler(), so `r` only counts chunks. If the start failed, the flag
    // would stay false and the wait below would run out after 30 seconds.
    source->startRecording(requestFor(r, ""), [&](std::unique_ptr<AudioRecording> recording, const std::string&) {
        if (recording) recording->stop();
        std::lock_guard<std::mutex> lock(m);
        stoppedInHandler = recording != nullptr;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stoppedInHandler; }));
    // Another recording still starts and runs: the audio thread survived the stop.
    StartResult next;
    source->startRecording(requestFor(next, ""), next.handler());
    ASSERT_TRUE(next.waitFor([&] { return next.told; }));
    ASSERT_TRUE(next.recording) << next.error;
    ASSERT_TRUE(next.waitFor([&] { return next.chunks >= 1; }, std::chrono::seconds(60)));
    next.stop();
    // Checked only after the second recording has delivered, which gives a stray chunk from the
    // first one time to show up.
    std::lock_guard<std::mutex> chunksLock(r.mutex);
    EXPECT_EQ(r.chunks, 0) << "a recording stopped in its start handler delivers nothing";
}

TEST_F(PulseBackendTest, AnOutputPullsWhileItPlaysAndNotAfterItStops) {
    // The process id keeps the sink name distinct when several test runs share one server.
    pulse::NullSink out("quorvin_test_pull_" + std::to_string(::getpid()));
    ASSERT_TRUE(out.ok());
    std::mutex m;
    std::condition_variable cv;
    uint64_t pulled = 0;
    AudioOutputRequest request;
    request.format = {48000, 2};
    request.device = out.name();
    request.pull = [&](float* o, uint32_t frames) {
        std::fill(o, o + frames * 2, 0.0f);
        std::lock_guard<std::mutex> lock(m);
        pulled += frames;
        cv.notify_all();
    };
    std::string error;
    auto output = sink->open(std::move(request), &error);
    ASSERT_TRUE(output) << error;
    {
        std::unique_lock<std::mutex> lock(m);
        // 48000 frames at 48 kHz are one second of sound, so the output must keep pulling, not
        // just fill a buffer once.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return pulled >= 48000; }));
    }
    // Called with `m` released, because the pull callback locks it and a stop that waited for that
    // callback would hang.
    output->stop();
    uint64_t atStop;
    {
        std::lock_guard<std::mutex> lock(m);
        atStop = pulled;
    }
    // The count is compared after the output is destroyed, so a pull made during destruction would
    // fail the test as well.
    output.reset();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(pulled, atStop);
}
