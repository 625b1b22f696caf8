// Frame recovery of the FEC decoder: joining the data shards of a frame, rebuilding lost data
// shards from Cauchy Reed-Solomon parity (through the shared parity codec) or from interleaved
// XOR groups, and the GF(2^8) matrix inversion the erasure decode rests on.
#include <algorithm>
#include <cstring>

#include "transport/fec_codec.h"
#include "transport/fec_decoder.h"

namespace quorvin {

// Joins the data shards in index order into out.data and copies the frame's header fields. Each
// shard fills a fixed slot, so the size follows from the count alone: with 3 shards it is two full
// slots plus the last shard's length. It returns false when a shard is absent; both recovery paths
// end here.
bool FecDecoder::assembleFrame(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out) {
    const int k = frame.dataCount;
    if (k < 1 || !frame.allDataPresent()) return false;
    // A zero lastShardLen means that the last shard fills its whole slot.
    const size_t last = frame.lastShardLen != 0 ? frame.lastShardLen : fec::kShardBytes;
    const size_t total = static_cast<size_t>(k - 1) * fec::kShardBytes + last;
    out.data.clear();
    out.data.reserve(total);
    for (int i = 0; i < k; ++i) {
        if (!frame.hasData(i)) return false;
        const auto& shard = frame.dataShards[i];
        const size_t room = i == k - 1 ? last : fec::kShardBytes;
        const size_t n = std::min(shard.size(), room);
        out.data.insert(out.data.end(), shard.data(), shard.data() + n);
        out.data.resize(out.data.size() + (room - n), 0);  // a short shard counts as zero-padded
    }
    out.width = frame.width;
    out.height = frame.height;
    out.isKeyframe = frame.isKeyframe;
    out.encodeTimeMs = frame.encodeTimeMs;
    out.hash = frame.hash;
    out.frameSeq = wireSeq;
    return true;
}

// Rebuilds missing data shards in place, then assembles. Each lost data shard needs one received
// parity shard: with 10 data shards of which 8 arrived, missing is 2, so two parity shards must be
// there.
bool FecDecoder::rsRecover(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out) {
    const int k = frame.dataCount;
    const int m = frame.parityCount;
    if (k < 1) return false;
    const int missing = k - frame.dataReceived;
    if (missing == 0) return assembleFrame(frame, wireSeq, out);
    // The Cauchy rows k..k+m-1 and columns 0..k-1 must be distinct byte labels; a frame beyond
    // that carries no usable parity (the host never protects one), and inverting its matrix
    // would cost cubic time in a size the header alone chooses.
    if (k + m > fec::kMaxTotalShards) return false;
    if (frame.dataReceived + frame.parityReceived < k || frame.parityReceived < missing) return false;

    // Trailing shards that never arrived may leave these vectors short; the codec gets one entry
    // per shard index.
    frame.dataShards.resize(static_cast<size_t>(k));
    frame.parityShards.resize(static_cast<size_t>(m));
    if (!fec::recoverDataShards(frame.dataShards, frame.parityShards)) return false;
    // The codec fills the shards without touching dataReceived, so the count is taken afresh from
    // the shards themselves.
    int present = 0;
    for (int i = 0; i < k; ++i) present += frame.hasData(i) ? 1 : 0;
    frame.dataReceived = present;
    if (frame.dataReceived != k) return false;
    return assembleFrame(frame, wireSeq, out);
}

// Parity shard g covers data shards g, g+m, g+2m and so on; with k=10 and m=3, group 0 is 0, 3, 6,
// 9. XOR restores at most one loss per group.
bool FecDecoder::xorRecover(FecPendingFrame& frame, uint16_t wireSeq, FinalizedFrame& out) {
    const int k = frame.dataCount;
    const int m = frame.parityCount;
    if (k < 1) return false;
    for (int g = 0; g < m && g < k; ++g) {
        int missingIndex = -1;
        int missingCount = 0;
        for (int i = g; i < k; i += m) {
            if (!frame.hasData(i)) {
                missingIndex = i;
                ++missingCount;
            }
        }
        if (missingCount == 0) continue;
        // Groups rebuilt before this return stay in the frame and are counted, so a later
        // retransmission request need not ask for them.
        if (missingCount > 1 || !frame.hasParity(g)) return false;

        // Built at full slot size, since shorter shards count as zero-padded; assembly cuts the
        // last shard to its length.
        std::vector<uint8_t> rebuilt(fec::kShardBytes, 0);
        auto xorIn = [&rebuilt](const std::vector<uint8_t>& src) {
            const size_t n = std::min(src.size(), fec::kShardBytes);
            for (size_t b = 0; b < n; ++b) rebuilt[b] ^= src[b];
        };
        xorIn(frame.parityShards[g]);
        for (int i = g; i < k; i += m) {
            if (i != missingIndex) xorIn(frame.dataShards[i]);
        }
        if (frame.dataShards.size() <= static_cast<size_t>(missingIndex)) {
            frame.dataShards.resize(static_cast<size_t>(missingIndex) + 1);
        }
        frame.dataShards[missingIndex] = std::move(rebuilt);
        ++frame.dataReceived;
    }
    if (frame.dataReceived != k) return false;
    return assembleFrame(frame, wireSeq, out);
}

// Gauss-Jordan elimination on the row-major matrix with an identity block appended to its right.
bool FecDecoder::gfMatrixInvert(std::vector<uint8_t>& matrix, int n) {
    if (n < 1 || matrix.size() < static_cast<size_t>(n) * static_cast<size_t>(n)) return false;
    const size_t w = static_cast<size_t>(2 * n);
    std::vector<uint8_t> aug(static_cast<size_t>(n) * w, 0);
    for (int r = 0; r < n; ++r) {
        std::memcpy(&aug[r * w], &matrix[static_cast<size_t>(r) * n], static_cast<size_t>(n));
        aug[r * w + n + r] = 1;
    }
    for (int p = 0; p < n; ++p) {
        // Field arithmetic is exact, so any non-zero pivot serves and the largest need not be
        // sought.
        if (aug[p * w + p] == 0) {
            int swapWith = -1;
            for (int r = p + 1; r < n; ++r) {
                if (aug[r * w + p] != 0) {
                    swapWith = r;
                    break;
                }
            }
            if (swapWith < 0) return false;  // singular: `matrix` is untouched
            std::swap_ranges(aug.begin() + p * w, aug.begin() + (p + 1) * w, aug.begin() + swapWith * w);
        }
        const uint8_t* scale = fec::GF_MUL[fec::gfInv(aug[p * w + p])];
        uint8_t* pivotRow = &aug[p * w];
        for (size_t c = 0; c < w; ++c) pivotRow[c] = scale[pivotRow[c]];
        for (int r = 0; r < n; ++r) {
            if (r == p) continue;
            uint8_t* row = &aug[r * w];
            // Copied first, because the loop below turns row[p] into zero. Subtraction in GF(2^8)
            // is XOR.
            const uint8_t f = row[p];
            if (f == 0) continue;
            const uint8_t* mul = fec::GF_MUL[f];
            for (size_t c = 0; c < w; ++c) row[c] ^= mul[pivotRow[c]];
        }
    }
    // The left half is now the identity and the right half the inverse, which replaces the input
    // only on success.
    for (int r = 0; r < n; ++r) {
        std::memcpy(&matrix[static_cast<size_t>(r) * n], &aug[r * w + n], static_cast<size_t>(n));
    }
    return true;
}

}  // namespace quorvin
