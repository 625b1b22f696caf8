// H.264 decoding with libavcodec; see platform/video_decoder.h.
//
// The session is given the parameter sets as an avcC record, so packets are the same
// length-prefixed access units the platform decoder of the original design took. Low delay and
// no frame threads: every packet gives its picture back before send_packet's caller moves on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/video_decoder.h"

namespace quorvin::platform {

namespace {

// ISO/IEC 14496-15 decoder configuration record with one SPS and one PPS and 4-byte lengths.
std::vector<uint8_t> avcConfigurationRecord(const uint8_t* sps, size_t spsSize, const uint8_t* pps, size_t ppsSize) {
    std::vector<uint8_t> r;
    r.reserve(11 + spsSize + ppsSize);
    r.push_back(1);
    r.push_back(spsSize > 1 ? sps[1] : 0x64);  // profile
    r.push_back(spsSize > 2 ? sps[2] : 0);     // compatibility
    r.push_back(spsSize > 3 ? sps[3] : 0x1F);  // level
    r.push_back(0xFF);                         // 4-byte NAL lengths
    r.push_back(0xE1);                         // one SPS
    r.push_back(static_cast<uint8_t>(spsSize >> 8));
    r.push_back(static_cast<uint8_t>(spsSize));
    r.insert(r.end(), sps, sps + spsSize);
    r.push_back(1);  // one PPS
    r.push_back(static_cast<uint8_t>(ppsSize >> 8));
    r.push_back(static_cast<uint8_t>(ppsSize));
    r.insert(r.end(), pps, pps + ppsSize);
    return r;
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
        if (av_new_packet(packet_, static_cast<int>(size)) < 0) {
            result.status = kDecodeStatusFailed;
            return result;
        }
        std::memcpy(packet_->data, data, size);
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
        const auto record = avcConfigurationRecord(sps, spsSize, pps, ppsSize);
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            avcodec_free_context(&ctx);
            return fail("out of memory");
        }
        std::memcpy(ctx->extradata, record.data(), record.size());
        ctx->extradata_size = static_cast<int>(record.size());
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
std::shared_ptr<VideoDecoder> makeAvcodecVideoDecoder(int threads) {
    return std::make_shared<AvcodecVideoDecoder>(threads);
}
}  // namespace linux_backend

}  // namespace quorvin::platform
