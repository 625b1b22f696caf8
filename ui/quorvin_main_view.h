// The main window's one view. It holds every piece of the window's state, paints the whole
// window (frame, sidebar, status bar, the current page, menus and dialogs) into a Cairo context,
// finds out itself which control lies under the pointer, and edits its own text fields. It knows
// nothing of the windowing toolkit: the window it lives in is a WindowHost, and input arrives as
// plain events, so tests drive it and render it into image surfaces without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/address_book.h"
#include "app/app_settings.h"
#include "app/connection_history.h"
#include "app/frame_services.h"
#include "ui/draw.h"
#include "ui/geometry.h"
#include "ui/hit_areas.h"
#include "ui/image.h"
#include "ui/main_view_host.h"
#include "ui/partner_avatar_cache.h"
#include "ui/sponsored_content.h"
#include "ui/text_field.h"
#include "ui/theme.h"
#include "ui/viewer_window_link.h"
#include "ui/window_host.h"
#include "platform/dispatch.h"

typedef struct _cairo cairo_t;

namespace quorvin {

// The frame's fixed layout.
namespace layout {
inline constexpr double kSidebarWidth = 220;
inline constexpr double kTitleBarHeight = 36;
inline constexpr double kFooterHeight = 34;
inline constexpr double kPageLeft = 248;
inline constexpr double kPageRightMargin = 28;
inline constexpr double kPageTopInset = 56;  // page top is this minus the scroll offset
inline constexpr double kPanelCornerRadius = 10;
inline constexpr double kMenuRowHeight = 36;
}  // namespace layout

// The pages of the sidebar, in sidebar order (7 is not used).
inline constexpr int32_t kSidebarPages[] = {0, 1, 2, 3, 4, 5, 6, 8, 9};

// The server the program talks to when the settings name none.
inline constexpr const char* kDefaultServerHost = "signal.quorvin.io";

// The Dashboard notice line's types (MainViewState::dashConnectMsgType) that are drawn apart.
inline constexpr int32_t kConnectErrorMessage = 2;
inline constexpr int32_t kStorageNoticeMessage = 3;
inline constexpr int32_t kRecordingNoticeMessage = 4;

// One connected viewer as the Dashboard's session card shows it.
struct SessionCard {
    std::string sessionId;
    std::string viewerName;  // empty: the card says "Viewer" in the language
    std::string viewerCode;
    int64_t connectedAt = 0;  // s since 1970; 0 none
    bool hasInputControl = true;
    bool videoPaused = false;
    bool audioMuted = false;
    std::optional<bool> fileTransferAllowed;  // missing: allowed
    std::string connectionRoute = "Direct";
    Image viewerAvatar;
    std::string connectionTimestamp;  // of the session's incoming history record
    std::string profileName;
    std::optional<int32_t> profileTier;
    std::optional<double> profileMbps;
    std::optional<int32_t> rttMs;
};

// One connection request waiting for the host user's answer.
struct ApprovalQueueEntry {
    std::string requestId;
    std::string viewerName;
    std::string viewerCode;
    std::string viewerAvatar;  // Base64 text, empty for none
    SponsoredAd ad;
};

// An outgoing connection's viewer window, with what belongs to that connection alone: the
// partner, and the start time and history record its disconnect completes.
struct OutgoingViewerWindow {
    std::shared_ptr<ViewerWindowLink> link;
    std::shared_ptr<ViewerWindowEvents> events;
    std::string partnerCode;
    int64_t connectionStart = 0;  // s since 1970; 0 once its duration was written
    std::string connectionTimestamp;
};

// How the host's link to the signaling server stands. Until it first registers it is
// connecting; once registered it is online until a report says the link is gone: reconnecting
// while the host tries again, offline when an attempt gave up.
enum class SignalingLink { Connecting, Online, Reconnecting, Offline };
inline bool signalingDown(SignalingLink link) {
    return link == SignalingLink::Reconnecting || link == SignalingLink::Offline;
}

// The host's last status report as it arrived (a status text, or an error's message), kept so
// the status line can be shown again in another language or for other sessions.
struct HostStatusReport {
    bool error = false;
    std::string text = "Connecting...";
};

// The view's state, under the names every page of the main window uses.
// How long the connecting dialog waits for the session to open (QUORVIN_CONNECTING_TIMEOUT_SEC,
// 30 s unless set).
int64_t connectingTimeoutSec();

struct MainViewState {
    // Navigation, scrolling and drop-downs.
    int32_t currentPage = 0;
    int32_t hoveredSidebarItem = -1;
    Point lastMousePos;
    double scrollOffset = 0;
    double scrollContentHeight = 0;
    double scrollTitleHeight = 0;
    bool scrollDragging = false;
    double scrollDragStartY = 0;
    double scrollDragStartOffset = 0;
    Rect scrollbarTrackRect;
    int32_t openDropdown = 0;
    Rect openDropdownRect;

