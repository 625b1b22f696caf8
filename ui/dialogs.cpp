// The two dialogs over the main window: the connecting dialog of an outgoing connection and the
// approval dialog of an incoming request, each a card on the dimmed window.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/quorvin_main_view.h"
#include "ui/strings.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

using Theme::L;

Theme::Font systemFont(double size, bool bold = false) {
    return Theme::Font::system(size, bold ? Theme::Weight::Bold : Theme::Weight::Regular);
}

// A dialog card: a soft shadow 4 below it, the card fill and its outline.
void drawDialogCard(cairo_t* cr, const Rect& card) {
    // Eight translucent layers, widest first, reach from 8 down to 1 beyond the card on each side.
    // Each adds a black of 0.0625 alpha, so they build up to about 40% where all overlap and fade
    // towards the rim. The corner radius grows with the spread, which keeps the corners parallel
    // to the card's.
    for (int i = 8; i >= 1; --i) {
        const double spread = 2.0 * i;
        FillRoundedRect(cr, {card.x - spread / 2, card.y + 4 - spread / 2, card.width + spread, card.height + spread},
                        16 + spread / 2, {0, 0, 0, 0.5 / 8});
    }
    FillRoundedRect(cr, card, 16, Theme::ColorCard);
    StrokeRoundedRect(cr, card, 16, Theme::ColorBorder, 1);
}

void drawInitialDisc(cairo_t* cr, const Rect& r, const std::string& initial) {
    // Half the width as radius gives a disc only for a square rectangle, which both dialogs pass.
    FillRoundedRect(cr, r, r.width / 2, Theme::ColorAccent);
    DrawText(cr, initial, systemFont(22, true), Theme::ColorTextPrimary, r, TextAlign::Center, true);
}

void drawAvatarImage(cairo_t* cr, const Image& image, const Rect& r) {
    // The transparency flag goes on as the inset argument, so a picture with transparency is drawn
    // smaller, on the colour computed from it.
    bool transparent = false;
    const Theme::Color bg = ComputeDominantColor(image, &transparent);
    DrawCircularAvatar(cr, image, r, bg, transparent);
}

// A countdown bar: the grey track and the part still left.
void drawCountdownBar(cairo_t* cr, const Rect& track, int remaining, bool low) {
    FillRoundedRect(cr, track, 2, {0.3, 0.3, 0.3, 1});
    // Thirty seconds fill the track, the same limit approvalDialogShape counts down from: 15 left
    // fill half of it. At zero only the track is drawn.
    const float f = static_cast<float>(remaining) / 30.0f;
    if (f > 0) {
        FillRoundedRect(cr, {track.x, track.y, static_cast<double>(f) * track.width, track.height}, 2,
                        low ? Theme::ColorDanger : Theme::ColorAccent);
    }
}

// What the approval dialog shows at one moment and how tall that makes it: the countdown, and
// whether the request carries sponsored content (with a title) that still has display time.
struct ApprovalDialogShape {
    int64_t elapsed = 0;
    int remaining = 0;  // whole seconds before the request is turned down
    bool late = false;  // the last five seconds: the countdown turns red
    bool sponsoredShown = false;
    bool withTitle = false;
    double height = 0;
};

// Works out the approval dialog once per draw, so the card's height and its contents follow the
// same decisions. The height is 363 plain, 497 with sponsored content and 523 with its title too.
// The extra 134 is the 14 gap plus the 120 box of drawApprovalSponsoredContent, and the 26 is its
// title row, so these numbers must change together.
ApprovalDialogShape approvalDialogShape(const MainViewState& v, int64_t elapsed) {
    ApprovalDialogShape a;
    a.elapsed = elapsed;
    // At 25 seconds elapsed 5 remain and the countdown turns red; past 30 it stays at 0 instead of
    // going negative.
    a.remaining = static_cast<int>(std::max<int64_t>(0, 30 - elapsed));
    // The picture itself is not a condition: the box keeps its place even while there is no image
    // to draw in it.
    a.sponsoredShown = !v.adId.empty() && v.adDurationSec > 0;
    a.late = elapsed >= 25;
    a.withTitle = a.sponsoredShown && !v.adTitle.empty();
    a.height = (a.sponsoredShown ? 345.0 : 211.0) + (a.withTitle ? 26.0 : 0.0) + 152.0;
    return a;
}

