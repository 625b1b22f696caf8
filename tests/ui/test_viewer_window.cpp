// The viewer connection window: the engine's events as window state and the main view's
// blocks, why a session ended and the host's input grant told to the user, the staged close in
// its order with the full-screen wait on the manual clock, the focus rules, the input senders'
// gates, and, under a private X server, a real window that stays hidden until the first picture,
// turns X input into the right "input" messages, shows the host's notices in its dialogs and
// sizes the host's cursor image to the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "support/process_log.h"
#include "platform/dispatch.h"
#include "platform/video_presenter.h"
#include "viewer/decode_stage.h"
#include "viewer/render_stage.h"
#include "support/private_xserver.h"
#include "input/cursor_model.h"
#include "tests/viewer/viewer_controller_test_peer.h"
#include "app/app_menu_controller.h"
#include "ui/strings.h"
#include "ui/native_cursor.h"
#include "ui/viewer_menu.h"
#include "ui/video_view.h"
#include "ui/viewer_window.h"
#include "viewer/viewer_controller.h"
#include "gtk_support.h"

using quorvin::test::haveGtk;
using quorvin::test::loopUntil;

namespace quorvin::test {
namespace {

using json = nlohmann::json;
using Callbacks = ViewerController::Callbacks;

// Pumps the headless main queue until `done`, for at most 30 s. In batches: with threads
// posting without pause the queue may never run dry, and `done` must still be looked at.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (platform::pumpMainQueue(64) == 0) std::this_thread::yield();
    }
    return true;
}

// A window without a toolkit: records what the logic asks of it.
class FakeChrome final : public ViewerWindowChrome {
public:
    bool visible = false;
    bool fullscreen = false;
    int shows = 0;
    int fullscreenExits = 0;
    int hides = 0;
    std::string currentTitle;
    std::vector<std::string> sheets;  // their details
    std::vector<ViewerWindowMessage> sheetMessages;
    int endedSheets = 0;  // of them, shown as a session ended on purpose
    std::function<void()> dismissSheet;
    std::vector<std::string> notices;
    // Every sheet and notice shown, kept where the test can read them after the window freed
    // its chrome.
    std::vector<std::string>* shownLog = nullptr;

    bool isVisible() const override { return visible; }
    void setTitle(const std::string& t) override { currentTitle = t; }
    std::string title() const override { return currentTitle; }
    void showOnScreen() override {
        visible = true;
        ++shows;
    }
    bool isFullscreen() const override { return fullscreen; }
    void leaveFullscreen() override { ++fullscreenExits; }
    void hide() override {
        visible = false;
        ++hides;
        dismissSheet = nullptr;
    }
    void showErrorSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) override {
        sheets.push_back(sheet.detail);
        sheetMessages.push_back(sheet);
        if (shownLog) shownLog->push_back("sheet:" + sheet.detail);
        dismissSheet = std::move(dismissed);
    }
    void showEndedSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) override {
        ++endedSheets;
        showErrorSheet(sheet, std::move(dismissed));
    }
    void showNotice(const ViewerWindowMessage& notice) override {
        // "heading|detail", or the heading alone when there is no detail.
        notices.push_back(notice.detail.empty() ? notice.heading : notice.heading + "|" + notice.detail);
        if (shownLog) shownLog->push_back("notice:" + notice.heading);
        onScreen = notice;
    }
    void withdrawNotice(const ViewerWindowMessage& notice) override {
        withdrawn.push_back(notice.heading);
        if (onScreen == notice) onScreen.reset();
    }
    // The notice up now, as a window would keep it: the newest shown, until withdrawn.
    std::optional<ViewerWindowMessage> onScreen;
    std::vector<std::string> withdrawn;  // headings asked to be withdrawn
    std::optional<ViewerScreenMetrics> screen() const override { return ViewerScreenMetrics{1920, 1080, 1.0}; }
    std::optional<ViewerWorkArea> area;
    std::optional<ViewerWorkArea> workArea() const override { return area; }
    VideoView* videoView() override { return nullptr; }
    // Menu bars put up on the window.
    int menuBars = 0;
    void setMenuBar(const MenuBar&) override { ++menuBars; }
};

// A window on a fake chrome, opened without a connection, with every block recorded.
class WindowLogic : public ::testing::Test {
protected:
    void SetUp() override {
        window = ViewerWindow::create([this](ViewerWindow&) {
            auto c = std::make_unique<FakeChrome>();
            chrome = c.get();
            c->shownLog = &shown;
            return c;
        });
        window->events.onStatusUpdate = [this](const std::string& t) { log.push_back("status:" + t); };
        window->events.onConnectionReady = [this] { log.push_back("ready"); };
        window->events.onConnectionFailed = [this](const std::string& t) { log.push_back("failed:" + t); };
        window->events.onDisconnected = [this] {
            log.push_back("disconnected");
            engineAtDisconnected = window->controller() != nullptr;
        };
        window->events.onFullyClosed = [this] {
            log.push_back("fully-closed");
            engineAtFullyClosed = window->controller() != nullptr;
        };
        window->events.onPasswordPromptRequested = [this] { log.push_back("password-prompt"); };
        window->events.onHostIdentityReceived = [this](const std::optional<std::string>& n,
                                                       const std::optional<std::string>& a) {
            log.push_back("identity:" + n.value_or("<none>") + "/" + a.value_or("<none>"));
        };
    }
    void TearDown() override {
        if (window && !window->isClosing()) window->close();
        if (window) pumpUntil([&] { return closed(); });
        window.reset();
        platform::pumpMainQueue();
    }
    void open(int lang = 1) {
        window->lang = lang;
        ViewerWindow::OpenArgs args;
        args.roomCode = "123456789";
        window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
        engine = window->controller();
        ASSERT_NE(engine, nullptr);
    }
    template <class Slot, class... Args>
    void raise(Slot Callbacks::*slot, Args&&... args) {
        ViewerControllerTestPeer::raise(*engine, slot, std::forward<Args>(args)...);
    }
    bool closed() const {
        const auto t = window->closeTrace();
        return std::find(t.begin(), t.end(), "view-detached") != t.end() &&
               (!window->events.onFullyClosed || std::find(log.begin(), log.end(), "fully-closed") != log.end());
    }
    bool fullyClosed() const { return std::find(log.begin(), log.end(), "fully-closed") != log.end(); }

    std::shared_ptr<ViewerWindow> window;
    FakeChrome* chrome = nullptr;
    ViewerController* engine = nullptr;
    std::vector<std::string> log;
    std::vector<std::string> shown;  // what the chrome showed, "sheet:..." and "notice:..."
    bool engineAtDisconnected = false;
    bool engineAtFullyClosed = true;
};

TEST_F(WindowLogic, EngineEventsBecomeStatusTextsAndBlocksOnTheMainThread) {
    open();
    EXPECT_EQ(chrome->currentTitle, "Quorvin Viewer \u2014 123456789");
    EXPECT_FALSE(chrome->visible);
    struct Step {
        std::function<void()> raise;
        std::vector<std::string> expected;
    };
    const Step steps[] = {
        {[&] { raise(&Callbacks::onStatus, std::string("Connecting...")); }, {"status:Connecting..."}},
        {[&] { raise(&Callbacks::onPasswordPrompt); }, {"password-prompt"}},
        {[&] { raise(&Callbacks::onPasswordFailed); }, {"status:Wrong password"}},
        {[&] { raise(&Callbacks::onConnected); }, {"status:Connected"}},
        {[&] { raise(&Callbacks::onError, std::string("room-not-found")); }, {"failed:room-not-found"}},
        {[&] { raise(&Callbacks::onHostIdentity, std::string(""), std::string("")); }, {"identity:<none>/<none>"}},
    };
    for (const auto& step : steps) {
        log.clear();
        // The engine raises its events on its own threads.
        std::thread engineThread(step.raise);
        engineThread.join();
        EXPECT_TRUE(log.empty()) << "reactions wait for the main queue";
        ASSERT_TRUE(pumpUntil([&] { return log.size() >= step.expected.size(); }));
        platform::pumpMainQueue();
        EXPECT_EQ(log, step.expected);
    }
    // None of this showed the window or changed the initial title.
    EXPECT_FALSE(chrome->visible);
    EXPECT_EQ(chrome->currentTitle, "Quorvin Viewer \u2014 123456789");
    EXPECT_TRUE(chrome->sheets.empty());
}

TEST_F(WindowLogic, TheFirstPictureShowsTheWindowOnceAndReadyFiresOnce) {
    open();
    std::thread([&] { raise(&Callbacks::onVideoStart, 1920, 1080); }).join();
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    platform::pumpMainQueue();
    EXPECT_EQ(chrome->shows, 1);
    EXPECT_EQ(chrome->currentTitle, "Quorvin Viewer - Screen 1");
    raise(&Callbacks::onVideoStart, 1280, 720);
    raise(&Callbacks::onHostIdentity, std::string("Studio PC"), std::string("b64"));
    ASSERT_TRUE(pumpUntil([&] { return window->hostComputerName() == "Studio PC"; }));
    EXPECT_EQ(chrome->shows, 1) << "a second video start finds the window visible";
    EXPECT_EQ(std::count(log.begin(), log.end(), "ready"), 1);
    EXPECT_TRUE(window->didFireConnectionReady());
    EXPECT_EQ(chrome->currentTitle, "Quorvin Viewer - Studio PC - Screen 1");
    EXPECT_NE(std::find(log.begin(), log.end(), "identity:Studio PC/b64"), log.end());
}

TEST_F(WindowLogic, AHostsBlankScreenRefusalIsShownInTheWindowsLanguageOnceTheWindowIsUp) {
    open(0);
    // Asked for at connect, the answer comes while the window is still hidden.
    std::thread([&] { raise(&Callbacks::onBlankScreenRefused, std::string("unsupported")); }).join();
    platform::pumpMainQueue();
    EXPECT_TRUE(chrome->notices.empty()) << "nothing over a hidden window";
    raise(&Callbacks::onVideoStart, 1920, 1080);
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    EXPECT_EQ(chrome->notices, std::vector<std::string>{"Ekran karartma|Uzak bilgisayar ekranını karartamıyor: ekranı "
                                                        "uzaktan kapatılamıyor. Ekran görünür kalıyor."});
    // While the window is up an answer is shown at once, and only once.
    std::thread([&] { raise(&Callbacks::onBlankScreenRefused, std::string("failed")); }).join();
    ASSERT_TRUE(pumpUntil([&] { return chrome->notices.size() == 2; }));
    EXPECT_EQ(chrome->notices[1], "Ekran karartma|Uzak bilgisayar ekranını karartamadı. Ekran görünür kalıyor.");
    raise(&Callbacks::onVideoStart, 1280, 720);
    platform::pumpMainQueue();
    EXPECT_EQ(chrome->notices.size(), 2u);
}

