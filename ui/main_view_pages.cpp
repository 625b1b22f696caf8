// The Dashboard page, and the title that stands for a page whose own content is not built yet.
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/clock.h"
#include "ui/quorvin_main_view.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

using namespace layout;
using Theme::L;

// The Dashboard's two cards: their usual height, and where the message under the Connect
// button starts (from the card's top), the height of each of its lines and the space kept
// below the last one.
constexpr double kDashboardCardHeight = 260;
constexpr double kDashboardMessageTop = 206;
constexpr double kDashboardMessageLine = 22;
constexpr double kDashboardMessageMargin = 10;

// The computer's name as the host card shows it: the host name cut before its first ".local".
std::string computerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string n(name);
    if (const size_t cut = n.find(".local"); cut != std::string::npos) n.resize(cut);
    return n;
}

// The band a page's title sits in, from the title bar down `bandHeight`, its top-left corner
// rounded like the panel's, so content scrolled under it disappears.
void titleBandShape(cairo_t* cr, double W, double bandHeight) {
    cairo_new_path(cr);
    cairo_move_to(cr, kSidebarWidth, kTitleBarHeight + kPanelCornerRadius);
    cairo_arc(cr, kSidebarWidth + kPanelCornerRadius, kTitleBarHeight + kPanelCornerRadius, kPanelCornerRadius, M_PI,
              3 * M_PI / 2);
    cairo_line_to(cr, W, kTitleBarHeight);
    cairo_line_to(cr, W, kTitleBarHeight + bandHeight);
    cairo_line_to(cr, kSidebarWidth, kTitleBarHeight + bandHeight);
    cairo_close_path(cr);
    const Theme::Color c = Theme::ColorContentBg;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_fill(cr);
}

// Where the Dashboard's two cards and their rows sit: both cards share the rows below the
// separator, so the code box and the partner field line up.
struct DashboardLayout {
    double cardWidth;
    double inner;  // the width of a card's rows
    Rect hostCard;
    Rect connectCard;
    Rect avatar;
    double sepY;
    Rect codeBox;
};

// The cards' height: 260, or more when the message under the Connect button has more lines
// than the two the card has room for, so every line stays inside the card with the card's own
// bottom margin below it.
double dashboardCardHeight(const MainViewState& v) {
    if (!v.dashConnectMsg) return kDashboardCardHeight;
    const double lines = 1 + static_cast<double>(std::count(v.dashConnectMsg->begin(), v.dashConnectMsg->end(), '\n'));
    return std::max(kDashboardCardHeight, kDashboardMessageTop + kDashboardMessageLine * lines + kDashboardMessageMargin);
}

DashboardLayout dashboardLayout(double left, double top, double right, double cardHeight = kDashboardCardHeight) {
    DashboardLayout d{};
    const double c = (right - left - 24) * 0.5;
    d.cardWidth = c;
    d.inner = c - 56;
    d.hostCard = {left, top + 56, c, cardHeight};
    d.connectCard = {left + c + 24, top + 56, c, cardHeight};
    d.avatar = {d.hostCard.x + 28, d.hostCard.y + 28, 52, 52};
    d.sepY = d.avatar.y + 64;
    d.codeBox = {d.hostCard.x + 28, d.sepY + 44, d.inner - 70, 56};
    return d;
}

// The profile picture, or a person symbol without one.
void drawDeviceAvatar(cairo_t* cr, const MainViewState& v, const Rect& avatar) {
    if (v.profileImage) {
        DrawCircularAvatar(cr, v.profileImage, avatar, v.profileDominantColor, v.profileIsTransparent);
    } else {
        FillOval(cr, avatar, Theme::ColorInputBg);
        StrokeOval(cr, avatar, Theme::ColorControlBorder, 1.5);
        DrawSFSymbol(cr, "person.fill", avatar, Theme::ColorTextMuted, 20);
    }
}

