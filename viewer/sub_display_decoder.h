// The decoder of one extra-display window, used by its decode thread alone: a platform decoder
// session opened from a keyframe's own parameter sets and kept while later keyframes bring the
// same sets and size. Another SPS, PPS or picture size, or a poisoned chain (the window's queue
// trimmed frames out of it), re-opens the session. The platform decoder takes Annex B units as
// they arrive, so no conversion to length-prefixed units is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/video_decoder.h"
#include "viewer/sub_display_feed.h"

namespace quorvin::viewer {

// The SPS (type 7) and PPS (type 8) NAL units of an Annex B access unit, without start codes.
struct SubParameterSets {
    const uint8_t* sps = nullptr;
    size_t spsSize = 0;
    const uint8_t* pps = nullptr;
    size_t ppsSize = 0;
};
// Scans every NAL unit after a 3- or 4-byte start code; a later unit of a type replaces an
// earlier one. True only when both were found with bytes. `out` is cleared first; a unit of 4
// bytes or less yields false.
bool extractSubParameterSets(const uint8_t* data, size_t size, SubParameterSets* out);

class SubDisplayDecoder {
public:
    using DecoderSource = std::function<std::shared_ptr<platform::VideoDecoder>()>;

    explicit SubDisplayDecoder(int displayIndex, DecoderSource source = &platform::videoDecoder);

    struct Result {
        platform::PicturePtr picture;  // null: nothing to show (no session, no slice, failure)
        bool reinit = false;           // the frame's parameter sets (re)opened the session
    };
    // Decodes one access unit. `poisoned`: the window's chain was cut, so the next keyframe with
    // parameter sets re-opens the session even when they are unchanged.
    Result decode(const PendingSubFrame& frame, bool poisoned);
    // Closes the session (the window's close, and before every re-open).
    void release();

    bool hasSession() const { return session_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    uint64_t sessionsOpened() const { return opened_; }

private:
    bool open(const SubParameterSets& sets, int width, int height);

    const int displayIndex_;
    const DecoderSource source_;
    std::unique_ptr<platform::VideoDecoderSession> session_;
    std::vector<uint8_t> sps_, pps_;
    int width_ = 0, height_ = 0;
    uint64_t opened_ = 0;
};

}  // namespace quorvin::viewer
