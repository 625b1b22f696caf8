// The engine's table of extra-display windows: entries replaced, removed by an empty window,
// dropped when the window is gone; a refresh redraws only the windows whose cursor inputs
// changed and may be re-entered from a window; and the engine's native cursor refresh and
// release reach the window of each display through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "input/cursor_model.h"
#include "platform/dispatch.h"
#include "viewer/sub_viewer_windows.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "viewer/viewer_controller.h"

using quorvin::viewer::SubViewerWindow;
using quorvin::viewer::SubViewerWindows;
namespace cs = quorvin::cursor_shape;

namespace {

// A window that records what the engine asks of it; `changed` answers the refresh.
class FakeWindow : public SubViewerWindow {
public:
    explicit FakeWindow(int32_t display) : display_(display) {}
    int32_t subDisplayIndex() const override { return display_; }
    bool refreshNativeCursor() override {
        ++refreshes;
        if (onRefresh) onRefresh();
        return changed;
    }
    void rebuildRemoteCursorOverlayIfNeeded() override { ++rebuilds; }
    void releaseNativeCursor() override { ++releases; }

    bool changed = true;
    int refreshes = 0, rebuilds = 0, releases = 0;
    std::function<void()> onRefresh;

private:
    int32_t display_;
};

std::vector<int32_t> displaysOf(const SubViewerWindows& table) {
    std::vector<int32_t> out;
    for (const auto& w : table.windows()) out.push_back(w->subDisplayIndex());
    return out;
}

}  // namespace

TEST(SubViewerWindows, EntriesAreReplacedRemovedAndDroppedWithTheirWindow) {
    SubViewerWindows table;
    auto one = std::make_shared<FakeWindow>(1), two = std::make_shared<FakeWindow>(2);
    auto otherOne = std::make_shared<FakeWindow>(1);
    table.registerWindow(2, two);
    table.registerWindow(1, one);
    EXPECT_EQ(displaysOf(table), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(table.window(1), one);

    // A later window for the same display replaces the earlier one.
    table.registerWindow(1, otherOne);
    EXPECT_EQ(table.window(1), otherOne);
    EXPECT_EQ(table.windows().size(), 2u);

    // An empty window removes the entry, as does unregistering; unknown indexes change nothing.
    table.registerWindow(1, std::weak_ptr<SubViewerWindow>{});
    EXPECT_EQ(table.window(1), nullptr);
    table.unregisterWindow(7);
    table.unregisterWindow(-1);
    EXPECT_EQ(displaysOf(table), (std::vector<int32_t>{2}));

    // The table does not keep a window alive: once it is gone, no pass reaches it.
    std::weak_ptr<FakeWindow> watch = two;
    two.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(table.windows().empty());
    EXPECT_EQ(table.window(2), nullptr);
    EXPECT_EQ(table.refreshNativeCursors(), 0u);
    table.unregisterWindow(2);
}

TEST(SubViewerWindows, ARefreshRedrawsOnlyChangedWindowsAndWindowsMayReenterTheTable) {
    SubViewerWindows table;
    auto one = std::make_shared<FakeWindow>(1), two = std::make_shared<FakeWindow>(2);
    table.registerWindow(1, one);
    table.registerWindow(2, two);
    two->changed = false;
    EXPECT_EQ(table.refreshNativeCursors(), 1u) << "display 2's window skipped as unchanged";
    EXPECT_EQ(one->refreshes, 1);
    EXPECT_EQ(one->rebuilds, 1);
    EXPECT_EQ(two->refreshes, 1);
    EXPECT_EQ(two->rebuilds, 0) << "an unchanged window's overlay is left alone";

    // A window that closes itself (and unregisters) during the pass does not deadlock it; the
    // copy taken before the calls still finishes the pass.
    one->onRefresh = [&] { table.unregisterWindow(1); };
    table.refreshNativeCursors();
    EXPECT_EQ(one->rebuilds, 2);
    EXPECT_EQ(displaysOf(table), (std::vector<int32_t>{2}));

    table.releaseNativeCursors();
    EXPECT_EQ(one->releases, 0);
    EXPECT_EQ(two->releases, 1);
}

// A cursor bitmap committed for display 1 makes the engine's refresh reach the window of
// display 1 (its cursor changed), while display 2's window answers unchanged and keeps its
// overlay; the release at the end of a session reaches every window.
TEST(SubViewerWindows, TheEnginesCursorRefreshReachesTheWindowOfEachDisplay) {
    quorvin::platform::ScopedManualClock clock;
    ViewerController controller;
    // Each window answers "changed" when its display's shape revision moved since it last looked.
    struct ShapeWatcher : FakeWindow {
        ShapeWatcher(ViewerController& c, int32_t d) : FakeWindow(d), controller(c) {
            onRefresh = [this] {
                const uint64_t revision = controller.cursor().cursorChoiceState(subDisplayIndex()).shapeRevision;
                changed = revision != seen;
                seen = revision;
            };
        }
        ViewerController& controller;
        uint64_t seen = 0;
    };
    auto one = std::make_shared<ShapeWatcher>(controller, 1), two = std::make_shared<ShapeWatcher>(controller, 2);
    controller.registerSubViewerWindow(1, one);
    controller.registerSubViewerWindow(2, two);

    const std::vector<std::byte> px(4 * 4 * 4, std::byte{0x7f});
    controller.cursor().assembleShapeJson(cs::BuildBeginMessage(1, 5, 4, 4, 0, 0, 1.0f));
    controller.cursor().assembleShapeJson(cs::BuildChunkHeader(1, 5, 0, uint32_t(px.size()), 1));
    controller.cursor().assembleShapeBinary(px.data(), px.size());
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(one->refreshes, 1);
    EXPECT_EQ(one->rebuilds, 1) << "display 1's window redraws for its new bitmap";
    EXPECT_EQ(two->refreshes, 1);
    EXPECT_EQ(two->rebuilds, 0) << "display 2's cursor did not change";

    // Unregistered, a window hears nothing more, even of its own display's new bitmap.
    controller.unregisterSubViewerWindow(2);
    clock->advanceMs(100);
    controller.cursor().assembleShapeJson(cs::BuildBeginMessage(2, 1, 4, 4, 0, 0, 1.0f));
    controller.cursor().assembleShapeJson(cs::BuildChunkHeader(2, 1, 0, uint32_t(px.size()), 1));
    controller.cursor().assembleShapeBinary(px.data(), px.size());
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(two->refreshes, 1);
    EXPECT_EQ(one->refreshes, 2);
    EXPECT_EQ(one->rebuilds, 1) << "display 1's cursor did not change this time";

    // The end of a session releases the cached cursors of the windows still registered.
    ViewerControllerTestPeer::running(controller) = true;
    controller.disconnect();
    quorvin::platform::pumpMainQueue();
    EXPECT_EQ(one->releases, 1);
}
