// Decoded pictures and the installed video-decoder backend; see video_decoder.h.
#include "platform/video_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/backend_slot.h"

namespace quorvin::platform {

namespace {
int evenAtLeast2(int v) { return std::max(2, v & ~1); }
}  // namespace

I420Picture::I420Picture(int width, int height)
    : width_(evenAtLeast2(width)),
      height_(evenAtLeast2(height)),
      strideY_((width_ + 31) & ~31),
      strideC_(strideY_ / 2),
      pixels_(planeY() + 2 * planeC()) {}

void I420Picture::fill(uint8_t luma, uint8_t cb, uint8_t cr) {
    std::memset(y(), luma, planeY());
    std::memset(u(), cb, planeC());
    std::memset(v(), cr, planeC());
}

namespace {
BackendSlot<VideoDecoder>& slot() {
    static BackendSlot<VideoDecoder> s(std::make_shared<headless::ScriptedVideoDecoder>());
    return s;
}
}  // namespace

std::shared_ptr<VideoDecoder> videoDecoder() { return slot().get(); }
void installVideoDecoder(std::shared_ptr<VideoDecoder> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
