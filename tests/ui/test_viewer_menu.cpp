// The viewer connection window's menu bar: what it lists, marks and greys out for the session's
// state in both languages, and what its commands send through a fake engine, including the
// commands the host's permissions hold back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "support/process_log.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "ui/viewer_menu.h"
#include "ui/viewer_window.h"

namespace quorvin::test {
namespace {

using json = nlohmann::json;
using ui::MenuDisplay;
using ui::ViewerMenuSession;
using ui::ViewerMenuState;
namespace act = ui::menu_action;

// Compares titles at the bar's top level and does not descend into submenus. The result points
// into the bar that was passed in, so that bar has to outlive it; a title that is not there gives
// null.
const MenuEntry* topMenu(const MenuBar& bar, const std::string& label) {
    for (const auto& m : bar.menus) {
        if (m.label == label) return &m;
    }
    return nullptr;
}

// The Displays menu as text: "label[*][-]" per item (marked, greyed), "|" for a separator.
std::vector<std::string> describe(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.separator) {
            out.push_back("|");
            continue;
        }
        // The two marks are independent and keep this order, so an item both marked and greyed
        // reads "Match Display Resolution*-". Submenus are not followed; the expected lists below
        // compare one level.
        out.push_back(e.label + (e.checked ? "*" : "") + (e.enabled ? "" : "-"));
    }
    return out;
}

// The base state for the model tests: a connected session with its other fields at their defaults.
// Language 1 reads English and 0 Turkish, and each test changes just the fields it is about.
ViewerMenuState withEngine(int lang = 1) {
    ViewerMenuState s;
    s.lang = lang;
    // A fresh ViewerMenuState has no engine, which the builders treat as a case of its own, so the
    // session has to be put in before its fields can be set.
    s.engine = ViewerMenuSession{};
    s.engine->connected = true;
    return s;
}

// Zero or one display leaves just the resolution item, without separators. From two displays on,
// the rows are numbered from 1 while the active index counts from 0: active 1 marks "Screen 2
// (2560x1440)*". With a window per display the rows go away and the last item changes from showing
// the windows to closing them.
TEST(ViewerMenuModel, TheDisplaysMenuListsEveryScreenOnlyWhenThereIsAChoice) {
    struct Case {
        int lang;
        std::vector<MenuDisplay> displays;
        int active;
        bool extraWindows;
        std::vector<std::string> expected;
    };
    const std::vector<MenuDisplay> three = {{"A", 1920, 1080}, {"B", 2560, 1440}, {"C", 1280, 1024}};
    const Case cases[] = {
        {1, {{"A", 1920, 1080}}, 0, false, {"Match Display Resolution"}},
        {1, {}, 0, false, {"Match Display Resolution"}},
        {1, three, 1, false,
         {"Screen 1 (1920x1080)", "Screen 2 (2560x1440)*", "Screen 3 (1280x1024)", "|", "Match Display Resolution", "|",
          "Show Other Displays in Windows"}},
        {0, three, 2, false,
         {"Ekran 1 (1920x1080)", "Ekran 2 (2560x1440)", "Ekran 3 (1280x1024)*", "|", "Ekran Çözünürlüğünü Eşle", "|",
          "Diğer Ekranları Ayrı Pencerelerde Göster"}},
        // Any language but Turkish reads English.
        {7, {{"A", 800, 600}, {"B", 800, 600}}, 0, false,
         {"Screen 1 (800x600)*", "Screen 2 (800x600)", "|", "Match Display Resolution", "|",
          "Show Other Displays in Windows"}},
        // A window per display: the windows are the choice, and they can be given up.
        {1, three, 1, true, {"Match Display Resolution", "|", "Close Other Displays' Windows"}},
        {0, three, 1, true, {"Ekran Çözünürlüğünü Eşle", "|", "Diğer Ekranların Pencerelerini Kapat"}},
    };
    for (const auto& c : cases) {
        ViewerMenuState s = withEngine(c.lang);
        s.engine->displays = c.displays;
        s.engine->activeDisplayIndex = c.active;
        s.hasExtraDisplayWindows = c.extraWindows;
        EXPECT_EQ(describe(ui::buildDisplaysMenu(s)), c.expected) << "lang " << c.lang << ", " << c.displays.size();
    }
    // The items switch by position, and the bar finds its Displays menu by tag.
    ViewerMenuState s = withEngine();
    s.engine->displays = three;
    const MenuBar bar = ui::buildViewerMenuBar(s);
    // The target is the zero-based position in the display list, so 1 finds the row labelled
    // "Screen 2". The label carries the size and the language, which makes it unfit for telling
    // rows apart.
    const MenuEntry* second = ui::findMenuEntry(bar, act::kSwitchDisplay, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->label, "Screen 2 (2560x1440)");
    EXPECT_EQ(topMenu(bar, "Displays")->tag, ui::kDisplaysMenuTag);
    // Without an engine there is nothing to list.
    EXPECT_TRUE(ui::buildDisplaysMenu(ViewerMenuState{}).empty());
}

