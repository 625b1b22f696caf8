// The window side of one outgoing connection: creates the connection window (hidden), its video
// view and the session engine, connects, turns the engine's events into window state and the
// main view's event blocks, shows the window when the first picture arrives, and closes in
// stages (hide at once, engine teardown on a worker, then the last notice on the main thread).
//
// Threads. Everything here runs on the main thread except cleanupController (a global queue)
// and the engine callbacks, which copy their arguments and post to the main queue holding the
// window weakly. The staged close's own blocks hold it strongly until they have run.
//
// A host decides how often the engine's events come. What only brings state up to date (the
// menu bar, the Displays menu, the notices of the host's choices, the status text, the extra
// windows, the audio devices) waits at most once per kind on the main queue and reads the
// newest state when it runs; equal state does no work, and the lines it writes are under the
// window's line budget. What each happened once (the session's end, a failure, a password
// prompt) is posted every time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frame_services.h"
#include "base/log_rate_limiter.h"
#include "ui/viewer_menu.h"
#include "ui/extra_display_windows.h"
#include "ui/viewer_window_link.h"
#include "viewer/display_presentation_report.h"
#include "viewer/sub_display_feed.h"
#include "viewer/viewer_controller.h"

// The toolkit's types as it declares them, so this header needs none of its headers.
typedef struct _GActionGroup GActionGroup;

namespace quorvin {

namespace ui {
class NativeCursor;
class FileTransferWindow;
}
class VideoView;
class ViewerWindow;

// A message the window puts before the user: a heading, an optional detail and its one button.
struct ViewerWindowMessage {
    std::string heading;
    std::string detail;
    std::string button;
    bool operator==(const ViewerWindowMessage&) const = default;
};

// A rectangle of the desktop in points, y down: a monitor's area without panels and docks.
struct ViewerWorkArea {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewerWorkArea&) const = default;
};

// The toolkit window of a ViewerWindow, as its logic needs it. Main thread only. The GTK one
// is made by default; tests may give their own.
class ViewerWindowChrome {
public:
    virtual ~ViewerWindowChrome() = default;
    virtual bool isVisible() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    // Gives the window its monitor's work area, puts it on screen and makes it the key window.
    virtual void showOnScreen() = 0;
    virtual bool isFullscreen() const = 0;
    virtual void leaveFullscreen() = 0;
    // Takes the window off screen; no window event reaches the ViewerWindow afterwards. The
    // native surface stays until the chrome is destroyed, so a render thread still presenting
    // into it never meets a destroyed window.
    virtual void hide() = 0;
    // A modal error attached to the window; `dismissed` runs once when the user answers it
    // (not when the window goes first). One at a time: a new sheet replaces the last.
    virtual void showErrorSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) = 0;
    // The same sheet for a session the host ended on purpose: it says so, not as an error.
    virtual void showEndedSheet(const ViewerWindowMessage& sheet, std::function<void()> dismissed) {
        showErrorSheet(sheet, std::move(dismissed));
    }
    // A notice attached to the window that leaves the picture and the keyboard to it; a new
    // notice replaces the last.
    virtual void showNotice(const ViewerWindowMessage& notice) = 0;
    // Takes `notice` down when it is the one on screen; another notice that replaced it, or
    // none (the user answered it), stays as it is.
    virtual void withdrawNotice(const ViewerWindowMessage& notice) = 0;
    // The screen the window is (or will be) on.
    virtual std::optional<ViewerScreenMetrics> screen() const = 0;
    // That screen's work area, where windows may be placed (none: not known).
    virtual std::optional<ViewerWorkArea> workArea() const { return std::nullopt; }
    // The actions of the window's own menu bar, shared with its extra-display windows (null:
    // none).
    virtual GActionGroup* menuActions() { return nullptr; }
    // The video view; null for a chrome without one.
    virtual VideoView* videoView() = 0;
    // The window's own menu bar, drawn anew or brought up to date; a chrome without one
    // ignores it.
    virtual void setMenuBar(const MenuBar& bar) { (void)bar; }
    virtual void toggleFullscreen() {}
};

class ViewerWindow final : public std::enable_shared_from_this<ViewerWindow>, public ViewerMenuOwner {
public:
    // The main view's blocks, all called on the main thread; an empty one is skipped (with the
    // two fallbacks below).
    struct Events {
        std::function<void(const std::string& text)> onStatusUpdate;
        std::function<void()> onConnectionReady;  // the first video started; at most once
        // Empty: the error sheet when the window is visible.
        std::function<void(const std::string& text)> onConnectionFailed;
        std::function<void()> onDisconnected;  // at most once
        std::function<void()> onFullyClosed;   // at most once
        // Name and avatar, each nullopt when empty.
        std::function<void(const std::optional<std::string>& name, const std::optional<std::string>& avatar)>
            onHostIdentityReceived;
        std::function<void()> onPasswordPromptRequested;
        // Empty: onStatusUpdate with "Wrong password".
        std::function<void()> onPasswordRejected;
    };

