/*
 * Draws named interface symbols as Cairo vector paths, so one description serves every size and
 * colour. A name is looked up in a table that gives the symbol's box, in units of the point size,
 * and a function that draws it. symbolSize and drawSymbol multiply the same box by the point size,
 * so what a layout measures is what gets drawn. drawSymbol sets up position, scale, clip, colour
 * and operator before it calls the draw function; the helpers rely on that and on an empty path at
 * the start, and they leave the path empty again by filling or stroking it.
 */
#include "ui/symbols.h"

#include <cairo.h>

#include <cmath>
#include <string>
#include <unordered_map>

namespace quorvin {

namespace {

// A symbol is drawn in a box of `aspectW` x `aspectH` point sizes, after the context has been
// scaled so that one unit is one point size. Strokes use the medium weight's line width.
constexpr double kStroke = 0.09;

// The draw functions are lambdas without captures, which is what lets them convert to a plain
// function pointer. Everything they need comes through the context.
struct Symbol {
    double aspectW;
    double aspectH;
    void (*draw)(cairo_t* cr);
};

void roundedRectPath(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Keeps opposite corners from overlapping: a box of 0.2 by 0.1 with a radius of 0.1 is drawn
    // with 0.05.
    r = std::min(r, std::min(w, h) / 2);
    // Without a new subpath, cairo_arc would first draw a line from the current point to the start
    // of the first corner. Between the corners that same behaviour is wanted, since it supplies
    // the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Strokes and clears the whole current path. Round caps reach half the width beyond each end,
// which is why the shapes keep their end points a little inside their box.
void stroke(cairo_t* cr, double width = kStroke) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

// Strokes at once, and with it anything still waiting in the path. Finish an earlier shape with
// its own stroke or fill before calling this, or it gets this line's width.
void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width = kStroke) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    stroke(cr, width);
}

// Fill-style symbols cut their inner marks out of the filled shape. The cut happens inside a
// group, so it never reaches what lies under the symbol.
template <class Shape, class Cut>
void knockout(cairo_t* cr, Shape shape, Cut cut) {
    // The group starts out transparent and inherits the colour, so shape paints into an empty
    // layer and CLEAR then makes holes in that layer only.
    cairo_push_group(cr);
    shape();
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cut();
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // From here on the source is the finished layer and no longer the symbol's colour. Nothing may
    // be drawn in the plain colour after a knockout within the same symbol; the table's entries
    // call it last, and drawSymbol's restore brings the old source back.
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

void folderPath(cairo_t* cr) {
    cairo_move_to(cr, 0.06, 0.16);
    cairo_line_to(cr, 0.4, 0.16);
    cairo_line_to(cr, 0.5, 0.28);
    cairo_line_to(cr, 1.0, 0.28);
    cairo_line_to(cr, 1.0, 0.8);
    cairo_line_to(cr, 0.06, 0.8);
    cairo_close_path(cr);
    stroke(cr);
}

void eyePath(cairo_t* cr) {
    cairo_move_to(cr, 0.06, 0.4);
    // Both lids run between the corners at x 0.06 and 1.04. A curve does not reach its control
    // points: with the ends at y 0.4 and the controls at 0.0, the middle of the upper lid lies at
    // 0.25 * 0.4 = 0.1, and the lower one mirrors it at 0.7.
    cairo_curve_to(cr, 0.3, 0.0, 0.8, 0.0, 1.04, 0.4);
    cairo_curve_to(cr, 0.8, 0.8, 0.3, 0.8, 0.06, 0.4);
    cairo_close_path(cr);
    stroke(cr);
    cairo_arc(cr, 0.55, 0.4, 0.14, 0, 2 * M_PI);
    cairo_fill(cr);
}

void cursorPath(cairo_t* cr) {
    cairo_move_to(cr, 0.14, 0.06);
    cairo_line_to(cr, 0.14, 0.82);
    cairo_line_to(cr, 0.34, 0.64);
    cairo_line_to(cr, 0.48, 0.94);
    cairo_line_to(cr, 0.6, 0.88);
    cairo_line_to(cr, 0.46, 0.6);
    cairo_line_to(cr, 0.72, 0.6);
    cairo_close_path(cr);
    stroke(cr);
}

void speakerPath(cairo_t* cr) {
    cairo_move_to(cr, 0.06, 0.3);
    cairo_line_to(cr, 0.22, 0.3);
    cairo_line_to(cr, 0.46, 0.08);
    cairo_line_to(cr, 0.46, 0.82);
    cairo_line_to(cr, 0.22, 0.6);
    cairo_line_to(cr, 0.06, 0.6);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void gridSquares(cairo_t* cr, bool filled) {
    // Both variants fill the unit box exactly. Filled: 0.42 + 0.16 + 0.42 = 1.0 from offset 0.
    // Outlined: the squares run from 0.04 to 0.04 + 0.36 + 0.2 + 0.36 = 0.96, and half of the 0.08
    // stroke adds 0.04 on each side. A change to one of these numbers needs the others adjusted.
    const double s = filled ? 0.42 : 0.36, gap = filled ? 0.16 : 0.2, o = filled ? 0.0 : 0.04;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            roundedRectPath(cr, o + i * (s + gap), o + j * (s + gap), s, s, 0.1);
            if (filled) {
                cairo_fill(cr);
            } else {
                stroke(cr, 0.08);
            }
        }
    }
}

// Both hands form one path through the centre, so they meet in a round join. The width is a
// parameter because the filled clock cuts them out a little wider than the outlined one strokes
// them.
void clockHands(cairo_t* cr, double width) {
    cairo_move_to(cr, 0.5, 0.24);
    cairo_line_to(cr, 0.5, 0.5);
    cairo_line_to(cr, 0.7, 0.6);
    stroke(cr, width);
}

void downArrow(cairo_t* cr, double width) {
    line(cr, 0.5, 0.26, 0.5, 0.72, width);
    cairo_move_to(cr, 0.32, 0.55);
    cairo_line_to(cr, 0.5, 0.73);
    cairo_line_to(cr, 0.68, 0.55);
    stroke(cr, width);
}

// downArrow mirrored about y 0.5, so each y there is 1 - y here (0.73 becomes 0.27). Change the
// two together to keep the pair matching.
void upArrow(cairo_t* cr, double width) {
    line(cr, 0.5, 0.28, 0.5, 0.74, width);
    cairo_move_to(cr, 0.32, 0.45);
    cairo_line_to(cr, 0.5, 0.27);
    cairo_line_to(cr, 0.68, 0.45);
    stroke(cr, width);
}

void bulletRows(cairo_t* cr, double x, double y, double w, double h) {
    for (int i = 0; i < 3; ++i) {
        // The rows sit at 20, 50 and 80 percent of the height. With y 0.0 and h 0.9 that gives
        // 0.18, 0.45 and 0.72.
        const double ry = y + h * (0.2 + 0.3 * i);
        cairo_arc(cr, x + 0.06, ry, 0.06, 0, 2 * M_PI);
        cairo_fill(cr);
        // The bullet ends at x + 0.12 and the line's round cap begins at x + 0.18, which leaves a
        // visible gap. The right cap reaches 0.04 past x + w, so the box must leave room for it.
        line(cr, x + 0.22, ry, x + w, ry, 0.08);
    }
}

void personShape(cairo_t* cr, double cx, double top, double scale) {
    // At scale 1 the head spans 0.04 to 0.44 below top and the shoulders 0.56 to 1.0, so a gap of
    // 0.12 separates them.
    cairo_arc(cr, cx, top + 0.24 * scale, 0.2 * scale, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_save(cr);
    cairo_translate(cr, cx, top + 1.0 * scale);
    // Stretches a unit half circle into the shoulders' half ellipse. Since y grows downwards, the
    // angles from pi to 2 pi are the upper half. Cairo keeps path points as already transformed,
    // so the shape survives the restore that comes before the fill.
    cairo_scale(cr, 0.42 * scale, 0.44 * scale);
    cairo_arc(cr, 0, 0, 1, M_PI, 2 * M_PI);
    cairo_close_path(cr);
    cairo_restore(cr);
    cairo_fill(cr);
}

const std::unordered_map<std::string, Symbol>& table() {
    // Built on the first lookup and never changed afterwards, so pointers to its entries stay
    // valid for the rest of the program. A new symbol needs only an entry here: its name, its box
    // and its drawing.
    static const std::unordered_map<std::string, Symbol> t = {
        {"square.grid.2x2.fill", {1.0, 1.0, [](cairo_t* cr) { gridSquares(cr, true); }}},
        {"square.grid.2x2", {1.0, 1.0, [](cairo_t* cr) { gridSquares(cr, false); }}},
        {"clock.fill", {1.0, 1.0, [](cairo_t* cr) {
             knockout(cr, [&] { cairo_arc(cr, 0.5, 0.5, 0.5, 0, 2 * M_PI); cairo_fill(cr); },
                      [&] { clockHands(cr, 0.1); });
         }}},
        {"clock", {1.0, 1.0, [](cairo_t* cr) {
             // A radius of 0.45 plus half the stroke of 0.09 comes to 0.495, so the ring stays
             // inside its box and matches the filled disc of radius 0.5.
             cairo_arc(cr, 0.5, 0.5, 0.45, 0, 2 * M_PI);
             stroke(cr);
             clockHands(cr, kStroke);
         }}},
        {"list.bullet.rectangle", {1.25, 1.0, [](cairo_t* cr) {
             roundedRectPath(cr, 0.05, 0.08, 1.15, 0.84, 0.16);
             stroke(cr);
             bulletRows(cr, 0.28, 0.2, 0.7, 0.6);
         }}},
        {"list.bullet", {1.1, 0.9, [](cairo_t* cr) { bulletRows(cr, 0.05, 0.0, 1.0, 0.9); }}},
        {"book.closed.fill", {0.85, 1.0, [](cairo_t* cr) {
             knockout(cr, [&] { roundedRectPath(cr, 0.0, 0.0, 0.85, 1.0, 0.12); cairo_fill(cr); },
                      [&] {
                          line(cr, 0.22, 0.06, 0.22, 0.94, 0.06);
                          line(cr, 0.3, 0.84, 0.78, 0.84, 0.06);
                      });
         }}},
        {"lock.fill", {0.8, 1.0, [](cairo_t* cr) {
             // The arc runs from the left end over the top to the right, and the right leg
             // continues it. The left leg has to be a subpath of its own, since the arc began at
             // its upper end. Both legs end at 0.46, where the body, which starts at 0.44, covers
             // their caps.
             cairo_arc(cr, 0.4, 0.34, 0.24, M_PI, 2 * M_PI);
             cairo_line_to(cr, 0.64, 0.46);
             cairo_move_to(cr, 0.16, 0.46);
             cairo_line_to(cr, 0.16, 0.34);
             stroke(cr, 0.1);
             roundedRectPath(cr, 0.0, 0.44, 0.8, 0.56, 0.1);
             cairo_fill(cr);
         }}},
        {"gearshape.fill", {1.0, 1.0, [](cairo_t* cr) {
             knockout(cr,
                      [&] {
                          const int teeth = 8;
                          for (int i = 0; i < teeth * 2; ++i) {
                              // Sixteen sectors of 22.5 degrees each, even ones at the tooth
                              // radius of 0.5 and odd ones at 0.38. Sector 0 runs from -11.25 to
                              // 11.25 degrees and sector 1 from there to 33.75; the shared angle
                              // makes the step between the two radii a straight radial flank.
                              const double a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
                              const double r = i % 2 == 0 ? 0.5 : 0.38;
                              if (i == 0) cairo_move_to(cr, 0.5 + r * std::cos(a0), 0.5 + r * std::sin(a0));
                              cairo_line_to(cr, 0.5 + r * std::cos(a0), 0.5 + r * std::sin(a0));
                              cairo_line_to(cr, 0.5 + r * std::cos(a1), 0.5 + r * std::sin(a1));
                          }
                          cairo_close_path(cr);
                          cairo_fill(cr);
                      },
                      [&] { cairo_arc(cr, 0.5, 0.5, 0.16, 0, 2 * M_PI); cairo_fill(cr); });
         }}},
        {"person.fill", {0.9, 1.0, [](cairo_t* cr) { personShape(cr, 0.45, 0.0, 1.0); }}},
        {"person.crop.rectangle", {1.2, 1.0, [](cairo_t* cr) {
             roundedRectPath(cr, 0.05, 0.05, 1.1, 0.9, 0.16);
             stroke(cr);
             cairo_save(cr);
             // The stroke used up the first path, so the frame is laid out again as the clip for
             // the figure. Clipping before that stroke would have cut off the outer half of the
             // frame's line.
             roundedRectPath(cr, 0.05, 0.05, 1.1, 0.9, 0.16);
             cairo_clip(cr);
             personShape(cr, 0.6, 0.2, 0.62);
             cairo_restore(cr);
         }}},
        {"arrow.down.circle.fill", {1.0, 1.0, [](cairo_t* cr) {
             knockout(cr, [&] { cairo_arc(cr, 0.5, 0.5, 0.5, 0, 2 * M_PI); cairo_fill(cr); },
                      [&] { downArrow(cr, 0.1); });
         }}},
        {"arrow.down.circle", {1.0, 1.0, [](cairo_t* cr) {
             cairo_arc(cr, 0.5, 0.5, 0.45, 0, 2 * M_PI);
             stroke(cr);
             downArrow(cr, kStroke);
         }}},
        {"arrow.up.circle.fill", {1.0, 1.0, [](cairo_t* cr) {
             knockout(cr, [&] { cairo_arc(cr, 0.5, 0.5, 0.5, 0, 2 * M_PI); cairo_fill(cr); },
                      [&] { upArrow(cr, 0.1); });
         }}},
        // A download onto a line: the download state of the Updates page.
        {"arrow.down.to.line", {0.9, 1.0, [](cairo_t* cr) {
             line(cr, 0.45, 0.06, 0.45, 0.66, 0.11);
             cairo_move_to(cr, 0.17, 0.4);
             cairo_line_to(cr, 0.45, 0.68);
             cairo_line_to(cr, 0.73, 0.4);
             stroke(cr, 0.11);
             line(cr, 0.1, 0.92, 0.8, 0.92, 0.11);
         }}},
        // Two arrows chasing each other round a circle: the Updates page's installing state.
        {"arrow.triangle.2.circlepath", {1.0, 1.0, [](cairo_t* cr) {
             for (int half = 0; half < 2; ++half) {
                 // Each arc stops 0.35 radians short of the half circle at both ends. That leaves
                 // 0.7 radians, about 0.27 units along the ring, for a head of length 0.16 and the
                 // next arc's round cap.
                 const double a0 = half * M_PI + 0.35, a1 = half * M_PI + M_PI - 0.35;
                 cairo_arc(cr, 0.5, 0.5, 0.38, a0, a1);
                 stroke(cr, 0.1);
                 // The head at the arc's end, pointing along it.
                 const double hx = 0.5 + 0.38 * std::cos(a1), hy = 0.5 + 0.38 * std::sin(a1);
                 const double tx = -std::sin(a1), ty = std::cos(a1);  // the direction of travel
                 const double nx = std::cos(a1), ny = std::sin(a1);   // outward
                 cairo_move_to(cr, hx + 0.16 * tx, hy + 0.16 * ty);
                 cairo_line_to(cr, hx + 0.12 * nx, hy + 0.12 * ny);
                 cairo_line_to(cr, hx - 0.12 * nx, hy - 0.12 * ny);
                 cairo_close_path(cr);
                 cairo_fill(cr);
             }
         }}},
        {"info.circle.fill", {1.0, 1.0, [](cairo_t* cr) {
             knockout(cr, [&] { cairo_arc(cr, 0.5, 0.5, 0.5, 0, 2 * M_PI); cairo_fill(cr); },
                      [&] {
                          cairo_arc(cr, 0.5, 0.28, 0.07, 0, 2 * M_PI);
                          cairo_fill(cr);
                          line(cr, 0.5, 0.45, 0.5, 0.74, 0.11);
                      });
         }}},
        {"chevron.down", {1.0, 0.6, [](cairo_t* cr) {
             cairo_move_to(cr, 0.1, 0.1);
             cairo_line_to(cr, 0.5, 0.5);
             cairo_line_to(cr, 0.9, 0.1);
             stroke(cr, 0.14);
         }}},
        {"chevron.up", {1.0, 0.6, [](cairo_t* cr) {
             cairo_move_to(cr, 0.1, 0.5);
             cairo_line_to(cr, 0.5, 0.1);
             cairo_line_to(cr, 0.9, 0.5);
             stroke(cr, 0.14);
         }}},
        {"checkmark", {1.0, 0.9, [](cairo_t* cr) {
             cairo_move_to(cr, 0.08, 0.48);
             cairo_line_to(cr, 0.38, 0.8);
             cairo_line_to(cr, 0.92, 0.1);
             stroke(cr, 0.13);
         }}},
        {"plus", {1.0, 1.0, [](cairo_t* cr) {
             line(cr, 0.5, 0.08, 0.5, 0.92, 0.12);
             line(cr, 0.08, 0.5, 0.92, 0.5, 0.12);
         }}},
        {"xmark", {0.9, 0.9, [](cairo_t* cr) {
             line(cr, 0.1, 0.1, 0.8, 0.8, 0.12);
             line(cr, 0.8, 0.1, 0.1, 0.8, 0.12);
         }}},
        {"minus", {0.9, 0.9, [](cairo_t* cr) { line(cr, 0.08, 0.45, 0.82, 0.45, 0.12); }}},
        {"square", {0.9, 0.9, [](cairo_t* cr) {
             roundedRectPath(cr, 0.08, 0.08, 0.74, 0.74, 0.12);
             stroke(cr, 0.1);
         }}},
        {"line.3.horizontal", {1.0, 0.8, [](cairo_t* cr) {
             for (int i = 0; i < 3; ++i) line(cr, 0.08, 0.1 + 0.3 * i, 0.92, 0.1 + 0.3 * i, 0.11);
         }}},
        {"doc.on.doc", {0.9, 1.0, [](cairo_t* cr) {
             roundedRectPath(cr, 0.05, 0.22, 0.58, 0.74, 0.1);
             stroke(cr);
             // The rear page is an open path: it starts above the front page's top edge at 0.22,
             // goes round the two upper corners and stops part of the way down the right side.
             // Nothing is erased here, so a closed outline would show through the front page.
             cairo_move_to(cr, 0.27, 0.12);
             cairo_arc(cr, 0.37, 0.14, 0.1, M_PI, 3 * M_PI / 2);
             cairo_line_to(cr, 0.75, 0.04);
             cairo_arc(cr, 0.75, 0.14, 0.1, 3 * M_PI / 2, 2 * M_PI);
             cairo_line_to(cr, 0.85, 0.68);
             stroke(cr);
         }}},
        {"arrow.right", {1.0, 0.85, [](cairo_t* cr) {
             line(cr, 0.08, 0.42, 0.88, 0.42, 0.11);
             cairo_move_to(cr, 0.55, 0.1);
             cairo_line_to(cr, 0.9, 0.42);
             cairo_line_to(cr, 0.55, 0.74);
             stroke(cr, 0.11);
         }}},
        // The session and permission switches: each "off" form is its "on" form with a slash or
        // a badge.
        {"folder", {1.1, 0.9, [](cairo_t* cr) { folderPath(cr); }}},
        {"folder.badge.minus", {1.1, 0.9, [](cairo_t* cr) {
             folderPath(cr);
             line(cr, 0.62, 0.62, 0.98, 0.62, 0.11);
         }}},
        {"eye", {1.1, 0.8, [](cairo_t* cr) { eyePath(cr); }}},
        {"eye.slash", {1.1, 0.8, [](cairo_t* cr) {
             eyePath(cr);
             line(cr, 0.12, 0.04, 0.98, 0.76, 0.1);
         }}},
        {"cursorarrow", {0.8, 1.0, [](cairo_t* cr) { cursorPath(cr); }}},
        {"cursorarrow.slash", {0.8, 1.0, [](cairo_t* cr) {
             cursorPath(cr);
             line(cr, 0.04, 0.06, 0.76, 0.94, 0.1);
         }}},
        {"speaker.wave.2", {1.1, 0.9, [](cairo_t* cr) {
             speakerPath(cr);
             // Each wave is stroked before the next begins; in a shared path cairo_arc would join
             // the end of the first to the start of the second with a line.
             cairo_arc(cr, 0.5, 0.45, 0.2, -M_PI / 4, M_PI / 4);
             stroke(cr);
             cairo_arc(cr, 0.5, 0.45, 0.4, -M_PI / 4, M_PI / 4);
             stroke(cr);
         }}},
        {"speaker.slash", {1.1, 0.9, [](cairo_t* cr) {
             speakerPath(cr);
             line(cr, 0.06, 0.06, 0.9, 0.86, 0.1);
         }}},
        // A bin with a lid and a handle: Remove in the history lists.
        {"trash", {0.9, 1.0, [](cairo_t* cr) {
             line(cr, 0.06, 0.2, 0.84, 0.2, 0.09);
             cairo_move_to(cr, 0.3, 0.2);
             cairo_line_to(cr, 0.34, 0.06);
             cairo_line_to(cr, 0.56, 0.06);
             cairo_line_to(cr, 0.6, 0.2);
             stroke(cr, 0.08);
             // Left open at the top, where the lid's line at y 0.2 already closes the shape.
             cairo_move_to(cr, 0.14, 0.2);
             cairo_line_to(cr, 0.2, 0.94);
             cairo_line_to(cr, 0.7, 0.94);
             cairo_line_to(cr, 0.76, 0.2);
             stroke(cr);
             line(cr, 0.36, 0.38, 0.37, 0.78, 0.07);
             line(cr, 0.54, 0.38, 0.53, 0.78, 0.07);
         }}},
        // A ring with four bands: the problem-report button in Settings.
        {"lifepreserver", {1.0, 1.0, [](cairo_t* cr) {
             cairo_arc(cr, 0.5, 0.5, 0.44, 0, 2 * M_PI);
             stroke(cr);
             cairo_arc(cr, 0.5, 0.5, 0.2, 0, 2 * M_PI);
             stroke(cr);
             for (int i = 0; i < 4; ++i) {
                 // The bands lie at 45, 135, 225 and 315 degrees and reach from the inner ring's
                 // radius of 0.2 to the outer one's of 0.44.
                 const double a = M_PI / 4 + i * M_PI / 2;
                 const double c = std::cos(a), s = std::sin(a);
                 line(cr, 0.5 + 0.2 * c, 0.5 + 0.2 * s, 0.5 + 0.44 * c, 0.5 + 0.44 * s, 0.14);
             }
         }}},
        {"pencil", {1.0, 1.0, [](cairo_t* cr) {
             cairo_move_to(cr, 0.12, 0.88);
             cairo_line_to(cr, 0.18, 0.64);
             cairo_line_to(cr, 0.7, 0.12);
             cairo_line_to(cr, 0.88, 0.3);
             cairo_line_to(cr, 0.36, 0.82);
             cairo_close_path(cr);
             stroke(cr);
         }}},
    };
    return t;
}

// Returns null for an empty or unlisted name; matching is exact. The result points into the static
// table, so callers may hold it but never free it.
const Symbol* find(std::string_view name) {
    if (name.empty()) return nullptr;
    const auto& t = table();
    auto it = t.find(std::string(name));
    return it == t.end() ? nullptr : &it->second;
}

}  // namespace

bool symbolKnown(std::string_view name) { return find(name) != nullptr; }

// Either output pointer may be null when only one measure is wanted, and an unknown name leaves
// both targets untouched. "book.closed.fill" at 20 points gives 17 by 20.
bool symbolSize(std::string_view name, double pointSize, double* width, double* height) {
    const Symbol* s = find(name);
    if (!s) return false;
    if (width) *width = s->aspectW * pointSize;
    if (height) *height = s->aspectH * pointSize;
    return true;
}

void drawSymbol(cairo_t* cr, std::string_view name, const Rect& rect, Theme::Color color, double pointSize) {
    const Symbol* s = find(name);
    // Written as a negation so that NaN is refused along with zero and negative sizes. A scale of
    // zero would put the Cairo context into an error state that stops all later drawing on it.
    if (!s || !(pointSize > 0)) return;
    const double w = s->aspectW * pointSize, h = s->aspectH * pointSize;
    cairo_save(cr);
    // Centres the symbol without fitting it to the rectangle. "chevron.down" at 16 points is 16 by
    // 9.6, so in a 24 by 24 rectangle it moves in by 4 and 7.2; a symbol larger than the rectangle
    // gets negative offsets and sticks out evenly on both sides.
    cairo_translate(cr, rect.x + (rect.width - w) * 0.5, rect.y + (rect.height - h) * 0.5);
    cairo_scale(cr, pointSize, pointSize);
    // The symbol's own box, with room for round caps: a knockout group is then the size of the
    // symbol, not of the whole clip (a full-window group per symbol made every repaint slow).
    cairo_new_path(cr);
    // In symbol units, since the scale is already set: a 1 by 1 symbol gets a box of 1.5 by 1.5,
    // which is 24 by 24 at 16 points. Marks that reach more than 0.25 beyond the symbol's box are
    // cut off.
    cairo_rectangle(cr, -0.25, -0.25, s->aspectW + 0.5, s->aspectH + 0.5);
    cairo_clip(cr);
    cairo_new_path(cr);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    s->draw(cr);
    // Undoes the clip, the scale and the source, including a layer left by knockout. The current
    // path is not part of what Cairo saves, so a path the caller had begun before the call is
    // gone.
    cairo_restore(cr);
}

}  // namespace quorvin