TEST_F(WindowLogic, AHostThatFallsSilentIsShownReconnectingUntilItIsHeardAgainOrTheSessionEnds) {
    struct Case {
        const char* what;
        int lang;
        bool visibleFirst;  // the picture was up before the host fell silent
        const char* end;    // nullptr: heard again; else the end reason that follows
        const char* sheet;  // what the end says
    };
    const Case cases[] = {
        {"heard again", 1, true, nullptr, nullptr},
        {"heard again, Turkish", 0, true, nullptr, nullptr},
        {"silent before the first picture, heard again", 1, false, nullptr, nullptr},
        {"silent past the grace", 1, true, "webrtc-disconnected", "The connection to the host was lost"},
        {"silent past the grace, Turkish", 0, true, "webrtc-disconnected", "Uzak cihazla bağlantı koptu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!window) SetUp();
        open(c.lang);
        const ViewerWindowMessage reconnecting =
            c.lang == 0 ? ViewerWindowMessage{"Yeniden bağlanılıyor…",
                                              "Uzak cihazla bağlantı kesildi. Son görüntü, bağlantı geri gelene kadar "
                                              "ekranda kalıyor.",
                                              "Tamam"}
                        : ViewerWindowMessage{"Reconnecting…",
                                              "The connection to the host was interrupted. The last picture stays until "
                                              "it is back.",
                                              "OK"};
        if (c.visibleFirst) {
            raise(&Callbacks::onVideoStart, 1920, 1080);
            ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
        }
        std::thread([&] { raise(&Callbacks::onConnectionInterrupted, true); }).join();
        // Said once, however often the engine says it.
        raise(&Callbacks::onConnectionInterrupted, true);
        platform::pumpMainQueue();
        if (!c.visibleFirst) {
            EXPECT_TRUE(chrome->notices.empty()) << "nothing over a hidden window";
            raise(&Callbacks::onVideoStart, 1920, 1080);
            ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
        }
        EXPECT_EQ(chrome->onScreen, reconnecting);
        EXPECT_EQ(chrome->notices.size(), 1u);
        EXPECT_TRUE(chrome->visible);
        EXPECT_FALSE(window->isClosing());
        EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 0);

        if (!c.end) {
            std::thread([&] { raise(&Callbacks::onConnectionInterrupted, false); }).join();
            ASSERT_TRUE(pumpUntil([&] { return !chrome->onScreen.has_value(); }));
            EXPECT_EQ(chrome->withdrawn, std::vector<std::string>{reconnecting.heading});
            EXPECT_TRUE(chrome->sheets.empty());
            EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 0);
        } else {
            std::thread([&] { raise(&Callbacks::onSessionEnded, std::string(c.end)); }).join();
            ASSERT_TRUE(pumpUntil([&] { return !chrome->sheets.empty(); }));
            EXPECT_FALSE(chrome->onScreen.has_value()) << "the reason replaces the notice";
            EXPECT_EQ(chrome->sheets, std::vector<std::string>{c.sheet});
            EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 1);
        }
        TearDown();
        log.clear();
    }
}

TEST_F(WindowLogic, HeardAgainTakesDownOnlyTheReconnectingNotice) {
    open();
    raise(&Callbacks::onVideoStart, 1920, 1080);
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    raise(&Callbacks::onConnectionInterrupted, true);
    // A notice of the host's that came meanwhile replaced it, and stays.
    raise(&Callbacks::onBlankScreenRefused, std::string("failed"));
    raise(&Callbacks::onConnectionInterrupted, false);
    ASSERT_TRUE(pumpUntil([&] { return !chrome->withdrawn.empty(); }));
    ASSERT_TRUE(chrome->onScreen.has_value());
    EXPECT_EQ(chrome->onScreen->heading, "Blank screen");
    EXPECT_EQ(chrome->notices.size(), 2u);
    // Heard again without having been silent says nothing.
    raise(&Callbacks::onConnectionInterrupted, false);
    platform::pumpMainQueue();
    EXPECT_EQ(chrome->withdrawn.size(), 1u);
}

// Media the viewer cannot open: the notice says so once in the window's language, and goes once
// the media opens again.
TEST_F(WindowLogic, MediaThatCannotBeOpenedIsToldOnceAndWithdrawnWhenItOpens) {
    for (const int32_t lang : {0, 1}) {
        SCOPED_TRACE(lang);
        if (!window) SetUp();
        open(lang);
        raise(&Callbacks::onVideoStart, 1920, 1080);
        ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
        std::thread([&] { raise(&Callbacks::onMediaUnsecured, true); }).join();
        raise(&Callbacks::onMediaUnsecured, true);
        platform::pumpMainQueue();
        ASSERT_TRUE(chrome->onScreen.has_value());
        EXPECT_EQ(chrome->onScreen->heading, lang == 0 ? "Bağlantı güvenli hale getirilemedi"
                                                       : "The connection could not be secured");
        EXPECT_EQ(chrome->notices.size(), 1u);
        std::thread([&] { raise(&Callbacks::onMediaUnsecured, false); }).join();
        ASSERT_TRUE(pumpUntil([&] { return !chrome->onScreen.has_value(); }));
        EXPECT_EQ(chrome->withdrawn.size(), 1u);
        EXPECT_FALSE(window->isClosing());
        TearDown();
        log.clear();
    }
}

TEST_F(WindowLogic, TitlesFollowTheLanguageAndErrorsWithoutABlockShowASheetOnlyWhenVisible) {
    open(0);
    window->events.onConnectionFailed = nullptr;
    window->events.onPasswordRejected = nullptr;
    raise(&Callbacks::onError, std::string("hidden error"));
    platform::pumpMainQueue();
    EXPECT_TRUE(chrome->sheets.empty()) << "an error while hidden is only printed";
    raise(&Callbacks::onVideoStart, 1920, 1080);
    raise(&Callbacks::onHostIdentity, std::string("Ofis"), std::string(""));
    raise(&Callbacks::onError, std::string("peer-gone"));
    ASSERT_TRUE(pumpUntil([&] { return !chrome->sheets.empty(); }));
    EXPECT_EQ(chrome->sheets, std::vector<std::string>{"peer-gone"});
    EXPECT_EQ(chrome->currentTitle, "Quorvin Viewer - Ofis - Ekran 1");
}

TEST_F(WindowLogic, TheTitleNamesTheDisplayShownAfterASwitch) {
    open(1);
    raise(&Callbacks::onVideoStart, 1920, 1080);
    raise(&Callbacks::onHostIdentity, std::string("Office"), std::string(""));
    ASSERT_TRUE(pumpUntil([&] { return chrome->currentTitle == "Quorvin Viewer - Office - Screen 1"; }));
    const json displays = json::array({{{"name", "A"}, {"width", 1920}, {"height", 1080}},
                                       {{"name", "B"}, {"width", 1280}, {"height", 720}}});
    ViewerControllerTestPeer::onDataChannelMessage(
        *engine, {{"type", "display-list"}, {"displays", displays}, {"activeIndex", 0}});
    ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "screen-switched"}, {"activeIndex", 1}});
    ASSERT_TRUE(pumpUntil([&] { return chrome->currentTitle == "Quorvin Viewer - Office - Screen 2"; }))
        << chrome->currentTitle;
    EXPECT_EQ(window->activeDisplayIndex(), 1);
    ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "screen-switched"}, {"activeIndex", 0}});
    ASSERT_TRUE(pumpUntil([&] { return chrome->currentTitle == "Quorvin Viewer - Office - Screen 1"; }));
}

// The window's list of the host's displays (its Displays menu) outlives a switch: the switch
// tells the window the same displays, each by the host's index, with the new active one. The
// pause that follows the switch is told after its list, so once the window shows it the list
// has been taken.
TEST_F(WindowLogic, TheHostsDisplaysStayListedWithTheirIndexesAcrossASwitch) {
    open(1);
    const json displays = json::array({{{"index", 0}, {"name", "A"}, {"width", 1920}, {"height", 1080}},
                                       {{"index", 3}, {"name", "B"}, {"width", 1280}, {"height", 720}}});
    const auto listed = [&] {
        const auto& shown = window->remoteDisplays();
        return shown.size() == 2 && shown[0].displayIndex == 0 && shown[0].width == 1920 &&
               shown[1].displayIndex == 3 && shown[1].height == 720;
    };
    ViewerControllerTestPeer::onDataChannelMessage(
        *engine, {{"type", "display-list"}, {"displays", displays}, {"activeIndex", 0}});
    ASSERT_TRUE(pumpUntil(listed));
    for (const int active : {3, 0}) {
        SCOPED_TRACE(active);
        const bool paused = active == 3;
        ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "screen-switched"}, {"activeIndex", active}});
        ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "view-paused"}, {"paused", paused}});
        ASSERT_TRUE(pumpUntil([&] { return window->videoPaused() == paused; }));
        EXPECT_TRUE(listed()) << window->remoteDisplays().size() << " displays listed";
    }
}

// The extra windows open on the work area of the monitor the connection window is on (here the
// second, right of the first, under a top panel), take the host's name when it comes after them,
// show the paused picture while the host pauses the video, and are sub-viewers of this window.
TEST_F(WindowLogic, ExtraWindowsOpenOnThisMonitorsWorkAreaAndFollowTheHostsNameAndPause) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    chrome->area = ViewerWorkArea{1920, 30, 1920, 1050};
    open(1);
    // Not asked for, or given up while the announcement was on its way: no window.
    window->onSubDisplays({{1, 1920, 1080}});
    EXPECT_EQ(window->extraDisplayWindows().count(), 0u);
    engine->commands().choices().extraDisplays = true;  // the viewer asked for them
    window->onSubDisplays({{1, 1920, 1080}});
    const ExtraDisplayWindows& extra = window->extraDisplayWindows();
    GtkWidget* top = extra.toplevel(1);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(extra.title(1), "Quorvin Viewer - Screen 2");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(top); }));
    gtk_window_get_position(GTK_WINDOW(top), &x, &y);
    gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    EXPECT_EQ(x, 1950);
    EXPECT_EQ(y, 60);
    EXPECT_EQ(w, 1890);

    raise(&Callbacks::onHostIdentity, std::string("Office"), std::string(""));
    ASSERT_TRUE(pumpUntil([&] { return extra.title(1) == "Quorvin Viewer - Office - Screen 2"; }));

    raise(&Callbacks::onVideoPaused, true);
    ASSERT_TRUE(pumpUntil([&] { return extra.pauseShown(1); }));
    raise(&Callbacks::onVideoPaused, false);
    ASSERT_TRUE(pumpUntil([&] { return !extra.pauseShown(1); }));

    const auto owner = extra.menuOwner(1);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->isSubViewer());
    EXPECT_EQ(owner->mainViewerController(), window);
}

