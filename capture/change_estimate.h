// How much of the picture changed since the previous measured frame, from a fixed 16 x 16 grid
// of luma samples: cheap enough for every frame at any resolution (256 bytes read), and good
// enough for the frame-rate policy, which only needs "still", "a little" or "a lot".
#pragma once

#include <array>
#include <cstdint>

namespace quorvin::capture {

class LumaChangeEstimate {
public:
    static constexpr float kUnmeasuredDirty = 0.12f;  // new content of unknown extent
    static constexpr int kMinPlaneSize = 64;          // smaller planes are never measured
    static constexpr int kChangeThreshold = 9;        // a sample moved by this much counts

    // Measures a luma plane. Returns false (and changes nothing) for a plane narrower or lower
    // than 64 samples or without pixels. The first measured frame only fills the grid (ratio 0);
    // later ones give the share of the 256 samples that moved by 9 or more.
    bool measure(const uint8_t* luma, int strideBytes, int width, int height);
    // An idle frame (nothing changed): both ratios 0.
    void markIdle();
    // New content that could not be measured: ratio 0, policy value 0.12.
    void markUnmeasured();

    float dirtyRatio() const { return dirtyRatio_; }
    float policyDirty() const { return policyDirty_; }
    bool primed() const { return primed_; }

private:
    std::array<uint8_t, 256> grid_{};
    bool primed_ = false;
    float dirtyRatio_ = 0.0f;
    float policyDirty_ = kUnmeasuredDirty;
};

}  // namespace quorvin::capture
