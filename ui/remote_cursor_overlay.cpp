// The extra displays' cursor overlay; see remote_cursor_overlay.h.
#include "ui/remote_cursor_overlay.h"

#include <cairo.h>

#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "base/clock.h"
#include "platform/dispatch.h"
#include "ui/native_cursor.h"

namespace quorvin::ui {

namespace {
constexpr const char* kTag = "Viewer";
}

// Maps a remote pixel position into the picture's rectangle inside the view. With remoteW 1920 and
// a picture 960 wide starting at 100, x = 480 gives 480 / 1920 * 960 + 100 = 340.
OverlayFrame placeOverlay(int32_t x, int32_t y, bool visible, int32_t remoteW, int32_t remoteH, float viewW,
                          float viewH, const OverlayImage& image) {
    OverlayFrame f;
    // Rejecting non-positive remote sizes here also protects the divisions below.
    if (!visible || remoteW <= 0 || remoteH <= 0) return f;
    const auto rect = pictureRectIn(viewW, viewH, remoteW, remoteH);
    if (!rect) return f;
    const float x0 = rect->x, y0 = rect->y, cw = rect->width, ch = rect->height;
    const float px = float(x) / float(remoteW) * cw + x0;
    const float py = float(y) / float(remoteH) * ch + y0;
    float w = 0, h = 0;
    bool bitmap = false;
    if (image.revision != 0 && image.width > 0 && image.height > 0) {
        // srcScale is divided out before scaling to the picture: 64 image pixels at scale 2 count
        // as 32 remote pixels, so they span 16 units when 1920 remote pixels fill 960. A scale of
        // 0.1 or less is treated as 1.
        const float k = image.srcScale > 0.1f ? 1.0f / image.srcScale : 1.0f;
        w = std::max(8.0f, k * float(image.width) / float(remoteW) * cw);
        h = std::max(8.0f, k * float(image.height) / float(remoteH) * ch);
        // An image that would be drawn larger than the limit on either side falls back to the
        // arrow size rather than being shrunk.
        const float limit = float(kMaxCursorRasterSide);
        bitmap = w <= limit && h <= limit;
    }
    if (!bitmap) {
        // The arrow follows the picture height with a floor of 10: a height of 1000 gives 12 by
        // 15.6.
        w = std::max(0.012f * ch, 10.0f);
        h = 1.3f * w;
    }
    // Only a cursor wholly outside the picture is dropped; one that overlaps or just touches an
    // edge still gets a frame.
    if (x0 + cw < px || y0 + ch < py || px + w < x0 || py + h < y0) return f;
    f.shown = true;
    f.x = px;
    f.y = py;
    f.width = w;
    f.height = h;
    f.bitmap = bitmap;
    return f;
}

void drawOverlayArrow(cairo_t* cr) {
    // The outline in an area whose origin is its bottom-left corner, drawn with y pointing down.
    static const double points[][2] = {{0, 21}, {0, 0}, {5.5, 5.5}, {9.5, 0}, {12, 1.5}, {8, 7}, {13, 7}};
    cairo_save(cr);
    cairo_new_path(cr);
    for (size_t i = 0; i < sizeof(points) / sizeof(points[0]); ++i) {
        // Flips y within the 21-unit height, so the tip at {0, 21} lands on the origin.
        const double px = points[i][0], py = 21 - points[i][1];
        if (i == 0) cairo_move_to(cr, px, py);
        else cairo_line_to(cr, px, py);
    }
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Preserving the path lets the stroke below outline the same shape.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Held by a shared_ptr so that scheduled tasks can refer to it weakly and outlive the queue
// object.
struct RemoteCursorOverlayQueue::State {
    WindowList windows;
    std::function<bool()> showCursor;
    std::mutex mutex;
    std::map<int32_t, RemoteCursorEntry> latest;
    std::map<int32_t, RemoteCursorEntry> lastApplied;
    std::atomic<bool> applyPending{false};
    std::atomic<int64_t> lastApplyMs{0};
    std::atomic<uint64_t> eventsRx{0};
    std::atomic<uint64_t> dispatches{0};
    std::atomic<uint64_t> appliesExecuted{0};
    std::atomic<uint64_t> appliesDeduped{0};
    std::atomic<int64_t> lastSummaryMs{0};
};

namespace {

void emitSummaryIfDue(std::atomic<int64_t>& lastSummaryMs,
                      std::atomic<uint64_t>& events, std::atomic<uint64_t>& dispatches,
                      std::atomic<uint64_t>& executed, std::atomic<uint64_t>& deduped) {
    const int64_t now = quorvin::platform::clock().wallMs();
    const int64_t last = lastSummaryMs.load();
    // A stored time of 0 means no summary yet, so the first call always passes.
    if (last != 0 && now - last < RemoteCursorOverlayQueue::kSummaryEveryMs) return;
    lastSummaryMs = now;
    // Reading and zeroing in one step loses no increments, and makes counters() report totals
    // since the last summary rather than lifetime totals.
    const uint64_t e = events.exchange(0), d = dispatches.exchange(0), x = executed.exchange(0),
                   u = deduped.exchange(0);
    if (e == 0 && d == 0) return;
    // Share of events that needed no dispatch of their own: 100 events and 25 dispatches give
    // 0.75. The counters are swapped one after another, so d can exceed e; the check keeps the
    // unsigned subtraction from wrapping.
    const double ratio = e == 0 ? 0.0 : double(d > e ? 0 : e - d) / double(e);
    Logger::log(LogLevel::Basic, kTag,
                "REMOTE-CURSOR-COALESCE eventsRx=%llu dispatches=%llu appliesExecuted=%llu appliesDeduped=%llu "
                "coalesceRatio=%.2f",
                static_cast<unsigned long long>(e), static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(x), static_cast<unsigned long long>(u), ratio);
}

void applyState(RemoteCursorOverlayQueue::State& s) {
    // Cleared before the entries are copied, so an event arriving during this run can schedule
    // another apply. Clearing it afterwards could leave that event's position undelivered until
    // the next one.
    s.applyPending = false;
    s.lastApplyMs = quorvin::platform::clock().steadyMs();
    const bool show = s.showCursor ? s.showCursor() : true;
    std::map<int32_t, RemoteCursorEntry> latest;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Working from a copy lets the window callbacks run without the mutex held, so they may
        // call back into the queue.
        latest = s.latest;
    }
    const auto windows = s.windows ? s.windows() : std::vector<RemoteCursorOverlayQueue::Window>{};
    for (const auto& w : windows) {
        // When the cursor is not to be shown, this default entry goes to every window, including
        // those with no stored position.
        RemoteCursorEntry state;
        if (show) {
            auto it = latest.find(w.displayIndex);
            if (it == latest.end()) continue;
            state = it->second;
        }
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // A display seen for the first time gets a default entry here, so a first state equal
            // to the default counts as a duplicate and triggers no update.
            RemoteCursorEntry& applied = s.lastApplied[w.displayIndex];
            if (applied == state) {
                ++s.appliesDeduped;
                continue;
            }
            applied = state;
            ++s.appliesExecuted;
        }
        if (w.update) w.update(state);
    }
    emitSummaryIfDue(s.lastSummaryMs, s.eventsRx, s.dispatches, s.appliesExecuted, s.appliesDeduped);
}

}  // namespace