// Once the host has reported a state, its applied flag decides the mark and the viewer's own
// request is ignored: enabled but not applied stays unmarked even with the request set. Before
// that the request decides. The item is greyed when the host grants neither control nor restore;
// restore alone keeps it usable.
TEST(ViewerMenuModel, TheResolutionItemFollowsTheHostsStateOrElseTheRequest) {
    // The host's state as plain values, made into the menu's per case: GCC 12 takes the string of
    // a nested aggregate in a table for uninitialised (-Wmaybe-uninitialized) in an optimised build.
    struct State {
        bool enabled = false, applied = false, ownerSession = false, canControlResolution = false,
             canRestoreResolution = false;
        const char* ownerViewerName = "";
        // Zero stands for a state not yet reported. The rows "no state yet, asked" and "neither
        // control nor restore, off" have the same flags and the same request and differ here
        // alone, 0 against 1920; the first is marked and usable, the second unmarked and greyed.
        int32_t currentWidth = 0;
    };
    struct Case {
        const char* what;
        State state;
        bool matchRequested;
        std::string expected;
        // The action is checked beside the label because a resolution held by another viewer gets
        // a different one, kResolutionHeld, and not merely a greyed kMatchResolution.
        const char* action;
    };
    const Case cases[] = {
        {"no state yet, not asked", {}, false, "Match Display Resolution", act::kMatchResolution},
        {"no state yet, asked", {}, true, "Match Display Resolution*", act::kMatchResolution},
        {"applied for us", {true, true, true, true, true, "", 1920}, false, "Match Display Resolution*",
         act::kMatchResolution},
        {"enabled, not applied", {true, false, true, true, false, "", 1920}, true, "Match Display Resolution",
         act::kMatchResolution},
        {"neither control nor restore, applied", {true, true, true, false, false, "", 1920}, false,
         "Match Display Resolution*-", act::kMatchResolution},
        {"neither control nor restore, off", {false, false, false, false, false, "", 1920}, true,
         "Match Display Resolution-", act::kMatchResolution},
        {"only restore", {true, true, false, false, true, "", 1920}, false, "Match Display Resolution*",
         act::kMatchResolution},
        {"held by another viewer", {true, true, false, false, false, "Ayşe", 2560}, false,
         "Match Display Resolution (Ayşe)*-", act::kResolutionHeld},
        // Ours, though a name is given: still ours to change.
        {"held by us", {true, true, true, true, true, "Ayşe", 2560}, false, "Match Display Resolution*",
         act::kMatchResolution},
    };
    for (const auto& c : cases) {
        ViewerMenuState s = withEngine();
        // The values are matched to the members by position. Several neighbours are bools, so a
        // changed order in the menu's struct would still compile and quietly test the wrong flags.
        s.engine->resolution = {c.state.enabled,
                                c.state.applied,
                                c.state.ownerSession,
                                c.state.canControlResolution,
                                c.state.canRestoreResolution,
                                c.state.ownerViewerName,
                                c.state.currentWidth};
        s.engine->matchRequested = c.matchRequested;
        const auto items = ui::buildDisplaysMenu(s);
        // No displays are set, so the menu is the resolution item alone. The count has to stop the
        // test on failure, since the lines after it read front().
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(describe(items).front(), c.expected) << c.what;
        EXPECT_EQ(items.front().action, c.action) << c.what;
    }
}

