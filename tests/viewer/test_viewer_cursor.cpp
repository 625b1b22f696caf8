// The viewer's remote-cursor state at its own seam: "cursor-state-sync" and "remote-cursor"
// against the per-display tables (kind revisions, resize details, hostile display indexes),
// bitmaps assembled from the "cursor-shape" channel and committed per display, the primary
// overlay handed to the render thread, the reset at disconnect against a display change's clear.
// Last, the controller empties the tables at disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "input/cursor_model.h"
#include "viewer/remote_cursor.h"
#include "viewer/viewer_controller.h"

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;
using quorvin::platform::OverlayCursorImage;
using quorvin::viewer::RemoteCursor;

namespace {

std::vector<std::byte> bytesOf(size_t n, uint8_t seed) {
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(i * 7 + seed));
    return v;
}

// Sends one bitmap through the "cursor-shape" handlers, chunk by chunk.
void sendShape(RemoteCursor& v, int display, uint64_t revision, uint32_t w, uint32_t h,
               const std::vector<std::byte>& px, float scale = 1.0f) {
    v.assembleShapeJson(cs::BuildBeginMessage(display, revision, w, h, 1, 2, scale));
    const uint32_t bytes = w * h * 4, count = cs::ChunkCountFor(bytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = std::min<uint32_t>(16384, bytes - i * 16384);
        v.assembleShapeJson(cs::BuildChunkHeader(display, revision, i, len, count));
        v.assembleShapeBinary(px.data() + i * 16384, len);
    }
}

json state(int display, int x, int y, bool visible, uint64_t kindRevision, const char* kind = "arrow") {
    return {{"displayIndex", display}, {"x", x}, {"y", y}, {"visible", visible}, {"shapeRevision", 0},
            {"cursorKind", kind},      {"cursorKindRevision", kindRevision}};
}

// A cursor whose hooks record what it hands to the render thread, the native cursor and the
// window.
class ViewerCursor : public ::testing::Test {
protected:
    struct Position {
        int x = 0;
        int y = 0;
        bool visible = false;
    };

    RemoteCursor::Hooks hooks() {
        RemoteCursor::Hooks h;
        h.activeDisplay = [this] { return active.load(); };
        h.overlayPosition = [this](int x, int y, bool visible) {
            std::lock_guard<std::mutex> lock(mutex);
            position = {x, y, visible};
        };
        h.overlayImage = [this](OverlayCursorImage image) {
            std::lock_guard<std::mutex> lock(mutex);
            images.push_back(std::move(image));
        };
        h.nativeRefresh = [this](const char* reason) {
            std::lock_guard<std::mutex> lock(mutex);
            refreshes.emplace_back(reason);
        };
        h.moved = [this](int x, int y, bool visible, int d) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(x, y, visible, d);
        };
        h.stateSynced = [this] { ++synced; };
        return h;
    }

    RemoteCursor::CursorChoiceState choice(int d) const { return v.cursorChoiceState(d); }
    bool live(int d, int& x, int& y, bool& visible) const { return v.getLiveCursorState(d, x, y, visible); }

    quorvin::platform::ScopedManualClock clock;
    std::atomic<int> active{0};
    std::mutex mutex;
    Position position;
    std::vector<OverlayCursorImage> images;
    std::vector<std::string> refreshes;
    std::vector<std::tuple<int, int, bool, int>> calls;
    std::atomic<int> synced{0};
    RemoteCursor v{hooks()};
};

