// The cursor tracker at its own seam: a session table without a controller, a scripted pointer
// and cursor, and owner hooks the test controls. Which viewers a poll reaches, that every sample
// request is answered for the display the pointer is on, and that a stopped tracker sends
// nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/cursor_tracker.h"
#include "host/session_table.h"
#include "test_cursor_support.h"

namespace qp = quorvin::platform;
using json = nlohmann::json;
using quorvin::host::CursorTracker;
using quorvin::test::CursorViewerEnd;

namespace {

class CursorTrackerSeam : public ::testing::Test {
protected:
    void SetUp() override {
        qp::installCursorSource(cursor_);
        cursor_->setImage(qp::headless::solidImage(8, 8, 2, 2, 0xff102030u, "left_ptr"));
    }
    void TearDown() override {
        tracker_.stop();
        running_.store(false);
        qp::installCursorSource(nullptr);
    }

    // A session with its own viewer end: `display`, streaming or not, taking bitmaps or not.
    CursorViewerEnd& addViewer(const std::string& id, int display, bool streaming, bool shapes) {
        viewers_.push_back(std::make_unique<CursorViewerEnd>());
        CursorViewerEnd& v = *viewers_.back();
        EXPECT_TRUE(v.waitOpen());
        auto session = std::make_unique<ViewerSession>();
        session->sessionId = id;
        session->channels = v.takeHostEnd();
        session->displayIndex = display;
        session->streaming = streaming;
        session->cursorShapeV1 = shapes;
        std::lock_guard<std::recursive_mutex> lock(table_.mutex);
        table_.byId[id] = std::move(session);
        return v;
    }
    void samplePollAt(double x, double y) {
        cursor_->setPointer(qp::PointerLocation{x, y});
        tracker_.state().sampleInFlight.store(true);
        tracker_.sampleNow(tracker_.state().sampleRequestSeq.fetch_add(1) + 1, 1.0);
        tracker_.state().sampleInFlight.store(true);  // the polls ask for no sample of their own
        tracker_.pollOnce();
    }

    CursorTracker::Hooks hooks() {
        return {[this](const std::function<void()>& work) {
                    if (!running_.load()) return false;
                    work();
                    return true;
                },
                [this] {
                    std::lock_guard<std::mutex> lock(displaysMutex_);
                    return displays_;
                },
                [](int) { return -1; }, [] { return true; }};
    }

    // The desktop: two displays side by side; a test may plug in a third.
    static std::vector<DisplayIdentity> twoDisplays() {
        DisplayIdentity second = qp::headless::makeDisplay(22, 1280, 1024, false);
        second.boundsX = 1920;
        return {qp::headless::makeDisplay(11, 1920, 1080, true), second};
    }
    void plugThirdDisplay() {
        DisplayIdentity third = qp::headless::makeDisplay(33, 800, 600, false);
        third.boundsX = 3200;
        std::lock_guard<std::mutex> lock(displaysMutex_);
        displays_.push_back(third);
    }

