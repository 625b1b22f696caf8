// The X11 screen source against real X servers: the shared test Xvfb ($DISPLAY, which CI always
// provides) for a smoke test, and private Xvfb servers for everything that draws on the root
// window or changes the screen's mode, so no other test program's windows get in the way and no
// other program sees those changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/change_estimate.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabber.h"
#include "platform/screen_source.h"
#include "support/process_log.h"
#include "tests/platform/x11_test_server.h"

using namespace quorvin::platform;
using quorvin::test::PrivateXServer;
using quorvin::test::TestXClient;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

double lumaOf(uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return 16.0 + 219.0 / 255.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b);
}

int lumaAt(const Nv12Frame& f, int x, int y) { return f.y()[static_cast<size_t>(y) * f.strideY() + x]; }

// Waits, bounded generously, for a condition nothing signals (a log line).
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a stream delivered, for the test thread to wait on.
class Deliveries {
public:
    struct State {
        uint64_t count = 0, idle = 0, content = 0;
        FramePtr last, lastContent;
        bool idleWasPreviousFrame = true;  // every idle delivery repeated the last content frame
        std::vector<std::string> stops;
    };

    ScreenFrameHandler frameHandler() {
        return [this](FramePtr frame, bool idle) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++state_.count;
                if (idle) {
                    ++state_.idle;
                    if (frame != state_.lastContent) state_.idleWasPreviousFrame = false;
                } else {
                    ++state_.content;
                    state_.lastContent = frame;
                }
                state_.last = std::move(frame);
            }
            cv_.notify_all();
        };
    }
    ScreenStopHandler stopHandler() {
        return [this](const std::string& reason) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                state_.stops.push_back(reason);
            }
            cv_.notify_all();
        };
    }
    // Waits, bounded generously, until `done` holds for what has been delivered.
    bool waitFor(const std::function<bool(const State&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return done(state_); });
    }
    State snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    // Waits for a content frame (not idle) for which `ok` holds; null on time-out.
    FramePtr waitForContent(const std::function<bool(const Nv12Frame&)>& ok) {
        FramePtr found;
        waitFor([&](const State& s) {
            if (s.lastContent && ok(*s.lastContent)) found = s.lastContent;
            return found != nullptr;
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_;
};

DisplayIdentity displayAt(int x, int y, int width, int height) {
    DisplayIdentity d;
    d.displayId = 1;
    d.boundsX = x;
    d.boundsY = y;
    d.boundsWidth = width;
    d.boundsHeight = height;
    d.width = width & ~1;
    d.height = height & ~1;
    d.primary = true;
    return d;
}

std::unique_ptr<ScreenStream> startStream(ScreenSource& source, Deliveries& got, const DisplayIdentity& display,
                                          int width, int height, uint32_t fps, std::string* error = nullptr) {
    ScreenStreamRequest request;
    request.display = display;
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.onFrame = got.frameHandler();
    request.onStopped = got.stopHandler();
    std::string ignored;
    return source.start(request, error ? error : &ignored);
}

// Every pixel of the w x h block at (x, y) of the frame has the luma of `rgb` (within 1).
::testing::AssertionResult blockHasLuma(const Nv12Frame& f, int x, int y, int w, int h, uint32_t rgb) {
    const double want = lumaOf(rgb);
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            if (std::fabs(lumaAt(f, col, row) - want) > 1.0)
                return ::testing::AssertionFailure()
                       << "luma " << lumaAt(f, col, row) << " at (" << col << "," << row << "), want " << want;
    return ::testing::AssertionSuccess();
}

// A private server per test program; a test that cannot have one fails.
class X11Screen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quorvin::test::ProcessLog::get(); }

    void SetUp() override {
        ASSERT_TRUE(server().ok()) << server().startError();
        painter_ = std::make_unique<TestXClient>(server().name());
        ASSERT_TRUE(painter_->ok());
        painter_->fill(0, 0, 1920, 1080, 0x202020);
        source_ = linux_backend::makeScreenSource(server().name());
    }

    static PrivateXServer& server() { return PrivateXServer::shared(); }
    TestXClient& painter() { return *painter_; }
    ScreenSource& source() { return *source_; }

private:
    std::unique_ptr<TestXClient> painter_;
    std::shared_ptr<ScreenSource> source_;
};

}  // namespace