TEST_F(ViewerCursor, StateSyncKeepsTheNewestKindAndSkipsBadElements) {
    v.handleCursorStateSync({{"type", "cursor-state-sync"},
                             {"states",
                              {state(0, 10, 20, true, 7, "ibeam"),
                               {{"displayIndex", -1}, {"x", 5}},
                               {{"displayIndex", 32}, {"x", 5}},  // beyond the kept range
                               {{"displayIndex", 1}, {"x", "5"}},
                               state(3, 1, 1, false, 1, "sparkles")}}});
    int x = 0, y = 0;
    bool visible = false;
    ASSERT_TRUE(live(0, x, y, visible));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    EXPECT_TRUE(visible);
    EXPECT_FALSE(live(-1, x, y, visible));
    EXPECT_FALSE(live(32, x, y, visible));
    EXPECT_FALSE(live(1, x, y, visible));
    EXPECT_EQ(choice(0).kind, cs::CursorKind::IBeam);
    EXPECT_EQ(choice(3).kind, cs::CursorKind::Custom);

    // An older kind revision moves the cursor but keeps the kind.
    v.handleCursorStateSync({{"states", {state(0, 30, 40, false, 5, "crosshair")}}});
    ASSERT_TRUE(live(0, x, y, visible));
    EXPECT_EQ(x, 30);
    EXPECT_FALSE(visible);
    EXPECT_EQ(choice(0).kind, cs::CursorKind::IBeam);
    EXPECT_EQ(choice(0).kindRevision, 7u);

    // An invalid resize detail stores the kind without a detail.
    json frameTopLeft = state(0, 0, 0, true, 8, "resize-ns");
    frameTopLeft["cursorResizeRole"] = "frame";
    frameTopLeft["cursorResizePosition"] = "top";
    frameTopLeft["cursorResizeDirections"] = {"left"};
    v.handleCursorStateSync({{"states", {frameTopLeft}}});
    EXPECT_EQ(choice(0).kind, cs::CursorKind::ResizeNS);
    EXPECT_EQ(choice(0).detail, cs::ResizeDetail{});

    // Not a list of states: ignored.
    v.handleCursorStateSync({{"states", "all"}});
    v.handleCursorStateSync(json::array());
    EXPECT_EQ(choice(0).kindRevision, 8u);
    EXPECT_EQ(synced.load(), 3) << "each stored sync has the owner apply the active display";
}

TEST_F(ViewerCursor, RemoteCursorUpdatesTheOverlayAndRefreshesOnKindChanges) {
    active = 0;
    v.handleRemoteCursor(state(0, 100, 200, true, 1));
    EXPECT_EQ(refreshes, std::vector<std::string>{"remote-cursor"});
    auto overlay = v.primaryCursorOverlay();
    EXPECT_EQ(overlay.x, 100);
    EXPECT_TRUE(overlay.visible);
    EXPECT_EQ(position.x, 100) << "the render thread draws it there";
    EXPECT_TRUE(position.visible);

    // The same kind again, moved: no refresh. A lower revision with another kind still shows
    // the new kind (the host's own "not-allowed" hints carry revisions of their own).
    v.handleRemoteCursor(state(0, 101, 200, true, 1));
    EXPECT_EQ(refreshes.size(), 1u);
    v.handleRemoteCursor(state(0, 101, 200, true, 0, "not-allowed"));
    EXPECT_EQ(choice(0).kind, cs::CursorKind::NotAllowed);
    EXPECT_EQ(choice(0).kindRevision, 1u);
    EXPECT_EQ(refreshes.size(), 2u);

    // Another display hides the primary overlay; a message without a display index is the
    // active display's, and one without "visible" counts as visible.
    v.handleRemoteCursor(state(2, 5, 5, true, 1));
    EXPECT_FALSE(v.primaryCursorOverlay().visible);
    EXPECT_FALSE(position.visible);
    v.handleRemoteCursor({{"type", "remote-cursor"}, {"x", 7}, {"y", 8}});
    overlay = v.primaryCursorOverlay();
    EXPECT_EQ(overlay.x, 7);
    EXPECT_TRUE(overlay.visible);
    // A hostile display index changes nothing and reaches no window.
    const size_t callsBefore = calls.size();
    v.handleRemoteCursor(state(1000, 5, 5, true, 1));
    EXPECT_EQ(calls.size(), callsBefore);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2], std::make_tuple(101, 200, true, 0));
    EXPECT_EQ(calls[4], std::make_tuple(7, 8, true, 0));
}