    std::shared_ptr<qp::headless::ScriptedCursor> cursor_ = std::make_shared<qp::headless::ScriptedCursor>();
    std::mutex displaysMutex_;
    std::vector<DisplayIdentity> displays_ = twoDisplays();
    std::atomic<bool> running_{true};
    std::vector<std::unique_ptr<CursorViewerEnd>> viewers_;
    quorvin::host::SessionTable table_;
    CursorTracker tracker_{table_, hooks()};
};

TEST_F(CursorTrackerSeam, APollReachesOnlyStreamingSessionsShowingTheDisplay) {
    CursorViewerEnd& shown = addViewer("shown", 0, true, true);
    CursorViewerEnd& positionOnly = addViewer("position-only", 0, true, false);
    CursorViewerEnd& elsewhere = addViewer("elsewhere", 1, true, true);
    CursorViewerEnd& idle = addViewer("idle", 0, false, true);

    samplePollAt(100, 50);
    ASSERT_TRUE(shown.waitInput(1));
    EXPECT_EQ(shown.inputOf(0)["displayIndex"], 0);
    EXPECT_EQ(shown.inputOf(0)["x"], 98);  // the bitmap's top-left corner
    ASSERT_TRUE(shown.waitShapes(1));      // the bitmap only where bitmaps were asked for
    ASSERT_TRUE(positionOnly.waitInput(1));
    EXPECT_EQ(positionOnly.inputOf(0)["x"], 98);

    // The later messages prove the earlier ones never came (each channel is ordered): the
    // session on the other display first hears of its own display, the idle one of a poll
    // after it started streaming.
    samplePollAt(2000, 50);
    ASSERT_TRUE(elsewhere.waitInputWhere([](const json& m) { return m.value("displayIndex", -1) == 1; }));
    EXPECT_EQ(elsewhere.inputOf(0)["displayIndex"], 1);
    table_.withSession("idle", [](ViewerSession& s) { s.streaming = true; });
    samplePollAt(300, 60);
    ASSERT_TRUE(idle.waitInputWhere([](const json& m) { return m.value("x", 0) == 298; }));
    EXPECT_EQ(idle.inputOf(0)["x"], 298);
    EXPECT_EQ(positionOnly.shapes().size(), 0u);
}

// Each step places the pointer, maybe changes the image or plugs a display in, samples and polls;
// the viewer of the display the pointer is on then hears that display's bitmap and kind.
TEST_F(CursorTrackerSeam, EverySampleReachesTheDisplayUnderThePointer) {
    struct Step {
        const char* what;
        double x;
        const char* image;  // nullptr: the image stays as it is
        bool plug;          // a display is plugged in before the sample
        int display;
        uint64_t revision;    // the shape revision that display then reports
        const char* kind;
        bool readsImage;  // the sampler read the image afresh
    };
    const Step steps[] = {
        {"the first sample", 100, nullptr, false, 0, 1, "arrow", true},
        {"same image, onto another display", 2000, nullptr, false, 1, 1, "arrow", false},
        {"same image, back and moved", 120, nullptr, false, 0, 1, "arrow", false},
        {"a new image", 140, "xterm", false, 0, 2, "ibeam", true},
        {"the new image onto the other display", 2100, nullptr, false, 1, 2, "ibeam", false},
        {"a display plugged in: the image read afresh", 2200, nullptr, true, 1, 1, "ibeam", true},
        {"after the change, back on the first display", 160, nullptr, false, 0, 1, "ibeam", false},
    };
    CursorViewerEnd* viewers[2] = {&addViewer("first", 0, true, true), &addViewer("second", 1, true, true)};
    size_t shapes[2] = {0, 0};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.image) cursor_->setImage(qp::headless::solidImage(8, 8, 2, 2, 0xff405060u, step.image));
        if (step.plug) {
            plugThirdDisplay();
            cursor_->setPointer(qp::PointerLocation{step.x, 50});
            tracker_.pollOnce();  // notices the new list, as the timer's next poll would
        }
        const uint64_t readsBefore = cursor_->imageReads();
        samplePollAt(step.x, 50);
        EXPECT_EQ(cursor_->imageReads() > readsBefore, step.readsImage);

        // The state where the pointer now is: its x is the pointer's on that display, less the
        // bitmap's hot spot (a message without a bitmap, or about the display left, has another).
        CursorViewerEnd& v = *viewers[step.display];
        const int32_t x = int32_t(step.x) - (step.display == 1 ? 1920 : 0) - 2;
        const auto here = [x](const json& m) { return m.value("x", -1) == x && m.value("visible", false); };
        ASSERT_TRUE(v.waitInputWhere(here));
        json state;
        for (const json& m : v.input())
            if (here(m)) state = m;
        EXPECT_EQ(state["displayIndex"], step.display);
        EXPECT_EQ(state["shapeRevision"], step.revision);
        EXPECT_EQ(state["cursorKind"], step.kind);
        // The display's bitmap arrives with the revision its state names, once per revision.
        const bool newBitmap =
            shapes[step.display] == 0 || v.shapes()[shapes[step.display] - 1].shape.revision != step.revision;
        if (newBitmap) {
            ASSERT_TRUE(v.waitShapes(++shapes[step.display]));
            const auto got = v.shapes()[shapes[step.display] - 1];
            EXPECT_EQ(got.display, step.display);
            EXPECT_EQ(got.shape.revision, step.revision);
        }
    }
    EXPECT_EQ(viewers[0]->shapes().size(), shapes[0]);
    EXPECT_EQ(viewers[1]->shapes().size(), shapes[1]);
}

TEST_F(CursorTrackerSeam, NothingIsSentAfterStop) {
    CursorViewerEnd& v = addViewer("a", 0, true, true);
    cursor_->setPointer(qp::PointerLocation{100, 50});
    tracker_.start();
    ASSERT_TRUE(v.waitInput(1));
    tracker_.stop();
    EXPECT_FALSE(tracker_.running());
    const uint64_t polls = tracker_.state().polls.load();

    // A poll of the stopped timer would report this position.
    cursor_->setPointer(qp::PointerLocation{500, 500});
    tracker_.stop();  // waits for anything still on the tracker's queue
    EXPECT_EQ(tracker_.state().polls.load(), polls);

    // A poll of the test's own, on the same ordered channel, after which a stray one would show.
    samplePollAt(700, 70);
    ASSERT_TRUE(v.waitInputWhere([](const json& m) { return m.value("x", 0) == 698; }));
    for (const auto& m : v.input()) {
        EXPECT_NE(m.value("x", 0), 498) << m.dump();
        EXPECT_NE(m.value("x", 0), 500) << m.dump();
    }
}

}  // namespace
