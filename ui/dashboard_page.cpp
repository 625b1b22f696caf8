// The Dashboard's session cards: one per connected viewer, with its signal bars, the route and
// streaming figures, the time connected and the five session buttons.
#include <cairo.h>

#include <cmath>
#include <cstdio>

#include "base/clock.h"
#include "ui/quorvin_main_view.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

// The digits after `marker`, accumulated until a non-digit, the end, or the value passing 10.
std::optional<int> numberAfter(std::string_view name, std::string_view marker) {
    // Only the first occurrence of the marker is looked at. "Profile-7" gives 7; "Profile-12"
    // reaches 12, stops and gives null, and so does a marker with no digit right after it.
    const size_t at = name.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    int value = 0;
    for (size_t i = at + marker.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        // The value is at most 10 before another digit is taken, so it never passes 109 and a long
        // run of digits cannot overflow the int.
        if (value > 10) break;
    }
    if (value >= 1 && value <= 10) return value;
    return std::nullopt;
}

}  // namespace

// Returns a tier from 1 to 10, or 0 when the name tells none. The numbered markers are tried
// before the bare "LAN", which may stand anywhere in the name and means the top tier. A marker
// whose number is out of range does not end the search: "Profile-12 LAN" falls through both
// markers and gives 10.
int LegacyDeriveTierFromProfileName(std::string_view name) {
    if (name.empty()) return 0;
    if (auto t = numberAfter(name, "Profile-")) return *t;
    if (auto t = numberAfter(name, "WAN-")) return *t;
    return name.find("LAN") != std::string_view::npos ? 10 : 0;
}

// An empty route reads as a direct one. A route other than the two known words is shown
// untranslated, just as it came.
std::string routeText(const std::string& route, int32_t lang) {
    if (route.empty() || route == "Direct") return Theme::L(lang, "Doğrudan", "Direct");
    if (route == "Relay") return Theme::L(lang, "Röle", "Relay");
    return route;
}

// Builds the line piece by piece and leaves out what is unknown or not positive. A direct session
// at tier 7 with 20 Mbps, 35 ms and 3725 seconds gives "Direct - P7 - target 20 Mbps - 35 ms -
// 01:02:05".
std::string sessionInfoLine(const SessionCard& card, int tier, int64_t nowSeconds, int32_t lang) {
    std::string line = routeText(card.connectionRoute, lang);
    char buf[64];
    if (tier > 0) {
        std::snprintf(buf, sizeof buf, " - P%d", tier);
        line += buf;
    }
    if (card.profileMbps && *card.profileMbps > 0 && std::isfinite(*card.profileMbps)) {
        // The host reports the rate its encoder is set to produce, not a measured one: the line
        // says so rather than pass a target off as the traffic of the session.
        const double m = *card.profileMbps;
        // A rate within 0.05 of a whole number drops its decimal: 19.97 shows as 20, while 7.5
        // stays 7.5.
        if (std::fabs(m - std::round(m)) < 0.05) {
            std::snprintf(buf, sizeof buf, Theme::L(lang, " - hedef %.0f Mbps", " - target %.0f Mbps"),
                          std::round(m));
        } else {
            std::snprintf(buf, sizeof buf, Theme::L(lang, " - hedef %.1f Mbps", " - target %.1f Mbps"), m);
        }
        line += buf;
    }
    if (card.rttMs && *card.rttMs > 0) {
        std::snprintf(buf, sizeof buf, " - %d ms", *card.rttMs);
        line += buf;
    }
    if (card.connectedAt > 0) {
        // A start time ahead of the clock counts as zero rather than giving negative fields. Hours
        // are not wrapped into days: 90000 seconds show as 25:00:00.
        const int64_t d = std::max<int64_t>(0, nowSeconds - card.connectedAt);
        std::snprintf(buf, sizeof buf, " - %02d:%02d:%02d", static_cast<int>(d / 3600), static_cast<int>(d / 60 % 60),
                      static_cast<int>(d % 60));
        line += buf;
    }
    return line;
}

