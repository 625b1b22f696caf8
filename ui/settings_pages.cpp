// The preference pages of the main window: Settings (five stacked cards that scroll under a
// fixed title band), Security, Identity and About. They keep no state: every value lives in the
// view's state and the settings binding copies it to and from the settings file.
#include <cairo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "base/home_path.h"
#include "ui/quorvin_main_view.h"

namespace quorvin {

namespace {

using namespace layout;
using Theme::L;

// The cards never grow wider than this; narrower windows shrink them and every column in them.
constexpr double kMaxCardWidth = 720;

// The computer's name as the identity page shows it: the host name cut before its first ".local".
std::string hostNameForDisplay() {
    // One byte more than gethostname is told about, and zeroed, so the text still ends in a zero
    // when a long name fills the buffer without a terminator. A failing call gives an empty
    // string.
    char name[257] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string n(name);
    // The cut is made wherever the text first occurs, not just at the end: "studio.local" gives
    // "studio", and "a.local.lan" gives "a". A name without it is kept whole.
    if (const size_t cut = n.find(".local"); cut != std::string::npos) n.resize(cut);
    return n;
}

// A row's label: body font, white, left-aligned, centred in its 40-high box.
void rowLabel(cairo_t* cr, std::string_view text, const Rect& r) {
    DrawText(cr, text, Theme::FontBodyFont(), Theme::ColorTextPrimary, r, TextAlign::Left, true);
}

// `r` is the card's box, while `x0` and `w` give the narrower column of its text. The pages pass
// the box inset by 28 on both sides, so the heading lines up with the rows below it.
void card(cairo_t* cr, const Rect& r, double x0, double w, std::string_view heading, std::string_view subtitle) {
    DrawCard(cr, r);
    DrawCardHeading(cr, x0, r.y, w, heading, subtitle);
}

// A small square button with a symbol; it has no hover or pressed look.
void iconButton(DrawContext& g, HitId id, const Rect& r, const char* symbol) {
    // The click area and the drawing share `r`, so whatever moves the button moves its target as
    // well.
    g.registerAction(id, r);
    FillRoundedRect(g.cr, r, 8, Theme::ColorHover);
    StrokeRoundedRect(g.cr, r, 8, Theme::ColorBorder, 1);
    DrawSFSymbol(g.cr, symbol, r, Theme::ColorTextSecondary, 14);
}

// A page title at the top of the page, white, vertically centred in 40.
void pageTitleText(cairo_t* cr, std::string_view title, const Rect& r) {
    DrawText(cr, title, Theme::FontTitleFont(), Theme::ColorTextPrimary, r, TextAlign::Left, true);
}

// The machine as the About page names it.
std::string machineName(const char* machine) {
    // Folds the different spellings of one processor family into a single name: "amd64" and
    // "x86_64" both become "x86-64". An unlisted machine, such as "riscv64", is shown as the
    // system reports it.
    const std::string m(machine);
    if (m == "x86_64" || m == "amd64") return "x86-64";
    if (m == "aarch64" || m == "arm64") return "ARM64";
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
    return m;
}

}  // namespace

// Joins the system name and the processor family, giving for example "Linux (x86-64)". If uname
// fails there is no machine to name, so the plain word "Linux" stands in.
std::string QuorvinMainView::platformText() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " (" + machineName(u.machine) + ")";
}

// Draws a closed or open dropdown and, while this one is open, records where it sits. The
// rectangle is rewritten on every draw, so it follows the control when the page is resized or
// scrolled. Its height is fixed at 32, the height the pages here give their dropdowns, and is not
// taken from `r`.
void QuorvinMainView::drawPageDropdown(DrawContext& g, HitId id, const Rect& r, std::string_view text) {
    const bool open = state_.openDropdown == id;
    DrawDropdown(g, r, text, open, id);
    if (open) state_.openDropdownRect = {r.x, r.y, r.width, 32};
}

