// The viewer's input events as they go to the host on the "input" channel, one JSON object per
// event, and where a local pointer lands on the remote picture.
//
// Fractions and wheel deltas are JSON numbers with a fraction part, sizes, buttons and key
// codes JSON integers. "displayIndex" is written only for an index of 0 or more (the
// connection window's view passes -1), "key" only when it is not empty. A writer answers
// nullopt when a number it would write is not finite: such an event is never sent.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvin::input {

std::optional<nlohmann::json> mouseMoveEvent(double normalX, double normalY, int screenWidth, int screenHeight,
                                             int displayIndex);
// "mousedown" when `down`, else "mouseup".
std::optional<nlohmann::json> mouseButtonEvent(bool down, int button, double normalX, double normalY,
                                               int displayIndex);
std::optional<nlohmann::json> scrollEvent(double deltaX, double deltaY, double normalX, double normalY,
                                          int displayIndex);
// "keydown" when `down`, else "keyup".
nlohmann::json keyEvent(bool down, int keyCode, const std::string& code, const std::string& key, bool shift, bool ctrl,
                        bool alt, bool meta, int displayIndex);

// The rectangle a remote picture of remoteWidth x remoteHeight pixels occupies when it is
// fitted, aspect kept, centred, into a view of viewWidth x viewHeight points (origin top left).
struct PictureRect {
    double left = 0, top = 0, width = 0, height = 0;
};
// nullopt unless all four sizes are above 0.
std::optional<PictureRect> fitPicture(double viewWidth, double viewHeight, int remoteWidth, int remoteHeight);

struct NormalPoint {
    double x = 0, y = 0;
};
// A point of the view as fractions of the picture, clamped to 0..1 (a point over the black
// bars maps to the nearest picture edge). While the remote size is unknown (either side not
// above 0) the point is a fraction of the whole view, not clamped, so a drag that leaves the
// view keeps its direction. nullopt when the view has no area or the point is not finite:
// there is nothing to map onto, and the event is dropped.
std::optional<NormalPoint> normalizedPoint(double x, double y, double viewWidth, double viewHeight, int remoteWidth,
                                           int remoteHeight);

}  // namespace quorvin::input