TEST_F(WindowLogic, ASessionEndingOnScreenSaysWhyAndTheWindowStaysUntilTheUserAnswers) {
    struct Case {
        const char* reason;
        int lang;
        ViewerWindowMessage sheet;
    };
    const Case cases[] = {
        // A host that ends the session on purpose (its user, a quit, an update's restart) is no
        // error; a session the network or the server lost is.
        {"peer-disconnected", 1, {"Session Ended", "The host ended the session", "OK"}},
        {"datachannel-close", 0, {"Oturum Sona Erdi", "Uzak cihaz oturumu sonlandırdı", "Tamam"}},
        {"peer-closed", 1, {"Session Ended", "The host ended the session", "OK"}},
        {"peer-closed", 0, {"Oturum Sona Erdi", "Uzak cihaz oturumu sonlandırdı", "Tamam"}},
        {"session-expired", 1, {"Connection Error", "The session has expired", "OK"}},
        {"webrtc-failed", 1, {"Connection Error", "The connection to the host was lost", "OK"}},
        {"reconnect-failed", 0, {"Bağlantı Hatası", "Uzak cihazla bağlantı koptu", "Tamam"}},
        // A host that took nothing of what was sent to it: the viewer ended it, and says why.
        {"peer-stalled", 1,
         {"Connection Error", "The host stopped taking what this device sends, so the session was ended", "OK"}},
        {"peer-stalled", 0,
         {"Bağlantı Hatası", "Uzak cihaz bu cihazın gönderdiklerini almıyor; oturum sonlandırıldı", "Tamam"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        if (!window) SetUp();
        open(c.lang);
        raise(&Callbacks::onVideoStart, 1920, 1080);
        std::thread([&] { raise(&Callbacks::onSessionEnded, std::string(c.reason)); }).join();
        ASSERT_TRUE(pumpUntil([&] { return !chrome->sheetMessages.empty(); }));
        platform::pumpMainQueue();
        EXPECT_EQ(chrome->sheetMessages, std::vector<ViewerWindowMessage>{c.sheet});
        EXPECT_EQ(chrome->endedSheets, Strings::isDeliberateEnd(c.reason) ? 1 : 0) << "not shown as an error";
        EXPECT_TRUE(chrome->visible) << "the window waits for the user";
        EXPECT_FALSE(window->isClosing());
        // The session's time ends with the session, not when the user has read why.
        EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 1);
        EXPECT_FALSE(fullyClosed());
        // The engine's own further end notices are the same ending.
        raise(&Callbacks::onSessionEnded, std::string("webrtc-disconnected"));
        platform::pumpMainQueue();
        EXPECT_EQ(chrome->sheetMessages.size(), 1u);

        ASSERT_TRUE(chrome->dismissSheet);
        // The user's answer; the window's close then frees the chrome.
        std::exchange(chrome->dismissSheet, nullptr)();
        ASSERT_TRUE(pumpUntil([&] { return closed(); }));
        EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 1);
        EXPECT_TRUE(fullyClosed());
        TearDown();
        log.clear();
    }
}

TEST_F(WindowLogic, ASessionEndingBeforeThePictureGoesToTheMainViewAndClosesTheWindow) {
    open();
    raise(&Callbacks::onSessionEnded, std::string("peer-disconnected"));
    ASSERT_TRUE(pumpUntil([&] { return fullyClosed(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"failed:peer-disconnected", "disconnected", "fully-closed"}));
    EXPECT_TRUE(shown.empty()) << "nothing is shown on a window the user never saw";
}

TEST_F(WindowLogic, TheViewersOwnCloseEndsWithoutAWord) {
    open();
    raise(&Callbacks::onVideoStart, 1920, 1080);
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    window->close();
    // The engine's threads may still report the end they see coming.
    raise(&Callbacks::onSessionEnded, std::string("datachannel-close"));
    ASSERT_TRUE(pumpUntil([&] { return closed(); }));
    platform::pumpMainQueue();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), "failed:datachannel-close"), 0);
}

TEST_F(WindowLogic, TheHostsGrantOfInputIsShownEachTimeItChanges) {
    open();
    struct Step {
        std::function<void()> event;
        std::vector<std::string> notices;  // all shown so far
        bool revoked;
    };
    const std::string off = "The host has turned off your control of its mouse and keyboard";
    const std::string on = "The host has turned on your control of its mouse and keyboard";
    auto input = [this](bool usable, const char* cause) {
        return [this, usable, cause] { raise(&Callbacks::onRemoteInputUsable, usable, std::string(cause)); };
    };
    const Step steps[] = {
        // The first grant comes with the host's first permissions, before any picture.
        {input(true, "input-granted"), {}, false},
        {input(false, "input-revoked"), {}, true},
        {[this] { raise(&Callbacks::onVideoStart, 1920, 1080); }, {off}, true},
        // The host user's own priority comes and goes without a word.
        {input(false, "host-local-input"), {off}, true},
        {input(true, "input-granted"), {off, on}, false},
        {input(false, "host-local-input"), {off, on}, false},
        {input(true, "input-granted"), {off, on}, false},
        {input(false, "input-revoked"), {off, on, off}, true},
        {input(false, "host-capabilities"), {off, on, off}, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        std::thread(steps[i].event).join();
        ASSERT_TRUE(pumpUntil([&] { return window->remoteInputRevoked() == steps[i].revoked; }));
        platform::pumpMainQueue();
        EXPECT_EQ(chrome->notices, steps[i].notices);
    }
}

TEST_F(WindowLogic, TheListenedDeviceFollowsTheHostsAudioState) {
    open();
    const std::vector<AudioDeviceInfo> noDefault = {{"spk", "Speakers", false}, {"hdmi", "HDMI", false}};
    const std::vector<AudioDeviceInfo> withDefault = {{"spk", "Speakers", false}, {"usb", "USB", true}};
    raise(&Callbacks::onAudioPlaying, true);
    platform::pumpMainQueue();
    EXPECT_TRUE(window->audioActive());
    EXPECT_EQ(window->selectedAudioDeviceId(), "") << "nothing to choose from yet";
    raise(&Callbacks::onAudioDevices, withDefault);
    platform::pumpMainQueue();
    EXPECT_EQ(window->selectedAudioDeviceId(), "usb") << "a later list selects its default device";
    raise(&Callbacks::onAudioPlaying, false);
    platform::pumpMainQueue();
    EXPECT_EQ(window->selectedAudioDeviceId(), "");
    raise(&Callbacks::onAudioDevices, noDefault);
    raise(&Callbacks::onAudioPlaying, true);
    platform::pumpMainQueue();
    EXPECT_EQ(window->selectedAudioDeviceId(), "spk") << "without a default the first device";
    EXPECT_EQ(window->audioDevices().size(), 2u);
}

TEST_F(WindowLogic, TheStagedCloseRunsInItsOrderAndOnlyOnce) {
    open();
    window->close();
    window->close();
    ASSERT_TRUE(pumpUntil([&] { return fullyClosed(); }));
    platform::pumpMainQueue();
    const std::vector<std::string> expected = {"close",         "finish-close",    "hidden",
                                               "on-disconnected", "cleanup",      "engine-silenced",
                                               "main-released", "engine-disconnected", "engine-freed",
                                               "view-detached", "on-fully-closed"};
    EXPECT_EQ(window->closeTrace(), expected);
    EXPECT_TRUE(engineAtDisconnected) << "onDisconnected comes while the engine still exists";
    EXPECT_FALSE(engineAtFullyClosed) << "onFullyClosed comes after the engine is freed";
    EXPECT_EQ(std::count(log.begin(), log.end(), "disconnected"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "fully-closed"), 1);
    EXPECT_EQ(window->controller(), nullptr);
    // The engine's disconnected event after the user's close changes nothing.
    window->close();
    platform::pumpMainQueue();
    EXPECT_EQ(window->closeTrace(), expected);
}

class FullscreenClose : public WindowLogic {
protected:
    void SetUp() override {
        WindowLogic::SetUp();
        open();
        chrome->visible = true;
        chrome->fullscreen = true;
        window->close();
        platform::pumpMainQueue();
    }
    bool finished() const {
        const auto t = window->closeTrace();
        return std::find(t.begin(), t.end(), "finish-close") != t.end();
    }
    platform::ScopedManualClock clock;
};

TEST_F(FullscreenClose, TheExitNoticeCompletesTheClose300MsLaterAndTheTimeoutThenDoesNothing) {
    EXPECT_EQ(chrome->fullscreenExits, 1);
    EXPECT_TRUE(window->pendingClose());
    EXPECT_TRUE(chrome->visible) << "hidden only once full screen has ended";
    clock->advanceMs(1000);
    window->windowDidExitFullScreen();
    EXPECT_FALSE(window->pendingClose());
    clock->advanceMs(299);
    platform::pumpMainQueue();
    EXPECT_FALSE(finished());
    clock->advanceMs(1);
    ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    ASSERT_TRUE(pumpUntil([&] { return fullyClosed(); }));
    clock->advanceMs(5000);
    platform::pumpMainQueue();
    const auto t = window->closeTrace();
    EXPECT_EQ(std::count(t.begin(), t.end(), "finish-close"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "fullscreen-timeout"), 0);
}

TEST_F(FullscreenClose, WithoutAnExitNoticeTheCloseIsForcedAfterThreeSeconds) {
    clock->advanceMs(2999);
    platform::pumpMainQueue();
    EXPECT_FALSE(finished());
    EXPECT_TRUE(window->pendingClose());
    clock->advanceMs(1);
    ASSERT_TRUE(pumpUntil([&] { return finished(); }));
    ASSERT_TRUE(pumpUntil([&] { return fullyClosed(); }));
    const auto t = window->closeTrace();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[1], "fullscreen-timeout");
    EXPECT_EQ(t[2], "finish-close");
    // A late exit notice finds nothing pending.
    window->windowDidExitFullScreen();
    clock->advanceMs(1000);
    platform::pumpMainQueue();
    const auto after = window->closeTrace();
    EXPECT_EQ(std::count(after.begin(), after.end(), "finish-close"), 1);
}

