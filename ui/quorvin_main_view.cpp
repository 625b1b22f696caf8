/*
 * Paints the main window and turns pointer, keyboard and input-method events into changes of one
 * shared state_. Each painting empties the hit rectangles and fills them again while drawing, and
 * clicks are looked up in them, so a click is judged by what was last painted. A press passes
 * through a chain of handlers from the window's buttons down to the page's controls and ends at
 * the first that takes it. Work beyond the view starts through callbacks in actions_, which may be
 * unset. Answers that arrive later hold a weak reference to alive_ and do nothing once the view is
 * gone.
 */
#include "ui/quorvin_main_view.h"

#include <cairo.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/app_menu_controller.h"
#include "app/storage_notices.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/clock.h"
#include "platform/display_inventory.h"
#include "ui/symbols.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

using namespace layout;
using Theme::L;

// The order in which Tab walks through the device dialog's fields; keyDown wraps around at both
// ends.
constexpr HitId kModalOrder[] = {HitID::ModalDeviceName, HitID::ModalDeviceId, HitID::ModalUnattendedPassword};
// Limits the listed displays only. The recording menu puts its "Primary Monitor" row before them,
// so it can reach nine rows.
constexpr int kMaxRecordingDisplays = 8;

// The one place that decides what a field accepts. Typing, pasting and input-method text all ask
// here, so a code field filters them alike.
FieldRule ruleFor(HitId field) {
    return field == HitID::InputPartnerCode || field == HitID::ModalDeviceId ? FieldRule::CodeDigits : FieldRule::AnyInput;
}

// Password fields: shown masked, never copied out.
bool isMasked(HitId field) {
    return field == HitID::InputAccessPassword || field == HitID::InputConnectingPassword ||
           field == HitID::ModalUnattendedPassword;
}

// A range test: it relies on the window control ids standing together from WindowClose to
// ApplicationMenu. An id inserted between them would be treated as a window control too.
bool isWindowControl(HitId id) { return id >= HitID::WindowClose && id <= HitID::ApplicationMenu; }

// The sidebar logo: loaded once when found, looked for again at each painting until then.
struct Logo {
    // Guards the fields below; logoImage and setLogoPathsForTesting both hold it while they use
    // them.
    std::mutex mutex;
    Image image;
    bool overridden = false;
    std::vector<std::string> paths;
};

Logo& logo() {
    static Logo l;
    return l;
}

std::vector<std::string> defaultLogoPaths() {
    std::vector<std::string> out;
    char exe[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it. For /usr/bin/app the
    // candidates are /usr/bin/resources/logo.png and /usr/bin/../share/quorvin-viewer/logo.png,
    // tried in that order.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        out.push_back(dir + "/resources/logo.png");
        out.push_back(dir + "/../share/quorvin-viewer/logo.png");
    }
    return out;
}

Image logoImage() {
    Logo& l = logo();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.image) return l.image;
    for (const auto& p : l.overridden ? l.paths : defaultLogoPaths()) {
        if (Image i = loadImageFile(p)) {
            l.image = i;
            break;
        }
    }
    return l.image;
}

std::vector<std::string> activeDisplayRows() {
    std::vector<std::string> rows;
    auto inventory = platform::displayInventory();
    if (!inventory) return rows;
    const auto displays = inventory->activeDisplays();
    for (size_t k = 0; k < displays.size() && k < static_cast<size_t>(kMaxRecordingDisplays); ++k) {
        char buf[96];
        // Rows count from 1 and the primary display gets a star, as in "1 - 1920x1080 *" for the
        // first of them.
        std::snprintf(buf, sizeof buf, "%u - %.0fx%.0f%s", static_cast<unsigned>(k + 1),
                      static_cast<double>(displays[k].width), static_cast<double>(displays[k].height),
                      displays[k].primary ? " *" : "");
        rows.push_back(buf);
    }
    return rows;
}

// The settings switch a click flips; null for anything else. The three whose change reaches
// beyond the settings file are told by announceSettingsToggle.
bool* settingsToggleFlag(MainViewState& v, HitId c) {
    // The pointer leads into v itself, so clickSettingsToggle changes the view's state by writing
    // through it. A new switch needs a case here, or its clicks fall through to the later
    // handlers.
    switch (c) {
        case HitID::ToggleShowCursor: return &v.togShowCursor;
        case HitID::ToggleMatchRes: return &v.togMatchRes;
        case HitID::ToggleMultiMon: return &v.togMultiMon;
        case HitID::ToggleAllowResChange: return &v.togAllowResChange;
        case HitID::ToggleClipboard: return &v.togClipboard;
        case HitID::ToggleBlockInput: return &v.togBlockInput;
        case HitID::ToggleAudio: return &v.togAudio;
        case HitID::ToggleLaunchLogin: return &v.togLaunchLogin;
        case HitID::ToggleAutoRecord: return &v.togAutoRecord;
        case HitID::ToggleUnattended: return &v.togUnattended;
        case HitID::ToggleLockOnDisc: return &v.togLockOnDisc;
        case HitID::ToggleBlankScreen: return &v.togBlankScreen;
        case HitID::ToggleBetaChannel: return &v.togBetaChannel;
        default: return nullptr;
    }
}

// The approval dialog's permission switch a click flips; null for anything else.
bool* approvalToggleFlag(MainViewState& v, HitId c) {
    switch (c) {
        case HitID::ApprovalToggleAudio: return &v.pendingAudioAllowed;
        case HitID::ApprovalToggleInput: return &v.pendingInputAllowed;
        case HitID::ApprovalToggleVideo: return &v.pendingVideoAllowed;
        case HitID::ApprovalToggleFileTransfer: return &v.pendingFileTransferAllowed;
        default: return nullptr;
    }
}

// For callbacks without arguments; one that is not set is skipped, so the view also works before
// or without its actions installed.
template <class F>
void call(const F& f) {
    if (f) f();
}

}  // namespace

// The first match decides. A connected viewer shows as connected even while the signalling link is
// down, and the link's trouble hides the device code. Only with neither does the code decide
// between online and still connecting.
HostStateLabel hostStateLabel(const MainViewState& v) {
    const int32_t lang = v.currentLang;
    if (v.isViewerConnected) return {L(lang, "Bağlı", "Connected"), Theme::ColorSuccess};
    if (v.signalingLink == SignalingLink::Reconnecting) {
        return {L(lang, "Yeniden bağlanıyor...", "Reconnecting..."), Theme::ColorWarning};
    }
    if (v.signalingLink == SignalingLink::Offline) return {L(lang, "Çevrimdışı", "Offline"), Theme::ColorDanger};
    if (!v.deviceCode.empty()) return {L(lang, "Çevrimiçi", "Online"), Theme::ColorSuccess};
    return {L(lang, "Bağlanıyor...", "Connecting..."), Theme::ColorTextMuted};
}

