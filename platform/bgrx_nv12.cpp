// BGRX to NV12, BT.709 limited range; see bgrx_nv12.h.
//
// Both paths compute exactly the same integers: per pixel a 16-bit multiply-add of B, G and R
// with coefficients scaled by 2^15, per 2 x 2 block the same on the sums of the four pixels
// (scaled by 2^17), then a rounding shift. The AVX2 path does it with pmaddwd for 16 pixels of
// two rows at a time; the reference walks pixel by pixel and handles the columns left over.
#include "platform/bgrx_nv12.h"

#include <immintrin.h>

#include <cstddef>

namespace quorvin::platform {

namespace {

// 219/255 (luma) and 224/255 (chroma) times the BT.709 weights, times 2^15. The chroma rows sum
// to zero, so grey maps to Cb = Cr = 128 exactly; the luma row sums to 219/255 x 2^15.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kCbR = -3298, kCbG = -11094, kCbB = 14392;
constexpr int kCrR = 14392, kCrG = -13072, kCrB = -1320;
static_assert(kCbR + kCbG + kCbB == 0 && kCrR + kCrG + kCrB == 0, "grey must have no chroma");
static_assert(kYR + kYG + kYB == 28142, "white must map to 235");

constexpr int kYOffset = (16 << 15) + (1 << 14);   // +16, and one half for rounding
constexpr int kCOffset = (128 << 17) + (1 << 16);  // +128 on a sum of four pixels, and one half

inline uint8_t lumaOf(const uint8_t* p) {
    return static_cast<uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYOffset) >> 15);
}

// Columns [x, end) of one row pair, x and end even.
void rowPairReference(const uint8_t* r0, const uint8_t* r1, int x, int end, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    for (; x < end; x += 2) {
        const uint8_t* a = r0 + 4 * x;
        const uint8_t* b = r1 + 4 * x;
        y0[x] = lumaOf(a);
        y0[x + 1] = lumaOf(a + 4);
        y1[x] = lumaOf(b);
        y1[x + 1] = lumaOf(b + 4);
        const int sb = a[0] + a[4] + b[0] + b[4];
        const int sg = a[1] + a[5] + b[1] + b[5];
        const int sr = a[2] + a[6] + b[2] + b[6];
        uv[x] = static_cast<uint8_t>((kCbB * sb + kCbG * sg + kCbR * sr + kCOffset) >> 17);
        uv[x + 1] = static_cast<uint8_t>((kCrB * sb + kCrG * sg + kCrR * sr + kCOffset) >> 17);
    }
}

template <class RowPair>
void convert(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY, uint8_t* dstUV,
             int dstStrideUV, RowPair rowPair) {
    if (!src || !dstY || !dstUV) return;
    width &= ~1;
    height &= ~1;
    if (width < 2 || height < 2) return;
    for (int row = 0; row < height; row += 2) {
        const uint8_t* r0 = src + static_cast<std::ptrdiff_t>(row) * srcStride;
        uint8_t* y0 = dstY + static_cast<std::ptrdiff_t>(row) * dstStrideY;
        rowPair(r0, r0 + srcStride, width, y0, y0 + dstStrideY, dstUV + static_cast<std::ptrdiff_t>(row / 2) * dstStrideUV);
    }
}

// Sixteen 32-bit values, in the lane order two hadd_epi32 leave them in, to sixteen bytes in
// picture order.
__attribute__((target("avx2"))) inline __m128i packInOrder(__m256i first, __m256i second) {
    const __m256i words = _mm256_packs_epi32(first, second);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, order));
}

// Luma of 16 pixels given as four registers of 16-bit B,G,R,X quadruples: [p0 p1 | p4 p5],
// [p2 p3 | p6 p7], [p8 p9 | p12 p13], [p10 p11 | p14 p15].
__attribute__((target("avx2"))) inline __m128i luma16(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i coeff = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m256i offset = _mm256_set1_epi32(kYOffset);
    const __m256i ab = _mm256_hadd_epi32(_mm256_madd_epi16(a, coeff), _mm256_madd_epi16(b, coeff));
    const __m256i cd = _mm256_hadd_epi32(_mm256_madd_epi16(c, coeff), _mm256_madd_epi16(d, coeff));
    return packInOrder(_mm256_srai_epi32(_mm256_add_epi32(ab, offset), 15),
                       _mm256_srai_epi32(_mm256_add_epi32(cd, offset), 15));
}

