// The viewer's side of the remote cursor: the host's per-display cursor state ("remote-cursor",
// "cursor-state-sync"), the bitmaps reassembled from the "cursor-shape" channel, the primary
// display's overlay position.
#include "viewer/remote_cursor.h"

#include <utility>

#include "base/checked_json.h"
#include "base/log_text.h"
#include "base/logger.h"

namespace quorvin::viewer {

namespace cs = quorvin::cursor_shape;
using json = nlohmann::json;

namespace {

// Keeps what the host reports about its cursor in one set of tables per display, and turns changes
// into hook calls for the render thread and the window. State messages are merged into the tables
// under mutex_, while shape messages pass through the assembler under assemblerMutex_ and reach
// the tables once a bitmap is complete. Both paths end in syncRenderOverlay, which hands on the
// overlay's position and, when the textureStale flag was set, a rebuilt picture. Hooks other than
// activeDisplay run after the locks are released, so methods here lock in a short scope first and
// notify afterwards.
constexpr const char* kTag = "Viewer";

// A number of the message for a log line only; 0 (or `fallback`) when it does not read.
template <class T>
T logNumber(const nlohmann::json& message, const char* key, T fallback = 0) {
    return quorvin::checked::numberOr<T>(message, key, fallback);
}

}  // namespace

RemoteCursor::RemoteCursor(Hooks hooks, ClockSource clock) : hooks_(std::move(hooks)), clock_(clock) {}

// ---- state messages ---------------------------------------------------------------------------

bool RemoteCursor::storeLiveState(CursorTables& t, int32_t d, uint64_t shapeRevision, LiveCursorPos pos) {
    bool changed = false;
    const auto revIt = t.announcedShapeRevision.find(d);
    if (revIt == t.announcedShapeRevision.end() || revIt->second != shapeRevision) {
        t.announcedShapeRevision[d] = shapeRevision;
        changed = true;
    }
    const auto posIt = t.livePosition.find(d);
    if (posIt == t.livePosition.end() || posIt->second.x != pos.x || posIt->second.y != pos.y ||
        posIt->second.visible != pos.visible) {
        t.livePosition[d] = pos;
        changed = true;
    }
    return changed;
}

void RemoteCursor::handleRemoteCursor(const json& message) {
    cs::StateDefaults defaults;
    // The fallback display is the one shown now, looked up before mutex_ is taken.
    defaults.displayIndex = hooks_.activeDisplay();
    defaults.visible = true;
    const auto state = cs::ParseCursorState(message, defaults);
    if (!state) return;
    const int32_t d = state->displayIndex;
    bool kindChanged = false;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& t = tables_;
        changed = storeLiveState(t, d, state->shapeRevision, {state->x, state->y, state->visible});
        if (state->hasKind) {
            const auto revIt = t.kindRevision.find(d);
            const bool hasRevision = revIt != t.kindRevision.end();
            const auto kindIt = t.kind.find(d);
            const auto detailIt = t.resizeDetail.find(d);
            const cs::ResizeDetail stored = detailIt == t.resizeDetail.end() ? cs::ResizeDetail{} : detailIt->second;
            // A display with no kind stored yet counts as different, so its first kind is taken
            // whatever its revision.
            const bool differs = kindIt == t.kind.end() || kindIt->second != state->kind || !(stored == state->detail);
            const bool newer = !hasRevision || state->kindRevision > revIt->second;
            // A differing kind is stored even when its revision is not newer, but the stored
            // revision only moves up. With revision 7 stored, a message at revision 5 with another
            // kind replaces the kind and leaves 7; one at revision 8 with the same kind raises the
            // revision without causing a native refresh.
            if (differs || newer) {
                kindChanged = differs;
                t.kind[d] = state->kind;
                t.resizeDetail[d] = state->detail;
            }
            if (newer) t.kindRevision[d] = state->kindRevision;
            changed = changed || differs || newer;
        }
        auto& overlay = t.overlay;
        const PrimaryCursorOverlay before = overlay;
        // The hook is called with mutex_ held, so it must not call back into a method of this
        // class that locks it. A message for another display hides the overlay but leaves its last
        // x and y in place.
        if (d == hooks_.activeDisplay()) {
            overlay.x = state->x;
            overlay.y = state->y;
            overlay.visible = state->visible;
        } else {
            overlay.visible = false;
        }
        changed = changed || overlay.x != before.x || overlay.y != before.y || overlay.visible != before.visible;
    }
    // The same state again moves nothing: the render thread and the window hear only changes.
    if (!changed) return;
    syncRenderOverlay();
    if (kindChanged) hooks_.nativeRefresh("remote-cursor");
    hooks_.moved(static_cast<int>(state->x), static_cast<int>(state->y), state->visible, static_cast<int>(d));
}

