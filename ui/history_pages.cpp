// The pages of the connection history and the saved devices: Recent connections (one entry per
// partner, as cards or rows), the Session log (every record, read only) and the Address book
// with its device dialog. The pages repaint on every pointer move, so only what lies inside the
// page panel is laid out and drawn, and avatars come decoded from the cache.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/quorvin_main_view.h"
#include "ui/strings.h"
#include "ui/text_format.h"

namespace quorvin {

namespace {

using namespace layout;
using Theme::L;

// The band over a list page: from the panel's rounded top-left corner down `height`, across to
// the view's right edge, so rows scrolled under the title disappear.
void listTitleBand(cairo_t* cr, double F, double W, double height) {
    // The path starts 10 below the band's top on the left edge, so the arc from pi to 3*pi/2
    // around (kSidebarWidth + 10, F - 10) rounds just that corner and ends at height F - 20. The
    // band's lower edge is F - 20 + height: with 76 it lies at F + 56, with 110 at F + 90. It has
    // to be painted after the rows and before the title, or it would leave the rows showing or
    // cover the title.
    cairo_new_path(cr);
    cairo_move_to(cr, kSidebarWidth, F - 10);
    cairo_arc(cr, kSidebarWidth + 10, F - 10, 10, M_PI, 3 * M_PI / 2);
    cairo_line_to(cr, kSidebarWidth + W + 56, F - 20);
    cairo_line_to(cr, kSidebarWidth + W + 56, F - 20 + height);
    cairo_line_to(cr, kSidebarWidth, F - 20 + height);
    cairo_close_path(cr);
    const Theme::Color c = Theme::ColorContentBg;
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_fill(cr);
}

// A row or card outline: accent while the pointer is in it.
void hoverOutline(cairo_t* cr, const Rect& r, double radius, bool hovered) {
    if (hovered) {
        StrokeRoundedRect(cr, r, radius, Theme::ColorAccent, 2);
    } else {
        StrokeRoundedRect(cr, r, radius, Theme::ColorBorder, 1);
    }
}

// A round button with a symbol: filled in `hot` while hovered, else the card colour with a
// muted ring.
void roundSymbolButton(cairo_t* cr, const Rect& r, const char* symbol, double size, bool hovered, Theme::Color hot,
                       Theme::Color idleSymbol) {
    if (hovered) {
        FillOval(cr, r, hot);
        StrokeOval(cr, r, hot, 1);
    } else {
        FillOval(cr, r, Theme::ColorCard);
        StrokeOval(cr, r, Theme::ColorTextMuted, 1);
    }
    DrawSFSymbol(cr, symbol, r, hovered ? Theme::ColorTextPrimary : idleSymbol, size);
}

// The duration of a history record: "59s", "1m 0s", "1h 1m"; in Turkish "59 sn", "1 dk 0 sn",
// "1 sa 1 dk".
std::string durationText(int32_t s, int32_t lang) {
    // Each pair of formats given to L must take the same ints in the same order, because the
    // arguments are shared by both languages.
    char buf[48];
    if (s <= 59) {
        std::snprintf(buf, sizeof buf, L(lang, "%d sn", "%ds"), s);
    } else if (s <= 3599) {
        std::snprintf(buf, sizeof buf, L(lang, "%d dk %d sn", "%dm %ds"), s / 60, s % 60);
    } else {
        // From an hour on the seconds are dropped: 7325 gives 7325 / 3600 = 2 and (7325 / 60) % 60
        // = 122 % 60 = 2, so "2h 2m".
        std::snprintf(buf, sizeof buf, L(lang, "%d sa %d dk", "%dh %dm"), s / 3600, (s / 60) % 60);
    }
    return buf;
}

// The line beside a page's title that says its store's file cannot be read, right-aligned up to
// `right` and kept clear of the title itself.
void unreadableLine(cairo_t* cr, const std::string& text, double titleRight, double right, double F) {
    const Theme::Font small = Theme::FontSmallFont();
    // A long text gets no more than the gap between title and right edge. With titleRight 500 and
    // right 800, a text 200 wide takes 204 and starts at 596, while one 400 wide is held to 300
    // and starts at 500. A gap of zero or less draws nothing.
    const double width = std::min(right - titleRight, MeasureTextWidth(cr, text, small) + 4);
    if (width <= 0) return;
    DrawText(cr, text, small, Theme::ColorWarning, {right - width, F, width, 40}, TextAlign::Right, true);
}

}  // namespace

// Finds out whether a history record belongs to a connection that still exists, by comparing
// timestamp and partner code with the open sessions and viewer windows. No result means the stored
// duration is the one to show. A record without a timestamp is refused first, since it could
// otherwise match a session whose timestamp is empty too. Any direction but "incoming" is handled
// as outgoing.
std::optional<QuorvinMainView::LiveConnection> QuorvinMainView::liveConnectionOf(const ConnectionRecord& r) const {
    if (r.timestamp.empty()) return std::nullopt;
    if (r.direction == "incoming") {
        for (const SessionCard& c : state_.activeSessions) {
            if (c.connectionTimestamp == r.timestamp && c.viewerCode == r.partnerId) return LiveConnection{false, c.connectedAt};
        }
        return std::nullopt;
    }
    // An outgoing record belongs to its window from the attempt until the session's end.
    const auto owns = [&r](const std::shared_ptr<OutgoingViewerWindow>& w) {
        // The null test comes first because the pending window, and a slot in the list, may hold
        // no window. A start of 0 or less also rules the window out, so a window that has not
        // begun an attempt claims no record.
        return w && w->connectionStart > 0 && w->connectionTimestamp == r.timestamp && w->partnerCode == r.partnerId;
    };
    // Established windows are searched before the pending one, so a window found in the list
    // counts as running even if it were still pending too. The pending result carries 0 as its
    // start; the log tests `connecting` first and does not read that value.
    for (const auto& w : state_.viewerWindowControllers) {
        if (owns(w)) return LiveConnection{false, w->connectionStart};
    }
    if (owns(state_.pendingViewerWindow)) return LiveConnection{true, 0};
    return std::nullopt;
}

// Schedules a single repaint one second ahead for the session log. A call while the timer runs
// does nothing, so the many repaints caused by pointer moves neither stack up ticks nor push the
// waiting one back.
void QuorvinMainView::keepLiveLogTicking() {
    if (liveLogTimer_.running()) return;
    // The callback holds a weak handle beside the raw `this`. It must test the handle before
    // touching any member, because the view may be gone by the time the main queue runs the tick.
    std::weak_ptr<int> alive = alive_;
    liveLogTimer_.start(1000, platform::mainQueue(), [this, alive] {
        if (!alive.lock()) return;
        // One tick per painting: the next painting that still finds a running row on the shown
        // log starts the next one.
        liveLogTimer_.stop();
        // Page 2 is the session log. On another page the tick asks for nothing and the chain ends;
        // painting the log again with a running row restarts it.
        if (state_.currentPage == 2) requestRepaint();
    });
}

std::string sessionDurationText(int32_t seconds, int32_t lang) { return durationText(seconds, lang); }

// c columns of at least 200 with gaps of 16 need 216 * c - 16, hence the 16 added before dividing.
// A width of 632 gives 648 / 216 = 3 columns, 631 gives 2. The lower bound of 1 keeps the page's
// divisions by the column count valid on a very narrow view.
int recentGridColumns(double width) { return std::max(1, static_cast<int>(std::floor((width + 16) / 216))); }

// Copies one record per partner, the first in stored order, and leaves out records without a
// partner id. It locks the history itself, so the caller must not hold that mutex. The position in
// this result, not the one in the full history, is what the cards and rows put into their click
// ids, so a click has to be resolved against the same order.
std::vector<ConnectionRecord> QuorvinMainView::distinctRecentRecords() const {
    std::vector<ConnectionRecord> out;
    std::lock_guard<std::mutex> lock(history_->mutex);
    for (const auto& r : history_->records) {
        if (r.partnerId.empty()) continue;
        // The linear search stays cheap because `out` never grows past kRecentEntryIds, however
        // long the history is.
        if (std::any_of(out.begin(), out.end(), [&](const ConnectionRecord& o) { return o.partnerId == r.partnerId; })) {
            continue;
        }
        out.push_back(r);
        if (out.size() >= static_cast<size_t>(kRecentEntryIds)) break;
    }
    return out;
}

// Draws the partner's picture from the cache or, when there is none, the first letter of the
// display name on an accent disc. The image stays the cache's own: it is drawn here and not
// released.
void QuorvinMainView::drawPartnerAvatar(cairo_t* cr, const Rect& r, const std::string& partnerId,
                                        const std::string& displayName, double initialSize) {
    const PartnerAvatar& a = avatarCache_.get(*history_, partnerId);
    if (a.image) {
        DrawCircularAvatar(cr, a.image, r, a.backdrop, a.inset);
        return;
    }
    FillOval(cr, r, Theme::ColorAccent);
    DrawText(cr, nameInitial(displayName, ""), Theme::Font::system(initialSize, Theme::Weight::Bold),
             Theme::ColorTextPrimary, r, TextAlign::Center, true);
}

// ---------------------------------------------------------------------------------------------
// Recent connections

void QuorvinMainView::drawRecentConnectionsPage(DrawContext& g, double left, double top, double right, double) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    state_.scrollTitleHeight = 76;
    // F adds the scroll offset back to `top`, so the title and its buttons hold their place while
    // the entries, laid out from y0, move with the scrolling.
    const double W = right - left, F = top + state_.scrollOffset, y0 = top + 60;
    bool historyEmpty = false, unreadable = false;
    {
        // This lock must end with its block: distinctRecentRecords takes the same non-recursive
        // mutex further down and would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(history_->mutex);
        historyEmpty = history_->records.empty();
        unreadable = history_->fileUnreadable();
    }
    // Kept as a lambda because both branches draw the title last, after the band or rectangle that
    // hides what lies under it.
    const auto title = [&](double width) {
        DrawText(cr, pageTitle(1, lang), Theme::FontTitleFont(), Theme::ColorTextPrimary, {left, F, width, 40},
                 TextAlign::Left, true);
    };
    if (historyEmpty) {
        state_.scrollContentHeight = 0;
        // A file that could not be read is not an empty history: say so, and that nothing of
        // this run is kept until it can be read.
        if (unreadable) {
            drawEmptyList(g, left, right, F + 116, "info.circle.fill", Strings::historyUnreadableHeading(lang).c_str(),
                          Strings::historyUnreadableDetail(lang).c_str());
        } else {
            drawEmptyList(g, left, right, F + 116, "clock", L(lang, "Son bağlantı yok", "No recent connections"),
                          L(lang, "Bağlandığınız cihazlar burada görünecek", "Devices you connect to will appear here"));
        }
        FillRect(cr, {kSidebarWidth, F - 20, W + 56, 76}, Theme::ColorContentBg);
        title(W - 100);
        return;
    }

