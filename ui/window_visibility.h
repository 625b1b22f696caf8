// Whether a viewer window can be seen, and the window transitions after which presentation pauses
// for a moment. A window is out of sight when it is minimised, withdrawn, wholly covered by other
// windows or on another desktop than the one the user looks at; presenting into it then only
// costs the display's frames. WindowVisibility is the plain rule (no GTK); WindowVisibilityWatch
// reads it off one toolkit window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window_desktop.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _GdkEventWindowState GdkEventWindowState;
typedef struct _GdkEventVisibility GdkEventVisibility;

namespace quorvin {

class WindowVisibility {
public:
    enum Fact : uint8_t { Iconified = 1, Withdrawn = 2, FullyObscured = 4, OffDesktop = 8 };
    // Sets or clears one fact; true when occluded() changed with it.
    bool set(Fact fact, bool on);
    bool occluded() const { return facts_ != 0; }
    uint8_t facts() const { return facts_; }

private:
    uint8_t facts_ = 0;
};

// Main thread only. Follows one toplevel: its window state (minimised, withdrawn), its X11
// visibility (wholly covered) and its desktop. A new watch counts the window as seen until an
// event says otherwise, so a window waiting hidden for its first picture still gets it.
class WindowVisibilityWatch {
public:
    struct Events {
        // The window went out of sight (true) or came back (false).
        std::function<void(bool occluded)> occlusionChanged;
        // "space-change" when the user switched desktops; with `reportTransitions` also
        // "window-move", "window-resize", "screen-change", "miniaturize" and "deminiaturize".
        std::function<void(const char* reason)> transition;
    };

    WindowVisibilityWatch(GtkWidget* window, Events events, bool reportTransitions);
    ~WindowVisibilityWatch();
    WindowVisibilityWatch(const WindowVisibilityWatch&) = delete;
    WindowVisibilityWatch& operator=(const WindowVisibilityWatch&) = delete;

    bool occluded() const { return state_.occluded(); }
    const WindowVisibility& state() const { return state_; }
    // The desktop placement last seen (none known until the window is realised).
    platform::DesktopPlacement desktop() const;

private:
    void startDesktopWatch();
    void desktopChanged(const platform::DesktopPlacement& placement);
    void apply(WindowVisibility::Fact fact, bool on);
    void transition(const char* reason);
    static void onRealize(GtkWidget* widget, void* self);
    static int onWindowState(GtkWidget* widget, GdkEventWindowState* e, void* self);
    static int onVisibility(GtkWidget* widget, GdkEventVisibility* e, void* self);
    static int onConfigure(GtkWidget* widget, GdkEvent* e, void* self);

    GtkWidget* const window_;
    const Events events_;
    const bool reportTransitions_;
    WindowVisibility state_;
    std::unique_ptr<platform::DesktopWatch> desktop_;
    platform::DesktopPlacement lastPlacement_;
    int lastX_ = 0, lastY_ = 0, lastWidth_ = 0, lastHeight_ = 0;
    bool configured_ = false;
    void* lastMonitor_ = nullptr;
};

// The join-all-desktops switch (QUORVIN_VIEWER_JOIN_ALL_SPACES: unset, empty or "0" is off),
// read once for the process.
bool joinAllDesktopsEnabled();
// With the switch on, puts the toplevel `window` on every desktop (best before it is shown) and
// logs so under `which` ("primary", "sub1"); false when the switch is off or it could not.
bool applyJoinAllDesktops(GtkWidget* window, const char* which);

}  // namespace quorvin