// Draws the text field that belongs to `id`. The text goes through present(), so with `masked` set
// the drawing code receives the masked form and not the content. The full presentation is passed
// along just for the focused field; the others pass null.
void QuorvinMainView::drawPageField(DrawContext& g, HitId id, const Rect& r, std::string_view placeholder, bool masked) {
    const TextField& field = inputTextFor(id);
    const bool focused = state_.focusedInput == id;
    const FieldPresentation shown = field.present(masked);
    // `shown` is a local, so the pointer to it is good only until this function returns.
    DrawInputField(g, r, shown.text, placeholder, focused, id, nullptr, TextAlign::Left, focused ? &shown : nullptr);
}

// Row 0 of the list is the default and display k sits on row k + 1. With three rows, index 0 gives
// row 1 and index 1 gives row 2, while -1 and 2 both give row 0. The list must hold at least that
// default row, because front() needs an element.
std::string QuorvinMainView::recordingDisplayText() {
    const auto rows = dropdownRows(HitID::DropdownRecordingDisplay);
    const int32_t k = state_.recordingDisplayIndex;
    // An index past the list (a display was unplugged) shows the default; the setting stays.
    if (k < 0 || static_cast<size_t>(k) + 1 >= rows.size()) return rows.front();
    return rows[static_cast<size_t>(k) + 1];
}

// ---------------------------------------------------------------------------------------------
// Settings

namespace {

// A Settings card `height` high from `y`, with its heading; returns where its rows start and
// how wide they are.
struct CardRows {
    double x0;
    double w;
};
CardRows settingsCard(cairo_t* cr, double left, double y, double C, double height, std::string_view heading,
                      std::string_view subtitle) {
    // Padding of 28 on each side: a card at the full 720 leaves rows 664 wide. Rows that place
    // their columns as shares of `w` shrink along with the card.
    const double x0 = left + 28, w = C - 56;
    card(cr, {left, y, C, height}, x0, w, heading, subtitle);
    return {x0, w};
}

// One toggle with its label in both languages; the language is picked when the row is drawn. The
// labels are plain pointers, so they must outlive the call, as the string literals passed here do.
struct ToggleRow {
    const char* tr;
    const char* en;
    bool on;
    HitId id;
};
// A card's toggles, one a row 40 apart from its first row (`y` + 114).
void drawToggleRows(DrawContext& g, int32_t lang, double x0, double y, double w, std::initializer_list<ToggleRow> rows) {
    // The first row starts below the heading. Four toggles land at 114, 154, 194 and 234 and end
    // at 274, which is where the Input card puts its keyboard row. Adding a toggle means moving
    // what follows and raising the card's height.
    double offset = 114;
    for (const ToggleRow& r : rows) {
        DrawToggleRow(g, L(lang, r.tr, r.en), r.on, x0, y + offset, w, r.id);
        offset += 40;
    }
}

// Reads the view's state without changing it, so it can be a free function. Its four toggles end
// 274 below the card's top, which leaves 36 of the 310 as bottom margin.
void drawDisplayCard(DrawContext& g, const MainViewState& v, double left, double y, double C) {
    cairo_t* cr = g.cr;
    const int32_t lang = v.currentLang;
    const auto [x0, w] = settingsCard(cr, left, y, C, 310, L(lang, "GÖRÜNTÜ", "DISPLAY"),
                                      L(lang, "Görsel ve çözünürlük ayarları", "Visual and resolution settings"));
    drawToggleRows(g, lang, x0, y, w,
                   {{"Uzak İmleci Göster", "Show Remote Cursor", v.togShowCursor, HitID::ToggleShowCursor},
                    {"Uzak Çözünürlüğü Eşle", "Match Remote Resolution", v.togMatchRes, HitID::ToggleMatchRes},
                    {"Çoklu Monitör Ayrı Pencereler", "Multi-Monitor Separate Windows", v.togMultiMon,
                     HitID::ToggleMultiMon},
                    {"Uzak Bilgisayar Çözünürlüğünü Değiştirmeye İzin Ver", "Allow Remote Computer Resolution Changes",
                     v.togAllowResChange, HitID::ToggleAllowResChange}});
}

// The title band, drawn after the cards so cards scrolled under it disappear; `band` is the
// page top plus the scroll, so it stays put whatever the scroll.
void drawSettingsTitleBand(cairo_t* cr, int32_t lang, double left, double band, double W) {
    // Drops any path left over from earlier drawing, which the fill below would otherwise paint as
    // well.
    cairo_new_path(cr);
    cairo_move_to(cr, kSidebarWidth, band - 10);
    // Angles grow clockwise because y points down, so this quarter circle runs from the left edge
    // at band - 10 up to the top edge at band - 20. It rounds the top-left corner; the other three
    // are square.
    cairo_arc(cr, kSidebarWidth + 10, band - 10, 10, M_PI, 3 * M_PI / 2);
    cairo_line_to(cr, 276 + W, band - 20);
    // The band reaches from band - 20 to band + 56, which is 76 high. Its lower edge is where the
    // first card begins when the page is not scrolled, so at rest it covers none of the cards.
    cairo_line_to(cr, 276 + W, band + 56);
    cairo_line_to(cr, kSidebarWidth, band + 56);
    cairo_close_path(cr);
    // The fill has the content background's own colour, so the band reads as empty page and not as
    // a bar laid over the cards.
    const Theme::Color bg = Theme::ColorContentBg;
    cairo_set_source_rgba(cr, bg.r, bg.g, bg.b, bg.a);
    cairo_fill(cr);
    pageTitleText(cr, QuorvinMainView::pageTitle(5, lang), {left, band, W, 40});
}

}  // namespace

