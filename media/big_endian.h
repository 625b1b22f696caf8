// Appends big-endian integers and raw bytes to a byte vector: how the MP4 writer lays out its
// boxes and how the recording's journal lays out its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvin::media {

class BigEndianAppender {
public:
    explicit BigEndianAppender(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    void bytes(const void* p, size_t n) {
        if (n == 0) return;
        // Grown, then copied into: GCC 12 at -O3 took an insert of a pointer range here for an
        // overflow in the vector's growth path, which cannot happen.
        const size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, p, n);
    }
    std::vector<uint8_t>& out() { return out_; }

protected:
    std::vector<uint8_t>& out_;
};

}  // namespace quorvin::media
