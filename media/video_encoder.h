// H.264 encoding behind one seam: an encoder opened for one stream's size, rate and rate-control
// limits, fed NV12 pictures, returning Annex-B access units. The capture engine's viewer targets
// use it; x264 (media/x264_encoder.h) is the implementation a test may replace with a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorvin::media {

// What an encoder is opened with. Every stream is constant-rate-factor coded inside a VBV bound,
// keyframes only on request, no B frames, the parameter sets repeated before every keyframe.
struct VideoEncoderConfig {
    int width = 0;  // even
    int height = 0;
    uint32_t fps = 30;     // frames per second (fps / 1)
    float crf = 23.0f;     // constant rate factor
    float crfMax = 51.0f;  // the highest rate factor the VBV bound may push a picture to
    int maxBitrateKbit = 0;
    int vbvBufferKbit = 0;
    // A keyframe at least every this many pictures; 0: only on request (the viewers' streams).
    uint32_t keyintMax = 0;
    // Spend more encoder time per picture for a better picture at the same rate factor (a
    // recording, which no viewer waits for).
    bool quality = false;
};

// What an open encoder runs with, as it reports it (it may adjust what it was given).
struct VideoEncoderSettings {
    float crf = 0.0f;
    float crfMax = 0.0f;
    int maxBitrateKbit = 0;
    int vbvBufferKbit = 0;
    uint32_t fpsNum = 0;
    uint32_t fpsDen = 0;
    int qpMax = 0;
};

// New rate limits for an open encoder; what is unset stays as it is.
struct VideoRateChange {
    std::optional<int> maxBitrateKbit;
    std::optional<uint32_t> fps;  // fps / 1; x264 keeps the rate it was opened with
    std::optional<float> crfMax;
    std::optional<int> vbvBufferKbit;
};

// One picture to encode. The planes are only read, and only during encode().
struct Nv12Input {
    const uint8_t* y = nullptr;
    const uint8_t* uv = nullptr;
    int strideY = 0;
    int strideUV = 0;
    int64_t pts = 0;
    bool keyframe = false;  // asks for an IDR picture
};

// What one encode() returned: an Annex-B access unit, valid until the next encode() or close().
// Empty when nothing came out (the encoder may hold a picture back).
struct EncodedUnit {
    const uint8_t* data = nullptr;
    size_t size = 0;
    float crfAvg = 0.0f;  // the unit's mean rate factor
    bool empty() const { return data == nullptr || size == 0; }
};

struct VideoEncoderOpenResult {
    bool ok = false;
    const char* failedStep = "";  // static text: which step refused (empty when ok)
};

// One encoder. Not shared: one thread at a time uses it (the capture engine calls it on its
// target's encode worker).
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // The encoder's short name, as the log lines show it ("x264").
    virtual const char* name() const = 0;
    // Opens for one stream; a refused open leaves the encoder closed.
    virtual VideoEncoderOpenResult open(const VideoEncoderConfig& config) = 0;
    // Encodes one picture. Never throws; an encoder that is not open returns nothing.
    virtual EncodedUnit encode(const Nv12Input& picture) = 0;
    // Applies new rate limits from the next picture on (settings() shows them after it): the
    // encoder's status, negative when it refused them.
    virtual int reconfigure(const VideoRateChange& change) = 0;
    virtual VideoEncoderSettings settings() const = 0;
    // Safe to call twice; the destructor closes too.
    virtual void close() = 0;
};

using VideoEncoderFactory = std::function<std::unique_ptr<VideoEncoder>()>;

// A new, unopened encoder from the installed factory: x264 until something else is installed.
std::unique_ptr<VideoEncoder> makeVideoEncoder();
// Null puts x264 back. Encoders already made stay as they are.
void installVideoEncoderFactory(VideoEncoderFactory factory);

}  // namespace quorvin::media