    // Text fields: the page fields and the device dialog's fields, by hit identifier.
    int32_t focusedInput = 0;
    std::map<int32_t, TextField> inputTexts;
    std::map<int32_t, TextField> modalTexts;

    // Settings mirror.
    bool togShowCursor = false;
    bool togMatchRes = false;
    bool togMultiMon = false;
    bool togAllowResChange = false;
    bool togClipboard = true;
    bool togBlockInput = false;
    bool togAudio = false;
    bool togLaunchLogin = false;
    bool togMinTray = true;
    bool togAutoRecord = false;
    bool togUnattended = false;
    bool togLockOnDisc = false;
    bool togBlankScreen = false;
    bool togBetaChannel = false;
    int32_t keyboardMode = 0;
    int32_t loggingLevel = 1;
    int32_t displayNameMode = 0;
    int32_t recordingDisplayIndex = -1;
    int32_t currentLang = Theme::LangTurkish;
    Image profileImage;
    std::optional<Theme::Color> profileDominantColor;
    bool profileIsTransparent = false;

    // Host side.
    std::string deviceCode;  // three groups of three digits
    std::string hostStatus;  // the shown text of hostStatusReport
    HostStatusReport hostStatusReport;
    SignalingLink signalingLink = SignalingLink::Connecting;
    bool serverSecure = true;
    int64_t clipboardFeedbackUntilMs = 0;  // steady clock; 0 none
    std::vector<SessionCard> activeSessions;
    bool isViewerConnected = false;

    // Incoming requests and their dialog.
    bool showApproval = false;
    std::string pendingRequestId;
    std::string pendingViewerName;
    Image pendingViewerAvatar;
    int64_t approvalStartTime = 0;  // s since 1970
    std::vector<ApprovalQueueEntry> approvalQueue;
    std::string adId;
    std::string adTitle;
    std::string adClickUrl;
    int32_t adDurationSec = 0;
    Image adImage;
    bool adImpressionSent = false;
    uint32_t approvalAdToken = 0;
    bool pendingAudioAllowed = true;
    bool pendingInputAllowed = true;
    bool pendingVideoAllowed = true;
    bool pendingFileTransferAllowed = true;
    // The one-line notice under the Connect button: kConnectErrorMessage, kStorageNoticeMessage
    // (the notices in `storageNotices`, shown in the current language), anything else a hint.
    std::optional<std::string> dashConnectMsg;
    int32_t dashConnectMsgType = 0;
    uint32_t storageNotices = 0;  // StorageNotice bits on the line while it is of type 3
    RecordingReport recordingNotice;  // the report on the line while it is of type 4
    bool showConnecting = false;
    bool showConnectingPassword = false;
    bool connectingError = false;
    std::optional<std::string> connectingStatus;
    std::string connectingRoomCode;
    int64_t connectingStartTime = 0;  // s since 1970
    std::shared_ptr<OutgoingViewerWindow> pendingViewerWindow;
    std::vector<std::shared_ptr<OutgoingViewerWindow>> viewerWindowControllers;
    bool rcGridView = true;
    bool showAddDeviceModal = false;
    int32_t editDeviceIndex = -1;
    // Why the device dialog's last Save or Delete kept nothing, in the current language; empty
    // while there is nothing to say.
    std::string deviceDialogError;
    // The dialog's texts that word was said for: once the user changes them it no longer shows.
    std::string deviceDialogErrorFor;

