// The native cursor over a remote picture; see native_cursor.h.
#include "ui/native_cursor.h"

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logger.h"
#include "base/swallowed_exception.h"
#include "viewer/viewer_controller.h"

namespace quorvin::ui {

namespace cs = quorvin::cursor_shape;

namespace {

// Picks the pointer for a remote picture and installs it on the GDK window. refresh() compares the
// display, its two revisions and the input permission with those last applied, then apply() calls
// choose(), which tries the not-allowed cursor, a theme name, and last the host's bitmap through
// chooseImage(). The free functions hold the arithmetic and the name rules, the class holds the
// GDK objects: named() fills one cache, chooseImage() a single image slot, and both hand out
// borrowed pointers. A new size given to setPicture() needs refresh(true), because sizes are not
// among the compared inputs.
constexpr const char* kTag = "Viewer";

// Halves away from zero, as the metrics are specified.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::llround(v)); }

// Per frame position 1..8: the outward and inward direction sets, and the theme names of the
// outward (one-way) and all-directions (two-way) cursors. The theme has no inward cursors.
struct FramePosition {
    uint8_t outward;
    uint8_t inward;
    const char* oneWay;
    const char* twoWay;
};
// Indexed directly by detail.position, so the rows must keep the order of the kPos values; row 0
// is filler.
constexpr FramePosition kFrame[9] = {
    {0, 0, nullptr, nullptr},
    {cs::kDirLeft, cs::kDirRight, "w-resize", "ew-resize"},
    {cs::kDirRight, cs::kDirLeft, "e-resize", "ew-resize"},
    {cs::kDirUp, cs::kDirDown, "n-resize", "ns-resize"},
    {cs::kDirDown, cs::kDirUp, "s-resize", "ns-resize"},
    {cs::kDirLeft | cs::kDirUp, cs::kDirRight | cs::kDirDown, "nw-resize", "nwse-resize"},
    {cs::kDirRight | cs::kDirUp, cs::kDirLeft | cs::kDirDown, "ne-resize", "nesw-resize"},
    {cs::kDirLeft | cs::kDirDown, cs::kDirRight | cs::kDirUp, "sw-resize", "nesw-resize"},
    {cs::kDirRight | cs::kDirDown, cs::kDirLeft | cs::kDirUp, "se-resize", "nwse-resize"},
};

// Names come in order of preference; nullptr when the theme has none of them, which sends choose()
// on to the host's bitmap.
const char* firstAvailable(std::initializer_list<const char*> names, const std::function<bool(const char*)>& available) {
    for (const char* n : names) {
        if (available(n)) return n;
    }
    return nullptr;
}

const char* columnResize(const std::function<bool(const char*)>& available) {
    return firstAvailable({"col-resize", "ew-resize"}, available);
}
const char* rowResize(const std::function<bool(const char*)>& available) {
    return firstAvailable({"row-resize", "ns-resize"}, available);
}

// The plain table by kind; the two diagonal rows only when `diagonals`.
const char* plainName(cs::CursorKind kind, bool diagonals, const std::function<bool(const char*)>& available) {
    using K = cs::CursorKind;
    switch (kind) {
    case K::Arrow: return firstAvailable({"default"}, available);
    case K::IBeam: return firstAvailable({"text"}, available);
    case K::PointingHand: return firstAvailable({"pointer"}, available);
    case K::Crosshair: return firstAvailable({"crosshair"}, available);
    case K::ResizeEW: return columnResize(available);
    case K::ResizeNS: return rowResize(available);
    // Without `diagonals` a diagonal kind yields no name, so a frame detail that found no cursor
    // in kFrame ends with the bitmap.
    case K::ResizeNESW: return diagonals ? firstAvailable({"nesw-resize"}, available) : nullptr;
    case K::ResizeNWSE: return diagonals ? firstAvailable({"nwse-resize"}, available) : nullptr;
    case K::OpenHand: return firstAvailable({"grab"}, available);
    case K::ClosedHand: return firstAvailable({"grabbing"}, available);
    case K::NotAllowed: return firstAvailable({"not-allowed"}, available);
    default: return nullptr;
    }
}

}  // namespace

std::optional<PictureRect> pictureRectIn(float areaW, float areaH, int remoteW, int remoteH) {
    // Written as !(x > 0) so that a NaN side is refused along with zero and negative ones.
    if (!(areaW > 0) || !(areaH > 0)) return std::nullopt;
    const float rw = remoteW > 0 ? float(remoteW) : std::trunc(areaW);
    const float rh = remoteH > 0 ? float(remoteH) : std::trunc(areaH);
    if (!(rw > 0) || !(rh > 0)) return std::nullopt;
    const float a = rw / rh;
    // The limiting side is filled and the other centred: 1920 x 1080 in 800 x 600 has a = 1.78
    // above 1.33, so the picture is 800 x 450 at y = 75.
    if (a > areaW / areaH) return PictureRect{0, (areaH - areaW / a) / 2, areaW, areaW / a};
    return PictureRect{(areaW - a * areaH) / 2, 0, a * areaH, areaH};
}

CursorMetrics computeCursorMetrics(int bitmapW, int bitmapH, int hotspotX, int hotspotY, int srcW, int srcH, int dstW,
                                   int dstH) {
    CursorMetrics m;
    if (bitmapW == 0 || bitmapH == 0 || srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return m;
    m.scaleX = float(dstW) / float(srcW);
    m.scaleY = float(dstH) / float(srcH);
    m.drawnWidth = float(bitmapW) * m.scaleX;
    m.drawnHeight = float(bitmapH) * m.scaleY;
    // Compared before rounding, so a drawn size no integer holds never reaches one.
    const float limit = float(kMaxCursorRasterSide) + 0.5f;
    // The bound is 256.5 because 256.4 still rounds to 256, while 256.5 would round to 257.
    if (!(m.drawnWidth < limit) || !(m.drawnHeight < limit)) {
        m.oversized = true;
        return m;
    }
    // At least one pixel, so a tiny cursor keeps a raster: 32 pixels drawn at 0.01 are 0.32, which
    // would round to 0.
    m.rasterWidth = static_cast<uint32_t>(std::max<int64_t>(1, roundHalfAway(m.drawnWidth)));
    m.rasterHeight = static_cast<uint32_t>(std::max<int64_t>(1, roundHalfAway(m.drawnHeight)));
    // Clamped into the raster, since rounding can step past its edge: a 32-pixel bitmap at half
    // scale has 16 columns, and hot spot 31 becomes 15.5, rounds to 16 and is held at 15.
    m.hotspotX = static_cast<uint32_t>(
        std::clamp<int64_t>(roundHalfAway(double(m.scaleX) * hotspotX), 0, int64_t(m.rasterWidth) - 1));
    m.hotspotY = static_cast<uint32_t>(
        std::clamp<int64_t>(roundHalfAway(double(m.scaleY) * hotspotY), 0, int64_t(m.rasterHeight) - 1));
    return m;
}

const char* systemCursorNameFor(cs::CursorKind kind, const cs::ResizeDetail& detail,
                                const std::function<bool(const char*)>& available) {
    switch (detail.role) {
    case cs::kRoleFrame: {
        // This range check is what keeps the index into kFrame within its nine rows.
        if (detail.position >= cs::kPosLeft && detail.position <= cs::kPosBottomRight) {
            const FramePosition& f = kFrame[detail.position];
            const char* name = nullptr;
            // Outward and inward together give the two-way cursor, outward alone the one-way: in
            // row 1, left plus right is ew-resize and left alone w-resize. Inward alone matches
            // neither and falls to the plain kind.
            if (detail.directions == (f.outward | f.inward)) name = f.twoWay;
            else if (detail.directions == f.outward) name = f.oneWay;
            if (name && available(name)) return name;
        }
        return plainName(kind, false, available);
    }
    case cs::kRoleColumn:
        // A single direction asks for the one-sided cursor; any other set, or a theme without that
        // cursor, takes col-resize and then ew-resize.
        if (detail.directions == cs::kDirRight && available("e-resize")) return "e-resize";
        if (detail.directions == cs::kDirLeft && available("w-resize")) return "w-resize";
        return columnResize(available);
    case cs::kRoleRow:
        if (detail.directions == cs::kDirDown && available("s-resize")) return "s-resize";
        if (detail.directions == cs::kDirUp && available("n-resize")) return "n-resize";
        return rowResize(available);
    default:
        return plainName(kind, true, available);
    }
}

cairo_surface_t* cursorImageSurface(const cs::CommittedShape& shape, uint32_t rasterW, uint32_t rasterH) {
    // No caller asks for more than the larger of the bitmap's own size and the drawn bound; a
    // larger raster is refused here too rather than built.
    const uint32_t largest = std::max(cs::kMaxSide, kMaxCursorRasterSide);
    if (shape.width == 0 || shape.height == 0 || rasterW == 0 || rasterH == 0 || rasterW > largest ||
        rasterH > largest || shape.pixels.size() != size_t(shape.width) * shape.height * 4)
        return nullptr;
    const auto premult = cs::RasterizeCursorToPremult(shape.pixels.data(), shape.width, shape.height, rasterW, rasterH);
    // The copy below reads exactly this many bytes, so a result of another length is refused
    // first.
    if (premult.size() != size_t(rasterW) * rasterH * 4) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(rasterW), int(rasterH));
    // Cairo reports failure through a surface in an error state, not through null, so the status
    // is tested.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Cairo's ARGB32 is premultiplied and native-endian: blue, green, red, alpha in memory.
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Copied row by row because Cairo chooses the stride of the destination, while the source rows
    // are packed.
    for (uint32_t y = 0; y < rasterH; ++y)
        std::memcpy(dst + size_t(y) * stride, premult.data() + size_t(y) * rasterW * 4, rasterW * 4);
    // Pairs with the flush above: Cairo must be told that its pixels were written directly.
    cairo_surface_mark_dirty(surface);
    return surface;
}

// ---- NativeCursor ------------------------------------------------------------------------------

NativeCursor::NativeCursor(GdkWindow* window, ViewerController& controller, int subDisplayIndex)
    : window_(window), controller_(controller), subDisplay_(subDisplayIndex) {
    // Held until the destructor, so the window object outlives each use of window_ here.
    if (window_) g_object_ref(window_);
}

NativeCursor::~NativeCursor() {
    release();
    if (window_) g_object_unref(window_);
}

// The window keeps its own reference to the installed cursor, so it stays shown until the next
// apply(). Clearing applied_ makes the next refresh() choose again even if the revisions are
// equal. The sizes from setPicture() are kept.
void NativeCursor::release() {
    for (auto& [name, cursor] : namedCache_) {
        if (cursor) g_object_unref(cursor);
    }
    namedCache_.clear();
    if (image_) g_object_unref(image_);
    image_ = nullptr;
    imageKey_ = ImageKey{};
    oversizedKey_.reset();
    showsImage_ = false;
    applied_.reset();
    lastName_.clear();
}

bool NativeCursor::setPicture(int contentWidth, int contentHeight, int remoteWidth, int remoteHeight, double scale) {
    const bool changed = contentW_ != contentWidth || contentH_ != contentHeight || remoteW_ != remoteWidth ||
                         remoteH_ != remoteHeight || scale_ != scale;
    contentW_ = contentWidth;
    contentH_ = contentHeight;
    remoteW_ = remoteWidth;
    remoteH_ = remoteHeight;
    scale_ = scale;
    return changed;
}

int NativeCursor::displayIndex() const {
    return subDisplay_ >= 0 ? subDisplay_ : controller_.hostMessages().state().activeDisplayIndex.load();
}

// The cache owns the cursor, and callers must not unref it. Null means the theme lacks the name or
// there is no display.
GdkCursor* NativeCursor::named(const char* name) {
    for (auto& [n, cursor] : namedCache_) {
        if (n == name) return cursor;
    }
    GdkDisplay* display = window_ ? gdk_window_get_display(window_) : gdk_display_get_default();
    GdkCursor* cursor = display ? gdk_cursor_new_from_name(display, name) : nullptr;
    namedCache_.emplace_back(name, cursor);  // a missing one is remembered as missing
    return cursor;
}

GdkCursor* NativeCursor::choose() {
    // Reset first, so that each early return below leaves lastName() and showsImage() describing
    // this choice and not the one before.
    lastName_.clear();
    showsImage_ = false;
    if (!controller_.hostMessages().canUseRemoteInputTools()) {
        lastName_ = "not-allowed";
        return named("not-allowed");
    }
    const int d = displayIndex();
    if (d < 0) return nullptr;
    const auto state = controller_.cursor().cursorChoiceState(d);
    if (state.hasKind && state.kind != cs::CursorKind::Unknown && state.kind != cs::CursorKind::Custom) {
        const char* name =
            systemCursorNameFor(state.kind, state.detail, [this](const char* n) { return named(n) != nullptr; });
        if (name) {
            lastName_ = name;
            return named(name);
        }
    }
    GdkCursor* image = chooseImage(d);
    showsImage_ = image != nullptr;
    return image;
}

// Returns image_ or null, still owned by this object. When a raster cannot be built the previous
// image is returned and imageKey_ stays as it was, so the next choice tries again.
GdkCursor* NativeCursor::chooseImage(int d) {
    cs::CommittedShape shape;
    if (!controller_.cursor().getCommittedShape(d, shape) || shape.width == 0 || shape.height == 0 ||
        shape.pixels.empty() || shape.pixels.size() != size_t(shape.width) * shape.height * 4)
        return nullptr;

    const double scale = scale_ > 0 ? scale_ : window_ ? std::max(1, gdk_window_get_scale_factor(window_)) : 1.0;
    // Local copies, so sizes filled in below do not overwrite what setPicture() stored.
    int rw = remoteW_, rh = remoteH_, cw = contentW_, ch = contentH_;
    if (subDisplay_ < 0) {
        // The connection window: the host's announced size, the picture fitted in the area.
        const auto& told = controller_.hostMessages().state();
        // The size given by the window comes first, then the host's announced one, and last the
        // bitmap's own.
        if (rw <= 0) rw = told.remoteWidth.load() > 0 ? told.remoteWidth.load() : int(shape.width);
        if (rh <= 0) rh = told.remoteHeight.load() > 0 ? told.remoteHeight.load() : int(shape.height);
        const auto rect = pictureRectIn(float(contentW_), float(contentH_), rw, rh);
        if (!rect) return nullptr;
        cw = int(std::lround(rect->width));
        ch = int(std::lround(rect->height));
    }
    // Also catches a fitted side that rounded to 0 in a very small area.
    if (rw <= 0 || rh <= 0 || cw <= 0 || ch <= 0) return nullptr;
    // Holds what the raster depends on; a value newly used in building the image has to join the
    // key, or a stale image would be reused.
    const ImageKey key{d, shape.revision, rw, rh, cw, ch, scale};
    if (image_ && key == imageKey_) return image_;

    // Brings the bitmap into the units of the remote size: 64 pixels at srcScale 2 count as 32,
    // and in a picture shown at half size become a 16-pixel raster. A srcScale of 0.1 or less
    // counts as 1, which avoids dividing by zero.
    const double k = shape.srcScale > 0.1f ? 1.0 / shape.srcScale : 1.0;
    const int sw = int(std::lround(shape.width * k)), sh = int(std::lround(shape.height * k));
    const int shx = int(std::lround(shape.hotspotX * k)), shy = int(std::lround(shape.hotspotY * k));
    const CursorMetrics m = computeCursorMetrics(sw, sh, shx, shy, rw, rh, cw, ch);
    if (m.oversized) {
        // Not the previous image either: that is another shape or another picture size.
        if (!(oversizedKey_ && *oversizedKey_ == key)) {
            oversizedKey_ = key;
            Logger::log(LogLevel::Basic, kTag,
                        "native-cursor display=%d revision=%llu src=%ux%u drawn=%.0fx%.0f above %u px: standard "
                        "cursor",
                        d, static_cast<unsigned long long>(shape.revision), shape.width, shape.height,
                        double(m.drawnWidth), double(m.drawnHeight), kMaxCursorRasterSide);
        }
        return nullptr;
    }
    // Reached when a bitmap side rounded to 0 above, such as 1 pixel at srcScale 4.
    if (m.rasterWidth == 0 || m.rasterHeight == 0) return image_;

    cairo_surface_t* surface = cursorImageSurface(shape, m.rasterWidth, m.rasterHeight);
    if (!surface) return image_;
    const double x = scale > 0.5 ? scale : 1.0;
    // The raster is in drawable pixels but GDK takes the hot spot in logical ones: at scale 2 a
    // 48-pixel raster shows 24 wide, and hot spot 10 is passed as 5.
    cairo_surface_set_device_scale(surface, x, x);
    GdkDisplay* display = window_ ? gdk_window_get_display(window_) : gdk_display_get_default();
    GdkCursor* built = display ? gdk_cursor_new_from_surface(display, surface, m.hotspotX / x, m.hotspotY / x) : nullptr;
    cairo_surface_destroy(surface);
    if (!built) return image_;
    // The old image is let go only once its successor exists, so each failure above still has it
    // to return.
    if (image_) g_object_unref(image_);
    image_ = built;
    imageKey_ = key;
    imageW_ = m.rasterWidth;
    imageH_ = m.rasterHeight;
    if (subDisplay_ < 0) {
        Logger::log(LogLevel::Basic, kTag,
                    "native-cursor-main display=%d revision=%llu src=%ux%u srcScale=%.2f raster=%ux%u hotspot=(%u,%u) "
                    "scale=%.1f",
                    d, static_cast<unsigned long long>(shape.revision), shape.width, shape.height, shape.srcScale,
                    m.rasterWidth, m.rasterHeight, m.hotspotX, m.hotspotY, scale);
    } else {
        Logger::log(LogLevel::Basic, kTag,
                    "native-cursor-sub display=%d revision=%llu src=%ux%u raster=%ux%u hotspot=(%u,%u) scale=%.1f", d,
                    static_cast<unsigned long long>(shape.revision), shape.width, shape.height, m.rasterWidth,
                    m.rasterHeight, m.hotspotX, m.hotspotY, scale);
    }
    return image_;
}

void NativeCursor::apply() noexcept {
    GdkCursor* cursor = nullptr;
    try {
        cursor = choose();
    } catch (...) {
        // Out of memory for an image, a cache that could not grow: the standard cursor.
        quorvin::logSwallowed(kTag, "NativeCursor::apply");
        lastName_.clear();
        showsImage_ = false;
        cursor = nullptr;
    }
    // Null makes the window fall back to its default cursor. applied_ is not touched here, only in
    // refresh() and release().
    if (window_) gdk_window_set_cursor(window_, cursor);
}

bool NativeCursor::refresh(bool force) noexcept {
    // Gathered inside the try because an exception leaving a noexcept function would end the
    // program; on failure the current cursor stays.
    CursorInputs inputs;
    try {
        const int d = displayIndex();
        const auto state = controller_.cursor().cursorChoiceState(d);
        inputs = CursorInputs{d, state.kindRevision, state.shapeRevision,
                              controller_.hostMessages().canUseRemoteInputTools()};
    } catch (...) {
        quorvin::logSwallowed(kTag, "NativeCursor::refresh");
        return false;
    }
    if (!force && applied_ && *applied_ == inputs) return false;
    // Recorded before apply(), so a choice that failed is not repeated on each call but waits for
    // changed inputs or `force`.
    applied_ = inputs;
    apply();
    return true;
}

}  // namespace quorvin::ui
