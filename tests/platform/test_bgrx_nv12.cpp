// The BGRX to NV12 converter: colours against the BT.709 limited-range formula, 2 x 2 chroma
// averaging, what odd sizes do, and the AVX2 path against the reference on random pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/bgrx_nv12.h"

using namespace quorvin::platform;

namespace {

// Channels are ints so that differences such as blue minus luma can go negative, and so that the
// int draws of a random distribution fit the braces without narrowing. Values stay within 0 to
// 255. The order here is r, g, b, while the picture's memory holds b, g, r.
struct Rgb {
    int r, g, b;
};

// The real-valued formula the converter approximates.
double expectY(Rgb c) { return 16.0 + 219.0 / 255.0 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b); }
// 1.8556 is 2 * (1 - 0.0722), which scales blue minus luma to half the byte range. For pure blue y
// is 18.41, so (255 - 18.41) / 1.8556 = 127.5, and 224/255 of that is 112: the result is 240.
double expectCb(Rgb c) {
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return 128.0 + 224.0 / 255.0 * (c.b - y) / 1.8556;
}
// The same scaling for red, with 1.5748 = 2 * (1 - 0.2126).
double expectCr(Rgb c) {
    const double y = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    return 128.0 + 224.0 / 255.0 * (c.r - y) / 1.5748;
}

// A BGRX picture with its planes, padded strides and sentinel bytes around what is written.
struct Picture {
    static constexpr uint8_t kSentinel = 0xA5;
    // The strides must stay declared before the vectors: members are initialised in declaration
    // order, and the buffer sizes are computed from the strides.
    int width, height, srcStride, yStride, uvStride;
    std::vector<uint8_t> src, y, uv;

    // `pad` counts pixels in the source but bytes in the planes. The extra 3 and 5 keep the plane
    // strides different from the width and from each other even without padding. Each plane also
    // gets one guard row: 5 x 3 with pad 2 has strides 28, 10 and 12, four luma rows and two
    // chroma rows. A height of 0 still allocates one source row.
    Picture(int w, int h, int pad = 0)
        : width(w),
          height(h),
          srcStride(4 * w + 4 * pad),
          yStride(w + pad + 3),
          uvStride(w + pad + 5),
          src(static_cast<size_t>(srcStride) * (h > 0 ? h : 1), 0),
          y(static_cast<size_t>(yStride) * (h + 1), kSentinel),
          uv(static_cast<size_t>(uvStride) * (h / 2 + 1), kSentinel) {}

    // There is no bounds check, so x and row must lie inside the picture.
    void set(int x, int row, Rgb c) {
        uint8_t* p = &src[static_cast<size_t>(row) * srcStride + 4 * x];
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
        p[3] = 0x5A;  // the unused byte must not matter
    }
    void fill(Rgb c) {
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; ++x) set(x, row, c);
    }
    // x may run up to yStride - 1 and row up to height, which is how the tests reach the
    // sentinels.
    int lumaAt(int x, int row) const { return y[static_cast<size_t>(row) * yStride + x]; }
    // cx and cy count 2 x 2 blocks, not pixels: pixel column 7 belongs to cx 3, whose Cb and Cr
    // are bytes 6 and 7 of the row.
    int cbAt(int cx, int cy) const { return uv[static_cast<size_t>(cy) * uvStride + 2 * cx]; }
    int crAt(int cx, int cy) const { return uv[static_cast<size_t>(cy) * uvStride + 2 * cx + 1]; }

    void convertWith(decltype(&bgrxToNv12) fn) {
        fn(src.data(), srcStride, width, height, y.data(), yStride, uv.data(), uvStride);
    }
};

using Converter = decltype(&bgrxToNv12);
struct NamedConverter {
    const char* name;
    Converter fn;
};
// The AVX2 entry is listed only where the processor supports it, as running those instructions
// elsewhere would end the process.
std::vector<NamedConverter> converters() {
    std::vector<NamedConverter> out{{"dispatch", &bgrxToNv12}, {"reference", &bgrxToNv12Reference}};
    if (bgrxToNv12HasAvx2()) out.push_back({"avx2", &bgrxToNv12Avx2});
    return out;
}

}  // namespace

