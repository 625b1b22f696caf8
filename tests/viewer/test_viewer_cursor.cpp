// The viewer's remote-cursor state: "cursor-state-sync" and "remote-cursor" against the
// per-display tables (kind revisions, resize details, hostile display indexes), bitmaps
// assembled from the "cursor-shape" channel and committed per display, the primary overlay,
// and the reset at disconnect.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/cursor_model.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "viewer/viewer_controller.h"
#include "viewer_test_support.h"

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;
using Peer = ViewerControllerTestPeer;

namespace {

std::vector<std::byte> bytesOf(size_t n, uint8_t seed) {
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(uint8_t(i * 7 + seed));
    return v;
}

// Sends one bitmap through the controller's "cursor-shape" handlers, chunk by chunk.
void sendShape(ViewerController& v, int display, uint64_t revision, uint32_t w, uint32_t h,
               const std::vector<std::byte>& px, float scale = 1.0f) {
    v.handleCursorShapeJson(cs::BuildBeginMessage(display, revision, w, h, 1, 2, scale));
    const uint32_t bytes = w * h * 4, count = cs::ChunkCountFor(bytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = std::min<uint32_t>(16384, bytes - i * 16384);
        v.handleCursorShapeJson(cs::BuildChunkHeader(display, revision, i, len, count));
        v.handleCursorShapeBinary(px.data() + i * 16384, len);
    }
}

json state(int display, int x, int y, bool visible, uint64_t kindRevision, const char* kind = "arrow") {
    return {{"displayIndex", display}, {"x", x}, {"y", y}, {"visible", visible}, {"shapeRevision", 0},
            {"cursorKind", kind},      {"cursorKindRevision", kindRevision}};
}

class ViewerCursor : public ::testing::Test {
protected:
    quorvin::platform::ScopedManualClock clock;
    ViewerController v;

    ViewerController::CursorChoiceState choice(int d) const { return v.cursorChoiceState(d); }
    bool live(int d, int& x, int& y, bool& visible) const { return v.getLiveCursorState(d, x, y, visible); }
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
}

TEST_F(ViewerCursor, RemoteCursorUpdatesTheOverlayAndRefreshesOnKindChanges) {
    std::vector<std::tuple<int, int, bool, int>> calls;
    v.updateCallbacks([&](ViewerController::Callbacks& c) {
        c.onRemoteCursor = [&](int x, int y, bool visible, int d) { calls.emplace_back(x, y, visible, d); };
    });
    v.activeDisplayIndex = 0;
    const uint64_t before = Peer::cursorRefreshRequests(v);
    v.handleRemoteCursor(state(0, 100, 200, true, 1));
    EXPECT_EQ(Peer::cursorRefreshRequests(v) - before, 1u);
    auto overlay = v.primaryCursorOverlay();
    EXPECT_EQ(overlay.x, 100);
    EXPECT_TRUE(overlay.visible);

    // The same kind again, moved: no refresh. A lower revision with another kind still shows
    // the new kind (the host's own "not-allowed" hints carry revisions of their own).
    v.handleRemoteCursor(state(0, 101, 200, true, 1));
    EXPECT_EQ(Peer::cursorRefreshRequests(v) - before, 1u);
    v.handleRemoteCursor(state(0, 101, 200, true, 0, "not-allowed"));
    EXPECT_EQ(choice(0).kind, cs::CursorKind::NotAllowed);
    EXPECT_EQ(choice(0).kindRevision, 1u);
    EXPECT_EQ(Peer::cursorRefreshRequests(v) - before, 2u);

    // Another display hides the primary overlay; a message without a display index is the
    // active display's, and one without "visible" counts as visible.
    v.handleRemoteCursor(state(2, 5, 5, true, 1));
    EXPECT_FALSE(v.primaryCursorOverlay().visible);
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
    v.activeDisplayIndex = 1;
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
    {
        std::lock_guard<std::mutex> lock(v.renderStage().presentation().cursorMutex);
        const auto& image = v.renderStage().presentation().cursorImage;
        EXPECT_TRUE(v.renderStage().presentation().cursorImageDirty);
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 65);
        EXPECT_EQ(image.hotspotY, 2);
        EXPECT_FLOAT_EQ(image.sourceScale, 2.0f);
        ASSERT_EQ(image.rgba.size(), px.size());
        EXPECT_EQ(image.rgba[0], std::to_integer<uint8_t>(px[2]));
        EXPECT_EQ(image.rgba[1], std::to_integer<uint8_t>(px[1]));
        EXPECT_EQ(image.rgba[2], std::to_integer<uint8_t>(px[0]));
        EXPECT_EQ(image.rgba[3], std::to_integer<uint8_t>(px[3]));
        v.renderStage().presentation().cursorImageDirty = false;
    }
    EXPECT_EQ(v.cursorChoiceState(1).shapeRevision, 4u);