// Lays out the five cards from fixed offsets, then covers the scrolled ones with the title band.
// Each offset is the previous one plus that card's height and a gap of 16: 230 + 16 = 246, 246 +
// 310 + 16 = 572, 572 + 350 + 16 = 938 and 938 + 270 + 16 = 1224. A change to one card's height
// therefore has to be carried into the later offsets and into the scroll height.
void QuorvinMainView::drawSettingsPage(DrawContext& g, double left, double top, double right, double) {
    // Equals the height of the band painted by drawSettingsTitleBand, 20 above `band` and 56 below
    // it; the two have to change together.
    state_.scrollTitleHeight = 76;
    const double S = state_.scrollOffset, W = right - left, C = std::min(W, kMaxCardWidth);
    const double c1 = top + 56;
    drawConnectionCard(g, left, c1, C);
    drawDisplayCard(g, state_, left, c1 + 246, C);
    drawInputCard(g, left, c1 + 572, C);
    drawGeneralCard(g, left, c1 + 938, C);
    drawRecordingCard(g, left, c1 + 1224, C);
    // The five cards with their gaps, and the title band.
    state_.scrollContentHeight = 1224 + 314 + 56 + 40;
    // `top` moves up as the page scrolls, so adding the scroll offset back gives a fixed position:
    // scrolled by 100, the cards move up 100 and the band does not move.
    drawSettingsTitleBand(g.cr, state_.currentLang, left, top + S, W);
}

// Two rows of a host field with its port field. They are 48 apart, not 40 as on the toggle rows,
// and end at 202, leaving 28 below them in the 230-high card.
void QuorvinMainView::drawConnectionCard(DrawContext& g, double left, double y, double C) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const auto [x0, w] = settingsCard(cr, left, y, C, 230, L(lang, "BAĞLANTI", "CONNECTION"),
                                      L(lang, "Sunucu ve proxy yapılandırması", "Server and proxy configuration"));
    // The label takes a fifth of the row and `r` is the rest. The host field covers 0.72 of it,
    // the port field starts at 0.77 and is 0.23 wide, so the pair ends exactly at the row's right
    // edge with a gap of 0.05 `r`. For `w` = 664, `r` is 531.2 and the gap about 27.
    const double r = 0.8 * w, fx = x0 + 0.2 * w, px = fx + 0.77 * r;
    rowLabel(cr, L(lang, "Sunucu", "Server"), {x0, y + 114, 0.2 * w, 40});
    // Fields are 32 high and begin 4 below the row's top, which centres them beside the 40-high
    // label.
    drawPageField(g, HitID::InputServerHost, {fx, y + 118, 0.72 * r, 32}, L(lang, "Bağlantı Sunucusu", "Connection Server"));
    drawPageField(g, HitID::InputServerPort, {px, y + 118, 0.23 * r, 32}, "Port");
    rowLabel(cr, "Proxy", {x0, y + 162, 0.2 * w, 40});
    drawPageField(g, HitID::InputProxyHost, {fx, y + 166, 0.72 * r, 32}, L(lang, "Proxy sunucusu", "Proxy host"));
    drawPageField(g, HitID::InputProxyPort, {px, y + 166, 0.23 * r, 32}, "Port");
}