void RemoteCursor::handleCursorStateSync(const json& message) {
    if (!message.is_object()) return;
    const auto it = message.find("states");
    if (it == message.end() || !it->is_array()) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& t = tables_;
        for (const auto& element : *it) {
            // An element of the wrong shape, or for a display outside the kept range, is skipped.
            const auto state = cs::ParseCursorState(element, cs::StateDefaults{});
            if (!state) continue;
            const int32_t d = state->displayIndex;
            // The store is the left operand on purpose: with `changed` first, the short circuit
            // would skip storing every element after the first change.
            changed = storeLiveState(t, d, state->shapeRevision, {state->x, state->y, state->visible}) || changed;
            if (!state->hasKind) continue;
            const auto revIt = t.kindRevision.find(d);
            // Here an equal revision is skipped too, unlike in handleRemoteCursor: with 5 stored,
            // 5 is passed over even if the kind differs, and 6 is taken. The position above has
            // been stored either way.
            if (revIt != t.kindRevision.end() && revIt->second >= state->kindRevision) continue;
            t.kind[d] = state->kind;
            t.kindRevision[d] = state->kindRevision;
            t.resizeDetail[d] = state->detail;
            changed = true;
        }
    }
    // Applying the active display's state rebuilds the overlay's picture and asks for a native
    // cursor refresh: a sync that changed nothing costs neither.
    if (!changed) return;
    // This method writes only the per-display tables, not the overlay. The owner's hook therefore
    // runs first, so that whatever it copies into the overlay is what the next call hands to the
    // render thread.
    hooks_.stateSynced();
    syncRenderOverlay();
}

// ---- the "cursor-shape" channel -----------------------------------------------------------------

void RemoteCursor::assembleShapeJson(const json& message) {
    const std::string type = quorvin::checked::textOr(message, "type", "");
    // The start time is noted before the assembler judges the message, and a later begin
    // overwrites it. It is atomic because it is written outside both locks, while a reset may
    // clear it from another thread.
    if (type == cs::kMsgBegin) shapeBeginMs_ = nowMs();
    int32_t result = cs::kNotShape;
    {
        std::lock_guard<std::mutex> lock(assemblerMutex_);
        result = assembler_.onJsonMessage(message);
    }
    if (result != cs::kRejected) return;
    Logger::log(LogLevel::Basic, kTag,
                "cursor-shape-validate-fail session=local display=%d revision=%llu width=%u height=%u stage=json "
                "type=%s reason=assembler-rejected",
                logNumber<int32_t>(message, "displayIndex", -1),
                static_cast<unsigned long long>(logNumber<uint64_t>(message, "revision")),
                logNumber<uint32_t>(message, "width"), logNumber<uint32_t>(message, "height"),
                printableForLog(quorvin::checked::textOr(message, "type", "?"), 64).c_str());
}

void RemoteCursor::assembleShapeBinary(const std::byte* data, size_t length) {
    int32_t display = -1;
    uint64_t revision = 0;
    uint32_t width = 0, height = 0;
    int32_t result = cs::kNotShape;
    cs::CommittedShape shape;
    {
        std::lock_guard<std::mutex> lock(assemblerMutex_);
        // Noted first: the assembler forgets them when the shape completes.
        display = assembler_.displayIndex();
        revision = assembler_.revision();
        width = assembler_.width();
        height = assembler_.height();
        result = assembler_.onBinaryMessage(reinterpret_cast<const uint8_t*>(data), length);
        if (result == cs::kComplete) shape = assembler_.takeCompleted();
    }
    if (result == cs::kComplete) {
        // Called after assemblerMutex_ is released, since the commit takes mutex_ and calls hooks.
        commitAssembledShape(display, std::move(shape));
    } else if (result == cs::kRejected) {
        Logger::log(LogLevel::Basic, kTag,
                    "cursor-shape-validate-fail session=local display=%d revision=%llu width=%u height=%u "
                    "stage=binary bytes=%zu reason=assembler-rejected",
                    display, static_cast<unsigned long long>(revision), width, height, length);
    }
}

void RemoteCursor::commitAssembledShape(int displayIndex, cs::CommittedShape&& shape) {
    // Taking the time and zeroing it in one step means one begin is measured at most once. Zero
    // stands for no begin noted, for instance after a reset, and the latency is then logged as 0.
    const int64_t begin = shapeBeginMs_.exchange(0);
    const long long latency = begin > 0 ? static_cast<long long>(nowMs() - begin) : 0;
    // Copied for the log line below, because the shape is moved into the table before it is
    // written.
    const uint64_t revision = shape.revision;
    const uint32_t width = shape.width, height = shape.height;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tables_.committed[displayIndex] = std::move(shape);
        // A shape for a display not in the main view is stored without touching the overlay's
        // picture.
        if (displayIndex == hooks_.activeDisplay()) tables_.overlay.textureStale = true;
    }
    Logger::log(LogLevel::Basic, kTag,
                "cursor-shape-commit-latency display=%d revision=%llu width=%u height=%u latencyMs=%lld", displayIndex,
                static_cast<unsigned long long>(revision), width, height, latency);
    syncRenderOverlay();
    hooks_.nativeRefresh("cursor-shape-commit");
}

