// The engine's own table of the windows that show a connection's extra host displays, kept for
// their native cursors: a cursor refresh reaches the window of each display, which chooses its
// pointer again from that display's cursor state and redraws the host cursor laid over its
// picture. The windows are owned elsewhere; the table holds them weakly, so a window that is gone
// simply drops out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::viewer {

// What the engine needs of one extra-display window. Called on the main thread only.
class SubViewerWindow {
public:
    virtual ~SubViewerWindow() = default;
    // The host display the window shows.
    virtual int32_t subDisplayIndex() const = 0;
    // Chooses the window's native cursor again when what it is chosen from changed since the
    // last time; false when nothing changed and the window was left alone.
    virtual bool refreshNativeCursor() = 0;
    // Redraws the host cursor over the picture at the display's live position (its shape or
    // the window's size may have changed).
    virtual void rebuildRemoteCursorOverlayIfNeeded() = 0;
    // Drops the window's cached cursors (the session ended).
    virtual void releaseNativeCursor() = 0;
};

// Registration from the main thread, the passes on it; the table has its own leaf mutex, and
// every pass copies the live windows under it and calls them after releasing it, so a window
// may register or unregister from inside a call.
class SubViewerWindows {
public:
    // Stores the window under the display index, replacing an earlier one; an empty or expired
    // window removes the entry.
    void registerWindow(int32_t displayIndex, std::weak_ptr<SubViewerWindow> window);
    void unregisterWindow(int32_t displayIndex);

    // The live windows in display order.
    std::vector<std::shared_ptr<SubViewerWindow>> windows() const;
    std::shared_ptr<SubViewerWindow> window(int32_t displayIndex) const;

    // A native cursor refresh: every window whose cursor inputs changed chooses its cursor
    // again and redraws its overlay. Answers how many windows were skipped as unchanged.
    uint64_t refreshNativeCursors() const;
    void releaseNativeCursors() const;

private:
    mutable std::mutex mutex_;
    std::map<int32_t, std::weak_ptr<SubViewerWindow>> windows_;
};

}  // namespace quorvin::viewer