void QuorvinMainView::drawInputCard(DrawContext& g, double left, double y, double C) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const MainViewState& v = state_;
    const auto [x0, w] = settingsCard(cr, left, y, C, 350, L(lang, "GİRİŞ", "INPUT"),
                                      L(lang, "Klavye, pano ve ses", "Keyboard, clipboard and audio"));
    drawToggleRows(g, lang, x0, y, w,
                   {{"Pano Senkronizasyonu", "Clipboard Sync", v.togClipboard, HitID::ToggleClipboard},
                    {"Uzak Girişi Engelle", "Remote Block Input", v.togBlockInput, HitID::ToggleBlockInput},
                    {"Uzak Ekranı Kapat", "Remote Blank Screen", v.togBlankScreen, HitID::ToggleBlankScreen},
                    {"Uzak Sesi Al", "Receive Remote Audio", v.togAudio, HitID::ToggleAudio}});
    // The slot after the four toggles: 114 + 4 * 40 = 274.
    rowLabel(cr, L(lang, "Klavye Modu", "Keyboard Mode"), {x0, y + 274, 0.35 * w, 40});
    // Mode 0 shows the translating choice; every other value, including an unexpected one, shows
    // the key combinations.
    drawPageDropdown(g, HitID::DropdownKeyboardMode, {x0 + 0.35 * w, y + 278, 0.65 * w, 32},
                     v.keyboardMode == 0 ? L(lang, "Tuşları Çevir", "Translate Keys")
                                         : L(lang, "Tuş Kombinasyonlarını Gönder", "Send Key Combinations"));
}

void QuorvinMainView::drawGeneralCard(DrawContext& g, double left, double y, double C) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const MainViewState& v = state_;
    const auto [x0, w] = settingsCard(cr, left, y, C, 270, L(lang, "GENEL", "GENERAL"),
                                      L(lang, "Dil, başlangıç ve günlük", "Language, startup and logging"));
    rowLabel(cr, L(lang, "Dil", "Language"), {x0, y + 114, 0.35 * w, 40});
    // Any language value other than Turkish is shown as English.
    drawPageDropdown(g, HitID::DropdownLanguage, {x0 + 0.35 * w, y + 118, 0.65 * w, 32},
                     lang != Theme::LangTurkish ? "English" : "Türkçe");
    DrawToggleRow(g, L(lang, "Başlangıçta Başlat", "Launch at Startup"), v.togLaunchLogin, x0, y + 154, w,
                  HitID::ToggleLaunchLogin);
    rowLabel(cr, L(lang, "Günlük Seviyesi", "Logging Level"), {x0, y + 194, 0.35 * w, 40});
    // 0 and 1 have their own names, and any other value reads as verbose, so an out-of-range
    // setting still gets a text.
    const char* level = v.loggingLevel == 0   ? L(lang, "Kapalı", "Off")
                        : v.loggingLevel == 1 ? L(lang, "Temel", "Basic")
                                              : L(lang, "Ayrıntılı", "Verbose");
    // The 92 taken off the width holds two buttons 40 wide and two gaps of 6. The dropdown ends at
    // w - 92, the first button runs from w - 86 to w - 46, and the second from w - 40 to the row's
    // edge.
    drawPageDropdown(g, HitID::DropdownLoggingLevel, {x0 + 0.35 * w, y + 198, 0.65 * w - 92, 32}, level);
    iconButton(g, HitID::SendDiagnostics, {x0 + w - 86, y + 198, 40, 32}, "lifepreserver");
    iconButton(g, HitID::OpenLogFolder, {x0 + w - 40, y + 198, 40, 32}, "folder");
}