// Collects the action of each greyed item in the whole bar and compares that set with the expected
// one, so an item greyed by mistake fails the test just as a missing one does. The cursor and
// clipboard toggles are absent from the list and therefore have to stay usable, with their marks
// kept.
TEST(ViewerMenuModel, ThePermissionBurstGreysExactlyTheInputToolsAndFileTransferWaitsForItsGrant) {
    ViewerMenuState s = withEngine();
    s.engine->remoteToolsUsable = false;
    s.engine->fileTransferAllowed = false;
    s.engine->showRemoteCursor = true;
    s.engine->clipboardSync = true;
    MenuBar bar = ui::buildViewerMenuBar(s);
    const std::vector<std::string> greyed = {act::kSendKey, act::kSendCtrlAltDel, act::kToggleBlockInput,
                                             act::kToggleBlankScreen, act::kFileTransfer};
    std::vector<std::string> seen;
    // A std::function because the lambda calls itself by name. Separators and entries without an
    // action, such as plain submenu titles, are not recorded, but their submenus are still walked.
    // Results are appended to seen, so it has to be cleared before each new walk.
    std::function<void(const std::vector<MenuEntry>&)> walk = [&](const std::vector<MenuEntry>& entries) {
        for (const auto& e : entries) {
            walk(e.submenu);
            if (!e.separator && !e.action.empty() && !e.enabled) seen.push_back(e.action);
        }
    };
    walk(bar.menus);
    // std::unique removes adjacent duplicates, hence the sort first. Send Key has a row per key
    // with the same action, and its many greyed rows come down to one entry here.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    std::vector<std::string> want = greyed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(ui::findMenuEntry(bar, act::kToggleRemoteCursor)->checked);
    EXPECT_TRUE(ui::findMenuEntry(bar, act::kToggleClipboardSync)->checked);

    // The grant arrives: everything is usable again.
    s.engine->remoteToolsUsable = true;
    s.engine->fileTransferAllowed = true;
    seen.clear();
    walk(ui::buildViewerMenuBar(s).menus);
    EXPECT_TRUE(seen.empty());

    // Without an engine every item is usable and nothing of a session is marked.
    ViewerMenuState none;
    // Just the language is set; the engine stays empty, which is the state of a window before it
    // has a session.
    none.lang = 1;
    seen.clear();
    bar = ui::buildViewerMenuBar(none);
    walk(bar.menus);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(ui::findMenuEntry(bar, act::kToggleRemoteCursor)->checked);
}