    int32_t updateState = 7;
    int32_t updateDownloadPercent = 0;
};

// A modal alert the main window shows; `done` gets the index of the button that closed it.
struct AlertRequest {
    std::string title;
    std::string text;
    std::vector<std::string> buttons{"OK"};
    bool warning = false;
};

// What a click or key asks of the rest of the main window: the flows behind the pages
// (settings, connections, approval, devices, updates, problem reports). Empty slots do nothing.
struct MainViewActions {
    std::function<void()> saveSettingsFromUI;
    std::function<void()> connectToPartner;
    std::function<void(const std::string& code)> connectToCode;
    std::function<void()> submitConnectingPassword;
    std::function<void()> cancelConnecting;
    std::function<void()> saveDeviceFromModal;
    std::function<void(int entry)> openEditDeviceModal;
    std::function<void()> changeProfilePhoto;
    std::function<void()> browseSavePath;
    std::function<void()> sendDiagnostics;
    std::function<void()> approveCurrentRequest;
    std::function<void()> rejectCurrentRequest;
    std::function<void()> approvalAdClick;
    // A session card's button: the range's base (SessionDisconnect, ...) and the card's session.
    std::function<void(HitId base, const std::string& sessionId)> sessionOperation;
    std::function<void()> updateAction;
    std::function<void(bool)> allowRemoteResolutionChange;
    std::function<void(bool)> launchAtLogin;
    std::function<void(bool)> betaChannel;
    std::function<void()> queryPresenceNow;
    std::function<void()> startPresenceTimer;
    std::function<void()> stopPresenceTimer;
    // The active displays for the recording-display menu: text of each row after the default one.
    std::function<std::vector<std::string>()> recordingDisplayRows;
    // Opens the viewer window of an outgoing connection (the application fills it).
    OpenViewerWindow openViewerWindow;
    // Brings the main window to the front as the key window.
    std::function<void()> bringMainWindowToFront;
    // Shows a modal alert; without a slot an alert counts as closed by its first button.
    std::function<void(const AlertRequest&, std::function<void(int button)> done)> showAlert;
    // The application's orderly termination (sessions stopped, logs flushed, watchdog).
    std::function<void()> terminateApplication;
};

// The host's state at the status bar's end, in the view's language, with its colour: a
// connected viewer first, then the signaling link (the own code alone does not make the host
// reachable while the link is down).
struct HostStateLabel {
    const char* text;
    Theme::Color color;
};
HostStateLabel hostStateLabel(const MainViewState& v);

// The signal tier (0 to 10) an older profile name stands for: the number after "Profile-",
// else after "WAN-", else 10 for a name with "LAN" in it.
int LegacyDeriveTierFromProfileName(std::string_view name);
// A media route as the user reads it: "Direct" and "Relay" in the language, any other as it came.
std::string routeText(const std::string& route, int32_t lang);
// A session card's second line in the language: route, tier, the encoder's target bit rate,
// round-trip time, time connected.
std::string sessionInfoLine(const SessionCard& card, int tier, int64_t nowSeconds, int32_t lang);
// A session log duration in the language: "59s", "1m 0s", "1h 1m" ("59 sn", "1 dk 0 sn", "1 sa 1 dk").
std::string sessionDurationText(int32_t seconds, int32_t lang);
// The Recent page's grid columns for a content width.
int recentGridColumns(double width);
// The first character of a name (a whole UTF-8 sequence) in upper case; `fallback` when empty.
std::string nameInitial(std::string_view name, const char* fallback);

// Main thread only.
class QuorvinMainView final : public MainViewInterface {
public:
    // Migrates the older data folder, creates the data folder (checking that it takes files),
    // loads the settings into the view's mirror and loads the two local stores, then shows the
    // storage notices raised so far and listens for later ones.
    QuorvinMainView(int width, int height);
    ~QuorvinMainView() override;
    QuorvinMainView(const QuorvinMainView&) = delete;
    QuorvinMainView& operator=(const QuorvinMainView&) = delete;

    FrameHostController* hostController() const override { return host_.get(); }
    // The program's own quit (the quit command, closing the window, SIGTERM): the sessions still
    // running end here, so their history records get their length before the host stops.
    std::unique_ptr<FrameHostController> takeHostController() override;
    MainViewHost* host() const { return host_.get(); }