    // The list can be empty although the history is not, when no record has a partner id. Both
    // layouts then get a content height of 0 and draw no entry.
    const std::vector<ConnectionRecord> entries = distinctRecentRecords();
    const size_t n = entries.size();
    // What the panel shows, and where buttons may take clicks (not under the title band).
    const double visibleTop = kTitleBarHeight, visibleBottom = g.viewHeight - kFooterHeight;
    const double clickTop = kTitleBarHeight + 76;
    // A button must lie wholly between the title band and the footer to take clicks. One that is
    // partly covered is still drawn but registers no action, so a click on the title or footer
    // cannot reach an entry beneath it.
    const auto clickable = [&](const Rect& r) { return r.y >= clickTop && r.maxY() <= visibleBottom; };
    const Point m = state_.lastMousePos;
    double content = 0;
    if (state_.rcGridView) {
        const int c = recentGridColumns(W);
        // The columns share the width left after the gaps. For W = 700 there are 3 columns, and
        // each card is (700 - 32) / 3, about 222.7 wide.
        const double cw = (W - 16.0 * (c - 1)) / c;
        // Rows are rounded up, 216 apart: 7 entries in 3 columns make 3 rows and 648 of content.
        content = n == 0 ? 0 : std::ceil(static_cast<double>(n) / c) * 216;
        for (size_t i = 0; i < n; ++i) {
            const double x = left + static_cast<double>(i % c) * (cw + 16);
            // The division i / c must stay an integer one, before the cast, to give the row
            // number. Entry 4 of 3 columns lands in column 1 (4 % 3) and row 1 (4 / 3), so its
            // card starts at y0 + 216.
            const double y = y0 + static_cast<double>(i / c) * 216;
            if (y > visibleBottom || y + 200 < visibleTop) continue;
            drawRecentCard(g, entries[i], static_cast<int>(i), {x, y, cw, 200}, m, clickable);
        }
    } else {
        content = static_cast<double>(n) * 76;
        for (size_t i = 0; i < n; ++i) {
            const double y = y0 + 76.0 * static_cast<double>(i);
            if (y > visibleBottom || y + 70 < visibleTop) continue;
            drawRecentRow(g, entries[i], static_cast<int>(i), {left, y, W, 70}, m, clickable);
        }
    }
    // The 96 is made of the 60 between `top` and the first entry, plus 36 below the last entry's
    // slot.
    state_.scrollContentHeight = content + 96;

