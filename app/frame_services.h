// What the application frame needs of the main view, the host controller and the viewer
// windows, as small interfaces, so the frame's start-up, shutdown and menu logic run headless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

// The host controller as the shutdown sees it. The real controller lives in host/; the main
// view adapts it to this.
class FrameHostController {
public:
    virtual ~FrameHostController() = default;
    // Empties the twelve UI callbacks so no engine thread can post into the interface.
    virtual void clearUiCallbacks() = 0;
    // Stops the controller in its fixed order; may block for a long time.
    virtual void stop() = 0;
};

// The main window's content. It owns the one host controller until the shutdown takes it.
// Main thread only.
class MainViewInterface {
public:
    virtual ~MainViewInterface() = default;
    virtual FrameHostController* hostController() const = 0;
    // Hands the controller over (the view forgets it without stopping it).
    virtual std::unique_ptr<FrameHostController> takeHostController() = 0;
};

// One menu of the application menu bar; an entry is an action, a separator or a submenu.
struct MenuEntry {
    std::string label;
    std::string action;  // GAction name, e.g. "app.quit"; empty for separators and submenus
    std::string accel;   // GTK accelerator, e.g. "<Primary>q"
    bool separator = false;
    std::vector<MenuEntry> submenu;
    // The action's argument, when items share one action and differ by it (a radio group).
    std::optional<int32_t> target;
    bool enabled = true;
    // A mark beside the item: a check for a lone action, a radio mark within a shared one.
    bool checkable = false;
    bool checked = false;
    // Finds a menu again after a rebuild (0: none).
    int32_t tag = 0;
    // Further accelerators of the same action, not shown in the menu (F11 beside Ctrl+Super+F).
    std::vector<std::string> extraAccels;
};
struct MenuBar {
    std::vector<MenuEntry> menus;  // top-level entries, each with a submenu
};
using MenuBarPtr = std::shared_ptr<const MenuBar>;

// A viewer window controller as the menu arbiter sees it. Main thread only.
class ViewerMenuOwner {
public:
    virtual ~ViewerMenuOwner() = default;
    // True for a window showing an extra display of a connection.
    virtual bool isSubViewer() const = 0;
    // For an extra-display window: the connection's main viewer window, held weakly (null once
    // it has gone). Null for a main viewer window.
    virtual std::shared_ptr<ViewerMenuOwner> mainViewerController() const = 0;
    // The window's own menu bar, or null while it has not been built.
    virtual MenuBarPtr viewerMenuBar() const = 0;
    // Builds and stores the menu bar, then calls AppMenuController::viewerRequestedRefresh.
    virtual void rebuildViewerMenu() = 0;
};

}  // namespace quorvin
