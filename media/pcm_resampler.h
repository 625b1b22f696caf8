// Sample-rate conversion of interleaved stereo float by linear interpolation, continuous across
// chunks. The capture asks the sound server for 48 kHz; this only covers a server that delivers
// another rate anyway, so that the sound keeps its pitch and speed.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvin::media {

// One stream at a time; not thread-safe.
class StereoResampler {
public:
    // A change of either rate starts the conversion afresh.
    void setRates(int inputRate, int outputRate);
    // Appends the converted frames of `frames` input frames (2 floats each) to `out`.
    void process(const float* in, size_t frames, std::vector<float>& out);
    void reset();
    bool passthrough() const { return inputRate_ == outputRate_; }

private:
    int inputRate_ = 48000;
    int outputRate_ = 48000;
    double step_ = 1.0;   // input frames per output frame
    double pos_ = 0.0;    // where the next output frame lies, in input frames from this chunk's first
    float last_[2] = {0.0f, 0.0f};  // the previous chunk's last frame (position -1)
    bool haveLast_ = false;
};

}  // namespace quorvin::media