    // Everything from here on covers the scrolled entries, so it must follow the loops: first the
    // band, then the title, the warning and the view buttons on top of it.
    listTitleBand(cr, F, W, 76);
    title(W - 100);
    if (unreadable) {
        // The text may run from 16 after the measured title to right - 88, which is 16 short of
        // the grid button at right - 72.
        unreadableLine(cr, Strings::historyUnreadableLine(lang),
                       left + MeasureTextWidth(cr, pageTitle(1, lang), Theme::FontTitleFont()) + 16, right - 88, F);
    }
    const Rect gridButton{right - 72, F + 5, 34, 30}, listButton{right - 34, F + 5, 34, 30};
    // Just the button of the view not in use registers an action. One toggle id therefore serves
    // both buttons, and a click on the current view's button does not switch away from it.
    const auto viewButton = [&](const Rect& r, const char* symbol, bool current) {
        if (current) {
            FillRoundedRect(cr, r, 6, Theme::ColorAccent);
            DrawSFSymbol(cr, symbol, r, Theme::ColorTextPrimary, 12);
        } else {
            g.registerAction(HitID::RecentViewToggle, r);
            FillRoundedRect(cr, r, 6, Theme::ColorCard);
            StrokeRoundedRect(cr, r, 6, Theme::ColorBorder, 1);
            DrawSFSymbol(cr, symbol, r, Theme::ColorTextMuted, 12);
        }
    };
    viewButton(gridButton, "square.grid.2x2", state_.rcGridView);
    viewButton(listButton, "list.bullet", !state_.rcGridView);
}

// Draws one grid card and registers its two buttons. `index` is the entry's position in the
// distinct list and goes into the click ids unchanged. `clickable` decides whether a button
// registers, and `m` is the pointer used for the hover looks. Without a computer name the grouped
// code serves as the heading, the separate code line is left out, and the time moves up from y +
// 130 to y + 110.
void QuorvinMainView::drawRecentCard(DrawContext& g, const ConnectionRecord& r, int index, const Rect& box, Point m,
                                     const std::function<bool(const Rect&)>& clickable) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const double x = box.x, y = box.y, cw = box.width;
    const std::string code = groupedCode(r.partnerId);
    const std::string name = r.computerName.empty() ? code : r.computerName;
    FillRoundedRect(cr, box, 12, Theme::ColorCard);
    hoverOutline(cr, box, 12, box.contains(m));

    const Rect avatar{x + (cw - 58) / 2, y + 20, 58, 58};
    drawPartnerAvatar(cr, avatar, r.partnerId, name, 18);
    const Point a{avatar.maxX(), avatar.maxY()};
    // The online mark sits in the lower right corner of the avatar's box: a disc of 14 in the card
    // colour, then the status disc of 10 set in by 2 on each side, which leaves a ring 2 wide that
    // separates it from the picture.
    FillOval(cr, {a.x - 14, a.y - 14, 14, 14}, Theme::ColorCard);
    FillOval(cr, {a.x - 12, a.y - 12, 10, 10}, r.online ? Theme::ColorSuccess : Theme::ColorTextMuted);

    DrawText(cr, name, Theme::FontHeadingFont(), Theme::ColorTextPrimary, {x + 8, y + 86, cw - 16, 22}, TextAlign::Center,
             false);
    double line = y + 110;
    if (!r.computerName.empty()) {
        DrawText(cr, code, Theme::FontBodyFont(), Theme::ColorTextSecondary, {x + 8, y + 110, cw - 16, 18},
                 TextAlign::Center, false);
        line = y + 130;
    }
    DrawText(cr, relativeTime(r.timestamp, lang), Theme::FontSmallFont(), Theme::ColorTextMuted, {x + 8, line, cw - 16, 16},
             TextAlign::Center, false);

    const Rect connect{x + 12, y + 160, cw - 24, 28};
    if (clickable(connect)) g.registerAction(recentConnectId(index), connect);
    FillRoundedRect(cr, connect, 8, connect.contains(m) ? Theme::ColorSuccessHover : Theme::ColorSuccess);
    DrawText(cr, L(lang, "Bağlan", "Connect"), Theme::Font::system(12, Theme::Weight::SemiBold), Theme::ColorTextPrimary,
             connect, TextAlign::Center, true);

    const Rect remove{x + cw - 28, y + 6, 22, 22};
    if (clickable(remove)) g.registerAction(recentRemoveId(index), remove);
    roundSymbolButton(cr, remove, "trash", 9, remove.contains(m), Theme::ColorDanger, Theme::ColorTextMuted);
}

