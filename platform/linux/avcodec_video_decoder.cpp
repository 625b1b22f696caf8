// H.264 decoding with libavcodec; see platform/video_decoder.h.
//
// The session is given the parameter sets in Annex B form, so packets are Annex B access units
// as the host sends them. Each unit is copied once, without its parameter sets, into an input
// buffer the session reuses: libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past a
// packet, which a unit handed over as it arrived does not carry. Low delay and no frame threads:
// every packet gives its picture back before send_packet's caller moves on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstring>

#include "platform/video_decoder.h"

namespace quorvin::platform {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// The SPS and the PPS in Annex B form, as the decoder's extradata.
std::vector<uint8_t> annexBParameterSets(const uint8_t* sps, size_t spsSize, const uint8_t* pps, size_t ppsSize) {
    std::vector<uint8_t> r;
    r.reserve(8 + spsSize + ppsSize);
    r.insert(r.end(), kStartCode, kStartCode + 4);
    r.insert(r.end(), sps, sps + spsSize);
    r.insert(r.end(), kStartCode, kStartCode + 4);
    r.insert(r.end(), pps, pps + ppsSize);
    return r;
}

// Copies the unit's NAL units other than SPS and PPS to `out`, each with the start code it came
// with, in runs of consecutive units; the bytes written, at most `size`.
size_t copyWithoutParameterSets(const uint8_t* data, size_t size, uint8_t* out) {
    size_t written = 0;
    size_t runFrom = 0;
    size_t runTo = 0;  // runFrom == runTo: no run open
    forEachAnnexBUnit(data, size, [&](size_t code, size_t begin, size_t end) {
        const int type = data[begin] & 0x1F;
        if (type == 7 || type == 8) {
            std::memcpy(out + written, data + runFrom, runTo - runFrom);
            written += runTo - runFrom;
            runFrom = runTo = end;
            return true;
        }
        if (runFrom == runTo) runFrom = code;
        runTo = end;
        return true;
    });
    std::memcpy(out + written, data + runFrom, runTo - runFrom);
    return written + (runTo - runFrom);
}

void copyPlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height) {
    for (int row = 0; row < height; ++row)
        std::memcpy(dst + static_cast<size_t>(row) * dstStride, src + static_cast<ptrdiff_t>(row) * srcStride,
                    static_cast<size_t>(width));
}

class AvcodecSession final : public VideoDecoderSession {
public:
    explicit AvcodecSession(AVCodecContext* ctx) : ctx_(ctx) {}
    ~AvcodecSession() override {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        av_buffer_unref(&input_);
        avcodec_free_context(&ctx_);
    }

    bool ready() {
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        return packet_ && frame_;
    }

    DecodeResult decode(const uint8_t* data, size_t size) override {
        DecodeResult result;
        if (broken_) {
            result.status = kDecodeStatusNeedsReopen;
            return result;
        }
        if (!data || size == 0 || size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            result.status = kDecodeStatusFailed;
            return result;
        }
        uint8_t* input = inputBuffer(size);
        if (!input) {
            result.status = kDecodeStatusFailed;
            return result;
        }
        const size_t length = copyWithoutParameterSets(data, size, input);
        std::memset(input + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        if (length == 0) {
            result.status = kDecodeStatusFailed;
            return result;
        }
        packet_->buf = av_buffer_ref(input_);
        if (!packet_->buf) {
            result.status = kDecodeStatusFailed;
            return result;
        }
        packet_->data = input;
        packet_->size = static_cast<int>(length);
        int rc = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (rc == AVERROR(EINVAL) || rc == AVERROR_EOF || rc == AVERROR(ENOMEM)) {
            // The context is in a state no further packet fixes.
            broken_ = true;
            result.status = kDecodeStatusNeedsReopen;
            return result;
        }
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            result.status = rc;
            return result;
        }
        rc = avcodec_receive_frame(ctx_, frame_);
        if (rc < 0) {
            // EAGAIN: no picture for this unit (a damaged slice, or a unit without one).
            result.status = rc == AVERROR(EAGAIN) ? kDecodeStatusFailed : rc;
            return result;
        }
        if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
            av_frame_unref(frame_);
            result.status = kDecodeStatusFailed;
            return result;
        }
        result.picture = takePicture();
        if (!result.picture) result.status = kDecodeStatusFailed;
        return result;
    }

