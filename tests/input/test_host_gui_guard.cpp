// The guard of our own windows against a scripted desktop: a point on one of our windows is
// refused unless another application's window covers it there, a left click on the main
// window's minimize button passes, and keys are refused while one of our windows is focused.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "input/host_gui_guard.h"
#include "input/own_window_guard.h"
#include "base/clock.h"
#include "platform/window_list.h"

using namespace quorvin;
using platform::OwnWindow;
using platform::SystemWindow;
using platform::headless::ScriptedWindows;

namespace {

constexpr uint64_t kMain = 0x400001;
constexpr uint64_t kOther = 0x400002;

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        windows = std::make_shared<ScriptedWindows>();
        platform::installWindowList(windows);
        own_window_guard::describeMainWindow(kMain, 900, 0, 930, 30);  // a 30 px button at the top right
        HostGuiGuard::resetWindowListCache();
    }
    void TearDown() override {
        own_window_guard::describeMainWindow(0, 0, 0, 0, 0);
        own_window_guard::publishSnapshot(nullptr, 0);
        platform::installWindowList(nullptr);
        HostGuiGuard::resetWindowListCache();
    }

    // Our main window at (100, 100) 1000x800, with or without a browser in front of part of it.
    void desktop(bool browserInFront, bool mainFocused = false) {
        std::vector<SystemWindow> onScreen;
        if (browserInFront) onScreen.push_back({77, 999, 500, 500, 400, 300, 0});
        onScreen.push_back({kMain, ScriptedWindows::kSelfPid, 100, 100, 1000, 800, 0});
        windows->setOnScreen(onScreen);
        windows->setOwn({{kMain, 100, 100, 1100, 900, true, true, false, mainFocused}});
        own_window_guard::republishFromMainThread();
        HostGuiGuard::resetWindowListCache();
    }
    int decide(int x, int y, bool leftClick, int margin = 0) {
        return HostGuiGuard::shared().decideMouse(x, y, false, leftClick, margin);
    }

    platform::ScopedManualClock clock;
    std::shared_ptr<ScriptedWindows> windows;
};

}  // namespace

TEST_F(GuardTest, AClickOnOurWindowIsRefusedUnlessAnotherApplicationCoversIt) {
    desktop(/*browserInFront=*/true);
    const int onBrowser = decide(600, 600, true);
    EXPECT_TRUE(HostGuiGuard::allowed(onBrowser));
    EXPECT_FALSE(HostGuiGuard::inside(onBrowser));
    const int onUs = decide(200, 200, true);
    EXPECT_FALSE(HostGuiGuard::allowed(onUs));
    EXPECT_TRUE(HostGuiGuard::inside(onUs));
    desktop(/*browserInFront=*/false);  // the main window raised
    EXPECT_FALSE(HostGuiGuard::allowed(decide(600, 600, true)));
    EXPECT_TRUE(HostGuiGuard::allowed(decide(50, 50, true))) << "the desktop outside our windows";
}

TEST_F(GuardTest, OnlyALeftClickOnTheMinimizeButtonPasses) {
    desktop(false);
    const int left = decide(1000 + 10, 100 + 10, true);  // inside the button (window x 910, y 10)
    EXPECT_TRUE(HostGuiGuard::allowed(left));
    EXPECT_TRUE(HostGuiGuard::carveOut(left));
    EXPECT_TRUE(HostGuiGuard::inside(left));
    EXPECT_FALSE(HostGuiGuard::allowed(decide(1010, 110, false))) << "a right click on the button";
    EXPECT_FALSE(HostGuiGuard::allowed(decide(100 + 930, 110, true))) << "one point right of the button";
}

TEST_F(GuardTest, AWindowAboveTheApplicationLayerDoesNotHideOurs) {
    desktop(false);
    // A panel of another process over our window is looked through.
    windows->setOnScreen({{88, 999, 0, 0, 1920, 40, 1}, {kMain, ScriptedWindows::kSelfPid, 100, 100, 1000, 800, 0}});
    HostGuiGuard::resetWindowListCache();
    EXPECT_FALSE(HostGuiGuard::allowed(decide(200, 120, true)));
}

TEST_F(GuardTest, OurWindowInFrontButNotShownInTheSnapshotIsStillRefused) {
    windows->setOnScreen({{kOther, ScriptedWindows::kSelfPid, 0, 0, 300, 300, 0}});
    windows->setOwn({});
    own_window_guard::republishFromMainThread();
    HostGuiGuard::resetWindowListCache();
    const int d = decide(10, 10, true);
    EXPECT_FALSE(HostGuiGuard::allowed(d));
    EXPECT_TRUE(HostGuiGuard::inside(d));
}

