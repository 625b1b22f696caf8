// The cursor tracker at its own seam: a session table without a controller, a scripted pointer
// and cursor, and owner hooks the test controls. Which viewers a poll reaches, and that a stopped
// tracker sends nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
                [] {
                    DisplayIdentity second = qp::headless::makeDisplay(22, 1280, 1024, false);
                    second.boundsX = 1920;
                    return std::vector<DisplayIdentity>{qp::headless::makeDisplay(11, 1920, 1080, true), second};
                },
                [](int) { return -1; }, [] { return true; }};
    }

    std::shared_ptr<qp::headless::ScriptedCursor> cursor_ = std::make_shared<qp::headless::ScriptedCursor>();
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
