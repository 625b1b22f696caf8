// The viewer's input writers and pointer mapping; see viewer_input_writers.h.
#include "input/viewer_input_writers.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace quorvin::input {

namespace {

using json = nlohmann::json;

// False as soon as one value is NaN or infinite. JSON has no form for such numbers, and
// nlohmann::json would write them as null.
bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Index 0 is a real display and is written; a negative index leaves the field out entirely.
void addDisplayIndex(json& event, int displayIndex) {
    if (displayIndex >= 0) event["displayIndex"] = displayIndex;
}

}  // namespace

// Only finiteness is checked: fractions outside 0..1, which normalizedPoint can return while the
// remote size is unknown, are written as they are.
std::optional<json> mouseMoveEvent(double normalX, double normalY, int screenWidth, int screenHeight,
                                   int displayIndex) {
    if (!finite({normalX, normalY})) return std::nullopt;
    // A braced list made up only of string-keyed pairs becomes a JSON object; one element of
    // another shape would turn the whole list into an array.
    json event = {{"type", "mousemove"},
                  {"normalX", normalX},
                  {"normalY", normalY},
                  {"screenWidth", screenWidth},
                  {"screenHeight", screenHeight}};
    addDisplayIndex(event, displayIndex);
    return event;
}

std::optional<json> mouseButtonEvent(bool down, int button, double normalX, double normalY, int displayIndex) {
    if (!finite({normalX, normalY})) return std::nullopt;
    json event = {{"type", down ? "mousedown" : "mouseup"}, {"button", button}, {"normalX", normalX}, {"normalY", normalY}};
    addDisplayIndex(event, displayIndex);
    return event;
}

std::optional<json> scrollEvent(double deltaX, double deltaY, double normalX, double normalY, int displayIndex) {
    if (!finite({deltaX, deltaY, normalX, normalY})) return std::nullopt;
    json event = {
        {"type", "scroll"}, {"deltaX", deltaX}, {"deltaY", deltaY}, {"normalX", normalX}, {"normalY", normalY}};
    addDisplayIndex(event, displayIndex);
    return event;
}

// Returns plain json, not an optional, because it writes no floating-point number that could be
// non-finite.
json keyEvent(bool down, int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl, bool alt,
              bool meta, int displayIndex) {
    json event = {{"type", down ? "keydown" : "keyup"},
                  {"keyCode", keyCode},
                  {"code", code},
                  {"shiftKey", shift},
                  {"ctrlKey", ctrl},
                  {"altKey", alt},
                  {"metaKey", meta}};
    if (!key.empty()) event["key"] = key;
    addDisplayIndex(event, displayIndex);
    return event;
}

std::optional<PictureRect> fitPicture(double viewWidth, double viewHeight, int remoteWidth, int remoteHeight) {
    // The negated form `!(x > 0)` also rejects NaN, which `x <= 0` would let through. Infinity
    // passes here and is caught by the next check.
    if (!(viewWidth > 0) || !(viewHeight > 0) || remoteWidth <= 0 || remoteHeight <= 0) return std::nullopt;
    if (!finite({viewWidth, viewHeight})) return std::nullopt;
    // The cast keeps the division out of integers: 1920 / 1080 would otherwise give 1 instead of
    // about 1.78.
    const double a = static_cast<double>(remoteWidth) / remoteHeight;
    const double v = viewWidth / viewHeight;
    // For 1920x1080 in a 1000x1000 view, a is about 1.78 and v is 1, so the height becomes 562.5
    // and the top 218.75.
    if (a > v) {
        // Relatively wider than the view: bars above and below.
        const double h = viewWidth / a;
        return PictureRect{0, (viewHeight - h) * 0.5, viewWidth, h};
    }
    // Relatively narrower pictures get bars left and right: 800x600 in a 1600x900 view is 1200
    // wide with left at 200. Equal proportions also end here and fill the view with no bars.
    const double w = viewHeight * a;
    return PictureRect{(viewWidth - w) * 0.5, 0, w, viewHeight};
}

std::optional<NormalPoint> normalizedPoint(double x, double y, double viewWidth, double viewHeight, int remoteWidth,
                                           int remoteHeight) {
    if (!finite({x, y, viewWidth, viewHeight}) || !(viewWidth > 0) || !(viewHeight > 0)) return std::nullopt;
    // The view was checked above, so an empty result here means that the remote size is not known.
    if (auto picture = fitPicture(viewWidth, viewHeight, remoteWidth, remoteHeight)) {
        const double nx = (x - picture->left) / picture->width;
        const double ny = (y - picture->top) / picture->height;
        // With the 1920x1080 picture in a 1000x1000 view, the point (500, 100) lies in the upper
        // bar: ny is about -0.21 and becomes 0, while nx stays 0.5.
        return NormalPoint{std::max(0.0, std::min(1.0, nx)), std::max(0.0, std::min(1.0, ny))};
    }
    return NormalPoint{x / viewWidth, y / viewHeight};
}

}  // namespace quorvin::input
