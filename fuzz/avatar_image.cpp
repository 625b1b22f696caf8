// Fuzzes the avatar decoding of pictures that peers and the server send as Base64 text: the
// Base64 reader, then gdk-pixbuf under the size limits, then the avatar backdrop colour. A
// decoded picture must respect the limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "ui/image.h"

namespace {

void writeSeeds(const std::filesystem::path& folder) {
    // A 1x1 PNG, a Base64 text with a line break, and a truncated header.
    const std::vector<std::string> seeds = {
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
        "iVBORw0KGgoAAAANSUhEUgAA\nAAEAAAABCAYAAAAfFcSJ",
        "/9j/4AAQSkZJRgABAQ==",
    };
    quorvin::fuzz::writeSeedFiles(folder, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    quorvin::fuzz::seedEmptyCorpusFolders(*argc, *argv, writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvin::ImageLimits limits;
    limits.maxSide = 512;
    limits.maxPixels = 512 * 512;
    const quorvin::Image image = quorvin::decodeBase64Image(text, limits);
    if (image) {
        if (image.width() < 1 || image.height() < 1 || image.width() > limits.maxSide || image.height() > limits.maxSide)
            __builtin_trap();
        bool transparent = false;
        (void)quorvin::ComputeDominantColor(image, &transparent);
    }
    // The raw bytes as a picture file's contents too.
    (void)quorvin::decodeImage(text, limits);
    return 0;
}