// Menu titles are compared as one ordered list, so a menu that is added, dropped or moved fails in
// both languages. Shortcuts are expected to be the same in both; <Primary> is GTK's name for the
// platform's main shortcut modifier, Control on Linux.
TEST(ViewerMenuModel, TheBarHasItsMenusInOrderInBothLanguages) {
    for (int lang : {0, 1}) {
        ViewerMenuState s = withEngine(lang);
        const MenuBar bar = ui::buildViewerMenuBar(s);
        std::vector<std::string> titles;
        for (const auto& m : bar.menus) titles.push_back(m.label);
        if (lang == 1) {
            EXPECT_EQ(titles, (std::vector<std::string>{"Quorvin Viewer", "Displays", "View", "Remote", "Help"}));
        } else {
            EXPECT_EQ(titles, (std::vector<std::string>{"Quorvin Viewer", "Ekranlar", "Görünüm", "Uzak", "Yardım"}));
        }
        // The application menu is in the language too; its title is the product's name.
        EXPECT_EQ(bar.menus.front().submenu.front().label, lang == 1 ? "About Quorvin Viewer" : "Quorvin Viewer Hakkında");
        EXPECT_EQ(ui::findMenuEntry(bar, act::kDisconnect)->label, lang == 1 ? "Disconnect" : "Bağlantıyı Kes");
        EXPECT_EQ(ui::findMenuEntry(bar, act::kDisconnect)->accel, "<Primary>w");
        EXPECT_EQ(ui::findMenuEntry(bar, act::kFullscreen)->extraAccels, std::vector<std::string>{"F11"});
    }
    // The Send Key rows: separators at 3 and 10, the rest by their titles.
    const MenuBar bar = ui::buildViewerMenuBar(withEngine());
    // Targets are row positions in the key table with the separators counted, so Break is 8 and
    // not 7. Inserting a row shifts the targets after it, and the command tests below use the same
    // positions.
    EXPECT_EQ(ui::findMenuEntry(bar, act::kSendKey, 8)->label, "Break");
    EXPECT_EQ(ui::findMenuEntry(bar, act::kSendKey, 17)->label, "F16");
    EXPECT_EQ(ui::findMenuEntry(bar, act::kSendKey, 3), nullptr);
    EXPECT_EQ(ui::findMenuEntry(bar, act::kSendKey, 10), nullptr);
    // An extra-display window's menu (should one ever build it) offers no file transfer.
    ViewerMenuState sub = withEngine();
    sub.isSubViewer = true;
    // The bar is a temporary that is gone after this statement. Comparing the pointer with null is
    // fine here, but keeping it for later use would leave it dangling.
    EXPECT_EQ(ui::findMenuEntry(ui::buildViewerMenuBar(sub), act::kFileTransfer), nullptr);
}

// Rows are addressed by position while the device in use is remembered by its id: "hdmi" selected
// marks row 1. The default device is named as such but is not marked for it. While audio is
// inactive the mark belongs to the Disabled item.
TEST(ViewerMenuModel, AudioRowsNameTheDefaultDeviceAndMarkTheOneListenedTo) {
    ViewerMenuState s = withEngine();
    s.audioDevices = {{"spk", "Speakers", true}, {"hdmi", "HDMI", false}};
    MenuBar bar = ui::buildViewerMenuBar(s);
    EXPECT_EQ(ui::findMenuEntry(bar, act::kAudioSelectDevice, 0)->label, "Speakers (Default)");
    EXPECT_EQ(ui::findMenuEntry(bar, act::kAudioSelectDevice, 1)->label, "HDMI");
    EXPECT_TRUE(ui::findMenuEntry(bar, act::kAudioDisabled)->checked);
    EXPECT_FALSE(ui::findMenuEntry(bar, act::kAudioSelectDevice, 0)->checked);

    s.audioActive = true;
    s.selectedAudioDeviceId = "hdmi";
    s.lang = 0;
    bar = ui::buildViewerMenuBar(s);
    EXPECT_EQ(ui::findMenuEntry(bar, act::kAudioSelectDevice, 0)->label, "Speakers (Varsayılan)");
    EXPECT_FALSE(ui::findMenuEntry(bar, act::kAudioDisabled)->checked);
    EXPECT_FALSE(ui::findMenuEntry(bar, act::kAudioSelectDevice, 0)->checked);
    EXPECT_TRUE(ui::findMenuEntry(bar, act::kAudioSelectDevice, 1)->checked);
}

// ---- the commands, on a window without a toolkit and a fake engine -------------------------------

class FakeMenuEngine final : public ui::ViewerMenuEngine {
public:
    // Tests change this directly between commands. session() hands out a copy of it at each call,
    // so a command sees the values as they are when it asks.
    ViewerMenuSession state;
    // One string per call, in order, so a test can compare the whole sequence at once and notice
    // extra calls too. Data channel messages are kept apart in messages.
    std::vector<std::string> calls;
    std::vector<json> messages;

