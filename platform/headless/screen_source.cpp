// The synthetic headless screen; see screen_source.h.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/clock.h"
#include "platform/screen_source.h"

namespace quorvin::platform::headless {

namespace {

// One running stream's state, shared between its owner, its thread and deliver().
struct StreamCore {
    // Held while onFrame runs and not recursive, so a frame handler must not destroy its own
    // stream or call streamsRunning() or deliver().
    std::mutex deliverMutex;  // one delivery at a time; the destructor waits on it
    bool stopped = false;
    ScreenFrameHandler onFrame;
    std::shared_ptr<FramePool> pool = FramePool::create(3);
    int width = 0, height = 0;
    uint64_t frameNumber = 0;  // pictures drawn so far
    uint64_t delivered = 0;    // deliveries, idle ones included
    // The latest drawn picture, kept so that an idle delivery can hand it out again without
    // drawing.
    FramePtr last;
    std::atomic<uint32_t> fps{60};
    std::atomic<bool> fallback{false};
};

}  // namespace

// Held by the screen and by each of its streams through shared_ptr, so a stream can go on reading
// the script after the screen object is gone.
struct SyntheticScreen::Shared {
    mutable std::mutex mutex;
    Script script;
    // Weak, so the registry does not keep a destroyed stream's core alive; start() prunes the
    // expired entries.
    std::vector<std::weak_ptr<StreamCore>> streams;
    int fallbacks = 0;

    // The streams not yet destroyed, taken out of the registry so they can be used unlocked.
    std::vector<std::shared_ptr<StreamCore>> liveStreams() {
        std::vector<std::shared_ptr<StreamCore>> live;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& w : streams)
            if (auto c = w.lock()) live.push_back(std::move(c));
        return live;
    }

    // Draws and delivers one frame; false when the stream has stopped.
    bool deliverOne(StreamCore& core) {
        // The script is copied and its mutex released before deliverMutex is taken. The two are
        // therefore not nested here, and a frame handler may call setScript() or startFallback().
        Script s;
        {
            std::lock_guard<std::mutex> lock(mutex);
            s = script;
        }
        std::lock_guard<std::mutex> lock(core.deliverMutex);
        if (core.stopped) return false;
        // Returns true although nothing was handed over, so the stream's thread keeps ticking and
        // can begin delivering once startFallback() has set the flag. The delivery count stays
        // put, and deliver() still counts this stream.
        if (s.deliverNothing && !core.fallback.load()) return true;
        ++core.delivered;
        // With idleEvery 3, deliveries 3, 6 and 9 repeat the last picture. The first delivery is
        // drawn whatever the setting, because there is no earlier picture to repeat: idleEvery 1
        // draws once and is idle from then on.
        const bool idle = core.last && s.idleEvery > 0 && core.delivered % s.idleEvery == 0;
        if (!idle) {
            auto frame = core.pool->acquire(core.width, core.height);
            // The frame number advances only for drawn pictures, so idle deliveries do not disturb
            // the odd and even alternation that lumaAt() relies on.
            draw(*frame, core.frameNumber++, s.changeRatio);
            frame->captureNs = clock().steadyNs();
            core.last = std::move(frame);
        }
        if (core.onFrame) core.onFrame(core.last, idle);
        return true;
    }

    static void draw(Nv12Frame& f, uint64_t n, double ratio) {
        const int w = f.width(), h = f.height();
        for (int y = 0; y < h; ++y) {
            // Rows are found through the stride, which may be larger than the width. The size_t
            // cast keeps the offset out of int arithmetic.
            uint8_t* row = f.y() + static_cast<size_t>(y) * f.strideY();
            for (int x = 0; x < w; ++x) row[x] = lumaAt(x, y, n, w, h, ratio);
        }
        // Chroma has half the rows and half the columns, with Cb and Cr side by side in each pair
        // of bytes. start() makes both dimensions even, so no last row or column is left without
        // chroma.
        for (int cy = 0; cy < h / 2; ++cy) {
            uint8_t* row = f.uv() + static_cast<size_t>(cy) * f.strideUV();
            for (int cx = 0; cx < w / 2; ++cx) chromaAt(cx, cy, &row[2 * cx], &row[2 * cx + 1]);
        }
    }
};