TEST_F(WindowLogic, EngineThreadsRaisingEventsWhileTheCloseEmptiesTheSlotsNeverReachAFreedWindow) {
    open();
    std::atomic<bool> stop{false};
    std::vector<std::thread> engineThreads;
    // The engine joins its own threads inside disconnect(); these stand for them and are
    // joined at the same point, after the close has emptied the slots on its worker.
    engine->updateStageHooks([&](ViewerController::StageHooks& h) {
        h.resetCursorState = [&] {
            stop = true;
            for (auto& t : engineThreads) {
                if (t.joinable()) t.join();
            }
        };
    });
    for (int i = 0; i < 2; ++i) {
        engineThreads.emplace_back([&] {
            while (!stop.load()) {
                raise(&Callbacks::onStatus, std::string("tick"));
                raise(&Callbacks::onVideoPaused, true);
                raise(&Callbacks::onAudioPlaying, false);
                // Engine threads post between pieces of work; flat out, two of them could
                // outrun the main thread for ever.
                std::this_thread::yield();
            }
        });
    }
    // Let the events flow, then close while they keep coming.
    ASSERT_TRUE(pumpUntil([&] { return std::count(log.begin(), log.end(), "status:tick") >= 10; }));
    window->close();
    const bool done = pumpUntil([&] { return fullyClosed(); });
    stop = true;
    for (auto& t : engineThreads) {
        if (t.joinable()) t.join();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(window->controller(), nullptr);
    // What was still queued when the slots were emptied ran against a live window; nothing
    // arrives afterwards.
    const auto ticks = std::count(log.begin(), log.end(), "status:tick");
    platform::pumpMainQueue();
    EXPECT_EQ(std::count(log.begin(), log.end(), "status:tick"), ticks);
}

// ---- a hostile host flooding the window -------------------------------------------------------

// Message `i` of one of a hostile host's floods; each kind toggles or alternates its value, so
// every message changes state and the newest is known from its number.
using FloodMix = std::function<json(uint64_t i)>;

// The permissions and video announcements a host may repeat as fast as it likes.
json permissionFlood(uint64_t i) {
    const bool odd = (i / 3) % 2 == 1;
    switch (i % 3) {
    case 0: return {{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", 1280}, {"height", 720}};
    case 1: return {{"type", "file-transfer-permission"}, {"enabled", odd}};
    default: return {{"type", "input-control"}, {"granted", odd}};
    }
}

// Its displays (one, then two), their resolution, its audio devices, its pause and its answers.
json displayFlood(uint64_t i) {
    const bool odd = (i / 6) % 2 == 1;
    json displays = json::array({{{"index", 0}, {"name", "A"}, {"width", 1920}, {"height", 1080}}});
    if (odd) displays.push_back({{"index", 1}, {"name", "B"}, {"width", 1280}, {"height", 720}});
    switch (i % 6) {
    case 0: return {{"type", "display-list"}, {"displays", displays}, {"activeIndex", 0}};
    case 1: return {{"type", "resolution-state"}, {"enabled", odd}, {"applied", odd}, {"currentWidth", 1920}};
    case 2:
        return {{"type", "audio-devices"},
                {"devices", json::array({{{"id", odd ? "usb" : "spk"}, {"name", odd ? "USB" : "Speakers"}, {"isDefault", true}}})}};
    case 3: return {{"type", "view-paused"}, {"paused", odd}};
    case 4: return {{"type", "blank-screen-refused"}, {"reason", odd ? "unsupported" : "failed"}};
    default: return {{"type", "screen-switched"}, {"activeIndex", odd ? 1 : 0}};
    }
}

// The messages whose lines filled the log: the pause, the picture's size, pipeline resets, the
// blank-screen answer and display switches.
json loggedFlood(uint64_t i) {
    const bool odd = (i / 5) % 2 == 1;
    switch (i % 5) {
    case 0: return {{"type", "view-paused"}, {"paused", odd}};
    case 1: return {{"type", "screen-info"}, {"width", odd ? 1280 : 1920}, {"height", odd ? 720 : 1080}};
    case 2: return {{"type", "pipeline-reset"}};
    case 3: return {{"type", "blank-screen-refused"}, {"reason", odd ? "unsupported" : "failed"}};
    default: return {{"type", "screen-switched"}, {"activeIndex", odd ? 1 : 0}};
    }
}

// The extra displays' topology, one extra display and then two.
json topologyFlood(uint64_t i) {
    json displays = json::array({{{"displayIndex", 0}, {"logicalId", 0}}, {{"displayIndex", 1}, {"logicalId", 1}}});
    if (i % 2 == 1) displays.push_back({{"displayIndex", 2}, {"logicalId", 2}});
    return {{"type", "multimonitor-active"}, {"mainDisplayIndex", 0}, {"displays", displays}};
}

// The newest message of `type` among the first `count` of a flood.
json lastOf(const FloodMix& mix, uint64_t count, const std::string& type) {
    for (uint64_t i = count; i-- > 0;) {
        json m = mix(i);
        if (m["type"] == type) return m;
    }
    return {};
}

// A hostile host's stand-in: a thread handing `count` messages of a flood to the engine, to its
// router as the dispatch thread does, or into its dispatch queue as the channels do, until done
// or stopped.
class HostileHost {
public:
    enum class Route { Router, Queue };
    HostileHost(ViewerController& engine, FloodMix mix, uint64_t first, uint64_t count, Route route = Route::Router,
                std::function<void(uint64_t sent)> each = {})
        : thread_([this, &engine, mix = std::move(mix), first, count, route, each = std::move(each)] {
              for (uint64_t i = first; i < first + count && !stop_.load(); ++i) {
                  if (route == Route::Router) {
                      ViewerControllerTestPeer::onDataChannelMessage(engine, mix(i));
                  } else {
                      ViewerControllerTestPeer::enqueue(engine, mix(i));
                  }
                  sent_.store(i - first + 1);
                  if (each) each(i - first + 1);
              }
              done_ = true;
          }) {}
    ~HostileHost() { stop(); }
    HostileHost(const HostileHost&) = delete;
    HostileHost& operator=(const HostileHost&) = delete;
    void stop() {
        stop_ = true;
        join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    uint64_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;  // last: it starts once the rest is there
};

// The process's resident memory in MiB (for the log of a flood; never asserted).
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The flood comes in bursts, and the main thread runs what the burst left between them: one
// main-loop slice per burst, so what the window did is counted per slice.
class HostFlood : public WindowLogic {
protected:
    static constexpr uint64_t kBursts = 10;
    static constexpr uint64_t kPerBurst = 2000;

    void SetUp() override {
        ProcessLog::get();
        WindowLogic::SetUp();
    }
    // Opens the window, puts it on screen with a first picture unless `hidden`, then floods it.
    void flood(const FloodMix& mix, bool hidden, uint64_t bursts = kBursts, uint64_t perBurst = kPerBurst) {
        if (!window->controller()) open(1);
        if (!hidden) {
            raise(&Callbacks::onVideoStart, 1280, 720);
            ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
            platform::pumpMainQueue();
        }
        before = window->workCounts();
        menuBarsBefore = chrome->menuBars;
        noticesBefore = chrome->notices.size();
        platform::resetMainQueuePeak();
        const double rss = residentMiB();
        for (uint64_t b = 0; b < bursts; ++b) {
            HostileHost host(*engine, mix, b * perBurst, perBurst);
            host.join();
            peak = std::max(peak, platform::mainQueueStats().peakWaiting);
            platform::pumpMainQueue();
        }
        sent = bursts * perBurst;
        std::printf("[flood] %llu messages: resident %.1f MiB -> %.1f MiB, peak waiting %zu\n",
                    static_cast<unsigned long long>(sent), rss, residentMiB(), peak);
    }
    ViewerWindow::WorkCounts done() const {
        auto now = window->workCounts();
        now.menuInstalls -= before.menuInstalls;
        now.notices -= before.notices;
        now.extraRebuilds -= before.extraRebuilds;
        now.cursorPictures -= before.cursorPictures;
        return now;
    }

    ViewerWindow::WorkCounts before;
    int menuBarsBefore = 0;
    size_t noticesBefore = 0;
    size_t peak = 0;
    uint64_t sent = 0;
};

// Each burst of thousands of messages leaves one refresh per kind waiting, and the window's
// work is bounded by the bursts it saw, never by the messages; what it shows at the end is the
// newest message's.
TEST_F(HostFlood, EachKindOfStateWaitsOnceAndTheWindowEndsOnTheNewestWord) {
    struct Case {
        const char* what;
        FloodMix mix;
        std::vector<json> before;  // what the host said first
        std::function<void(uint64_t count)> newest;  // the window's state after `count` messages
    };
    // A host that grants its permissions itself, after the connection opens.
    const json burst = {{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}};
    const Case cases[] = {
        {"permissions and video announcements", permissionFlood, {burst},
         [&](uint64_t count) {
             const bool granted = lastOf(permissionFlood, count, "input-control")["granted"].get<bool>();
             EXPECT_EQ(window->remoteInputRevoked(), !granted);
             const MenuEntry* files = ui::findMenuEntry(*window->viewerMenuBar(), ui::menu_action::kFileTransfer);
             ASSERT_NE(files, nullptr);
             EXPECT_EQ(files->enabled, lastOf(permissionFlood, count, "file-transfer-permission")["enabled"].get<bool>())
                 << "the newest file-transfer permission";
             ASSERT_TRUE(chrome->onScreen.has_value());
             EXPECT_EQ(chrome->onScreen->heading, granted ? Strings::remoteInputGranted(1) : Strings::remoteInputRevoked(1));
         }},
        {"displays, audio, pause and refusals", displayFlood, {},
         [&](uint64_t count) {
             EXPECT_EQ(window->videoPaused(), lastOf(displayFlood, count, "view-paused")["paused"].get<bool>());
             const json devices = lastOf(displayFlood, count, "audio-devices")["devices"];
             ASSERT_EQ(window->audioDevices().size(), 1u);
             EXPECT_EQ(window->audioDevices()[0].id, devices[0]["id"].get<std::string>());
             const int active = lastOf(displayFlood, count, "screen-switched")["activeIndex"].get<int>();
             EXPECT_EQ(window->activeDisplayIndex(), active);
             EXPECT_NE(chrome->currentTitle.find("Screen " + std::to_string(active + 1)), std::string::npos)
                 << chrome->currentTitle;
             const bool unsupported = lastOf(displayFlood, count, "blank-screen-refused")["reason"] == "unsupported";
             ASSERT_TRUE(chrome->onScreen.has_value());
             EXPECT_EQ(chrome->onScreen->heading, "Blank screen");
             EXPECT_EQ(chrome->onScreen->detail.find("cannot blank") != std::string::npos, unsupported)
                 << chrome->onScreen->detail;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!window) SetUp();
        open(1);
        for (const json& m : c.before) ViewerControllerTestPeer::onDataChannelMessage(*engine, m);
        flood(c.mix, false);
        EXPECT_LT(peak, 64u) << "a refresh per kind waits, not one per message";
        // Per burst (a slice of the main loop) at most the menu, the Displays menu and one
        // notice of each kind; on the old way each message cost two bars and three
        // application-menubar installs.
        EXPECT_LE(done().menuInstalls, 3 * kBursts);
        EXPECT_LE(uint64_t(chrome->menuBars - menuBarsBefore), 3 * kBursts);
        EXPECT_LE(done().notices, 2 * kBursts);
        EXPECT_LE(chrome->notices.size() - noticesBefore, 2 * kBursts);
        c.newest(sent);
        TearDown();
        log.clear();
        peak = 0;
    }
}

// The lines the main thread writes for a flood stay under the window's budget: counted in the
// log, on the manual clock, so the budget's window never ends during the flood.
TEST_F(HostFlood, TheLinesOfAFloodStayUnderTheBudgetAndTheLogIsNeverRotated) {
    platform::ScopedManualClock clock;
    open(1);
    const auto rotationsBefore = Logger::instance().stats().rotate;
    ProcessLog::get().mark();
    // Hidden: every display switch found no menu to refill, and said so, once per message.
    flood(loggedFlood, true);
    // Shown: the same messages refill the menu the window now has.
    raise(&Callbacks::onVideoStart, 1280, 720);
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    flood(loggedFlood, false);
    const std::string written = ProcessLog::get().sinceMark();
    const size_t skipped = occurrences(written, "updateMonitorsMenu skipped");
    const size_t refills = occurrences(written, "updateMonitorsMenu:");
    const size_t refreshes = occurrences(written, "MENU-REFRESH");
    std::printf("[flood] %zu bytes of log for %llu messages: %zu skipped, %zu refills, %zu menu refreshes\n",
                written.size(), static_cast<unsigned long long>(2 * sent), skipped, refills, refreshes);
    // One budget window: at most its lines per kind, whatever the number of messages.
    const uint64_t perKind = LogRateLimiter::Budget{}.linesPerKey;
    EXPECT_LE(skipped, perKind);
    EXPECT_LE(refills, 2 * perKind);
    EXPECT_LE(refreshes, 2 * perKind);
    EXPECT_LT(written.size(), 2u * 1024 * 1024);
    EXPECT_EQ(Logger::instance().stats().rotate, rotationsBefore) << "the flood rotated the log";
}

// A host flipping its extra displays' topology rebuilds the extra windows once per burst at
// most, with the newest topology standing at the end.
TEST_F(HostFlood, TheExtraWindowsFollowTheNewestTopologyOncePerSlice) {
    if (!haveGtk()) GTEST_SKIP() << "no X display";
    open(1);
    engine->commands().choices().extraDisplays = true;  // the viewer asked for them
    const json three = json::array({{{"index", 0}, {"width", 1920}, {"height", 1080}},
                                    {{"index", 1}, {"width", 1280}, {"height", 720}},
                                    {{"index", 2}, {"width", 1280}, {"height", 720}}});
    ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "display-list"}, {"displays", three}});
    constexpr uint64_t kTopologyBursts = 4;
    flood(topologyFlood, false, kTopologyBursts, 100);
    EXPECT_LT(peak, 64u);
    EXPECT_GE(done().extraRebuilds, 1u);
    EXPECT_LE(done().extraRebuilds, kTopologyBursts);
    EXPECT_EQ(window->extraDisplayWindows().displays(), (std::set<int>{1, 2})) << "the newest topology: two extras";
}

// Closing while the host floods the dispatch queue: the engine falls silent before the close
// waits for the main thread, no message is handed out after that, and the close completes.
TEST_F(HostFlood, ClosingDuringAFloodSilencesTheEngineFirstAndCompletes) {
    open(1);
    raise(&Callbacks::onVideoStart, 1280, 720);
    ASSERT_TRUE(pumpUntil([&] { return chrome->visible; }));
    std::atomic<uint64_t> afterSilence{0};
    std::atomic<uint64_t> observed{0};
    ViewerWindow* w = window.get();
    engine->updateStageHooks([&, w](ViewerController::StageHooks& h) {
        h.hostMessageObserver = [&, w](const json&) {
            ++observed;
            const auto t = w->closeTrace();
            if (std::find(t.begin(), t.end(), "engine-silenced") != t.end()) ++afterSilence;
        };
    });
    ViewerControllerTestPeer::running(*engine) = true;
    ViewerControllerTestPeer::startDispatch(*engine);
    auto host = std::make_unique<HostileHost>(*engine, displayFlood, 0, 1'000'000, HostileHost::Route::Queue);
    // The host is stopped where the engine joins its own threads, inside its disconnect.
    engine->updateStageHooks([&](ViewerController::StageHooks& h) {
        h.resetCursorState = [&] { host->stop(); };
    });
    platform::resetMainQueuePeak();
    ASSERT_TRUE(pumpUntil([&] { return observed.load() >= 2000; }));
    window->close();
    ASSERT_TRUE(pumpUntil([&] { return fullyClosed(); })) << "the close never completed during the flood";
    host->stop();
    EXPECT_LT(platform::mainQueueStats().peakWaiting, 64u);
    EXPECT_EQ(afterSilence.load(), 0u) << "messages were handed out after the engine was silenced";
    const auto t = window->closeTrace();
    const auto silenced = std::find(t.begin(), t.end(), "engine-silenced");
    const auto released = std::find(t.begin(), t.end(), "main-released");
    ASSERT_NE(silenced, t.end());
    ASSERT_NE(released, t.end());
    EXPECT_LT(silenced, released) << "the engine must fall silent before the close waits for the main thread";
}

// The engine's side of the close: its host messages stop at once, from any thread and as often
// as asked, and its disconnect still does all of its work afterwards.
TEST(ViewerControllerHostMessages, StoppingThemDropsWhatWaitsAndLeavesDisconnectWhole) {
    ViewerController engine;
    std::atomic<uint64_t> handled{0};
    engine.updateStageHooks([&](ViewerController::StageHooks& h) { h.hostMessageObserver = [&](const json&) { ++handled; }; });
    ViewerControllerTestPeer::running(engine) = true;
    ViewerControllerTestPeer::startDispatch(engine);
    ASSERT_TRUE(ViewerControllerTestPeer::dispatchRunning(engine));
    ViewerControllerTestPeer::enqueue(engine, {{"type", "view-paused"}, {"paused", true}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handled.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(handled.load(), 1u);

    // Two threads at once, then once more: the same stop.
    std::thread a([&] { engine.stopHostMessages(); });
    std::thread b([&] { engine.stopHostMessages(); });
    a.join();
    b.join();
    engine.stopHostMessages();
    EXPECT_FALSE(ViewerControllerTestPeer::dispatchRunning(engine));
    EXPECT_FALSE(ViewerControllerTestPeer::dispatchThreadJoinable(engine));
    // What a host sends afterwards waits, bounded, and is never handed out.
    for (int i = 0; i < 10; ++i) ViewerControllerTestPeer::enqueue(engine, {{"type", "blank-screen-refused"}, {"reason", "failed"}});
    EXPECT_EQ(handled.load(), 1u);

    engine.disconnect();
    EXPECT_EQ(ViewerControllerTestPeer::dispatchWaiting(engine), 0u) << "disconnect drops what the host sent";
    EXPECT_FALSE(ViewerControllerTestPeer::running(engine).load());
    EXPECT_EQ(handled.load(), 1u);
}

TEST_F(WindowLogic, LosingTheFocusReleasesModifiersOnceConnectedAndPausesTheReport) {
    open();
    std::vector<json> sent;
    ViewerControllerTestPeer::setInputSendTap(*engine, [&](const json& e) { sent.push_back(e); });

    window->windowDidResignKey();
    EXPECT_TRUE(sent.empty()) << "no key-ups before the input channel is open";
    EXPECT_TRUE(engine->congestionReport().active());

    ViewerControllerTestPeer::setInputChannelOpen(*engine, true);
    window->windowDidResignKey();
    const char* codes[] = {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight",
                           "AltLeft",     "AltRight",     "MetaLeft",  "MetaRight"};
    ASSERT_EQ(sent.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const json expected = {{"type", "keyup"},     {"keyCode", 0},      {"code", codes[i]}, {"shiftKey", false},
                               {"ctrlKey", false},    {"altKey", false},   {"metaKey", false}};
        EXPECT_EQ(sent[i], expected) << i;
    }
    EXPECT_FALSE(engine->congestionReport().active());
    window->windowDidBecomeKey();
    EXPECT_TRUE(engine->congestionReport().active());
    ViewerControllerTestPeer::setInputChannelOpen(*engine, false);
}

TEST_F(WindowLogic, OcclusionAndTransitionsReachTheRenderStage) {
    open();
    auto& p = engine->renderStage().presentation();
    window->windowDidChangeOcclusion(true);
    EXPECT_TRUE(p.occluded.load());
    window->windowDidChangeOcclusion(false);
    EXPECT_FALSE(p.occluded.load());
    // Each transition either arms the stability gate by its cause or is coalesced with the
    // arming before it, depending on how long ago that was.
    const uint64_t before = p.spaceArms.load() + p.transitionCoalesced.load();
    window->windowDidTransition("space-change");
    EXPECT_EQ(p.spaceArms.load() + p.transitionCoalesced.load(), before + 1);
}

// ---- the input senders' gates ----------------------------------------------------------------

class InputSenders : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<ViewerController>();
        ViewerControllerTestPeer::setInputSendTap(*engine, [this](const json& e) { sent.push_back(e); });
        ViewerControllerTestPeer::setInputChannelOpen(*engine, true);
    }
    void TearDown() override { engine.reset(); }
    void click() {
        engine->input().sendMouseDown(0, 0.5, 0.5, -1);
        engine->input().sendMouseUp(0, 0.5, 0.5, -1);
    }
    platform::ScopedManualClock clock;
    std::unique_ptr<ViewerController> engine;
    std::vector<json> sent;
};

TEST_F(InputSenders, EachSenderWritesItsEventOnlyWhileConnected) {
    engine->input().sendMouseMove(0.25, 0.75, 1920, 1080, -1);
    engine->input().sendMouseWheel(0, -3, 0.5, 0.5, 1);
    engine->input().sendKeyDown(65, "KeyA", "", false, false, false, false, -1);
    engine->input().sendKeyUp(65, "KeyA", "a", true, false, false, false, 0);
    click();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].dump(), R"({"normalX":0.25,"normalY":0.75,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})");
    EXPECT_EQ(sent[1].dump(), R"({"deltaX":0.0,"deltaY":-3.0,"displayIndex":1,"normalX":0.5,"normalY":0.5,"type":"scroll"})");
    EXPECT_FALSE(sent[2].contains("key")) << "a key without text has no key";
    EXPECT_EQ(sent[2]["code"], "KeyA");
    EXPECT_EQ(sent[3]["key"], "a");
    EXPECT_EQ(sent[3]["displayIndex"], 0);
    EXPECT_EQ(sent[4]["type"], "mousedown");
    EXPECT_FALSE(sent[4].contains("displayIndex"));

    sent.clear();
    engine->disconnect();
    click();
    engine->input().sendKeyDown(65, "KeyA", "a", false, false, false, false, -1);
    EXPECT_TRUE(sent.empty()) << "nothing leaves after disconnect";
}