TEST_F(ViewerCursor, ShapesAreCommittedPerDisplayAndRejectsKeepTheLastOne) {
    active = 1;
    const auto px = bytesOf(64 * 65 * 4, 3);
    sendShape(v, 1, 4, 64, 65, px, 2.0f);
    cs::CommittedShape shape;
    ASSERT_TRUE(v.getCommittedShape(1, shape));
    EXPECT_EQ(shape.revision, 4u);
    EXPECT_EQ(shape.hotspotY, 2u);
    EXPECT_FLOAT_EQ(shape.srcScale, 2.0f);
    EXPECT_EQ(shape.pixels.size(), px.size());
    EXPECT_EQ(0, std::memcmp(shape.pixels.data(), px.data(), px.size()));
    // The active display's new shape went to the render thread at once, as RGBA.
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
    ASSERT_EQ(images.size(), 1u);
    {
        const auto& image = images.back();
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 65);
        EXPECT_EQ(image.hotspotY, 2);
        EXPECT_FLOAT_EQ(image.sourceScale, 2.0f);
        ASSERT_EQ(image.rgba.size(), px.size());
        EXPECT_EQ(image.rgba[0], std::to_integer<uint8_t>(px[2]));
        EXPECT_EQ(image.rgba[1], std::to_integer<uint8_t>(px[1]));
        EXPECT_EQ(image.rgba[2], std::to_integer<uint8_t>(px[0]));
        EXPECT_EQ(image.rgba[3], std::to_integer<uint8_t>(px[3]));
    }
    EXPECT_EQ(refreshes, std::vector<std::string>{"cursor-shape-commit"});
    EXPECT_EQ(v.cursorChoiceState(1).shapeRevision, 4u);

    // A truncated chunk and a bad begin leave the committed shape alone.
    v.assembleShapeJson(cs::BuildBeginMessage(1, 5, 2, 2, 0, 0, 1.0f));
    v.assembleShapeJson(cs::BuildChunkHeader(1, 5, 0, 16, 1));
    const auto shortChunk = bytesOf(15, 1);
    v.assembleShapeBinary(shortChunk.data(), shortChunk.size());
    json bad = cs::BuildBeginMessage(1, 6, 2, 2, 0, 0, 1.0f);
    bad["width"] = 513;
    v.assembleShapeJson(bad);
    ASSERT_TRUE(v.getCommittedShape(1, shape));
    EXPECT_EQ(shape.revision, 4u);
    // Another display's shape does not touch the active one's overlay.
    sendShape(v, 0, 9, 2, 2, bytesOf(16, 2));
    ASSERT_TRUE(v.getCommittedShape(0, shape));
    EXPECT_EQ(shape.revision, 9u);
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
    EXPECT_EQ(images.size(), 1u);
    // A hostile display index is refused at the begin message.
    sendShape(v, 77, 1, 2, 2, bytesOf(16, 2));
    EXPECT_FALSE(v.getCommittedShape(77, shape));
}

TEST_F(ViewerCursor, AResetDropsTheShapeInProgressAndADisplayChangeKeepsIt) {
    int x = 0, y = 0;
    bool visible = false;
    cs::CommittedShape shape;
    const auto px = bytesOf(16, 1);
    const auto fill = [&] {
        v.handleCursorStateSync({{"states", {state(0, 1, 2, true, 3)}}});
        sendShape(v, 0, 1, 2, 2, bytesOf(16, 2));
        v.takePrimaryCursorTextureStale();
    };
    const auto empty = [&] {
        return !v.getLiveCursorState(0, x, y, visible) && !v.getCommittedShape(0, shape) &&
               !v.cursorChoiceState(0).hasKind;
    };

    // A display change: the tables go, the overlay's shape is stale, the shape being assembled
    // still completes.
    fill();
    v.assembleShapeJson(cs::BuildBeginMessage(0, 2, 2, 2, 0, 0, 1.0f));
    v.clearTables();
    EXPECT_TRUE(empty());
    EXPECT_TRUE(v.takePrimaryCursorTextureStale());
    v.assembleShapeJson(cs::BuildChunkHeader(0, 2, 0, 16, 1));
    v.assembleShapeBinary(px.data(), px.size());
    ASSERT_TRUE(v.getCommittedShape(0, shape));
    EXPECT_EQ(shape.revision, 2u);

    // Disconnect: the tables and the shape in progress go, and nothing is left stale.
    fill();
    v.assembleShapeJson(cs::BuildBeginMessage(0, 3, 2, 2, 0, 0, 1.0f));
    v.resetTables();
    EXPECT_TRUE(empty());
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
    // The abandoned shape's chunk finds nothing to add to.
    v.assembleShapeJson(cs::BuildChunkHeader(0, 3, 0, 16, 1));
    v.assembleShapeBinary(px.data(), px.size());
    EXPECT_FALSE(v.getCommittedShape(0, shape));
}