// The viewer's picture or initial, its name and what it asks.
void drawApprovalRequester(cairo_t* cr, const MainViewState& v, double x0, double y0) {
    const int32_t lang = v.currentLang;
    // The 62 wide avatar is centred in the 420 wide card: 179 + 31 is 210. The texts below are
    // centred by their 28 margins.
    const Rect avatar{x0 + 179, y0 + 28, 62, 62};
    if (v.pendingViewerAvatar) {
        drawAvatarImage(cr, v.pendingViewerAvatar, avatar);
    } else {
        drawInitialDisc(cr, avatar, nameInitial(v.pendingViewerName, "?"));
    }
    DrawText(cr, v.pendingViewerName.empty() ? std::string(L(lang, "Bilinmeyen", "Unknown")) : v.pendingViewerName,
             systemFont(16, true), Theme::ColorTextPrimary, {x0 + 28, y0 + 104, 364, 20}, TextAlign::Center, true);
    DrawText(cr, L(lang, "Bağlantı İsteği", "Connection Request"), systemFont(16, true), Theme::ColorTextPrimary,
             {x0 + 28, y0 + 131, 364, 24}, TextAlign::Center, true);
    DrawText(cr, L(lang, "bilgisayarınıza bağlanmak istiyor", "wants to connect to your computer"), systemFont(12),
             Theme::ColorTextMuted, {x0 + 28, y0 + 165, 364, 18}, TextAlign::Center, true);
}

// The four permission switches the session will start with.
void drawApprovalToggles(DrawContext& g, const MainViewState& v, double x0, double y0) {
    cairo_t* cr = g.cr;
    struct ApprovalToggle {
        HitId id;
        bool on;
        const char* symbolOn;
        const char* symbolOff;
    };
    const ApprovalToggle toggles[] = {
        {HitID::ApprovalToggleAudio, v.pendingAudioAllowed, "speaker.wave.2", "speaker.slash"},
        {HitID::ApprovalToggleInput, v.pendingInputAllowed, "cursorarrow", "cursorarrow.slash"},
        {HitID::ApprovalToggleVideo, v.pendingVideoAllowed, "eye", "eye.slash"},
        {HitID::ApprovalToggleFileTransfer, v.pendingFileTransferAllowed, "folder", "folder.badge.minus"},
    };
    // Four 36 wide buttons with gaps of 8 take 168, which leaves 126 on either side of the 420
    // card. The row ends at y0 + 233, just above the y0 + 239 where drawApprovalModal starts the
    // next part.
    for (int i = 0; i < 4; ++i) {
        const ApprovalToggle& t = toggles[i];
        const Rect r{x0 + 126 + 44.0 * i, y0 + 197, 36, 36};
        const Theme::Color c = t.on ? Theme::ColorSuccess : Theme::ColorDanger;
        const char* symbol = t.on ? t.symbolOn : t.symbolOff;
        if (r.contains(v.lastMousePos)) {
            FillRoundedRect(cr, r, 8, c);
            DrawSFSymbol(cr, symbol, r, Theme::ColorTextPrimary, 13);
        } else {
            FillRoundedRect(cr, r, 8, Theme::ColorCard);
            StrokeRoundedRect(cr, r, 8, c, 1);
            DrawSFSymbol(cr, symbol, r, c, 13);
        }
        // Registered whether the switch is on or off, because the same action id serves both
        // directions.
        g.registerAction(t.id, r);
    }
}