TEST_F(GuardTest, WithoutASystemListTheSnapshotFramesDecideWithTheMargin) {
    windows->setOnScreen({});
    windows->setOwn({{kMain, 100, 100, 1100, 900, true, true, false, false}});
    own_window_guard::republishFromMainThread();
    HostGuiGuard::resetWindowListCache();
    EXPECT_FALSE(HostGuiGuard::inside(decide(95, 200, false, 0)));
    EXPECT_TRUE(HostGuiGuard::inside(decide(95, 200, false, 12)));
}

TEST_F(GuardTest, KeysAreRefusedWhileOneOfOurWindowsHasTheFocus) {
    desktop(false, /*mainFocused=*/false);
    EXPECT_TRUE(HostGuiGuard::shared().allowKeyboard(false));
    desktop(false, /*mainFocused=*/true);
    EXPECT_FALSE(HostGuiGuard::shared().allowKeyboard(false));
    EXPECT_TRUE(HostGuiGuard::shared().allowKeyboard(true));
}

TEST_F(GuardTest, TheWindowListIsFetchedAtMostOncePerInterval) {
    desktop(false);
    EXPECT_FALSE(HostGuiGuard::allowed(decide(200, 200, true)));
    windows->setOnScreen({});  // our window went away
    windows->setOwn({});
    own_window_guard::republishFromMainThread();
    EXPECT_FALSE(HostGuiGuard::allowed(decide(200, 200, true))) << "the cached list still has it";
    clock->advanceMs(HostGuiGuard::kWindowListMaxAgeMs);
    EXPECT_TRUE(HostGuiGuard::allowed(decide(200, 200, true)));
}

TEST_F(GuardTest, TheSnapshotHoldsAtMostSixteenWindowsAndSkipsPlumbing) {
    std::vector<OwnWindow> own;
    own.push_back({1, 0, 0, 10, 10, false, false, false, false});  // untitled and hidden: toolkit plumbing
    for (uint64_t i = 0; i < 17; ++i) own.push_back({100 + i, 0, 0, 10, 10, true, true, false, false});
    windows->setOwn(own);
    own_window_guard::republishFromMainThread();
    const auto snap = own_window_guard::currentSnapshot();
    ASSERT_EQ(snap->count, own_window_guard::kMaxEntries);
    EXPECT_EQ(snap->entries[0].windowId, 100u);
    EXPECT_EQ(snap->entries[15].windowId, 115u);
}

TEST_F(GuardTest, KeysFollowTheFocusWhereverItGoesWithoutARepublish) {
    desktop(false, /*mainFocused=*/true);  // the approval leaves the main window focused
    ASSERT_FALSE(HostGuiGuard::shared().allowKeyboard(false));
    // The snapshot keeps the main window marked key: nothing republishes it.
    struct Step {
        const char* what;
        uint64_t focus;
        bool allowed;
    };
    const Step steps[] = {
        {"another application's window took the focus", 77, true},
        {"back on the main window", kMain, false},
        {"nowhere", 0, true},
        {"another window of ours", kOther, true},  // not in the snapshot: judged as not ours
    };
    for (const Step& s : steps) {
        windows->setFocus(s.focus);
        EXPECT_EQ(HostGuiGuard::shared().allowKeyboard(false), s.allowed) << s.what;
    }
    EXPECT_TRUE(own_window_guard::currentSnapshot()->entries[0].key) << "the snapshot itself was left as it was";
}

TEST_F(GuardTest, ARemoteClickElsewhereMakesTheNextRefusalAskWhereTheFocusIs) {
    desktop(false, /*mainFocused=*/true);
    // The focus moves without the watch hearing of it (yet).
    windows->setFocus(77, /*notify=*/false);
    const uint64_t reads = windows->focusReads();
    EXPECT_FALSE(HostGuiGuard::shared().allowKeyboard(false)) << "nothing says the record is old";
    EXPECT_EQ(windows->focusReads(), reads) << "a refusal on a fresh record asks nothing";

    HostGuiGuard::noteRemoteClickElsewhere();
    EXPECT_TRUE(HostGuiGuard::shared().allowKeyboard(false));
    EXPECT_EQ(windows->focusReads(), reads + 1);
    EXPECT_TRUE(HostGuiGuard::shared().allowKeyboard(false)) << "the re-read is recorded";
    EXPECT_EQ(windows->focusReads(), reads + 1);

    // A click elsewhere that left the focus on our window: refused after looking, and looked
    // at again on the next key, until the focus is seen to move.
    windows->setFocus(kMain);
    HostGuiGuard::noteRemoteClickElsewhere();
    EXPECT_FALSE(HostGuiGuard::shared().allowKeyboard(false));
    EXPECT_FALSE(HostGuiGuard::shared().allowKeyboard(false));
    EXPECT_EQ(windows->focusReads(), reads + 3);
    windows->setFocus(kMain);  // seen to move (here: to where it was)
    EXPECT_FALSE(HostGuiGuard::shared().allowKeyboard(false));
    EXPECT_EQ(windows->focusReads(), reads + 3);
}