// The shared test display: CI always has one, so its absence is a failure.
TEST(X11ScreenShared, GrabsTheTestDisplay) {
    const std::string display = quorvin::test::sharedDisplayOrEmpty();
    ASSERT_FALSE(display.empty()) << "DISPLAY is not set: the X11 tests need the test Xvfb (scripts/test starts it)";
    auto displays = linux_backend::makeDisplayInventory()->activeDisplays();
    ASSERT_FALSE(displays.empty()) << "no display on " << display;
    const DisplayIdentity& main = displays.front();
    EXPECT_TRUE(main.primary);
    Deliveries got;
    std::string error;
    auto stream = startStream(*linux_backend::makeScreenSource(), got, main, main.width, main.height, 30, &error);
    ASSERT_TRUE(stream) << error;
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.content >= 1; }));
    const auto s = got.snapshot();
    EXPECT_EQ(s.lastContent->width(), main.width);
    EXPECT_EQ(s.lastContent->height(), main.height);
}

TEST_F(X11Screen, APatternComesBackAtEvenSizeWithTheExpectedLumaPerBlock) {
    // A 4 x 3 grid of 160 x 120 blocks at (101, 51); the display asks for 641 x 361, so the frame
    // is 640 x 360 and the magenta column and row just past it must not show.
    const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x000000, 0x808080,
                                0xffff00, 0x00ffff, 0xff00ff, 0x102030, 0xc08040, 0x40c080};
    painter().fill(100, 50, 643, 363, 0xff00ff);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) painter().fill(101 + 160 * i, 51 + 120 * j, 160, 120, colours[j * 4 + i]);

    Deliveries got;
    std::string error;
    auto stream = startStream(source(), got, displayAt(101, 51, 641, 361), 641, 361, 30, &error);
    ASSERT_TRUE(stream) << error;
    EXPECT_EQ(stream->describe(), "X11 shm");
    FramePtr frame = got.waitForContent([](const Nv12Frame&) { return true; });
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width(), 640);
    ASSERT_EQ(frame->height(), 360);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(blockHasLuma(*frame, 160 * i, 120 * j, 160, 120, colours[j * 4 + i]))
                << "block " << i << "," << j;
    // Chroma of a saturated block: blue has Cb 240, red has Cr 240.
    const uint8_t* uv = frame->uv() + static_cast<size_t>(30) * frame->strideUV();
    EXPECT_NEAR(uv[2 * 200], 240, 1);     // blue block, Cb
    EXPECT_NEAR(uv[2 * 40 + 1], 240, 1);  // red block, Cr
}

TEST_F(X11Screen, AnUnchangedScreenIsIdleAndADrawnRectangleIsNot) {
    Deliveries got;
    auto stream = startStream(source(), got, displayAt(0, 0, 1920, 1080), 1920, 1080, 30);
    ASSERT_TRUE(stream);
    // Nothing is drawn: after the first read, frames come back idle, as the previous frame.
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.content >= 1 && s.idle >= 3; }));
    FramePtr before = got.snapshot().lastContent;
    ASSERT_TRUE(before);
    quorvin::capture::LumaChangeEstimate estimate;
    ASSERT_TRUE(estimate.measure(before->y(), before->strideY(), before->width(), before->height()));
    estimate.markIdle();
    EXPECT_EQ(estimate.dirtyRatio(), 0.0f);

    // A quarter of the screen changes: the next content frame shows it, and the change estimate
    // sees about a quarter of its grid move.
    painter().fill(0, 0, 960, 540, 0xe0e0e0);
    FramePtr after =
        got.waitForContent([](const Nv12Frame& f) { return std::abs(lumaAt(f, 10, 10) - lumaOf(0xe0e0e0)) <= 1; });
    ASSERT_TRUE(after);
    EXPECT_TRUE(blockHasLuma(*after, 0, 0, 960, 540, 0xe0e0e0));
    EXPECT_TRUE(blockHasLuma(*after, 960, 540, 960, 540, 0x202020));
    ASSERT_TRUE(estimate.measure(after->y(), after->strideY(), after->width(), after->height()));
    EXPECT_NEAR(estimate.dirtyRatio(), 0.25, 0.05);

    // And it is still again.
    uint64_t idleSoFar = got.snapshot().idle;
    ASSERT_TRUE(got.waitFor([idleSoFar](const Deliveries::State& s) { return s.idle >= idleSoFar + 3; }));

    // Applications draw into their windows, not the root: that is damage too.
    painter().showWindow(1200, 600, 300, 200, 0x3060c0);
    FramePtr withWindow =
        got.waitForContent([](const Nv12Frame& f) { return std::abs(lumaAt(f, 1300, 700) - lumaOf(0x3060c0)) <= 1; });
    ASSERT_TRUE(withWindow);
    EXPECT_TRUE(blockHasLuma(*withWindow, 1200, 600, 300, 200, 0x3060c0));
    idleSoFar = got.snapshot().idle;
    ASSERT_TRUE(got.waitFor([idleSoFar](const Deliveries::State& s) { return s.idle >= idleSoFar + 3; }));
    const auto s = got.snapshot();
    EXPECT_TRUE(s.idleWasPreviousFrame);
    EXPECT_TRUE(s.stops.empty());
}

