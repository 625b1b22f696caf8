// The one arbiter of the application menu bar: the default menu while the main window is key,
// else the menu bar of the viewer connection whose window (or extra-display window) is key.
#pragma once

#include <functional>
#include <memory>

#include "app/frame_services.h"

namespace quorvin {

// Main thread only.
class AppMenuController {
public:
    using Installer = std::function<void(const MenuBarPtr&)>;

    static AppMenuController& shared();
    // The main window's menu in the interface language (0 Turkish, any other English).
    static MenuBarPtr buildDefaultAppMenu(int lang);

    // The viewer that owns the menu bar for `viewer`'s window: itself, or for an extra-display
    // window its connection's main viewer (null when that one has gone).
    static std::shared_ptr<ViewerMenuOwner> resolveOwner(const std::shared_ptr<ViewerMenuOwner>& viewer);

    // The default menu, in the language the main window last gave.
    void installDefaultAppMenu();
    // The main window's interface language (0 Turkish, any other English; English until told).
    void setLanguage(int lang);
    void activateViewerMenu(const std::shared_ptr<ViewerMenuOwner>& viewer);
    // Puts the viewer's bar up when its window is the active one and the bar is not up already.
    // The viewer calls it once per change of its bar; the lines it writes count in the caller's
    // line budget (base/log_rate_limiter.h) when the caller runs under one.
    void viewerRequestedRefresh(const std::shared_ptr<ViewerMenuOwner>& viewer);
    void viewerWillClose(const std::shared_ptr<ViewerMenuOwner>& viewer);

    // Where a chosen menu bar goes (the GtkApplication menubar in the program).
    void setInstaller(Installer installer) { installer_ = std::move(installer); }
    MenuBarPtr installedMenu() const { return installed_; }
    std::shared_ptr<ViewerMenuOwner> activeOwner() const { return activeOwner_.lock(); }

private:
    void install(const MenuBarPtr& menu);

    std::weak_ptr<ViewerMenuOwner> activeOwner_;
    int lang_ = 1;
    MenuBarPtr installed_;
    Installer installer_;
};

}  // namespace quorvin
