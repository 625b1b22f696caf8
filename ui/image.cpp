/*
 * Turns encoded picture bytes into Cairo surfaces and picks a backdrop colour for them. The ways
 * in converge: Base64 text and files are reduced to bytes and go through decodeImage, which lets
 * gdk-pixbuf decode under the size limits and repaints the result into an ARGB32 surface.
 * Image::adopt enforces that format, and pixel relies on it when it reads raw memory. Failures
 * come back as an empty Image or false, not as exceptions, so callers test the result.
 */
#include "ui/image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/connection_history.h"

namespace quorvin {

namespace {

// Deleter for the shared_ptr in Image; it gives back the one reference that adopt took over.
struct Surface {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// State shared with the two loader callbacks during one decodeImage call. It lives on that call's
// stack, so the loader must not outlive it.
struct SizeCheck {
    const ImageLimits* limits;
    bool refused = false;
    int rowsDone = 0;  // rows the decoder reported as filled in
};

// A picture cut short still "loads", with rows the decoder never wrote; only a picture whose
// every row arrived is kept.
void onAreaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
    // Keeps the lowest row reached so far. Example: a report with y 40 and height 8 raises
    // rowsDone to 48, and a later one ending at row 10 leaves it there.
    auto* check = static_cast<SizeCheck*>(data);
    check->rowsDone = std::max(check->rowsDone, y + height);
}

// Runs when the decoder has read the declared size from the header. Asking for a size of 0 x 0
// makes gdk-pixbuf's decoders stop before they allocate the picture.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    const ImageLimits& l = *check->limits;
    // The product is widened before multiplying: with limits that allowed such sides, 70000 x
    // 70000 is 4,900,000,000 and would overflow an int.
    if (width <= 0 || height <= 0 || width > l.maxSide || height > l.maxSide ||
        static_cast<int64_t>(width) * height > l.maxPixels) {
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

// Repaints the pixbuf through Cairo, which converts its plain RGB or RGBA rows to premultiplied
// ARGB32. The pixbuf stays the caller's.
Image fromPixbuf(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    Image image = Image::blank(w, h);
    if (!image) return {};
    cairo_t* cr = cairo_create(image.surface());
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    // SOURCE copies colour and alpha as they are instead of blending them over the blank surface.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image.surface());
    return image;
}

// Value 0 to 63 of a character of the standard alphabet, or -1 for any other, '=' included;
// decodeBase64 handles padding before it asks.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Owns the reference from the call on, whatever happens: a surface in an error state, of another
// type or of another format is destroyed here and an empty Image returned.
Image Image::adopt(cairo_surface_t* surface) {
    Image i;
    if (!surface) return i;
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        cairo_surface_destroy(surface);
        return i;
    }
    i.surface_.reset(surface, Surface{});
    return i;
}

Image Image::blank(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    return adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

int Image::width() const { return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0; }
int Image::height() const { return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0; }

// Reads one native-endian 32-bit value with alpha in the top byte. Example: 0x80400000 has alpha
// 128 and stored red 64, which gives red 64/128 = 0.5.
Theme::Color Image::pixel(int x, int y) const {
    if (!surface_ || x < 0 || y < 0 || x >= width() || y >= height()) return {0, 0, 0, 0};
    // Pending drawing must reach memory before the bytes are read directly.
    cairo_surface_flush(surface_.get());
    const unsigned char* row = cairo_image_surface_get_data(surface_.get()) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(surface_.get());
    uint32_t v = 0;
    std::memcpy(&v, row + static_cast<size_t>(x) * 4, 4);
    const double a = ((v >> 24) & 0xff) / 255.0;
    if (a <= 0) return {0, 0, 0, 0};
    // Cairo keeps colours premultiplied by alpha; undo it, never beyond full intensity.
    const auto un = [&](uint32_t c) { return std::min(1.0, (c & 0xff) / 255.0 / a); };
    return {un(v >> 16), un(v >> 8), un(v), a};
}

// Feeds all bytes to a loader at once and keeps the picture only if writing and closing succeeded,
// the size was not refused and the rows arrived down to the bottom one.
Image decodeImage(std::string_view bytes, const ImageLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.maxBytes) return {};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    SizeCheck check{&limits};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &check);
    g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), &check);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
              !check.refused;
    if (error) g_clear_error(&error);
    // Closing always: a loader left open complains when it is finalised.
    ok = gdk_pixbuf_loader_close(loader, &error) && ok && !check.refused;
    if (error) g_clear_error(&error);
    Image image;
    if (ok) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns this pixbuf, so it is copied into a surface before the loader is
        // released below.
        if (pixbuf && check.rowsDone >= gdk_pixbuf_get_height(pixbuf)) image = fromPixbuf(pixbuf);
    }
    g_object_unref(loader);
    return image;
}

