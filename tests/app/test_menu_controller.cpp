// Menu-bar ownership between the main window and viewer windows.
#include <gtest/gtest.h>

#include "app/app_menu_controller.h"
#include "support/process_log.h"

using namespace quorvin;

namespace {

// A viewer that builds a new bar on demand and reports it to the arbiter. Create it with
// make_shared: rebuildViewerMenu() calls shared_from_this(), which throws std::bad_weak_ptr on an
// object no shared_ptr owns.
class FakeViewer final : public ViewerMenuOwner, public std::enable_shared_from_this<FakeViewer> {
public:
    FakeViewer(AppMenuController& arbiter, bool sub, std::shared_ptr<FakeViewer> main = nullptr)
        : arbiter_(arbiter), sub_(sub), main_(main) {}
    bool isSubViewer() const override { return sub_; }
    // Null both for a viewer given no main and for one whose main has been destroyed, since the
    // link is weak.
    std::shared_ptr<ViewerMenuOwner> mainViewerController() const override { return main_.lock(); }
    MenuBarPtr viewerMenuBar() const override { return bar_; }
    void rebuildViewerMenu() override {
        rebuilds++;
        auto bar = std::make_shared<MenuBar>();
        MenuEntry menu;
        // Taken from the object's address, so two viewers may share a label; the tests tell bars
        // apart by pointer instead.
        menu.label = "Viewer " + std::to_string(reinterpret_cast<uintptr_t>(this) % 1000);
        bar->menus.push_back(menu);
        // Stored before the refresh request, so an arbiter that asks for viewerMenuBar() during
        // that call gets the new bar.
        bar_ = bar;
        arbiter_.viewerRequestedRefresh(shared_from_this());
    }
    int rebuilds = 0;

private:
    AppMenuController& arbiter_;
    bool sub_;
    std::weak_ptr<FakeViewer> main_;
    // Null until the first rebuild, the state that makes activation force one.
    MenuBarPtr bar_;
};

// Records what the controller installs. The installer captures this, so a copied or moved Arbiter
// would still record into the original's list.
struct Arbiter {
    Arbiter() {
        c.setInstaller([this](const MenuBarPtr& m) { installs.push_back(m); });
        c.installDefaultAppMenu();
        // Drops the default menu's own installation, so the tests count from zero while that menu
        // is still showing.
        installs.clear();
    }
    AppMenuController c;
    std::vector<MenuBarPtr> installs;
};

}  // namespace

TEST(MenuBar, DefaultMenuHasAboutSeparatorQuit) {
    const auto turkish = AppMenuController::buildDefaultAppMenu(0);
    EXPECT_EQ(turkish->menus[0].label, "Quorvin Viewer");
    EXPECT_EQ(turkish->menus[0].submenu[0].label, "Quorvin Viewer Hakkında");
    EXPECT_EQ(turkish->menus[0].submenu[2].label, "Quorvin Viewer'dan Çık");
    auto bar = AppMenuController::buildDefaultAppMenu(1);
    // The size checks are assertions because the indexing after them would otherwise read past the
    // end.
    ASSERT_EQ(bar->menus.size(), 1u);
    const auto& m = bar->menus[0];
    EXPECT_EQ(m.label, "Quorvin Viewer");
    ASSERT_EQ(m.submenu.size(), 3u);
    EXPECT_EQ(m.submenu[0].label, "About Quorvin Viewer");
    EXPECT_TRUE(m.submenu[1].separator);
    EXPECT_EQ(m.submenu[2].label, "Quit Quorvin Viewer");
    EXPECT_EQ(m.submenu[2].action, "app.quit");
    EXPECT_EQ(m.submenu[2].accel, "<Primary>q");
}

TEST(MenuBar, SubWindowProjectsItsMainViewersMenu) {
    auto& log = test::ProcessLog::get();
    Arbiter a;
    auto main = std::make_shared<FakeViewer>(a.c, false);
    auto sub = std::make_shared<FakeViewer>(a.c, true, main);
    log.mark();
    a.c.activateViewerMenu(sub);  // main has no menu yet: forced rebuild, then projected
    EXPECT_EQ(main->rebuilds, 1);
    EXPECT_EQ(a.c.activeOwner(), main);
    // The forced rebuild also requests a refresh, yet rebuild and activation together must install
    // the bar once.
    ASSERT_EQ(a.installs.size(), 1u);
    EXPECT_EQ(a.installs.back(), main->viewerMenuBar());
    // Main already owns the menu bar and its bar is the same object, so both calls log changed=0:
    // this one with sub-requested=1, the next with sub-requested=0.
    a.c.activateViewerMenu(sub);
    a.c.activateViewerMenu(main);
    const std::string text = log.sinceMark();
    EXPECT_NE(text.find("forced-rebuild changed=1"), std::string::npos) << text;
    EXPECT_NE(text.find("projected"), std::string::npos);
    EXPECT_NE(text.find("sub-requested=1 changed=0"), std::string::npos) << text;
    EXPECT_NE(text.find("sub-requested=0 changed=0"), std::string::npos) << text;
}