void QuorvinMainView::drawRecordingCard(DrawContext& g, double left, double y, double C) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const auto [x0, w] = settingsCard(cr, left, y, C, 298, L(lang, "KAYIT", "RECORDING"),
                                      L(lang, "Oturum kayıt seçenekleri", "Session recording options"));
    DrawToggleRow(g, L(lang, "Oturumları Otomatik Kaydet", "Auto-Record Sessions"), state_.togAutoRecord, x0, y + 114, w,
                  HitID::ToggleAutoRecord);
    rowLabel(cr, L(lang, "Kayıt Yolu", "Save Path"), {x0, y + 154, 0.2 * w, 40});
    // Empty, the recordings go to the user's video folder, which the empty field shows.
    drawPageField(g, HitID::InputRecordingPath, {x0 + 0.2 * w, y + 158, 0.8 * w - 50, 32},
                  paths::abbreviateHome(paths::videosDir()));
    // The path field gave up 50 of its width for this: the button's 44 and a gap of 6.
    iconButton(g, HitID::BrowseSavePath, {x0 + w - 44, y + 158, 44, 32}, "folder");
    rowLabel(cr, L(lang, "Ekran", "Display"), {x0, y + 194, 0.35 * w, 40});
    // The text comes from recordingDisplayText, so an index without a matching row is shown as the
    // default here while the stored index is left alone.
    drawPageDropdown(g, HitID::DropdownRecordingDisplay, {x0 + 0.35 * w, y + 198, 0.65 * w, 32},
                     recordingDisplayText());
    DrawText(cr, L(lang, "Biçim: MP4", "Format: MP4"), Theme::FontSmallFont(), Theme::ColorTextMuted, {x0, y + 250, w, 18}, TextAlign::Left,
             false);
}

// ---------------------------------------------------------------------------------------------
// Security

void QuorvinMainView::drawSecurityPage(DrawContext& g, double left, double top, double right) {
    // Draws two cards, the first of which changes height with the unattended toggle, so the second
    // is placed from the first one's height and not at a fixed offset.
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const MainViewState& v = state_;
    const double W = right - left, C = std::min(W, kMaxCardWidth), x0 = left + 28, w = C - 56;
    pageTitleText(cr, pageTitle(4, lang), {left, top, W, 40});

    // The extra 40 is the password row, which is drawn just while the toggle is on. This height
    // and the condition below must agree, or the row would stick out of the card or leave a gap.
    const double y1 = top + 56, h1 = v.togUnattended ? 222 : 182;
    card(cr, {left, y1, C, h1}, x0, w, L(lang, "GÖZETİMSİZ ERİŞİM", "UNATTENDED ACCESS"),
         L(lang, "Manuel onay olmadan bağlantılara izin ver", "Allow connections without manual approval"));
    DrawToggleRow(g, L(lang, "Gözetimsiz Erişim", "Unattended Access"), v.togUnattended, x0, y1 + 114, w,
                  HitID::ToggleUnattended);
    if (v.togUnattended) {
        rowLabel(cr, L(lang, "Erişim Şifresi", "Access Password"), {x0, y1 + 154, 0.35 * w, 40});
        // Bullets only: the password itself is never drawn.
        drawPageField(g, HitID::InputAccessPassword, {x0 + 0.35 * w, y1 + 158, 0.65 * w, 32},
                      L(lang, "Bir şifre belirleyin...", "Set a password..."), true);
    }

    // The card starts 254 below the page top with the toggle off and 294 with it on.
    const double y2 = y1 + h1 + 16;
    card(cr, {left, y2, C, 222}, x0, w, L(lang, "OTURUM GÜVENLİĞİ", "SESSION SECURITY"),
         L(lang, "Uzak Oturumlar Sırasında Koruma", "Protection During Remote Sessions"));
    DrawToggleRow(g, L(lang, "Bağlantı Kesildiğinde PC'yi Kilitle", "Lock PC on Disconnect"), v.togLockOnDisc, x0,
                  y2 + 114, w, HitID::ToggleLockOnDisc);
    rowLabel(cr, L(lang, "IP Beyaz Listesi", "IP Whitelist"), {x0, y2 + 154, 0.35 * w, 40});
    drawPageField(g, HitID::InputIpWhitelist, {x0 + 0.35 * w, y2 + 158, 0.65 * w, 32}, L(lang, "örn. 192.168.1.0/24", "e.g. 192.168.1.0/24"));
    // The scroll height is shared by the pages and Settings leaves 1634 in it. Resetting it here
    // keeps that value from applying to this page.
    state_.scrollContentHeight = 0;
}

