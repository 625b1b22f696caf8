// Semantic cursor classification; see cursor_classify.h.
#include "host/cursor_classify.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/logger.h"
#include "platform/cursor_source.h"

namespace quorvin::host {

namespace cs = quorvin::cursor_shape;

namespace {

// Gives a cursor image a semantic kind and resize detail by trying three sources in turn: the
// name, the fingerprint, then the geometry of the pixels. One static name list feeds the first
// two: it is searched directly, and build() renders its names through the theme at several sizes
// and hashes the results. The finished map is swapped into SemanticFamilyTable under a mutex that
// lookups also take. A fingerprint matches only if build() and the sampling side convert, clamp
// and hash an image identically.
constexpr const char* kTag = "Host";

constexpr FamilyEntry plain(cs::CursorKind kind) { return {static_cast<uint8_t>(kind), 0, 0, 0}; }
// Same kind as a plain horizontal resize, but the role makes the entries compare unequal, so a
// bitmap shared by both counts as a collision in build().
constexpr FamilyEntry column(uint8_t dirs) {
    return {static_cast<uint8_t>(cs::CursorKind::ResizeEW), cs::kRoleColumn, 0, dirs};
}
constexpr FamilyEntry row(uint8_t dirs) { return {static_cast<uint8_t>(cs::CursorKind::ResizeNS), cs::kRoleRow, 0, dirs}; }
// The kind is a parameter because a frame edge or corner can lie on any of the four resize axes.
constexpr FamilyEntry frame(cs::CursorKind kind, uint8_t position, uint8_t dirs) {
    return {static_cast<uint8_t>(kind), cs::kRoleFrame, position, dirs};
}

}  // namespace

// Order matters for fingerprints: if a theme draws ew-resize and col-resize alike, the plain entry
// listed earlier wins and the column role is lost for that hash. New names should be placed with
// this in mind.
const std::vector<StandardCursorName>& standardCursorNames() {
    using K = cs::CursorKind;
    static const std::vector<StandardCursorName> names = {
        {"left_ptr", plain(K::Arrow)},
        {"default", plain(K::Arrow)},
        {"arrow", plain(K::Arrow)},
        {"top_left_arrow", plain(K::Arrow)},
        {"left_arrow", plain(K::Arrow)},
        {"xterm", plain(K::IBeam)},
        {"text", plain(K::IBeam)},
        {"ibeam", plain(K::IBeam)},
        {"hand2", plain(K::PointingHand)},
        {"pointer", plain(K::PointingHand)},
        {"hand1", plain(K::PointingHand)},
        {"hand", plain(K::PointingHand)},
        {"pointing_hand", plain(K::PointingHand)},
        {"crosshair", plain(K::Crosshair)},
        {"cross", plain(K::Crosshair)},
        {"tcross", plain(K::Crosshair)},
        {"grab", plain(K::OpenHand)},
        {"openhand", plain(K::OpenHand)},
        {"grabbing", plain(K::ClosedHand)},
        {"closedhand", plain(K::ClosedHand)},
        {"not-allowed", plain(K::NotAllowed)},
        {"crossed_circle", plain(K::NotAllowed)},
        {"no-drop", plain(K::NotAllowed)},
        {"forbidden", plain(K::NotAllowed)},
        {"circle", plain(K::NotAllowed)},
        {"ew-resize", plain(K::ResizeEW)},
        {"sb_h_double_arrow", plain(K::ResizeEW)},
        {"h_double_arrow", plain(K::ResizeEW)},
        {"size_hor", plain(K::ResizeEW)},
        {"ns-resize", plain(K::ResizeNS)},
        {"sb_v_double_arrow", plain(K::ResizeNS)},
        {"v_double_arrow", plain(K::ResizeNS)},
        {"size_ver", plain(K::ResizeNS)},
        {"sb_left_arrow", column(cs::kDirLeft)},
        {"sb_right_arrow", column(cs::kDirRight)},
        {"sb_up_arrow", row(cs::kDirUp)},
        {"sb_down_arrow", row(cs::kDirDown)},
        {"col-resize", column(cs::kDirLeft | cs::kDirRight)},
        {"split_h", column(cs::kDirLeft | cs::kDirRight)},
        {"row-resize", row(cs::kDirUp | cs::kDirDown)},
        {"split_v", row(cs::kDirUp | cs::kDirDown)},
        {"n-resize", frame(K::ResizeNS, cs::kPosTop, cs::kDirUp)},
        {"top_side", frame(K::ResizeNS, cs::kPosTop, cs::kDirUp)},
        {"s-resize", frame(K::ResizeNS, cs::kPosBottom, cs::kDirDown)},
        {"bottom_side", frame(K::ResizeNS, cs::kPosBottom, cs::kDirDown)},
        {"w-resize", frame(K::ResizeEW, cs::kPosLeft, cs::kDirLeft)},
        {"left_side", frame(K::ResizeEW, cs::kPosLeft, cs::kDirLeft)},
        {"e-resize", frame(K::ResizeEW, cs::kPosRight, cs::kDirRight)},
        {"right_side", frame(K::ResizeEW, cs::kPosRight, cs::kDirRight)},
        {"nw-resize", frame(K::ResizeNWSE, cs::kPosTopLeft, cs::kDirLeft | cs::kDirUp)},
        {"top_left_corner", frame(K::ResizeNWSE, cs::kPosTopLeft, cs::kDirLeft | cs::kDirUp)},
        {"se-resize", frame(K::ResizeNWSE, cs::kPosBottomRight, cs::kDirRight | cs::kDirDown)},
        {"bottom_right_corner", frame(K::ResizeNWSE, cs::kPosBottomRight, cs::kDirRight | cs::kDirDown)},
        {"ne-resize", frame(K::ResizeNESW, cs::kPosTopRight, cs::kDirRight | cs::kDirUp)},
        {"top_right_corner", frame(K::ResizeNESW, cs::kPosTopRight, cs::kDirRight | cs::kDirUp)},
        {"sw-resize", frame(K::ResizeNESW, cs::kPosBottomLeft, cs::kDirLeft | cs::kDirDown)},
        {"bottom_left_corner", frame(K::ResizeNESW, cs::kPosBottomLeft, cs::kDirLeft | cs::kDirDown)},
        {"nwse-resize", plain(K::ResizeNWSE)},
        {"size_fdiag", plain(K::ResizeNWSE)},
        {"bd_double_arrow", plain(K::ResizeNWSE)},
        {"nesw-resize", plain(K::ResizeNESW)},
        {"size_bdiag", plain(K::ResizeNESW)},
        {"fd_double_arrow", plain(K::ResizeNESW)},
    };
    return names;
}

// Linear scan with an exact, case-sensitive comparison, so "Text" does not match "text".
std::optional<FamilyEntry> familyForCursorName(std::string_view name) {
    for (const auto& n : standardCursorNames()) {
        if (name == n.name) return n.entry;
    }
    return std::nullopt;
}

// Works in two passes: the first finds the bounding box of the visible pixels, the second counts
// how many lie near each diagonal and in each quadrant. The buffer must hold width * height * 4
// bytes, since only null and the minimum size are checked.
cs::CursorKind classifyDiagonalShape(const uint8_t* px, uint32_t width, uint32_t height, uint32_t hotspotX,
                                     uint32_t hotspotY) {
    using K = cs::CursorKind;
    if (width < 8 || height < 8 || px == nullptr) return K::Custom;
    // Alpha is the fourth byte of a BGRA pixel; widening y first keeps the index from wrapping at
    // 32 bits.
    auto alpha = [&](uint32_t x, uint32_t y) { return px[(size_t(y) * width + x) * 4 + 3]; };
    // Pixels with alpha of 32 or less are ignored in both passes, so a faint fringe does not
    // stretch the box.
    constexpr uint8_t kOpaque = 32;
    size_t count = 0;
    uint32_t minX = width, maxX = 0, minY = height, maxY = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            if (alpha(x, y) <= kOpaque) continue;
            ++count;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    // This also rejects a fully transparent image, whose box would still have its inverted
    // starting limits.
    if (count < 16) return K::Custom;
    // Extents run from first to last pixel, so columns 4 to 20 give 16, not 17.
    const double bw = double(maxX) - double(minX);
    const double bh = double(maxY) - double(minY);
    // Also keeps the divisions by bw and bh below away from zero.
    if (bw < 4 || bh < 4) return K::Custom;
    const double aspect = bw / bh;
    if (aspect < 0.5 || aspect > 2.0) return K::Custom;
    const double cx = minX + bw / 2;
    const double cy = minY + bh / 2;
    // The offset is measured against half the box. For columns 4 to 20 the centre is 12: a hot
    // spot at 15 gives 3/8 = 0.375 and passes, one at 16 gives 0.5 and is rejected.
    if (std::fabs(double(hotspotX) - cx) / (bw / 2) > 0.4 || std::fabs(double(hotspotY) - cy) / (bh / 2) > 0.4)
        return K::Custom;

    int64_t m = 0, a = 0, ul = 0, ur = 0, ll = 0, lr = 0;
    for (uint32_t y = minY; y <= maxY; ++y) {
        for (uint32_t x = minX; x <= maxX; ++x) {
            if (alpha(x, y) <= kOpaque) continue;
            const double tx = (double(x) - minX) / bw;
            const double ty = (double(y) - minY) / bh;
            // Coordinates are scaled to 0..1 with y growing downwards, so tx = ty runs from top
            // left to bottom right. A pixel at (0.1, 0.2) counts for m only; one at the centre
            // counts for both.
            if (std::fabs(tx - ty) < 0.25) ++m;
            if (std::fabs(tx + ty - 1) < 0.25) ++a;
            const bool upper = y < cy;
            const bool left = x < cx;
            if (upper && left) ++ul;
            else if (upper) ++ur;
            else if (left) ++ll;
            else ++lr;
        }
    }
    if (m < 12 && a < 12) return K::Custom;
    // The product is truncated, so a count of 7 gives a threshold of 12, not 12.6.
    auto times18 = [](int64_t v) { return static_cast<int64_t>(std::trunc(1.8 * double(v))); };
    // Band and quadrant counts must both favour the same diagonal. With m = 60 and a = 30 the
    // threshold is 54, and with 50 pixels in ul + lr against 20 in the others it is 36, so this is
    // NWSE. A symmetric cross has similar counts on both sides and ends as Custom.
    if (m >= times18(a) && ul + lr >= times18(ll + ur)) return K::ResizeNWSE;
    if (a >= times18(m) && ll + ur >= times18(ul + lr)) return K::ResizeNESW;
    return K::Custom;
}

SemanticFamilyTable::Map SemanticFamilyTable::build(platform::CursorSource& source, const std::vector<double>& scales) {
    std::set<double> distinct(scales.begin(), scales.end());
    // The nominal size is covered even when the list of scales is empty.
    distinct.insert(1.0);
    const int base = source.defaultThemeSize();
    Map table;
    for (const auto& standard : standardCursorNames()) {
        for (double s : distinct) {
            // Scales below 1 are raised to 1, so a base of 24 gives 24 at 0.5 and 36 at 1.5. Two
            // scales that land on one size merely repeat the work.
            const int size = static_cast<int>(std::lround(base * std::max(1.0, s)));
            const auto image = source.themeImage(standard.name, size);
            // A theme may lack a name or size; that entry is skipped and the rest of the table is
            // still built.
            if (!image || image->argb.size() != size_t(image->width) * image->height) continue;
            const auto bgra = cs::BgraFromPremultipliedArgb(image->argb.data(), image->argb.size());
            // The same clamp as in CursorTracker::sampleNow. The hot spot is part of the
            // fingerprint, so changing only one side would make lookups miss.
            const uint32_t hx = std::min(image->hotspotX, image->width);
            const uint32_t hy = std::min(image->hotspotY, image->height);
            const uint64_t hash = cs::Fingerprint(image->width, image->height, hx, hy, bgra.data(), bgra.size());
            if (hash == 0) continue;
            auto [it, inserted] = table.emplace(hash, standard.entry);
            // Aliases such as left_ptr and default share an equal entry, so only a real
            // disagreement is logged.
            if (!inserted && !(it->second == standard.entry)) {
                const FamilyEntry& kept = it->second;
                const FamilyEntry& dropped = standard.entry;
                Logger::log(LogLevel::Basic, kTag,
                            "[cursor-kind] hash-collision hash=%016llx kept={kind=%s role=%s pos=%s dirs=0x%x} "
                            "dropped={kind=%s role=%s pos=%s dirs=0x%x}",
                            static_cast<unsigned long long>(hash), cs::CursorKindName(kept.kind),
                            cs::ResizeRoleName(kept.role), cs::ResizePositionName(kept.position), kept.directions,
                            cs::CursorKindName(dropped.kind), cs::ResizeRoleName(dropped.role),
                            cs::ResizePositionName(dropped.position), dropped.directions);
            }
        }
    }
    Logger::log(LogLevel::Basic, kTag, "[cursor-kind] semantic family table built: %zu hashes across %zu scales",
                table.size(), distinct.size());
    return table;
}

// The caller builds the map beforehand, so lookups wait only for the swap and not for the theme to
// be rendered.
void SemanticFamilyTable::replace(Map table) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_ = std::move(table);
}

// Returns a copy, which stays valid when another thread replaces the table.
std::optional<FamilyEntry> SemanticFamilyTable::lookup(uint64_t hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(hash);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

size_t SemanticFamilyTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.size();
}

cs::CursorKind classifyCursorSample(const SemanticFamilyTable& table, uint64_t hash, std::string_view name,
                                    const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t hotspotX,
                                    uint32_t hotspotY, cs::ResizeDetail& detail) {
    // Cleared first because the diagonal path never writes it, and a caller's old detail would
    // otherwise survive.
    detail = {};
    // The name goes first because it can tell apart cursors that a theme draws identically. An
    // unlisted name falls through to the fingerprint just as an empty one does.
    std::optional<FamilyEntry> entry = name.empty() ? std::nullopt : familyForCursorName(name);
    if (!entry) entry = table.lookup(hash);
    if (entry) {
        detail = entry->detail();
        return static_cast<cs::CursorKind>(entry->kind);
    }
    return classifyDiagonalShape(bgra, width, height, hotspotX, hotspotY);
}

}  // namespace quorvin::host