// Each 128-bit lane holds the two pixels of one block (already summed over the two rows);
// adding the lane with its halves swapped puts the block's sum in both halves, one to be
// weighted for Cb and one for Cr.
__attribute__((target("avx2"))) inline __m256i blockSums(__m256i s, __m256i coeff) {
    return _mm256_madd_epi16(_mm256_add_epi16(s, _mm256_shuffle_epi32(s, 0x4E)), coeff);
}

// Cb/Cr of the 8 blocks of 16 columns, from the two rows' sums in the same layout as luma16.
__attribute__((target("avx2"))) inline __m128i chroma8(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i coeff =
        _mm256_setr_epi16(kCbB, kCbG, kCbR, 0, kCrB, kCrG, kCrR, 0, kCbB, kCbG, kCbR, 0, kCrB, kCrG, kCrR, 0);
    const __m256i offset = _mm256_set1_epi32(kCOffset);
    const __m256i ab = _mm256_hadd_epi32(blockSums(a, coeff), blockSums(b, coeff));
    const __m256i cd = _mm256_hadd_epi32(blockSums(c, coeff), blockSums(d, coeff));
    return packInOrder(_mm256_srai_epi32(_mm256_add_epi32(ab, offset), 17),
                       _mm256_srai_epi32(_mm256_add_epi32(cd, offset), 17));
}

__attribute__((target("avx2"))) void rowPairAvx2(const uint8_t* r0, const uint8_t* r1, int width, uint8_t* y0,
                                                 uint8_t* y1, uint8_t* uv) {
    const __m256i zero = _mm256_setzero_si256();
    const int simdEnd = width & ~15;
    for (int x = 0; x < simdEnd; x += 16) {
        const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x));
        const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * x + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * x + 32));
        const __m256i ta = _mm256_unpacklo_epi8(t0, zero), tb = _mm256_unpackhi_epi8(t0, zero);
        const __m256i tc = _mm256_unpacklo_epi8(t1, zero), td = _mm256_unpackhi_epi8(t1, zero);
        const __m256i ba = _mm256_unpacklo_epi8(b0, zero), bb = _mm256_unpackhi_epi8(b0, zero);
        const __m256i bc = _mm256_unpacklo_epi8(b1, zero), bd = _mm256_unpackhi_epi8(b1, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(ta, tb, tc, td));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(ba, bb, bc, bd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                         chroma8(_mm256_add_epi16(ta, ba), _mm256_add_epi16(tb, bb), _mm256_add_epi16(tc, bc),
                                 _mm256_add_epi16(td, bd)));
    }
    rowPairReference(r0, r1, simdEnd, width, y0, y1, uv);
}

bool detectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

bool bgrxToNv12HasAvx2() {
    static const bool has = detectAvx2();
    return has;
}

const char* bgrxToNv12Path() { return bgrxToNv12HasAvx2() ? "avx2" : "scalar"; }

void bgrxToNv12Reference(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY,
                         uint8_t* dstUV, int dstStrideUV) {
    convert(src, srcStride, width, height, dstY, dstStrideY, dstUV, dstStrideUV,
            [](const uint8_t* r0, const uint8_t* r1, int w, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
                rowPairReference(r0, r1, 0, w, y0, y1, uv);
            });
}

void bgrxToNv12Avx2(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY,
                    uint8_t* dstUV, int dstStrideUV) {
    convert(src, srcStride, width, height, dstY, dstStrideY, dstUV, dstStrideUV, rowPairAvx2);
}

void bgrxToNv12(const uint8_t* src, int srcStride, int width, int height, uint8_t* dstY, int dstStrideY, uint8_t* dstUV,
                int dstStrideUV) {
    if (bgrxToNv12HasAvx2())
        bgrxToNv12Avx2(src, srcStride, width, height, dstY, dstStrideY, dstUV, dstStrideUV);
    else
        bgrxToNv12Reference(src, srcStride, width, height, dstY, dstStrideY, dstUV, dstStrideUV);
}

}  // namespace quorvin::platform
