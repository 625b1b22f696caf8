// The sample layout every audio role of the platform speaks: interleaved 32-bit float PCM at a
// rate and channel count. Sound servers convert to and from it, so callers never see another.
#pragma once

#include <cstddef>

namespace quorvin::platform {

struct AudioFormat {
    int sampleRate = 48000;
    int channels = 2;

    size_t bytesPerFrame() const { return sizeof(float) * static_cast<size_t>(channels > 0 ? channels : 0); }
    bool operator==(const AudioFormat&) const = default;
};

}  // namespace quorvin::platform