void QuorvinMainView::drawRecentRow(DrawContext& g, const ConnectionRecord& r, int index, const Rect& row, Point m,
                                    const std::function<bool(const Rect&)>& clickable) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    // This L hides the translation function of the same name for the rest of the method, so no
    // L(lang, ...) call can be added here without renaming the variable.
    const double L = row.x, y = row.y, W = row.width;
    const std::string code = groupedCode(r.partnerId);
    FillRoundedRect(cr, row, 10, Theme::ColorCard);
    hoverOutline(cr, row, 10, row.contains(m));

    drawPartnerAvatar(cr, {L + 28, y + 12, 46, 46}, r.partnerId, r.computerName.empty() ? code : r.computerName, 15);
    FillOval(cr, {L + 63, y + 47, 12, 12}, Theme::ColorCard);
    FillOval(cr, {L + 65, y + 49, 8, 8}, r.online ? Theme::ColorSuccess : Theme::ColorTextMuted);

    // The texts start at 88 and are W - 286 wide, so they end at W - 198, 8 before the time column
    // at W - 190. A change to one of these numbers needs the others moved with it. A row without a
    // computer name shows its code alone, centred over the full height of 70.
    if (!r.computerName.empty()) {
        DrawText(cr, r.computerName, Theme::FontHeadingFont(), Theme::ColorTextPrimary, {L + 88, y + 15, W - 286, 20},
                 TextAlign::Left, false);
        DrawText(cr, code, Theme::FontSmallFont(), Theme::ColorTextMuted, {L + 88, y + 37, W - 286, 18}, TextAlign::Left,
                 false);
    } else {
        DrawText(cr, code, Theme::FontHeadingFont(), Theme::ColorTextPrimary, {L + 88, y, W - 286, 70}, TextAlign::Left,
                 true);
    }
    DrawText(cr, relativeTime(r.timestamp, lang), Theme::FontSmallFont(), Theme::ColorTextMuted, {L + W - 190, y, 90, 70},
             TextAlign::Right, true);

    // Both buttons are 24 wide: connect covers W - 88 to W - 64 and remove W - 52 to W - 28. The
    // 12 between them keeps their click areas apart.
    const Rect remove{L + W - 52, y + 23, 24, 24}, connect{L + W - 88, y + 23, 24, 24};
    if (clickable(connect)) g.registerAction(recentConnectId(index), connect);
    if (clickable(remove)) g.registerAction(recentRemoveId(index), remove);
    roundSymbolButton(cr, remove, "trash", 11, remove.contains(m), Theme::ColorDanger, Theme::ColorTextMuted);
    roundSymbolButton(cr, connect, "arrow.right", 12, connect.contains(m), Theme::ColorSuccess, Theme::ColorSuccess);
}

// ---------------------------------------------------------------------------------------------
// Session log

