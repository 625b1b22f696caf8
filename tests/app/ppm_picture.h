// A screenshot as the end-to-end tests read it: an RGB picture from a binary PPM file (what
// `import … ppm:` writes), and colours compared with a tolerance that leaves room for H.264's
// chroma subsampling and scaling.
#pragma once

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
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

}  // namespace quorvin::test::app