    ViewerMenuSession session() const override { return state; }
    void switchDisplay(int index) override { calls.push_back("switch:" + std::to_string(index)); }
    void toggleMatchResolution(bool on) override {
        calls.push_back(std::string("match:") + (on ? "on" : "off"));
        // The fake stores the new choice, as the other toggles below do. Without that a second
        // choice of the same item would read the old value and send "match:on" twice instead of
        // "match:on", "match:off".
        state.matchRequested = on;
    }
    void toggleShowRemoteCursor(bool show) override {
        calls.push_back(std::string("cursor:") + (show ? "on" : "off"));
        state.showRemoteCursor = show;
    }
    void toggleBlockInput(bool block) override {
        calls.push_back(std::string("block:") + (block ? "on" : "off"));
        state.blockRemoteInput = block;
    }
    void toggleBlankScreen(bool blank) override {
        calls.push_back(std::string("blank:") + (blank ? "on" : "off"));
        state.blankRemoteScreen = blank;
    }
    void toggleClipboardSync(bool sync) override {
        calls.push_back(std::string("clipboard:") + (sync ? "on" : "off"));
        state.clipboardSync = sync;
    }
    void sendKey(bool down, int legacyCode, const std::string& webKey) override {
        // Records direction, web key and legacy code, for example "down:Pause/3", so a missing
        // release or a wrong code shows up in the comparison.
        calls.push_back(std::string(down ? "down:" : "up:") + webKey + "/" + std::to_string(legacyCode));
    }
    void sendSpecialKey(const std::string& key) override { calls.push_back("special:" + key); }
    void sendDataChannelMessage(const json& message) override { messages.push_back(message); }
};

// A window without a toolkit: most calls do nothing or give a fixed answer, while the menu bars
// and the title are kept for the tests to read.
class MenuChrome final : public ViewerWindowChrome {
public:
    // Each bar the window sets is appended, so the last one is the bar now on show.
    std::vector<MenuBar> bars;
    std::string currentTitle;
    int fullscreenToggles = 0;
    bool isVisible() const override { return false; }
    void setTitle(const std::string& t) override { currentTitle = t; }
    std::string title() const override { return currentTitle; }
    void showOnScreen() override {}
    bool isFullscreen() const override { return false; }
    void leaveFullscreen() override {}
    void hide() override {}
    void showErrorSheet(const ViewerWindowMessage&, std::function<void()>) override {}
    void showNotice(const ViewerWindowMessage&) override {}
    void withdrawNotice(const ViewerWindowMessage&) override {}
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1920, 1080, 1.0}; }
    VideoView* videoView() override { return nullptr; }
    void setMenuBar(const MenuBar& bar) override { bars.push_back(bar); }
    void toggleFullscreen() override { ++fullscreenToggles; }
};

