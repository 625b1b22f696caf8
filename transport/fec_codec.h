// The parity code of the media path: Cauchy Reed-Solomon over GF(2^8) (polynomial 0x11D,
// generator 2), the rule for how many parity shards a frame gets, the wire order of data and
// parity shards, and the FNV-1a 64-bit frame hash. Host sender and viewer decoder share it.
// Thread-safe: every function may run on any thread at once; they share only immutable tables
// and keep their scratch per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvin::fec {

// Every frame is cut into shards of this size; the last data shard is zero-padded to it.
inline constexpr size_t kShardBytes = 1400;
// Row labels k..k+m-1 and column labels 0..k-1 must be distinct byte values for the Cauchy
// matrix to exist, so a protected frame has at most 255 shards in all.
inline constexpr int kMaxTotalShards = 255;

// ---- GF(2^8) tables -----------------------------------------------------------------------
// Immutable, constant-initialised (usable from any thread and any static initialiser).
// GF_EXP[i] = 2^(i mod 255) for i in 0..511, so the sum of two logarithms needs no reduction.
// GF_LOG[x] = log2(x) for x in 1..255; GF_LOG[0] = 0 and no product path reads it.
// GF_MUL[a][b] = a*b.
extern const uint8_t (&GF_EXP)[512];
extern const uint8_t (&GF_LOG)[256];
extern const uint8_t (&GF_MUL)[256][256];

inline uint8_t gfMul(uint8_t a, uint8_t b) { return GF_MUL[a][b]; }
// Multiplicative inverse; a must not be 0.
inline uint8_t gfInv(uint8_t a) { return GF_EXP[255 - GF_LOG[a]]; }

// Coefficient that multiplies data shard `dataIndex` in parity row `parityIndex` of a frame of
// k data shards: 1 / ((k + parityIndex) XOR dataIndex). Needs k + parityIndex <= 254.
inline uint8_t cauchyCoefficient(int k, int parityIndex, int dataIndex) {
    return gfInv(static_cast<uint8_t>(((k + parityIndex) ^ dataIndex) & 0xFF));
}

// ---- Frame geometry -----------------------------------------------------------------------
// k = ceil(frameBytes / 1400); 0 for an empty frame (which is not sent at all).
inline size_t dataShardCount(size_t frameBytes) { return (frameBytes + kShardBytes - 1) / kShardBytes; }
// Frame bytes held by data shard k-1: frameBytes mod 1400, or 1400 when that is 0. 0 for an
// empty frame.
inline uint16_t lastShardLength(size_t frameBytes) {
    if (frameBytes == 0) return 0;
    size_t rest = frameBytes % kShardBytes;
    return static_cast<uint16_t>(rest == 0 ? kShardBytes : rest);
}

// ---- Parity-count rule --------------------------------------------------------------------
// P-frames above this size are "large" (full 1:1 parity under the legacy switch, and counted).
inline constexpr size_t kLargePFrameBytes = 50000;

// Data shards per parity shard (r). `legacyLargePFrame` is true for a P-frame larger than
// kLargePFrameBytes while the legacy full-FEC switch is on; the caller reads the switch.
// keyframe or legacyLargePFrame: 1; otherwise by FEC percentage: >49: 2, 33..49: 3,
// 25..32: 4, 15..24: 7, <15: 10.
int parityRatio(int fecPercent, bool keyframe, bool legacyLargePFrame = false);

// m for k data shards at ratio r: 0 when k >= 255 (or k <= 0); else ceil(k / r), raised to 2
// when k >= 2, then cut so that k + m <= 255. So k = 1 gets 1 and k = 254 gets 1.
int parityCountForRatio(int k, int ratio);

// The two combined: the parity count of one frame.
inline int parityCount(int k, int fecPercent, bool keyframe, bool legacyLargePFrame = false) {
    return parityCountForRatio(k, parityRatio(fecPercent, keyframe, legacyLargePFrame));
}