// Two ways to have no owner, told apart in the log: a sub window without a main viewer gives
// sub=1, a null viewer gives sub=-1. Null is also accepted by the close and refresh calls, and
// logs no MENU-CLOSE.
TEST(MenuBar, OwnerlessCases) {
    auto& log = test::ProcessLog::get();
    Arbiter a;
    auto orphanSub = std::make_shared<FakeViewer>(a.c, true, nullptr);
    log.mark();
    a.c.activateViewerMenu(orphanSub);
    a.c.activateViewerMenu(nullptr);
    EXPECT_TRUE(a.installs.empty());
    EXPECT_EQ(a.c.activeOwner(), nullptr);
    a.c.viewerWillClose(nullptr);
    a.c.viewerRequestedRefresh(nullptr);
    const std::string text = log.sinceMark();
    EXPECT_NE(text.find("MENU-OWNER activate-skipped reason=nil-owner sub=1"), std::string::npos) << text;
    EXPECT_NE(text.find("MENU-OWNER activate-skipped reason=nil-owner sub=-1"), std::string::npos) << text;
    EXPECT_EQ(text.find("MENU-CLOSE"), std::string::npos);
}

TEST(MenuBar, RefreshFromANonOwnerIsSuppressed) {
    auto& log = test::ProcessLog::get();
    Arbiter a;
    auto one = std::make_shared<FakeViewer>(a.c, false);
    auto two = std::make_shared<FakeViewer>(a.c, false);
    a.c.activateViewerMenu(one);
    const auto installed = a.c.installedMenu();
    log.mark();
    two->rebuildViewerMenu();  // rebuilds while `one` owns the menu bar
    // Each rebuild allocates a new bar, so an unchanged pointer proves that the bar of `two` was
    // not installed.
    EXPECT_EQ(a.c.installedMenu(), installed);
    EXPECT_NE(log.sinceMark().find("suppressed (not active)"), std::string::npos);
}

TEST(MenuBar, ClosingTable) {
    struct Case {
        const char* name;
        int closing;  // 0 owner, 1 other viewer, 2 owner's sub window
        bool restoresDefault;
    };
    const Case cases[] = {{"owner closes", 0, true}, {"non-owner closes", 1, false}, {"sub window closes", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because closing the owner changes the controller's state.
        Arbiter a;
        auto owner = std::make_shared<FakeViewer>(a.c, false);
        auto other = std::make_shared<FakeViewer>(a.c, false);
        auto sub = std::make_shared<FakeViewer>(a.c, true, owner);
        owner->rebuildViewerMenu();
        a.c.activateViewerMenu(owner);
        const auto ownerMenu = a.c.installedMenu();
        std::shared_ptr<ViewerMenuOwner> closing = c.closing == 0 ? std::shared_ptr<ViewerMenuOwner>(owner)
                                                   : c.closing == 1 ? std::shared_ptr<ViewerMenuOwner>(other)
                                                                    : std::shared_ptr<ViewerMenuOwner>(sub);
        // Unlike activation, closing does not stand in the main viewer for its sub window: in the
        // third row the owner keeps both ownership and its menu.
        a.c.viewerWillClose(closing);
        if (c.restoresDefault) {
            EXPECT_EQ(a.c.activeOwner(), nullptr);
            EXPECT_EQ(a.c.installedMenu()->menus[0].label, "Quorvin Viewer");
        } else {
            EXPECT_EQ(a.c.activeOwner(), owner);
            EXPECT_EQ(a.c.installedMenu(), ownerMenu);
        }
    }
}

TEST(MenuBar, TheDefaultMenuFollowsTheMainWindowsLanguageWhileItIsShown) {
    Arbiter a;
    a.c.setLanguage(0);
    ASSERT_EQ(a.installs.size(), 1u) << "the shown default menu is replaced at once";
    EXPECT_EQ(a.c.installedMenu()->menus[0].submenu[0].label, "Quorvin Viewer Hakkında");
    a.c.setLanguage(0);
    EXPECT_EQ(a.installs.size(), 1u) << "the same language installs nothing";
    // A viewer's menu on show stays; the main window's next turn brings its menu in the language.
    auto viewer = std::make_shared<FakeViewer>(a.c, false);
    viewer->rebuildViewerMenu();
    a.c.activateViewerMenu(viewer);
    const auto viewerMenu = a.c.installedMenu();
    // With a viewer's bar showing, the new language only takes effect at the next default menu,
    // installed below.
    a.c.setLanguage(1);
    EXPECT_EQ(a.c.installedMenu(), viewerMenu);
    a.c.installDefaultAppMenu();
    EXPECT_EQ(a.c.installedMenu()->menus[0].submenu[0].label, "About Quorvin Viewer");
}

// Here the owner is destroyed without viewerWillClose(), so nothing restores the default menu, in
// contrast to the closing owner in ClosingTable.
TEST(MenuBar, ReleasedOwnerLeavesTheMenuUntilNextActivation) {
    Arbiter a;
    auto owner = std::make_shared<FakeViewer>(a.c, false);
    owner->rebuildViewerMenu();
    a.c.activateViewerMenu(owner);
    const auto menu = a.c.installedMenu();
    // Drops the last strong reference; activeOwner() turning null shows that the controller does
    // not keep its owner alive.
    owner.reset();
    EXPECT_EQ(a.c.activeOwner(), nullptr);
    EXPECT_EQ(a.c.installedMenu(), menu);
}