TEST_F(InputSenders, TheHostUsersPriorityWindowHoldsEventsBackUntilItEnds) {
    ViewerControllerTestPeer::onDataChannelMessage(
        *engine, {{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1500}});
    click();
    EXPECT_TRUE(sent.empty());
    clock->advanceMs(1499);
    click();
    EXPECT_TRUE(sent.empty());
    clock->advanceMs(2);
    click();
    EXPECT_EQ(sent.size(), 2u) << "sending resumes by itself";
}

TEST_F(InputSenders, WithThePermissionBurstOnlyAGrantLetsInputThrough) {
    ViewerControllerTestPeer::onDataChannelMessage(
        *engine, {{"type", "host-capabilities"},
                  {"capabilities", {{"initialPermissionBurst", true}, {"fileTransferPermission", true}}}});
    click();
    EXPECT_TRUE(sent.empty()) << "no grant yet";
    ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "input-control"}, {"granted", false}});
    click();
    EXPECT_TRUE(sent.empty());
    ViewerControllerTestPeer::onDataChannelMessage(*engine, {{"type", "input-control"}, {"granted", true}});
    click();
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(InputSenders, APointWithoutAreaIsNeverWritten) {
    engine->input().sendMouseMove(std::nan(""), 0.5, 0, 0, -1);
    engine->input().sendMouseDown(0, INFINITY, 0.5, -1);
    EXPECT_TRUE(sent.empty());
}

