// The main view's drawing, rendered into an image without a display.
#include <gtest/gtest.h>

#include <cairo.h>

#include "ui/quorvin_main_view.h"

namespace {
struct Rgb {
    int r, g, b;
};
Rgb pixel(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return {static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
}
}  // namespace

TEST(MainView, PaintsBackgroundAndTitleBand) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1000, 800);
    cairo_t* cr = cairo_create(s);
    quorvin::QuorvinMainView::paint(cr, 1000, 800);
    const Rgb body = pixel(s, 500, 400);
    EXPECT_NEAR(body.r, 30, 1);
    EXPECT_NEAR(body.g, 30, 1);
    EXPECT_NEAR(body.b, 46, 1);
    const Rgb band = pixel(s, 10, 5);
    EXPECT_GT(band.b, body.b);
    // The title is drawn in the middle of the band.
    int lit = 0;
    for (int x = 400; x < 600; ++x) {
        for (int y = 0; y < quorvin::QuorvinMainView::kTitleBandHeight; ++y) {
            if (pixel(s, x, y).r > 150) ++lit;
        }
    }
    EXPECT_GT(lit, 20);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