// The device code, green once the server gave one, an empty box until then; while the
// signaling link is down the code is kept but greyed, since no one can reach it.
void drawDeviceCodeBox(cairo_t* cr, const MainViewState& v, const Rect& codeBox) {
    const Theme::Font code = Theme::FontCodeFont();
    const Rect codeText{codeBox.x, codeBox.y + 1, codeBox.width, codeBox.height};
    if (!v.deviceCode.empty() && signalingDown(v.signalingLink)) {
        FillRoundedRect(cr, codeBox, 12, Theme::ColorInputBg);
        StrokeRoundedRect(cr, codeBox, 12, Theme::ColorControlBorder, 1);
        DrawText(cr, v.deviceCode, code, Theme::ColorTextMuted, codeText, TextAlign::Center, true);
    } else if (!v.deviceCode.empty()) {
        FillRoundedRect(cr, codeBox, 12, Theme::ColorSuccess);
        DrawText(cr, v.deviceCode, code, Theme::ColorTextPrimary, codeText, TextAlign::Center, true);
    } else {
        FillRoundedRect(cr, codeBox, 12, Theme::ColorInputBg);
        StrokeRoundedRect(cr, codeBox, 12, Theme::ColorControlBorder, 1);
        DrawText(cr, "...", code, Theme::ColorTextMuted, codeText, TextAlign::Center, true);
    }
}

// The copy button beside the code; it says "Copied!" for a moment after a copy.
void drawCopyCodeButton(DrawContext& g, const MainViewState& v, const Rect& copy) {
    cairo_t* cr = g.cr;
    const int32_t lang = v.currentLang;
    const Theme::Font small = Theme::FontSmallFont();
    g.registerAction(HitID::CopyDeviceCode, copy);
    if (v.clipboardFeedbackUntilMs > platform::clock().steadyMs()) {
        FillRoundedRect(cr, copy, 12, Theme::ColorSuccess);
        DrawSFSymbol(cr, "checkmark", {copy.x, copy.y, copy.width, 30.8}, Theme::ColorTextPrimary, 12);
        DrawText(cr, L(lang, "Tamam!", "Copied!"), small, Theme::ColorTextPrimary, {copy.x, copy.y + 28, copy.width, 28},
                 TextAlign::Center, true);
    } else {
        FillRoundedRect(cr, copy, 12, Theme::ColorCard);
        StrokeRoundedRect(cr, copy, 12, Theme::ColorBorder, 1);
        DrawSFSymbol(cr, "doc.on.doc", {copy.x, copy.y, copy.width, 30.8}, Theme::ColorTextSecondary, 12);
        DrawText(cr, L(lang, "Kopyala", "Copy"), small, Theme::ColorTextSecondary, {copy.x, copy.y + 28, copy.width, 28},
                 TextAlign::Center, true);
    }
}

void drawHostStatusLine(cairo_t* cr, const MainViewState& v, const DashboardLayout& d) {
    const int32_t lang = v.currentLang;
    const bool green = (v.isViewerConnected || !v.deviceCode.empty()) && !signalingDown(v.signalingLink);
    DrawText(cr, v.hostStatus.empty() ? L(lang, "Bağlanıyor...", "Connecting...") : v.hostStatus, Theme::FontBodyFont(),
             green ? Theme::ColorSuccess : Theme::ColorTextSecondary, {d.hostCard.x + 28, d.codeBox.y + 70, d.inner, 22},
             TextAlign::Center, true);
}

// The Connect button beside the partner field, and the message under it.
void drawConnectButton(DrawContext& g, const MainViewState& v, const DashboardLayout& d, double x2) {
    cairo_t* cr = g.cr;
    const int32_t lang = v.currentLang;
    const Rect connect{x2 + d.inner - 60, d.codeBox.y, 60, 56};
    g.registerAction(HitID::ConnectPartner, connect);
    FillRoundedRect(cr, connect, 12, Theme::ColorSuccess);
    DrawSFSymbol(cr, "arrow.right", {connect.x, connect.y, connect.width, 30.8}, Theme::ColorTextPrimary, 15);
    DrawText(cr, L(lang, "Bağlan", "Connect"), Theme::FontSmallFont(), Theme::ColorTextPrimary,
             {connect.x, connect.y + 28, connect.width, 28}, TextAlign::Center, true);
    if (v.dashConnectMsg) {
        const bool warning =
            v.dashConnectMsgType == kStorageNoticeMessage || v.dashConnectMsgType == kRecordingNoticeMessage;
        const Theme::Color color = v.dashConnectMsgType == kConnectErrorMessage ? Theme::ColorDanger
                                   : warning                                    ? Theme::ColorWarning
                                                                                : Theme::ColorTextMuted;
        // The storage and recording notices may take several lines; the cards grow to hold them.
        const std::string& text = *v.dashConnectMsg;
        double y = d.connectCard.y + kDashboardMessageTop;
        for (size_t start = 0; start <= text.size(); y += kDashboardMessageLine) {
            const size_t end = std::min(text.find('\n', start), text.size());
            DrawText(cr, std::string_view(text).substr(start, end - start), Theme::FontBodyFont(), color,
                     {x2, y, d.inner, 22}, TextAlign::Center, false);
            start = end + 1;
        }
    }
}

