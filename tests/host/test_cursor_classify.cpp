// Classification of the host cursor: standard X cursor names, the fingerprint table of the
// theme's standard cursors, and the shape test for diagonal resize arrows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/cursor_classify.h"
#include "platform/cursor_source.h"

namespace cs = quorvin::cursor_shape;
using quorvin::host::FamilyEntry;

namespace {

// A BGRA image with the given pixels opaque.
struct Canvas {
    uint32_t w, h;
    // Rows follow one another without padding, four bytes per pixel in the order blue, green, red,
    // alpha. All bytes start at zero, which is fully transparent.
    std::vector<uint8_t> px;
    Canvas(uint32_t width, uint32_t height) : w(width), h(height), px(size_t(width) * height * 4, 0) {}
    // Takes signed coordinates and drops those outside the image, so thick() can be used at an
    // edge, where it steps to -1 or past the last column.
    void dot(int x, int y) {
        if (x < 0 || y < 0 || uint32_t(x) >= w || uint32_t(y) >= h) return;
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        // Drawn pixels are black, as the untouched ones are, so only alpha separates the shape
        // from its background.
        p[0] = p[1] = p[2] = 0;
        p[3] = 255;
    }
    // Fills the 3 x 3 block around the point. Along a diagonal the blocks overlap into a solid
    // stroke, where single dots would touch only at their corners.
    void thick(int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) dot(x + dx, y + dy);
    }
};

cs::CursorKind classify(const Canvas& c, uint32_t hx, uint32_t hy) {
    return quorvin::host::classifyDiagonalShape(c.px.data(), c.w, c.h, hx, hy);
}

}  // namespace

TEST(CursorNames, StandardNamesGiveKindAndDetail) {
    using K = cs::CursorKind;
    struct Case {
        const char* name;
        K kind;
        cs::ResizeDetail detail;
    };
    // Names of one kind can differ in detail: "sb_h_double_arrow" has none, "sb_left_arrow" is a
    // column handle pointing left only, and "col-resize" points both ways. The fd and fdiag names
    // look alike but stand for opposite diagonals.
    const Case cases[] = {
        {"left_ptr", K::Arrow, {}},
        {"default", K::Arrow, {}},
        {"xterm", K::IBeam, {}},
        {"text", K::IBeam, {}},
        {"hand2", K::PointingHand, {}},
        {"pointer", K::PointingHand, {}},
        {"crosshair", K::Crosshair, {}},
        {"grab", K::OpenHand, {}},
        {"grabbing", K::ClosedHand, {}},
        {"not-allowed", K::NotAllowed, {}},
        {"sb_h_double_arrow", K::ResizeEW, {}},
        {"ns-resize", K::ResizeNS, {}},
        {"sb_left_arrow", K::ResizeEW, {cs::kRoleColumn, 0, cs::kDirLeft}},
        {"col-resize", K::ResizeEW, {cs::kRoleColumn, 0, cs::kDirLeft | cs::kDirRight}},
        {"row-resize", K::ResizeNS, {cs::kRoleRow, 0, cs::kDirUp | cs::kDirDown}},
        {"n-resize", K::ResizeNS, {cs::kRoleFrame, cs::kPosTop, cs::kDirUp}},
        {"left_side", K::ResizeEW, {cs::kRoleFrame, cs::kPosLeft, cs::kDirLeft}},
        {"bottom_right_corner", K::ResizeNWSE, {cs::kRoleFrame, cs::kPosBottomRight, cs::kDirRight | cs::kDirDown}},
        {"ne-resize", K::ResizeNESW, {cs::kRoleFrame, cs::kPosTopRight, cs::kDirRight | cs::kDirUp}},
        {"fd_double_arrow", K::ResizeNESW, {}},
        {"size_fdiag", K::ResizeNWSE, {}},
    };
    for (const auto& c : cases) {
        const auto entry = quorvin::host::familyForCursorName(c.name);
        // Stops the test for an unknown name, because the lines below dereference the entry.
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->kind, static_cast<uint8_t>(c.kind)) << c.name;
        EXPECT_EQ(entry->detail(), c.detail) << c.name;
        // An invalid detail would be left out of the cursor state the host writes, so each detail
        // the table gives out has to pass the same check.
        EXPECT_TRUE(cs::IsValid(entry->detail())) << c.name;
    }
    // Busy cursors are never reported as such: they travel as bitmaps.
    for (const char* other : {"watch", "left_ptr_watch", "progress", "", "LEFT_PTR"})
        EXPECT_FALSE(quorvin::host::familyForCursorName(other)) << other;
}

