/*
 * Chooses which menu bar is showing and passes it to the installer callback. Window activation,
 * refresh requests and closing all arrive as viewers; the first two are resolved to the viewer
 * that owns the menu, which is then checked against or stored as the active owner. That owner is
 * held weakly, so a viewer destroyed without a close call simply counts as no owner.
 */
#include "app/app_menu_controller.h"

#include "base/logger.h"

namespace quorvin {

AppMenuController& AppMenuController::shared() {
    static AppMenuController c;
    return c;
}

MenuBarPtr AppMenuController::buildDefaultAppMenu(int lang) {
    const bool turkish = lang == 0;
    auto bar = std::make_shared<MenuBar>();
    MenuEntry app;
    app.label = "Quorvin Viewer";
    MenuEntry about;
    about.label = turkish ? "Quorvin Viewer Hakkında" : "About Quorvin Viewer";
    about.action = "app.about";
    MenuEntry separator;
    separator.separator = true;
    MenuEntry quit;
    quit.label = turkish ? "Quorvin Viewer'dan Çık" : "Quit Quorvin Viewer";
    quit.action = "app.quit";
    quit.accel = "<Primary>q";
    app.submenu = {about, separator, quit};
    bar->menus.push_back(std::move(app));
    return bar;
}

std::shared_ptr<ViewerMenuOwner> AppMenuController::resolveOwner(const std::shared_ptr<ViewerMenuOwner>& viewer) {
    if (!viewer) return nullptr;
    if (viewer->isSubViewer()) return viewer->mainViewerController();
    return viewer;
}

void AppMenuController::install(const MenuBarPtr& menu) {
    // Recorded even with no installer set; an installer set later is not given this menu until the
    // next install.
    installed_ = menu;
    if (installer_) installer_(menu);
}

void AppMenuController::setLanguage(int lang) {
    if (lang == lang_) return;
    lang_ = lang;
    // The main window's menu on show follows at once; a viewer's menu follows its own window.
    if (installed_ && !activeOwner_.lock()) install(buildDefaultAppMenu(lang_));
}

void AppMenuController::installDefaultAppMenu() {
    install(buildDefaultAppMenu(lang_));
    // Cleared after the install, so an installer that asks for the active owner during the call
    // still sees the old one.
    activeOwner_.reset();
    Logger::log(LogLevel::Basic, "Viewer", "MENU-OWNER restore-default");
}

void AppMenuController::activateViewerMenu(const std::shared_ptr<ViewerMenuOwner>& viewer) {
    auto owner = resolveOwner(viewer);
    if (!owner) {
        // sub=-1 means a null viewer, sub=1 an extra-display window whose main viewer is gone; the
        // current menu and owner stay.
        Logger::log(LogLevel::Basic, "Viewer", "MENU-OWNER activate-skipped reason=nil-owner sub=%d",
                    viewer ? (viewer->isSubViewer() ? 1 : 0) : -1);
        return;
    }
    const auto previous = activeOwner_.lock();
    // Set before the bar is requested or rebuilt, so a refresh the owner makes during its rebuild
    // passes the active check instead of being suppressed.
    activeOwner_ = owner;
    const int changed = previous != owner ? 1 : 0;
    if (auto bar = owner->viewerMenuBar()) {
        install(bar);
        Logger::log(LogLevel::Basic, "Viewer", "MENU-OWNER activate owner=%p sub-requested=%d changed=%d",
                    static_cast<void*>(owner.get()), viewer->isSubViewer() ? 1 : 0, changed);
    } else {
        Logger::log(LogLevel::Basic, "Viewer", "MENU-OWNER activate owner=%p forced-rebuild changed=%d",
                    static_cast<void*>(owner.get()), changed);
        owner->rebuildViewerMenu();
    }
}

void AppMenuController::viewerRequestedRefresh(const std::shared_ptr<ViewerMenuOwner>& viewer) {
    auto owner = resolveOwner(viewer);
    if (!owner) return;
    // With no active owner the lock gives null, which never equals the non-null owner, so the
    // request is suppressed then too.
    if (owner != activeOwner_.lock()) {
        Logger::log(LogLevel::Basic, "Viewer", "MENU-REFRESH owner=%p suppressed (not active)", static_cast<void*>(owner.get()));
        return;
    }
    if (auto bar = owner->viewerMenuBar()) {
        // The bar up is this one already: a viewer asking again changes nothing.
        if (bar == installed_) return;
        install(bar);
        Logger::log(LogLevel::Basic, "Viewer", "MENU-REFRESH owner=%p projected", static_cast<void*>(owner.get()));
    } else {
        Logger::log(LogLevel::Basic, "Viewer", "MENU-REFRESH owner=%p active but viewerMenuBar=nil", static_cast<void*>(owner.get()));
    }
}

void AppMenuController::viewerWillClose(const std::shared_ptr<ViewerMenuOwner>& viewer) {
    // Without this return, a null viewer would equal an empty active owner and reinstall the
    // default menu.
    if (!viewer) return;
    // The closing window itself is compared, not its resolved owner: an extra-display window
    // never owns the menu bar, so its closing never changes it.
    const bool hadOwnership = viewer == activeOwner_.lock();
    Logger::log(LogLevel::Basic, "Viewer", "MENU-CLOSE viewer=%p hadOwnership=%d isSub=%d", static_cast<void*>(viewer.get()),
                hadOwnership ? 1 : 0, viewer->isSubViewer() ? 1 : 0);
    if (hadOwnership) installDefaultAppMenu();
}

}  // namespace quorvin