// ---- a real window under a private X server ---------------------------------------------------

class RealWindow : public quorvin::test::PrivateDisplayTest {
protected:
    void TearDown() override {
        if (!display) return;
        if (window) {
            window->events = {};
            bool fully = false;
            window->events.onFullyClosed = [&] { fully = true; };
            window->close();
            loopUntil([&] { return fully; });
            window.reset();
        }
        PrivateDisplayTest::TearDown();
    }
    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return PrivateXServer::shared().run(args);
    }
    // Messages seen on the input channel, under a lock: the senders run on the main thread, the
    // test reads them between loop iterations.
    std::vector<json> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    bool sawType(const std::string& type, size_t& from, json* out = nullptr) {
        const auto all = messages();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i]["type"] == type) {
                from = i + 1;
                if (out) *out = all[i];
                return true;
            }
        }
        return false;
    }

    // A window opened without a connection and put on screen by its first picture: its
    // toplevel, or null when it never came up.
    GtkWidget* showNewWindow(int lang, const char* roomCode) {
        window = ViewerWindow::create();
        window->lang = lang;
        window->events.onFullyClosed = [this] { fullyClosed = true; };
        ViewerWindow::OpenArgs args;
        args.roomCode = roomCode;
        window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
        engine = window->controller();
        if (engine == nullptr) return nullptr;
        GtkWidget* toplevel = gtk_widget_get_toplevel(window->videoView()->widget());
        std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onVideoStart, 1280, 720); }).join();
        return loopUntil([&] { return gtk_widget_get_mapped(toplevel); }) ? toplevel : nullptr;
    }

    std::shared_ptr<ViewerWindow> window;
    ViewerController* engine = nullptr;
    bool fullyClosed = false;
    std::mutex mutex;
    std::vector<json> sent;
};

TEST_F(RealWindow, StaysHiddenUntilTheFirstPictureThenShowsTheHostAndSendsTheUsersInput) {
    window = ViewerWindow::create();
    window->lang = 1;
    int ready = 0;
    window->events.onConnectionReady = [&] { ++ready; };
    ViewerWindow::OpenArgs args;
    args.roomCode = "987654321";
    window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
    ViewerController* engine = window->controller();
    ASSERT_NE(engine, nullptr);
    VideoView* view = window->videoView();
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view->nativeWindow(), 0u) << "the renderer's surface exists before the window is shown";
    EXPECT_NE(view->nativeDisplay(), nullptr);
    GtkWidget* toplevel = gtk_widget_get_toplevel(view->widget());
    EXPECT_EQ(gtk_widget_get_display(toplevel), display);

    // Signaling, approval and the peer connection go by: the window stays off screen.
    ViewerControllerTestPeer::raise(*engine, &Callbacks::onStatus, std::string("Connecting..."));
    ViewerControllerTestPeer::raise(*engine, &Callbacks::onConnected);
    loopUntil([] { return !g_main_context_pending(nullptr); });
    EXPECT_FALSE(gtk_widget_get_visible(toplevel));
    EXPECT_FALSE(gtk_widget_get_mapped(toplevel));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(toplevel)), "Quorvin Viewer \u2014 987654321");

    // The first picture, from the render thread.
    std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onVideoStart, 1920, 1080); }).join();
    std::thread([&] {
        ViewerControllerTestPeer::raise(*engine, &Callbacks::onHostIdentity, std::string("Studio PC"), std::string(""));
    }).join();
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(toplevel) && window->hostComputerName() == "Studio PC"; }));
    EXPECT_EQ(ready, 1);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(toplevel)), "Quorvin Viewer - Studio PC - Screen 1");

    ViewerControllerTestPeer::setInputSendTap(*engine, [&](const json& e) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(e);
    });
    ViewerControllerTestPeer::setInputChannelOpen(*engine, true);
    ASSERT_TRUE(loopUntil([&] {
        return gtk_window_is_active(GTK_WINDOW(toplevel)) && gtk_widget_has_focus(view->widget()) &&
               gtk_widget_get_allocated_width(view->widget()) > 100;
    })) << "the window never took the keyboard";

    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view->widget()), &ox, &oy);
    const int w = gtk_widget_get_allocated_width(view->widget());
    const int h = gtk_widget_get_allocated_height(view->widget());
    ASSERT_EQ(xdotool({"mousemove", std::to_string(ox + w / 2), std::to_string(oy + h / 2)}), 0);
    size_t cursor = 0;
    json move;
    ASSERT_TRUE(loopUntil([&] {
        size_t at = cursor;
        json m;
        while (sawType("mousemove", at, &m)) {
            move = m;
            cursor = at;
        }
        return !move.is_null() && std::abs(move["normalX"].get<double>() - 0.5) < 0.01 &&
               std::abs(move["normalY"].get<double>() - 0.5) < 0.01;
    })) << "last move: " << move.dump();
    EXPECT_EQ(move["screenWidth"], 1920);
    EXPECT_EQ(move["screenHeight"], 1080);
    EXPECT_FALSE(move.contains("displayIndex"));

    // A right click, then a wheel notch up.
    ASSERT_EQ(xdotool({"click", "3"}), 0);
    json down, up;
    ASSERT_TRUE(loopUntil([&] { return sawType("mousedown", cursor, &down) || !down.is_null(); }));
    ASSERT_TRUE(loopUntil([&] { return sawType("mouseup", cursor, &up) || !up.is_null(); }));
    EXPECT_EQ(down["button"], 2);
    EXPECT_EQ(up["button"], 2);
    ASSERT_EQ(xdotool({"click", "4"}), 0);
    json wheel;
    ASSERT_TRUE(loopUntil([&] { return sawType("scroll", cursor, &wheel) || !wheel.is_null(); }));
    EXPECT_LT(wheel["deltaY"].get<double>(), 0) << "scrolling up goes out with its sign turned: " << wheel.dump();

    // Typing on the physical A key.
    ASSERT_EQ(xdotool({"key", "a"}), 0);
    json keyDown, keyUp;
    ASSERT_TRUE(loopUntil([&] { return sawType("keydown", cursor, &keyDown) || !keyDown.is_null(); }));
    ASSERT_TRUE(loopUntil([&] { return sawType("keyup", cursor, &keyUp) || !keyUp.is_null(); }));
    EXPECT_EQ(keyDown["code"], "KeyA");
    EXPECT_EQ(keyDown["key"], "a");
    EXPECT_EQ(keyDown["keyCode"], 65);
    EXPECT_EQ(keyDown["ctrlKey"], false);
    EXPECT_EQ(keyUp["code"], "KeyA");

    ViewerControllerTestPeer::setInputChannelOpen(*engine, false);
}

// The message dialogs shown over `toplevel`, as (heading, detail), read from the toolkit's own
// widgets.
std::vector<std::pair<std::string, std::string>> dialogsOver(GtkWidget* toplevel, GtkDialog** first = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
        if (gtk_window_get_transient_for(GTK_WINDOW(w)) != GTK_WINDOW(toplevel)) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        g_object_get(w, "text", &text, "secondary-text", &secondary, nullptr);
        out.emplace_back(text ? text : "", secondary ? secondary : "");
        g_free(text);
        g_free(secondary);
        if (first && gtk_window_get_modal(GTK_WINDOW(w))) *first = GTK_DIALOG(w);
    }
    g_list_free(all);
    return out;
}

bool shows(const std::vector<std::pair<std::string, std::string>>& dialogs, const std::string& heading,
           const std::string& detail = "") {
    return std::find(dialogs.begin(), dialogs.end(), std::make_pair(heading, detail)) != dialogs.end();
}

TEST_F(RealWindow, AHostThatFallsSilentShowsReconnectingOverThePictureUntilItIsHeardAgain) {
    window = ViewerWindow::create();
    window->lang = 1;
    ViewerWindow::OpenArgs args;
    args.roomCode = "987654321";
    window->open(args, [](ViewerController&, const ViewerWindow::OpenArgs&) {});
    ViewerController* engine = window->controller();
    ASSERT_NE(engine, nullptr);
    GtkWidget* toplevel = gtk_widget_get_toplevel(window->videoView()->widget());
    std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onVideoStart, 1280, 720); }).join();
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(toplevel); }));

    const std::string heading = "Reconnecting…";
    const std::string detail = "The connection to the host was interrupted. The last picture stays until it is back.";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onConnectionInterrupted, true); }).join();
        ASSERT_TRUE(loopUntil([&] { return shows(dialogsOver(toplevel), heading, detail); }));
        std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onConnectionInterrupted, false); }).join();
        ASSERT_TRUE(loopUntil([&] { return dialogsOver(toplevel).empty(); }));
    }
    EXPECT_TRUE(gtk_widget_get_mapped(toplevel));
}

