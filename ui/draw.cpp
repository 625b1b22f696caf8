/*
 * Draws the shapes, texts and controls the views are built from, on top of cairo and Pango. Text
 * goes through one routine that cleans the UTF-8, lays it out on a single line, shortens it to its
 * rectangle and can report where a caret falls. Controls are put together from the fill, stroke
 * and text functions, and those that take a DrawContext also register their clickable or editable
 * area in it. While a DrawRecorder lives on the thread, fills, texts and symbols are noted in it
 * as well as painted; outlines are not.
 */
#include "ui/draw.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/symbols.h"

namespace quorvin {

namespace {

// The innermost recorder alive on this thread, or null when nothing is recorded. Being per thread,
// it does not pick up drawing done on another one.
thread_local DrawRecorder* tlsRecorder = nullptr;

void recordFill(const Rect& r, Theme::Color color, double radius) {
    if (DrawRecorder* rec = tlsRecorder) rec->fills.push_back({r, color, radius});
}

void setColor(cairo_t* cr, Theme::Color c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Owns one reference to a Pango layout and drops it at the end of the scope. It must not be
// copied, since both copies would drop the same reference.
struct Layout {
    PangoLayout* layout = nullptr;
    ~Layout() {
        if (layout) g_object_unref(layout);
    }
};

// A one-line layout at 72 dpi: a point is a pixel at scale 1.
PangoLayout* makeLayout(cairo_t* cr, const std::string& text, const Theme::Font& font) {
    // The caller owns the returned layout and wraps it in Layout. The text must be valid UTF-8 by
    // now; callers sanitize it or pass a literal.
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), 72.0);
    // Tells the layout that its context has changed, so that it does not keep measurements made at
    // the earlier resolution.
    pango_layout_context_changed(layout);
    pango_layout_set_font_description(layout, font.description());
    // Line breaks in the text are shown as characters instead of starting new lines, which keeps a
    // name with a newline to one row.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    return layout;
}

PangoAlignment pangoAlign(TextAlign a) {
    switch (a) {
        case TextAlign::Right: return PANGO_ALIGN_RIGHT;
        case TextAlign::Center: return PANGO_ALIGN_CENTER;
        case TextAlign::Left: break;
    }
    return PANGO_ALIGN_LEFT;
}

// The optional parts of a text draw. The caret index counts bytes of the text passed in, and the
// position is written only when there is both an index and a place to put it.
struct TextRun {
    PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_END;
    PangoAttrList* attributes = nullptr;  // taken over
    int caretIndex = -1;                  // byte index whose position is reported
    Rect* caretOut = nullptr;
};

void drawTextRun(cairo_t* cr, const std::string& rawText, const Theme::Font& font, Theme::Color color, const Rect& r,
                 TextAlign align, bool centreVertically, TextRun run = {}) {
    // Written as a negation so that a width that is not a number is turned away too. The
    // attributes were handed over, so they are released even though nothing is drawn; caretOut
    // stays untouched.
    if (rawText.empty() || !(r.width > 0)) {
        if (run.attributes) pango_attr_list_unref(run.attributes);
        return;
    }
    // Names and texts may come from peers; Pango refuses malformed UTF-8 noisily.
    const std::string text = utf8::sanitize(rawText);
    // Records the whole sanitized text, before any ellipsis, so a search finds it even when the
    // screen shows it shortened.
    if (DrawRecorder* rec = tlsRecorder) rec->texts.push_back({text, r, color});
    Layout l{makeLayout(cr, text, font)};
    pango_layout_set_width(l.layout, static_cast<int>(r.width * PANGO_SCALE));
    pango_layout_set_ellipsize(l.layout, run.ellipsize);
    pango_layout_set_alignment(l.layout, pangoAlign(align));
    if (run.attributes) {
        pango_layout_set_attributes(l.layout, run.attributes);
        // The layout holds its own reference from here on, so the one handed over is dropped.
        pango_attr_list_unref(run.attributes);
    }
    int w = 0, h = 0;
    pango_layout_get_size(l.layout, &w, &h);
    const double lineHeight = static_cast<double>(h) / PANGO_SCALE;
    const double top = centreVertically ? r.y + (r.height - lineHeight) * 0.5 : r.y;
    setColor(cr, color);
    cairo_move_to(cr, r.x, top);
    pango_cairo_show_layout(cr, l.layout);
    // Pango reports the position relative to the layout in its own units, so it is scaled down and
    // moved to the drawn origin. The width is kept to at least 1, because Pango gives a negative
    // one for right-to-left characters.
    if (run.caretOut && run.caretIndex >= 0) {
        PangoRectangle pos;
        pango_layout_index_to_pos(l.layout, run.caretIndex, &pos);
        *run.caretOut = {r.x + static_cast<double>(pos.x) / PANGO_SCALE, top + static_cast<double>(pos.y) / PANGO_SCALE,
                         std::max(1.0, static_cast<double>(pos.width) / PANGO_SCALE),
                         static_cast<double>(pos.height) / PANGO_SCALE};
    }
}

// Limits an attribute to the bytes from start up to, but not including, end. Without this it would
// cover the whole text.
PangoAttribute* ranged(PangoAttribute* a, size_t start, size_t end) {
    a->start_index = static_cast<guint>(start);
    a->end_index = static_cast<guint>(end);
    return a;
}

// Maps 0 to 1 onto Pango's 16-bit range with rounding: 0.45 becomes 29491. Values outside are
// clamped first, as they would not fit the type.
guint16 channel(double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); }

}  // namespace

