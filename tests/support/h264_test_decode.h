// Helpers for tests that decode real H.264 through the decoder seam: the NAL units of an
// Annex B access unit, a decoder session opened from a keyframe's parameter sets, and one unit
// decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/video_decoder.h"

namespace quorvin::test {

// The NAL units of an Annex B unit (start codes of 3 or 4 bytes), header byte first.
inline std::vector<std::pair<const uint8_t*, size_t>> nalUnits(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
    std::vector<std::pair<const uint8_t*, size_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
        if (k + 1 < starts.size() && end > starts[k] && au[end - 1] == 0) --end;  // 4-byte code
        out.emplace_back(au.data() + starts[k], end - starts[k]);
    }
    return out;
}

// A decoder session opened from a keyframe's own parameter sets.
inline std::unique_ptr<platform::VideoDecoderSession> openFor(platform::VideoDecoder& decoder,
                                                              const std::vector<uint8_t>& key, int width,
                                                              int height) {
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t spsSize = 0, ppsSize = 0;
    for (auto [nal, len] : nalUnits(key)) {
        if ((nal[0] & 0x1F) == 7) sps = nal, spsSize = len;
        if ((nal[0] & 0x1F) == 8) pps = nal, ppsSize = len;
    }
    std::string error;
    return decoder.open(width, height, sps, spsSize, pps, ppsSize, &error);
}

// One Annex B access unit decoded as the host sent it; null when it failed.
inline platform::PicturePtr decodeOne(platform::VideoDecoderSession& session, const std::vector<uint8_t>& au) {
    auto r = session.decode(au.data(), au.size());
    return r.status == 0 ? r.picture : nullptr;
}

}  // namespace quorvin::test