// Each test gets a fresh English window joined to a fake engine and a fake chrome. Tests change
// the engine's state, choose menu items, then look at the recorded calls or at the newest bar.
class MenuCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessLog::get();
        window = ViewerWindow::create([this](ViewerWindow&) {
            auto c = std::make_unique<MenuChrome>();
            // The window takes ownership of the chrome with the returned pointer; this raw copy is
            // just for looking and is valid as long as the window keeps the object.
            chrome = c.get();
            return c;
        });
        window->lang = 1;
        engine = std::make_shared<FakeMenuEngine>();
        engine->state.connected = true;
        window->setMenuEngineForTesting(engine);
        // Runs after the language and the engine are set, because the bar is built from both. It
        // also puts the first bar into the chrome, which shown() needs before a test has chosen
        // anything.
        window->rebuildViewerMenu();
        // Marked last, so that sinceMark() leaves out what the set-up itself logged.
        ProcessLog::get().mark();
    }
    void TearDown() override {
        window->close();
        // The close finishes on the main queue and a global worker.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Pumps the main queue until the trace contains "view-detached". The deadline keeps a
        // close that never gets there from hanging the run, and yielding when the queue is empty
        // gives the worker time to run.
        while (std::chrono::steady_clock::now() < deadline) {
            const auto t = window->closeTrace();
            if (std::find(t.begin(), t.end(), "view-detached") != t.end()) break;
            if (platform::pumpMainQueue(64) == 0) std::this_thread::yield();
        }
    }
    void choose(const char* action, std::optional<int32_t> target = std::nullopt) {
        window->activateMenuItem(action, target);
    }
    // Needs at least one recorded bar. The reference points into the chrome's vector, which may
    // move its elements when another bar is added, so call this again after each choose() instead
    // of keeping the result.
    const MenuBar& shown() const { return chrome->bars.back(); }

    std::shared_ptr<ViewerWindow> window;
    MenuChrome* chrome = nullptr;
    std::shared_ptr<FakeMenuEngine> engine;
};

// A valid row sends a press followed by a release with the row's own key and code: row 8, labelled
// Break, sends Pause with 3. Ctrl+Alt+Del goes out as a single special key instead. The exact
// comparison also shows that the separator, 18 and -1 sent nothing.
TEST_F(MenuCommands, SpecialKeysSendTheirRowsCodesAndOnlyWhileConnected) {
    choose(act::kSendKey, 8);   // Break
    choose(act::kSendKey, 2);   // Forward Delete
    choose(act::kSendKey, 3);   // a separator's position
    choose(act::kSendKey, 18);  // past the table
    choose(act::kSendKey, -1);
    choose(act::kSendCtrlAltDel);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"down:Pause/3", "up:Pause/3", "down:Delete/46", "up:Delete/46",
                                                       "special:ctrl-alt-del"}));
    engine->calls.clear();
    engine->state.connected = false;
    choose(act::kSendKey, 0);
    choose(act::kSendCtrlAltDel);
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(MenuCommands, CommandsTheHostForbidsSendNothingAndSayWhyInTheLog) {
    engine->state.remoteToolsUsable = false;
    engine->state.fileTransferAllowed = false;
    int opened = 0;
    // The window opens file transfer through this link, so counting its calls shows whether the
    // gate let the command pass without a real second window.
    window->menuLinks.openFileTransfer = [&](ViewerWindow&) { ++opened; };
    choose(act::kSendKey, 0);
    choose(act::kSendCtrlAltDel);
    choose(act::kToggleBlockInput);
    choose(act::kToggleBlankScreen);
    choose(act::kFileTransfer);
    EXPECT_TRUE(engine->calls.empty());
    EXPECT_EQ(opened, 0);
    const std::string log = ProcessLog::get().sinceMark();
    for (const char* line : {"Remote input command suppressed: send-key permission denied",
                             "Remote input command suppressed: ctrl-alt-del permission denied",
                             "Remote input command suppressed: block-input permission denied",
                             "Remote input command suppressed: blank-screen permission denied",
                             "File Transfer menu suppressed — host permission gate blocks open"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The cursor and the clipboard are not input: they go through, connected or not.
    engine->state.connected = false;
    choose(act::kToggleRemoteCursor);
    choose(act::kToggleClipboardSync);
    // Compares the full list, so it confirms once more that none of the refused commands reached
    // the engine. The tools permission is still off at this point.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"cursor:on", "clipboard:on"}));
    // Granted, file transfer opens its window.
    engine->state.fileTransferAllowed = true;
    // The session is still marked as disconnected here, so it is the host's grant alone that lets
    // the window open.
    choose(act::kFileTransfer);
    EXPECT_EQ(opened, 1);
}

// Each toggle sends the opposite of the engine's current value: the cursor starts off, so the
// first choice sends on and the second off. The marks are read from a newly fetched bar after the
// choice, which proves the menu was rebuilt and not just the call made.
TEST_F(MenuCommands, TogglesFlipTheEnginesChoiceAndTheMarkFollows) {
    int cursorsHidden = 0;
    window->menuLinks.hideExtraDisplayCursors = [&] { ++cursorsHidden; };
    choose(act::kToggleRemoteCursor);
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kToggleRemoteCursor)->checked);
    EXPECT_EQ(cursorsHidden, 0);
    choose(act::kToggleRemoteCursor);
    EXPECT_FALSE(ui::findMenuEntry(shown(), act::kToggleRemoteCursor)->checked);
    // Turned off: every extra window's overlay goes at once.
    EXPECT_EQ(cursorsHidden, 1);
    choose(act::kToggleBlockInput);
    choose(act::kToggleBlankScreen);
    choose(act::kToggleClipboardSync);
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kToggleBlockInput)->checked);
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kToggleBlankScreen)->checked);
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kToggleClipboardSync)->checked);
    choose(act::kMatchResolution);
    choose(act::kMatchResolution);
    choose(act::kSwitchDisplay, 2);
    // Two resolution choices give on and then off because the fake remembers the first. The
    // display switch passes its position on as given, although this fake lists no displays.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"cursor:on", "cursor:off", "block:on", "blank:on", "clipboard:on",
                                                       "match:on", "match:off", "switch:2"}));
}