TEST_F(ViewerCursor, ActiveDisplayChangeCopiesItsLivePosition) {
    v.handleCursorStateSync({{"states", {state(0, 1, 2, true, 3), state(1, 50, 60, true, 3)}}});
    active = 1;
    const size_t imagesBefore = images.size();
    v.copyActiveToOverlay(1);
    const auto overlay = v.primaryCursorOverlay();
    EXPECT_EQ(overlay.x, 50);
    EXPECT_EQ(overlay.y, 60);
    EXPECT_TRUE(overlay.visible);
    // The render thread draws it there, with the display's picture (none yet: the arrow).
    EXPECT_EQ(position.x, 50);
    EXPECT_EQ(position.y, 60);
    EXPECT_TRUE(position.visible);
    ASSERT_EQ(images.size(), imagesBefore + 1);
    EXPECT_EQ(images.back().width, 0);
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
}

}  // namespace

// A host repeating its cursor state 20,000 times, changing it every 1,000: the render thread,
// the window and the owner's apply (which rebuilds the overlay's picture) hear each change
// once, and the newest state holds.
TEST_F(ViewerCursor, RepeatedCursorStateReachesTheHooksOncePerChange) {
    active = 0;
    const auto bitmap = bytesOf(32 * 32 * 4, 5);
    sendShape(v, 0, 1, 32, 32, bitmap);
    const size_t imagesBefore = images.size();
    const size_t refreshesBefore = refreshes.size();
    constexpr int kMessages = 20'000;
    constexpr int kRun = 1'000;
    for (int i = 0; i < kMessages; ++i) {
        const int step = i / kRun;
        v.handleRemoteCursor(state(0, 10 + step, 20, true, 1));
    }
    EXPECT_EQ(calls.size(), static_cast<size_t>(kMessages / kRun)) << "one move per change";
    EXPECT_EQ(refreshes.size(), refreshesBefore + 1) << "the kind was new once";
    EXPECT_EQ(position.x, 10 + kMessages / kRun - 1);
    for (int i = 0; i < kMessages; ++i) {
        const int step = i / kRun;
        v.handleCursorStateSync({{"type", "cursor-state-sync"}, {"states", {state(0, 500 + step, 20, true, 2 + step)}}});
    }
    EXPECT_EQ(synced.load(), kMessages / kRun) << "the owner applies the active display once per change";
    int x = 0, y = 0;
    bool visible = false;
    ASSERT_TRUE(live(0, x, y, visible));
    EXPECT_EQ(x, 500 + kMessages / kRun - 1);
    EXPECT_EQ(choice(0).kindRevision, static_cast<uint64_t>(2 + kMessages / kRun - 1));
    EXPECT_EQ(images.size(), imagesBefore) << "no picture was rebuilt for a state that did not change the shape";
}

// The controller returns the cursor to its empty state at disconnect, a shape in progress
// included.
TEST(ViewerCursorTeardown, DisconnectEmptiesEveryTable) {
    quorvin::platform::ScopedManualClock clock;
    ViewerController c;
    auto& v = c.cursor();
    v.handleCursorStateSync({{"states", {state(0, 1, 2, true, 3)}}});
    sendShape(v, 0, 1, 2, 2, bytesOf(16, 2));
    // Half a shape in the assembler when the session ends.
    v.assembleShapeJson(cs::BuildBeginMessage(0, 2, 2, 2, 0, 0, 1.0f));
    c.disconnect();
    int x = 0, y = 0;
    bool visible = false;
    cs::CommittedShape shape;
    EXPECT_FALSE(v.getLiveCursorState(0, x, y, visible));
    EXPECT_FALSE(v.getCommittedShape(0, shape));
    EXPECT_FALSE(v.cursorChoiceState(0).hasKind);
    // The abandoned shape's chunk finds nothing to add to.
    v.assembleShapeJson(cs::BuildChunkHeader(0, 2, 0, 16, 1));
    const auto px = bytesOf(16, 1);
    v.assembleShapeBinary(px.data(), px.size());
    EXPECT_FALSE(v.getCommittedShape(0, shape));
}
