// The capture engine against a fake encoder installed behind the video-encoder seam: what each
// target's encoder is opened with, that keyframes go to it only when due or asked for, and how
// the target's rate setters become the encoder's rate changes. No x264 runs here.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_test_support.h"
#include "capture/rf_cap_policy.h"
#include "congestion/stream_config.h"
#include "media/video_encoder.h"

using quorvin::test::StreamReceiver;
using quorvin::test::SyntheticDesktop;
using quorvin::test::waitUntil;
namespace media = quorvin::media;

namespace {

// Runs the real capture engine on a synthetic desktop with a fake encoder in place of x264, so a
// test can see both sides of the encoder interface. The factory hands each encoder a shared log
// where it records its configurations, keyframe flags and rate changes, while the units it returns
// travel through the engine to a loopback receiver. The tests drive the engine through its capture
// calls, wait for the effect to show up in the log, the received frames or the keyframe callback,
// then compare values. Log and callback records share one mutex, since the test thread reads them
// while the capture is running.
constexpr int kW = 320, kH = 180;

// What every fake encoder made while installed did, shared with the test's thread.
struct EncoderLog {
    std::mutex mutex;
    std::vector<media::VideoEncoderConfig> opens;
    std::vector<media::VideoRateChange> changes;
    std::vector<bool> keyframeAsked;  // per encode, in order

    // Takes the mutex itself, and std::mutex is not recursive, so neither this nor changeCount()
    // may be called while the caller holds it.
    size_t encodes() {
        std::lock_guard<std::mutex> lock(mutex);
        return keyframeAsked.size();
    }
    size_t changeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    }
};

// Returns a tiny Annex-B unit per picture: an IDR slice when a keyframe was asked, else a P
// slice; applies rate changes to the settings it reports.
class FakeEncoder final : public media::VideoEncoder {
public:
    explicit FakeEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
    const char* name() const override { return "fake"; }
    media::VideoEncoderOpenResult open(const media::VideoEncoderConfig& c) override {
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->opens.push_back(c);
        }
        settings_ = {c.crf, c.crfMax, c.maxBitrateKbit, c.vbvBufferKbit, c.fps, 1, 51};
        open_ = true;
        return {true, ""};
    }
    // The flag is logged before the unit is built, so an encode is already counted when its frame
    // reaches the receiver. The returned pointer refers to unit_, which the next call overwrites.
    media::EncodedUnit encode(const media::Nv12Input& in) override {
        if (!open_) return {};
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->keyframeAsked.push_back(in.keyframe);
        }
        // The low five bits of the header byte give the H.264 slice type: 0x65 yields 5 (IDR) and
        // 0x41 yields 1 (non-IDR).
        unit_ = {0, 0, 0, 1, static_cast<uint8_t>(in.keyframe ? 0x65 : 0x41), 0x88, 0x84, in.y ? in.y[0] : uint8_t{0}};
        // The two lengths let a test tell the kinds apart by size alone. The filler has no zero
        // bytes, so it cannot form a second start code inside the unit.
        unit_.resize(in.keyframe ? 900 : 120, 0x5a);
        return {unit_.data(), unit_.size(), 21.0f};
    }
    // Logs the request as it came, then applies only the fields that are set, so settings() keeps
    // the earlier value of the rest.
    int reconfigure(const media::VideoRateChange& change) override {
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->changes.push_back(change);
        }
        if (change.maxBitrateKbit) settings_.maxBitrateKbit = *change.maxBitrateKbit;
        if (change.fps) settings_.fpsNum = *change.fps;
        if (change.crfMax) settings_.crfMax = *change.crfMax;
        if (change.vbvBufferKbit) settings_.vbvBufferKbit = *change.vbvBufferKbit;
        return 0;
    }
    media::VideoEncoderSettings settings() const override { return settings_; }
    void close() override { open_ = false; }

private:
    std::shared_ptr<EncoderLog> log_;
    media::VideoEncoderSettings settings_;
    std::vector<uint8_t> unit_;
    bool open_ = false;
};

// The desktop member is constructed before SetUp() runs, so the display and screen are installed
// by the time the capture starts, and it is destroyed only after TearDown() has stopped it.
class FakeEncoderCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda holds its own reference to the log, and each encoder gets one too, so the log
        // lives as long as any of them.
        media::installVideoEncoderFactory([log = log] { return std::make_unique<FakeEncoder>(log); });
        CaptureStartOpts opts;
        opts.fps = 60;
        // Captures the fixture by pointer and shares the encoders' mutex; the fake's methods
        // release that mutex before returning.
        opts.callbacks.onIdrFired = [this](const std::string&, uint32_t bytes, const std::string& reason) {
            std::lock_guard<std::mutex> lock(log->mutex);
            fired.emplace_back(bytes, reason);
        };
        id = CaptureStart(opts);
        ASSERT_GT(id, 0);
    }
    void TearDown() override {
        CaptureStop(id);
        media::installVideoEncoderFactory(nullptr);
    }
    // The bitrate is in bits per second, while the encoder's limits are in kilobits. A vbvKbit of
    // 0 leaves the buffer to be derived from rate and frame rate.
    void addStreamingTarget(uint32_t bitrate, int vbvKbit = 0) {
        ASSERT_GT(CaptureAddUdpTarget(id, "t", vbvKbit, bitrate, 60), 0);
        ASSERT_TRUE(aimTargetAt(id, "t", sink));
    }
    std::vector<std::pair<uint32_t, std::string>> firedCopy() {
        std::lock_guard<std::mutex> lock(log->mutex);
        return fired;
    }

    SyntheticDesktop desktop{kW, kH};
    StreamReceiver sink;
    std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
    std::vector<std::pair<uint32_t, std::string>> fired;  // log->mutex
    int id = -1;
};

}  // namespace

