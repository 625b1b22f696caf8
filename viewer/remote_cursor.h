// The host's cursor on the viewer: the per-display cursor state ("remote-cursor",
// "cursor-state-sync"), the bitmaps reassembled from the "cursor-shape" channel and committed
// per display, and the primary display's overlay, handed to the render thread through hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "input/cursor_model.h"
#include "platform/video_presenter.h"

namespace quorvin::viewer {

// The host's cursor state messages act on change: one that leaves every table and the overlay
// as they were reaches neither the render thread nor the window.
//
// Written by the dispatch thread ("remote-cursor", "cursor-state-sync", display changes) and
// the "cursor-shape" channel's handler, read by the main thread (native cursor) and the render
// thread (overlay), reset by disconnect's worker. mutex_ guards the tables and is a leaf;
// readers copy under it and build images after releasing it. assemblerMutex_ keeps a reset from
// meeting a shape handler still running; it is taken before mutex_, never inside it.
class RemoteCursor {
public:
    // The clock the shape latency is measured on, looked up at each use.
    using ClockSource = platform::Clock& (*)();

    struct LiveCursorPos {
        int32_t x = 0;
        int32_t y = 0;
        bool visible = false;
    };
    // What the native cursor of one display is chosen from.
    struct CursorChoiceState {
        bool hasKind = false;
        cursor_shape::CursorKind kind = cursor_shape::CursorKind::Unknown;
        uint64_t kindRevision = 0;
        cursor_shape::ResizeDetail detail;
        uint64_t shapeRevision = 0;  // of the committed shape, 0 when none
    };
    // The primary display's cursor overlay, drawn by the render thread over the picture.
    struct PrimaryCursorOverlay {
        int32_t x = 0;
        int32_t y = 0;
        bool visible = false;
        bool textureStale = false;  // the committed shape changed: rebuild the overlay image
    };

    // What the cursor reports, fixed at construction; each is called outside the cursor's
    // locks, except activeDisplay, which only reads.
    struct Hooks {
        // The host display shown in the main view.
        std::function<int()> activeDisplay;
        // The overlay's position in pixels of the remote frame, and its picture (an empty image
        // restores the arrow), for the render thread.
        std::function<void(int x, int y, bool visible)> overlayPosition;
        std::function<void(platform::OverlayCursorImage image)> overlayImage;
        // The native cursor should be chosen again.
        std::function<void(const char* reason)> nativeRefresh;
        // A "remote-cursor" moved the cursor of that display (the window's slot).
        std::function<void(int x, int y, bool visible, int displayIndex)> moved;
        // A "cursor-state-sync" was stored: the owner applies the active display's state.
        std::function<void()> stateSynced;
    };

    explicit RemoteCursor(Hooks hooks, ClockSource clock = &platform::clock);
    RemoteCursor(const RemoteCursor&) = delete;
    RemoteCursor& operator=(const RemoteCursor&) = delete;

    // "remote-cursor" and "cursor-state-sync" from the host (dispatch thread).
    void handleRemoteCursor(const nlohmann::json& message);
    void handleCursorStateSync(const nlohmann::json& message);
    // The "cursor-shape" channel, in message order (peer connection's thread).
    void assembleShapeJson(const nlohmann::json& message);
    void assembleShapeBinary(const std::byte* data, size_t length);

    bool getCommittedShape(int displayIndex, cursor_shape::CommittedShape& out) const;
    bool getLiveCursorState(int displayIndex, int& x, int& y, bool& visible) const;
    CursorChoiceState cursorChoiceState(int displayIndex) const;
    PrimaryCursorOverlay primaryCursorOverlay() const;
    // The render thread took the stale shape: clears the flag, true when it was set.
    bool takePrimaryCursorTextureStale();

    // disconnect(): the assembler fully reset and all six tables emptied. A display change
    // empties the tables and keeps a shape in progress, and marks the overlay's shape stale.
    void resetTables();
    void clearTables();
    // The active display's live position into the primary overlay (marks the shape stale).
    void copyActiveToOverlay(int activeDisplayIndex);

private:
    struct CursorTables;
    // Under mutex_: stores a display's announced shape revision and live position; true when
    // either changed.
    static bool storeLiveState(CursorTables& t, int32_t displayIndex, uint64_t shapeRevision, LiveCursorPos pos);
    // Stores a finished shape for a display and asks for a native cursor refresh.
    void commitAssembledShape(int displayIndex, cursor_shape::CommittedShape&& shape);
    // Hands the primary overlay's position, and its picture when the committed shape changed,
    // to the render thread.
    void syncRenderOverlay();
    int64_t nowMs() const { return clock_().steadyMs(); }

    struct CursorTables {
        std::map<int32_t, uint64_t> announcedShapeRevision;
        std::map<int32_t, LiveCursorPos> livePosition;
        std::map<int32_t, cursor_shape::CursorKind> kind;
        std::map<int32_t, uint64_t> kindRevision;
        std::map<int32_t, cursor_shape::ResizeDetail> resizeDetail;
        std::map<int32_t, cursor_shape::CommittedShape> committed;
        PrimaryCursorOverlay overlay;
    };

    const Hooks hooks_;
    const ClockSource clock_;
    mutable std::mutex mutex_;
    CursorTables tables_;
    std::mutex assemblerMutex_;
    cursor_shape::Assembler assembler_;
    std::atomic<int64_t> shapeBeginMs_{0};
};

}  // namespace quorvin::viewer