    struct OpenArgs {
        std::string signalingUrl;
        std::string roomCode;
        std::string viewerName;
        std::string viewerAvatar;
        bool matchRemoteResolution = false;
        bool multiMonitorSeparate = false;
        bool clipboardSync = true;
        bool blockInput = false;
        bool blankScreen = false;
        bool showRemoteCursor = false;
        std::string unattendedPasswordHash;
        std::string proxyHost;
        uint16_t proxyPort = 0;
        std::string viewerCode;
    };

    using ChromeFactory = std::function<std::unique_ptr<ViewerWindowChrome>(ViewerWindow& owner)>;
    // Starts the engine's connection; by default ViewerController::connect with the arguments.
    using Connector = std::function<void(ViewerController& engine, const OpenArgs& args)>;

    // An empty factory makes the GTK window.
    static std::shared_ptr<ViewerWindow> create(ChromeFactory chrome = {});
    ~ViewerWindow() override;
    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;

    // Set before open: the interface language (0 Turkish, 1 English), the keyboard mode handed
    // to the view, and the blocks.
    int lang = 0;
    int keyboardMode = 0;
    Events events;

    // Once, on the main thread.
    void open(const OpenArgs& args, Connector connector = {});
    // The keyboard mode chosen later (the menu): the view uses it from the next key.
    void setKeyboardMode(int mode);
    void updateWindowTitle();
    void showWindow();
    // Begins the staged close; any number of times.
    void close();
    // An error for the user: the error sheet with the error's meaning, when the window is on
    // screen; otherwise only printed. (The main view's failure block takes errors before this.)
    void showConnectionError(const std::string& text);

    // What the window tells of itself (the GTK chrome calls these).
    void windowWillClose() { close(); }
    void windowDidExitFullScreen();
    void windowDidBecomeKey();
    void windowDidResignKey();
    // The window moved to another screen, or was minimised, hidden or shown again.
    void windowDidChangeScreen();
    void windowDidChangeOcclusion(bool occluded);
    // Moves, resizes, screen changes and minimising ("window-move", ...).
    void windowDidTransition(const char* reason);

    // State, main thread.
    bool isClosing() const { return isClosing_; }
    bool pendingClose() const { return pendingClose_; }
    bool didFireConnectionReady() const { return didFireConnectionReady_; }
    const std::string& hostComputerName() const { return hostComputerName_; }
    int activeDisplayIndex() const { return activeDisplayIndex_; }
    ViewerWindowChrome* chrome() const { return chrome_.get(); }
    VideoView* videoView() const { return chrome_ ? chrome_->videoView() : nullptr; }
    // The host's cursor as the pointer over the picture; null before the view is realized.
    const ui::NativeCursor* nativeCursor() const { return nativeCursor_.get(); }
    // The engine; null once the staged close has taken it. A pointer read on the main thread
    // stays valid for the rest of that main-thread task: the teardown waits for the main thread
    // before it frees the engine.
    ViewerController* controller() const;
    const std::vector<AudioDeviceInfo>& audioDevices() const { return audioDevices_; }
    const std::string& selectedAudioDeviceId() const { return selectedAudioDeviceId_; }
    bool audioActive() const { return audioActive_; }
    // The host has turned the viewer's control of its mouse and keyboard off.
    bool remoteInputRevoked() const { return inputRevoked_; }
    // The stages of the close in the order they ran (diagnostics and tests).
    std::vector<std::string> closeTrace() const;
    // The host has paused the video ("view-paused").
    bool videoPaused() const { return videoPaused_; }
    // What the engine's events cost the window so far (diagnostics and tests): menu bars put up
    // (the window's own and the application's, once each per change), notices handed to the
    // chrome, sets of extra windows opened afresh, and pointer pictures set for a changed picture.
    struct WorkCounts {
        uint64_t menuInstalls = 0;
        uint64_t notices = 0;
        uint64_t extraRebuilds = 0;
        uint64_t cursorPictures = 0;
    };
    WorkCounts workCounts() const;