TEST_F(X11Screen, TheFallbackSwitchesToPlainGetImageOnce) {
    Deliveries got;
    auto stream = startStream(source(), got, displayAt(0, 0, 1920, 1080), 1920, 1080, 30);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.content >= 1; }));
    EXPECT_EQ(stream->describe(), "X11 shm");
    EXPECT_TRUE(stream->startFallback("test"));
    EXPECT_EQ(stream->describe(), "X11 GetImage");
    painter().fill(500, 500, 64, 64, 0xffffff);
    EXPECT_TRUE(got.waitForContent([](const Nv12Frame& f) { return lumaAt(f, 530, 530) == 235; }));
    EXPECT_TRUE(stream->startFallback("again"));  // later calls only say that it runs
    EXPECT_EQ(stream->describe(), "X11 GetImage");
}

TEST(X11ScreenWithoutShm, ReadsWithPlainGetImage) {
    PrivateXServer server({"-extension", "MIT-SHM"});
    ASSERT_TRUE(server.ok()) << server.startError();
    TestXClient painter(server.name());
    painter.fill(0, 0, 1920, 1080, 0x000000);
    painter.fill(320, 200, 100, 80, 0x00ff00);
    Deliveries got;
    std::string error;
    auto stream = startStream(*linux_backend::makeScreenSource(server.name()), got, displayAt(300, 180, 400, 300), 400,
                              300, 30, &error);
    ASSERT_TRUE(stream) << error;
    EXPECT_EQ(stream->describe(), "X11 GetImage");
    FramePtr frame = got.waitForContent([](const Nv12Frame&) { return true; });
    ASSERT_TRUE(frame);
    EXPECT_TRUE(blockHasLuma(*frame, 20, 20, 100, 80, 0x00ff00));
    EXPECT_TRUE(blockHasLuma(*frame, 0, 0, 400, 20, 0x000000));
    EXPECT_TRUE(stream->startFallback("no frames"));
    EXPECT_EQ(stream->describe(), "X11 GetImage");
}

TEST_F(X11Screen, StartFailsForAnUnreachableServerOrARectangleNotOnTheRoot) {
    struct Case {
        const char* what;
        std::string displayName;
        DisplayIdentity display;
        int width, height;
        const char* errorHas;
    };
    const Case cases[] = {
        {"no server", ":59999", displayAt(0, 0, 640, 480), 640, 480, "cannot open the X display"},
        {"past the right edge", server().name(), displayAt(1600, 0, 640, 480), 640, 480, "outside the root window"},
        {"past the bottom edge", server().name(), displayAt(0, 900, 640, 480), 640, 480, "outside the root window"},
        {"left of the root", server().name(), displayAt(-2, 0, 640, 480), 640, 480, "outside the root window"},
        {"empty", server().name(), displayAt(0, 0, 0, 0), 0, 0, "empty display rectangle"},
        {"one pixel wide", server().name(), displayAt(0, 0, 1, 480), 1, 480, "empty display rectangle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Deliveries got;
        std::string error;
        auto stream =
            startStream(*linux_backend::makeScreenSource(c.displayName), got, c.display, c.width, c.height, 30, &error);
        EXPECT_FALSE(stream);
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
}

TEST_F(X11Screen, ARectangleThatNoLongerFitsFailsItsFramesUntilItFitsAgain) {
    Deliveries got;
    auto stream = startStream(source(), got, displayAt(960, 0, 960, 1080), 960, 1080, 30);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.content >= 1; }));
    auto& log = quorvin::test::ProcessLog::get();
    log.mark();
    {
        quorvin::test::TemporaryMode mode(server());
        // The root shrinks to 1280 x 720 under the stream, as when a monitor is unplugged.
        ASSERT_TRUE(mode.switchTo1280x720());
        const std::string expected =
            "Frame grab failed: display rectangle 960x1080+960+0 lies outside the root window (1280x720)";
        ASSERT_TRUE(eventually([&] { return log.sinceMark().find(expected) != std::string::npos; })) << log.sinceMark();
    }
    // Back at 1920 x 1080 the stream reads again.
    painter().fill(1000, 100, 200, 200, 0xffffff);
    EXPECT_TRUE(got.waitForContent([](const Nv12Frame& f) { return lumaAt(f, 100, 200) == 235; }));
    EXPECT_NE(log.sinceMark().find("Frame grab works again after"), std::string::npos) << log.sinceMark();
    EXPECT_TRUE(got.snapshot().stops.empty());
}

