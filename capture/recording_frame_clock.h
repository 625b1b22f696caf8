// Where a recorded picture sits in the file's time: on the recording's frame grid, at the slot
// nearest to the moment it was captured. A capture that delivers pictures faster than the grid
// would otherwise push every later picture one slot further from real time (and away from the
// sound, which follows real time); a picture whose slot is taken is dropped instead, before it
// reaches the encoder, so the encoder's references stay those of the file.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace quorvin::capture {

class RecordingFrameClock {
public:
    explicit RecordingFrameClock(double periodMs) : periodMs_(periodMs > 0 ? periodMs : 1000.0 / 30) {}

    // The presentation time, in ms since the recording began, for a picture captured
    // `capturedMs` after that; nothing when the picture's slot is taken (or the time is not a
    // number). Pictures from before the start take the first slot.
    std::optional<double> stamp(double capturedMs) {
        if (!std::isfinite(capturedMs)) return std::nullopt;
        const double slotF = std::round((capturedMs > 0 ? capturedMs : 0) / periodMs_);
        if (slotF > 9.0e15) return std::nullopt;
        const auto slot = static_cast<int64_t>(slotF);
        if (slot <= lastSlot_) return std::nullopt;
        lastSlot_ = slot;
        return static_cast<double>(slot) * periodMs_;
    }

    double periodMs() const { return periodMs_; }

private:
    double periodMs_;
    int64_t lastSlot_ = -1;
};

}  // namespace quorvin::capture