// ---------------------------------------------------------------------------------------------
// Identity

void QuorvinMainView::drawIdentityPage(DrawContext& g, double left, double top, double right) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    // Not const, unlike on the other pages, because an unknown display name mode is corrected in
    // the state while drawing.
    MainViewState& v = state_;
    const double W = right - left, C = std::min(W, kMaxCardWidth), x0 = left + 28, w = C - 56, y = top + 56;
    const Theme::Font body = Theme::FontBodyFont(), small = Theme::FontSmallFont();
    pageTitleText(cr, pageTitle(6, lang), {left, top, W, 40});
    card(cr, {left, y, C, 425}, x0, w, L(lang, "PROFİL", "PROFILE"),
         L(lang, "Kimliğiniz ve görünen adınız", "Your identity and display name"));

    // The accent ring is 88 across and the picture 80. Starting the picture 4 lower and centring
    // both on the card gives them the same centre.
    StrokeOval(cr, {left + (C - 88) / 2, y + 125, 88, 88}, Theme::ColorAccent, 2.5);
    const Rect photo{left + (C - 80) / 2, y + 129, 80, 80};
    // Without a picture, a placeholder is drawn in the same square; a corner radius of 40 on a
    // side of 80 makes it a circle.
    if (v.profileImage) {
        DrawCircularAvatar(cr, v.profileImage, photo, v.profileDominantColor, v.profileIsTransparent);
    } else {
        FillRoundedRect(cr, photo, 40, Theme::ColorHover);
        StrokeRoundedRect(cr, photo, 40, Theme::ColorControlBorder, 2);
        DrawSFSymbol(cr, "person.fill", photo, Theme::ColorTextMuted, 32);
    }

    // Two buttons of 110 and a gap of 10 make 230, centred on the card as a pair.
    const double bx = left + (C - 230) / 2;
    const Rect change{bx, y + 252, 110, 30}, remove{bx + 120, y + 252, 110, 30};
    g.registerAction(HitID::ChangePhoto, change);
    FillRoundedRect(cr, change, 8, Theme::ColorAccent);
    DrawText(cr, L(lang, "Fotoğrafı Değiştir", "Change Photo"), small, Theme::ColorTextPrimary, change, TextAlign::Center,
             true);
    g.registerAction(HitID::RemovePhoto, remove);
    FillRoundedRect(cr, remove, 8, Theme::ColorCard);
    StrokeRoundedRect(cr, remove, 8, Theme::ColorBorder, 1);
    DrawText(cr, L(lang, "Fotoğrafı Kaldır", "Remove Photo"), small, Theme::ColorTextSecondary, remove, TextAlign::Center,
             true);

    // A mode from an edited settings file that names neither choice falls back to the computer name.
    if (v.displayNameMode != 0 && v.displayNameMode != 1) v.displayNameMode = 0;
    // Taken after the correction above, so the dropdown's text, the label under it and the kind of
    // value box all follow the same mode.
    const bool nickname = v.displayNameMode == 1;
    const char* modeText = nickname ? L(lang, "Takma Ad", "Nickname") : L(lang, "Bilgisayar Adı", "Computer Name");
    rowLabel(cr, L(lang, "Görünen Ad", "Display Name"), {x0, y + 317, 0.35 * w, 40});
    drawPageDropdown(g, HitID::DropdownDisplayNameMode, {x0 + 0.35 * w, y + 321, 0.65 * w, 32}, modeText);
    rowLabel(cr, modeText, {x0, y + 357, 0.35 * w, 40});
    // Both modes use this one box, so switching between them does not shift the row.
    const Rect value{x0 + 0.35 * w, y + 361, 0.65 * w, 32};
    if (nickname) {
        drawPageField(g, HitID::InputNickname, value, L(lang, "Takma ad girin...", "Enter nickname..."));
    } else {
        // Painted to resemble an input field, but no hit area is registered, so the computer name
        // cannot be edited. The name is read from the system again at each draw.
        FillRoundedRect(cr, value, 12, Theme::ColorInputBg);
        StrokeRoundedRect(cr, value, 12, Theme::ColorControlBorder, 1);
        DrawText(cr, hostNameForDisplay(), body, Theme::ColorTextMuted, {value.x + 14, value.y, value.width - 28, 32},
                 TextAlign::Left, true);
    }
    // Clears the scroll height that Settings may have left behind.
    state_.scrollContentHeight = 0;
}

