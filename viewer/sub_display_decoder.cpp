/*
 * Turns the encoded frames of one extra display into pictures. A frame that carries both an SPS
 * and a PPS has them compared with the copies kept from the last open, and any difference, or a
 * cut chain, replaces the platform session before the frame is decoded. A frame without both goes
 * to the session already held. Nothing here locks, so calls must not overlap.
 */
#include "viewer/sub_display_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/logger.h"
#include "viewer/video_pipeline.h"

namespace quorvin::viewer {

namespace {
constexpr const char* kTag = "Viewer";

bool sameBytes(const std::vector<uint8_t>& held, const uint8_t* data, size_t size) {
    // The size test comes first, so std::equal never reads past the end of `data`.
    return held.size() == size && std::equal(held.begin(), held.end(), data);
}
}  // namespace

// The results point into `data`, so they hold only while the caller's buffer lives.
bool extractSubParameterSets(const uint8_t* data, size_t size, SubParameterSets* out) {
    *out = SubParameterSets{};
    if (!data || size <= 4) return false;
    platform::forEachAnnexBUnit(data, size, [&](size_t, size_t begin, size_t end) {
        // The low five bits of a unit's first byte are its type: 0x67 & 0x1F gives 7, 0x68 & 0x1F
        // gives 8.
        const int type = data[begin] & 0x1F;
        if (type == 7) {
            out->sps = data + begin;
            out->spsSize = end - begin;
        } else if (type == 8) {
            out->pps = data + begin;
            out->ppsSize = end - begin;
        }
        return true;
    });
    return out->spsSize > 0 && out->ppsSize > 0;
}

SubDisplayDecoder::SubDisplayDecoder(int displayIndex, DecoderSource source)
    : displayIndex_(displayIndex), source_(std::move(source)) {}

void SubDisplayDecoder::release() {
    session_.reset();
    sps_.clear();
    pps_.clear();
    width_ = 0;
    height_ = 0;
}

bool SubDisplayDecoder::open(const SubParameterSets& sets, int width, int height) {
    // Closing first means a failed open leaves no session, sets or size behind, so the next frame
    // with both sets tries again.
    release();
    const std::shared_ptr<platform::VideoDecoder> decoder = source_ ? source_() : nullptr;
    if (!decoder) return false;
    std::string error;
    session_ = decoder->open(width, height, sets.sps, sets.spsSize, sets.pps, sets.ppsSize, &error);
    if (!session_) {
        Logger::log(LogLevel::Verbose, kTag, "SubDisplay[%d] decoder refused the stream: %s", displayIndex_,
                    error.c_str());
        return false;
    }
    ++opened_;
    // The sets point into the frame's buffer, so they are copied for comparison with later
    // keyframes.
    sps_.assign(sets.sps, sets.sps + sets.spsSize);
    pps_.assign(sets.pps, sets.pps + sets.ppsSize);
    width_ = width;
    height_ = height;
    std::fprintf(stderr, "[SubViewer] VT decoder init: %dx%d\n", width, height);
    return true;
}

SubDisplayDecoder::Result SubDisplayDecoder::decode(const PendingSubFrame& frame, bool poisoned) {
    Result out;
    if (!frame.data) return out;
    const std::vector<uint8_t>& data = *frame.data;
    SubParameterSets sets;
    if (extractSubParameterSets(data.data(), data.size(), &sets)) {
        const bool stays = session_ && frame.width == width_ && frame.height == height_ && !poisoned &&
                           sameBytes(sps_, sets.sps, sets.spsSize) && sameBytes(pps_, sets.pps, sets.ppsSize);
        if (!stays) {
            out.reinit = true;
            Logger::log(LogLevel::Basic, kTag, "SUB-GEOMETRY-RESET sid=%d reason=decoder-reinit videoW=%d videoH=%d",
                        displayIndex_, frame.width, frame.height);
            const bool ok = open(sets, frame.width, frame.height);
            Logger::log(LogLevel::Basic, kTag, "SubDisplay[%d] initVtDecoder: %s %dx%d", displayIndex_,
                        ok ? "OK" : "FAIL", frame.width, frame.height);
        }
    }
    // There is no session when the last open failed or no frame with both sets has come yet.
    if (!session_) return out;
    // Parameter sets alone give the decoder nothing to decode.
    if (!viewer_video::hasNalBesidesParameterSets(data.data(), data.size())) return out;
    platform::DecodeResult decoded = session_->decode(data.data(), data.size());
    // Other failures cost only this picture; the session stays for the next frame.
    if (decoded.status != 0) {
        // A broken session cannot go on; the next keyframe with parameter sets opens another.
        if (decoded.status == platform::kDecodeStatusNeedsReopen) release();
        return out;
    }
    out.picture = std::move(decoded.picture);
    return out;
}

}  // namespace quorvin::viewer