void QuorvinMainView::drawSessionLogPage(DrawContext& g, double left, double top, double right, double) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    state_.scrollTitleHeight = 110;
    const double W = right - left, F = top + state_.scrollOffset, H = F + 56;
    // The 296 are the fixed parts of a row: margins of 28 on both sides, 50 for the type, 90 for
    // the duration and 100 for the time. Name and id split the rest 65 to 35. For W = 800, M is
    // 504, the columns are 327.6 and 176.4, and x5 falls on right - 128, where the header puts
    // "When". On a narrow view M stops shrinking at 200.
    const double M = std::max(W - 296, 200.0);
    const double x1 = left + 28, w1 = 0.65 * M, x2 = x1 + w1, w2 = 0.35 * M, x3 = x2 + w2, x4 = x3 + 50, x5 = x4 + 90;
    const Theme::Font small = Theme::FontSmallFont(), body = Theme::FontBodyFont(), heading = Theme::FontHeadingFont();
    const auto header = [&] {
        const Theme::Color muted = Theme::ColorTextMuted;
        DrawText(cr, pageTitle(2, lang), Theme::FontTitleFont(), Theme::ColorTextPrimary, {left, F, W, 40},
                 TextAlign::Left, true);
        DrawText(cr, L(lang, "Cihaz Adı", "Device Name"), small, muted, {x1, H, w1, 20}, TextAlign::Left, false);
        DrawText(cr, L(lang, "Cihaz Kimliği", "Device ID"), small, muted, {x2, H, w2, 20}, TextAlign::Center, false);
        DrawText(cr, L(lang, "Tür", "Type"), small, muted, {x3, H, 50, 20}, TextAlign::Center, false);
        DrawText(cr, L(lang, "Süre", "Duration"), small, muted, {x4, H, 90, 20}, TextAlign::Center, false);
        DrawText(cr, L(lang, "Zaman", "When"), small, muted, {right - 128, H, 100, 20}, TextAlign::Center, false);
        FillRect(cr, {left, H + 24, W, 1}, Theme::ColorBorder);
    };

    // Only the rows inside the panel are copied and drawn: the log holds up to 1000.
    const double firstY = top + 92;
    const double visibleTop = kTitleBarHeight + 90, visibleBottom = g.viewHeight - kFooterHeight;
    std::vector<ConnectionRecord> rows;
    size_t n = 0, first = 0;
    bool unreadable = false;
    {
        // Flag, count and visible rows are all taken under one lock, so they describe the same
        // state of the log. The copies let the drawing below run without holding the mutex; n
        // stays the full count because the scroll height depends on it.
        std::lock_guard<std::mutex> lock(history_->mutex);
        const auto& records = history_->records;
        unreadable = history_->fileUnreadable();
        n = records.size();
        if (n > 0) {
            // Computes the first row whose lower edge may reach the panel. With visibleTop -
            // firstY = 500 it is floor(444 / 62) = 7. Rounding down may copy one hidden row (row 7
            // ends at 490 here) but never skips a visible one.
            const double from = std::floor((visibleTop - firstY - 56) / 62);
            // The sign is tested before the cast because converting a negative double to size_t is
            // undefined. The bound n covers a scroll position beyond the end of the log: then no
            // row is copied, while the height below is still set from n.
            first = from <= 0 ? 0 : std::min(n, static_cast<size_t>(from));
            for (size_t i = first; i < n; ++i) {
                if (firstY + 62.0 * static_cast<double>(i) > visibleBottom) break;
                rows.push_back(records[i]);
            }
        }
    }
    if (n == 0) {
        state_.scrollContentHeight = 0;
        header();
        if (unreadable) {
            drawEmptyList(g, left, right, F + 132, "info.circle.fill", Strings::historyUnreadableHeading(lang).c_str(),
                          Strings::historyUnreadableDetail(lang).c_str());
        } else {
            drawEmptyList(g, left, right, F + 132, "clock", L(lang, "Son bağlantı yok", "No recent connections"),
                          L(lang, "Bağlantı geçmişiniz burada görünecek", "Your connection history will appear here"));
        }
        return;
    }
    const Point m = state_.lastMousePos;
    bool anyRunning = false;
    for (size_t k = 0; k < rows.size(); ++k) {
        const ConnectionRecord& r = rows[k];
        // `rows` starts at record `first`, so the position needs first + k; k alone would draw the
        // copied rows at the top of the log.
        const double y = firstY + 62.0 * static_cast<double>(first + k);
        const Rect row{left, y, W, 56};
        FillRoundedRect(cr, row, 10, Theme::ColorCard);
        hoverOutline(cr, row, 10, row.contains(m));
        DrawText(cr, r.computerName.empty() ? std::string(L(lang, "Bilinmeyen", "Unknown")) : r.computerName, heading,
                 Theme::ColorTextPrimary, {x1, y, w1, 56}, TextAlign::Left, true);
        if (r.partnerId.empty()) {
            DrawText(cr, "\u2014", body, Theme::ColorTextMuted, {x2, y, w2, 56}, TextAlign::Center, true);
        } else {
            DrawText(cr, groupedCode(r.partnerId), body, Theme::ColorTextSecondary, {x2, y, w2, 56}, TextAlign::Center, true);
        }
        const bool incoming = r.direction == "incoming";
        DrawSFSymbol(cr, incoming ? "arrow.down.circle.fill" : "arrow.up.circle.fill", {x3, y, 50, 56},
                     incoming ? Theme::ColorSuccess : Theme::ColorAccent, 14);
        // A connection that still runs has no length yet: it says so, with its time so far.
        if (const auto live = liveConnectionOf(r); live && live->connecting) {
            DrawText(cr, Strings::sessionConnecting(lang), body, Theme::ColorTextMuted, {x4, y, 90, 56}, TextAlign::Center,
                     true);
        } else if (live) {
            // A row that is still connecting does not set this flag, as its text does not change
            // with time and needs no tick.
            anyRunning = true;
            // A clock set back would make the difference negative, so it is held at 0. The upper
            // bound makes the cast to int32_t below lossless. A session since 1000 seen at 1075
            // shows "1m 15s".
            const int64_t so = std::clamp<int64_t>(nowSeconds() - live->since, 0, INT32_MAX);
            DrawText(cr, Strings::sessionRunning(lang), small, Theme::ColorSuccess, {x4, y + 8, 90, 20}, TextAlign::Center,
                     true);
            DrawText(cr, durationText(static_cast<int32_t>(so), lang), body, Theme::ColorTextSecondary,
                     {x4, y + 26, 90, 22}, TextAlign::Center, true);
        } else {
            DrawText(cr, durationText(r.durationSec, lang), body, Theme::ColorTextSecondary, {x4, y, 90, 56},
                     TextAlign::Center, true);
        }
        DrawText(cr, relativeTime(r.timestamp, lang), small, Theme::ColorTextMuted, {x5, y, right - 28 - x5, 56},
                 TextAlign::Center, true);
    }
    // 62 per row, plus the 92 above the first row and 40 below the last slot: 10 records give 752.
    state_.scrollContentHeight = static_cast<double>(n) * 62 + 132;
    listTitleBand(cr, F, W, 110);
    header();
    if (unreadable) {
        unreadableLine(cr, Strings::historyUnreadableLine(lang),
                       left + MeasureTextWidth(cr, pageTitle(2, lang), Theme::FontTitleFont()) + 16, right, F);
    }
    // Asked for at the end of each painting that drew a running row, which is what keeps the times
    // counting. Running rows scrolled out of the panel are not in `rows` and so cause no ticks.
    if (anyRunning) keepLiveLogTicking();
}

// ---------------------------------------------------------------------------------------------
// Address book

