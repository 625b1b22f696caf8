/*
 * Allocates NV12 frames and recycles their buffers through a pool. An acquired frame carries a
 * deleter that hands it back when the last reference drops, and a later request for the same size
 * picks it up again. The idle list is shared between threads and is touched only under the pool's
 * mutex.
 */
#include "platform/video_frame.h"

namespace quorvin::platform {

namespace {
int evenAtLeast2(int v) { return v < 2 ? 2 : (v & ~1); }
int strideFor(int width) { return (width + 63) & ~63; }
}  // namespace

// The half-height chroma plane shares the luma stride, hence 3 / 2: 1366 x 768 gets stride 1408
// and 1622016 bytes.
Nv12Frame::Nv12Frame(int width, int height)
    : width_(evenAtLeast2(width)),
      height_(evenAtLeast2(height)),
      stride_(strideFor(width_)),
      pixels_(static_cast<size_t>(stride_) * height_ * 3 / 2) {}

std::shared_ptr<FramePool> FramePool::create(size_t keep) { return std::shared_ptr<FramePool>(new FramePool(keep)); }

MutableFramePtr FramePool::acquire(int width, int height) {
    // Rounded before the search, since idle frames hold rounded sizes: a request for 641 can reuse
    // a 640 frame.
    const int w = evenAtLeast2(width), h = evenAtLeast2(height);
    std::unique_ptr<Nv12Frame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if ((*it)->width() == w && (*it)->height() == h) {
                frame = std::move(*it);
                idle_.erase(it);
                break;
            }
        }
    }
    if (!frame) frame = std::make_unique<Nv12Frame>(w, h);
    // Only the timestamp is reset; a recycled frame still holds its old pixels, so the caller must
    // overwrite them.
    frame->captureNs = 0;
    std::weak_ptr<FramePool> weakPool = weak_from_this();
    // The deleter takes ownership back into a unique_ptr, so a frame outliving its pool is
    // still freed.
    return MutableFramePtr(frame.release(), [weakPool](Nv12Frame* f) {
        std::unique_ptr<Nv12Frame> owned(f);
        if (auto pool = weakPool.lock()) pool->giveBack(std::move(owned));
    });
}

void FramePool::giveBack(std::unique_ptr<Nv12Frame> owned) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(owned));
}

size_t FramePool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

}  // namespace quorvin::platform