TEST_F(MenuCommands, ChoosingAnAudioDeviceAsksForItAndDisabledStopsTheSound) {
    choose(act::kAudioSelectDevice, 0);  // no devices yet: nothing
    EXPECT_TRUE(engine->messages.empty());
    // The device list arrives through the session engine's event; the window keeps it.
    ViewerWindow::OpenArgs args;
    args.roomCode = "123456789";
    // The open has to come first, since the next statement dereferences the window's controller.
    // The callback is empty, so nothing is done with the controller from here.
    window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
    ViewerControllerTestPeer::raise(*window->controller(), &ViewerController::Callbacks::onAudioDevices,
                                    std::vector<AudioDeviceInfo>{{"spk", "Speakers", true}, {"hdmi", "HDMI", false}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The list reaches the window by way of the main queue, so the test has to pump it; reading
    // the devices right after raise() could still find none. The deadline turns a lost event into
    // a failure at the size check below.
    while (window->audioDevices().size() != 2 && std::chrono::steady_clock::now() < deadline) {
        if (platform::pumpMainQueue(64) == 0) std::this_thread::yield();
    }
    ASSERT_EQ(window->audioDevices().size(), 2u);
    EXPECT_EQ(ui::findMenuEntry(shown(), act::kAudioSelectDevice, 0)->label, "Speakers (Default)");

    choose(act::kAudioSelectDevice, 1);
    choose(act::kAudioSelectDevice, 2);  // not in the list
    // Two choices but one message: position 2 is past the end of a two-device list. The message
    // names the device by id, so row 1 becomes "hdmi".
    ASSERT_EQ(engine->messages.size(), 1u);
    EXPECT_EQ(engine->messages[0], (json{{"type", "request-audio"}, {"deviceId", "hdmi"}}));
    // The sound counts as active as soon as the request is sent; no answer from the host is
    // simulated here.
    EXPECT_TRUE(window->audioActive());
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kAudioSelectDevice, 1)->checked);
    EXPECT_FALSE(ui::findMenuEntry(shown(), act::kAudioDisabled)->checked);

    choose(act::kAudioDisabled);
    ASSERT_EQ(engine->messages.size(), 2u);
    EXPECT_EQ(engine->messages[1], (json{{"type", "stop-audio"}}));
    EXPECT_FALSE(window->audioActive());
    // Stopping also forgets the chosen device, so no device row keeps its mark beside Disabled.
    EXPECT_EQ(window->selectedAudioDeviceId(), "");
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kAudioDisabled)->checked);

    // Not connected: the audio commands send nothing.
    engine->state.connected = false;
    choose(act::kAudioSelectDevice, 0);
    choose(act::kAudioDisabled);
    EXPECT_EQ(engine->messages.size(), 2u);
}