TEST_F(RealWindow, AHostThatTakesControlAndEndsTheSessionIsHeardUntilTheUserAnswers) {
    GtkWidget* toplevel = showNewWindow(0, "987654321");
    ASSERT_NE(toplevel, nullptr);
    int disconnected = 0;
    bool& fully = fullyClosed;
    window->events.onDisconnected = [&] { ++disconnected; };

    // The host takes its mouse and keyboard back, then gives them again.
    const std::string off = "Uzak cihaz fare ve klavye denetiminizi kapattı";
    const std::string on = "Uzak cihaz fare ve klavye denetiminizi açtı";
    std::thread([&] {
        ViewerControllerTestPeer::raise(*engine, &Callbacks::onRemoteInputUsable, false, std::string("input-revoked"));
    }).join();
    ASSERT_TRUE(loopUntil([&] { return shows(dialogsOver(toplevel), off); }));
    std::thread([&] {
        ViewerControllerTestPeer::raise(*engine, &Callbacks::onRemoteInputUsable, true, std::string("input-granted"));
    }).join();
    ASSERT_TRUE(loopUntil([&] { return shows(dialogsOver(toplevel), on); }));
    EXPECT_FALSE(shows(dialogsOver(toplevel), off)) << "the newer notice replaces the older";

    // The host ends the session: the window stays, with why, until the user answers.
    std::thread([&] {
        ViewerControllerTestPeer::raise(*engine, &Callbacks::onSessionEnded, std::string("peer-disconnected"));
    }).join();
    GtkDialog* sheet = nullptr;
    ASSERT_TRUE(loopUntil([&] {
        return shows(dialogsOver(toplevel, &sheet), "Oturum Sona Erdi", "Uzak cihaz oturumu sonlandırdı");
    }));
    ASSERT_NE(sheet, nullptr) << "the sheet holds the window until it is answered";
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(sheet, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_INFO) << "a session the host ended is not an error";
    EXPECT_TRUE(gtk_widget_get_mapped(toplevel));
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(fully);

    gtk_dialog_response(sheet, GTK_RESPONSE_OK);
    ASSERT_TRUE(loopUntil([&] { return fully; }));
    EXPECT_EQ(disconnected, 1);
    window.reset();
}

// Where a toplevel is on the screen, its frame included; empty when it is not mapped.
GdkRectangle screenRect(GtkWidget* toplevel) {
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(toplevel); w && gtk_widget_get_mapped(toplevel)) {
        gdk_window_get_frame_extents(w, &r);
    }
    return r;
}

bool inside(const GdkRectangle& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The message dialog over `toplevel` whose heading is `heading`, or null.
GtkWidget* dialogTitled(GtkWidget* toplevel, const std::string& heading) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && !found; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
        if (gtk_window_get_transient_for(GTK_WINDOW(w)) != GTK_WINDOW(toplevel)) continue;
        gchar* text = nullptr;
        g_object_get(w, "text", &text, nullptr);
        if (text && heading == text) found = w;
        g_free(text);
    }
    g_list_free(all);
    return found;
}

// What the screen shows, read back from the root window.
class ScreenPixels {
public:
    explicit ScreenPixels(GdkDisplay* display)
        : root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))) {}
    ~ScreenPixels() {
        if (shot_) g_object_unref(shot_);
    }
    void take() {
        if (shot_) g_object_unref(shot_);
        shot_ = gdk_pixbuf_get_from_window(root_, 0, 0, gdk_window_get_width(root_), gdk_window_get_height(root_));
    }
    // RGB at a screen point of the last take (0 outside).
    uint32_t at(int x, int y) const {
        if (!shot_ || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(shot_) || y >= gdk_pixbuf_get_height(shot_)) return 0;
        const guchar* p = gdk_pixbuf_get_pixels(shot_) + size_t(y) * gdk_pixbuf_get_rowstride(shot_) +
                          size_t(x) * gdk_pixbuf_get_n_channels(shot_);
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }

private:
    GdkWindow* root_;
    GdkPixbuf* shot_ = nullptr;
};

bool near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 12) return false;
    }
    return true;
}

// After the "lost" verdict no picture comes any more. On a display without a window manager or
// compositor nothing keeps what a dialog covered: when the "Reconnecting…" notice goes and the
// "Connection Error" sheet comes, the window must draw its last picture again where the notice
// was, not keep the notice's pixels around the sheet.
TEST_F(RealWindow, AfterTheVerdictTheLastPictureIsDrawnAgainWhereTheNoticeWas) {
    platform::installVideoPresenter(platform::linux_backend::makeEglVideoPresenter());
    struct Restore {
        ~Restore() { platform::installVideoPresenter(nullptr); }
    } restore;
    GtkWidget* toplevel = showNewWindow(1, "987654321");
    ASSERT_NE(toplevel, nullptr);
    VideoView* view = window->videoView();
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_allocated_width(view->widget()) > 400; }));

    // The renderer on the view's own window, and one picture of a colour no dialog has.
    viewer::RenderStage& stage = engine->renderStage();
    ASSERT_TRUE(stage.initRenderer(reinterpret_cast<void*>(static_cast<uintptr_t>(view->nativeWindow())),
                                   view->nativeDisplay()));
    stage.start();
    struct Stop {
        viewer::RenderStage& stage;
        ~Stop() {
            stage.stop();
            stage.releaseRendererSurface();
        }
    } stop{stage};
    auto picture = std::make_shared<platform::I420Picture>(1280, 720);
    picture->fill(81, 90, 240);  // red
    viewer::DecodeStage::Frame decoded;
    decoded.keyframe = true;
    decoded.width = 1280;
    decoded.height = 720;

    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view->widget()), &ox, &oy);
    const GdkRectangle area{ox, oy, gtk_widget_get_allocated_width(view->widget()),
                            gtk_widget_get_allocated_height(view->widget())};
    ScreenPixels screen(display);
    // The picture fills the area's middle; its colour there, read off the screen.
    const int cx = area.x + area.width / 2, cy = area.y + area.height / 2;
    uint32_t red = 0;
    // Pictures keep coming, as they do while streaming, until one passes the window's gates.
    ASSERT_TRUE(loopUntil([&] {
        if (stage.queued() == 0) stage.push(decoded, picture, 1.0);
        screen.take();
        red = screen.at(cx, cy);
        return ((red >> 16) & 0xFF) > 150 && (red & 0xFFFF) < 0x6060;
    })) << std::hex << "the picture never showed: 0x" << red;

    std::thread([&] { ViewerControllerTestPeer::raise(*engine, &Callbacks::onConnectionInterrupted, true); }).join();
    GtkWidget* notice = nullptr;
    ASSERT_TRUE(loopUntil([&] { return (notice = dialogTitled(toplevel, "Reconnecting…")) != nullptr; }));
    GdkRectangle noticeRect{};
    ASSERT_TRUE(loopUntil([&] {
        noticeRect = screenRect(notice);
        screen.take();
        return noticeRect.width > 0 && !near(screen.at(noticeRect.x + noticeRect.width / 2, noticeRect.y + 4), red);
    })) << "the notice never drew over the picture";

    std::thread([&] {
        ViewerControllerTestPeer::raise(*engine, &Callbacks::onSessionEnded, std::string("webrtc-disconnected"));
    }).join();
    GtkWidget* sheet = nullptr;
    ASSERT_TRUE(loopUntil([&] { return (sheet = dialogTitled(toplevel, "Connection Error")) != nullptr; }));
    EXPECT_EQ(dialogTitled(toplevel, "Reconnecting…"), nullptr);
    GdkRectangle sheetRect{};
    ASSERT_TRUE(loopUntil([&] { return (sheetRect = screenRect(sheet)).width > 0; }));

    // Every point where the notice was, outside the sheet and on the picture.
    std::vector<std::pair<int, int>> points;
    for (int y = noticeRect.y; y < noticeRect.y + noticeRect.height; y += 6) {
        for (int x = noticeRect.x; x < noticeRect.x + noticeRect.width; x += 6) {
            if (!inside(sheetRect, x, y) && inside(area, x, y)) points.emplace_back(x, y);
        }
    }
    ASSERT_FALSE(points.empty()) << "the sheet covers all of the notice's place";
    size_t stale = 0;
    const bool redrawn = loopUntil([&] {
        screen.take();
        stale = 0;
        for (const auto& [x, y] : points) stale += !near(screen.at(x, y), red);
        return stale == 0;
    });
    EXPECT_TRUE(redrawn) << stale << " of " << points.size() << " points still show something else than the picture";
    EXPECT_TRUE(gtk_widget_get_mapped(sheet)) << "the sheet stays until it is answered";
}

// The user moves from the connection window into an extra-display window and back: each move
// releases the modifiers on the host, the connection's reports keep going, and the menu bar shown
// is the connection window's.
TEST_F(RealWindow, FocusMovingIntoAnExtraWindowKeepsTheReportsGoingAndShowsTheConnectionsMenu) {
    GtkWidget* toplevel = showNewWindow(1, "444555666");
    ASSERT_NE(toplevel, nullptr);
    ASSERT_TRUE(loopUntil([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)) == TRUE; }));
    ViewerControllerTestPeer::setInputSendTap(*engine, [&](const json& e) {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(e);
    });
    ViewerControllerTestPeer::setInputChannelOpen(*engine, true);
    const auto keyUps = [&] {
        size_t n = 0;
        for (const auto& m : messages()) n += m["type"] == "keyup" ? 1 : 0;
        return n;
    };
    engine->commands().choices().extraDisplays = true;  // the viewer asked for them
    window->onSubDisplays({{1, 1280, 720}});
    GtkWidget* extra = window->extraDisplayWindows().toplevel(1);
    ASSERT_NE(extra, nullptr);
    ASSERT_TRUE(loopUntil([&] { return gtk_widget_get_mapped(extra) == TRUE; }));

    gtk_window_present(GTK_WINDOW(extra));
    ASSERT_TRUE(loopUntil([&] {
        return gtk_window_is_active(GTK_WINDOW(extra)) && !gtk_window_is_active(GTK_WINDOW(toplevel)) &&
               keyUps() >= 8;
    })) << "the focus never moved";
    ASSERT_TRUE(loopUntil([&] { return engine->congestionReport().active(); }))
        << "the host's congestion control runs blind while the user works in the extra window";
    EXPECT_EQ(AppMenuController::shared().activeOwner(), window);
    EXPECT_EQ(AppMenuController::shared().installedMenu(), window->viewerMenuBar());

    gtk_window_present(GTK_WINDOW(toplevel));
    ASSERT_TRUE(loopUntil([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)) && keyUps() >= 16; }));
    ASSERT_TRUE(loopUntil([&] { return engine->congestionReport().active(); }));
    ViewerControllerTestPeer::setInputChannelOpen(*engine, false);
}