TEST(BgrxToNv12, SolidColoursMatchTheBt709LimitedRangeFormula) {
    const Rgb colours[] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                           {128, 128, 128}, {255, 255, 0},   {0, 255, 255}, {255, 0, 255}, {1, 2, 3},
                           {200, 100, 50},  {17, 230, 99},   {254, 1, 254}, {64, 64, 64}};
    // 34 columns: two 16-pixel groups of the fast path and a tail of the reference.
    for (const auto& conv : converters()) {
        for (const Rgb c : colours) {
            SCOPED_TRACE(testing::Message() << conv.name << " rgb(" << c.r << "," << c.g << "," << c.b << ")");
            // A new picture for each conversion, so that values left by the converter before
            // cannot satisfy the checks.
            Picture p(34, 4);
            p.fill(c);
            p.convertWith(conv.fn);
            for (int row = 0; row < 4; ++row)
                for (int x = 0; x < 34; ++x) ASSERT_NEAR(p.lumaAt(x, row), expectY(c), 1.0) << x << "," << row;
            for (int cy = 0; cy < 2; ++cy)
                for (int cx = 0; cx < 17; ++cx) {
                    ASSERT_NEAR(p.cbAt(cx, cy), expectCb(c), 1.0) << cx << "," << cy;
                    ASSERT_NEAR(p.crAt(cx, cy), expectCr(c), 1.0) << cx << "," << cy;
                }
        }
    }
    // The ends of the ranges and grey are exact.
    Picture p(2, 2);
    p.fill({255, 255, 255});
    p.convertWith(&bgrxToNv12);
    EXPECT_EQ(p.lumaAt(0, 0), 235);
    EXPECT_EQ(p.cbAt(0, 0), 128);
    EXPECT_EQ(p.crAt(0, 0), 128);
    p.fill({0, 0, 0});
    p.convertWith(&bgrxToNv12);
    EXPECT_EQ(p.lumaAt(0, 0), 16);
    p.fill({0, 0, 255});
    p.convertWith(&bgrxToNv12);
    EXPECT_EQ(p.cbAt(0, 0), 240);
    p.fill({255, 0, 0});
    p.convertWith(&bgrxToNv12);
    EXPECT_EQ(p.crAt(0, 0), 240);
}

TEST(BgrxToNv12, ChromaIsTheAverageOfEachTwoByTwoBlock) {
    // Four different pixels per block; every block of a 32 x 2 picture differs from its
    // neighbours, so a fast path that pairs the wrong pixels or rows is caught.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto& conv : converters()) {
        SCOPED_TRACE(conv.name);
        Picture p(32, 2);
        // Keeps the source colours row by row, 32 to a row, for the expected values below.
        std::vector<Rgb> px(64);
        for (int row = 0; row < 2; ++row)
            for (int x = 0; x < 32; ++x) {
                px[row * 32 + x] = {byte(rng), byte(rng), byte(rng)};
                p.set(x, row, px[row * 32 + x]);
            }
        p.convertWith(conv.fn);
        for (int cx = 0; cx < 16; ++cx) {
            double cb = 0, cr = 0;
            for (int row = 0; row < 2; ++row)
                for (int dx = 0; dx < 2; ++dx) {
                    // The formula is linear, so the mean of four chroma values equals the chroma
                    // of the mean colour; either order of work in a converter meets this
                    // expectation.
                    cb += expectCb(px[row * 32 + 2 * cx + dx]) / 4;
                    cr += expectCr(px[row * 32 + 2 * cx + dx]) / 4;
                }
            EXPECT_NEAR(p.cbAt(cx, 0), cb, 1.0) << cx;
            EXPECT_NEAR(p.crAt(cx, 0), cr, 1.0) << cx;
            // Luma keeps full resolution: each pixel is checked against its own colour.
            for (int row = 0; row < 2; ++row)
                for (int dx = 0; dx < 2; ++dx)
                    EXPECT_NEAR(p.lumaAt(2 * cx + dx, row), expectY(px[row * 32 + 2 * cx + dx]), 1.0);
        }
    }
}

