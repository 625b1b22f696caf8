// See video_warm_up.h.
#include "media/video_warm_up.h"

#include <cstdint>
#include <vector>

#include "media/video_encoder.h"
#include "platform/video_decoder.h"

namespace quorvin::media {

// Sends one grey picture through both codecs: it is encoded as a keyframe, the parameter sets are
// found in the resulting bytes, and a decoder opened with them decodes those same bytes. Each step
// needs the result of the one before, so the first refusal ends the run and its reason goes out
// through `failure`.
bool warmUpVideoCodecs(std::string* failure) {
    // Returns false so that a refusing step can report and leave in one statement; the text is
    // dropped when the caller passed no string.
    auto fail = [&](std::string why) {
        if (failure) *failure = std::move(why);
        return false;
    };
    // Big enough for the host's four slices; a flat grey picture.
    constexpr int kSide = 128;
    auto encoder = makeVideoEncoder();
    if (!encoder) return fail("no video encoder");
    VideoEncoderConfig config;
    config.width = kSide;
    config.height = kSide;
    const auto opened = encoder->open(config);
    if (!opened.ok) return fail(std::string("the encoder refused to open: ") + opened.failedStep);
    std::vector<uint8_t> y(static_cast<size_t>(kSide) * kSide, 128);
    // NV12 chroma has half the rows at full width, Cb and Cr interleaved: 128 x 128 / 2 = 8192
    // bytes. The value 128 is neutral chroma.
    std::vector<uint8_t> uv(static_cast<size_t>(kSide) * kSide / 2, 128);
    Nv12Input input;
    input.y = y.data();
    input.uv = uv.data();
    input.strideY = kSide;
    input.strideUV = kSide;
    input.keyframe = true;
    const EncodedUnit unit = encoder->encode(input);
    // The unit points into the encoder: copy it before the encoder closes.
    const std::vector<uint8_t> bytes = unit.empty() ? std::vector<uint8_t>{}
                                                    : std::vector<uint8_t>(unit.data, unit.data + unit.size);
    encoder->close();
    if (bytes.empty()) return fail("the encoder gave no picture");

    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    platform::forEachAnnexBUnit(bytes.data(), bytes.size(), [&](size_t, size_t begin, size_t end) {
        // The low five bits of a NAL unit's first byte are its type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        const uint8_t type = bytes[begin] & 0x1F;
        // The first of each kind is kept, as a pointer into `bytes`, which must therefore stay
        // unchanged until the decoder has been opened.
        if (type == 7 && !sps) sps = &bytes[begin], spsSize = end - begin;
        if (type == 8 && !pps) pps = &bytes[begin], ppsSize = end - begin;
        return true;
    });
    if (!sps || !pps) return fail("the keyframe carries no parameter sets");
    std::string error;
    auto session = platform::videoDecoder()->open(kSide, kSide, sps, spsSize, pps, ppsSize, &error);
    if (!session) return fail("the decoder refused to open: " + error);
    const auto decoded = session->decode(bytes.data(), bytes.size());
    if (decoded.status != 0) return fail("the decoder refused the keyframe");
    return true;
}

}  // namespace quorvin::media