RemoteCursorOverlayQueue::RemoteCursorOverlayQueue(WindowList windows, std::function<bool()> showCursor)
    : state_(std::make_shared<State>()) {
    state_->windows = std::move(windows);
    state_->showCursor = std::move(showCursor);
}

RemoteCursorOverlayQueue::~RemoteCursorOverlayQueue() = default;

void RemoteCursorOverlayQueue::queue(int32_t x, int32_t y, bool visible, int32_t displayIndex) {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Stored before the pending flag is tested: if an apply is already pending, it has yet to
        // copy the map and will pick this entry up.
        s.latest[displayIndex] = {x, y, visible};
    }
    ++s.eventsRx;
    bool expected = false;
    // Only the caller that turns the flag from false to true schedules a task; the others rely on
    // that one.
    if (!s.applyPending.compare_exchange_strong(expected, true)) return;
    ++s.dispatches;
    const int64_t now = quorvin::platform::clock().steadyMs();
    const int64_t last = s.lastApplyMs.load();
    // Waits out the rest of the spacing: if the last apply was 5 ms ago, the delay is
    // kApplySpacingMs - 5. With no apply yet, last is 0 and the task goes out at once.
    const int64_t delay = last > 0 && now < last + kApplySpacingMs ? last + kApplySpacingMs - now : 0;
    // A weak reference turns the task into a no-op if the queue is destroyed before it runs.
    std::weak_ptr<State> weak = state_;
    auto task = [weak] {
        if (auto locked = weak.lock()) applyState(*locked);
    };
    if (delay == 0) {
        quorvin::platform::mainQueue().async(std::move(task));
    } else {
        quorvin::platform::after(delay, quorvin::platform::mainQueue(), std::move(task));
    }
}

// Runs on the calling thread at once, ignoring the spacing; unchanged windows are still skipped.
void RemoteCursorOverlayQueue::applyLatest() { applyState(*state_); }

// Dropping both entries means later applies skip this display while the cursor is shown, until
// queue() supplies a new position, which is then compared with a default entry instead of the old
// one.
void RemoteCursorOverlayQueue::forgetDisplay(int32_t displayIndex) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->latest.erase(displayIndex);
    state_->lastApplied.erase(displayIndex);
}

void RemoteCursorOverlayQueue::forgetAll() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->latest.clear();
    state_->lastApplied.clear();
}

RemoteCursorOverlayQueue::Counters RemoteCursorOverlayQueue::counters() const {
    return {state_->eventsRx.load(), state_->dispatches.load(), state_->appliesExecuted.load(),
            state_->appliesDeduped.load()};
}

bool RemoteCursorOverlayQueue::applyPending() const { return state_->applyPending.load(); }

}  // namespace quorvin::ui
