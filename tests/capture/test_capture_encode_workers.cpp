// Each viewer target encodes and sends on its own worker thread: a target whose encoder stalls
// costs no other target a frame and drops only its own, a target removed (or a capture stopped)
// while its worker is inside the encoder returns only once that worker is gone, and the capture
// time the screen source stamped on a frame reaches the target's sender unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_test_support.h"
#include "media/video_encoder.h"
#include "transport/frame_sender.h"

using quorvin::test::StreamReceiver;
using quorvin::test::waitUntil;
namespace media = quorvin::media;
namespace platform = quorvin::platform;

namespace {

constexpr int kW = 320, kH = 180;

// A screen whose frames the test delivers itself, on its own thread, each stamped with the
// capture time the test picks. The picture is the synthetic pattern with its top quarter
// flipping per frame, so every frame is new content.
class StampedScreen final : public platform::ScreenSource {
public:
    const char* sourceName() const override { return "stamped"; }

    std::unique_ptr<platform::ScreenStream> start(const platform::ScreenStreamRequest& request, std::string*) override {
        auto core = std::make_shared<Core>();
        core->onFrame = request.onFrame;
        core->width = request.width;
        core->height = request.height;
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(core);
        return std::make_unique<Stream>(core);
    }

    // Every running stream gets one frame stamped `captureNs`; how many did.
    int deliver(int64_t captureNs) {
        std::vector<std::shared_ptr<Core>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& w : streams_)
                if (auto c = w.lock()) live.push_back(std::move(c));
        }
        int n = 0;
        for (const auto& core : live) {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (core->stopped) continue;
            auto frame = std::make_shared<platform::Nv12Frame>(core->width, core->height);
            draw(*frame, core->frameNumber++);
            frame->captureNs = captureNs;
            core->onFrame(frame, false);
            ++n;
        }
        return n;
    }

private:
    struct Core {
        std::mutex mutex;  // one delivery at a time; a stream's destructor waits on it
        bool stopped = false;
        platform::ScreenFrameHandler onFrame;
        int width = 0, height = 0;
        uint64_t frameNumber = 0;
    };
    class Stream final : public platform::ScreenStream {
    public:
        explicit Stream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        ~Stream() override {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->stopped = true;
        }
        void setFrameRate(uint32_t) override {}
        bool startFallback(const char*) override { return false; }
        std::string describe() const override { return "stamped"; }

    private:
        std::shared_ptr<Core> core_;
    };

    static void draw(platform::Nv12Frame& f, uint64_t n) {
        using platform::headless::SyntheticScreen;
        for (int y = 0; y < f.height(); ++y)
            for (int x = 0; x < f.width(); ++x)
                f.y()[static_cast<size_t>(y) * f.strideY() + x] = SyntheticScreen::lumaAt(x, y, n, f.width(), f.height(), 0.25);
        for (int cy = 0; cy < f.height() / 2; ++cy)
            for (int cx = 0; cx < f.width() / 2; ++cx) {
                uint8_t* uv = f.uv() + static_cast<size_t>(cy) * f.strideUV() + 2 * cx;
                SyntheticScreen::chromaAt(cx, cy, &uv[0], &uv[1]);
            }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Core>> streams_;
};

// Holds the encoders it is attached to inside encode() while closed; counts who is inside and
// which of its encoders were destroyed.
struct EncoderGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    int inside = 0;
    int destroyed = 0;

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = false;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [this] { return !closed; });
        --inside;
    }
    int insideNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return inside;
    }
    int destroyedNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return destroyed;
    }
};

// A tiny Annex-B unit per picture (an IDR slice when a keyframe was asked, else a P slice); an
// encoder attached to a gate passes it first; one given a spend takes at least that long a picture.
class ScriptedEncoder final : public media::VideoEncoder {
public:
    explicit ScriptedEncoder(std::shared_ptr<EncoderGate> gate, std::chrono::milliseconds spend = {})
        : gate_(std::move(gate)), spend_(spend) {}
    ~ScriptedEncoder() override {
        if (!gate_) return;
        std::lock_guard<std::mutex> lock(gate_->mutex);
        ++gate_->destroyed;
    }
    const char* name() const override { return "scripted"; }
    media::VideoEncoderOpenResult open(const media::VideoEncoderConfig& c) override {
        settings_ = {c.crf, c.crfMax, c.maxBitrateKbit, c.vbvBufferKbit, c.fps, 1, 51};
        open_ = true;
        return {true, ""};
    }
    media::EncodedUnit encode(const media::Nv12Input& in) override {
        if (!open_) return {};
        if (gate_) gate_->pass();
        if (spend_.count()) std::this_thread::sleep_for(spend_);
        unit_ = {0, 0, 0, 1, static_cast<uint8_t>(in.keyframe ? 0x65 : 0x41), 0x88, 0x84};
        unit_.resize(in.keyframe ? 600 : 90, 0x5a);
        return {unit_.data(), unit_.size(), 21.0f};
    }
    int reconfigure(const media::VideoRateChange&) override { return 0; }
    media::VideoEncoderSettings settings() const override { return settings_; }
    void close() override { open_ = false; }

private:
    std::shared_ptr<EncoderGate> gate_;
    std::chrono::milliseconds spend_;
    media::VideoEncoderSettings settings_;
    std::vector<uint8_t> unit_;
    bool open_ = false;
};