TEST(CursorShapeTest, DiagonalArrowsAreRecognisedAndOtherShapesAreCustom) {
    Canvas falling(32, 32), rising(32, 32), plus(32, 32);
    // With the one-pixel margin of thick(), 2 to 29 covers 1 to 30 and leaves a transparent
    // border. The rising stroke mirrors x: i = 2 draws at (29, 2), the top right.
    for (int i = 2; i <= 29; ++i) {
        falling.thick(i, i);
        rising.thick(31 - i, i);
        plus.thick(i, 16);
        plus.thick(16, i);
    }
    EXPECT_EQ(classify(falling, 16, 16), cs::CursorKind::ResizeNWSE);
    EXPECT_EQ(classify(rising, 16, 16), cs::CursorKind::ResizeNESW);
    EXPECT_EQ(classify(plus, 16, 16), cs::CursorKind::Custom);
    // The hot spot of a resize arrow sits in its middle.
    EXPECT_EQ(classify(falling, 3, 3), cs::CursorKind::Custom);
    // Too small to judge.
    Canvas narrow(7, 20);
    // Each pixel is opaque and the hot spot is central, so neither an empty image nor a misplaced
    // hot spot explains the result.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 7; ++x) narrow.dot(x, y);
    EXPECT_EQ(classify(narrow, 3, 10), cs::CursorKind::Custom);
    // With no opaque pixel there is no shape to measure, and the answer must still be custom.
    Canvas empty(32, 32);
    EXPECT_EQ(classify(empty, 16, 16), cs::CursorKind::Custom);
}

TEST(CursorFamilyTable, BuiltFromTheThemeAndLookedUpByFingerprint) {
    quorvin::platform::headless::ScriptedCursor theme;
    using quorvin::platform::headless::solidImage;
    theme.setThemeImage("left_ptr", solidImage(24, 24, 1, 1, 0xFF000000u));
    theme.setThemeImage("default", solidImage(24, 24, 1, 1, 0xFF000000u));  // the same file
    theme.setThemeImage("xterm", solidImage(8, 24, 4, 12, 0xFFFFFFFFu));
    // One bitmap, two entries: the first one's is kept.
    theme.setThemeImage("ew-resize", solidImage(24, 16, 12, 8, 0xFF101010u));
    // Same pixels and hot spot as "ew-resize", hence the same fingerprint, though the name alone
    // would give a column role.
    theme.setThemeImage("col-resize", solidImage(24, 16, 12, 8, 0xFF101010u));

    quorvin::host::SemanticFamilyTable table;
    table.replace(quorvin::host::SemanticFamilyTable::build(theme, {1.0, 1.0}));
    // Five images were set, but two repeat the fingerprint of another, which leaves three entries.
    EXPECT_EQ(table.size(), 3u);

    // Hashes the straight-alpha BGRA bytes, not the premultiplied ARGB words. The table is keyed
    // the same way; a hash over other bytes would find nothing.
    auto hashOf = [](const quorvin::platform::CursorImage& image) {
        const auto bgra = cs::BgraFromPremultipliedArgb(image.argb.data(), image.argb.size());
        return cs::Fingerprint(image.width, image.height, image.hotspotX, image.hotspotY, bgra.data(), bgra.size());
    };
    const auto resize = solidImage(24, 16, 12, 8, 0xFF101010u);
    const uint64_t resizeHash = hashOf(resize);
    const auto entry = table.lookup(resizeHash);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, static_cast<uint8_t>(cs::CursorKind::ResizeEW));
    // No role means that the entry of "ew-resize" was kept, not that of "col-resize".
    EXPECT_EQ(entry->role, cs::kRoleNone);

    // An unnamed image goes by its fingerprint; a named one by its name first.
    const auto bgra = cs::BgraFromPremultipliedArgb(resize.argb.data(), resize.argb.size());
    // Starts with values that are no valid detail, so the check after the call proves that it was
    // overwritten and not merely left alone.
    cs::ResizeDetail detail{9, 9, 9};
    EXPECT_EQ(quorvin::host::classifyCursorSample(table, resizeHash, "", bgra.data(), 24, 16, 12, 8, detail),
              cs::CursorKind::ResizeEW);
    EXPECT_EQ(detail, cs::ResizeDetail{});
    // The same pixels and hash as before; only the name differs, and it now supplies the column
    // role that the table entry lacks.
    EXPECT_EQ(quorvin::host::classifyCursorSample(table, resizeHash, "col-resize", bgra.data(), 24, 16, 12, 8, detail),
              cs::CursorKind::ResizeEW);
    EXPECT_EQ(detail, (cs::ResizeDetail{cs::kRoleColumn, 0, cs::kDirLeft | cs::kDirRight}));
    // Neither a standard name nor a known fingerprint: custom.
    const auto odd = solidImage(20, 20, 0, 0, 0xFF00FF00u);
    const auto oddBgra = cs::BgraFromPremultipliedArgb(odd.argb.data(), odd.argb.size());
    EXPECT_EQ(quorvin::host::classifyCursorSample(table, hashOf(odd), "my-app-cursor", oddBgra.data(), 20, 20, 0, 0,
                                                  detail),
              cs::CursorKind::Custom);
    // The variable still held the column detail from the call before, so this shows that a custom
    // result clears it.
    EXPECT_EQ(detail, cs::ResizeDetail{});
}