    // Start-up of the host side: installs the twelve handlers, gives the controller the display
    // name, the picture and the resolution policy, and connects it to the signaling server.
    void startHost(std::unique_ptr<MainViewHost> host);
    // The signaling server's address from the settings, and whether it is secure (port "443").
    static std::string signalingUrl(const AppSettings& settings, bool* secure = nullptr);
    // The name this computer announces: a non-empty nickname, else the host name cut at ".local".
    static std::string hostDisplayName(const AppSettings& settings);
    // The profile picture file as Base64 text when it holds 1 to 524287 bytes; nullopt otherwise.
    static std::optional<std::string> hostAvatarBase64(const AppSettings& settings);
    // A proxy port text read as a decimal number; 0 unless it is 1 to 65535.
    static uint16_t proxyPortFrom(const std::string& text);

    // The host's reports, on the main thread.
    void hostRoomCreated(const std::string& code);
    void hostStatusChanged(const std::string& status);
    void hostError(const std::string& message);
    void hostConnectionRequest(ApprovalQueueEntry entry);
    void hostPendingResolved(const std::string& requestId);
    void hostViewerConnected(const std::string& sessionId, const std::optional<HostSessionInfo>& info);
    void hostViewerDisconnected(const std::string& sessionId);
    // Every viewer session still on a card ends now (the host quits): each record gets its length.
    void endHostSessionsForQuit();
    void hostSessionProfile(const std::string& sessionId, const std::string& profileName, int32_t tier, double mbps,
                            int32_t rttMs);
    void hostConnectionRoute(const std::string& sessionId, const std::string& route);
    void hostPermissionsChanged(const std::string& sessionId, bool input, bool videoPaused, bool audioMuted,
                                bool fileTransfer);
    void hostPresenceResult(const std::map<std::string, bool>& presence);
    void hostRecordingReport(const RecordingReport& report);

    // Incoming requests.
    static constexpr size_t kMaxQueuedRequests = 20;
    void presentNextApproval();
    void approvalTimerTick();
    void approveCurrentRequest();
    void rejectCurrentRequest();
    void approvalAdClick();
    void sendAdEvent(const std::string& eventType);
    // Whole seconds since the shown request was presented.
    int64_t approvalElapsedSeconds() const;
    // Accept is disabled while the request's sponsored content still has display time.
    bool approvalAcceptGated() const;

    // Outgoing connections.
    void connectToPartner();
    void connectToCode(const std::string& code);
    void connectingTimerTick();
    void submitConnectingPassword();
    void cancelConnecting();
    // A viewer window's host identity, credited to that window's own partner only.
    void handleHostIdentityNotification(const std::string& partnerCode, const std::optional<std::string>& hostName,
                                        const std::optional<std::string>& hostAvatar);

    // The preference pages' choosers: the recording folder, and the profile photo (stored as a
    // copy in the data folder).
    void browseSavePath();
    void changeProfilePhoto();
    // A picked photo file: copied, decoded, its backdrop and inset look computed, saved.
    void useProfilePhoto(const std::string& source);
    // The device dialog: filled from entry `index` (nothing for an index outside the book), and
    // its Save, which checks a non-empty name and a nine-digit code.
    void openEditDeviceModal(int index);
    void saveDeviceFromModal();
    // How the connection of a history record stands now: running since `since` (s since 1970),
    // or still being set up; none once it is over (the record's duration is then its length).
    struct LiveConnection {
        bool connecting = false;
        int64_t since = 0;
    };
    std::optional<LiveConnection> liveConnectionOf(const ConnectionRecord& record) const;
    bool liveLogTimerRunning() const { return liveLogTimer_.running(); }
    // The history's partners, newest record of each, at most 100: the Recent page's entries.
    std::vector<ConnectionRecord> distinctRecentRecords() const;
    const PartnerAvatarCache& avatarCache() const { return avatarCache_; }

    // Settings binding and presence.
    void loadInputTextsFromSettings();
    void saveSettingsFromUI();
    void queryPresenceNow();
    void startPresenceTimer();
    void stopPresenceTimer();
    void sessionTimerTick();

    bool sessionTimerRunning() const { return sessionTimer_.running(); }
    bool approvalTimerRunning() const { return approvalTimer_.running(); }
    bool connectingTimerRunning() const { return connectingTimer_.running(); }
    bool presenceTimerRunning() const { return presenceTimer_.running(); }

    // The window it is shown in; null while it is not shown (nothing is then asked of a window).
    void setWindowHost(WindowHost* host) { window_ = host; }