// ---- Wire order ---------------------------------------------------------------------------
struct WireShard {
    bool parity = false;  // false: data shard `index`; true: parity shard `index`
    uint16_t index = 0;
};
// Send order of a frame: cycles of up to g = ceil(k / m) unsent data shards (g = k + 1 when
// m = 0) followed by the next parity shard. k = 10, m = 4: D0 D1 D2 P0 D3 D4 D5 P1 D6 D7 D8 P2
// D9 P3. Returns k + m entries.
std::vector<WireShard> shardWireOrder(int k, int m);

// ---- Encode / decode ----------------------------------------------------------------------
// Which implementation runs the GF(2^8) multiply-accumulate. All give identical bytes.
enum class FecKernel : uint8_t {
    Reference,   // plain GF_MUL table lookups, one per byte per row
    Fast,        // the best of the kernels below that this CPU supports, else Reference
    Avx2,        // split-nibble tables with vpshufb (any AVX2 CPU)
    Avx2Gfni,    // GF2P8AFFINEQB on 256-bit vectors
    Avx512Gfni,  // GF2P8AFFINEQB on 512-bit vectors
};
// Whether `kernel` can run here (Reference and Fast always can). An unsupported kernel passed
// to the functions below runs as Reference.
bool fecKernelSupported(FecKernel kernel);
// The kernel `FecKernel::Fast` resolves to on this CPU, and its name ("avx512-gfni", ...).
FecKernel fastKernel();
const char* fecKernelName(FecKernel kernel);

// Parity of k data shards: parity[j] (j < m) receives `len` bytes of parity row j.
// data.size() = k >= 1, parity.size() = m, k + m <= 255; every data pointer has `len` readable
// bytes (pad the last shard yourself, or use encodeFrameParity). Returns false, writing
// nothing, when the shape is out of range. Parity buffers may not overlap data buffers.
bool encodeParity(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity, size_t len,
                  FecKernel kernel = FecKernel::Fast);

// Convenience for the sender: parity of a whole frame (its last shard zero-padded), m shards
// of kShardBytes each, contiguous: parity row j is bytes [j*1400, (j+1)*1400). Empty result when
// m == 0, the frame is empty or k + m > 255.
std::vector<uint8_t> encodeFrameParity(std::span<const uint8_t> frame, int m, FecKernel kernel = FecKernel::Fast);

// Erasure decode. `shards` has k + m entries: data shards 0..k-1, then parity shards 0..m-1;
// nullptr marks a lost shard, any other entry has `len` readable bytes. `out` has k + m entries
// too: for every lost shard the caller wants rebuilt, a buffer of `len` writable bytes (nullptr
// = not wanted; entries of present shards are ignored). Present data shards are preferred, then
// the lowest-numbered parity shards. Returns false, writing nothing, when fewer than k shards
// are present or the shape is out of range (k < 1, m < 0, k + m > 255).
bool decodeErasures(int k, int m, std::span<const uint8_t* const> shards, std::span<uint8_t* const> out, size_t len,
                    FecKernel kernel = FecKernel::Fast);

// Decoder-friendly form: dataShards has k entries and parityShards m entries; an empty vector is
// a lost shard. Shards shorter than kShardBytes count as zero-padded, longer ones are cut. On
// success every lost data shard holds kShardBytes bytes (parity entries are not touched); on
// failure nothing changes.
bool recoverDataShards(std::vector<std::vector<uint8_t>>& dataShards,
                       const std::vector<std::vector<uint8_t>>& parityShards, FecKernel kernel = FecKernel::Fast);

// ---- Frame hash ---------------------------------------------------------------------------
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// FNV-1a 64 over every byte in order; pass a previous result as `seed` to continue a hash.
uint64_t fnv1a64(std::span<const uint8_t> bytes, uint64_t seed = kFnvOffsetBasis);

}  // namespace quorvin::fec