QuorvinMainView::QuorvinMainView(int width, int height) : width_(width), height_(height) {
    // Must come before anything reads the data folder: the settings, address book and history
    // below are all loaded after it.
    paths::migrateOldDataDir();
    checkDataFolderWritable();  // creates it, and raises the notice when it takes no files
    settings_ = std::make_unique<AppSettings>();  // reads the file
    // Sets state_.currentLang, which the menu's language on the next line is taken from.
    loadSettingsMirror();
    // The window's own menu (behind the title band's menu button) speaks the view's language.
    AppMenuController::shared().setLanguage(state_.currentLang);
    addressBook_ = std::make_unique<AddressBook>();
    addressBook_->load();
    // The history pages draw the partners' pictures from their files, which the history's
    // writer replaces: once it has, they are drawn again (one repaint waits, however many
    // pictures were written).
    std::weak_ptr<int> viewAlive = alive_;
    // The callback holds the weak reference besides the raw pointer, because the history's writer
    // may finish after the view is gone; it is checked only when the posted call runs.
    history_ = std::make_unique<ConnectionHistory>(StoreFileReader{}, [viewAlive, this] {
        platform::postMainCoalesced(this, "avatars-written", [viewAlive, this] {
            if (viewAlive.lock()) requestRepaint();
        });
    });
    history_->load();
    loadInputTextsFromSettings();
    showHostStatus({false, "Connecting..."});
    installFlowActions();
    // Notices may be raised on any thread (a store saved by a worker); they are shown here.
    std::weak_ptr<int> alive = alive_;
    setStorageNoticeListener([alive, this] {
        platform::mainQueue().async([alive, this] {
            if (alive.lock()) showStorageNotices();
        });
    });
    // Shows notices raised before the listener was in place, for instance by the check of the data
    // folder at the top of this constructor.
    showStorageNotices();
}

// Ends the sessions first, then hands the controller to the caller, who owns it from then on.
// host_ is empty afterwards, so actions that test it are skipped and the destructor has no
// controller left to stop.
std::unique_ptr<FrameHostController> QuorvinMainView::takeHostController() {
    endHostSessionsForQuit();
    return std::move(host_);
}

QuorvinMainView::~QuorvinMainView() {
    endHostSessionsForQuit();
    sessionTimer_.stop();
    presenceTimer_.stop();
    approvalTimer_.stop();
    connectingTimer_.stop();
    // Windows still open are closed; their reports find the view gone.
    std::vector<std::shared_ptr<OutgoingViewerWindow>> windows = std::move(state_.viewerWindowControllers);
    // A window still being connected is held apart from the open ones, so it is added by hand to
    // be closed with them.
    if (state_.pendingViewerWindow) windows.push_back(std::move(state_.pendingViewerWindow));
    // Dropped before the links are closed: a callback set off by closing them then finds its weak
    // reference expired and leaves the half-destroyed view alone.
    alive_.reset();
    for (const auto& w : windows) {
        if (w && w->link) w->link->close();
    }
    // The controller's destructor stops it.
    host_.reset();
}

// Copies the stored settings into the state that painting and clicks work on. The copy goes one
// way; changes made in the view return to the file through actions_.saveSettingsFromUI.
void QuorvinMainView::loadSettingsMirror() {
    const AppSettings& s = *settings_;
    MainViewState& v = state_;
    v.togShowCursor = s.showRemoteCursor;
    v.togMatchRes = s.matchRemoteResolution;
    v.togMultiMon = s.multiMonitorSeparate;
    v.togAllowResChange = s.allowRemoteResolutionChange;
    v.togClipboard = s.clipboardSync;
    v.togBlockInput = s.blockRemoteInput;
    v.togAudio = s.audioStreaming;
    v.togLaunchLogin = s.launchAtLogin;
    v.togMinTray = s.minimizeToMenuBar;
    v.togAutoRecord = s.autoRecordSessions;
    v.togUnattended = s.unattendedEnabled;
    v.togLockOnDisc = s.autoLockOnDisconnect;
    v.togBlankScreen = s.blankScreenDuringSession;
    v.togBetaChannel = s.betaChannel;
    v.keyboardMode = s.keyboardMode;
    v.loggingLevel = s.loggingLevel;
    v.displayNameMode = s.displayNameMode;
    v.recordingDisplayIndex = s.recordingDisplayIndex;
    // Only exactly "en" is English.
    v.currentLang = s.language == "en" ? Theme::LangEnglish : Theme::LangTurkish;
    if (!s.profilePicturePath.empty()) {
        // When the file cannot be loaded the image stays empty and no colour is computed, but the
        // stored path is kept, so a picture that is back at the next start shows again.
        v.profileImage = loadImageFile(s.profilePicturePath);
        if (v.profileImage) {
            bool transparent = false;
            v.profileDominantColor = ComputeDominantColor(v.profileImage, &transparent);
            v.profileIsTransparent = transparent;
        }
    }
}

void QuorvinMainView::setLogoPathsForTesting(std::vector<std::string> paths) {
    Logo& l = logo();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.overridden = true;
    l.paths = std::move(paths);
    // Forgets a logo that was already loaded; logoImage would otherwise go on returning it and
    // never look at the new paths. With an empty list no logo is found and the sidebar shows the
    // name as text.
    l.image = {};
}

void QuorvinMainView::requestRepaint() {
    if (window_) window_->setNeedsDisplay();
}

// Commits the state through the save callback, then repaints. Without that callback only the
// repaint happens.
void QuorvinMainView::save() {
    call(actions_.saveSettingsFromUI);
    requestRepaint();
}

// Dialog fields and page fields keep their texts in separate stores, and this picks the right one.
// The result is null only when nothing has the focus, so callers either check it or know that a
// field is focused.
TextField* QuorvinMainView::focusedField() {
    const HitId f = state_.focusedInput;
    if (f == HitID::None) return nullptr;
    return isDialogTextField(f) ? &modalTextFor(f) : &inputTextFor(f);
}

void QuorvinMainView::setFocusedInput(HitId id) {
    // Focusing the same field again changes nothing, so its caret and any unfinished composition
    // stay as they are.
    if (id == state_.focusedInput) return;
    // Looked up before focusedInput changes, because focusedField goes by it. An unfinished
    // input-method composition belongs to the field being left and must not stay drawn there.
    if (TextField* old = focusedField()) old->clearPreedit();
    state_.focusedInput = id;
    // Editing starts at the end of the text, as it always did.
    if (TextField* now = focusedField()) now->moveEnd(false);
    if (window_) window_->inputFocusChanged();
}

// ---------------------------------------------------------------------------------------------
// Layout helpers

const char* QuorvinMainView::versionText(int32_t lang) {
    return L(lang, "Sürüm 1.0.8 (Derleme 219)", "Version 1.0.8 (Build 219)");
}

// Page numbers are fixed ids, not positions. There is no case for 7 here, in pageSymbol or in
// drawCurrentPage, and an unknown number gives an empty title. A new page needs a case in all
// three and an entry in kSidebarPages.
const char* QuorvinMainView::pageTitle(int32_t page, int32_t lang) {
    switch (page) {
        case 0: return L(lang, "Ana Sayfa", "Dashboard");
        case 1: return L(lang, "Son Bağlantılar", "Recent Connections");
        case 2: return L(lang, "Oturum Günlüğü", "Session Log");
        case 3: return L(lang, "Adres Defteri", "Address Book");
        case 4: return L(lang, "Güvenlik", "Security");
        case 5: return L(lang, "Ayarlar", "Settings");
        case 6: return L(lang, "Kimlik", "Identity");
        case 8: return L(lang, "Güncellemeler", "Updates");
        case 9: return L(lang, "Hakkında", "About");
        default: return "";
    }
}

const char* QuorvinMainView::pageSymbol(int32_t page) {
    switch (page) {
        case 0: return "square.grid.2x2.fill";
        case 1: return "clock.fill";
        case 2: return "list.bullet.rectangle";
        case 3: return "book.closed.fill";
        case 4: return "lock.fill";
        case 5: return "gearshape.fill";
        case 6: return "person.fill";
        case 8: return "arrow.down.circle.fill";
        case 9: return "info.circle.fill";
        default: return "";
    }
}

// Repeats the steps of drawSidebar and must change together with it, or the hover and clicks miss
// the painted entries. Entries start 80 below the title band and follow every 44, so the second,
// if not past the separator, begins at 124. Each box is 42 high, which leaves a gap of 2.
std::optional<Rect> QuorvinMainView::sidebarEntryBox(int32_t page) {
    double y = kTitleBarHeight + 80;
    for (int32_t p : kSidebarPages) {
        if (p == 6) y += 12;  // the separator before the identity entries
        if (p == page) return Rect{8, y, kSidebarWidth - 16, 42};
        y += 44;
    }
    return std::nullopt;
}