// ---- readers ----------------------------------------------------------------------------------

bool RemoteCursor::getCommittedShape(int displayIndex, cs::CommittedShape& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tables_.committed.find(displayIndex);
    // An entry whose revision is kRevisionNone is treated like a missing one. In both cases `out`
    // is left as the caller passed it.
    if (it == tables_.committed.end() || it->second.revision == cs::kRevisionNone) return false;
    out = it->second;
    return true;
}

bool RemoteCursor::getLiveCursorState(int displayIndex, int& x, int& y, bool& visible) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = tables_.livePosition.find(displayIndex);
    if (it == tables_.livePosition.end()) return false;
    x = it->second.x;
    y = it->second.y;
    visible = it->second.visible;
    return true;
}

// Gathers everything under one lock, so the kind, its detail and the revisions belong to the same
// moment. What a display lacks keeps its default. The shape revision comes from the committed
// bitmap, not from the one announced in state messages, which may still be on its way.
RemoteCursor::CursorChoiceState RemoteCursor::cursorChoiceState(int displayIndex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& t = tables_;
    CursorChoiceState out;
    if (auto it = t.kind.find(displayIndex); it != t.kind.end()) {
        out.hasKind = true;
        out.kind = it->second;
    }
    if (auto it = t.kindRevision.find(displayIndex); it != t.kindRevision.end()) out.kindRevision = it->second;
    if (auto it = t.resizeDetail.find(displayIndex); it != t.resizeDetail.end()) out.detail = it->second;
    if (auto it = t.committed.find(displayIndex); it != t.committed.end()) out.shapeRevision = it->second.revision;
    return out;
}

RemoteCursor::PrimaryCursorOverlay RemoteCursor::primaryCursorOverlay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tables_.overlay;
}

bool RemoteCursor::takePrimaryCursorTextureStale() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading and clearing happen under the same lock, so of two concurrent callers only one sees
    // true and rebuilds the picture.
    return std::exchange(tables_.overlay.textureStale, false);
}

// ---- resets and display changes --------------------------------------------------------------

void RemoteCursor::clearTables() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgetting the revisions also lets the next state message count as a change, even with lower
    // numbers than before. Nothing is sent from here: the stale flag waits for the next
    // syncRenderOverlay.
    tables_ = CursorTables{};
    tables_.overlay.textureStale = true;
}

void RemoteCursor::resetTables() {
    {
        std::lock_guard<std::mutex> lock(assemblerMutex_);
        // The assembler is cleared under its own lock, released before mutex_ is taken, so the two
        // are not nested.
        assembler_.reset();
    }
    shapeBeginMs_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    tables_ = CursorTables{};
}

void RemoteCursor::copyActiveToOverlay(int active) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& t = tables_;
        const auto it = t.livePosition.find(active);
        // A display with no position yet gives 0, 0 and hidden, which keeps the previous display's
        // cursor from staying on screen.
        const LiveCursorPos pos = it == t.livePosition.end() ? LiveCursorPos{} : it->second;
        t.overlay.x = pos.x;
        t.overlay.y = pos.y;
        t.overlay.visible = pos.visible;
        t.overlay.textureStale = true;
    }
    syncRenderOverlay();
}

// Must be called without mutex_ held, because each helper it uses locks that non-recursive mutex
// itself.
void RemoteCursor::syncRenderOverlay() {
    const PrimaryCursorOverlay overlay = primaryCursorOverlay();
    hooks_.overlayPosition(overlay.x, overlay.y, overlay.visible);
    // The flag is taken before the shape is read. A commit arriving in between sets it again, so a
    // later call rebuilds with the newer bitmap.
    if (!takePrimaryCursorTextureStale()) return;
    // The active display's committed bitmap, or an empty image: the render thread then draws
    // its built-in arrow.
    platform::OverlayCursorImage image;
    cs::CommittedShape shape;
    // The picture is used only when its buffer matches its size exactly, four bytes per pixel: 32
    // by 32 needs 4096 bytes. The cast widens the product before multiplying. Otherwise the image
    // stays empty.
    if (getCommittedShape(hooks_.activeDisplay(), shape) && shape.width > 0 && shape.height > 0 &&
        shape.pixels.size() == static_cast<size_t>(shape.width) * shape.height * 4) {
        image.width = static_cast<int>(shape.width);
        image.height = static_cast<int>(shape.height);
        image.hotspotX = static_cast<int>(shape.hotspotX);
        image.hotspotY = static_cast<int>(shape.hotspotY);
        image.sourceScale = shape.srcScale;
        // `shape` is a local copy, so moving its pixels out and swapping them leaves the committed
        // bitmap in BGRA for other readers.
        image.rgba = std::move(shape.pixels);
        for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);  // BGRA → RGBA
    }
    hooks_.overlayImage(std::move(image));
}

}  // namespace quorvin::viewer
