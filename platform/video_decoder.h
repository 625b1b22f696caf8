// H.264 decoding for the viewer's primary display. The decode thread opens one decoder session
// per stream configuration (frame size, SPS and PPS) and feeds it one access unit at a time; each
// call returns the picture synchronously (no reordering: the host's encoder sends no B frames).
// Pictures are I420 (three planes), BT.709 limited range.
//
// Access units are given in Annex B form, as the host sends them: every NAL unit after a 3- or
// 4-byte start code. SPS and PPS units inside a unit are skipped: a session decodes with the
// parameter sets given to open(), so new ones take effect only through a new session, which the
// decode stage opens from a keyframe's own. A session reads nothing past the unit's last byte:
// the unit needs no padding after it.
//
// A decoder does not report lost references: a P frame whose reference never arrived decodes
// "successfully" into a damaged picture. The viewer knows about loss from the transport's
// sequence numbers and keeps the decoder in its await-keyframe state instead.
//
// Linux: libavcodec (slice threads or one thread, low delay); its pictures share the decoder's
// reference-counted frames instead of copying them, and stay valid after the session or the
// decoder is gone. Headless: a scripted decoder that returns flat pictures of the configured size
// and fails where a test tells it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvin::platform {

class I420Picture;
using PicturePtr = std::shared_ptr<const I420Picture>;

// One decoded picture: a full-size luma plane and two chroma planes of half size in both
// directions. Written once, then shared read-only.
class I420Picture {
public:
    // What keeps borrowed planes alive: `release(handle)` runs once when the picture goes.
    struct PlaneOwner {
        void* handle = nullptr;
        void (*release)(void* handle) = nullptr;
    };

    // A picture with its own storage. Even width and height of at least 2; the luma stride is
    // the width rounded up to 32 bytes, the chroma stride half of it.
    I420Picture(int width, int height);
    // A picture over planes that belong to `owner` (a decoder's reference-counted frame), so
    // nothing is copied; read-only, so it exists only behind a PicturePtr. The owner is released
    // when the last reference goes. Null (the owner released at once) unless the width and height
    // are even and at least 2 and the strides at least the plane widths.
    static PicturePtr borrow(int width, int height, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                             int strideY, int strideC, PlaneOwner owner);
    ~I420Picture();
    I420Picture(const I420Picture&) = delete;
    I420Picture& operator=(const I420Picture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int strideY() const { return strideY_; }
    int strideC() const { return strideC_; }
    const uint8_t* y() const { return y_; }
    const uint8_t* u() const { return u_; }
    const uint8_t* v() const { return v_; }
    // Writable planes of a picture with its own storage (a borrowed one is never writable).
    uint8_t* y() { return pixels_.data(); }
    uint8_t* u() { return pixels_.data() + planeY(); }
    uint8_t* v() { return pixels_.data() + planeY() + planeC(); }

    // Fills the whole picture with one colour (own storage).
    void fill(uint8_t luma, uint8_t cb, uint8_t cr);

private:
    I420Picture(int width, int height, const uint8_t* y, const uint8_t* u, const uint8_t* v, int strideY, int strideC,
                PlaneOwner owner);
    size_t planeY() const { return static_cast<size_t>(strideY_) * height_; }
    size_t planeC() const { return static_cast<size_t>(strideC_) * (height_ / 2); }

    int width_;
    int height_;
    int strideY_;
    int strideC_;
    std::vector<uint8_t> pixels_;  // empty when borrowed
    const uint8_t* y_;
    const uint8_t* u_;
    const uint8_t* v_;
    PlaneOwner owner_;
};

// ---- Annex B ----
// Calls `unit(code, begin, end)` for every NAL unit of an Annex B access unit in order: `code`
// is where its start code (3 or 4 bytes) begins, [begin, end) its bytes, header byte first. Bytes
// before the first start code and units without a byte are left out, a unit shorter than 4 bytes
// holds none, and nothing at or past `size` is read. Stops early when `unit` returns false.
namespace annexb_detail {
// Where the next 00 00 01 at or after `from` begins, or `size`.
inline size_t findStartCode(const uint8_t* d, size_t size, size_t from) {
    for (size_t at = from + 2; at < size;) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(d + at, 1, size - at));
        if (!one) return size;
        at = static_cast<size_t>(one - d);
        if (d[at - 1] == 0 && d[at - 2] == 0) return at - 2;
        ++at;
    }
    return size;
}
}  // namespace annexb_detail