// The sponsored picture, scaled to fit its box and centred in it.
void drawSponsoredImage(cairo_t* cr, const Image& image, const Rect& box) {
    const double iw = image.width(), ih = image.height();
    // The smaller of the two scales wins, so the whole picture fits 364 by 120. A 728 by 100
    // picture gets 0.5 from its width and 1.2 from its height: it is drawn 364 by 50, with 35 free
    // above and below.
    double s = 364.0 / iw;
    // A width of zero makes the first scale infinite; the height alone decides then.
    if (!std::isfinite(s)) s = 120.0 / ih;
    s = std::min(s, 120.0 / ih);
    const double dw = iw * s, dh = ih * s;
    // The clip is set before the translate and scale because the box is in dialog coordinates.
    // Restoring drops all three, which would otherwise affect everything drawn after the picture.
    cairo_save(cr);
    RoundedRectPath(cr, box, 8);
    cairo_clip(cr);
    cairo_translate(cr, box.x + (box.width - dw) / 2, box.y + (box.height - dh) / 2);
    cairo_scale(cr, s, s);
    cairo_set_source_surface(cr, image.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The sponsored content under the switches, from `c` down; returns where it ends.
double drawApprovalSponsoredContent(DrawContext& g, const MainViewState& v, const ApprovalDialogShape& a, double x0,
                                    double c) {
    // Handing back the same position lets the countdown and buttons move up into the unused room.
    if (!a.sponsoredShown) return c;
    cairo_t* cr = g.cr;
    const Rect box{x0 + 28, c + 14, 364, 120};
    FillRoundedRect(cr, box, 8, Theme::ColorBorder);
    if (v.adImage) drawSponsoredImage(cr, v.adImage, box);
    // Without a click address the box is drawn but takes no clicks.
    if (!v.adClickUrl.empty()) g.registerAction(HitID::ApprovalAdClick, box);
    c = box.maxY();
    if (a.withTitle) {
        DrawText(cr, v.adTitle, systemFont(11), Theme::ColorAccent, {x0 + 28, c + 6, 364, 20}, TextAlign::Center, true);
        c += 26;
    }
    return c;
}

void drawApprovalCountdown(cairo_t* cr, int32_t lang, const ApprovalDialogShape& a, double x0, double c) {
    // The bar and its text are placed from the end of the content above. They end at c + 42, ahead
    // of the buttons that drawApprovalModal puts at c + 58.
    drawCountdownBar(cr, {x0 + 28, c + 16, 364, 4}, a.remaining, a.late);
    char countdown[96];
    std::snprintf(countdown, sizeof countdown, "%s%ds", L(lang, "Otomatik red: ", "Auto-reject in "), a.remaining);
    DrawText(cr, countdown, systemFont(11), a.late ? Theme::ColorDanger : Theme::ColorTextMuted,
             {x0 + 28, c + 26, 364, 16}, TextAlign::Center, true);
}

}  // namespace

// Returns the first character of a UTF-8 name, or the fallback when the name is empty. Only ASCII
// letters are raised to capitals: "ali" gives "A", while a multi-byte letter comes back unchanged.
std::string nameInitial(std::string_view name, const char* fallback) {
    if (name.empty()) return fallback;
    const auto first = static_cast<unsigned char>(name[0]);
    if (first < 0x80) {
        std::string s(1, name[0]);
        if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s;
    }
    // Bytes of the form 10xxxxxx continue a character, so they are taken along with the first one.
    // Cutting after one byte would leave half a character for a name that starts with "İ", which
    // takes two.
    size_t n = 1;
    while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
    return std::string(name.substr(0, n));
}

// Centres the card unless it would then come closer than the clearance to the partner code field;
// in that case it moves left. In a window 1000 wide the centred card starts at 300, but with the
// field at 650 it starts at 238 and ends at 638.
Rect QuorvinMainView::connectingCardRect(double W, double H, bool withPassword) {
    constexpr double kWidth = 400;
    // Room between the card's edge and the field it keeps clear of.
    constexpr double kClearance = 12;
    // The 40 extra are the room the password field takes, the same 40 by which drawConnectingModal
    // moves its lower part down (from 217 to 257).
    const double height = withPassword ? 379 : 339;
    const double x0 = std::min((W - kWidth) / 2, partnerCodeFieldLeft(W) - kClearance - kWidth);
    return {x0, (H - height) / 2, kWidth, height};
}

// Draws one of three situations from the state: still connecting, ended with an error, or an error
// with the password field open for another try. It registers the field and buttons as it draws
// them, at the places they have in this frame.
void QuorvinMainView::drawConnectingModal(DrawContext& g, double W, double H) {
    cairo_t* cr = g.cr;
    const MainViewState& v = state_;
    const int32_t lang = v.currentLang;
    FillRect(cr, {0, 0, W, H}, Theme::ColorDimLayer);

    const Rect card = connectingCardRect(W, H, v.showConnectingPassword);
    const double x0 = card.x, y0 = card.y;
    drawDialogCard(cr, card);

    const std::string& code = v.connectingRoomCode;
    std::string knownName;
    {
        // The lock covers only the search. The name is copied out, so nothing points into the
        // records afterwards, and the lock is released before the avatar is loaded.
        std::lock_guard<std::mutex> lock(history_->mutex);
        // The first record with this code and a name wins; records without a name are passed over,
        // so a later one can still supply it.
        for (const ConnectionRecord& r : history_->records) {
            if (r.partnerId == code && !r.computerName.empty()) {
                knownName = r.computerName;
                break;
            }
        }
    }
    const Rect avatar{x0 + 169, y0 + 32, 62, 62};
    // An empty code skips the lookup. An image that tests false, from either branch, leads to the
    // initial of the known name, or of the code when there is none.
    if (Image img = code.empty() ? Image{} : loadPartnerAvatar(*history_, code)) {
        drawAvatarImage(cr, img, avatar);
    } else {
        drawInitialDisc(cr, avatar, nameInitial(knownName.empty() ? code : knownName, "?"));
    }
    const std::string title = !knownName.empty() ? knownName : groupedNineCharacterCode(code);
    DrawText(cr, title, systemFont(16, true), Theme::ColorTextPrimary, {x0 + 32, y0 + 110, 336, 22}, TextAlign::Center,
             true);
    // Once the dialog shows a definite error it no longer says it is connecting, and no
    // countdown runs: it waits for the user.
    const bool ended = v.connectingError && !v.showConnectingPassword;
    // The password case must come after the ended one: an error with the password field showing is
    // a rejected password the user can correct, not the end of the attempt.
    const std::string heading = ended                  ? Strings::connectingFailedHeading(lang)
                                : v.connectingError ? Strings::passwordRejectedHeading(lang)
                                                    : std::string(L(lang, "Bağlanıyor...", "Connecting..."));
    DrawText(cr, heading, systemFont(16, true), Theme::ColorTextPrimary, {x0 + 32, y0 + 139, 336, 26}, TextAlign::Center,
             true);
    DrawText(cr, v.connectingStatus ? *v.connectingStatus : std::string(L(lang, "Bağlanıyor...", "Connecting...")),
             systemFont(12), v.connectingError ? Theme::ColorDanger : Theme::ColorTextMuted, {x0 + 32, y0 + 177, 336, 20},
             TextAlign::Center, true);

    // The bar, the countdown text and the buttons all hang from this height, so showing the
    // password field moves them together.
    double yb = y0 + 217;
    if (v.showConnectingPassword) {
        // One bullet per typed character; the characters themselves are never drawn.
        const size_t typed = inputTextFor(HitID::InputConnectingPassword).length();
        std::string bullets;
        for (size_t i = 0; i < typed; ++i) bullets += "\u2022";
        DrawInputField(g, {x0 + 74, y0 + 209, 252, 32}, bullets, L(lang, "Şifre girin", "Enter password"),
                       v.focusedInput == HitID::InputConnectingPassword, HitID::InputConnectingPassword);
        yb = y0 + 257;
    }

    // No countdown is drawn for any error, a rejected password included, but its room stays and
    // the buttons keep their place.
    if (!v.connectingError) {
        // A start time of zero means the clock has not started, so the full timeout is shown.
        const int64_t elapsed = v.connectingStartTime > 0 ? nowSeconds() - v.connectingStartTime : 0;
        // Clamping the elapsed time to 1000 either way keeps the narrowing to int in range when
        // the start time is far from the present clock.
        const int remaining =
            static_cast<int>(connectingTimeoutSec() - std::max<int64_t>(std::min<int64_t>(elapsed, 1000), -1000));
        const int shown = remaining > 0 ? remaining : 0;
        const bool low = remaining <= 5;
        drawCountdownBar(cr, {x0 + 32, yb, 336, 4}, shown, low);
        char countdown[96];
        std::snprintf(countdown, sizeof countdown, "%s%ds", L(lang, "Otomatik red: ", "Auto-reject in "), shown);
        DrawText(cr, countdown, systemFont(11), low ? Theme::ColorDanger : Theme::ColorTextMuted,
                 {x0 + 32, yb + 12, 336, 18}, TextAlign::Center, true);
    }

    // The buttons end at yb + 90, which leaves 32 below them in both card heights: 339 - 307 and
    // 379 - 347.
    const double by = yb + 50;
    // Alone, the button is centred in the 400 card (130 on each side). With Connect beside it, the
    // pair has margins of 52 and a gap of 16.
    const Rect cancel{v.showConnectingPassword ? x0 + 52 : x0 + 130, by, 140, 40};
    const bool cancelHover = cancel.contains(v.lastMousePos);
    FillRoundedRect(cr, cancel, 8, cancelHover ? Theme::ColorDanger : Theme::ColorCard);
    StrokeRoundedRect(cr, cancel, 8, Theme::ColorDanger, 1.5);
    // Only the label changes to Close after a definite error; the action registered below is the
    // same.
    DrawText(cr, ended ? Strings::closeButton(lang) : std::string(L(lang, "İptal", "Cancel")), systemFont(13, true),
             cancelHover ? Theme::ColorTextPrimary : Theme::ColorDanger, cancel, TextAlign::Center, true);
    g.registerAction(HitID::ConnectingCancel, cancel);
    if (v.showConnectingPassword) {
        const Rect submit{x0 + 208, by, 140, 40};
        FillRoundedRect(cr, submit, 8, submit.contains(v.lastMousePos) ? Theme::ColorSuccessHover : Theme::ColorSuccess);
        DrawText(cr, L(lang, "Bağlan", "Connect"), systemFont(13, true), Theme::ColorTextPrimary, submit, TextAlign::Center,
                 true);
        g.registerAction(HitID::ConnectingSubmit, submit);
    }
}

// Measures first, then draws from top to bottom, each part starting where the one above ended. The
// buttons end 28 above the card's edge in every shape: without sponsored content c is y0 + 239,
// they start at 297, end at 335 and the height is 363.
void QuorvinMainView::drawApprovalModal(DrawContext& g, double W, double H) {
    FillRect(g.cr, {0, 0, W, H}, Theme::ColorDimLayer);
    const ApprovalDialogShape a = approvalDialogShape(state_, approvalElapsedSeconds());
    // This runs on each redraw, so the flag limits the impression to one. It is set before the
    // event is sent, so a redraw caused by the sending would not count a second time.
    if (a.sponsoredShown && !state_.adImpressionSent) {
        state_.adImpressionSent = true;
        sendAdEvent("impression");
    }
    const double x0 = (W - 420) / 2, y0 = (H - a.height) / 2;
    drawDialogCard(g.cr, {x0, y0, 420, a.height});
    drawApprovalRequester(g.cr, state_, x0, y0);
    drawApprovalToggles(g, state_, x0, y0);
    const double c = drawApprovalSponsoredContent(g, state_, a, x0, y0 + 239);
    drawApprovalCountdown(g.cr, state_.currentLang, a, x0, c);
    drawApprovalButtons(g, x0, c + 58, a.elapsed);
}

// Reject can be clicked at any time, while Accept gets its action only once the gate is open. Both
// are 140 wide with 16 between them and margins of 62.
void QuorvinMainView::drawApprovalButtons(DrawContext& g, double x0, double b, int64_t elapsed) {
    cairo_t* cr = g.cr;
    const MainViewState& v = state_;
    const int32_t lang = v.currentLang;
    const Rect reject{x0 + 62, b, 140, 38};
    const bool rejectHover = reject.contains(v.lastMousePos);
    FillRoundedRect(cr, reject, 8, rejectHover ? Theme::ColorDanger : Theme::ColorCard);
    StrokeRoundedRect(cr, reject, 8, Theme::ColorDanger, 1.5);
    DrawText(cr, L(lang, "Reddet", "Reject"), systemFont(13, true), rejectHover ? Theme::ColorTextPrimary : Theme::ColorDanger,
             reject, TextAlign::Center, true);
    g.registerAction(HitID::ApprovalReject, reject);

    const Rect accept{x0 + 218, b, 140, 38};
    if (approvalAcceptGated()) {
        // Waits for the sponsored content, at most ten seconds, whatever display time it asks.
        const int64_t left = sponsored::acceptGateSeconds(v.adDurationSec) - elapsed;
        // In this branch no action is registered for Accept, so the grey button is not just a
        // look: a click has nothing to reach.
        FillRoundedRect(cr, accept, 8, {0.25, 0.25, 0.25, 1});
        char label[64];
        std::snprintf(label, sizeof label, "%s (%ds)", L(lang, "Kabul Et", "Accept"), static_cast<int>(left));
        DrawText(cr, label, systemFont(13, true), Theme::ColorTextMuted, accept, TextAlign::Center, true);
    } else {
        FillRoundedRect(cr, accept, 8, Theme::ColorSuccess);
        DrawText(cr, L(lang, "Kabul Et", "Accept"), systemFont(13, true), Theme::ColorTextPrimary, accept, TextAlign::Center,
                 true);
        g.registerAction(HitID::ApprovalAccept, accept);
    }
}

}  // namespace quorvin
