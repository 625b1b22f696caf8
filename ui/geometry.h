// Points and rectangles of the main window, in view coordinates: origin at the top left, y grows
// downward, one unit is one pixel at scale 1.
#pragma once

namespace quorvin {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Left and top edges inside, right and bottom edges outside, so two rectangles that touch
    // never both contain a point on their shared edge.
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    bool operator==(const Rect&) const = default;
};

}  // namespace quorvin
