// The extra-display windows of one connection: one toolkit window per extra host display, each
// with its own video view whose input goes to that display, and its own frame feed registered
// in the connection's routes. Opened, refreshed or replaced when the host announces its extra
// displays, closed with the connection window. Main thread only. The connection window hands
// the host's announcements over one pending refresh at a time, the newest; each window's pause
// reaches it the same way, one pending per window.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/frame_services.h"
#include "ui/remote_cursor_overlay.h"
#include "ui/viewer_window_link.h"
#include "viewer/sub_display_feed.h"

// The toolkit's types as it declares them, so this header needs none of its headers.
typedef struct _GActionGroup GActionGroup;
typedef struct _GtkWidget GtkWidget;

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
        // The connection window as the menu arbiter knows it: a focused extra window projects
        // its menu bar, and the bar's commands go to the connection window's actions (null:
        // none).
        std::weak_ptr<ViewerMenuOwner> mainViewer;
        GActionGroup* menuActions = nullptr;
        // The host has paused the connection's video ("view-paused").
        bool videoPaused = false;
    };

    ExtraDisplayWindows();
    ~ExtraDisplayWindows();
    ExtraDisplayWindows(const ExtraDisplayWindows&) = delete;
    ExtraDisplayWindows& operator=(const ExtraDisplayWindows&) = delete;

    // The host's announcement: the same displays again only update the pictures' sizes; any
    // other set closes every window and opens one per display, in order, each display once and
    // at most ui::kMaxExtraDisplayWindows of them.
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

    // The host's name arrived or the language changed: every window's title follows.
    void retitle(const std::string& hostName, int lang);
    // The host paused or resumed the connection's video: every window shows the paused picture
    // (black, "Video paused by host") while paused.
    void setVideoPaused(bool paused);
    // The display's window gained or lost the keyboard (its toolkit window reports it): gaining
    // it, the connection's reports to the host go on and the connection window's menu bar is
    // shown; losing it, held modifiers are released on the host.
    void windowFocusChanged(int displayIndex, bool active);
    // Whether the display's window shows the paused picture: its feed is paused or the video.
    bool pauseShown(int displayIndex) const;
    // The window as the menu arbiter sees it (null: no such window).
    std::shared_ptr<ViewerMenuOwner> menuOwner(int displayIndex) const;
    // Its toolkit window (tests).
    GtkWidget* toplevel(int displayIndex) const;

    std::set<int> displays() const;
    size_t count() const { return windows_.size(); }
    // How many times an announcement closed the windows and opened them afresh (diagnostics
    // and tests: a host repeating its topology costs a rebuild per change, never per message).
    uint64_t rebuilds() const { return rebuilds_; }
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
    Window* find(int displayIndex) const;
    std::unique_ptr<Window> open(const RemoteDisplayDescription& d, const Context& context);
    void startPicture(Window& w, const Context& context);
    std::vector<std::unique_ptr<Window>> windows_;
    std::string hostName_;
    int lang_ = 0;
    bool videoPaused_ = false;
    // Where the windows' presentation is registered (the last announcement's).
    std::weak_ptr<viewer::DisplayPresentationReport> presentation_;
    // The engine whose table of extra windows holds these windows (null when none does).
    ViewerController* engine_ = nullptr;
    uint64_t rebuilds_ = 0;
};

}  // namespace quorvin