TEST_F(FakeEncoderCapture, TheEncoderOpensWithTheTargetsLimitsAndGetsKeyframesOnlyWhenDueOrAsked) {
    addStreamingTarget(8'000'000);
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        // Checked without waiting: the encoder must already be open when adding the target
        // returns.
        ASSERT_EQ(log->opens.size(), 1u);
        const media::VideoEncoderConfig& c = log->opens[0];
        EXPECT_EQ(c.width, kW);
        EXPECT_EQ(c.height, kH);
        EXPECT_EQ(c.fps, 60u);
        EXPECT_EQ(c.maxBitrateKbit, 8000);
        EXPECT_EQ(c.vbvBufferKbit, 134) << "no buffer given: one frame's worth, ceil(8000 / 60)";
        EXPECT_FLOAT_EQ(c.crf, static_cast<float>(quorvin::runtimeVisualCrf()));
        EXPECT_FLOAT_EQ(c.crfMax, static_cast<float>(quorvin::rf_cap::stableCrfMax()));
    }
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").effectiveVbvKbit, 134) << "what the encoder reports it runs with";

    ASSERT_TRUE(waitUntil([&] { return log->encodes() >= 4 && sink.frameCount() >= 4; }));
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        EXPECT_TRUE(log->keyframeAsked.front()) << "a new encoder starts with a keyframe";
        // The rate-factor policy may ask for a snapshot keyframe of its own, never for every one.
        size_t predicted = 0;
        // Starts at 1 because entry 0 is the opening keyframe, and counts the encodes where no
        // keyframe was asked.
        for (size_t i = 1; i < log->keyframeAsked.size(); ++i) predicted += !log->keyframeAsked[i];
        EXPECT_GT(predicted, 0u);
    }
    // The engine tells keyframes by the unit's own slices and sends them whole.
    const auto frames = sink.frames();
    EXPECT_TRUE(frames.front().isKeyframe);
    EXPECT_EQ(frames.front().data.size(), 900u);
    for (const auto& f : frames) EXPECT_EQ(f.data.size(), f.isKeyframe ? 900u : 120u);
    EXPECT_TRUE(firedCopy().empty()) << "the first keyframe carries no reason";

    // Taken before the request, so an encode that answers it has an index of at least this value.
    const size_t before = log->encodes();
    CaptureRequestTargetKeyframe(id, "t", "seam-test");
    ASSERT_TRUE(waitUntil([&] { return !firedCopy().empty(); }));
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        size_t asked = 0;
        for (size_t i = before; i < log->keyframeAsked.size(); ++i) asked += log->keyframeAsked[i];
        EXPECT_GE(asked, 1u);
    }
    const auto events = firedCopy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 900u);
    EXPECT_EQ(events[0].second, "seam-test");
    // The opening keyframe and the requested one make two; a policy keyframe may add more.
    EXPECT_GE(CaptureGetStats(id).keyframes, 2u);
}

TEST_F(FakeEncoderCapture, RateSettersBecomeTheEncodersRateChanges) {
    addStreamingTarget(8'000'000);
    ASSERT_TRUE(waitUntil([&] { return log->encodes() >= 2; }));
    struct Case {
        const char* what;
        std::function<void()> apply;
        std::optional<int> maxBitrateKbit;
        std::optional<uint32_t> fps;
        std::optional<int> vbvBufferKbit;
    };
    // In order: each case starts from what the ones before left.
    const Case cases[] = {
        {"a new rate re-derives the buffer as one frame", [&] { CaptureSetTargetBitrate(id, "t", 3'000'000); }, 3000,
         std::nullopt, 50},
        {"a new frame rate re-derives it from the current rate", [&] { CaptureSetTargetFps(id, "t", 30); }, std::nullopt,
         30u, 100},
        {"a configured buffer is taken as it is", [&] { CaptureSetTargetVbv(id, "t", 300); }, std::nullopt,
         std::nullopt, 300},
        {"with a configured buffer a new rate leaves it", [&] { CaptureSetTargetBitrate(id, "t", 6'000'000); }, 6000,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marks the end of the log before the setter runs, so a change left by an earlier case
        // cannot satisfy this one.
        const size_t from = log->changeCount();
        c.apply();
        // The rate-factor cap may change on its own between: find the change with these fields.
        const auto matches = [&](const media::VideoRateChange& ch) {
            // An empty optional equals only another empty one, so a field the case leaves out must
            // be absent from the change too. crfMax is not compared.
            return ch.maxBitrateKbit == c.maxBitrateKbit && ch.fps == c.fps && ch.vbvBufferKbit == c.vbvBufferKbit;
        };
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(log->mutex);
            for (size_t i = from; i < log->changes.size(); ++i)
                if (matches(log->changes[i])) return true;
            return false;
        }));
    }
    // The configured buffer outlasts the later rate change.
    EXPECT_EQ(CaptureGetTargetInfo(id, "t").effectiveVbvKbit, 300);
}