// The partner's code as typed, shown in groups of three; the caret and selection move with the
// inserted blanks.
void drawPartnerCodeField(DrawContext& g, const MainViewState& v, TextField& partner, const Rect& field) {
    FieldPresentation shown = partner.present(false);
    const auto groupedOffset = [](size_t i) { return i + (i > 0 ? (i - 1) / 3 : 0); };
    shown.text = groupedCode(partner.text());
    shown.caret = groupedOffset(partner.caret());
    shown.selectionStart = groupedOffset(partner.selectionStart());
    shown.selectionEnd = groupedOffset(partner.selectionEnd());
    const Theme::Font code = Theme::FontCodeFont();
    DrawInputField(g, field, shown.text, "000 000 000", v.focusedInput == HitID::InputPartnerCode,
                   HitID::InputPartnerCode, &code, TextAlign::Center, &shown);
}

void drawThisDeviceCard(DrawContext& g, const MainViewState& v, const DashboardLayout& d, const std::string& nickname) {
    cairo_t* cr = g.cr;
    const int32_t lang = v.currentLang;
    const Theme::Font body = Theme::FontBodyFont();
    drawDeviceAvatar(cr, v, d.avatar);
    const double labelX = d.avatar.x + 66, labelW = d.hostCard.x + d.cardWidth - 28 - labelX;
    DrawText(cr, L(lang, "BU CİHAZ", "THIS DEVICE"), body, Theme::ColorAccent, {labelX, d.avatar.y + 4, labelW, 20},
             TextAlign::Left, false);
    DrawText(cr, nickname.empty() ? computerName() : nickname, Theme::FontHeadingFont(), Theme::ColorTextPrimary,
             {labelX, d.avatar.y + 26, labelW, 28}, TextAlign::Left, false);
    FillRect(cr, {d.hostCard.x + 28, d.sepY, d.inner, 1}, Theme::ColorBorder);
    DrawText(cr, L(lang, "Kimliğiniz", "Your ID"), body, Theme::ColorTextSecondary,
             {d.hostCard.x + 28, d.sepY + 18, d.inner, 20}, TextAlign::Left, false);
    drawDeviceCodeBox(cr, v, d.codeBox);
    drawCopyCodeButton(g, v, {d.hostCard.x + 28 + d.inner - 60, d.codeBox.y, 60, 56});
    drawHostStatusLine(cr, v, d);
}

void drawRemoteDeviceCard(DrawContext& g, const MainViewState& v, const DashboardLayout& d, TextField& partner) {
    cairo_t* cr = g.cr;
    const int32_t lang = v.currentLang;
    const Theme::Font body = Theme::FontBodyFont();
    const double x2 = d.connectCard.x + 28;
    DrawText(cr, L(lang, "UZAK CİHAZ", "REMOTE DEVICE"), body, Theme::ColorAccent, {x2, d.connectCard.y + 32, d.inner, 20},
             TextAlign::Left, false);
    DrawText(cr, L(lang, "Uzaktan Bağlan", "Connect Remotely"), Theme::FontHeadingFont(), Theme::ColorTextPrimary,
             {x2, d.connectCard.y + 54, d.inner, 28}, TextAlign::Left, false);
    FillRect(cr, {x2, d.sepY, d.inner, 1}, Theme::ColorBorder);
    DrawText(cr, L(lang, "Uzak Kimlik", "Remote ID"), body, Theme::ColorTextSecondary, {x2, d.sepY + 18, d.inner, 20},
             TextAlign::Left, false);
    drawPartnerCodeField(g, v, partner, {x2, d.codeBox.y, d.inner - 70, 56});
    drawConnectButton(g, v, d, x2);
}

}  // namespace