// The capture times each target's sender reported, per target.
class SentTimes {
public:
    void watch(int captureId, const std::string& target) {
        auto link = CaptureGetUdpTarget(captureId, target);
        ASSERT_NE(link, nullptr);
        link->sender.setSentFrameObserver([this, target](const quorvin::SentFrameNote& note) {
            std::lock_guard<std::mutex> lock(mutex_);
            times_[target].push_back(note.captureNs);
        });
    }
    bool has(const std::string& target, int64_t captureNs) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto& v = times_[target];
        return std::find(v.begin(), v.end(), captureNs) != v.end();
    }
    std::vector<int64_t> of(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_[target];
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<int64_t>> times_;
};

// Capture times far from any steady-clock reading, so none can be mistaken for one taken later.
int64_t stamp(int n) { return 7'000'000'000'000LL + 1'000'003LL * n; }

// One display, the stamped screen and (unless `realEncoder`) the scripted encoders: the n-th
// encoder made is attached to gates[n] when there is one.
class StampedCapture : public ::testing::Test {
protected:
    void install(std::vector<std::shared_ptr<EncoderGate>> gates, bool realEncoder = false,
                 std::chrono::milliseconds spend = {}) {
        displays->set({platform::headless::makeDisplay(1, kW, kH)});
        platform::installDisplayInventory(displays);
        platform::installScreenSource(screen);
        if (!realEncoder) {
            media::installVideoEncoderFactory([gates, spend, made = std::make_shared<std::atomic<size_t>>(0)] {
                const size_t n = made->fetch_add(1);
                return std::make_unique<ScriptedEncoder>(n < gates.size() ? gates[n] : nullptr, spend);
            });
        }
        CaptureStartOpts opts;
        opts.fps = 60;
        id = CaptureStart(opts);
        ASSERT_GT(id, 0);
    }
    void TearDown() override {
        if (id > 0) CaptureStop(id);
        media::installVideoEncoderFactory(nullptr);
        platform::installScreenSource(nullptr);
        platform::installDisplayInventory(nullptr);
    }
    void addTarget(const std::string& name, StreamReceiver& sink) {
        ASSERT_GT(CaptureAddUdpTarget(id, name, 0, 4'000'000, 60), 0);
        ASSERT_TRUE(aimTargetAt(id, name, sink));
        sent.watch(id, name);
    }

    std::shared_ptr<platform::headless::ScriptedDisplays> displays = std::make_shared<platform::headless::ScriptedDisplays>();
    std::shared_ptr<StampedScreen> screen = std::make_shared<StampedScreen>();
    SentTimes sent;
    int id = -1;
};

// Opens the gate when the test leaves, however it leaves, so no worker stays stuck in encode().
struct OpenOnExit {
    std::shared_ptr<EncoderGate> gate;
    ~OpenOnExit() { gate->open(); }
};

}  // namespace

TEST_F(StampedCapture, ATargetStuckInItsEncoderCostsTheOtherTargetNoFrameAndDropsOnlyItsOwn) {
    auto gate = std::make_shared<EncoderGate>();
    OpenOnExit opener{gate};
    install({gate});  // the first target's encoder is the slow one
    StreamReceiver slowSink, fastSink;
    addTarget("slow", slowSink);
    addTarget("fast", fastSink);

    // Both stream before the slow one stalls.
    ASSERT_EQ(screen->deliver(stamp(1)), 1);
    ASSERT_TRUE(waitUntil([&] { return sent.has("slow", stamp(1)) && sent.has("fast", stamp(1)); }));

    // The slow encoder stops inside encode() (on frame 2, or on a re-send of frame 1) and stays
    // there for three frame periods; each of those frames still reaches the fast target.
    gate->close();
    ASSERT_EQ(screen->deliver(stamp(2)), 1);
    ASSERT_TRUE(waitUntil([&] { return gate->insideNow() == 1 && sent.has("fast", stamp(2)); }));
    for (int n = 3; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(screen->deliver(stamp(n)), 1);
        ASSERT_TRUE(waitUntil([&] { return sent.has("fast", stamp(n)); })) << "the fast target waited for the slow one";
    }
    EXPECT_EQ(gate->insideNow(), 1) << "one target's frames are encoded one at a time";
    for (int n = 3; n <= 5; ++n) EXPECT_FALSE(sent.has("slow", stamp(n)));

    // Released, the slow target finishes its frame and goes on with the one frame it had room
    // for and then the newest: of the three that came while it was stuck, one at least is gone.
    gate->open();
    ASSERT_EQ(screen->deliver(stamp(6)), 1);
    ASSERT_TRUE(waitUntil([&] { return sent.has("slow", stamp(6)) && sent.has("fast", stamp(6)); }));
    int missed = 0;
    for (int n = 3; n <= 5; ++n) missed += !sent.has("slow", stamp(n));
    EXPECT_GE(missed, 1) << "a stuck target must drop its own backlog, not queue it";
    for (int n = 1; n <= 6; ++n) EXPECT_TRUE(sent.has("fast", stamp(n))) << "frame " << n;
}