    // A truncated chunk and a bad begin leave the committed shape alone.
    v.handleCursorShapeJson(cs::BuildBeginMessage(1, 5, 2, 2, 0, 0, 1.0f));
    v.handleCursorShapeJson(cs::BuildChunkHeader(1, 5, 0, 16, 1));
    const auto shortChunk = bytesOf(15, 1);
    v.handleCursorShapeBinary(shortChunk.data(), shortChunk.size());
    json bad = cs::BuildBeginMessage(1, 6, 2, 2, 0, 0, 1.0f);
    bad["width"] = 513;
    v.handleCursorShapeJson(bad);
    ASSERT_TRUE(v.getCommittedShape(1, shape));
    EXPECT_EQ(shape.revision, 4u);
    // Another display's shape does not touch the active one's overlay.
    sendShape(v, 0, 9, 2, 2, bytesOf(16, 2));
    ASSERT_TRUE(v.getCommittedShape(0, shape));
    EXPECT_EQ(shape.revision, 9u);
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
    {
        std::lock_guard<std::mutex> lock(v.renderStage().presentation().cursorMutex);
        EXPECT_FALSE(v.renderStage().presentation().cursorImageDirty);
        EXPECT_EQ(v.renderStage().presentation().cursorImage.width, 64);
    }
    // A hostile display index is refused at the begin message.
    sendShape(v, 77, 1, 2, 2, bytesOf(16, 2));
    EXPECT_FALSE(v.getCommittedShape(77, shape));
}

TEST_F(ViewerCursor, DisconnectEmptiesEveryTable) {
    v.handleCursorStateSync({{"states", {state(0, 1, 2, true, 3)}}});
    sendShape(v, 0, 1, 2, 2, bytesOf(16, 2));
    // Half a shape in the assembler when the session ends.
    v.handleCursorShapeJson(cs::BuildBeginMessage(0, 2, 2, 2, 0, 0, 1.0f));
    v.disconnect();
    int x = 0, y = 0;
    bool visible = false;
    cs::CommittedShape shape;
    EXPECT_FALSE(v.getLiveCursorState(0, x, y, visible));
    EXPECT_FALSE(v.getCommittedShape(0, shape));
    EXPECT_FALSE(v.cursorChoiceState(0).hasKind);
    // The abandoned shape's chunk finds nothing to add to.
    v.handleCursorShapeJson(cs::BuildChunkHeader(0, 2, 0, 16, 1));
    const auto px = bytesOf(16, 1);
    v.handleCursorShapeBinary(px.data(), px.size());
    EXPECT_FALSE(v.getCommittedShape(0, shape));
}

TEST_F(ViewerCursor, ActiveDisplayChangeCopiesItsLivePosition) {
    v.handleCursorStateSync({{"states", {state(0, 1, 2, true, 3), state(1, 50, 60, true, 3)}}});
    v.activeDisplayIndex = 1;
    v.applyActiveDisplayCursorState();
    const auto overlay = v.primaryCursorOverlay();
    EXPECT_EQ(overlay.x, 50);
    EXPECT_EQ(overlay.y, 60);
    EXPECT_TRUE(overlay.visible);
    // The render thread draws it there, with the display's picture (none yet: the arrow).
    {
        std::lock_guard<std::mutex> lock(v.renderStage().presentation().cursorMutex);
        EXPECT_EQ(v.renderStage().presentation().cursorX, 50);
        EXPECT_EQ(v.renderStage().presentation().cursorY, 60);
        EXPECT_TRUE(v.renderStage().presentation().cursorVisible);
        EXPECT_TRUE(v.renderStage().presentation().cursorImageDirty);
        EXPECT_EQ(v.renderStage().presentation().cursorImage.width, 0);
    }
    EXPECT_FALSE(v.takePrimaryCursorTextureStale());
    quorvin::platform::pumpMainQueue();
}

}  // namespace