void QuorvinMainView::drawAddressBookPage(DrawContext& g, double left, double top, double right, double) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    state_.scrollTitleHeight = 74;
    const double W = right - left, F = top + state_.scrollOffset;
    bool unreadable = false, heldByLoad = false;
    {
        // Two flags with different uses: `unreadable` chooses the warning texts, `heldByLoad`
        // greys the Add button. The block ends the lock because the same mutex is taken again for
        // the rows.
        std::lock_guard<std::mutex> lock(addressBook_->mutex);
        unreadable = addressBook_->fileUnreadable();
        heldByLoad = addressBook_->fileUnreadableSinceLoad();
    }
    const auto titleAndButton = [&](bool withLine) {
        DrawText(cr, pageTitle(3, lang), Theme::FontTitleFont(), Theme::ColorTextPrimary, {left, F, W - 160, 40},
                 TextAlign::Left, true);
        // While the file could not be read no device is taken; a click on the greyed button
        // looks at the file again.
        DrawIconButton(g, {right - 130, F + 5, 130, 30}, L(lang, "Cihaz Ekle", "Add Device"),
                       heldByLoad ? Theme::ColorHover : Theme::ColorAccent,
                       heldByLoad ? Theme::ColorTextMuted : Theme::ColorTextPrimary);
        // Beside the devices still shown; an empty page says it in its own words.
        if (unreadable && withLine) {
            // The warning ends at right - 146, 16 before the Add button, which begins at right -
            // 130.
            unreadableLine(cr, Strings::addressBookUnreadableLine(lang),
                           left + MeasureTextWidth(cr, pageTitle(3, lang), Theme::FontTitleFont()) + 16, right - 146, F);
        }
    };
    // Rows inside the panel only; the book has no size limit.
    const double visibleTop = kTitleBarHeight, visibleBottom = g.viewHeight - kFooterHeight;
    const double clickTop = kTitleBarHeight + 76;
    const double firstY = top + 60;
    std::vector<AddressBookEntry> rows;
    size_t n = 0, first = 0;
    {
        std::lock_guard<std::mutex> lock(addressBook_->mutex);
        const auto& entries = addressBook_->entries;
        n = entries.size();
        // The same rounding down as in the session log, for rows 72 high and 78 apart. An empty
        // book needs no test of its own: the minimum with n makes `first` 0 and the loop does not
        // run.
        const double from = std::floor((visibleTop - firstY - 72) / 78);
        first = from <= 0 ? 0 : std::min(n, static_cast<size_t>(from));
        for (size_t i = first; i < n; ++i) {
            if (firstY + 78.0 * static_cast<double>(i) > visibleBottom) break;
            rows.push_back(entries[i]);
        }
    }
    if (n == 0) {
        state_.scrollContentHeight = 0;
        titleAndButton(false);
        if (unreadable) {
            drawEmptyList(g, left, right, F + 116, "info.circle.fill", Strings::addressBookUnreadableHeading(lang).c_str(),
                          Strings::addressBookUnreadableDetail(lang).c_str());
        } else {
            drawEmptyList(g, left, right, F + 116, "person.crop.rectangle", L(lang, "Kayıtlı cihaz yok", "No saved devices"),
                          L(lang, "Kimlik girmeden hızlıca bağlanmak için cihaz ekleyin",
                            "Add devices to quickly connect without entering an ID"));
        }
        return;
    }
    // O is the width shared by label and code, P half of it. For W = 800, O = 612 and P = 306: the
    // label spans left + 28 to left + 334, the code left + 344 to left + 640. That is right - 160,
    // 8 before the edit button.
    const double O = right - 160 - (left + 28), P = O / 2;
    const Point m = state_.lastMousePos;
    // While the device dialog is open its own controls take the clicks; the rows still show.
    for (size_t k = 0; k < rows.size(); ++k) {
        const AddressBookEntry& e = rows[k];
        // The index in the whole book, not in the copied rows. It places the row and goes into
        // both click ids, and openEditDeviceModal uses such an index directly on the entries.
        const int i = static_cast<int>(first + k);
        const double y = firstY + 78.0 * i;
        const Rect row{left, y, W, 72};
        FillRoundedRect(cr, row, 10, Theme::ColorCard);
        hoverOutline(cr, row, 10, row.contains(m));
        const bool hasPassword = !e.unattendedPw.empty();
        // A label 22 high is centred in the row of 72 at (72 - 22) / 2 = 25. With a stored
        // password it moves up to 13 to make room for the lock symbol at 41.
        DrawText(cr, e.label, Theme::FontHeadingFont(), Theme::ColorTextPrimary,
                 {left + 28, y + (hasPassword ? 13 : 25), P, 22}, TextAlign::Left, true);
        DrawText(cr, groupedCode(e.partnerId), Theme::FontBodyFont(), Theme::ColorTextSecondary,
                 {left + 38 + P, y, O - P - 10, 72}, TextAlign::Left, true);
        if (hasPassword) DrawSFSymbol(cr, "lock.fill", {left + 28, y + 41, 18, 18}, Theme::ColorAccent, 10);

        const Rect connect{right - 108, y + 20, 80, 32}, edit{right - 152, y + 20, 36, 32};
        // The edit button has the same top and height as the connect button, so this one test
        // holds for both.
        const bool clickable = connect.y >= clickTop && connect.maxY() <= visibleBottom;
        if (clickable) g.registerAction(addressBookConnectId(i), connect);
        FillRoundedRect(cr, connect, 8, connect.contains(m) ? Theme::ColorSuccessHover : Theme::ColorSuccess);
        DrawText(cr, L(lang, "Bağlan", "Connect"), Theme::FontBodyFont(), Theme::ColorTextPrimary, connect,
                 TextAlign::Center, true);
        if (clickable) g.registerAction(addressBookEditId(i), edit);
        FillRoundedRect(cr, edit, 8, edit.contains(m) ? Theme::ColorHover : Theme::ColorCard);
        StrokeRoundedRect(cr, edit, 8, Theme::ColorBorder, 1);
        DrawSFSymbol(cr, "pencil", edit, Theme::ColorTextSecondary, 12);
    }
    state_.scrollContentHeight = static_cast<double>(n) * 78 + 96;
    listTitleBand(cr, F, W, 76);
    titleAndButton(true);
}