    MainViewState& state() { return state_; }
    const MainViewState& state() const { return state_; }
    MainViewActions& actions() { return actions_; }
    AppSettings& appSettings() { return *settings_; }
    AddressBook& addressBook() { return *addressBook_; }
    ConnectionHistory& connectionHistory() { return *history_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The text of a field, created empty on first use.
    TextField& inputTextFor(HitId id) { return state_.inputTexts[id]; }
    TextField& modalTextFor(HitId id) { return state_.modalTexts[id]; }
    // The focused field's text, or null without focus.
    TextField* focusedField();

    // Painting: the whole view, every time, into any context (a window or an image).
    void drawRect(cairo_t* cr, double width, double height);
    const HitRects& hitRects() const { return hitRects_; }
    HitId hitTestUI(Point p) const { return hitRects_.hitTest(p); }
    // Where the focused field's caret was in the last painting.
    std::optional<Rect> caretRect() const { return caretRect_; }

    // Pointer input, in view coordinates.
    void mouseMoved(Point p);
    void mouseExited();
    void mouseDown(const PointerEvent& e);
    void mouseDragged(Point p);
    void mouseUp(Point p);
    // `deltaY`: positive moves the content down (towards its top).
    void scrollWheel(Point p, double deltaY);

    // Keyboard input. False when the key is not the view's (the window may use it).
    bool keyDown(const KeyEvent& e);
    // Text the input method commits, and its composition while one is under way.
    void insertText(const std::string& text);
    void setMarkedText(const std::string& text, size_t cursorBytes);
    void unmarkText();
    bool hasMarkedText();

    // The rows of a drop-down menu in the current language, and the row shown as selected.
    std::vector<std::string> dropdownRows(HitId dropdown);
    int selectedDropdownRow(HitId dropdown) const;

    // The sidebar entry box of a page, which is also its hover band; empty for pages the
    // sidebar does not show.
    static std::optional<Rect> sidebarEntryBox(int32_t page);
    // The sidebar page whose hover band holds the point, or -1.
    static int32_t sidebarPageAt(Point p);
    // The left edge of the Dashboard's partner-code field in a view `viewWidth` wide.
    static double partnerCodeFieldLeft(double viewWidth);
    // Where the connecting dialog's card goes: centred in the view, unless that would cover the
    // start of the partner-code field and leave its code cut short beside the card ("?91 767
    // 007"): then it moves left of the field.
    static Rect connectingCardRect(double viewWidth, double viewHeight, bool withPassword);

    static const char* pageTitle(int32_t page, int32_t lang);
    static const char* pageSymbol(int32_t page);
    // The program's version and build as the status bar and the About page show them.
    static const char* versionText(int32_t lang);
    // The maker as the About page names it.
    static constexpr const char* kMakerWebsite = "quorvin.io";
    static constexpr const char* kMakerName = "Quorvin";
    static constexpr const char* kMakerLocation = "Türkiye";
    // The system and machine this runs on, for example "Linux (x86-64)".
    static std::string platformText();

    // Where the sidebar logo is looked for; tests point it elsewhere.
    static void setLogoPathsForTesting(std::vector<std::string> paths);
    // Drawn over the current page, inside the page panel, before the scroll bar and menus: tests
    // place controls with it.
    using PageOverlay = std::function<void(DrawContext& g, double left, double top, double right)>;
    void setPageOverlayForTesting(PageOverlay overlay) { pageOverlay_ = std::move(overlay); }

private:
    void requestRepaint();
    void setFocusedInput(HitId id);
    void save();

    // Painting parts.
    void drawSidebar(cairo_t* cr, double w, double height, double t);
    void drawCurrentPage(DrawContext& g, double left, double top, double right, double bottom);
    void drawScrollBar(cairo_t* cr, double width, double height);
    void drawDropdownMenu(DrawContext& g);
    void drawStatusBar(DrawContext& g, double s, double width, double height, double f);
    void drawWindowControls(DrawContext& g, double width);
    void drawAddDeviceModal(DrawContext& g, double width, double height);
    void drawConnectingModal(DrawContext& g, double width, double height);
    void drawApprovalModal(DrawContext& g, double width, double height);
    void noteDrawnLayer();
    // The approval dialog's buttons, from `buttonsY` down.
    void drawApprovalButtons(DrawContext& g, double x0, double buttonsY, int64_t elapsed);

    // Pages (each draws its empty state until its own content exists).
    void drawDashboardPage(DrawContext& g, double left, double top, double right);
    // The Dashboard's session list under its title; returns where the list ends.
    double drawActiveSessions(DrawContext& g, double left, double top, double right);
    void drawRecentConnectionsPage(DrawContext& g, double left, double top, double right, double bottom);
    void drawSessionLogPage(DrawContext& g, double left, double top, double right, double bottom);
    void drawAddressBookPage(DrawContext& g, double left, double top, double right, double bottom);
    void drawSecurityPage(DrawContext& g, double left, double top, double right);
    void drawSettingsPage(DrawContext& g, double left, double top, double right, double bottom);
    // The Settings page's cards that hold fields or drop-downs, each from its top `y`, `cardWidth` wide.
    void drawConnectionCard(DrawContext& g, double left, double y, double cardWidth);
    void drawInputCard(DrawContext& g, double left, double y, double cardWidth);
    void drawGeneralCard(DrawContext& g, double left, double y, double cardWidth);
    void drawRecordingCard(DrawContext& g, double left, double y, double cardWidth);
    void drawIdentityPage(DrawContext& g, double left, double top, double right);
    void drawUpdatesPage(DrawContext& g, double left, double top, double right);

public:
    // The process's updater (g_updater): created, configured and armed once, at start-up.
    void startAutoUpdater();
    // Main thread, after every updater notification.
    void onUpdaterStateChanged();

private:
    void installUpdateActions();
    // A verified update waits: installed at once with no viewer connected, else the user is
    // asked first; "Later" leaves it waiting, with the page's install button.
    void offerReadyUpdate();
    void showAlert(const AlertRequest& alert, std::function<void(int)> done);
    void drawAboutPage(DrawContext& g, double left, double top, double right);
    // The fixed title band of a page: content background from y 36 down `bandHeight`, the title.
    void drawPageHeader(DrawContext& g, double left, double right, double bandHeight, const char* title);
    // A page's drop-down and text field as the preference pages draw them: the open drop-down's
    // box goes to openDropdownRect; a masked field shows one bullet per character.
    void drawPageDropdown(DrawContext& g, HitId id, const Rect& r, std::string_view text);
    void drawPageField(DrawContext& g, HitId id, const Rect& r, std::string_view placeholder, bool masked = false);
    // The recording-display box: the chosen display's row, the default row when it is not listed.
    std::string recordingDisplayText();
    // The round symbol and two lines of an empty list page.
    void drawEmptyList(DrawContext& g, double left, double right, double circleTop, const char* symbol,
                       const char* heading, const char* hint);

    // Clicks: each step acts on the controls it knows and says whether the click was its own.
    void performClick(HitId c);
    bool clickSettingsToggle(HitId c);
    void announceSettingsToggle(HitId c, bool on);
    bool clickDialogControl(HitId c);
    bool clickWindowControl(HitId c);
    bool clickPageControl(HitId c);
    bool clickAddressBookEntry(HitId c);
    bool clickRecentEntry(HitId c);
    void clickSessionCardButton(HitId c);
    void removeProfilePhoto();
    void openLogFolder();
    // The steps of a press, in the order they may take it; true when the press was theirs.
    bool titleBandEmptyAt(Point p) const;
    void repeatedMouseDown(const PointerEvent& e);
    bool scrollThumbMouseDown(Point p);
    bool titleBandMouseDown(Point p, int clickCount);
    void deviceDialogMouseDown(Point p);
    bool deleteEditedDevice();
    // One change of the device dialog to the book, saved at once; a change that cannot be saved
    // is taken back and the dialog says why. Returns whether it was kept.
    bool commitDeviceChange(const std::function<bool(std::vector<AddressBookEntry>&)>& change);
    // The device dialog says why its Save or Delete kept nothing, about the texts it holds now.
    void sayDeviceDialogError(std::string text);
    std::string deviceDialogTexts();
    // Keeps the Session log's running rows counting while the page shows one.
    void keepLiveLogTicking();
    bool sidebarMouseDown();
    bool openDropdownMouseDown(HitId c);
    bool dropdownOpensAt(HitId c);
    bool pageFieldMouseDown(HitId c);
    void controlMouseDown(HitId c);
    void chooseDropdownRow(HitId dropdown, int row);
    void selectPage(int32_t page);
    void copyDeviceCode();
    // Dialog clicks: true when the click belonged to an open connecting or approval dialog
    // (clicks on the dimmed window behind it are swallowed).
    bool dialogMouseDown(Point p);
    void installFlowActions();
    void closeApprovalAndAdvance();
    // The host's status line: the report is kept and shown in the current language, saying
    // "streaming" for a ready host while viewers are connected.
    void showHostStatus(HostStatusReport report);
    void renderHostStatus();
    // After a host report: where the signaling link stands now (the host is asked whether it is
    // registered; `report` tells a lost link from a given-up one).
    void followSignaling(const std::string& report, bool registeredByReport);
    void setLanguage(int32_t lang);
    // Takes the storage notices not yet shown in this process and puts them on the notice line,
    // beside those it still shows.
    void showStorageNotices();
    // Connect while the signaling link is down: the dialog says so at once and nothing is opened.
    void refuseConnectWhileSignalingDown(const std::string& code);
    void closePendingViewerWindow();
    // The steps of an outgoing attempt: the connecting dialog and its time-out timer, the window
    // with its history record (replacing any pending one), and the window's events.
    void showConnectingDialog(const std::string& code);
    // The dialog's countdown from now; it stops once the dialog shows a definite error.
    void startConnectingCountdown();
    std::shared_ptr<OutgoingViewerWindow> beginOutgoingAttempt(const std::string& code);
    std::shared_ptr<ViewerWindowEvents> wireViewerWindowEvents(const std::shared_ptr<OutgoingViewerWindow>& window);
    // An outgoing window's reports, on the main thread, while the view and the window live.
    void outgoingStatusUpdated(const std::string& status);
    void outgoingConnectionReady(const std::shared_ptr<OutgoingViewerWindow>& w);
    void outgoingConnectionFailed(const std::string& reason);
    void outgoingPasswordPrompted();
    void outgoingPasswordRejected();
    void outgoingDisconnected(const std::shared_ptr<OutgoingViewerWindow>& w);
    void outgoingFullyClosed(const std::shared_ptr<OutgoingViewerWindow>& w);
    void resendAccessPassword();
    std::string currentAccessPasswordHash() const;
    // s since 1970 of the platform clock.
    static int64_t nowSeconds();
    void drawSessionCard(DrawContext& g, const SessionCard& card, size_t index, double y, double left, double right,
                         bool clickable);
    void openAddDeviceModal();
    void closeAddDeviceModal();
    std::vector<std::string> distinctRecentPartners();
    void pasteInto(HitId field);

    void loadSettingsMirror();
    void installPreferenceActions();
    // A partner's avatar, or the accent disc with the name's initial.
    void drawPartnerAvatar(cairo_t* cr, const Rect& r, const std::string& partnerId, const std::string& displayName,
                           double initialSize);
    void drawRecentCard(DrawContext& g, const ConnectionRecord& r, int index, const Rect& box, Point pointer,
                        const std::function<bool(const Rect&)>& clickable);
    void drawRecentRow(DrawContext& g, const ConnectionRecord& r, int index, const Rect& row, Point pointer,
                       const std::function<bool(const Rect&)>& clickable);
    // The autostart entry follows the switch; the switch goes back when the entry cannot.
    void applyLaunchAtLogin(bool on);

    int width_;
    int height_;
    MainViewState state_;
    MainViewActions actions_;
    WindowHost* window_ = nullptr;
    HitRects hitRects_;
    std::optional<Rect> caretRect_;
    std::string drawnLayer_;  // what the last paint showed: "page", a dialog, "approval <request>"
    double viewHeight_ = 0;
    std::unique_ptr<AppSettings> settings_;
    std::unique_ptr<AddressBook> addressBook_;
    std::unique_ptr<ConnectionHistory> history_;
    std::unique_ptr<MainViewHost> host_;
    bool hostReconnecting_ = false;
    // Windows given up on before they were ready, kept until they report that they are closed.
    std::vector<std::shared_ptr<OutgoingViewerWindow>> closingWindows_;
    platform::RepeatingTimer sessionTimer_;
    platform::RepeatingTimer approvalTimer_;
    platform::RepeatingTimer connectingTimer_;
    platform::RepeatingTimer presenceTimer_;
    platform::RepeatingTimer liveLogTimer_;
    PageOverlay pageOverlay_;
    PartnerAvatarCache avatarCache_;
    bool updatePromptOpen_ = false;  // the install question is on screen
    // Answers that arrive later (the clipboard) check that the view still exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quorvin
