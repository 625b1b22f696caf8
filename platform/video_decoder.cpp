// Decoded pictures and the installed video-decoder backend; see video_decoder.h.
#include "platform/video_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/backend_slot.h"

namespace quorvin::platform {

namespace {
// Clearing the low bit rounds an odd size down, so 7 becomes 6, while 1, 0 and negative sizes end
// up as 2.
int evenAtLeast2(int v) { return std::max(2, v & ~1); }
}  // namespace

// The initialisers depend on the members' declaration order: planeY() and planeC() read the height
// and strides, which must be set before pixels_ is sized. A 100 x 50 picture gets strides 128 and
// 64, planes of 6400, 1600 and 1600 bytes, 9600 in all.
I420Picture::I420Picture(int width, int height)
    : width_(evenAtLeast2(width)),
      height_(evenAtLeast2(height)),
      strideY_((width_ + 31) & ~31),
      strideC_(strideY_ / 2),
      pixels_(planeY() + 2 * planeC()),
      y_(pixels_.data()),
      u_(pixels_.data() + planeY()),
      v_(pixels_.data() + planeY() + planeC()) {}

I420Picture::I420Picture(int width, int height, const uint8_t* y, const uint8_t* u, const uint8_t* v, int strideY,
                         int strideC, PlaneOwner owner)
    : width_(width), height_(height), strideY_(strideY), strideC_(strideC), y_(y), u_(u), v_(v), owner_(owner) {}

I420Picture::~I420Picture() {
    if (owner_.release) owner_.release(owner_.handle);
}

// Takes over the owner on every path, failures included, so the caller must not release the handle
// after calling this.
PicturePtr I420Picture::borrow(int width, int height, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                               int strideY, int strideC, PlaneOwner owner) {
    const bool fits = width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0 && y && u && v &&
                      strideY >= width && strideC >= width / 2;
    I420Picture* picture = nullptr;
    // If the allocation throws, no picture exists whose destructor could release the owner, so the
    // handler does it before passing the exception on.
    try {
        if (fits) picture = new I420Picture(width, height, y, u, v, strideY, strideC, owner);
    } catch (...) {
        if (owner.release) owner.release(owner.handle);
        throw;
    }
    if (!picture) {
        if (owner.release) owner.release(owner.handle);
        return nullptr;
    }
    return PicturePtr(picture);  // deletes the picture, and so releases the owner, if it throws
}

// Each plane is set in one run, the padding between width and stride included.
void I420Picture::fill(uint8_t luma, uint8_t cb, uint8_t cr) {
    std::memset(y(), luma, planeY());
    std::memset(u(), cb, planeC());
    std::memset(v(), cr, planeC());
}

namespace {
// Built on the first call, so it doesn't depend on the initialisation order of other files'
// globals.
BackendSlot<VideoDecoder>& slot() {
    static BackendSlot<VideoDecoder> s(std::make_shared<headless::ScriptedVideoDecoder>());
    return s;
}
}  // namespace

std::shared_ptr<VideoDecoder> videoDecoder() { return slot().get(); }
void installVideoDecoder(std::shared_ptr<VideoDecoder> backend) { slot().install(std::move(backend)); }

}  // namespace quorvin::platform