// Paints the device dialog over the dimmed view. The same dialog adds and edits: a negative
// editDeviceIndex means a new device, while an index from 0 up changes the heading and brings the
// Delete button. The field contents are read through modalTextFor, the same place
// openEditDeviceModal fills and saveDeviceFromModal reads.
void QuorvinMainView::drawAddDeviceModal(DrawContext& g, double width, double height) {
    cairo_t* cr = g.cr;
    const int32_t lang = state_.currentLang;
    const Point m = state_.lastMousePos;
    FillRect(cr, {0, 0, width, height}, {0, 0, 0, 0.45});
    const double x0 = (width - 440) / 2, y0 = (height - 440) / 2;
    const Rect cardRect{x0, y0, 440, 440};
    // A soft shadow 4 below the card.
    for (int i = 8; i >= 1; --i) {
        // Eight translucent layers from largest to smallest, 16 down to 2 wider than the card. A
        // point under all of them ends at 1 - 0.9375^8, about 0.40 opacity, and the outer edge
        // gets a single layer, which makes the fade. The card must be drawn afterwards to cover
        // the middle.
        const double s = i * 2;
        FillRoundedRect(cr, {x0 - s / 2, y0 + 4 - s / 2, 440 + s, 440 + s}, 16 + s / 2, {0, 0, 0, 0.5 / 8});
    }
    FillRoundedRect(cr, cardRect, 16, Theme::ColorCard);
    StrokeRoundedRect(cr, cardRect, 16, Theme::ColorBorder, 1);
    const Theme::Font small = Theme::FontSmallFont(), body = Theme::FontBodyFont();
    DrawText(cr, state_.editDeviceIndex < 0 ? L(lang, "Cihaz Ekle", "Add Device") : L(lang, "Cihazı Düzenle", "Edit Device"),
             Theme::FontHeadingFont(), Theme::ColorTextPrimary, {x0 + 28, y0 + 28, 384, 28}, TextAlign::Center, false);

    const auto field = [&](HitId id, const Rect& r, std::string_view placeholder, bool masked) {
        const TextField& f = modalTextFor(id);
        const bool focused = state_.focusedInput == id;
        const FieldPresentation shown = f.present(masked);
        // Only the focused field hands over its full presentation; the others pass null and show
        // just the text. `shown` is a local, so the pointer is valid for this call alone.
        DrawInputField(g, r, shown.text, placeholder, focused, id, nullptr, TextAlign::Left, focused ? &shown : nullptr);
    };
    DrawText(cr, L(lang, "Cihaz Adı", "Device Name"), small, Theme::ColorTextMuted, {x0 + 28, y0 + 76, 384, 18},
             TextAlign::Left, false);
    field(HitID::ModalDeviceName, {x0 + 28, y0 + 102, 384, 40}, L(lang, "ör. Ofis PC", "e.g. Office PC"), false);
    DrawText(cr, L(lang, "Cihaz Kimliği", "Device ID"), small, Theme::ColorTextMuted, {x0 + 28, y0 + 160, 384, 18},
             TextAlign::Left, false);
    field(HitID::ModalDeviceId, {x0 + 28, y0 + 186, 384, 40}, L(lang, "9 haneli uzak kimlik", "9-digit remote ID"), false);
    const double a = FontAscent(cr, small);
    DrawSFSymbol(cr, "lock.fill", {x0 + 30, y0 + 246 + (a - 12) / 2, 12, 12}, Theme::ColorTextSecondary, 10);
    DrawText(cr, L(lang, "Gözetimsiz Erişim Şifresi (isteğe bağlı)", "Unattended Access Password (optional)"), small,
             Theme::ColorTextMuted, {x0 + 52, y0 + 244, 360, 22}, TextAlign::Left, false);
    DrawText(cr, L(lang, "Şifre", "Password"), small, Theme::ColorTextSecondary, {x0 + 28, y0 + 284, 384, 18},
             TextAlign::Left, false);
    field(HitID::ModalUnattendedPassword, {x0 + 28, y0 + 310, 384, 40}, L(lang, "Gözetimsiz şifre", "Unattended password"),
          true);

    // Why the last Save kept nothing, between the fields and the buttons.
    if (!state_.deviceDialogError.empty() && state_.deviceDialogErrorFor == deviceDialogTexts()) {
        // Shown only while the three fields still hold what they held when the message was set, so
        // any edit hides it.
        DrawText(cr, state_.deviceDialogError, small, Theme::ColorDanger, {x0 + 28, y0 + 352, 384, 20}, TextAlign::Center,
                 true);
    }

    const bool editing = state_.editDeviceIndex >= 0;
    const double by = y0 + 374;
    // Both layouts are centred on the card's middle at 220. Editing has three buttons of 100 with
    // gaps of 12, from 58 to 382; adding has two of 120 with a gap of 16, from 92 to 348.
    const Rect cancel = editing ? Rect{x0 + 170, by, 100, 38} : Rect{x0 + 92, by, 120, 38};
    const Rect save = editing ? Rect{x0 + 282, by, 100, 38} : Rect{x0 + 228, by, 120, 38};
    if (editing) {
        const Rect del{x0 + 58, by, 100, 38};
        const bool hot = del.contains(m);
        g.registerAction(HitID::ModalDelete, del);
        FillRoundedRect(cr, del, 8, hot ? Theme::ColorDanger : Theme::ColorCard);
        StrokeRoundedRect(cr, del, 8, Theme::ColorDanger, 1.5);
        DrawText(cr, L(lang, "Sil", "Delete"), body, hot ? Theme::ColorTextPrimary : Theme::ColorDanger, del,
                 TextAlign::Center, true);
    }
    g.registerAction(HitID::ModalCancel, cancel);
    FillRoundedRect(cr, cancel, 8, cancel.contains(m) ? Theme::ColorHover : Theme::ColorCard);
    StrokeRoundedRect(cr, cancel, 8, Theme::ColorBorder, 1);
    DrawText(cr, L(lang, "İptal", "Cancel"), body, Theme::ColorTextSecondary, cancel, TextAlign::Center, true);
    g.registerAction(HitID::ModalSave, save);
    FillRoundedRect(cr, save, 8, save.contains(m) ? Theme::ColorAccentHover : Theme::ColorAccent);
    DrawText(cr, L(lang, "Kaydet", "Save"), body, Theme::ColorTextPrimary, save, TextAlign::Center, true);
}

