// The symbol images of the main window: our own table from a symbol name to a drawing in Cairo
// paths. A name the table does not know draws nothing.
#pragma once

#include <string_view>

#include "ui/geometry.h"
#include "ui/theme.h"

typedef struct _cairo cairo_t;

namespace quorvin {

// True when the table has a drawing for `name`.
bool symbolKnown(std::string_view name);
// The size a symbol takes at `pointSize` (its natural size; callers centre it in their box).
bool symbolSize(std::string_view name, double pointSize, double* width, double* height);
// Draws the symbol at its natural size for `pointSize`, centred in `rect`, in `color`.
// Unknown or empty names draw nothing.
void drawSymbol(cairo_t* cr, std::string_view name, const Rect& rect, Theme::Color color, double pointSize);

}  // namespace quorvin
