// The host cursor drawn over the pictures of extra remote displays, whose own pipelines draw no
// cursor: where the overlay goes on the picture and how big it is (the host's bitmap, or a
// built-in arrow while there is none), the arrow itself, and the queue that coalesces the
// host's cursor states per display and hands them to the windows on the main queue at most
// once every 16 ms, skipping windows whose state did not change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _cairo cairo_t;

namespace quorvin::ui {

// The image the overlay shows: revision 0 is the built-in arrow (16 x 21).
struct OverlayImage {
    uint64_t revision = 0;
    int32_t width = 16;
    int32_t height = 21;
    float srcScale = 1.0f;
};

struct OverlayFrame {
    bool shown = false;
    float x = 0, y = 0, width = 0, height = 0;
    // The image's bitmap is drawn; false: the built-in arrow (none yet, or the bitmap would be
    // drawn larger than kMaxCursorRasterSide on a side).
    bool bitmap = false;
};

// The overlay for a state (x, y in pixels of the display's frame: the bitmap's top-left corner,
// or the hot spot while the arrow is shown) on a remoteW x remoteH picture fitted into a
// viewW x viewH view. Not shown when invisible, before the remote size is known, or when the
// overlay would lie wholly outside the picture. A bitmap scaled beyond kMaxCursorRasterSide a
// side (a host announcing a tiny display) gives way to the arrow.
OverlayFrame placeOverlay(int32_t x, int32_t y, bool visible, int32_t remoteW, int32_t remoteH, float viewW,
                          float viewH, const OverlayImage& image);

// The built-in arrow into a 16 x 21 area at the origin, tip at the top-left corner.
void drawOverlayArrow(cairo_t* cr);

struct RemoteCursorEntry {
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    bool operator==(const RemoteCursorEntry&) const = default;
};

// One connection's queue. `queue` may be called from any thread; everything else on the main
// thread. Work scheduled on the main queue holds the queue's state weakly.
class RemoteCursorOverlayQueue {
public:
    // An extra-display window: its display and how to update its overlay.
    struct Window {
        int32_t displayIndex = -1;
        std::function<void(const RemoteCursorEntry& state)> update;
    };
    using WindowList = std::function<std::vector<Window>()>;

    struct Counters {
        uint64_t eventsRx = 0;
        uint64_t dispatches = 0;
        uint64_t appliesExecuted = 0;
        uint64_t appliesDeduped = 0;
    };

    // `windows` lists the extra-display windows at each apply; `showCursor` is the connection's
    // show-remote-cursor option (off: every overlay is hidden).
    RemoteCursorOverlayQueue(WindowList windows, std::function<bool()> showCursor);
    ~RemoteCursorOverlayQueue();
    RemoteCursorOverlayQueue(const RemoteCursorOverlayQueue&) = delete;
    RemoteCursorOverlayQueue& operator=(const RemoteCursorOverlayQueue&) = delete;

    static constexpr int64_t kApplySpacingMs = 16;
    static constexpr int64_t kSummaryEveryMs = 5000;

    // The newest state of a display; schedules one apply unless one is pending.
    void queue(int32_t x, int32_t y, bool visible, int32_t displayIndex);
    // Main queue: hands each window its display's newest state when it changed.
    void applyLatest();
    // A window was registered for the display (its state starts afresh), or all were removed.
    void forgetDisplay(int32_t displayIndex);
    void forgetAll();
    // The counters since the last summary, without resetting them.
    Counters counters() const;
    bool applyPending() const;

    struct State;  // shared with the work scheduled on the main queue

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvin::ui