Image loadImageFile(const std::string& path, const ImageLimits& limits) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string bytes;
    char buf[65536];
    size_t n = 0;
    bool tooLarge = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before appending, so the text in memory does not grow past the limit; a file of
        // exactly maxBytes still passes.
        if (bytes.size() + n > limits.maxBytes) {
            tooLarge = true;
            break;
        }
        bytes.append(buf, n);
    }
    std::fclose(f);
    if (tooLarge) return {};
    return decodeImage(bytes, limits);
}

// Collects six bits per character and emits a byte whenever eight are there. "TWE=" gives the two
// bytes "Ma"; "TWE" without padding gives the same. On false, out may hold the bytes decoded so
// far.
bool decodeBase64(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    size_t symbols = 0;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding > 0) return false;  // nothing but padding may follow padding
        // Old bits are shifted out at the top of the unsigned value without harm: at most 14 bits
        // are needed at a time.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Padding is optional, but where present it must complete a group of four.
    if (padding > 2 || (padding > 0 && symbols % 4 != 0)) return false;
    // One character left over carries six bits, too few for a byte: "TWFuT" is refused.
    if (symbols % 4 == 1) return false;
    return true;
}

Image decodeBase64Image(std::string_view base64, const ImageLimits& limits) {
    // Base64 grows the bytes by a third (and line breaks a little more); a longer text cannot
    // decode within the limit, so it is not decoded at all.
    const size_t encoded = (limits.maxBytes + 2) / 3 * 4;
    // For the default 4 MiB the cap is 5592408 + 174762 + 4 = 5767174 characters.
    if (base64.size() > encoded + encoded / 32 + 4) return {};
    std::string bytes;
    if (!decodeBase64(base64, bytes)) return {};
    return decodeImage(bytes, limits);
}

Image loadPartnerAvatar(const ConnectionHistory& history, const std::string& partnerId) {
    const std::string text = history.loadAvatar(partnerId);
    if (text.empty()) return {};
    return decodeBase64Image(text);
}

Theme::Color ComputeDominantColor(const Image& image, bool* transparent) {
    const Theme::Color fallback = Theme::ColorAvatarFallback;
    if (transparent) *transparent = false;
    if (!image) return fallback;
    const int X = image.width(), Y = image.height();
    if (X == 0 || Y == 0) return fallback;

    // Four corners and four edge midpoints. In a tiny picture they coincide, so in a 1 x 1 one the
    // same pixel is counted eight times.
    const int border[8][2] = {{0, 0},     {X - 1, 0},     {0, Y - 1},     {X - 1, Y - 1},
                              {X / 2, 0}, {X / 2, Y - 1}, {0, Y / 2},     {X - 1, Y / 2}};
    int transparentCount = 0, opaqueCount = 0;
    double r = 0, g = 0, b = 0;
    for (const auto& p : border) {
        const Theme::Color c = image.pixel(p[0], p[1]);
        if (c.a < 0.5) {
            ++transparentCount;
        } else {
            ++opaqueCount;
            r += c.r;
            g += c.g;
            b += c.b;
        }
    }
    // A 4 to 4 tie goes to the opaque samples, whose mean is taken below.
    if (transparentCount > opaqueCount) {
        if (transparent) *transparent = true;
        const int inner[9][2] = {{X / 4, Y / 4},     {3 * X / 4, Y / 4}, {X / 2, Y / 2},
                                 {X / 4, 3 * Y / 4}, {3 * X / 4, 3 * Y / 4}, {X / 3, Y / 3},
                                 {2 * X / 3, 2 * Y / 3}, {X / 2, Y / 4}, {X / 2, 3 * Y / 4}};
        int n = 0;
        double ir = 0, ig = 0, ib = 0;
        for (const auto& p : inner) {
            const Theme::Color c = image.pixel(p[0], p[1]);
            if (c.a < 0.5) continue;
            ++n;
            ir += c.r;
            ig += c.g;
            ib += c.b;
        }
        // Nothing solid inside either: the fallback colour is returned, with the transparent flag
        // already set.
        if (n == 0) return fallback;
        // Weighted brightness of the mean inner colour, 0 to 1. A black logo gives 0 and gets the
        // light grey below; a white one gives 1 and gets the fallback.
        const double luminance = 0.299 * (ir / n) + 0.587 * (ig / n) + 0.114 * (ib / n);
        // A light subject on a dark disc, a dark subject on a light one.
        if (luminance > 0.5) return fallback;
        return {0.9, 0.9, 0.92, 1.0};
    }
    if (opaqueCount == 0) return fallback;
    return {r / opaqueCount, g / opaqueCount, b / opaqueCount, 1.0};
}

}  // namespace quorvin