TEST_F(StampedCapture, AGoingTargetsEncodeWorkerIsJoinedBeforeTheCallReturns) {
    // The two ways a target goes while its worker is inside the encoder.
    enum class Loss { Removed, CaptureStopped };
    for (const Loss loss : {Loss::Removed, Loss::CaptureStopped}) {
        SCOPED_TRACE(loss == Loss::Removed ? "removed" : "capture stopped");
        auto gate = std::make_shared<EncoderGate>();
        OpenOnExit opener{gate};
        sent.clear();
        install({gate});
        StreamReceiver sink;
        addTarget("t", sink);
        ASSERT_EQ(screen->deliver(stamp(1)), 1);
        ASSERT_TRUE(waitUntil([&] { return sent.has("t", stamp(1)); }));

        gate->close();
        ASSERT_EQ(screen->deliver(stamp(2)), 1);
        ASSERT_TRUE(waitUntil([&] { return gate->insideNow() == 1; }));

        // What the call had finished when it returned.
        std::atomic<bool> returned{false};
        int insideAtReturn = -1, destroyedAtReturn = -1;
        std::thread caller([&, loss] {
            if (loss == Loss::Removed) {
                CaptureRemoveUdpTarget(id, "t");
            } else {
                CaptureStop(id);
            }
            insideAtReturn = gate->insideNow();
            destroyedAtReturn = gate->destroyedNow();
            returned.store(true);
        });
        // The target left the engine's list; its worker is still inside encode().
        ASSERT_TRUE(waitUntil([&] { return !CaptureGetTargetInfo(id, "t").found; }));
        EXPECT_FALSE(returned.load()) << "the call returned while the worker was still encoding";
        gate->open();
        caller.join();
        EXPECT_EQ(insideAtReturn, 0);
        EXPECT_EQ(destroyedAtReturn, 1) << "the encoder goes only after its worker, and before the call returns";
        if (loss == Loss::Removed) CaptureStop(id);
        id = -1;
        TearDown();
    }
}

TEST_F(StampedCapture, TheCaptureTimeOfEachFrameReachesTheSenderUnchanged) {
    install({}, /*realEncoder=*/true);  // x264 end to end
    StreamReceiver sink;
    addTarget("t", sink);
    std::set<int64_t> delivered;
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(screen->deliver(stamp(n)), 1);
        delivered.insert(stamp(n));
        ASSERT_TRUE(waitUntil([&] { return sent.has("t", stamp(n)); }));
    }
    // Re-sends of a frame carry its time too; nothing the sender saw carries another.
    for (const int64_t t : sent.of("t")) EXPECT_EQ(delivered.count(t), 1u) << t;
    ASSERT_TRUE(waitUntil([&] { return sink.frameCount() >= 6; }));
    EXPECT_TRUE(sink.frames().front().isKeyframe);
}

TEST_F(StampedCapture, TheEncodeTimeInTheStatisticsIsWhatTheWorkersSpentInTheEncoder) {
    // Every encoder takes at least 40 ms a picture on its worker; the tick only hands frames over.
    // The statistics (and the controller's slow-encoder rule fed from them) must see the 40 ms.
    constexpr std::chrono::milliseconds kSpend{40};
    install({}, false, kSpend);
    StreamReceiver a, b;
    addTarget("a", a);
    addTarget("b", b);
    int n = 0;
    ASSERT_TRUE(waitUntil([&] {
        screen->deliver(stamp(++n));
        return CaptureGetStats(id).avgEncodeMs > 0;
    })) << "no statistics window closed with an encode";
    const CaptureStats stats = CaptureGetStats(id);
    EXPECT_GE(stats.avgEncodeMs, static_cast<float>(kSpend.count()));
    EXPECT_GE(stats.maxEncodeMs, stats.avgEncodeMs);
}