TEST(BgrxToNv12, OddSizesConvertTheEvenPictureBelowAndWriteNothingElse) {
    struct Case {
        int width, height;
    };
    // Widths around the fast path's 16-pixel groups, and sizes below 2 that write nothing.
    const Case cases[] = {{5, 3}, {17, 17}, {33, 2}, {35, 5}, {1, 4}, {4, 1}, {1, 1}, {0, 6}};
    // The inside colour gives Cb 166.4, and the sentinel is 165: just over the tolerance of 1, so
    // an unwritten byte still fails. Keep that distance if the colour changes. Red has Cr 240
    // against 72.9 inside, so half a block of it would give about 156.
    const Rgb inside{40, 160, 220}, lastLine{255, 0, 0};
    for (const auto& conv : converters()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << conv.name << " " << c.width << "x" << c.height);
            Picture p(c.width, c.height, 2);
            p.fill(inside);
            // The odd last column and row are another colour: if they were averaged in, the
            // last block's chroma would move far from the inside colour.
            for (int row = 0; row < c.height; ++row)
                if (c.width & 1) p.set(c.width - 1, row, lastLine);
            for (int x = 0; x < c.width; ++x)
                if (c.height & 1) p.set(x, c.height - 1, lastLine);
            p.convertWith(conv.fn);
            // Clears the lowest bit: 35 x 5 becomes 34 x 4, and 1 x 4 becomes 0 x 4, where neither
            // plane may be touched.
            const int w = c.width & ~1, h = c.height & ~1;
            const bool writes = w >= 2 && h >= 2;
            // Covers the guard row, the odd last line and the stride padding as well as the
            // picture.
            for (int row = 0; row <= c.height; ++row)
                for (int x = 0; x < p.yStride; ++x) {
                    if (writes && row < h && x < w)
                        ASSERT_NEAR(p.lumaAt(x, row), expectY(inside), 1.0) << x << "," << row;
                    else
                        ASSERT_EQ(p.lumaAt(x, row), Picture::kSentinel) << x << "," << row;
                }
            for (int cy = 0; cy <= c.height / 2; ++cy)
                for (int i = 0; i < p.uvStride; ++i) {
                    const int v = p.uv[static_cast<size_t>(cy) * p.uvStride + i];
                    // A chroma row holds w bytes, w / 2 pairs, with Cb at even i and Cr at odd i.
                    if (writes && cy < h / 2 && i < w)
                        ASSERT_NEAR(v, (i & 1) ? expectCr(inside) : expectCb(inside), 1.0) << i << "," << cy;
                    else
                        ASSERT_EQ(v, Picture::kSentinel) << i << "," << cy;
                }
        }
    }
}

TEST(BgrxToNv12, Avx2PathEqualsTheReferenceOnRandomPictures) {
    if (!bgrxToNv12HasAvx2()) GTEST_SKIP() << "this processor has no AVX2; only the reference path runs here";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    const int sizes[][2] = {{16, 2}, {18, 4}, {30, 6}, {32, 2}, {46, 8}, {35, 7}, {640, 360}, {1920, 6}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        Picture fast(s[0], s[1], 3), ref(s[0], s[1], 3);
        // Fills the whole buffer, so the unused fourth bytes and the row padding are random too.
        for (auto& b : fast.src) b = static_cast<uint8_t>(byte(rng));
        ref.src = fast.src;
        fast.convertWith(&bgrxToNv12Avx2);
        ref.convertWith(&bgrxToNv12Reference);
        // Exact equality, without the tolerance of the formula tests. Both pictures have the same
        // layout, so this also compares the bytes neither path should write.
        ASSERT_EQ(fast.y, ref.y);
        ASSERT_EQ(fast.uv, ref.uv);
    }
    EXPECT_STREQ(bgrxToNv12Path(), "avx2");
}
