// The drawing toolkit of the main window: plain functions that paint straight into a Cairo
// context (text, symbols, rounded shapes, avatars, fields, buttons, switches, drop-downs, cards,
// badges). Controls that can be clicked or focused register their hit rectangle while they are
// drawn. Every call builds its fonts, layouts and paths anew.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/geometry.h"
#include "ui/hit_areas.h"
#include "ui/image.h"
#include "ui/text_field.h"
#include "ui/theme.h"

typedef struct _cairo cairo_t;

namespace quorvin {

// Where one painting goes: the context, the hit list it fills, and what the painting learns
// on the way.
struct DrawContext {
    explicit DrawContext(cairo_t* context, HitRects* hitList = nullptr, double height = 800.0)
        : cr(context), hits(hitList), viewHeight(height) {}

    cairo_t* cr = nullptr;
    HitRects* hits = nullptr;  // null: nothing is registered
    double viewHeight = 800.0;
    // Set by the focused text field: the caret's rectangle, for the input method's window.
    std::optional<Rect> caretRect;

    void registerAction(HitId id, const Rect& r) {
        if (hits) hits->addAction(id, r);
    }
    void registerInput(HitId id, const Rect& r) {
        if (hits) hits->addInput(id, r);
    }
};

enum class TextAlign : int { Left = 0, Right = 1, Center = 2 };

// Shapes.
void FillRect(cairo_t* cr, const Rect& r, Theme::Color color);
void FillRoundedRect(cairo_t* cr, const Rect& r, double radius, Theme::Color color);
void StrokeRoundedRect(cairo_t* cr, const Rect& r, double radius, Theme::Color color, double lineWidth);
void FillOval(cairo_t* cr, const Rect& r, Theme::Color color);
void StrokeOval(cairo_t* cr, const Rect& r, Theme::Color color, double lineWidth);
void RoundedRectPath(cairo_t* cr, const Rect& r, double radius);

// Text on one line: never wraps, ends in an ellipsis when wider than the rectangle. With
// `centreVertically` the line is centred in the rectangle's height, otherwise it starts at its top.
// Empty text draws nothing.
void DrawText(cairo_t* cr, std::string_view text, const Theme::Font& font, Theme::Color color, const Rect& r,
              TextAlign align, bool centreVertically);
// Width and line height of a text in a font.
double MeasureTextWidth(cairo_t* cr, std::string_view text, const Theme::Font& font);
double LineHeight(cairo_t* cr, const Theme::Font& font);
// The font's ascent in points.
double FontAscent(cairo_t* cr, const Theme::Font& font);

// A symbol of the symbol table at its natural size for `pointSize`, centred in `r`; unknown
// names draw nothing.
void DrawSFSymbol(cairo_t* cr, std::string_view name, const Rect& r, Theme::Color color, double pointSize);

// A picture in a circle inscribed in the (square) rectangle, on `background` (the avatar
// fallback colour when none), inset to 78 % of the width when `inset`, with a ring around it.
// An empty image draws nothing: the caller draws its own placeholder.
void DrawCircularAvatar(cairo_t* cr, const Image& image, const Rect& r, std::optional<Theme::Color> background, bool inset);

// A text field. Focused, it shows the text with a bar for the caret (only the bar when
// empty), the selection and any composition; unfocused, the text or else the placeholder.
// `edit` gives the caret and selection of a focused field (caret at the end when null).
void DrawInputField(DrawContext& g, const Rect& r, std::string_view text, std::string_view placeholder, bool focused,
                    HitId id, const Theme::Font* font = nullptr, TextAlign align = TextAlign::Left,
                    const FieldPresentation* edit = nullptr);
void DrawButton(DrawContext& g, const Rect& r, std::string_view title, Theme::Color fill, Theme::Color textColor, HitId id);
// One settings row, 40 high: the label and a 44 x 24 switch at the right; only the switch is
// registered.
void DrawToggleRow(DrawContext& g, std::string_view label, bool on, double x, double y, double width, HitId id);
// The switch of a toggle row alone, at its top left.
void DrawSwitch(cairo_t* cr, double x, double y, bool on);
void DrawDropdown(DrawContext& g, const Rect& r, std::string_view value, bool open, HitId id);
// The address book's add button: a "plus" and the title, centred as one group.
void DrawIconButton(DrawContext& g, const Rect& r, std::string_view title, Theme::Color fill, Theme::Color content);

// A card: filled with the card colour and outlined, radius 10.
void DrawCard(cairo_t* cr, const Rect& r);
// A card's heading block at the card's inner left x, card top y and inner width w: the
// upper-case heading in the accent colour, the subtitle, and the separator below them.
void DrawCardHeading(cairo_t* cr, double x, double cardTop, double width, std::string_view heading,
                     std::string_view subtitle);
// A small pill with a short text (counts, states), centred at `centre`; returns its rectangle.
Rect DrawBadge(cairo_t* cr, Point centre, std::string_view text, Theme::Color fill, Theme::Color textColor);

// What the drawing toolkit painted on this thread while a recorder was installed: every text
// with its box and colour, every symbol the same way, and every filled rectangle. Tests read a page's content from it
// instead of comparing pictures. Recorders nest; the innermost one records.
class DrawRecorder {
public:
    struct Text {
        std::string text;
        Rect rect;
        Theme::Color color;
    };
    struct Fill {
        Rect rect;
        Theme::Color color;
        double radius = 0;
    };

    DrawRecorder();
    ~DrawRecorder();
    DrawRecorder(const DrawRecorder&) = delete;
    DrawRecorder& operator=(const DrawRecorder&) = delete;

    // The one recorder painting goes to on this thread, or null.
    static DrawRecorder* current();
    void clear() {
        texts.clear();
        symbols.clear();
        fills.clear();
    }
    // The first recorded text equal to `text`, or null.
    const Text* find(std::string_view text) const;

    std::vector<Text> texts;
    std::vector<Text> symbols;  // the symbol's name as the text
    std::vector<Fill> fills;

private:
    DrawRecorder* outer_;
};

}  // namespace quorvin