// Adds to the current path without clearing it, so callers start a new path first when they want
// only this shape. The radius is held to half the shorter side, which turns a 44 by 24 box with
// radius 12 into a pill.
void RoundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    const double rad = std::max(0.0, std::min(radius, std::min(r.width, r.height) / 2));
    cairo_new_sub_path(cr);
    if (rad <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    // The corners run clockwise from the top right, and cairo joins each arc to the one before
    // with a straight line. Those lines are the sides, so the order of the four arcs matters.
    cairo_arc(cr, r.x + r.width - rad, r.y + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - rad, r.y + r.height - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, r.x + rad, r.y + r.height - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + rad, r.y + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Recorders nest: the new one takes over and remembers the one before, which receives nothing
// until it is put back. They must therefore end in reverse order, on the thread that created them.
DrawRecorder::DrawRecorder() : outer_(tlsRecorder) { tlsRecorder = this; }
DrawRecorder::~DrawRecorder() { tlsRecorder = outer_; }
DrawRecorder* DrawRecorder::current() { return tlsRecorder; }

// Matches the complete text, not a part of it, and returns the earliest one drawn. The pointer
// leads into texts, so use it before more text is recorded.
const DrawRecorder::Text* DrawRecorder::find(std::string_view text) const {
    for (const Text& t : texts) {
        if (t.text == text) return &t;
    }
    return nullptr;
}

// Starting a new path drops whatever an earlier caller left unfinished, which would otherwise be
// filled along with the rectangle.
void FillRect(cairo_t* cr, const Rect& r, Theme::Color color) {
    recordFill(r, color, 0);
    cairo_new_path(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    setColor(cr, color);
    cairo_fill(cr);
}

void FillRoundedRect(cairo_t* cr, const Rect& r, double radius, Theme::Color color) {
    // Notes the radius as asked for, before RoundedRectPath limits it.
    recordFill(r, color, radius);
    cairo_new_path(cr);
    RoundedRectPath(cr, r, radius);
    setColor(cr, color);
    cairo_fill(cr);
}

// The line is centred on the rectangle's edge, so half its width falls outside it.
void StrokeRoundedRect(cairo_t* cr, const Rect& r, double radius, Theme::Color color, double lineWidth) {
    cairo_new_path(cr);
    RoundedRectPath(cr, r, radius);
    setColor(cr, color);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
}

// Scales a unit circle to the rectangle. The scale is undone before the caller strokes, so the pen
// stays equally thick all round; the path keeps its shape because cairo has already transformed
// its points.
static void ovalPath(cairo_t* cr, const Rect& r) {
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
    cairo_scale(cr, r.width / 2, r.height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

void FillOval(cairo_t* cr, const Rect& r, Theme::Color color) {
    // A side of zero would make the scale in ovalPath singular. That puts the cairo context into
    // an error state, in which later drawing does nothing.
    if (!(r.width > 0) || !(r.height > 0)) return;
    ovalPath(cr, r);
    setColor(cr, color);
    cairo_fill(cr);
}

void StrokeOval(cairo_t* cr, const Rect& r, Theme::Color color, double lineWidth) {
    if (!(r.width > 0) || !(r.height > 0)) return;
    ovalPath(cr, r);
    setColor(cr, color);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
}

void DrawText(cairo_t* cr, std::string_view text, const Theme::Font& font, Theme::Color color, const Rect& r,
              TextAlign align, bool centreVertically) {
    drawTextRun(cr, std::string(text), font, color, r, align, centreVertically);
}

// Measures the same sanitized text that drawTextRun lays out, but with no width limit, so the
// result is the full width before any ellipsis.
double MeasureTextWidth(cairo_t* cr, std::string_view text, const Theme::Font& font) {
    if (text.empty()) return 0;
    Layout l{makeLayout(cr, utf8::sanitize(text), font)};
    int w = 0, h = 0;
    pango_layout_get_size(l.layout, &w, &h);
    return static_cast<double>(w) / PANGO_SCALE;
}

// The sample has a capital and a descender, though Pango takes the line's height from the font
// rather than from the letters' ink.
double LineHeight(cairo_t* cr, const Theme::Font& font) {
    Layout l{makeLayout(cr, "Ag", font)};
    int w = 0, h = 0;
    pango_layout_get_size(l.layout, &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
}

// The distance from the top of a line to its baseline, for lining up texts of different sizes.
double FontAscent(cairo_t* cr, const Theme::Font& font) {
    Layout l{makeLayout(cr, "Ag", font)};
    return static_cast<double>(pango_layout_get_baseline(l.layout)) / PANGO_SCALE;
}

void DrawSFSymbol(cairo_t* cr, std::string_view name, const Rect& r, Theme::Color color, double pointSize) {
    if (DrawRecorder* rec = tlsRecorder) rec->symbols.push_back({std::string(name), r, color});
    drawSymbol(cr, name, r, color, pointSize);
}

// Shows the whole picture inside a circle, with the background filling what it leaves free. A 100
// by 50 picture in a 52 circle is scaled by 0.52 to 52 by 26. With inset the picture gets 78% of
// the width, so its corners stay further from the rim. Without an image nothing is drawn, not even
// the background.
void DrawCircularAvatar(cairo_t* cr, const Image& image, const Rect& r, std::optional<Theme::Color> background, bool inset) {
    if (!image || !(r.width > 0)) return;
    cairo_save(cr);
    ovalPath(cr, r);
    cairo_clip(cr);
    FillRect(cr, r, background.value_or(Theme::ColorAvatarFallback));
    const double side = inset ? 0.78 * r.width : r.width;
    const double factor = std::min(side / image.width(), side / image.height());
    const double w = image.width() * factor, h = image.height() * factor;
    cairo_translate(cr, r.x + (r.width - w) * 0.5, r.y + (r.height - h) * 0.5);
    cairo_scale(cr, factor, factor);
    cairo_set_source_surface(cr, image.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    // The clip and scale end before the outline is drawn; otherwise the clip would cut off its
    // outer half and the scale would change its thickness.
    cairo_restore(cr);
    StrokeRoundedRect(cr, r, r.width / 2, Theme::ColorControlBorder, 1.5);
}

// Registers and draws a one-line field with 14 of padding on each side. The edit state is used
// only when the field is focused; without one, the caret stands at the end of the text. A focused
// empty field shows the caret alone, since the placeholder belongs to the unfocused look.
void DrawInputField(DrawContext& g, const Rect& r, std::string_view text, std::string_view placeholder, bool focused,
                    HitId id, const Theme::Font* font, TextAlign align, const FieldPresentation* edit) {
    const Theme::Font f = font ? *font : Theme::FontBodyFont();
    g.registerInput(id, r);
    FillRoundedRect(g.cr, r, 12, Theme::ColorInputBg);
    if (focused) {
        StrokeRoundedRect(g.cr, r, 12, Theme::ColorAccent, 2);
    } else {
        StrokeRoundedRect(g.cr, r, 12, Theme::ColorControlBorder, 1);
    }
    const Rect box{r.x + 14, r.y, r.width - 28, r.height};
    if (focused) {
        // The caret is a bar in the text itself, after the composition when there is one.
        FieldPresentation p;
        if (edit) {
            p = *edit;
        } else {
            p.text = std::string(text);
            p.caret = p.selectionStart = p.selectionEnd = p.text.size();
        }
        // A caret past the end would make the substr calls below throw.
        p.caret = std::min(p.caret, p.text.size());
        // With text "abc", the caret at 1 and a composition "x", the field shows "ax|bc". The
        // attribute offsets that follow count bytes in this combined string, not in the text.
        const std::string before = p.text.substr(0, p.caret), after = p.text.substr(p.caret);
        const std::string shown = before + p.preedit + "|" + after;
        PangoAttrList* attrs = pango_attr_list_new();
        if (!p.preedit.empty()) {
            pango_attr_list_insert(attrs, ranged(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), before.size(),
                                                 before.size() + p.preedit.size()));
        }
        if (p.selectionEnd > p.selectionStart && p.selectionEnd <= p.text.size()) {
            // Selection offsets are in the text; past the caret they move by the inserted bar.
            const auto shift = [&](size_t i) { return i >= p.caret ? i + p.preedit.size() + 1 : i; };
            const Theme::Color c = Theme::ColorAccent;
            // An end that lies exactly at the caret is not moved, or the highlight would run over
            // the bar. In "abcd" with the caret at 2, the selection 0 to 2 stays as it is, while 2
            // to 4 becomes 3 to 5, the place of "cd" in "ab|cd".
            const size_t s = shift(p.selectionStart), e = p.selectionEnd > p.caret ? shift(p.selectionEnd) : p.selectionEnd;
            pango_attr_list_insert(attrs, ranged(pango_attr_background_new(channel(c.r), channel(c.g), channel(c.b)), s, e));
            // Pango keeps the colour and the opacity of a background in separate attributes, so
            // both need the same range.
            pango_attr_list_insert(attrs, ranged(pango_attr_background_alpha_new(channel(0.45)), s, e));
        }
        Rect caret;
        TextRun run;
        run.attributes = attrs;
        // A text wider than the field keeps its end in view while it is edited.
        if (MeasureTextWidth(g.cr, shown, f) > box.width) run.ellipsize = PANGO_ELLIPSIZE_START;
        // The byte index of the bar itself, so the reported rectangle is the bar's after alignment
        // and ellipsis.
        run.caretIndex = static_cast<int>(before.size() + p.preedit.size());
        run.caretOut = &caret;
        drawTextRun(g.cr, shown, f, Theme::ColorTextPrimary, box, align, true, run);
        // Hands the caret's place to the context; it stays a default rectangle if the field is too
        // narrow to draw text.
        g.caretRect = caret;
        return;
    }
    if (!text.empty()) {
        DrawText(g.cr, text, f, Theme::ColorTextPrimary, box, align, true);
    } else {
        DrawText(g.cr, placeholder, f, Theme::ColorTextMuted, box, align, true);
    }
}

void DrawButton(DrawContext& g, const Rect& r, std::string_view title, Theme::Color fill, Theme::Color textColor, HitId id) {
    g.registerAction(id, r);
    FillRoundedRect(g.cr, r, 8, fill);
    DrawText(g.cr, title, Theme::FontBodyFont(), textColor, r, TextAlign::Center, true);
}

// Only paints; the caller registers the clickable area. The 18 wide knob keeps 3 from the edge in
// both states: on, it ends at x + 41 of 44.
void DrawSwitch(cairo_t* cr, double x, double y, bool on) {
    const Rect sw{x, y, 44, 24};
    if (on) {
        FillRoundedRect(cr, sw, 12, Theme::ColorAccent);
        FillOval(cr, {x + 23, y + 3, 18, 18}, Theme::ColorTextPrimary);
    } else {
        StrokeRoundedRect(cr, sw, 12, Theme::ColorControlBorder, 1.5);
        FillOval(cr, {x + 3, y + 3, 18, 18}, Theme::ColorTextMuted);
    }
}

// The row is 40 high, so the 24 high switch sits 8 down. Only the switch takes clicks, not the
// label, which ends 6 before it.
void DrawToggleRow(DrawContext& g, std::string_view label, bool on, double x, double y, double width, HitId id) {
    DrawText(g.cr, label, Theme::FontBodyFont(), Theme::ColorTextPrimary, {x, y, width - 50, 40}, TextAlign::Left, true);
    const Rect sw{x + width - 44, y + 8, 44, 24};
    g.registerAction(id, sw);
    DrawSwitch(g.cr, sw.x, sw.y, on);
}

// Draws the closed box only: open changes the outline and the chevron, while the list itself is
// left to the caller. The whole box is clickable.
void DrawDropdown(DrawContext& g, const Rect& r, std::string_view value, bool open, HitId id) {
    g.registerAction(id, r);
    FillRoundedRect(g.cr, r, 12, Theme::ColorInputBg);
    if (open) {
        StrokeRoundedRect(g.cr, r, 12, Theme::ColorAccent, 2);
    } else {
        StrokeRoundedRect(g.cr, r, 12, Theme::ColorControlBorder, 1);
    }
    DrawText(g.cr, value, Theme::FontBodyFont(), Theme::ColorTextPrimary, {r.x + 14, r.y, r.width - 40, r.height},
             TextAlign::Left, true);
    DrawSFSymbol(g.cr, open ? "chevron.up" : "chevron.down", {r.x + r.width - 30, r.y, 20, r.height},
                 Theme::ColorTextMuted, 10);
}

// The action is fixed to AddDevice whatever the title says, so a second use would trigger the same
// action.
void DrawIconButton(DrawContext& g, const Rect& r, std::string_view title, Theme::Color fill, Theme::Color content) {
    g.registerAction(HitID::AddDevice, r);
    FillRoundedRect(g.cr, r, 8, fill);
    const Theme::Font body = Theme::FontBodyFont();
    const double t = MeasureTextWidth(g.cr, title, body);
    // Centres symbol and title as one group: 16 for the symbol, 6 between, then the title. In a
    // button 200 wide, a title of 78 makes the group 100 and starts it 50 in. The title's box gets
    // 4 more than measured, so it is not shortened.
    const double gx = r.x + (r.width - (22 + t)) * 0.5;
    DrawSFSymbol(g.cr, "plus", {gx, r.y, 16, r.height}, content, 11);
    DrawText(g.cr, title, body, content, {gx + 22, r.y, t + 4, r.height}, TextAlign::Left, true);
}

void DrawCard(cairo_t* cr, const Rect& r) {
    FillRoundedRect(cr, r, 10, Theme::ColorCard);
    StrokeRoundedRect(cr, r, 10, Theme::ColorBorder, 1);
}

// The offsets are fixed, so the dividing line is at cardTop + 96 whatever the texts are; a card's
// content has to start below it.
void DrawCardHeading(cairo_t* cr, double x, double cardTop, double width, std::string_view heading,
                     std::string_view subtitle) {
    const Theme::Font body = Theme::FontBodyFont();
    DrawText(cr, heading, body, Theme::ColorAccent, {x, cardTop + 28, width, 20}, TextAlign::Left, false);
    DrawText(cr, subtitle, body, Theme::ColorTextSecondary, {x, cardTop + 56, width, 28}, TextAlign::Left, false);
    FillRect(cr, {x, cardTop + 96, width, 1}, Theme::ColorBorder);
}

// The width follows the text with 7 of padding on each side but never drops below the height: a
// digit 6 wide still gets 20 and makes a circle, while a text of 30 gets 44. The rectangle is
// returned because the caller cannot know that width beforehand.
Rect DrawBadge(cairo_t* cr, Point centre, std::string_view text, Theme::Color fill, Theme::Color textColor) {
    const Theme::Font small = Theme::FontSmallFont();
    const double h = 20;
    const double w = std::max(h, MeasureTextWidth(cr, text, small) + 14);
    const Rect r{centre.x - w / 2, centre.y - h / 2, w, h};
    FillRoundedRect(cr, r, h / 2, fill);
    DrawText(cr, text, small, textColor, r, TextAlign::Center, true);
    return r;
}

}  // namespace quorvin