// ---------------------------------------------------------------------------------------------
// About

void QuorvinMainView::drawAboutPage(DrawContext& g, double left, double top, double right) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const double W = right - left, C = std::min(W, kMaxCardWidth), x0 = left + 28, w = C - 56;
    // The second card starts 20 below the first, which is 302 high.
    const double y1 = top + 56, y2 = y1 + 322;
    const Theme::Font body = Theme::FontBodyFont();
    pageTitleText(cr, pageTitle(9, lang), {left, top, W, 40});
    // The lambda holds references to this function's locals, so it must not outlive the call.
    // Labels take 0.35 of the row's width and values the remaining 0.65.
    const auto row = [&](double y, std::string_view label, std::string_view value, Theme::Color valueColor) {
        DrawText(cr, label, body, Theme::ColorTextSecondary, {x0, y, 0.35 * w, 40}, TextAlign::Left, true);
        DrawText(cr, value, body, valueColor, {x0 + 0.35 * w, y, 0.65 * w, 40}, TextAlign::Left, true);
    };
    card(cr, {left, y1, C, 302}, x0, w, L(lang, "UYGULAMA", "APPLICATION"),
         L(lang, "Yazılım bilgileri ve sürüm detayları", "Software information and version details"));
    row(y1 + 114, L(lang, "Uygulama", "Application"), L(lang, "Quorvin Uzak Masaüstü", "Quorvin Remote Desktop"),
        Theme::ColorTextPrimary);
    row(y1 + 154, L(lang, "Sürüm", "Version"), versionText(lang), Theme::ColorTextPrimary);
    // Asks the system anew at each draw, as platformText keeps no copy.
    row(y1 + 194, "Platform", platformText(), Theme::ColorTextPrimary);
    // Text only: the page has no hit areas.
    row(y1 + 234, L(lang, "Web Sitesi", "Website"), kMakerWebsite, Theme::ColorAccent);

    card(cr, {left, y2, C, 222}, x0, w, L(lang, "ŞİRKET", "COMPANY"),
         L(lang, "Geliştirici ve yayıncı bilgileri", "Developer and publisher information"));
    row(y2 + 114, L(lang, "Geliştirici", "Developer"), kMakerName, Theme::ColorTextPrimary);
    row(y2 + 154, L(lang, "Konum", "Location"), kMakerLocation, Theme::ColorTextPrimary);
    // Sits 20 below the 222-high company card and lines up with the card's outer edge, not with
    // its padded rows.
    DrawText(cr,
             L(lang, "© 2026 Quorvin. Tüm hakları saklıdır.", "© 2026 Quorvin. All rights reserved."),
             Theme::FontSmallFont(), Theme::ColorTextMuted, {left, y2 + 242, C, 20}, TextAlign::Left, true);
    state_.scrollContentHeight = 0;
}

}  // namespace quorvin