namespace {

class SyntheticStream final : public ScreenStream {
public:
    SyntheticStream(std::shared_ptr<SyntheticScreen::Shared> shared, std::shared_ptr<StreamCore> core, bool manual)
        : shared_(std::move(shared)), core_(std::move(core)) {
        // The thread starts in the constructor body, after every member has been initialised,
        // because run() uses the mutex, the condition variable and the quit flag at once. A manual
        // stream has no thread and moves only through deliver().
        if (!manual) thread_ = std::thread([this] { run(); });
    }
    // The thread is woken and joined first; deliverMutex is taken afterwards, which waits out a
    // deliver() running on another thread. Once this returns the handler is not called again, even
    // if such a caller still holds the core.
    ~SyntheticStream() override {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(core_->deliverMutex);
        core_->stopped = true;
    }
    void setFrameRate(uint32_t fps) override {
        // Clamped to at least 1 because run() divides by this value.
        core_->fps.store(std::max<uint32_t>(1, fps));
        wake_.notify_all();
    }
    bool startFallback(const char*) override {
        bool expected = false;
        // Only the first call switches the fallback on and counts it; later calls just report the
        // flag, so one stream adds at most one to fallbacksStarted().
        if (!fallbackTried_.compare_exchange_strong(expected, true)) return core_->fallback.load();
        core_->fallback.store(true);
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ++shared_->fallbacks;
        return true;
    }
    std::string describe() const override { return "synthetic"; }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        auto next = Clock::now();
        while (true) {
            // Deadlines are added up from the previous deadline, not from the time of waking, so
            // small delays do not accumulate. At 60 fps the step is 16,666,666 ns. The rate is
            // read afresh for each tick, and a wait already under way keeps its deadline.
            next += std::chrono::nanoseconds(1'000'000'000LL / core_->fps.load());
            {
                std::unique_lock<std::mutex> lock(wakeMutex_);
                // Returns true only when the quit flag is set; a timeout with the flag clear means
                // that a frame is due.
                if (wake_.wait_until(lock, next, [this] { return quit_; })) return;
            }
            // A late stream skips the ticks it missed rather than bunching them.
            if (Clock::now() > next + std::chrono::milliseconds(100)) next = Clock::now();
            if (!shared_->deliverOne(*core_)) return;
        }
    }

    std::shared_ptr<SyntheticScreen::Shared> shared_;
    std::shared_ptr<StreamCore> core_;
    std::atomic<bool> fallbackTried_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace

SyntheticScreen::SyntheticScreen() : shared_(std::make_shared<Shared>()) {}
SyntheticScreen::~SyntheticScreen() = default;

std::unique_ptr<ScreenStream> SyntheticScreen::start(const ScreenStreamRequest& request, std::string* error) {
    const Script s = script();
    // Sizes below 2 are refused before the rounding below, which would otherwise turn 1 into 0.
    if (s.failStart || request.width < 2 || request.height < 2) {
        if (error) *error = s.failStart ? "synthetic start failure" : "empty display";
        return nullptr;
    }
    auto core = std::make_shared<StreamCore>();
    core->onFrame = request.onFrame;
    // Clearing the lowest bit rounds down to an even size, so 1921 becomes 1920, as the half-size
    // chroma plane needs.
    core->width = request.width & ~1;
    core->height = request.height & ~1;
    core->fps.store(std::max<uint32_t>(1, request.fps));
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto& list = shared_->streams;
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
        // The core is registered only after all its fields are set, since a deliver() on another
        // thread can pick it up as soon as the lock is released.
        list.push_back(core);
    }
    // The manual setting is fixed here for the stream's lifetime, while deliverOne() reads the
    // other script settings again for every frame.
    return std::make_unique<SyntheticStream>(shared_, std::move(core), s.manual);
}

void SyntheticScreen::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->script = script;
}

SyntheticScreen::Script SyntheticScreen::script() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->script;
}

int SyntheticScreen::deliver() {
    int n = 0;
    for (const auto& core : shared_->liveStreams()) {
        // Counts the streams that had not stopped, which includes those that delivered an idle
        // picture or, by script, nothing.
        if (shared_->deliverOne(*core)) ++n;
    }
    return n;
}

int SyntheticScreen::streamsRunning() const {
    int n = 0;
    for (const auto& core : shared_->liveStreams()) {
        std::lock_guard<std::mutex> lock(core->deliverMutex);
        if (!core->stopped) ++n;
    }
    return n;
}

int SyntheticScreen::fallbacksStarted() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->fallbacks;
}

uint8_t SyntheticScreen::lumaAt(int x, int y, uint64_t n, int w, int h, double changeRatio) {
    // A diagonal gradient from 16 to 176; the top `changeRatio` of the rows is 64 brighter on
    // odd frames, so each new frame changes exactly that band.
    const int span = std::max(1, w + h);
    // x + y stays below w + h, so the gradient reaches at most 175 and the brighter band 239,
    // which fits a byte. For 1920x1080, the pixel at (960, 540) gives 16 + 1500 * 160 / 3000 = 96.
    int v = 16 + (x + y) * 160 / span;
    // The ratio is clamped to 0..1 before scaling: 0.25 of 1080 rows gives 270 changing rows, and
    // 1.5 counts as the full height.
    const int changingRows = static_cast<int>(std::lround(std::clamp(changeRatio, 0.0, 1.0) * h));
    if (y < changingRows && (n & 1)) v += 64;
    return static_cast<uint8_t>(v);
}

// Blocks of 8 chroma samples step the value by one from 112 to 143, then wrap: cx 100 gives 112 +
// 12 = 124, and cx 256 is back at 112. The frame number plays no part, so chroma is the same in
// every picture.
void SyntheticScreen::chromaAt(int cx, int cy, uint8_t* cb, uint8_t* cr) {
    *cb = static_cast<uint8_t>(112 + (cx / 8) % 32);
    *cr = static_cast<uint8_t>(112 + (cy / 8) % 32);
}

std::shared_ptr<ScreenSource> makeScreenSource() { return std::make_shared<SyntheticScreen>(); }

}  // namespace quorvin::platform::headless
