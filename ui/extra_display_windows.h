// The extra-display windows of one connection: one toolkit window per extra host display, each
// with its own video view whose input goes to that display, and its own frame feed registered
// in the connection's routes. Opened, refreshed or replaced when the host announces its extra
// displays, closed with the connection window. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/remote_cursor_overlay.h"
#include "ui/viewer_window_link.h"
#include "viewer/sub_display_feed.h"

class ViewerController;

namespace quorvin {

class VideoView;
namespace ui {
class NativeCursor;
}
namespace viewer {
class DisplayPresentationReport;
class SubDisplayPipeline;
class SubDisplayPresentation;
}

class ExtraDisplayWindows {
public:
    // What the windows need of the connection: its engine (null once it is torn down), the
    // routes the engine's frames go through, the host's name and the interface language.
    struct Context {
        ViewerController* engine = nullptr;
        viewer::SubDisplayRoutes* routes = nullptr;
        std::string hostName;
        int lang = 0;
        // The connection window's work area (x, y, width, height); width 0: none known.
        int areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;
        // The connection's cursor-state tables: a window registered for a display starts
        // without a remembered state for it (null: none).
        ui::RemoteCursorOverlayQueue* cursors = nullptr;
        // The connection's presentation report, where each window's pressure is registered.
        std::shared_ptr<viewer::DisplayPresentationReport> presentation;
    };

    ExtraDisplayWindows();
    ~ExtraDisplayWindows();
    ExtraDisplayWindows(const ExtraDisplayWindows&) = delete;
    ExtraDisplayWindows& operator=(const ExtraDisplayWindows&) = delete;

    // The host's announcement: the same displays again only update the pictures' sizes; any
    // other set closes every window and opens one per display, in order.
    void apply(const std::vector<RemoteDisplayDescription>& displays, const Context& context);
    // Every window closes and its feed stops; the routes forget them, and the cursor tables
    // every display's state.
    void closeAll(viewer::SubDisplayRoutes* routes, ui::RemoteCursorOverlayQueue* cursors = nullptr);

    // The windows as the cursor queue hands them states: each updates the host cursor laid over
    // its picture (valid while the windows stay as they are; the queue asks at every apply).
    std::vector<ui::RemoteCursorOverlayQueue::Window> cursorWindows() const;
    // The remote cursor is switched off: every window's cursor goes at once.
    void hideCursors();
    // Whether the display's window shows the host cursor now, and where in its view (tests).
    std::optional<ui::OverlayFrame> cursorShown(int displayIndex) const;
    // The image its overlay shows (revision 0: the built-in arrow), and its native cursor, null
    // without an engine (tests).
    ui::OverlayImage cursorImage(int displayIndex) const;
    const ui::NativeCursor* nativeCursor(int displayIndex) const;

    std::set<int> displays() const;
    size_t count() const { return windows_.size(); }
    // The window's title and its view (tests).
    std::string title(int displayIndex) const;
    VideoView* view(int displayIndex) const;
    std::shared_ptr<viewer::SubDisplayFeed> feed(int displayIndex) const;
    // Null when the view got no native surface.
    viewer::SubDisplayPipeline* pipeline(int displayIndex) const;
    // The window's gate, pressure figures and watchdog.
    std::shared_ptr<viewer::SubDisplayPresentation> presentation(int displayIndex) const;

private:
    struct Window;
    std::vector<std::unique_ptr<Window>> windows_;
    // Where the windows' presentation is registered (the last announcement's).
    std::weak_ptr<viewer::DisplayPresentationReport> presentation_;
    // The engine whose table of extra windows holds these windows (null when none does).
    ViewerController* engine_ = nullptr;
};

}  // namespace quorvin