    // ---- the menu bar (ui/viewer_menu.h), main thread ----
    // What the bar shows now: the window's values and, while it has one, its engine's.
    ui::ViewerMenuState menuState() const;
    // Refills the Displays menu from the engine's display list and resolution state.
    void updateMonitorsMenu();
    // One menu command by its action name (ui::menu_action) and its item's target.
    void activateMenuItem(const std::string& action, std::optional<int32_t> target);
    // What the menu reaches outside this window; a command whose link is empty logs that it
    // is not available.
    struct MenuLinks {
        std::function<void(ViewerWindow& window)> openFileTransfer;
        // Asks the user for the problem's description over the window and, unless cancelled,
        // uploads it with the connection's figures and tells the user how it went.
        std::function<void(ViewerWindow& window, const ui::ProblemReportRequest& figures)> reportProblem;
        // Extra-display windows kept elsewhere: whether any is open, and hiding their cursors
        // (the window hides the cursors of its own extra windows itself).
        std::function<bool()> hasExtraDisplayWindows;
        std::function<void()> hideExtraDisplayCursors;
    };
    MenuLinks menuLinks;
    // The file-transfer window of this connection: made on first use, shown again on every
    // later one; it closes when the engine goes or the host turns file transfer off.
    void openFileTransferWindow();
    ui::FileTransferWindow* fileTransferWindow() const { return fileTransferWindow_.get(); }
    // Tests: the engine the menu reads and commands in place of the session engine.
    void setMenuEngineForTesting(std::shared_ptr<ui::ViewerMenuEngine> engine) { testMenuEngine_ = std::move(engine); }
    // ---- the host's displays, for the menu bar ----
    // The host's displays as it last listed them (index, width, height), and the one shown in
    // this window (activeDisplayIndex()).
    const std::vector<RemoteDisplayDescription>& remoteDisplays() const { return remoteDisplays_; }
    // Shows another host display in this window.
    void switchActiveDisplay(int displayIndex);
    // Asks the host for its other displays, each in a window of its own; the cancel closes them.
    void requestExtraDisplayWindows();
    void cancelExtraDisplayWindows();
    // The extra-display windows open now, and the routes their frames come through.
    const ExtraDisplayWindows& extraDisplayWindows() const { return extraWindows_; }
    viewer::SubDisplayRoutes& subDisplayRoutes() { return *subRoutes_; }
    // The presentation entries of the main display and the extra windows.
    viewer::DisplayPresentationReport& presentationReport() { return *presentationReport_; }
    // The host's announcement of its extra displays (main thread; the engine's callback posts it).
    void onSubDisplays(const std::vector<RemoteDisplayDescription>& displays);

    // ViewerMenuOwner.
    bool isSubViewer() const override { return false; }
    std::shared_ptr<ViewerMenuOwner> mainViewerController() const override { return nullptr; }
    MenuBarPtr viewerMenuBar() const override { return viewerMenuBar_; }
    void rebuildViewerMenu() override;

    // How long a close waits for the window to leave full screen, and how long after the exit
    // it completes.
    static constexpr int64_t kFullscreenExitTimeoutMs = 3000;
    static constexpr int64_t kFullscreenExitSettleMs = 300;

private:
    ViewerWindow() = default;
    class Anchor;

    using Reaction = std::function<void(ViewerWindow&)>;
    using Poster = std::function<void(Reaction)>;
    using RefreshPoster = std::function<void(const char* kind, Reaction)>;
    void installEngineCallbacks();
    void installDisplayCallbacks(ViewerController& engine, const RefreshPoster& refresh);
    // One-off events: each posted reaction runs, in order.
    Poster mainQueuePoster();
    // State-driven work: at most one reaction of a `kind` (a string literal) waits; a newer one
    // takes its place. Skipped once the window closes.
    RefreshPoster refreshPoster();
    // Runs one reaction under the window's line budget, keyed by its kind.
    void runBudgeted(const char* kind, const Reaction& reaction);
    // The menu bar again once the reactions waiting now have run (one install for all of them).
    void scheduleMenuRefresh();
    static void refreshMenuIfBuilt(ViewerWindow& w);
    // Puts `bar` up when it differs from the one up: the window's own bar and the application's.
    void installMenuBar(MenuBar bar);
    // The title follows the display the engine shows.
    void followActiveDisplay(const ui::ViewerMenuState& state);
    void onDisplayList(std::vector<RemoteDisplayDescription> displays);
    void onFileTransferAllowed(bool allowed);
    void onInputGrant(bool revoked);
    void showNoticeNow(const ViewerWindowMessage& notice);
    void onVideoStart(int width, int height);
    void onError(const std::string& text);
    void onSessionEnded(const std::string& reason);
    // The host fell silent, or was heard again: the "Reconnecting…" notice comes and goes.
    void onConnectionInterrupted(bool interrupted);
    void withdrawReconnectingNotice();
    void onMediaUnsecured(bool unsecured);
    ViewerWindowMessage mediaUnsecuredNotice() const;
    ViewerWindowMessage reconnectingNotice() const;
    void presentNotice(const ViewerWindowMessage& notice);
    void showRemoteInputNotice();
    void onHostIdentity(const std::string& name, const std::string& avatar);
    void onAudioDevices(std::vector<AudioDeviceInfo> devices);
    void onAudioPlaying(bool playing);
    void onBlankScreenRefused(const std::string& reason);
    void finishClose();
    void hideAndReleaseWindow();
    void cleanupController();
    void afterCleanup();
    void status(const std::string& text);
    void trace(const char* stage);

