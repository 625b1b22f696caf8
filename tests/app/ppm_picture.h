// A screenshot as the end-to-end tests read it: an RGB picture from a binary PPM file (what
// `import … ppm:` writes), and colours compared with a tolerance that leaves room for H.264's
// chroma subsampling and scaling; where the probe window's picture sits in a screenshot.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/x11_probe_window.h"

namespace quorvin::test::app {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

inline bool readPpm(const std::string& path, Picture& out) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    if (!(in >> magic >> out.width >> out.height >> maxValue) || magic != "P6") return false;
    if (maxValue != 255 && maxValue != 65535) return false;
    in.get();
    if (out.width <= 0 || out.height <= 0 || out.width > 8192 || out.height > 8192) return false;
    const size_t samples = static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3;
    const size_t bytesPerSample = maxValue == 255 ? 1 : 2;
    std::vector<unsigned char> raw(samples * bytesPerSample);
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return false;
    out.rgb.resize(samples);
    // Sixteen-bit samples are big-endian: the high byte is the eight-bit value.
    for (size_t i = 0; i < samples; ++i) out.rgb[i] = raw[i * bytesPerSample];
    return true;
}

inline bool near(const Rgb& a, const Rgb& b, int tolerance = 40) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string text(const Rgb& c) {
    // Appended piece by piece: GCC 12 misreads a chain that starts with a literal as overlapping
    // copies in an optimised build.
    std::string out = "(";
    out += std::to_string(c.r);
    out += ',';
    out += std::to_string(c.g);
    out += ',';
    out += std::to_string(c.b);
    out += ')';
    return out;
}

inline bool probeColour(const Rgb& c) {
    return std::any_of(ProbeWindow::kColours.begin(), ProbeWindow::kColours.end(),
                       [&](const Rgb& k) { return near(c, k, 20); });
}

// Where the host's picture sits in a screenshot of a viewer's window: the bounding box of the
// pixels that have one of the probe's colours. Whatever the window puts around the picture
// (letterbox bars, status) has none of them.
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
    bool empty() const { return right < left || bottom < top; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

inline Box pictureBox(const Picture& p) {
    Box box{p.width, p.height, -1, -1};
    for (int y = 0; y < p.height; y += 2) {
        for (int x = 0; x < p.width; x += 2) {
            if (!probeColour(p.at(x, y))) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

}  // namespace quorvin::test::app