TEST_F(X11Screen, SetFrameRateTakesEffectAtOnce) {
    Deliveries got;
    auto stream = startStream(source(), got, displayAt(0, 0, 320, 240), 320, 240, 1);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.count >= 1; }));
    // 0 counts as 1 frame a second (no division by zero); the stream keeps delivering.
    stream->setFrameRate(0);
    uint64_t n = got.snapshot().count;
    ASSERT_TRUE(got.waitFor([n](const Deliveries::State& s) { return s.count > n; }));
    // At 1 fps, 50 more frames would take 50 s, beyond the wait; at 100 fps well under a second.
    stream->setFrameRate(100);
    n = got.snapshot().count;
    EXPECT_TRUE(got.waitFor([n](const Deliveries::State& s) { return s.count >= n + 50; }));
}

TEST_F(X11Screen, AStreamDestroyedFromItsOwnFrameHandlerStops) {
    std::mutex m;
    std::condition_variable cv;
    bool destroyed = false;
    int calls = 0;
    std::unique_ptr<ScreenStream> stream;  // declared last: gone before what its handler uses
    ScreenStreamRequest request;
    request.display = displayAt(0, 0, 320, 240);
    request.width = 320;
    request.height = 240;
    request.fps = 60;
    request.onFrame = [&](FramePtr, bool) {
        std::unique_ptr<ScreenStream> mine;
        {
            std::lock_guard<std::mutex> lock(m);
            ++calls;
            if (calls == 2) mine = std::move(stream);
        }
        mine.reset();  // on the stream's own thread
        if (calls == 2) {
            std::lock_guard<std::mutex> lock(m);
            destroyed = true;
            cv.notify_all();
        }
    };
    std::string error;
    {
        std::lock_guard<std::mutex> lock(m);
        stream = source().start(request, &error);
        ASSERT_TRUE(stream) << error;
    }
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return destroyed; }));
    EXPECT_EQ(calls, 2);
}

TEST(X11ScreenServerGone, AServerThatGoesAwayStopsTheStreamAndNothingElse) {
    auto& log = quorvin::test::ProcessLog::get();
    auto server = std::make_unique<PrivateXServer>();
    ASSERT_TRUE(server->ok()) << server->startError();
    const std::string name = server->name();
    Deliveries got;
    auto stream = startStream(*linux_backend::makeScreenSource(name), got, displayAt(0, 0, 640, 480), 640, 480, 30);
    ASSERT_TRUE(stream);
    auto events = linux_backend::makeDisplayEvents(name);
    auto noop = [](uint32_t, uint32_t, void*) {};
    ASSERT_EQ(events->registerCallback(noop, nullptr), 0);
    auto inventory = linux_backend::makeDisplayInventory(name);
    ASSERT_EQ(inventory->activeDisplays().size(), 1u);
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return s.content >= 1; }));

    log.mark();
    server->kill();
    ASSERT_TRUE(got.waitFor([](const Deliveries::State& s) { return !s.stops.empty(); }));
    EXPECT_NE(got.snapshot().stops.front().find("connection"), std::string::npos);
    // The watcher's Xlib connection went through the I/O error path and came back.
    EXPECT_TRUE(eventually([&] {
        return log.sinceMark().find("Display events: X connection lost") != std::string::npos;
    })) << log.sinceMark();
    // Asking again must not end the process (another test program's server may already have
    // taken the display number, so what it answers is not the point).
    inventory->activeDisplays();
    events->unregisterCallback(noop, nullptr);
    events.reset();  // the watcher has ended or ends now; either way it is joined
    stream.reset();
}

TEST(GrabFailureLog, WritesTheFirstFailureAndThenOneLineAnIntervalAndTheRecovery) {
    linux_backend::GrabFailureLog log(5'000);
    uint64_t omitted = 99, run = 0;
    EXPECT_TRUE(log.failed(1'000, &omitted));
    EXPECT_EQ(omitted, 0u);
    EXPECT_FALSE(log.failed(2'000, &omitted));
    EXPECT_FALSE(log.failed(5'999, &omitted));
    EXPECT_TRUE(log.failed(6'000, &omitted));
    EXPECT_EQ(omitted, 2u);
    EXPECT_TRUE(log.succeeded(&run));
    EXPECT_EQ(run, 4u);
    EXPECT_FALSE(log.succeeded(&run));
    // A new run within the interval of the last line stays quiet; after it, it is written.
    EXPECT_FALSE(log.failed(7'000, &omitted));
    EXPECT_TRUE(log.failed(11'000, &omitted));
    EXPECT_EQ(omitted, 1u);
}