// The avatar, signal bars and text hang from the left edge L and the buttons from the right edge
// R, so only the text column changes with the width. With clickable false the card looks the same
// but registers no actions.
void QuorvinMainView::drawSessionCard(DrawContext& g, const SessionCard& card, size_t index, double y, double L,
                                      double R, bool clickable) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const Rect box{L, y, R - L, 76};
    FillRoundedRect(cr, box, 10, Theme::ColorCard);
    StrokeRoundedRect(cr, box, 10, Theme::ColorBorder, 1);

    const Rect avatar{L + 28, y + 12, 52, 52};
    if (card.viewerAvatar) {
        bool transparent = false;
        const Theme::Color bg = ComputeDominantColor(card.viewerAvatar, &transparent);
        DrawCircularAvatar(cr, card.viewerAvatar, avatar, bg, transparent);
    } else {
        FillOval(cr, avatar, card.hasInputControl ? Theme::ColorAccent : Theme::ColorInputBg);
        StrokeOval(cr, avatar, Theme::ColorTextMuted, 1.5);
        const std::string initial = nameInitial(card.viewerName, Theme::L(lang, "İ", "V"));
        DrawText(cr, initial, Theme::FontHeadingFont(), Theme::ColorTextPrimary, avatar, TextAlign::Center, true);
    }

    // A reported tier counts only within 1 to 10; otherwise the profile name is parsed. Tier 0
    // leaves all ten bars muted, so the colour chosen below does not show.
    int tier = 0;
    if (card.profileTier && *card.profileTier >= 1 && *card.profileTier <= 10) {
        tier = *card.profileTier;
    } else if (!card.profileName.empty()) {
        tier = LegacyDeriveTierFromProfileName(card.profileName);
    }
    const Theme::Color tierColor = tier >= 7 ? Theme::ColorSuccess : tier >= 4 ? Theme::ColorWarning : Theme::ColorDanger;
    for (int j = 0; j < 10; ++j) {
        // Bars grow from 1.6 to 16 high and share their bottom edge at y + 46, which is why the
        // top is found by subtracting the height.
        const double h = 1.6 * (j + 1);
        FillRoundedRect(cr, {L + 97 + 3.0 * j, y + 46 - h, 2, h}, 1.5, j < tier ? tierColor : Theme::ColorTextMuted);
    }

    const std::string name = card.viewerName.empty() ? Theme::L(lang, "İzleyici", "Viewer") : card.viewerName;
    // The column starts at L + 139 and ends at R - 266, which keeps long names 26 clear of the
    // leftmost button at R - 240. The line below uses the same width.
    DrawText(cr, name, Theme::FontHeadingFont(), Theme::ColorTextPrimary, {L + 139, y + 13, R - L - 405, 22},
             TextAlign::Left, true);
    DrawText(cr, sessionInfoLine(card, tier, nowSeconds(), lang), Theme::FontSmallFont(), Theme::ColorTextMuted,
             {L + 139, y + 37, R - L - 405, 18}, TextAlign::Left, true);

    const int k = static_cast<int>(index);
    const Rect disconnect{R - 64, y + 20, 36, 36};
    if (clickable) g.registerAction(sessionCardId(HitID::SessionDisconnect, k), disconnect);
    FillRoundedRect(cr, disconnect, 8, Theme::ColorDanger);
    DrawSFSymbol(cr, "xmark", disconnect, Theme::ColorTextPrimary, 13);

    struct StateButton {
        HitId base;
        double x;
        bool bad;
        const char* symbol;
    };
    // An unset permission is shown as allowed; only an explicit false turns the button red.
    const bool ftBlocked = card.fileTransferAllowed.has_value() && !*card.fileTransferAllowed;
    const StateButton buttons[] = {
        {HitID::SessionFileTransfer, R - 114, ftBlocked, ftBlocked ? "folder.badge.minus" : "folder"},
        {HitID::SessionVideoPause, R - 156, card.videoPaused, card.videoPaused ? "eye.slash" : "eye"},
        {HitID::SessionInputControl, R - 198, !card.hasInputControl, "cursorarrow"},
        {HitID::SessionAudioMute, R - 240, card.audioMuted, card.audioMuted ? "speaker.slash" : "speaker.wave.2"},
    };
    for (const StateButton& b : buttons) {
        const Rect r{b.x, y + 20, 36, 36};
        if (clickable) g.registerAction(sessionCardId(b.base, k), r);
        const Theme::Color c = b.bad ? Theme::ColorDanger : Theme::ColorSuccess;
        // Under the pointer the button is filled with its state colour; otherwise that colour is
        // used for the outline and symbol only.
        if (r.contains(state_.lastMousePos)) {
            FillRoundedRect(cr, r, 8, c);
            DrawSFSymbol(cr, b.symbol, r, Theme::ColorTextPrimary, 13);
        } else {
            FillRoundedRect(cr, r, 8, Theme::ColorCard);
            StrokeRoundedRect(cr, r, 8, c, 1);
            DrawSFSymbol(cr, b.symbol, r, c, 13);
        }
    }
}

}  // namespace quorvin