int32_t QuorvinMainView::sidebarPageAt(Point p) {
    if (p.x < 0 || p.x >= kSidebarWidth) return -1;
    for (int32_t page : kSidebarPages) {
        // The box is there for certain, since the page comes from the same list that
        // sidebarEntryBox walks.
        const Rect box = *sidebarEntryBox(page);
        // The whole width of the sidebar counts, though the boxes are inset by 8. The gap of 2
        // between entries belongs to none, so the pointer there gives -1.
        if (p.y >= box.y && p.y < box.maxY()) return page;
    }
    return -1;
}

// A row's position is its meaning: chooseDropdownRow stores it and selectedDropdownRow turns the
// stored value back into it. Reordering rows here would change what saved settings stand for.
std::vector<std::string> QuorvinMainView::dropdownRows(HitId dropdown) {
    const int32_t lang = state_.currentLang;
    switch (dropdown) {
        case HitID::DropdownKeyboardMode:
            return {L(lang, "Tuşları Çevir", "Translate Keys"),
                    L(lang, "Tuş Kombinasyonlarını Gönder", "Send Key Combinations")};
        case HitID::DropdownLanguage: return {"Türkçe", "English"};
        case HitID::DropdownLoggingLevel:
            return {L(lang, "Kapalı", "Off"), L(lang, "Temel", "Basic"), L(lang, "Ayrıntılı", "Verbose")};
        case HitID::DropdownDisplayNameMode:
            return {L(lang, "Bilgisayar Adı", "Computer Name"), L(lang, "Takma Ad", "Nickname")};
        case HitID::DropdownRecordingDisplay: {
            std::vector<std::string> rows{L(lang, "Ana Ekran (varsayılan)", "Primary Monitor (default)")};
            auto displays = actions_.recordingDisplayRows ? actions_.recordingDisplayRows() : activeDisplayRows();
            // The callback may list more displays than the menu allows; activeDisplayRows already
            // stops at the limit.
            if (displays.size() > static_cast<size_t>(kMaxRecordingDisplays)) displays.resize(kMaxRecordingDisplays);
            rows.insert(rows.end(), displays.begin(), displays.end());
            return rows;
        }
        default: return {};
    }
}

