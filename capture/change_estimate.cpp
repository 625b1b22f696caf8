/*
 * Each measured plane is compared with the grid the last one left, then replaces it; the mark
 * calls set only the ratios and keep that grid.
 */
#include "capture/change_estimate.h"

#include <cstdlib>

namespace quorvin::capture {

bool LumaChangeEstimate::measure(const uint8_t* luma, int strideBytes, int width, int height) {
    if (!luma || strideBytes <= 0 || width < kMinPlaneSize || height < kMinPlaneSize) return false;
    // Seventeenths keep all 16 lines inside the plane: width 1920 gives sx 112, columns 112 to
    // 1792.
    const int sx = width / 17, sy = height / 17;
    int changed = 0;
    for (int r = 1; r <= 16; ++r) {
        const uint8_t* row = luma + static_cast<size_t>(r * sy) * static_cast<size_t>(strideBytes);
        for (int c = 1; c <= 16; ++c) {
            const uint8_t sample = row[c * sx];
            uint8_t& cell = grid_[(r - 1) * 16 + (c - 1)];
            if (primed_ && std::abs(static_cast<int>(sample) - static_cast<int>(cell)) >= kChangeThreshold) ++changed;
            // Stored even below the threshold, so slow drift never adds up: 100, 108, 116 counts
            // no change.
            cell = sample;
        }
    }
    const float ratio = primed_ ? static_cast<float>(changed) / 256.0f : 0.0f;
    primed_ = true;
    dirtyRatio_ = ratio;
    policyDirty_ = ratio;
    return true;
}

void LumaChangeEstimate::markIdle() {
    dirtyRatio_ = 0.0f;
    policyDirty_ = 0.0f;
}

void LumaChangeEstimate::markUnmeasured() {
    dirtyRatio_ = 0.0f;
    // Differs from the ratio here, unlike after measure().
    policyDirty_ = kUnmeasuredDirty;
}

}  // namespace quorvin::capture
