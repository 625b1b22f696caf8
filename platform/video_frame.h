// One captured picture in NV12 (a full-size luma plane followed by one plane of interleaved
// Cb/Cr samples at half size in both directions), BT.709 limited range. A frame is written once
// by the screen source and then shared read-only by reference count between the capture's
// newest-frame slot, the frame tick and a recording, so its pixels are never copied between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvin::platform {

class Nv12Frame {
public:
    // Even width and height of at least 2; strides are the width rounded up to 64 bytes.
    Nv12Frame(int width, int height);
    Nv12Frame(const Nv12Frame&) = delete;
    Nv12Frame& operator=(const Nv12Frame&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int strideY() const { return stride_; }
    int strideUV() const { return stride_; }
    const uint8_t* y() const { return pixels_.data(); }
    const uint8_t* uv() const { return pixels_.data() + static_cast<size_t>(stride_) * height_; }
    uint8_t* y() { return pixels_.data(); }
    uint8_t* uv() { return pixels_.data() + static_cast<size_t>(stride_) * height_; }
    size_t byteSize() const { return pixels_.size(); }

    // Steady-clock time (ns) the source captured the picture at.
    int64_t captureNs = 0;

private:
    int width_;
    int height_;
    int stride_;
    std::vector<uint8_t> pixels_;
};

using FramePtr = std::shared_ptr<const Nv12Frame>;
using MutableFramePtr = std::shared_ptr<Nv12Frame>;

// Recycles frame buffers: a frame whose last reference drops goes back to its pool (while the
// pool lives), so a source producing 60 frames a second does not map and fault in a fresh
// 3 MB buffer for each one. Thread-safe.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    static std::shared_ptr<FramePool> create(size_t keep = 4);
    // A writable frame of that size (even sizes; odd ones are rounded down, minimum 2).
    MutableFramePtr acquire(int width, int height);
    size_t idleCount() const;

private:
    explicit FramePool(size_t keep) : keep_(keep) {}
    void giveBack(std::unique_ptr<Nv12Frame> frame);

    const size_t keep_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Nv12Frame>> idle_;
};

}  // namespace quorvin::platform