TEST_F(MenuCommands, TheKeyboardModeChangesAtOnceAndIsMarked) {
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kKeyboardMode, 0)->checked);
    choose(act::kKeyboardMode, 1);
    EXPECT_EQ(window->keyboardMode, 1);
    EXPECT_TRUE(ui::findMenuEntry(shown(), act::kKeyboardMode, 1)->checked);
    EXPECT_FALSE(ui::findMenuEntry(shown(), act::kKeyboardMode, 0)->checked);
    // A mode outside the menu's rows is ignored and the earlier choice stays, so the mode is still
    // 1.
    choose(act::kKeyboardMode, 5);
    EXPECT_EQ(window->keyboardMode, 1);
}

TEST_F(MenuCommands, AProblemReportCarriesTheConnectionsFigures) {
    std::vector<ui::ProblemReportRequest> sent;
    window->menuLinks.reportProblem = [&](ViewerWindow&, const ui::ProblemReportRequest& r) { sent.push_back(r); };
    engine->state.viaRelay = true;
    engine->state.profileTier = 3;
    // Kilobits per second here, while the report carries megabits: 2500 becomes 2.5.
    engine->state.bitrateKbps = 2500;
    engine->state.rttMs = 48;
    choose(act::kReportProblem);
    engine->state.viaRelay = false;
    choose(act::kReportProblem);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].route, "Relay");
    EXPECT_EQ(sent[0].profileTier, 3);
    EXPECT_DOUBLE_EQ(sent[0].bitrateMbps, 2.5);
    EXPECT_EQ(sent[0].rttMs, 48);
    EXPECT_EQ(sent[1].route, "Direct");

    // Without an engine the figures are empty.
    window->setMenuEngineForTesting(nullptr);
    // An empty route means there was no session to describe. It has to stay distinct from
    // "Direct", which is what a session that does not use the relay reports.
    choose(act::kReportProblem);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].route, "");
    EXPECT_EQ(sent[2].profileTier, 0);
    EXPECT_DOUBLE_EQ(sent[2].bitrateMbps, 0);
}

TEST_F(MenuCommands, WithExtraDisplayWindowsTheTitleNamesTheActiveDisplay) {
    engine->state.displays = {{"A", 1920, 1080}, {"B", 1920, 1080}};
    engine->state.activeDisplayIndex = 1;
    bool extra = true;
    // Captures extra by reference, so flipping the variable later changes the answer. The menu
    // follows at the next updateMonitorsMenu(), which is why the test calls it again.
    window->menuLinks.hasExtraDisplayWindows = [&] { return extra; };
    window->updateMonitorsMenu();
    EXPECT_EQ(window->activeDisplayIndex(), 1);
    // The active index 1 is the second display, and the title uses the same counting from 1 as the
    // menu rows. With the switch rows gone, the title is where this window tells which display it
    // shows.
    EXPECT_NE(chrome->currentTitle.find("Screen 2"), std::string::npos);
    EXPECT_EQ(ui::findMenuEntry(shown(), act::kSwitchDisplay, 0), nullptr);
    extra = false;
    window->updateMonitorsMenu();
    EXPECT_NE(ui::findMenuEntry(shown(), act::kSwitchDisplay, 0), nullptr);
}

// Checks just the start of the close: the window reports closing at once and the trace begins with
// "close". The later stages need the main queue, which TearDown pumps after calling close() on the
// window that is already closing.
TEST_F(MenuCommands, DisconnectClosesThroughTheStagedClose) {
    choose(act::kDisconnect);
    EXPECT_TRUE(window->isClosing());
    const auto t = window->closeTrace();
    EXPECT_EQ(t.front(), "close");
}

}  // namespace
}  // namespace quorvin::test
