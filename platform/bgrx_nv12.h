// BGRX to NV12, BT.709 limited range: what the screen source does with every picture it reads
// from the X server (a 24-bit screen's ZPixmap is 32 bits per pixel, little-endian, so the bytes
// of a pixel are blue, green, red and one unused byte).
//
// Y = 16 + 219/255 (0.2126 R + 0.7152 G + 0.0722 B), rounded to nearest (16 .. 235);
// Cb = 128 + 224/255 (B - Y') / 1.8556 and Cr = 128 + 224/255 (R - Y') / 1.5748, each from the
// average of a 2 x 2 block of pixels (16 .. 240). Fixed point with 15 fractional bits, so a grey
// pixel has Cb = Cr = 128 exactly and results lie within 1 of the real-valued formula.
//
// Odd sizes: the output is the even picture below the input's size (an odd last column or row
// is left out, never half-averaged), because NV12 frames have even sizes. A width or height
// below 2 writes nothing.
#pragma once

#include <cstdint>

namespace quorvin::platform {

// Converts width x height BGRX pixels (`srcStride` bytes per row, at least 4 x width) into a
// luma plane and an interleaved Cb/Cr plane of (width / 2) pairs by (height / 2) rows. Takes
// the fastest path this processor has; the output is the same on every path.
void bgrxToNv12(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY, uint8_t* dstUV,
                int dstStrideUV);

// The plain reference the fast paths are checked against (same arithmetic, same output).
void bgrxToNv12Reference(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY,
                         uint8_t* dstUV, int dstStrideUV);

// The AVX2 path; only call it where bgrxToNv12HasAvx2() is true.
void bgrxToNv12Avx2(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY,
                    uint8_t* dstUV, int dstStrideUV);
bool bgrxToNv12HasAvx2();

// The path bgrxToNv12 takes here ("avx2" or "scalar"), for log lines and benchmarks.
const char* bgrxToNv12Path();

}  // namespace quorvin::platform
