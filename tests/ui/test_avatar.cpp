// Avatar pictures: the backdrop colour of a picture, partner avatars found by code, and the
// limits a picture from a peer must keep before it is decoded.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk/gdk.h>
#include <glib.h>

#include <filesystem>
#include <fstream>

#include "app/connection_history.h"
#include "ui/image.h"
#include "ui_support.h"

namespace quorvin::test {
namespace {

// The SOURCE operator writes the colour with its alpha as it is. Under cairo's default OVER, a
// colour with alpha 0 would leave the old pixel standing, and one with alpha 0.49 would be mixed
// with it.
void setPixel(Image& img, int x, int y, Theme::Color c) {
    cairo_t* cr = cairo_create(img.surface());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_rectangle(cr, x, y, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
}

// Painted with SOURCE for the same reason as setPixel: filled(40, 40, kClear) must end up
// transparent, not merely painted over with nothing.
Image filled(int w, int h, Theme::Color c) {
    Image img = Image::blank(w, h);
    cairo_t* cr = cairo_create(img.surface());
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_paint(cr);
    cairo_destroy(cr);
    return img;
}

// The tolerance of 0.01 takes in eight-bit rounding: 0.5 stored as 128 of 255 reads back as 0.502.
// The alpha is held to exactly 1, and the alpha of `want` is not looked at.
void expectColor(Theme::Color got, Theme::Color want) {
    EXPECT_NEAR(got.r, want.r, 0.01);
    EXPECT_NEAR(got.g, want.g, 0.01);
    EXPECT_NEAR(got.b, want.b, 0.01);
    EXPECT_EQ(got.a, 1.0);
}

// Cairo hands the PNG over in pieces. The callback gets `&out` back as its closure and appends
// each piece, so `out` is complete once the call returns.
std::string encodePng(const Image& img) {
    std::string out;
    cairo_surface_write_to_png_stream(
        img.surface(),
        +[](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    return out;
}

// The encoder returns a buffer the caller owns, so it is copied into the string and then freed
// with g_free.
std::string base64(const std::string& bytes) {
    gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string s(b);
    g_free(b);
    return s;
}

constexpr Theme::Color kClear{0, 0, 0, 0};
constexpr Theme::Color kDarkBackdrop = Theme::ColorAvatarFallback;
constexpr Theme::Color kLightBackdrop{0.9, 0.9, 0.92, 1};

TEST(DominantColor, BorderAndInnerSamplesDecideTheBackdrop) {
    struct Case {
        const char* name;
        // A function rather than a picture, because the loop below builds the picture twice, once
        // for each form of the call.
        std::function<Image()> make;
        Theme::Color expected;
        bool transparent;
    };
    const Case cases[] = {
        {"no picture", [] { return Image{}; }, kDarkBackdrop, false},
        {"a photo: the mean of its eight border samples",
         [] {
             // The eight points are the corners and the middles of the edges (9 / 2 = 4). The rest
             // stays white, so a sample taken elsewhere would lift green above 0 and fail the
             // case.
             Image img = filled(9, 9, {1, 1, 1, 1});
             const int pts[8][2] = {{0, 0}, {8, 0}, {0, 8}, {8, 8}, {4, 0}, {4, 8}, {0, 4}, {8, 4}};
             // The first four points, the corners, turn red and the four edge middles blue, so the
             // mean is 4/8 = 0.5 red and 0.5 blue.
             for (int i = 0; i < 8; ++i) setPixel(img, pts[i][0], pts[i][1], {i < 4 ? 1.0 : 0.0, 0, i < 4 ? 0.0 : 1.0, 1});
             return img;
         },
         {0.5, 0, 0.5, 1}, false},
        {"a dark logo on transparency gets the light backdrop",
         [] {
             // The logo covers 8 to 32 of 40 pixels each way, so the border is clear and only
             // samples further in can tell that the logo is dark.
             Image img = filled(40, 40, kClear);
             cairo_t* cr = cairo_create(img.surface());
             cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
             cairo_rectangle(cr, 8, 8, 24, 24);
             cairo_fill(cr);
             cairo_destroy(cr);
             return img;
         },
         kLightBackdrop, true},
        {"a light logo on transparency gets the dark backdrop",
         [] {
             Image img = filled(40, 40, kClear);
             cairo_t* cr = cairo_create(img.surface());
             cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
             cairo_rectangle(cr, 8, 8, 24, 24);
             cairo_fill(cr);
             cairo_destroy(cr);
             return img;
         },
         kDarkBackdrop, true},
        {"transparent all through", [] { return filled(40, 40, kClear); }, kDarkBackdrop, true},
        {"one opaque pixel is all eight border samples", [] { return filled(1, 1, {0, 0.5, 1, 1}); }, {0, 0.5, 1, 1}, false},
        {"one transparent pixel", [] { return filled(1, 1, kClear); }, kDarkBackdrop, true},
        {"four transparent and four opaque samples count as opaque",
         [] {
             // Four of eight is not enough to count as transparent. The expected colour is pure
             // green, so the clear samples must stay out of the mean; counted in, they would halve
             // it to 0.5.
             Image img = filled(9, 9, kClear);
             const int opaque[4][2] = {{0, 0}, {8, 0}, {0, 8}, {8, 8}};
             for (const auto& p : opaque) setPixel(img, p[0], p[1], {0, 1, 0, 1});
             return img;
         },
         {0, 1, 0, 1}, false},
        {"half-transparent samples below 0.5 count as transparent",
         [] {
             // The centre is the only pixel with an alpha above 0.49. It is nearly black, which is
             // what calls for the light backdrop.
             Image img = filled(9, 9, {1, 0, 0, 0.49});
             setPixel(img, 4, 4, {0.05, 0.05, 0.05, 1});
             return img;
         },
         kLightBackdrop, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so the check passes only if the function
        // really writes the flag.
        bool transparent = !c.transparent;
        expectColor(ComputeDominantColor(c.make(), &transparent), c.expected);
        EXPECT_EQ(transparent, c.transparent);
        // The flag is optional: with a null pointer the colour must come out the same.
        expectColor(ComputeDominantColor(c.make(), nullptr), c.expected);
    }
}

class PartnerAvatars : public DataDirTest {};

// The table fixes the rule for codes: digits only, from 1 to 16 of them. Sixteen digits are found
// and seventeen are not.
TEST_F(PartnerAvatars, OnlyCodesThatCanNameAFileFindTheirPicture) {
    ConnectionHistory history;
    struct Case {
        std::string code;
        Theme::Color photo;
        bool found;
    };
    const Case cases[] = {
        {"123456789", {1, 0, 0, 1}, true},
        {"1", {0, 0, 1, 1}, true},
        {"1234567890123456", {0, 1, 0, 1}, true},
        {"12345678901234567", {1, 1, 0, 1}, false},
        {"../evil", {1, 0, 1, 1}, false},
        {"..", {1, 0, 1, 1}, false},
        {"abc", {0, 1, 1, 1}, false},
        {"12 34", {0, 1, 1, 1}, false},
        {"", {0, 1, 1, 1}, false},
    };
    for (const auto& c : cases) {
        const std::string text = base64(encodePng(filled(16, 16, c.photo)));
        history.saveAvatar(c.code, text);
        history.flushWrites();
        // A file where a path simply built from the code would point: it must never be read.
        std::filesystem::create_directories(dir_ + "/avatars");
        // For "../evil" this lands beside the avatars folder, for ".." it is "...b64" and for an
        // empty code ".b64". A refused code therefore has a good picture waiting at its plain
        // path, and only the check of the code can keep it out.
        std::ofstream(dir_ + "/avatars/" + c.code + ".b64") << text;
    }
    // A second loop, so that the pictures are all stored before the first is loaded. The three
    // accepted codes have different colours, which shows that each finds its own picture and not
    // another's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const Image img = loadPartnerAvatar(history, c.code);
        EXPECT_EQ(static_cast<bool>(img), c.found);
        if (!c.found) continue;
        bool transparent = true;
        expectColor(ComputeDominantColor(img, &transparent), c.photo);
        EXPECT_FALSE(transparent);
    }
    // Stored text that is not a picture gives none.
    history.saveAvatar("555", "not base64 at all!");
    // This one is valid base64, so it gets past the text decoding and must be refused as a
    // picture. "555" above already fails as base64, through its spaces and exclamation mark.
    history.saveAvatar("556", base64("GIF89a but not really"));
    history.flushWrites();
    // Shows that the text was stored, so the refusal below cannot come from a missing file.
    ASSERT_FALSE(history.loadAvatar("556").empty()) << "stored, as any text";
    EXPECT_FALSE(loadPartnerAvatar(history, "555"));
    EXPECT_FALSE(loadPartnerAvatar(history, "556"));
}

// The bytes of a PNG whose header declares another size (the checksum kept valid).
std::string withDeclaredSize(std::string png, uint32_t width, uint32_t height) {
    // PNG numbers have their high byte first: 5000 is 0x1388 and is written as 00 00 13 88.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    // The signature takes 8 bytes, the chunk's length 4 and its type 4, which puts the width at
    // byte 16 and the height at byte 20.
    put(16, width);
    put(20, height);
    // The checksum covers the chunk's type and its 13 data bytes, 17 in all: bytes 12 to 28. It is
    // stored right after them, at 29. With a wrong one the decoder could refuse the file for its
    // checksum, and the test would say nothing about size.
    uint32_t crc = 0xffffffffu;
    for (size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(png[i]);
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put(29, crc ^ 0xffffffffu);
    return png;
}

TEST(ImageLimits, PicturesBeyondTheLimitsAreRefusedBeforeTheyAreDecoded) {
    const std::string small = encodePng(filled(100, 100, {1, 0, 0, 1}));
    ASSERT_TRUE(decodeImage(small));
    EXPECT_EQ(decodeImage(small).width(), 100);

    ImageLimits tight;
    // One below the picture's side of 100, the nearest limit that must refuse it.
    tight.maxSide = 99;
    EXPECT_FALSE(decodeImage(small, tight)) << "a side over the limit";
    // Back to the defaults, so that one limit at a time is tight and each refusal has one cause.
    // The area is 100 x 100 = 10,000 pixels, one over the 9999 set next.
    tight = {};
    tight.maxPixels = 9999;
    EXPECT_FALSE(decodeImage(small, tight)) << "an area over the limit";
    tight = {};
    tight.maxBytes = small.size() - 1;
    EXPECT_FALSE(decodeImage(small, tight)) << "more bytes than allowed";

    // A header declaring a million by a million pixels (four terabytes) must stop the decoder
    // before it allocates the picture; an allocation that large would abort the process here.
    EXPECT_FALSE(decodeImage(withDeclaredSize(small, 1'000'000, 1'000'000)));
    EXPECT_FALSE(decodeImage(withDeclaredSize(small, 5000, 10)));

    EXPECT_FALSE(decodeImage(""));
    // Sixty bytes reach past the signature and header, which end at byte 33, so the size can still
    // be read while the picture data is incomplete.
    EXPECT_FALSE(decodeImage(small.substr(0, 60))) << "cut inside the image data";
    EXPECT_FALSE(decodeBase64Image(std::string(8 * 1024 * 1024, 'A'))) << "too long to decode within the limit";
}

TEST(ImageFormats, PhotosInEveryPickedFormatDecodeWhole) {
    const Image red = filled(30, 20, {1, 0, 0, 1});
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(red.surface(), 0, 0, 30, 20);
    ASSERT_NE(pixbuf, nullptr);
    // The tolerance on the colour below is for jpeg, which does not keep values exactly.
    for (const char* format : {"png", "jpeg", "bmp"}) {
        SCOPED_TRACE(format);
        gchar* buf = nullptr;
        gsize size = 0;
        // GdkPixbuf allocates the buffer and leaves it to the caller. It is copied into the string
        // for decodeImage, then freed.
        ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, format, nullptr, nullptr));
        const Image img = decodeImage(std::string(buf, size));
        g_free(buf);
        ASSERT_TRUE(img);
        EXPECT_EQ(img.width(), 30);
        EXPECT_EQ(img.height(), 20);
        const Theme::Color c = img.pixel(15, 10);
        EXPECT_NEAR(c.r, 1, 0.05);
        EXPECT_NEAR(c.g, 0, 0.05);
    }
    g_object_unref(pixbuf);
}

// Padding may be left out ("TWE" gives "Ma"), but a single character holds only 6 bits, less than
// a byte, and is refused. So are '=' anywhere but at the end, too many of them, and the URL
// alphabet's '-' and '_'.
TEST(Base64, StandardTextWithLineBreaksDecodesAndAnythingElseIsRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    };
    const Case cases[] = {
        {"", true, ""},         {"TWFu", true, "Man"},     {"TWE=", true, "Ma"},    {"TQ==", true, "M"},
        {"TW\nFu\r\n", true, "Man"}, {"TWE", true, "Ma"},  {"TQ", true, "M"},       {"T", false, ""},
        {"TQ===", false, ""},   {"TQ=x", false, ""},       {"TW-u", false, ""},     {"TW_u", false, ""},
        {"T=Q=", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(decodeBase64(c.text, out), c.ok);
        // On a refusal nothing is asked of `out`, so callers should go by the return value.
        if (c.ok) {
            EXPECT_EQ(out, c.bytes);
        }
    }
}

}  // namespace
}  // namespace quorvin::test
