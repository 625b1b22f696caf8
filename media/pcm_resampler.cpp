// Linear-interpolation resampler; see pcm_resampler.h.
#include "media/pcm_resampler.h"

#include <cmath>

namespace quorvin::media {

void StereoResampler::setRates(int inputRate, int outputRate) {
    if (inputRate <= 0 || outputRate <= 0) return;
    if (inputRate == inputRate_ && outputRate == outputRate_) return;
    inputRate_ = inputRate;
    outputRate_ = outputRate;
    step_ = static_cast<double>(inputRate) / static_cast<double>(outputRate);
    reset();
}

void StereoResampler::reset() {
    pos_ = 0.0;
    haveLast_ = false;
}

void StereoResampler::process(const float* in, size_t frames, std::vector<float>& out) {
    if (frames == 0) return;
    if (passthrough()) {
        out.insert(out.end(), in, in + frames * 2);
        return;
    }
    if (!haveLast_) {  // the very first frame stands at position -1 and is output as it is
        last_[0] = in[0];
        last_[1] = in[1];
        haveLast_ = true;
        pos_ = -1.0;
    }
    const double end = static_cast<double>(frames) - 1.0;
    // Output frames between input frames i and i + 1, with i = -1 meaning the previous chunk's last.
    while (pos_ < end) {
        const double base = std::floor(pos_);
        const long i = static_cast<long>(base);
        const float frac = static_cast<float>(pos_ - base);
        const float* a = i < 0 ? last_ : in + static_cast<size_t>(i) * 2;
        const float* b = in + static_cast<size_t>(i + 1) * 2;
        out.push_back(a[0] + (b[0] - a[0]) * frac);
        out.push_back(a[1] + (b[1] - a[1]) * frac);
        pos_ += step_;
    }
    pos_ -= static_cast<double>(frames);
    last_[0] = in[(frames - 1) * 2];
    last_[1] = in[(frames - 1) * 2 + 1];
}

}  // namespace quorvin::media