private:
    // Room for `size` bytes and the padding after them, in a buffer nobody else holds: the
    // packet refers to it by reference count, so should the decoder still hold the last one, a
    // new buffer is taken instead of writing over it. Grows with headroom, so the keyframes of a
    // stream settle it; null when out of memory.
    uint8_t* inputBuffer(size_t size) {
        const size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
        if (!input_ || input_->size < needed || !av_buffer_is_writable(input_)) {
            av_buffer_unref(&input_);
            input_ = av_buffer_alloc(needed + needed / 4);
        }
        return input_ ? input_->data : nullptr;
    }

    // The picture of the frame just received, which leaves frame_ empty. It shares the frame's
    // reference-counted planes: the decoder never writes a picture it has handed out, and its
    // buffer pool lives on until the last of them is gone, so a picture stays valid after the
    // session (or the whole decoder) is destroyed. Planes of a shape the picture cannot describe
    // (the chroma planes' strides differ, a stride is negative, the size is under 2) are copied.
    PicturePtr takePicture() {
        const int w = frame_->width & ~1;
        const int h = frame_->height & ~1;
        const int strideC = frame_->linesize[1];
        const bool shareable = w >= 2 && h >= 2 && frame_->linesize[0] >= w && strideC >= w / 2 &&
                               frame_->linesize[2] == strideC;
        if (shareable) {
            AVFrame* held = av_frame_alloc();
            if (!held) {
                av_frame_unref(frame_);
                return nullptr;
            }
            av_frame_move_ref(held, frame_);
            const I420Picture::PlaneOwner owner{held, [](void* handle) {
                                                    auto* frame = static_cast<AVFrame*>(handle);
                                                    av_frame_free(&frame);
                                                }};
            return I420Picture::borrow(w, h, held->data[0], held->data[1], held->data[2], held->linesize[0], strideC,
                                       owner);
        }
        auto picture = std::make_shared<I420Picture>(w, h);
        copyPlane(picture->y(), picture->strideY(), frame_->data[0], frame_->linesize[0], w, h);
        copyPlane(picture->u(), picture->strideC(), frame_->data[1], frame_->linesize[1], w / 2, h / 2);
        copyPlane(picture->v(), picture->strideC(), frame_->data[2], frame_->linesize[2], w / 2, h / 2);
        av_frame_unref(frame_);
        return picture;
    }

    AVCodecContext* ctx_;
    AVPacket* packet_ = nullptr;
    AVBufferRef* input_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool broken_ = false;
};

class AvcodecVideoDecoder final : public VideoDecoder {
public:
    explicit AvcodecVideoDecoder(int threads) : threads_(std::clamp(threads, 1, 16)) {}

    std::unique_ptr<VideoDecoderSession> open(int width, int height, const uint8_t* sps, size_t spsSize,
                                              const uint8_t* pps, size_t ppsSize, std::string* error) override {
        auto fail = [&](const char* why) -> std::unique_ptr<VideoDecoderSession> {
            if (error) *error = why;
            return nullptr;
        };
        if (!sps || !pps || spsSize < 4 || ppsSize < 1 || spsSize > 0xFFFF || ppsSize > 0xFFFF) {
            return fail("bad parameter sets");
        }
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return fail("no H.264 decoder");
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        if (!ctx) return fail("out of memory");
        const auto parameterSets = annexBParameterSets(sps, spsSize, pps, ppsSize);
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            avcodec_free_context(&ctx);
            return fail("out of memory");
        }
        std::memcpy(ctx->extradata, parameterSets.data(), parameterSets.size());
        ctx->extradata_size = static_cast<int>(parameterSets.size());
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx->thread_count = threads_;
        ctx->thread_type = threads_ > 1 ? FF_THREAD_SLICE : 0;
        ctx->coded_width = width;
        ctx->coded_height = height;
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            avcodec_free_context(&ctx);
            return fail("avcodec_open2 failed");
        }
        auto session = std::make_unique<AvcodecSession>(ctx);
        if (!session->ready()) return fail("out of memory");
        return session;
    }
    const char* decoderName() const override { return "libavcodec"; }

private:
    int threads_;
};

}  // namespace

namespace linux_backend {
int decodeThreadsForMachine() {
    // Slice threads decode the slices of one frame side by side and add no frame of delay; more
    // threads than the host's slices per frame have nothing to do.
    constexpr int kHostSlicesPerFrame = 4;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 1, kHostSlicesPerFrame);
}

std::shared_ptr<VideoDecoder> makeAvcodecVideoDecoder(int threads) {
    return std::make_shared<AvcodecVideoDecoder>(threads);
}
}  // namespace linux_backend

}  // namespace quorvin::platform