template <class Visit>
void forEachAnnexBUnit(const uint8_t* data, size_t size, Visit&& unit) {
    if (!data || size < 4) return;
    size_t three = annexb_detail::findStartCode(data, size, 0);
    if (three == size) return;
    // A zero in front of 00 00 01 makes it a 4-byte start code.
    size_t code = three > 0 && data[three - 1] == 0 ? three - 1 : three;
    for (;;) {
        const size_t begin = three + 3;
        if (begin >= size) return;
        const size_t next = annexb_detail::findStartCode(data, size, begin);
        const size_t end = next < size && next > begin && data[next - 1] == 0 ? next - 1 : next;
        if (end > begin && !unit(code, begin, end)) return;
        if (next == size) return;
        code = end;
        three = next;
    }
}

// The decoder cannot go on with this session (its state is broken); the caller opens a new one.
// The counterpart of the platform decoder's "invalid session" status.
inline constexpr int32_t kDecodeStatusNeedsReopen = -12903;
// The access unit was refused or produced nothing usable.
inline constexpr int32_t kDecodeStatusFailed = -1;

struct DecodeResult {
    // 0: decoded. Otherwise kDecodeStatusNeedsReopen, kDecodeStatusFailed or another negative
    // code of the backend.
    int32_t status = 0;
    // The picture; may be null even with status 0 (the decoder returned none).
    PicturePtr picture;
};

// One configured decoder. Used by one thread at a time.
class VideoDecoderSession {
public:
    virtual ~VideoDecoderSession() = default;
    // Decodes one Annex B access unit (see above). Never throws.
    virtual DecodeResult decode(const uint8_t* data, size_t size) = 0;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // A session for a stream of that size with these parameter sets (NAL units without start
    // codes, header byte first). Null with `error` set when the decoder refuses them.
    virtual std::unique_ptr<VideoDecoderSession> open(int width, int height, const uint8_t* sps, size_t spsSize,
                                                      const uint8_t* pps, size_t ppsSize, std::string* error) = 0;
    virtual const char* decoderName() const = 0;
};

// The installed backend; the headless one until something else is installed.
std::shared_ptr<VideoDecoder> videoDecoder();
// Null restores the headless backend.
void installVideoDecoder(std::shared_ptr<VideoDecoder> backend);

namespace headless {

// A decoder that decodes nothing: every access unit becomes a flat picture of the configured
// size whose luma is the byte after the first slice's header (so tests can tell pictures apart),
// chroma neutral. A test scripts failures and records what was fed and what each session was
// opened with.
class ScriptedVideoDecoder final : public VideoDecoder {
public:
    struct Fed {
        int width = 0, height = 0;  // of the session it went to
        uint64_t session = 0;       // 1, 2, ... in order of open()
        size_t bytes = 0;           // the whole unit, start codes and parameter sets included
        bool idr = false;           // a NAL unit of type 5 is in it
    };
    // The stream configuration each session was opened with, in order of open().
    struct Opened {
        int width = 0, height = 0;
        std::vector<uint8_t> sps, pps;
    };
    // Consulted for every decode with its record; a non-zero return is the decode's status.
    using FailureScript = std::function<int32_t(const Fed& fed)>;

    ScriptedVideoDecoder();
    ~ScriptedVideoDecoder() override;
    std::unique_ptr<VideoDecoderSession> open(int width, int height, const uint8_t* sps, size_t spsSize,
                                              const uint8_t* pps, size_t ppsSize, std::string* error) override;
    const char* decoderName() const override { return "headless"; }

    void setFailureScript(FailureScript script);
    // open() fails while set.
    void setRefuseOpen(bool refuse);
    std::vector<Fed> fed() const;
    std::vector<Opened> opened() const;
    uint64_t sessionsOpened() const;
    // Sessions not yet destroyed.
    int sessionsAlive() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace headless

namespace linux_backend {
// libavcodec's H.264 decoder with `threads` slice threads (1: none). Defined in the Linux
// backend library.
std::shared_ptr<VideoDecoder> makeAvcodecVideoDecoder(int threads = 1);
// The slice threads the program decodes with on this machine: one per core, at most one per
// slice the host sends (4), at least one.
int decodeThreadsForMachine();
}  // namespace linux_backend

}  // namespace quorvin::platform