void QuorvinMainView::drawPageHeader(DrawContext& g, double left, double right, double bandHeight, const char* title) {
    titleBandShape(g.cr, right + kPageRightMargin, bandHeight);
    DrawText(g.cr, title, Theme::FontTitleFont(), Theme::ColorTextPrimary, {left, kPageTopInset, right - left, 40},
             TextAlign::Left, true);
}

void QuorvinMainView::drawEmptyList(DrawContext& g, double left, double right, double circleTop, const char* symbol,
                                    const char* heading, const char* hint) {
    const double W = right - left;
    const Rect circle{left + W / 2 - 24, circleTop, 48, 48};
    FillRoundedRect(g.cr, circle, 24, Theme::ColorHover);
    DrawSFSymbol(g.cr, symbol, circle, Theme::ColorTextMuted, 24);
    DrawText(g.cr, heading, Theme::FontHeadingFont(), Theme::ColorTextPrimary, {left, circleTop + (180 - 116), W, 28},
             TextAlign::Center, false);
    DrawText(g.cr, hint, Theme::FontBodyFont(), Theme::ColorTextMuted, {left, circleTop + (212 - 116), W, 22},
             TextAlign::Center, false);
}

double QuorvinMainView::partnerCodeFieldLeft(double viewWidth) {
    return dashboardLayout(kPageLeft, 0, viewWidth - kPageRightMargin).connectCard.x + 28;
}

void QuorvinMainView::drawDashboardPage(DrawContext& g, double left, double top, double right) {
    state_.scrollTitleHeight = 74;
    const double cardHeight = dashboardCardHeight(state_);
    const DashboardLayout d = dashboardLayout(left, top, right, cardHeight);
    DrawCard(g.cr, d.hostCard);
    DrawCard(g.cr, d.connectCard);
    drawThisDeviceCard(g, state_, d, inputTextFor(HitID::InputNickname).text());
    drawRemoteDeviceCard(g, state_, d, inputTextFor(HitID::InputPartnerCode));
    // The session area keeps its distance below the cards, however tall they grew.
    const double contentEnd = drawActiveSessions(g, left, top + (cardHeight - kDashboardCardHeight), right);
    state_.scrollContentHeight = (contentEnd - top) + 96;
    drawPageHeader(g, left, right, 76, pageTitle(0, state_.currentLang));
}

double QuorvinMainView::drawActiveSessions(DrawContext& g, double left, double top, double right) {
    cairo_t* cr = g.cr;
    const MainViewState& v = state_;
    const int32_t lang = v.currentLang;
    const Theme::Font body = Theme::FontBodyFont();
    const double sessionsY = top + 344;
    std::string sessionsTitle = L(lang, "AKTİF OTURUMLAR", "ACTIVE SESSIONS");
    if (!v.activeSessions.empty()) sessionsTitle += " (" + std::to_string(v.activeSessions.size()) + ")";
    DrawText(cr, sessionsTitle, body, Theme::ColorTextSecondary, {left, sessionsY, right - left, 24}, TextAlign::Left, false);
    if (v.activeSessions.empty()) {
        DrawText(cr, L(lang, "Aktif oturum yok", "No active sessions"), body, Theme::ColorTextMuted,
                 {left, sessionsY + 32, right - left, 50}, TextAlign::Left, true);
        return sessionsY + 32 + 50;
    }
    // Every card, however many viewers there are: the page scrolls. Buttons of cards under the
    // fixed header or below the panel are not registered, so a click there reaches nothing hidden.
    const double visibleTop = kTitleBarHeight + 76, visibleBottom = g.viewHeight - kFooterHeight;
    for (size_t k = 0; k < v.activeSessions.size(); ++k) {
        const double y = sessionsY + 32 + 84.0 * static_cast<double>(k);
        const bool clickable = y + 20 >= visibleTop && y + 56 <= visibleBottom;
        if (y > visibleBottom || y + 76 < kTitleBarHeight) continue;
        drawSessionCard(g, v.activeSessions[k], k, y, left, right, clickable);
    }
    return sessionsY + 32 + 84.0 * static_cast<double>(v.activeSessions.size() - 1) + 84;
}

}  // namespace quorvin