// The reverse of chooseDropdownRow. The recording display is stored as -1 for the primary monitor
// and from 0 for listed ones, hence the added 1: a stored 2 selects the fourth row. An unknown
// menu gives -1, which highlights nothing.
int QuorvinMainView::selectedDropdownRow(HitId dropdown) const {
    switch (dropdown) {
        case HitID::DropdownKeyboardMode: return state_.keyboardMode;
        case HitID::DropdownLanguage: return state_.currentLang == Theme::LangEnglish ? 1 : 0;
        case HitID::DropdownLoggingLevel: return state_.loggingLevel;
        case HitID::DropdownDisplayNameMode: return state_.displayNameMode;
        case HitID::DropdownRecordingDisplay: return state_.recordingDisplayIndex + 1;
        default: return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Painting

void QuorvinMainView::drawRect(cairo_t* cr, double W, double H) {
    hitRects_.clear();
    viewHeight_ = H;
    // The drawing context gets 800 when the height is not yet positive, so that the drop-down has
    // a height to place itself in. viewHeight_ keeps the real value for scrolling.
    DrawContext g(cr, &hitRects_, H > 0 ? H : 800.0);
    cairo_save(cr);

    FillRect(cr, {0, 0, W, H}, Theme::ColorWindowBg);
    drawSidebar(cr, kSidebarWidth, H, kTitleBarHeight);

    // The page panel, its top-left corner rounded.
    cairo_new_path(cr);
    cairo_move_to(cr, kSidebarWidth, kTitleBarHeight + kPanelCornerRadius);
    cairo_arc(cr, kSidebarWidth + kPanelCornerRadius, kTitleBarHeight + kPanelCornerRadius, kPanelCornerRadius, M_PI,
              3 * M_PI / 2);
    cairo_line_to(cr, W, kTitleBarHeight);
    cairo_line_to(cr, W, H - kFooterHeight);
    cairo_line_to(cr, kSidebarWidth, H - kFooterHeight);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, Theme::ColorContentBg.r, Theme::ColorContentBg.g, Theme::ColorContentBg.b, 1);
    cairo_fill(cr);

    cairo_save(cr);
    cairo_rectangle(cr, kSidebarWidth, kTitleBarHeight, W - kSidebarWidth, H - kTitleBarHeight - kFooterHeight);
    cairo_clip(cr);
    // Cleared so that the previous page's heights cannot linger. If they are still zero after the
    // page is drawn, there is no scroll bar and the wheel does nothing.
    state_.scrollContentHeight = 0;
    state_.scrollTitleHeight = 0;
    // Scrolling is only a shift of the page's top: an offset of 100 draws everything 100 higher,
    // and the clip set above hides what leaves the panel.
    drawCurrentPage(g, kPageLeft, kPageTopInset - state_.scrollOffset, W - kPageRightMargin, H - kFooterHeight);
    if (pageOverlay_) pageOverlay_(g, kPageLeft, kPageTopInset - state_.scrollOffset, W - kPageRightMargin);
    drawScrollBar(cr, W, H);
    // Drawn after the page and its scroll bar, so the menu covers them, but still inside the clip,
    // so it cannot spill over the title band or the status bar.
    if (isDropdown(state_.openDropdown)) drawDropdownMenu(g);
    cairo_restore(cr);

    drawStatusBar(g, kSidebarWidth, W, H, kFooterHeight);
    drawWindowControls(g, W);

    // Dialogs come last and lie over everything, the approval dialog on top. noteDrawnLayer tests
    // the same flags from the top down, so it names the one the user sees.
    if (state_.showAddDeviceModal) drawAddDeviceModal(g, W, H);
    if (state_.showConnecting) drawConnectingModal(g, W, H);
    if (state_.showApproval) drawApprovalModal(g, W, H);
    noteDrawnLayer();

    cairo_restore(cr);
    caretRect_ = g.caretRect;
}

// A click reaches the controls of a dialog or a page only once they are painted: the line says
// when what the window shows has changed on screen.
void QuorvinMainView::noteDrawnLayer() {
    // The request's id is part of the name, so one approval following another directly counts as a
    // change and is logged again. A repaint that shows the same layer logs nothing.
    const std::string shown = state_.showApproval         ? "approval " + state_.pendingRequestId
                              : state_.showConnecting     ? std::string("connecting")
                              : state_.showAddDeviceModal ? std::string("device dialog")
                                                          : std::string("page");
    if (shown == drawnLayer_) return;
    drawnLayer_ = shown;
    std::fprintf(stderr, "[UI] Main window drawn: %s\n", quorvin::printableForLog(shown).c_str());
}

void QuorvinMainView::drawSidebar(cairo_t* cr, double w, double height, double t) {
    FillRect(cr, {0, 0, w, height}, Theme::ColorWindowBg);

    if (Image img = logoImage()) {
        // The logo is fitted to a height of 32, then to the sidebar less 32. At a sidebar width of
        // 200, an 800 by 100 image would be 256 wide, so it becomes 168 by 21 and is centred in
        // the 32 high strip, 5.5 further down.
        const double a = static_cast<double>(img.width()) / img.height();
        double dw = 32 * a, dh = 32;
        if (dw > w - 32) {
            dw = w - 32;
            dh = dw / a;
        }
        const double x = (w - dw) / 2, y = t + 20 + (32 - dh) * 0.5;
        cairo_save(cr);
        // Moved first, then scaled: the image is painted at the origin in its own pixels, and the
        // offset must not be scaled with it.
        cairo_translate(cr, x, y);
        cairo_scale(cr, dw / img.width(), dh / img.height());
        cairo_set_source_surface(cr, img.surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_restore(cr);
    } else {
        DrawText(cr, "QUORVIN", Theme::FontHeadingFont(), Theme::ColorAccent, {0, t + 20, w, 32}, TextAlign::Center, true);
    }

    FillRect(cr, {16, t + 71, w - 32, 1}, Theme::ColorHover);

    const Theme::Font body = Theme::FontBodyFont();
    double y = t + 80;
    for (int32_t page : kSidebarPages) {
        // The gap of 12 and the step of 44 must match sidebarEntryBox, which the pointer is tested
        // against.
        if (page == 6) {
            FillRect(cr, {16, y + 4, w - 32, 1}, Theme::ColorHover);
            y += 12;
        }
        const Rect box{8, y, w - 16, 42};
        Theme::Color icon = Theme::ColorTextSecondary, title = Theme::ColorTextSecondary;
        if (page == state_.currentPage) {
            FillRoundedRect(cr, box, 6, Theme::ColorSelected);
            FillRect(cr, {8, y + 8, 3, 26}, Theme::ColorAccent);
            icon = Theme::ColorAccent;
            title = Theme::ColorTextPrimary;
        } else if (page == state_.hoveredSidebarItem) {
            FillRoundedRect(cr, box, 6, Theme::ColorHover);
            icon = title = Theme::ColorTextPrimary;
        }
        DrawSFSymbol(cr, pageSymbol(page), {20, y, 30, 42}, icon, 16);
        DrawText(cr, pageTitle(page, state_.currentLang), body, title, {52, y, w - 62, 42}, TextAlign::Left, true);
        y += 44;
    }
}

void QuorvinMainView::drawCurrentPage(DrawContext& g, double left, double top, double right, double bottom) {
    switch (state_.currentPage) {
        case 0: drawDashboardPage(g, left, top, right); break;
        case 1: drawRecentConnectionsPage(g, left, top, right, bottom); break;
        case 2: drawSessionLogPage(g, left, top, right, bottom); break;
        case 3: drawAddressBookPage(g, left, top, right, bottom); break;
        case 4: drawSecurityPage(g, left, top, right); break;
        case 5: drawSettingsPage(g, left, top, right, bottom); break;
        case 6: drawIdentityPage(g, left, top, right); break;
        case 8: drawUpdatesPage(g, left, top, right); break;
        case 9: drawAboutPage(g, left, top, right); break;
        default: break;
    }
}

void QuorvinMainView::drawScrollBar(cairo_t* cr, double W, double H) {
    const double V = H - kTitleBarHeight - kFooterHeight;
    const double content = state_.scrollContentHeight;
    // Content that fits needs no bar. The track is cleared as well, so that a press cannot grab
    // one that is no longer painted.
    if (!(content > 0) || !(content > V)) {
        state_.scrollbarTrackRect = {};
        return;
    }
    const double trackY = kTitleBarHeight + state_.scrollTitleHeight;
    const double T = V - state_.scrollTitleHeight;
    FillRoundedRect(cr, {W - 10, trackY, 6, T}, 3, Theme::ColorBorder);
    // The thumb takes the share of the track that is visible of the content, but at least 30. With
    // 600 visible of 1200 and no fixed title, the track is 600 and the thumb 300; at offset 300 of
    // the possible 600 it starts 150 down.
    const double h = std::max(30.0, V * T / content);
    const double fraction = std::clamp(state_.scrollOffset / (content - V), 0.0, 1.0);
    FillRoundedRect(cr, {W - 10, trackY + (T - h) * fraction, 6, h}, 3,
                    state_.scrollDragging ? Theme::ColorAccent : Theme::ColorTextMuted);
    // The grab area is wider than the track and reaches the window's edge.
    state_.scrollbarTrackRect = {W - 16, trackY, 16, T};
}

void QuorvinMainView::drawDropdownMenu(DrawContext& g) {
    cairo_t* cr = g.cr;
    const auto rows = dropdownRows(state_.openDropdown);
    // Rows beyond the limit are neither drawn nor clickable.
    const int n = static_cast<int>(std::min<size_t>(rows.size(), kMaxDropdownRows));
    const Rect anchor = state_.openDropdownRect;
    const double height = n * kMenuRowHeight + 8;
    const double available = g.viewHeight;
    // Opens below its button when that fits with a gap of 4, otherwise above. A menu 120 high
    // under a button ending at 700 in a view of 800 has only 96 left, so it ends 4 above the
    // button.
    const double y = height <= available - (anchor.maxY() + 4) ? anchor.maxY() + 4 : anchor.y - height - 4;
    const Rect menu{anchor.x, y, anchor.width, height};

    // A soft shadow under the fill only, offset 2 down, spread over 8 points.
    for (int i = 8; i >= 1; --i) {
        const double spread = i;
        // Eight layers, largest first, each with an eighth of the shadow's opacity. They overlap
        // most next to the menu, so the shadow is darkest there and fades outwards.
        FillRoundedRect(cr, {menu.x - spread / 2, menu.y + 2 - spread / 2, menu.width + spread, menu.height + spread},
                        8 + spread / 2, Theme::withAlpha(Theme::ColorMenuShadow, Theme::ColorMenuShadow.a / 8));
    }
    FillRoundedRect(cr, menu, 8, Theme::ColorCard);
    StrokeRoundedRect(cr, menu, 8, Theme::ColorBorder, 1);

    const int selected = selectedDropdownRow(state_.openDropdown);
    const Theme::Font body = Theme::FontBodyFont();
    for (int i = 0; i < n; ++i) {
        const double rowY = y + 4 + kMenuRowHeight * i;
        // The row's number is coded into its id; openDropdownMouseDown decodes it and passes it to
        // chooseDropdownRow.
        g.registerAction(dropdownItemId(i), {menu.x + 4, rowY, menu.width - 8, kMenuRowHeight});
        const bool isSelected = i == selected;
        if (isSelected) FillRoundedRect(cr, {menu.x + 4, rowY, menu.width - 8, kMenuRowHeight}, 6, Theme::ColorHover);
        DrawText(cr, rows[i], body, isSelected ? Theme::ColorAccent : Theme::ColorTextPrimary,
                 {menu.x + 18, rowY, menu.width - 58, kMenuRowHeight}, TextAlign::Left, true);
        if (isSelected) {
            DrawSFSymbol(cr, "checkmark", {menu.x + menu.width - 34, rowY, 20, kMenuRowHeight}, Theme::ColorAccent, 12);
        }
    }
}

void QuorvinMainView::drawStatusBar(DrawContext& g, double s, double W, double H, double f) {
    cairo_t* cr = g.cr;
    // The right side is laid out from the window's edge inwards: the label's width gives x0, the
    // flag and the divider hang on x0, and the state text ends 24 before it. A longer label
    // therefore pushes all of them to the left.
    const double b = H - f;
    const int32_t lang = state_.currentLang;
    const Theme::Font small = Theme::FontSmallFont();
    FillRect(cr, {s, b, W - s, f}, Theme::ColorFooterBg);
    FillRect(cr, {s, b, W - s, 1}, Theme::ColorBorder);

    DrawText(cr, versionText(lang), small, Theme::ColorTextMuted, {s + 15, b, 200, f}, TextAlign::Left, true);

    const char* label = lang == 0 ? "TR" : lang == 1 ? "EN" : "";
    const double labelWidth = MeasureTextWidth(cr, label, small);
    // With a label 16 wide, x0 is W - 54; the label starts 24 later at W - 30 and ends at W - 14.
    // Its right edge stays there whatever its width.
    const double x0 = W - 38 - labelWidth, y0 = b + (f - 14) * 0.5;
    if (lang != 0) {
        FillRoundedRect(cr, {x0, y0, 20, 14}, 2, Theme::ColorFlagBlue);
        FillRect(cr, {x0 + 8, y0, 4, 14}, Theme::ColorTextPrimary);
        FillRect(cr, {x0, y0 + 5.5, 20, 3}, Theme::ColorTextPrimary);
        FillRect(cr, {x0 + 9, y0, 2, 14}, Theme::ColorFlagRed);
        FillRect(cr, {x0, y0 + 6.25, 20, 1.5}, Theme::ColorFlagRed);
    } else {
        FillRoundedRect(cr, {x0, y0, 20, 14}, 2, Theme::ColorFlagRed);
        const auto disc = [&](double cx, double cy, double d, Theme::Color c) {
            FillOval(cr, {cx - d / 2, cy - d / 2, d, d}, c);
        };
        // The crescent is a white disc with a red one over it, a little to the right.
        disc(x0 + 8.4, y0 + 7, 8.96, Theme::ColorTextPrimary);
        disc(x0 + 8.4 + 1.344, y0 + 7, 6.9888, Theme::ColorFlagRed);
        disc(x0 + 12.432, y0 + 7, 3, Theme::ColorTextPrimary);
    }
    // The label is measured exactly; a sliver more keeps rounding from ever cutting it.
    DrawText(cr, label, small, Theme::ColorTextSecondary, {x0 + 24, b, labelWidth + 0.5, f}, TextAlign::Left, true);
    // The clickable area covers flag and label with 4 more on either side, from x0 - 4 to W - 10,
    // over the full height of the bar.
    g.registerAction(HitID::LanguageToggle, {x0 - 4, b, (W - 14) - x0 + 8, f});
    FillRect(cr, {x0 - 12, b + 8, 1, f - 16}, Theme::ColorBorder);

    const HostStateLabel state = hostStateLabel(state_);
    const char* text = state.text;
    const Theme::Color color = state.color;
    const double S = MeasureTextWidth(cr, text, small);
    // The dot's place is worked back from the measured text: the text begins 14 after the dot and
    // ends at x0 - 24, which is 12 before the divider.
    const double dotX = x0 - 38 - S;
    FillOval(cr, {dotX, b + (f - 8) * 0.5, 8, 8}, color);
    DrawText(cr, text, small, color, {dotX + 14, b, S + 0.5, f}, TextAlign::Left, true);
}

void QuorvinMainView::drawWindowControls(DrawContext& g, double W) {
    // The band is the window's title bar: its own buttons sit at the right end, the application
    // menu's button a little apart from them.
    struct Button {
        HitId id;
        double x;
        const char* symbol;
        double size;
    };
    const Button buttons[] = {{HitID::ApplicationMenu, W - 140, "line.3.horizontal", 12},
                              {HitID::WindowMinimize, W - 100, "minus", 10},
                              {HitID::WindowZoom, W - 68, "square", 10},
                              {HitID::WindowClose, W - 36, "xmark", 10}};
    for (const Button& b : buttons) {
        const Rect r{b.x, 6, 28, 24};
        g.registerAction(b.id, r);
        Theme::Color content = Theme::ColorTextSecondary;
        // Hover is taken from the last known pointer position, not from an event. mouseExited
        // moves that position to (-1, -1), outside every button, so no highlight remains.
        if (r.contains(state_.lastMousePos)) {
            FillRoundedRect(g.cr, r, 6, b.id == HitID::WindowClose ? Theme::ColorDanger : Theme::ColorHover);
            content = Theme::ColorTextPrimary;
        }
        DrawSFSymbol(g.cr, b.symbol, r, content, b.size);
    }
}

// ---------------------------------------------------------------------------------------------
// Pointer

void QuorvinMainView::mouseMoved(Point p) {
    state_.lastMousePos = p;
    // Over the sidebar only a change of entry needs a repaint, so the old one is kept for
    // comparison.
    const int32_t old = state_.hoveredSidebarItem;
    state_.hoveredSidebarItem = sidebarPageAt(p);
    // Pages draw hover effects from the pointer position, so the content area repaints on every move.
    if (state_.hoveredSidebarItem != old || p.x >= kSidebarWidth) requestRepaint();
    if (window_) {
        // The cursor follows the rectangles of the last painting; a control that appears under a
        // resting pointer changes it only at the next move.
        const auto kind = hitRects_.kindAt(p);
        window_->setCursor(kind == HitKind::Action  ? CursorKind::PointingHand
                           : kind == HitKind::Input ? CursorKind::IBeam
                                                    : CursorKind::Arrow);
    }
}

void QuorvinMainView::mouseExited() {
    bool changed = false;
    if (state_.hoveredSidebarItem != -1) {
        state_.hoveredSidebarItem = -1;
        changed = true;
    }
    // Hover effects of the page and the title band's buttons end with the pointer leaving.
    if (state_.lastMousePos.x >= kSidebarWidth) {
        state_.lastMousePos = {-1, -1};
        changed = true;
    }
    if (changed) requestRepaint();
}

void QuorvinMainView::mouseDown(const PointerEvent& e) {
    const Point p = e.location;
    // A repeated press never enters the chain below, so a double click cannot press a control
    // twice; it can only zoom the window.
    if (e.repeat) {
        repeatedMouseDown(e);
        return;
    }
    // The window's own buttons work whatever the view shows.
    if (const HitId c = hitRects_.hitTest(p); isWindowControl(c)) {
        performClick(c);
        return;
    }
    // The connecting and approval dialogs take every click but the title band's.
    if ((state_.showApproval || state_.showConnecting) && dialogMouseDown(p)) return;
    if (scrollThumbMouseDown(p)) return;
    if (titleBandMouseDown(p, e.clickCount)) return;
    if (state_.showAddDeviceModal) {
        deviceDialogMouseDown(p);
        return;
    }
    if (sidebarMouseDown()) return;
    const HitId c = hitRects_.hitTest(p);
    if (openDropdownMouseDown(c)) return;
    if (dropdownOpensAt(c)) return;
    if (pageFieldMouseDown(c)) return;
    controlMouseDown(c);
}

// True only in the title band where no control was painted. The device and connecting dialogs
// switch the band off, but the approval dialog does not, so the window can still be moved while a
// request waits.
bool QuorvinMainView::titleBandEmptyAt(Point p) const {
    return p.y < kTitleBarHeight && !state_.showAddDeviceModal && !state_.showConnecting &&
           hitRects_.hitTest(p) == HitID::None;
}

void QuorvinMainView::repeatedMouseDown(const PointerEvent& e) {
    if (e.clickCount == 2 && titleBandEmptyAt(e.location) && window_) window_->zoomWindow();
}

bool QuorvinMainView::scrollThumbMouseDown(Point p) {
    // The whole grab area counts, not just the thumb. A press beside the thumb does not jump
    // there; it starts a drag from the present offset.
    if (!(state_.scrollContentHeight > 0 && state_.scrollbarTrackRect.contains(p))) return false;
    state_.scrollDragging = true;
    state_.scrollDragStartY = p.y;
    state_.scrollDragStartOffset = state_.scrollOffset;
    return true;
}

// An empty spot of the title band moves or zooms the window.
bool QuorvinMainView::titleBandMouseDown(Point p, int clickCount) {
    if (!titleBandEmptyAt(p)) return false;
    if (window_) {
        if (clickCount == 2) {
            window_->zoomWindow();
        } else {
            window_->beginWindowDrag();
        }
    }
    return true;
}

// The device dialog takes every click.
void QuorvinMainView::deviceDialogMouseDown(Point p) {
    const HitId c = hitRects_.hitTest(p);
    if (isDialogTextField(c)) {
        setFocusedInput(c);
        if (window_) window_->makeFirstResponder();
    } else if (c == HitID::ModalSave) {
        call(actions_.saveDeviceFromModal);
    } else if (c == HitID::ModalCancel) {
        // Cancel closes the dialog without saving anything from its fields.
        closeAddDeviceModal();
    } else if (c == HitID::ModalDelete && state_.editDeviceIndex >= 0) {
        // Delete works only while an existing device is edited, as editDeviceIndex is -1 when
        // adding one. The dialog stays open when the change was not committed.
        if (deleteEditedDevice()) closeAddDeviceModal();
    } else {
        setFocusedInput(HitID::None);
    }
    requestRepaint();
}

bool QuorvinMainView::deleteEditedDevice() {
    const size_t index = static_cast<size_t>(state_.editDeviceIndex);
    return commitDeviceChange([index](std::vector<AddressBookEntry>& entries) {
        // The index dates from when the dialog was opened, so it is checked again against the list
        // handed over now. Returning false reports that nothing was removed.
        if (index >= entries.size()) return false;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    });
}

// The sidebar, by the entry the pointer last hovered.
bool QuorvinMainView::sidebarMouseDown() {
    if (!(state_.hoveredSidebarItem >= 0 && state_.hoveredSidebarItem <= 9)) return false;
    selectPage(state_.hoveredSidebarItem);
    return true;
}

// An open drop-down: a row chooses, anything else closes the menu first (and a click on its own
// button only closes it).
bool QuorvinMainView::openDropdownMouseDown(HitId c) {
    if (state_.openDropdown == 0) return false;
    if (auto row = dropdownItemRow(c)) {
        chooseDropdownRow(state_.openDropdown, *row);
        // Closed after the choice, since chooseDropdownRow needs the menu's id, and before save,
        // whose repaint should show it closed.
        state_.openDropdown = 0;
        save();
        return true;
    }
    const HitId wasOpen = state_.openDropdown;
    state_.openDropdown = 0;
    // Returning false lets the same press go on to what lies under it, so one click both closes
    // this menu and opens another or presses a button.
    if (c != wasOpen) return false;
    requestRepaint();
    return true;
}

bool QuorvinMainView::dropdownOpensAt(HitId c) {
    if (!isDropdown(c)) return false;
    state_.openDropdown = c;
    setFocusedInput(HitID::None);
    requestRepaint();
    return true;
}

// A page text field takes the focus; the field that had it is committed first.
bool QuorvinMainView::pageFieldMouseDown(HitId c) {
    if (!isPageTextField(c)) return false;
    if (state_.focusedInput != HitID::None && state_.focusedInput != c) call(actions_.saveSettingsFromUI);
    setFocusedInput(c);
    requestRepaint();
    if (window_) window_->makeFirstResponder();
    return true;
}

// Anything else commits a focused field, then acts.
void QuorvinMainView::controlMouseDown(HitId c) {
    // Remembered because the focus is cleared before the repaint decision. The text is committed
    // before performClick, so the clicked action finds it saved.
    const bool hadFocus = state_.focusedInput != HitID::None;
    if (hadFocus) {
        call(actions_.saveSettingsFromUI);
        setFocusedInput(HitID::None);
    }
    if (c == HitID::None) {
        if (hadFocus) requestRepaint();
        return;
    }
    performClick(c);
}

bool QuorvinMainView::dialogMouseDown(Point p) {
    const HitId c = hitRects_.hitTest(p);
    // The permission switches are tested as a range, which relies on their ids standing together
    // from the audio to the file-transfer one.
    const bool approvalControl = c == HitID::ApprovalAccept || c == HitID::ApprovalReject || c == HitID::ApprovalAdClick ||
                                 (c >= HitID::ApprovalToggleAudio && c <= HitID::ApprovalToggleFileTransfer);
    const bool connectingControl =
        c == HitID::ConnectingCancel || c == HitID::ConnectingSubmit || c == HitID::InputConnectingPassword;
    // With both dialogs up only the approval dialog's controls answer, as it is the one painted on
    // top.
    if (state_.showApproval ? approvalControl : connectingControl) {
        if (c == HitID::InputConnectingPassword) {
            setFocusedInput(c);
            if (window_) window_->makeFirstResponder();
            requestRepaint();
        } else {
            performClick(c);
        }
        return true;
    }
    // Only the approval dialog leaves the title band to move the window.
    if (p.y < kTitleBarHeight && state_.showApproval && !state_.showConnecting && !state_.showAddDeviceModal) return false;
    // The dimmed window behind the dialog: controls there are hidden and must not act.
    return true;
}

void QuorvinMainView::mouseDragged(Point p) {
    if (!state_.scrollDragging) return;
    const double V = viewHeight_ - kTitleBarHeight - kFooterHeight;
    const double M = std::max(0.0, state_.scrollContentHeight - V);
    if (M > 0 && V > 0) {
        const double d = p.y - state_.scrollDragStartY;
        // Reckoned from where the drag began, not from the last move, so going past an end and
        // back finds the same place again. With 600 visible of 1200, pulling 50 down scrolls by
        // 100, and the result stays between 0 and 600.
        state_.scrollOffset =
            std::min(M, std::max(0.0, state_.scrollDragStartOffset + d * (state_.scrollContentHeight / V)));
        requestRepaint();
    }
}

void QuorvinMainView::mouseUp(Point) {
    if (state_.scrollDragging) {
        state_.scrollDragging = false;
        requestRepaint();
    }
}

void QuorvinMainView::scrollWheel(Point p, double deltaY) {
    if (state_.showAddDeviceModal || !(state_.scrollContentHeight > 0) || p.x < kSidebarWidth) return;
    const double V = viewHeight_ - kTitleBarHeight - kFooterHeight;
    const double M = std::max(0.0, state_.scrollContentHeight - V);
    // A positive delta scrolls towards the top at double speed: from offset 100 a delta of 30
    // leads to 40, and one of 60 stops at 0.
    state_.scrollOffset = std::min(M, std::max(0.0, state_.scrollOffset - 2 * deltaY));
    requestRepaint();
}

// ---------------------------------------------------------------------------------------------
// Clicks

void QuorvinMainView::selectPage(int32_t page) {
    // A store whose file could not be read looks at it again when its page is opened, so a
    // file the user mended shows (and what this run added joins it).
    if (page == 1 || page == 2) history_->readAgainIfUnreadable();
    if (page == 3) addressBook_->readAgainIfUnreadable();
    state_.currentPage = page;
    state_.scrollOffset = 0;
    setFocusedInput(HitID::None);
    // Stopped for every page and started again only for pages 0 and 1 while there is a host
    // controller, so the timer does not run on behind the other pages.
    call(actions_.stopPresenceTimer);
    if ((page == 0 || page == 1) && host_) {
        call(actions_.queryPresenceNow);
        call(actions_.startPresenceTimer);
    }
    state_.openDropdown = 0;
    requestRepaint();
}

void QuorvinMainView::chooseDropdownRow(HitId dropdown, int row) {
    // The rows are asked for afresh, because the displays may have changed since the menu was
    // painted. A row that no longer exists is ignored.
    if (row < 0 || static_cast<size_t>(row) >= dropdownRows(dropdown).size()) return;
    switch (dropdown) {
        case HitID::DropdownKeyboardMode: state_.keyboardMode = row; break;
        case HitID::DropdownLanguage: setLanguage(row == 1 ? Theme::LangEnglish : Theme::LangTurkish); break;
        case HitID::DropdownLoggingLevel:
            state_.loggingLevel = row;
            // The level takes effect at once, without waiting for the settings to be saved and
            // read again.
            Logger::setLevel(row);
            break;
        case HitID::DropdownDisplayNameMode: state_.displayNameMode = row; break;
        // Row 0 is the primary monitor and is stored as -1; row 3 becomes index 2.
        case HitID::DropdownRecordingDisplay: state_.recordingDisplayIndex = row - 1; break;
        default: break;
    }
}

void QuorvinMainView::copyDeviceCode() {
    if (state_.deviceCode.empty()) return;
    // The code goes to the clipboard without the blanks it may be shown with: "123 456 789" is
    // copied as "123456789".
    const std::string code = codeWithoutBlanks(state_.deviceCode);
    if (window_) window_->writeClipboardText(code);
    // The feedback lasts 1.5 seconds by the steady clock, which does not jump when the system time
    // is changed.
    state_.clipboardFeedbackUntilMs = platform::clock().steadyMs() + 1500;
    std::printf("[UI] Copied device code: %s\n", code.c_str());
    requestRepaint();
}

void QuorvinMainView::openAddDeviceModal() {
    // A book whose file could not be read takes no device; the page says why. The click looks
    // at the file again first, so a file the user mended is read and used.
    if (!addressBook_->readAgainIfUnreadable()) {
        std::printf("[AddressBook] Add refused: %s cannot be read\n", AddressBook::filePath().c_str());
        requestRepaint();
        return;
    }
    state_.showAddDeviceModal = true;
    // -1 marks a new device; it also keeps the Delete button from acting.
    state_.editDeviceIndex = -1;
    state_.deviceDialogError.clear();
    state_.modalTexts.clear();
    setFocusedInput(HitID::ModalDeviceName);
    if (window_) window_->makeFirstResponder();
    requestRepaint();
}

// Does not repaint by itself; the callers in this file do so afterwards.
void QuorvinMainView::closeAddDeviceModal() {
    state_.showAddDeviceModal = false;
    setFocusedInput(HitID::None);
}

// Lists each partner once, in the order of the records, up to kRecentEntryIds: partners A, B, A, C
// give A, B, C. The numbers in the recent entries' ids index this list. It is a copy, so the
// caller holds no lock while it connects or removes.
std::vector<std::string> QuorvinMainView::distinctRecentPartners() {
    std::vector<std::string> codes;
    std::lock_guard<std::mutex> lock(history_->mutex);
    for (const auto& r : history_->records) {
        if (r.partnerId.empty() || std::find(codes.begin(), codes.end(), r.partnerId) != codes.end()) continue;
        codes.push_back(r.partnerId);
        if (codes.size() >= static_cast<size_t>(kRecentEntryIds)) break;
    }
    return codes;
}

void QuorvinMainView::performClick(HitId c) {
    // Each handler returns true for an id of its own, even when it then has nothing to do, and
    // that ends the chain. The session cards come last and ignore whatever is not theirs.
    if (clickSettingsToggle(c)) return;
    if (clickDialogControl(c)) return;
    if (clickWindowControl(c)) return;
    if (clickPageControl(c)) return;
    if (clickAddressBookEntry(c)) return;
    if (clickRecentEntry(c)) return;
    clickSessionCardButton(c);
}

bool QuorvinMainView::clickSettingsToggle(HitId c) {
    bool* flag = settingsToggleFlag(state_, c);
    if (!flag) return false;
    *flag = !*flag;
    // Comes before save on purpose: when launch at login cannot be set up, applyLaunchAtLogin
    // turns the switch back, and the settings are then saved with the value that holds.
    announceSettingsToggle(c, *flag);
    save();
    return true;
}

void QuorvinMainView::announceSettingsToggle(HitId c, bool on) {
    switch (c) {
        case HitID::ToggleAllowResChange:
            // Told only while a host controller exists; otherwise the change just goes into the
            // settings.
            if (host_ && actions_.allowRemoteResolutionChange) actions_.allowRemoteResolutionChange(on);
            break;
        case HitID::ToggleLaunchLogin:
            if (actions_.launchAtLogin) actions_.launchAtLogin(on);
            break;
        case HitID::ToggleBetaChannel:
            if (actions_.betaChannel) actions_.betaChannel(on);
            break;
        default: break;
    }
}

bool QuorvinMainView::clickDialogControl(HitId c) {
    // These switches belong to the waiting request, so unlike the settings switches a flip is only
    // repainted and not saved.
    if (bool* flag = approvalToggleFlag(state_, c)) {
        *flag = !*flag;
        requestRepaint();
        return true;
    }
    switch (c) {
        case HitID::ApprovalAccept: call(actions_.approveCurrentRequest); return true;
        case HitID::ApprovalReject: call(actions_.rejectCurrentRequest); return true;
        case HitID::ApprovalAdClick: call(actions_.approvalAdClick); return true;
        case HitID::ConnectingCancel: call(actions_.cancelConnecting); return true;
        case HitID::ConnectingSubmit: call(actions_.submitConnectingPassword); return true;
        default: return false;
    }
}

bool QuorvinMainView::clickWindowControl(HitId c) {
    if (!isWindowControl(c)) return false;
    // The id is still claimed without a window, so the click is not offered to the later handlers.
    if (!window_) return true;
    switch (c) {
        case HitID::WindowClose: window_->closeWindow(); break;
        case HitID::WindowMinimize: window_->minimizeWindow(); break;
        case HitID::WindowZoom: window_->zoomWindow(); break;
        // The menu is placed by the button's rectangle from the last painting, or by an empty one
        // if it was not painted.
        case HitID::ApplicationMenu: window_->showApplicationMenu(hitRects_.rectOf(c).value_or(Rect{})); break;
        default: break;
    }
    return true;
}

bool QuorvinMainView::clickPageControl(HitId c) {
    MainViewState& v = state_;
    switch (c) {
        case HitID::CopyDeviceCode: copyDeviceCode(); return true;
        case HitID::ConnectPartner: call(actions_.connectToPartner); return true;
        case HitID::UpdateAction: call(actions_.updateAction); return true;
        case HitID::AddDevice: openAddDeviceModal(); return true;
        case HitID::ChangePhoto: call(actions_.changeProfilePhoto); return true;
        case HitID::RemovePhoto: removeProfilePhoto(); return true;
        case HitID::BrowseSavePath: call(actions_.browseSavePath); return true;
        case HitID::OpenLogFolder: openLogFolder(); return true;
        case HitID::SendDiagnostics: call(actions_.sendDiagnostics); return true;
        case HitID::LanguageToggle:
            setLanguage(v.currentLang == Theme::LangTurkish ? Theme::LangEnglish : Theme::LangTurkish);
            save();
            return true;
        case HitID::RecentViewToggle:
            v.rcGridView = !v.rcGridView;
            // The grid and the list differ in height, so an offset kept from one would land
            // somewhere arbitrary in the other.
            v.scrollOffset = 0;
            requestRepaint();
            return true;
        default: return false;
    }
}

// Clears the image and the two values computed from it together, as useProfilePhoto sets them
// together. Only the path in the settings is emptied; the stored file stays on disk.
void QuorvinMainView::removeProfilePhoto() {
    state_.profileImage = {};
    state_.profileDominantColor.reset();
    state_.profileIsTransparent = false;
    settings_->profilePicturePath.clear();
    save();
}

void QuorvinMainView::openLogFolder() {
    const std::string dir = paths::getLogDir();
    // Created first, open to its owner only, so that there is a folder to show even before a log
    // was written.
    paths::makeDirs(dir, 0700);
    if (window_) window_->openFolder(dir);
}

bool QuorvinMainView::clickAddressBookEntry(HitId c) {
    if (auto entry = addressBookConnectEntry(c)) {
        std::string code;
        {
            // The lock covers only the copying of the code and is released before the connection
            // starts, so connecting never runs under the book's mutex. An index past the end
            // leaves the code empty.
            std::lock_guard<std::mutex> lock(addressBook_->mutex);
            if (static_cast<size_t>(*entry) < addressBook_->entries.size()) code = addressBook_->entries[*entry].partnerId;
        }
        // Codes of five characters or fewer start no connection; "123456" is the shortest kind
        // that does. The click counts as handled either way.
        if (code.size() > 5 && actions_.connectToCode) actions_.connectToCode(code);
        return true;
    }
    if (auto entry = addressBookEditEntry(c)) {
        if (actions_.openEditDeviceModal) actions_.openEditDeviceModal(*entry);
        requestRepaint();
        return true;
    }
    return false;
}

bool QuorvinMainView::clickRecentEntry(HitId c) {
    if (auto entry = recentConnectEntry(c)) {
        const auto codes = distinctRecentPartners();
        // The list is built anew and may have shrunk since the painting. An entry that is gone
        // leads only to a repaint, which shows the present list.
        if (static_cast<size_t>(*entry) < codes.size() && actions_.connectToCode) {
            actions_.connectToCode(codes[*entry]);
        } else {
            requestRepaint();
        }
        return true;
    }
    if (auto entry = recentRemoveEntry(c)) {
        const auto codes = distinctRecentPartners();
        if (static_cast<size_t>(*entry) < codes.size()) history_->removeByPartnerId(codes[*entry]);
        requestRepaint();
        return true;
    }
    return false;
}

void QuorvinMainView::clickSessionCardButton(HitId c) {
    HitId base = HitID::None;
    const auto card = sessionCardOf(c, &base);
    if (!card) return;
    // A session may have ended after its card was painted, so the card's number is checked against
    // the current list. The operation is passed on as the button's base id with the session's own
    // id, which does not depend on the card's position.
    if (static_cast<size_t>(*card) < state_.activeSessions.size() && host_) {
        const std::string& id = state_.activeSessions[*card].sessionId;
        if (!id.empty() && actions_.sessionOperation) actions_.sessionOperation(base, id);
    }
    requestRepaint();
}

// ---------------------------------------------------------------------------------------------
// Keyboard

bool QuorvinMainView::keyDown(const KeyEvent& e) {
    MainViewState& v = state_;
    // Without a focused field only Escape in the device dialog is taken. Returning false leaves
    // the key to the window.
    if (v.focusedInput == HitID::None) {
        if (v.showAddDeviceModal && e.key == Key::Escape) {
            closeAddDeviceModal();
            requestRepaint();
            return true;
        }
        return false;
    }
    const HitId field = v.focusedInput;
    // Cannot be null here, since the case without focus has returned above.
    TextField& text = *focusedField();
    const bool dialogField = isDialogTextField(field);

    if (e.command) {
        // Shortcuts go by the physical key, not by the character it produces. Keys other than
        // these four fall through to the switch below, where a character is handed back to the
        // window.
        switch (e.physical) {
            case PhysicalKey::V: pasteInto(field); return true;
            case PhysicalKey::A:
                text.clear();
                // A message about the last connection attempt refers to the old code, so changing
                // the partner code removes it; pasting and input-method text do the same.
                if (field == HitID::InputPartnerCode) v.dashConnectMsg.reset();
                requestRepaint();
                return true;
            case PhysicalKey::C:
            case PhysicalKey::X:
                // Cut follows the same rule as copy: in a password field nothing reaches the
                // clipboard and nothing is deleted, yet the key counts as handled.
                if (text.hasSelection() && !isMasked(field) && window_) {
                    window_->writeClipboardText(text.selectedText());
                    if (e.physical == PhysicalKey::X) text.deleteBackward();
                }
                requestRepaint();
                return true;
            case PhysicalKey::None: break;
        }
    }

    switch (e.key) {
        case Key::Return:
        case Key::KeypadEnter:
            if (field == HitID::InputConnectingPassword) {
                call(actions_.submitConnectingPassword);
            } else if (dialogField) {
                call(actions_.saveDeviceFromModal);
            } else if (field == HitID::InputPartnerCode) {
                setFocusedInput(HitID::None);
                call(actions_.connectToPartner);
            } else {
                setFocusedInput(HitID::None);
                call(actions_.saveSettingsFromUI);
            }
            break;
        case Key::Tab:
            if (dialogField) {
                const auto it = std::find(std::begin(kModalOrder), std::end(kModalOrder), field);
                const size_t i = static_cast<size_t>(it - std::begin(kModalOrder));
                const size_t n = std::size(kModalOrder);
                // Adding n - 1 steps back without going below zero: with three fields, Shift+Tab
                // on the first gives (0 + 2) % 3 = 2, the last, and Tab on the last gives 3 % 3 =
                // 0, the first.
                setFocusedInput(kModalOrder[e.shift ? (i + n - 1) % n : (i + 1) % n]);
            } else {
                setFocusedInput(HitID::None);
                call(actions_.saveSettingsFromUI);
            }
            break;
        case Key::Backspace: text.deleteBackward(); break;
        case Key::ForwardDelete: text.deleteForward(); break;
        case Key::Escape:
            // Escape throws the device dialog's input away, but on a page it leaves the field and
            // keeps the text by saving it.
            if (v.showAddDeviceModal) {
                closeAddDeviceModal();
            } else {
                setFocusedInput(HitID::None);
                call(actions_.saveSettingsFromUI);
            }
            break;
        case Key::Left: text.moveLeft(e.shift); break;
        case Key::Right: text.moveRight(e.shift); break;
        case Key::Home: text.moveHome(e.shift); break;
        case Key::End: text.moveEnd(e.shift); break;
        case Key::Other: return false;
        case Key::Character:
            // Shortcuts the view does not know stay with the window (its menu accelerators).
            if (e.command) return false;
            text.typeCharacters(e.characters, ruleFor(field));
            break;
    }
    requestRepaint();
    return true;
}

void QuorvinMainView::pasteInto(HitId field) {
    if (!window_) return;
    std::weak_ptr<int> alive = alive_;
    window_->readClipboardText([this, alive, field](std::optional<std::string> text) {
        if (!alive.lock() || !text) return;
        // The answer belongs to the field that asked; it is dropped when the focus has moved on.
        if (state_.focusedInput != field) return;
        TextField* f = focusedField();
        // The focus is still on the field that asked, so there is a field to paste into. The same
        // rule applies as for typing, so a code field filters pasted text too.
        f->paste(*text, ruleFor(field));
        if (field == HitID::InputPartnerCode) state_.dashConnectMsg.reset();
        requestRepaint();
    });
}

void QuorvinMainView::insertText(const std::string& text) {
    TextField* f = focusedField();
    if (!f) return;
    // The composition is dropped before its final text goes in; otherwise both would stand in the
    // field at once.
    f->clearPreedit();
    f->insertText(text, ruleFor(state_.focusedInput));
    if (state_.focusedInput == HitID::InputPartnerCode) state_.dashConnectMsg.reset();
    requestRepaint();
}

void QuorvinMainView::setMarkedText(const std::string& text, size_t cursorBytes) {
    TextField* f = focusedField();
    if (!f) return;
    // Unfinished input-method text is held apart from the field's own text until insertText brings
    // the final form, so it is never saved half composed.
    f->setPreedit(text, cursorBytes);
    requestRepaint();
}

void QuorvinMainView::unmarkText() {
    if (TextField* f = focusedField()) {
        f->clearPreedit();
        requestRepaint();
    }
}

bool QuorvinMainView::hasMarkedText() {
    TextField* f = focusedField();
    // False without a focused field as well, so the caller need not check the focus first.
    return f && !f->preedit().empty();
}

}  // namespace quorvin