TEST_F(RealWindow, TheHostsCursorImageFollowsThePicturesSizeOnScreen) {
    GtkWidget* toplevel = showNewWindow(0, "111222333");  // a 1280 x 720 picture
    ASSERT_NE(toplevel, nullptr);
    GtkWidget* area = window->videoView()->widget();
    // A custom cursor of the host's: the pointer over the picture is its bitmap, scaled.
    std::vector<std::byte> pixels(32 * 32 * 4, std::byte{0x80});
    engine->cursor().assembleShapeJson(cursor_shape::BuildBeginMessage(0, 1, 32, 32, 2, 2, 1.0f));
    engine->cursor().assembleShapeJson(cursor_shape::BuildChunkHeader(0, 1, 0, 32 * 32 * 4, 1));
    engine->cursor().assembleShapeBinary(pixels.data(), pixels.size());
    engine->cursor().handleCursorStateSync(
        {{"states", {{{"displayIndex", 0}, {"cursorKind", "custom"}, {"cursorKindRevision", 1}}}}});
    // The raster the picture's size on screen asks for: 32 host pixels at its scale.
    const auto expected = [&] {
        const int scale = gtk_widget_get_scale_factor(area);
        const auto rect = ui::pictureRectIn(float(gtk_widget_get_allocated_width(area) * scale),
                                            float(gtk_widget_get_allocated_height(area) * scale), 1280, 720);
        if (!rect) return 0u;
        return ui::computeCursorMetrics(32, 32, 2, 2, 1280, 720, int(std::lround(rect->width)),
                                        int(std::lround(rect->height)))
            .rasterWidth;
    };
    const ui::NativeCursor* cursor = window->nativeCursor();
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(loopUntil([&] {
        return gtk_widget_get_allocated_width(area) > 100 && cursor->imageWidth() > 0 &&
               cursor->imageWidth() == expected();
    })) << cursor->imageWidth() << " for " << expected();
    const uint32_t imageBefore = cursor->imageWidth();
    GtkAllocation full{};
    gtk_widget_get_allocation(area, &full);

    // The layout gives the picture half the room (as a smaller window or leaving full screen
    // would): nothing about the host's cursor changed, only the picture it is drawn for.
    GtkAllocation half = full;
    half.width = full.width / 2;
    half.height = full.height / 2;
    gtk_widget_size_allocate(area, &half);
    ASSERT_EQ(gtk_widget_get_allocated_width(area), half.width);
    EXPECT_EQ(cursor->imageWidth(), expected());
    EXPECT_LT(cursor->imageWidth(), imageBefore);

    // The window's own layout gives it the whole room again, and the image its size.
    gtk_widget_queue_resize(area);
    EXPECT_TRUE(loopUntil([&] {
        return gtk_widget_get_allocated_width(area) == full.width && cursor->imageWidth() == imageBefore;
    })) << cursor->imageWidth() << " at " << gtk_widget_get_allocated_width(area);
}

TEST_F(RealWindow, TheWindowsOwnMenuBarCarriesTheSessionMenusAndItsDisconnectClosesInStages) {
    GtkWidget* toplevel = showNewWindow(1, "555444333");
    ASSERT_NE(toplevel, nullptr);
    bool& fully = fullyClosed;

    // The bar above the picture, with its menus in order.
    GtkWidget* bar = nullptr;
    GList* rows = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(toplevel))));
    for (GList* r = rows; r != nullptr; r = r->next) {
        if (GTK_IS_MENU_BAR(r->data)) bar = GTK_WIDGET(r->data);
    }
    g_list_free(rows);
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> titles;
    ASSERT_TRUE(loopUntil([&] {
        titles.clear();
        GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
        for (GList* i = items; i != nullptr; i = i->next) {
            if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) titles.emplace_back(label);
        }
        g_list_free(items);
        return titles.size() == 5;
    }));
    EXPECT_EQ(titles, (std::vector<std::string>{"Quorvin Viewer", "Displays", "View", "Remote", "Help"}));

    // The marks are the actions' states: the keyboard mode is a radio group on 0.
    GActionGroup* actions = gtk_widget_get_action_group(toplevel, "win");
    ASSERT_NE(actions, nullptr);
    GVariant* mode = g_action_group_get_action_state(actions, "keyboard-mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(g_variant_get_int32(mode), 0);
    g_variant_unref(mode);
    g_action_group_activate_action(actions, "keyboard-mode", g_variant_new_int32(1));
    ASSERT_TRUE(loopUntil([&] { return window->keyboardMode == 1; }));
    mode = g_action_group_get_action_state(actions, "keyboard-mode");
    EXPECT_EQ(g_variant_get_int32(mode), 1);
    g_variant_unref(mode);

    // Remote -> Disconnect: the staged close, to its end.
    g_action_group_activate_action(actions, "disconnect", nullptr);
    ASSERT_TRUE(loopUntil([&] { return fully; }));
    const auto trace = window->closeTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "close");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "hidden"), trace.end());
    window.reset();
}


// The visible message dialogs over `toplevel`.
std::vector<GtkWidget*> messageDialogsOver(GtkWidget* toplevel) {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
            gtk_window_get_transient_for(GTK_WINDOW(w)) == GTK_WINDOW(toplevel)) {
            out.push_back(w);
        }
    }
    g_list_free(all);
    return out;
}

// The input grant and the blank-screen answer flipping as fast as a host can send them, while
// the main loop runs: the queue stays short, a task of the program's own is not held back
// behind the flood, one notice dialog is told the newest word in place, and closing during a
// second flood completes.
TEST_F(RealWindow, AHostFloodingItsChoicesKeepsTheWindowAnsweringAndOneNoticeUp) {
    GtkWidget* toplevel = showNewWindow(1, "222333444");
    ASSERT_NE(toplevel, nullptr);
    const FloodMix choices = [](uint64_t i) -> json {
        const bool odd = (i / 4) % 2 == 1;
        switch (i % 4) {
        case 0: return {{"type", "input-control"}, {"granted", odd}};
        case 1: return {{"type", "view-paused"}, {"paused", odd}};
        case 2: return {{"type", "file-transfer-permission"}, {"enabled", odd}};
        default: return {{"type", "use-encoded-video"}, {"codec", "h264"}, {"width", 1280}, {"height", 720}};
        }
    };
    constexpr uint64_t kMessages = 20'000;
    // The first notice the flood puts up, held so that its address is never another's.
    GtkWidget* firstNotice = nullptr;
    std::atomic<int64_t> plainRanAt{-1};
    std::atomic<bool> plainPosted{false};
    std::atomic<uint64_t> progress{0};
    const double rss = residentMiB();
    const auto picturesBefore = window->workCounts().cursorPictures;
    platform::resetMainQueuePeak();
    {
        HostileHost host(*engine, choices, 0, kMessages, HostileHost::Route::Router, [&](uint64_t sent) {
            progress = sent;
            // A task of the program's own, posted while the flood has only begun.
            if (sent == 1000) {
                plainPosted = true;
                platform::mainQueue().async([&] { plainRanAt = int64_t(progress.load()); });
            }
        });
        ASSERT_TRUE(loopUntil([&] {
            if (!firstNotice) {
                const auto dialogs = messageDialogsOver(toplevel);
                if (!dialogs.empty()) firstNotice = GTK_WIDGET(g_object_ref(dialogs.front()));
            }
            return host.done();
        }));
    }
    ASSERT_TRUE(loopUntil([] { return platform::mainQueueStats().waiting == 0; }));
    const auto stats = platform::mainQueueStats();
    std::printf("[flood] %llu messages: resident %.1f MiB -> %.1f MiB, posted %llu coalesced %llu peak waiting %zu\n",
                static_cast<unsigned long long>(kMessages), rss, residentMiB(),
                static_cast<unsigned long long>(stats.posted), static_cast<unsigned long long>(stats.coalesced),
                stats.peakWaiting);
    EXPECT_LT(stats.peakWaiting, 64u);
    ASSERT_TRUE(plainPosted.load());
    EXPECT_GE(plainRanAt.load(), 0);
    EXPECT_LT(plainRanAt.load(), int64_t(kMessages)) << "the program's own task waited for the whole flood";
    // The newest word of each kind.
    const bool granted = lastOf(choices, kMessages, "input-control")["granted"].get<bool>();
    EXPECT_EQ(window->remoteInputRevoked(), !granted);
    EXPECT_EQ(window->videoPaused(), lastOf(choices, kMessages, "view-paused")["paused"].get<bool>());
    const auto dialogs = messageDialogsOver(toplevel);
    ASSERT_EQ(dialogs.size(), 1u) << "one notice over the window";
    ASSERT_NE(firstNotice, nullptr);
    EXPECT_EQ(dialogs.front(), firstNotice) << "the notice was made anew instead of told the new words";
    EXPECT_TRUE(shows(dialogsOver(toplevel), granted ? Strings::remoteInputGranted(1) : Strings::remoteInputRevoked(1)));
    g_object_unref(firstNotice);
    // The picture's own size changes while the window settles; the announcements add none.
    EXPECT_LE(window->workCounts().cursorPictures, picturesBefore + 8) << "the same picture announced again";

    // A second flood through the dispatch queue, stopped where the engine joins its threads;
    // the close begun during it completes.
    ViewerControllerTestPeer::running(*engine) = true;
    ViewerControllerTestPeer::startDispatch(*engine);
    std::atomic<uint64_t> observed{0};
    engine->updateStageHooks([&](ViewerController::StageHooks& h) {
        h.hostMessageObserver = [&](const json&) { ++observed; };
    });
    auto second = std::make_unique<HostileHost>(*engine, choices, 0, 1'000'000, HostileHost::Route::Queue);
    engine->updateStageHooks([&](ViewerController::StageHooks& h) { h.resetCursorState = [&] { second->stop(); }; });
    ASSERT_TRUE(loopUntil([&] { return observed.load() >= 2000; }));
    window->close();
    EXPECT_TRUE(loopUntil([&] { return fullyClosed; })) << "the close never completed during the flood";
    second->stop();
    window.reset();
}

}  // namespace
}  // namespace quorvin::test