    std::unique_ptr<ViewerWindowChrome> chrome_;
    std::shared_ptr<Anchor> anchor_;
    // The host's cursor as the pointer over the picture (main thread); it refers to the engine,
    // so it goes before the engine does.
    std::unique_ptr<ui::NativeCursor> nativeCursor_;
    void updateNativeCursorPicture();

    mutable std::mutex engineMutex_;
    std::unique_ptr<ViewerController> engine_;

    bool opened_ = false;
    bool isClosing_ = false;
    bool pendingClose_ = false;
    std::shared_ptr<ViewerWindow> fullscreenCloseRetain_;
    bool didFireConnectionReady_ = false;
    std::string hostComputerName_;
    int activeDisplayIndex_ = 0;
    // The host has paused the video: the extra windows show the paused picture.
    bool videoPaused_ = false;
    void onVideoPaused(bool paused);
    std::vector<AudioDeviceInfo> audioDevices_;
    std::string selectedAudioDeviceId_;
    bool audioActive_ = false;
    // A notice that came while the window was hidden: shown with the window.
    std::optional<ViewerWindowMessage> pendingNotice_;
    // The session ended while on screen and the user is being told why.
    bool sessionEndShown_ = false;
    // The "Reconnecting…" notice is up (or waits for the window) until the host is heard again.
    bool reconnectingShown_ = false;
    bool unsecuredShown_ = false;
    bool inputRevoked_ = false;
    // A notice of the grant is due only after the user saw a revocation.
    bool revocationShown_ = false;
    MenuBarPtr viewerMenuBar_;
    // The engine as the menu reaches it: a test's, or an adapter of the session engine made
    // for the engine in place (dropped with it).
    class MenuEngineAdapter;
    ui::ViewerMenuEngine* menuEngine() const;
    void reportProblem();
    // The menu commands that work without an engine; false for any other action.
    bool activateWindowItem(const std::string& action, int tag);
    std::shared_ptr<ui::ViewerMenuEngine> testMenuEngine_;
    mutable std::unique_ptr<MenuEngineAdapter> engineMenu_;
    std::vector<RemoteDisplayDescription> remoteDisplays_;
    // Shared with the engine's frame and feed-state callbacks, which run on its threads and never
    // hold the window itself. Declared before the windows, so the windows go first.
    std::shared_ptr<viewer::SubDisplayRoutes> subRoutes_ = std::make_shared<viewer::SubDisplayRoutes>();
    // The engine's report thread builds the presentation feedback from it, holding it weakly:
    // once the window is gone the report carries none.
    std::shared_ptr<viewer::DisplayPresentationReport> presentationReport_ =
        std::make_shared<viewer::DisplayPresentationReport>();
    ExtraDisplayWindows extraWindows_;
    // The host cursor over the extra windows' pictures: states queued by the engine's thread,
    // applied on the main queue (made with the engine's callbacks).
    std::shared_ptr<ui::RemoteCursorOverlayQueue> remoteCursors_;
    // Written by the main thread and by cleanupController.
    mutable std::mutex traceMutex_;
    std::vector<std::string> closeTrace_;
    std::shared_ptr<ui::FileTransferWindow> fileTransferWindow_;
    // The host's last file-transfer permission as the window acted on it (none yet).
    std::optional<bool> fileTransferAllowed_;
    // The lines the engine's events write on the main thread, under the same policy as the
    // engine's budget of the host's messages: a host repeating a message cannot rotate the log.
    std::unique_ptr<LogRateLimiter> logBudget_ =
        std::make_unique<LogRateLimiter>(LogRateLimiter::Budget{}, LogRateLimiter::logUnder("Viewer"));
    WorkCounts work_;
};

}  // namespace quorvin