// Opens the dialog with the entry at `index`. The entry is copied under the lock, and an index
// outside the book leaves everything as it was. The old texts are cleared before the three fields
// are filled, so nothing typed in an earlier dialog remains. The index stays in the state, and
// saveDeviceFromModal later uses it to tell a replacement from a new entry.
void QuorvinMainView::openEditDeviceModal(int index) {
    AddressBookEntry entry;
    {
        std::lock_guard<std::mutex> lock(addressBook_->mutex);
        if (index < 0 || static_cast<size_t>(index) >= addressBook_->entries.size()) return;
        entry = addressBook_->entries[static_cast<size_t>(index)];
    }
    state_.showAddDeviceModal = true;
    state_.editDeviceIndex = index;
    state_.deviceDialogError.clear();
    state_.modalTexts.clear();
    modalTextFor(HitID::ModalDeviceName).setText(entry.label);
    modalTextFor(HitID::ModalDeviceId).setText(entry.partnerId);
    modalTextFor(HitID::ModalUnattendedPassword).setText(entry.unattendedPw);
    setFocusedInput(HitID::ModalDeviceName);
    if (window_) window_->makeFirstResponder();
}

// Checks the fields, then adds or replaces the entry through commitDeviceChange. An empty name or
// a code whose length is not nine changes nothing and leaves the dialog open with a message; when
// both are wrong, the missing name is the one reported.
void QuorvinMainView::saveDeviceFromModal() {
    const int32_t lang = state_.currentLang;
    const std::string name = modalTextFor(HitID::ModalDeviceName).text();
    const std::string code = modalTextFor(HitID::ModalDeviceId).text();
    if (name.empty() || code.size() != 9) {
        // The log line carries the lengths, not the name or the code themselves.
        std::printf("[AddressBook] Validation failed: label=%lu, pid=%lu\n", static_cast<unsigned long>(name.size()),
                    static_cast<unsigned long>(code.size()));
        // The dialog stays with what was typed, and says what to mend.
        sayDeviceDialogError(name.empty() ? Strings::deviceNameMissing(lang)
                                          : Strings::deviceCodeNotNineDigits(code.size(), lang));
        requestRepaint();
        return;
    }
    AddressBookEntry entry;
    entry.label = name;
    entry.partnerId = code;
    entry.unattendedPw = modalTextFor(HitID::ModalUnattendedPassword).text();
    const int32_t index = state_.editDeviceIndex;
    // The lambda moves `entry` into the book, so it may run only once; commitDeviceChange calls it
    // a single time. The index is compared with the list again here because the list may have
    // become shorter while the dialog was open.
    const bool kept = commitDeviceChange([&](std::vector<AddressBookEntry>& entries) {
        if (index < 0) {
            entries.push_back(std::move(entry));
            return true;
        }
        if (static_cast<size_t>(index) >= entries.size()) return false;
        entries[static_cast<size_t>(index)] = std::move(entry);
        return true;
    });
    // `kept` is also true when the index was gone and nothing changed. It is false when the change
    // was refused or not written, and then the dialog stays open with its message.
    if (kept) closeAddDeviceModal();
    requestRepaint();
}

// Applies a change to the book and keeps it only if it could be saved. `change` runs with the
// book's mutex held, so it must not lock the book itself. When it returns false it must have left
// the entries untouched, because that path restores nothing. A result of false from this method
// means the dialog has been given an error text.
bool QuorvinMainView::commitDeviceChange(const std::function<bool(std::vector<AddressBookEntry>&)>& change) {
    const int32_t lang = state_.currentLang;
    // A book whose file could not be read takes nothing: what it saved would be lost with it.
    if (!addressBook_->readAgainIfUnreadable()) {
        sayDeviceDialogError(Strings::deviceNotSavedUnreadable(lang));
        return false;
    }
    // Held across the change, the save and the restoring, so code that takes the lock never sees
    // entries that a failed save is about to undo.
    std::lock_guard<std::mutex> lock(addressBook_->mutex);
    std::vector<AddressBookEntry> before = addressBook_->entries;
    // An index that is gone changes nothing, and the dialog closes as it would have.
    if (!change(addressBook_->entries)) return true;
    if (addressBook_->save()) {
        state_.deviceDialogError.clear();
        return true;
    }
    // Not written: the page must not show what the file does not hold.
    addressBook_->entries = std::move(before);
    // The unreadable state is asked again after the failed save, since it decides which of the two
    // messages fits.
    sayDeviceDialogError(addressBook_->fileUnreadable() ? Strings::deviceNotSavedUnreadable(lang)
                                                        : Strings::deviceNotSaved(lang));
    return false;
}

// Stores the message together with the field texts it is about; the dialog compares the two when
// painting, so no edit handler has to clear it. Typing the same texts again brings the message
// back.
void QuorvinMainView::sayDeviceDialogError(std::string text) {
    state_.deviceDialogError = std::move(text);
    state_.deviceDialogErrorFor = deviceDialogTexts();
}

std::string QuorvinMainView::deviceDialogTexts() {
    // The line breaks keep the fields apart in the comparison. Without them the name "Lab1" with
    // the ID "23" and the name "Lab" with the ID "123" would both read "Lab123".
    return modalTextFor(HitID::ModalDeviceName).text() + '\n' + modalTextFor(HitID::ModalDeviceId).text() + '\n' +
           modalTextFor(HitID::ModalUnattendedPassword).text();
}

}  // namespace quorvin
