// Pictures of the main window (profile photos, partner avatars, the sidebar logo): decoded with
// gdk-pixbuf into Cairo image surfaces, with their size capped before anything is decoded, and
// the backdrop colour a picture gets inside its avatar circle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/theme.h"

typedef struct _cairo_surface cairo_surface_t;
class ConnectionHistory;

namespace quorvin {

// A decoded picture: an ARGB32 (premultiplied) Cairo image surface. Cheap to copy.
class Image {
public:
    Image() = default;
    // Takes over one reference of an ARGB32 image surface.
    static Image adopt(cairo_surface_t* surface);
    // A blank (transparent) picture of that size; empty when the size is not usable.
    static Image blank(int width, int height);

    explicit operator bool() const { return surface_ != nullptr; }
    cairo_surface_t* surface() const { return surface_.get(); }
    int width() const;
    int height() const;
    // One pixel, un-premultiplied, each component 0 to 1; transparent black outside the picture.
    Theme::Color pixel(int x, int y) const;

private:
    std::shared_ptr<cairo_surface_t> surface_;
};

// Limits for pictures from files and peers. The encoded bytes are capped before the decoder
// sees them, and the declared size is checked as soon as the decoder reads it from the header,
// before it allocates the picture.
struct ImageLimits {
    size_t maxBytes = 4 * 1024 * 1024;
    int maxSide = 4096;
    int64_t maxPixels = 4096LL * 4096LL;
};

// Decodes PNG, JPEG, BMP or any format gdk-pixbuf reads; an empty Image when the bytes are not a
// picture or break a limit.
Image decodeImage(std::string_view bytes, const ImageLimits& limits = {});
// A picture file, read only up to the byte limit.
Image loadImageFile(const std::string& path, const ImageLimits& limits = {});
// Standard Base64 (line breaks and blanks allowed) decoded to bytes; false on any other
// character or a malformed end.
bool decodeBase64(std::string_view text, std::string& out);
// A picture sent as Base64 text (an avatar).
Image decodeBase64Image(std::string_view base64, const ImageLimits& limits = {});

// The stored avatar of a partner, decoded; empty when the partner has none, the code cannot name
// an avatar file (only codes of 1 to 16 digits can), or the text is not a picture. The file
// name is always the history's own, never one built from the code here.
Image loadPartnerAvatar(const ConnectionHistory& history, const std::string& partnerId);

// The colour that fills an avatar's circle behind the picture, and (when `transparent` is
// given) whether the picture is mostly transparent and should be drawn inset. Border samples
// decide: opaque ones give their mean colour; when transparent ones outnumber them, the inner
// samples pick a light backdrop for a dark subject and a dark one for a light subject.
Theme::Color ComputeDominantColor(const Image& image, bool* transparent);

}  // namespace quorvin
