// The host's cursor as the local pointer over a remote picture: the not-allowed cursor while
// remote input is not usable, otherwise a standard cursor of the desktop theme for the kind the
// host reported, otherwise an image cursor built from the display's committed bitmap, scaled to
// the size the remote picture has on screen. One NativeCursor per window (the connection
// window's picture or one extra display's), main thread only; built cursors are cached until a
// key of their choice changes.
//
// The choice rules (names per kind, the picture rectangle, the scaled metrics) are free
// functions, testable without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/cursor_model.h"

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkCursor GdkCursor;
typedef struct _cairo_surface cairo_surface_t;

class ViewerController;

namespace quorvin::ui {

// Where the remote picture lies, aspect-fitted, in an area.
struct PictureRect {
    float x = 0, y = 0, width = 0, height = 0;
};
// The aspect-fitted rectangle of a remoteW x remoteH picture in an areaW x areaH area; a remote
// side that is not positive takes the area's. nullopt when the area or the result is empty.
std::optional<PictureRect> pictureRectIn(float areaW, float areaH, int remoteW, int remoteH);

// The largest side, in drawable pixels, of a host cursor drawn as an image (the pointer's image
// and the extra displays' overlay alike). The bitmap is scaled by the picture's size over the
// size the host announced, so a host announcing a display of a few pixels would otherwise have
// a 512-pixel bitmap drawn tens of thousands of pixels wide (gigabytes, built on the main
// thread). Beyond it the standard cursor is shown: no pointer is aimed with an image larger
// than this, and the largest cursor themes stop well below it.
inline constexpr uint32_t kMaxCursorRasterSide = 256;

// A bitmap scaled from host pixels to drawable pixels.
struct CursorMetrics {
    float scaleX = 1.0f, scaleY = 1.0f;
    float drawnWidth = 0, drawnHeight = 0;
    uint32_t rasterWidth = 0, rasterHeight = 0;
    uint32_t hotspotX = 0, hotspotY = 0;
    // Drawn larger than kMaxCursorRasterSide on a side: no raster (0 x 0), the standard cursor.
    bool oversized = false;
};
// A bitmapW x bitmapH bitmap (hot spot in its pixels) of a srcW x srcH picture shown at
// dstW x dstH; the default result when any size is not positive, and no raster when it would
// be drawn larger than kMaxCursorRasterSide on a side.
CursorMetrics computeCursorMetrics(int bitmapW, int bitmapH, int hotspotX, int hotspotY, int srcW, int srcH,
                                   int dstW, int dstH);

// The theme cursor name for a kind and resize detail, or nullptr when the bitmap is to be used
// (unknown, wait, progress, custom, and details without a matching cursor). `available` says
// whether the desktop theme has a cursor of that name (frame cursors fall back to the plain
// kind when it does not).
const char* systemCursorNameFor(cursor_shape::CursorKind kind, const cursor_shape::ResizeDetail& detail,
                                const std::function<bool(const char*)>& available);

// A committed bitmap (straight-alpha BGRA) premultiplied and resampled to rasterW x rasterH
// pixels, as an image surface the caller owns; null when the bitmap's bytes do not match its
// size, a size is 0 or the raster is larger than a bitmap may be (512 px a side). The pointer
// image and the extra displays' overlay both draw from it.
cairo_surface_t* cursorImageSurface(const cursor_shape::CommittedShape& shape, uint32_t rasterW, uint32_t rasterH);

// What a window's cursor was last chosen from; equal inputs need no new choice. The display is
// part of it: two displays' revisions count apart, so equal numbers say nothing across a switch.
struct CursorInputs {
    int display = -1;
    uint64_t kindRevision = 0;
    uint64_t shapeRevision = 0;
    bool inputUsable = true;
    bool operator==(const CursorInputs&) const = default;
};

class NativeCursor {
public:
    // `subDisplayIndex` -1: the connection window's picture, which follows the controller's
    // active display; otherwise that extra display's picture.
    NativeCursor(GdkWindow* window, ViewerController& controller, int subDisplayIndex = -1);
    ~NativeCursor();
    NativeCursor(const NativeCursor&) = delete;
    NativeCursor& operator=(const NativeCursor&) = delete;

    // Where the picture is in the window: its rectangle in drawable pixels and the remote size
    // (the connection window may pass 0 x 0 for the host's "screen-info" size), and the
    // window's scale (0: the window's own, read at each choice). True when any of it changed:
    // the cursor is then to be chosen again (refresh(true)).
    bool setPicture(int contentWidth, int contentHeight, int remoteWidth, int remoteHeight, double scale = 0);

    // Chooses the cursor now and installs it on the window (null: the window's default). Called
    // from the toolkit's handlers: nothing the host sent makes it throw; a choice that fails
    // leaves the standard cursor.
    void apply() noexcept;
    // apply() only when the inputs of the choice changed since the last one (or `force`);
    // false when it skipped. Never throws, as apply().
    bool refresh(bool force = false) noexcept;
    // Drops every cached cursor and the remembered inputs (disconnect).
    void release();

    // The name of the theme cursor of the last choice ("" for an image cursor or none).
    const std::string& lastName() const { return lastName_; }
    // The size of the last built image cursor in pixels (0 x 0 before one was built).
    uint32_t imageWidth() const { return imageW_; }
    uint32_t imageHeight() const { return imageH_; }
    // Whether the last choice installed an image cursor (false: a theme cursor or the window's
    // standard one).
    bool showsImage() const { return showsImage_; }

private:
    struct ImageKey {
        int display = -1;
        uint64_t revision = 0;
        int remoteW = 0, remoteH = 0, contentW = 0, contentH = 0;
        double scale = 1.0;
        bool operator==(const ImageKey&) const = default;
    };
    GdkCursor* choose();
    GdkCursor* chooseImage(int display);
    GdkCursor* named(const char* name);
    int displayIndex() const;

    GdkWindow* window_;
    ViewerController& controller_;
    const int subDisplay_;
    int contentW_ = 0, contentH_ = 0, remoteW_ = 0, remoteH_ = 0;
    double scale_ = 0;
    std::vector<std::pair<std::string, GdkCursor*>> namedCache_;
    GdkCursor* image_ = nullptr;
    ImageKey imageKey_;
    // The last choice found too large to draw, so its log line is written once.
    std::optional<ImageKey> oversizedKey_;
    uint32_t imageW_ = 0, imageH_ = 0;
    std::optional<CursorInputs> applied_;
    std::string lastName_;
    bool showsImage_ = false;
};

}  // namespace quorvin::ui
